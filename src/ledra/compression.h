#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ledra {

// How a block payload is stored: as is, or in the LZ4 block format (no frame).
enum class CompressionType : std::uint8_t { None = 0, Lz4 = 1 };

std::string_view compression_name(CompressionType c);

}  // namespace ledra
