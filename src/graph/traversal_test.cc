// GraphTraverser: visit orders of the breadth-first, filtered and depth-first walks, edge
// directions, topological order and cycles, long chains without recursion, read errors and the
// memory bound of edge discovery.
#include "graph/traversal.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "graph/test_util.h"

namespace zuruver::graph {
namespace {

using testing::EdgeSpec;
using testing::FailingReadBackend;
using testing::GraphDb;
using Ids = std::vector<NodeId>;
constexpr auto kF = TraversalDirection::Forward;
constexpr auto kR = TraversalDirection::Reverse;
constexpr auto kB = TraversalDirection::Both;

// 5 -> 9, 5 -> 3; 1 -> 7, 1 -> 3; 3 -> 2; 9 -> 2; 7 -> 100 (not stored).
class TraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.put(5, {{9}, {3}});
    db_.put(1, {{7}, {3}});
    db_.put(3, {{2}});
    db_.put(9, {{2}});
    db_.put(7, {{100}});
    db_.put(2);
  }
  GraphTraverser t() { return GraphTraverser(db_.engine()); }
  GraphDb db_;
};

TEST_F(TraversalTest, BreadthAndDepthFirstOrders) {
  struct Case {
    Ids roots;
    u64 depth;
    Ids bfs;
    Ids dfs;
  };
  const Case cases[] = {
      // Roots first, each once and in the given order; then each level ascending.
      {{5, 1, 5}, kNoDepthLimit, {5, 1, 3, 7, 9, 2, 100}, {5, 9, 2, 3, 1, 7, 100}},
      {{5, 1}, 1, {5, 1, 3, 7, 9}, {5, 9, 3, 1, 7}},
      // Depth 0: the roots only, stored or not.
      {{42, 5, 42}, 0, {42, 5}, {42, 5}},
      // A node reachable at depths 1 and 2 (2 via 3 and via 9) is listed once, at depth 1.
      {{3, 5}, 5, {3, 5, 2, 9}, {3, 2, 5, 9}},
      {{100}, 3, {100}, {100}},
      {{}, 3, {}, {}},
  };
  for (const Case& c : cases) {
    auto bfs = t().bfs_traverse(c.roots, c.depth, kF);
    ASSERT_TRUE(bfs) << bfs.error().to_string();
    EXPECT_EQ(*bfs, c.bfs) << "depth " << c.depth;
    auto dfs = t().dfs_traverse(c.roots, c.depth, kF);
    ASSERT_TRUE(dfs) << dfs.error().to_string();
    EXPECT_EQ(*dfs, c.dfs) << "depth " << c.depth;
  }
}

TEST_F(TraversalTest, ChainWithDepthOneGivesTwoNodes) {
  db_.put(201, {{202}});
  db_.put(202, {{203}});
  db_.put(203);
  EXPECT_EQ(*t().bfs_traverse({201}, 1, kF), (Ids{201, 202}));
  EXPECT_EQ(*t().dfs_traverse({201}, 1, kF), (Ids{201, 202}));
}

TEST_F(TraversalTest, DirectionSelectsForwardOrReverseEdges) {
  // As a linked pair: a forward edge on the source, a reverse one back on the target.
  db_.put(10, {{20}});
  db_.put(20, {{10, 0, true}});
  // A forward-only edge (as a query-language relation stores it).
  db_.put(30, {{40}});
  db_.put(40);
  struct Case {
    NodeId root;
    TraversalDirection dir;
    Ids want;
  };
  const Case cases[] = {
      {20, kR, {20, 10}}, {20, kF, {20}}, {20, kB, {20, 10}}, {10, kF, {10, 20}},
      {10, kR, {10}},     {40, kR, {40}}, {30, kB, {30, 40}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*t().bfs_traverse({c.root}, 5, c.dir), c.want)
        << node_id_to_string(c.root) << " " << direction_name(c.dir);
    EXPECT_EQ(*t().dfs_traverse({c.root}, 5, c.dir), c.want)
        << node_id_to_string(c.root) << " " << direction_name(c.dir);
  }
  EXPECT_EQ(parse_direction("Both"), kB);
  EXPECT_EQ(parse_direction("both"), std::nullopt);
}

TEST_F(TraversalTest, FilteredBreadthFirstByLabelDirectionAndTime) {
  db_.put(50, {{51, 0, false, 100}, {52, 1, false, 200}, {53, 0, false, 300}, {54, 2, true, 200}});
  db_.put(52, {{55, 1, false, 250}});
  struct Case {
    std::vector<u32> labels;
    TraversalDirection dir;
    std::optional<TimeRange> range;
    Ids want;
  };
  const Case cases[] = {
      {{}, kF, std::nullopt, {50, 51, 52, 53, 55}},
      {{0}, kF, std::nullopt, {50, 51, 53}},
      {{1}, kF, std::nullopt, {50, 52, 55}},
      // Both ends inclusive: (t, t) follows exactly the edges created at t.
      {{}, kF, TimeRange{200, 200}, {50, 52}},
      {{}, kB, TimeRange{200, 200}, {50, 52, 54}},
      {{}, kF, TimeRange{100, 250}, {50, 51, 52, 55}},
      {{2}, kF, std::nullopt, {50}},
      {{2}, kR, std::nullopt, {50, 54}},
      {{0, 1}, kF, TimeRange{300, 1000}, {50, 53}},
  };
  for (const Case& c : cases) {
    auto got = t().bfs_traverse_filtered({50}, kNoDepthLimit, c.dir, c.labels, c.range);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.labels) << " " << direction_name(c.dir);
  }
  // Depth limits apply as in the plain walk.
  EXPECT_EQ(*t().bfs_traverse_filtered({50}, 1, kF, {1}, std::nullopt), (Ids{50, 52}));
}

TEST_F(TraversalTest, DiscoverEdgesKeepsMatchingEdgesOfNodesRead) {
  db_.put(60, {{61}, {62, 0, true}, {61}});
  db_.put(61, {{60}});
  auto cache = t().discover_edges({60, 60}, kNoDepthLimit, kF);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->size(), 2u);  // 62 was not followed; nothing else stored is reachable
  EXPECT_EQ(cache->at(60).size(), 2u);
  EXPECT_EQ(cache->at(61).size(), 1u);
  // Nodes at max_depth are not read.
  auto shallow = t().discover_edges({60}, 1, kF);
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->size(), 1u);
  EXPECT_TRUE(t().discover_edges({60}, 0, kF)->empty());
}

TEST_F(TraversalTest, TopologicalOrderAndCycles) {
  db_.put(70, {{71}, {72}});  // A -> B, A -> C
  db_.put(71);
  db_.put(72);
  EXPECT_EQ(*t().topological_sort({70}), (Ids{70, 72, 71}));
  EXPECT_EQ(*t().is_dag({70}), true);

  // Unstored root and unstored target sort like nodes without edges, after their source.
  db_.put(73, {{999}});
  EXPECT_EQ(*t().topological_sort({998, 73}), (Ids{73, 999, 998}));
  db_.put(74);
  EXPECT_EQ(*t().topological_sort({74}), (Ids{74}));

  // Reverse edges are ignored: a linked pair is no cycle.
  db_.put(80, {{81}});
  db_.put(81, {{80, 0, true}});
  EXPECT_EQ(*t().topological_sort({81, 80}), (Ids{80, 81}));

  // A -> B -> A, and a self-loop.
  db_.put(90, {{91}});
  db_.put(91, {{90}});
  db_.put(92, {{92}});
  for (NodeId root : {NodeId{90}, NodeId{91}, NodeId{92}}) {
    auto order = t().topological_sort({70, root});
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().kind(), ErrorKind::CycleDetected);
    EXPECT_EQ(order.error().to_string(), "Cycle detected in graph operation");
    EXPECT_EQ(*t().is_dag({root}), false);
  }
}

// Long chains through the cache walks directly: a recursive walk would overflow here.
TEST(CacheWalkTest, HundredThousandNodeChainNeedsNoRecursion) {
  constexpr NodeId kN = 100'000;
  EdgeCache cache;
  for (NodeId i = 0; i < kN; ++i) {
    Edge e;
    e.target = i + 1;
    cache[i].push_back(e);
  }
  IdSet visited;
  Ids order;
  GraphTraverser::dfs_from_cache(0, visited, order, cache);
  ASSERT_EQ(order.size(), kN + 1);
  for (NodeId i = 0; i <= kN; ++i) ASSERT_EQ(order[i], i);

  GraphTraverser::Marks marks;
  Ids post;
  ASSERT_TRUE(GraphTraverser::topo_from_cache(0, marks, post, cache));
  ASSERT_EQ(post.size(), kN + 1);
  EXPECT_EQ(post.front(), kN);
  EXPECT_EQ(post.back(), 0u);

  // Closing the chain into a ring is found at its last edge.
  cache[kN].push_back(Edge{.target = 0});
  marks.clear();
  post.clear();
  auto cyc = GraphTraverser::topo_from_cache(0, marks, post, cache);
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error().kind(), ErrorKind::CycleDetected);
}

TEST(CacheWalkTest, DepthFirstVisitsChildrenInStoredOrderEachOnce) {
  // 1 -> 2, 1 -> 3, 1 -> 2; 2 -> 3; 3 -> 1.
  EdgeCache cache;
  for (auto [from, to] : {std::pair{1, 2}, {1, 3}, {1, 2}, {2, 3}, {3, 1}})
    cache[from].push_back(Edge{.target = NodeId(to)});
  IdSet visited;
  Ids order;
  GraphTraverser::dfs_from_cache(1, visited, order, cache);
  GraphTraverser::dfs_from_cache(3, visited, order, cache);
  GraphTraverser::dfs_from_cache(4, visited, order, cache);
  EXPECT_EQ(order, (Ids{1, 2, 3, 4}));
}

TEST(StoredChainTest, LongChainThroughStorage) {
  GraphDb db;
  constexpr NodeId kN = 3000;
  // Each link as a forward edge on its source and a reverse edge on its target.
  for (NodeId i = 1; i <= kN; ++i) {
    std::vector<EdgeSpec> edges;
    if (i > 1) edges.push_back({i - 1, 0, true});
    if (i < kN) edges.push_back({i + 1});
    db.put(i, edges);
  }
  GraphTraverser t(db.engine());
  Ids want;
  for (NodeId i = 1; i <= kN; ++i) want.push_back(i);
  EXPECT_EQ(*t.bfs_traverse({1}, kNoDepthLimit, kF), want);
  EXPECT_EQ(*t.dfs_traverse({1}, kNoDepthLimit, kF), want);
  EXPECT_EQ(*t.topological_sort({1}), want);
  Ids back(want.rbegin(), want.rend());
  EXPECT_EQ(*t.bfs_traverse({kN}, kNoDepthLimit, kR), back);
  EXPECT_EQ(*t.dfs_traverse({kN}, kNoDepthLimit, kB), back);
  EXPECT_EQ(*t.topological_sort({kN}), (Ids{kN}));
}

// Opens an engine in `dir` over `backend`, which outlives the engine (a durable backend).
std::shared_ptr<storage::StorageEngine> open_on(const std::shared_ptr<FailingReadBackend>& backend,
                                                const storage::testing::TempDir& dir,
                                                Config c = {}) {
  testing::use_backend(backend);
  c.backend = BackendKind::Kelpo;
  c.file_lock_timeout_ms = 0;
  auto engine = storage::StorageEngine::open_with_config(dir.path().string(), c);
  EXPECT_TRUE(engine) << engine.error().to_string();
  return engine ? *engine : nullptr;
}

TEST(TraversalErrorTest, ReadErrorEndsEveryOperationWithoutPartialResult) {
  auto backend = std::make_shared<FailingReadBackend>();
  storage::testing::TempDir dir;
  auto engine = open_on(backend, dir);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->insert(testing::node_with_edges(1, {{2}})));
  backend->fail_reads = true;
  GraphTraverser t(*engine);
  auto expect_backend_error = [](const auto& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Backend);
    EXPECT_EQ(r.error().to_string(), "Backend error: injected read failure");
  };
  expect_backend_error(t.bfs_traverse({1}, kNoDepthLimit, kF));
  expect_backend_error(t.bfs_traverse_filtered({1}, kNoDepthLimit, kF, {}, std::nullopt));
  expect_backend_error(t.dfs_traverse({1}, kNoDepthLimit, kF));
  expect_backend_error(t.discover_edges({1}, kNoDepthLimit, kF));
  expect_backend_error(t.topological_sort({1}));
  expect_backend_error(t.is_dag({1}));
  // Depth 0 reads nothing.
  EXPECT_EQ(*t.bfs_traverse({1, 2}, 0, kF), (Ids{1, 2}));
  EXPECT_EQ(*t.dfs_traverse({1, 2}, 0, kF), (Ids{1, 2}));
}

// A root with 100 children of 100 edges each: about half a megabyte of edge cache. Written
// under a roomy limit (inserts refuse under memory pressure), then reopened under `limit`.
std::shared_ptr<storage::StorageEngine> wide_graph(
    const std::shared_ptr<FailingReadBackend>& backend, const storage::testing::TempDir& dir,
    u64 limit) {
  {
    auto engine = open_on(backend, dir);
    if (!engine) return nullptr;
    std::vector<EdgeSpec> root_edges;
    for (NodeId c = 1; c <= 100; ++c) {
      root_edges.push_back({c});
      std::vector<EdgeSpec> leaves;
      for (NodeId l = 0; l < 100; ++l) leaves.push_back({1000 + c * 100 + l});
      EXPECT_TRUE(engine->insert(testing::node_with_edges(c, leaves)));
    }
    EXPECT_TRUE(engine->insert(testing::node_with_edges(0, root_edges)));
  }
  Config c;
  c.memory_limit = limit;
  return open_on(backend, dir, c);
}

TEST(EdgeDiscoveryLimitTest, ReachableSubgraphAboveMemoryLimitIsResourceLimit) {
  auto backend = std::make_shared<FailingReadBackend>();
  storage::testing::TempDir dir;
  auto engine = wide_graph(backend, dir, 256 * 1024);
  ASSERT_TRUE(engine);
  GraphTraverser t(*engine);
  auto error_of = [](const auto& r) { return r ? std::optional<Error>() : r.error(); };
  for (auto e :
       {error_of(t.discover_edges({0}, kNoDepthLimit, kF)), error_of(t.topological_sort({0})),
        error_of(t.dfs_traverse({0}, kNoDepthLimit, kF))}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ErrorKind::ResourceLimit);
    EXPECT_NE(e->to_string().find("memory limit of 262144 bytes"), std::string::npos)
        << e->to_string();
  }
  // Breadth-first keeps no edges and is not bounded this way.
  EXPECT_EQ(t.bfs_traverse({0}, kNoDepthLimit, kF)->size(), 10'101u);
  engine.reset();

  // The same graph fits a larger limit.
  auto roomy = wide_graph(std::make_shared<FailingReadBackend>(), dir, 64ull << 20);
  ASSERT_TRUE(roomy);
  auto cache = GraphTraverser(*roomy).discover_edges({0}, kNoDepthLimit, kF);
  ASSERT_TRUE(cache) << cache.error().to_string();
  EXPECT_EQ(cache->size(), 101u);
}

TEST(FlatIdMapTest, AgreesWithAStandardMapThroughGrowthAndClear) {
  FlatIdMap<int> flat;
  std::unordered_map<NodeId, int, storage::NodeIdHash> want;
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i) {
      // Wide ids (high half set) and small ones, many repeats.
      NodeId id = (NodeId(rng() % 4) << 64) | (rng() % 5000);
      auto [v, inserted] = flat.try_emplace(id, i);
      auto [w, winserted] = want.try_emplace(id, i);
      ASSERT_EQ(inserted, winserted);
      ASSERT_EQ(*v, w->second);
      if (i % 7 == 0) flat[id] = want[id] = -i;
    }
    ASSERT_EQ(flat.size(), want.size());
    for (auto& [id, v] : want) ASSERT_EQ(flat.find(id) ? *flat.find(id) : 1, v);
    EXPECT_FALSE(flat.contains(NodeId(9) << 64));
    flat.clear();
    want.clear();
    EXPECT_FALSE(flat.contains(0));
  }
  FlatIdSet set;
  EXPECT_TRUE(set.insert(0).second);
  EXPECT_FALSE(set.insert(0).second);
  EXPECT_TRUE(set.contains(0));
  EXPECT_FALSE(set.contains(1));
}

}  // namespace
}  // namespace zuruver::graph
