// The lexical candidate generator (BM25 over the text-index partition, k1 = 1.2, b = 0.75) and
// the phrase matcher it shares with explanations and the query language's text filter.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/text_index.h"
#include "search/host.h"

namespace zuruver::search {

using PositionsMap = std::map<std::string, std::vector<u32>>;

// The query as the index sees it: each white-space word split into index tokens, quoted parts
// kept as phrases of consecutive tokens. ("hello, world" must find what "hello world" finds:
// payloads are indexed as alphanumeric runs.)
memory::TextQueryPlan lexical_query_plan(std::string_view query);

// The list stored under exactly `word`, or null.
const std::vector<u32>* find_positions(const PositionsMap& positions, std::string_view word);
// True when the words of `phrase` occur at consecutive positions (p + i saturates at 2^32 - 1).
bool text_positions_match_phrase(const PositionsMap& positions,
                                 const std::vector<std::string>& phrase);

// BM25 contribution of one posting, evaluated in f32 in a fixed order.
float bm25_idf(float n, float df);
float bm25_contribution(float idf, float tf, float dl, float avgdl);

// How the candidates' document lengths are read: one point read each, or one scan of the
// namespace's document statistics merged with the candidates in key order. Auto scans once
// the candidates are at least 1 / kDocStatsScanRatio of the namespace's documents.
enum class DocStatsRead { Auto, Point, Scan };
inline constexpr u64 kDocStatsScanRatio = 2;
bool doc_stats_by_scan(u64 candidates, u64 doc_count);

// Filters holding fewer than 1 / kFilterCandidateRatio of the namespace's documents restrict the
// search to their payload-index entries: no posting or record outside them is scored or read.
inline constexpr u64 kFilterCandidateRatio = 10;

// Records of `ns` holding query words, best first (final hit order), at most `limit`.
// Records must contain every quoted phrase, be live and unexpired, and pass `filters`. The
// filters' candidates are read through `shared` when given (the request's other generators
// read them there too).
Result<HitList> lexical_search(SearchHost& host, std::string_view ns, std::string_view text_query,
                               const Filters& filters, u64 limit,
                               DocStatsRead doc_read = DocStatsRead::Auto,
                               FilterCandidates* shared = nullptr);

}  // namespace zuruver::search
