#include "ledra/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pakri/test_util.h"

namespace ledra {
namespace {

Block block_of(std::size_t payload_len, char fill = 'b') {
  Block b;
  b.header.block_type = BlockType::Data;
  b.data = Slice(std::string(payload_len, fill));
  return b;
}

TEST(Cache, ShardCounts) {
  struct Case {
    std::size_t processors, estimated, shards;
  };
  for (const auto& c : {Case{8, 10000, 32}, Case{16, 1000, 32}, Case{1, 10000, 4},
                        Case{0, 10000, 1}, Case{64, 1000, 32}, Case{3, 10, 1}}) {
    EXPECT_EQ(cache_detail::shard_count_for(c.processors, c.estimated), c.shards)
        << c.processors << " " << c.estimated;
  }
  EXPECT_EQ(Cache(1 << 20, 8).shard_count(), 32u);
  EXPECT_EQ(DescriptorTable(100, 16).shard_count(), 32u);
  // A capacity below the shard count gets fewer shards; the capacity is split exactly.
  EXPECT_EQ(DescriptorTable(8, 16).shard_count(), 8u);
  EXPECT_EQ(DescriptorTable(8, 16).effective_capacity(), 8u);
  EXPECT_EQ(DescriptorTable(100, 16).effective_capacity(), 100u);
  EXPECT_EQ(Cache(1000001, 8).effective_capacity(), 1000001u);
}

TEST(Cache, KindsAndTreesAreSeparate) {
  Cache cache(1 << 20, 4);
  cache.insert_block(1, 2, 3, block_of(10, 'x'));
  cache.insert_blob(1, {2, 3}, Slice("value"));
  cache.insert_block(9, 2, 3, block_of(10, 'y'));
  ASSERT_TRUE(cache.get_block(1, 2, 3).has_value());
  EXPECT_EQ(cache.get_block(1, 2, 3)->data.view(), std::string(10, 'x'));
  EXPECT_EQ(cache.get_block(9, 2, 3)->data.view(), std::string(10, 'y'));
  EXPECT_EQ(cache.get_blob(1, 2, 3)->view(), "value");
  EXPECT_FALSE(cache.get_blob(9, 2, 3).has_value());
  EXPECT_FALSE(cache.get_block(1, 2, 4).has_value());
  EXPECT_EQ(cache.size(), 10u + 33 + 10 + 33 + 5);
  // A later insert under the same key replaces the entry.
  cache.insert_blob(1, {2, 3}, Slice("other value"));
  EXPECT_EQ(cache.get_blob(1, 2, 3)->view(), "other value");
  EXPECT_EQ(cache.len(), 3u);
  EXPECT_EQ(cache.size(), 10u + 33 + 10 + 33 + 11);
}

TEST(Cache, RepeatedReadsSurviveAScan) {
  Cache cache(64 * 1000, 1);  // 4 shards of 16,000 bytes
  for (std::uint64_t i = 0; i < 20; ++i) cache.insert_block(0, 1, i, block_of(967));
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(cache.get_block(0, 1, i)) << i;
  }
  for (std::uint64_t i = 0; i < 2000; ++i) cache.insert_block(0, 2, i, block_of(967));
  int kept = 0;
  for (std::uint64_t i = 0; i < 20; ++i) kept += cache.get_block(0, 1, i).has_value();
  EXPECT_EQ(kept, 20);
  EXPECT_LE(cache.size(), cache.effective_capacity());
}

TEST(Cache, TooHeavyEntryIsNotKept) {
  Cache cache(4000, 1);  // shards of 1000 bytes
  cache.insert_block(0, 1, 1, block_of(2000));
  EXPECT_FALSE(cache.get_block(0, 1, 1).has_value());
  EXPECT_EQ(cache.size(), 0u);
}

TEST(Cache, ByteBudgetHoldsUnderConcurrentUse) {
  Cache cache(1 << 20, 8);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 5000; ++i) {
        const std::uint64_t off = (i * 7919 + static_cast<std::uint64_t>(t)) % 3000;
        if (auto b = cache.get_block(0, 1, off)) {
          if (b->data.size() != 100 + off % 900) over = true;  // wrong entry
        } else {
          cache.insert_block(0, 1, off, block_of(100 + off % 900));
        }
        if (cache.size() > cache.effective_capacity()) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_LE(cache.size(), cache.effective_capacity());
  EXPECT_GT(cache.len(), 0u);
}

// The flat ghost list against a plain set + queue: the same answers over random traffic whose
// hashes collide on their home slots (small range), so removal inside probe clusters is covered.
TEST(Cache, GhostListMatchesModel) {
  for (std::size_t capacity : {0u, 1u, 3u, 8u, 156u}) {
    cache_detail::GhostList ghosts(capacity);
    std::unordered_set<std::uint64_t> set;
    std::deque<std::uint64_t> order;
    std::mt19937_64 rng(capacity);
    for (int i = 0; i < 20000; ++i) {
      // Hash 0 is folded into 1, so the model draws from 1 up.
      const std::uint64_t h = 1 + rng() % (capacity * 3 + 4) * (rng() % 2 ? 1 : 1024);
      if (rng() % 2) {
        const bool expected = set.erase(h) > 0;
        ASSERT_EQ(ghosts.take(h), expected) << capacity << " " << i;
      } else if (capacity != 0) {
        if (!set.contains(h)) {
          if (order.size() == capacity) {
            set.erase(order.front());
            order.pop_front();
          }
          set.insert(h);
          order.push_back(h);
        }
        ghosts.remember(h);
      }
    }
  }
}

// Keys whose hashes collide (equal hashes, and equal home slots) so that lookups, evictions
// and removals work inside long probe clusters: the cache never answers with another key's
// value or a removed one, counts what it holds, and stays within its weight.
struct CollidingKey {
  std::uint64_t id = 0;
  friend bool operator==(const CollidingKey&, const CollidingKey&) = default;
};
std::uint64_t hash_value(const CollidingKey& k) { return k.id % 7 * (k.id % 3 ? 1 : 64); }

TEST(Cache, CollidingKeysNeverMixUp) {
  cache_detail::ShardedCache<CollidingKey, std::uint64_t> cache({300, 16, 0.8}, 1);
  ASSERT_EQ(cache.shard_count(), 1u);
  std::unordered_map<std::uint64_t, std::uint64_t> last;  // key id -> last value inserted
  std::mt19937_64 rng(5);
  for (std::uint64_t step = 0; step < 50000; ++step) {
    const std::uint64_t id = rng() % 200;
    switch (rng() % 4) {
      case 0:
      case 1:
        cache.insert({id}, step, 1 + rng() % 6);
        last[id] = step;
        break;
      case 2:
        cache.remove({id});
        last.erase(id);
        break;
      default: {
        const auto got = cache.get({id});
        if (got) {
          ASSERT_TRUE(last.contains(id)) << step;
          ASSERT_EQ(*got, last.at(id)) << step;
        }
      }
    }
    ASSERT_LE(cache.weight(), 300u);
    ASSERT_LE(cache.len(), last.size());
  }
  std::size_t present = 0;
  for (std::uint64_t id = 0; id < 200; ++id) {
    const auto got = cache.get({id});
    if (!got) continue;
    ++present;
    ASSERT_TRUE(last.contains(id));
    EXPECT_EQ(*got, last.at(id));
  }
  EXPECT_EQ(present, cache.len());
  EXPECT_GT(present, 40u);
}

struct PlainKey {
  std::uint64_t id = 0;
  friend bool operator==(const PlainKey&, const PlainKey&) = default;
};
std::uint64_t hash_value(const PlainKey& k) { return cache_detail::mix64(k.id + 1); }

// Hits in hot only mark their entry, and demotion must honour the marks: an entry read now and
// then outlives a stream of entries read once or never.
TEST(Cache, EntriesReadInHotOutliveAChurn) {
  cache_detail::ShardedCache<PlainKey, std::uint64_t> cache({64, 0, 0.5}, 1);
  ASSERT_EQ(cache.shard_count(), 1u);
  constexpr std::uint64_t kKept = 7;
  cache.insert({kKept}, kKept * 10, 4);
  ASSERT_TRUE(cache.get({kKept}));  // promoted: hot from now on
  // Each round: three entries that pass through cold unread, and one that enters hot and
  // pushes hot past its share (8 entries); the kept entry is read every sixth round only, so
  // it reaches the end of hot unmoved and, demoted, would leave cold before its next read.
  for (std::uint64_t round = 0; round < 2000; ++round) {
    const std::uint64_t k = 100 + round * 4;
    for (std::uint64_t j = 0; j < 4; ++j) cache.insert({k + j}, (k + j) * 10, 4);
    (void)cache.get({k});
    if (round % 6 == 5) {
      ASSERT_EQ(cache.get({kKept}), std::optional<std::uint64_t>(kKept * 10)) << round;
    }
  }
  EXPECT_LE(cache.weight(), 64u);
}

// A hit in cold while another reader holds the shard does not wait to promote the entry: the
// promotion is owed, and the insert that would evict the entry makes it instead.
TEST(Cache, ColdHitBesideAReaderIsPromotedLater) {
  cache_detail::ShardedCache<PlainKey, std::uint64_t> cache({64, 0, 0.5}, 1);
  constexpr std::uint64_t kKept = 7;
  cache.insert({kKept}, kKept * 10, 4);
  {
    auto held = cache.hold_shard_for_test({kKept});
    auto got = std::async(std::launch::async, [&] { return cache.get({kKept}); });
    const bool returned = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held.unlock();  // a hit that waits for the shard goes on from here
    ASSERT_TRUE(returned) << "the hit waited for the reader";
    ASSERT_EQ(got.get(), std::optional<std::uint64_t>(kKept * 10));
  }
  // Twice the shard's weight of entries read once: a kept entry left in cold would be evicted.
  for (std::uint64_t k = 100; k < 132; ++k) cache.insert({k}, k * 10, 4);
  EXPECT_EQ(cache.get({kKept}), std::optional<std::uint64_t>(kKept * 10));
  EXPECT_LE(cache.weight(), 64u);
}

// Readers hitting hot entries under the shared lock while a writer replaces those entries and
// churns the shard: every value read is one its key was given (the sanitizer build checks the
// marks and copies for races).
TEST(Cache, HotHitsBesideAWriterReadTheirOwnValues) {
  cache_detail::ShardedCache<PlainKey, std::uint64_t> cache({256, 0, 0.8}, 1);
  constexpr std::uint64_t kKeys = 16;
  for (std::uint64_t k = 0; k < kKeys; ++k) {
    cache.insert({k}, k, 4);
    (void)cache.get({k});
  }
  std::atomic<bool> stop{false}, wrong{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (std::uint64_t k = 0; k < kKeys; ++k) {
          if (auto v = cache.get({k}); v && *v % 1000 != k) wrong = true;
        }
      }
    });
  }
  for (std::uint64_t i = 1; i < 20000; ++i) {
    const std::uint64_t k = i % kKeys;
    cache.insert({k}, i * 1000 + k, 4);  // a new value of a hot key
    cache.insert({1000 + i}, i, 4);
    (void)cache.get({1000 + i});
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_LE(cache.weight(), 256u);
}

TEST(DescriptorTable, EvictedFileStaysReadableForItsHolder) {
  pakri::testing::TempDir dir;
  pakri::testing::write_file(dir / "f", {1, 2, 3, 4});
  DescriptorTable table(4, 1);  // one shard of 4 files
  auto held = std::make_shared<const File>(std::move(*File::open_read(dir / "f")));
  table.insert(FileKind::Table, 0, 1, held);
  EXPECT_EQ(table.get(FileKind::Table, 0, 1), held);
  EXPECT_EQ(table.get(FileKind::Blob, 0, 1), nullptr);
  for (std::uint64_t i = 2; i < 20; ++i) {
    table.insert(FileKind::Table, 0, i,
                 std::make_shared<const File>(std::move(*File::open_read(dir / "f"))));
  }
  EXPECT_LE(table.len(), 4u);
  EXPECT_EQ(table.get(FileKind::Table, 0, 1), nullptr);
  auto bytes = read_exact(*held, 1, 3);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 3u);
  table.remove(FileKind::Table, 0, 19);
  EXPECT_EQ(table.get(FileKind::Table, 0, 19), nullptr);
}

}  // namespace
}  // namespace ledra
