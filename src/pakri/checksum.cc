/*
 * Wraps XXH3 for one-shot and streaming hashing, and converts 128-bit digests to bytes and decimal
 * text. Both 128-bit paths go through from_xxh, so their results can be compared directly. A
 * Hasher128 owns its library state, which moves hand over.
 */
#include "pakri/checksum.h"

#include <xxhash.h>
// The library's run-time choice of its widest vector code (AVX2, AVX-512) for the XXH3 calls
// below; the plain entry points run its baseline code, several times slower on long inputs.
// Same digests either way.
#include <xxh_x86dispatch.h>

#include <cstdlib>
#include <utility>

namespace pakri {

namespace {
inline u128 from_xxh(XXH128_hash_t h) { return (static_cast<u128>(h.high64) << 64) | h.low64; }
}  // namespace

void Checksum::encode_le(std::uint8_t out[16]) const {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(value_ >> (8 * i));
}

// Reads from byte 15 down, so in[0] ends up lowest, undoing encode_le.
Checksum Checksum::decode_le(const std::uint8_t in[16]) {
  u128 v = 0;
  for (int i = 15; i >= 0; --i) v = (v << 8) | in[i];
  return Checksum(v);
}

std::string u128_to_decimal(u128 v) {
  if (v == 0) return "0";
  // The largest value has 39 digits, so 40 chars suffice. They are filled from the end because
  // division yields the lowest digit first.
  char buf[40];
  int i = 40;
  while (v != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

std::string Checksum::debug() const { return "Checksum(" + u128_to_decimal(value_) + ")"; }

std::uint64_t hash64(std::span<const std::uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

u128 hash128(std::span<const std::uint8_t> bytes) {
  return from_xxh(XXH3_128bits(bytes.data(), bytes.size()));
}

Hasher128::Hasher128() : state_(XXH3_createState()) {
  // A constructor has no result to report a failed allocation through.
  if (state_ == nullptr) std::abort();
  XXH3_128bits_reset(state_);
}

Hasher128::~Hasher128() {
  if (state_ != nullptr) XXH3_freeState(state_);
}

// The source is left with a null state, so it may only be destroyed or assigned to, not updated or
// digested.
Hasher128::Hasher128(Hasher128&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), count_(other.count_) {}

Hasher128& Hasher128::operator=(Hasher128&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) XXH3_freeState(state_);
    state_ = std::exchange(other.state_, nullptr);
    count_ = other.count_;
  }
  return *this;
}

void Hasher128::update(std::span<const std::uint8_t> bytes) {
  XXH3_128bits_update(state_, bytes.data(), bytes.size());
  count_ += bytes.size();
}

u128 Hasher128::digest() const { return from_xxh(XXH3_128bits_digest(state_)); }

}  // namespace pakri
