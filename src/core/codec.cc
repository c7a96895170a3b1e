#include "core/codec.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace zuruver {

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Text is mostly ASCII: eight bytes at a time while no high bit is set.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    u32 cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Encoder

void Encoder::append(const void* data, std::size_t len) {
  if (len == 0) return;
  const auto* p = static_cast<const char*>(data);
  if (str_) {
    str_->append(p, len);
  } else {
    vec_->insert(vec_->end(), reinterpret_cast<const u8*>(p), reinterpret_cast<const u8*>(p) + len);
  }
}

void Encoder::put_varint(u64 v) {
  u8 buf[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<u8>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<u8>(v);
  append(buf, n);
}

void Encoder::put_u128(u128 v) {
  u8 buf[19];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<u8>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<u8>(v);
  append(buf, n);
}

void Encoder::put_f32(float v) {
  u32 bits = std::bit_cast<u32>(v);
  u8 b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<u8>(bits >> (8 * i));
  append(b, 4);
}

void Encoder::put_f32s(std::span<const float> v) {
  if constexpr (std::endian::native == std::endian::little) {
    // The in-memory bytes are the little-endian encoding: one append for the whole run.
    append(v.data(), v.size_bytes());
  } else {
    for (float x : v) put_f32(x);
  }
}

void Encoder::put_f64(double v) {
  u64 bits = std::bit_cast<u64>(v);
  u8 b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<u8>(bits >> (8 * i));
  append(b, 8);
}

void Encoder::put_bytes(std::span<const u8> bytes) {
  put_len(bytes.size());
  append(bytes.data(), bytes.size());
}

void Encoder::put_str(std::string_view text) {
  put_len(text.size());
  append(text.data(), text.size());
}

// ---------------------------------------------------------------------------------------------
// Decoder

namespace {
Error ser(SerializerError code) { return Error::serialization(code); }
}  // namespace

Result<u64> Decoder::get_varint_long(unsigned bits) {
  // Bytes a width may take, and how many bits its last byte may carry.
  const unsigned max_bytes = (bits + 6) / 7;
  const unsigned last_bits = bits - 7 * (max_bytes - 1);
  u64 value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(ser(SerializerError::UnexpectedEnd));
    u8 b = data_[pos_++];
    if (i == max_bytes - 1) {
      // The last byte of the width: no continuation bit and no bits beyond the width.
      if (b >> last_bits) return std::unexpected(ser(SerializerError::VarintOverflow));
    }
    value |= static_cast<u64>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(ser(SerializerError::VarintOverflow));
}

Result<u8> Decoder::get_u8() {
  if (pos_ >= data_.size()) return std::unexpected(ser(SerializerError::UnexpectedEnd));
  return data_[pos_++];
}

Result<u16> Decoder::get_u16() {
  auto v = get_varint(16);
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<u16>(*v);
}

Result<u32> Decoder::get_u32() {
  auto v = get_varint(32);
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<u32>(*v);
}

Result<u64> Decoder::get_u64() { return get_varint(64); }

Result<u128> Decoder::get_u128() {
  constexpr unsigned kMaxBytes = 19;  // ceil(128 / 7); the last byte carries 2 bits
  u128 value = 0;
  for (unsigned i = 0; i < kMaxBytes; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(ser(SerializerError::UnexpectedEnd));
    u8 b = data_[pos_++];
    if (i == kMaxBytes - 1 && (b >> 2)) {
      return std::unexpected(ser(SerializerError::VarintOverflow));
    }
    value |= static_cast<u128>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(ser(SerializerError::VarintOverflow));
}

Result<i8> Decoder::get_i8() {
  auto v = get_u8();
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<i8>(*v);
}

Result<i16> Decoder::get_i16() {
  auto v = get_varint(16);
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<i16>(unzigzag(*v));
}

Result<i32> Decoder::get_i32() {
  auto v = get_varint(32);
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<i32>(unzigzag(*v));
}

Result<i64> Decoder::get_i64() {
  auto v = get_varint(64);
  if (!v) return std::unexpected(std::move(v).error());
  return unzigzag(*v);
}

Result<float> Decoder::get_f32() {
  if (remaining() < 4) return std::unexpected(ser(SerializerError::UnexpectedEnd));
  u32 bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<u32>(data_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return std::bit_cast<float>(bits);
}

Result<double> Decoder::get_f64() {
  if (remaining() < 8) return std::unexpected(ser(SerializerError::UnexpectedEnd));
  u64 bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<u64>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

Result<bool> Decoder::get_bool() {
  if (pos_ >= data_.size()) return std::unexpected(ser(SerializerError::UnexpectedEnd));
  u8 b = data_[pos_];
  if (b > 1) return std::unexpected(ser(SerializerError::InvalidBool));
  ++pos_;
  return b == 1;
}

Result<bool> Decoder::get_option_tag() {
  if (pos_ >= data_.size()) return std::unexpected(ser(SerializerError::UnexpectedEnd));
  u8 b = data_[pos_];
  if (b > 1) return std::unexpected(ser(SerializerError::InvalidOptionTag));
  ++pos_;
  return b == 1;
}

Result<u32> Decoder::get_enum_tag() { return get_u32(); }

Result<u32> Decoder::get_enum_tag(u32 variant_count) {
  auto v = get_u32();
  if (!v) return v;
  if (*v >= variant_count) {
    return std::unexpected(Error::serialization(fmt::format(
        "invalid value: integer `{}`, expected variant index 0 <= i < {}", *v, variant_count)));
  }
  return v;
}

Result<u64> Decoder::get_len(std::size_t min_elem_bytes) {
  auto n = get_u64();
  if (!n) return n;
  if (min_elem_bytes > 0 && *n > remaining() / min_elem_bytes) {
    return std::unexpected(ser(SerializerError::UnexpectedEnd));
  }
  return n;
}

Result<std::span<const u8>> Decoder::get_raw(std::size_t n) {
  if (n > remaining()) return std::unexpected(ser(SerializerError::UnexpectedEnd));
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::span<const u8>> Decoder::get_bytes() {
  auto n = get_u64();
  if (!n) return std::unexpected(std::move(n).error());
  if (*n > remaining()) return std::unexpected(ser(SerializerError::UnexpectedEnd));
  return get_raw(static_cast<std::size_t>(*n));
}

Result<std::string_view> Decoder::get_str_view() {
  auto b = get_bytes();
  if (!b) return std::unexpected(std::move(b).error());
  std::string_view text(reinterpret_cast<const char*>(b->data()), b->size());
  if (!is_valid_utf8(text)) return std::unexpected(ser(SerializerError::InvalidUtf8));
  return text;
}

Result<std::string> Decoder::get_str() {
  auto v = get_str_view();
  if (!v) return std::unexpected(std::move(v).error());
  return std::string(*v);
}

}  // namespace zuruver
