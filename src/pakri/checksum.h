// XXH3 hashing (seed 0) and the 128-bit checksum stored in archives and blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct XXH3_state_s;

namespace pakri {

__extension__ typedef unsigned __int128 u128;

// XXH3-128 digest of some bytes. Stored on disk as 16 little-endian bytes, low half first.
class Checksum {
 public:
  constexpr Checksum() = default;
  constexpr explicit Checksum(u128 value) : value_(value) {}

  constexpr u128 value() const { return value_; }
  constexpr std::uint64_t low64() const { return static_cast<std::uint64_t>(value_); }
  constexpr std::uint64_t high64() const { return static_cast<std::uint64_t>(value_ >> 64); }

  void encode_le(std::uint8_t out[16]) const;
  static Checksum decode_le(const std::uint8_t in[16]);

  // "Checksum(<decimal>)"; used in error messages.
  std::string debug() const;

  friend constexpr bool operator==(Checksum a, Checksum b) { return a.value_ == b.value_; }

 private:
  u128 value_ = 0;
};

std::string u128_to_decimal(u128 v);

std::uint64_t hash64(std::span<const std::uint8_t> bytes);
u128 hash128(std::span<const std::uint8_t> bytes);

// Streaming XXH3-128; the digest equals hash128 of everything fed so far.
class Hasher128 {
 public:
  Hasher128();
  ~Hasher128();
  Hasher128(Hasher128&& other) noexcept;
  Hasher128& operator=(Hasher128&& other) noexcept;
  Hasher128(const Hasher128&) = delete;
  Hasher128& operator=(const Hasher128&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  u128 digest() const;
  std::uint64_t bytes_hashed() const { return count_; }

 private:
  XXH3_state_s* state_;
  std::uint64_t count_ = 0;
};

}  // namespace pakri
