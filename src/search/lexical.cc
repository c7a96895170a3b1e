#include "search/lexical.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/codec.h"
#include "core/counters.h"
#include "memory/index_state.h"
#include "search/fusion.h"

namespace zuruver::search {

using memory::TextQueryPlan;

TextQueryPlan lexical_query_plan(std::string_view query) {
  TextQueryPlan raw = memory::query_plan(query);
  TextQueryPlan out;
  for (const auto& phrase : raw.phrases) {
    std::vector<std::string> tokens;
    for (const auto& word : phrase) {
      for (auto& t : memory::tokenize(word)) tokens.push_back(std::move(t));
    }
    if (tokens.empty()) continue;
    for (const auto& t : tokens) out.terms.insert(t);
    out.phrases.push_back(std::move(tokens));
  }
  for (const auto& word : raw.terms) {
    for (auto& t : memory::tokenize(word)) out.terms.insert(std::move(t));
  }
  return out;
}

const std::vector<u32>* find_positions(const PositionsMap& positions, std::string_view word) {
  auto it = positions.find(std::string(word));
  return it == positions.end() ? nullptr : &it->second;
}

bool text_positions_match_phrase(const PositionsMap& positions,
                                 const std::vector<std::string>& phrase) {
  if (phrase.empty()) return true;
  const std::vector<u32>* first = find_positions(positions, phrase[0]);
  if (first == nullptr) return false;
  if (phrase.size() == 1) return !first->empty();
  constexpr u32 kMax = std::numeric_limits<u32>::max();
  for (u32 p : *first) {
    bool ok = true;
    for (std::size_t i = 1; i < phrase.size() && ok; ++i) {
      const std::vector<u32>* next = find_positions(positions, phrase[i]);
      if (next == nullptr) {
        ok = false;
        break;
      }
      u64 want64 = static_cast<u64>(p) + i;
      u32 want = want64 > kMax ? kMax : static_cast<u32>(want64);
      bool found = false;
      for (u32 q : *next) {
        if (q == want) {
          found = true;
          break;
        }
      }
      ok = found;
    }
    if (ok) return true;
  }
  return false;
}

float bm25_idf(float n, float df) { return std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f); }

float bm25_contribution(float idf, float tf, float dl, float avgdl) {
  float norm = dl / avgdl;
  norm = norm * 0.75f;
  norm = norm + 0.25f;
  norm = norm * 1.2f;
  norm = tf + norm;
  float num = tf * 2.2f;
  return idf * (num / norm);
}

namespace {

struct PostingHead {
  NodeId node_id = 0;
  u32 tf = 0;
};

// Node id and term frequency of a posting without materialising its positions. False when the
// posting is too short for what it declares (the full decoder then reports it).
bool read_posting_head(std::string_view bytes, PostingHead& out) {
  Decoder dec(bytes);
  auto id = dec.get_u128();
  if (!id) return false;
  auto tf = dec.get_u32();
  if (!tf) return false;
  auto count = dec.get_u64();
  if (!count) return false;
  if (*count > dec.remaining() / 4) return false;
  out.node_id = *id;
  out.tf = *tf;
  return true;
}

}  // namespace

Result<HitList> lexical_search(SearchHost& host, std::string_view ns, std::string_view text_query,
                               const Filters& filters, u64 limit) {
  auto start = std::chrono::steady_clock::now();
  memory::IndexStore& store = host.index_store();

  auto state = memory::load_text_index_state(store);
  if (!state) return std::unexpected(Error::not_found("text_index_state", "bm25"));
  if (!state->has_value()) return std::unexpected(Error::not_found("text_index", "bm25"));
  if (!memory::text_index_state_is_current(**state)) {
    return std::unexpected(Error::validation(
        "text_index_schema",
        "text_query requires text_index schema v3; reopen writable or run rebuild_index"));
  }

  TextQueryPlan plan = lexical_query_plan(text_query);
  if (plan.terms.empty()) {
    metrics::core::TEXT_LEXICAL_QUERIES_TOTAL.add(1);
    return HitList{};
  }

  auto ns_stats = ZR_TRY(memory::load_text_namespace_stats(store, ns));
  if (!ns_stats || ns_stats->doc_count == 0) {
    metrics::core::LAST_TEXT_LEXICAL_QUERY_MS.record(metrics::elapsed_ms(start));
    metrics::core::TEXT_LEXICAL_QUERIES_TOTAL.add(1);
    return HitList{};
  }
  const float n = static_cast<float>(ns_stats->doc_count);
  const float avgdl =
      ns_stats->total_doc_len == 0 ? 1.0f : static_cast<float>(ns_stats->total_doc_len) / n;

  // Hashed by node: the candidates are ranked later by score and key, so their order here
  // does not matter, and each posting costs one probe instead of a tree walk.
  std::unordered_map<NodeId, float, NodeIdHash> scores;
  std::unordered_map<NodeId, PositionsMap, NodeIdHash> record_positions;
  std::unordered_map<NodeId, u32, NodeIdHash> doc_lengths;
  u64 postings_scored = 0;
  const bool need_positions = !plan.phrases.empty();

  for (const std::string& word : plan.terms) {
    auto term = ZR_TRY(memory::load_text_term_stats(store, ns, word));
    if (!term || term->df == 0) continue;
    const float idf = bm25_idf(n, static_cast<float>(term->df));
    const std::string prefix = memory::posting_prefix(ns, word);
    auto iter = ZR_TRY(host.scan_prefix_iter(storage::BackendPartition::TextIndex, prefix));
    while (auto item = iter->next()) {
      if (!*item) return std::unexpected(std::move(*item).error());
      const auto& [key, value] = **item;
      if (key.size() >= memory::kStatsHead.size() &&
          std::string_view(key).substr(0, memory::kStatsHead.size()) == memory::kStatsHead) {
        continue;
      }
      PostingHead head;
      memory::TextPosting full;
      if (need_positions || !read_posting_head(value, head)) {
        // The full decoder gives the positions, and the exact error of a damaged posting.
        auto posting = memory::decode_posting(value);
        if (!posting) {
          return std::unexpected(Error::search(
              ChainedError::msg("text_query found an unreadable posting; run rebuild_index: " +
                                posting.error().to_string())));
        }
        full = std::move(*posting);
        head.node_id = full.node_id;
        head.tf = full.tf;
      }
      if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
      std::string_view record_key = std::string_view(key).substr(prefix.size());
      if (!is_valid_utf8(record_key)) continue;

      u32 doc_len = 0;
      if (auto it = doc_lengths.find(head.node_id); it != doc_lengths.end()) {
        doc_len = it->second;
      } else {
        auto loaded = ZR_TRY(memory::load_text_doc_stats(store, ns, record_key));
        if (!loaded) return std::unexpected(Error::not_found("document_stats", "unknown"));
        if (loaded->node_id != head.node_id) {
          return std::unexpected(Error::search(
              ChainedError::msg("text_query found posting/doc stats mismatch; run rebuild_index")));
        }
        doc_len = loaded->doc_len;
        doc_lengths.emplace(head.node_id, doc_len);
      }
      float c =
          bm25_contribution(idf, static_cast<float>(head.tf), static_cast<float>(doc_len), avgdl);
      auto [sit, inserted] = scores.emplace(head.node_id, c);
      if (!inserted) sit->second += c;
      // Positions only serve the phrase check.
      if (need_positions) record_positions[head.node_id][word] = std::move(full.positions);
      ++postings_scored;
    }
  }

  std::vector<ScoredNode> candidates;
  candidates.reserve(scores.size());
  for (const auto& [id, score] : scores) {
    if (!plan.phrases.empty()) {
      auto pit = record_positions.find(id);
      if (pit == record_positions.end()) continue;
      bool all = true;
      for (const auto& phrase : plan.phrases) {
        if (!text_positions_match_phrase(pit->second, phrase)) {
          all = false;
          break;
        }
      }
      if (!all) continue;
    }
    candidates.emplace_back(id, score);
  }
  HitList hits = ZR_TRY(read_ranked_hits(host, std::move(candidates), ns, filters, limit));
  if (hits.size() >= 2) {
    std::vector<NodeId> order;
    order.reserve(hits.size());
    for (const auto& h : hits) order.push_back(h.record.node_id);
    host.record_co_access(order);
  }
  metrics::core::LAST_TEXT_LEXICAL_QUERY_MS.record(metrics::elapsed_ms(start));
  metrics::core::TEXT_LEXICAL_QUERIES_TOTAL.add(1);
  metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.add(postings_scored);
  return hits;
}

}  // namespace zuruver::search
