// Byte coding shared by every format: little-endian fixed-width integers and unsigned
// LEB128 varints (7 bits per byte, lowest group first, shortest form).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "ledra/error.h"

namespace ledra {

inline constexpr std::size_t kMaxVarint16 = 3;
inline constexpr std::size_t kMaxVarint32 = 5;
inline constexpr std::size_t kMaxVarint64 = 10;

inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

inline std::size_t varint_length(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Stores `v` at `p`, which has room for it; returns the byte after it.
template <class T>
inline std::uint8_t* store_fixed(std::uint8_t* p, T v) {
  static_assert(std::is_integral_v<T>);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  }
  return p + sizeof(T);
}

template <class T>
inline void put_fixed(std::vector<std::uint8_t>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_fixed(out.data() + at, v);
}

inline void put_f32(std::vector<std::uint8_t>& out, float f) {
  put_fixed(out, std::bit_cast<std::uint32_t>(f));
}

template <class T>
inline T get_fixed(const std::uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  std::uint64_t v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | p[i];
  return static_cast<T>(v);
}

// Decodes a varint of at most `max_bytes` bytes whose value fits `max_value` from
// [p, end). Advances p and returns true on success; false on truncation or overflow.
inline bool get_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t max_value,
                       std::size_t max_bytes, std::uint64_t& out) {
  std::uint64_t v = 0;
  const std::uint8_t* q = p;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    if (q == end) return false;
    const std::uint8_t b = *q++;
    const std::uint64_t group = b & 0x7F;
    if (i == 9 && group > 1) return false;  // beyond 64 bits
    v |= group << (7 * i);
    if ((b & 0x80) == 0) {
      if (v > max_value) return false;
      p = q;
      out = v;
      return true;
    }
  }
  return false;
}

// Cursor over untrusted bytes. Every read is bounds-checked; running out of input is an
// I/O error of kind UnexpectedEof ("could not read byte" inside a varint).
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  Result<std::uint8_t> read_u8();
  template <class T>
  Result<T> read_fixed() {
    if (remaining() < sizeof(T)) return std::unexpected(eof());
    T v = get_fixed<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  Result<std::span<const std::uint8_t>> read_bytes(std::size_t n);
  Result<std::uint16_t> read_varint_u16();
  Result<std::uint32_t> read_varint_u32();
  Result<std::uint64_t> read_varint_u64();

 private:
  Result<std::uint64_t> read_varint(std::uint64_t max_value, std::size_t max_bytes);
  static IoError eof() { return IoError::unexpected_eof("failed to fill whole buffer"); }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace ledra
