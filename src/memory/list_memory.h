// Memory of cached posting lists. A first search of a word fills its list into fresh memory,
// and on virtual machines a fault on a fresh 4 KiB page costs tens of microseconds and is
// serialised across threads: searches on 8 threads each filling lists spent more time faulting
// than reading. Lists are therefore carved from 2 MiB chunks the kernel may back with huge
// pages (one fault for the chunk), and a freed list's memory is kept, by size class, for the
// next list of that size.
//
// What the lists hold stays bounded by the posting cache's byte bound; this memory is never
// given back to the system (a freed block waits for a list of its class), so the process keeps
// about the largest amount the cache held, plus the rounding of sizes to classes (at most 1/8).
#pragma once

#include <cstddef>
#include <vector>

namespace zuruver::memory {

// Thread-safe. Sizes of at most kListTinyBytes come from the ordinary heap, sizes above
// kListChunkedBytes from a mapping of their own (huge pages where 2 MiB fit in it), the rest
// from the chunks. `bytes` given to list_memory_free must be the size that was allocated.
inline constexpr std::size_t kListTinyBytes = 256;
inline constexpr std::size_t kListChunkedBytes = std::size_t{512} << 10;
void* list_memory_allocate(std::size_t bytes);
void list_memory_free(void* p, std::size_t bytes) noexcept;

// Bytes of the chunks carved so far and of the mappings of large blocks now held.
struct ListMemoryStats {
  std::size_t chunk_bytes = 0;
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
