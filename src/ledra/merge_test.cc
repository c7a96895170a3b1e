/*
 * Checks the interval heap, the merger and the newest-version stream against hand-written
 * expectations and simple models. The heap test runs random operations beside an ordered multiset.
 * The stream tests build in-memory sorted sources, put a merger and a version stream over them,
 * and compare the text form of what comes out forwards, backwards and from mixed ends. Random
 * generators have fixed seeds, so a failing round repeats on the next run.
 */
#include "ledra/merge.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace ledra {
namespace {

// Values come from only 50 choices, so equal elements are common. Half the operations push and
// three in ten pop, so the heap tends to grow through a round while still being drained from both
// ends.
TEST(IntervalHeap, MatchesOrderedMultiset) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    IntervalHeap<int, std::less<int>> heap;
    std::multiset<int> model;
    for (int op = 0; op < 400; ++op) {
      const int r = static_cast<int>(rng() % 10);
      if (model.empty() || r < 5) {
        const int v = static_cast<int>(rng() % 50);
        heap.push(v);
        model.insert(v);
      } else if (r < 7) {
        // Replacing the smallest with any value, larger or smaller than the rest.
        const int v = static_cast<int>(rng() % 50);
        model.erase(model.begin());
        model.insert(v);
        heap.replace_min(v);
      } else if (r < 8) {
        ASSERT_EQ(heap.min(), *model.begin());
        ASSERT_EQ(heap.pop_min(), *model.begin());
        model.erase(model.begin());
      } else {
        ASSERT_EQ(heap.max(), *model.rbegin());
        ASSERT_EQ(heap.pop_max(), *model.rbegin());
        model.erase(std::prev(model.end()));
      }
      ASSERT_EQ(heap.size(), model.size());
      if (model.size() >= 2) {
        // With duplicates of the smallest value this equals min(), as the model's second element
        // does.
        ASSERT_EQ(heap.second_min(), *std::next(model.begin()));
      }
    }
  }
}

// A source over a fixed sorted list, optionally failing at one position.
class RunSource final : public ItemIterator<ResultItem> {
 public:
  // `fail_at` is an index into the whole list, counted from the front whichever end is read; -1
  // matches no position.
  explicit RunSource(std::vector<InternalValue> items, int fail_at = -1)
      : items_(std::move(items)), hi_(items_.size()), fail_at_(fail_at) {}
  std::optional<ResultItem> next() override {
    if (lo_ >= hi_) return std::nullopt;
    if (static_cast<int>(lo_) == fail_at_) {
      // The failing position is used up, so a later call goes on with the item after it.
      ++lo_;
      return std::unexpected(Error::unrecoverable());
    }
    return items_[lo_++];
  }
  std::optional<ResultItem> next_back() override {
    if (lo_ >= hi_) return std::nullopt;
    if (static_cast<int>(hi_ - 1) == fail_at_) {
      --hi_;
      return std::unexpected(Error::unrecoverable());
    }
    return items_[--hi_];
  }

 private:
  std::vector<InternalValue> items_;
  // The unread items are [lo_, hi_). Both directions shrink the same range, so an item taken from
  // one end is not seen from the other. `hi_` is set from items_.size(), so `items_` must stay
  // declared before it.
  std::size_t lo_ = 0, hi_;
  int fail_at_;
};

InternalValue run_item(std::string_view k, SeqNo s, std::string_view v = "",
                       ValueType t = ValueType::Value) {
  return InternalValue{InternalKey{Slice(k), s, t}, Slice(v)};
}

std::unique_ptr<ItemIterator<ResultItem>> stream(std::vector<std::vector<InternalValue>> runs,
                                                 int fail_source = -1, int fail_at = -1) {
  std::vector<BoxedIter> sources;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    sources.push_back(std::make_unique<RunSource>(
        std::move(runs[i]), static_cast<int>(i) == fail_source ? fail_at : -1));
  }
  auto merger = std::make_unique<Merger<ResultItem>>(std::move(sources));
  // Tombstones are kept here, as `drop_tombstones` stays false; a key whose newest version is one
  // would print as "k=" with an empty value.
  return std::make_unique<MvccStream<ResultItem>>(std::move(merger));
}

std::string fmt(const ResultItem& r) {
  if (!r) return "ERR";
  return r->key.user_key.to_string() + "=" + r->value.to_string();
}

TEST(MvccStream, NewestVersionPerKeyBothDirections) {
  // Versions of k at 5 (x), 9 (tombstone) and 12 (y) spread over three sources.
  auto runs = [] {
    return std::vector<std::vector<InternalValue>>{
        {run_item("a", 1, "a1"), run_item("k", 12, "y"), run_item("z", 2, "z2")},
        {run_item("k", 9, "", ValueType::Tombstone), run_item("m", 3, "m3")},
        {run_item("a", 4, "a4"), run_item("k", 5, "x"), run_item("m", 1, "m1")}};
  };
  std::vector<std::string> fwd, bwd;
  auto s = stream(runs());
  while (auto r = s->next()) fwd.push_back(fmt(*r));
  auto b = stream(runs());
  while (auto r = b->next_back()) bwd.push_back(fmt(*r));
  EXPECT_EQ(fwd, (std::vector<std::string>{"a=a4", "k=y", "m=m3", "z=z2"}));
  EXPECT_EQ(bwd, (std::vector<std::string>{"z=z2", "m=m3", "k=y", "a=a4"}));

  // Alternating ends return every key once, newest version each.
  for (int start = 0; start < 2; ++start) {
    auto alt = stream(runs());
    std::multiset<std::string> seen;
    // Start 0 reads the front first, start 1 the back. The multiset would show a key returned from
    // both ends.
    for (int i = start;; ++i) {
      auto r = i % 2 ? alt->next_back() : alt->next();
      if (!r) break;
      seen.insert(fmt(*r));
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"a=a4", "k=y", "m=m3", "z=z2"})) << start;
  }
}

TEST(MvccStream, RandomizedAgainstModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const int nsources = 1 + static_cast<int>(rng() % 5);
    std::vector<std::vector<InternalValue>> runs(nsources);
    std::map<std::string, std::pair<SeqNo, std::string>> newest;
    // Each item gets a higher number than all before it, so overwriting `newest[key]` leaves the
    // newest version.
    SeqNo seq = 1;
    for (int i = 0; i < 40; ++i) {
      std::string key(1, static_cast<char>('a' + rng() % 12));
      std::string val = std::to_string(seq);
      runs[rng() % nsources].push_back(run_item(key, seq, val));
      newest[key] = {seq, val};
      ++seq;
    }
    // The merger needs each source in internal-key order, and the items were dealt out in sequence
    // order.
    for (auto& r : runs) {
      std::sort(r.begin(), r.end(), [](const auto& x, const auto& y) {
        return InternalKey::compare(x.key, y.key) < 0;
      });
    }
    std::vector<std::string> want;
    for (const auto& [k, v] : newest) want.push_back(k + "=" + v.second);
    std::vector<std::string> fwd;
    auto s = stream(runs);
    while (auto r = s->next()) fwd.push_back(fmt(*r));
    ASSERT_EQ(fwd, want);
    std::vector<std::string> bwd;
    auto b = stream(runs);
    while (auto r = b->next_back()) bwd.push_back(fmt(*r));
    std::reverse(bwd.begin(), bwd.end());
    ASSERT_EQ(bwd, want);
    // Random mix of ends.
    auto mix = stream(runs);
    std::vector<std::string> front_part, back_part;
    for (;;) {
      const bool front = rng() % 2;
      auto r = front ? mix->next() : mix->next_back();
      if (!r) break;
      (front ? front_part : back_part).push_back(fmt(*r));
    }
    // The back part was collected from the largest key down: front a, b and back d, c join as a,
    // b, c, d.
    front_part.insert(front_part.end(), back_part.rbegin(), back_part.rend());
    ASSERT_EQ(front_part, want);
  }
}

TEST(MvccStream, ErrorsTravelAsItems) {
  auto runs = std::vector<std::vector<InternalValue>>{
      {run_item("a", 1), run_item("b", 1), run_item("c", 1)}, {run_item("a", 2), run_item("d", 2)}};
  // The error surfaces as source 0 is refilled while the older "a" is being skipped, so it is the
  // first item out.
  auto s = stream(runs, 0, 1);  // source 0 fails where "b" would be
  std::vector<std::string> out;
  while (auto r = s->next()) {
    out.push_back(fmt(*r));
    if (!*r) break;
  }
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "ERR");
  // Starting the back end pulls from every source, so the failure at "d" is returned by the first
  // call.
  auto back = stream(runs, 1, 1);  // source 1 fails at its last item
  auto r = back->next_back();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// Uses a bare item type with no error wrapper, and no sources at all: both ends must report the
// end at once.
TEST(Merger, PlainItemsNoErrorPath) {
  std::vector<std::unique_ptr<ItemIterator<InternalValue>>> none;
  Merger<InternalValue> empty(std::move(none));
  EXPECT_FALSE(empty.next());
  EXPECT_FALSE(empty.next_back());
}

}  // namespace
}  // namespace ledra
