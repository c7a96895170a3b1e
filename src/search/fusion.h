// Reciprocal-rank fusion of candidate lists, the optional entity-cluster boost, and the final
// hit order that every hit list of the search uses.
#pragma once

#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "search/types.h"

namespace zuruver::search::fusion {

using FusionMap = std::map<RecordIdentity, MemorySearchHit>;

// The contribution of 0-based position i: 1 / ((k + i) + 1), in f32 and in this order, so every
// machine ranks alike. For k >= 0 it never grows with i.
inline float rrf_contribution(float k, std::size_t i) {
  return 1.0f / ((k + static_cast<float>(i)) + 1.0f);
}

// Adds rrf_contribution(k, i) for the hit at 0-based position i. A record already in the map keeps
// its earlier copy; a new one enters without explanation. The list is consumed.
void apply_rrf_contributions(FusionMap& map, HitList list, float k);

// Text then vector list. Only the first `keep` fused hits are returned (the report counts
// them all).
std::tuple<HitList, FusionReport, EntityBoostReport> fuse_rrf_impl(HitList text_list,
                                                                   HitList vector_list,
                                                                   const EntityBoost* boost,
                                                                   float k, u64 keep = ~u64{0});
// Lists applied in the given order.
std::pair<HitList, EntityBoostReport> fuse_rrf_many_impl(std::vector<HitList> lists,
                                                         const EntityBoost* boost, float k);
std::pair<HitList, FusionReport> fuse_rrf_with_report(HitList text_list, HitList vector_list,
                                                      float k);
HitList fuse_rrf_many(std::vector<HitList> lists, float k);

// Lifts every member of a cluster of n >= 2 hits by weight * (n - 1) / (k + 1); scores change
// in place, the order does not.
EntityBoostReport apply_entity_boost(HitList& hits, const EntityBoost* boost, float k);

// Score descending, then record key ascending bytewise, then node id ascending; stable. A NaN
// score sorts after every number (so the order stays a strict weak order).
bool hit_before(const MemorySearchHit& a, const MemorySearchHit& b);
void sort_hits(HitList& hits);

// Score descending only; NaN after every number. Inline: candidate orderings call it per step.
inline bool score_before(float a, float b) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return !an && bn;
  return a > b;
}

}  // namespace zuruver::search::fusion
