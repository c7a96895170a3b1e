// Search explanations: why one hit ranked where it did (BM25 terms, phrases, snippet, ranks in
// the generator lists), and what a whole search did (route, fusion counts, explained hits).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "index/cp_index.h"
#include "search/host.h"

namespace zuruver::search {

// The query parts a search runs, after the profile mode removed what it excludes.
struct QueryParts {
  std::optional<std::string> text;  // trimmed, non-empty
  bool vector = false;
  bool sparse = false;
  float rrf_k = 60.0f;
};
QueryParts query_parts(const MemorySearchRequest& request);

// A caller-chosen candidate count never grows past this (it drives every generator and the
// index); the fetch-again target stops here too.
inline constexpr u64 kCandidateCap = 10'000;

// Per-generator candidate count of a fused route for target t: max(t, candidate_k) with the
// profile's candidate_k capped at kCandidateCap, else max(t, min(max(4t, 32), 256)).
u64 fused_candidate_count(u64 t, const std::optional<SearchProfileConfig>& profile);

namespace debug {

using RankMap = std::map<RecordIdentity, u64>;

// (namespace, key) -> 1-based position.
RankMap rank_map(const HitList& hits);

Result<SearchExplanationHit> explain_hit(SearchHost& host, const std::optional<std::string>& text,
                                         const MemorySearchHit& hit, const RankMap* text_ranks,
                                         const RankMap* vector_ranks);

}  // namespace debug

// Runs the generators and the fusion of the request as a page would, without post-filters,
// shaping, cursor or counters, and explains every fused hit.
Result<SearchExplanation> explain_memory_search(SearchHost& host,
                                                const MemorySearchRequest& request);

}  // namespace zuruver::search
