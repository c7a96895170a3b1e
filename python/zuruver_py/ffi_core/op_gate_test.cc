/*
 * Exercises the operation gate with plain threads: counting, refusal once closing, waiting drains
 * and lifetime. The count falls when a guard is destroyed, so scopes and reset calls decide when
 * an operation ends. Tests with separate closing threads wait for closing() first, which shows
 * that a drain has begun.
 */
#include "zuruver_py/ffi_core/op_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zuruver::ffi {
namespace {

using namespace std::chrono_literals;

TEST(OpGate, EnterLeaveAndRefuseAfterDrain) {
  auto gate = OpGate::create();
  {
    auto a = gate->try_enter();
    auto b = gate->try_enter();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gate->in_flight(), 2u);
  }
  EXPECT_EQ(gate->in_flight(), 0u);
  gate->drain();
  EXPECT_TRUE(gate->closing());
  EXPECT_FALSE(gate->try_enter());
  gate->drain();  // a second drain returns at once
  EXPECT_FALSE(gate->try_enter());
}

TEST(OpGate, MovedGuardLeavesOnce) {
  auto gate = OpGate::create();
  auto a = gate->try_enter();
  ASSERT_TRUE(a);
  OpGuard moved = std::move(*a);
  // The move left an empty guard in the optional, so destroying it must not lower the count a
  // second time.
  a.reset();
  EXPECT_EQ(gate->in_flight(), 1u);
  {
    OpGuard other = std::move(moved);
    EXPECT_EQ(gate->in_flight(), 1u);
  }
  EXPECT_EQ(gate->in_flight(), 0u);
}

TEST(OpGate, DrainWaitsForCallsInFlightAndRefusesLateComers) {
  auto gate = OpGate::create();
  auto guard = gate->try_enter();
  ASSERT_TRUE(guard);
  std::atomic<bool> drained{false};
  std::thread closer([&] {
    gate->drain();
    drained = true;
  });
  while (!gate->closing()) std::this_thread::yield();
  EXPECT_FALSE(gate->try_enter());  // closing refuses even while a call is in flight
  // Gives a drain that ignored the held guard time to return and be noticed.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(drained);
  guard.reset();
  closer.join();
  EXPECT_TRUE(drained);
}

TEST(OpGate, SeveralConcurrentDrainsAllReturn) {
  auto gate = OpGate::create();
  auto guard = gate->try_enter();
  std::vector<std::thread> closers;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      gate->drain();
      ++done;
    });
  }
  while (!gate->closing()) std::this_thread::yield();
  std::this_thread::sleep_for(10ms);
  // This single leave must release all four drains; one that starts late finds the count at zero
  // and returns.
  guard.reset();
  for (auto& t : closers) t.join();
  EXPECT_EQ(done, 4);
}

TEST(OpGate, GateOutlivesItsClientWhileGuardsExist) {
  auto gate = OpGate::create();
  auto guard = gate->try_enter();
  std::weak_ptr<OpGate> weak = gate;
  // From here the guard's own shared pointer is what keeps the gate alive.
  gate.reset();
  EXPECT_FALSE(weak.expired());
  guard.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(OpGate, ManyThreadsEnterAndLeave) {
  auto gate = OpGate::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto g = gate->try_enter();
        ASSERT_TRUE(g);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The 16000 entries, 8 threads of 2000, must all have been matched by a leave.
  EXPECT_EQ(gate->in_flight(), 0u);
  gate->drain();
}

// Callers entering and leaving without pause while a drain runs: once the drain returns no guard
// is held and none is granted again (a leave that misses the drain's wait would hang it).
TEST(OpGate, DrainRacingBusyCallersSeesEveryGuardGone) {
  for (int round = 0; round < 20; ++round) {
    auto gate = OpGate::create();
    std::atomic<int> holding{0};
    std::atomic<bool> late{false};
    std::atomic<bool> drained{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        // Callers loop until they are refused, so the drain is what ends these threads.
        while (auto g = gate->try_enter()) {
          ++holding;
          // The guard is still held here, so drained being set would mean that the drain returned
          // too early.
          if (drained) late = true;
          --holding;
        }
      });
    }
    while (gate->in_flight() == 0 && !gate->closing()) std::this_thread::yield();
    gate->drain();
    drained = true;
    EXPECT_EQ(holding, 0);
    for (auto& t : callers) t.join();
    EXPECT_FALSE(late);
    EXPECT_EQ(gate->in_flight(), 0u);
  }
}

}  // namespace
}  // namespace zuruver::ffi
