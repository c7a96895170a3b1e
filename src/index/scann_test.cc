/*
 * Tests the quantized index on its own, with small vectors whose codes can be worked out by hand,
 * and then through CPIndex, where its results are measured against an exact flat search. The
 * governor's access counts are checked first on fixed values and then against a standard map under
 * a long random mix of operations. The last test maps memory and touches chosen pages to check the
 * count of resident bytes.
 */
#include "index/scann.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <unordered_map>

#include "index/quantization_governor.h"
#include "index/test_util.h"

namespace zuruver::index {
namespace {

using namespace testing;

// The kind check comes before the bounds are touched, so the refused form leaves the index empty
// and the first full vector still sets the dimension to 3.
TEST(Scann, AddRefusesOtherFormsAndOtherLengths) {
  ScannIndex ix(10, DistanceMetric::Euclidean);
  auto sq8 = ix.add(1, all(), vec::make_sq8({1, 2, 3}, 1.0f), 0);
  ASSERT_FALSE(sq8.has_value());
  EXPECT_EQ(sq8.error().kind(), ErrorKind::Validation);
  EXPECT_NE(sq8.error().to_string().find("ScannIndex::add only accepts full vectors (ERR-031)"),
            std::string::npos);
  EXPECT_EQ(ix.size(), 0u);
  ASSERT_TRUE(ix.add(1, all(), full({0, 0, 0}), 0).has_value());
  auto wide = ix.add(2, all(), full({1, 1, 1, 1}), 0);
  ASSERT_FALSE(wide.has_value());
  EXPECT_NE(wide.error().to_string().find("ScannIndex::add vector dim 4 != index dim 3 (ERR-031)"),
            std::string::npos);
  EXPECT_TRUE(ix.add(3, all(), full({}), 0).has_value());  // no codes
  EXPECT_EQ(ix.size(), 2u);
  // The refused vector did not widen the bounds: (0,0,0) is still the only point, so its
  // decoded value stays the bound itself.
  auto r = ix.search(std::vector<float>{0, 0, 0}, all(), 5);
  ASSERT_FALSE(r.empty());
  // Entry 3 has no codes and is also rescored 0, but the first pass put it last and the stable
  // sort keeps it there.
  EXPECT_EQ(r.front().first, 1u);
  EXPECT_EQ(r.front().second, 0.0f);
}

TEST(Scann, QuantizeRoundsHalvesAwayAndClamps) {
  std::vector<float> lo = {0, 0, 0, 3}, hi = {10, 10, 10, 3};
  // 5 scales to 127.5 and rounds up to 128; -1 gives -26 and 11 gives 281, clamped to 0 and 255.
  // The last dimension is flat, so 7 gets 128 although it lies outside the bounds.
  EXPECT_EQ(ScannIndex::quantize(std::vector<float>{5, -1, 11, 7}, lo, hi),
            (std::vector<std::uint8_t>{128, 0, 255, 128}));
  // The shortest input sets the number of codes.
  EXPECT_EQ(ScannIndex::quantize(std::vector<float>{5}, lo, hi).size(), 1u);
}

TEST(Scann, SingleVectorDecodesToItsBounds) {
  ScannIndex ix(10, DistanceMetric::Cosine);
  ASSERT_TRUE(ix.add(7, all(), full({1, 2, 2}), 0));
  // One vector makes every dimension flat, so each code is 128 and decodes to the bound itself:
  // (1, 2, 2) again. The cosine is then 9 / (3 * 3) = 1.
  auto r = ix.search(std::vector<float>{1, 2, 2}, all(), 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(r[0].second, 1.0f, 1e-6);
}

TEST(Scann, RerankWindowAndFilter) {
  ScannIndex ix(10, DistanceMetric::Euclidean);
  // Setting the bounds to 0..99 first gives all entries codes on the same scale.
  ix.extend_bounds(std::vector<float>{0, 0});
  ix.extend_bounds(std::vector<float>{99, 0});
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(ix.add(i + 1, bits({i % 2 ? 1u : 2u}), full({float(i), 0}), 0));
  auto r = ix.search(std::vector<float>{50, 0}, all(), 2);
  ASSERT_EQ(r.size(), 2u);
  // 50 is coded 129 and decodes to about 50.08, while 49 and 51 decode to about 48.9 and 50.9, so
  // i = 50, id 51, stays nearest.
  EXPECT_EQ(r[0].first, 51u);
  // Bit 1 goes to odd i, and the id is i + 1, so every match has an even id.
  auto odd = ix.search(std::vector<float>{50, 0}, bits({1}), 3);
  for (auto& [id, s] : odd) EXPECT_EQ(id % 2, 0u) << static_cast<std::uint64_t>(id);  // i odd
  EXPECT_TRUE(ix.search(std::vector<float>{50, 0}, all(), 0).empty());
}

// Codes are not re-encoded when the bounds widen: a vector encoded against narrow bounds
// decodes elsewhere later. Bounds widened by every vector first keep codes exact enough.
TEST(Scann, CodesFollowTheBoundsAtEncodingTime) {
  ScannIndex late(10, DistanceMetric::Euclidean);
  ASSERT_TRUE(late.add(1, all(), full({0}), 0));
  ASSERT_TRUE(late.add(2, all(), full({100}), 0));
  // Entry 1 was coded 128 against the one-point bounds and now decodes near 50.
  EXPECT_EQ(late.search(std::vector<float>{50}, all(), 1).front().first, 1u);
  ScannIndex early(10, DistanceMetric::Euclidean);
  early.extend_bounds(std::vector<float>{0});
  early.extend_bounds(std::vector<float>{100});
  ASSERT_TRUE(early.add(1, all(), full({0}), 0));
  ASSERT_TRUE(early.add(2, all(), full({100}), 0));
  auto r = early.search(std::vector<float>{10}, all(), 2);
  EXPECT_EQ(r.front().first, 1u);
  // Codes 0 and 255 decode exactly to the bounds 0 and 100, so the scores are -(10 * 10) = -100
  // and -(90 * 90) = -8100.
  EXPECT_FLOAT_EQ(r.front().second, -100.0f);
}

TEST(Scann, ShorterEntryGetsFiniteScoreInRerank) {
  ScannIndex ix(10, DistanceMetric::Euclidean);
  ASSERT_TRUE(ix.add(1, all(), full({}), 0));  // first vector fixes dim 0 and no bounds width
  ScannIndex jx(10, DistanceMetric::Euclidean);
  ASSERT_TRUE(jx.add(1, all(), full({1, 1}), 0));
  ASSERT_TRUE(jx.add(2, all(), full({}), 0));
  auto r = jx.search(std::vector<float>{1, 1}, all(), 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, 1u);
  EXPECT_TRUE(std::isfinite(r[1].second));  // m = 0 scores 0
  EXPECT_EQ(r[1].second, 0.0f);
}

// The share of the exact top 10 that the quantized search also returns, averaged over the queries.
// The divisor is fixed at 10 per query, so a search returning fewer ids loses recall.
double recall_at_10(const CPIndex& ix, const std::vector<std::vector<float>>& queries,
                    DistanceMetric metric) {
  double hit = 0;
  for (const auto& q : queries) {
    auto exact = ix.flat_search(q, vec::bitset_words(all()), 10, metric);
    auto got = ix.search_scann(q, all(), 10);
    std::set<NodeId> truth;
    for (auto& [id, s] : exact) truth.insert(id);
    for (auto& [id, s] : got) hit += truth.count(id);
  }
  return hit / (10.0 * queries.size());
}

TEST(Scann, QuantizedRouteRecallAgainstExact) {
  for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    HnswConfig c = config(m);
    c.index_type = IndexType::Scann;
    auto ix = CPIndex::init(c, IndexBackend::in_memory());
    auto data = clustered(3000, 32, 21);
    for (std::size_t i = 0; i < data.size(); ++i)
      ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0));
    auto qs = clustered(60, 32, 99);
    double r = recall_at_10(*ix, qs, m);
    EXPECT_GE(r, 0.90) << distance_metric_name(m);
    // A change of the node count rebuilds the quantized index.
    ASSERT_TRUE(ix->add(100000, all(), full(qs[0]), 0));
    auto top = ix->search_nearest(qs[0], std::nullopt, std::nullopt, all(), 1);
    ASSERT_EQ(top.size(), 1u);
    // The id lies outside the 1..3000 used above, and the query equals the new vector, so a search
    // over an index built before the add could not return it.
    EXPECT_EQ(top[0].first, 100000u);
  }
}

TEST(Scann, MappedViewsStayOutOfTheQuantizedIndex) {
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.index_type = IndexType::Scann;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  std::vector<float> f = {1, 1};
  ASSERT_TRUE(ix->add(1, all(),
                      vec::make_mmap_view(reinterpret_cast<const std::uint8_t*>(f.data()), 8), 0));
  ASSERT_TRUE(ix->add(2, all(), full({5, 5}), 0));
  auto r = ix->search_scann(f, all(), 5);
  // The view holds exactly the query's values and would win if it were encoded; only the full
  // vector comes back.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, 2u);
}

TEST(QuantizationGovernor, RecordAccess) {
  QuantizationGovernor off;
  off.set_enabled(false);
  off.record_access(1);
  // A disabled governor drops the access instead of storing it.
  EXPECT_EQ(off.size(), 0u);
  QuantizationGovernor g;
  for (int i = 0; i < 7; ++i) g.advance_tick();
  g.record_access(5);
  g.record_access(5);
  auto a = g.access(5);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->count, 2u);
  // Seven ticks passed before the accesses, and both count towards one entry.
  EXPECT_EQ(a->last_tick, 7u);
  EXPECT_EQ(g.idle_limit(), 100u);
  EXPECT_EQ(g.promotion_threshold(), 5u);
  g.remove(5);
  EXPECT_FALSE(g.access(5));
}

// Counts, ticks, removals and growth against a plain map, over a seeded random mix: removals
// in the middle of probe runs must keep every later entry findable.
TEST(QuantizationGovernor, MatchesAReferenceMap) {
  // A fixed seed makes a failing run repeatable.
  const std::uint64_t seed = 20261215;
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  QuantizationGovernor g;
  std::unordered_map<u128, QuantizationGovernor::Access, U128Hash> ref;
  // k fills the low half, so different k give different ids; the product spreads the high half.
  auto id_of = [&](std::uint64_t k) { return (u128(k * 0x9E3779B97F4A7C15ULL) << 64) | k; };
  for (int op = 0; op < 200000; ++op) {
    const u128 id = id_of(rng() % 20000);
    // Out of eight draws, one removes, one advances the tick and six record an access, so entries
    // build up while removals keep happening.
    switch (rng() % 8) {
      case 0:
        g.remove(id);
        ref.erase(id);
        break;
      case 1:
        g.advance_tick();
        break;
      default: {
        g.record_access(id);
        // A missing key starts zeroed, so an id recorded again after its removal counts from 1 on
        // both sides.
        auto& a = ref[id];
        a.count += 1;
        a.last_tick = g.tick();
      }
    }
    // A full sweep of 20000 keys after each operation would be slow; every 997th gives 201 sweeps.
    // Absent keys are compared too, which catches a removed entry that is still found.
    if (op % 997 == 0) {
      for (std::uint64_t k = 0; k < 20000; ++k) {
        const auto got = g.access(id_of(k));
        const auto it = ref.find(id_of(k));
        ASSERT_EQ(got.has_value(), it != ref.end()) << "op " << op << " key " << k;
        if (got) {
          ASSERT_EQ(got->count, it->second.count);
          ASSERT_EQ(got->last_tick, it->second.last_tick);
        }
      }
    }
  }
  EXPECT_EQ(g.size(), ref.size());
  std::size_t seen = 0;
  g.for_each([&](u128 id, const QuantizationGovernor::Access& a) {
    ++seen;
    auto it = ref.find(id);
    ASSERT_NE(it, ref.end());
    EXPECT_EQ(a.count, it->second.count);
  });
  // A skipped entry would make seen too low, and one visited twice would make it too high.
  EXPECT_EQ(seen, ref.size());
}

TEST(Residency, PagesOfMappedRanges) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(get_resident_bytes_impl(nullptr, 10), std::optional<std::uint64_t>(0));
  const std::size_t pages = 70000;  // queried in two chunks
  void* m = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<std::uint8_t*>(m);
  EXPECT_EQ(get_resident_bytes_impl(p, 0), std::optional<std::uint64_t>(0));
  auto one = get_resident_bytes_impl(p, 1);
  ASSERT_TRUE(one);
  // The page has not been written yet, so either answer is valid, but a one-byte range must count
  // as a whole page or none.
  EXPECT_TRUE(*one == 0 || *one == page);
  // Writing makes a page resident: the first, the last and one far into the range, so a query that
  // stopped early would miss some.
  p[0] = 1;
  p[(pages - 1) * page] = 1;
  p[66000 * page] = 1;
  auto all_pages = get_resident_bytes_impl(p, pages * page);
  ASSERT_TRUE(all_pages);
  // Only a lower bound is certain, since the kernel may back a touched address with more than one
  // page.
  EXPECT_GE(*all_pages, 3 * page);
  EXPECT_LE(*all_pages, pages * page);
  // A range starting mid-page covers the page it starts in.
  EXPECT_EQ(get_resident_bytes_impl(p + 10, 1), std::optional<std::uint64_t>(page));
  munmap(m, pages * page);
}

}  // namespace
}  // namespace zuruver::index
