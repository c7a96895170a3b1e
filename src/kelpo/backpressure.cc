/*
 * Delays the calling writer in up to three stages: a busy wait that grows with the level-0 runs, a
 * sleep while those runs stay at the halt mark, and a sleep while sealed memtables exceed their
 * bounds. One Halted object spans both sleeping stages, so a writer is counted once however often
 * it sleeps.
 */
#include "kelpo/backpressure.h"

#include <chrono>
#include <thread>

#include "kelpo/text.h"
#include "pakri/log.h"

namespace kelpo {

std::uint64_t backpressure_spin_iterations(std::size_t l0_runs) {
  // The lower bound also keeps the unsigned subtraction below from wrapping for fewer than 20
  // runs.
  if (l0_runs < kL0SlowdownRuns || l0_runs >= kL0HaltRuns) return 0;
  return static_cast<std::uint64_t>(l0_runs) * 10000 - 200000;
}

namespace {

// Counts a writer in `halted` while it sleeps in a wait.
class Halted {
 public:
  explicit Halted(std::atomic<std::size_t>* halted) : halted_(halted) {}
  ~Halted() {
    if (counted_) halted_->fetch_sub(1, std::memory_order_acq_rel);
  }
  Halted(const Halted&) = delete;
  Halted& operator=(const Halted&) = delete;
  void sleep_ms(int ms) {
    // Counting starts at the first sleep, so a writer that only spins is not counted; the
    // destructor takes the count back on each way out.
    if (halted_ && !counted_) {
      halted_->fetch_add(1, std::memory_order_acq_rel);
      counted_ = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  std::atomic<std::size_t>* const halted_;
  bool counted_ = false;
};

}  // namespace

void local_backpressure(const BackpressureProbe& probe, std::string_view keyspace_name,
                        const PoisonSignal& poison, const std::atomic<bool>& stopping,
                        std::atomic<std::size_t>* halted) {
  static const auto log = pakri::named_logger("kelpo::keyspace");
  const auto give_up = [&] {
    return poison.is_poisoned() || stopping.load(std::memory_order_acquire);
  };
  Halted wait(halted);

  std::size_t l0 = probe.l0_run_count();
  if (l0 >= kL0SlowdownRuns) {
    const std::uint64_t spins = backpressure_spin_iterations(l0);
    for (std::uint64_t i = 0; i < spins; ++i) {
      asm volatile("" ::: "memory");  // keeps the empty loop
    }
    while (probe.l0_run_count() >= kL0HaltRuns && !give_up()) wait.sleep_ms(kL0HaltSleepMs);
  }
  // Flushes bring both down: the keyspace's own, and the workers' of any keyspace.
  const auto sealed_past = [&] {
    // The two bounds differ at the edge: 4 sealed memtables already halt, while sealed bytes equal
    // to the limit do not. An empty database_sealed_bytes is tested first, as calling it would
    // throw.
    return probe.sealed_memtable_count() >= kSealedMemtableHalt ||
           (probe.database_sealed_bytes &&
            probe.database_sealed_bytes() > probe.database_sealed_limit);
  };
  if (!sealed_past()) return;
  log->debug(
      "Halting writes to {} until flushes catch up: {} sealed memtables in it, {} bytes "
      "sealed in the database",
      debug_quote(keyspace_name), probe.sealed_memtable_count(),
      probe.database_sealed_bytes ? probe.database_sealed_bytes() : 0);
  while (sealed_past() && !give_up()) wait.sleep_ms(kSealedHaltSleepMs);
}

}  // namespace kelpo
