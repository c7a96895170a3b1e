/*
 * Turns 128-bit node ids into decimal text and back, digit by digit.
 */
#include "core/types.h"

#include <algorithm>

namespace zuruver {

std::string node_id_to_string(NodeId id) {
  if (id == 0) return "0";
  char buf[40];
  int pos = 40;
  while (id != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(id % 10));
    id /= 10;
  }
  return std::string(buf + pos, buf + 40);
}

std::optional<NodeId> parse_node_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  NodeId value = 0;
  constexpr NodeId kLimit = kU128Max / 10;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    NodeId digit = static_cast<NodeId>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: 2^128 - 1 ends in 5,
    // so at the limit digits 6 to 9 are refused.
    if (value > kLimit || (value == kLimit && digit > kU128Max % 10)) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace zuruver
