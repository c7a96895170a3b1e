// The handle's graph calls: results through the handle, NotInitialized after close, and the
// log lines of each call.
#include "graph/handle.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "graph/test_util.h"

namespace zuruver::graph {
namespace {

using testing::GraphDb;
using Ids = std::vector<NodeId>;

// Node 1 stores its edge to 3 before its edge to 2, so the two walks differ: breadth-first sorts
// the level into 2, 3, while depth-first takes the stored order and gives 1, 3, 2. Topological
// order finishes 3, then 2, then 1, and reverses that.
TEST(HandleTest, CallsAnswerThroughTheHandleAndLog) {
  GraphDb db;
  db.put(1, {{3}, {2}});
  db.put(2, {{3, 7, false, 500}});
  db.put(3);
  const memory::Embedded& h = db.handle();
  log::CaptureSink sink;
  EXPECT_EQ(*graph_bfs(h, {1}, 5, TraversalDirection::Forward), (Ids{1, 2, 3}));
  EXPECT_EQ(*graph_dfs(h, {1}, 5, TraversalDirection::Forward), (Ids{1, 3, 2}));
  EXPECT_EQ(*graph_bfs_filtered(h, {2}, 5, TraversalDirection::Forward, {7}, TimeRange{500, 500}),
            (Ids{2, 3}));
  EXPECT_EQ(*graph_topological_sort(h, {1}), (Ids{1, 2, 3}));
  EXPECT_EQ(*graph_is_dag(h, {1}), true);
  EXPECT_EQ(graph_page_rank(h, {1}, 10, 0.85, 1e-9)->size(), 3u);
  // Node 3 has two arriving edges, from 1 and 2, and none leaving, hence the pair (2, 0).
  EXPECT_EQ(graph_degree_centrality(h, {1})->at(3), (std::pair<u64, u64>{2, 0}));
  // Five calls log under the graph target; PageRank and degree centrality log under the gds
  // target, so the seven calls split 5 and 2.
  EXPECT_EQ(sink.messages("zuruver::sdk::graph", log::Level::info).size(), 5u);
  EXPECT_EQ(sink.messages("zuruver::sdk::gds", log::Level::info).size(), 2u);
  EXPECT_TRUE(
      sink.contains("graph_bfs_filtered roots=[2] max_depth=5 direction=Forward "
                    "labels=[7] time_range=(500, 500)"));
  EXPECT_TRUE(sink.messages("zuruver::sdk::graph", log::Level::err).empty());
}

TEST(HandleTest, ClosedDatabaseGivesNotInitializedAndLogsIt) {
  GraphDb db;
  const memory::Embedded& h = db.handle();
  ASSERT_TRUE(h.close());
  log::CaptureSink sink;
  // Success maps to Generic, a kind no check below expects, so a call that wrongly succeeds fails
  // its comparison instead of reading an error that is not there.
  auto kind = [](const auto& r) { return r ? ErrorKind::Generic : r.error().kind(); };
  EXPECT_EQ(kind(graph_bfs(h, {1}, 1, TraversalDirection::Both)), ErrorKind::NotInitialized);
  EXPECT_EQ(kind(graph_dfs(h, {1}, 1, TraversalDirection::Both)), ErrorKind::NotInitialized);
  EXPECT_EQ(kind(graph_bfs_filtered(h, {1}, 1, TraversalDirection::Both, {}, std::nullopt)),
            ErrorKind::NotInitialized);
  EXPECT_EQ(kind(graph_topological_sort(h, {1})), ErrorKind::NotInitialized);
  EXPECT_EQ(kind(graph_is_dag(h, {1})), ErrorKind::NotInitialized);
  EXPECT_EQ(kind(graph_page_rank(h, {1}, 1, 0.85, 0)), ErrorKind::NotInitialized);
  EXPECT_EQ(kind(graph_degree_centrality(h, {1})), ErrorKind::NotInitialized);
  const auto errors = sink.messages("zuruver::sdk::graph", log::Level::err);
  ASSERT_EQ(errors.size(), 5u);
  // Messages come in call order, so the first one belongs to graph_bfs.
  EXPECT_EQ(errors[0], "graph_bfs error=Engine not initialized");
  EXPECT_EQ(sink.messages("zuruver::sdk::gds", log::Level::err).size(), 2u);
}

TEST(HandleTest, ReadOnlyHandleIsNotRefused) {
  storage::testing::TempDir dir;
  // The shared backend object holds the data across both opens, so the nodes written first are
  // there for the read-only handle. Its `fail_reads` stays false here.
  testing::use_backend(std::make_shared<testing::FailingReadBackend>());
  Config c;
  c.file_lock_timeout_ms = 0;
  c.storage_path = dir.file("db");
  {
    // The writer and its engine pointer live only in this block, so both are gone before the
    // read-only open.
    auto w = memory::Embedded::open_with_config(c);
    ASSERT_TRUE(w) << w.error().to_string();
    auto e = *w->engine_handle();
    ASSERT_TRUE(e->insert(testing::node_with_edges(1, {{2}})));
    ASSERT_TRUE(e->insert(testing::node_with_edges(2, {})));
    ASSERT_TRUE(w->close());
  }
  c.read_only = true;
  auto r = memory::Embedded::open_with_config(c);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*graph_bfs(*r, {1}, 3, TraversalDirection::Forward), (Ids{1, 2}));
  EXPECT_EQ(*graph_is_dag(*r, {1}), true);
}

}  // namespace
}  // namespace zuruver::graph
