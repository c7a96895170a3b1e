/*
 * Fixes the tokenizer, query plans, key layout and stored bytes by worked examples. Tokens and
 * terms are checked first, then the postings made from them, then keys and values on their own.
 * The expected bytes are written out as hex or as strings with an explicit length, so an encoder
 * and decoder that changed together would still be caught. Round trips and damaged input cover the
 * decoders, down to the exact error texts.
 */
#include "memory/text_index.h"

#include <gtest/gtest.h>

#include "memory/test_util.h"
#include "memory/unicode.h"

namespace zuruver::memory {
namespace {

using Tokens = std::vector<std::string>;
using storage::BackendPartition;

using testing::hex;

// Reads two hex digits per byte; an odd last digit is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(TokenizeTest, UnicodeCases) {
  // Some literals are split after an escape because a hex escape takes in all hex digits that
  // follow: without the split, the e of "elvin" would become part of it.
  struct Case {
    std::string text;
    Tokens want;
  } cases[] = {
      {"", {}},
      {"\xC2\xBF\xC2\xA1 \xE2\x80\xA6", {}},  // ¿¡ …
      {"Hello, World!", {"hello", "world"}},
      {"na\xC3\xAFve", {"na", "ve"}},  // naïve
      {"e-mail", {"e", "mail"}},
      {"\xE2\x84\xAA"
       "elvin",
       {"kelvin"}},                           // Kelvin sign
      {"\xC4\xB0stanbul", {"i", "stanbul"}},  // capital I with dot above
      {"stra\xC3\x9F"
       "e",
       {"stra", "e"}},                               // straße
      {"caf\xC3\xA9 ok", {"caf", "ok"}},             // café
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", {}},  // full-width ABC
      {"Don't STOP-me now 2day", {"don", "t", "stop", "me", "now", "2day"}},
      {"\xFF"
       "ab\xC3",
       {"ab"}},  // malformed UTF-8 separates
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
}

TEST(TokenizeTest, RecordTermsAndPostingBytes) {
  // The apostrophe and the hyphen separate, so the tokens are don, t, stop, me, now and 2day, and
  // now has position 4.
  TextRecordTerms t = record_terms("Don't STOP-me now 2day");
  EXPECT_EQ(t.doc_len, 6u);
  EXPECT_EQ(t.positions.at("now"), (std::vector<u32>{4}));

  t = record_terms("ha ha ha");
  EXPECT_EQ(t.doc_len, 3u);
  EXPECT_EQ(t.term_frequencies, (std::map<std::string, u32>{{"ha", 3}}));
  // Id 5 is not the one derived from "ns" and "k", so the long form is expected: id 05, tf 03,
  // count 03, positions 00 01 02.
  auto ops = posting_ops_from_terms("ns", "k", t, 5);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, BackendWriteOp::Kind::Put);
  EXPECT_EQ(ops[0].partition, BackendPartition::TextIndex);
  // The length is given because the key contains 00 bytes, at the first of which a plain literal
  // would end.
  EXPECT_EQ(ops[0].key, std::string("ns\0ha\0k", 7));
  EXPECT_EQ(hex(ops[0].value), "050303000102");

  // Repeats spread over the text: counts and positions per term, in term order.
  t = record_terms("b a B c a b");
  EXPECT_EQ(t.doc_len, 6u);
  EXPECT_EQ(t.term_frequencies, (std::map<std::string, u32>{{"a", 2}, {"b", 3}, {"c", 1}}));
  EXPECT_EQ(t.positions, (std::map<std::string, std::vector<u32>>{
                             {"a", {1, 4}}, {"b", {0, 2, 5}}, {"c", {3}}}));
  // Under the id its namespace and key give, a posting takes the short form.
  const NodeId own = memory_node_id("ns", "k");
  ops = posting_ops_from_terms("ns", "k", t, own);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].key, std::string("ns\0b\0k", 6));
  EXPECT_EQ(ops[1].value, posting_value("ns", "k", own, 3, {0, 2, 5}));
  // The short form spends two bytes on its head and saves the id, the frequency and the count.
  EXPECT_LT(ops[1].value.size(), posting_value(own, 3, {0, 2, 5}).size());

  // Text made of separators alone has no tokens, so it yields neither terms nor write operations.
  TextRecordTerms empty = record_terms("\xC2\xBF?");
  EXPECT_EQ(empty.doc_len, 0u);
  EXPECT_TRUE(empty.term_frequencies.empty());
  EXPECT_TRUE(posting_ops_from_terms("ns", "k", empty, 1).empty());
  EXPECT_TRUE(posting_delete_ops("ns", "k", "").empty());

  // A and a are the same token and b occurs twice, so four words give two deletes, in token order.
  auto dels = posting_delete_ops("ns", "k", "b a b A");
  ASSERT_EQ(dels.size(), 2u);
  EXPECT_EQ(dels[0].key, std::string("ns\0a\0k", 6));
  EXPECT_EQ(dels[1].key, std::string("ns\0b\0k", 6));
  EXPECT_EQ(dels[1].kind, BackendWriteOp::Kind::Delete);
}

// One token is a byte over the limit and one exactly at it, which pins the comparison: the limit
// itself is still accepted.
TEST(TokenizeTest, OverlongTokensAreDroppedAndCounted) {
  std::string huge(kMaxTokenBytes + 1, 'x');
  std::string fits(kMaxTokenBytes, 'y');
  // The counter is global to the process and other tests may have moved it, so only the difference
  // is checked.
  u64 before = TEXT_TOKENS_TOO_LONG_TOTAL.load();
  Tokens toks = tokenize("a " + huge + " " + fits + " b");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0], "a");
  EXPECT_EQ(toks[1], fits);
  EXPECT_EQ(toks[2], "b");
  EXPECT_EQ(TEXT_TOKENS_TOO_LONG_TOTAL.load(), before + 1);
  // The longest token still gives keys the LSM engine accepts, for the longest namespace and key.
  std::string ns(128, 'n');
  std::string key(512, 'k');
  // The limit is 64874 bytes, so the longest posting key has 128 + 64874 + 512 bytes and two
  // separators, 65516 in all. The longest term statistics key has 20 + 128 + 1 + 64874 = 65023.
  EXPECT_LE(posting_key(ns, fits, key).size(), 65535u);
  EXPECT_LE(term_stats_key(ns, fits).size(), 65535u);
}

TEST(QueryPlanTest, PhrasesTermsAndQuotes) {
  using Phrases = std::vector<std::vector<std::string>>;
  using Terms = std::set<std::string>;
  struct Case {
    std::string query;
    Phrases phrases;
    Terms terms;
  } cases[] = {
      {"\"New York\" pizza", {{"new", "york"}}, {"new", "pizza", "york"}},
      {"\"ha ha\"", {{"ha", "ha"}}, {"ha"}},
      {"\"\"", {}, {}},
      {"\"  \"", {}, {}},
      {"say \"hello world", {}, {"hello", "say", "world"}},
      {"pizza!", {}, {"pizza!"}},
      {"Stra\xC3\x9F"
       "e",
       {},
       {"stra\xC3\x9F"
        "e"}},
      {"a\xE3\x80\x80"
       "b\tc\xC2\xA0"
       "d",
       {},
       {"a", "b", "c", "d"}},  // ideographic space, nbsp
      {"a\x1C"
       "b",
       {},
       {"a\x1C"
        "b"}},  // not White_Space
      {"x \"a\" \"b c\" y", {{"a"}, {"b", "c"}}, {"a", "b", "c", "x", "y"}},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3",  // ΟΔΟΣ Σ
       {},
       {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCF\x83"}},  // οδος (final sigma), σ
      {"\xC4\xB0", {}, {"i\xCC\x87"}},
  };
  for (const auto& c : cases) {
    TextQueryPlan plan = query_plan(c.query);
    EXPECT_EQ(plan.phrases, c.phrases) << c.query;
    EXPECT_EQ(plan.terms, c.terms) << c.query;
    // Both entry points must give the same plan for each query.
    EXPECT_EQ(literal_query_plan(c.query), plan) << c.query;
  }
}

TEST(QueryPlanTest, LiteralPositions) {
  // Commas and quotes stay in the words, so "cat," and the quoted cat are different entries, and
  // the quotes start no phrase here.
  auto pos = literal_token_positions("The cat, the \"Cat\"");
  EXPECT_EQ(pos, (std::map<std::string, std::vector<u32>>{
                     {"the", {0, 2}}, {"cat,", {1}}, {"\"cat\"", {3}}}));
}

TEST(TextKeysTest, Layout) {
  EXPECT_EQ(posting_key("ns", "tok", "k"), std::string("ns\0tok\0k", 8));
  EXPECT_EQ(posting_prefix("ns", "tok"), std::string("ns\0tok\0", 7));
  // The lengths follow from the heads: 19 + 2 + 1 + 1 = 23 for documents, 20 + 2 + 1 + 1 = 24 for
  // terms and 18 + 2 = 20 for the namespace.
  EXPECT_EQ(doc_stats_key("ns", "k"), std::string("\xFFtarnu_text_v3\0doc\0ns\0k", 23));
  EXPECT_EQ(term_stats_key("ns", "t"), std::string("\xFFtarnu_text_v3\0term\0ns\0t", 24));
  EXPECT_EQ(namespace_stats_key("ns"), std::string("\xFFtarnu_text_v3\0ns\0ns", 20));
  EXPECT_EQ(kStatsHead.size(), 15u);
}

TEST(TextKeysTest, NamespaceMembership) {
  // Most of the refusals ask for a namespace that is a mere prefix of the key's own, which a plain
  // prefix test would accept. The bare statistics head belongs to no namespace.
  struct Case {
    Bytes key;
    std::string ns;
    bool want;
  } cases[] = {
      {namespace_stats_key("ns1"), "ns1", true},   {namespace_stats_key("ns1"), "ns", false},
      {term_stats_key("ns1", "x"), "ns", false},   {term_stats_key("ns1", "x"), "ns1", true},
      {doc_stats_key("ns1", "k"), "ns1", true},    {doc_stats_key("ab", "k"), "a", false},
      {posting_key("ns1", "x", "k"), "ns1", true}, {posting_key("ns1", "x", "k"), "ns", false},
      {posting_key("ab", "x", "k"), "a", false},   {Bytes(kStatsHead), "ns", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_index_key_belongs_to_namespace(c.key, c.ns), c.want)
        << hex(c.key) << " " << c.ns;
  }
}

TEST(TextValuesTest, BytesAndRoundTrips) {
  // Varints carry seven bits a byte, low bits first: 127 fits in 7f, 128 becomes 80 01, and 300,
  // which is 2 * 128 + 44, becomes ac 02.
  EXPECT_EQ(hex(posting_value(127, 1, {0})), "7f010100");
  EXPECT_EQ(hex(doc_stats_value(300, 2)), "ac0202");
  EXPECT_EQ(hex(term_stats_value(0)), "00");
  EXPECT_EQ(hex(namespace_stats_value(1, 128)), "018001");
  Bytes max_id = doc_stats_value(kU128Max, 0);
  // A 128-bit id fills 18 bytes of seven bits, 126 in all, and leaves two bits for a nineteenth,
  // hence 03 at index 18. The twentieth byte is the length 0.
  ASSERT_EQ(max_id.size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>(max_id[18]), 0x03);
  EXPECT_EQ(decode_doc_stats(max_id, "ns", "k")->node_id, kU128Max);

  TextPosting p{kU128Max, 3, {1, 70000, 4294967295u}};
  // Takes the largest id and the largest position through the long form, where no value may be cut
  // off.
  EXPECT_EQ(*decode_posting(posting_value(p.node_id, p.tf, p.positions), "ns", "k"), p);
  // Nine bytes carry 63 bits and the tenth adds the last one, so this is the longest encoding that
  // still fits 64 bits.
  EXPECT_EQ(decode_term_stats(unhex("ffffffffffffffffff01"))->df, ~u64{0});
  // Bytes after the second number must not disturb the result.
  EXPECT_EQ(*decode_namespace_stats(namespace_stats_value(9, 10) + "junk"),
            (TextNamespaceStats{9, 10}));
}

// A record's posting and document statistics leave out the node id its namespace and key give;
// the form that names the id (older folders, records with another id) reads the same.
TEST(TextValuesTest, ValuesLeaveOutTheDerivedId) {
  const NodeId id = memory_node_id("ns", "k");
  // Position 300 needs two bytes, so a decoder that took bytes for positions would find three of
  // them instead of two.
  const TextPosting want{id, 2, {0, 300}};
  const Bytes compact = posting_value("ns", "k", id, 2, {0, 300});
  EXPECT_EQ(hex(compact), "8000" "00" "ac02");
  EXPECT_EQ(*decode_posting(compact, "ns", "k"), want);
  EXPECT_EQ(*decode_posting(posting_value(id, 2, {0, 300}), "ns", "k"), want);
  // Another id, or a tf that is not the position count: the form that names the id.
  EXPECT_EQ(posting_value("ns", "k", id + 1, 2, {0, 300}), posting_value(id + 1, 2, {0, 300}));
  EXPECT_EQ(posting_value("ns", "k", id, 3, {0, 300}), posting_value(id, 3, {0, 300}));
  // An id that differs from the derived one must survive decoding, although namespace and key are
  // passed in.
  EXPECT_EQ(decode_posting(posting_value("ns", "k", id + 1, 1, {0}), "ns", "k")->node_id, id + 1);
  // No positions; a position cut short.
  EXPECT_EQ(*decode_posting(unhex("8000"), "ns", "k"), (TextPosting{id, 0, {}}));
  // The lone 80 after the head announces another byte that never comes, so decoding fails instead
  // of dropping the position.
  EXPECT_FALSE(decode_posting(unhex("800080"), "ns", "k"));

  EXPECT_EQ(hex(doc_stats_value("ns", "k", id, 300)), "8000" "ac02");
  EXPECT_EQ(*decode_doc_stats(doc_stats_value("ns", "k", id, 300), "ns", "k"),
            (TextDocStats{id, 300}));
  EXPECT_EQ(*decode_doc_stats(doc_stats_value(id, 300), "ns", "k"), (TextDocStats{id, 300}));
  EXPECT_EQ(doc_stats_value("ns", "k", id + 1, 3), doc_stats_value(id + 1, 3));
  // The bare head is a posting with no positions, but for document statistics it is an error,
  // since a length has to follow.
  EXPECT_FALSE(decode_doc_stats(unhex("8000"), "ns", "k"));
}

TEST(TextValuesTest, DecodeErrorTexts) {
  const std::string kEnd = "Hit the end of buffer, expected more data";
  const std::string kVar =
      "Found a varint that didn't terminate. Is the usize too big for this platform?";
  // Turns results of different value types into plain text, so that one table can hold the cases
  // of all four decoders.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  // Two faults are told apart: input that ends too early, even in the middle of a varint, and a
  // varint too large for its type. In the tf ff ff ff ff 1f, the first four bytes fill 28 of 32
  // bits, so the fifth may be 0f at most.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {text(decode_posting("", "ns", "k")), "Serialization error: text posting decode error: " + kEnd},
      {text(decode_posting(unhex("0101ff"), "ns", "k")),
       "Serialization error: text posting decode error: " + kEnd},
      // Announces 5 positions, holds 1.
      {text(decode_posting(unhex("01010500"), "ns", "k")),
       "Serialization error: text posting decode error: " + kEnd},
      {text(decode_posting(unhex("01ffffffff1f"), "ns", "k")),
       "Serialization error: text posting decode error: " + kVar},
      {text(decode_doc_stats(unhex("01"), "ns", "k")),
       "Serialization error: text doc stats decode error: " + kEnd},
      {text(decode_doc_stats(unhex("ffffffffffffffffffffffffffffffffffff04"), "ns", "k")),
       "Serialization error: text doc stats decode error: " + kVar},
      {text(decode_term_stats(unhex("ffffffffffffffffff02"))),
       "Serialization error: text term stats decode error: " + kVar},
      {text(decode_term_stats(unhex("ffffffffffffffffffff01"))),
       "Serialization error: text term stats decode error: " + kVar},
      {text(decode_namespace_stats(unhex("01"))),
       "Serialization error: text namespace stats decode error: " + kEnd},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The serializer fault stays reachable as the source.
  auto err = decode_posting("", "ns", "k").error();
  // Adding the label to the message must not lose the code that callers test.
  EXPECT_EQ(err.serializer_code(), SerializerError::UnexpectedEnd);
  // A huge announced count allocates nothing up front.
  EXPECT_FALSE(decode_posting(unhex("0101ffffffffffffffffff01"), "ns", "k"));
}

TEST(UnicodeTest, LowercaseAndWhiteSpace) {
  // A sigma without a letter before it takes the ordinary small form; after a letter and before a
  // full stop it takes the final form.
  EXPECT_EQ(lowercase_string("\xCE\xA3"), "\xCF\x83");  // lone capital sigma
  EXPECT_EQ(lowercase_string("A\xCE\xA3."), "a\xCF\x82.");
  EXPECT_EQ(lowercase_string("\xC3\x80\xC3\x89"), "\xC3\xA0\xC3\xA9");
  // The next-line control and the hair space separate words; the zero-width space and the file
  // separator do not, so they stay inside a query word.
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_TRUE(is_white_space(0x200A));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0x1C));
}

}  // namespace
}  // namespace zuruver::memory
