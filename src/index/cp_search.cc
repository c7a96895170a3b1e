// Graph and exact search of the index.
// Invariants kept here: a search takes no lock and changes nothing but per-thread state (its
// search context and work counters); it reads lists through their sequence counters and node
// records that stay valid while the index lives, so a search beside a writer sees a partial
// graph but never torn data; a filtered search returns only nodes whose filter words pass; a
// cosine query of zero norm gets no answer rather than an arbitrary one.
#include "index/cp_index.h"
#include "index/internal/cp_impl.h"

namespace zuruver::index {

// Routes each nearest-neighbour query to a graph walk, an exact scan, or one of two lazily built
// backends, IVF and scann. The configured path runs through search_words, which warns about a
// metric the backend cannot honour and carries on; search_with_method lets the caller pick the
// backend and returns an error in that case. Graph queries pass through graph_route, which uses
// the exact scan on small indexes. The IVF and scann caches each have a mutex and remember the
// node count they were built at; a different count at the next query triggers a rebuild.
ScoredIds CPIndex::search_nearest(std::span<const float> query,
                                  std::optional<std::span<const std::uint8_t>> q_1bit,
                                  std::optional<std::span<const std::uint8_t>> q_3bit,
                                  const FilterBitset& query_mask, std::uint64_t top_k,
                                  const VectorStoreRef* store) const {
  (void)q_1bit;
  (void)q_3bit;
  return search_nearest_with_metric(query, query_mask, top_k, store, config_.distance_metric);
}

ScoredIds CPIndex::search_nearest_with_metric(std::span<const float> query,
                                              const FilterBitset& query_mask, std::uint64_t top_k,
                                              const VectorStoreRef* store,
                                              DistanceMetric metric) const {
  return search_words(query, vec::bitset_words(query_mask), top_k, store, metric);
}

namespace {
// A cosine query without direction has no answer; says so once per call.
bool refuse_zero_norm(std::span<const float> query, DistanceMetric metric) {
  // Only cosine divides by the query's norm, so other metrics accept a zero query.
  if (metric != DistanceMetric::Cosine) return false;
  // The query is dotted with itself, so either norm is its own: (3, 4) gives 25, and a root of 5.
  // An empty query counts as norm 0 and is refused below.
  float n2 =
      query.empty() ? 0.0f : kernels().dot_norm(query.data(), query.data(), query.size()).norm_b_sq;
  if (!query.empty() && std::sqrt(n2) >= kEpsilon) return false;
  logger().warn(
      "zero-norm cosine query is undefined; returning no results (AUDREP-55, was silently "
      "re-scored with euclidean)");
  return true;
}
}  // namespace

// Does not test for a zero-norm query itself; both callers do that first.
ScoredIds CPIndex::graph_route(std::span<const float> query, std::span<const std::uint64_t> mask,
                               std::uint64_t top_k, const VectorStoreRef* store,
                               DistanceMetric metric) const {
  std::uint64_t thr = flat_threshold_.load(std::memory_order_relaxed);
  // All ones means no threshold is set. Without that test every node count would pass the
  // comparison and the graph would never be walked. With a threshold of 10000, an index of 10000
  // nodes is scanned and one of 10001 is walked.
  if (thr != ~std::uint64_t{0} && node_count() <= thr)
    return flat_search(query, mask, top_k, metric, store);
  return Impl::graph_search(*this, query, mask, top_k, store, metric);
}

ScoredIds CPIndex::search_words(std::span<const float> query, std::span<const std::uint64_t> mask,
                                std::uint64_t top_k, const VectorStoreRef* store,
                                DistanceMetric metric) const {
  if (refuse_zero_norm(query, metric)) return {};
  // Relies on the enum's order: any type from Scann upward goes to the scann backend, so where a
  // new enumerator is placed decides its route.
  if (config_.index_type >= IndexType::Scann || config_.index_type == IndexType::Ivf) {
    bool scann = config_.index_type >= IndexType::Scann;
    if (metric != config_.distance_metric) {
      logger().warn(
          "{} backend is metric-bound to the configured metric; per-request distance_metric "
          "ignored on this config-driven path (MCP-02) request_metric={} config_metric={}",
          scann ? "scann" : "ivf", distance_metric_name(metric),
          distance_metric_name(config_.distance_metric));
    }
    // Both backends take a FilterBitset, while this path carries bare words, hence the copy.
    FilterBitset mask_copy = vec::make_bitset(std::vector<std::uint64_t>(mask.begin(), mask.end()));
    return scann ? search_scann(query, mask_copy, top_k) : search_ivf(query, mask_copy, top_k);
  }
  return graph_route(query, mask, top_k, store, metric);
}

// Gives the calling thread's counters, so read them on the thread that ran the search.
CPIndex::SearchWork CPIndex::thread_search_work() { return tl_work; }

// Adapts ids to the slots Impl::layer_search works on, and turns its results back into ids before
// the leased context is given up.
ScoredIds CPIndex::search_layer(std::span<const float> query, std::optional<float> query_norm,
                                std::optional<float> query_inv_norm,
                                std::span<const NodeId> entries, std::uint64_t ef,
                                std::uint64_t layer, const FilterBitset& filter, bool filter_active,
                                const VectorStoreRef* store, DistanceMetric metric) const {
  Impl::Query Q;
  Q.q = query;
  Q.metric = metric;
  // Presence is kept apart from the value, so a missing norm is not mistaken for a norm of 0.
  Q.has_norm = query_norm.has_value();
  Q.norm = query_norm.value_or(0.0f);
  Q.has_inv = query_inv_norm.has_value();
  Q.inv = query_inv_norm.value_or(0.0f);
  CtxLease lease;
  SearchCtx& c = *lease;
  c.prefetch_store = store && process_prefetch_mode() != PrefetchMode::Disabled;
  c.entries.clear();
  // Entry ids without a slot are skipped silently; if none has one, the walk starts with no
  // entries.
  for (NodeId id : entries)
    if (auto s = nbr_.space().find(id)) c.entries.push_back(*s);
  c.visited.reset(nbr_.space().size());
  // layer_search also receives the mutable context, so the entries are passed as a copy that
  // changes to c cannot touch.
  std::vector<std::uint32_t> entries_copy = c.entries;
  Impl::layer_search(*this, c, Q, entries_copy, ef, layer, vec::bitset_words(filter), filter_active,
                     store);
  const SlotSpace& sp = nbr_.space();
  ScoredIds out;
  for (const Cand& x : c.res) out.emplace_back(sp.id_of(x.slot), x.score);
  return out;
}

// Scores every eligible node and keeps the best k in a bounded heap, so memory for candidates
// grows with k and not with the index.
ScoredIds CPIndex::flat_search(std::span<const float> q, std::span<const std::uint64_t> filter,
                               std::uint64_t k, DistanceMetric metric,
                               const VectorStoreRef* store) const {
  ScoredIds out;
  // With k of 0 the heap would stay empty and the comparison with heap.front() below would be
  // undefined.
  if (k == 0) return out;
  std::optional<float> qinv;
  if (!q.empty() && metric == DistanceMetric::Cosine) {
    float s = kernels().dot_norm(q.data(), q.data(), q.size()).norm_b_sq;
    if (std::sqrt(s) > kEpsilon) qinv = 1.0f / std::sqrt(s);
  }
  const auto& kt = kernels();
  const Impl::Query store_query = Impl::prepare(q, metric);
  const SlotSpace& sp = nbr_.space();
  CtxLease lease;
  std::vector<Cand>& heap = lease->res;  // worst on top, at most k
  // The leased vector may still hold an earlier search's results.
  heap.clear();
  for_each_node([&](std::uint32_t slot, const NodeRef& r) {
    if (r.deleted()) return;
    // A node with no vector in memory can only be scored through the store.
    if (r.kind == VecKind::None && !store) return;
    if (!passes_filter(r.bitset(), filter)) return;
    // A vector of another length is no match (its kernel score would read as a best match).
    if (r.fvec && r.dim != q.size()) return;
    if (r.kind == VecKind::Sq8 && vec::sq8_codes(r.repr()).size() != q.size()) return;
    float s;
    if (r.kind == VecKind::None) {
      if (!Impl::score_store(store_query, r, *store, s)) return;
    } else if (metric == DistanceMetric::Cosine && r.kind == VecKind::Full && qinv) {
      // Cosine is the dot product times both inverse norms: (3, 4) with (4, 3) gives 24 * 0.2 *
      // 0.2 = 0.96. A stored vector whose inverse norm is below kEpsilon scores 0 but stays a
      // candidate.
      if (!q.empty() && *qinv >= kEpsilon && r.inv_norm >= kEpsilon) {
        s = kt.dot(q.data(), r.fvec, r.dim) * *qinv * r.inv_norm;
      } else {
        s = 0.0f;
      }
    } else if (r.fvec) {
      // Takes floats under the other metrics and, for cosine, mapped vectors or a query too short
      // to have an inverse norm.
      s = similarity_f32(q, false, 0.0f, r.floats(), r.kind == VecKind::MmapFull, metric);
    } else {
      s = calculate_similarity(q, r.repr(), metric);
    }
    Cand x{s, slot};
    if (heap.size() < k) {
      heap.push_back(x);
      // CandBetter as the heap order puts the worst kept candidate in front. For cosine with k = 2
      // holding 0.9 and 0.5, a 0.7 replaces the 0.5, while a 0.4 is dropped.
      std::push_heap(heap.begin(), heap.end(), CandBetter{{&sp}});
    } else if (CandBetter{{&sp}}(x, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), CandBetter{{&sp}});
      heap.back() = x;
      std::push_heap(heap.begin(), heap.end(), CandBetter{{&sp}});
    }
  });
  // The heap is only partly ordered; this puts the best first.
  std::sort(heap.begin(), heap.end(), CandBetter{{&sp}});
  out.reserve(heap.size());
  for (const Cand& x : heap) out.emplace_back(sp.id_of(x.slot), x.score);
  return out;
}

// The mutex is held through build and search, so IVF queries run one at a time and the one that
// finds the cache stale pays for the build.
ScoredIds CPIndex::search_ivf(std::span<const float> query, const FilterBitset& query_mask,
                              std::uint64_t top_k) const {
  std::lock_guard g(ivf_mu_);
  std::uint64_t count = node_count();
  if (!ivf_ || ivf_count_ != count) {
    IvfParams p;
    // The added 1 keeps the list count above zero: 10000 nodes give 101 lists, an empty index
    // gives 1.
    p.n_lists = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(count))) + 1;
    p.n_probe = 10;
    p.metric = config_.distance_metric;
    ivf_ = std::make_unique<IvfIndex>(IvfIndex::build(*this, p));
    // Stores the count read before the build, so nodes added meanwhile make the next query
    // rebuild.
    ivf_count_ = count;
    mark_changed();  // the trained lists are part of the index file
  }
  return ivf_->search(query, top_k, vec::bitset_words(query_mask));
}

// Follows the same lazy scheme as search_ivf under its own mutex, but does not mark the index
// changed: the image writer stores no scann data.
ScoredIds CPIndex::search_scann(std::span<const float> query, const FilterBitset& query_mask,
                                std::uint64_t top_k) const {
  std::lock_guard g(scann_mu_);
  std::uint64_t count = node_count();
  if (!scann_ || scann_count_ != count) {
    // Filled aside and swapped in when complete, so the cached index is never half built.
    auto fresh = std::make_unique<ScannIndex>(10, config_.distance_metric);
    // Only owned float vectors are quantized; mapped views stay out. The bounds are set from
    // every vector before any is encoded: codes made against narrower bounds would decode to
    // wrong values once the bounds widen.
    for_each_node([&](std::uint32_t, const NodeRef& r) {
      if (r.kind == VecKind::Full) fresh->extend_bounds(r.floats());
    });
    for_each_node([&](std::uint32_t, const NodeRef& r) {
      if (r.kind != VecKind::Full) return;
      Status st = fresh->add(r.id(), vec::make_bitset({r.bits, r.bits + r.nwords}),
                             vec::make_full({r.fvec, r.fvec + r.dim}),
                             r.storage_offset().load(std::memory_order_relaxed));
      // A rejected node is logged and left out of the results; the rebuild goes on, and the node
      // is not tried again until the count changes.
      if (!st) {
        logger().warn("scann rebuild: add rejected node_id={} error={}", node_id_to_string(r.id()),
                      st.error().to_string());
      }
    });
    scann_ = std::move(fresh);
    scann_count_ = count;
  }
  return scann_->search(query, query_mask, top_k);
}

Result<ScoredIds> CPIndex::search_with_method(IndexType method, std::span<const float> query,
                                              const FilterBitset& filter, std::uint64_t k,
                                              DistanceMetric metric) const {
  switch (method) {
    case IndexType::Hnsw:
    case IndexType::DiskAnn:
      // Reported as a successful empty result, not as an error.
      if (refuse_zero_norm(query, metric)) return ScoredIds{};
      // No store is passed, and graph_route may still choose the exact scan on a small index.
      return graph_route(query, vec::bitset_words(filter), k, nullptr, metric);
    case IndexType::Flat:
      return flat_search(query, vec::bitset_words(filter), k, metric);
    default:
      break;
  }
  bool ivf = method == IndexType::Ivf;
  // The caller named this backend and metric together, so a mismatch is an error here instead of
  // scores in another metric.
  if (metric != config_.distance_metric) {
    auto req = distance_metric_name(metric);
    return std::unexpected(Error::invalid_input(fmt::format(
        "distance_metric {} requested but the {} backend is metric-bound to the configured "
        "metric {} (built at lazy-cache time). Use method=hnsw or method=flat for a "
        "per-request metric, or configure the engine with {}",
        req, ivf ? "ivf" : "scann", distance_metric_name(config_.distance_metric), req)));
  }
  return ivf ? search_ivf(query, filter, k) : search_scann(query, filter, k);
}

}  // namespace zuruver::index
