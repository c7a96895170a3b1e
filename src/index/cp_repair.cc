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

}  // namespace zuruver::index
