// 8-bit codes of the vectors of a kept filter answer. A filtered scan reads every candidate's
// stored floats, which is memory-bound; the codes take a quarter of the bytes, sit side by side,
// and bound each candidate's exact score closely enough that only about one in a hundred has to
// be scored from its floats. The bounds are proven, not estimated: what the codes rule out
// scores below what they keep, so the exactly scored rest gives the same hits as a full scan.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/types.h"
#include "core/vector.h"

namespace zuruver::search {

class CandidateCodes {
 public:
  // Room for n vectors of `dim` floats, none coded yet.
  CandidateCodes(std::size_t n, u32 dim);
  ~CandidateCodes();
  CandidateCodes(const CandidateCodes&) = delete;
  CandidateCodes& operator=(const CandidateCodes&) = delete;
  // Whether codes of n vectors of `dim` floats fit beside all the codes alive: their bytes are
  // bounded (about 128 MiB) whatever the length of the vectors.
  static bool room_for(std::size_t n, u32 dim);
  std::size_t size() const { return norm_.size(); }
  u32 dim() const { return dim_; }
  // Codes vector i. One of another length, or one whose values the codes cannot bound
  // (non-finite, all zero, extreme magnitudes), stays uncoded: it is always scored exactly.
  // Threads may set distinct vectors at once.
  void set(std::size_t i, std::span<const float> v);
  bool coded(std::size_t i) const { return step_per_norm_[i] > 0.0f; }
  std::size_t bytes() const;

 private:
  friend struct CodeScan;
  friend std::optional<struct CodeSelection> select_by_codes(const CandidateCodes&,
                                                             std::span<const float>, DistanceMetric,
                                                             u64);
  u32 dim_;
  // Vector v is step * codes + e. Kept divided by |v|, which is what a cosine bound needs.
  std::vector<i8> codes_;              // dim_ per vector, then slack a kernel may read past
  std::vector<float> step_per_norm_;   // step / |v|; 0: uncoded
  std::vector<float> error_per_norm_;  // |e| / |v|, rounded up
  std::vector<float> norm_;            // |v|
};

// What the codes keep of a query's candidates: their positions (ascending) with the upper bound
// of each one's exact score, and a floor that every other candidate's exact score lies below
// while at least `head` kept ones reach it.
struct CodeSelection {
  std::vector<u32> positions;
  std::vector<float> bounds;  // bounds[i] of positions[i]; +infinity for an uncoded vector
  float floor = 0.0f;
};

// The selection of the candidates that can score among the best `head` under VectorScorer's
// scores of `query` by `metric`; none when the codes cannot bound this query's scores (metric,
// length, norm) or would keep too many to pay.
std::optional<CodeSelection> select_by_codes(const CandidateCodes& codes,
                                             std::span<const float> query, DistanceMetric metric,
                                             u64 head);

}  // namespace zuruver::search
