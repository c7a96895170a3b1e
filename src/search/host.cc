#include "search/host.h"

#include <algorithm>
#include <unordered_map>

#include "memory/derived_index.h"
#include "search/fusion.h"

namespace zuruver::search {

namespace {
std::string ns_prefix(std::string_view ns) {
  std::string p(ns);
  p.push_back('\0');
  return p;
}
}  // namespace

NodesById nodes_by_id(const std::vector<UnifiedNode>& nodes) {
  NodesById out;
  for (const auto& n : nodes) out.emplace(n.id, &n);
  return out;
}

NodeTaker::NodeTaker(std::vector<UnifiedNode>& nodes) : nodes_(nodes), taken_(nodes.size()) {
  if (nodes.size() > kLinearMax) {
    index_.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) index_.emplace(nodes[i].id, i);
  }
}

UnifiedNode* NodeTaker::take(NodeId id) {
  std::size_t i = 0;
  if (nodes_.size() > kLinearMax) {
    auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    i = it->second;
  } else {
    while (i < nodes_.size() && nodes_[i].id != id) ++i;
    if (i == nodes_.size()) return nullptr;
  }
  if (taken_[i]) return nullptr;
  taken_[i] = true;
  return &nodes_[i];
}

Result<std::vector<NodeId>> indexed_ids_by_namespace(SearchHost& host, std::string_view ns) {
  auto entries = ZR_TRY(
      host.index_store().scan_prefix(storage::BackendPartition::NamespaceIndex, ns_prefix(ns)));
  std::vector<NodeId> ids;
  ids.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    // A damaged entry is skipped; the records themselves stay authoritative.
    if (value.size() != 16) continue;
    u64 lo = 0, hi = 0;
    for (int i = 7; i >= 0; --i) lo = (lo << 8) | static_cast<u8>(value[i]);
    for (int i = 15; i >= 8; --i) hi = (hi << 8) | static_cast<u8>(value[i]);
    ids.push_back(make_u128(hi, lo));
  }
  return ids;
}

Result<std::vector<MemoryRecord>> records_for_namespace(SearchHost& host, std::string_view ns,
                                                        const Filters& filters) {
  std::vector<NodeId> ids = ZR_TRY(indexed_ids_by_namespace(host, ns));
  std::vector<UnifiedNode> nodes = ZR_TRY(host.get_many(ids));
  NodesById by_id = nodes_by_id(nodes);
  std::vector<MemoryRecord> out;
  for (NodeId id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    auto rec = memory::memory_record_from_node_inner(*it->second, true);
    if (!rec || rec->ns != ns || !matches_memory_filters(rec->metadata, filters)) continue;
    out.push_back(std::move(*rec));
  }
  return out;
}

Result<HitList> read_ranked_hits(SearchHost& host, std::vector<ScoredNode> candidates,
                                 std::string_view ns, const Filters& filters, u64 limit) {
  HitList hits;
  if (limit == 0) return hits;
  // Best score first, ties in candidate order (a stable sort's order). Reading usually stops
  // within the first `limit` and a few, so only a head is ordered up front, and the rest only
  // when the reads run past it.
  std::vector<u32> order(candidates.size());
  for (u32 i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](u32 a, u32 b) {
    if (fusion::score_before(candidates[a].second, candidates[b].second)) return true;
    if (fusion::score_before(candidates[b].second, candidates[a].second)) return false;
    return a < b;
  };
  std::size_t sorted = static_cast<std::size_t>(
      std::min<u64>(candidates.size(), std::min<u64>(limit, candidates.size()) * 2 + 16));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end(),
                    before);
  auto at = [&](std::size_t i) -> const ScoredNode& {
    if (i >= sorted) {
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end(), before);
      sorted = order.size();
    }
    return candidates[order[i]];
  };
  std::size_t pos = 0;
  while (pos < candidates.size()) {
    // Hits arrive in score order, so hits[limit - 1] holds the score a newcomer must tie.
    if (hits.size() >= limit &&
        fusion::score_before(hits[static_cast<std::size_t>(limit - 1)].score, at(pos).second)) {
      break;
    }
    const u64 want = hits.size() < limit ? limit - hits.size() : 1;
    // Without filters nearly every candidate becomes a hit, so reading half as many again only
    // adds reads that are thrown away; with filters the margin saves rounds.
    const u64 ask = filters.empty() ? want : want + want / 2;
    const std::size_t batch =
        static_cast<std::size_t>(std::min<u64>(std::max<u64>(ask, 8), candidates.size() - pos));
    std::vector<NodeId> ids;
    ids.reserve(batch);
    for (std::size_t i = pos; i < pos + batch; ++i) ids.push_back(at(i).first);
    std::vector<UnifiedNode> nodes = ZR_TRY(host.get_many(ids));
    NodeTaker taker(nodes);
    for (std::size_t i = pos; i < pos + batch; ++i) {
      const ScoredNode& c = at(i);
      UnifiedNode* node = taker.take(c.first);
      if (node == nullptr) continue;
      auto rec = memory::memory_record_from_node_inner(std::move(*node), true);
      if (!rec || rec->ns != ns || !matches_memory_filters(rec->metadata, filters)) continue;
      hits.push_back(MemorySearchHit{std::move(*rec), std::nullopt, c.second});
    }
    pos += batch;
  }
  fusion::sort_hits(hits);
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

}  // namespace zuruver::search
