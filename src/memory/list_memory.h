// Memory of cached posting lists. A first search of a word fills its list into fresh memory,
// and on virtual machines a fault on a fresh 4 KiB page costs tens of microseconds and is
// serialised across threads: searches on 8 threads each filling lists spent more time faulting
// than reading. Lists are therefore carved from regions of 64 MiB the kernel may back with huge
// pages (one fault for 2 MiB), one mapping call for many lists, and a freed list's memory is
// kept for the next lists: small ones by size class from 2 MiB chunks of the regions, large
// ones as page runs merged with their free neighbours.
//
// What the lists hold stays bounded by the posting cache's byte bound; region memory is never
// given back to the system (freed blocks wait for the next lists), so the process keeps about
// the largest amount the cache held, plus the rounding of small sizes to classes (at most 1/8)
// and what the free runs cannot serve. Only blocks too large for a region have mappings of
// their own, returned when freed.
#pragma once

#include <cstddef>
#include <vector>

namespace zuruver::memory {

// Thread-safe. Sizes of at most kListTinyBytes come from the ordinary heap, sizes up to
// kListChunkedBytes from the chunks, sizes up to kListRegionBytes from page runs of the regions,
// larger ones from a mapping of their own. `bytes` given to list_memory_free must be the size
// that was allocated.
inline constexpr std::size_t kListTinyBytes = 256;
inline constexpr std::size_t kListChunkedBytes = std::size_t{512} << 10;
inline constexpr std::size_t kListRegionBytes = std::size_t{32} << 20;
void* list_memory_allocate(std::size_t bytes);
void list_memory_free(void* p, std::size_t bytes) noexcept;

// Maps the whole pages of a fresh block in one call where list memory has 4 KiB pages: a fault
// a page, each a trap into the kernel, took a third of a common word's first sight. Nothing
// where the kernel gives it huge pages (a fault maps 2 MiB): the call would hold the process's
// memory map lock while the kernel clears them, and first sights on 8 threads queued on it.
void list_memory_fault_in(void* p, std::size_t bytes);

// Bytes of the chunks carved so far, of the regions mapped so far (chunks included), and of the
// mappings of blocks too large for a region now held.
struct ListMemoryStats {
  std::size_t chunk_bytes = 0;
  std::size_t region_bytes = 0;
  std::size_t mapped_bytes = 0;
};
ListMemoryStats list_memory_stats();

template <class T>
struct ListAllocator {
  using value_type = T;
  ListAllocator() = default;
  template <class U>
  ListAllocator(const ListAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(list_memory_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { list_memory_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ListAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using ListVector = std::vector<T, ListAllocator<T>>;

}  // namespace zuruver::memory
