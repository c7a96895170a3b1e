#include "kelpo/backpressure.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelpo {
namespace {

struct Counts {
  static constexpr std::uint64_t kSealedLimit = 1000;
  std::atomic<std::size_t> l0{0};
  std::atomic<std::size_t> sealed{0};
  std::atomic<std::uint64_t> database_sealed{0};  // bytes, over all keyspaces
  std::atomic<int> reads{0};
  std::atomic<int> database_reads{0};
  BackpressureProbe probe() {
    return {[this] {
              ++reads;
              return l0.load();
            },
            [this] { return sealed.load(); },
            [this] {
              ++database_reads;
              return database_sealed.load();
            },
            kSealedLimit};
  }
};

TEST(Backpressure, SpinIterations) {
  EXPECT_EQ(backpressure_spin_iterations(19), 0u);
  EXPECT_EQ(backpressure_spin_iterations(20), 0u);
  EXPECT_EQ(backpressure_spin_iterations(21), 10000u);
  EXPECT_EQ(backpressure_spin_iterations(29), 90000u);
  EXPECT_EQ(backpressure_spin_iterations(30), 0u);
}

TEST(Backpressure, ReturnsAtOnceBelowTheThresholds) {
  PoisonSignal poison;
  std::atomic<bool> stopping{false};
  for (std::size_t l0 : {0u, 19u, 20u, 29u}) {
    Counts c;
    c.l0 = l0;
    c.sealed = 3;
    c.database_sealed = Counts::kSealedLimit;
    local_backpressure(c.probe(), "ks", poison, stopping);
    EXPECT_LE(c.reads, 2) << l0;  // no waiting rounds
  }
}

// The writer waits until flushes bring the sealed memtables below 4, or compaction the
// level-0 runs below 30.
TEST(Backpressure, WaitsUntilTheWorkersCatchUp) {
  PoisonSignal poison;
  std::atomic<bool> stopping{false};
  Counts c;
  c.sealed = 4;
  c.l0 = 31;
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    local_backpressure(c.probe(), "ks", poison, stopping);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  c.l0 = 25;  // compaction caught up; the sealed memtables still hold the writer
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(returned);
  c.sealed = 3;
  writer.join();
  EXPECT_TRUE(returned);
}

// The sealed memtables of the whole database hold the writer too, though its own keyspace has
// none sealed: it goes on once flushes, of whichever keyspace, bring them to the limit.
TEST(Backpressure, WaitsForTheSealedMemtablesOfTheWholeDatabase) {
  PoisonSignal poison;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> halted{0};
  Counts c;
  c.database_sealed = Counts::kSealedLimit + 1;
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    local_backpressure(c.probe(), "ks", poison, stopping, &halted);
    returned = true;
  });
  while (halted.load() == 0) std::this_thread::yield();
  // It looked again after it halted, and still waits.
  const int seen = c.database_reads.load();
  while (c.database_reads.load() < seen + 2) std::this_thread::yield();
  EXPECT_FALSE(returned);
  c.database_sealed = Counts::kSealedLimit;
  writer.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(halted.load(), 0u);
}

// Poisoning or shutdown ends the wait: the workers that would lower the counts are gone. So it
// does when only the sealed memtables of other keyspaces hold the writer, and the count of
// halted writers goes back down.
TEST(Backpressure, EndsWhenPoisonedOrStopping) {
  for (int which = 0; which < 4; ++which) {
    PoisonSignal poison;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> halted{0};
    Counts c;
    if (which < 2) {
      c.sealed = 10;
      c.l0 = 40;
    } else {
      c.database_sealed = Counts::kSealedLimit + 1;
    }
    std::thread writer([&] { local_backpressure(c.probe(), "ks", poison, stopping, &halted); });
    while (halted.load() == 0) std::this_thread::yield();
    if (which % 2 == 0) {
      poison.poison();
    } else {
      stopping = true;
    }
    writer.join();  // would hang forever before
    EXPECT_EQ(halted.load(), 0u);
  }
}

}  // namespace
}  // namespace kelpo
