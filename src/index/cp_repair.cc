// Removal and repair of the graph.
// Invariants kept here: a removed node's lists are emptied through the neighbour index, so the
// inbound counts of its former members stay exact; every node that linked to a removed one
// keeps its other links and takes replacements from the removed node's list; a node left with
// no inbound link (and not the entry point) is linked again, from its own neighbours or anew.
#include "index/cp_index.h"
#include "index/internal/cp_impl.h"

namespace zuruver::index {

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
  const std::uint64_t top = Impl::descend_above(*this, c, Q, ep, level);
  for (std::uint64_t L = std::min(top, level) + 1; L-- > 0;) {
    c.visited.reset(sp.size());
    std::vector<std::uint32_t> entries = c.entries;
    Impl::layer_search(*this, c, Q, entries, config_.ef_construction, L, Impl::kPassAll, false, nullptr);
    if (!c.res.empty()) {
      c.entries.clear();
      for (const Cand& x : c.res) c.entries.push_back(x.slot);
    }
    out[L] = c.entries;
  }
  return out;
}

void CPIndex::repair_after_removal(std::uint32_t s, std::span<const float> old) {
  SlotMarks& marks = chosen_marks();
  SlotSpace& sp = nbr_.space();
  auto layers = nbr_.num_layers_slot(s);
  if (!layers || *layers == 0) return;
  // Nodes that link to s: mostly its own neighbours, and the nodes a search for its vector
  // meets (links need not go both ways).
  std::vector<std::vector<std::uint32_t>> near;
  if (old.data()) near = near_slots(old, *layers - 1);
  std::vector<std::uint32_t> gone, cur, out, holders, anchored, holders0;
  std::vector<Cand> scored;
  for (std::uint64_t L = 0; L < *layers; ++L) {
    const ListBlock* b = sp.list(s, L);
    if (!b) continue;
    b->read(gone);
    if (L == 0)
      for (std::uint32_t u : gone)
        if (u != s && sp.live(u) && sp.cold(u).anchor.load(std::memory_order_relaxed) == s)
          anchored.push_back(u);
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
      marks.next();
      marks.set(u);
      marks.set(s);
      for (std::uint32_t m : cur)
        if (!marks.has(m)) {
          marks.set(m);
          out.push_back(m);
        }
      scored.clear();
      for (std::uint32_t m : gone) {
        if (marks.has(m)) continue;
        NodeRef mr = sp.node(m);
        if (!mr) continue;
        marks.set(m);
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
      if (L == 0) holders0.push_back(u);
    }
  }
  // The removed node's lists lead nowhere a search goes; emptying them keeps inbound counts
  // equal to what live lists hold, so members left without any in-link show up and are
  // linked again. The layer count stays (entry-point choice reads it).
  std::vector<std::uint32_t> before = members_of(s);
  for (std::uint64_t L = 0; L < *layers; ++L)
    if (sp.list(s, L)) nbr_.set_neighbors_slot(s, L, {}, HnswNeighborIndex::Own::All);
  for (std::uint32_t u : before) reconnect_orphan(u);
  // The links pruning never drops that s held lead nowhere now: the nodes it anchored and the
  // entry it pinned take new holders, or the nodes that only they reach become an island once
  // the lists around them are pruned.
  const std::uint32_t pinned = sp.pin(s);
  if (pinned != kNoSlot && pinned != s && sp.live(pinned) && !splice_pin(s, pinned) &&
      sp.cold(pinned).anchor.load(std::memory_order_relaxed) == kNoSlot)
    anchored.push_back(pinned);
  for (std::uint32_t u : anchored)
    if (!reanchor(u, s, holders0)) {
      std::lock_guard g(entry_mu_);
      entry_heirs_.push_back(u);
    }
}

bool CPIndex::splice_pin(std::uint32_t s, std::uint32_t pinned) {
  SlotSpace& sp = nbr_.space();
  // Entries pin the entry before them, a chain as long as the number of times the top rose.
  std::uint32_t e = entry_slot_.load(std::memory_order_acquire);
  for (std::uint32_t steps = 0; e != kNoSlot && e != s && steps <= kMaxLevel + 1; ++steps) {
    const std::uint32_t next = sp.pin(e);
    if (next == s) {
      if (!sp.live(e)) return false;
      std::vector<std::uint32_t> copy;
      std::lock_guard g(sp.list_lock(e));
      const auto a = nbr_.append_locked(e, 0, pinned, ~std::uint64_t{0}, copy);
      if (a == HnswNeighborIndex::Append::NoList || a == HnswNeighborIndex::Append::Full)
        return false;
      sp.set_pin(e, pinned);
      return true;
    }
    e = next;
  }
  return false;
}

bool CPIndex::reanchor(std::uint32_t u, std::uint32_t s, std::span<const std::uint32_t> near) {
  SlotSpace& sp = nbr_.space();
  ColdSlot& cu = sp.cold(u);
  const std::uint32_t born = cu.born.load(std::memory_order_relaxed);
  // Anchors stay older than the nodes they hold, so no chain of anchors closes on itself.
  auto older = [&](std::uint32_t p) {
    return p != u && p != s && p != kNoSlot && sp.live(p) &&
           sp.cold(p).born.load(std::memory_order_relaxed) < born;
  };
  cu.anchor.store(kNoSlot, std::memory_order_relaxed);
  // An older node that took u in s's place already holds it: it only has to keep it.
  std::vector<std::uint32_t> cur;
  for (std::uint32_t p : near) {
    if (!older(p)) continue;
    std::lock_guard g(sp.list_lock(p));
    const ListBlock* b = sp.list(p, 0);
    if (!b) continue;
    b->read(cur);
    if (std::find(cur.begin(), cur.end(), u) == cur.end()) continue;
    cu.anchor.store(p, std::memory_order_relaxed);
    return true;
  }
  // Else its older neighbours take it (pruning their lists as an insertion would); the first
  // that does anchors it.
  cur.clear();
  if (const ListBlock* b = sp.list(u, 0)) {
    std::vector<std::uint32_t> mine;
    b->read(mine);
    for (std::uint32_t p : mine)
      if (older(p)) cur.push_back(p);
  }
  connect_slots(u, cur, 0, config_.m_max0, /*anchor_new=*/true);
  if (cu.anchor.load(std::memory_order_relaxed) != kNoSlot) return true;
  // Else s's own anchor (older than s, so than u) takes it.
  if (older(sp.cold(s).anchor.load(std::memory_order_relaxed))) {
    anchor_at(u, sp.cold(s).anchor.load(std::memory_order_relaxed));
    if (cu.anchor.load(std::memory_order_relaxed) != kNoSlot) return true;
  }
  // Else the entry holds it, whatever its age: u then hangs from the entry itself, and when the
  // entry is removed in turn, u is anchored again from there.
  return hold_at_entry(u, entry_slot_.load(std::memory_order_acquire));
}

bool CPIndex::hold_at_entry(std::uint32_t u, std::uint32_t ep) {
  SlotSpace& sp = nbr_.space();
  if (ep == kNoSlot || ep == u || !sp.live(ep) || !sp.live(u)) return false;
  std::vector<std::uint32_t> copy;
  std::lock_guard g(sp.list_lock(ep));
  const auto a = nbr_.append_locked(ep, 0, u, ~std::uint64_t{0}, copy);
  if (a == HnswNeighborIndex::Append::NoList || a == HnswNeighborIndex::Append::Full) return false;
  sp.cold(u).anchor.store(ep, std::memory_order_relaxed);
  return true;
}

}  // namespace zuruver::index
