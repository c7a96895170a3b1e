// ChaCha12 stream generator: deterministic for a given 32-byte seed, used where the index must
// draw the same levels and k-means samples in every process. Not thread-safe; callers lock.
#pragma once

#include <array>
#include <cstdint>

namespace zuruver::index {

class ChaCha12 {
 public:
  // Key from the seed (eight little-endian words); block counter and stream start at 0.
  explicit ChaCha12(const std::array<std::uint8_t, 32>& seed);
  // The key is filled 4 bytes at a time from a PCG32 stream over `seed`.
  static ChaCha12 from_u64(std::uint64_t seed);
  // A generator keyed from the operating system's entropy source.
  static ChaCha12 from_entropy();

  std::uint32_t next_u32();
  // Two 32-bit words, the first as the low half.
  std::uint64_t next_u64();
  // Uniform in [0, n); n must be > 0.
  std::uint64_t below(std::uint64_t n);

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> buf_{};
  unsigned pos_ = 16;
};

// The fixed seed of every index's level generator and of the IVF sampler.
const std::array<std::uint8_t, 32>& build_seed();

// Highest level a node can get; a caller-given level above it is lowered to it.
inline constexpr std::uint64_t kMaxLevel = 64;
// Level for one 64-bit draw: floor(-ln(1 - U) * ml), U = (u >> 11) * 2^-53, at most kMaxLevel.
std::uint64_t level_from_draw(std::uint64_t u, double ml);

}  // namespace zuruver::index
