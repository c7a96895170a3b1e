/*
 * Checks plain text, the short escapes and the braced hexadecimal form of other control bytes.
 */
#include "kelpo/quote.h"

#include <gtest/gtest.h>

namespace kelpo {
namespace {

TEST(Quote, EscapesLikeADebugForm) {
  EXPECT_EQ(quoted("default"), "\"default\"");
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quoted(std::string_view("\x01", 1)), "\"\\u{1}\"");
}

}  // namespace
}  // namespace kelpo
