// QuantizationGovernor: counts node reads so that quantization maintenance can tell idle nodes
// (stored as 8-bit codes) from busy ones (restored to full floats). One per open engine.
//
// Thread-safety: record_access() is called by many readers at once; the access map is touched
// only under the mutex, held for one lookup or insert. The tick is a relaxed atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

  QuantizationGovernor() = default;
  QuantizationGovernor(const QuantizationGovernor&) = delete;
  QuantizationGovernor& operator=(const QuantizationGovernor&) = delete;

  // Raises the id's count and stamps the current tick; nothing when disabled.
  void record_access(u128 id);

  std::uint64_t tick() const { return tick_.load(std::memory_order_relaxed); }
  // Adds 1 to the tick (start of a maintenance run); returns the new tick.
  std::uint64_t advance_tick() { return tick_.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::uint64_t idle_limit() const { return idle_limit_; }
  std::uint64_t promotion_threshold() const { return promotion_threshold_; }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

  std::optional<Access> access(u128 id) const;
  std::size_t size() const;
  // Visits every entry under the mutex (map order); `f` must not call back into the governor.
  void for_each(const std::function<void(u128, const Access&)>& f) const;
  // Drops the id's entry; it re-enters with count 1 at its next read.
  void remove(u128 id);

 private:
  std::atomic<std::uint64_t> tick_{0};
  mutable std::mutex mu_;
  std::unordered_map<u128, Access, U128Hash> map_;  // mu_
  std::uint64_t idle_limit_ = 100;
  std::uint64_t promotion_threshold_ = 5;
  std::atomic<bool> enabled_{true};
};

}  // namespace zuruver::index
