#include "query/lexer.h"

#include <gtest/gtest.h>

namespace zuruver::query {
namespace {

TEST(DozLexer, Smoke) { EXPECT_TRUE(keyword("FROM x", "FROM").has_value()); }

}  // namespace
}  // namespace zuruver::query
