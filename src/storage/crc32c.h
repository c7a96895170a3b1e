// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as used by the log and other files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zuruver::storage {

// Continues a CRC over `data`; start with crc = 0. Uses the SSE4.2 instruction when the CPU has
// it (checked once per process) and a table otherwise.
std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t len);

inline std::uint32_t crc32c(const void* data, std::size_t len) {
  return crc32c_extend(0, data, len);
}
inline std::uint32_t crc32c(std::span<const std::uint8_t> data) {
  return crc32c_extend(0, data.data(), data.size());
}

// The table routine alone, so tests can compare both paths.
std::uint32_t crc32c_extend_portable(std::uint32_t crc, const void* data, std::size_t len);

}  // namespace zuruver::storage
