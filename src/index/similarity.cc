/*
 * Turns a query and one stored vector into a score. calculate_similarity switches on the node's
 * storage form: bit and nibble codes are compared with a query already converted to that form,
 * 8-bit codes are decoded on the fly against the float query, and float vectors go through
 * similarity_f32. A missing query form, a near-zero norm under cosine or an unsupported metric
 * gives 0 instead of an error, so 0 can also mean that nothing was compared. cached_norms stands
 * apart and derives reusable norms from a stored vector.
 */
#include "index/similarity.h"

#include <bit>
#include <cmath>

#include "index/kernels.h"

namespace zuruver::index {
namespace {

// Both helpers read a nibble as a signed value from -8 to 7, because the int8_t cast makes the
// right shift copy the sign bit. Byte 0x9C gives -7 here and -4 in lo4, which first moves its
// nibble to the top.
inline int hi4(std::uint8_t b) { return static_cast<std::int8_t>(b) >> 4; }
inline int lo4(std::uint8_t b) {
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(b << 4)) >> 4;
}

float binary_similarity(std::optional<std::span<const std::uint64_t>> q,
                        std::span<const std::uint64_t> node) {
  if (!q) return 0.0f;
  std::size_t w = std::min(q->size(), node.size());
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < w; ++i)
    h += static_cast<std::uint64_t>(std::popcount((*q)[i] ^ node[i]));
  // The score falls linearly with the share of differing bits: a one-word query with 16 bits
  // unlike the node gives 1 - 16/64 = 0.75.
  return 1.0f - static_cast<float>(h) / static_cast<float>(64 * q->size());
}

float packed_similarity(std::optional<PackedQuery> q, std::span<const std::uint8_t> node) {
  if (!q) return 0.0f;
  std::size_t n = std::min(q->codes.size(), node.size());
  std::int64_t d = 0;
  for (std::size_t i = 0; i < n; ++i)
    d += hi4(q->codes[i]) * hi4(node[i]) + lo4(q->codes[i]) * lo4(node[i]);
  return q->factor * static_cast<float>(d) / 49.0f;
}

// Pairs query and decoded code positions as blocks of 8, then the shorter tail.
template <class F>
void sq8_pairs(std::size_t nq, std::size_t nc, F f) {
  // With equal lengths each position is visited once: 19 and 19 give two blocks, positions 0 to
  // 15, then a tail of 3 from position 16.
  std::size_t blocks = std::min(nq / 8, nc / 8);
  for (std::size_t i = 0; i < 8 * blocks; ++i) f(i, i);
  std::size_t t = std::min(nq % 8, nc % 8);
  for (std::size_t j = 0; j < t; ++j) f(8 * (nq / 8) + j, 8 * (nc / 8) + j);
}

float sq8_score(std::span<const float> q, std::span<const std::int8_t> codes, float scale,
                DistanceMetric metric) {
  // Code 127 decodes to about scale itself, and code 0 to 0.
  float f = scale / 127.0f;
  if (metric == DistanceMetric::Euclidean) {
    float s = 0.0f;
    sq8_pairs(q.size(), codes.size(), [&](std::size_t i, std::size_t j) {
      float d = q[i] - static_cast<float>(codes[j]) * f;
      s += d * d;
    });
    return -s;
  }
  float dt = 0.0f, nq = 0.0f, nv = 0.0f;
  sq8_pairs(q.size(), codes.size(), [&](std::size_t i, std::size_t j) {
    float v = static_cast<float>(codes[j]) * f;
    dt += q[i] * v;
    nq += q[i] * q[i];
    nv += v * v;
  });
  if (nq <= kEpsilon || nv <= kEpsilon) return 0.0f;
  return dt / (std::sqrt(nq) * std::sqrt(nv));
}

float float_cosine(std::span<const float> q, bool norm_known, float norm,
                   std::span<const float> v) {
  if (q.empty() || q.size() != v.size()) return 0.0f;
  const auto& k = kernels();
  if (!norm_known) {
    // dot_norm reports the squared norm of its second argument, so passing the query twice yields
    // its own: (3, 4) gives 25, hence norm 5. A caller's norm must likewise be the root, not the
    // square.
    norm = std::sqrt(k.dot_norm(q.data(), q.data(), q.size()).norm_b_sq);
  }
  if (norm < kEpsilon) return 0.0f;
  DotNorm dn = k.dot_norm(q.data(), v.data(), q.size());
  float nb = std::sqrt(dn.norm_b_sq);
  if (nb < kEpsilon) return 0.0f;
  return dn.dot / (norm * nb);
}

}  // namespace

float calculate_similarity(std::span<const float> query, bool query_norm_known, float query_norm,
                           std::optional<std::span<const std::uint64_t>> query_binary,
                           std::optional<PackedQuery> query_packed,
                           const VectorRepresentations& node, DistanceMetric metric) {
  switch (vec::kind(node)) {
    case VecKind::Binary:
      return binary_similarity(query_binary, vec::binary_words(node));
    case VecKind::Turbo:
      return packed_similarity(query_packed, vec::turbo_bytes(node));
    case VecKind::Sq8:
      if (metric == DistanceMetric::SparseDot) return 0.0f;
      // Keyword is folded into Cosine here, since sq8_score only tells Euclidean from the rest.
      return sq8_score(
          query, vec::sq8_codes(node), vec::sq8_scale(node),
          metric == DistanceMetric::Euclidean ? DistanceMetric::Euclidean : DistanceMetric::Cosine);
    case VecKind::Full:
    case VecKind::MmapFull: {
      auto view = vec::f32_view(node);
      if (!view) return 0.0f;
      return similarity_f32(query, query_norm_known, query_norm, *view,
                            vec::kind(node) == VecKind::MmapFull, metric);
    }
    case VecKind::None:
      return 0.0f;
  }
  return 0.0f;
}

float similarity_f32(std::span<const float> query, bool query_norm_known, float query_norm,
                     std::span<const float> v, bool mapped, DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return float_cosine(query, query_norm_known, query_norm, v);
    case DistanceMetric::Euclidean:
      return -l2sq(query, v);
    case DistanceMetric::SparseDot:
      return 0.0f;
    case DistanceMetric::Keyword:
      // Under Keyword a float vector is scored only when mapped; an in-memory one gives 0.
      return mapped ? float_cosine(query, query_norm_known, query_norm, v) : 0.0f;
  }
  return 0.0f;
}

std::pair<float, float> cached_norms(std::span<const float> v) {
  if (v.empty()) return {0.0f, 0.0f};
  float x = std::sqrt(kernels().dot(v.data(), v.data(), v.size()));
  // The guard keeps the inverse finite for near-zero vectors; (3, 4) yields {0.2, 25}.
  if (x > kEpsilon) return {1.0f / x, x * x};
  return {0.0f, 0.0f};
}

std::pair<float, float> cached_norms_for_metric(DistanceMetric metric,
                                                const VectorRepresentations& vector) {
  if (metric != DistanceMetric::Cosine && metric != DistanceMetric::Euclidean) return {0.0f, 0.0f};
  auto view = vec::f32_view(vector);
  if (!view) return {0.0f, 0.0f};
  return cached_norms(*view);
}

}  // namespace zuruver::index
