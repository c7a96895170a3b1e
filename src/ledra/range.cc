#include "ledra/range.h"

#include <algorithm>

#include "ledra/fatal.h"
#include "ledra/merge.h"

namespace ledra {

std::unique_ptr<RunReader> RunReader::create(RunPtr run, const Bound& lo, const Bound& hi,
                                             ReadOptions options) {
  const auto& t = run->tables;
  if (t.empty()) fatal("level reader cannot read empty level");
  std::size_t first = 0;
  if (lo.kind != Bound::Kind::Unbounded) {
    first = std::partition_point(t.begin(), t.end(),
                                 [&](const TablePtr& x) {
                                   const int c = Slice::compare(x->key_range.max, lo.key);
                                   return lo.kind == Bound::Kind::Included ? c < 0 : c <= 0;
                                 }) -
            t.begin();
  }
  if (first >= t.size()) return nullptr;
  std::size_t last = t.size() - 1;
  if (hi.kind != Bound::Kind::Unbounded) {
    const std::size_t end =
        std::partition_point(t.begin() + first, t.end(),
                             [&](const TablePtr& x) {
                               const int c = Slice::compare(x->key_range.min, hi.key);
                               return hi.kind == Bound::Kind::Included ? c <= 0 : c < 0;
                             }) -
        t.begin();
    if (end == first) return nullptr;
    last = end - 1;
  }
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
