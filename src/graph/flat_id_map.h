// Open-addressing map from node id to a small value for the traversals' visited sets and marks:
// one flat slot array with linear probing, no allocation per id. Ids are mixed by the same
// hasher as the engine's id tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/types.h"
#include "storage/side_hash.h"

namespace zuruver::graph {

template <class V>
class FlatIdMap {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }

  // The value of `id`, null when absent. Valid until the next insertion.
  V* find(NodeId id) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(id);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.id == id) return &s.value;
    }
  }
  const V* find(NodeId id) const { return const_cast<FlatIdMap*>(this)->find(id); }
  bool contains(NodeId id) const { return find(id) != nullptr; }

  // Inserts (id, value) unless present; returns the stored value and whether it was inserted.
  std::pair<V*, bool> try_emplace(NodeId id, V value = V{}) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = home(id);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.id = id;
        s.value = std::move(value);
        ++size_;
        return {&s.value, true};
      }
      if (s.id == id) return {&s.value, false};
    }
  }
  V& operator[](NodeId id) { return *try_emplace(id).first; }

 private:
  struct Slot {
    NodeId id = 0;
    V value{};
    bool used = false;
  };
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(NodeId id) const { return storage::NodeIdHash{}(id)&mask(); }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    size_ = 0;
    for (Slot& s : old)
      if (s.used) try_emplace(s.id, std::move(s.value));
  }

  std::vector<Slot> slots_;  // size a power of two (or 0), at most half used
  std::size_t size_ = 0;
};

// Set of node ids on the same layout.
class FlatIdSet {
 public:
  // Second is true when `id` was not yet in the set.
  std::pair<NodeId, bool> insert(NodeId id) { return {id, map_.try_emplace(id).second}; }
  bool contains(NodeId id) const { return map_.contains(id); }
  std::size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }

 private:
  struct Unit {};
  FlatIdMap<Unit> map_;
};

}  // namespace zuruver::graph
