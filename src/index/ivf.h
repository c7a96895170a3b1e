// IVF index: k-means lists over the indexed float vectors; a search scores the query against
// the centroids and visits only the lists of the nearest ones. Immutable once built; the graph
// index keeps one behind a mutex and rebuilds it when its node count changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/cp_index.h"

namespace zuruver::index {

struct IvfParams {
  std::uint64_t n_lists = 0;
  std::uint64_t n_probe = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
};

struct IvfEntry {
  NodeId id = 0;
  std::vector<std::uint64_t> bitset;
  std::vector<float> vector;
};

class IvfIndex {
 public:
  // Never fails; nodes without a float vector are left out. Deterministic for a given node order.
  static IvfIndex build(const CPIndex& index, IvfParams params);
  // Builds from entries directly (entries in the order given).
  static IvfIndex build_from_entries(std::vector<IvfEntry> entries, IvfParams params);

  ScoredIds search(std::span<const float> query, std::uint64_t k,
                   std::span<const std::uint64_t> filter) const;

  std::vector<std::uint8_t> serialize_to_bytes() const;
  // None when the bytes are not a complete byte form; trailing bytes are ignored.
  static std::optional<IvfIndex> deserialize_from_bytes(std::span<const std::uint8_t> bytes);

  // Moves each list's vectors into one contiguous block, so a probe streams through memory
  // instead of chasing one allocation per entry; entries' own vectors are then empty (read
  // them with vector_of). Called by the builders and the reader; an index assembled by hand
  // works unpacked.
  void pack();
  // The vector of entry j of list l (from the packed block once packed).
  std::span<const float> vector_of(std::size_t l, std::size_t j) const;

  std::vector<std::vector<float>> centroids;
  std::vector<std::vector<IvfEntry>> lists;
  IvfParams params;

 private:
  // Per list: the entries' vectors back to back, each `packed_dim_` floats; empty for a list
  // with an entry of another length.
  std::vector<std::vector<float>> packed_;
  std::size_t packed_dim_ = 0;
};

}  // namespace zuruver::index
