/*
 * Checks the recognizers of the DOZ lexer mostly with tables of input text, expected value and
 * expected remaining input. Failing inputs go through `expect_error`, which compares severity,
 * kind and the byte offset of the error, so where an error points is tested as well as that it
 * occurs. The table texts are owned strings that outlive the results, because the returned rests
 * are views into them.
 */
#include "query/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zuruver::query {
namespace {

// Byte offset of a remaining-input view inside `text`.
std::size_t off(std::string_view text, std::string_view rest) { return text.size() - rest.size(); }

// `at` counts from the start of the text including leading blanks, so it also proves that they
// were skipped before the error was placed.
struct ErrCase {
  std::string text;
  Severity severity;
  ParseErrorKind kind;
  std::size_t at;  // error position as a byte offset
};

template <class R>
void expect_error(const R& r, const ErrCase& c) {
  // The assertion leaves this helper before `r.error()` is read on a result that holds a value,
  // but it does not end the calling test.
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().severity, c.severity) << c.text;
  EXPECT_EQ(r.error().kind, c.kind) << c.text << " got " << parse_error_kind_name(r.error().kind);
  // `off` uses sizes only, so `c.text` may be a separate string with the same content as the one
  // parsed.
  EXPECT_EQ(off(c.text, r.error().input), c.at) << c.text;
}

TEST(DozLexer, WhitespaceIsExactlyFourCharacters) {
  EXPECT_EQ(whitespace(" \t\r\nx"), "x");
  // Each text begins with a byte that is not a blank, so the blank behind it must survive as well.
  // "\xC2\xA0" is the UTF-8 form of the no-break space.
  for (std::string stop : {"\v", "\f", "\xC2\xA0", "x"}) {
    EXPECT_EQ(whitespace(stop + " "), stop + " ") << stop;
  }
  // Every recognizer skips blanks on both sides; a no-break space does not separate tokens.
  EXPECT_EQ(*keyword("\t\r\nFROM\n x", "FROM"), "x");
  // The literal is split because F is a hex digit: written in one piece, the escape would run on
  // into "FROM".
  EXPECT_FALSE(keyword("\xC2\xA0"
                       "FROM",
                       "FROM")
                   .has_value());
}

// Blanks inside `word` are compared like other bytes, which is why "RANK BY" does not match two
// spaces and "NODE#" does not match "NODE #".
TEST(DozLexer, KeywordsAreCaseSensitiveBytePrefixes) {
  struct Case {
    std::string text;
    std::string word;
    std::optional<std::string> rest;  // none: Error Tag after the leading blanks
  } cases[] = {
      {"FROM users", "FROM", "users"},      {"FROMusers", "FROM", "users"},  // no word boundary
      {"from users", "FROM", std::nullopt}, {"DELETENODE#1", "DELETE", "NODE#1"},
      {"NODE# 12", "NODE#", "12"},          {"NODE #12", "NODE#", std::nullopt},
      {"RANK BY x", "RANK BY", "x"},        {"RANK  BY x", "RANK BY", std::nullopt},
      {"  keyword ", "keyword", ""},        {"KEYWORD", "keyword", std::nullopt},
      {"", "FROM", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = keyword(c.text, c.word);
    if (c.rest) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.rest) << c.text;
    } else {
      // The expected offset is the number of leading blanks, worked out with `whitespace` itself;
      // that function has its own test above.
      expect_error(r, {c.text, Severity::Error, ParseErrorKind::Tag,
                       c.text.size() - whitespace(c.text).size()});
    }
  }
  EXPECT_EQ(*symbol(" , x", ','), "x");
  expect_error(symbol("  ;", ','), {"  ;", Severity::Error, ParseErrorKind::Char, 2});
}

// "." and "#" may continue a name but not start one, and a digit may not start one either. The
// "abc\xC3\xA9" row shows that a name ended by a foreign byte is still a success, with that byte
// left as the rest.
TEST(DozLexer, Identifiers) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
    std::string rest;
  } cases[] = {
      {"users", "users", ""},     {" a.b#12_c x", "a.b#12_c", "x"},   {"_x1", "_x1", ""},
      {"__x", "__x", ""},         {"abc\xC3\xA9", "abc", "\xC3\xA9"},  // a non-ASCII letter ends it
      {"9abc", std::nullopt, ""}, {"#x", std::nullopt, ""},           {".x", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = identifier(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->value, *c.value);
      EXPECT_EQ(r->rest, c.rest);
    } else {
      // None of the failing rows starts with a blank, so the offset is always 0.
      expect_error(r, {c.text, Severity::Error, ParseErrorKind::Tag, 0});
    }
  }
}

TEST(DozLexer, AliasRefusesExactReservedWords) {
  expect_error(alias_identifier("  WHERE x"),
               {"  WHERE x", Severity::Error, ParseErrorKind::Verify, 2});
  // These words differ from reserved ones by case or by extra characters only, and must come back
  // unchanged.
  for (std::string ok : {"where", "WHERE1", "Where", "WHEREAS", "LIMITS"}) {
    auto r = alias_identifier(ok);
    ASSERT_TRUE(r.has_value()) << ok;
    EXPECT_EQ(r->value, ok);
  }
  // A second copy of the list, kept apart from the lexer's own, so that a word dropped or altered
  // there fails here. A new reserved word has to be added in both places, and the count below
  // raised.
  const char* reserved[] = {
      "AND",   "AS",     "DELETE",  "DESC",  "FETCH",  "FROM",        "INSERT",  "JOIN",
      "LIMIT", "MATCH",  "MESSAGE", "OF",    "ON",     "PROFILE",     "RANK",    "RELATE",
      "ROLE",  "SELECT", "SET",     "SIGUE", "SYSTEM", "TEMPERATURE", "TIMEOUT", "TIPO",
      "TO",    "TYPE",   "UPDATE",  "USER",  "VECTOR", "WEIGHT",      "WHERE",   "WITH"};
  static_assert(std::size(reserved) == 32);
  for (const char* w : reserved) EXPECT_TRUE(is_reserved_word(w)) << w;
  // Words that look like part of the language but are still allowed as aliases.
  EXPECT_FALSE(is_reserved_word("BY"));
  EXPECT_FALSE(is_reserved_word("MIN"));
}

TEST(DozLexer, UnsignedNumbers) {
  // 2^128 - 1, the largest id; `over128` further down is one more and must be refused.
  const std::string max128 = "340282366920938463463374607431768211455";
  // A named string, because `r->rest` is a view into it and is read after the call.
  const std::string padded = " " + max128 + " x";
  auto r = node_id_number(padded);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->value == kU128Max);
  EXPECT_EQ(r->rest, "x");

  // Leading zeros do not switch to octal, and the letters behind the digits are left for the next
  // recognizer.
  auto letters = node_id_number("0012abc");
  ASSERT_TRUE(letters.has_value());
  EXPECT_TRUE(letters->value == 12);
  EXPECT_EQ(letters->rest, "abc");
  auto dotted = node_id_number("7.5");
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(dotted->rest, ".5");

  const std::string over128 = " 340282366920938463463374607431768211456";
  expect_error(node_id_number(over128), {over128, Severity::Error, ParseErrorKind::MapRes, 1});
  expect_error(node_id_number(" x"), {" x", Severity::Error, ParseErrorKind::Digit, 1});
  // The sign is not part of the number, so this fails for want of a digit, not for range.
  expect_error(node_id_number("-1"), {"-1", Severity::Error, ParseErrorKind::Digit, 0});

  // 2^32 - 1 is accepted; the next value up gives MapRes.
  EXPECT_EQ(depth_number("4294967295")->value, 4294967295u);
  expect_error(depth_number("4294967296"),
               {"4294967296", Severity::Error, ParseErrorKind::MapRes, 0});
  expect_error(depth_number(""), {"", Severity::Error, ParseErrorKind::Digit, 0});
}

// Raw literals show the text as a user would type it, while the expected values use C++ escapes.
// An unknown escape such as `\q` keeps its backslash, and a real line feed inside the quotes is
// ordinary content.
TEST(DozLexer, QuotedStrings) {
  struct Case {
    std::string text;
    std::string value;
    std::string rest;
  } ok[] = {
      {R"("a\"b")", "a\"b", ""},
      {R"( "\q" x)", "\\q", "x"},
      {R"("\\ \n \r \t")", "\\ \n \r \t", ""},
      {"\"two\nlines\"", "two\nlines", ""},
      {R"("")", "", ""},
      {"\"\xC3\xA9\"", "\xC3\xA9", ""},
  };
  for (const auto& c : ok) {
    auto r = string_literal(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->value, c.value) << c.text;
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
  // Six characters of source, quotes included, come down to three: a, a quote and b.
  EXPECT_EQ(string_literal(R"("a\"b")")->value.size(), 3u);
  // Unterminated strings point just behind the opening quote wherever the text breaks off, whereas
  // a missing opening quote points at the first byte that is not a blank.
  const ErrCase bad[] = {
      {"  \"abc", Severity::Error, ParseErrorKind::Tag, 3},  // just after the opening quote
      {"\"abc\\", Severity::Error, ParseErrorKind::Tag, 1},  // ends right after a backslash
      {"\"abc\\\"", Severity::Error, ParseErrorKind::Tag, 1},
      {" abc\"", Severity::Error, ParseErrorKind::Char, 1},
      {"", Severity::Error, ParseErrorKind::Char, 0},
  };
  for (const auto& c : bad) expect_error(string_literal(c.text), c);
}

// "=>" and "<>" are not operators of their own: the first character matches and the ">" stays as
// the rest. A lone "!" matches nothing.
TEST(DozLexer, RelationalOperators) {
  struct Case {
    std::string text;
    RelOp op;
    std::string rest;
  } cases[] = {
      {"==", RelOp::Eq, ""},  {"!=", RelOp::Neq, ""}, {">=", RelOp::Gte, ""},
      {"<=", RelOp::Lte, ""}, {"<", RelOp::Lt, ""},   {" = 1", RelOp::Eq, "1"},
      {">", RelOp::Gt, ""},   {"=>", RelOp::Eq, ">"}, {"<>", RelOp::Lt, ">"},
  };
  for (const auto& c : cases) {
    auto r = relational_operator(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->value, c.op) << c.text;
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
  expect_error(relational_operator(" !"), {" !", Severity::Error, ParseErrorKind::Tag, 1});
}

TEST(DozLexer, FloatLiterals) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text;
    float value;
    std::string rest;
  } ok[] = {
      {"1.5", 1.5f, ""},
      {" -2 x", -2.0f, "x"},
      {"+3", 3.0f, ""},
      {".5", 0.5f, ""},
      {"5.", 5.0f, ""},
      {"1e3", 1000.0f, ""},
      {"1E-2", 0.01f, ""},
      {"0.1", 0.1f, ""},
      {"inf", inf, ""},
      {"INF", inf, ""},
      {"infinity", inf, "inity"},
      {"3.4028235e38", std::numeric_limits<float>::max(), ""},
      {"1e39", inf, ""},
      {"-1e39", -inf, ""},
      {"1e-50", 0.0f, ""},
      {"1e-40", 1e-40f, ""},  // subnormal
      {"123456789012345678901234567890", 1.2345679e29f, ""},
      // Just above the midpoint between 1 and the next float: reading it as a double first
      // would land exactly on the midpoint and round down to 1.
      {"1.0000000596046447753906250000001", 1.00000012f, ""},
  };
  for (const auto& c : ok) {
    auto r = float_literal(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    // Compares exactly, with no tolerance, since the conversion must give the nearest float. Rows
    // such as 0.1 or the value just above 1 would show an error in the last bit.
    EXPECT_EQ(r->value, c.value) << c.text;
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
  // Negative zero equals zero under `==`, so the table could not notice a lost sign; `signbit`
  // can.
  auto neg_zero = float_literal("-1e-50");
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(std::signbit(neg_zero->value));
  // NaN is unequal even to itself, so it cannot be a table row either.
  for (std::string n : {"nan", "NaN", "nAN"}) EXPECT_TRUE(std::isnan(float_literal(n)->value));

  // An exponent marker without digits is a Failure located at the start of the number, not at the
  // marker. A signed "inf" or "nan" is only an Error.
  const ErrCase bad[] = {
      {" 1e", Severity::Failure, ParseErrorKind::Float, 1},
      {"1e+", Severity::Failure, ParseErrorKind::Float, 0},
      {"-2.5E-x", Severity::Failure, ParseErrorKind::Float, 0},
      {"  abc", Severity::Error, ParseErrorKind::Float, 2},
      {"-inf", Severity::Error, ParseErrorKind::Float, 0},
      {"+nan", Severity::Error, ParseErrorKind::Float, 0},
      {".", Severity::Error, ParseErrorKind::Float, 0},
      {"-", Severity::Error, ParseErrorKind::Float, 0},
      {"", Severity::Error, ParseErrorKind::Float, 0},
  };
  for (const auto& c : bad) expect_error(float_literal(c.text), c);
}

// Rows are chosen around the limits between the kinds: the smallest and largest 64-bit integers
// stay Int, one past the largest turns into a Float, and so does anything with a plus, a point or
// an exponent. "-0" becomes the integer 0 and so loses its sign.
TEST(DozLexer, ValueLiterals) {
  struct Case {
    std::string text;
    Value value;
    std::string rest;
  } ok[] = {
      {"007", Value::make_int(7), ""},
      {"-9223372036854775808", Value::make_int(std::numeric_limits<i64>::min()), ""},
      {"9223372036854775807", Value::make_int(std::numeric_limits<i64>::max()), ""},
      {"9223372036854775808", Value::make_float(9223372036854775808.0), ""},
      {"-99999999999999999999", Value::make_float(-1e20), ""},
      {"+5", Value::make_float(5.0), ""},
      {"-0", Value::make_int(0), ""},
      {"1.5", Value::make_float(1.5), ""},
      {"2e2", Value::make_float(200.0), ""},
      {"0.1", Value::make_float(0.1), ""},
      {R"( "x\ty" , )", Value::make_string("x\ty"), ", "},
      {"true", Value::make_bool(true), ""},
      {"false x", Value::make_bool(false), "x"},
      {"trueish", Value::make_bool(true), "ish"},
      {"null", Value::null(), ""},
      {"5abc", Value::make_int(5), "abc"},
      {"1e400", Value::make_float(std::numeric_limits<double>::infinity()), ""},
  };
  for (const auto& c : ok) {
    auto r = value_literal(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->value, c.value) << c.text << " got " << r->value.debug_string();
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
  auto nan = value_literal("NAN");
  ASSERT_TRUE(nan.has_value());
  // The kind is asserted first, because the next line dereferences what `as_float` returns.
  ASSERT_EQ(nan->value.kind(), ValueKind::Float);
  EXPECT_TRUE(std::isnan(*nan->value.as_float()));

  // Errors of the string, word and integer attempts do not surface, so each row expects kind
  // Float. Severity still separates text that is no value at all from a number with a broken
  // exponent.
  const ErrCase bad[] = {
      {"True", Severity::Error, ParseErrorKind::Float, 0},
      {" NULL", Severity::Error, ParseErrorKind::Float, 1},
      {"\"open", Severity::Error, ParseErrorKind::Float, 0},  // the last alternative's error
      {"1e+", Severity::Failure, ParseErrorKind::Float, 0},
      {"  7e", Severity::Failure, ParseErrorKind::Float, 2},
      {"", Severity::Error, ParseErrorKind::Float, 0},
  };
  for (const auto& c : bad) expect_error(value_literal(c.text), c);
}

}  // namespace
}  // namespace zuruver::query
