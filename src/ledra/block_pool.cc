#include "ledra/block_pool.h"

#include <sys/mman.h>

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
  FreeBuffer* head = nullptr;  // guarded by mu
};

struct Pool {
  std::array<ClassList, kClasses> lists;
  std::mutex chunk_mu;
  char* at = nullptr;          // the unused rest of the newest chunk; guarded by chunk_mu
  char* end = nullptr;         // guarded by chunk_mu
  char* region_at = nullptr;   // the rest of the newest region, not yet in a chunk; chunk_mu
  char* region_end = nullptr;  // guarded by chunk_mu
  std::atomic<std::size_t> taken{0};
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
  // The next chunk of the region, or of a new region; mapped and faulted in without the lock.
  char* chunk = nullptr;
  {
    std::lock_guard lock(p.chunk_mu);
    if (p.region_end - p.region_at >= static_cast<std::ptrdiff_t>(kChunkBytes)) {
      chunk = p.region_at;
      p.region_at += kChunkBytes;
    }
  }
  if (chunk == nullptr) {
    void* m = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    chunk = static_cast<char*>(m);
    std::lock_guard lock(p.chunk_mu);
    // Another thread's new region may have come meanwhile: the rest of the older one is address
    // space only, never faulted in.
    p.region_at = chunk + kChunkBytes;
    p.region_end = chunk + kRegionBytes;
  }
  // All its pages in one call: a fault a page, each a trap into the kernel, would otherwise come
  // with the first write of every block read.
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(chunk, kChunkBytes, MADV_POPULATE_WRITE);  // an older kernel faults them as used
#endif
  p.taken.fetch_add(kChunkBytes, std::memory_order_relaxed);
  std::lock_guard lock(p.chunk_mu);
  // Another thread's new chunk may have come meanwhile: its rest is kept all the same.
  release_rest(p);
  p.at = chunk;
  p.end = chunk + kChunkBytes;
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

std::size_t taken_bytes() { return pool().taken.load(std::memory_order_relaxed); }

}  // namespace ledra::block_pool
