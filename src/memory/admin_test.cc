#include <gtest/gtest.h>

#include "core/counters.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/test_util.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {


class AdminTest : public testing::DbTest {};

TEST_F(AdminTest, MetricsKeysInOrderAndAfterClose) {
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
  for (std::size_t i = items.size() - 6; i < items.size(); ++i) EXPECT_FALSE(items[i].second);
  EXPECT_GT(m.process_rss_bytes, 0u);
  EXPECT_GE(m.process_virtual_bytes, m.process_rss_bytes);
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
  in.metadata["n"] = Value::make_int(3);
  ASSERT_TRUE(db().put(in));
  auto engine = *db().engine_handle();
  // Lose every derived entry; the rebuild brings them back.
  std::vector<BackendWriteOp> ops;
  for (auto p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                 BackendPartition::TextIndex}) {
    auto pairs = *engine->backend()->scan(p);
    for (auto& kv : pairs) ops.push_back(BackendWriteOp::del(p, kv.first));
  }
  ASSERT_TRUE(engine->write_backend_batch(std::move(ops)));
  auto r = db().rebuild_index();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(engine->backend()->scan(BackendPartition::NamespaceIndex)->size(), 1u);
  EXPECT_EQ(engine->backend()->scan(BackendPartition::PayloadIndex)->size(), 1u);
  EXPECT_EQ(db().list("ns", {})->records.size(), 1u);
}

TEST_F(AdminTest, ReadOnlyAndClosedRefused) {
  auto closed = db();
  closed.close();
  EXPECT_NE(closed.rebuild_index().error().to_string().find("not initialized"), std::string::npos);
  auto c = config();
  c.read_only = true;
  open(c);
  EXPECT_NE(db().rebuild_index().error().to_string().find("read_only"), std::string::npos);
}

}  // namespace
}  // namespace zuruver::memory
