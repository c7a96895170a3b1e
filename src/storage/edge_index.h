// In-memory set of directed (source, target) node pairs, one per outgoing edge written through
// the engine. Kept current on every write and delete; not persisted, so after a reopen it holds
// only the pairs written since.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/types.h"

namespace zuruver::storage {

class EdgeIndex {
 public:
  EdgeIndex();
  EdgeIndex(const EdgeIndex&) = delete;
  EdgeIndex& operator=(const EdgeIndex&) = delete;

  // Thread-safe; each call holds one shard's lock.
  void insert(NodeId source, NodeId target);
  void remove_edge(NodeId source, NodeId target);
  // Drops every pair whose source or target is `id`, locking one shard at a time.
  void remove_node(NodeId id);

  bool contains(NodeId source, NodeId target) const;
  std::size_t size() const;

 private:
  struct PairHash {
    std::size_t seed;
    std::size_t operator()(const std::pair<NodeId, NodeId>& p) const;
  };
  using Set = std::unordered_set<std::pair<NodeId, NodeId>, PairHash>;
  struct Shard {
    mutable std::shared_mutex mu;
    Set set;  // guarded by mu
  };
  Shard& shard_of(const std::pair<NodeId, NodeId>& p) const;

  PairHash hash_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace zuruver::storage
