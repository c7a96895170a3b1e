// Helpers shared by the index tests.
#pragma once

#include <random>
#include <vector>

#include "index/cp_index.h"

namespace zuruver::index::testing {

inline FilterBitset bits(std::vector<std::uint64_t> w) { return vec::make_bitset(std::move(w)); }
inline FilterBitset all() { return vec::all_bitset(); }
inline VectorRepresentations full(std::vector<float> v) { return vec::make_full(std::move(v)); }

// Clustered Gaussian data, deterministic for a seed.
inline std::vector<std::vector<float>> clustered(std::size_t n, std::size_t d, unsigned seed,
                                                 std::size_t clusters = 32) {
  // The order of draws fixes the data: all centers first, then for each point its cluster and its
  // noise. An added or moved draw changes the later values for the same seed.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centers(clusters, std::vector<float>(d));
  for (auto& c : centers)
    for (auto& x : c) x = g(rng) * 3.0f;
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (std::size_t i = 0; i < n; ++i) {
    // clusters must be at least 1, as it is the divisor here.
    const auto& c = centers[rng() % clusters];
    for (std::size_t j = 0; j < d; ++j) out[i][j] = c[j] + g(rng);
  }
  return out;
}

// Only the metric is set; tests adjust other fields, such as flat_threshold, on the returned copy.
inline HnswConfig config(DistanceMetric m = DistanceMetric::Cosine) {
  HnswConfig c;
  c.distance_metric = m;
  return c;
}

}  // namespace zuruver::index::testing
