/*
 * Checks the decimal text of node ids in both directions at the edges of the 64-bit and 128-bit
 * ranges, and the texts the parser must refuse.
 */
#include "core/types.h"

#include <gtest/gtest.h>

namespace zuruver {
namespace {

TEST(NodeIdTest, DecimalRoundTrip) {
  const std::vector<std::pair<NodeId, std::string>> cases = {
      {0, "0"},
      {1, "1"},
      {make_u128(0, ~0ULL), "18446744073709551615"},
      {make_u128(1, 0), "18446744073709551616"},
      {u128{1} << 127, "170141183460469231731687303715884105728"},
      {kU128Max, "340282366920938463463374607431768211455"},
  };
  for (const auto& [id, text] : cases) {
    EXPECT_EQ(node_id_to_string(id), text);
    auto parsed = parse_node_id(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(*parsed == id) << text;
  }
  // Formatting writes no leading zeros, so 007 can be checked one way only.
  EXPECT_TRUE(parse_node_id("007") == std::optional<NodeId>(7));
}

TEST(NodeIdTest, ParseRefusals) {
  // The value ending in 456 is 2^128, one above the largest id.
  for (const char* bad :
       {"", "-1", "+1", " 1", "1 ", "12a", "0x10", "340282366920938463463374607431768211456",
        "999999999999999999999999999999999999999999"}) {
    EXPECT_FALSE(parse_node_id(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zuruver
