// Comparison operator of a metadata filter.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zuruver {

enum class FilterOp : uint8_t {
  Eq = 0,
  Neq = 1,
  Gt = 2,
  Lt = 3,
  Gte = 4,
  Lte = 5,
};

constexpr std::string_view debug_name(FilterOp op) {
  switch (op) {
    case FilterOp::Eq:
      return "Eq";
    case FilterOp::Neq:
      return "Neq";
    case FilterOp::Gt:
      return "Gt";
    case FilterOp::Lt:
      return "Lt";
    case FilterOp::Gte:
      return "Gte";
    case FilterOp::Lte:
      return "Lte";
  }
  return "Eq";
}

// The operator stored as one byte; none for bytes past the last variant.
constexpr std::optional<FilterOp> filter_op_from_u8(uint8_t b) {
  if (b > static_cast<uint8_t>(FilterOp::Lte)) return std::nullopt;
  return static_cast<FilterOp>(b);
}

}  // namespace zuruver

template <>
struct fmt::formatter<zuruver::FilterOp> : fmt::formatter<std::string_view> {
  auto format(zuruver::FilterOp v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zuruver::debug_name(v), ctx);
  }
};
