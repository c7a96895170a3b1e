#include "kelpo/backpressure.h"

#include <chrono>
#include <thread>

#include "kelpo/text.h"
#include "pakri/log.h"

namespace kelpo {

std::uint64_t backpressure_spin_iterations(std::size_t l0_runs) {
  if (l0_runs < kL0SlowdownRuns || l0_runs >= kL0HaltRuns) return 0;
  return static_cast<std::uint64_t>(l0_runs) * 10000 - 200000;
}

void local_backpressure(const BackpressureProbe& probe, std::string_view keyspace_name,
                        const PoisonSignal& poison, const std::atomic<bool>& stopping) {
  static const auto log = pakri::named_logger("kelpo::keyspace");
  const auto give_up = [&] {
    return poison.is_poisoned() || stopping.load(std::memory_order_acquire);
  };

  std::size_t l0 = probe.l0_run_count();
  if (l0 >= kL0SlowdownRuns) {
    const std::uint64_t spins = backpressure_spin_iterations(l0);
    for (std::uint64_t i = 0; i < spins; ++i) {
      asm volatile("" ::: "memory");  // keeps the empty loop
    }
    while (probe.l0_run_count() >= kL0HaltRuns && !give_up()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kL0HaltSleepMs));
    }
  }
  if (probe.sealed_memtable_count() < kSealedMemtableHalt) return;
  log->debug("Halting writes because we have 4+ sealed memtables in {} queued up",
             debug_quote(keyspace_name));
  while (probe.sealed_memtable_count() >= kSealedMemtableHalt && !give_up()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSealedHaltSleepMs));
  }
}

}  // namespace kelpo
