// Flush, checkpoint and log compaction: what a flush makes durable, the checkpoint it stores,
// and that the checkpoint never covers more than is durable.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/engine.h"
#include "storage/engine_test_util.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

namespace fs = std::filesystem;
using testing::backend_slot;
using testing::folder_config;
using testing::make_node;
using testing::TempDir;

// Each test gets its own fixture object, so `dir_` is a fresh folder per test, and calling open()
// again within a test reopens the same database.
class EngineFlushTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_slot().lose(); }
  // EXPECT is used because a fatal ASSERT needs a function returning void; a failed open is
  // recorded and gives a null pointer.
  std::shared_ptr<StorageEngine> open(Config c = folder_config()) {
    auto e = StorageEngine::open_with_config(dir_.path().string(), std::move(c));
    EXPECT_TRUE(e) << e.error().to_string();
    return e ? *e : nullptr;
  }
  fs::path data(const char* name) const { return dir_.path() / "data" / name; }
  // Reads the stored bytes straight from the backend, past the engine, so tests compare the exact
  // encoding. An absent key gives nullopt.
  static std::optional<Bytes> checkpoint() {
    auto v = backend_slot().backend->get(BackendPartition::InternalMetadata, kCheckpointKey);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  // Inserts ids first to first + n - 1, with the id inside each vector. A failed ASSERT ends only
  // this helper, not the calling test.
  static void insert_n(StorageEngine& e, NodeId first, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(e.insert(make_node(first + i, {1, static_cast<float>(first + i)})));
  }
  TempDir dir_;
};

// Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 is 2 *
// 128 + 44, so 0x2c | 0x80 = 0xac, then 0x02. A full 64-bit value needs ten bytes, as nine hold
// only 63 bits.
TEST(CheckpointEncodingTest, Varint) {
  EXPECT_EQ(encode_checkpoint(0), std::string(1, '\0'));
  EXPECT_EQ(encode_checkpoint(7), "\x07");
  EXPECT_EQ(encode_checkpoint(300), "\xac\x02");
  EXPECT_EQ(encode_checkpoint(~std::uint64_t{0}).size(), 10u);
}

// With no record in the log there is nothing to cover, so flush saves the index file but stores no
// checkpoint key.
TEST_F(EngineFlushTest, FreshFlushSavesTheIndexButNoCheckpoint) {
  auto e = open();
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(fs::exists(data(kIndexFileName)));
  EXPECT_FALSE(checkpoint());
}

// The inner block releases the first engine before the folder is opened again. Seven inserts count
// as seven records, hence the single byte 7.
TEST_F(EngineFlushTest, FlushStoresTheCountAndARestartReplaysNothing) {
  {
    auto e = open();
    insert_n(*e, 1, 7);
    ASSERT_TRUE(e->flush());
    EXPECT_EQ(checkpoint(), Bytes("\x07"));
  }
  auto e = open();
  EXPECT_EQ(e->replayed_records(), 0u);
  EXPECT_EQ(e->index()->node_count(), 7u);
  for (NodeId id = 1; id <= 7; ++id) EXPECT_TRUE(*e->get(id)) << node_id_to_string(id);
}

TEST_F(EngineFlushTest, CompactionResetsTheCheckpointUntilTheNextFlush) {
  {
    auto e = open();
    insert_n(*e, 1, 7);
    ASSERT_TRUE(e->compact_wal());
    // The reset value is eight zero bytes, not the one-byte varint of 0, so a reader of the key
    // meets both forms.
    EXPECT_EQ(checkpoint(), Bytes(8, '\0'));
  }
  {
    auto e = open();
    EXPECT_EQ(e->replayed_records(), 7u);
    EXPECT_EQ(e->index()->node_count(), 7u);
    insert_n(*e, 8, 2);
    ASSERT_TRUE(e->flush());
    // The count takes in the seven records kept by compaction and the two new ones, 7 + 2 = 9.
    EXPECT_EQ(checkpoint(), Bytes("\x09"));
  }
  auto e = open();
  EXPECT_EQ(e->replayed_records(), 0u);
  EXPECT_EQ(e->index()->node_count(), 9u);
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
  // An engine without a folder must not drop its index file into the working directory either.
  EXPECT_FALSE(fs::exists(fs::current_path() / kIndexFileName));

  // A writable open creates the database first and is released at once, so the read-only engine
  // has a folder to open.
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
  // The test holds the lock on the same thread that calls flush, so it cannot come free during the
  // call, and a timeout of 0 makes flush give up at once. It is unlocked before the assertions, so
  // a failing one cannot leave it held.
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
    // Five records exist by now, but the checkpoint must stay at 3, the count of the last flush
    // that succeeded.
    EXPECT_EQ(checkpoint(), Bytes("\x03"));
    EXPECT_GT(backend_slot().backend->flushes, flushes);  // the backend was flushed first
    fs::remove_all(data(kIndexFileName));
  }
  auto e = open();
  // Five records less the three covered leaves two to replay. The index file was removed above,
  // yet the index must still come back with all five nodes.
  EXPECT_EQ(e->replayed_records(), 2u);
  EXPECT_EQ(e->index()->node_count(), 5u);
}

TEST_F(EngineFlushTest, OpenTellsWhetherTheCheckpointCoveredTheWholeLog) {
  {
    auto e = open();
    EXPECT_TRUE(e->opened_with_nothing_to_replay());  // a new folder
    insert_n(*e, 1, 7);
    // The delete is logged after the seven inserts and covered by the same flush, so the next open
    // has nothing to replay and id 3 must stay absent.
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
    // Log compaction keeps the records and zeroes the checkpoint: everything replays next time.
    ASSERT_TRUE(e->compact_wal());
  }
  auto e = open();
  EXPECT_GT(e->replayed_records(), 0u);
  EXPECT_FALSE(e->opened_with_nothing_to_replay());
  auto before = e->vstore_cursor();
  // After a full replay, a new insert must still move the cursor forward from where the open left
  // it.
  insert_n(*e, 10, 1);
  EXPECT_GT(e->vstore_cursor(), before);
}

}  // namespace
}  // namespace zuruver::storage
