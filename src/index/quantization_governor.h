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
#include <vector>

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
    Access& a = s.map.upsert(id);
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
    const Access* a = s.map.find(id);
    if (a == nullptr) return std::nullopt;
    return *a;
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
      shards_[i].map.for_each(f);
    }
  }
  // Drops the id's entry; it re-enters with count 1 at its next read.
  void remove(u128 id) {
    Shard& s = shard_of(id);
    std::lock_guard g(s.mu);
    s.map.erase(id);
  }

 private:
  // Open addressing with linear probing: a read finds its entry in one or two cache lines and a
  // new id allocates nothing until the table grows (a node-based map chased a pointer and
  // allocated a node per id, on every first read of a node). A zero count marks a free slot;
  // every stored entry has been counted at least once.
  class AccessTable {
   public:
    Access* find(u128 id) {
      if (slots_.empty()) return nullptr;
      for (std::size_t i = home(id);; i = (i + 1) & mask()) {
        Slot& s = slots_[i];
        if (s.a.count == 0) return nullptr;
        if (s.id == id) return &s.a;
      }
    }
    const Access* find(u128 id) const { return const_cast<AccessTable*>(this)->find(id); }
    // The id's entry, made (count 0) when missing; the caller counts it.
    Access& upsert(u128 id) {
      if ((size_ + 1) * 4 > slots_.size() * 3) grow();
      for (std::size_t i = home(id);; i = (i + 1) & mask()) {
        Slot& s = slots_[i];
        if (s.a.count == 0) {
          s.id = id;
          ++size_;
          return s.a;
        }
        if (s.id == id) return s.a;
      }
    }
    void erase(u128 id) {
      if (slots_.empty()) return;
      std::size_t i = home(id);
      for (;; i = (i + 1) & mask()) {
        if (slots_[i].a.count == 0) return;
        if (slots_[i].id == id) break;
      }
      // Backward shift: pull later entries of the run into the hole unless they would move
      // before their home slot, so lookups never need markers for erased entries.
      for (std::size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
        if (slots_[j].a.count == 0) break;
        const std::size_t h = home(slots_[j].id);
        if (((j - h) & mask()) >= ((j - i) & mask())) {
          slots_[i] = slots_[j];
          i = j;
        }
      }
      slots_[i] = Slot{};
      --size_;
    }
    std::size_t size() const { return size_; }
    template <class F>
    void for_each(F&& f) const {
      for (const Slot& s : slots_) {
        if (s.a.count != 0) f(s.id, s.a);
      }
    }

   private:
    struct Slot {
      u128 id = 0;
      Access a;
    };
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(u128 id) const { return U128Hash{}(id) & mask(); }
    void grow() {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
      size_ = 0;
      for (const Slot& s : old) {
        if (s.a.count != 0) upsert(s.id) = s.a;
      }
    }
    std::vector<Slot> slots_;  // size a power of two, at most 3/4 full
    std::size_t size_ = 0;
  };

  struct alignas(64) Shard {
    mutable std::mutex mu;
    AccessTable map;  // guarded by mu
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
