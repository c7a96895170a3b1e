/*
 * Runs the administration calls of the record API against a database opened by the fixture. Most
 * tests store a few records, call a rebuild, compaction, recovery or flush, and then look at the
 * result through both the handle and the engine beneath it. Others close the handle or reopen it
 * read-only and check which refusal comes back. Metrics counters are shared by the whole process,
 * so they are compared with the live counter or a bound and not with fixed totals.
 */
#include <gtest/gtest.h>

#include "core/counters.h"
#include "core/node_codec.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/test_util.h"
#include "storage/backend_registry.h"
#include "storage/in_memory_backend.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {


class AdminTest : public testing::DbTest {};

TEST_F(AdminTest, MetricsKeysInOrderAndAfterClose) {
  // The keys are repeated here on purpose: a renamed, added or moved metric has to fail this test,
  // since the order is part of what is exported.
  const std::vector<std::string_view> expected = {"startup_ms",
                                                  "wal_replay_ms",
                                                  "wal_records_replayed",
                                                  "ann_rebuild_ms",
                                                  "ann_rebuild_scanned_nodes",
                                                  "derived_rebuild_ms",
                                                  "text_index_rebuild_ms",
                                                  "text_postings_written",
                                                  "text_index_repairs",
                                                  "text_lexical_queries",
                                                  "text_lexical_query_ms",
                                                  "text_candidates_scored",
                                                  "text_consistency_audits",
                                                  "text_consistency_audit_failures",
                                                  "hybrid_query_ms",
                                                  "hybrid_candidates_fused",
                                                  "planner_hybrid_queries",
                                                  "planner_text_only_queries",
                                                  "planner_vector_only_queries",
                                                  "records_exported",
                                                  "records_imported",
                                                  "import_errors",
                                                  "derived_prefix_scans",
                                                  "derived_full_scan_fallbacks",
                                                  "process_rss_bytes",
                                                  "process_virtual_bytes",
                                                  "hnsw_nodes_count",
                                                  "hnsw_logical_bytes",
                                                  "mmap_resident_bytes",
                                                  "volatile_cache_entries",
                                                  "volatile_cache_cap_bytes",
                                                  "jemalloc_allocated_bytes",
                                                  "jemalloc_active_bytes",
                                                  "jemalloc_metadata_bytes",
                                                  "jemalloc_resident_bytes",
                                                  "jemalloc_mapped_bytes",
                                                  "jemalloc_retained_bytes"};
  auto m = db().operational_metrics();
  auto items = m.items();
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].first, expected[i]);
  EXPECT_EQ(m.volatile_cache_cap_bytes, 0u);
  // The last six entries are the allocator figures, which have to stay absent and not turn into 0.
  for (std::size_t i = items.size() - 6; i < items.size(); ++i) EXPECT_FALSE(items[i].second);
  EXPECT_GT(m.process_rss_bytes, 0u);
  EXPECT_GE(m.process_virtual_bytes, m.process_rss_bytes);
  // Compared with the counter itself because earlier tests in the same process may already have
  // raised it.
  EXPECT_EQ(m.text_index_repairs, metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load());

  db().close();
  auto after = db().operational_metrics();  // never fails; the last figures stay
  EXPECT_GT(after.process_rss_bytes, 0u);
}

TEST_F(AdminTest, RebuildIndexRebuildsEveryFamily) {
  MemoryInput in;
  in.ns = "ns";
  in.key = "a";
  in.payload = "hello";
  // A single metadata field, so the payload index is expected to hold exactly one entry after the
  // rebuild.
  in.metadata["n"] = Value::make_int(3);
  ASSERT_TRUE(db().put(in));
  auto engine = *db().engine_handle();
  // Lose every derived entry; the rebuild brings them back.
  std::vector<BackendWriteOp> ops;
  // The deletes go straight to the backend, past the record API, so the record itself stays while
  // its index entries vanish. Without this step the checks after the rebuild would pass even if it
  // did nothing.
  for (auto p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                 BackendPartition::TextIndex}) {
    auto pairs = *engine->backend()->scan(p);
    for (auto& kv : pairs) ops.push_back(BackendWriteOp::del(p, kv.first));
  }
  ASSERT_TRUE(engine->write_backend_batch(std::move(ops)));
  auto r = db().rebuild_index();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->success);
  // One record in one namespace gives one entry. A rebuild that left something out or wrote
  // entries twice would show in these sizes.
  EXPECT_EQ(engine->backend()->scan(BackendPartition::NamespaceIndex)->size(), 1u);
  EXPECT_EQ(engine->backend()->scan(BackendPartition::PayloadIndex)->size(), 1u);
  EXPECT_EQ(db().list("ns", {})->records.size(), 1u);
}

// A closed handle and a read-only one are refused with different messages, which is why the text
// is checked and not just the failure.
TEST_F(AdminTest, ReadOnlyAndClosedRefused) {
  auto closed = db();
  closed.close();
  EXPECT_NE(closed.rebuild_index().error().to_string().find("not initialized"), std::string::npos);
  auto c = config();
  c.read_only = true;
  open(c);
  EXPECT_NE(db().rebuild_index().error().to_string().find("read_only"), std::string::npos);
}

TEST_F(AdminTest, EngineOperationsThroughTheHandle) {
  for (int i = 0; i < 6; ++i) {
    MemoryInput in;
    in.ns = "ns";
    in.key = "k" + std::to_string(i);
    in.payload = "text " + std::to_string(i);
    // The second component differs for each record, so the final loop can tell whether a vector
    // ended up with the wrong key after compaction and rebuilds.
    in.vector = std::vector<float>{1.0f, static_cast<float>(i), 0.5f};
    ASSERT_TRUE(db().put(in));
  }
  ASSERT_TRUE(db().compact_wal());
  auto placed = db().compact_layout();
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(*placed, 6u);
  // Covers an absent page size and both ends of the clamp: 0 is raised to 1, so the six records
  // are listed one per page through the cursor, and 5000 is lowered to 1000. The outcome must not
  // depend on the size.
  for (std::optional<u64> page :
       {std::optional<u64>{}, std::optional<u64>{0}, std::optional<u64>{5000}}) {
    auto r = db().reindex_hnsw_from_text("ns", page);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->indexed_vectors, 6u);
    EXPECT_EQ(r->index_path, "vector_index.bin");  // named only: an in-memory engine writes none
  }
  // A namespace without records is no error; the listing finds nothing and the engine rebuild
  // still runs.
  auto empty = db().reindex_hnsw_from_text("other", 10);
  ASSERT_TRUE(empty);
  auto r = db().rebuild_index();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->indexed_vectors, 6u);
  EXPECT_GE(metrics::core::LAST_ANN_REBUILD_SCANNED_NODES.load(), r->scanned_nodes);
  for (int i = 0; i < 6; ++i) {
    auto got = db().get("ns", "k" + std::to_string(i));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->vector, (std::vector<float>{1.0f, static_cast<float>(i), 0.5f}));
  }
  // An empty namespace is refused by validation before any listing or rebuilding starts.
  EXPECT_EQ(db().reindex_hnsw_from_text("", 10).error().kind(), ErrorKind::Validation);
  // None of the operations above may create the database path, as this engine lives in memory.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("db")));
}

// On a closed handle all four operations report NotInitialized. Read-only mode differs: three are
// stopped by the handle's own check and recovery by the engine.
TEST_F(AdminTest, EngineOperationsRefusedReadOnlyOrClosed) {
  auto closed = db();
  closed.close();
  EXPECT_EQ(closed.compact_wal().error().kind(), ErrorKind::NotInitialized);
  EXPECT_EQ(closed.compact_layout().error().kind(), ErrorKind::NotInitialized);
  EXPECT_EQ(closed.reindex_hnsw_from_text("ns", {}).error().kind(), ErrorKind::NotInitialized);
  EXPECT_EQ(closed.recover_archived_nodes(1).error().kind(), ErrorKind::NotInitialized);
  auto c = config();
  c.read_only = true;
  open(c);
  const std::string reason = "this operation is not available when ZuruvER is opened read-only";
  // The read-only refusal comes before the namespace check.
  for (const Error& e : {db().compact_wal().error(), db().compact_layout().error(),
                         db().reindex_hnsw_from_text("", {}).error()}) {
    EXPECT_EQ(e.kind(), ErrorKind::Validation);
    EXPECT_NE(e.to_string().find(reason), std::string::npos) << e.to_string();
  }
  // Recovery has no guard of its own: the engine refuses.
  auto rec = db().recover_archived_nodes(1);
  ASSERT_FALSE(rec);
  EXPECT_NE(rec.error().to_string().find("StorageEngine is read-only"), std::string::npos);
}

TEST_F(AdminTest, RecoveredArchivedNodesComeBackAsNodeRecords) {
  auto engine = *db().engine_handle();
  // Edges store a number for their label. Interning it in this engine lets recovery turn the
  // number back into "belonged_to" in the returned record.
  const u32 label = *engine->intern_label("belonged_to");
  UnifiedNode n(42);
  n.vector = VectorRepresentations::full({1.0f, 2.0f});
  // The flags are cleared before archiving, yet the record must come back alive, so recovery has
  // to set that state itself.
  n.flags = 0;
  // The edge points at node 7, the id later passed to recover_archived_nodes; this link is how
  // node 42 is found.
  n.edges.push_back(Edge{7, label, 1.0f, false, 0});
  // Writes the archived node directly under the key "x". The recovered id 42 comes from the
  // encoded node and not from the key.
  ASSERT_TRUE(engine->put_to_partition(BackendPartition::TombstoneStorage, "x", encode_node(n)));
  auto r = db().recover_archived_nodes(7);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, 42u);
  EXPECT_TRUE((*r)[0].is_alive);
  ASSERT_EQ((*r)[0].edges.size(), 1u);
  EXPECT_EQ((*r)[0].edges[0].label, "belonged_to");
  // Recovery also puts the node back where ordinary reads find it, beyond returning a copy.
  EXPECT_TRUE(*engine->get(42));
}

// The handle's flush is the engine's: the vector index is saved and the checkpoint stored, so
// a reopen replays nothing.
TEST_F(AdminTest, FlushSavesTheIndexAndTheCheckpoint) {
  // Static so that the factory lambda can use it without a capture, and so that the stored data
  // outlives close() and is there for the second open.
  static std::shared_ptr<storage::InMemoryBackend> kept;
  // The factory stays registered after this test ends; this switch makes it refuse again, as if
  // the binary had no such backend.
  static std::atomic<bool> enabled{false};
  storage::BackendRegistry::register_default_factory(
      BackendKind::Kelpo,
      [](const std::string&, const Config&) -> Result<std::shared_ptr<storage::StorageBackend>> {
        if (!enabled) return std::unexpected(Error::backend("no Kelpo backend in this binary"));
        return std::shared_ptr<storage::StorageBackend>(kept);
      });
  kept = std::make_shared<storage::InMemoryBackend>();
  enabled = true;
  // Turns the backend off on every way out, including the early return of a failed ASSERT.
  struct Off {
    ~Off() { enabled = false; }
  } off;
  Config c = config();
  c.backend = BackendKind::Kelpo;
  // A real folder is needed although the records live in memory, because the flush writes the
  // vector index as a file beneath it.
  c.storage_path = dir_.file("folder");
  open(c);
  for (int i = 0; i < 3; ++i) {
    MemoryInput in;
    in.ns = "ns";
    in.key = "k" + std::to_string(i);
    in.payload = "p";
    in.vector = std::vector<float>{1.0f, static_cast<float>(i)};
    ASSERT_TRUE(db().put(in));
  }
  ASSERT_TRUE(db().flush());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir_.file("folder")) / "data" /
                                      "vector_index.bin"));
  // Read from the kept backend directly, which shows that the checkpoint was stored and is not
  // just held by the engine.
  EXPECT_TRUE(*kept->get(BackendPartition::InternalMetadata, "checkpoint_seq"));
  db().close();
  // The same backend object is opened again, so its records are still there. Zero replayed records
  // shows that the checkpoint covered all three writes, and reading k2 shows that skipping the
  // replay lost nothing.
  open(c);
  EXPECT_EQ((*db().engine_handle())->replayed_records(), 0u);
  EXPECT_TRUE(*db().get("ns", "k2"));
}

}  // namespace
}  // namespace zuruver::memory
