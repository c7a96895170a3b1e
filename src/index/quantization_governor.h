// QuantizationGovernor: counts node reads so that quantization maintenance can tell idle nodes
// (stored as 8-bit codes) from busy ones (restored to full floats). One per open engine.
//
// Thread-safety: record_access() is called by every node read on many threads at once, so the
// access map is split into shards by id, each behind its own mutex held for one lookup or
// insert; no call holds two shard locks. The tick is a relaxed atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "index/internal/slots.h"

namespace zuruver::index {

class QuantizationGovernor {
 public:
  struct Access {
    std::uint64_t count = 0;
    std::uint64_t last_tick = 0;
  };

  static constexpr std::size_t kShards = 64;

  QuantizationGovernor() : shards_(std::make_unique<Shard[]>(kShards)) {}
  QuantizationGovernor(const QuantizationGovernor&) = delete;
  QuantizationGovernor& operator=(const QuantizationGovernor&) = delete;

  // Raises the id's count and stamps the current tick; nothing when disabled.
  void record_access(u128 id) {
    if (!enabled()) return;
    const std::uint64_t t = tick();
    Shard& s = shard_of(id);
    std::lock_guard g(s.mu);
    Access& a = s.map[id];
    a.count += 1;
    a.last_tick = t;
  }

  std::uint64_t tick() const { return tick_.load(std::memory_order_relaxed); }
  // Adds 1 to the tick (start of a maintenance run); returns the new tick.
  std::uint64_t advance_tick() { return tick_.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::uint64_t idle_limit() const { return idle_limit_; }
  std::uint64_t promotion_threshold() const { return promotion_threshold_; }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

  std::optional<Access> access(u128 id) const {
    const Shard& s = shard_of(id);
    std::lock_guard g(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
      std::lock_guard g(shards_[i].mu);
      n += shards_[i].map.size();
    }
    return n;
  }
  // Visits every entry, one shard at a time under that shard's mutex (no order promised); `f`
  // must not call back into the governor. Reads racing with the visit may or may not be seen.
  void for_each(const std::function<void(u128, const Access&)>& f) const {
    for (std::size_t i = 0; i < kShards; ++i) {
      std::lock_guard g(shards_[i].mu);
      for (const auto& [id, a] : shards_[i].map) f(id, a);
    }
  }
  // Drops the id's entry; it re-enters with count 1 at its next read.
  void remove(u128 id) {
    Shard& s = shard_of(id);
    std::lock_guard g(s.mu);
    s.map.erase(id);
  }

 private:
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<u128, Access, U128Hash> map;  // guarded by mu
  };
  Shard& shard_of(u128 id) const {
    // The high bits of the hash pick the shard; the map buckets use the low ones.
    return shards_[(U128Hash{}(id) >> 58) & (kShards - 1)];
  }

  std::atomic<std::uint64_t> tick_{0};
  const std::unique_ptr<Shard[]> shards_;
  std::uint64_t idle_limit_ = 100;
  std::uint64_t promotion_threshold_ = 5;
  std::atomic<bool> enabled_{true};
};

}  // namespace zuruver::index
