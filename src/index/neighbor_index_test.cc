#include "index/neighbor_index.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zuruver::index {
namespace {

using Ids = std::vector<u128>;

TEST(NeighborIndex, SetNeighborsAdjustsInbound) {
  HnswNeighborIndex ix;
  Ids l{1, 2, 3};
  ix.set_neighbors(10, 0, l);  // no list yet: every member +1, also never-allocated nodes
  EXPECT_EQ(ix.inbound(1), 1u);
  EXPECT_EQ(ix.inbound(3), 1u);
  ix.set_neighbors(10, 0, l);  // same list: no change
  EXPECT_EQ(ix.inbound(2), 1u);
  Ids l2{1, 2, 4};  // drops 3, adds 4
  ix.set_neighbors(10, 0, l2);
  EXPECT_EQ(ix.inbound(3), 0u);
  EXPECT_FALSE(ix.has_inbound_entry(3));
  EXPECT_EQ(ix.inbound(4), 1u);
  EXPECT_EQ(*ix.list(10, 0), l2);
  EXPECT_FALSE(ix.list(10, 1).has_value());
}

TEST(NeighborIndex, InboundCounts) {
  HnswNeighborIndex ix;
  ix.decrement_inbound(5);  // absent: nothing
  EXPECT_EQ(ix.inbound(5), 0u);
  ix.increment_inbound(5);
  ix.increment_inbound(5);
  ix.decrement_inbound(5);
  EXPECT_EQ(ix.inbound(5), 1u);
  ix.decrement_inbound(5);
  EXPECT_FALSE(ix.has_inbound_entry(5));
  ix.decrement_inbound(5);
  EXPECT_EQ(ix.inbound(5), 0u);
}

TEST(NeighborIndex, AllocateAndCollect) {
  HnswNeighborIndex ix;
  ix.allocate(7, 3);
  EXPECT_EQ(ix.num_layers(7), 3u);
  EXPECT_FALSE(ix.num_layers(8).has_value());
  Ids l{8, 9};
  ix.set_neighbors(7, 1, l);
  auto all = ix.collect_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, u128{7});
  ASSERT_EQ(all[0].second.size(), 3u);
  EXPECT_TRUE(all[0].second[0].empty());
  EXPECT_EQ(all[0].second[1], l);
  // Re-allocating empties lists without lowering members' counts.
  ix.allocate(7, 2);
  EXPECT_TRUE(ix.list(7, 1)->empty());
  EXPECT_EQ(ix.inbound(8), 1u);
  EXPECT_EQ(ix.num_layers(7), 2u);
  // A layer count above the lists present reports the missing ones empty.
  HnswNeighborIndex iy;
  iy.allocate(1, 1);
  Ids one{2};
  iy.set_neighbors(1, 0, one);
  iy.allocate(3, 2);
  auto c = iy.collect_all();
  EXPECT_EQ(c.size(), 2u);
}

TEST(NeighborIndex, LongListsKeepOrder) {
  HnswNeighborIndex ix;
  Ids l;
  for (u128 i = 100; i < 300; ++i) l.push_back(i);
  ix.set_neighbors(1, 0, l);
  EXPECT_EQ(*ix.list(1, 0), l);
  EXPECT_EQ(ix.inbound(299), 1u);
}

TEST(NeighborIndex, ConcurrentIncrementsAndDecrementsAreNotLost) {
  // Decrements that reach zero must not swallow increments racing with them.
  HnswNeighborIndex ix;
  auto& sp = ix.space();
  std::uint32_t s = sp.get_or_create(42);
  constexpr int kRounds = 20000;
  std::thread inc([&] {
    for (int i = 0; i < kRounds; ++i) ix.increment_inbound_slot(s);
  });
  std::thread dec([&] {
    for (int i = 0; i < kRounds; ++i) ix.decrement_inbound_slot(s);
  });
  inc.join();
  dec.join();
  // Every decrement either met a count above zero or found none; the surplus stays.
  std::uint32_t left = ix.inbound_slot(s);
  EXPECT_LE(left, static_cast<std::uint32_t>(kRounds));
  for (std::uint32_t i = 0; i < left; ++i) ix.decrement_inbound_slot(s);
  EXPECT_EQ(ix.inbound_slot(s), 0u);
}

TEST(NeighborIndex, ReadersSeeWholeListsWhileWriting) {
  HnswNeighborIndex ix;
  std::uint32_t s = ix.space().get_or_create(1);
  std::vector<std::uint32_t> a, b;
  for (std::uint32_t i = 0; i < 40; ++i) {
    a.push_back(ix.space().get_or_create(1000 + i));
    b.push_back(ix.space().get_or_create(2000 + i));
  }
  ix.set_neighbors_slot(s, 0, a, HnswNeighborIndex::Own::All);
  std::atomic<bool> stop{false};
  std::thread w([&] {
    for (int i = 0; i < 5000; ++i)
      ix.set_neighbors_slot(s, 0, (i % 2) ? a : b, HnswNeighborIndex::Own::All);
    stop = true;
  });
  std::vector<std::uint32_t> got;
  int reads = 0;
  while (!stop || reads < 10) {
    ix.space().list(s, 0)->read(got);
    ASSERT_TRUE(got == a || got == b);
    ++reads;
  }
  w.join();
}

}  // namespace
}  // namespace zuruver::index
