// Learns which nodes are read together: per node A, counts of the ids that came after A in one
// recorded list. The single-node read asks it which nodes to bring into the node cache ahead of
// need. Counts halve every 1000 recordings; admission of new pairs stops at a size cap.
//
// Thread-safety: every read path records here, so the table is split into shards by A, each
// behind its own mutex, and no call holds two shard locks. Halving is lazy: a shard catches up on
// the halvings it missed when a recording next touches it, and reads apply the missed halvings
// on the fly, so no call ever walks the whole table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace zuruver::storage {

// Node-id hash under a per-table random key.
struct WarmerIdHash {
  std::uint64_t seed = 0;
  std::size_t operator()(NodeId id) const;
};

class CacheWarmer {
 public:
  static constexpr std::uint64_t kDecayEvery = 1000;
  // Each id counts only the next kPairWindow ids after it: a list of up to kPairWindow + 1 ids
  // records every pair, while a long page costs linear work instead of quadratic, and the
  // prefetch only ever uses the few strongest followers anyway.
  static constexpr std::size_t kPairWindow = 32;
  static constexpr std::size_t kShards = 64;

  explicit CacheWarmer(std::uint64_t max_entries = 1'000'000, std::uint64_t prefetch_limit = 8,
                       std::uint32_t min_co_access = 3);
  CacheWarmer(const CacheWarmer&) = delete;
  CacheWarmer& operator=(const CacheWarmer&) = delete;

  // Counts each of the next kPairWindow ids under every id. Lists shorter than two are ignored.
  // Recordings racing with a halving may land on either side of it.
  void record_co_access(const std::vector<NodeId>& ids);

  // Ids counted at least `min_co_access` times after `id`, most frequent first, at most
  // `prefetch_limit` of them. Takes one shard lock.
  std::vector<NodeId> candidates(NodeId id) const;

  std::uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }
  // Pairs held; pairs a pending halving will drop still count until their shard catches up.
  std::uint64_t total_entries() const { return total_entries_.load(std::memory_order_relaxed); }
  // True once the pairs held reach the cap: new pairs are no longer admitted.
  bool full() const { return total_entries() >= max_entries_; }
  // Count of B under A; 0 when absent.
  std::uint32_t count(NodeId a, NodeId b) const;

 private:
  using IdHash = WarmerIdHash;
  using Inner = std::unordered_map<NodeId, std::uint32_t, IdHash>;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<NodeId, Inner, IdHash> map;  // guarded by mu
    std::uint64_t epoch = 0;                        // halvings applied; guarded by mu
  };

  // Halvings due once `calls` recordings have started: one at the start of every
  // kDecayEvery-th recording after the first.
  static std::uint64_t epoch_at(std::uint64_t calls) {
    return calls == 0 ? 0 : (calls - 1) / kDecayEvery;
  }
  Shard& shard_of(NodeId id) const;
  // Applies the halvings the shard missed up to `epoch`.
  void catch_up_locked(Shard& s, std::uint64_t epoch);

  const std::uint64_t prefetch_limit_;
  const std::uint64_t max_entries_;
  const std::uint32_t min_co_access_;
  const IdHash hash_;
  const std::uint64_t shard_seed_;

  const std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> total_entries_{0};
};

}  // namespace zuruver::storage
