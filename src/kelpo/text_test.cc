/*
 * Checks the quoting of names for logs and the UTF-8 test on valid and malformed bytes.
 */
#include "kelpo/text.h"

#include <gtest/gtest.h>

namespace kelpo {
namespace {

TEST(Quote, EscapesLikeADebugForm) {
  EXPECT_EQ(debug_quote("default"), "\"default\"");
  EXPECT_EQ(debug_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(debug_quote(std::string_view("\x01", 1)), "\"\\u{1}\"");
}

TEST(Text, Utf8) {
  EXPECT_TRUE(is_utf8("LeveledCompaction"));
  EXPECT_TRUE(is_utf8("\xC3\xA9t\xC3\xA9"));
  EXPECT_TRUE(is_utf8("\xF0\x9F\x98\x80"));
  // In order: an impossible lead byte, a cut sequence, an overlong NUL, surrogate U+D800, and
  // U+110000, past the last code point.
  for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelpo
