// Scoring a float query against a node vector held in any storage form. Scores are similarities:
// higher is better; Euclidean scores are negated squared distances.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "index/internal/vector_compat.h"

namespace zuruver::index {

struct PackedQuery {
  std::span<const std::uint8_t> codes;
  float factor = 0.0f;
};

// Never fails. Binary and packed node forms need the matching query form (else 0).
float calculate_similarity(std::span<const float> query, bool query_norm_known, float query_norm,
                           std::optional<std::span<const std::uint64_t>> query_binary,
                           std::optional<PackedQuery> query_packed,
                           const VectorRepresentations& node_vector, DistanceMetric metric);

// Shorthand for the callers that have only the float query.
inline float calculate_similarity(std::span<const float> query, const VectorRepresentations& node,
                                  DistanceMetric metric) {
  return calculate_similarity(query, false, 0.0f, std::nullopt, std::nullopt, node, metric);
}

// The float-vector row of calculate_similarity (`mapped`: the node is an MmapFull view).
float similarity_f32(std::span<const float> query, bool query_norm_known, float query_norm,
                     std::span<const float> v, bool mapped, DistanceMetric metric);

// Cached (inv_norm, norm_sq) of a vector for a metric: both 0 unless the metric is Cosine or
// Euclidean and the vector has a non-empty float view with a norm above epsilon.
std::pair<float, float> cached_norms_for_metric(DistanceMetric metric,
                                                const VectorRepresentations& vector);
std::pair<float, float> cached_norms(std::span<const float> v);

}  // namespace zuruver::index
