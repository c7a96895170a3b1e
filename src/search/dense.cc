#include "search/dense.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_set>

#include "core/counters.h"
#include "index/kernels.h"
#include "search/codes.h"
#include "search/fusion.h"
#include "search/lanes.h"
#include "search/selectivity.h"

namespace zuruver::search {

namespace {
u64 sat_mul(u64 a, u64 b) {
  u64 r;
  return __builtin_mul_overflow(a, b, &r) ? ~u64{0} : r;
}

float norm(std::span<const float> v) {
  if (v.empty()) return 0.0f;
  return std::sqrt(index::dot_norm(v, v).norm_b_sq);
}

void finish_euclidean(HitList& hits, DistanceMetric metric) {
  if (metric != DistanceMetric::Euclidean) return;
  for (auto& h : hits) h.score = -std::sqrt(std::max(-h.score, 0.0f));
}

void record_co_access(SearchHost& host, const HitList& hits) {
  if (hits.size() < 2) return;
  std::vector<NodeId> ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h.record.node_id);
  host.record_co_access(ids);
}

HitList exact_hits(std::vector<MemoryRecord> records, std::span<const float> query,
                   DistanceMetric metric, u64 k) {
  HitList hits;
  for (auto& r : records) {
    auto s = exact_score(query, r, metric);
    if (!s) continue;
    hits.push_back(MemorySearchHit{std::move(r), std::nullopt, *s});
  }
  fusion::sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  finish_euclidean(hits, metric);
  return hits;
}

metrics::Counter& method_counter(index::IndexType t) {
  switch (t) {
    case index::IndexType::Ivf:
      return metrics::core::INDEX_ROUTING_IVF_TOTAL;
    case index::IndexType::Flat:
      return metrics::core::INDEX_ROUTING_FLAT_TOTAL;
    default:
      return metrics::core::INDEX_ROUTING_HNSW_TOTAL;
  }
}

void count_automatic_route(const index::IndexPort& idx) {
  if (idx.index_kind() != index::IndexType::Hnsw) {
    method_counter(idx.index_kind()).add(1);
    return;
  }
  u64 n = idx.node_count();
  auto flat = idx.flat_threshold();
  if (flat && n <= *flat) {
    metrics::core::INDEX_ROUTING_FLAT_TOTAL.add(1);
  } else if (n >= 10'000) {
    metrics::core::INDEX_ROUTING_IVF_TOTAL.add(1);
  } else {
    metrics::core::INDEX_ROUTING_HNSW_TOTAL.add(1);
  }
}

Result<index::ScoredIds> run_index(SearchHost& host, std::span<const float> query, u64 fetch,
                                   DistanceMetric metric, std::optional<index::IndexType> method) {
  auto idx = host.current_index();
  if (method) {
    method_counter(*method).add(1);
    if (!idx) return index::ScoredIds{};
    return idx->search_with_method(*method, query, all_bitset(), fetch, metric);
  }
  if (!idx) return index::ScoredIds{};
  count_automatic_route(*idx);
  return idx->search(query, all_bitset(), fetch, nullptr, metric);
}

// Candidates above this many are narrowed by the index before the exact scan.
constexpr std::size_t kExactScanMax = std::size_t{1} << 17;
// The least candidates a lane of the exact scan takes: fewer are not worth a hand-off.
constexpr std::size_t kScanLaneMin = 4096;

// exact_candidate_hits through the codes of the candidates' vectors: only the candidates whose
// bounds reach the best ones' are scored from their stored vectors, every other one scoring
// below all of those. None when the codes cannot decide (then every candidate is scored).
Result<std::optional<HitList>> coded_candidate_hits(SearchHost& host, FilterCandidates& candidates,
                                                    std::span<const NodeId> ids,
                                                    std::string_view ns,
                                                    std::span<const float> query,
                                                    const Filters& filters, DistanceMetric metric,
                                                    u64 k, const HeldRecords* held) {
  const CandidateCodes* codes = candidates.codes();
  if (codes == nullptr || k == 0) return std::nullopt;
  std::optional<CodeSelection> sel = select_by_codes(*codes, query, metric, ranked_head_size(k));
  if (!sel) return std::nullopt;
  const VectorScorer scorer(query, metric);
  // The kept ones are scored best bound first, a batch at a time (each read from the store on
  // its own), and scoring stops once the head-th best exact score so far lies above every bound
  // left: those left score below it, so it is the floor, and the head-th best of all.
  const u64 head = ranked_head_size(k);
  std::vector<u32> by_bound(sel->positions.size());
  for (u32 i = 0; i < by_bound.size(); ++i) by_bound[i] = i;
  std::stable_sort(by_bound.begin(), by_bound.end(),
                   [&](u32 a, u32 b) { return sel->bounds[a] > sel->bounds[b]; });
  std::vector<float> best;  // min-heap of the best `head` finite exact scores
  float floor = sel->floor;
  std::vector<std::pair<u32, float>> scored;
  scored.reserve(sel->positions.size());
  std::vector<u32> batch;
  const std::size_t batch_size = static_cast<std::size_t>(std::max<u64>(head / 4, 8));
  std::size_t next = 0;
  while (next < by_bound.size()) {
    if (best.size() >= head && sel->bounds[by_bound[next]] < best.front()) {
      floor = std::max(floor, best.front());
      break;
    }
    batch.clear();
    for (; next < by_bound.size() && batch.size() < batch_size; ++next) {
      batch.push_back(sel->positions[by_bound[next]]);
    }
    std::sort(batch.begin(), batch.end());
    ZR_TRY(candidates.for_each_coded_vector(
        host, batch, [&](std::size_t at, NodeId, std::span<const float> v) {
          const std::optional<float> s = scorer(v);
          if (!s) return;
          scored.emplace_back(static_cast<u32>(at), *s);
          if (!std::isfinite(*s)) return;
          if (best.size() < head) {
            best.push_back(*s);
            std::push_heap(best.begin(), best.end(), std::greater<>());
          } else if (*s > best.front()) {
            std::pop_heap(best.begin(), best.end(), std::greater<>());
            best.back() = *s;
            std::push_heap(best.begin(), best.end(), std::greater<>());
          }
        }));
  }
  std::optional<HitList> hits = ZR_TRY(read_ranked_above(
      host, scored, [&](u32 i) { return ids[i]; }, ns, filters, k, floor, held));
  if (hits) finish_euclidean(*hits, metric);
  return hits;
}

// The hits among `ids` by exact score, as an exhaustive scan of the namespace's records would
// give them: every candidate is scored from its stored vector, and only those that can still
// reach the first k are read as records (which decide the namespace, the filters and expiry).
// `held` (may be null): records the caller holds, not read again (see read_ranked_hits).
Result<HitList> exact_candidate_hits(SearchHost& host, FilterCandidates& candidates,
                                     std::span<const NodeId> ids, std::string_view ns,
                                     std::span<const float> query, const Filters& filters,
                                     DistanceMetric metric, u64 k,
                                     const HeldRecords* held = nullptr) {
  candidates.locate(host, static_cast<u32>(query.size()));
  std::optional<HitList> coded =
      ZR_TRY(coded_candidate_hits(host, candidates, ids, ns, query, filters, metric, k, held));
  if (coded) return std::move(*coded);
  const VectorScorer scorer(query, metric);
  // Lanes score runs of the candidates (in storage order where it is known), each into a list of
  // its own (written side by side at scattered positions, shared arrays would bounce between
  // the cores). The lists are taken in storage order: the order of the candidates decides
  // nothing, equal scores are all read and ordered by key.
  const std::size_t lanes = search_lanes(ids.size(), kScanLaneMin);
  std::vector<std::vector<std::pair<u32, float>>> lane_scored(lanes);
  std::vector<Status> lane_status(lanes);
  run_lanes(lanes, [&](std::size_t lane) {
    const auto [from, to] = lane_range(ids.size(), lanes, lane);
    std::vector<std::pair<u32, float>>& out = lane_scored[lane];
    out.reserve(to - from);
    lane_status[lane] = candidates.for_each_full_vector(
        host, from, to, [&](std::size_t at, NodeId, std::span<const float> v) {
          if (auto s = scorer(v)) out.emplace_back(static_cast<u32>(at), *s);
        });
  });
  for (Status& st : lane_status) ZR_TRY(std::move(st));
  std::vector<std::pair<u32, float>> scored = std::move(lane_scored.front());
  for (std::size_t lane = 1; lane < lanes; ++lane) {
    scored.insert(scored.end(), lane_scored[lane].begin(), lane_scored[lane].end());
  }
  HitList hits = ZR_TRY(read_ranked_of(
      host, scored, [&](u32 i) { return ids[i]; }, ns, filters, k, held));
  finish_euclidean(hits, metric);
  return hits;
}

void adapt_breadth(bool had_hits) {
  if (had_hits) {
    u64 before = ADAPTIVE_EF_HITS.fetch_add(1);
    if (before != 0 && before % 10 == 0) {
      ADAPTIVE_EF.store(std::max<u64>(ADAPTIVE_EF.load() / 2, 10));
    }
  } else {
    u64 ef = ADAPTIVE_EF.load();
    ADAPTIVE_EF.store(std::min<u64>(ef + ef / 2, 2000));
    ADAPTIVE_EF_HITS.store(0);
  }
}
}  // namespace

DenseRoute dense_route_for(float s) {
  if (s < 0.01f) return DenseRoute::Exact;
  if (s < 0.1f) return DenseRoute::Restricted;
  return DenseRoute::PassAll;
}

u64 pass_all_fetch(u64 k) { return std::max(k, std::min<u64>(sat_mul(k, 10), 500)); }
u64 restricted_fetch(u64 k) { return std::max(k, std::min<u64>(sat_mul(k, 15), 750)); }

std::optional<float> exact_score(std::span<const float> query, const MemoryRecord& record,
                                 DistanceMetric metric) {
  if (!record.vector) return std::nullopt;
  return exact_vector_score(query, *record.vector, metric);
}

std::optional<float> exact_vector_score(std::span<const float> query, std::span<const float> v,
                                        DistanceMetric metric) {
  return VectorScorer(query, metric)(v);
}

VectorScorer::VectorScorer(std::span<const float> query, DistanceMetric metric)
    : query_(query),
      metric_(metric),
      query_norm_(metric == DistanceMetric::Cosine || metric == DistanceMetric::Keyword
                      ? norm(query)
                      : 0.0f) {}

Result<HitList> vector_memory_search(SearchHost& host, std::string_view ns,
                                     std::span<const float> query, const Filters& filters, u64 k,
                                     DistanceMetric metric, std::optional<index::IndexType> method,
                                     FilterCandidates* shared, const VectorReadStop* stop) {
  if (query.empty()) return HitList{};
  float s = 1.0f;
  if (!filters.empty()) {
    CostEstimator est(host);
    for (const auto& [name, value] : filters) s = s * est.selectivity(name, FilterOp::Eq, value);
  }
  DenseRoute route = dense_route_for(s);

  // A selective filter reads only the payload index's candidates: exactly scored when they are
  // few enough, else narrowed by the index below.
  static const FilterCandidates::Ids kNoCandidates;
  FilterCandidates own;
  FilterCandidates& source = shared ? *shared : own;
  const FilterCandidates::Ids* found = &kNoCandidates;
  if (route != DenseRoute::PassAll) found = ZR_TRY(source.get(host, ns, filters));
  const FilterCandidates::Ids& filtered = *found;
  // The records the caller holds pass the same filters: an exact scan need not read them again.
  const HeldRecords* held = stop && stop->held ? &stop->held : nullptr;
  if (route != DenseRoute::PassAll) {
    if (filtered && (route == DenseRoute::Exact || filtered->size() <= kExactScanMax)) {
      HitList hits = ZR_TRY(
          exact_candidate_hits(host, source, *filtered, ns, query, filters, metric, k, held));
      record_co_access(host, hits);
      return hits;
    }
  }

  // Without a candidate list the namespace's records decide (the shredded rows know no lists).
  if (route == DenseRoute::Exact || (route == DenseRoute::Restricted && !filtered)) {
    auto records = ZR_TRY(records_for_namespace(host, ns, filters));
    HitList hits = exact_hits(std::move(records), query, metric, k);
    record_co_access(host, hits);
    return hits;
  }

  std::optional<std::unordered_set<NodeId, NodeIdHash>> candidates;
  u64 fetch = 0;
  if (filtered) {
    if (filtered->empty()) return HitList{};
    candidates.emplace(filtered->begin(), filtered->end());
    fetch = restricted_fetch(k);
  } else {
    fetch = pass_all_fetch(k);
  }

  // The index is searched unrestricted and its results are restricted to the candidate ids here:
  // a per-query bitset keyed by truncated ids would be huge and never match the nodes' own sets.
  index::ScoredIds results = ZR_TRY(run_index(host, query, fetch, metric, method));
  // Results are read in batches in index order, and reading stops at k hits.
  HitList hits;
  std::size_t pos = 0;
  // Only the unfiltered route takes the caller's help: the others complete a short answer.
  if (route != DenseRoute::PassAll || !filters.empty()) stop = nullptr;
  while (pos < results.size() && hits.size() < k) {
    if (stop && stop->done && !hits.empty() && stop->done(hits, results, pos)) break;
    const u64 want = k - hits.size();
    // Without filters the first round reads exactly what is wanted: with one namespace nearly
    // every result is a hit, and a margin would only add reads that are thrown away. Later
    // rounds, or filters, read half as many again to save rounds.
    const bool exact = pos == 0 && filters.empty();
    std::size_t cap = static_cast<std::size_t>(exact ? want : std::max<u64>(want + want / 2, 32));
    if (stop)
      cap = std::min(cap, std::max<std::size_t>(pos == 0 ? stop->first_batch : stop->batch, 1));
    std::vector<NodeId> ids;
    std::size_t end = pos;
    for (; end < results.size() && ids.size() < cap; ++end) {
      const NodeId id = results[end].first;
      if (stop && stop->held && stop->held(id)) continue;
      if (!candidates || candidates->contains(id)) ids.push_back(id);
    }
    std::vector<MemoryRecord> records = ZR_TRY(host.get_records(ids));
    RecordTaker taker(records);
    for (std::size_t i = pos; i < end && hits.size() < k; ++i) {
      const auto& [id, score] = results[i];
      if (stop && stop->held) {
        if (const MemoryRecord* held = stop->held(id)) {
          MemoryRecord identity;
          identity.ns = held->ns;
          identity.key = held->key;
          identity.node_id = held->node_id;
          hits.push_back(MemorySearchHit{std::move(identity), std::nullopt, score});
          continue;
        }
      }
      if (candidates && !candidates->contains(id)) continue;
      MemoryRecord* rec = taker.take(id);
      // Filters are checked on every route: candidate rows may be older than the records.
      if (rec == nullptr || rec->ns != ns || !matches_memory_filters(rec->metadata, filters)) {
        continue;
      }
      hits.push_back(MemorySearchHit{std::move(*rec), std::nullopt, score});
    }
    pos = end;
  }

  if (route == DenseRoute::Restricted) {
    // A short answer from the approximate index is completed exactly over the few candidates;
    // the process-wide breadth is left alone, it tunes unrestricted searches.
    if (hits.size() < std::min<u64>(k, candidates->size())) {
      if (filtered) {
        hits = ZR_TRY(
            exact_candidate_hits(host, source, *filtered, ns, query, filters, metric, k, held));
      } else {
        auto records = ZR_TRY(records_for_namespace(host, ns, filters));
        hits = exact_hits(std::move(records), query, metric, k);
      }
    }
  } else {
    adapt_breadth(!hits.empty());
    if (hits.empty()) {
      auto records = ZR_TRY(records_for_namespace(host, ns, filters));
      hits = exact_hits(std::move(records), query, metric, k);
    }
  }
  record_co_access(host, hits);
  return hits;
}

Result<index::ScoredIds> search_vector(SearchHost& host, std::span<const float> query, u64 top_k) {
  if (query.empty() || top_k == 0) return index::ScoredIds{};
  auto idx = host.current_index();
  if (!idx) return index::ScoredIds{};
  if (idx->distance_metric() == DistanceMetric::Cosine && norm(query) < index::kEpsilon) {
    return std::unexpected(Error::invalid_input(std::string(kZeroNormCosine)));
  }
  return idx->search_nearest(query, std::nullopt, std::nullopt, all_bitset(), top_k,
                             host.vector_store());
}

Result<HitList> similar_to_key(SearchHost& host, std::string_view ns, std::string_view key,
                               u64 top_k) {
  ZR_TRY(memory::validate_namespace(ns));
  ZR_TRY(memory::validate_key(key));
  const std::string name = std::string(ns) + "/" + std::string(key);
  NodeId source_id = memory::memory_node_id(ns, key);
  std::vector<UnifiedNode> src = ZR_TRY(host.get_many({source_id}));
  std::optional<MemoryRecord> source;
  for (const auto& n : src) {
    if (n.id != source_id) continue;
    source = memory::memory_record_from_node_inner(n, true);
    if (source && (source->ns != ns || source->key != key)) source.reset();
  }
  if (!source) return std::unexpected(Error::not_found("memory record", name));
  if (!source->vector || source->vector->empty()) {
    return std::unexpected(Error::no_vector_for_key(name));
  }
  u64 ask = top_k == ~u64{0} ? top_k : top_k + 1;
  index::ScoredIds results = ZR_TRY(search_vector(host, *source->vector, ask));
  std::vector<NodeId> ids;
  ids.reserve(results.size());
  for (const auto& [id, score] : results) ids.push_back(id);
  std::vector<UnifiedNode> nodes = ZR_TRY(host.get_many(ids));
  NodeTaker taker(nodes);
  HitList hits;
  for (const auto& [id, score] : results) {
    if (hits.size() >= top_k) break;
    UnifiedNode* node = taker.take(id);
    if (node == nullptr) continue;
    auto rec = memory::memory_record_from_node_inner(std::move(*node), true);
    if (!rec || rec->ns != ns || rec->key == key) continue;
    hits.push_back(MemorySearchHit{std::move(*rec), std::nullopt, 1.0f - score});
  }
  record_co_access(host, hits);
  return hits;
}

}  // namespace zuruver::search
