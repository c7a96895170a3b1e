/*
 * Checks select_by_codes against VectorScorer, which serves as the reference: random vectors are
 * coded, a query is narrowed by the codes, and then the stored vectors are scored exactly to see
 * that those left out fall below the reported floor. Two smaller tests cover queries that must
 * yield no selection and the byte budget shared by the codes alive. The budget test depends on
 * object lifetime, since a CandidateCodes takes up room only while it exists.
 */
#include "search/codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "search/dense.h"
#include "search/lanes.h"
#include "search/test_host.h"

namespace zuruver::search {
namespace {

// What the codes leave out must score below the floor under the exact scorer, and the floor must
// be reached by at least `head` of what they keep, over vectors that make bounds hard: ties,
// near-duplicates, magnitudes far apart, a single large component, and vectors that cannot be
// coded (always kept).
TEST(CandidateCodesTest, LeftOutCandidatesScoreBelowTheFloor) {
  const u64 seed = testing::test_seed(20261217);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  using Make = std::function<std::vector<float>(u32)>;
  // Drawn on the first near-duplicate call and then reused, so stored vectors and freshly made
  // queries differ from one common point by only about 0.001 per component.
  std::vector<float> centre;
  const struct {
    const char* what;
    u32 dim;
    Make make;
  } cases[] = {
      {"gaussian", 100,
       [&](u32 d) {
         std::vector<float> v(d);
         for (auto& x : v) x = normal(rng);
         return v;
       }},
      {"near duplicates", 64,
       [&](u32 d) {
         if (centre.size() != d) {
           centre.assign(d, 0.0f);
           for (auto& x : centre) x = normal(rng);
         }
         std::vector<float> v = centre;
         for (auto& x : v) x += 1e-3f * normal(rng);
         return v;
       }},
      {"small integers (ties)", 4,
       [&](u32 d) {
         std::vector<float> v(d);
         // The remainder is cast to int before the subtraction, which would wrap in unsigned
         // arithmetic. Components run from -2 to 2, so there are 5^4 = 625 distinct vectors and
         // 3000 draws must repeat some.
         for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 5) - 2);
         return v;
       }},
      {"magnitudes far apart", 17,
       [&](u32 d) {
         std::vector<float> v(d);
         // A draw of 0.25 gives a scale of 10^-3; the scales span 10^-6 to 10^6.
         const float scale = std::pow(10.0f, 12.0f * unit(rng) - 6.0f);
         for (auto& x : v) x = scale * normal(rng);
         return v;
       }},
      {"one large component", 33,
       [&](u32 d) {
         std::vector<float> v(d);
         for (auto& x : v) x = 1e-3f * normal(rng);
         // For an i8 code to reach 50 the step must be about 50/127 = 0.39, so components near
         // 0.001 vanish into the error term.
         v[rng() % d] = 50.0f;
         return v;
       }},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::size_t selections = 0;
  for (const auto& c : cases) {
    constexpr std::size_t kN = 3000;
    std::vector<std::vector<float>> vecs;
    for (std::size_t i = 0; i < kN; ++i) vecs.push_back(c.make(c.dim));
    // Vectors the codes cannot bound: zero, non-finite, tiny, huge, of another length.
    vecs[5].assign(c.dim, 0.0f);
    vecs[77][0] = nan;
    vecs[78][c.dim - 1] = -inf;
    vecs[300].assign(c.dim, 1e-25f);
    vecs[301].assign(c.dim, 1e15f);
    vecs[1234].push_back(1.0f);
    const std::size_t uncoded[] = {5, 77, 78, 300, 301, 1234};
    CandidateCodes codes(kN, c.dim);
    for (std::size_t i = 0; i < kN; ++i) codes.set(i, vecs[i]);
    for (std::size_t i : uncoded) EXPECT_FALSE(codes.coded(i)) << c.what << " " << i;

    for (int query = 0; query < 8; ++query) {
      // Some queries are stored vectors (scores tie at the top), some scaled ones.
      std::vector<float> q = query % 3 == 0 ? vecs[rng() % 1000] : c.make(c.dim);
      // Queries 1 and 5 are scaled. The stored ones are 0, 3 and 6, picked from the first 1000
      // vectors, so the overlong vector 1234 never becomes a query.
      if (query % 4 == 1) {
        for (auto& x : q) x *= 1e3f;
      }
      for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
        const VectorScorer scorer(q, metric);
        for (u64 head : {1u, 18u, 96u}) {
          for (std::size_t lanes : {1, 3}) {
            SCOPED_TRACE(std::string(c.what) + " query " + std::to_string(query) + " metric " +
                         std::to_string(static_cast<int>(metric)) + " head " +
                         std::to_string(head) + " lanes " + std::to_string(lanes));
            set_search_lane_limits(lanes, 500);
            auto sel = select_by_codes(codes, q, metric, head);
            // Reset ahead of the continue below, so that a query without a selection does not
            // leave the lane limits in place.
            set_search_lane_limits(0, 0);
            if (!sel) continue;
            ++selections;
            std::vector<bool> kept(kN);
            for (std::size_t j = 0; j < sel->positions.size(); ++j) {
              // Strictly ascending also rules out a position listed twice.
              if (j > 0) {
                ASSERT_LT(sel->positions[j - 1], sel->positions[j]);
              }
              kept[sel->positions[j]] = true;
            }
            for (std::size_t i : uncoded) EXPECT_TRUE(kept[i]) << i;
            std::size_t reach = 0;
            for (std::size_t i = 0; i < kN; ++i) {
              const std::optional<float> s = scorer(vecs[i]);
              if (!s) continue;
              if (kept[i]) {
                // A NaN score compares false, so it does not count towards the head.
                reach += *s >= sel->floor ? 1 : 0;
              } else {
                ASSERT_LT(*s, sel->floor) << "left out " << i;
              }
            }
            EXPECT_GE(reach, head);
          }
        }
      }
    }
  }
  // The loops make 5 * 8 * 2 * 3 * 2 = 480 combinations. Without this minimum, a selector that
  // always declined would pass through the continue above.
  EXPECT_GT(selections, 300u);
}

// Queries the codes cannot bound are left to the full scan.
TEST(CandidateCodesTest, UnboundedQueriesGiveNoSelection) {
  CandidateCodes codes(400, 3);
  for (std::size_t i = 0; i < 400; ++i) {
    codes.set(i, std::vector<float>{1.0f, static_cast<float>(i), 2.0f});
  }
  const std::vector<float> q = {1.0f, 2.0f, 3.0f};
  // Shows that this query and metric do give a selection, so each refusal below comes from the
  // argument that was changed.
  EXPECT_TRUE(select_by_codes(codes, q, DistanceMetric::Cosine, 10));
  EXPECT_FALSE(select_by_codes(codes, std::vector<float>{1.0f, 2.0f}, DistanceMetric::Cosine, 10));
  EXPECT_FALSE(
      select_by_codes(codes, std::vector<float>{0.0f, 0.0f, 0.0f}, DistanceMetric::Cosine, 10));
  EXPECT_FALSE(
      select_by_codes(codes, std::vector<float>{1.0f, NAN, 0.0f}, DistanceMetric::Euclidean, 10));
  EXPECT_FALSE(select_by_codes(codes, q, DistanceMetric::SparseDot, 10));
  EXPECT_FALSE(select_by_codes(codes, q, DistanceMetric::Cosine, 0));
  EXPECT_FALSE(select_by_codes(codes, q, DistanceMetric::Cosine, 101));  // over a quarter
}

// The codes alive stay within their budget, however long the vectors.
TEST(CandidateCodesTest, CodesFitTheirBudget) {
  EXPECT_TRUE(CandidateCodes::room_for(50'000, 100));
  EXPECT_FALSE(CandidateCodes::room_for(1'000'000, 1536));
  // The product with 100 exceeds 64 bits and wraps to 2^64 - 100, where adding a few more bytes
  // could wrap again to a small size that seems to fit.
  EXPECT_FALSE(CandidateCodes::room_for(~std::size_t{0} / 2, 100));
  // Recorded rather than assumed true, as other codes alive would count too. One set takes 70 MB
  // for its codes alone; two need 140 MB, more than the roughly 134 MB in 128 MiB.
  const bool before = CandidateCodes::room_for(700'000, 100);
  {
    CandidateCodes held(700'000, 100);
    EXPECT_FALSE(CandidateCodes::room_for(700'000, 100));
  }
  // The inner scope has ended, so the destructor must have given the bytes back.
  EXPECT_EQ(CandidateCodes::room_for(700'000, 100), before);
}

}  // namespace
}  // namespace zuruver::search
