// Flush, checkpoint and log compaction: what a flush makes durable, the checkpoint it stores,
// and that the checkpoint never covers more than is durable.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "storage/engine/engine.h"
#include "storage/engine/engine_test_util.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

namespace fs = std::filesystem;
using testing::backend_slot;
using testing::folder_config;
using testing::make_node;
using testing::resident_kib_of;
using testing::TempDir;

class EngineFlushTest : public testing::EngineFixture {
 protected:
  fs::path data(const char* name) const { return dir_.path() / "data" / name; }
  static std::optional<Bytes> checkpoint() {
    auto v = backend_slot().backend->get(BackendPartition::InternalMetadata, kCheckpointKey);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  // An empty folder and backend, for each case of a table.
  void start_afresh() {
    backend_slot().lose();
    fs::remove_all(dir_.path());
  }
  static void insert_n(StorageEngine& e, NodeId first, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(e.insert(make_node(first + i, {1, static_cast<float>(first + i)})));
  }
};

TEST(CheckpointEncodingTest, Varint) {
  EXPECT_EQ(encode_checkpoint(0), std::string(1, '\0'));
  EXPECT_EQ(encode_checkpoint(7), "\x07");
  EXPECT_EQ(encode_checkpoint(300), "\xac\x02");
  EXPECT_EQ(encode_checkpoint(~std::uint64_t{0}).size(), 10u);
  EXPECT_EQ(encode_checkpoint(300, true), "\xac\x02\x01");
  const struct {
    std::optional<Bytes> value;
    Checkpoint want;
  } cases[] = {
      {std::nullopt, {0, false}},
      {Bytes(""), {0, false}},
      {Bytes("\x80"), {0, false}},  // cut short
      {Bytes("\xac\x02"), {300, false}},
      {Bytes("\xac\x02\x01"), {300, true}},
      {Bytes(8, '\0'), {0, false}},  // what log compaction stores
      {Bytes("\x07\x01\x01"), {7, false}},
      {Bytes("\x07\x02"), {7, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_checkpoint(c.value), c.want) << (c.value ? *c.value : "none");
  }
}

// A flush's index save compares the index's floats with the vector store's record by record, in
// the graph's order: at a million records that mapped the whole store into the process, as much
// memory again as the vectors. The save hands back what it mapped, as a batch insert does after
// its writes.
TEST_F(EngineFlushTest, IndexSaveLeavesTheVectorStoreUnmapped) {
  constexpr int kNodes = 8000;
  constexpr std::size_t kDim = 128;
  auto e = open();
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<UnifiedNode> batch;
  for (int i = 0; i < kNodes; ++i) {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    batch.push_back(make_node(static_cast<NodeId>(i + 1), std::move(v)));
  }
  BatchInsertOptions o;
  o.skip_existing_check = true;
  o.insert_mode = InsertMode::Incremental;
  ASSERT_TRUE(e->batch_insert_with_opts(batch, o));
  const std::string store = fs::canonical(data(tier_file_name(0).c_str())).string();
  const std::uint64_t before = resident_kib_of(store);
  ASSERT_TRUE(e->flush());
  ASSERT_TRUE(fs::exists(data(kIndexFileName)));
  // The floats alone are 4 MiB.
  EXPECT_LT(resident_kib_of(store), before + kNodes * kDim * 4 / 8 / 1024);
}

TEST_F(EngineFlushTest, FreshFlushSavesTheIndexButNoCheckpoint) {
  auto e = open();
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(fs::exists(data(kIndexFileName)));
  EXPECT_FALSE(checkpoint());
}

// Sizes of the log files of the folder, by name.
std::map<std::string, std::uint64_t> log_file_sizes(const fs::path& data_dir) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& f : fs::directory_iterator(data_dir)) {
    const std::string name = f.path().filename();
    if (name.ends_with(".wal")) out[name] = fs::file_size(f.path());
  }
  return out;
}

// A flush leaves every log file holding only its header and a zero checkpoint: the next open
// reads no record. Writes after it are replayed, and only they.
TEST_F(EngineFlushTest, FlushEmptiesTheLogAndARestartReadsNothing) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact_wal" : "flush");
    start_afresh();
    {
      auto e = open();
      insert_n(*e, 1, 7);
      ASSERT_TRUE(e->remove(3, "test"));
      ASSERT_TRUE(compact ? e->compact_wal() : e->flush());
      EXPECT_EQ(decode_checkpoint(checkpoint()), (Checkpoint{0, false}));
      const auto sizes = log_file_sizes(dir_.path() / "data");
      ASSERT_EQ(sizes.size(), 4u);
      for (const auto& [name, size] : sizes) EXPECT_EQ(size, kWalHeaderSize) << name;
    }
    {
      auto e = open();
      EXPECT_EQ(e->replayed_records(), 0u);
      EXPECT_TRUE(e->opened_with_nothing_to_replay());
      EXPECT_EQ(e->index()->node_count(), 6u);
      for (NodeId id = 1; id <= 7; ++id)
        EXPECT_EQ(e->get(id)->has_value(), id != 3) << node_id_to_string(id);
      insert_n(*e, 8, 2);  // left unflushed, as after a crash
    }
    auto e = open();
    EXPECT_EQ(e->replayed_records(), 2u);
    EXPECT_FALSE(e->opened_with_nothing_to_replay());
    EXPECT_EQ(e->index()->node_count(), 8u);
  }
}

// Folders an older version flushed keep their records behind a plain checkpoint; a flush that
// stopped while emptying the log leaves the marked checkpoint with some files cut and others
// not. Both open without replaying anything, and the log is empty afterwards.
TEST_F(EngineFlushTest, OlderAndHalfEmptiedLogsOpenWithoutReplay) {
  for (bool emptying : {false, true}) {
    SCOPED_TRACE(emptying ? "emptying interrupted" : "older flush");
    start_afresh();
    {
      auto e = open();
      insert_n(*e, 1, 7);
      // What a flush of either kind had made durable before it stopped.
      ASSERT_TRUE(e->wal()->sync_all());
      ASSERT_TRUE(backend_slot().backend->put(BackendPartition::InternalMetadata, kCheckpointKey,
                                              encode_checkpoint(7, emptying)));
    }
    if (emptying) fs::resize_file(dir_.path() / "data" / "tarnu.shard1.wal", kWalHeaderSize);
    {
      auto e = open();
      EXPECT_EQ(e->replayed_records(), 0u);
      EXPECT_TRUE(e->opened_with_nothing_to_replay());
      EXPECT_EQ(e->index()->node_count(), 7u);
      EXPECT_EQ(decode_checkpoint(checkpoint()), (Checkpoint{emptying ? 0u : 7u, false}));
      insert_n(*e, 8, 1);
      ASSERT_TRUE(e->flush());
      for (const auto& [name, size] : log_file_sizes(dir_.path() / "data"))
        EXPECT_EQ(size, kWalHeaderSize) << name;
    }
    auto e = open();
    EXPECT_EQ(e->replayed_records(), 0u);
    EXPECT_EQ(e->index()->node_count(), 8u);
  }
}

TEST_F(EngineFlushTest, InMemoryAndReadOnlyEngines) {
  Config mem;
  mem.backend = BackendKind::InMemory;
  const fs::path p = dir_.path() / "never";
  auto m = StorageEngine::open_with_config(p.string(), mem);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->insert(make_node(1, {1, 0})));
  EXPECT_TRUE((*m)->flush());
  EXPECT_TRUE((*m)->compact_wal());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(fs::current_path() / kIndexFileName));

  open().reset();
  Config ro = folder_config();
  ro.read_only = true;
  auto r = open(ro);
  for (Status st : {r->flush(), r->compact_wal()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Validation);
    EXPECT_NE(st.error().to_string().find("read_only"), std::string::npos);
  }
}

TEST_F(EngineFlushTest, TimeoutNamesTheFlushSite) {
  Config c = folder_config();
  c.insert_lock_timeout_ms = 0;
  auto e = open(c);
  e->insert_lock().lock();
  auto st = e->flush();
  e->insert_lock().unlock();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(),
            "Operation acquire insert_lock in flush (ERR-010 checkpoint) timed out after 0ms");
}

// The checkpoint is written only after the index file is durable: a failed index save leaves
// the previous checkpoint, and the restart replays the records the failed flush would cover.
TEST_F(EngineFlushTest, FailedIndexSaveKeepsThePreviousCheckpoint) {
  {
    auto e = open();
    insert_n(*e, 1, 3);
    ASSERT_TRUE(e->flush());
    insert_n(*e, 4, 2);
    const int flushes = backend_slot().backend->flushes;
    // A folder in the way makes the rename of the new index file fail.
    fs::remove(data(kIndexFileName));
    fs::create_directory(data(kIndexFileName));
    fs::create_directory(data(kIndexFileName) / "x");
    auto st = e->flush();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Io);
    EXPECT_EQ(checkpoint(), Bytes(encode_checkpoint(0)));  // the first flush emptied the log
    EXPECT_GT(backend_slot().backend->flushes, flushes);  // the backend was flushed first
    fs::remove_all(data(kIndexFileName));
  }
  auto e = open();
  EXPECT_EQ(e->replayed_records(), 2u);
  EXPECT_EQ(e->index()->node_count(), 5u);
}

TEST_F(EngineFlushTest, OpenTellsWhetherTheCheckpointCoveredTheWholeLog) {
  {
    auto e = open();
    EXPECT_TRUE(e->opened_with_nothing_to_replay());  // a new folder
    insert_n(*e, 1, 7);
    ASSERT_TRUE(e->remove(3, "test"));
    ASSERT_TRUE(e->flush());
  }
  {
    auto e = open();
    EXPECT_EQ(e->replayed_records(), 0u);
    EXPECT_TRUE(e->opened_with_nothing_to_replay());
    insert_n(*e, 8, 2);  // left unflushed, as after a crash
  }
  {
    auto e = open();
    EXPECT_EQ(e->replayed_records(), 2u);
    EXPECT_FALSE(e->opened_with_nothing_to_replay());
    for (NodeId id = 1; id <= 9; ++id)
      EXPECT_EQ(e->get(id)->has_value(), id != 3) << node_id_to_string(id);
    ASSERT_TRUE(e->compact_wal());
  }
  auto e = open();
  EXPECT_EQ(e->replayed_records(), 0u);
  EXPECT_TRUE(e->opened_with_nothing_to_replay());
  auto before = e->vstore_cursor();
  insert_n(*e, 10, 1);
  EXPECT_GT(e->vstore_cursor(), before);
}

// One version of a file: a rewrite (temporary file renamed over it) gives a new inode and time.
struct IndexFileVersion {
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const IndexFileVersion&) const = default;
};
IndexFileVersion index_file_version(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A flush skips rewriting "vector_index.bin" only while the index is unchanged since the last
// save: each change below must reach the file, an idle flush or open/close must not touch it,
// and a reopen finds what was flushed. Both index backends.
TEST_F(EngineFlushTest, IndexFileIsRewrittenExactlyWhenTheIndexChanged) {
  using Mutation = std::function<void(StorageEngine&, std::set<NodeId>&)>;
  const std::vector<std::pair<const char*, Mutation>> mutations = {
      {"insert",
       [](StorageEngine& e, std::set<NodeId>& live) {
         ASSERT_TRUE(e.insert(make_node(50, {0.5f, 2})));
         live.insert(50);
       }},
      {"update",
       [](StorageEngine& e, std::set<NodeId>&) {
         ASSERT_TRUE(e.insert(make_node(2, {3, -1})));
       }},
      {"delete",
       [](StorageEngine& e, std::set<NodeId>& live) {
         ASSERT_TRUE(e.remove(3, "test"));
         live.erase(3);
       }},
      {"quantize",
       [](StorageEngine& e, std::set<NodeId>&) {
         auto ix = e.index();
         const auto off = ix->storage_offset_of(4);
         ASSERT_TRUE(off);
         const float v[] = {1, 4};
         ASSERT_TRUE(ix->add_node(4, make_node(4, {1, 4}).bitset, quantize_sq8(v), *off));
       }},
      {"same storage offset",
       [](StorageEngine& e, std::set<NodeId>&) {
         auto ix = e.index();
         EXPECT_TRUE(ix->set_storage_offset(5, *ix->storage_offset_of(5)));
       }},
      {"same entry point",
       [](StorageEngine& e, std::set<NodeId>&) {
         auto ix = e.index();
         ix->set_entry_point(*ix->entry_point());
       }},
      {"flat threshold",
       [](StorageEngine& e, std::set<NodeId>&) { e.index()->set_flat_threshold(3); }},
      {"orphan repair",
       [](StorageEngine& e, std::set<NodeId>&) { e.index()->repair_orphan_links(); }},
      {"ivf training",
       [](StorageEngine& e, std::set<NodeId>&) {
         const float q[] = {1, 2};
         ASSERT_TRUE(e.index()->search_with_method(
             index::IndexType::Ivf, q, make_node(1, {1, 1}).bitset, 3, DistanceMetric::Cosine));
       }},
      {"layout compaction",
       [](StorageEngine& e, std::set<NodeId>&) { ASSERT_TRUE(e.compact_layout_bfs()); }},
      {"index rebuild",
       [](StorageEngine& e, std::set<NodeId>&) { ASSERT_TRUE(e.rebuild_vector_index()); }},
  };
  for (const bool mapped : {false, true}) {
    for (const auto& [name, mutate] : mutations) {
      SCOPED_TRACE(fmt::format("{} mapped={}", name, mapped));
      backend_slot().lose();
      TempDir dir;
      Config c = folder_config();
      c.index_mmap_allowed = mapped;
      c.index_mmap_forced = mapped;
      const fs::path file = dir.path() / "data" / kIndexFileName;
      std::set<NodeId> live;
      auto open_here = [&] {
        auto e = StorageEngine::open_with_config(dir.path().string(), c);
        EXPECT_TRUE(e) << e.error().to_string();
        return e ? *e : nullptr;
      };
      {
        auto e = open_here();
        ASSERT_TRUE(e);
        ASSERT_EQ(e->index()->is_mmap(), mapped);
        for (NodeId id = 1; id <= 8; ++id) {
          ASSERT_TRUE(e->insert(make_node(id, {1, static_cast<float>(id)})));
          live.insert(id);
        }
        ASSERT_TRUE(e->flush());
        const IndexFileVersion saved = index_file_version(file);
        ASSERT_TRUE(e->flush());
        EXPECT_EQ(index_file_version(file), saved) << "an idle flush rewrote the index file";
        mutate(*e, live);
        ASSERT_TRUE(e->flush());
        const IndexFileVersion changed = index_file_version(file);
        EXPECT_NE(changed, saved) << "the change did not reach the index file";
        ASSERT_TRUE(e->flush());
        EXPECT_EQ(index_file_version(file), changed);
      }
      // An open and close with nothing changed leaves the file alone.
      const IndexFileVersion closed = index_file_version(file);
      open_here().reset();
      EXPECT_EQ(index_file_version(file), closed);
      auto e = open_here();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->replayed_records(), 0u);
      EXPECT_EQ(e->index()->node_count(), live.size());
      for (NodeId id = 1; id <= 50; ++id) {
        const bool want = live.contains(id);
        auto got = e->get(id);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->has_value(), want) << node_id_to_string(id);
        EXPECT_EQ(e->index()->contains_node(id), want) << node_id_to_string(id);
      }
    }
  }
}

// ---- clean close: statistics left for their first reader ---------------------------------

UnifiedNode colored(NodeId id, const char* color) {
  UnifiedNode n = make_node(id, {1, static_cast<float>(id)});
  n.set_field("color", Value::make_string(color));
  n.set_field("n", Value::make_int(static_cast<i64>(id)));
  return n;
}

std::vector<NodeId> sorted_ids(StorageEngine& e, const char* field, const Value& v) {
  auto ids = e.scalar_index()->ids(field, v).value_or(std::vector<NodeId>{});
  std::sort(ids.begin(), ids.end());
  return ids;
}

int default_scans() { return backend_slot().backend->default_scans; }

// After a clean close the open reads no stored node: the statistics and the scalar index are
// each filled by their own first reader (searches read only the statistics, and the scalar index
// copies every field of every node), and include the writes made before it. They equal what an
// open reading every node finds.
TEST_F(EngineFlushTest, CleanCloseOpensWithoutReadingEveryNode) {
  {
    auto e = open();
    for (NodeId id = 1; id <= 6; ++id) ASSERT_TRUE(e->insert(colored(id, id % 2 ? "red" : "blue")));
    ASSERT_TRUE(e->flush());
  }
  const int scans = default_scans();
  CardinalityStats lazy;
  {
    auto e = open();
    EXPECT_FALSE(e->open_scanned_records());
    EXPECT_EQ(default_scans(), scans);
    EXPECT_EQ(e->index()->node_count(), 6u);
    ASSERT_TRUE(e->insert(colored(7, "red")));
    ASSERT_TRUE(e->insert(colored(1, "blue")));
    ASSERT_TRUE(e->remove(2, "test"));
    EXPECT_EQ(default_scans(), scans);
    lazy = e->cardinality_snapshot();
    EXPECT_EQ(default_scans(), scans + 1);
    EXPECT_EQ(lazy["color"]["red"], 3u);
    EXPECT_EQ(lazy["color"]["blue"], 3u);
    // The statistics are kept current from their fill on; the scalar index is not filled yet.
    ASSERT_TRUE(e->insert(colored(9, "blue")));
    ASSERT_TRUE(e->remove(9, "test"));
    EXPECT_EQ(e->cardinality_snapshot(), lazy);
    EXPECT_EQ(default_scans(), scans + 1);
    EXPECT_EQ(sorted_ids(*e, "color", Value::make_string("red")), (std::vector<NodeId>{3, 5, 7}));
    EXPECT_EQ(default_scans(), scans + 2);
    EXPECT_EQ(sorted_ids(*e, "color", Value::make_string("blue")), (std::vector<NodeId>{1, 4, 6}));
    EXPECT_EQ(e->cardinality_snapshot(), lazy);
    // Each filled once; later writes keep them current.
    ASSERT_TRUE(e->insert(colored(8, "red")));
    EXPECT_EQ(e->cardinality_snapshot()["color"]["red"], 4u);
    EXPECT_EQ(sorted_ids(*e, "color", Value::make_string("red")),
              (std::vector<NodeId>{3, 5, 7, 8}));
    EXPECT_EQ(default_scans(), scans + 2);
    ASSERT_TRUE(e->remove(8, "test"));
    ASSERT_TRUE(e->flush());
  }
  // Without the marker the open reads every node.
  ASSERT_TRUE(backend_slot().backend->remove(BackendPartition::InternalMetadata,
                                             kEngineCleanCloseKey));
  auto e = open();
  EXPECT_TRUE(e->open_scanned_records());
  EXPECT_EQ(e->cardinality_snapshot(), lazy);
  for (const char* color : {"red", "blue"}) {
    EXPECT_EQ(sorted_ids(*e, "color", Value::make_string(color)).size(), 3u) << color;
  }
}

// Opens that cannot vouch for the folder read every node, as before, and see it whole.
TEST_F(EngineFlushTest, OpensAfterAnythingButACleanCloseReadEveryNode) {
  const struct {
    const char* name;
    std::function<void(StorageEngine&)> before_close;
    std::function<void(const fs::path&)> after_close;
    bool read_only = false;
    bool scanned;
  } cases[] = {
      {"clean close", nullptr, nullptr, false, false},
      {"write after the last flush",
       [](StorageEngine& e) { ASSERT_TRUE(e.insert(colored(9, "red"))); }, nullptr, false, true},
      {"index file removed", nullptr,
       [](const fs::path& d) { fs::remove(d / "data" / kIndexFileName); }, false, true},
      {"damaged marker", nullptr,
       [](const fs::path&) {
         ASSERT_TRUE(backend_slot().backend->put(BackendPartition::InternalMetadata,
                                                 kEngineCleanCloseKey, "x"));
       },
       false, true},
      {"read-only open", nullptr, nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    {
      auto e = open();
      for (NodeId id = 1; id <= 5; ++id) ASSERT_TRUE(e->insert(colored(id, "red")));
      ASSERT_TRUE(e->flush());
      if (c.before_close) c.before_close(*e);
    }
    if (c.after_close) c.after_close(dir_.path());
    Config cfg = folder_config();
    cfg.read_only = c.read_only;
    auto e = open(cfg);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->open_scanned_records(), c.scanned);
    const std::uint64_t nodes = c.before_close ? 6 : 5;
    EXPECT_EQ(e->index()->node_count(), nodes);
    EXPECT_EQ(e->cardinality_snapshot()["color"]["red"], nodes);
    // A flush and close leave a marker for the next open.
    if (c.read_only) continue;
    ASSERT_TRUE(e->flush());
    e.reset();
    EXPECT_FALSE(open()->open_scanned_records());
  }
}

// A long read-only session changes the index by itself: its flush quantizes idle nodes and
// promotes busy ones. The close must still leave the index file current and its marker, so the
// next open loads the saved index as it was and reads no node.
TEST_F(EngineFlushTest, ReadSessionThatQuantizesStillClosesCleanly) {
  {
    auto e = open();
    for (NodeId id = 1; id <= 4; ++id) ASSERT_TRUE(e->insert(colored(id, "red")));
    ASSERT_TRUE(e->flush());
  }
  {
    auto e = open();
    ASSERT_FALSE(e->open_scanned_records());
    auto& gov = e->quantization_governor();
    for (NodeId id = 1; id <= 4; ++id) ASSERT_TRUE(*e->get(id));
    // Many flushes' worth of ticks: every node read above is now idle.
    while (gov.tick() < 200) gov.advance_tick();
    ASSERT_TRUE(e->flush());  // the close's flush
    for (NodeId id = 1; id <= 4; ++id) ASSERT_EQ(e->index()->is_sq8_vector(id), true) << static_cast<int>(id);
  }
  const int scans = default_scans();
  {
    auto e = open();
    EXPECT_FALSE(e->open_scanned_records());
    EXPECT_EQ(default_scans(), scans);
    EXPECT_EQ(e->index()->node_count(), 4u);
    for (NodeId id = 1; id <= 4; ++id) EXPECT_EQ(e->index()->is_sq8_vector(id), true) << static_cast<int>(id);
    // Busy again: promoted back to full floats by the next flush, which saves that too.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(*e->get(1));
    ASSERT_TRUE(e->flush());
    ASSERT_EQ(e->index()->is_sq8_vector(1), false);
  }
  auto e = open();
  EXPECT_FALSE(e->open_scanned_records());
  EXPECT_EQ(e->index()->is_sq8_vector(1), false);
  auto n1 = e->get(1);
  ASSERT_TRUE(n1 && *n1);
  const auto* full = (*n1)->vector.get<VectorRepresentations::Full>();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->values, (std::vector<float>{1, 1}));
}

// Writers running while the first reader fills the statistics: each write lands in the fill's
// read of the backend or in the filled statistics, never in neither nor in both.
TEST_F(EngineFlushTest, FillRacingWritersMissesNoWrite) {
  constexpr NodeId kNodes = 120;
  constexpr int kWriters = 3;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    start_afresh();
    auto group = [](NodeId id, int version) { return static_cast<i64>((id + version) % 7); };
    auto node = [&](NodeId id, int version) {
      UnifiedNode n = make_node(id, {1, static_cast<float>(id)});
      n.set_field("g", Value::make_int(group(id, version)));
      return n;
    };
    {
      auto e = open();
      for (NodeId id = 1; id <= kNodes; ++id) ASSERT_TRUE(e->insert(node(id, 0)));
      ASSERT_TRUE(e->flush());
    }
    auto e = open();
    ASSERT_FALSE(e->open_scanned_records());
    std::vector<std::thread> threads;
    // Each writer owns the ids congruent to its number, so no two writes of one id race.
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (NodeId id = 1 + w; id <= kNodes; id += kWriters) {
          if (id % 5 == 0) {
            EXPECT_TRUE(e->remove(id, "test"));
          } else {
            EXPECT_TRUE(e->insert(node(id, 1 + round)));
          }
        }
      });
    }
    threads.emplace_back([&] { (void)e->scalar_index(); });
    for (auto& t : threads) t.join();
    std::map<i64, std::vector<NodeId>> want;
    for (NodeId id = 1; id <= kNodes; ++id)
      if (id % 5 != 0) want[group(id, 1 + round)].push_back(id);
    const auto stats = e->cardinality_snapshot();
    for (i64 g = 0; g < 7; ++g) {
      const auto& ids = want[g];
      EXPECT_EQ(sorted_ids(*e, "g", Value::make_int(g)), ids) << "g=" << g;
      auto it = stats.at("g").find(std::to_string(g));
      EXPECT_EQ(it == stats.at("g").end() ? 0u : it->second, ids.size()) << "g=" << g;
    }
  }
}

}  // namespace
}  // namespace zuruver::storage
