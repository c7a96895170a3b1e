#include "ledra/slice.h"

#include <fmt/format.h>

#include <atomic>
#include <new>

#include "ledra/fatal.h"

namespace ledra {

struct Slice::Heap {
  std::atomic<std::uint64_t> refs;
};

namespace {
constexpr std::size_t kHeaderBytes = sizeof(std::atomic<std::uint64_t>);
static_assert(kHeaderBytes == 8);

void check_len(std::size_t len) {
  if (len > 0xFFFFFFFFull) fatal("byte slice too long");
}
}  // namespace

Slice::Heap* Slice::heap() const {
  Heap* h;
  std::memcpy(&h, raw_ + 4, sizeof(h));
  return h;
}

const std::uint8_t* Slice::heap_data() const {
  const std::uint8_t* p;
  std::memcpy(&p, raw_ + 4 + sizeof(Heap*), sizeof(p));
  return p;
}

void Slice::set_heap(Heap* h, const std::uint8_t* data) {
  std::memcpy(raw_ + 4, &h, sizeof(h));
  std::memcpy(raw_ + 4 + sizeof(Heap*), &data, sizeof(data));
  std::memcpy(raw_, data, 4);
}

void Slice::retain() const {
  if (!is_inline()) heap()->refs.fetch_add(1, std::memory_order_relaxed);
}

void Slice::release() {
  if (is_inline()) return;
  Heap* h = heap();
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    h->~Heap();
    ::operator delete(static_cast<void*>(h));
  }
  len_ = 0;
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
  auto b = builder_unzeroed(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  *this = std::move(b).build();
}

Slice::Slice(const Slice& other) : len_(other.len_) {
  std::memcpy(raw_, other.raw_, sizeof(raw_));
  retain();
}

Slice::Slice(Slice&& other) noexcept : len_(other.len_) {
  std::memcpy(raw_, other.raw_, sizeof(raw_));
  other.len_ = 0;
}

Slice& Slice::operator=(const Slice& other) {
  if (this != &other) {
    other.retain();
    release();
    len_ = other.len_;
    std::memcpy(raw_, other.raw_, sizeof(raw_));
  }
  return *this;
}

Slice& Slice::operator=(Slice&& other) noexcept {
  if (this != &other) {
    release();
    len_ = other.len_;
    std::memcpy(raw_, other.raw_, sizeof(raw_));
    other.len_ = 0;
  }
  return *this;
}

bool Slice::shares_buffer_with(const Slice& other) const {
  return !is_inline() && !other.is_inline() && heap() == other.heap();
}

Slice Slice::sub(std::size_t offset, std::size_t len) const {
  if (offset > len_ || len > len_ - offset) fatal("slice range out of bounds");
  if (len <= kInlineSize) return Slice(std::span(data() + offset, len));
  Slice out;
  out.len_ = static_cast<std::uint32_t>(len);
  retain();
  out.set_heap(heap(), heap_data() + offset);
  return out;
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

int Slice::compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int Slice::compare(const Slice& a, const Slice& b) {
  // The cached prefixes decide most comparisons without following a pointer.
  const std::size_t pa = a.len_ < 4 ? a.len_ : 4;
  const std::size_t pb = b.len_ < 4 ? b.len_ : 4;
  const std::size_t p = pa < pb ? pa : pb;
  if (p != 0) {
    if (int c = std::memcmp(a.raw_, b.raw_, p); c != 0) return c < 0 ? -1 : 1;
  }
  return compare(a.span(), b.span());
}

}  // namespace ledra
