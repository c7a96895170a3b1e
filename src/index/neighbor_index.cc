#include "index/neighbor_index.h"

#include <algorithm>

#include "index/internal/slot_marks.h"

namespace zuruver::index {
namespace {

// Sequence-counter writes: readers see either the old or the new list, never a mix.
inline void begin_write(ListBlock* b) {
  b->seq.store(b->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
inline void end_write(ListBlock* b) {
  b->seq.store(b->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

thread_local std::vector<std::uint32_t> tl_old;

thread_local SlotMarks tl_in_old, tl_in_new;

}  // namespace

ListBlock* HnswNeighborIndex::new_block(std::uint64_t layer, std::size_t need, bool tight) {
  std::size_t cap = layer == 0 ? cap0_ : cap_upper_;
  if (tight && need < cap) {
    // The arena hands out 16-byte multiples and a block has 12 bytes before its entries: a
    // capacity of 4k + 1 fills its piece.
    cap = need + (5 - need % 4) % 4;
  }
  while (cap < need) cap *= 2;
  cap = std::min<std::size_t>(cap, ListBlock::kMaxLen);
  return ListBlock::create(space_.list_arena(), static_cast<std::uint32_t>(cap));
}

namespace {
void write_block(ListBlock* b, std::span<const std::uint32_t> list, std::uint32_t own_len) {
  begin_write(b);
  auto* ids = b->ids();
  for (std::size_t i = 0; i < list.size(); ++i) ids[i].store(list[i], std::memory_order_release);
  b->count.store(static_cast<std::uint16_t>(list.size()), std::memory_order_release);
  b->own.store(static_cast<std::uint16_t>(own_len), std::memory_order_release);
  end_write(b);
}
}  // namespace

void HnswNeighborIndex::store_locked(std::uint32_t s, std::uint64_t layer,
                                     std::span<const std::uint32_t> list, std::uint32_t own_len,
                                     bool tight) {
  ListBlock* b = space_.list(s, layer);
  if (layer == 0) {
    // The inline list whenever it fits, so a search finds it beside the slot's scores; a list
    // that does not fit takes the slot's larger block, made once and reused. A reader still
    // copying a block that stops being current sees a consistent list through its counter.
    HotSlot& h = space_.hot(s);
    ListBlock* spill = space_.spill(s);
    ListBlock* target = nullptr;
    if (list.size() <= space_.inline_cap()) {
      target = &h.list;
    } else if (spill && spill->arena_cap() >= list.size()) {
      target = spill;
    } else {
      target = new_block(0, list.size(), tight);
    }
    write_block(target, list, own_len);
    if (target != b) space_.install(s, 0, target);
    return;
  }
  if (b && b->arena_cap() >= list.size()) {
    write_block(b, list, own_len);
    return;
  }
  ListBlock* nb = new_block(layer, list.size(), tight);
  auto* ids = nb->ids();
  for (std::size_t i = 0; i < list.size(); ++i) ids[i].store(list[i], std::memory_order_relaxed);
  nb->count.store(static_cast<std::uint16_t>(list.size()), std::memory_order_relaxed);
  nb->own.store(static_cast<std::uint16_t>(own_len), std::memory_order_relaxed);
  space_.install(s, layer, nb);
}

void HnswNeighborIndex::allocate_slot(std::uint32_t s, std::uint64_t n) {
  std::lock_guard g(space_.list_lock(s));
  // Lists the slot still has from an earlier life (a removed id added again) are emptied
  // through the counts, and those at layer n and above are taken away: nothing that walks a
  // node's lists by its layer count (removal, repair, the index file) would see them, while a
  // writer that met the node on such a layer through an old link could still append to them,
  // raising a count no visible list accounts for.
  const std::uint64_t have = std::uint64_t{space_.upper_layers(s)} + 1;
  for (std::uint64_t l = 0; l < std::max(n, have); ++l) {
    ListBlock* b = space_.list(s, l);
    if (b && b->count.load(std::memory_order_relaxed) != 0) {
      b->read(tl_old);
      for (std::uint32_t m : tl_old) decrement_inbound_slot(m);
    }
    if (l < n || l == 0) {
      store_locked(s, l, {}, 0);
    } else if (b) {
      space_.install(s, l, nullptr);
    }
  }
  space_.set_layer_count(s, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kNoLayers - 1)));
}

void HnswNeighborIndex::set_neighbors_slot(std::uint32_t s, std::uint64_t layer,
                                           std::span<const std::uint32_t> list, Own own) {
  std::lock_guard g(space_.list_lock(s));
  set_neighbors_locked(s, layer, list, own);
}

void HnswNeighborIndex::set_own_locked(std::uint32_t s, std::uint64_t layer,
                                       std::uint32_t own_len) {
  ListBlock* b = space_.list(s, layer);
  if (!b) return;
  begin_write(b);
  b->own.store(static_cast<std::uint16_t>(
                   std::min<std::uint32_t>(own_len, b->count.load(std::memory_order_relaxed))),
               std::memory_order_release);
  end_write(b);
}

bool HnswNeighborIndex::try_release_inbound(std::uint32_t s) {
  auto& c = space_.cold(s).inbound;
  std::uint32_t cur = c.load(std::memory_order_relaxed);
  while (cur >= 2) {
    if (c.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void HnswNeighborIndex::set_neighbors_locked(std::uint32_t s, std::uint64_t layer,
                                             std::span<const std::uint32_t> list, Own own,
                                             std::span<const std::uint32_t> released) {
  // Only a list loaded from elsewhere can be this long; the part a block cannot count is left
  // out before the inbound counts see it.
  list = list.first(std::min<std::size_t>(list.size(), ListBlock::kMaxLen));
  ListBlock* b = space_.list(s, layer);
  std::uint32_t own_len = static_cast<std::uint32_t>(list.size());
  if (b) {
    std::uint32_t old_own = b->read(tl_old);
    std::span<const std::uint32_t> old(tl_old);
    tl_in_old.next();
    tl_in_new.next();
    for (std::uint32_t m : old) tl_in_old.set(m);
    for (std::uint32_t m : list) tl_in_new.set(m);
    for (std::uint32_t m : released) tl_in_new.set(m);  // already lowered
    for (std::uint32_t m : old)
      if (!tl_in_new.has(m)) decrement_inbound_slot(m);
    for (std::uint32_t m : list)
      if (!tl_in_old.has(m)) increment_inbound_slot(m);
    if (own == Own::Keep) own_len = std::min<std::uint32_t>(old_own, own_len);
  } else {
    for (std::uint32_t m : list) increment_inbound_slot(m);
    if (own == Own::Keep) own_len = 0;
  }
  store_locked(s, layer, list, own_len);
}

void HnswNeighborIndex::load_neighbors_slot(std::uint32_t s, std::uint64_t layer,
                                            std::span<const std::uint32_t> list) {
  list = list.first(std::min<std::size_t>(list.size(), ListBlock::kMaxLen));
  std::lock_guard g(space_.list_lock(s));
  store_locked(s, layer, list, static_cast<std::uint32_t>(list.size()), /*tight=*/true);
}

void HnswNeighborIndex::set_inbound_slot(std::uint32_t s, std::uint32_t n) {
  space_.cold(s).inbound.store(n, std::memory_order_relaxed);
}

void HnswNeighborIndex::increment_inbound_slot(std::uint32_t s) {
  space_.cold(s).inbound.fetch_add(1, std::memory_order_relaxed);
}

void HnswNeighborIndex::decrement_inbound_slot(std::uint32_t s) {
  // One atomic step, so a concurrent increment is never lost.
  auto& c = space_.cold(s).inbound;
  std::uint32_t cur = c.load(std::memory_order_relaxed);
  while (cur != 0 && !c.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

std::uint32_t HnswNeighborIndex::inbound_slot(std::uint32_t s) const {
  return space_.cold(s).inbound.load(std::memory_order_relaxed);
}

std::optional<std::uint64_t> HnswNeighborIndex::num_layers_slot(std::uint32_t s) const {
  std::uint32_t n = space_.layer_count(s);
  if (n == kNoLayers) return std::nullopt;
  return n;
}

HnswNeighborIndex::Append HnswNeighborIndex::append(std::uint32_t s, std::uint64_t layer,
                                                    std::uint32_t member, std::uint64_t cap,
                                                    std::vector<std::uint32_t>& copy) {
  std::lock_guard g(space_.list_lock(s));
  return append_locked(s, layer, member, cap, copy);
}

HnswNeighborIndex::Append HnswNeighborIndex::append_locked(std::uint32_t s, std::uint64_t layer,
                                                           std::uint32_t member, std::uint64_t cap,
                                                           std::vector<std::uint32_t>& copy) {
  ListBlock* b = space_.list(s, layer);
  if (!b) return Append::NoList;
  std::uint32_t n = b->count.load(std::memory_order_relaxed);
  auto* ids = b->ids();
  for (std::uint32_t i = 0; i < n; ++i)
    if (ids[i].load(std::memory_order_relaxed) == member) return Append::Present;
  if (n >= ListBlock::kMaxLen) return Append::Full;
  if (n + 1 > cap) {
    // Pruned before it is stored: a list at its width never grows past the room it has.
    b->read(copy);
    copy.push_back(member);
    return Append::Over;
  }
  if (n < space_.list_cap(s, b)) {
    begin_write(b);
    ids[n].store(member, std::memory_order_release);
    b->count.store(static_cast<std::uint16_t>(n + 1), std::memory_order_release);
    end_write(b);
  } else {
    b->read(tl_old);
    tl_old.push_back(member);
    store_locked(s, layer, tl_old,
                 std::min<std::uint32_t>(b->own.load(std::memory_order_relaxed), n));
  }
  increment_inbound_slot(member);
  return Append::Fits;
}

std::size_t HnswNeighborIndex::remove_members(std::uint32_t s, std::uint64_t layer,
                                              const std::function<bool(std::uint32_t)>& orphan,
                                              bool own_all) {
  std::lock_guard g(space_.list_lock(s));
  ListBlock* b = space_.list(s, layer);
  if (!b) return 0;
  std::uint32_t own_len = b->read(tl_old);
  std::vector<std::uint32_t> kept;
  kept.reserve(tl_old.size());
  std::size_t removed = 0;
  std::uint32_t own_kept = 0;
  for (std::size_t i = 0; i < tl_old.size(); ++i) {
    std::uint32_t m = tl_old[i];
    if (orphan(m)) {
      ++removed;
      decrement_inbound_slot(m);
    } else {
      kept.push_back(m);
      if (i < own_len) ++own_kept;
    }
  }
  if (removed == 0) return 0;
  store_locked(s, layer, kept, own_all ? static_cast<std::uint32_t>(kept.size()) : own_kept);
  return removed;
}

// ---- by id ----

void HnswNeighborIndex::allocate(u128 id, std::uint64_t n) {
  allocate_slot(space_.get_or_create(id), n);
}

void HnswNeighborIndex::set_neighbors(u128 id, std::uint64_t layer, std::span<const u128> list) {
  std::uint32_t s = space_.get_or_create(id);
  std::vector<std::uint32_t> slots;
  slots.reserve(list.size());
  for (u128 m : list) slots.push_back(space_.get_or_create(m));
  set_neighbors_slot(s, layer, slots, Own::Keep);
}

void HnswNeighborIndex::increment_inbound(u128 id) {
  increment_inbound_slot(space_.get_or_create(id));
}

void HnswNeighborIndex::decrement_inbound(u128 id) {
  if (auto s = space_.find(id)) decrement_inbound_slot(*s);
}

std::optional<std::uint64_t> HnswNeighborIndex::num_layers(u128 id) const {
  auto s = space_.find(id);
  if (!s) return std::nullopt;
  return num_layers_slot(*s);
}

std::uint32_t HnswNeighborIndex::inbound(u128 id) const {
  auto s = space_.find(id);
  return s ? inbound_slot(*s) : 0;
}

std::optional<std::vector<u128>> HnswNeighborIndex::list(u128 id, std::uint64_t layer) const {
  auto s = space_.find(id);
  if (!s) return std::nullopt;
  ListBlock* b = space_.list(*s, layer);
  if (!b) return std::nullopt;
  std::vector<std::uint32_t> tmp;
  b->read(tmp);
  std::vector<u128> out;
  out.reserve(tmp.size());
  for (std::uint32_t m : tmp) out.push_back(space_.id_of(m));
  return out;
}

std::vector<std::pair<u128, std::vector<std::vector<u128>>>> HnswNeighborIndex::collect_all()
    const {
  std::vector<std::pair<u128, std::vector<std::vector<u128>>>> out;
  std::uint32_t n = space_.size();
  std::vector<std::uint32_t> tmp;
  for (std::uint32_t s = 0; s < n; ++s) {
    auto layers = num_layers_slot(s);
    if (!layers) continue;
    std::vector<std::vector<u128>> lists(*layers);
    for (std::uint64_t l = 0; l < *layers; ++l) {
      if (ListBlock* b = space_.list(s, l)) {
        b->read(tmp);
        lists[l].reserve(tmp.size());
        for (std::uint32_t m : tmp) lists[l].push_back(space_.id_of(m));
      }
    }
    out.emplace_back(space_.id_of(s), std::move(lists));
  }
  return out;
}

}  // namespace zuruver::index
