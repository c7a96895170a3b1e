/*
 * Keeps one prefetch mode per process in a single atomic byte that goes from empty to a mode once
 * and then stays put.
 */
#include "core/prefetch.h"

#include <atomic>
#include <cstdint>

namespace zuruver {
namespace {

// Must stay unlike the byte of each PrefetchMode, or a stored mode would read as empty.
constexpr uint8_t kEmpty = 0xFF;
constinit std::atomic<uint8_t> g_mode{kEmpty};

}  // namespace

bool store_process_prefetch_mode(PrefetchMode mode) {
  uint8_t expected = kEmpty;
  return g_mode.compare_exchange_strong(expected, static_cast<uint8_t>(mode),
                                        std::memory_order_acq_rel, std::memory_order_acquire);
}

std::optional<PrefetchMode> stored_process_prefetch_mode() {
  uint8_t v = g_mode.load(std::memory_order_acquire);
  if (v == kEmpty) return std::nullopt;
  return static_cast<PrefetchMode>(v);
}

PrefetchMode process_prefetch_mode() {
  if (auto m = stored_process_prefetch_mode()) return *m;
  return Config::from_env().prefetch;
}

}  // namespace zuruver
