#include "search/explain.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "memory/index_state.h"
#include "memory/unicode.h"
#include "search/dense.h"
#include "search/fusion.h"
#include "search/lexical.h"
#include "search/snippet.h"
#include "search/sparse.h"

namespace zuruver::search {

namespace {
std::string trimmed_text(std::string_view s) {
  std::size_t a = 0, b = 0;
  bool seen = false;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t at = pos;
    char32_t c = memory::next_utf8(s, pos);
    if (memory::is_white_space(c)) continue;
    if (!seen) a = at;
    seen = true;
    b = pos;
  }
  return seen ? std::string(s.substr(a, b - a)) : std::string();
}
}  // namespace

QueryParts query_parts(const MemorySearchRequest& request) {
  QueryParts parts;
  SearchProfileMode mode = SearchProfileMode::Hybrid;
  if (request.search_profile) {
    mode = request.search_profile->mode;
    if (request.search_profile->rrf_k) {
      parts.rrf_k = static_cast<float>(*request.search_profile->rrf_k);
    }
  }
  if (request.text_query) {
    std::string t = trimmed_text(*request.text_query);
    if (!t.empty()) parts.text = std::move(t);
  }
  parts.vector = !request.query_vector.empty();
  parts.sparse = request.query_sparse && !request.query_sparse->empty();
  if (mode == SearchProfileMode::Keyword) {
    parts.vector = false;
    parts.sparse = false;
  } else if (mode == SearchProfileMode::Vector) {
    parts.text.reset();
  }
  return parts;
}

u64 fused_candidate_count(u64 t, const std::optional<SearchProfileConfig>& profile) {
  if (profile && profile->candidate_k) {
    return std::max(t, std::min(*profile->candidate_k, kCandidateCap));
  }
  if (t > ~u64{0} / 4) return t;
  return std::max(t, std::min<u64>(std::max<u64>(4 * t, 32), 256));
}

namespace debug {

RankMap rank_map(const HitList& hits) {
  RankMap out;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    out.emplace(RecordIdentity{hits[i].record.ns, hits[i].record.key}, i + 1);
  }
  return out;
}

Result<SearchExplanationHit> explain_hit(SearchHost& host, const std::optional<std::string>& text,
                                         const MemorySearchHit& hit, const RankMap* text_ranks,
                                         const RankMap* vector_ranks) {
  const MemoryRecord& r = hit.record;
  SearchExplanationHit out;
  out.identity = record_identity_text(r.ns, r.key);
  out.score = hit.score;
  if (text) {
    memory::IndexStore& store = host.index_store();
    // The same plan the lexical generator scores with, so the explanation matches the ranking.
    memory::TextQueryPlan plan = lexical_query_plan(*text);
    auto read_posting =
        [&](const std::string& token) -> Result<std::optional<memory::TextPosting>> {
      auto bytes = ZR_TRY(
          store.get(storage::BackendPartition::TextIndex, memory::posting_key(r.ns, token, r.key)));
      if (!bytes) return std::optional<memory::TextPosting>{};
      return std::optional<memory::TextPosting>(ZR_TRY(memory::decode_posting(*bytes, r.ns, r.key)));
    };
    if (!plan.terms.empty()) {
      auto ns_stats = ZR_TRY(memory::load_text_namespace_stats(store, r.ns));
      auto doc = ZR_TRY(memory::load_text_doc_stats(store, r.ns, r.key));
      if (ns_stats && doc && ns_stats->doc_count != 0) {
        const float n = static_cast<float>(ns_stats->doc_count);
        const float avgdl =
            ns_stats->total_doc_len == 0 ? 1.0f : static_cast<float>(ns_stats->total_doc_len) / n;
        const float dl = static_cast<float>(doc->doc_len);
        for (const std::string& token : plan.terms) {
          auto term = ZR_TRY(memory::load_text_term_stats(store, r.ns, token));
          if (!term) continue;
          auto posting = ZR_TRY(read_posting(token));
          if (!posting) continue;
          const float tf = static_cast<float>(posting->tf);
          const float idf = bm25_idf(n, static_cast<float>(term->df));
          out.bm25_terms.push_back(Bm25TermContribution{token, posting->tf, term->df, doc->doc_len,
                                                        bm25_contribution(idf, tf, dl, avgdl)});
          out.matched_tokens.push_back(token);
        }
      }
    }
    if (!plan.phrases.empty()) {
      PositionsMap positions;
      for (const std::string& token : plan.terms) {
        auto posting = ZR_TRY(read_posting(token));
        if (posting) positions.emplace(token, std::move(posting->positions));
      }
      for (const auto& phrase : plan.phrases) {
        if (!text_positions_match_phrase(positions, phrase)) continue;
        std::string joined;
        for (const auto& w : phrase) {
          if (!joined.empty()) joined.push_back(' ');
          joined += w;
        }
        out.matched_phrases.push_back(std::move(joined));
      }
    }
    out.snippet = generate_snippet_with_highlighting(r.payload, *text, false);
  }
  RecordIdentity id{r.ns, r.key};
  if (text_ranks) {
    if (auto it = text_ranks->find(id); it != text_ranks->end()) out.rrf_text_rank = it->second;
  }
  if (vector_ranks) {
    if (auto it = vector_ranks->find(id); it != vector_ranks->end()) {
      out.rrf_vector_rank = it->second;
    }
  }
  return out;
}

}  // namespace debug

namespace {
Result<SearchExplanation> explain_inner(SearchHost& host, const MemorySearchRequest& request) {
  ZR_TRY(memory::validate_namespace(request.ns));
  ZR_TRY(memory::validate_metadata(request.filters));
  QueryParts parts = query_parts(request);
  SearchExplanation out;
  out.route = "empty";
  const u64 k = request.top_k;
  if (k == 0) return out;
  const u64 n = fused_candidate_count(k, request.search_profile);
  const int count = (parts.text ? 1 : 0) + (parts.vector ? 1 : 0) + (parts.sparse ? 1 : 0);
  const u64 each = count >= 2 ? n : k;

  std::optional<HitList> text_list, vector_list, sparse_list;
  FilterCandidates filter_ids;  // read once for both generators
  if (parts.text) {
    text_list = ZR_TRY(lexical_search(host, request.ns, *parts.text, request.filters, each,
                                      DocStatsRead::Auto, &filter_ids));
  }
  if (parts.vector) {
    vector_list =
        ZR_TRY(vector_memory_search(host, request.ns, request.query_vector, request.filters, each,
                                    request.distance_metric, std::nullopt, &filter_ids));
  }
  if (parts.sparse) {
    sparse_list = ZR_TRY(
        sparse_memory_search(host, request.ns, *request.query_sparse, request.filters, each));
  }
  std::optional<debug::RankMap> text_ranks, vector_ranks;
  if (text_list) text_ranks = debug::rank_map(*text_list);
  if (vector_list) vector_ranks = debug::rank_map(*vector_list);

  HitList hits;
  if (count >= 2) {
    out.route = "hybrid";
    if (text_list && vector_list && !sparse_list) {
      auto [fused, report] =
          fusion::fuse_rrf_with_report(std::move(*text_list), std::move(*vector_list), parts.rrf_k);
      hits = std::move(fused);
      out.fusion_report = report;
    } else {
      std::vector<HitList> lists;
      for (auto* l : {&text_list, &vector_list, &sparse_list}) {
        if (*l) lists.push_back(std::move(**l));
      }
      hits = fusion::fuse_rrf_many(std::move(lists), parts.rrf_k);
    }
  } else if (text_list) {
    out.route = "text-only";
    hits = std::move(*text_list);
  } else if (vector_list) {
    out.route = "vector-only";
    hits = std::move(*vector_list);
  } else if (sparse_list) {
    out.route = "sparse-only";
    hits = std::move(*sparse_list);
  }
  if (hits.size() > k) hits.resize(k);
  for (const auto& h : hits) {
    out.hits.push_back(
        ZR_TRY(debug::explain_hit(host, parts.text, h, text_ranks ? &*text_ranks : nullptr,
                                  vector_ranks ? &*vector_ranks : nullptr)));
  }
  return out;
}
}  // namespace

Result<SearchExplanation> explain_memory_search(SearchHost& host,
                                                const MemorySearchRequest& request) {
  auto r = explain_inner(host, request);
  if (!r) {
    static spdlog::logger& log = log::logger("zuruver::sdk::search::explain");
    log.error("explain_memory_search failed: error={}", r.error().to_string());
  }
  return r;
}

}  // namespace zuruver::search
