#include "ledra/range.h"

#include <algorithm>
#include <type_traits>

#include "ledra/fatal.h"
#include "ledra/merge.h"
#include "ledra/table/table.h"

namespace ledra {

namespace {

// Tables first..last of a sorted, disjoint run that overlap the bounds; none when none do.
std::optional<std::pair<std::size_t, std::size_t>> overlapping_tables(
    const std::vector<TablePtr>& t, const Bound& lo, const Bound& hi) {
  std::size_t first = 0;
  if (lo.kind != Bound::Kind::Unbounded) {
    first = std::partition_point(t.begin(), t.end(),
                                 [&](const TablePtr& x) {
                                   const int c = Slice::compare(x->key_range.max, lo.key);
                                   return lo.kind == Bound::Kind::Included ? c < 0 : c <= 0;
                                 }) -
            t.begin();
  }
  if (first >= t.size()) return std::nullopt;
  std::size_t last = t.size() - 1;
  if (hi.kind != Bound::Kind::Unbounded) {
    const std::size_t end =
        std::partition_point(t.begin() + first, t.end(),
                             [&](const TablePtr& x) {
                               const int c = Slice::compare(x->key_range.min, hi.key);
                               return hi.kind == Bound::Kind::Included ? c <= 0 : c < 0;
                             }) -
        t.begin();
    if (end == first) return std::nullopt;
    last = end - 1;
  }
  return std::pair{first, last};
}

// Converts to what `make` returns by calling it: emplace(InPlace{make}) builds that straight
// into its place, where emplace(make()) would build it aside and move it.
template <class Make>
struct InPlace {
  Make make;
  operator std::invoke_result_t<Make>() const { return make(); }
};

// A table's entries as views into its blocks.
class TableEntries final : public EntrySource {
 public:
  // Built in place: an iterator is big enough for a move to show in short reads.
  TableEntries(const Table& file, const Bound& lo, const Bound& hi, const ReadOptions& options)
      : it_(file.range(lo, hi, options)) {}
  Result<bool> step() override { return it_.next_view(entry_); }
  void prepare(BlockTouches& first) override { it_.prepare_front(first); }
  void prefetch_index() override { it_.prefetch_index(); }
  void place_first(int stage) override { it_.place_front(stage); }

 private:
  table::Iter it_;
};

// Any table reader's entries (readers without a table file): views into the item held.
class HeldEntries final : public EntrySource {
 public:
  explicit HeldEntries(BoxedIter it) : it_(std::move(it)) {}
  Result<bool> step() override {
    auto x = it_->next();
    if (!x) return false;
    held_ = LEDRA_TRY(std::move(*x));
    entry_ = EntryView{held_.key.user_key.span(), held_.value.span(), held_.key.seqno,
                       held_.key.value_type};
    return true;
  }

 private:
  BoxedIter it_;
  InternalValue held_;
};

std::unique_ptr<EntrySource> table_entries(const VersionTable& t, const Bound& lo, const Bound& hi,
                                           const ReadOptions& options) {
  if (const Table* file = t.reader->table()) {
    return std::make_unique<TableEntries>(*file, lo, hi, options);
  }
  return std::make_unique<HeldEntries>(t.reader->range_with(lo, hi, options));
}

// The overlapping tables of a run one after another; those between the first and the last
// lie wholly inside the bounds and are opened when reached.
class RunEntries final : public EntrySource {
 public:
  RunEntries(RunPtr run, std::pair<std::size_t, std::size_t> span, Bound lo, Bound hi,
             ReadOptions options)
      : run_(std::move(run)), span_(span), lo_(std::move(lo)), hi_(std::move(hi)) {
    next_ = span.first;
    options_ = options;
  }

  Result<bool> step() override {
    for (;;) {
      // A table file's iterator hands its decoded views straight into entry_, inline: no
      // call through a further source per item.
      if (file_) {
        if (LEDRA_TRY(file_->next_view(entry_))) return true;
        file_.reset();
      } else if (held_) {
        if (LEDRA_TRY(held_->step())) {
          entry_ = held_->entry();
          return true;
        }
        held_.reset();
      }
      if (!open_next()) return false;
    }
  }
  void prefetch_index() override {
    if (!file_ && !held_ && !open_next()) return;
    if (file_) file_->prefetch_index();
    if (held_) held_->prefetch_index();
  }
  void prepare(BlockTouches& first) override {
    // The first table may be open already (prefetch_index()), not read from yet.
    if (!file_ && !held_ && !open_next()) return;
    if (file_) file_->prepare_front(first);
    if (held_) held_->prepare(first);
  }
  void place_first(int stage) override {
    if (file_) file_->place_front(stage);
    if (held_) held_->place_first(stage);
  }

 private:
  // Opens the next table of the span; false past the last.
  bool open_next() {
    if (next_ > span_.second) return false;
    const std::size_t i = next_++;
    const VersionTable& t = *run_->tables[i];
    const Bound none = Bound::unbounded();
    const Bound& lo = i == span_.first ? lo_ : none;
    const Bound& hi = i == span_.second ? hi_ : none;
    if (const Table* file = t.reader->table()) {
      file_.emplace(InPlace{[&] { return file->range(lo, hi, options_); }});
    } else {
      held_ = table_entries(t, lo, hi, options_);
    }
    return true;
  }

  RunPtr run_;
  std::pair<std::size_t, std::size_t> span_;  // first and last table read
  std::size_t next_ = 0;
  Bound lo_;
  Bound hi_;
  ReadOptions options_;
  std::optional<table::Iter> file_;    // the table read now, when it has a file
  std::unique_ptr<EntrySource> held_;  // else its reader's entries
};

}  // namespace

std::unique_ptr<RunReader> RunReader::create(RunPtr run, const Bound& lo, const Bound& hi,
                                             ReadOptions options) {
  const auto& t = run->tables;
  if (t.empty()) fatal("level reader cannot read empty level");
  const auto span = overlapping_tables(t, lo, hi);
  if (!span) return nullptr;
  const auto [first, last] = *span;
  BoxedIter front = t[first]->reader->range_with(lo, hi, options);
  BoxedIter back = last > first ? t[last]->reader->range_with(lo, hi, options) : nullptr;
  return std::unique_ptr<RunReader>(
      new RunReader(std::move(run), first, last, std::move(front), std::move(back), options));
}

BoxedIter RunReader::open_full(std::size_t index) const {
  if (index >= run_->tables.size()) fatal("should exist");
  return run_->tables[index]->reader->range_with(Bound::unbounded(), Bound::unbounded(), options_);
}

std::optional<ResultItem> RunReader::next() {
  for (;;) {
    if (front_) {
      if (auto it = front_->next()) return it;
      front_.reset();
      ++lo_;
    }
    if (lo_ < hi_) {
      front_ = open_full(lo_);
      continue;
    }
    // The ends met: what is left is in the back reader.
    if (back_) return back_->next();
    return std::nullopt;
  }
}

std::optional<ResultItem> RunReader::next_back() {
  for (;;) {
    if (back_) {
      if (auto it = back_->next_back()) return it;
      back_.reset();
      --hi_;
    }
    if (hi_ > lo_) {
      back_ = open_full(hi_);
      continue;
    }
    if (front_) return front_->next_back();
    return std::nullopt;
  }
}

std::optional<ResultItem> RunScanner::next() {
  while (!done_) {
    if (!scanner_) {
      if (current_ > last_ || current_ >= run_->tables.size()) {
        done_ = true;
        break;
      }
      auto s = run_->tables[current_]->reader->scan();
      if (!s) {
        done_ = true;
        return ResultItem(std::unexpected(std::move(s.error())));
      }
      scanner_ = std::move(*s);
    }
    if (auto it = scanner_->next()) return it;
    scanner_.reset();
    ++current_;
  }
  return std::nullopt;
}

std::optional<ResultItem> RunScanner::next_back() { fatal("run scanners read forward only"); }

std::unique_ptr<TreeIter> TreeIter::create_range(SuperVersion sv, const Bound& lo, const Bound& hi,
                                                 std::optional<SeqNo> seqno, ReadOptions options) {
  const auto [ilo, ihi] = to_internal_bounds(lo, hi);
  std::vector<BoxedIter> sources;
  for (const auto& level : sv.version.levels()) {
    for (const auto& run : level->runs) {
      if (run->tables.size() == 1) {
        const auto& t = run->tables.front();
        if (t->key_range.overlaps_with_bounds(lo, hi)) {
          sources.push_back(t->reader->range_with(lo, hi, options));
        }
      } else if (auto reader = RunReader::create(run, lo, hi, options)) {
        sources.push_back(std::move(reader));
      }
    }
  }
  for (const auto& m : *sv.sealed_memtables) {
    sources.push_back(m->range_results(ilo, ihi, seqno));
  }
  sources.push_back(sv.active_memtable->range_results(ilo, ihi, seqno));

  std::unique_ptr<TreeIter> it(new TreeIter(std::move(sv)));
  // One merge (hiding what the snapshot cannot see) under one stream (newest version per
  // key, tombstones left out): each item passes as few layers as possible.
  auto merger = std::make_unique<Merger<ResultItem>>(std::move(sources), seqno);
  it->stream_ = std::make_unique<MvccStream<ResultItem>>(std::move(merger), true);
  return it;
}

std::unique_ptr<ViewStream> ViewStream::create(SuperVersion sv, const Bound& lo, const Bound& hi,
                                               std::optional<SeqNo> seqno, ReadOptions options) {
  const auto [ilo, ihi] = to_internal_bounds(lo, hi);
  std::vector<std::unique_ptr<EntrySource>> sources;
  for (const auto& level : sv.version.levels()) {
    for (const auto& run : level->runs) {
      if (run->tables.empty()) fatal("level reader cannot read empty level");
      if (run->tables.size() == 1) {
        const auto& t = run->tables.front();
        if (t->key_range.overlaps_with_bounds(lo, hi)) {
          sources.push_back(table_entries(*t, lo, hi, options));
        }
      } else if (auto span = overlapping_tables(run->tables, lo, hi)) {
        sources.push_back(std::make_unique<RunEntries>(run, *span, lo, hi, options));
      }
    }
  }
  for (const auto& m : *sv.sealed_memtables) sources.push_back(m->entries(ilo, ihi));
  sources.push_back(sv.active_memtable->entries(ilo, ihi));
  return std::unique_ptr<ViewStream>(new ViewStream(std::move(sv), std::move(sources), seqno));
}

ViewStream::ViewStream(SuperVersion sv, std::vector<std::unique_ptr<EntrySource>> sources,
                       std::optional<SeqNo> seqno)
    : sv_(std::move(sv)), sources_(std::move(sources)), limit_(seqno ? *seqno : ~SeqNo{0}) {
  rest_.reserve(sources_.size());
}

// Inlined into next(): a scan passes here once per entry.
[[gnu::always_inline]] inline bool ViewStream::step(EntrySource& s) {
  for (;;) {
    auto r = s.step();
    if (!r) [[unlikely]] {
      error_ = std::move(r).error();
      return false;
    }
    if (!*r) return false;
    if (s.entry().seqno < limit_) return true;
  }
}

void ViewStream::sift_down() {
  EntrySource** h = rest_.data();
  const std::size_t n = rest_.size();
  EntrySource* x = h[0];
  std::size_t i = 0;
  for (;;) {
    std::size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && less(h[c + 1], h[c])) ++c;
    if (!less(h[c], x)) break;
    h[i] = h[c];
    i = c;
  }
  h[i] = x;
}

[[gnu::always_inline]] inline void ViewStream::advance_top() {
  if (!step(*top_)) {
    if (error_) [[unlikely]]
      return;
    // The top source ended: the runner-up takes its place.
    if (rest_.empty()) {
      top_ = nullptr;
      return;
    }
    top_ = rest_.front();
    rest_.front() = rest_.back();
    rest_.pop_back();
    if (!rest_.empty()) sift_down();
  } else if (!rest_.empty() && less(rest_.front(), top_)) {
    // Only the top's entry changed: it trades places with the runner-up, which takes over.
    std::swap(top_, rest_.front());
    sift_down();
  }
}

std::optional<Result<KvView>> ViewStream::fail(Error e) {
  done_ = true;
  return Result<KvView>(std::unexpected(std::move(e)));
}

void ViewStream::start() {
  for (const auto& s : sources_) s->prefetch_index();
  BlockTouches first;
  for (const auto& s : sources_) s->prepare(first);
  first.load_ends();
  for (int stage = 0; stage < 2; ++stage) {
    for (const auto& s : sources_) s->place_first(stage);
  }
  for (const auto& s : sources_) {
    if (step(*s)) {
      rest_.push_back(s.get());
    } else if (error_) {
      return;
    }
  }
  std::make_heap(rest_.begin(), rest_.end(),
                 [](const EntrySource* a, const EntrySource* b) { return less(b, a); });
  if (!rest_.empty()) {
    top_ = rest_.front();
    rest_.front() = rest_.back();
    rest_.pop_back();
    if (!rest_.empty()) sift_down();
  }
}

std::optional<Result<KvView>> ViewStream::next() {
  if (done_) return std::nullopt;
  if (!started_) {
    started_ = true;
    start();
    if (error_) [[unlikely]]
      return fail(std::move(*error_));
  } else if (std::exchange(emitted_, false)) {
    // The pair handed out last is read only now: its source steps on.
    advance_top();
    if (error_) [[unlikely]]
      return fail(std::move(*error_));
  }
  while (top_ != nullptr) {
    const EntryView& e = top_->entry();
    // Items of the key last seen are older versions.
    if (!last_key_.matches(e.key)) {
      last_key_.assign(e.key);
      if (!is_tombstone(e.value_type)) {
        emitted_ = true;
        return Result<KvView>(KvView{e.key, e.value});
      }
    }
    advance_top();
    if (error_) [[unlikely]]
      return fail(std::move(*error_));
  }
  done_ = true;
  return std::nullopt;
}

std::pair<Bound, Bound> prefix_bounds(const Slice& prefix) {
  // The end is the shortest key above every extension of the prefix: drop trailing 0xFF
  // bytes and increment the last one; none left means no end.
  std::string end = prefix.to_string();
  while (!end.empty() && static_cast<std::uint8_t>(end.back()) == 0xFF) end.pop_back();
  Bound lo = prefix.empty() ? Bound::unbounded() : Bound::included(prefix);
  if (end.empty()) return {lo, Bound::unbounded()};
  end.back() = static_cast<char>(static_cast<std::uint8_t>(end.back()) + 1);
  return {lo, Bound::excluded(Slice(end))};
}

}  // namespace ledra
