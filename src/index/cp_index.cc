#include "index/cp_index.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/log.h"
#include "core/prefetch.h"
#include "index/adaptive_ef.h"
#include "index/internal/helpers.h"
#include "index/internal/search_ctx.h"
#include "index/internal/slot_marks.h"
#include "index/ivf.h"
#include "index/kernels.h"
#include "index/scann.h"
#include "index/similarity.h"

namespace zuruver::index {

// ---- small shared pieces ------------------------------------------------------------------

std::optional<IndexType> parse_index_type(std::string_view text) {
  if (text == "hnsw") return IndexType::Hnsw;
  if (text == "ivf") return IndexType::Ivf;
  if (text == "flat") return IndexType::Flat;
  if (text == "scann") return IndexType::Scann;
  return std::nullopt;
}

std::string_view index_type_name(IndexType t) {
  switch (t) {
    case IndexType::Hnsw:
      return "Hnsw";
    case IndexType::Ivf:
      return "Ivf";
    case IndexType::Flat:
      return "Flat";
    case IndexType::DiskAnn:
      return "DiskAnn";
    default:
      return "Scann";
  }
}

namespace {

thread_local SearchCtx tl_ctx;
thread_local CPIndex::SearchWork tl_work;

}  // namespace

CtxLease::CtxLease() {
  if (!tl_ctx.busy) {
    ctx_ = &tl_ctx;
  } else {
    ctx_ = new SearchCtx();
    owned_ = true;
  }
  ctx_->busy = true;
}

CtxLease::~CtxLease() {
  if (owned_) {
    delete ctx_;
  } else {
    ctx_->busy = false;
  }
}

// ---- the search engine (slot space) -------------------------------------------------------

struct CPIndex::Impl {
  // How much of a neighbour's vector is requested with the list. Whole 100-d and 128-d vectors
  // measured 10-20% faster than their first four lines with the tail fetched one vector ahead;
  // whole 768-d ones lost to a 16-line head (the miss queue fills up).
  static constexpr std::size_t kPrefetchHeadBytes = 1024;

  struct Query {
    std::span<const float> q;
    bool has_norm = false;
    float norm = 0.0f;
    bool has_inv = false;
    float inv = 0.0f;
    DistanceMetric metric = DistanceMetric::Cosine;
    const KernelTable* k = &kernels();
  };

  static Query prepare(std::span<const float> q, DistanceMetric metric) {
    Query Q;
    Q.q = q;
    Q.metric = metric;
    if (metric == DistanceMetric::Cosine || metric == DistanceMetric::Euclidean) {
      float n =
          q.empty() ? 0.0f : std::sqrt(kernels().dot_norm(q.data(), q.data(), q.size()).norm_b_sq);
      Q.has_norm = true;
      Q.norm = n;
      if (metric == DistanceMetric::Cosine) {
        Q.has_inv = true;
        Q.inv = 1.0f / n;
      }
    }
    return Q;
  }

  // Floats with their cached norms, as a record or a slot's vector block holds them.
  struct Floats {
    const float* f;
    std::uint32_t dim;
    float inv_norm;
    float norm_sq;
    bool mapped;
  };

  __attribute__((always_inline)) static inline void score_floats(const Query& Q, const Floats& v,
                                                                 float& out) {
    const KernelTable& k = *Q.k;
    switch (Q.metric) {
      case DistanceMetric::Euclidean:
        if (v.dim == 0) {
          out = -0.0f;
        } else if (v.norm_sq > kEpsilon && Q.has_norm) {
          float d = k.dot(Q.q.data(), v.f, v.dim);
          float d2 = Q.norm * Q.norm + v.norm_sq - 2.0f * d;
          if (!(d2 >= 0.0f)) d2 = 0.0f;
          out = -d2;
        } else {
          out = -k.l2sq(Q.q.data(), v.f, v.dim);
        }
        return;
      case DistanceMetric::Cosine:
        if (Q.has_inv && v.inv_norm > kEpsilon) {
          if (Q.q.empty() || Q.inv < kEpsilon) {
            out = 0.0f;
          } else {
            out = v.inv_norm * (Q.inv * k.dot(Q.q.data(), v.f, v.dim));
          }
        } else {
          out = similarity_f32(Q.q, Q.has_norm, Q.norm, {v.f, v.dim}, v.mapped,
                               DistanceMetric::Cosine);
        }
        return;
      default:
        out = similarity_f32(Q.q, Q.has_norm, Q.norm, {v.f, v.dim}, v.mapped, Q.metric);
        return;
    }
  }

  // Score from the node's in-memory vector. False: the node is no match at all (a vector of
  // another length than the query must never outrank a real match, so it is skipped).
  __attribute__((always_inline)) static inline bool score_mem(const Query& Q, const NodeRef& r,
                                                              float& out) {
    if (r.fvec) {
      if (r.dim != Q.q.size()) return false;
      score_floats(Q, {r.fvec, r.dim, r.inv_norm, r.norm_sq, r.kind == VecKind::MmapFull}, out);
      return true;
    }
    if (r.kind == VecKind::Sq8 && vec::sq8_codes(r.repr()).size() != Q.q.size()) return false;
    out = calculate_similarity(Q.q, Q.has_norm, Q.norm, std::nullopt, std::nullopt, r.repr(),
                               Q.metric);
    return true;
  }

  // Score through the vector store: false when the node is absent, deleted or no match.
  static bool score_store(const Query& Q, const NodeRef& r, const VectorStoreRef& store,
                          float& out) {
    auto h = store.read_header(r.storage_offset().load(std::memory_order_relaxed));
    if (!h || h->deleted()) return false;
    std::uint32_t form = h->vector_form();
    std::uint64_t len = h->vector_len();
    if (!(form == 1 || (form == 0 && len != 0))) {
      if (r.deleted()) return false;
      return score_mem(Q, r, out);
    }
    if (len != Q.q.size()) return false;
    auto bytes = store.mmap_bytes();
    std::uint64_t off = h->data_offset();
    std::uint64_t nbytes = len * 4;
    if (off > bytes.size() || nbytes > bytes.size() - off ||
        reinterpret_cast<std::uintptr_t>(bytes.data() + off) % 4 != 0) {
      out = 0.0f;
      return true;
    }
    std::span<const float> v(reinterpret_cast<const float*>(bytes.data() + off), len);
    const auto& k = kernels();
    switch (Q.metric) {
      case DistanceMetric::Euclidean:
        out = v.empty() ? -0.0f : -k.l2sq(Q.q.data(), v.data(), v.size());
        return true;
      case DistanceMetric::Cosine: {
        if (Q.q.empty()) {
          out = 0.0f;
          return true;
        }
        if (r.inv_norm > kEpsilon && Q.has_inv) {
          out = Q.inv < kEpsilon ? 0.0f
                                 : r.inv_norm * (Q.inv * k.dot(Q.q.data(), v.data(), v.size()));
          return true;
        }
        float qn = Q.has_norm ? Q.norm
                              : std::sqrt(k.dot_norm(Q.q.data(), Q.q.data(), Q.q.size()).norm_b_sq);
        DotNorm dn = k.dot_norm(Q.q.data(), v.data(), v.size());
        float vn = std::sqrt(dn.norm_b_sq);
        out = (qn < kEpsilon || vn < kEpsilon) ? 0.0f : dn.dot / (qn * vn);
        return true;
      }
      default:
        out = 0.0f;
        return true;
    }
  }

  static void will_need(const NodeRef& r, const VectorStoreRef& store) {
    auto h = store.read_header(r.storage_offset().load(std::memory_order_relaxed));
    if (!h) return;
    std::uint64_t d = h->vector_len();
    std::uint64_t len;
    switch (h->vector_form()) {
      case 0:
        return;
      case 2:
        len = 8 * d;
        break;
      case 3:
        len = d;
        break;
      case 4:
        len = d == 0 ? 0 : d + 4;
        break;
      default:
        len = 4 * d;
    }
    if (len == 0) return;
    auto bytes = store.mmap_bytes();
    std::uint64_t off = h->data_offset();
    if (off > bytes.size() || len > bytes.size() - off) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<std::uintptr_t>(bytes.data() + off);
    std::uintptr_t aligned = start & ~(page - 1);
    (void)madvise(reinterpret_cast<void*>(aligned), len + (start - aligned), MADV_WILLNEED);
  }

  __attribute__((always_inline)) static inline bool score(const Query& Q, const NodeRef& r,
                                                          const VectorStoreRef* store, float& out) {
    if (store) return score_store(Q, r, *store, out);
    if (r.deleted()) return false;
    return score_mem(Q, r, out);
  }

  // Score of slot m. A vector in the slot's block is scored from the hot state alone; other
  // nodes (and every node of a vector-store search) through their view. False: absent, deleted
  // or no match.
  __attribute__((always_inline)) static inline bool score_slot(const SlotSpace& sp, const Query& Q,
                                                               std::uint32_t m,
                                                               const VectorStoreRef* store,
                                                               float& out) {
    const HotSlot& h = sp.hot(m);
    const std::uint32_t st = h.state.load(std::memory_order_acquire);
    if (!store && (st & HotSlot::kInline)) {
      if (st & HotSlot::kDeleted) return false;
      const std::uint32_t d = sp.vec_dim();
      if (d != Q.q.size()) return false;
      score_floats(Q, {sp.inline_vec(m), d, h.inv_norm, h.norm_sq, false}, out);
      return true;
    }
    if (!(st & HotSlot::kLive)) return false;
    NodeRef r = sp.node(m);
    if (!r) return false;
    return score(Q, r, store, out);
  }

  // The filter test of slot m.
  static bool slot_passes(const SlotSpace& sp, std::uint32_t m,
                          std::span<const std::uint64_t> filter) {
    return sp.live(m) && passes_filter(sp.filter_words(m), filter);
  }

  // Starts loading every line of [from, to).
  static void prefetch_range(const char* from, const char* to) {
    auto line = reinterpret_cast<std::uintptr_t>(from) & ~std::uintptr_t{63};
    for (const auto end = reinterpret_cast<std::uintptr_t>(to); line < end; line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(line));
  }

  // Starts loading what scoring slot m reads: its state word and norm and the first `vec_bytes`
  // of its vector (0 when it is scored elsewhere). Blocks are not line-aligned, so the two
  // words may straddle two lines; a missed second line would stall the scoring on one miss.
  static void prefetch_slot(const SlotSpace& sp, std::uint32_t m, std::size_t vec_bytes) {
    const char* h = reinterpret_cast<const char*>(&sp.hot(m));
    prefetch_range(h, h + 2 * sizeof(std::uint32_t));
    if (vec_bytes == 0) return;
    if (const char* v = static_cast<const char*>(sp.inline_vec_addr(m)))
      prefetch_range(v, v + vec_bytes);
  }

  static std::uint32_t read_block(const ListBlock* b, std::vector<std::uint32_t>& buf) {
    for (;;) {
      std::uint32_t n = b->read_into(buf.data(), static_cast<std::uint32_t>(buf.size()), nullptr);
      if (n <= buf.size()) return n;
      buf.resize(n);
    }
  }

  // Reads the neighbours of slot s on `layer` into buf and returns the count. The search walks
  // the complete list: a node's own copy lacks the back-links added to it within capacity, and
  // walking only that copy leaves newer nodes unreachable.
  static std::uint32_t neighbours(const SlotSpace& sp, std::uint32_t s, std::uint64_t layer,
                                  std::vector<std::uint32_t>& buf) {
    const ListBlock* b = sp.list(s, layer);
    return b ? read_block(b, buf) : 0;
  }

  static void push_result(SearchCtx& c, const Cand& x, std::size_t ef) {
    c.res.push_back(x);
    std::push_heap(c.res.begin(), c.res.end(), CandBetter{{c.space}});
    if (c.res.size() > ef) {
      std::pop_heap(c.res.begin(), c.res.end(), CandBetter{{c.space}});
      c.res.pop_back();
    }
  }
  static void push_cand(SearchCtx& c, const Cand& x) {
    c.cand.push_back(x);
    std::push_heap(c.cand.begin(), c.cand.end(), CandWorse{{c.space}});
  }

  static void second_hop(const CPIndex& ix, SearchCtx& c, const Query& Q, std::uint32_t from,
                         std::size_t ef, std::uint64_t layer,
                         std::span<const std::uint64_t> filter) {
    const SlotSpace& sp = ix.nbr_.space();
    std::uint32_t n = neighbours(sp, from, layer, c.hop);
    std::size_t budget = std::max<std::size_t>(ef > c.res.size() ? ef - c.res.size() : 0, 16);
    for (std::uint32_t i = 0; i < n && budget > 0; ++i) {
      --budget;
      std::uint32_t m = c.hop[i];
      if (!c.visited.insert(m)) continue;
      float s;
      if (!score_slot(sp, Q, m, nullptr, s)) continue;
      if (c.res.size() >= ef && !(s > c.res.front().score)) continue;
      Cand x{s, m};
      push_cand(c, x);
      if (slot_passes(sp, m, filter)) push_result(c, x, ef);
    }
  }

  // One layer of the search; the result set is left in c.res (worst on top).
  static void layer_search(const CPIndex& ix, SearchCtx& c, const Query& Q,
                           std::span<const std::uint32_t> entries, std::size_t ef,
                           std::uint64_t layer, std::span<const std::uint64_t> filter,
                           bool filter_active, const VectorStoreRef* store) {
    const SlotSpace& sp = ix.nbr_.space();
    c.space = &sp;
    c.cand.clear();
    c.res.clear();
    if (ef == 0) return;
    const bool pass_all = filter.size() == 1 && filter[0] == ~std::uint64_t{0};
    for (std::uint32_t e : entries) {
      float s;
      if (!score_slot(sp, Q, e, store, s)) continue;
      Cand x{s, e};
      push_cand(c, x);
      if (pass_all || slot_passes(sp, e, filter)) push_result(c, x, ef);
      c.visited.insert(e);
    }
    const bool prefetch_store = store && c.prefetch_store;
    const std::size_t vec_bytes = store ? 0 : std::size_t{sp.vec_dim()} * sizeof(float);
    // How much of each vector is requested up front: short vectors whole; of a long one its head,
    // the rest while the one before it is scored (requesting all lines of a list of long vectors
    // at once stalls on the full miss queue).
    const std::size_t head_bytes = std::min(vec_bytes, kPrefetchHeadBytes);
    std::uint64_t hops = 0, walked = 0, scored = 0;
    const std::size_t hot_bytes = sizeof(HotSlot) + sizeof(std::uint32_t) * sp.inline_cap();
    while (!c.cand.empty()) {
      Cand best = c.cand.front();
      std::pop_heap(c.cand.begin(), c.cand.end(), CandWorse{{&sp}});
      c.cand.pop_back();
      if (c.res.size() >= ef && best.score < c.res.front().score) break;
      // The next candidate's list is read after this round: start fetching it now (on layer 0
      // it sits in the slot's block, after the header), all of it.
      if (!c.cand.empty() && layer == 0) {
        const char* hb = reinterpret_cast<const char*>(&sp.hot(c.cand.front().slot));
        prefetch_range(hb, hb + hot_bytes);
      }
      std::uint32_t n = neighbours(sp, best.slot, layer, c.list);
      ++hops;
      walked += n;
      if (n == 0) continue;
      const std::uint32_t* nb = c.list.data();
      // Two passes so that the memory reads of all neighbours overlap instead of queueing: mark
      // the unvisited ones and start loading their blocks and vectors, then score them. (The
      // search is bound by the lines it loads: a window of a few neighbours ahead, or guessing
      // the next candidate's neighbours, both measured slower.)
      for (std::uint32_t i = 0; i < n; ++i) c.visited.prefetch(nb[i]);
      if (c.fresh.size() < n) c.fresh.resize(n);
      std::uint32_t fresh = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!c.visited.insert(nb[i])) continue;
        prefetch_slot(sp, nb[i], head_bytes);
        if (prefetch_store) {
          if (NodeRef pr = sp.node(nb[i])) will_need(*pr, *store);
        }
        c.fresh[fresh++] = nb[i];
      }
      scored += fresh;
      for (std::uint32_t j = 0; j < fresh; ++j) {
        const std::uint32_t m = c.fresh[j];
        if (head_bytes < vec_bytes && j + 1 < fresh) {
          if (const char* v = static_cast<const char*>(sp.inline_vec_addr(c.fresh[j + 1])))
            prefetch_range(v + head_bytes, v + vec_bytes);
        }
        float s;
        if (!score_slot(sp, Q, m, store, s)) continue;
        if (c.res.size() >= ef && !(s > c.res.front().score)) continue;
        Cand x{s, m};
        push_cand(c, x);
        if (pass_all || slot_passes(sp, m, filter)) {
          push_result(c, x, ef);
        } else if (filter_active) {
          second_hop(ix, c, Q, m, ef, layer, filter);
        }
      }
    }
    tl_work.hops += hops;
    tl_work.entries += walked;
    tl_work.scored += scored;
  }

  // The upper layers with a result set of one: move to the best strictly better neighbour
  // until none is (equal scores by ascending id, so ties cannot cycle). No heaps, no visited
  // set. `skip` is never moved to (an inserted node searching for its own place).
  static std::uint32_t greedy_descend(const CPIndex& ix, SearchCtx& c, const Query& Q,
                                      std::uint32_t cur, std::uint64_t layer,
                                      const VectorStoreRef* store, std::uint32_t skip = kNoSlot) {
    const SlotSpace& sp = ix.nbr_.space();
    float best;
    if (!score_slot(sp, Q, cur, store, best)) return cur;
    std::int32_t best_key = score_key(best);
    const std::size_t head_bytes =
        store ? 0 : std::min(std::size_t{sp.vec_dim()} * sizeof(float), kPrefetchHeadBytes);
    for (bool moved = true; moved;) {
      moved = false;
      std::uint32_t n = neighbours(sp, cur, layer, c.list);
      const std::uint32_t* nb = c.list.data();
      ++tl_work.hops;
      tl_work.entries += n;
      tl_work.scored += n;
      for (std::uint32_t i = 0; i < n; ++i) prefetch_slot(sp, nb[i], head_bytes);
      // The best so far; ids (another line per slot) are read only to break exact ties.
      std::uint32_t next = cur;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t m = nb[i];
        if (m == skip || m == cur) continue;
        float s;
        if (!score_slot(sp, Q, m, store, s)) continue;
        const std::int32_t k = score_key(s);
        if (k < best_key) continue;
        if (k == best_key && !(sp.id_of(m) < sp.id_of(next))) continue;
        best_key = k;
        next = m;
      }
      if (next != cur) {
        cur = next;
        moved = true;
      }
    }
    return cur;
  }

  static ScoredIds graph_search(const CPIndex& ix, std::span<const float> q,
                                std::span<const std::uint64_t> mask, std::uint64_t top_k,
                                const VectorStoreRef* store, DistanceMetric metric) {
    ScoredIds out;
    std::uint32_t cur = ix.entry_slot_.load(std::memory_order_acquire);
    if (cur == kNoSlot || top_k == 0) return out;
    std::uint64_t breadth = ix.ef_search_.load(std::memory_order_relaxed);
    if (ix.config_.adaptive_ef) breadth = std::max<std::uint64_t>(breadth, ADAPTIVE_EF.load());
    const std::size_t ef = std::max<std::uint64_t>(breadth, top_k);
    Query Q = prepare(q, metric);
    CtxLease lease;
    SearchCtx& c = *lease;
    // Read once per search: before the first open it is rebuilt from the environment.
    c.prefetch_store = store && process_prefetch_mode() != PrefetchMode::Disabled;
    const SlotSpace& sp = ix.nbr_.space();
    for (std::uint64_t L = ix.max_layer_.load(std::memory_order_acquire); L >= 1; --L)
      cur = greedy_descend(ix, c, Q, cur, L, store);
    c.visited.reset(sp.size());
    std::uint32_t e[1] = {cur};
    bool active = !(mask.size() == 1 && mask[0] == ~std::uint64_t{0});
    layer_search(ix, c, Q, e, ef, 0, mask, active, store);
    std::sort(c.res.begin(), c.res.end(), CandBetter{{&sp}});
    out.reserve(std::min<std::size_t>(top_k, c.res.size()));
    for (const Cand& x : c.res) {
      if (out.size() >= top_k) break;
      if (std::isnan(x.score)) continue;
      float s = x.score;
      if (metric == DistanceMetric::Euclidean) s = -std::sqrt(std::max(-s, 0.0f));
      out.emplace_back(sp.id_of(x.slot), s);
    }
    return out;
  }
};

// ---- construction -------------------------------------------------------------------------

CPIndex::CPIndex(HnswConfig config, IndexBackend backend)
    : config_(config),
      backend_(std::move(backend)),
      flat_threshold_(config.flat_threshold ? *config.flat_threshold : ~std::uint64_t{0}),
      ef_search_(config.ef_search),
      level_rng_(build_seed()) {
  // Lists at their width are pruned before a new member is stored (connect_slots), so the
  // inline room is the width itself.
  auto hint = [](std::uint64_t cap) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, ListBlock::kMaxLen));
  };
  nbr_.set_capacity_hint(hint(config_.m_max0), hint(config_.m));
}

CPIndex::~CPIndex() = default;

std::unique_ptr<CPIndex> CPIndex::init(HnswConfig config, IndexBackend backend) {
  return std::make_unique<CPIndex>(config, std::move(backend));
}

// ---- accessors ----------------------------------------------------------------------------

void CPIndex::publish_node(std::uint32_t s, const NewNode& n) {
  SlotSpace::Replaced old = nbr_.space().publish(s, n.rec, n.storage_offset, n.all_word);
  nbr_.space().retire(old.rec);
  if (!old.live) node_count_.fetch_add(1, std::memory_order_acq_rel);
}

CPIndex::NewNode CPIndex::new_record(std::uint32_t s, NodeId id,
                                     std::span<const std::uint64_t> bits,
                                     VectorRepresentations vector, std::uint64_t storage_offset,
                                     std::uint32_t own_layers, std::uint32_t flags) {
  const float* shared = nullptr;
  std::size_t dim = 0;
  if (vec::kind(vector) == VecKind::Full) {
    if (auto v = vec::f32_view(vector)) {
      shared = nbr_.space().place_vector(s, *v, config_.distance_metric);
      dim = v->size();
    }
  }
  NewNode n{nullptr, storage_offset, own_layers, {}, false};
  // The common form lives in the slot alone.
  const bool all_word = bits.size() == 1 && bits[0] == ~std::uint64_t{0};
  if (shared && (bits.empty() || all_word) && flags == 0 &&
      own_layers == nbr_.space().layer_count(s)) {
    n.floats = {shared, dim};
    n.all_word = all_word;
    return n;
  }
  n.rec = NodeRecord::create(nbr_.space().arena(), id, bits, std::move(vector), storage_offset,
                             config_.distance_metric, own_layers, shared);
  n.rec->flags = flags;
  n.floats = n.rec->floats();
  return n;
}

CPIndex::NewNode CPIndex::record_node(NodeId id, std::span<const std::uint64_t> bits,
                                      VectorRepresentations vector, std::uint64_t storage_offset) {
  NewNode n{nullptr, storage_offset, 0, {}, false};
  n.rec = NodeRecord::create(nbr_.space().arena(), id, bits, std::move(vector), storage_offset,
                             config_.distance_metric, 0);
  n.floats = n.rec->floats();
  return n;
}

void CPIndex::set_entry_slot(std::uint32_t s) {
  if (s != kNoSlot && nbr_.space().id_of(s) == kNoEntryPoint) s = kNoSlot;
  entry_slot_.store(s, std::memory_order_release);
}

std::optional<NodeId> CPIndex::entry_point() const {
  std::uint32_t s = entry_slot_.load(std::memory_order_acquire);
  if (s == kNoSlot) return std::nullopt;
  return nbr_.space().id_of(s);
}

void CPIndex::set_entry_point(NodeId id) {
  const ChangeMark changed{*this};
  if (id == kNoEntryPoint) {
    entry_slot_.store(kNoSlot, std::memory_order_release);
    return;
  }
  set_entry_slot(nbr_.space().get_or_create(id));
}

namespace {
NodeRef record_of(const HnswNeighborIndex& nbr, NodeId id, std::uint32_t* slot = nullptr) {
  auto s = nbr.space().find(id);
  if (!s) return {};
  if (slot) *slot = *s;
  return nbr.space().node(*s);
}

std::vector<NodeId> own_list(const SlotSpace& sp, std::uint32_t s, const NodeRef& r,
                             std::uint64_t layer) {
  std::vector<NodeId> out;
  if (layer >= r.own_layers()) return out;
  ListBlock* b = sp.list(s, layer);
  if (!b) return out;
  std::vector<std::uint32_t> tmp;
  std::uint32_t own = b->read(tmp);
  for (std::uint32_t i = 0; i < own; ++i) out.push_back(sp.id_of(tmp[i]));
  return out;
}
}  // namespace

std::optional<HnswNode> CPIndex::node(NodeId id) const {
  std::uint32_t s = 0;
  NodeRef r = record_of(nbr_, id, &s);
  if (!r) return std::nullopt;
  HnswNode n;
  n.id = r->id();
  n.bitset = vec::make_bitset(std::vector<std::uint64_t>(r->bits, r->bits + r->nwords));
  n.storage_offset = r->storage_offset().load(std::memory_order_relaxed);
  n.vector = r->vector_copy();
  for (std::uint32_t l = 0; l < r->own_layers(); ++l)
    n.neighbors.push_back(own_list(nbr_.space(), s, r, l));
  n.inv_norm = r->inv_norm;
  n.norm_sq = r->norm_sq;
  n.flags = r->flags;
  return n;
}

bool CPIndex::contains_node(NodeId id) const { return static_cast<bool>(record_of(nbr_, id)); }

std::optional<std::uint64_t> CPIndex::storage_offset_of(NodeId id) const {
  NodeRef r = record_of(nbr_, id);
  if (!r) return std::nullopt;
  return r->storage_offset().load(std::memory_order_relaxed);
}

bool CPIndex::set_storage_offset(NodeId id, std::uint64_t offset) {
  const ChangeMark changed{*this};
  NodeRef r = record_of(nbr_, id);
  if (!r) return false;
  r->storage_offset().store(offset, std::memory_order_relaxed);
  return true;
}

std::optional<VectorRepresentations> CPIndex::stored_vector(NodeId id) const {
  NodeRef r = record_of(nbr_, id);
  if (!r) return std::nullopt;
  return r->vector_copy();
}

std::optional<std::pair<std::uint64_t, VectorRepresentations>> CPIndex::node_view(NodeId id) const {
  NodeRef r = record_of(nbr_, id);
  if (!r) return std::nullopt;
  return std::make_pair(r->storage_offset().load(std::memory_order_relaxed), r->vector_copy());
}

std::optional<bool> CPIndex::is_sq8_vector(NodeId id) const {
  NodeRef r = record_of(nbr_, id);
  if (!r) return std::nullopt;
  return r->kind == VecKind::Sq8;
}

std::vector<NodeId> CPIndex::all_node_ids() const {
  std::vector<NodeId> out;
  for_each_node([&](std::uint32_t, const NodeRef& r) { out.push_back(r.id()); });
  return out;
}

std::vector<NodeId> CPIndex::layer_neighbors(NodeId id, std::uint64_t layer) const {
  auto l = nbr_.list(id, layer);
  return l ? std::move(*l) : std::vector<NodeId>{};
}

std::vector<NodeId> CPIndex::inline_neighbors(NodeId id, std::uint64_t layer) const {
  std::uint32_t s = 0;
  NodeRef r = record_of(nbr_, id, &s);
  if (!r) return {};
  return own_list(nbr_.space(), s, r, layer);
}

std::vector<CPIndex::ScanEntry> CPIndex::scan_entries() const {
  std::vector<ScanEntry> out;
  for_each_node([&](std::uint32_t, const NodeRef& r) {
    out.push_back({r.id(), r.storage_offset().load(std::memory_order_relaxed), r.flags});
  });
  return out;
}

std::uint64_t CPIndex::node_layers(NodeId id) const { return nbr_.num_layers(id).value_or(0); }

std::optional<std::uint64_t> CPIndex::flat_threshold() const {
  std::uint64_t v = flat_threshold_.load(std::memory_order_relaxed);
  if (v == ~std::uint64_t{0}) return std::nullopt;
  return v;
}

void CPIndex::set_flat_threshold(std::optional<std::uint64_t> t) {
  const ChangeMark changed{*this};
  flat_threshold_.store(t ? *t : ~std::uint64_t{0}, std::memory_order_relaxed);
  config_.flat_threshold = t;
}

bool CPIndex::set_node_flags_for_test(NodeId id, std::uint32_t flags) {
  const ChangeMark changed{*this};
  std::uint32_t s = 0;
  NodeRef r = record_of(nbr_, id, &s);
  if (!r) return false;
  std::lock_guard g(nbr_.space().list_lock(s));
  publish_node(s, new_record(s, r->id(), r->bitset(), r->vector_copy(), r->storage_offset().load(),
                             r->own_layers(), flags));
  return true;
}

std::uint64_t CPIndex::random_level() const {
  thread_local ChaCha12 rng = ChaCha12::from_entropy();
  thread_local std::uint32_t draws = 0;
  if (++draws >= (1u << 16)) {
    rng = ChaCha12::from_entropy();
    draws = 0;
  }
  return level_from_draw(rng.next_u64(), config_.ml);
}

std::vector<std::uint64_t> CPIndex::bulk_levels_seeded(std::uint64_t seed,
                                                       std::uint64_t count) const {
  ChaCha12 rng = ChaCha12::from_u64(seed);
  std::vector<std::uint64_t> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i)
    out.push_back(level_from_draw(rng.next_u64(), config_.ml));
  return out;
}

// ---- search -------------------------------------------------------------------------------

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
  if (metric != DistanceMetric::Cosine) return false;
  float n2 =
      query.empty() ? 0.0f : kernels().dot_norm(query.data(), query.data(), query.size()).norm_b_sq;
  if (!query.empty() && std::sqrt(n2) >= kEpsilon) return false;
  logger().warn(
      "zero-norm cosine query is undefined; returning no results (AUDREP-55, was silently "
      "re-scored with euclidean)");
  return true;
}
}  // namespace

ScoredIds CPIndex::graph_route(std::span<const float> query, std::span<const std::uint64_t> mask,
                               std::uint64_t top_k, const VectorStoreRef* store,
                               DistanceMetric metric) const {
  std::uint64_t thr = flat_threshold_.load(std::memory_order_relaxed);
  if (thr != ~std::uint64_t{0} && node_count() <= thr)
    return flat_search(query, mask, top_k, metric, store);
  return Impl::graph_search(*this, query, mask, top_k, store, metric);
}

ScoredIds CPIndex::search_words(std::span<const float> query, std::span<const std::uint64_t> mask,
                                std::uint64_t top_k, const VectorStoreRef* store,
                                DistanceMetric metric) const {
  if (refuse_zero_norm(query, metric)) return {};
  if (config_.index_type >= IndexType::Scann || config_.index_type == IndexType::Ivf) {
    bool scann = config_.index_type >= IndexType::Scann;
    if (metric != config_.distance_metric) {
      logger().warn(
          "{} backend is metric-bound to the configured metric; per-request distance_metric "
          "ignored on this config-driven path (MCP-02) request_metric={} config_metric={}",
          scann ? "scann" : "ivf", distance_metric_name(metric),
          distance_metric_name(config_.distance_metric));
    }
    FilterBitset mask_copy = vec::make_bitset(std::vector<std::uint64_t>(mask.begin(), mask.end()));
    return scann ? search_scann(query, mask_copy, top_k) : search_ivf(query, mask_copy, top_k);
  }
  return graph_route(query, mask, top_k, store, metric);
}

CPIndex::SearchWork CPIndex::thread_search_work() { return tl_work; }

ScoredIds CPIndex::search_layer(std::span<const float> query, std::optional<float> query_norm,
                                std::optional<float> query_inv_norm,
                                std::span<const NodeId> entries, std::uint64_t ef,
                                std::uint64_t layer, const FilterBitset& filter, bool filter_active,
                                const VectorStoreRef* store, DistanceMetric metric) const {
  Impl::Query Q;
  Q.q = query;
  Q.metric = metric;
  Q.has_norm = query_norm.has_value();
  Q.norm = query_norm.value_or(0.0f);
  Q.has_inv = query_inv_norm.has_value();
  Q.inv = query_inv_norm.value_or(0.0f);
  CtxLease lease;
  SearchCtx& c = *lease;
  c.prefetch_store = store && process_prefetch_mode() != PrefetchMode::Disabled;
  c.entries.clear();
  for (NodeId id : entries)
    if (auto s = nbr_.space().find(id)) c.entries.push_back(*s);
  c.visited.reset(nbr_.space().size());
  std::vector<std::uint32_t> entries_copy = c.entries;
  Impl::layer_search(*this, c, Q, entries_copy, ef, layer, vec::bitset_words(filter), filter_active,
                     store);
  const SlotSpace& sp = nbr_.space();
  ScoredIds out;
  for (const Cand& x : c.res) out.emplace_back(sp.id_of(x.slot), x.score);
  return out;
}

ScoredIds CPIndex::flat_search(std::span<const float> q, std::span<const std::uint64_t> filter,
                               std::uint64_t k, DistanceMetric metric,
                               const VectorStoreRef* store) const {
  ScoredIds out;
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
  heap.clear();
  for_each_node([&](std::uint32_t slot, const NodeRef& r) {
    if (r.deleted()) return;
    if (r.kind == VecKind::None && !store) return;
    if (!passes_filter(r.bitset(), filter)) return;
    // A vector of another length is no match (its kernel score would read as a best match).
    if (r.fvec && r.dim != q.size()) return;
    if (r.kind == VecKind::Sq8 && vec::sq8_codes(r.repr()).size() != q.size()) return;
    float s;
    if (r.kind == VecKind::None) {
      if (!Impl::score_store(store_query, r, *store, s)) return;
    } else if (metric == DistanceMetric::Cosine && r.kind == VecKind::Full && qinv) {
      if (!q.empty() && *qinv >= kEpsilon && r.inv_norm >= kEpsilon) {
        s = kt.dot(q.data(), r.fvec, r.dim) * *qinv * r.inv_norm;
      } else {
        s = 0.0f;
      }
    } else if (r.fvec) {
      s = similarity_f32(q, false, 0.0f, r.floats(), r.kind == VecKind::MmapFull, metric);
    } else {
      s = calculate_similarity(q, r.repr(), metric);
    }
    Cand x{s, slot};
    if (heap.size() < k) {
      heap.push_back(x);
      std::push_heap(heap.begin(), heap.end(), CandBetter{{&sp}});
    } else if (CandBetter{{&sp}}(x, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), CandBetter{{&sp}});
      heap.back() = x;
      std::push_heap(heap.begin(), heap.end(), CandBetter{{&sp}});
    }
  });
  std::sort(heap.begin(), heap.end(), CandBetter{{&sp}});
  out.reserve(heap.size());
  for (const Cand& x : heap) out.emplace_back(sp.id_of(x.slot), x.score);
  return out;
}

ScoredIds CPIndex::search_ivf(std::span<const float> query, const FilterBitset& query_mask,
                              std::uint64_t top_k) const {
  std::lock_guard g(ivf_mu_);
  std::uint64_t count = node_count();
  if (!ivf_ || ivf_count_ != count) {
    IvfParams p;
    p.n_lists = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(count))) + 1;
    p.n_probe = 10;
    p.metric = config_.distance_metric;
    ivf_ = std::make_unique<IvfIndex>(IvfIndex::build(*this, p));
    ivf_count_ = count;
    mark_changed();  // the trained lists are part of the index file
  }
  return ivf_->search(query, top_k, vec::bitset_words(query_mask));
}

ScoredIds CPIndex::search_scann(std::span<const float> query, const FilterBitset& query_mask,
                                std::uint64_t top_k) const {
  std::lock_guard g(scann_mu_);
  std::uint64_t count = node_count();
  if (!scann_ || scann_count_ != count) {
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
      if (refuse_zero_norm(query, metric)) return ScoredIds{};
      return graph_route(query, vec::bitset_words(filter), k, nullptr, metric);
    case IndexType::Flat:
      return flat_search(query, vec::bitset_words(filter), k, metric);
    default:
      break;
  }
  bool ivf = method == IndexType::Ivf;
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

// ---- insertion ----------------------------------------------------------------------------

namespace {
thread_local SlotMarks tl_chosen;
thread_local std::vector<NodeRef> tl_sel_recs;
}  // namespace

bool CPIndex::validate_node(NodeId id, const FilterBitset& bitset,
                            const VectorRepresentations& vector, std::uint64_t storage_offset) {
  const ChangeMark changed{*this};
  SlotSpace& sp = nbr_.space();
  if (auto s = sp.find(id)) {
    bool moved = false;
    std::uint32_t own_layers = 0;
    {
      std::lock_guard g(sp.list_lock(*s));
      NodeRef old = sp.node(*s);
      if (old) {
        own_layers = old->own_layers();
        NewNode r = new_record(*s, id, vec::bitset_words(bitset), vector, storage_offset,
                               own_layers, old->flags);
        // Links chosen for the old vector do not lead a search to the new one.
        moved = r.floats.data() && own_layers > 0 &&
                (!old->fvec || old->dim != r.floats.size() ||
                 std::memcmp(old->fvec, r.floats.data(), r.floats.size_bytes()) != 0);
        publish_node(*s, r);
      } else {
        s.reset();
      }
    }
    if (s) {
      if (moved) relink_node(*s, own_layers - 1);
      return true;
    }
  }
  if (vec::kind(vector) == VecKind::None) {
    std::uint32_t s = sp.get_or_create(id);
    drop_lists(s);
    nbr_.allocate_slot(s, 1);
    publish_node(s, record_node(id, vec::bitset_words(bitset), vec::make_none(), storage_offset));
    total_nodes_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

Status CPIndex::add(NodeId id, FilterBitset bitset, VectorRepresentations vector,
                    std::uint64_t storage_offset) {
  const ChangeMark changed{*this};
  if (logger().should_log(spdlog::level::debug)) {
    logger().debug("add id={} storage_offset={}", node_id_to_string(id), storage_offset);
  }
  if (validate_node(id, bitset, vector, storage_offset)) return {};
  std::uint64_t level;
  {
    std::lock_guard g(level_mu_);
    level = level_from_draw(level_rng_.next_u64(), config_.ml);
  }
  return insert_at_level(id, std::move(bitset), std::move(vector), storage_offset, level);
}

Status CPIndex::add_with_level(NodeId id, FilterBitset bitset, VectorRepresentations vector,
                               std::uint64_t storage_offset, std::uint64_t level) {
  const ChangeMark changed{*this};
  if (validate_node(id, bitset, vector, storage_offset)) return {};
  return insert_at_level(id, std::move(bitset), std::move(vector), storage_offset, level);
}

Status CPIndex::insert_at_level(NodeId id, FilterBitset&& bitset, VectorRepresentations&& vector,
                                std::uint64_t storage_offset, std::uint64_t level) {
  SlotSpace& sp = nbr_.space();
  const DistanceMetric metric = config_.distance_metric;
  // Every level gets its own list table; an absurd level would allocate without bound.
  level = std::min(level, kMaxLevel);
  auto converted = vec::to_f32(vector);
  if (!converted) {
    std::uint32_t s = sp.get_or_create(id);
    drop_lists(s);
    nbr_.allocate_slot(s, 1);
    publish_node(s, record_node(id, vec::bitset_words(bitset), std::move(vector), storage_offset));
    total_nodes_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::vector<float>& f = *converted;
  if (metric == DistanceMetric::Cosine) {
    float n = f.empty() ? 0.0f : std::sqrt(kernels().dot(f.data(), f.data(), f.size()));
    if (f.empty() || n < kEpsilon) {
      return std::unexpected(Error::invalid_input(
          fmt::format("cannot index node {}: zero-norm vector is undefined under cosine similarity",
                      node_id_to_string(id))));
    }
  }
  const std::uint32_t s = sp.get_or_create(id);
  const auto own_layers = static_cast<std::uint32_t>(std::min<std::uint64_t>(level + 1, 1u << 20));
  drop_lists(s);
  nbr_.allocate_slot(s, level + 1);
  {
    // A new life: no anchor, no pin, a birth after every node already published.
    std::lock_guard g(sp.list_lock(s));
    ColdSlot& cs = sp.cold(s);
    sp.set_pin(s, kNoSlot);
    cs.anchor.store(kNoSlot, std::memory_order_relaxed);
    cs.born.store(born_seq_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  NewNode rec =
      new_record(s, id, vec::bitset_words(bitset), std::move(vector), storage_offset, own_layers);
  std::uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  if (ep == kNoSlot) {
    // Several writers (parallel fill) must not each become a first node: all but one would
    // stay without links. The node is visible before it becomes the entry point, so that no
    // writer starts from an entry it cannot read.
    std::lock_guard g(first_mu_);
    ep = entry_slot_.load(std::memory_order_acquire);
    if (ep == kNoSlot) {
      publish_node(s, rec);
      total_nodes_.fetch_add(1, std::memory_order_relaxed);
      max_layer_.store(level, std::memory_order_release);
      set_entry_slot(s);
      return {};
    }
  }
  publish_node(s, rec);
  total_nodes_.fetch_add(1, std::memory_order_relaxed);

  link_node(s, f, level, ep, /*keep_current=*/true);
  anchor_at(s, ep);
  raise_entry(s, level);
  return {};
}

void CPIndex::anchor_at(std::uint32_t s, std::uint32_t ep) {
  SlotSpace& sp = nbr_.space();
  ColdSlot& cs = sp.cold(s);
  if (ep == kNoSlot || ep == s || cs.anchor.load(std::memory_order_relaxed) != kNoSlot) return;
  if (sp.cold(ep).born.load(std::memory_order_relaxed) >= cs.born.load(std::memory_order_relaxed))
    return;
  std::vector<std::uint32_t> copy;
  std::lock_guard g(sp.list_lock(ep));
  cs.anchor.store(ep, std::memory_order_relaxed);
  // No cap: the link must stay, and the list is pruned by the next writer that fills it.
  if (nbr_.append_locked(ep, 0, s, ~std::uint64_t{0}, copy) == HnswNeighborIndex::Append::NoList)
    cs.anchor.store(kNoSlot, std::memory_order_relaxed);
}

void CPIndex::raise_entry(std::uint32_t s, std::uint64_t level) {
  if (level <= max_layer_.load(std::memory_order_acquire)) return;
  SlotSpace& sp = nbr_.space();
  std::lock_guard g(entry_mu_);
  if (level <= max_layer_.load(std::memory_order_relaxed)) return;
  std::uint32_t prev = entry_slot_.load(std::memory_order_acquire);
  if (prev != kNoSlot && prev != s) {
    std::vector<std::uint32_t> copy;
    std::lock_guard lg(sp.list_lock(s));
    sp.set_pin(s, prev);
    (void)nbr_.append_locked(s, 0, prev, ~std::uint64_t{0}, copy);
  }
  // Entry before level: a search that sees the new level with the old entry finds no lists
  // above the old entry's top and simply stays there.
  set_entry_slot(s);
  max_layer_.store(level, std::memory_order_release);
}

// Chooses the neighbours of slot s on layers min(top, level)..0 by the layer search from `ep`
// and links both ways. With `keep_current`, links other writers already made into s's lists
// are kept after the selection; without, the lists become the selection (a moved node drops
// its old position; members that leave lose their inbound count).
// Back-links are made only once s's own lists are complete on every layer: another writer that
// reached s earlier (through a back-link on an upper layer) found its lower lists still empty,
// stopped there and linked itself only to the other nodes being inserted at the time, an
// island its true neighbours never link to.
void CPIndex::link_node(std::uint32_t s, std::span<const float> f, std::uint64_t level,
                        std::uint32_t ep, bool keep_current) {
  SlotSpace& sp = nbr_.space();
  Impl::Query Q = Impl::prepare(f, config_.distance_metric);
  CtxLease lease;
  SearchCtx& c = *lease;
  c.prefetch_store = false;
  static const std::uint64_t kAll[1] = {~std::uint64_t{0}};
  c.entries.assign(1, ep);
  std::uint64_t top = max_layer_.load(std::memory_order_acquire);
  for (std::uint64_t L = top; L > level; --L)
    c.entries[0] = Impl::greedy_descend(*this, c, Q, c.entries[0], L, nullptr, s);
  const std::uint64_t linked = std::min(top, level);
  std::vector<std::vector<std::uint32_t>> chosen(linked + 1);
  std::vector<std::uint32_t> merged;
  std::vector<std::uint32_t> current;
  for (std::uint64_t L = linked + 1; L-- > 0;) {
    std::vector<std::uint32_t>& selection = chosen[L];
    c.visited.reset(sp.size());
    std::vector<std::uint32_t> entries = c.entries;
    Impl::layer_search(*this, c, Q, entries, config_.ef_construction, L, kAll, false, nullptr);
    // With several writers the new node can already be reachable; it never links to itself.
    std::erase_if(c.res, [s](const Cand& x) { return x.slot == s; });
    if (!c.res.empty()) {
      c.entries.clear();
      for (const Cand& x : c.res) c.entries.push_back(x.slot);
    }
    const std::uint64_t cap = L == 0 ? config_.m_max0 : config_.m;
    if (cap > 0) {
      std::vector<Cand>& w = c.res;
      std::sort(w.begin(), w.end(), CandBetter{{&sp}});
      if (config_.diverse_links && w.size() > cap) {
        pick_diverse(w, cap, selection);
      } else {
        for (std::size_t i = 0; i < w.size() && i < cap; ++i) selection.push_back(w[i].slot);
      }
    }
    {
      // Other writers (parallel fill) may already have linked themselves into this node's
      // list; keep those links after the selection instead of dropping them.
      std::lock_guard g(sp.list_lock(s));
      merged.assign(selection.begin(), selection.end());
      if (ListBlock* cur = keep_current ? sp.list(s, L) : nullptr) {
        cur->read(current);
        tl_chosen.next();
        for (std::uint32_t m : selection) tl_chosen.set(m);
        for (std::uint32_t m : current)
          if (!tl_chosen.has(m) && m != s) merged.push_back(m);
      } else if (L == 0 && (cur = sp.list(s, 0)) != nullptr) {
        // A moved node keeps the links nodes depend on to stay reachable.
        cur->read(current);
        tl_chosen.next();
        for (std::uint32_t m : selection) tl_chosen.set(m);
        const std::uint32_t pin = sp.pin(s);
        for (std::uint32_t m : current)
          if (!tl_chosen.has(m) && m != s &&
              (m == pin || sp.cold(m).anchor.load(std::memory_order_relaxed) == s))
            merged.push_back(m);
      }
      nbr_.set_neighbors_locked(s, L, merged, HnswNeighborIndex::Own::All);
      if (merged.size() != selection.size())
        nbr_.set_own_locked(s, L, static_cast<std::uint32_t>(selection.size()));
    }
  }
  for (std::uint64_t L = linked + 1; L-- > 0;)
    connect_slots(s, chosen[L], L, L == 0 ? config_.m_max0 : config_.m, /*anchor_new=*/L == 0);
}

void CPIndex::drop_lists(std::uint32_t s) {
  // A removed id added again still has its old lists; emptying them through the neighbour
  // index lowers their members' inbound counts, which a bare re-allocation would not.
  auto layers = nbr_.num_layers_slot(s);
  if (!layers) return;
  for (std::uint64_t l = 0; l < *layers; ++l)
    if (nbr_.space().list(s, l)) nbr_.set_neighbors_slot(s, l, {}, HnswNeighborIndex::Own::All);
}

void CPIndex::relink_node(std::uint32_t s, std::uint64_t level) {
  NodeRef r = nbr_.space().node(s);
  std::uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  if (!r || !r->fvec || ep == kNoSlot) return;
  if (config_.distance_metric == DistanceMetric::Cosine && r->inv_norm < kEpsilon) return;
  std::vector<std::uint32_t> before = members_of(s);
  // Records are never freed while the index lives, so the floats stay valid.
  link_node(s, r->floats(), level, ep, /*keep_current=*/false);
  for (std::uint32_t u : before) reconnect_orphan(u);
}

std::vector<std::uint32_t> CPIndex::members_of(std::uint32_t s) const {
  std::vector<std::uint32_t> out, tmp;
  auto layers = nbr_.num_layers_slot(s);
  if (!layers) return out;
  for (std::uint64_t l = 0; l < *layers; ++l) {
    if (const ListBlock* b = nbr_.space().list(s, l)) {
      b->read(tmp);
      out.insert(out.end(), tmp.begin(), tmp.end());
    }
  }
  return out;
}

void CPIndex::reconnect_orphan(std::uint32_t u) {
  SlotSpace& sp = nbr_.space();
  if (nbr_.inbound_slot(u) != 0 || entry_slot_.load(std::memory_order_acquire) == u) return;
  NodeRef r = sp.node(u);
  if (!r) return;
  // No list holds u any more: ask its own neighbours to link back to it.
  auto layers = nbr_.num_layers_slot(u);
  std::vector<std::uint32_t> tmp, live;
  for (std::uint64_t l = 0; layers && l < *layers; ++l) {
    const ListBlock* b = sp.list(u, l);
    if (!b) continue;
    b->read(tmp);
    live.clear();
    for (std::uint32_t m : tmp)
      if (m != u && sp.live(m)) live.push_back(m);
    connect_slots(u, live, l, l == 0 ? config_.m_max0 : config_.m);
  }
  if (nbr_.inbound_slot(u) != 0) return;
  // Its neighbours are gone too: link it anew at its own layers.
  std::uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  if (!r->fvec || ep == kNoSlot || r->own_layers() == 0) return;
  if (config_.distance_metric == DistanceMetric::Cosine && r->inv_norm < kEpsilon) return;
  link_node(u, r->floats(), r->own_layers() - 1, ep, /*keep_current=*/true);
}

std::vector<std::vector<std::uint32_t>> CPIndex::near_slots(std::span<const float> f,
                                                            std::uint64_t level) const {
  std::vector<std::vector<std::uint32_t>> out(level + 1);
  std::uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  if (ep == kNoSlot) return out;
  const SlotSpace& sp = nbr_.space();
  Impl::Query Q = Impl::prepare(f, config_.distance_metric);
  CtxLease lease;
  SearchCtx& c = *lease;
  c.prefetch_store = false;
  static const std::uint64_t kAll[1] = {~std::uint64_t{0}};
  c.entries.assign(1, ep);
  std::uint64_t top = max_layer_.load(std::memory_order_acquire);
  for (std::uint64_t L = top; L > level; --L)
    c.entries[0] = Impl::greedy_descend(*this, c, Q, c.entries[0], L, nullptr);
  for (std::uint64_t L = std::min(top, level) + 1; L-- > 0;) {
    c.visited.reset(sp.size());
    std::vector<std::uint32_t> entries = c.entries;
    Impl::layer_search(*this, c, Q, entries, config_.ef_construction, L, kAll, false, nullptr);
    if (!c.res.empty()) {
      c.entries.clear();
      for (const Cand& x : c.res) c.entries.push_back(x.slot);
    }
    out[L] = c.entries;
  }
  return out;
}

void CPIndex::repair_after_removal(std::uint32_t s, std::span<const float> old) {
  SlotSpace& sp = nbr_.space();
  auto layers = nbr_.num_layers_slot(s);
  if (!layers || *layers == 0) return;
  // Nodes that link to s: mostly its own neighbours, and the nodes a search for its vector
  // meets (links need not go both ways).
  std::vector<std::vector<std::uint32_t>> near;
  if (old.data()) near = near_slots(old, *layers - 1);
  std::vector<std::uint32_t> gone, cur, out, holders;
  std::vector<Cand> scored;
  for (std::uint64_t L = 0; L < *layers; ++L) {
    const ListBlock* b = sp.list(s, L);
    if (!b) continue;
    b->read(gone);
    holders = gone;
    if (L < near.size()) holders.insert(holders.end(), near[L].begin(), near[L].end());
    const std::uint64_t cap = L == 0 ? config_.m_max0 : config_.m;
    for (std::uint32_t u : holders) {
      if (u == s) continue;
      NodeRef ur = sp.node(u);
      if (!ur) continue;
      std::lock_guard g(sp.list_lock(u));
      ListBlock* ub = sp.list(u, L);
      if (!ub) continue;
      ub->read(cur);
      if (std::find(cur.begin(), cur.end(), s) == cur.end()) continue;
      // u keeps every other link (dropping one could strand its target) and takes
      // replacements for s from s's list: best first, each one closer to u than to the links
      // u keeps, at least one, up to the cap.
      out.clear();
      tl_chosen.next();
      tl_chosen.set(u);
      tl_chosen.set(s);
      for (std::uint32_t m : cur)
        if (!tl_chosen.has(m)) {
          tl_chosen.set(m);
          out.push_back(m);
        }
      scored.clear();
      for (std::uint32_t m : gone) {
        if (tl_chosen.has(m)) continue;
        NodeRef mr = sp.node(m);
        if (!mr) continue;
        tl_chosen.set(m);
        float sc = pair_similarity(*ur, *mr);
        scored.push_back({sc, m});
      }
      std::sort(scored.begin(), scored.end(), CandBetter{{&sp}});
      bool added = false;
      for (const Cand& x : scored) {
        if (out.size() >= cap) break;
        NodeRef xr = sp.node(x.slot);
        bool keep = !added || !config_.diverse_links;
        if (!keep) {
          keep = true;
          for (std::uint32_t k : out) {
            NodeRef kr = sp.node(k);
            if (kr && pair_similarity(*xr, *kr) > x.score) {
              keep = false;
              break;
            }
          }
        }
        if (keep) {
          out.push_back(x.slot);
          added = true;
        }
      }
      nbr_.set_neighbors_locked(u, L, out, HnswNeighborIndex::Own::All);
    }
  }
  // The removed node's lists lead nowhere a search goes; emptying them keeps inbound counts
  // equal to what live lists hold, so members left without any in-link show up and are
  // linked again. The layer count stays (entry-point choice reads it).
  std::vector<std::uint32_t> before = members_of(s);
  for (std::uint64_t L = 0; L < *layers; ++L)
    if (sp.list(s, L)) nbr_.set_neighbors_slot(s, L, {}, HnswNeighborIndex::Own::All);
  for (std::uint32_t u : before) reconnect_orphan(u);
}

float CPIndex::pair_similarity(const NodeRef& a, const NodeRef& b) const {
  if (!a.fvec || !b.fvec || a.dim != b.dim) return -std::numeric_limits<float>::infinity();
  const auto& k = kernels();
  if (config_.distance_metric == DistanceMetric::Euclidean) return -k.l2sq(a.fvec, b.fvec, a.dim);
  if (a.dim == 0) return 0.0f;
  return k.dot(a.fvec, b.fvec, a.dim) * a.inv_norm * b.inv_norm;
}

// How much closer a kept neighbour must be to drop a candidate in the relaxed fill below.
constexpr float kFillAlpha = 1.1f;

// Keeps a candidate only when it is closer to the base than to every candidate kept before it
// (at most `cap`). Lists stay short and spread out, so searches touch fewer redundant nodes.
// `sorted` is best first; the choice keeps that order.
void CPIndex::pick_diverse(const std::vector<Cand>& sorted, std::uint64_t cap,
                           std::vector<std::uint32_t>& out) const {
  const SlotSpace& sp = nbr_.space();
  tl_chosen.next();
  tl_sel_recs.clear();
  std::size_t chosen = 0;
  // One pass over the candidates not kept yet, best first, until `limit` are kept: a candidate
  // is dropped when `covered(its similarity to a kept one, its score)` holds for a kept one.
  auto pass = [&](std::uint64_t limit, auto&& covered) {
    for (const Cand& x : sorted) {
      if (chosen >= limit) break;
      if (tl_chosen.has(x.slot)) continue;
      NodeRef r = sp.node(x.slot);
      if (!r) continue;
      bool keep = true;
      for (const NodeRef& s : tl_sel_recs) {
        if (covered(pair_similarity(r, s), x.score)) {
          keep = false;
          break;
        }
      }
      if (keep) {
        tl_sel_recs.push_back(r);
        tl_chosen.set(x.slot);
        ++chosen;
      }
    }
  };
  pass(cap, [](float ps, float score) { return ps > score; });
  // Where the strict rule leaves a list short of half its cap (hubs, spread-out regions), fill
  // it to half with candidates that pass a relaxed form: dropped only when a kept one is more
  // than kFillAlpha times closer. A few longer links there cut the hops a search needs for the
  // same recall by more than the extra distances they cost.
  const std::uint64_t half = cap / 2;
  if (chosen < half) {
    const bool l2 = config_.distance_metric == DistanceMetric::Euclidean;
    // Euclidean scores are negated squared distances; the others are similarities.
    pass(half, [l2](float ps, float score) {
      return l2 ? -ps * (kFillAlpha * kFillAlpha) < -score
                : (1.0f - ps) * kFillAlpha < 1.0f - score;
    });
  }
  for (const Cand& x : sorted)
    if (tl_chosen.has(x.slot)) out.push_back(x.slot);
}

void CPIndex::connect_layer_neighbors(NodeId id, std::span<const NodeId> selection,
                                      std::uint64_t layer, std::uint64_t cap) {
  const ChangeMark changed{*this};
  SlotSpace& sp = nbr_.space();
  std::uint32_t s = sp.get_or_create(id);
  std::vector<std::uint32_t> sel;
  for (NodeId n : selection)
    if (auto ns = sp.find(n)) sel.push_back(*ns);
  connect_slots(s, sel, layer, cap);
}

void CPIndex::connect_slots(std::uint32_t s, std::span<const std::uint32_t> selection,
                            std::uint64_t layer, std::uint64_t cap, bool anchor_new) {
  SlotSpace& sp = nbr_.space();
  const DistanceMetric metric = config_.distance_metric;
  std::vector<std::uint32_t> copy;
  std::vector<Cand> scored;
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> released;
  const auto& k = kernels();
  for (std::uint32_t n : selection) {
    // The owner's list stays locked through the re-ranking, so that a back-link appended by
    // another writer meanwhile (parallel fill) is not overwritten and lost. Readers do not
    // take this lock.
    std::lock_guard list_guard(sp.list_lock(n));
    ColdSlot& cs = sp.cold(s);
    // Set before the append so the prune below already keeps s.
    bool anchoring =
        anchor_new && n != s && cs.anchor.load(std::memory_order_relaxed) == kNoSlot &&
        sp.cold(n).born.load(std::memory_order_relaxed) < cs.born.load(std::memory_order_relaxed);
    if (anchoring) cs.anchor.store(n, std::memory_order_relaxed);
    auto appended = nbr_.append_locked(n, layer, s, cap, copy);
    if (anchoring && (appended == HnswNeighborIndex::Append::NoList ||
                      appended == HnswNeighborIndex::Append::Full))
      cs.anchor.store(kNoSlot, std::memory_order_relaxed);
    if (appended != HnswNeighborIndex::Append::Over) continue;
    // `copy` is n's list followed by s, which is not stored yet.
    NodeRef rn = sp.node(n);
    if (!rn || !rn->fvec) {
      // Nothing to rank by: s joins the list as it is.
      nbr_.set_neighbors_locked(n, layer, copy, HnswNeighborIndex::Own::Keep);
      continue;
    }
    std::span<const float> nv = rn->floats();
    scored.clear();
    for (std::uint32_t m : copy) {
      NodeRef rc = sp.node(m);
      if (!rc) continue;
      float sc = 0.0f;
      std::optional<std::size_t> clen =
          rc->fvec ? std::optional<std::size_t>(rc->dim) : vec::length(rc->repr());
      if (clen && *clen != nv.size()) {
        // Vectors of another length rank below every real similarity.
        sc = -std::numeric_limits<float>::infinity();
      } else if (metric == DistanceMetric::Cosine) {
        if (rn->inv_norm > kEpsilon && rc->inv_norm > kEpsilon && rc->fvec) {
          sc =
              nv.empty() ? 0.0f : k.dot(nv.data(), rc->fvec, rc->dim) * rn->inv_norm * rc->inv_norm;
        } else if (rc->fvec) {
          sc = similarity_f32(nv, true, rn->inv_norm > 0 ? 1.0f / rn->inv_norm : 0.0f, rc->floats(),
                              rc->kind == VecKind::MmapFull, DistanceMetric::Cosine);
        } else {
          sc = calculate_similarity(nv, true, rn->inv_norm > 0 ? 1.0f / rn->inv_norm : 0.0f,
                                    std::nullopt, std::nullopt, rc->repr(), DistanceMetric::Cosine);
        }
      } else if (metric == DistanceMetric::Euclidean) {
        if (rc->fvec) {
          if (rn->inv_norm <= kEpsilon || rc->norm_sq <= kEpsilon) {
            sc = -l2sq(nv, rc->floats());
          } else {
            float nn = 1.0f / rn->inv_norm;
            float d2 = nn * nn + rc->norm_sq - 2.0f * k.dot(nv.data(), rc->fvec, rc->dim);
            sc = -std::max(0.0f, d2);
          }
        } else {
          sc = calculate_similarity(nv, false, 0.0f, std::nullopt, std::nullopt, rc->repr(),
                                    DistanceMetric::Euclidean);
        }
      }
      scored.push_back({sc, m});
    }
    std::sort(scored.begin(), scored.end(), CandBetter{{&sp}});
    kept.clear();
    released.clear();
    // Beyond the first `cap`, a member stays (up to 2 x cap) only while this list is its last
    // in-link. The drop takes the in-link away atomically, so two lists pruned at once by
    // different writers cannot both drop a node's last two in-links. s is not counted yet: it
    // may go when another list holds it, and no count changes.
    const std::uint32_t pin = sp.pin(n);
    auto keep_or_release = [&](std::uint32_t m) {
      if (m == pin || sp.cold(m).anchor.load(std::memory_order_relaxed) == n) {
        kept.push_back(m);
        return;
      }
      if (kept.size() >= 2 * cap) return;  // dropped; set_neighbors lowers the count
      if (m == s) {
        if (nbr_.inbound_slot(s) == 0) kept.push_back(m);
        return;
      }
      if (nbr_.try_release_inbound(m)) {
        released.push_back(m);
      } else {
        kept.push_back(m);
      }
    };
    if (config_.diverse_links && scored.size() > cap) {
      pick_diverse(scored, cap, kept);
      tl_chosen.next();
      for (std::uint32_t k2 : kept) tl_chosen.set(k2);
      for (const Cand& x : scored)
        if (!tl_chosen.has(x.slot)) keep_or_release(x.slot);
    } else {
      for (const Cand& x : scored) {
        if (kept.size() < cap) {
          kept.push_back(x.slot);
        } else {
          keep_or_release(x.slot);
        }
      }
    }
    NodeRef still = sp.node(n);
    bool has_own = still && layer < still->own_layers();
    nbr_.set_neighbors_locked(n, layer, kept,
                              has_own ? HnswNeighborIndex::Own::All : HnswNeighborIndex::Own::Keep,
                              released);
  }
}

}  // namespace zuruver::index
