#include "memory/list_memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <utility>

namespace zuruver::memory {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kRegion = std::size_t{64} << 20;
static_assert(kListRegionBytes <= kRegion);
// Eight classes between consecutive powers of two: a block is at most 1/8 larger than asked.
constexpr int kStepsLog = 3;
constexpr int kLowOctave = std::bit_width(kListTinyBytes);          // sizes in (256, 512]
constexpr int kHighOctave = std::bit_width(kListChunkedBytes - 1);  // sizes in (256 KiB, 512 KiB]
constexpr std::size_t kClasses = (kHighOctave - kLowOctave + 1) << kStepsLog;

// Sizes in (kListTinyBytes, kListChunkedBytes]: the class and its block size.
std::size_t class_of(std::size_t bytes) {
  const int octave = std::bit_width(bytes - 1);
  const std::size_t step = std::size_t{1} << (octave - 1 - kStepsLog);
  const std::size_t steps = (bytes + step - 1) / step;  // in (2^kStepsLog, 2^(kStepsLog+1)]
  return (static_cast<std::size_t>(octave - kLowOctave) << kStepsLog) + steps -
         (std::size_t{1} << kStepsLog) - 1;
}
std::size_t class_bytes(std::size_t c) {
  const int octave = kLowOctave + static_cast<int>(c >> kStepsLog);
  const std::size_t step = std::size_t{1} << (octave - 1 - kStepsLog);
  return (std::size_t{1} << (octave - 1)) + step * ((c & ((1u << kStepsLog) - 1)) + 1);
}

// Maps `bytes` (whole pages) starting on a 2 MiB boundary when `aligned`, advised for huge
// pages; null when the system has no memory for it.
void* map_block(std::size_t bytes, bool aligned) {
  const std::size_t extra = aligned ? kHuge : 0;
  void* raw =
      ::mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<char*>(raw);
  if (aligned) {
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    auto* base = reinterpret_cast<char*>((at + kHuge - 1) & ~(kHuge - 1));
    if (base > start) ::munmap(start, static_cast<std::size_t>(base - start));
    const std::size_t tail = extra - static_cast<std::size_t>(base - start);
    if (tail > 0) ::munmap(base + bytes, tail);
    start = base;
  }
#ifdef MADV_HUGEPAGE
  if (bytes >= kHuge) (void)::madvise(start, bytes, MADV_HUGEPAGE);
#endif
  return start;
}

std::size_t whole_pages(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

// Writes a byte of each page of free memory the caller holds (whole pages).
void touch_pages(void* p, std::size_t bytes) {
  auto* c = static_cast<volatile char*>(p);
  for (std::size_t at = 0; at < bytes; at += kPage) c[at] = 0;
}

struct FreeBlock {
  FreeBlock* next;
};

// Page runs of huge-page regions: a request takes the front of the smallest free run that holds
// it, a freed run merges with the free runs beside it, and a region is mapped (outside the lock)
// only when no free run holds a request.
class Regions {
 public:
  // `bytes`: whole pages, at most kRegion. Null when the system has no memory for a region.
  void* allocate(std::size_t bytes) {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (void* p = take(bytes)) return p;
      }
      void* region = map_block(kRegion, true);
      if (region == nullptr) return nullptr;
      std::lock_guard lock(mu_);
      region_bytes_ += kRegion;
      give(reinterpret_cast<std::uintptr_t>(region), kRegion);
    }
  }
  void free(void* p, std::size_t bytes) {
    std::lock_guard lock(mu_);
    give(reinterpret_cast<std::uintptr_t>(p), bytes);
  }
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  std::size_t region_bytes() {
    std::lock_guard lock(mu_);
    return region_bytes_;
  }

 private:
  // mu_ held.
  void* take(std::size_t bytes) {
    auto it = by_size_.lower_bound({bytes, 0});
    if (it == by_size_.end()) return nullptr;
    const auto [size, at] = *it;
    by_size_.erase(it);
    by_at_.erase(at);
    if (size > bytes) insert(at + bytes, size - bytes);
    return reinterpret_cast<void*>(at);
  }
  // Merges the run with free runs beside it; mu_ held.
  void give(std::uintptr_t at, std::size_t size) {
    if (auto next = by_at_.find(at + size); next != by_at_.end()) {
      size += next->second;
      erase(next);
    }
    if (auto prev = by_at_.lower_bound(at); prev != by_at_.begin()) {
      --prev;
      if (prev->first + prev->second == at) {
        at = prev->first;
        size += prev->second;
        erase(prev);
      }
    }
    insert(at, size);
  }
  void insert(std::uintptr_t at, std::size_t size) {
    by_at_.emplace(at, size);
    by_size_.emplace(size, at);
  }
  void erase(std::map<std::uintptr_t, std::size_t>::iterator it) {
    by_size_.erase({it->second, it->first});
    by_at_.erase(it);
  }

  std::mutex mu_;
  std::map<std::uintptr_t, std::size_t> by_at_;               // free runs; guarded by mu_
  std::set<std::pair<std::size_t, std::uintptr_t>> by_size_;  // the same; guarded by mu_
  std::size_t region_bytes_ = 0;                              // guarded by mu_
};

class Chunks;
Chunks& chunks();
Regions& regions();

class Chunks {
 public:
  void* allocate(std::size_t c) {
    const std::size_t size = class_bytes(c);
    std::unique_lock lock(mu_);
    if (FreeBlock* b = free_[c]) {
      free_[c] = b->next;
      return b;
    }
    if (left_ < size) {
      release_rest();
      // Taken without the lock, which a region's mapping would hold for its length.
      lock.unlock();
      void* chunk = regions().allocate(kHuge);
      // Its pages faulted in here too: the rest of a chunk is linked into the free lists under
      // the lock, and a fault there (a huge page cleared, milliseconds on a virtual machine
      // with 8 threads faulting) held every other thread's lists meanwhile.
      if (chunk != nullptr) {
        list_memory_fault_in(chunk, kHuge);  // one call where pages are small
        touch_pages(chunk, kHuge);
      }
      lock.lock();
      if (chunk == nullptr) return nullptr;
      if (left_ >= size) {
        regions().free(chunk, kHuge);  // another thread's chunk came meanwhile
      } else {
        release_rest();
        next_ = static_cast<char*>(chunk);
        left_ = kHuge;
        chunk_bytes_ += kHuge;
      }
    }
    void* out = next_;
    next_ += size;
    left_ -= size;
    return out;
  }
  void free(void* p, std::size_t c) {
    std::lock_guard lock(mu_);
    auto* b = static_cast<FreeBlock*>(p);
    b->next = free_[c];
    free_[c] = b;
  }
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  std::size_t chunk_bytes() {
    std::lock_guard lock(mu_);
    return chunk_bytes_;
  }

 private:
  // The rest of the chunk goes to the free lists, largest blocks first, so none of it is lost to
  // a size that no longer fits; mu_ held.
  void release_rest() {
    while (left_ >= class_bytes(0)) {
      std::size_t k = class_of(left_);
      if (class_bytes(k) > left_) --k;
      release(k);
    }
  }
  // Hands the next block of class k of the current chunk to its free list; mu_ held.
  void release(std::size_t k) {
    auto* b = reinterpret_cast<FreeBlock*>(next_);
    b->next = free_[k];
    free_[k] = b;
    next_ += class_bytes(k);
    left_ -= class_bytes(k);
  }

  std::mutex mu_;
  std::array<FreeBlock*, kClasses> free_{};  // guarded by mu_
  char* next_ = nullptr;                     // guarded by mu_
  std::size_t left_ = 0;                     // guarded by mu_
  std::size_t chunk_bytes_ = 0;              // guarded by mu_
};

// Never destroyed: lists may be freed by static destructors that run after they would be.
Regions& regions() {
  static Regions* r = new Regions;
  return *r;
}
Chunks* make_chunks() {
  regions();
  auto* c = new Chunks;
  // A child forked while another thread allocates would find a lock taken forever. Neither lock
  // is taken while the other is held.
  (void)::pthread_atfork(
      [] {
        chunks().lock();
        regions().lock();
      },
      [] {
        regions().unlock();
        chunks().unlock();
      },
      [] {
        regions().unlock();
        chunks().unlock();
      });
  return c;
}
Chunks& chunks() {
  static Chunks* c = make_chunks();
  return *c;
}
// Made while the library loads, before any thread of it runs: a fork while another thread was
// still inside the first chunks() would leave the child waiting on that initialisation forever.
[[maybe_unused]] const bool chunks_made = (chunks(), true);

std::atomic<std::size_t> mapped_bytes{0};

// True when the kernel backs memory advised for huge pages with them.
bool huge_pages_on_advice() {
  const int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view mode(buf, static_cast<std::size_t>(n));
  return mode.find("[always]") != std::string_view::npos ||
         mode.find("[madvise]") != std::string_view::npos;
}

}  // namespace

void list_memory_fault_in(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  static const bool huge = huge_pages_on_advice();
  if (huge || bytes < 16 * kPage) return;
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

void* list_memory_allocate(std::size_t bytes) {
  void* p = nullptr;
  if (bytes <= kListTinyBytes) {
    return ::operator new(bytes);
  } else if (bytes <= kListChunkedBytes) {
    p = chunks().allocate(class_of(bytes));
  } else if (bytes <= kListRegionBytes) {
    p = regions().allocate(whole_pages(bytes));
  } else {
    const std::size_t size = whole_pages(bytes);
    p = map_block(size, size >= kHuge);
    if (p != nullptr) mapped_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void list_memory_free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes <= kListTinyBytes) {
    ::operator delete(p);
  } else if (bytes <= kListChunkedBytes) {
    chunks().free(p, class_of(bytes));
  } else if (bytes <= kListRegionBytes) {
    regions().free(p, whole_pages(bytes));
  } else {
    const std::size_t size = whole_pages(bytes);
    ::munmap(p, size);
    mapped_bytes.fetch_sub(size, std::memory_order_relaxed);
  }
}

ListMemoryStats list_memory_stats() {
  return {chunks().chunk_bytes(), regions().region_bytes(),
          mapped_bytes.load(std::memory_order_relaxed)};
}

}  // namespace zuruver::memory
