/*
 * Produces a reproducible stream of random words from a 32-byte key and turns draws into bounded
 * integers and graph levels. The constructor loads the key, and the first draw triggers refill,
 * which computes a block of 16 words that next_u32 hands out one by one until the next refill. The
 * 64-bit and bounded draws are built on next_u32, so mixing calls or changing their order shifts
 * every later value. level_from_draw keeps no state and works on a draw the caller supplies.
 */
#include "index/chacha.h"

#include <sys/random.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

namespace zuruver::index {
namespace {

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

}  // namespace

ChaCha12::ChaCha12(const std::array<std::uint8_t, 32>& seed) {
  for (int i = 0; i < 8; ++i) {
    key_[i] = std::uint32_t{seed[4 * i]} | (std::uint32_t{seed[4 * i + 1]} << 8) |
              (std::uint32_t{seed[4 * i + 2]} << 16) | (std::uint32_t{seed[4 * i + 3]} << 24);
  }
}

ChaCha12 ChaCha12::from_u64(std::uint64_t seed) {
  std::array<std::uint8_t, 32> key{};
  std::uint64_t state = seed;
  for (int i = 0; i < 8; ++i) {
    // The state advances before it is used, so the first word already comes from the stepped
    // state. Its top 5 bits give a rotation of 0 to 31.
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    auto rot = static_cast<int>(state >> 59);
    std::uint32_t word = std::rotr(xorshifted, rot);
    for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return ChaCha12(key);
}

ChaCha12 ChaCha12::from_entropy() {
  std::array<std::uint8_t, 32> key{};
  // After a short or failed read the partial key is dropped and one is derived from the clock and
  // a stack address, so the caller gets a generator without an error.
  if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) {
    auto t = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    return from_u64(t ^ reinterpret_cast<std::uintptr_t>(&key));
  }
  return ChaCha12(key);
}

void ChaCha12::refill() {
  std::array<std::uint32_t, 16> x{0x61707865,
                                  0x3320646e,
                                  0x79622d32,
                                  0x6b206574,
                                  key_[0],
                                  key_[1],
                                  key_[2],
                                  key_[3],
                                  key_[4],
                                  key_[5],
                                  key_[6],
                                  key_[7],
                                  static_cast<std::uint32_t>(counter_),
                                  static_cast<std::uint32_t>(counter_ >> 32),
                                  0,
                                  0};
  std::array<std::uint32_t, 16> in = x;
  // Each pass mixes the four columns, then the four diagonals, so six passes make the 12 rounds.
  for (int r = 0; r < 6; ++r) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // Adding the input back keeps the block from being undone by running the rounds in reverse.
  for (int i = 0; i < 16; ++i) buf_[i] = x[i] + in[i];
  ++counter_;
  pos_ = 0;
}

std::uint32_t ChaCha12::next_u32() {
  if (pos_ >= 16) refill();
  return buf_[pos_++];
}

std::uint64_t ChaCha12::next_u64() {
  // Separate statements fix which word is drawn first; inside one expression the order would be
  // unspecified.
  std::uint64_t lo = next_u32();
  std::uint64_t hi = next_u32();
  return lo | (hi << 32);
}

std::uint64_t ChaCha12::below(std::uint64_t n) {
  // Rejection sampling keeps the choice uniform.
  std::uint64_t limit = n == 0 ? 0 : (~std::uint64_t{0} - (~std::uint64_t{0} % n));
  for (;;) {
    std::uint64_t v = next_u64();
    // Values from limit up are redrawn: for n = 10 limit ends in 610, a multiple of 10, so the top
    // six values are rejected. limit is 0 only for n = 0, which uses one draw and returns 0.
    if (v < limit || limit == 0) return n == 0 ? 0 : v % n;
  }
}

const std::array<std::uint8_t, 32>& build_seed() {
  static const std::array<std::uint8_t, 32> seed = {0x5a, 0x75, 0x72, 0x75, 0x76, 0x45, 0x52, 0x2d,
                                                    0x68, 0x6e, 0x73, 0x77, 0x2d, 0x6c, 0x65, 0x76,
                                                    0x65, 0x6c, 0x73, 0x2d, 0x76, 0x31, 0x00, 0x17,
                                                    0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70, 0x81, 0x92};
  return seed;
}

std::uint64_t level_from_draw(std::uint64_t u, double ml) {
  // Dropping 11 bits leaves 53, which a double holds exactly, so unit stays below 1 and the
  // logarithm finite. With unit 0.99 and ml 0.36, 4.605 * 0.36 = 1.66 gives level 1.
  double unit = static_cast<double>(u >> 11) * (1.0 / 9007199254740992.0);
  double v = std::floor(-std::log(1.0 - unit) * ml);
  // The negated test also catches NaN, which must not reach the integer cast.
  if (!(v > 0.0)) return 0;
  // A level parameter read from a file can be anything; no real draw comes near the cap.
  if (v > static_cast<double>(kMaxLevel)) return kMaxLevel;
  return static_cast<std::uint64_t>(v);
}

}  // namespace zuruver::index
