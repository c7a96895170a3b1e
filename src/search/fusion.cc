#include "search/fusion.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "core/log.h"

namespace zuruver::search {

const std::string* EntityBoost::cluster_of(const std::string& ns, const std::string& key) const {
  auto it = links.find(RecordIdentity{ns, key});
  return it == links.end() ? nullptr : &it->second;
}

std::string record_identity_text(std::string_view ns, std::string_view key) {
  std::string out;
  out.reserve(ns.size() + 1 + key.size());
  out.append(ns);
  out.push_back('\0');
  out.append(key);
  return out;
}

bool matches_memory_filters(const memory::Metadata& metadata, const Filters& filters) {
  for (const auto& [name, want] : filters) {
    auto it = metadata.find(name);
    if (it == metadata.end() || !(it->second == want)) return false;
  }
  return true;
}

namespace fusion {
namespace {
spdlog::logger& fusion_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::search::fusion");
  return log;
}
}  // namespace

void apply_rrf_contributions(FusionMap& map, HitList list, float k) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    float c = rrf_contribution(k, i);
    MemorySearchHit& hit = list[i];
    RecordIdentity id{hit.record.ns, hit.record.key};
    auto it = map.find(id);
    if (it != map.end()) {
      it->second.score += c;
      continue;
    }
    hit.explanation.reset();
    hit.score = c;
    map.emplace(std::move(id), std::move(hit));
  }
}

namespace {
HitList take_values(FusionMap& map) {
  HitList out;
  out.reserve(map.size());
  for (auto& [id, hit] : map) out.push_back(std::move(hit));
  return out;
}
}  // namespace

namespace {
// The first `keep` hits of the fusion of `lists` without a boost, in the order sort_hits gives
// the map's values, moved from the lists; `fused`: the distinct records. The lists' hits stay in
// place until the order is known: a page keeps a few of the candidates, and moving every record
// through a map and a sort costs more than the fusion itself.
HitList fuse_top(std::initializer_list<HitList*> lists, float k, u64 keep, u64& fused) {
  struct Entry {
    MemorySearchHit* hit;  // the first list's copy, which the map would keep
    float score;
  };
  std::vector<Entry> entries;
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> by_identity;
  for (HitList* list : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const float c = rrf_contribution(k, i);
      MemorySearchHit& hit = (*list)[i];
      auto [it, fresh] = by_identity.try_emplace({hit.record.ns, hit.record.key}, entries.size());
      if (fresh) {
        entries.push_back(Entry{&hit, c});
      } else {
        entries[it->second].score += c;
      }
    }
  }
  fused = entries.size();
  std::vector<MemorySearchHit*> order;
  order.reserve(entries.size());
  for (const auto& [identity, at] : by_identity) {
    Entry& e = entries[at];
    e.hit->score = e.score;
    e.hit->explanation.reset();
    order.push_back(e.hit);
  }
  std::stable_sort(
      order.begin(), order.end(),
      [](const MemorySearchHit* a, const MemorySearchHit* b) { return hit_before(*a, *b); });
  HitList out;
  out.reserve(static_cast<std::size_t>(std::min<u64>(keep, order.size())));
  for (std::size_t i = 0; i < order.size() && i < keep; ++i) out.push_back(std::move(*order[i]));
  return out;
}
}  // namespace

std::tuple<HitList, FusionReport, EntityBoostReport> fuse_rrf_impl(HitList text_list,
                                                                   HitList vector_list,
                                                                   const EntityBoost* boost,
                                                                   float k, u64 keep) {
  fusion_log().debug("Fusing lexical candidates ({}) and vector candidates ({}) with RRF_K = {}",
                     text_list.size(), vector_list.size(), k);
  FusionReport report;
  report.text_candidates = text_list.size();
  report.vector_candidates = vector_list.size();
  report.rrf_k = k;
  if (boost == nullptr || boost->links.empty()) {
    HitList hits = fuse_top({&text_list, &vector_list}, k, keep, report.fused_candidates);
    fusion_log().debug("Fused candidates count: {}", report.fused_candidates);
    return {std::move(hits), report, EntityBoostReport{}};
  }
  FusionMap map;
  apply_rrf_contributions(map, std::move(text_list), k);
  apply_rrf_contributions(map, std::move(vector_list), k);
  HitList hits = take_values(map);
  EntityBoostReport boosts = apply_entity_boost(hits, boost, k);
  sort_hits(hits);
  fusion_log().debug("Fused candidates count: {}", hits.size());
  report.fused_candidates = hits.size();
  if (hits.size() > keep) hits.resize(static_cast<std::size_t>(keep));
  return {std::move(hits), report, std::move(boosts)};
}

std::pair<HitList, EntityBoostReport> fuse_rrf_many_impl(std::vector<HitList> lists,
                                                         const EntityBoost* boost, float k) {
  FusionMap map;
  for (auto& list : lists) apply_rrf_contributions(map, std::move(list), k);
  HitList hits = take_values(map);
  EntityBoostReport boosts = apply_entity_boost(hits, boost, k);
  sort_hits(hits);
  return {std::move(hits), std::move(boosts)};
}

std::pair<HitList, FusionReport> fuse_rrf_with_report(HitList text_list, HitList vector_list,
                                                      float k) {
  auto [hits, report, boosts] =
      fuse_rrf_impl(std::move(text_list), std::move(vector_list), nullptr, k);
  return {std::move(hits), report};
}

HitList fuse_rrf_many(std::vector<HitList> lists, float k) {
  return fuse_rrf_many_impl(std::move(lists), nullptr, k).first;
}

EntityBoostReport apply_entity_boost(HitList& hits, const EntityBoost* boost, float k) {
  EntityBoostReport report;
  if (boost == nullptr || boost->links.empty()) return report;
  if (!std::isfinite(boost->weight) || !(boost->weight > 0.0f)) return report;
  float k1 = k + 1.0f;
  if (!std::isfinite(k1) || !(k1 > 0.0f)) return report;

  std::map<std::string, std::vector<std::size_t>> clusters;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (const std::string* c = boost->cluster_of(hits[i].record.ns, hits[i].record.key)) {
      clusters[*c].push_back(i);
    }
  }
  for (const auto& [name, members] : clusters) {
    if (members.size() < 2) continue;
    float inv = 1.0f / k1;
    float b = inv * (boost->weight * static_cast<float>(members.size() - 1));
    for (std::size_t m : members) {
      EntityBoostProvenance p;
      p.cluster = name;
      for (std::size_t o : members) {
        if (o != m)
          p.members.push_back(record_identity_text(hits[o].record.ns, hits[o].record.key));
      }
      p.score_before_boost = hits[m].score;
      p.boost = b;
      hits[m].score += b;
      report.insert_or_assign(RecordIdentity{hits[m].record.ns, hits[m].record.key}, std::move(p));
    }
  }
  return report;
}

bool hit_before(const MemorySearchHit& a, const MemorySearchHit& b) {
  if (score_before(a.score, b.score)) return true;
  if (score_before(b.score, a.score)) return false;
  int c = a.record.key.compare(b.record.key);
  if (c != 0) return c < 0;
  return a.record.node_id < b.record.node_id;
}

void sort_hits(HitList& hits) { std::stable_sort(hits.begin(), hits.end(), hit_before); }

}  // namespace fusion
}  // namespace zuruver::search
