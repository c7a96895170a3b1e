// Range reads: the newest visible version of every user key within bounds, from either end,
// merged over a super version's tables and memtables.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ledra/entry_view.h"
#include "ledra/interval_heap.h"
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

// The read stream of TreeIter from the front only, as views: the newest visible version of
// every user key within bounds, tombstones left out, each pair valid until the next call.
// Sources hand out views too (into pinned blocks and memtable arenas), so an item is neither
// copied nor counted on its way up. Owns the super version it reads; one thread at a time.
class ViewStream final : public KvViewIter {
 public:
  static std::unique_ptr<ViewStream> create(SuperVersion sv, const Bound& lo, const Bound& hi,
                                            std::optional<SeqNo> seqno, ReadOptions options = {});
  ViewStream(const ViewStream&) = delete;  // the heap's comparator points at sources_
  ViewStream& operator=(const ViewStream&) = delete;

  std::optional<Result<KvView>> next() override;

 private:
  struct Less {
    const std::unique_ptr<EntrySource>* sources;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
      const EntryView& x = sources[a]->entry();
      const EntryView& y = sources[b]->entry();
      if (int c = Slice::compare(x.key, y.key); c != 0) return c < 0;
      return x.seqno > y.seqno;
    }
  };
  ViewStream(SuperVersion sv, std::vector<std::unique_ptr<EntrySource>> sources,
             std::optional<SeqNo> seqno);
  // Steps source i past what the snapshot cannot see; false at its end.
  Result<bool> step(std::uint32_t i);
  // Steps the source on top of the heap and puts it back in order (or drops it at its end).
  Result<void> advance_top();
  std::optional<Result<KvView>> fail(Error e);

  SuperVersion sv_;
  // Declared after the super version: dropped before what they read.
  std::vector<std::unique_ptr<EntrySource>> sources_;
  IntervalHeap<std::uint32_t, Less> heap_;
  std::optional<SeqNo> snapshot_;
  std::vector<std::uint8_t> last_key_;  // the user key last handed out or skipped
  bool have_last_ = false;
  bool started_ = false;
  bool emitted_ = false;  // the top source holds the pair handed out last
  bool done_ = false;
  // The source right below the top, while the top stays the same: a source that stays on
  // top step after step (runs of neighbouring keys in one table) costs one comparison a step.
  static constexpr std::uint32_t kNoRunnerUp = ~std::uint32_t{0};
  std::uint32_t runner_up_ = kNoRunnerUp;
};

// The bounds that hold exactly the keys starting with `prefix`.
std::pair<Bound, Bound> prefix_bounds(const Slice& prefix);

}  // namespace ledra
