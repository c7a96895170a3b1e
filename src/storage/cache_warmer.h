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

  // The followers of one id with their counts, in one open-addressed array (linear probing,
  // a power-of-two size, count 0 marks a free slot): a recording makes no allocation per pair
  // and a halving walks one array, where a node-based map chased a pointer per entry.
  class Inner {
   public:
    // Adds 1 to the count of `id` (saturating), or enters it with 1; true when entered.
    bool add(NodeId id, const IdHash& h);
    // Adds 1 to the count of `id` when present (saturating).
    void bump_existing(NodeId id, const IdHash& h);
    // The count of `id`; 0 when absent.
    std::uint32_t count(NodeId id, const IdHash& h) const;
    // Halves every count `times` times and drops the entries that reach 0; returns how many.
    std::uint64_t halve(std::uint64_t times, const IdHash& h);
    bool empty() const { return size_ == 0; }
    // Calls f(id, count) for every entry, in no fixed order.
    template <class F>
    void for_each(F&& f) const {
      for (const Slot& s : slots_)
        if (s.count != 0) f(s.id(), s.count);
    }

   private:
    struct Slot {
      std::uint64_t lo = 0, hi = 0;  // the id in halves: keeps the slot at 24 bytes
      std::uint32_t count = 0;
      NodeId id() const { return (static_cast<NodeId>(hi) << 64) | lo; }
    };
    // The slot holding `id`, or the free slot where it would go; slots_ must not be empty.
    std::size_t probe(NodeId id, const IdHash& h) const;
    void rehash(std::size_t capacity, const IdHash& h);

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
  };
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
