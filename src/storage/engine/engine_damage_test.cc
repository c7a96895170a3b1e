// Damage to the files of a closed database folder: the open either restores what the damage
// took (from the log, the backend and tier L0) or refuses with an error naming the file; it
// never aborts, never invents a record and never opens showing fewer records without an error.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/le.h"
#include "core/log.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_test_util.h"
#include "storage/log/wal_sharded.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

namespace fs = std::filesystem;
using testing::backend_slot;
using testing::folder_config;
using testing::make_node;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// id -> vector (empty: a node without vector) and field "n".
using State = std::map<NodeId, std::pair<std::vector<float>, i64>>;

UnifiedNode state_node(NodeId id, const std::vector<float>& v, i64 n) {
  UnifiedNode node(id);
  if (!v.empty()) node.vector = VectorRepresentations::full(v);
  node.set_field("n", Value::make_int(n));
  return node;
}

Result<State> visible(StorageEngine& e) {
  State out;
  auto nodes = ZR_TRY(e.scan_nodes());
  for (const auto& n : nodes) {
    auto* f = n.vector.get<VectorRepresentations::Full>();
    auto it = n.fields.find("n");
    const i64 v = it != n.fields.end() && it->second.as_int() ? *it->second.as_int() : -1;
    out[n.id] = {f ? f->values : std::vector<float>{}, v};
  }
  return out;
}

class EngineDamageTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_slot().lose(); }

  Result<std::shared_ptr<StorageEngine>> try_open(Config c = folder_config()) {
    return StorageEngine::open_with_config(dir_->path().string(), std::move(c));
  }
  std::string data(const std::string& name) const {
    return (dir_->path() / "data" / name).string();
  }

  void remove_log() {
    for (const auto& f : fs::directory_iterator(dir_->path() / "data"))
      if (f.path().filename().string().find(".wal") != std::string::npos) fs::remove(f.path());
  }

  // Writes `count` nodes (every third without vector), updates and deletes a few, flushes (when
  // asked) and closes; returns what is stored.
  State build(NodeId count, bool flush) {
    State want;
    auto e = try_open();
    EXPECT_TRUE(e) << e.error().to_string();
    for (NodeId id = 1; id <= count; ++id) {
      std::vector<float> v;
      if (id % 3 != 0) v = {static_cast<float>(id), 1.0f, 0.5f};
      EXPECT_TRUE((*e)->insert(state_node(id, v, static_cast<i64>(id))));
      want[id] = {v, static_cast<i64>(id)};
    }
    EXPECT_TRUE((*e)->insert(state_node(2, {9, 9, 9}, 200)));
    want[2] = {{9, 9, 9}, 200};
    EXPECT_TRUE((*e)->remove(5, "test"));
    want.erase(5);
    if (flush) {
      EXPECT_TRUE((*e)->flush());
    }
    return want;
  }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
};

enum class Cut { Delete, Zero, Half };
const char* cut_name(Cut c) {
  return c == Cut::Delete ? "delete" : c == Cut::Zero ? "zero" : "half";
}

void cut_file(const std::string& p, Cut c) {
  if (c == Cut::Delete) {
    fs::remove(p);
  } else {
    fs::resize_file(p, c == Cut::Zero ? 0 : fs::file_size(p) / 2);
  }
}

// A lost or cut tier L0 with the log still holding every write (nothing flushed since): the
// open restores every node (vectors, vector-less nodes and fields). With the log emptied by a
// flush, or lost, it refuses, naming the vector-store file.
TEST_F(EngineDamageTest, LostVectorStoreIsRestoredFromTheLogOrRefused) {
  enum class Log { HoldsEverything, EmptiedByFlush, Lost };
  for (Log log : {Log::HoldsEverything, Log::EmptiedByFlush, Log::Lost}) {
    for (Cut c : {Cut::Delete, Cut::Zero, Cut::Half}) {
      SCOPED_TRACE(fmt::format("{} log={}", cut_name(c), static_cast<int>(log)));
      backend_slot().lose();
      dir_ = std::make_unique<TempDir>();
      const State want = build(106, log != Log::HoldsEverything);
      cut_file(data(tier_file_name(0)), c);
      if (log == Log::Lost) remove_log();
      auto e = try_open();
      if (log == Log::HoldsEverything) {
        ASSERT_TRUE(e) << e.error().to_string();
        EXPECT_EQ(*visible(**e), want);
        // And the restored state survives the next open.
        EXPECT_TRUE((*e)->flush());
        e->reset();
        auto again = try_open();
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(*visible(**again), want);
        continue;
      }
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().kind(), ErrorKind::Io);
      EXPECT_NE(e.error().to_string().find(tier_file_name(0)), std::string::npos)
          << e.error().to_string();
      EXPECT_NE(e.error().to_string().find("Corrupt"), std::string::npos);
      // Read-only refuses too.
      Config ro = folder_config();
      ro.read_only = true;
      EXPECT_FALSE(try_open(ro));
    }
  }
}

// The index file leaves each node's floats to the vector-store record its storage offset names
// and keeps a check of them. A record that no longer matches under the same id (other floats or
// another length: a store re-laid out, rewritten or damaged after the index was saved) makes the
// open rebuild the index from the store; it never searches with floats the store does not hold.
TEST_F(EngineDamageTest, IndexFileNotMatchingTheVectorStoreIsRebuilt) {
  enum class Change { None, Floats, Length };
  for (Change change : {Change::None, Change::Floats, Change::Length}) {
    SCOPED_TRACE(static_cast<int>(change));
    backend_slot().lose();
    dir_ = std::make_unique<TempDir>();
    State want = build(60, true);
    const NodeId victim = 4;
    ASSERT_EQ(want[victim].first, (std::vector<float>{4.0f, 1.0f, 0.5f}));
    std::uint64_t off = 0;
    {
      auto e = try_open();
      ASSERT_TRUE(e) << e.error().to_string();
      ASSERT_FALSE((*e)->open_scanned_records());  // the saved index file was used
      off = *(*e)->index()->storage_offset_of(victim);
    }
    ASSERT_EQ(index::store_file_of(off), 0u);  // tier L0
    std::string vstore = read_file(data(tier_file_name(0)));
    ASSERT_LE(off + 64 + 12, vstore.size());
    auto* rec = reinterpret_cast<std::uint8_t*>(vstore.data()) + off;
    const std::uint64_t at = le::get_u64(rec + 32);
    ASSERT_EQ(at, off + 64);
    if (change == Change::Floats) {
      le::put_f32(rec + 64, -4.0f);
      want[victim].first = {-4.0f, 1.0f, 0.5f};
    } else if (change == Change::Length) {
      le::put_u32(rec + 52, 2);
      want[victim].first = {4.0f, 1.0f};
    }
    write_file(data(tier_file_name(0)), vstore);

    log::CaptureSink cap;
    auto e = try_open();
    ASSERT_TRUE(e) << e.error().to_string();
    const bool rebuilt = cap.contains("does not match the index file");
    EXPECT_EQ(rebuilt, change != Change::None);
    EXPECT_EQ((*e)->open_scanned_records(), change != Change::None);
    EXPECT_EQ(*visible(**e), want);
    // The index holds the store's floats: a search for them finds the node first.
    auto ix = (*e)->index();
    EXPECT_EQ(ix->stored_vector(victim), std::optional(VectorRepresentations::full(want[victim].first)));
    if (change != Change::Length) {
      auto hits = ix->search(want[victim].first, FilterBitset{}, 1, nullptr, DistanceMetric::Cosine);
      ASSERT_FALSE(hits.empty());
      EXPECT_EQ(hits[0].first, victim);
    }
  }
}

// A key-value store that lost everything after a flush (which emptied the log) cannot be
// restored: the open refuses instead of showing an empty database. Without the flush the log
// still restores it.
TEST_F(EngineDamageTest, LostKeyValueStoreIsRestoredFromTheLogOrRefused) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "log holds everything");
    backend_slot().lose();
    dir_ = std::make_unique<TempDir>();
    const State want = build(12, flushed);
    backend_slot().lose();
    auto e = try_open();
    if (!flushed) {
      ASSERT_TRUE(e) << e.error().to_string();
      EXPECT_EQ(*visible(**e), want);
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::Io);
    EXPECT_NE(e.error().to_string().find("key-value store holds none"), std::string::npos)
        << e.error().to_string();
  }
}

// Nothing to account for: a fresh folder, and one whose nodes were all deleted, open as before.
TEST_F(EngineDamageTest, EmptyAndAllDeletedFoldersStillOpen) {
  ASSERT_TRUE(try_open());
  ASSERT_TRUE(try_open());
  for (bool compacted : {false, true}) {
    {
      auto e = try_open();
      ASSERT_TRUE(e);
      for (NodeId id = 1; id <= 4; ++id) ASSERT_TRUE((*e)->insert(state_node(id, {1, 2}, 1)));
      for (NodeId id = 1; id <= 4; ++id) ASSERT_TRUE((*e)->remove(id, "test"));
      ASSERT_TRUE((*e)->flush());
      if (compacted) {
        ASSERT_TRUE((*e)->compact_wal());
      }
    }
    auto e = try_open();
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_TRUE(visible(**e)->empty());
  }
}

// A power loss can leave a record's header with its vector bytes zeroed. Under cosine the index
// refuses that record; the rebuild skips it and replay restores the node from its log record.
// Without the log the open refuses instead of dropping node 3.
TEST_F(EngineDamageTest, TornVectorStoreRecordIsSkippedAndReplayed) {
  for (bool log_lost : {false, true}) {
    SCOPED_TRACE(fmt::format("log_lost={}", log_lost));
    backend_slot().lose();
    dir_ = std::make_unique<TempDir>();
    {
      auto e = try_open();
      ASSERT_TRUE(e);
      for (NodeId id = 1; id <= 3; ++id)
        ASSERT_TRUE((*e)->insert(make_node(id, {static_cast<float>(id), 1, 2, 3})));
      ASSERT_EQ((*e)->index()->distance_metric(), DistanceMetric::Cosine);
    }
    // Node 3's record is the last one: header at 64 + 2 * 80 (64-byte headers, 16 vector
    // bytes), its vector bytes after it.
    std::string f = read_file(data(tier_file_name(0)));
    const std::size_t rec = 64 + 2 * 80;
    ASSERT_EQ(static_cast<std::uint8_t>(f[rec]), 3u);
    std::fill(f.begin() + rec + 64, f.begin() + rec + 64 + 16, '\0');
    write_file(data(tier_file_name(0)), f);
    if (log_lost) remove_log();
    auto e = try_open();
    if (log_lost) {
      ASSERT_FALSE(e);
      EXPECT_NE(e.error().to_string().find(tier_file_name(0)), std::string::npos);
      continue;
    }
    ASSERT_TRUE(e) << e.error().to_string();
    auto got = (*e)->get(3);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->vector.get<VectorRepresentations::Full>()->values,
              (std::vector<float>{3, 1, 2, 3}));
    EXPECT_EQ((*e)->scan_nodes()->size(), 3u);
  }
}

// A power loss that kept only the first records of a batch (its begin, without the commit)
// leaves an unfinished transaction at the end of the log. Writes made after the reopen are not
// part of it: a later replay from an earlier checkpoint must apply them, not skip them and
// bring back the older versions before the batch.
TEST_F(EngineDamageTest, WritesAfterABatchCutByPowerLossAreReplayed) {
  constexpr std::uint64_t kShards = 4;
  const std::string log = data(kLogFileName);
  std::vector<std::uintmax_t> before;
  {
    auto e = try_open();
    ASSERT_TRUE(e);
    ASSERT_EQ((*e)->wal()->shard_count(), kShards);
    ASSERT_TRUE((*e)->insert(state_node(1, {1, 2, 3}, 1)));  // record 0
    for (std::uint64_t i = 0; i < kShards; ++i)
      before.push_back(fs::file_size(shard_path(log, i, kShards)));
    // Records 1 to 5: begin (shard 1), three inserts (shards 2, 3, 0), commit (shard 1).
    ASSERT_TRUE(
        (*e)->batch_insert_with_opts({state_node(10, {1, 0, 0}, 10), state_node(11, {0, 1, 0}, 11),
                                      state_node(12, {0, 0, 1}, 12)},
                                     BatchInsertOptions{}));
  }
  // Shard 1 kept its part of the batch, the others lost theirs.
  for (std::uint64_t i : {0, 2, 3}) fs::resize_file(shard_path(log, i, kShards), before[i]);
  {
    auto e = try_open();
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_TRUE((*e)->insert(state_node(1, {4, 5, 6}, 2)));
    ASSERT_TRUE((*e)->remove(10, "test"));
  }
  auto e = try_open();
  ASSERT_TRUE(e) << e.error().to_string();
  auto got = visible(**e);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->contains(1));
  EXPECT_EQ((*got)[1], (std::pair<std::vector<float>, i64>{{4, 5, 6}, 2}));
  EXPECT_FALSE(got->contains(10));
}

}  // namespace
}  // namespace zuruver::storage
