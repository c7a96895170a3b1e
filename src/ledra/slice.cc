#include "ledra/slice.h"

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "ledra/fatal.h"

namespace ledra {

namespace {
constexpr std::size_t kHeaderBytes = sizeof(std::atomic<std::uint64_t>);
static_assert(kHeaderBytes == 8);

void check_len(std::size_t len) {
  if (len > 0xFFFFFFFFull) fatal("byte slice too long");
}
}  // namespace

struct OwnedHeap {
  std::atomic<std::uint64_t> refs;  // first, as in Slice::Heap
  std::shared_ptr<const void> owner;
};

void Slice::out_of_bounds() { fatal("slice range out of bounds"); }

void Slice::free_heap(Heap* h, std::uint64_t refs_before) {
  if (refs_before == 1) {
    h->~Heap();
    ::operator delete(static_cast<void*>(h));
  } else {
    delete reinterpret_cast<OwnedHeap*>(h);
  }
}

SliceBuilder Slice::builder_unzeroed(std::size_t len) {
  check_len(len);
  SliceBuilder b;
  b.slice_.len_ = static_cast<std::uint32_t>(len);
  if (len > kInlineSize) {
    void* mem = ::operator new(kHeaderBytes + len);
    Heap* h = new (mem) Heap{1};
    const auto* data = static_cast<std::uint8_t*>(mem) + kHeaderBytes;
    std::memcpy(b.slice_.raw_ + 4, &h, sizeof(h));
    std::memcpy(b.slice_.raw_ + 4 + sizeof(Heap*), &data, sizeof(data));
  }
  return b;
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
  heap_->refs.fetch_add(1, std::memory_order_relaxed);
  Slice out;
  out.len_ = static_cast<std::uint32_t>(bytes.size());
  out.set_heap(heap_, bytes.data());
  return out;
}

bool Slice::shares_buffer_with(const Slice& other) const {
  return !is_inline() && !other.is_inline() && heap() == other.heap();
}

std::string Slice::debug() const {
  std::string out;
  for (std::uint8_t c : span()) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace ledra
