#include "ledra/block_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ledra/slice.h"

namespace ledra {
namespace {

TEST(BlockPool, ClassesCoverEverySizeUpToTheLargest) {
  struct Case {
    std::size_t bytes, want_bytes;
  };
  const Case cases[] = {
      {0, 1024},          {1, 1024},           {1024, 1024},
      {1025, 2048},       {17 * 1024, 17408},  {17 * 1024 + 1, 20480},
      {20480, 20480},     {100'000, 106496},   {block_pool::kMaxBytes, block_pool::kMaxBytes},
  };
  for (const Case& tc : cases) {
    const std::size_t c = block_pool::class_of(tc.bytes);
    ASSERT_NE(c, 0u) << tc.bytes;
    EXPECT_EQ(block_pool::class_bytes(c), tc.want_bytes) << tc.bytes;
  }
  EXPECT_EQ(block_pool::class_of(block_pool::kMaxBytes + 1), 0u);
  for (std::size_t c = 2; c < block_pool::kClasses; ++c) {
    const std::size_t lo = block_pool::class_bytes(c - 1), hi = block_pool::class_bytes(c);
    EXPECT_LT(lo, hi);
    EXPECT_LE(hi, lo + lo / 8 + 4096);  // at most about 1/8 of rounding
    EXPECT_EQ(block_pool::class_of(lo + 1), c);
  }
}

// Buffers of every class allocated on some threads and given back on others: no two buffers
// alive at once share a byte, and freed ones are used again.
TEST(BlockPool, BuffersHandedAcrossThreadsNeverOverlapAndAreReused) {
  constexpr int kThreads = 8;
  constexpr int kLive = 16;  // buffers each thread holds at most
  std::mutex handoff_mu;
  std::deque<std::pair<std::uint8_t*, std::size_t>> handoff;  // guarded by handoff_mu
  std::atomic<bool> damaged{false};
  // Counted before a buffer is taken and after it is given back: at least the buffers alive.
  std::vector<std::atomic<std::size_t>> live(block_pool::kClasses), peak(block_pool::kClasses);
  std::atomic<std::size_t> requested{0};
  auto allocate = [&](std::size_t c) {
    requested += block_pool::class_bytes(c);
    const std::size_t now = ++live[c];
    std::size_t seen = peak[c].load();
    while (seen < now && !peak[c].compare_exchange_weak(seen, now)) {
    }
    return static_cast<std::uint8_t*>(block_pool::allocate(c));
  };
  auto check_and_free = [&](std::uint8_t* p, std::size_t c) {
    const std::size_t n = block_pool::class_bytes(c);
    const std::uint8_t tag = p[0];
    if (p[n / 2] != tag || p[n - 1] != tag) damaged = true;
    block_pool::give_back(p, c);
    --live[c];
  };
  const std::size_t before = block_pool::taken_bytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::pair<std::uint8_t*, std::size_t>> held;
      for (int i = 0; i < 2000; ++i) {
        const std::size_t c = 1 + rng() % (block_pool::kClasses - 1);
        std::uint8_t* p = allocate(c);
        const auto tag = static_cast<std::uint8_t>(rng());
        std::memset(p, tag, block_pool::class_bytes(c));
        held.emplace_back(p, c);
        if (held.size() < kLive) continue;
        // Half go to another thread to free, half are freed here.
        auto [q, qc] = held[rng() % held.size()];
        std::erase(held, std::pair(q, qc));
        if (rng() % 2 == 0) {
          check_and_free(q, qc);
          continue;
        }
        std::pair<std::uint8_t*, std::size_t> other{nullptr, 0};
        {
          std::lock_guard lock(handoff_mu);
          handoff.emplace_back(q, qc);
          if (handoff.size() > kThreads) {
            other = handoff.front();
            handoff.pop_front();
          }
        }
        if (other.first) check_and_free(other.first, other.second);
      }
      for (auto [q, qc] : held) check_and_free(q, qc);
    });
  }
  for (auto& th : threads) th.join();
  for (auto [q, qc] : handoff) check_and_free(q, qc);
  EXPECT_FALSE(damaged.load());
  // Fresh memory is cut only when a class has no free buffer: the pool takes about the most
  // buffers of each class alive at once (and rests of chunks), a small part of what fresh
  // buffers for every allocation would take (about 1.5 GiB).
  std::size_t most = 0;
  for (std::size_t c = 1; c < block_pool::kClasses; ++c) {
    most += peak[c].load() * block_pool::class_bytes(c);
  }
  const std::size_t taken = block_pool::taken_bytes() - before;
  EXPECT_LE(taken, 2 * most + (kThreads + 1) * block_pool::kChunkBytes);
  EXPECT_LT(taken, requested.load() / 10);
}

// Decoded-block slices above a thread's stock sizes come from the pool and go back to it with
// their last holder.
TEST(BlockPool, LargeRecycledSlicesReturnWithTheirLastHolder) {
  const std::size_t len = 100'000;
  Slice part;
  {
    auto b = Slice::builder_recycled(len);
    std::memset(b.data(), 'a', len);
    const Slice whole = std::move(b).build();
    part = whole.sub(len - 10, 10);
  }
  const std::size_t mapped = block_pool::taken_bytes();
  for (int i = 0; i < 100; ++i) {
    auto b = Slice::builder_recycled(len);
    std::memset(b.data(), 'b', len);
    EXPECT_EQ(std::move(b).build().span()[len - 1], 'b');
  }
  EXPECT_EQ(part.to_string(), std::string(10, 'a'));
  EXPECT_EQ(block_pool::taken_bytes(), mapped);  // the one buffer, over and over
}

}  // namespace
}  // namespace ledra
