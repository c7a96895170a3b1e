// Graph quality under change: updates, removals and re-adds.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "index/cp_index.h"
#include "index/test_util.h"

namespace zuruver::index {
namespace {

using namespace testing;

HnswConfig graph_config(DistanceMetric m) {
  HnswConfig c = config(m);
  c.flat_threshold = std::nullopt;  // always the graph route
  c.m = 12;
  c.m_max0 = 24;
  c.ef_construction = 80;
  c.ef_search = 64;
  return c;
}

// Live nodes reachable from the entry point through live nodes' lists.
double reachable_fraction(const CPIndex& ix) {
  auto ep = ix.entry_point();
  if (!ep || !ix.contains_node(*ep)) return 0.0;
  std::set<NodeId> seen{*ep};
  std::deque<NodeId> todo{*ep};
  while (!todo.empty()) {
    NodeId n = todo.front();
    todo.pop_front();
    for (std::uint64_t l = 0; l < ix.node_layers(n); ++l)
      for (NodeId m : ix.layer_neighbors(n, l))
        if (ix.contains_node(m) && seen.insert(m).second) todo.push_back(m);
  }
  return static_cast<double>(seen.size()) / static_cast<double>(ix.node_count());
}

// Every count equals the number of lists that hold the id.
void expect_exact_inbound(const CPIndex& ix) {
  std::map<NodeId, std::uint32_t> held;
  for (auto& [id, lists] : ix.neighbor_index().collect_all())
    for (auto& list : lists)
      for (NodeId m : list) held[m]++;
  for (auto& [id, n] : held) EXPECT_EQ(ix.neighbor_index().inbound(id), n);
}

// Four writers add data[i] as id i + 1, each node at a level of its own draw.
void fill_in_parallel(CPIndex& ix, const std::vector<std::vector<float>>& data) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < data.size();)
        (void)ix.add_with_level(i + 1, all(), full(data[i]), 0, ix.random_level());
    });
  }
  for (auto& t : ts) t.join();
}

TEST(Churn, UpdatedNodeIsFoundByItsNewVector) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    auto ix = CPIndex::init(graph_config(metric), IndexBackend::in_memory());
    auto data = clustered(3000, 16, 4);
    for (std::size_t i = 0; i < data.size(); ++i)
      ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0));
    auto moved = clustered(150, 16, 77);  // new positions, other clusters
    for (std::size_t i = 0; i < moved.size(); ++i)
      ASSERT_TRUE(ix->add(i * 17 + 1, all(), full(moved[i]), 0));
    int found = 0;
    for (std::size_t i = 0; i < moved.size(); ++i) {
      auto r = ix->search_nearest(moved[i], std::nullopt, std::nullopt, all(), 5);
      for (auto& [id, s] : r) found += id == i * 17 + 1;
    }
    EXPECT_GE(found, 147) << distance_metric_name(metric);
    EXPECT_TRUE(ix->validate_index().has_value());
    expect_exact_inbound(*ix);
  }
}

// Insert, update and remove 30% at random, re-add some removed ids; the graph stays connected,
// every live node finds itself and inbound counts stay exact, also in the index read back from
// its file (which keeps no counts: they are counted again from the lists). A larger level
// factor puts more nodes on the upper layers, so that a removed id often comes back lower than
// it was, while other nodes' upper lists still hold it.
struct ChurnCase {
  DistanceMetric metric;
  double ml;
  const char* name;
  friend void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }
};

class ChurnByLevels : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(ChurnByLevels, ReachabilityAndSelfRecallAfterChurn) {
  const ChurnCase& k = GetParam();
  const DistanceMetric metric = k.metric;
  HnswConfig cfg = graph_config(metric);
  cfg.ml = k.ml;
  auto ix = CPIndex::init(cfg, IndexBackend::in_memory());
  const std::size_t n = 3000;
  auto data = clustered(n, 16, 8);
  auto fresh = clustered(n, 16, 9);
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0));
  EXPECT_EQ(reachable_fraction(*ix), 1.0);
  std::mt19937 rng(3);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::vector<float>> now = data;
  // 30% updated, 30% removed, a third of the removed added back with new vectors.
  for (std::size_t j = 0; j < n * 3 / 10; ++j) {
    std::size_t i = order[j];
    now[i] = fresh[i];
    ASSERT_TRUE(ix->add(i + 1, all(), full(now[i]), 0));
  }
  EXPECT_GE(reachable_fraction(*ix), 0.999);
  std::set<std::size_t> removed;
  for (std::size_t j = n * 3 / 10; j < n * 6 / 10; ++j) {
    std::size_t i = order[j];
    ASSERT_TRUE(ix->remove_node(i + 1));
    removed.insert(i);
    if (ix->entry_point() == NodeId{i + 1}) {
      auto e = ix->find_new_entry_point();
      ix->set_entry_point(e ? *e : kNoEntryPoint);
    }
  }
  for (std::size_t j = n * 3 / 10; j < n * 4 / 10; ++j) {
    std::size_t i = order[j];
    now[i] = fresh[(i + 1) % n];
    ASSERT_TRUE(ix->add(i + 1, all(), full(now[i]), 0));
    removed.erase(i);
  }
  EXPECT_EQ(ix->node_count(), n - removed.size());
  double reach = reachable_fraction(*ix);
  EXPECT_GE(reach, 0.999) << distance_metric_name(metric);
  std::size_t self = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (removed.count(i)) continue;
    auto r = ix->search_nearest(now[i], std::nullopt, std::nullopt, all(), 10);
    for (auto& [id, s] : r) self += id == i + 1;
  }
  double self_recall = static_cast<double>(self) / static_cast<double>(n - removed.size());
  EXPECT_GE(self_recall, 0.99) << distance_metric_name(metric);
  expect_exact_inbound(*ix);
  std::printf("churn %s: reachable %.4f self-recall %.4f\n", k.name, reach, self_recall);
  auto image = ix->serialize_to_bytes();
  ASSERT_TRUE(image.has_value());
  auto back = CPIndex::deserialize_from_bytes(*image);
  ASSERT_TRUE(back.has_value());
  expect_exact_inbound(**back);
  EXPECT_EQ(reachable_fraction(**back), reach);
}

INSTANTIATE_TEST_SUITE_P(
    Churn, ChurnByLevels,
    ::testing::Values(ChurnCase{DistanceMetric::Euclidean, 0.28853900817779266, "l2_ln32"},
                      ChurnCase{DistanceMetric::Cosine, 0.28853900817779266, "cos_ln32"},
                      ChurnCase{DistanceMetric::Euclidean, 0.36067376022224085, "l2_ln16"},
                      ChurnCase{DistanceMetric::Cosine, 0.36067376022224085, "cos_ln16"}),
    [](const ::testing::TestParamInfo<ChurnCase>& i) { return std::string(i.param.name); });

TEST(Churn, ReAddDoesNotInflateInboundCounts) {
  auto ix = CPIndex::init(graph_config(DistanceMetric::Euclidean), IndexBackend::in_memory());
  auto data = clustered(300, 8, 2);
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(ix->remove_node(i + 1));
    if (!ix->entry_point() || !ix->contains_node(*ix->entry_point())) {
      auto e = ix->find_new_entry_point();
      ix->set_entry_point(e ? *e : kNoEntryPoint);
    }
    for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0));
  }
  expect_exact_inbound(*ix);
  ix->repair_orphan_links();
  expect_exact_inbound(*ix);
  EXPECT_TRUE(ix->validate_index().has_value());
}

// Several writers fill a fresh index while searches run beside them; every node stays
// reachable from the entry point.
TEST(Churn, ParallelFillBesideSearchesLeavesNoNodeUnreachable) {
  for (int round = 0; round < 3; ++round) {
    const std::size_t n = 4000;
    auto data = clustered(n, 16, 30 + round, 16);
    auto ix = CPIndex::init(graph_config(DistanceMetric::Euclidean), IndexBackend::in_memory());
    std::atomic<bool> done{false};
    std::thread reader([&] {
      for (std::size_t q = 0; !done.load(); ++q)
        (void)ix->search_nearest(data[q % n], std::nullopt, std::nullopt, all(), 10);
    });
    fill_in_parallel(*ix, data);
    done = true;
    reader.join();
    ASSERT_EQ(ix->node_count(), n);
    double reach = reachable_fraction(*ix);
    EXPECT_EQ(reach, 1.0) << "round " << round << ": " << (1.0 - reach) * static_cast<double>(n)
                          << " unreachable";
    expect_exact_inbound(*ix);
  }
}

// The live index under its writing rules at the larger level factor: several writers fill it,
// then one writer removes, re-adds and moves nodes while searches run beside it. Counts stay
// exact and every live node stays reachable.
TEST(Churn, ChurnAfterParallelFillBesideSearchesKeepsCountsExact) {
  const std::size_t n = 3000;
  auto data = clustered(n, 16, 41, 16);
  auto fresh = clustered(n, 16, 42, 16);
  HnswConfig cfg = graph_config(DistanceMetric::Euclidean);
  cfg.ml = 0.36067376022224085;  // 1 / ln 16
  auto ix = CPIndex::init(cfg, IndexBackend::in_memory());
  fill_in_parallel(*ix, data);
  expect_exact_inbound(*ix);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      for (std::size_t q = static_cast<std::size_t>(t); !done.load(); q += 2)
        (void)ix->search_nearest(fresh[q % n], std::nullopt, std::nullopt, all(), 10);
    });
  }
  // Rounds of: a fifth removed, most of them added back with other vectors, some moved.
  std::mt19937 rng(7);
  std::vector<bool> gone(n, false);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::size_t> pick(n);
    for (std::size_t i = 0; i < n; ++i) pick[i] = i;
    std::shuffle(pick.begin(), pick.end(), rng);
    for (std::size_t j = 0; j < n / 5; ++j) {
      const std::size_t i = pick[j];
      if (gone[i]) continue;
      ASSERT_TRUE(ix->remove_node(i + 1));
      gone[i] = true;
      if (ix->entry_point() == NodeId{i + 1}) {
        auto e = ix->find_new_entry_point();
        ix->set_entry_point(e ? *e : kNoEntryPoint);
      }
    }
    for (std::size_t j = 0; j < n / 5; ++j) {
      const std::size_t i = pick[j];
      if (j % 4 == 3) continue;  // stays removed
      ASSERT_TRUE(ix->add(i + 1, all(), full(fresh[(i + round) % n]), 0));
      gone[i] = false;
    }
    for (std::size_t j = n / 5; j < n / 5 + n / 20; ++j) {
      const std::size_t i = pick[j];
      if (!gone[i]) {
        ASSERT_TRUE(ix->add(i + 1, all(), full(fresh[(i + 7 * round + 1) % n]), 0));
      }
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  expect_exact_inbound(*ix);
  EXPECT_GE(reachable_fraction(*ix), 0.999);
  // Links to removed nodes that their removal did not find go with the orphan sweep.
  ix->repair_orphan_links();
  expect_exact_inbound(*ix);
  auto v = ix->validate_index();
  EXPECT_TRUE(v.has_value()) << v.error()[0];
}

// A layer-0 list at its width is pruned before the new member is stored, so it stays in the
// slot's own block: only a list that keeps members beyond its width (a last in-link, an anchor,
// a pin) moves to a larger block. Counts and reachability stay exact meanwhile.
TEST(Churn, FullListsArePrunedInTheirOwnBlock) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    for (bool diverse : {true, false}) {
      HnswConfig c = graph_config(metric);
      c.diverse_links = diverse;
      if (diverse) {
        c.m = 4;  // diverse lists fill up only when narrow
        c.m_max0 = 8;
      }
      auto ix = CPIndex::init(c, IndexBackend::in_memory());
      const std::size_t n = 3000;
      auto data = clustered(n, 16, 9, 8);
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0));
      const SlotSpace& sp = ix->neighbor_index().space();
      ASSERT_EQ(sp.inline_cap(), c.m_max0);
      std::size_t full = 0, moved = 0;
      for (std::uint32_t s = 0; s < sp.size(); ++s) {
        full += ix->layer_neighbors(sp.id_of(s), 0).size() >= c.m_max0;
        moved += sp.spill(s) != nullptr;
      }
      const std::string what =
          std::string(distance_metric_name(metric)) + (diverse ? " diverse" : " top");
      EXPECT_GT(full, n / 20) << what;  // lists do fill up: the case is exercised
      // Appending first and pruning after moved out most of them (two thirds and more here).
      EXPECT_LT(moved, n / 6) << what << ": " << moved << " lists moved out";
      EXPECT_EQ(reachable_fraction(*ix), 1.0) << what;
      expect_exact_inbound(*ix);
    }
  }
}

// Long churn with narrow lists: rounds of removing a fifth of the live nodes and adding back
// three quarters as many removed ids with other vectors. Narrow diverse lists keep few in-links, so a node
// often stays held only by its anchor (or by a small group that holds each other); every live
// node stays reachable from the entry point when anchors are removed, re-added or relinked.
TEST(Churn, LongChurnWithNarrowListsLeavesNoNodeUnreachable) {
  for (double ml : {0.28853900817779266, 0.7213475204444817}) {
    HnswConfig c = graph_config(DistanceMetric::Euclidean);
    c.m = 4;
    c.m_max0 = 8;
    c.ml = ml;
    auto ix = CPIndex::init(c, IndexBackend::in_memory());
    const std::size_t n = 3000;
    auto data = clustered(n, 16, 51, 16);
    auto fresh = clustered(n, 16, 52, 16);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0));
    std::mt19937 rng(11);
    std::vector<std::size_t> live(n), gone;
    for (std::size_t i = 0; i < n; ++i) live[i] = i;
    for (int round = 0; round < 16; ++round) {
      std::shuffle(live.begin(), live.end(), rng);
      const std::size_t cut = live.size() / 5;
      for (std::size_t j = 0; j < cut; ++j) {
        const std::size_t i = live.back();
        live.pop_back();
        ASSERT_TRUE(ix->remove_node(i + 1));
        gone.push_back(i);
        if (ix->entry_point() == NodeId{i + 1}) {
          auto e = ix->find_new_entry_point();
          ix->set_entry_point(e ? *e : kNoEntryPoint);
        }
      }
      std::shuffle(gone.begin(), gone.end(), rng);
      for (std::size_t j = 0; j < cut * 3 / 4 && !gone.empty(); ++j) {
        const std::size_t i = gone.back();
        gone.pop_back();
        ASSERT_TRUE(ix->add(i + 1, all(), full(fresh[(i + 13 * round) % n]), 0));
        live.push_back(i);
      }
    }
    ASSERT_EQ(ix->node_count(), live.size());
    const double reach = reachable_fraction(*ix);
    EXPECT_EQ(reach, 1.0) << "ml " << ml << ": "
                          << std::lround((1.0 - reach) * static_cast<double>(live.size()))
                          << " unreachable";
    expect_exact_inbound(*ix);
  }
}

}  // namespace
}  // namespace zuruver::index
