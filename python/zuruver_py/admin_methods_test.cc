/*
 * Checks parse_summary_id against a table of texts, with an empty optional wherever the text must
 * be refused.
 */
#include "zuruver_py/admin_methods.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zuruver::py {
namespace {

TEST(AdminMethods, SummaryIdParsing) {
  // The largest id that fits; the table also tries the number one above it and one with an extra
  // digit.
  const NodeId max = kU128Max;
  struct Case {
    std::string text;
    std::optional<NodeId> want;
  };
  // The last text passes its length of 3 explicitly, since a plain literal would end at the zero
  // byte and test just "4".
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"000042", 42},
      {"340282366920938463463374607431768211455", max},  // 2^128 - 1
      {"+340282366920938463463374607431768211455", max},
      {"340282366920938463463374607431768211456", std::nullopt},  // 2^128
      {"3402823669209384634633746074317682114550", std::nullopt},
      {"-42", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++42", std::nullopt},
      {"4 2", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"0x2a", std::nullopt},
      {"4.2", std::nullopt},
      {std::string("4\0"
                   "2",
                   3),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_summary_id(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace zuruver::py
