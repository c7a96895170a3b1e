// The types every step of hybrid memory search shares: the request with its options, the hit,
// and the explanation and fusion reports attached to hits and searches.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/field_value.h"
#include "core/types.h"
#include "core/vector.h"
#include "memory/record.h"

namespace zuruver::search {

using memory::MemoryRecord;
using memory::SparseVector;
using Filters = std::map<std::string, Value>;

struct ValidWindow {
  u64 from_ms = 0;
  u64 to_ms = 0;
  bool operator==(const ValidWindow&) const = default;
};

struct SearchProfileConfig {
  SearchProfileMode mode = SearchProfileMode::Hybrid;
  std::optional<u64> rrf_k;
  std::optional<u64> candidate_k;
  bool operator==(const SearchProfileConfig&) const = default;
};

// "SearchProfileConfig { mode: Hybrid, rrf_k: Some(60), candidate_k: None }".
std::string profile_debug_string(const SearchProfileConfig& p);

struct GroupBy {
  std::string field;
  u64 group_size = 1;
  bool operator==(const GroupBy&) const = default;
};

struct ScoreRange {
  std::optional<float> min_score;
  std::optional<float> max_score;
  bool operator==(const ScoreRange&) const = default;
};

struct MmrOptions {
  float lambda = 0.5f;
  std::optional<u64> fetch_k;
  bool operator==(const MmrOptions&) const = default;
};

struct MemorySearchRequest {
  std::string ns;
  std::vector<float> query_vector;  // empty: no dense part
  std::optional<SparseVector> query_sparse;
  Filters filters;  // equality filters
  std::optional<std::string> text_query;
  std::optional<GroupBy> group_by;
  std::optional<std::string> cursor;
  u64 top_k = 10;
  DistanceMetric distance_metric = DistanceMetric::Cosine;
  bool explain = false;
  bool exclude_superseded = false;
  bool include_quarantined = false;
  std::optional<float> min_confidence;
  std::optional<u64> as_of_ms;
  std::optional<ValidWindow> valid_window;
  std::optional<ScoreRange> range;
  std::optional<MmrOptions> mmr;
  std::optional<SearchProfileConfig> search_profile;
};

struct Bm25TermContribution {
  std::string token;
  u32 tf = 0;
  u64 df = 0;
  u32 doc_len = 0;
  float contribution = 0.0f;
  bool operator==(const Bm25TermContribution&) const = default;
};

struct SearchExplanationHit {
  std::string identity;  // namespace, NUL, key
  std::optional<std::string> snippet;
  std::vector<std::string> matched_tokens;
  std::vector<std::string> matched_phrases;
  std::vector<Bm25TermContribution> bm25_terms;
  float score = 0.0f;
  std::optional<u64> rrf_text_rank;    // 1-based
  std::optional<u64> rrf_vector_rank;  // 1-based
  bool operator==(const SearchExplanationHit&) const = default;
};

struct MemorySearchHit {
  MemoryRecord record;
  std::optional<SearchExplanationHit> explanation;
  float score = 0.0f;
};

using HitList = std::vector<MemorySearchHit>;

struct FusionReport {
  u64 text_candidates = 0;
  u64 vector_candidates = 0;
  u64 fused_candidates = 0;
  float rrf_k = 0.0f;
  bool operator==(const FusionReport&) const = default;
};

struct SearchExplanation {
  std::string route;  // "hybrid", "text-only", "sparse-only", "vector-only", "empty"
  std::vector<SearchExplanationHit> hits;
  std::optional<FusionReport> fusion_report;
};

// (namespace, key), compared as namespace bytes then key bytes.
using RecordIdentity = std::pair<std::string, std::string>;

struct EntityBoost {
  std::map<RecordIdentity, std::string> links;  // -> cluster name
  float weight = 0.0f;

  const std::string* cluster_of(const std::string& ns, const std::string& key) const;
};

struct EntityBoostProvenance {
  std::string cluster;
  std::vector<std::string> members;  // namespace, NUL, key of the other members
  float score_before_boost = 0.0f;
  float boost = 0.0f;
  bool operator==(const EntityBoostProvenance&) const = default;
};

using EntityBoostReport = std::map<RecordIdentity, EntityBoostProvenance>;

// Equality filters: every name present in the metadata with an equal value.
bool matches_memory_filters(const memory::Metadata& metadata, const Filters& filters);

// The namespace, one NUL byte, the key.
std::string record_identity_text(std::string_view ns, std::string_view key);

}  // namespace zuruver::search
