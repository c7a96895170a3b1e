/*
 * Extends a CRC-32C, choosing on x86-64 between the SSE4.2 instruction and a table built at
 * compile time. Both routines invert the CRC on entry and on exit, so either can continue a value
 * the other returned.
 */
#include "storage/crc32c.h"

#include <array>
#include <cstring>

namespace zuruver::storage {
namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;

// Entry i is byte i after eight reflected shift steps. Entry 128 reaches 1 after seven steps, so
// the eighth makes it kPoly.
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kTable = make_table();

#if defined(__x86_64__)
// The target attribute enables SSE4.2 for this function alone, so call it only after have_sse42().
__attribute__((target("sse4.2"))) std::uint32_t crc_hw(std::uint32_t crc, const void* data,
                                                       std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t c = ~crc;
  while (len >= 8) {
    std::uint64_t v;
    // memcpy allows a read from any alignment.
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    len -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (len > 0) {
    c32 = __builtin_ia32_crc32qi(c32, *p++);
    --len;
  }
  return ~c32;
}

bool have_sse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t crc32c_extend_portable(std::uint32_t crc, const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t c = ~crc;
  for (std::size_t i = 0; i < len; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t len) {
#if defined(__x86_64__)
  if (have_sse42()) return crc_hw(crc, data, len);
#endif
  return crc32c_extend_portable(crc, data, len);
}

}  // namespace zuruver::storage
