#include "ledra/block_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>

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

// Chunks grow with the pool, a quarter of what it holds, so that a pool of hundreds of MiB takes
// its memory in a few dozen mappings (each holds the memory map lock as a writer, which every
// page fault of every thread waits on), while a small one takes 2 MiB at a time.
constexpr std::size_t kMinChunkBytes = std::size_t{2} << 20;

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
  FreeBuffer* head = nullptr;  // guarded by mu
};

struct Pool {
  std::array<ClassList, kClasses> lists;
  std::mutex chunk_mu;
  char* at = nullptr;   // the unused rest of the newest chunk; guarded by chunk_mu
  char* end = nullptr;  // guarded by chunk_mu
  std::atomic<std::size_t> mapped{0};
};

// Never destroyed: buffers are given back by thread-local and static destructors.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

void push(Pool& p, void* mem, std::size_t c) {
  LEDRA_POOL_POISON(mem, kSizes[c]);
  LEDRA_POOL_UNPOISON(mem, sizeof(FreeBuffer));
  auto* b = static_cast<FreeBuffer*>(mem);
  std::lock_guard lock(p.lists[c].mu);
  b->next = p.lists[c].head;
  p.lists[c].head = b;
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

// A fresh buffer of class `c` cut from the newest chunk, or from a new one.
void* carve(Pool& p, std::size_t c) {
  const std::size_t bytes = kSizes[c];
  {
    std::lock_guard lock(p.chunk_mu);
    if (static_cast<std::size_t>(p.end - p.at) >= bytes) {
      void* out = p.at;
      p.at += bytes;
      return out;
    }
  }
  // Mapped, and its pages faulted in by one call, without the lock: a fault a page, each a trap
  // into the kernel, would otherwise come with the first write of every block read.
  const std::size_t chunk = std::clamp(p.mapped.load(std::memory_order_relaxed) / 4 /
                                           kMinChunkBytes * kMinChunkBytes,
                                       kMinChunkBytes, kMaxChunkBytes);
  void* m = ::mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(m, chunk, MADV_POPULATE_WRITE);  // an older kernel faults them as used
#endif
  p.mapped.fetch_add(chunk, std::memory_order_relaxed);
  std::lock_guard lock(p.chunk_mu);
  // Another thread's new chunk may have come meanwhile: its rest is kept all the same.
  release_rest(p);
  p.at = static_cast<char*>(m);
  p.end = p.at + chunk;
  void* out = p.at;
  p.at += bytes;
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
  {
    ClassList& l = p.lists[c];
    std::lock_guard lock(l.mu);
    if (FreeBuffer* b = l.head) {
      l.head = b->next;
      LEDRA_POOL_UNPOISON(b, kSizes[c]);
      return b;
    }
  }
  return carve(p, c);
}

void give_back(void* p, std::size_t c) noexcept { push(pool(), p, c); }

std::size_t mapped_bytes() { return pool().mapped.load(std::memory_order_relaxed); }

}  // namespace ledra::block_pool
