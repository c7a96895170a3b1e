#include "kelpo/backpressure.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelpo {
namespace {

struct Counts {
  std::atomic<std::size_t> l0{0};
  std::atomic<std::size_t> sealed{0};
  std::atomic<int> reads{0};
  BackpressureProbe probe() {
    return {[this] {
              ++reads;
              return l0.load();
            },
            [this] { return sealed.load(); }};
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

// Poisoning or shutdown ends the wait: the workers that would lower the counts are gone.
TEST(Backpressure, EndsWhenPoisonedOrStopping) {
  for (int which = 0; which < 2; ++which) {
    PoisonSignal poison;
    std::atomic<bool> stopping{false};
    Counts c;
    c.sealed = 10;
    c.l0 = 40;
    std::thread writer([&] { local_backpressure(c.probe(), "ks", poison, stopping); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (which == 0) {
      poison.poison();
    } else {
      stopping = true;
    }
    writer.join();  // would hang forever before
  }
}

}  // namespace
}  // namespace kelpo
