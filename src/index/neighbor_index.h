// HnswNeighborIndex: the complete adjacency of the layered graph. For every node and layer the
// list of neighbours, the number of layers allocated to each node, and each node's inbound-link
// count (how many lists hold it).
//
// Storage is slot based (see internal/slots.h): ids map to dense slots, lists hold slots. Lists
// are read without locks (sequence counter per list); every change of the lists owned by one
// node holds that node's stripe lock, and inbound counts are atomics, so several writers may
// work at once (the parallel fill of a fresh index) and searches read beside them.
// Lock order: a list stripe lock may be held while counts change; nothing else nests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "index/internal/slots.h"

namespace zuruver::index {

class HnswNeighborIndex {
 public:
  HnswNeighborIndex() = default;
  HnswNeighborIndex(const HnswNeighborIndex&) = delete;
  HnswNeighborIndex& operator=(const HnswNeighborIndex&) = delete;

  // ---- by node id ----
  // Layers 0..n-1 of id get empty lists and lists above them are taken away; the members of
  // the lists emptied or taken away lose one inbound count each. The layer count of id
  // becomes n.
  void allocate(u128 id, std::uint64_t n);
  // Replaces list (id, layer); members that leave lose one inbound count, members that join
  // gain one (all members when there was no list).
  void set_neighbors(u128 id, std::uint64_t layer, std::span<const u128> list);
  void increment_inbound(u128 id);
  // Count - 1 (not below 0); the entry goes away when the count before was 1 or 0.
  void decrement_inbound(u128 id);
  std::optional<std::uint64_t> num_layers(u128 id) const;
  // Inbound count; 0 when the node has no entry.
  std::uint32_t inbound(u128 id) const;
  bool has_inbound_entry(u128 id) const { return inbound(id) != 0; }
  // A copy of list (id, layer); none when the list does not exist.
  std::optional<std::vector<u128>> list(u128 id, std::uint64_t layer) const;
  // One element per node with a layer count: its lists 0..n-1 (missing lists empty). Order is
  // slot order (first time each id was seen).
  std::vector<std::pair<u128, std::vector<std::vector<u128>>>> collect_all() const;

  // ---- by slot (for the graph index) ----
  SlotSpace& space() { return space_; }
  const SlotSpace& space() const { return space_; }

  // Initial capacities of new lists (a list grows past them when needed).
  void set_capacity_hint(std::uint32_t layer0, std::uint32_t upper) {
    cap0_ = layer0 < 4 ? 4 : layer0;
    cap_upper_ = upper < 4 ? 4 : upper;
    space_.set_inline_cap(cap0_);
  }

  enum class Own : std::uint8_t { Keep, All };

  void allocate_slot(std::uint32_t s, std::uint64_t n);
  // `own` says whether the owner's own copy becomes the whole new list.
  void set_neighbors_slot(std::uint32_t s, std::uint64_t layer, std::span<const std::uint32_t> list,
                          Own own);
  // For a load that counts inbound links itself: stores list (s, layer) whole as the owner's
  // own list, leaving every inbound count as it is (set_inbound_slot sets them after). A list
  // that does not fit where it goes gets a block of its own length: a loaded graph mostly
  // stays as it is, and one that grows moves the list to a block at the hint then.
  void load_neighbors_slot(std::uint32_t s, std::uint64_t layer,
                           std::span<const std::uint32_t> list);
  void set_inbound_slot(std::uint32_t s, std::uint32_t n);
  void increment_inbound_slot(std::uint32_t s);
  void decrement_inbound_slot(std::uint32_t s);
  std::uint32_t inbound_slot(std::uint32_t s) const;
  std::optional<std::uint64_t> num_layers_slot(std::uint32_t s) const;

  // Same, for a caller that holds list_lock(s). Members in `released` left the list with
  // their count already lowered (try_release_inbound).
  void set_neighbors_locked(std::uint32_t s, std::uint64_t layer,
                            std::span<const std::uint32_t> list, Own own,
                            std::span<const std::uint32_t> released = {});
  // Sets the length of the owner's own copy of list (s, layer); under list_lock(s).
  void set_own_locked(std::uint32_t s, std::uint64_t layer, std::uint32_t own_len);
  // Lowers the inbound count of s by one unless it is below 2; true when it did.
  bool try_release_inbound(std::uint32_t s);

  enum class Append : std::uint8_t { NoList, Present, Fits, Over, Full };
  // Appends `member` to list (s, layer) unless present, and raises its inbound count (Fits),
  // while the list stays within `cap`. Over: it would not; nothing changed, and `copy` receives
  // the list followed by `member`, for the caller to choose the members to keep and store them
  // (set_neighbors_locked). Full: the list already has ListBlock::kMaxLen entries and nothing
  // was added.
  Append append(std::uint32_t s, std::uint64_t layer, std::uint32_t member, std::uint64_t cap,
                std::vector<std::uint32_t>& copy);
  Append append_locked(std::uint32_t s, std::uint64_t layer, std::uint32_t member,
                       std::uint64_t cap, std::vector<std::uint32_t>& copy);
  // Removes the members for which `orphan` holds, keeping order, lowering their inbound counts;
  // the own copy becomes the whole list when `own_all`. Returns the number removed.
  std::size_t remove_members(std::uint32_t s, std::uint64_t layer,
                             const std::function<bool(std::uint32_t)>& orphan, bool own_all);

 private:
  // Writes `list` into (s, layer); under the stripe lock of s.
  // `tight`: a new block holds `list` and little more (see load_neighbors_slot).
  void store_locked(std::uint32_t s, std::uint64_t layer, std::span<const std::uint32_t> list,
                    std::uint32_t own_len, bool tight = false);
  ListBlock* new_block(std::uint64_t layer, std::size_t need, bool tight = false);

  SlotSpace space_;
  std::uint32_t cap0_ = 64;
  std::uint32_t cap_upper_ = 32;
};

}  // namespace zuruver::index
