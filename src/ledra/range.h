// Range reads: the newest visible version of every user key within bounds, from either end,
// merged over a super version's tables and memtables.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ledra/entry_view.h"
#include "ledra/iter.h"
#include "ledra/key_range.h"
#include "ledra/merge.h"
#include "ledra/read_options.h"
#include "ledra/version/super_version.h"

namespace ledra {

// Reads the overlapping tables of one run (sorted, disjoint) one after another. The first
// and last overlapping tables are read within the bounds; tables between them lie wholly
// inside and are opened only when the reader reaches them.
class RunReader final : public ItemIterator<ResultItem> {
 public:
  // None when no table of the run overlaps the bounds.
  static std::unique_ptr<RunReader> create(RunPtr run, const Bound& lo, const Bound& hi,
                                           ReadOptions options = {});

  std::optional<ResultItem> next() override;
  std::optional<ResultItem> next_back() override;

 private:
  RunReader(RunPtr run, std::size_t lo, std::size_t hi, BoxedIter front, BoxedIter back,
            ReadOptions options)
      : run_(std::move(run)),
        lo_(lo),
        hi_(hi),
        front_(std::move(front)),
        back_(std::move(back)),
        options_(options) {}
  BoxedIter open_full(std::size_t index) const;

  RunPtr run_;
  std::size_t lo_;
  std::size_t hi_;
  BoxedIter front_;
  BoxedIter back_;
  ReadOptions options_;
};

// Reads tables first..last of a run front to back with table scanners, for compaction. A
// scanner that fails to open is an error item, after which the scanner ends.
class RunScanner final : public ItemIterator<ResultItem> {
 public:
  RunScanner(RunPtr run, std::size_t first, std::size_t last)
      : run_(std::move(run)), current_(first), last_(last) {}

  std::optional<ResultItem> next() override;
  std::optional<ResultItem> next_back() override;  // forward only: a broken invariant

 private:
  RunPtr run_;
  std::size_t current_;
  std::size_t last_;
  BoxedIter scanner_;
  bool done_ = false;
};

// Owns the super version it reads (its memtables and tables stay alive while iterating)
// and the stream over it. One thread at a time; takes no tree lock.
class TreeIter final : public ItemIterator<ResultItem> {
 public:
  // The read stream over `sv`: entries below `seqno` (all entries when none), the newest
  // version of each user key, tombstones left out.
  static std::unique_ptr<TreeIter> create_range(SuperVersion sv, const Bound& lo, const Bound& hi,
                                                std::optional<SeqNo> seqno,
                                                ReadOptions options = {});

  std::optional<ResultItem> next() override { return stream_->next(); }
  std::optional<ResultItem> next_back() override { return stream_->next_back(); }

 private:
  explicit TreeIter(SuperVersion sv) : sv_(std::move(sv)) {}

  SuperVersion sv_;
  // Declared last: dropped before the super version it reads. Held by its own type so
  // that each step is a direct call.
  std::unique_ptr<MvccStream<ResultItem>> stream_;
};

// A copy of the user key a read stream passed last, to tell older versions of it apart.
// Short keys (the common case) are copied and compared a word at a time, without a call.
class LastKey {
 public:
  LastKey() = default;
  LastKey(const LastKey&) = delete;
  LastKey& operator=(const LastKey&) = delete;

  bool matches(std::span<const std::uint8_t> key) const {
    const std::size_t n = key.size();
    if (n != len_) return false;
    const std::uint8_t* a = key.data();
    const std::uint8_t* b = data();
    if (n >= 8 && n <= 16) return word(a) == word(b) && word(a + n - 8) == word(b + n - 8);
    return n == 0 || std::memcmp(a, b, n) == 0;
  }
  void assign(std::span<const std::uint8_t> key) {
    const std::size_t n = key.size();
    std::uint8_t* b = small_;
    if (n > kInline) {
      if (n > long_.size()) long_.resize(std::max(n, 2 * long_.size()));
      b = long_.data();
    }
    const std::uint8_t* a = key.data();
    if (n >= 8 && n <= 16) {
      std::memcpy(b, a, 8);
      std::memcpy(b + n - 8, a + n - 8, 8);
    } else if (n != 0) {
      std::memcpy(b, a, n);
    }
    len_ = n;
  }

 private:
  static constexpr std::size_t kInline = 32;  // no allocation for keys up to this long
  static std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  const std::uint8_t* data() const { return len_ <= kInline ? small_ : long_.data(); }
  std::uint8_t small_[kInline];
  std::vector<std::uint8_t> long_;
  std::size_t len_ = ~std::size_t{0};  // matches no key until the first assign
};

// The read stream of TreeIter from the front only, as views: the newest visible version of
// every user key within bounds, tombstones left out, each pair valid until the next call.
// Sources hand out views too (into pinned blocks and memtable arenas), so an item is neither
// copied nor counted on its way up. Owns the super version it reads; one thread at a time.
class ViewStream final : public KvViewIter {
 public:
  static std::unique_ptr<ViewStream> create(SuperVersion sv, const Bound& lo, const Bound& hi,
                                            std::optional<SeqNo> seqno, ReadOptions options = {});
  ViewStream(const ViewStream&) = delete;
  ViewStream& operator=(const ViewStream&) = delete;

  std::optional<Result<KvView>> next() override;

 private:
  // Internal-key order of two sources' current entries: user key up, seqno down.
  static bool less(const EntrySource* a, const EntrySource* b) {
    const EntryView& x = a->entry();
    const EntryView& y = b->entry();
    if (int c = Slice::compare(x.key, y.key); c != 0) return c < 0;
    return x.seqno > y.seqno;
  }
  ViewStream(SuperVersion sv, std::vector<std::unique_ptr<EntrySource>> sources,
             std::optional<SeqNo> seqno);
  // Steps `s` past what the snapshot cannot see; false at its end or on an error, which
  // then waits in error_ (no result to pass up on every step).
  bool step(EntrySource& s);
  // Steps the top source and puts the smallest entry on top (none when every source ended).
  void advance_top();
  // The first step of every source, then the heap; kept out of next() so that its frame
  // stays small.
  [[gnu::noinline]] void start();
  // Restores heap order below rest_[0].
  void sift_down();
  std::optional<Result<KvView>> fail(Error e);

  SuperVersion sv_;
  // Declared after the super version: dropped before what they read.
  std::vector<std::unique_ptr<EntrySource>> sources_;
  // The merge: the source with the smallest entry is held out of the heap, whose root is
  // then the runner-up. A source that stays on top step after step (runs of neighbouring
  // keys in one table) costs one comparison a step and leaves the heap alone; with one source
  // left there is nothing to compare.
  EntrySource* top_ = nullptr;
  std::vector<EntrySource*> rest_;  // a binary min-heap of the other sources with entries
  // Entries at or above it are hidden by the snapshot; without one, the largest seqno, which
  // no write carries.
  SeqNo limit_;
  LastKey last_key_;            // the user key last handed out or skipped
  std::optional<Error> error_;  // what a source failed with
  bool started_ = false;
  bool emitted_ = false;  // the top source holds the pair handed out last
  bool done_ = false;
};

// The bounds that hold exactly the keys starting with `prefix`.
std::pair<Bound, Bound> prefix_bounds(const Slice& prefix);

}  // namespace ledra
