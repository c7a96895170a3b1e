// ScannIndex: the 8-bit quantized alternative index. Each dimension keeps the smallest and
// largest value seen; a vector is stored as one byte per dimension between those bounds. A
// search scores every code approximately, then re-scores the best candidates from the decoded
// codes. Built on demand by the graph index from its nodes; never saved.
//
// Thread-safety: every method may be called concurrently. add() holds the bounds only while it
// widens them and encodes; search() holds the entries and the bounds for its whole run.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.h"
#include "index/cp_index.h"

namespace zuruver::index {

// One added vector. Codes and bitset words live in the index's flat arrays (one allocation
// for all entries, not two per entry).
struct ScannEntry {
  NodeId id = 0;
  std::uint64_t storage_offset = 0;
  std::uint64_t code_off = 0;  // first code in codes_
  float norm_sq = 0.0f;        // of the vector as added
  std::uint32_t code_count = 0;
  std::uint32_t bits_off = 0;  // first word in bits_
  std::uint32_t bits_count = 0;
};

class ScannIndex {
 public:
  ScannIndex(std::uint64_t rerank_factor, DistanceMetric metric)
      : rerank_factor_(rerank_factor), metric_(metric) {}
  ScannIndex(const ScannIndex&) = delete;
  ScannIndex& operator=(const ScannIndex&) = delete;

  // Only Full vectors (Validation on "vec_data"); a vector of another length than the first
  // one is refused and changes nothing. An id added twice has two entries.
  Status add(NodeId id, FilterBitset bitset, VectorRepresentations vector,
             std::uint64_t storage_offset);
  // Widens the bounds by `v` as add() does, adding no entry. Codes are never re-encoded when
  // the bounds widen later, so a builder that has all vectors at hand widens by every one of
  // them first: then no code is relative to bounds narrower than the final ones.
  void extend_bounds(std::span<const float> v);
  // One code per dimension (the shortest of the three lengths): 128 for a flat dimension, else
  // the position between the bounds scaled to 0..255, halves away from zero, clamped.
  static std::vector<std::uint8_t> quantize(std::span<const float> v, std::span<const float> lo,
                                            std::span<const float> hi);
  // Best first, at most k. Never fails.
  ScoredIds search(std::span<const float> query, const FilterBitset& filter, std::uint64_t k) const;

  std::size_t size() const;
  std::uint64_t rerank_factor() const { return rerank_factor_; }
  // Bytes held by the entries (codes, bitsets, bookkeeping).
  std::uint64_t memory_bytes() const;

 private:
  mutable std::mutex min_mu_, max_mu_, dim_mu_, init_mu_, entries_mu_;
  bool bounds_initialized_ = false;  // init_mu_
  std::vector<ScannEntry> entries_;  // entries_mu_
  std::vector<std::uint8_t> codes_;  // entries_mu_
  std::vector<std::uint64_t> bits_;  // entries_mu_
  std::vector<float> min_bound_;     // min_mu_
  std::vector<float> max_bound_;     // max_mu_
  std::size_t dim_ = 0;              // dim_mu_
  const std::uint64_t rerank_factor_;
  const DistanceMetric metric_;
};

}  // namespace zuruver::index
