// Basic integer types shared by every layer, and the node id text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuruver {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;
__extension__ using u128 = unsigned __int128;
__extension__ using i128 = __int128;

// Node ids are 128-bit (XXH3-128 of namespace and key for memory records).
using NodeId = u128;

inline constexpr u128 kU128Max = ~u128{0};

// Plain decimal, up to 39 digits, no sign and no leading zeros ("0" for zero).
std::string node_id_to_string(NodeId id);

// Decimal only; refuses an empty text, any non-digit (signs and blanks included) and values
// above 2^128 - 1. Leading zeros are accepted.
std::optional<NodeId> parse_node_id(std::string_view text);

// Builds a u128 from its high and low 64-bit halves.
constexpr u128 make_u128(u64 hi, u64 lo) { return (u128{hi} << 64) | u128{lo}; }

}  // namespace zuruver
