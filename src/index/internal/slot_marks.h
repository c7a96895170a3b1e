// Per-thread scratch indexed by slot: a set of slots cleared in O(1) by bumping an epoch, and
// the growable zero-filled array under it. Used for membership tests while building and pruning
// neighbour lists, and for the visited marks of a search.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace zuruver::index {

// A growable array of integers in its own anonymous mapping. Growing moves pages instead of
// copying them and new elements are zero. Scratch sized by the slot count and grown step by step
// would otherwise leave its outgrown copies as holes in the allocator's heaps, and its freed
// memory (a thread that ends) goes straight back to the system.
template <class T>
class PagedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PagedArray() = default;
  PagedArray(const PagedArray&) = delete;
  PagedArray& operator=(const PagedArray&) = delete;
  ~PagedArray() {
    if (data_) (void)munmap(data_, bytes_);
  }

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T* data() const { return data_; }

  // At least n elements; the added ones are zero. Throws std::bad_alloc when mapping fails.
  void grow(std::size_t n) {
    if (n <= size_) return;
    constexpr std::size_t kPage = 4096;
    const std::size_t want = (n * sizeof(T) + kPage - 1) & ~(kPage - 1);
    void* p = data_
                  ? mremap(data_, bytes_, want, MREMAP_MAYMOVE)
                  : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    bytes_ = want;
    size_ = want / sizeof(T);  // the whole mapping is usable
  }
  void zero() {
    if (data_) std::memset(static_cast<void*>(data_), 0, size_ * sizeof(T));
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
};

struct SlotMarks {
  PagedArray<std::uint32_t> stamp;
  std::uint32_t epoch = 0;

  // Empties the set.
  void next() {
    if (++epoch == 0) {
      stamp.zero();
      epoch = 1;
    }
  }
  void set(std::uint32_t s) {
    if (s >= stamp.size()) stamp.grow(std::size_t{s} + s / 2 + 64);
    stamp[s] = epoch;
  }
  bool has(std::uint32_t s) const { return s < stamp.size() && stamp[s] == epoch; }
};

}  // namespace zuruver::index
