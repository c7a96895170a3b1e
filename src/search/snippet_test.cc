#include "search/snippet.h"

#include <gtest/gtest.h>

namespace zuruver::search {
namespace {

std::optional<std::string> snip(std::string_view payload, std::string_view q, bool hl) {
  return generate_snippet_with_highlighting(payload, q, hl);
}

TEST(Snippet, FoldStr) {
  EXPECT_EQ(fold_str("École ÀÉÎÕÜ Ñ ÿ Ç"), "ecole aeiou n y c");
  EXPECT_EQ(fold_str("ÆßΩ"), "ÆßΩ");
}

TEST(Snippet, WholePayloadsAndAbsentQueries) {
  EXPECT_FALSE(snip("text", "   ", false));
  EXPECT_FALSE(snip("text", "\"\"", true));
  std::string p120(120, 'a');
  EXPECT_EQ(*snip(p120, "zz", false), p120);
  std::string p121(121, 'a');
  EXPECT_EQ(*snip(p121, "zz", false), std::string(74, 'a') + "...");  // 0 + 2 + 72
}

TEST(Snippet, Windows) {
  // The first term (5 bytes) first occurs at byte 200 of 300: bytes 152 to 277.
  std::string p(300, 'x');
  for (std::size_t i = 0; i < p.size(); i += 10) p[i] = ' ';
  p.replace(200, 5, "hello");
  std::string want = "..." + std::string(p.substr(152, 277 - 152)) + "...";
  // Trimming may drop a blank at either end of the window.
  std::string body = p.substr(152, 277 - 152);
  while (!body.empty() && body.front() == ' ') body.erase(0, 1);
  while (!body.empty() && body.back() == ' ') body.pop_back();
  EXPECT_EQ(*snip(p, "world hello", false), "..." + body + "...");  // "hello" sorts first

  // A window end inside a multi-byte character moves forward; a start inside one moves back.
  std::string m = std::string(50, 'a') + "é" + std::string(100, 'b') + "target" +
                  std::string(70, 'c') + "é" + std::string(100, 'd');
  auto out = *snip(m, "target", false);
  EXPECT_TRUE(out.starts_with("...")) << out;
  EXPECT_TRUE(out.ends_with("é...")) << out;
  // The folded offset (é folds to one byte) puts the start inside the first é.
  std::string n = std::string(10, 'a');
  for (int i = 0; i < 49; ++i) n += "é";
  n += "target" + std::string(200, 'z');
  auto out2 = *snip(n, "target", false);
  EXPECT_TRUE(out2.starts_with("...é")) << out2;
}

TEST(Snippet, HighlightWords) {
  EXPECT_EQ(*snip("Concatenate", "cat", true), "Con<strong>cat</strong>enate");
  EXPECT_EQ(*snip("École", "ecole", true), "<strong>École</strong>");
  EXPECT_FALSE(snip("Ω", "ω", true));  // no index token in the query
  // The smallest word that matches at a position wins, and matches never overlap.
  EXPECT_EQ(*snip("abcd", "abc ab", true), "<strong>ab</strong>cd");
}

TEST(Snippet, HighlightEscapesThePayload) {
  EXPECT_EQ(*snip("<script>alert(\"x\")</script> & 'y' x", "x", true),
            "&lt;script&gt;alert(&quot;<strong>x</strong>&quot;)&lt;/script&gt; &amp; &#39;y&#39; "
            "<strong>x</strong>");
  EXPECT_EQ(snip("a <b> \"quick brown\" & c", "\"quick", true)->substr(0, 11), "a &lt;b&gt;");
  EXPECT_EQ(*snip("x <i>quick brown</i>", "\"quick brown</i>\"", true),
            "x &lt;i&gt;<strong>quick brown&lt;/i</strong>&gt;");
  EXPECT_EQ(*snip("<b>quick</b> brown", "\"<b>quick</b> brown\"", true),
            "&lt;<strong>b&gt;quick&lt;/b&gt; brown</strong>");
  // Without highlighting the text is returned as it is (it is not markup).
  EXPECT_EQ(*snip("<b>", "b", false), "<b>");
}

TEST(Snippet, HighlightPhrases) {
  EXPECT_EQ(*snip("the fox saw the quick brown dog", "\"quick brown\" fox", true),
            "the <strong>fox</strong> saw the <strong>quick brown</strong> dog");
  // Only the first occurrence of a phrase; a free word inside a phrase is not marked again.
  EXPECT_EQ(*snip("a b x a b", "\"a b\" b", true), "<strong>a b</strong> x a b");
  EXPECT_EQ(*snip("x a b x", "\"a b\" x", true),
            "<strong>x</strong> <strong>a b</strong> <strong>x</strong>");
  // Words are index tokens on both sides: punctuation neither hides a payload word nor makes
  // a query word unmatchable.
  EXPECT_EQ(*snip("the dog. dog", "\"the\" dog", true),
            "<strong>the</strong> <strong>dog</strong>. <strong>dog</strong>");
  EXPECT_EQ(*snip("Hello, world! Pizza-time", "\"hello world\" pizza!", true),
            "<strong>Hello, world</strong>! <strong>Pizza</strong>-time");
  EXPECT_EQ(*snip("I like pizza.", "pizza!", true), "I like <strong>pizza</strong>.");
  EXPECT_EQ(*snip("(a) b", "\"(a)\"", true), "(<strong>a</strong>) b");
  // Overlapping phrases are merged: no word is written twice.
  EXPECT_EQ(*snip("a b c d", "\"a b\" \"b c\"", true), "<strong>a b c</strong> d");
  EXPECT_EQ(*snip("a b c d", "\"a b c\" \"b\"", true), "<strong>a b c</strong> d");
}

}  // namespace
}  // namespace zuruver::search
