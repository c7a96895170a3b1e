#include "memory/list_memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace zuruver::memory {
namespace {

// Every size kind (heap, each side of a class edge, the chunk edge, region runs, the region edge,
// own mappings) is writable to its end and aligned for any list element.
TEST(ListMemoryTest, BlocksHoldTheirSizeAligned) {
  const std::size_t sizes[] = {1,
                               kListTinyBytes,
                               kListTinyBytes + 1,
                               300,
                               512,
                               513,
                               4096,
                               5000,
                               65536,
                               65537,
                               131073,
                               kListChunkedBytes - 1,
                               kListChunkedBytes,
                               kListChunkedBytes + 1,
                               std::size_t{3} << 20,
                               kListRegionBytes,
                               kListRegionBytes + 1};
  std::vector<std::pair<unsigned char*, std::size_t>> held;
  for (std::size_t n : sizes) {
    auto* p = static_cast<unsigned char*>(list_memory_allocate(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << n;
    std::memset(p, static_cast<int>(n & 0xFF), n);
    held.emplace_back(p, n);
  }
  for (auto [p, n] : held) {
    for (std::size_t i = 0; i < n; i += 97) ASSERT_EQ(p[i], static_cast<unsigned char>(n)) << n;
    ASSERT_EQ(p[n - 1], static_cast<unsigned char>(n)) << n;
    list_memory_free(p, n);
  }
}

// A freed block is handed out again for its size class, freed region runs beside each other
// serve a request as large as both without a new region, and a block too large for a region has
// its mapping given back when freed. Where blocks land depends on the runs earlier tests left
// free, so this runs in a fresh process (the binary started again for this test alone), and the
// child's exit code names the first check that failed.
int freed_memory_is_reused() {
  void* a = list_memory_allocate(10000);
  list_memory_free(a, 10000);
  if (list_memory_allocate(10001) != a) return 1;  // the same class
  list_memory_free(a, 10001);

  constexpr std::size_t kFirst = std::size_t{7} << 20, kSecond = std::size_t{9} << 20;
  auto* first = static_cast<char*>(list_memory_allocate(kFirst));
  auto* second = static_cast<char*>(list_memory_allocate(kSecond));
  if (second != first + kFirst) return 2;  // the front of the rest of the region
  const std::size_t regions = list_memory_stats().region_bytes;
  list_memory_free(second, kSecond);
  list_memory_free(first, kFirst);
  if (list_memory_allocate(kFirst + kSecond) != first) return 3;
  list_memory_free(first, kFirst + kSecond);
  if (list_memory_stats().region_bytes != regions) return 4;

  const std::size_t mapped = list_memory_stats().mapped_bytes;
  const std::size_t big_bytes = kListRegionBytes + (std::size_t{5} << 20);
  void* big = list_memory_allocate(big_bytes);
  if (list_memory_stats().mapped_bytes != mapped + big_bytes) return 5;
  list_memory_free(big, big_bytes);
  if (list_memory_stats().mapped_bytes != mapped) return 6;
  return 0;
}

TEST(ListMemoryTest, FreedMemoryIsReused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(freed_memory_is_reused()), ::testing::ExitedWithCode(0), "");
}

// Threads allocating and freeing blocks of every size at once never get overlapping blocks: each
// block keeps its owner's fill until freed.
TEST(ListMemoryTest, ConcurrentBlocksNeverOverlap) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::mt19937_64 rng(static_cast<unsigned>(t) * 7919 + 1);
      struct Held {
        unsigned char* p;
        std::size_t n;
        unsigned char fill;
      };
      std::vector<Held> held;
      auto check_free = [&](const Held& h) {
        for (std::size_t i = 0; i < h.n; i += 61) failures[t] += h.p[i] != h.fill;
        failures[t] += h.p[h.n - 1] != h.fill;
        list_memory_free(h.p, h.n);
      };
      for (int round = 0; round < 2000; ++round) {
        // Mostly chunked sizes, some from the heap and some region runs.
        const std::size_t n = rng() % 64 == 0 ? kListChunkedBytes + rng() % (std::size_t{4} << 20)
                                              : 1 + rng() % (std::size_t{64} << 10);
        auto* p = static_cast<unsigned char*>(list_memory_allocate(n));
        const auto fill = static_cast<unsigned char>(t * 31 + round);
        std::memset(p, fill, n);
        held.push_back({p, n, fill});
        if (held.size() > 40) {
          const std::size_t i = rng() % held.size();
          check_free(held[i]);
          held[i] = held.back();
          held.pop_back();
        }
      }
      for (const Held& h : held) check_free(h);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// A child forked while other threads allocate can allocate: the lock is never inherited taken.
TEST(ListMemoryTest, ForkedChildAllocatesWhileThreadsDo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&stop] {
      while (!stop.load()) {
        list_memory_free(list_memory_allocate(4000), 4000);
        list_memory_free(list_memory_allocate(std::size_t{1} << 20), std::size_t{1} << 20);
      }
    });
  }
  int stuck = 0;
  for (int round = 0; round < 50; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(5);  // a child that waits on the lock ends by the signal
      list_memory_free(list_memory_allocate(4000), 4000);
      list_memory_free(list_memory_allocate(std::size_t{1} << 20), std::size_t{1} << 20);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    stuck += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(stuck, 0);
}

}  // namespace
}  // namespace zuruver::memory
