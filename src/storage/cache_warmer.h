// Learns which nodes are read together: per node A, counts of the ids that came after A in one
// recorded list. The single-node read asks it which nodes to bring into the node cache ahead of
// need. Counts halve every 1000 recordings; admission of new pairs stops at a size cap.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace zuruver::storage {

class CacheWarmer {
 public:
  static constexpr std::uint64_t kDecayEvery = 1000;
  // Each id counts only the next kPairWindow ids after it: a list of up to kPairWindow + 1 ids
  // records every pair, while a long page costs linear work instead of quadratic, and the
  // prefetch only ever uses the few strongest followers anyway.
  static constexpr std::size_t kPairWindow = 32;

  explicit CacheWarmer(std::uint64_t max_entries = 1'000'000, std::uint64_t prefetch_limit = 8,
                       std::uint32_t min_co_access = 3);
  CacheWarmer(const CacheWarmer&) = delete;
  CacheWarmer& operator=(const CacheWarmer&) = delete;

  // Counts each of the next kPairWindow ids under every id. Lists shorter than two are ignored.
  void record_co_access(const std::vector<NodeId>& ids);

  // Ids counted at least `min_co_access` times after `id`, most frequent first, at most
  // `prefetch_limit` of them. Takes the shared lock.
  std::vector<NodeId> candidates(NodeId id) const;

  std::uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }
  std::uint64_t total_entries() const { return total_entries_.load(std::memory_order_relaxed); }
  bool full() const;
  // Count of B under A; 0 when absent.
  std::uint32_t count(NodeId a, NodeId b) const;

 private:
  struct IdHash {
    std::uint64_t seed;
    std::size_t operator()(NodeId id) const;
  };
  using Inner = std::unordered_map<NodeId, std::uint32_t, IdHash>;

  void decay_locked();

  const std::uint64_t prefetch_limit_;
  const std::uint64_t max_entries_;
  const std::uint32_t min_co_access_;
  const IdHash hash_;

  mutable std::shared_mutex mu_;
  std::unordered_map<NodeId, Inner, IdHash> co_access_;  // guarded by mu_
  bool full_ = false;                                    // guarded by mu_
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> total_entries_{0};
};

}  // namespace zuruver::storage
