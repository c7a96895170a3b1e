// Insertion and link choice.
// Invariants kept here: a node is published (its record visible to searches) before it is
// linked; its own lists are complete on every layer before any other node links to it, so a
// writer that reaches it through a back-link never stops at an empty list; no list grows past
// its width (a full list is pruned before the new member is stored); inbound counts follow
// every list change; the entry point only rises to a node whose top layer is linked.
#include "index/cp_index.h"
#include "index/internal/cp_impl.h"

namespace zuruver::index {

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
  SlotMarks& marks = chosen_marks();
  SlotSpace& sp = nbr_.space();
  Impl::Query Q = Impl::prepare(f, config_.distance_metric);
  CtxLease lease;
  SearchCtx& c = *lease;
  const std::uint64_t top = Impl::descend_above(*this, c, Q, ep, level, s);
  const std::uint64_t linked = std::min(top, level);
  std::vector<std::vector<std::uint32_t>> chosen(linked + 1);
  std::vector<std::uint32_t> merged;
  std::vector<std::uint32_t> current;
  for (std::uint64_t L = linked + 1; L-- > 0;) {
    std::vector<std::uint32_t>& selection = chosen[L];
    c.visited.reset(sp.size());
    std::vector<std::uint32_t> entries = c.entries;
    Impl::layer_search(*this, c, Q, entries, config_.ef_construction, L, Impl::kPassAll, false, nullptr);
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
        marks.next();
        for (std::uint32_t m : selection) marks.set(m);
        for (std::uint32_t m : current)
          if (!marks.has(m) && m != s) merged.push_back(m);
      } else if (L == 0 && (cur = sp.list(s, 0)) != nullptr) {
        // A moved node keeps the links nodes depend on to stay reachable.
        cur->read(current);
        marks.next();
        for (std::uint32_t m : selection) marks.set(m);
        const std::uint32_t pin = sp.pin(s);
        for (std::uint32_t m : current)
          if (!marks.has(m) && m != s &&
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

namespace {

// What the link choice compares of a node: its floats and the norm the metric scores with.
struct LinkVec {
  const float* f = nullptr;
  std::uint32_t dim = 0;
  float inv_norm = 0.0f;
};

// The LinkVec of a node folded into slot m (under cosine or Euclidean), read from the hot state
// and the vector array alone (both immutable while the node is live), as the search scores it:
// building its full view would load its cold slot, a cache miss per candidate that the link
// choice never uses. False for any other slot.
bool folded_vec(const SlotSpace& sp, DistanceMetric metric, std::uint32_t m, LinkVec& out) {
  if (metric != DistanceMetric::Cosine && metric != DistanceMetric::Euclidean) return false;
  const HotSlot& h = sp.hot(m);
  const std::uint32_t st = h.state.load(std::memory_order_acquire);
  if ((st & (HotSlot::kLive | HotSlot::kInline | HotSlot::kRecord)) !=
      (HotSlot::kLive | HotSlot::kInline))
    return false;
  out.f = sp.inline_vec(m);
  out.dim = sp.vec_dim();
  out.inv_norm = metric == DistanceMetric::Cosine ? h.inv_norm : 0.0f;
  return true;
}

// The LinkVec of slot m; false when m holds no node.
bool link_vec(const SlotSpace& sp, DistanceMetric metric, std::uint32_t m, LinkVec& out) {
  if (folded_vec(sp, metric, m, out)) return true;
  NodeRef r = sp.node(m);
  if (!r) return false;
  out.f = r.fvec;
  out.dim = r.dim;
  out.inv_norm = r.inv_norm;
  return true;
}

// pair_similarity of two LinkVecs.
float link_similarity(const LinkVec& a, const LinkVec& b, DistanceMetric metric) {
  if (!a.f || !b.f || a.dim != b.dim) return -std::numeric_limits<float>::infinity();
  const auto& k = kernels();
  if (metric == DistanceMetric::Euclidean) return -k.l2sq(a.f, b.f, a.dim);
  if (a.dim == 0) return 0.0f;
  return k.dot(a.f, b.f, a.dim) * a.inv_norm * b.inv_norm;
}

// Scratch of pick_diverse, per candidate: its vector, whether it is kept, and its similarities
// to the kept ones computed so far (the relaxed pass reuses those of the strict one).
struct DiverseScratch {
  std::vector<LinkVec> vecs;
  std::vector<std::uint8_t> state;  // 0: not kept, 1: kept, 2: no node
  std::vector<std::uint32_t> done;  // similarities known to kept[0..done)
  std::vector<float> sims;          // [candidate * cap + kept index]
  std::vector<std::uint32_t> kept;  // candidate positions, in the order kept
};
thread_local DiverseScratch tl_diverse;

// This thread's scratch. Out of line on purpose: the module's thread-locals are reached through
// a call (__tls_get_addr), and the compiler repeats that call at every use of a reference bound
// to one, inside the innermost loops too; a pointer handed back by a call it cannot see through
// stays in a register.
[[gnu::noinline]] DiverseScratch& diverse_scratch() { return tl_diverse; }

}  // namespace

float CPIndex::pair_similarity(const NodeRef& a, const NodeRef& b) const {
  return link_similarity({a.fvec, a.dim, a.inv_norm}, {b.fvec, b.dim, b.inv_norm},
                         config_.distance_metric);
}

// How much closer a kept neighbour must be to drop a candidate in the relaxed fill below.
constexpr float kFillAlpha = 1.1f;

// Keeps a candidate only when it is closer to the base than to every candidate kept before it
// (at most `cap`). Lists stay short and spread out, so searches touch fewer redundant nodes.
// `sorted` is best first; the choice keeps that order.
void CPIndex::pick_diverse(const std::vector<Cand>& sorted, std::uint64_t cap,
                           std::vector<std::uint32_t>& out) const {
  const SlotSpace& sp = nbr_.space();
  const DistanceMetric metric = config_.distance_metric;
  DiverseScratch& d = diverse_scratch();
  const std::size_t n = sorted.size();
  const std::size_t width = static_cast<std::size_t>(std::min<std::uint64_t>(cap, n));
  d.vecs.resize(n);
  d.state.assign(n, 0);
  d.done.assign(n, 0);
  if (d.sims.size() < n * width) d.sims.resize(n * width);
  d.kept.clear();
  for (std::size_t i = 0; i < n; ++i)
    if (!link_vec(sp, metric, sorted[i].slot, d.vecs[i])) d.state[i] = 2;
  // One pass over the candidates not kept yet, best first, until `limit` are kept: a candidate
  // is dropped when `covered(its similarity to a kept one, its score)` holds for a kept one. A
  // slot that is already kept (a repeated entry) is not kept twice.
  auto pass = [&](std::uint64_t limit, auto&& covered) {
    for (std::size_t i = 0; i < n; ++i) {
      if (d.kept.size() >= limit) break;
      if (d.state[i] != 0) continue;
      float* sims = &d.sims[i * width];
      bool keep = true;
      for (std::size_t j = 0; j < d.kept.size(); ++j) {
        const std::size_t kj = d.kept[j];
        if (sorted[kj].slot == sorted[i].slot) {
          keep = false;
          break;
        }
        if (j >= d.done[i]) {
          sims[j] = link_similarity(d.vecs[i], d.vecs[kj], metric);
          d.done[i] = static_cast<std::uint32_t>(j + 1);
        }
        if (covered(sims[j], sorted[i].score)) {
          keep = false;
          break;
        }
      }
      if (keep) {
        d.state[i] = 1;
        d.kept.push_back(static_cast<std::uint32_t>(i));
      }
    }
  };
  pass(width, [](float ps, float score) { return ps > score; });
  // Where the strict rule leaves a list short of half its cap (hubs, spread-out regions), fill
  // it to half with candidates that pass a relaxed form: dropped only when a kept one is more
  // than kFillAlpha times closer. A few longer links there cut the hops a search needs for the
  // same recall by more than the extra distances they cost.
  const std::uint64_t half = cap / 2;
  if (d.kept.size() < half) {
    const bool l2 = metric == DistanceMetric::Euclidean;
    // Euclidean scores are negated squared distances; the others are similarities.
    pass(half, [l2](float ps, float score) {
      return l2 ? -ps * (kFillAlpha * kFillAlpha) < -score
                : (1.0f - ps) * kFillAlpha < 1.0f - score;
    });
  }
  for (std::size_t i = 0; i < n; ++i)
    if (d.state[i] == 1) out.push_back(sorted[i].slot);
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
  SlotMarks& marks = chosen_marks();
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
    const bool cosine_fast = metric == DistanceMetric::Cosine && rn->inv_norm > kEpsilon;
    for (std::uint32_t m : copy) {
      float sc = 0.0f;
      LinkVec fv;
      if (cosine_fast && folded_vec(sp, metric, m, fv) && fv.dim == nv.size() &&
          fv.inv_norm > kEpsilon) {
        // The common case of the branches below, without the member's full view.
        sc = nv.empty() ? 0.0f : k.dot(nv.data(), fv.f, fv.dim) * rn->inv_norm * fv.inv_norm;
        scored.push_back({sc, m});
        continue;
      }
      NodeRef rc = sp.node(m);
      if (!rc) continue;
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
      marks.next();
      for (std::uint32_t k2 : kept) marks.set(k2);
      for (const Cand& x : scored)
        if (!marks.has(x.slot)) keep_or_release(x.slot);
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
