// Slice: the immutable, cheaply copied byte string of every key and value.
//
// Up to 20 bytes live inline. Longer contents live in a shared heap buffer that starts with
// an atomic reference count; copies and long sub-slices share it, the last holder frees it.
// The first (up to) four bytes are kept next to the length so that most comparisons never
// follow the pointer.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ledra {

class SliceBuilder;
class SliceOwner;

class Slice {
 public:
  static constexpr std::size_t kInlineSize = 20;

  Slice() { std::memset(raw_, 0, sizeof(raw_)); }
  explicit Slice(std::span<const std::uint8_t> bytes);
  explicit Slice(std::string_view text)
      : Slice(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}
  ~Slice() { release(); }

  Slice(const Slice& other) : len_(other.len_) {
    std::memcpy(raw_, other.raw_, sizeof(raw_));
    retain();
  }
  Slice(Slice&& other) noexcept : len_(other.len_) {
    std::memcpy(raw_, other.raw_, sizeof(raw_));
    other.len_ = 0;
  }
  Slice& operator=(const Slice& other) {
    if (this != &other) {
      other.retain();
      release();
      len_ = other.len_;
      std::memcpy(raw_, other.raw_, sizeof(raw_));
    }
    return *this;
  }
  Slice& operator=(Slice&& other) noexcept {
    if (this != &other) {
      release();
      len_ = other.len_;
      std::memcpy(raw_, other.raw_, sizeof(raw_));
      other.len_ = 0;
    }
    return *this;
  }

  // A slice of `len` bytes whose contents are not initialised.
  static SliceBuilder builder_unzeroed(std::size_t len);
  // builder_unzeroed() for buffers that come and go at a steady rate (decoded blocks): the
  // buffer comes from, and returns to, a small stock of the freeing thread (up to 16 KiB) or
  // the block pool (block_pool.h; up to about 260 KiB), so that a stream of blocks read and
  // dropped does not make the allocator grow and trim its heap (fresh pages fault) on every
  // block.
  static SliceBuilder builder_recycled(std::size_t len);
  // A view of bytes owned elsewhere (a file mapping): long contents are not copied, the
  // slice and its copies keep `owner` alive instead.
  static Slice with_owner(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner);

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const std::uint8_t* data() const { return is_inline() ? raw_ : heap_data(); }
  std::span<const std::uint8_t> span() const { return {data(), len_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), len_}; }
  std::string to_string() const { return std::string(view()); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  bool is_inline() const { return len_ <= kInlineSize; }
  // Starts loading the heap buffer (count and first bytes) ahead of a copy that will touch it.
  void prefetch() const {
    if (!is_inline()) {
      const void* h;
      std::memcpy(&h, raw_ + 4, sizeof(h));
      __builtin_prefetch(h, 1);
    }
  }
  // True when both slices hold the same heap buffer.
  bool shares_buffer_with(const Slice& other) const;

  // Bytes [offset, offset + len). Shares the buffer when longer than 20 bytes. The range
  // must lie within the slice.
  Slice sub(std::size_t offset, std::size_t len) const {
    if (offset > len_ || len > len_ - offset) out_of_bounds();
    if (len <= kInlineSize) return Slice(std::span(data() + offset, len));
    Slice out;
    out.len_ = static_cast<std::uint32_t>(len);
    retain();
    out.set_heap(heap(), heap_data() + offset);
    return out;
  }

  // Printable ASCII as is, other bytes as \xNN.
  std::string debug() const;

  // Lexicographic by unsigned bytes; a prefix sorts first.
  static int compare(const Slice& a, const Slice& b) {
    // The cached prefixes decide most comparisons without following a pointer; loaded as
    // big-endian words they compare in one step.
    if (a.len_ >= 4 && b.len_ >= 4) {
      const std::uint32_t pa = prefix_word(a);
      const std::uint32_t pb = prefix_word(b);
      if (pa != pb) return pa < pb ? -1 : 1;
      const std::size_t n = (a.len_ < b.len_ ? a.len_ : b.len_) - 4;
      if (n != 0) {
        if (int c = compare_bytes(a.data() + 4, b.data() + 4, n); c != 0) return c;
      }
      if (a.len_ == b.len_) return 0;
      return a.len_ < b.len_ ? -1 : 1;
    }
    return compare(a.span(), b.span());
  }
  static int compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n != 0) {
      if (int c = compare_bytes(a.data(), b.data(), n); c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
  }

  friend bool operator==(const Slice& a, const Slice& b) {
    if (a.len_ != b.len_) return false;
    if (a.len_ >= 4 && prefix_word(a) != prefix_word(b)) return false;
    return compare_bytes(a.data(), b.data(), a.len_) == 0;
  }
  friend std::strong_ordering operator<=>(const Slice& a, const Slice& b) {
    return compare(a, b) <=> 0;
  }
  friend bool operator==(const Slice& a, std::string_view b) { return a.view() == b; }

 private:
  friend class SliceBuilder;
  friend class SliceOwner;
  struct Heap {  // atomic u64 count, then the bytes (or, with kOwned set, an owner)
    std::atomic<std::uint64_t> refs;
  };
  // Marks a heap that holds an owner of foreign bytes instead of the bytes.
  static constexpr std::uint64_t kOwned = 1ull << 63;
  // Marks a recycled buffer; bits 56-61 hold its size class.
  static constexpr std::uint64_t kRecycled = 1ull << 62;
  static constexpr int kClassShift = 56;
  static constexpr std::uint64_t kCountMask = (1ull << kClassShift) - 1;

  // -1, 0 or 1. Short keys, the common case, compare as big-endian words without a call.
  static int compare_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    if (n > 32) {
      const int c = std::memcmp(a, b, n);
      return c == 0 ? 0 : (c < 0 ? -1 : 1);
    }
    for (; n >= 8; n -= 8, a += 8, b += 8) {
      std::uint64_t wa, wb;
      std::memcpy(&wa, a, 8);
      std::memcpy(&wb, b, 8);
      if (wa != wb) return __builtin_bswap64(wa) < __builtin_bswap64(wb) ? -1 : 1;
    }
    if (n >= 4) {
      std::uint32_t wa, wb;
      std::memcpy(&wa, a, 4);
      std::memcpy(&wb, b, 4);
      if (wa != wb) return __builtin_bswap32(wa) < __builtin_bswap32(wb) ? -1 : 1;
      n -= 4, a += 4, b += 4;
    }
    for (; n != 0; --n, ++a, ++b) {
      if (*a != *b) return *a < *b ? -1 : 1;
    }
    return 0;
  }
  static std::uint32_t prefix_word(const Slice& s) {
    std::uint32_t w;
    std::memcpy(&w, s.raw_, 4);
    return __builtin_bswap32(w);
  }
  Heap* heap() const {
    Heap* h;
    std::memcpy(&h, raw_ + 4, sizeof(h));
    return h;
  }
  const std::uint8_t* heap_data() const {
    const std::uint8_t* p;
    std::memcpy(&p, raw_ + 4 + sizeof(Heap*), sizeof(p));
    return p;
  }
  void set_heap(Heap* h, const std::uint8_t* data) {
    std::memcpy(raw_ + 4, &h, sizeof(h));
    std::memcpy(raw_ + 4 + sizeof(Heap*), &data, sizeof(data));
    std::memcpy(raw_, data, 4);
  }
  [[noreturn]] static void out_of_bounds();
  void release() {
    if (is_inline()) return;
    release_heap();
    len_ = 0;
  }
  void release_heap() { release_heap(heap()); }
  static void release_heap(Heap* h) {
    const std::uint64_t before = h->refs.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kCountMask) == 1) free_heap(h, before);
  }
  // A builder of `len` (> kInlineSize) bytes in `mem`, whose heap count starts as `refs`.
  static SliceBuilder builder_in(void* mem, std::uint64_t refs, std::size_t len);
  // The last holder frees the buffer (or drops the owner).
  static void free_heap(Heap* h, std::uint64_t refs_before);
  void retain() const {
    if (!is_inline()) heap()->refs.fetch_add(1, std::memory_order_relaxed);
  }

  std::uint32_t len_ = 0;
  // Inline: the bytes. Heap: 4 prefix bytes, then the buffer and data pointers (unaligned).
  std::uint8_t raw_[kInlineSize];
};

// Fills a new slice in place before it is shared (e.g. straight from a read).
class SliceBuilder {
 public:
  std::uint8_t* data();
  std::size_t size() const { return slice_.len_; }
  // Freezes the contents; refreshes the cached prefix.
  Slice build() &&;

 private:
  friend class Slice;
  Slice slice_;
};

// One owner that many slices share (a memtable's arena): handing out a slice of its bytes
// costs a count increment instead of an allocation and a copy. The owner is kept alive until
// this handle and every slice it handed out are gone.
class SliceOwner {
 public:
  explicit SliceOwner(std::shared_ptr<const void> owner);
  ~SliceOwner();
  SliceOwner(const SliceOwner&) = delete;
  SliceOwner& operator=(const SliceOwner&) = delete;

  // `bytes` must lie within what the owner keeps alive. Up to 20 bytes are copied inline.
  Slice slice(std::span<const std::uint8_t> bytes) const;

 private:
  Slice::Heap* heap_;
};

}  // namespace ledra
