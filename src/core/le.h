// Fixed-width little-endian loads and stores for on-disk headers and records.
#pragma once

#include <bit>
#include <cstdint>
#include <array>
#include <cstring>
#include <type_traits>

namespace zuruver::le {

// Writes sizeof(T) bytes at p, least significant first, whatever the host's byte order: the 32-bit
// value 0x01020304 becomes 04 03 02 01. Bytes are copied rather than written through a T pointer,
// so p needs no alignment, but the caller must provide the room.
template <class T>
inline void store(std::uint8_t* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = bytes[sizeof(T) - 1 - i];
  } else {
    std::memcpy(p, &v, sizeof(T));
  }
}

// The inverse of store: load<T> of what store wrote from a T gives the same bits back. The caller
// must ensure that sizeof(T) bytes are readable at p.
template <class T>
inline T load(const std::uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    std::array<std::uint8_t, sizeof(T)> bytes;
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = p[sizeof(T) - 1 - i];
    v = std::bit_cast<T>(bytes);
  } else {
    std::memcpy(&v, p, sizeof(T));
  }
  return v;
}

// The parameter type fixes the width, so passing a plain int still writes exactly two bytes here.
inline void put_u16(std::uint8_t* p, std::uint16_t v) { store(p, v); }
inline void put_u32(std::uint8_t* p, std::uint32_t v) { store(p, v); }
inline void put_u64(std::uint8_t* p, std::uint64_t v) { store(p, v); }
inline void put_f32(std::uint8_t* p, float v) { store(p, v); }
inline std::uint16_t get_u16(const std::uint8_t* p) { return load<std::uint16_t>(p); }
inline std::uint32_t get_u32(const std::uint8_t* p) { return load<std::uint32_t>(p); }
inline std::uint64_t get_u64(const std::uint8_t* p) { return load<std::uint64_t>(p); }
inline float get_f32(const std::uint8_t* p) { return load<float>(p); }

}  // namespace zuruver::le
