/*
 * Checks dense search against a test host whose records, statistics and lane limits each test sets
 * up for itself. One group of tests pins the arithmetic: fetch counts, route bounds, exact scores,
 * and how the adaptive breadth grows and shrinks. Another runs whole searches and reads the global
 * routing counters before and after, so a test sees which index path answered as well as what it
 * answered. The randomized test compares filtered searches with an exhaustive scan and then
 * inspects the ids the host recorded as read. The counters, the adaptive breadth and the lane
 * limits outlive a single test, so tests take differences or put the values back.
 */
#include "search/dense.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/counters.h"
#include "search/fusion.h"
#include "search/lanes.h"
#include "search/test_host.h"

namespace zuruver::search {
namespace {

using metrics::core::INDEX_ROUTING_FLAT_TOTAL;
using metrics::core::INDEX_ROUTING_HNSW_TOTAL;
using metrics::core::INDEX_ROUTING_IVF_TOTAL;
using testing::hit_keys;
using testing::rec;
using testing::TestHost;

// An empty tag adds no "tag" field at all, so such a record is absent from the field rather than
// filed under an empty string.
MemoryRecord vrec(std::string ns, std::string key, std::vector<float> v, std::string tag = "") {
  auto r = rec(std::move(ns), std::move(key), "p");
  r.vector = std::move(v);
  if (!tag.empty()) r.metadata["tag"] = Value::make_string(tag);
  return r;
}

// Snapshot of the routing counters, taken by the member initializers when the object is
// constructed. The counters run on across tests, so only the difference since the snapshot says
// what one search did; declare it right before the search to be measured.
struct Routing {
  u64 flat = INDEX_ROUTING_FLAT_TOTAL.load(), hnsw = INDEX_ROUTING_HNSW_TOTAL.load(),
      ivf = INDEX_ROUTING_IVF_TOTAL.load();
  // The order is flat, hnsw, ivf, and the expected arrays in the tests rely on it.
  std::array<u64, 3> delta() const {
    return {INDEX_ROUTING_FLAT_TOTAL.load() - flat, INDEX_ROUTING_HNSW_TOTAL.load() - hnsw,
            INDEX_ROUTING_IVF_TOTAL.load() - ivf};
  }
};

TEST(Dense, FetchCountsAndRoutes) {
  EXPECT_EQ(pass_all_fetch(3), 30u);
  EXPECT_EQ(pass_all_fetch(100), 500u);
  // The cap limits the over-fetch, never k itself: 10 * 600 is cut to 500, and the outer max
  // brings it back to 600.
  EXPECT_EQ(pass_all_fetch(600), 600u);
  // Ten times the largest u64 would wrap to a small number; saturating, the product is cut to 500
  // and k wins.
  EXPECT_EQ(pass_all_fetch(~u64{0}), ~u64{0});
  EXPECT_EQ(restricted_fetch(20), 300u);
  // 15 * 60 = 900 is cut to 750, while 15 * 20 = 300 above stays under the cap.
  EXPECT_EQ(restricted_fetch(60), 750u);
  EXPECT_EQ(restricted_fetch(1000), 1000u);
  EXPECT_EQ(dense_route_for(0.0f), DenseRoute::Exact);
  EXPECT_EQ(dense_route_for(0.0099f), DenseRoute::Exact);
  // Each bound belongs to the wider route: 0.01 is no longer exact, and 0.1 is no longer
  // restricted.
  EXPECT_EQ(dense_route_for(0.01f), DenseRoute::Restricted);
  EXPECT_EQ(dense_route_for(0.1f), DenseRoute::PassAll);
}

// 40 records in "n" on a circle, 10 of them tagged "red"; 10 in "m".
void fill_dense(TestHost& host) {
  for (int i = 0; i < 40; ++i) {
    // The angle grows by 0.05 rad up to 1.95, below pi, so the cosine to (1, 0) falls strictly
    // with i and key order is also nearest-first order for that query. Starting the keys at 100
    // keeps them all the same width.
    float a = static_cast<float>(i) * 0.05f;
    host.put(vrec("n", "k" + std::to_string(100 + i), {std::cos(a), std::sin(a)},
                  i % 4 == 0 ? "red" : "blue"));
  }
  // These match the query (1, 0) perfectly and tie with k100 at the top of the index, so a search
  // of "n" is right only if it drops them by namespace. For k = 5 the pass-all fetch is 50, which
  // covers all 50 records, so they cannot crowd out the wanted hits.
  for (int i = 0; i < 10; ++i) host.put(vrec("m", "o" + std::to_string(i), {1.0f, 0.0f}));
}

TEST(Dense, RoutesBySelectivity) {
  TestHost host;
  fill_dense(host);
  const std::vector<float> q{1.0f, 0.0f};
  const Filters red{{"tag", Value::make_string("red")}};
  struct Case {
    std::optional<FieldCardinality> stats;  // none: the real statistics (10 of 50 nodes: 0.2)
    Filters filters;
    std::array<u64, 3> routed;  // flat, hnsw, ivf
  } cases[] = {
      {std::nullopt, {}, {1, 0, 0}},                              // pass-all, no filters
      {std::nullopt, red, {1, 0, 0}},                             // 0.2: pass-all
      {FieldCardinality{2, 2}, red, {0, 0, 0}},                   // 0.04: restricted, scanned
      {FieldCardinality{2, 0}, red, {0, 0, 0}},                   // 0: exact, no index search
      {std::nullopt, {{"nope", Value::make_int(1)}}, {0, 0, 0}},  // unknown field: exact
  };
  for (const auto& c : cases) {
    // Without this the estimate of one case would also route the next, which may want the real
    // statistics.
    host.cardinality_override.clear();
    if (c.stats) host.cardinality_override["tag"] = *c.stats;
    // Read before the search, to compare with the value after it on the restricted route.
    u64 ef = ADAPTIVE_EF.load();
    Routing before;
    auto hits = vector_memory_search(host, "n", q, c.filters, 5, DistanceMetric::Cosine, {});
    ASSERT_TRUE(hits) << hits.error().to_string();
    EXPECT_EQ(before.delta(), c.routed);
    if (c.filters.empty()) {
      EXPECT_EQ(hit_keys(*hits),
                (std::vector<std::string>{"k100", "k101", "k102", "k103", "k104"}));
    } else if (c.filters.contains("tag")) {
      // Every route returns the nearest red records, filters re-checked.
      EXPECT_EQ(hit_keys(*hits),
                (std::vector<std::string>{"k100", "k104", "k108", "k112", "k116"}));
      if (c.stats && c.stats->count > 0) {
        EXPECT_EQ(ADAPTIVE_EF.load(), ef);  // the restricted route leaves the breadth alone
      }
    } else {
      EXPECT_TRUE(hits->empty());
    }
  }
}

TEST(Dense, RestrictedRouteReadsPayloadCandidates) {
  TestHost host;
  host.write_shredded_rows = false;
  fill_dense(host);
  host.cardinality_override["tag"] = FieldCardinality{2, 2};
  auto hits =
      vector_memory_search(host, "n", std::vector<float>{0.0f, 1.0f},
                           {{"tag", Value::make_string("red")}}, 3, DistanceMetric::Cosine, {});
  ASSERT_TRUE(hits);
  // The query points at pi/2, about 1.571 rad. The red records closest to it are i = 32 at 1.6, i
  // = 28 at 1.4 and i = 36 at 1.8, with gaps of 0.029, 0.171 and 0.229, which gives this order.
  EXPECT_EQ(hit_keys(*hits), (std::vector<std::string>{"k132", "k128", "k136"}));
  // An empty namespace answers nothing without asking the index.
  Routing before;
  EXPECT_TRUE(vector_memory_search(host, "empty", std::vector<float>{0.0f, 1.0f},
                                   {{"tag", Value::make_string("red")}}, 3, DistanceMetric::Cosine,
                                   {})
                  ->empty());
  EXPECT_EQ(before.delta(), (std::array<u64, 3>{0, 0, 0}));
}

// Walks the breadth through its changes: a search left without hits multiplies it by 1.5 and
// clears the hit counter, and a search that finds the counter at 10 halves it, down to a floor of
// 10.
TEST(Dense, AdaptiveBreadthAndFallback) {
  TestHost host;
  for (int i = 0; i < 5; ++i) host.put(vrec("m", "o" + std::to_string(i), {1.0f, float(i)}));
  // Both values are global, so they are set here instead of relying on what earlier tests left.
  ADAPTIVE_EF = 50;
  ADAPTIVE_EF_HITS = 3;
  // Every index result belongs to another namespace.
  auto hits = vector_memory_search(host, "zz", std::vector<float>{1.0f, 0.0f}, {}, 1,
                                   DistanceMetric::Cosine, {});
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(ADAPTIVE_EF.load(), 75u);
  EXPECT_EQ(ADAPTIVE_EF_HITS.load(), 0u);
  vector_memory_search(host, "zz", std::vector<float>{1.0f, 0.0f}, {}, 1, DistanceMetric::Cosine,
                       {});
  // 75 * 1.5 = 112.5, cut to the whole number 112.
  EXPECT_EQ(ADAPTIVE_EF.load(), 112u);
  // The counter starts at 0 after the failed searches. Ten full answers bring it to 10, and the
  // eleventh search finds it there and halves 112 to 56.
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(vector_memory_search(host, "m", std::vector<float>{1.0f, 0.0f}, {}, 2,
                                   DistanceMetric::Cosine, {})
                  ->size(),
              2u);
  }
  EXPECT_EQ(ADAPTIVE_EF.load(), 56u);  // halved once, at the search that found the counter at 10
  ADAPTIVE_EF = 12;
  ADAPTIVE_EF_HITS = 10;
  vector_memory_search(host, "m", std::vector<float>{1.0f, 0.0f}, {}, 2, DistanceMetric::Cosine,
                       {});
  // Half of 12 would be 6, so the floor of 10 applies.
  EXPECT_EQ(ADAPTIVE_EF.load(), 10u);
  // Gives the tests that follow a known breadth and counter.
  ADAPTIVE_EF = 50;
  ADAPTIVE_EF_HITS = 0;
}

TEST(Dense, ExactScoresAndMethods) {
  MemoryRecord a = vrec("n", "a", {3.0f, 0.0f});
  // The squared distance, 3 * 3 = 9, negated so that a higher score is better here too.
  EXPECT_EQ(*exact_score(std::vector<float>{0.0f, 0.0f}, a, DistanceMetric::Euclidean), -9.0f);
  // A zero-norm query scores 0 under cosine instead of dividing by zero.
  EXPECT_EQ(*exact_score(std::vector<float>{0.0f, 0.0f}, a, DistanceMetric::Cosine), 0.0f);
  // Keyword is scored as cosine: 6 / (2 * 3) = 1. SparseDot has no dense score and gives 0.
  EXPECT_EQ(*exact_score(std::vector<float>{2.0f, 0.0f}, a, DistanceMetric::Keyword), 1.0f);
  EXPECT_EQ(*exact_score(std::vector<float>{2.0f, 0.0f}, a, DistanceMetric::SparseDot), 0.0f);
  // Vectors of different lengths give no score at all, which differs from a score of 0.
  EXPECT_FALSE(exact_score(std::vector<float>{2.0f}, a, DistanceMetric::Cosine));

  TestHost h2;
  auto ra = vrec("n", "a", {3.0f, 0.0f});
  ra.metadata["f"] = Value::make_int(2);
  h2.put(ra);
  auto rb = vrec("n", "b", {0.0f, 1.0f});
  rb.metadata["f"] = Value::make_int(2);
  h2.put(rb);
  // Neither this record nor the next carries "f", so the filter leaves only a and b; they also
  // stand for records whose vector cannot be compared with the query.
  h2.put(vrec("n", "short", {1.0f}));
  h2.put(rec("n", "novec", "p"));
  h2.cardinality_override["f"] = FieldCardinality{1, 0};
  // s = 0 routes exactly even though the records do hold f = 2: the estimate decides the route.
  auto ex = vector_memory_search(h2, "n", std::vector<float>{0.0f, 0.0f},
                                 {{"f", Value::make_int(2)}}, 10, DistanceMetric::Euclidean, {});
  ASSERT_TRUE(ex);
  ASSERT_EQ(ex->size(), 2u);
  EXPECT_EQ((*ex)[0].record.key, "b");
  EXPECT_EQ((*ex)[0].score, -1.0f);
  // Returned hits carry the negative distance itself, -3, where exact_score above gives the
  // squared -9.
  EXPECT_EQ((*ex)[1].score, -3.0f);

  Routing before;
  ASSERT_TRUE(vector_memory_search(h2, "n", std::vector<float>{1.0f, 0.0f}, {}, 1,
                                   DistanceMetric::Cosine, index::IndexType::DiskAnn));
  ASSERT_TRUE(vector_memory_search(h2, "n", std::vector<float>{1.0f, 0.0f}, {}, 1,
                                   DistanceMetric::Cosine, index::IndexType::Flat));
  // The DiskAnn request is counted under hnsw and the Flat one under flat.
  EXPECT_EQ(before.delta(), (std::array<u64, 3>{1, 1, 0}));
  auto ivf = vector_memory_search(h2, "n", std::vector<float>{1.0f, 0.0f}, {}, 1,
                                  DistanceMetric::Euclidean, index::IndexType::Ivf);
  // A forced method that cannot serve the request is reported as an error, not answered by another
  // index.
  ASSERT_FALSE(ivf);
  EXPECT_EQ(ivf.error().kind(), ErrorKind::InvalidInput);
}

TEST(Dense, AutomaticRouteCounters) {
  index::HnswConfig cfg;
  // Three records exceed the threshold of 2, so with no forced method the index picks hnsw; the
  // small hosts above stay on the flat path.
  cfg.flat_threshold = 2;
  TestHost host(cfg);
  for (int i = 0; i < 3; ++i) host.put(vrec("n", "k" + std::to_string(i), {1.0f, float(i)}));
  Routing before;
  ASSERT_TRUE(vector_memory_search(host, "n", std::vector<float>{1.0f, 0.0f}, {}, 1,
                                   DistanceMetric::Cosine, {}));
  EXPECT_EQ(before.delta(), (std::array<u64, 3>{0, 1, 0}));
}

TEST(Dense, PureSearchAndSimilarToKey) {
  TestHost host;
  host.put(vrec("n", "src", {1.0f, 0.0f}));
  host.put(vrec("n", "near", {1.0f, 0.1f}));
  host.put(vrec("n", "far", {0.0f, 1.0f}));
  host.put(vrec("m", "other", {1.0f, 0.0f}));
  host.put(rec("n", "novec", "p"));

  // Unlike exact_score, which gives 0 for a zero query, the whole-index search refuses it under
  // cosine.
  auto zero = search_vector(host, std::vector<float>{0.0f, 0.0f}, 3);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "Invalid input: " + std::string(kZeroNormCosine));
  // Asking for nothing is a valid request with an empty answer, not an error.
  EXPECT_TRUE(search_vector(host, std::vector<float>{1.0f, 0.0f}, 0)->empty());
  EXPECT_EQ(search_vector(host, std::vector<float>{1.0f, 0.0f}, 2)->size(), 2u);

  auto sim = similar_to_key(host, "n", "src", 5);
  ASSERT_TRUE(sim) << sim.error().to_string();
  // The source itself, the record of "m" and the one without a vector are all left out, although 5
  // were asked for.
  EXPECT_EQ(hit_keys(*sim), (std::vector<std::string>{"near", "far"}));
  // The two nearest are the source and a record of another namespace: nothing is left.
  EXPECT_TRUE(similar_to_key(host, "n", "src", 1)->empty());
  // A missing record and a record stored without a vector are told apart by their errors.
  EXPECT_EQ(similar_to_key(host, "n", "ghost", 5).error().to_string(),
            "memory record not found: n/ghost");
  EXPECT_EQ(similar_to_key(host, "n", "novec", 5).error().to_string(),
            "No vector stored for key: n/novec");
  EXPECT_EQ(similar_to_key(host, "", "src", 5).error().kind(), ErrorKind::Validation);
}

// Selective filters read only their payload-index candidates and answer what an exhaustive scan
// answers: same records, same order, same scores, on random corpora with many tied scores,
// expired and dropped records, list values, signed zeros and another namespace.
TEST(Dense, FilteredRoutesMatchExhaustiveScan) {
  const u64 seed = testing::test_seed(20240611);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Gives a number from 0 to n - 1; all random choices come from the one seeded generator, so the
  // traced seed repeats a failing run.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<u64>(n)); };
  for (int corpus = 0; corpus < 4; ++corpus) {
    TestHost host;
    // Keys are random and may repeat, in which case the later record replaces the earlier one here
    // under the same node id.
    std::map<NodeId, MemoryRecord> stored;
    const int dims = 2 + pick(6);
    for (int i = 0; i < 700; ++i) {
      const bool other = i % 7 == 0;
      auto r = rec(other ? "m" : "n", "k" + std::to_string(pick(100000)), "p");
      if (pick(20) != 0) {
        // About one vector in 30 is one float too long; it cannot be compared with the query and
        // must not become a hit.
        std::vector<float> v(static_cast<std::size_t>(pick(30) == 0 ? dims + 1 : dims));
        for (auto& x : v) x = static_cast<float>(pick(5) - 2);  // small integers: ties
        r.vector = std::move(v);
      }
      r.metadata["b"] = Value::make_string("b" + std::to_string(pick(20)));
      r.metadata["i"] = Value::make_int(pick(4));
      const double zs[] = {0.0, -0.0, 1.5};
      r.metadata["z"] = Value::make_float(zs[pick(3)]);
      if (pick(4) == 0) {
        r.metadata["l"] = Value::make_list_string({"b" + std::to_string(pick(20)), "x"});
        r.metadata["b"] = r.metadata["l"];  // a list where others hold a string
      }
      // One millisecond after the epoch is long past, so the record is expired from the start.
      if (pick(15) == 0) r.expires_at_ms = 1;
      MemoryRecord put = host.put(std::move(r));
      stored[put.node_id] = put;
    }
    // Dropped records stay in the map, so the lookup by id further down does not fail if one of
    // them is read.
    for (int i = 0; i < 10; ++i) host.drop_node(std::next(stored.begin(), pick(500))->first);

    for (int query = 0; query < 30; ++query) {
      Filters filters;
      const std::string bucket = "b" + std::to_string(pick(20));
      switch (pick(5)) {
        case 0:
          filters = {{"b", Value::make_string(bucket)}};
          break;
        case 1:
          filters = {{"b", Value::make_string(bucket)}, {"i", Value::make_int(pick(4))}};
          break;
        case 2:
          filters = {{"z", Value::make_float(pick(2) ? 0.0 : -0.0)},
                     {"b", Value::make_string(bucket)}};
          break;
        case 3:
          filters = {{"b", Value::make_list_string({bucket, "x"})}};
          break;
        default:
          // No stored record holds a NaN, so this covers a filter with an empty answer.
          filters = {{"z", Value::make_float(std::nan(""))}};
          break;
      }
      // Exact (no count) or restricted (5 %) by the statistics.
      const bool exact = pick(2) == 0;
      host.cardinality_override.clear();
      for (const auto& [name, value] : filters) {
        // A count of 35 in about 700 nodes gives 0.05 for one field. With two fields the product
        // is about 0.0025, so those queries take the exact route in either setting.
        host.cardinality_override[name] = exact ? FieldCardinality{2, 0} : FieldCardinality{2, 35};
      }
      std::vector<float> q(static_cast<std::size_t>(dims));
      for (auto& x : q) x = static_cast<float>(pick(5) - 2);
      // A zero vector has no direction to rank by under cosine.
      if (std::all_of(q.begin(), q.end(), [](float x) { return x == 0.0f; })) q[0] = 1.0f;
      const auto metric = pick(2) ? DistanceMetric::Cosine : DistanceMetric::Euclidean;
      const u64 k = 1 + static_cast<u64>(pick(12));
      SCOPED_TRACE("corpus " + std::to_string(corpus) + " query " + std::to_string(query));

      HitList want = testing::exhaustive_vector_hits(host, "n", q, filters, metric, k);
      std::string ftext;
      for (const auto& [name, value] : filters) ftext += name + "=" + value.debug_string() + " ";
      // Inline, and with the candidates' scan spread over lanes of a few ids each.
      std::vector<NodeId> read;
      for (std::size_t lanes : {1, 3}) {
        set_search_lane_limits(lanes, 7);
        // Forgets what the exhaustive scan and the previous run read, so that only this search is
        // inspected.
        host.read_ids.clear();
        auto got = vector_memory_search(host, "n", q, filters, k, metric, {});
        // Reset before the assertions, since a failing ASSERT leaves the test at once and would
        // carry the limits into later ones.
        set_search_lane_limits(0, 0);
        ASSERT_TRUE(got) << got.error().to_string();
        read = host.read_ids;
        // Equal key lists also mean equal sizes, which keeps the indexing in the score loop within
        // bounds.
        ASSERT_EQ(hit_keys(*got), hit_keys(want))
            << ftext << (exact ? "exact" : "restricted") << " lanes " << lanes;
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i].score, want[i].score);
      }

      // Scalar filters read records only among those the payload index files under them.
      if (filters.begin()->second.as_list_string() != nullptr) continue;
      auto candidates = filter_candidate_ids(host, "n", filters);
      ASSERT_TRUE(candidates && *candidates);
      for (NodeId id : read) {
        // The binary search needs the candidate ids in ascending order.
        ASSERT_TRUE(std::binary_search((*candidates)->begin(), (*candidates)->end(), id));
        const MemoryRecord& r = stored.at(id);
        EXPECT_EQ(r.ns, "n");
        for (const auto& [name, want_value] : filters) {
          const auto& v = r.metadata.at(name);
          const auto* list = v.as_list_string();
          // A string filter matches an equal string or a list that contains it, which is why "b"
          // holds lists in some records.
          EXPECT_TRUE(v == want_value || (list && want_value.as_string() &&
                                          std::ranges::count(*list, *want_value.as_string())));
        }
      }
      // Membership alone would still allow the same ids to be read over and over; the count bounds
      // that.
      EXPECT_LE(read.size(), (*candidates)->size());
    }
  }
}

// Ranked reading gives the `limit` best candidates that pass the records' checks whether or not
// the candidates are taken as already filtered: a candidate of another namespace, another bucket,
// expired or gone is skipped and reading goes on in further rounds. Taken as filtered, candidates
// that all pass are read no further than asked.
TEST(Dense, RankedReadsSkipFailedChecksWithOrWithoutMargin) {
  TestHost host;
  std::vector<ScoredNode> all;
  std::vector<std::string> passing;  // keys in score order
  for (int i = 0; i < 120; ++i) {
    // i = 0 goes to another namespace, 5 gets another tag, 10 is expired, 15 is dropped, and 20
    // starts over. That makes 24 failing and 96 passing records, so the limits 95, 96 and 200
    // below ask for one less than, exactly, and more than what can be returned.
    const int fault = i % 5 == 0 ? i / 5 % 4 : -1;  // every fifth fails one of four ways
    auto r = vrec(fault == 0 ? "m" : "n", "k" + std::to_string(1000 + i), {1.0f, 0.0f}, "x");
    if (fault == 1) r.metadata["tag"] = Value::make_string("y");
    if (fault == 2) r.expires_at_ms = 1;
    const MemoryRecord put = host.put(std::move(r));
    if (fault == 3) host.drop_node(put.node_id);
    // Scores fall by 0.001 per record, so the list is already best first. The stored vectors are
    // all equal and play no part in the ranking.
    all.emplace_back(put.node_id, 1.0f - static_cast<float>(i) / 1000.0f);
    if (fault < 0) passing.push_back(put.key);
  }
  const Filters filters = {{"tag", Value::make_string("x")}};
  for (bool prefiltered : {false, true}) {
    for (u64 limit : {1, 7, 40, 95, 96, 200}) {
      SCOPED_TRACE("prefiltered " + std::to_string(prefiltered) + " limit " +
                   std::to_string(limit));
      auto got = read_ranked_hits(host, all, "n", filters, limit, prefiltered);
      ASSERT_TRUE(got) << got.error().to_string();
      std::vector<std::string> want(
          passing.begin(),
          passing.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(limit, passing.size())));
      EXPECT_EQ(hit_keys(*got), want);
    }
  }
  // Candidates that all pass: taken as filtered, the first round reads just what is wanted.
  std::vector<ScoredNode> clean;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i % 5 != 0) clean.push_back(all[i]);
  }
  for (bool prefiltered : {false, true}) {
    host.read_ids.clear();
    auto got = read_ranked_hits(host, clean, "n", filters, 40, prefiltered);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->size(), 40u);
    // Without the promise that candidates are filtered, the first round reads 20 more than the 40
    // wanted, to make up for some that may fail.
    EXPECT_EQ(host.read_ids.size(), prefiltered ? 40u : 60u);
  }
}

}  // namespace
}  // namespace zuruver::search
