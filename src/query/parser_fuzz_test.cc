// Random mutations of valid DOZ statements: the parser must return a tree or an error, never
// crash or read outside the text (run under ASan in CI). ZURUVER_DOZ_MUTATIONS raises the
// number of mutations for a longer run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "query/parser.h"

namespace zuruver::query {
namespace {

// Starting texts for the mutations. Together they cover each form that parse_statement tries, and
// none is empty, which mutate relies on when it takes a random offset modulo the length.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> c = {
      "FROM users",
      "MATCH docs SIGUE 0..2 \"cites\" TYPE Paper AS p d AS OF 7 WHERE year > 2000 FETCH title "
      "RANK BY year DESC WITH TEMPERATURE 0.25 ROLE \"r\" PROFILE vector rrf_k 10 candidate_k 5",
      "FROM users WHERE a != \"x\\\"y\" AND b ~ \"hello\" AND c ~ \"q\", min = 0.5 AND d < -2.5",
      "FROM users SIGUE 1..2 \"x\" AS OF 100 WHERE n = null AND t = true",
      "SELECT a, b FROM t x JOIN u uu ON x.k = uu.k WHERE id = (SELECT * FROM v WHERE k >= 1e3) "
      "AND z = 9223372036854775808 WITH TEMPERATURE 1 AS OF 5",
      "SELECT * FROM a AS OF 1 WHERE x <= (SELECT * FROM b WHERE y = (SELECT c FROM d))",
      "INSERT MESSAGE USER \"hi\\nthere\" TO THREAD# 9",
      "INSERT NODE#5 TYPE Person {name: \"Ann\", age: 30, score: 1.5, ok: false, x: null} "
      "VECTOR [1, 2.5, -3, nan, inf]",
      "UPDATE NODE#3 SET a = 1, b = \"x\", c = -0.5E-3",
      "UPDATE NODE#3 SET VECTOR [0.5, .25]",
      "DELETE NODE#340282366920938463463374607431768211455",
      "RELATE NODE#1 --\" likes \n \"--> NODE#2 WEIGHT 0.5",
  };
  return c;
}

// Pieces that are likely to change the structure: lone delimiters, clause words, whitespace and
// bytes that are not valid text. They are views because the NUL entry needs an explicit length; as
// a plain C string it would be empty.
const std::string_view kTokens[] = {
    "\"",
    "\\",
    "(",
    ")",
    "[",
    "]",
    "{",
    "}",
    ",",
    ":",
    "=",
    "~",
    "..",
    "#",
    ".",
    "e",
    "E",
    "-",
    "+",
    "1e",
    "AS OF 5",
    "AS OF",
    " WHERE ",
    " AND ",
    "SELECT * FROM z",
    "NODE#",
    "--\"",
    "\"-->",
    "\n",
    "\r",
    "\t",
    " ",
    "\v",
    "\xC2\xA0",
    std::string_view("\0", 1),
    "\xFF",
    "99999999999999999999999999999999999999999",
    "nan",
    "inf",
    "min",
    "WITH TEMPERATURE",
};

void mutate(std::string& s, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    // `at` may equal the size, which is a valid place to insert or truncate but holds no byte. The
    // cases that change or copy existing bytes therefore test at < s.size() first, which also
    // covers an empty string.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 2:
        s.resize(at);
        break;
      case 3:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 4: {
        s.insert(at, std::string(kTokens[rng() % std::size(kTokens)]));
        break;
      }
      case 5:  // repeat a slice (doubles clauses, nests subqueries)
        if (at < s.size()) {
          // Copied out before the insert, since inserting shifts the bytes of s. substr shortens
          // the slice at the end of the string.
          const std::string slice = s.substr(at, 1 + rng() % 40);
          s.insert(rng() % (s.size() + 1), slice);
        }
        break;
      case 6:  // splice in part of another statement
      {
        const auto& other = corpus()[rng() % corpus().size()];
        const std::size_t from = rng() % other.size();
        s.insert(at, other.substr(from, 1 + rng() % 30));
        break;
      }
    }
  }
}

bool is_suffix_view(std::string_view text, std::string_view v) {
  // Compares addresses, not contents: equal text stored elsewhere fails, because an error position
  // can only be computed from a view into the same buffer.
  return v.size() <= text.size() && v.data() == text.data() + (text.size() - v.size());
}

TEST(DozParserFuzz, MutatedStatementsNeverCrash) {
  int iterations = 10000;
  // Text that is not a number becomes 0 with atoi; the loop then does not run and the rate checks
  // at the end are skipped.
  if (const char* env = std::getenv("ZURUVER_DOZ_MUTATIONS")) iterations = std::atoi(env);
  // The fixed seed makes each run produce the same sequence of texts, so a failure can be
  // repeated, and a longer run begins with the texts of the shorter one.
  std::mt19937_64 rng(0xD02);
  int parsed = 0;
  int strict = 0;
  for (int i = 0; i < iterations; ++i) {
    std::string text = corpus()[rng() % corpus().size()];
    mutate(text, rng);
    // An exact-size heap copy so that ASan sees any read past the end.
    const std::unique_ptr<char[]> buf(new char[text.size()]);
    std::copy(text.begin(), text.end(), buf.get());
    const std::string_view view(buf.get(), text.size());
    SCOPED_TRACE(debug_quote(view));

    auto r = parse_statement(view);
    if (r) {
      ++parsed;
      ASSERT_TRUE(is_suffix_view(view, r->rest));
      // Rendering the copy and the original in full checks that copying a tree with nested joins
      // and subqueries keeps its content.
      const Statement copy = r->value;  // deep copy
      ASSERT_EQ(debug_string(copy, Render::kFull), debug_string(r->value, Render::kFull));
      (void)debug_string(r->value);
    } else {
      ASSERT_TRUE(r.error().input.empty() || is_suffix_view(view, r.error().input));
      ASSERT_NE(r.error().severity, Severity::Incomplete);
    }

    auto d = parse_doz(view);
    if (d) {
      ++strict;
      // Success of parse_doz must mean that parse_statement read the same tree and left only
      // whitespace.
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(whitespace(r->rest).empty());
      ASSERT_EQ(debug_string(*d, Render::kFull), debug_string(r->value, Render::kFull));
    } else {
      ASSERT_EQ(d.error().kind(), ErrorKind::DozParse);
      const auto* info = d.error().payload<Error::DozParseInfo>();
      ASSERT_NE(info, nullptr);
      ASSERT_GE(info->line, 1u);
      ASSERT_GE(info->col, 1u);
      ASSERT_LE(info->col, std::max<std::size_t>(view.size(), 1));
      // The reverse direction: parse_doz may not refuse a text that parse_statement read to the
      // end.
      ASSERT_FALSE(r.has_value() && whitespace(r->rest).empty());
    }
  }
  // Guards against a test that passes because nearly everything is rejected. With 10000 rounds
  // more than 500 texts must parse and more than 200 must parse completely; short runs are too
  // small a sample for such rates.
  if (iterations >= 1000) {
    EXPECT_GT(parsed, iterations / 20);
    EXPECT_GT(strict, iterations / 50);
  }
}

}  // namespace
}  // namespace zuruver::query
