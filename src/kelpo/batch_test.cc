#include "kelpo/batch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <mutex>
#include <thread>

#include "kelpo/test_util.h"
#include "pakri/test_util.h"

namespace kelpo {
namespace {

using pakri::testing::TempDir;

// A keyspace over an ordered multi-version map: enough to check what snapshots see.
class FakeKeyspace : public WriteTarget {
 public:
  FakeKeyspace(std::uint64_t id, std::string name) : id_(id), name_(std::move(name)) {}

  std::uint64_t id() const override { return id_; }
  const std::string& name() const override { return name_; }
  std::pair<std::uint64_t, std::uint64_t> apply(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> value,
                                                ledra::SeqNo seqno,
                                                ledra::ValueType value_type) override {
    std::lock_guard lock(mutex_);
    versions_[std::string(key.begin(), key.end())][seqno] = {
        std::string(value.begin(), value.end()), ledra::is_tombstone(value_type)};
    size_ += key.size() + value.size();
    return {key.size() + value.size(), size_};
  }
  std::uint64_t active_memtable_size() const override {
    std::lock_guard lock(mutex_);
    return size_;
  }
  std::uint64_t max_memtable_size() const override { return max_size_; }
  void memtable_full() override { ++rotations; }
  void local_backpressure() override { ++backpressure_calls; }

  // The newest version below `snapshot`, tombstones as absence.
  std::optional<std::string> get(std::string_view key, ledra::SeqNo snapshot) const {
    std::lock_guard lock(mutex_);
    auto it = versions_.find(std::string(key));
    if (it == versions_.end()) return std::nullopt;
    auto v = it->second.lower_bound(snapshot);
    if (v == it->second.begin()) return std::nullopt;
    --v;
    if (v->second.second) return std::nullopt;
    return v->second.first;
  }

  std::uint64_t max_size_ = 1 << 20;
  std::atomic<int> rotations{0};
  std::atomic<int> backpressure_calls{0};

 private:
  std::uint64_t id_;
  std::string name_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<ledra::SeqNo, std::pair<std::string, bool>>> versions_;
  std::uint64_t size_ = 0;
};

using test_util::S;

struct Fixture {
  TempDir dir;
  Supervisor sup;
  std::shared_ptr<FakeKeyspace> a = std::make_shared<FakeKeyspace>(1, "a");
  std::shared_ptr<FakeKeyspace> b = std::make_shared<FakeKeyspace>(2, "b");
  std::shared_ptr<FakeKeyspace> c = std::make_shared<FakeKeyspace>(3, "c");

  Fixture() {
    auto w = journal::Writer::create_new(dir / "0.jnl");
    EXPECT_TRUE(w);
    sup = std::make_shared<SupervisorInner>(Config::make_new(dir.path()),
                                            std::make_shared<Journal>(std::move(*w)));
  }
};

TEST(WriteBatch, OneSequenceNumberAcrossKeyspacesVisibleAtOnce) {
  Fixture f;
  auto& tracker = f.sup->snapshot_tracker;
  auto before = tracker.open();
  WriteBatch batch(f.sup, PersistMode::Buffer);
  ASSERT_TRUE(batch.insert(f.a, S("k"), S("1")));
  ASSERT_TRUE(batch.remove(f.b, S("gone")));
  ASSERT_TRUE(std::move(batch).commit());
  auto after = tracker.open();
  EXPECT_EQ(f.sup->seqno.get(), 1u);
  EXPECT_EQ(before.snapshot_seqno(), 0u);
  EXPECT_EQ(after.snapshot_seqno(), 1u);
  EXPECT_FALSE(f.a->get("k", before.snapshot_seqno()));
  EXPECT_EQ(f.a->get("k", after.snapshot_seqno()), "1");
  EXPECT_EQ(f.a->backpressure_calls, 1);
  EXPECT_EQ(f.b->backpressure_calls, 1);
  EXPECT_EQ(f.sup->write_buffer.get(), 2u + 4u);

  // One journal batch with both items.
  auto reader = f.sup->journal->get_reader();
  ASSERT_TRUE(reader);
  auto read = reader->next();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->seqno, 0u);
  ASSERT_EQ((*read)->items.size(), 2u);
  EXPECT_EQ((*read)->items[1].keyspace_id, 2u);
  EXPECT_EQ((*read)->items[1].value_type, ledra::ValueType::Tombstone);
}

TEST(WriteBatch, LaterItemForTheSameKeyWins) {
  Fixture f;
  WriteBatch batch(f.sup);
  ASSERT_TRUE(batch.insert(f.a, S("k"), S("1")));
  ASSERT_TRUE(batch.insert(f.a, S("k"), S("2")));
  ASSERT_TRUE(std::move(batch).commit());
  EXPECT_EQ(f.a->get("k", f.sup->visible_seqno().get()), "2");
  EXPECT_EQ(f.a->backpressure_calls, 1);  // once per touched keyspace
}

// Memtables take a batch in key order, not batch order: a key written several times, with
// other keys and keyspaces in between, still ends with its last write, tombstones included.
TEST(WriteBatch, LastWriteWinsWhateverTheApplyOrder) {
  Fixture f;
  WriteBatch batch(f.sup);
  ASSERT_TRUE(batch.insert(f.a, S("m"), S("1")));
  ASSERT_TRUE(batch.insert(f.b, S("m"), S("x")));
  ASSERT_TRUE(batch.insert(f.a, S("c"), S("1")));
  ASSERT_TRUE(batch.insert(f.a, S("m"), S("2")));
  ASSERT_TRUE(batch.remove(f.a, S("c")));
  ASSERT_TRUE(batch.insert(f.a, S("z"), S("9")));
  ASSERT_TRUE(batch.insert(f.b, S("a"), S("y")));
  ASSERT_TRUE(batch.insert(f.a, S("m"), S("3")));
  ASSERT_TRUE(batch.remove(f.b, S("m")));
  ASSERT_TRUE(batch.insert(f.b, S("m"), S("w")));
  ASSERT_TRUE(std::move(batch).commit());
  const auto at = f.sup->visible_seqno().get();
  EXPECT_EQ(f.a->get("m", at), "3");
  EXPECT_EQ(f.a->get("c", at), std::nullopt);
  EXPECT_EQ(f.a->get("z", at), "9");
  EXPECT_EQ(f.b->get("m", at), "w");
  EXPECT_EQ(f.b->get("a", at), "y");
}

// A batch big enough to fill its memtables side by side: keys written many times, spread over
// the batch, some in runs longer than a thread's share, keep their last write (tombstones too),
// and the write buffer counts every item.
TEST(WriteBatch, LargeBatchKeepsEveryKeysLastWrite) {
  Fixture f;
  WriteBatch batch(f.sup);
  std::map<std::pair<int, std::string>, std::optional<std::string>> want;
  std::uint64_t bytes = 0;
  auto put = [&](int ks, const std::string& key, std::optional<std::string> value) {
    auto& target = ks == 0 ? f.a : f.b;
    ASSERT_TRUE(value ? batch.insert(target, S(key), S(*value)) : batch.remove(target, S(key)));
    bytes += key.size() + (value ? value->size() : 0);
    want[{ks, key}] = std::move(value);
  };
  // Round r writes every key whose run is longer than r: the writes of one key end up apart in
  // the batch and side by side in key order. "hot" outruns any range in both keyspaces.
  for (int r = 0; r < 6000; ++r) {
    for (int ks = 0; ks < 2; ++ks) put(ks, "hot", "h" + std::to_string(r));
    for (int k = 0; k < 4000 && r < 9; ++k) {
      if (r >= 1 + k % 9) continue;
      const std::string key = fmt::format("k{:05}", k);
      const bool last = r == k % 9;
      put(k % 2, key,
          last && k % 5 == 0 ? std::nullopt : std::optional(key + "v" + std::to_string(r)));
    }
  }
  ASSERT_TRUE(std::move(batch).commit());
  const auto at = f.sup->visible_seqno().get();
  for (const auto& [where, value] : want) {
    const auto& target = where.first == 0 ? f.a : f.b;
    ASSERT_EQ(target->get(where.second, at), value) << where.first << " " << where.second;
  }
  EXPECT_EQ(f.sup->write_buffer.get(), bytes);
  EXPECT_EQ(f.sup->seqno.get(), 1u);
}

// Batches handed over in ascending runs are merged as they come, and batches of too many runs
// sorted: either way each key ends with its last write. Keys repeat within a run (adjacent)
// and across runs and keyspaces, with tombstones among them.
TEST(WriteBatch, BatchesInSortedRunsKeepEveryKeysLastWrite) {
  struct Case {
    const char* name;
    int runs;
    int per_run;
  };
  const Case cases[] = {
      {"one ordered run, small", 1, 300},   {"three runs, small", 3, 300},
      {"one ordered run, large", 1, 12000}, {"three runs, large", 3, 6000},
      {"many runs, small", 40, 50},         {"many runs, large", 40, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WriteBatch batch(f.sup);
    std::map<std::pair<int, std::string>, std::optional<std::string>> want;
    std::mt19937 rng(9);
    for (int r = 0; r < c.runs; ++r) {
      // A run: keyspace a's keys ascending, then keyspace b's.
      for (int ks = 0; ks < 2; ++ks) {
        std::vector<int> keys(c.per_run / 2);
        for (int& k : keys) k = static_cast<int>(rng() % (c.per_run * 2));
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = 0; i < keys.size(); ++i) {
          const std::string key = fmt::format("k{:06}", keys[i]);
          std::optional<std::string> value;
          if (rng() % 7 != 0) value = fmt::format("{}-{}-{}", r, ks, i);
          auto& target = ks == 0 ? f.a : f.b;
          ASSERT_TRUE(value ? batch.insert(target, S(key), S(*value))
                            : batch.remove(target, S(key)));
          want[{ks, key}] = std::move(value);
        }
      }
    }
    ASSERT_TRUE(std::move(batch).commit());
    const auto at = f.sup->visible_seqno().get();
    for (const auto& [where, value] : want) {
      const auto& target = where.first == 0 ? f.a : f.b;
      ASSERT_EQ(target->get(where.second, at), value) << where.first << " " << where.second;
    }
  }
}

TEST(WriteBatch, EmptyBatchTakesNoSequenceNumber) {
  Fixture f;
  ASSERT_TRUE(WriteBatch(f.sup, PersistMode::SyncAll).commit());
  EXPECT_EQ(f.sup->seqno.get(), 0u);
  EXPECT_EQ(f.sup->journal->get_writer().value()->pos(), 0u);
}

TEST(WriteBatch, BadKeysAreRefusedBeforeTheJournal) {
  Fixture f;
  WriteBatch batch(f.sup);
  EXPECT_FALSE(batch.insert(f.a, S(""), S("v")));
  EXPECT_FALSE(batch.remove(f.a, ledra::Slice(std::string(65536, 'k'))));
  EXPECT_TRUE(batch.is_empty());
  ASSERT_TRUE(batch.insert(f.a, ledra::Slice(std::string(65535, 'k')), S("v")));
  ASSERT_TRUE(std::move(batch).commit());
}

TEST(WriteBatch, FullMemtableRequestsRotation) {
  Fixture f;
  f.a->max_size_ = 3;
  WriteBatch batch(f.sup);
  ASSERT_TRUE(batch.insert(f.a, S("key"), S("value")));
  ASSERT_TRUE(batch.insert(f.b, S("key"), S("value")));
  ASSERT_TRUE(std::move(batch).commit());
  EXPECT_EQ(f.a->rotations, 1);
  EXPECT_EQ(f.b->rotations, 0);
}

// A journal that cannot be written poisons the database: the failed batch is not applied,
// every later commit fails with Poisoned, and reads go on.
TEST(WriteBatch, FailedJournalWritePoisons) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Fixture f;
  {
    WriteBatch ok(f.sup);
    ASSERT_TRUE(ok.insert(f.a, S("before"), S("1")));
    ASSERT_TRUE(std::move(ok).commit());
  }
  auto full = journal::Writer::open_append("/dev/full");
  ASSERT_TRUE(full);
  f.sup->journal->get_writer().value().replace(std::move(*full));

  WriteBatch failing(f.sup, PersistMode::Buffer);
  ASSERT_TRUE(failing.insert(f.a, S("k"), S("v")));
  auto r = std::move(failing).commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(f.sup->poison.is_poisoned());
  EXPECT_FALSE(f.a->get("k", UINT64_MAX));

  WriteBatch later(f.sup);
  ASSERT_TRUE(later.insert(f.a, S("k2"), S("v")));
  auto r2 = std::move(later).commit();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), Error::Kind::Poisoned);
  EXPECT_EQ(f.a->get("before", f.sup->visible_seqno().get()), "1");
  EXPECT_EQ(f.sup->seqno.get(), 2u);  // the failed batch's number is not reused
}

// Concurrent batches over three keyspaces, concurrent publications by the trees, and
// snapshot readers: no snapshot ever sees part of a batch.
TEST(WriteBatch, BatchesAreAllOrNothingForSnapshotReaders) {
  Fixture f;
  constexpr int kBatches = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<std::uint64_t> checks{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kBatches; ++i) {
        WriteBatch batch(f.sup);
        const std::string key = "k" + std::to_string(w);
        const std::string value = std::to_string(i);
        EXPECT_TRUE(batch.insert(f.a, S(key), S(value)));
        EXPECT_TRUE(batch.insert(f.b, S(key), S(value)));
        EXPECT_TRUE(batch.insert(f.c, S(key), S(value)));
        EXPECT_TRUE(std::move(batch).commit());
      }
    });
  }
  threads.emplace_back([&] {
    // A tree publishing flushed tables or an ingestion meanwhile.
    while (!done) {
      EXPECT_TRUE(f.sup->publish([](ledra::SeqNo) -> Result<void> { return {}; }));
    }
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        auto snap = f.sup->snapshot_tracker.open();
        for (const char* key : {"k0", "k1"}) {
          const auto va = f.a->get(key, snap.snapshot_seqno());
          const auto vb = f.b->get(key, snap.snapshot_seqno());
          const auto vc = f.c->get(key, snap.snapshot_seqno());
          if (va != vb || vb != vc) ++torn;
          ++checks;
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  done = true;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(checks, 0u);
  const auto last = f.sup->visible_seqno().get();
  EXPECT_EQ(f.a->get("k0", last), std::to_string(kBatches));
  EXPECT_EQ(f.c->get("k1", last), std::to_string(kBatches));
}

}  // namespace
}  // namespace kelpo
