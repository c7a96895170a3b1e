#include "index/neighbor_index.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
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
  // Re-allocating empties lists; their members lose the count.
  ix.allocate(7, 2);
  EXPECT_TRUE(ix.list(7, 1)->empty());
  EXPECT_EQ(ix.inbound(8), 0u);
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

// A layer-0 list lives in its slot's block while it fits; longer lists move to a larger block
// and come back. Every change must keep the members and their inbound counts exact.
TEST(NeighborIndex, LayerZeroListMovesOutAndBackIn) {
  HnswNeighborIndex ix;
  ix.set_capacity_hint(8, 4);
  const std::uint32_t cap = ix.space().inline_cap();
  ASSERT_EQ(cap, 8u);
  const u128 owner = 1000;
  ix.allocate(owner, 2);
  std::vector<std::uint32_t> counts(64, 0);
  struct Step {
    std::size_t len;
    bool inline_after;
  };
  for (Step st : {Step{3, true}, Step{cap, true}, Step{cap + 1, false}, Step{3 * cap, false},
                  Step{2, true}, Step{cap + 3, false}, Step{0, true}, Step{cap + 2, false}}) {
    Ids l;
    // Members shift with each step so that some leave and some join.
    for (std::size_t i = 0; i < st.len; ++i) l.push_back(1 + (i + st.len) % 60);
    ix.set_neighbors(owner, 0, l);
    EXPECT_EQ(*ix.list(owner, 0), l) << st.len;
    const std::uint32_t s = *ix.space().find(owner);
    EXPECT_EQ(!ix.space().spilled(s), st.inline_after) << st.len;
    std::fill(counts.begin(), counts.end(), 0);
    for (u128 m : l) ++counts[static_cast<std::size_t>(m)];
    for (std::size_t m = 1; m < 61; ++m) EXPECT_EQ(ix.inbound(m), counts[m]) << st.len << " " << m;
  }
  // Appends past the inline room take the larger block the slot already has.
  ix.set_neighbors(owner, 0, Ids{});
  std::vector<std::uint32_t> copy;
  const std::uint32_t s = *ix.space().find(owner);
  const ListBlock* spill = ix.space().spill(s);
  for (std::uint32_t m = 0; m < cap + 4; ++m)
    ix.append(s, 0, ix.space().get_or_create(2000 + m), ~std::uint64_t{0}, copy);
  EXPECT_EQ(ix.space().spill(s), spill);
  EXPECT_EQ(ix.list(owner, 0)->size(), cap + 4);
}

// A block counts at most ListBlock::kMaxLen entries. A longer list (only a loaded one can be)
// keeps its first kMaxLen members, the inbound counts see exactly those, and appends to a full
// list change nothing.
TEST(NeighborIndex, ListLongerThanABlockCanCountIsCutWithExactInbound) {
  HnswNeighborIndex ix;
  ix.set_capacity_hint(8, 4);
  const u128 owner = 1;
  ix.allocate(owner, 2);
  constexpr std::size_t kMax = ListBlock::kMaxLen;
  for (std::uint64_t layer : {0u, 1u}) {
    Ids l;
    for (std::size_t i = 0; i < kMax + 10; ++i) l.push_back(100 + i);
    ix.set_neighbors(owner, layer, l);
    auto got = ix.list(owner, layer);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), kMax);
    EXPECT_TRUE(std::equal(got->begin(), got->end(), l.begin()));
    EXPECT_EQ(ix.inbound(100 + kMax - 1), layer + 1);
    EXPECT_EQ(ix.inbound(100 + kMax), 0u);
    std::vector<std::uint32_t> copy;
    const std::uint32_t s = *ix.space().find(owner);
    const std::uint32_t extra = ix.space().get_or_create(7);
    EXPECT_EQ(ix.append(s, layer, extra, ~std::uint64_t{0}, copy), HnswNeighborIndex::Append::Full);
    EXPECT_EQ(ix.inbound(7), 0u);
    EXPECT_EQ(ix.list(owner, layer)->size(), kMax);
  }
}

// The layer count shares one word with the index of the slot's extra: kNoLayers, 0 and 1 live
// in the word, anything else in the extra, and making the extra (a pin, a spilled list, upper
// layers) carries the count over, also while another thread changes it.
TEST(NeighborIndex, LayerCountSurvivesTheSlotsExtra) {
  HnswNeighborIndex ix;
  SlotSpace& sp = ix.space();
  struct Case {
    std::uint32_t before, after;
  };
  const std::uint32_t kNone = kNoLayers;
  std::uint32_t id = 1;
  for (Case c : {Case{kNone, 1}, Case{0, 5}, Case{1, 0}, Case{1, kNone}, Case{2, 1}, Case{64, 0}}) {
    const std::uint32_t s = sp.get_or_create(id++);
    EXPECT_EQ(sp.layer_count(s), kNone);
    sp.set_layer_count(s, c.before);
    EXPECT_EQ(sp.layer_count(s), c.before);
    sp.set_pin(s, 77);  // makes the extra
    EXPECT_EQ(sp.pin(s), 77u);
    EXPECT_EQ(sp.layer_count(s), c.before);
    sp.set_layer_count(s, c.after);
    EXPECT_EQ(sp.layer_count(s), c.after);
    EXPECT_EQ(sp.pin(s), 77u);
  }
  // A slot without an extra reports no pin.
  const std::uint32_t bare = sp.get_or_create(id++);
  sp.set_layer_count(bare, 1);
  sp.set_pin(bare, kNoSlot);
  EXPECT_EQ(sp.pin(bare), kNoSlot);

  // One thread moves counts between the forms the word holds while another makes the extras.
  constexpr std::uint32_t kSlots = 4000;
  std::vector<std::uint32_t> slots;
  for (std::uint32_t i = 0; i < kSlots; ++i) slots.push_back(sp.get_or_create(10000 + i));
  const std::uint32_t kLast[3] = {kNone, 0, 1};
  constexpr std::uint32_t kRounds = 60;
  std::thread counter([&] {
    for (std::uint32_t round = 0; round < kRounds; ++round)
      for (std::uint32_t i = 0; i < kSlots; ++i)
        sp.set_layer_count(slots[i], kLast[(i + round) % 3]);
  });
  std::thread maker([&] {
    for (std::uint32_t i = 0; i < kSlots; ++i) sp.set_pin(slots[i], i);
  });
  counter.join();
  maker.join();
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    EXPECT_EQ(sp.layer_count(slots[i]), kLast[(i + kRounds - 1) % 3]) << i;
    EXPECT_EQ(sp.pin(slots[i]), i);
  }
}

// An append that would take a list past the caller's width changes nothing: the caller gets the
// list with the newcomer after it, chooses, and stores the choice.
TEST(NeighborIndex, AppendPastTheWidthLeavesTheListToTheCaller) {
  HnswNeighborIndex ix;
  ix.set_capacity_hint(4, 4);
  SlotSpace& sp = ix.space();
  const u128 owner = 1;
  ix.allocate(owner, 1);
  const std::uint32_t s = *sp.find(owner);
  std::vector<std::uint32_t> members, copy;
  for (u128 m = 10; m < 15; ++m) members.push_back(sp.get_or_create(m));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(ix.append(s, 0, members[i], 4, copy), HnswNeighborIndex::Append::Fits);
  EXPECT_EQ(ix.append(s, 0, members[4], 4, copy), HnswNeighborIndex::Append::Over);
  EXPECT_EQ(copy, members);
  EXPECT_EQ(ix.list(owner, 0)->size(), 4u);
  EXPECT_EQ(ix.inbound(14), 0u);
  EXPECT_FALSE(sp.spilled(s));
  EXPECT_EQ(ix.append(s, 0, members[1], 4, copy), HnswNeighborIndex::Append::Present);
  // The caller's choice: the newcomer in, the first member out.
  std::vector<std::uint32_t> kept(members.begin() + 1, members.end());
  {
    std::lock_guard g(sp.list_lock(s));
    ix.set_neighbors_locked(s, 0, kept, HnswNeighborIndex::Own::All);
  }
  EXPECT_FALSE(sp.spilled(s));
  EXPECT_EQ(ix.inbound(10), 0u);
  EXPECT_EQ(ix.inbound(14), 1u);
}

// An id allocated again with fewer layers (removed, then added back at a lower level) keeps no
// list above its layer count: a writer that meets it up there through an old link finds no list
// to append to, and every count stays what the lists collect_all shows hold.
TEST(NeighborIndex, FewerLayersTakeTheUpperListsAway) {
  HnswNeighborIndex ix;
  SlotSpace& sp = ix.space();
  ix.allocate(7, 3);
  ix.set_neighbors(7, 0, Ids{8});
  ix.set_neighbors(7, 1, Ids{8, 9});
  ix.set_neighbors(7, 2, Ids{9});
  ix.allocate(7, 1);
  EXPECT_EQ(ix.num_layers(7), 1u);
  EXPECT_FALSE(ix.list(7, 1).has_value());
  EXPECT_FALSE(ix.list(7, 2).has_value());
  EXPECT_EQ(ix.inbound(8), 0u);
  EXPECT_EQ(ix.inbound(9), 0u);
  const std::uint32_t s = *sp.find(7);
  std::vector<std::uint32_t> copy;
  for (std::uint64_t layer : {1, 2})
    EXPECT_EQ(ix.append(s, layer, sp.get_or_create(10), 32, copy),
              HnswNeighborIndex::Append::NoList);
  EXPECT_EQ(ix.append(s, 0, sp.get_or_create(10), 32, copy), HnswNeighborIndex::Append::Fits);
  EXPECT_EQ(ix.inbound(10), 1u);
  // Back to more layers: the upper lists come back empty.
  ix.allocate(7, 3);
  EXPECT_EQ(ix.inbound(10), 0u);
  for (std::uint64_t layer : {0, 1, 2}) EXPECT_TRUE(ix.list(7, layer)->empty());
}

// A huge page is resident as a whole: the range of a block array still being filled keeps small
// pages, so touching its first blocks costs those pages, not 2 MB.
TEST(BlockArray, RangeBeingFilledCostsOnlyWhatIsTouched) {
  BlockArray a;
  a.set_stride(512);
  // Chunks of 512 KB, 1 MB and 2 MB, then one of 4 MB whose first 8 blocks (one page) are used.
  const std::uint32_t chunk3 = BlockArray::kBase * 7;
  for (std::uint32_t i = 0; i < chunk3 + 8; ++i) {
    a.ensure(i);
    std::memset(a.at(i), 0x5a, 512);
  }
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t range = std::size_t{2} << 20;
  std::vector<unsigned char> in(range / static_cast<std::size_t>(page));
  ASSERT_EQ(mincore(a.at(chunk3), range, in.data()), 0);
  std::size_t resident = 0;
  for (unsigned char c : in) resident += c & 1u;
  EXPECT_LE(resident, 2u);
  for (std::uint32_t i = 0; i < chunk3 + 8; i += 977) EXPECT_EQ(a.at(i)[511], 0x5a);
}

// A load takes slots for all its ids at once: they must come out as taking them one by one
// would (slot i for the i-th id, every id found), and an id given twice must leave the space
// untouched for the one-by-one way.
TEST(SlotSpace, TakingAllSlotsAtOnceMatchesOneByOne) {
  std::vector<u128> ids;
  for (std::uint64_t i = 0; i < 50'000; ++i)
    ids.push_back((u128{i * 0x9e3779b97f4a7c15ULL} << 64) | (i ^ 0x5a5a));
  SlotSpace all;
  ASSERT_TRUE(all.create_all(ids));
  SlotSpace one;
  for (u128 id : ids) (void)one.get_or_create(id);
  ASSERT_EQ(all.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(all.find(ids[i]), std::optional<std::uint32_t>(static_cast<std::uint32_t>(i))) << i;
    ASSERT_EQ(all.id_of(static_cast<std::uint32_t>(i)), ids[i]);
  }
  EXPECT_EQ(all.get_or_create(ids[123]), 123u);
  EXPECT_EQ(all.get_or_create(7), ids.size());  // new ids go on after them
  EXPECT_FALSE(all.create_all(ids));            // only into an empty space

  std::vector<u128> twice = {1, 2, 3, 2, 5};
  SlotSpace dup;
  EXPECT_FALSE(dup.create_all(twice));
  EXPECT_EQ(dup.size(), 0u);
  EXPECT_FALSE(dup.find(1).has_value());
  for (u128 id : twice) (void)dup.get_or_create(id);
  EXPECT_EQ(dup.size(), 4u);
  EXPECT_EQ(dup.find(5), std::optional<std::uint32_t>(3));
}

// Lookups of many ids at once beside a writer adding ids (each add locking one shard for
// writing, and growing shards on the way) must neither stall nor answer wrongly. Ids added before
// the readers start are always found at their slot; an id the writer adds is either absent or at
// its slot; an id never added is never found.
TEST(SlotSpace, ManyLookupsAtOnceBesideAWriter) {
  auto id_of = [](std::uint64_t i) { return (u128{i * 0x9e3779b97f4a7c15ULL} << 64) | (i + 1); };
  constexpr std::uint64_t kBefore = 2'000, kAdded = 30'000;
  SlotSpace sp;
  for (std::uint64_t i = 0; i < kBefore; ++i) ASSERT_EQ(sp.get_or_create(id_of(i)), i);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      std::vector<u128> ids(37);  // groups of 16 and a short tail
      std::vector<std::uint64_t> which(ids.size());
      std::vector<std::uint32_t> out(ids.size());
      while (!done.load(std::memory_order_relaxed)) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
          which[i] = rng() % (kBefore + kAdded + 500);  // some never added
          ids[i] = id_of(which[i]);
        }
        if (rng() % 4 == 0) {  // the same shard twice in a group
          which[5] = which[3];
          ids[5] = ids[3];
        }
        sp.find_many(ids, out);
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const std::uint64_t w = which[i];
          if (w < kBefore) {
            bad[t] += out[i] != w;
          } else if (w < kBefore + kAdded) {
            bad[t] += out[i] != kNoSlot && out[i] != w;
          } else {
            bad[t] += out[i] != kNoSlot;
          }
        }
      }
    });
  }
  for (std::uint64_t i = kBefore; i < kBefore + kAdded; ++i) (void)sp.get_or_create(id_of(i));
  done.store(true);
  for (auto& r : readers) r.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << "reader " << t;
  std::vector<u128> ids;
  for (std::uint64_t i = 0; i < kBefore + kAdded; i += 7) ids.push_back(id_of(i));
  std::vector<std::uint32_t> out(ids.size());
  sp.find_many(ids, out);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(out[i], i * 7);
}

}  // namespace
}  // namespace zuruver::index
