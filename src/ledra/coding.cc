/*
 * Bounds-checked reads over a byte span: each returns a value and moves the position past it, or
 * returns an error and leaves the position unchanged.
 */
#include "ledra/coding.h"

namespace ledra {

Result<std::uint8_t> Cursor::read_u8() {
  if (remaining() < 1) return std::unexpected(eof());
  return bytes_[pos_++];
}

Result<std::span<const std::uint8_t>> Cursor::read_bytes(std::size_t n) {
  // Comparing with what remains, not `pos_ + n`, cannot wrap for a huge `n`; the returned span
  // aliases the input.
  if (remaining() < n) return std::unexpected(eof());
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::uint64_t> Cursor::read_varint(std::uint64_t max_value, std::size_t max_bytes) {
  const std::uint8_t* p = bytes_.data() + pos_;
  const std::uint8_t* end = bytes_.data() + bytes_.size();
  std::uint64_t v = 0;
  if (get_varint(p, end, max_value, max_bytes, v)) {
    pos_ = static_cast<std::size_t>(p - bytes_.data());
    return v;
  }
  // Tell truncation apart from an over-long or overflowing varint.
  std::size_t i = 0;
  for (const std::uint8_t* q = bytes_.data() + pos_; q != end && i < max_bytes; ++q, ++i) {
    // A final byte here means the value was too large: FF FF 04 read as u16 gives 81919, while FF
    // FF alone is truncated.
    if ((*q & 0x80) == 0) return std::unexpected(IoError::invalid_data("varint overflow"));
  }
  if (i == max_bytes) return std::unexpected(IoError::invalid_data("varint overflow"));
  return std::unexpected(IoError::unexpected_eof("could not read byte"));
}

Result<std::uint16_t> Cursor::read_varint_u16() {
  auto v = read_varint(0xFFFF, kMaxVarint16);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t> Cursor::read_varint_u32() {
  auto v = read_varint(0xFFFFFFFFull, kMaxVarint32);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

// The value limit excludes nothing here; `get_varint` rejects a tenth byte above 1 instead.
Result<std::uint64_t> Cursor::read_varint_u64() { return read_varint(~0ull, kMaxVarint64); }

}  // namespace ledra
