// Result shaping of a search page, applied in this order: score range, MMR diversification,
// grouping. Options arrive validated; no step changes a hit's score or record.
#pragma once

#include "search/types.h"

namespace zuruver::search {

// The largest MMR pool, and so the largest top_k MMR accepts.
inline constexpr u64 kMmrPoolCap = 16384;

// Keeps hits with min_score <= score <= max_score (bounds given); NaN fails any bound.
HitList apply_score_range(HitList hits, const ScoreRange& range);
// Picks at most k hits greedily by lambda * relevance - (1 - lambda) * similarity to the hits
// already picked (cosine of the records' dense vectors); returns them in pick order.
HitList apply_mmr(HitList candidates, const MmrOptions& mmr, u64 k);
// Keeps at most group_size hits per value of the metadata field (its diagnostic text; records
// without it form one group), at most k hits in all, in input order.
HitList apply_group_by(HitList hits, const GroupBy& group, u64 k);

// Cosine of two f32 vectors of equal length; 0 when a norm is below 2^-23.
float mmr_cosine(std::span<const float> a, std::span<const float> b);

}  // namespace zuruver::search
