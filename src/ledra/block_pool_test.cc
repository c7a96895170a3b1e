#include "ledra/block_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ledra/slice.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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

// Sweeps of the pool, kSweepOps operations of one class each, until two in a row drop nothing
// (the first may have seen other classes busy in its window): every class then keeps no more
// idle bytes than its allowance.
void settle_pool() {
  const std::size_t c = block_pool::class_of(1);
  for (int round = 0, quiet = 0; round < 100; ++round) {
    const std::size_t dropped = block_pool::stats().dropped_bytes;
    for (std::uint64_t i = 0; i < block_pool::kSweepOps / 2; ++i) {
      block_pool::give_back(block_pool::allocate(c), c);
    }
    quiet = block_pool::stats().dropped_bytes <= dropped ? quiet + 1 : 0;
    if (quiet == 2) return;
  }
  FAIL() << "the pool kept dropping";
}

// Bytes of the pages under `buffers` (of `bytes` each) in memory, each page counted once.
std::size_t resident_bytes(const std::vector<void*>& buffers, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::set<std::uintptr_t> pages, resident;
  for (void* b : buffers) {
    const auto at = reinterpret_cast<std::uintptr_t>(b);
    for (std::uintptr_t p = at & ~(page - 1); p < at + bytes; p += page) pages.insert(p);
  }
  for (std::uintptr_t p : pages) {
    unsigned char in = 0;
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(p), page, &in), 0);
    if (in & 1) resident.insert(p);
  }
  return resident.size() * page;
}

// A burst of buffers of one class, given back, loses its memory to the sweeps that follow (other
// classes' operations drive them); the buffers come back usable, in the same address space.
TEST(BlockPool, IdleBurstIsGivenBackAndItsBuffersComeBackUsable) {
  struct Case {
    std::size_t bytes, count;
  };
  // Small buffers share pages with their neighbours; large ones span many; the largest burst
  // takes more than one sweep.
  const Case cases[] = {{5000, 4000}, {70'000, 600}, {block_pool::kMaxBytes, 200}};
  const std::size_t other = block_pool::class_of(3000);
  for (const Case& tc : cases) {
    settle_pool();  // the earlier cases' buffers dropped
    const std::size_t c = block_pool::class_of(tc.bytes);
    const std::size_t n = block_pool::class_bytes(c);
    const std::size_t burst = tc.count * n;
    std::vector<void*> held;
    for (std::size_t i = 0; i < tc.count; ++i) {
      held.push_back(block_pool::allocate(c));
      std::memset(held.back(), 0x5a, n);
    }
    const block_pool::Stats full = block_pool::stats();
    EXPECT_GE(resident_bytes(held, n), burst);
    for (void* b : held) block_pool::give_back(b, c);
    const std::size_t drops = block_pool::stats().drops;
    // The first sweep's window saw the burst; each later one drops up to kSweepMaxBytes.
    for (std::size_t round = 0; round < 2 + burst / block_pool::kSweepMaxBytes; ++round) {
      for (std::uint64_t i = 0; i < block_pool::kSweepOps / 2; ++i) {
        block_pool::give_back(block_pool::allocate(other), other);
      }
    }
    const block_pool::Stats idle = block_pool::stats();
    // The allowance, and the share kept for buffers of the class still in use elsewhere (such
    // as this thread's stock).
    const std::size_t keep = block_pool::kIdleAllowanceBytes +
                             idle.class_in_use_bytes[c] / block_pool::kIdleLiveShare;
    EXPECT_LE(idle.class_idle_bytes[c], keep) << tc.bytes;
    EXPECT_GE(idle.class_dropped_bytes[c], burst - keep) << tc.bytes;
    EXPECT_LE(idle.held_bytes(), full.held_bytes() - burst + keep);
    EXPECT_GT(idle.drops, drops);
    EXPECT_EQ(idle.taken_bytes, full.taken_bytes);
    // The system agrees: only the allowance and pages shared with other classes' buffers at
    // the ends of chunks stay.
    const std::size_t ends = (burst / block_pool::kChunkBytes + 2) * 2 * n;
    EXPECT_LE(resident_bytes(held, n), keep + ends) << tc.bytes;
#if defined(__SANITIZE_ADDRESS__)
    // Free buffers stay out of bounds, dropped or not: past the link of one in memory.
    for (void* b : held) {
      EXPECT_NE(__asan_region_is_poisoned(b, n), nullptr);
      EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(b) + 8));
    }
#endif

    std::vector<void*> again;
    for (std::size_t i = 0; i < tc.count; ++i) {
      again.push_back(block_pool::allocate(c));
#if defined(__SANITIZE_ADDRESS__)
      ASSERT_EQ(__asan_region_is_poisoned(again.back(), n), nullptr);
#endif
      std::memset(again.back(), static_cast<int>(i), n);
    }
    for (std::size_t i = 0; i < tc.count; ++i) {
      const auto* b = static_cast<const std::uint8_t*>(again[i]);
      ASSERT_TRUE(b[0] == static_cast<std::uint8_t>(i) && b[n - 1] == b[0]) << tc.bytes;
    }
    EXPECT_EQ(block_pool::taken_bytes(), full.taken_bytes) << tc.bytes;  // the same buffers
    std::sort(held.begin(), held.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, held) << tc.bytes;
    for (void* b : again) block_pool::give_back(b, c);
  }
  settle_pool();
}

// A steady workload, however much it holds at its peak, keeps using its free buffers: no sweep
// drops them and nothing is faulted in again.
TEST(BlockPool, SteadyWorkloadNeverDropsItsBuffers) {
  settle_pool();
  const std::size_t c = block_pool::class_of(70'000);
  const std::size_t n = block_pool::class_bytes(c);
  const std::size_t live = 4 * block_pool::kIdleAllowanceBytes / n;  // well above the allowance
  std::vector<void*> held;
  for (std::size_t i = 0; i < live; ++i) held.push_back(block_pool::allocate(c));
  for (void* b : held) block_pool::give_back(b, c);
  const block_pool::Stats before = block_pool::stats();
  std::mt19937 rng(7);
  for (std::uint64_t round = 0; round < 6 * block_pool::kSweepOps / live; ++round) {
    // All of them alive at once, in varying order, and some more of a small class.
    const std::size_t small = block_pool::class_of(1 + rng() % 16000);
    void* s = block_pool::allocate(small);
    for (void*& b : held) b = block_pool::allocate(c);
    std::shuffle(held.begin(), held.end(), rng);
    for (void* b : held) block_pool::give_back(b, c);
    block_pool::give_back(s, small);
  }
  const block_pool::Stats after = block_pool::stats();
  EXPECT_EQ(after.drops, before.drops);
  EXPECT_EQ(after.class_dropped_bytes[c], before.class_dropped_bytes[c]);
  EXPECT_EQ(after.class_idle_bytes[c], live * n);
  EXPECT_EQ(after.taken_bytes, before.taken_bytes);

  // A class with many buffers in use keeps a share of that idle through quiet spells, beyond
  // the allowance; above the share, idle buffers go.
  std::vector<void*> in_use;
  for (std::size_t i = 0; i < 8 * live; ++i) in_use.push_back(block_pool::allocate(c));
  for (std::size_t extra : {live, 3 * live}) {
    std::vector<void*> spare;
    for (std::size_t i = 0; i < extra; ++i) spare.push_back(block_pool::allocate(c));
    for (void* b : spare) block_pool::give_back(b, c);
    for (std::uint64_t i = 0; i < 2 * block_pool::kSweepOps; ++i) {
      const std::size_t small = block_pool::class_of(1);
      block_pool::give_back(block_pool::allocate(small), small);
    }
    const block_pool::Stats now = block_pool::stats();
    EXPECT_GE(now.class_in_use_bytes[c], in_use.size() * n);
    const std::size_t keep = block_pool::kIdleAllowanceBytes / n +
                             now.class_in_use_bytes[c] / n / block_pool::kIdleLiveShare;
    EXPECT_EQ(now.class_idle_bytes[c], std::min(extra, keep) * n) << extra;
  }
  for (void* b : in_use) block_pool::give_back(b, c);
  settle_pool();
}

// Bursts of one class after another: the pool holds about the latest burst, not the sum of
// all of them.
TEST(BlockPool, WorkloadMovingFromClassToClassStaysBounded) {
  settle_pool();
  const std::size_t start = block_pool::stats().held_bytes();
  constexpr std::size_t kBurstBytes = std::size_t{24} << 20;
  std::size_t classes = 0, most = 0;
  for (std::size_t bytes : {2000u, 9000u, 40'000u, 100'000u, 200'000u, 5000u, 30'000u}) {
    const std::size_t c = block_pool::class_of(bytes);
    const std::size_t n = block_pool::class_bytes(c);
    std::vector<void*> held;
    for (std::size_t i = 0; i < kBurstBytes / n; ++i) {
      held.push_back(block_pool::allocate(c));
      std::memset(held.back(), 1, n);
    }
    for (void* b : held) block_pool::give_back(b, c);
    // Then a steady spell of the same class, as the next one starts.
    for (std::uint64_t i = 0; i < 2 * block_pool::kSweepOps; ++i) {
      block_pool::give_back(block_pool::allocate(c), c);
    }
    ++classes;
    most = std::max(most, block_pool::stats().held_bytes());
  }
  // Without drops, the sum of the bursts (168 MiB); the spells above give the sweeps two
  // windows each, enough for a burst and the one before.
  EXPECT_LE(most, start + 2 * kBurstBytes + classes * (block_pool::kIdleAllowanceBytes +
                                                       block_pool::kChunkBytes));
  settle_pool();
  EXPECT_LE(block_pool::stats().held_bytes(),
            start + classes * (block_pool::kIdleAllowanceBytes + block_pool::kChunkBytes));
}

// A thread's stock of freed small buffers goes back to the pool when the thread ends.
TEST(BlockPool, EndingThreadGivesItsStockBack) {
  settle_pool();
  const std::size_t len = 4000;
  const std::size_t c = block_pool::class_of(8 + len);  // header included
  std::vector<void*> stocked;
  std::thread([&] {
    std::vector<Slice> held;
    for (int i = 0; i < 8; ++i) {
      auto b = Slice::builder_recycled(len);
      stocked.push_back(b.data() - 8);
      held.push_back(std::move(b).build());
    }
  }).join();
  // The last given back is the first handed out.
  std::vector<void*> next;
  for (std::size_t i = 0; i < stocked.size(); ++i) next.push_back(block_pool::allocate(c));
  for (void* b : next) block_pool::give_back(b, c);
  std::sort(stocked.begin(), stocked.end());
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, stocked);
}

}  // namespace
}  // namespace ledra
