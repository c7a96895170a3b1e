// Write backpressure: a writer whose keyspace's flushes and compactions fall behind is slowed
// down (level-0 runs) or halted (level-0 runs, sealed memtables) until they catch up; it is
// halted too while the sealed memtables of the whole database hold more than a bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "kelpo/poison.h"

namespace kelpo {

// From this many level-0 runs a writer busy-waits briefly.
inline constexpr std::size_t kL0SlowdownRuns = 20;
// From this many level-0 runs a writer sleeps until compaction brings the count down.
inline constexpr std::size_t kL0HaltRuns = 30;
inline constexpr int kL0HaltSleepMs = 10;
// From this many sealed memtables a writer sleeps until flushes bring the count down. It
// looks again every few milliseconds: a flush of large values ends at any moment, and a
// writer sleeping on past it leaves the flushing workers idle too.
inline constexpr std::size_t kSealedMemtableHalt = 4;
inline constexpr int kSealedHaltSleepMs = 2;

// Empty-loop iterations of the short busy wait: runs x 10000 - 200000 between 20 and 29
// level-0 runs (0 at 20, 90000 at 29), none otherwise.
std::uint64_t backpressure_spin_iterations(std::size_t l0_runs);

struct BackpressureProbe {
  std::function<std::size_t()> l0_run_count;
  std::function<std::size_t()> sealed_memtable_count;
  // The bytes the sealed memtables of every keyspace of the database hold, and the most the
  // writer lets them hold before it waits for flushes; without the function, no such bound.
  std::function<std::uint64_t()> database_sealed_bytes = {};
  std::uint64_t database_sealed_limit = 0;
};

// Returns when the tree has caught up. The counts are read afresh each round. The waits also
// end when the database is poisoned or stopping: the workers that would bring the counts down
// are gone then, and the caller's write has already committed. `halted`, when given, counts
// the writers sleeping in a wait right now.
void local_backpressure(const BackpressureProbe& probe, std::string_view keyspace_name,
                        const PoisonSignal& poison, const std::atomic<bool>& stopping,
                        std::atomic<std::size_t>* halted = nullptr);

}  // namespace kelpo
