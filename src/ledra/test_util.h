// Helpers shared by the ledra tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ledra/slice.h"

namespace ledra::test_util {

inline Slice S(std::string_view s) { return Slice(s); }

inline std::span<const std::uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ledra::test_util
