// The slot-space search engine shared by the index's search, insertion and repair files.
// Everything here works on slots; ids appear only at the edges. Searches take no lock: they
// read lists through sequence counters and records that are immutable once published.
#pragma once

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
#include "index/cp_index.h"
#include "index/internal/codes.h"
#include "index/internal/helpers.h"
#include "index/internal/search_ctx.h"
#include "index/internal/slot_marks.h"
#include "index/ivf.h"
#include "index/kernels.h"
#include "index/scann.h"
#include "index/similarity.h"

namespace zuruver::index {

// Per-thread work counters of the graph searches (benchmarks read them).
extern thread_local constinit CPIndex::SearchWork tl_work;

// The slots chosen by the current link choice or repair on this thread.
inline SlotMarks& chosen_marks() {
  static thread_local SlotMarks marks;
  return marks;
}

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
    // The index's codes when the walk scores coded slots on them (graph_search only).
    const TraversalCodes* codes = nullptr;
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

  // Score of slot m's inline vector from its codes: its exact score up to the codes' rounding.
  // False when m has no codes (its floats are scored instead). Only for queries of the space's
  // metric, cosine with a usable norm or Euclidean (enable_codes).
  __attribute__((always_inline)) static inline bool score_codes(const Query& Q, const HotSlot& h,
                                                                std::uint32_t m, float& out) {
    const TraversalCodes& tc = *Q.codes;
    if (m >= tc.slots()) return false;
    const float scale = tc.scale(m);
    if (!(scale > 0.0f)) return false;
    if (Q.metric == DistanceMetric::Cosine) {
      if (!(h.inv_norm > kEpsilon)) return false;
      out = h.inv_norm * (Q.inv * (scale * Q.k->dot_i8(Q.q.data(), tc.codes(m), Q.q.size())));
      return true;
    }
    if (!(h.norm_sq > kEpsilon)) return false;
    const float dot = scale * Q.k->dot_i8(Q.q.data(), tc.codes(m), Q.q.size());
    float d2 = Q.norm * Q.norm + h.norm_sq - 2.0f * dot;
    if (!(d2 >= 0.0f)) d2 = 0.0f;
    out = -d2;
    return true;
  }

  // Walks a search on the index's codes when it has them and the query suits them.
  static void enable_codes(const CPIndex& ix, Query& Q) {
    const TraversalCodes* tc = ix.codes_.get();
    if (!tc || Q.q.size() != tc->dim() || Q.metric != ix.config_.distance_metric) return;
    if (Q.metric == DistanceMetric::Cosine) {
      if (Q.has_inv && Q.inv >= kEpsilon && std::isfinite(Q.inv)) Q.codes = tc;
    } else if (Q.metric == DistanceMetric::Euclidean) {
      if (Q.has_norm && std::isfinite(Q.norm)) Q.codes = tc;
    }
  }

  // Starts loading the codes of slot m, when it has a row.
  static void prefetch_codes(const Query& Q, std::uint32_t m) {
    if (Q.codes && m < Q.codes->slots()) {
      const char* r = Q.codes->row(m);
      prefetch_range(r, r + Q.codes->row_bytes());
    }
  }

  // The codes only steer the walk: the best `keep` of the result set are scored again from their
  // exact floats (a coded vector's read from its store file, not through the mapping, all of
  // them in one batch) and the rest dropped. A node deleted meanwhile is dropped.
  static void rescore(const CPIndex& ix, SearchCtx& c, const Query& Q, std::size_t keep) {
    const SlotSpace& sp = ix.nbr_.space();
    std::sort(c.res.begin(), c.res.end(), CandBetter{{&sp}});
    if (c.res.size() > keep) c.res.resize(keep);
    Query X = Q;
    X.codes = nullptr;
    const TraversalCodes& tc = *Q.codes;
    const std::uint32_t dim = tc.dim();
    // Which results are read from the file: a slot's state is read once, before the read.
    c.from.assign(c.res.size(), nullptr);
    for (std::size_t i = 0; i < c.res.size(); ++i) {
      const std::uint32_t m = c.res[i].slot;
      const std::uint32_t st = sp.hot(m).state.load(std::memory_order_acquire);
      if ((st & HotSlot::kInline) && !(st & HotSlot::kDeleted) && m < tc.slots() &&
          tc.scale(m) > 0.0f && sp.vec_dim() == dim) {
        c.from[i] = sp.inline_vec(m);
      }
    }
    c.exact.resize(c.res.size() * dim);
    c.read_ok.assign(c.res.size(), 0);
    tc.read_floats_batch(c.from, c.exact.data(), c.read_ok.data());
    std::size_t n = 0;
    for (std::size_t i = 0; i < c.res.size(); ++i) {
      Cand x = c.res[i];
      const std::uint32_t m = x.slot;
      bool ok;
      if (c.from[i] != nullptr && c.read_ok[i]) {
        const HotSlot& h = sp.hot(m);
        score_floats(X, {c.exact.data() + i * dim, dim, h.inv_norm, h.norm_sq, false}, x.score);
        ok = true;
      } else {
        ok = score_slot(sp, X, m, nullptr, x.score);
      }
      if (ok) c.res[n++] = x;
    }
    c.res.resize(n);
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
      if (Q.codes && score_codes(Q, h, m, out)) return true;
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
    const std::size_t vec_bytes = store || Q.codes ? 0 : std::size_t{sp.vec_dim()} * sizeof(float);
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
      for (std::uint32_t i = 0; i < n; ++i) {
        c.visited.prefetch(nb[i]);
        if (vec_bytes != 0) sp.prefetch_vec_ptr(nb[i]);
      }
      if (c.fresh.size() < n) c.fresh.resize(n);
      std::uint32_t fresh = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!c.visited.insert(nb[i])) continue;
        prefetch_slot(sp, nb[i], head_bytes);
        prefetch_codes(Q, nb[i]);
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

  // The filter of an unfiltered build-time search: every node passes.
  static constexpr std::uint64_t kPassAll[1] = {~std::uint64_t{0}};

  // The build-time descent from `ep` through the layers above `level` (store vectors not
  // prefetched); leaves the node reached in c.entries[0] and returns the top layer it started
  // from. `skip` is never moved to.
  static std::uint64_t descend_above(const CPIndex& ix, SearchCtx& c, const Query& Q,
                                     std::uint32_t ep, std::uint64_t level,
                                     std::uint32_t skip = kNoSlot) {
    c.prefetch_store = false;
    c.entries.assign(1, ep);
    const std::uint64_t top = ix.max_layer_.load(std::memory_order_acquire);
    for (std::uint64_t L = top; L > level; --L)
      c.entries[0] = greedy_descend(ix, c, Q, c.entries[0], L, nullptr, skip);
    return top;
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
        store || Q.codes ? 0
                         : std::min(std::size_t{sp.vec_dim()} * sizeof(float), kPrefetchHeadBytes);
    for (bool moved = true; moved;) {
      moved = false;
      std::uint32_t n = neighbours(sp, cur, layer, c.list);
      const std::uint32_t* nb = c.list.data();
      ++tl_work.hops;
      tl_work.entries += n;
      tl_work.scored += n;
      for (std::uint32_t i = 0; i < n; ++i) {
        prefetch_slot(sp, nb[i], head_bytes);
        prefetch_codes(Q, nb[i]);
      }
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

  // How many of a coded walk's best are scored exactly: the answer and a few more for the
  // codes' rounding (a node just outside the answer by its codes may belong in it). Each costs a
  // read of the store file; at 100-d the top-10 agreement with exact search measured the same
  // with no margin at all.
  static constexpr std::uint64_t kRescoreMargin = 8;
  static std::size_t rescore_count(std::uint64_t top_k, std::size_t ef) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(top_k + kRescoreMargin, std::max<std::uint64_t>(ef, top_k)));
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
    if (!store) enable_codes(ix, Q);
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
    if (Q.codes) rescore(ix, c, Q, rescore_count(top_k, ef));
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

}  // namespace zuruver::index
