/*
 * Checks the float kernels, the similarity scoring and the seeded random generator. Both kernel
 * widths and the process table are held against plain loops that sum in double, on lengths around
 * multiples of 8 and 16. The similarity cases use tiny vectors whose scores can be worked out by
 * hand, and they pin the results for zero norms, unequal lengths and absent query forms. The
 * generator cases cover repeatable streams and the step from a raw draw to a level. The tests
 * share no mutable state, so their order does not matter.
 */
#include "index/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "index/chacha.h"
#include "index/similarity.h"

namespace zuruver::index {
namespace {

// The pattern repeats every 7 elements, out of step with 8 and 16 lanes, so neighbouring blocks
// differ. With scale 0.37 it runs from -1.5 (i = 0) to 0.72 (i = 6), which covers both signs.
std::vector<float> seq(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 7) - 1.5f;
  return v;
}

TEST(Kernels, LengthRulesAndEmpty) {
  // Unequal lengths must give 0, not the dot product of the common prefix, which would be 1*1 +
  // 2*2 = 5.
  std::vector<float> a{1, 2, 3}, b{1, 2};
  EXPECT_EQ(f32_dot_product_f32x8(a, b), 0.0f);
  EXPECT_EQ(f32_dot_product_f32x16(a, b), 0.0f);
  EXPECT_EQ(euclidean_distance_sq_f32x8(a, b), 0.0f);
  EXPECT_EQ(f32_dot_product_f32x8({}, {}), 0.0f);
  DotNorm dn = f32_dot_and_norm_b_sq_f32x16(a, b);
  EXPECT_EQ(dn.dot, 0.0f);
  EXPECT_EQ(dn.norm_b_sq, 0.0f);
}

TEST(Kernels, DotWithCodesOnEveryTailLength) {
  // Lengths sit on and beside the block sizes; 769 is 48 blocks of 16 plus a tail of one.
  for (std::size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 769u}) {
    const auto a = seq(n, 0.37f);
    std::vector<std::int8_t> b(n);
    double want = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The remainder is 0 to 254, so codes run from -127 to 127: i = 0 gives -127, i = 7 gives
      // 259 % 255 - 127 = -123. The inner cast to int comes before the subtraction because size_t
      // would wrap below zero.
      b[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
      want += double(a[i]) * b[i];
    }
    const double tol = 1e-5 * (1 + std::fabs(want));
    EXPECT_NEAR(f32_i8_dot_f32x8(a, b), want, tol) << n;
    EXPECT_NEAR(f32_i8_dot_f32x16(a, b), want, tol) << n;
    // The table entry is a raw kernel without the length check, so n = 0 reaches it directly and
    // must still give 0.
    EXPECT_NEAR(kernels().dot_i8(a.data(), b.data(), n), want, tol) << n;
  }
}

TEST(Kernels, WidthsAgreeOnEveryTailLength) {
  for (std::size_t n : {1u, 3u, 7u, 8u, 15u, 16u, 19u, 31u, 33u, 64u, 100u, 128u, 769u}) {
    auto a = seq(n, 0.37f), b = seq(n + 3, 0.11f);
    b.resize(n);
    double dot = 0, l2 = 0, nb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += double(a[i]) * b[i];
      l2 += double(a[i] - b[i]) * (a[i] - b[i]);
      nb += double(b[i]) * b[i];
    }
    // The bound grows with the size of the sums, since float rounding does; the 1.0 keeps it
    // usable when they are near zero.
    double tol = 1e-4 * (1.0 + std::abs(dot) + l2 + nb);
    EXPECT_NEAR(f32_dot_product_f32x8(a, b), dot, tol) << n;
    EXPECT_NEAR(f32_dot_product_f32x16(a, b), dot, tol) << n;
    EXPECT_NEAR(euclidean_distance_sq_f32x8(a, b), l2, tol) << n;
    EXPECT_NEAR(euclidean_distance_sq_f32x16(a, b), l2, tol) << n;
    auto d8 = f32_dot_and_norm_b_sq_f32x8(a, b), d16 = f32_dot_and_norm_b_sq_f32x16(a, b);
    EXPECT_NEAR(d8.dot, dot, tol);
    EXPECT_NEAR(d16.norm_b_sq, nb, tol);
    EXPECT_NEAR(d8.norm_b_sq, nb, tol);
    EXPECT_NEAR(d16.dot, dot, tol);
    EXPECT_NEAR(dot_norm(a, b).dot, dot, tol);
  }
}

TEST(Similarity, FloatForms) {
  std::vector<float> q{3, 4};
  auto full = vec::make_full({3, 4});
  EXPECT_FLOAT_EQ(calculate_similarity(q, full, DistanceMetric::Cosine), 1.0f);
  float e = calculate_similarity(q, full, DistanceMetric::Euclidean);
  EXPECT_EQ(e, 0.0f);
  // EXPECT_EQ treats -0 and 0 as equal, so only the sign bit shows that the score is the negated
  // distance.
  EXPECT_TRUE(std::signbit(e));
  EXPECT_EQ(calculate_similarity(q, full, DistanceMetric::Keyword), 0.0f);
  EXPECT_EQ(calculate_similarity(q, full, DistanceMetric::SparseDot), 0.0f);
  alignas(4) static const float mapped[2] = {3, 4};
  auto mm = vec::make_mmap_view(reinterpret_cast<const std::uint8_t*>(mapped), 8);
  // A mapped view scores Keyword as cosine, 25 / (5 * 5) = 1, while the same floats in the full
  // form give 0 above.
  EXPECT_FLOAT_EQ(calculate_similarity(q, mm, DistanceMetric::Keyword), 1.0f);
  // A zero norm must give 0 and not the NaN of 0 / 0.
  EXPECT_EQ(calculate_similarity(q, vec::make_full({0, 0}), DistanceMetric::Cosine), 0.0f);
  EXPECT_EQ(calculate_similarity(q, vec::make_full({1, 2, 3}), DistanceMetric::Cosine), 0.0f);
  EXPECT_EQ(calculate_similarity(q, vec::make_none(), DistanceMetric::Cosine), 0.0f);
  // With a known norm the query norm is not recomputed.
  EXPECT_FLOAT_EQ(calculate_similarity(q, true, 10.0f, std::nullopt, std::nullopt, full,
                                       DistanceMetric::Cosine),
                  0.5f);
}

TEST(Similarity, CompactForms) {
  std::vector<float> q{1, 1};
  // Codes of 1 at scale 127 stand for 1.0, equal to the query, hence distance 0 and cosine 1.
  auto sq8 = vec::make_sq8({1, 1}, 127.0f);
  float e = calculate_similarity(q, sq8, DistanceMetric::Euclidean);
  EXPECT_EQ(e, 0.0f);
  EXPECT_FLOAT_EQ(calculate_similarity(q, sq8, DistanceMetric::Cosine), 1.0f);
  EXPECT_EQ(calculate_similarity(q, sq8, DistanceMetric::SparseDot), 0.0f);

  // 0001 and 1011 differ in two bits, and the score takes off 2 of the 64 bits in the word.
  std::vector<std::uint64_t> qb{0b0001};
  auto bin = vec::make_binary({0b1011});
  EXPECT_FLOAT_EQ(calculate_similarity(q, false, 0, std::span<const std::uint64_t>(qb),
                                       std::nullopt, bin, DistanceMetric::Cosine),
                  1.0f - 2.0f / 64.0f);
  // Without the query's bits there is nothing to compare a binary vector with, so the score is 0.
  EXPECT_EQ(calculate_similarity(q, bin, DistanceMetric::Cosine), 0.0f);

  // Each byte packs two 4-bit values: 2*2 + 1*1 = 5, returned as it is even for Euclidean.
  std::vector<std::uint8_t> qp{0x21};
  auto turbo = vec::make_turbo({0x21});
  EXPECT_FLOAT_EQ(calculate_similarity(q, false, 0, std::nullopt, PackedQuery{qp, 49.0f}, turbo,
                                       DistanceMetric::Euclidean),
                  5.0f);
  // The nibbles are signed: 0xF counts as -1, so 1 * -1 + 0 * 0 = -1.
  std::vector<std::uint8_t> qn{0x10};  // high 1, low 0
  EXPECT_FLOAT_EQ(calculate_similarity(q, false, 0, std::nullopt, PackedQuery{qn, 49.0f},
                                       vec::make_turbo({0xF0}), DistanceMetric::Cosine),
                  -1.0f);
}

TEST(Similarity, Sq8PairsBlocksThenTails) {
  // Query of 10, codes of 9: 8 paired in place, then one tail pair (query 8, code 8).
  std::vector<float> q(10, 0.0f);
  // Position 8 is the only non-zero one on both sides, so a tail paired one place off would score
  // 0.
  q[8] = 1.0f;
  std::vector<std::int8_t> codes(9, 0);
  codes[8] = 127;
  EXPECT_FLOAT_EQ(calculate_similarity(q, vec::make_sq8(codes, 1.0f), DistanceMetric::Cosine),
                  1.0f);
}

TEST(Similarity, CachedNorms) {
  auto [inv, nsq] = cached_norms_for_metric(DistanceMetric::Cosine, vec::make_full({3, 4}));
  EXPECT_FLOAT_EQ(inv, 0.2f);
  EXPECT_FLOAT_EQ(nsq, 25.0f);
  // The inverse norm of a zero vector is stored as 0, not infinity.
  EXPECT_EQ(cached_norms_for_metric(DistanceMetric::Cosine, vec::make_full({0, 0})).first, 0.0f);
  EXPECT_EQ(cached_norms_for_metric(DistanceMetric::Keyword, vec::make_full({3, 4})).second, 0.0f);
  EXPECT_EQ(cached_norms_for_metric(DistanceMetric::Euclidean, vec::make_sq8({1}, 1)).first, 0.0f);
}

TEST(ChaCha, DeterministicAndDistinct) {
  ChaCha12 a(build_seed()), b(build_seed());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
  auto c = ChaCha12::from_u64(7), d = ChaCha12::from_u64(7), e = ChaCha12::from_u64(8);
  std::uint64_t x = c.next_u64();
  EXPECT_EQ(x, d.next_u64());
  EXPECT_NE(x, e.next_u64());
  for (int i = 0; i < 1000; ++i) EXPECT_LT(c.below(10), 10u);
}

TEST(ChaCha, LevelFormula) {
  const double ml = 0.28853900817779266;
  EXPECT_EQ(level_from_draw(0, ml), 0u);
  // The top 53 bits of the draw form U, so all ones leave 1 - U = 2^-53; ln(2^53) * ml is about
  // 10.6, cut to 10. This is the highest level a draw can give with this ml.
  EXPECT_EQ(level_from_draw(~std::uint64_t{0}, ml), 10u);
  // U = 1 - 1/2048 gives ln(2048) * ml = 2.2.
  std::uint64_t u = static_cast<std::uint64_t>((1.0 - 1.0 / 2048.0) * 9007199254740992.0) << 11;
  EXPECT_EQ(level_from_draw(u, ml), 2u);
  // Distribution: about 1/32 of draws reach level 1 or more.
  ChaCha12 r(build_seed());
  // 32000 / 32 makes 1000 the expected count; the bounds leave 200 on either side for chance.
  int above = 0;
  for (int i = 0; i < 32000; ++i) above += level_from_draw(r.next_u64(), ml) > 0;
  EXPECT_GT(above, 800);
  EXPECT_LT(above, 1200);
}

}  // namespace
}  // namespace zuruver::index
