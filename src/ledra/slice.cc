/*
 * Obtains, shares and gives back the buffers behind long slices. A heap starts with one 64-bit
 * word whose low 56 bits count holders and whose upper bits say how the memory is to be released.
 * Constructors and builders start the count at one, and the holder that drops it last passes the
 * word's old value to free_heap, which picks the release route from the flags. Recycled buffers
 * circulate: builder_recycled takes one from the thread's stock or the block pool, and free_heap
 * returns it to the stock of whichever thread frees it, or to the pool.
 */
#include "ledra/slice.h"

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "ledra/block_pool.h"
#include "ledra/fatal.h"

namespace ledra {

namespace {
constexpr std::size_t kHeaderBytes = sizeof(std::atomic<std::uint64_t>);
static_assert(kHeaderBytes == 8);

// Slice lengths are stored in 32 bits, so a longer one would wrap: 4 GiB + 5 would become 5 and
// pass for an inline slice.
void check_len(std::size_t len) {
  if (len > 0xFFFFFFFFull) fatal("byte slice too long");
}
}  // namespace

struct OwnedHeap {
  std::atomic<std::uint64_t> refs;  // first, as in Slice::Heap
  std::shared_ptr<const void> owner;
};

void Slice::out_of_bounds() { fatal("slice range out of bounds"); }

namespace {

// Recycled buffers come from the block pool's classes (header included). A thread keeps a few
// freed ones of the classes of whole KiB, up to 16 KiB of bytes, for its next blocks; the rest go
// back to the pool.
constexpr std::size_t kRecycleClasses = block_pool::kSmallClasses;
constexpr std::size_t kRecyclePerClass = 8;

// A thread's stock of freed buffers. Trivially destructible, so that buffers freed while the
// thread's other thread-locals are being destroyed still find it (closed by then).
struct RecycleStock {
  void* slots[kRecycleClasses][kRecyclePerClass];
  std::uint8_t count[kRecycleClasses];
  bool closed;
};
thread_local RecycleStock t_stock{};

// Empties and closes the stock when the thread ends; armed by the first buffer kept.
struct RecycleStockCloser {
  bool armed = false;
  ~RecycleStockCloser() {
    // Closing comes first: a buffer freed by a later destructor then goes to the pool instead of
    // into a stock that nothing drains again.
    t_stock.closed = true;
    for (std::size_t c = 0; c < kRecycleClasses; ++c) {
      while (t_stock.count[c] > 0) block_pool::give_back(t_stock.slots[c][--t_stock.count[c]], c);
    }
  }
};
thread_local RecycleStockCloser t_closer;

}  // namespace

void Slice::free_heap(Heap* h, std::uint64_t refs_before) {
  if ((refs_before & kOwned) != 0) {
    delete reinterpret_cast<OwnedHeap*>(h);
    return;
  }
  h->~Heap();
  if ((refs_before & kRecycled) != 0) {
    // The mask drops the two flag bits above the class. For class 5 the word is kRecycled | 5 <<
    // 56 | 1, the shift leaves 0x45, and 0x45 & 0x3F is 5.
    const std::size_t c = (refs_before >> kClassShift) & 0x3F;
    if (c < kRecycleClasses && !t_stock.closed && t_stock.count[c] < kRecyclePerClass) {
      // Touching the closer constructs it in this thread, which registers the destructor that
      // drains the stock.
      t_closer.armed = true;
      t_stock.slots[c][t_stock.count[c]++] = h;
      return;
    }
    block_pool::give_back(h, c);
    return;
  }
  ::operator delete(static_cast<void*>(h));
}

SliceBuilder Slice::builder_recycled(std::size_t len) {
  const std::size_t c = block_pool::class_of(kHeaderBytes + len);
  // Class 0 counts as no fit: the buffer then comes from operator new without the recycle flag, so
  // free_heap ends in operator delete.
  if (len <= kInlineSize || c == 0) return builder_unzeroed(len);
  void* mem = c < kRecycleClasses && t_stock.count[c] > 0 ? t_stock.slots[c][--t_stock.count[c]]
                                                           : block_pool::allocate(c);
  return builder_in(mem, kRecycled | (std::uint64_t{c} << kClassShift) | 1, len);
}

SliceBuilder Slice::builder_in(void* mem, std::uint64_t refs, std::size_t len) {
  SliceBuilder b;
  b.slice_.len_ = static_cast<std::uint32_t>(len);
  Heap* h = new (mem) Heap{refs};
  const auto* data = static_cast<std::uint8_t*>(mem) + kHeaderBytes;
  // The pointers are written without set_heap, which would copy the prefix from bytes nobody has
  // filled yet; build() does that later.
  std::memcpy(b.slice_.raw_ + 4, &h, sizeof(h));
  std::memcpy(b.slice_.raw_ + 4 + sizeof(Heap*), &data, sizeof(data));
  return b;
}

SliceBuilder Slice::builder_unzeroed(std::size_t len) {
  check_len(len);
  if (len <= kInlineSize) {
    SliceBuilder b;
    b.slice_.len_ = static_cast<std::uint32_t>(len);
    return b;
  }
  return builder_in(::operator new(kHeaderBytes + len), 1, len);
}

std::uint8_t* SliceBuilder::data() { return const_cast<std::uint8_t*>(slice_.data()); }

Slice SliceBuilder::build() && {
  if (!slice_.is_inline()) std::memcpy(slice_.raw_, slice_.heap_data(), 4);
  return std::move(slice_);
}

Slice::Slice(std::span<const std::uint8_t> bytes) {
  std::memset(raw_, 0, sizeof(raw_));
  check_len(bytes.size());
  len_ = static_cast<std::uint32_t>(bytes.size());
  if (is_inline()) {
    if (!bytes.empty()) std::memcpy(raw_, bytes.data(), bytes.size());
    return;
  }
  void* mem = ::operator new(kHeaderBytes + bytes.size());
  Heap* h = new (mem) Heap{1};
  auto* data = static_cast<std::uint8_t*>(mem) + kHeaderBytes;
  std::memcpy(data, bytes.data(), bytes.size());
  set_heap(h, data);
}

Slice Slice::with_owner(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner) {
  if (bytes.size() <= kInlineSize) return Slice(bytes);
  check_len(bytes.size());
  static_assert(offsetof(OwnedHeap, refs) == 0);
  auto* o = new OwnedHeap{kOwned | 1, std::move(owner)};
  Slice out;
  out.len_ = static_cast<std::uint32_t>(bytes.size());
  out.set_heap(reinterpret_cast<Heap*>(o), bytes.data());
  return out;
}

SliceOwner::SliceOwner(std::shared_ptr<const void> owner)
    : heap_(reinterpret_cast<Slice::Heap*>(new OwnedHeap{Slice::kOwned | 1, std::move(owner)})) {}

SliceOwner::~SliceOwner() { Slice::release_heap(heap_); }

Slice SliceOwner::slice(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() <= Slice::kInlineSize) return Slice(bytes);
  check_len(bytes.size());
  // Relaxed is enough because this handle holds a count of its own, so the count cannot reach zero
  // meanwhile.
  heap_->refs.fetch_add(1, std::memory_order_relaxed);
  Slice out;
  out.len_ = static_cast<std::uint32_t>(bytes.size());
  out.set_heap(heap_, bytes.data());
  return out;
}

// Compares heap headers, not byte ranges: two long slices from one SliceOwner match even when
// their bytes are disjoint, while inline slices never do.
bool Slice::shares_buffer_with(const Slice& other) const {
  return !is_inline() && !other.is_inline() && heap() == other.heap();
}

std::string Slice::debug() const {
  std::string out;
  for (std::uint8_t c : span()) {
    // Backslash and quote are escaped too, so a backslash in the output always starts an escape:
    // the byte 0x5C prints as \x5c.
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace ledra
