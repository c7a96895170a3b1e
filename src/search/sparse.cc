/*
 * Scores records by walking stored postings and joining them on record id. The prefix builder
 * names one dimension's postings, and the search scans that range for each query dimension in
 * turn, adding weight products into a map keyed by node id. Records are read only afterwards, when
 * the candidates go to the shared ranking step.
 */
#include "search/sparse.h"

#include <unordered_map>

#include "core/codec.h"
#include "memory/text_index.h"
#include "search/fusion.h"

namespace zuruver::search {

std::string sparse_dimension_prefix(std::string_view ns, u32 dimension) {
  std::string p("v1", 2);
  p.push_back('\0');
  p.append(ns);
  p.push_back('\0');
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((dimension >> (8 * i)) & 0xFF));
  p.push_back('\0');
  return p;
}

namespace {
Error sparse_decode_error(const Error& e) {
  // An error without a serializer code counts as Custom and keeps its own full text; other codes
  // use their fixed fault text. The code is carried into the new error.
  SerializerError code = e.serializer_code().value_or(SerializerError::Custom);
  std::string text = code == SerializerError::Custom
                         ? e.to_string()
                         : std::string(memory::serializer_fault_text(code));
  return Error(SerializerMsgError("sparse posting decode error: " + text, code));
}
}  // namespace

Result<HitList> sparse_memory_search(SearchHost& host, std::string_view ns,
                                     const SparseVector& query, const Filters& filters, u64 limit) {
  if (query.empty()) return HitList{};
  std::map<NodeId, float> scores;
  for (const auto& [dim, qw] : query) {
    auto iter = ZR_TRY(host.scan_prefix_iter(storage::BackendPartition::SparseIndex,
                                             sparse_dimension_prefix(ns, dim)));
    while (auto item = iter->next()) {
      if (!*item) return std::unexpected(std::move(*item).error());
      Decoder dec((*item)->second);
      auto id = dec.get_u128();
      if (!id) return std::unexpected(sparse_decode_error(id.error()));
      auto w = dec.get_f32();
      if (!w) return std::unexpected(sparse_decode_error(w.error()));
      float c = *w * qw;
      // emplace leaves an existing entry alone, so later dimensions must be added by hand:
      // products 0.5 and 3 give 3.5. A sum of zero keeps its entry.
      auto [it, inserted] = scores.emplace(*id, c);
      if (!inserted) it->second += c;
    }
  }
  if (scores.empty()) return HitList{};

  std::vector<ScoredNode> candidates(scores.begin(), scores.end());
  HitList hits = ZR_TRY(read_ranked_hits(host, std::move(candidates), ns, filters, limit));
  return hits;
}

}  // namespace zuruver::search
