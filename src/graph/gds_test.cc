// GraphDataScience: PageRank and degree centrality over the forward-reachable subgraph.
#include "graph/gds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "graph/test_util.h"

namespace zuruver::graph {
namespace {

using testing::GraphDb;

class GdsTest : public ::testing::Test {
 protected:
  GraphDataScience gds() { return GraphDataScience(db_.engine()); }
  GraphDb db_;
};

TEST_F(GdsTest, PageRankOfTwoNodesAfterOneIteration) {
  db_.put(1, {{2}});
  db_.put(2);
  auto pr = gds().page_rank({1}, 1, 0.85, 0.0);
  ASSERT_TRUE(pr) << pr.error().to_string();
  ASSERT_EQ(pr->size(), 2u);
  EXPECT_NEAR(pr->at(1), 0.2875, 1e-12);
  EXPECT_NEAR(pr->at(2), 0.7125, 1e-12);

  // No iteration: 1/N each.
  auto start = gds().page_rank({1}, 0, 0.85, 0.0);
  EXPECT_EQ(start->at(1), 0.5);
  EXPECT_EQ(start->at(2), 0.5);
}

TEST_F(GdsTest, PageRankEdgeCases) {
  // Unstored roots that reach nothing: empty.
  EXPECT_TRUE(gds().page_rank({77, 78}, 20, 0.85, 1e-6)->empty());
  EXPECT_TRUE(gds().page_rank({}, 20, 0.85, 1e-6)->empty());
  // A lone stored root is dangling and keeps everything.
  db_.put(5);
  auto lone = gds().page_rank({5, 77}, 20, 0.85, 1e-6);
  ASSERT_EQ(lone->size(), 1u);
  EXPECT_DOUBLE_EQ(lone->at(5), 1.0);
  // Arguments are used as given: a NaN damping never converges, the count still stops it.
  auto nan = gds().page_rank({5}, 3, std::nan(""), 1.0);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->at(5)));
}

// Power iteration written out plainly, for comparison.
std::map<NodeId, double> reference_page_rank(const std::map<NodeId, std::vector<NodeId>>& out,
                                             u64 iterations, double damping) {
  std::map<NodeId, double> score;
  for (auto& [u, ts] : out) {
    score[u] = 0;
    for (NodeId v : ts) score[v] = 0;
  }
  const double n = static_cast<double>(score.size());
  for (auto& [id, s] : score) s = 1.0 / n;
  for (u64 it = 0; it < iterations; ++it) {
    double dangling = 0;
    for (auto& [id, s] : score) {
      auto o = out.find(id);
      if (o == out.end() || o->second.empty()) dangling += s;
    }
    std::map<NodeId, double> next;
    for (auto& [id, s] : score) next[id] = (1 - damping) / n + damping * dangling / n;
    for (auto& [u, ts] : out) {
      for (NodeId v : ts) next[v] += damping * score[u] / static_cast<double>(ts.size());
    }
    score = next;
  }
  return score;
}

TEST_F(GdsTest, PageRankMatchesPlainIterationAndStopsOnTolerance) {
  // 1 -> 2, 1 -> 3, 1 -> 3 (parallel); 2 -> 3; 3 -> 1; 3 -> 4 (not stored); a reverse edge on 2.
  db_.put(1, {{2}, {3}, {3}});
  db_.put(2, {{3}, {1, 0, true}});
  db_.put(3, {{1}, {4}});
  const std::map<NodeId, std::vector<NodeId>> out = {{1, {2, 3, 3}}, {2, {3}}, {3, {1, 4}}};
  for (u64 k : {1u, 2u, 5u, 30u}) {
    // Tolerance 0 never stops early: exactly k iterations.
    auto pr = gds().page_rank({1}, k, 0.85, 0.0);
    ASSERT_TRUE(pr);
    const auto want = reference_page_rank(out, k, 0.85);
    ASSERT_EQ(pr->size(), want.size());
    double total = 0;
    for (auto& [id, s] : want) {
      EXPECT_NEAR(pr->at(id), s, 1e-12) << "k=" << k << " id=" << node_id_to_string(id);
      total += pr->at(id);
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
  }
  // A tolerance above the first change stops after one iteration.
  auto early = gds().page_rank({1}, 1000, 0.85, 10.0);
  EXPECT_NEAR(early->at(3), reference_page_rank(out, 1, 0.85).at(3), 1e-12);
  // A tolerance of 1e-12 converges far below 1000 iterations, to the fixed point.
  auto fixed = gds().page_rank({1}, 1000, 0.85, 1e-12);
  EXPECT_NEAR(fixed->at(3), reference_page_rank(out, 500, 0.85).at(3), 1e-10);
}

TEST_F(GdsTest, DegreeCentrality) {
  // 1 -> 2 twice; 1 -> 9 (not stored); 2 -> 3; 2 has a reverse edge to 1; 8 -> 2 (unreachable).
  db_.put(1, {{2}, {2}, {9}});
  db_.put(2, {{3}, {1, 0, true}});
  db_.put(3);
  db_.put(8, {{2}});
  auto deg = gds().degree_centrality({1});
  ASSERT_TRUE(deg) << deg.error().to_string();
  const DegreeMap want = {{1, {0, 3}}, {2, {2, 1}}, {3, {1, 0}}, {9, {1, 0}}};
  EXPECT_EQ(*deg, want);

  db_.put(5);
  EXPECT_EQ(*gds().degree_centrality({5}), (DegreeMap{{5, {0, 0}}}));
  EXPECT_TRUE(gds().degree_centrality({77})->empty());
  // Reached twice from the roots, counted once per edge.
  EXPECT_EQ(gds().degree_centrality({1, 2})->at(3), (std::pair<u64, u64>{1, 0}));
}

}  // namespace
}  // namespace zuruver::graph
