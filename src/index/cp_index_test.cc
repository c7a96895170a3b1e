/*
 * Exercises a vector index from insertion to search through gtest cases that build small in-memory
 * indexes, mostly with hand-picked vectors and layers, so that links, scores and result order can
 * be worked out by hand. Two search routes are compared throughout: an exact scan, used while the
 * node count is within the flat threshold, and a walk of a layered neighbour graph, forced by
 * clearing that threshold. The scan serves as ground truth for the graph. Larger cases use
 * generated clusters, with row i usually stored under id i + 1, so an expected id is the row
 * number plus one.
 */
#include "index/cp_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/log.h"
#include "index/adaptive_ef.h"
#include "index/test_util.h"

namespace zuruver::index {
namespace {

using namespace testing;

// The threshold picks the route under test: with the default of 10000 a small index is scanned
// exactly, while std::nullopt sends every search through the graph. Tests that loop over both
// values check that the two routes agree.
std::unique_ptr<CPIndex> make(DistanceMetric m = DistanceMetric::Cosine,
                              std::optional<std::uint64_t> flat = 10000) {
  auto c = config(m);
  c.flat_threshold = flat;
  return CPIndex::init(c, IndexBackend::in_memory());
}

// An index without nodes must answer queries with an empty result and pass validation, not fail,
// so callers need no special case before the first insertion.
TEST(CPIndexInit, EmptyIndex) {
  auto ix = make();
  EXPECT_FALSE(ix->entry_point().has_value());
  EXPECT_EQ(ix->max_layer(), 0u);
  EXPECT_EQ(ix->total_nodes(), 0u);
  EXPECT_EQ(ix->node_count(), 0u);
  EXPECT_TRUE(ix->validate_index().has_value());
  EXPECT_EQ(ix->estimate_memory_bytes(), 0u);
  std::vector<float> q{1, 0};
  EXPECT_TRUE(ix->search_nearest(q, std::nullopt, std::nullopt, all(), 5).empty());
  // The all-ones id cannot be an entry point.
  ix->set_entry_point(kNoEntryPoint);
  EXPECT_FALSE(ix->entry_point().has_value());
}

// The level argument is the highest layer, counted from 0, so level 2 gives the node three layers
// (0, 1 and 2) and raises max_layer to 2. With nobody to link to, its lists exist but are empty.
TEST(CPIndexAdd, FirstNodeBecomesEntryPoint) {
  auto ix = make();
  ASSERT_TRUE(ix->add_with_level(5, all(), full({1, 0}), 64, 2).has_value());
  EXPECT_EQ(ix->entry_point(), u128{5});
  EXPECT_EQ(ix->max_layer(), 2u);
  EXPECT_EQ(ix->node_layers(5), 3u);
  EXPECT_EQ(ix->total_nodes(), 1u);
  for (std::uint64_t l = 0; l < 3; ++l) EXPECT_TRUE(ix->layer_neighbors(5, l).empty());
  EXPECT_EQ(ix->storage_offset_of(5), 64u);
}

// Cosine divides by the vector's length, so a zero vector has no score. The refusal must come
// before any state changes, which is why the count and the id lookup are checked after the error.
// Euclidean distance to the zero vector is well defined, so there the same input is accepted and
// linked both ways.
TEST(CPIndexAdd, ZeroVectorUnderCosineIsRefused) {
  auto ix = make();
  auto r = ix->add(7, all(), full({0, 0, 0}), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(r.error().to_string().find(
                "cannot index node 7: zero-norm vector is undefined under cosine similarity"),
            std::string::npos);
  EXPECT_EQ(ix->total_nodes(), 0u);
  EXPECT_FALSE(ix->contains_node(7));
  // Under Euclidean it is indexed and linked.
  auto ie = make(DistanceMetric::Euclidean);
  ASSERT_TRUE(ie->add_with_level(1, all(), full({1, 1, 1}), 0, 0).has_value());
  ASSERT_TRUE(ie->add_with_level(7, all(), full({0, 0, 0}), 0, 0).has_value());
  EXPECT_EQ(ie->layer_neighbors(7, 0), std::vector<u128>{1});
  EXPECT_EQ(ie->layer_neighbors(1, 0), std::vector<u128>{7});
}

// A node in the common form keeps only the norm its metric scores with; its view derives the
// other, and it scores exactly like the same vector held in a record, in graph and flat search.
TEST(CPIndexAdd, FoldedNodeNormsAndScoresMatchARecord) {
  for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    for (std::optional<std::uint64_t> flat :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{10000}}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(m) << " flat " << flat.has_value());
      auto ix = make(m, flat);
      // Nodes 1 and 2 hold the same vector and differ only in their bitsets, which is what puts
      // them in different storage forms. For (3, 4, 0) the squared norm is 9 + 16 = 25 and the
      // inverse norm 1 / 5 = 0.2, and both must be readable whatever the metric.
      ASSERT_TRUE(ix->add_with_level(1, all(), full({3, 4, 0}), 0, 0).has_value());      // folded
      ASSERT_TRUE(ix->add_with_level(2, bits({1}), full({3, 4, 0}), 0, 0).has_value());  // record
      ASSERT_TRUE(ix->add_with_level(3, all(), full({-1, 0, 2}), 0, 0).has_value());
      for (u128 id : {u128{1}, u128{2}}) {
        auto n = ix->node(id);
        ASSERT_TRUE(n.has_value());
        EXPECT_FLOAT_EQ(n->inv_norm, 0.2f);
        EXPECT_FLOAT_EQ(n->norm_sq, 25.0f);
      }
      const std::vector<float> q{1, 2, 2};
      // A node passes the filter when it shares a bit with the mask, so the all-ones word admits
      // node 2 although it has a single bit set.
      const std::uint64_t mask[1] = {~std::uint64_t{0}};
      auto res = ix->search_words(q, mask, 3, nullptr, m);
      ASSERT_EQ(res.size(), 3u);
      float s1 = 0, s2 = 0;
      for (auto [id, sc] : res) {
        if (id == 1) s1 = sc;
        if (id == 2) s2 = sc;
      }
      // Exact equality is intended here, not a tolerance: a rounding difference between the two
      // storage forms would let identical vectors rank by form instead of by id.
      EXPECT_EQ(s1, s2);
      if (m == DistanceMetric::Cosine) {
        // The dot product is 3*1 + 4*2 + 0*2 = 11 and the lengths are 5 and 3, hence 11 / 15.
        EXPECT_NEAR(s1, 11.0f / 15.0f, 1e-6);
      }
    }
  }
}

// Adding an existing id replaces its bitset, vector, norms and storage offset but leaves its place
// in the graph alone. The requested level 3 is ignored, so the node stays on one layer, its links
// are those chosen for the old vector, and the node count does not grow.
TEST(CPIndexAdd, ReAddUpdatesInPlace) {
  auto ix = make();
  ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 0}), 0, 0).has_value());
  ASSERT_TRUE(ix->add_with_level(2, all(), full({0, 1}), 0, 0).has_value());
  auto before0 = ix->layer_neighbors(1, 0);
  ASSERT_TRUE(ix->add_with_level(1, bits({4}), full({3, 4}), 128, 3).has_value());
  auto n = ix->node(1);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(vec::bitset_words(n->bitset)[0], 4u);
  EXPECT_FLOAT_EQ(n->inv_norm, 0.2f);
  EXPECT_FLOAT_EQ(n->norm_sq, 25.0f);
  EXPECT_EQ(n->storage_offset, 128u);
  EXPECT_EQ(ix->layer_neighbors(1, 0), before0);
  EXPECT_EQ(ix->node_layers(1), 1u);
  EXPECT_EQ(ix->total_nodes(), 2u);
}

// Vectors of the common length are kept once, beside the slot; a vector that changes or has
// another length is kept by its record. Searches must score each node by its live vector.
TEST(CPIndexAdd, VectorsFollowTheirNodesThroughUpdates) {
  for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    auto ix = make(m, std::nullopt);
    auto data = clustered(300, 8, 5);
    for (std::size_t i = 0; i < data.size(); ++i)
      ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0).has_value());
    ASSERT_TRUE(ix->add(900, all(), full({1, 2, 3}), 0).has_value());  // another length
    struct Step {
      NodeId id;
      std::vector<float> v;
    };
    std::vector<float> moved(8, 0.0f);
    moved[3] = 40.0f;
    // Update, update back to the first vector, remove and add back, add back with another.
    std::vector<Step> steps{{5, moved}, {5, data[4]}, {7, data[6]}, {9, moved}};
    // Both nodes must be gone before the steps run, so that the steps for 7 and 9 are fresh
    // insertions while those for 5 are updates. Node 5 is also back at its first vector before 9
    // takes the moved one; otherwise the two would tie and the lower id, 5, would win the last
    // lookup.
    ASSERT_TRUE(ix->remove_node(7));
    ASSERT_TRUE(ix->remove_node(9));
    for (const Step& st : steps) {
      ASSERT_TRUE(ix->add(st.id, all(), full(st.v), 0).has_value());
      auto r = ix->search_nearest(st.v, std::nullopt, std::nullopt, all(), 1);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].first, st.id) << distance_metric_name(m);
      auto exact = ix->flat_search(st.v, vec::bitset_words(all()), 1, m);
      // Ids and scores are compared together. That works under Euclidean too, although the routes
      // scale distances differently, because the query is the node's own vector and its distance
      // is zero on either scale.
      EXPECT_EQ(r[0], exact[0]);
      auto n = ix->node(st.id);
      ASSERT_TRUE(n.has_value());
      auto got = *vec::f32_view(n->vector);
      EXPECT_EQ(std::vector<float>(got.begin(), got.end()), st.v);
    }
    auto other = ix->node(900);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(vec::f32_view(other->vector)->size(), 3u);
  }
}

// Nodes without a vector, or with a binary or turbo one, are stored and counted but never linked.
// They get a single layer even though add is called without a level, and node 1 gains no
// back-links to them.
TEST(CPIndexAdd, UnlinkedForms) {
  auto ix = make();
  ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 0}), 0, 0).has_value());
  ASSERT_TRUE(ix->add(2, all(), vec::make_none(), 0).has_value());
  ASSERT_TRUE(ix->add(3, all(), vec::make_binary({1}), 0).has_value());
  ASSERT_TRUE(ix->add(4, all(), vec::make_turbo({1}), 0).has_value());
  EXPECT_EQ(ix->total_nodes(), 4u);
  for (u128 id : {2, 3, 4}) {
    EXPECT_EQ(ix->node_layers(id), 1u);
    EXPECT_TRUE(ix->layer_neighbors(id, 0).empty());
  }
  EXPECT_TRUE(ix->layer_neighbors(1, 0).empty());
  // Sq8 converts and is linked.
  ASSERT_TRUE(ix->add_with_level(5, all(), vec::make_sq8({127, 0}, 1.0f), 0, 0).has_value());
  // Node 1 is the only possible neighbour, since nodes 2 to 4 are outside the graph. The node is
  // linked through converted values, yet the index still reports that it was given as Sq8.
  EXPECT_EQ(ix->layer_neighbors(5, 0), std::vector<u128>{1});
  EXPECT_EQ(ix->is_sq8_vector(5), true);
}

// Levels drawn by add depend only on the configuration and the order of insertions, so two indexes
// fed alike end up with the same layers and entry point. The bulk draw depends on the seed passed
// in: equal seeds agree across indexes, while seeds 9 and 10 must differ somewhere in 200 draws.
TEST(CPIndexAdd, SameSeedSameLevels) {
  auto a = make(), b = make();
  auto data = clustered(300, 8, 1);
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_TRUE(a->add(i + 1, all(), full(data[i]), 0).has_value());
    ASSERT_TRUE(b->add(i + 1, all(), full(data[i]), 0).has_value());
  }
  for (u128 id = 1; id <= 300; ++id) EXPECT_EQ(a->node_layers(id), b->node_layers(id));
  EXPECT_EQ(a->max_layer(), b->max_layer());
  EXPECT_EQ(a->entry_point(), b->entry_point());
  EXPECT_EQ(a->bulk_levels_seeded(9, 50), b->bulk_levels_seeded(9, 50));
  EXPECT_NE(a->bulk_levels_seeded(9, 200), a->bulk_levels_seeded(10, 200));
}

// The comparison is strict: node 2 ties with node 1 at level 1 and does not take over, while node
// 3 at level 2 does and raises max_layer with it.
TEST(CPIndexAdd, EntryPointMovesOnlyForHigherLevels) {
  auto ix = make();
  ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 0}), 0, 1).has_value());
  ASSERT_TRUE(ix->add_with_level(2, all(), full({1, 1}), 0, 1).has_value());
  EXPECT_EQ(ix->entry_point(), u128{1});
  ASSERT_TRUE(ix->add_with_level(3, all(), full({0, 1}), 0, 2).has_value());
  EXPECT_EQ(ix->entry_point(), u128{3});
  EXPECT_EQ(ix->max_layer(), 2u);
}

TEST(CPIndexAdd, PruningKeepsOnlyInLinks) {
  // cap 2 on layer 0: the third back-link to node 1 re-ranks its list.
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.m_max0 = 2;
  c.m = 2;
  // Without the diversity rule a full list is cut purely by distance, which makes the ranking
  // below predictable.
  c.diverse_links = false;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  ASSERT_TRUE(ix->add_with_level(1, all(), full({0}), 0, 0).has_value());
  ASSERT_TRUE(ix->add_with_level(2, all(), full({1}), 0, 0).has_value());
  ASSERT_TRUE(ix->add_with_level(3, all(), full({2}), 0, 0).has_value());
  // Node 3 is only linked from... lists so far: 1:[2,3] 2:[1,3] 3:[2,1]
  ASSERT_TRUE(ix->add_with_level(4, all(), full({0.5f}), 0, 0).has_value());
  // Node 4 selects 1 and 2; node 1's list [2,3,4] is over cap 2: ranked by distance to 1:
  // 4 (0.25), 2 (1), 3 (4). 3 stays only if node 1's list is its single in-link.
  auto l1 = ix->layer_neighbors(1, 0);
  EXPECT_EQ(l1[0], u128{4});
  EXPECT_EQ(l1[1], u128{2});
  // Node 2 also receives a back-link from 4 and overflows in the same insertion, so either list
  // may end up holding 3. What matters is that at least one link into 3 survives, since a node
  // without in-links could not be reached by walking the graph. This is also why node 1's list may
  // exceed its cap by one.
  std::uint32_t in3 = ix->neighbor_index().inbound(3);
  if (l1.size() == 3) {
    EXPECT_EQ(l1[2], u128{3});
  }
  EXPECT_GE(in3, 1u);
  // A back-link added within capacity is missing from the node's own copy, but once a list has
  // been re-ranked the copy and the shared index must agree again.
  EXPECT_EQ(ix->inline_neighbors(1, 0), l1);
  EXPECT_TRUE(ix->validate_index().has_value());
}

TEST(CPIndexAdd, DiverseLinksKeepOneSideEach) {
  // Owner at 0 with candidates on both sides: the diverse choice keeps the nearest on each
  // side and drops those hidden behind them (unless the owner is their only in-link).
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.m_max0 = 3;
  c.m = 3;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  std::vector<std::pair<u128, float>> pts{{1, 0}, {2, 1}, {3, -1}, {4, 2}, {5, -2}, {6, 3}};
  for (auto [id, x] : pts) ASSERT_TRUE(ix->add_with_level(id, all(), full({x}), 0, 0).has_value());
  // Node 6 (at 3) sees 5 candidates with room for 3: nearest first, then only those not
  // closer to an already kept link: 4 (at 2) hides 2, 1, 3 and 5.
  EXPECT_EQ(ix->layer_neighbors(6, 0), std::vector<u128>{4});
  auto l1 = ix->layer_neighbors(1, 0);
  ASSERT_FALSE(l1.empty());
  // Nodes 2 and 3 lie at 1 and -1, equally far from node 1 at 0, so either may come first.
  EXPECT_TRUE(l1[0] == u128{2} || l1[0] == u128{3});
  EXPECT_TRUE(ix->validate_index().has_value());
  // With no more candidates than room, every candidate is kept (best first).
  auto iy = CPIndex::init(c, IndexBackend::in_memory());
  for (auto [id, x] : {std::pair<u128, float>{1, 0}, {2, 1}, {3, 2}})
    ASSERT_TRUE(iy->add_with_level(id, all(), full({x}), 0, 0).has_value());
  // Seen from node 3 at 2, node 2 at 1 would hide node 1 at 0 under the strict rule: 1 is at
  // squared distance 1 from node 2 but 4 from node 3. It is kept because two candidates fit into
  // three places and no selection takes place.
  EXPECT_EQ(iy->layer_neighbors(3, 0), (std::vector<u128>{2, 1}));
}

TEST(CPIndexAdd, DiverseLinksFillShortListsToHalfWithRelaxedRule) {
  // A new node at the origin whose strict choice keeps only A = (1, 0) of more candidates than
  // its cap (4): a candidate behind A joins while A is less than 1.1 times closer to it than
  // the origin is, up to half the cap. Points far behind A stay out.
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.m_max0 = 4;
  c.m = 4;
  struct Case {
    std::vector<std::vector<float>> others;  // after A, ids 2..
    std::vector<u128> want;                  // the new node's list
  };
  // Squared distances to the origin 1.5; to A 1.5 / 1.1 (kept) and 1.5 / 1.4 (dropped).
  const std::vector<Case> cases{
      {{{0.568f, 1.085f}}, {1, 2}},
      {{{0.714f, 0.995f}}, {1}},
      {{{0.568f, 1.085f}, {0.568f, -1.085f}}, {1, 2}},  // half the cap: no third link
  };
  for (const Case& k : cases) {
    auto ix = CPIndex::init(c, IndexBackend::in_memory());
    ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 0}), 0, 0).has_value());
    u128 id = 2;
    for (const auto& v : k.others) ASSERT_TRUE(ix->add_with_level(id++, all(), full(v), 0, 0));
    // These fillers push the candidate count above the cap of 4, without which every candidate
    // would be kept. They cannot join by the relaxed rule: their squared distances to the origin
    // are 4, 9 and 16 against 1, 4 and 9 to A, ratios of 4, 2.25 and about 1.78, all above 1.1.
    for (float x : {2.0f, 3.0f, 4.0f})
      ASSERT_TRUE(ix->add_with_level(id++, all(), full({x, 0}), 0, 0));
    ASSERT_TRUE(ix->add_with_level(100, all(), full({0, 0}), 0, 0).has_value());
    EXPECT_EQ(ix->layer_neighbors(100, 0), k.want) << k.others.size() << " " << k.others[0][1];
    EXPECT_TRUE(ix->validate_index().has_value());
  }
}

// A cap of zero on layer 0 is a valid setting: insertion still succeeds and the new node simply
// gets no links.
TEST(CPIndexAdd, CapZeroGivesEmptyList) {
  HnswConfig c = config();
  c.m_max0 = 0;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 0}), 0, 0).has_value());
  ASSERT_TRUE(ix->add_with_level(2, all(), full({1, 1}), 0, 0).has_value());
  EXPECT_TRUE(ix->layer_neighbors(2, 0).empty());
}

// Inserting node 2 writes its back-link into node 1's list in the neighbour index only, while the
// copy kept with node 1 stays as it was. Code that needs the current links must therefore use
// layer_neighbors, not inline_neighbors.
TEST(CPIndexAdd, OwnCopyLacksBackLinksWithinCapacity) {
  auto ix = make();
  ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 0}), 0, 0).has_value());
  ASSERT_TRUE(ix->add_with_level(2, all(), full({1, 1}), 0, 0).has_value());
  EXPECT_EQ(ix->layer_neighbors(1, 0), std::vector<u128>{2});
  EXPECT_TRUE(ix->inline_neighbors(1, 0).empty());
  EXPECT_EQ(ix->inline_neighbors(2, 0), std::vector<u128>{1});
  auto n = ix->node(2);
  ASSERT_EQ(n->neighbors.size(), 1u);
}

// ---- search ----

std::vector<u128> exact_ids(const CPIndex& ix, std::span<const float> q, std::size_t k,
                            DistanceMetric m) {
  // Ids keep the order of the exact scan, best first, so callers may compare whole sequences as
  // well as sets.
  std::vector<u128> out;
  for (auto& [id, s] : ix.flat_search(q, vec::bitset_words(all()), k, m)) out.push_back(id);
  return out;
}

TEST(CPIndexSearch, ExactBelowThresholdGraphAbove) {
  auto data = clustered(60, 4, 3);
  auto ix = make(DistanceMetric::Cosine, 60);
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0).has_value());
  auto r = ix->search_nearest(data[0], std::nullopt, std::nullopt, all(), 60);
  EXPECT_EQ(r.size(), 60u);  // exact: every node
  EXPECT_EQ(r[0].first, u128{1});
  // The limit is inclusive: 60 nodes with a threshold of 60 are scanned, and lowering it to 59
  // sends the same index through the graph without a rebuild.
  ix->set_flat_threshold(59);
  auto g = ix->search_nearest(data[0], std::nullopt, std::nullopt, all(), 5);
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0].first, u128{1});
  EXPECT_NEAR(g[0].second, 1.0f, 1e-5);
  for (std::size_t i = 1; i < g.size(); ++i) EXPECT_GE(g[i - 1].second, g[i].second);
}

TEST(CPIndexSearch, ZeroQueryAndZeroK) {
  auto ix = make();
  ASSERT_TRUE(ix->add(1, all(), full({1, 0}), 0).has_value());
  // The sink has to exist before the search, as it is there to catch the message logged during it.
  // A zero query under cosine is reported in the log and yields no results, not an error.
  log::CaptureSink cap;
  std::vector<float> z{0, 0};
  EXPECT_TRUE(ix->search_nearest(z, std::nullopt, std::nullopt, all(), 3).empty());
  EXPECT_TRUE(cap.contains("zero-norm cosine query is undefined"));
  std::vector<float> q{1, 0};
  EXPECT_TRUE(ix->search_nearest(q, std::nullopt, std::nullopt, all(), 0).empty());
  // Repeats the k = 0 query on the graph route, which must also return nothing.
  ix->set_flat_threshold(std::nullopt);
  EXPECT_TRUE(ix->search_nearest(q, std::nullopt, std::nullopt, all(), 0).empty());
}

TEST(CPIndexSearch, EuclideanReportsNegatedDistanceAndTiesByLowerId) {
  for (std::optional<std::uint64_t> flat :
       {std::optional<std::uint64_t>(10000), std::optional<std::uint64_t>()}) {
    auto ix = make(DistanceMetric::Euclidean, flat);
    // Node 9 goes in before node 4 at the same distance from the query, so a result in insertion
    // order would put 9 first and fail.
    ASSERT_TRUE(ix->add_with_level(9, all(), full({2, 0}), 0, 0).has_value());
    ASSERT_TRUE(ix->add_with_level(4, all(), full({-2, 0}), 0, 0).has_value());
    ASSERT_TRUE(ix->add_with_level(6, all(), full({5, 0}), 0, 0).has_value());
    std::vector<float> q{0, 0};
    auto r = ix->search_nearest(q, std::nullopt, std::nullopt, all(), 3);
    ASSERT_EQ(r.size(), 3u);
    // The two routes report different scales. For a point at distance 2 the graph route gives -2
    // and the exact one -4, so scores from different routes must not be compared or merged, even
    // though the order is the same.
    if (!flat) {
      EXPECT_EQ(r[0].first, u128{4});
      EXPECT_EQ(r[1].first, u128{9});
      EXPECT_FLOAT_EQ(r[0].second, -2.0f);
      EXPECT_FLOAT_EQ(r[2].second, -5.0f);
    } else {
      // The exact route returns the index's own scores (negated squared distances).
      EXPECT_EQ(r[0].first, u128{4});
      EXPECT_FLOAT_EQ(r[0].second, -4.0f);
    }
  }
}

TEST(CPIndexSearch, MismatchedLengthsNeverOutrankRealMatches) {
  for (auto m : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    for (std::optional<std::uint64_t> flat :
         {std::optional<std::uint64_t>(10000), std::optional<std::uint64_t>()}) {
      auto ix = make(m, flat);
      ASSERT_TRUE(ix->add_with_level(1, all(), full({10, -10}), 0, 0).has_value());
      // Comparing only the shared two components would put this vector at squared distance 4 from
      // the query (1, -1), against 162 for node 1, and make it win under Euclidean. Under cosine
      // it would score 0 and beat node 3, whose score is negative. The result may be shorter than
      // k, but it must not contain node 2.
      ASSERT_TRUE(ix->add_with_level(2, all(), full({1, 1, 1}), 0, 0).has_value());
      ASSERT_TRUE(ix->add_with_level(3, all(), full({-9, 10}), 0, 0).has_value());
      std::vector<float> q{1, -1};
      auto r = ix->search_nearest(q, std::nullopt, std::nullopt, all(), 3);
      for (auto& [id, s] : r) EXPECT_NE(id, u128{2});
      ASSERT_FALSE(r.empty());
      EXPECT_EQ(r[0].first, u128{1});
    }
  }
}

TEST(CPIndexSearch, DeletedFlagSkipsNode) {
  for (std::optional<std::uint64_t> flat :
       {std::optional<std::uint64_t>(10000), std::optional<std::uint64_t>()}) {
    auto ix = make(DistanceMetric::Cosine, flat);
    ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 0}), 0, 0).has_value());
    ASSERT_TRUE(ix->add_with_level(2, all(), full({1, 0.1f}), 0, 0).has_value());
    ASSERT_TRUE(ix->add_with_level(3, all(), full({1, 0.2f}), 0, 0).has_value());
    // Node 2 would rank second, between 1 and 3, so its absence shows that the flag removes it
    // from the results. It is still in the index, and the search has to return the other two on
    // both routes.
    ASSERT_TRUE(ix->set_node_flags_for_test(2, 8));
    std::vector<float> q{1, 0};
    auto r = ix->search_nearest(q, std::nullopt, std::nullopt, all(), 3);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, u128{1});
    EXPECT_EQ(r[1].first, u128{3});
  }
}

TEST(CPIndexSearch, FilteredSearchFindsEveryMatch) {
  // Only a tenth of the nodes pass the mask; the graph search must still return k of them.
  auto data = clustered(3000, 16, 5);
  auto ix = make(DistanceMetric::Cosine, std::nullopt);
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto b = (i % 10 == 0) ? bits({0b11}) : bits({0b01});
    ASSERT_TRUE(ix->add(i + 1, b, full(data[i]), 0).has_value());
  }
  auto mask = bits({0b10});
  int total = 0, found = 0;
  for (int qi = 0; qi < 20; ++qi) {
    auto r = ix->search_nearest(data[qi * 7], std::nullopt, std::nullopt, mask, 10);
    EXPECT_EQ(r.size(), 10u);
    // Matching rows are those with i % 10 == 0, stored under id i + 1, so each returned id minus
    // one must be divisible by 10.
    for (auto& [id, s] : r) EXPECT_EQ((static_cast<std::size_t>(id) - 1) % 10, 0u);
    auto ex = ix->flat_search(data[qi * 7], vec::bitset_words(mask), 10, DistanceMetric::Cosine);
    std::set<u128> want;
    for (auto& [id, s] : ex) want.insert(id);
    for (auto& [id, s] : r) found += want.count(id);
    total += 10;
  }
  // The graph is approximate, so up to 20 of the 200 expected neighbours may be missed. The filter
  // itself allows no exceptions: each hit was checked above.
  EXPECT_GE(found, total * 9 / 10);
  // Fewer matches than k: all of them.
  auto rare = bits({0b100});
  // This vector duplicates that of node 2, which fails the rare mask. The search has to end with a
  // single hit instead of filling up to k with nodes that do not pass.
  ASSERT_TRUE(ix->add(100000, bits({0b101}), full(data[1]), 0).has_value());
  auto r = ix->search_nearest(data[1], std::nullopt, std::nullopt, rare, 10);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, u128{100000});
}

TEST(CPIndexSearch, SecondHopReachesMatchBehindFailingNeighbour) {
  // A chain 1 - 2 - 3 on layer 0 where only 3 passes the mask: the search from 1 reaches 3
  // through the failing 2.
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.flat_threshold = std::nullopt;
  c.ef_search = 1;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  ASSERT_TRUE(ix->add_with_level(1, bits({1}), full({0}), 0, 0).has_value());
  ASSERT_TRUE(ix->add_with_level(2, bits({1}), full({10}), 0, 0).has_value());
  ASSERT_TRUE(ix->add_with_level(3, bits({3}), full({20}), 0, 0).has_value());
  auto& nb = ix->neighbor_index();
  auto& sp = nb.space();
  // The lists are written by hand because insertion would be free to link 1 and 3 directly. They
  // hold internal slots, not ids, hence the lookups. Node 1 is the entry point, being the first
  // node at an equal level, so 3 can be reached only through 2.
  std::vector<std::uint32_t> l1{*sp.find(2)}, l2{*sp.find(1), *sp.find(3)}, l3{*sp.find(2)};
  nb.set_neighbors_slot(*sp.find(1), 0, l1, HnswNeighborIndex::Own::All);
  nb.set_neighbors_slot(*sp.find(2), 0, l2, HnswNeighborIndex::Own::All);
  nb.set_neighbors_slot(*sp.find(3), 0, l3, HnswNeighborIndex::Own::All);
  std::vector<float> q{0};
  auto r = ix->search_nearest(q, std::nullopt, std::nullopt, bits({2}), 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, u128{3});
}

TEST(CPIndexSearch, RecallAgainstExactWithDefaults) {
  // N = 20k, d = 128, default parameters, graph route forced.
  const std::size_t n = 20000, d = 128;
  // The last 50 rows are held back as queries, so they come from the same clusters as the indexed
  // data without being in the index.
  auto data = clustered(n + 50, d, 11, 64);
  auto ix = make(DistanceMetric::Cosine);
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0).has_value());
  // Guards the purpose of the test: if the node count fell within the threshold, the exact scan
  // would be compared with itself and recall would always be 1.
  ASSERT_GT(ix->node_count(), *ix->flat_threshold());
  std::size_t hit = 0, want = 0;
  for (std::size_t qi = n; qi < n + 50; ++qi) {
    auto r = ix->search_nearest(data[qi], std::nullopt, std::nullopt, all(), 10);
    auto ex = exact_ids(*ix, data[qi], 10, DistanceMetric::Cosine);
    std::set<u128> got;
    for (auto& [id, s] : r) got.insert(id);
    for (u128 id : ex) hit += got.count(id);
    want += ex.size();
  }
  double recall = static_cast<double>(hit) / static_cast<double>(want);
  // There are 50 queries with 10 neighbours each, so at least 475 of 500 must be found.
  EXPECT_GE(recall, 0.95);
  EXPECT_TRUE(ix->validate_index().has_value());
}

// With a breadth above the node count the graph route sees every node, so it must return the
// exact route's ids in the same order, ties (duplicated vectors) by ascending id. Vector lengths
// on both sides of what the search requests ahead with a list (1 KiB) and both scorings.
TEST(CPIndexSearch, FullBreadthSearchIsExactAtEveryVectorLength) {
  const std::size_t n = 300;
  // At 4 bytes per float these lengths take 12, 400 and 1200 bytes, so only the last exceeds 1
  // KiB.
  for (std::size_t d : {3u, 100u, 300u}) {
    for (auto m : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
      SCOPED_TRACE(::testing::Message() << "d=" << d << " metric=" << static_cast<int>(m));
      HnswConfig c = config(m);
      c.flat_threshold = std::nullopt;
      c.ef_search = 2 * n;
      auto ix = CPIndex::init(c, IndexBackend::in_memory());
      auto data = clustered(n + 10, d, 17, 8);
      // Makes pairs of equal rows: 7 copies 6, 14 copies 13, and so on.
      for (std::size_t i = 7; i < n; i += 7) data[i] = data[i - 1];
      // Ids run backwards, so the later row of each pair has the lower id. Rows 6 and 7 become ids
      // 294 and 293, and 293 must be listed first although it was inserted second; ordering ties
      // by insertion would fail.
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(ix->add(n - i, all(), full(data[i]), 0).has_value());
      // Even queries use an indexed row that has a duplicate, such as row 6 for query 0 and row 62
      // for query 8. Odd ones use rows beyond n that were never inserted.
      for (std::size_t qi = 0; qi < 10; ++qi) {
        // Queries on duplicated rows put exact ties at the top.
        std::span<const float> q = qi % 2 ? data[n + qi] : data[7 * (qi + 1) - 1];
        auto r = ix->search_nearest(q, std::nullopt, std::nullopt, all(), 10);
        std::vector<u128> got;
        for (auto& [id, s] : r) got.push_back(id);
        EXPECT_EQ(got, exact_ids(*ix, q, 10, m)) << "query " << qi;
      }
    }
  }
}

// A single-layer graph searched with a breadth above its size expands every node once and
// scores every node but the entry once: the work counters must say exactly that.
TEST(CPIndexSearch, WorkCountersMatchAFullBreadthSearch) {
  const std::size_t n = 200;
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.flat_threshold = std::nullopt;
  c.ef_search = 4 * n;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  auto data = clustered(n, 8, 3);
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_TRUE(ix->add_with_level(i + 1, all(), full(data[i]), 0, 0).has_value());
  // Sums the lengths of all layer 0 lists, which is the number of links a search reads when it
  // expands each node once. Nodes were added at level 0, so no descent through upper layers adds
  // to the work.
  std::uint64_t walked = 0;
  for (u128 id = 1; id <= n; ++id) walked += ix->layer_neighbors(id, 0).size();
  // The counters accumulate over earlier searches, so only the difference between two snapshots
  // around the call describes this search.
  const CPIndex::SearchWork w0 = CPIndex::thread_search_work();
  auto r = ix->search_nearest(data[5], std::nullopt, std::nullopt, all(), 10);
  const CPIndex::SearchWork w1 = CPIndex::thread_search_work();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(w1.hops - w0.hops, n);
  EXPECT_EQ(w1.entries - w0.entries, walked);
  EXPECT_EQ(w1.scored - w0.scored, n - 1);
}

// After the entry point moves, the top layer number no longer says which layers the entry node
// has. The descent must cope with starting at a node that has no lists above layer 0.
TEST(CPIndexSearch, EntryPointBelowTopLayerStillDescends) {
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.flat_threshold = std::nullopt;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  ASSERT_TRUE(ix->add_with_level(1, all(), full({0, 0}), 0, 3).has_value());
  for (u128 i = 2; i <= 30; ++i)
    ASSERT_TRUE(ix->add_with_level(i, all(), full({static_cast<float>(i), 0}), 0, 0).has_value());
  // The entry point moves to a level-0 node while max_layer stays 3 (as after a removal).
  ix->set_entry_point(10);
  EXPECT_EQ(ix->max_layer(), 3u);
  std::vector<float> q{25, 0};
  auto r = ix->search_nearest(q, std::nullopt, std::nullopt, all(), 3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, u128{25});
}

// With a breadth of 4 taken literally, the search could not hold 50 candidates, so k has to raise
// it.
TEST(CPIndexSearch, TopKAboveEfSearchWidensTheSearch) {
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.flat_threshold = std::nullopt;
  c.ef_search = 4;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  auto data = clustered(200, 4, 2);
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0).has_value());
  auto r = ix->search_nearest(data[0], std::nullopt, std::nullopt, all(), 50);
  EXPECT_EQ(r.size(), 50u);
}

// The adaptive breadth is a lower bound only for an index configured to adapt.
TEST(CPIndexSearch, AdaptiveBreadthWidensOnlyWhenAsked) {
  auto data = clustered(2030, 16, 5);
  const std::uint64_t saved = ADAPTIVE_EF.load();
  // This value is global, so it is saved first and put back after the loop to keep other tests in
  // the process unaffected. Being equal to the node count, it lets an adapting search cover the
  // whole graph.
  ADAPTIVE_EF = 2000;
  std::size_t exact_hits[2] = {0, 0};
  for (bool adapt : {false, true}) {
    HnswConfig c = config(DistanceMetric::Euclidean);
    c.flat_threshold = std::nullopt;
    c.ef_search = 1;
    c.adaptive_ef = adapt;
    auto ix = CPIndex::init(c, IndexBackend::in_memory());
    for (std::size_t i = 0; i < 2000; ++i)
      ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0).has_value());
    for (std::size_t qi = 2000; qi < data.size(); ++qi) {
      auto r = ix->search_nearest(data[qi], std::nullopt, std::nullopt, all(), 10);
      auto ex = exact_ids(*ix, data[qi], 10, DistanceMetric::Euclidean);
      std::vector<u128> got;
      for (auto& [id, s] : r) got.push_back(id);
      // Counts a query only if all ids match the exact scan in the same order. The flag doubles as
      // the array index: 0 for the fixed breadth, 1 for the adaptive one.
      if (got == ex) ++exact_hits[adapt];
    }
  }
  ADAPTIVE_EF = saved;
  // All 30 held-back queries must be exact with the wide breadth. The narrow one has to miss at
  // least once, or the comparison would not show that the setting has an effect.
  EXPECT_EQ(exact_hits[1], 30u);
  EXPECT_LT(exact_hits[0], 30u);
}

// The metric may be chosen per request for a flat search, but an ivf search is tied to the
// configured one and returns an error naming both metrics. Row 3 is stored as id 4, so searching
// for it must return 4 first wherever the request is accepted.
TEST(CPIndexSearch, MethodSelection) {
  auto ix = make(DistanceMetric::Cosine);
  auto data = clustered(100, 8, 4);
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0).has_value());
  auto f = ix->search_with_method(IndexType::Flat, data[3], all(), 5, DistanceMetric::Euclidean);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)[0].first, u128{4});
  auto bad = ix->search_with_method(IndexType::Ivf, data[3], all(), 5, DistanceMetric::Euclidean);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find(
                "distance_metric Euclidean requested but the ivf backend is metric-bound to the "
                "configured metric Cosine (built at lazy-cache time). Use method=hnsw or "
                "method=flat for a per-request metric, or configure the engine with Euclidean"),
            std::string::npos);
  auto ivf = ix->search_with_method(IndexType::Ivf, data[3], all(), 5, DistanceMetric::Cosine);
  ASSERT_TRUE(ivf.has_value());
  EXPECT_EQ((*ivf)[0].first, u128{4});
  auto sc = ix->search_with_method(IndexType::Scann, data[3], all(), 5, DistanceMetric::Euclidean);
  EXPECT_FALSE(sc.has_value());
  EXPECT_EQ(parse_index_type("ivf"), IndexType::Ivf);
  EXPECT_FALSE(parse_index_type("diskann").has_value());
}

// Unlike search_with_method, this call does not refuse a metric the ivf backend cannot serve: it
// logs a warning and still returns results. Node 5 equals the query (1, 5), so it comes first
// under either metric.
TEST(CPIndexSearch, IvfKindIgnoresThresholdAndWarnsOnOtherMetric) {
  HnswConfig c = config(DistanceMetric::Cosine);
  c.index_type = IndexType::Ivf;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  for (u128 i = 1; i <= 5; ++i)
    ASSERT_TRUE(ix->add(i, all(), full({1.0f, static_cast<float>(i)}), 0).has_value());
  log::CaptureSink cap;
  std::vector<float> q{1, 5};
  auto r = ix->search_nearest_with_metric(q, all(), 2, nullptr, DistanceMetric::Euclidean);
  EXPECT_TRUE(cap.contains("ivf backend is metric-bound to the configured metric"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, u128{5});
}

}  // namespace
}  // namespace zuruver::index
