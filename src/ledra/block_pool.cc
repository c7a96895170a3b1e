#include "ledra/block_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define LEDRA_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define LEDRA_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define LEDRA_POOL_POISON(p, n) ((void)(p), (void)(n))
#define LEDRA_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ledra::block_pool {
namespace {

// Address space is mapped a region at a time, and its memory faulted in a chunk at a time as
// buffers are cut: a mapping holds the memory map lock as a writer, which every page fault of
// every thread waits on, where faulting a chunk in holds it as a reader only. Only chunks taken
// into use count as memory.
constexpr std::size_t kRegionBytes = std::size_t{64} << 20;

constexpr std::array<std::size_t, kClasses> make_sizes() {
  std::array<std::size_t, kClasses> s{};
  for (std::size_t c = 1; c < kSmallClasses; ++c) s[c] = c * 1024;
  for (std::size_t c = kSmallClasses; c < kClasses; ++c) {
    s[c] = (s[c - 1] * 9 / 8 + 4095) / 4096 * 4096;
  }
  return s;
}
constexpr std::array<std::size_t, kClasses> kSizes = make_sizes();
static_assert(kSizes[kClasses - 1] == kMaxBytes && kSizes[kClasses - 2] < kMaxBytes);

struct FreeBuffer {
  FreeBuffer* next;
};

struct alignas(64) ClassList {
  std::mutex mu;
  FreeBuffer* head = nullptr;  // free buffers in memory, the last given back first; guarded by mu
  std::size_t free = 0;        // buffers at head; guarded by mu
  std::size_t low = 0;         // the fewest at head since the last sweep; guarded by mu
  std::size_t live = 0;        // buffers handed out and not given back; guarded by mu
  std::uint64_t ops = 0;       // allocations and give-backs, ever; guarded by mu
  // Free buffers whose pages were dropped: address space only, their memory unwritten, so kept
  // here rather than linked through themselves. Guarded by mu; grown by sweeps only.
  std::vector<void*> dropped;
};

// A free buffer taken by a sweep to drop its pages.
struct Piece {
  char* at;
  std::size_t c;
};
// The most buffers one sweep drops (bounds the sweep's list, taken once).
constexpr std::size_t kSweepMaxPieces = 4096;

struct Pool {
  std::array<ClassList, kClasses> lists;
  std::mutex chunk_mu;
  char* at = nullptr;          // the unused rest of the newest chunk; guarded by chunk_mu
  char* end = nullptr;         // guarded by chunk_mu
  char* region_at = nullptr;   // the rest of the newest region, not yet in a chunk; chunk_mu
  char* region_end = nullptr;  // guarded by chunk_mu
  bool refilling = false;      // a thread is taking the next chunk; guarded by chunk_mu
  std::condition_variable refilled;
  std::atomic<std::size_t> taken{0};
  std::mutex sweep_mu;        // one sweep at a time; others skip theirs
  std::vector<Piece> pieces;  // guarded by sweep_mu
  std::atomic<std::uint64_t> drops{0};
};

// Never destroyed: buffers are given back by thread-local and static destructors.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

std::uintptr_t page_bytes() {
  static const auto n = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return n;
}
char* page_down(char* a) {
  return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(a) & ~(page_bytes() - 1));
}
char* page_up(char* a) { return page_down(a + page_bytes() - 1); }

// A free buffer joins its class's list; the class's lock held.
void link_free(ClassList& l, void* mem, std::size_t c) {
  LEDRA_POOL_POISON(mem, kSizes[c]);
  LEDRA_POOL_UNPOISON(mem, sizeof(FreeBuffer));
  auto* b = static_cast<FreeBuffer*>(mem);
  b->next = l.head;
  l.head = b;
  ++l.free;
}

void push(Pool& p, void* mem, std::size_t c) {
  std::lock_guard lock(p.lists[c].mu);
  link_free(p.lists[c], mem, c);
}

// Takes the free buffers of every class that sat idle since the last sweep, beyond the class's
// allowance, drops their pages and keeps them as address space. Called without any lock held;
// skipped when another thread sweeps.
void sweep(Pool& p) noexcept {
  std::unique_lock sweeping(p.sweep_mu, std::try_to_lock);
  if (!sweeping.owns_lock()) return;
  try {
    p.pieces.reserve(kSweepMaxPieces);
  } catch (const std::bad_alloc&) {
    return;
  }
  p.pieces.clear();
  std::size_t budget = kSweepMaxBytes;
  for (std::size_t c = 1; c < kClasses; ++c) {
    ClassList& l = p.lists[c];
    std::lock_guard lock(l.mu);
    const std::size_t keep = kIdleAllowanceBytes / kSizes[c] + l.live / kIdleLiveShare;
    std::size_t n = l.low > keep ? l.low - keep : 0;
    n = std::min({n, budget / kSizes[c], kSweepMaxPieces - p.pieces.size()});
    if (n > 0) {
      try {
        if (l.dropped.capacity() < l.dropped.size() + n) {
          l.dropped.reserve(std::max(l.dropped.size() + n, 2 * l.dropped.capacity()));
        }
      } catch (const std::bad_alloc&) {
        n = 0;
      }
    }
    // The most recently given back go, not the longest idle: the count is what matters, and
    // the list is not walked under the lock.
    for (std::size_t i = 0; i < n; ++i) {
      FreeBuffer* b = l.head;
      l.head = b->next;
      p.pieces.push_back(Piece{reinterpret_cast<char*>(b), c});
    }
    l.free -= n;
    l.low = l.free;
    budget -= n * kSizes[c];
  }
  if (p.pieces.empty()) return;
  // Neighbouring buffers drop the pages they share as well, in one call.
  std::sort(p.pieces.begin(), p.pieces.end(),
            [](const Piece& a, const Piece& b) { return a.at < b.at; });
  for (std::size_t i = 0; i < p.pieces.size();) {
    char* const from = p.pieces[i].at;
    char* to = from + kSizes[p.pieces[i].c];
    for (++i; i < p.pieces.size() && p.pieces[i].at == to; ++i) to += kSizes[p.pieces[i].c];
    char* const lo = page_up(from);
    char* const hi = page_down(to);
    if (hi > lo && ::madvise(lo, static_cast<std::size_t>(hi - lo), MADV_DONTNEED) == 0) {
      p.drops.fetch_add(1, std::memory_order_relaxed);
    }
  }
  for (const Piece& piece : p.pieces) {
    LEDRA_POOL_POISON(piece.at, kSizes[piece.c]);
    ClassList& l = p.lists[piece.c];
    std::lock_guard lock(l.mu);
    l.dropped.push_back(piece.at);  // reserved above
  }
  p.pieces.clear();
}

// The rest of the newest chunk, too short for the next buffer, goes to the free lists of the
// classes that fit in it, largest first; chunk_mu held.
void release_rest(Pool& p) {
  while (p.end - p.at >= static_cast<std::ptrdiff_t>(kSizes[1])) {
    std::size_t fit = kClasses - 1;
    while (kSizes[fit] > static_cast<std::size_t>(p.end - p.at)) --fit;
    push(p, p.at, fit);
    p.at += kSizes[fit];
  }
}

// A fresh buffer of class `c` cut from the newest chunk, or from a new one. One thread takes
// the next chunk at a time, faulting it in without the lock: threads that find the chunk spent
// meanwhile wait for that one rather than each taking a chunk of its own, whose rests would
// all lie in free lists of the largest classes, counted as taken.
void* carve(Pool& p, std::size_t c) {
  const std::size_t bytes = kSizes[c];
  std::unique_lock lock(p.chunk_mu);
  for (;;) {
    if (static_cast<std::size_t>(p.end - p.at) >= bytes) {
      void* out = p.at;
      p.at += bytes;
      return out;
    }
    if (!p.refilling) break;
    p.refilled.wait(lock);
  }
  p.refilling = true;
  char* chunk = nullptr;
  if (p.region_end - p.region_at >= static_cast<std::ptrdiff_t>(kChunkBytes)) {
    chunk = p.region_at;
    p.region_at += kChunkBytes;
  }
  lock.unlock();
  bool new_region = false;
  if (chunk == nullptr) {
    void* m = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      lock.lock();
      p.refilling = false;
      lock.unlock();
      p.refilled.notify_all();
      throw std::bad_alloc();
    }
    chunk = static_cast<char*>(m);
    new_region = true;
  }
  // All its pages in one call: a fault a page, each a trap into the kernel, would otherwise come
  // with the first write of every block read.
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(chunk, kChunkBytes, MADV_POPULATE_WRITE);  // an older kernel faults them as used
#endif
  p.taken.fetch_add(kChunkBytes, std::memory_order_relaxed);
  lock.lock();
  if (new_region) {
    p.region_at = chunk + kChunkBytes;
    p.region_end = chunk + kRegionBytes;
  }
  release_rest(p);
  p.at = chunk;
  p.end = chunk + kChunkBytes;
  p.refilling = false;
  void* out = p.at;
  p.at += bytes;
  lock.unlock();
  p.refilled.notify_all();
  return out;
}

}  // namespace

std::size_t class_of(std::size_t bytes) {
  if (bytes > kMaxBytes) return 0;
  if (bytes <= (kSmallClasses - 1) * 1024) return bytes == 0 ? 1 : (bytes + 1023) / 1024;
  std::size_t c = kSmallClasses;
  while (kSizes[c] < bytes) ++c;
  return c;
}

std::size_t class_bytes(std::size_t c) { return kSizes[c]; }

void* allocate(std::size_t c) {
  Pool& p = pool();
  ClassList& l = p.lists[c];
  void* out = nullptr;
  bool was_dropped = false;
  bool sweep_due = false;
  {
    std::lock_guard lock(l.mu);
    sweep_due = ++l.ops % kSweepOps == 0;
    ++l.live;
    if (FreeBuffer* b = l.head) {
      l.head = b->next;
      l.low = std::min(l.low, --l.free);
      out = b;
    } else if (!l.dropped.empty()) {
      out = l.dropped.back();
      l.dropped.pop_back();
      was_dropped = true;
    }
  }
  if (sweep_due) sweep(p);
  if (out == nullptr) {
    try {
      return carve(p, c);
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(l.mu);
      --l.live;
      throw;
    }
  }
  LEDRA_POOL_UNPOISON(out, kSizes[c]);
#ifdef MADV_POPULATE_WRITE
  // A large buffer's dropped pages come back in one call rather than a fault a page.
  if (was_dropped && kSizes[c] >= 4 * page_bytes()) {
    char* const lo = page_down(static_cast<char*>(out));
    char* const hi = page_up(static_cast<char*>(out) + kSizes[c]);
    (void)::madvise(lo, static_cast<std::size_t>(hi - lo), MADV_POPULATE_WRITE);
  }
#else
  (void)was_dropped;
#endif
  return out;
}

void give_back(void* mem, std::size_t c) noexcept {
  Pool& p = pool();
  ClassList& l = p.lists[c];
  bool sweep_due = false;
  {
    std::lock_guard lock(l.mu);
    link_free(l, mem, c);
    --l.live;
    sweep_due = ++l.ops % kSweepOps == 0;
  }
  if (sweep_due) sweep(p);
}

std::size_t taken_bytes() { return pool().taken.load(std::memory_order_relaxed); }

Stats stats() {
  Pool& p = pool();
  Stats s;
  for (std::size_t c = 1; c < kClasses; ++c) {
    ClassList& l = p.lists[c];
    std::lock_guard lock(l.mu);
    s.class_in_use_bytes[c] = l.live * kSizes[c];
    s.class_idle_bytes[c] = l.free * kSizes[c];
    s.class_dropped_bytes[c] = l.dropped.size() * kSizes[c];
    s.idle_bytes += s.class_idle_bytes[c];
    s.dropped_bytes += s.class_dropped_bytes[c];
  }
  s.drops = p.drops.load(std::memory_order_relaxed);
  s.taken_bytes = taken_bytes();
  return s;
}

}  // namespace ledra::block_pool
