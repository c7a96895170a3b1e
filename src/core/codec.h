// The compact binary serializer shared by every on-disk record layout (node encoding, log
// records, node metadata, text index): unsigned integers as LEB128 varints (7 bits per byte,
// lowest group first), signed integers zigzag-mapped, floats little-endian, bool and option tags
// as one byte 0 or 1, enum tags as varints, texts/bytes/sequences/maps prefixed by their length.
// No header, padding or checksum. The decoder is strict: it refuses truncated input, overlong or
// overflowing varints for the width read, bool/option bytes other than 0 and 1, invalid UTF-8 and
// out-of-range enum tags, each as a Serialization error.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace zuruver {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends encoded values to a caller-owned buffer. Encoding never fails. The buffer must outlive
// the encoder.
class Encoder {
 public:
  explicit Encoder(std::string& out) : str_(&out) {}
  explicit Encoder(std::vector<u8>& out) : vec_(&out) {}

  void put_u8(u8 v) { append(&v, 1); }
  void put_u16(u16 v) { put_varint(v); }
  void put_u32(u32 v) { put_varint(v); }
  void put_u64(u64 v) { put_varint(v); }
  void put_u128(u128 v);
  void put_i8(i8 v) { put_u8(static_cast<u8>(v)); }
  void put_i16(i16 v) { put_varint(zigzag(v)); }
  void put_i32(i32 v) { put_varint(zigzag(v)); }
  void put_i64(i64 v) { put_varint(zigzag(v)); }
  void put_f32(float v);
  // The floats one after another, each as put_f32 writes it.
  void put_f32s(std::span<const float> v);
  void put_f64(double v);
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  // 0 for an absent optional, 1 for a present one (the value follows).
  void put_option_tag(bool present) { put_u8(present ? 1 : 0); }
  void put_enum_tag(u32 index) { put_varint(index); }
  // Element count of a sequence or map.
  void put_len(u64 n) { put_varint(n); }
  // Length-prefixed byte string / text.
  void put_bytes(std::span<const u8> bytes);
  void put_str(std::string_view text);
  // Raw bytes without a prefix.
  void put_raw(const void* data, std::size_t len) { append(data, len); }

  static u64 zigzag(i64 v) { return (static_cast<u64>(v) << 1) ^ static_cast<u64>(v >> 63); }

 private:
  void put_varint(u64 v);
  void append(const void* data, std::size_t len);

  std::string* str_ = nullptr;
  std::vector<u8>* vec_ = nullptr;
};

// Reads encoded values from a borrowed byte span. Each get_* either consumes a whole value or
// fails with a Serialization error (the position is then unspecified).
class Decoder {
 public:
  explicit Decoder(std::span<const u8> data) : data_(data) {}
  explicit Decoder(std::string_view data)
      : data_(reinterpret_cast<const u8*>(data.data()), data.size()) {}
  explicit Decoder(const std::vector<u8>& data) : data_(data) {}
  explicit Decoder(const std::string& data) : Decoder(std::string_view(data)) {}
  // The decoder borrows its input: refuse temporaries that would dangle.
  explicit Decoder(std::vector<u8>&&) = delete;
  explicit Decoder(std::string&&) = delete;

  Result<u8> get_u8();
  Result<u16> get_u16();
  Result<u32> get_u32();
  Result<u64> get_u64();
  Result<u128> get_u128();
  Result<i8> get_i8();
  Result<i16> get_i16();
  Result<i32> get_i32();
  Result<i64> get_i64();
  Result<float> get_f32();
  Result<double> get_f64();
  Result<bool> get_bool();
  // True when a value follows.
  Result<bool> get_option_tag();
  // Any u32 tag.
  Result<u32> get_enum_tag();
  // A tag below `variant_count`; larger tags are a custom decode error.
  Result<u32> get_enum_tag(u32 variant_count);
  // Element count of a sequence or map whose elements take at least `min_elem_bytes` bytes
  // each; a count that cannot fit in the remaining input is refused before anything is
  // allocated for it.
  Result<u64> get_len(std::size_t min_elem_bytes = 1);
  // Length-prefixed bytes, borrowed from the input.
  Result<std::span<const u8>> get_bytes();
  // Length-prefixed UTF-8 text.
  Result<std::string> get_str();
  Result<std::string_view> get_str_view();
  // `n` raw bytes, borrowed from the input.
  Result<std::span<const u8>> get_raw(std::size_t n);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  static i64 unzigzag(u64 v) { return static_cast<i64>(v >> 1) ^ -static_cast<i64>(v & 1); }

 private:
  // Reads a varint of at most `bits` bits (at least 8). Most are one byte: that case is inline.
  Result<u64> get_varint(unsigned bits) {
    if (pos_ < data_.size() && data_[pos_] < 0x80) return data_[pos_++];
    return get_varint_long(bits);
  }
  Result<u64> get_varint_long(unsigned bits);

  std::span<const u8> data_;
  std::size_t pos_ = 0;
};

}  // namespace zuruver
