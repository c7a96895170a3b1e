/*
 * Exercises the DOZ parser through its two entry points: parse_statement, which returns a tree
 * plus the text it did not consume, and parse_doz, which accepts a text only when nothing but
 * whitespace follows the statement. Tables of input and expected tree run through check_trees,
 * which holds both entry points to the same row. The error tables compare severity, kind and byte
 * offset for the first, and message, line and column for the second. The last tests cover the
 * limits on nesting and joins and the debug rendering of parsed statements.
 */
#include "query/parser.h"

#include <gtest/gtest.h>

namespace zuruver::query {
namespace {

using Rel = Condition::Relational;

Condition rel(std::string field, RelOp op, Value v) {
  return Condition{Rel{std::move(field), op, std::move(v)}};
}
Condition text_match(std::string field, std::string q) {
  return Condition{Condition::TextMatch{std::move(field), std::move(q)}};
}
Condition vector_sim(std::string field, std::string q, float min) {
  return Condition{Condition::VectorSim{std::move(field), std::move(q), min}};
}
// The default alias equals what the parser fills in when the text names none, so single("users")
// matches the tree of `FROM users` in a SELECT.
FromClause single(std::string entity, std::string alias = "target") {
  return FromClause{FromSingle{std::move(entity), std::move(alias)}};
}
// Wraps everything built so far as the left side, while the right side is always one entity.
// Nested calls therefore give the left-deep tree that the parser produces for `a JOIN b ... JOIN c
// ...`.
FromClause join(FromClause left, std::string entity, std::string alias, std::string lf,
                std::string rf) {
  return FromClause{FromClause::Join{Box(std::move(left)),
                                     FromSingle{std::move(entity), std::move(alias)}, std::move(lf),
                                     std::move(rf)}};
}

struct TreeCase {
  std::string text;
  Statement tree;
  std::string rest;  // what parse_statement leaves unconsumed
};

// Checks each row twice. The lenient parser must give exactly this tree and this leftover; the
// strict one must then agree with it, and which outcome is expected from it follows from the
// leftover alone, so a row needs no extra flag.
void check_trees(const std::vector<TreeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_statement(c.text);
    // A fatal assertion returns from this helper, so the first row that fails here also ends the
    // rows after it. The trace above names the text it happened on.
    ASSERT_TRUE(r.has_value()) << parse_error_message(r.error());
    EXPECT_EQ(r->value, c.tree) << debug_string(r->value, Render::kFull);
    EXPECT_EQ(r->rest, c.rest);
    // The strict entry keeps the tree for fully consumed text and refuses the rest otherwise.
    auto strict = parse_doz(c.text);
    // A leftover of nothing but whitespace still counts as fully consumed, so the strict parser
    // has to succeed on it.
    if (whitespace(c.rest).empty()) {
      ASSERT_TRUE(strict.has_value()) << strict.error().to_string();
      EXPECT_EQ(*strict, c.tree);
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().kind(), ErrorKind::DozParse);
      // The Eof code shows that the refusal is about trailing text and not about a statement that
      // failed to parse.
      EXPECT_NE(strict.error().to_string().find("code: Eof"), std::string::npos)
          << strict.error().to_string();
    }
  }
}

// An optional clause that does not match is treated as absent: the statement still succeeds and
// the clause's text, from its first keyword on, stays in the leftover. Many rows pin down exactly
// where that cut falls.
TEST(DozParser, GraphQueries) {
  // Leaves each optional member at its default, so a row that expects plain `base` also asserts
  // that no clause was recorded.
  Query base;
  base.from_entity = "users";
  // Copies `base` before changing it, so rows cannot affect one another.
  auto with = [&](auto f) {
    Query q = base;
    f(q);
    return Statement(q);
  };
  // Keywords are matched as plain prefixes and in upper case only. No space is needed after one,
  // so `FROMusers` names the entity users, and lower-case `where` is free to be an alias. AS
  // cannot introduce an alias for the FROM entity, which is why `AS u` is left over.
  check_trees({
      {"FROM users", base, ""},
      {"MATCH users", base, ""},
      {"FROMusers", base, ""},
      {"FROM users u", with([](Query& q) { q.target_alias = "u"; }), ""},
      // A reserved word is no alias; the same word in lower case is, and the conditions after
      // it stay unconsumed.
      {"FROM users WHERE age >= 5",
       with([](Query& q) { q.where_clause = {{rel("age", RelOp::Gte, Value::make_int(5))}}; }), ""},
      {"FROM users where age >= 5", with([](Query& q) { q.target_alias = "where"; }), "age >= 5"},
      {"FROM users AS u", base, "AS u"},
      {"FROM users SIGUE 1..3 \"knows\" TYPE Person AS friend f", with([](Query& q) {
         // TYPE and AS belong to the traversal here, so `friend` names its alias; the bare `f`
         // that follows is the alias of the query itself.
         q.traversal = Traversal{1, 3, "knows", "Person", "friend"};
         q.target_alias = "f";
       }),
       ""},
      {"FROM users SIGUE 3..1 \"x y\"", with([](Query& q) {
         // Depths are kept as written: 3..1 gives min_depth 3 and max_depth 1, so code that reads
         // the tree cannot assume they are ordered.
         q.traversal = Traversal{3, 1, "x y", {}, {}};
       }),
       ""},
      // The traversal's AS refuses OF as an alias, so AS OF is the clause.
      {"FROM users SIGUE 1..2 \"x\" AS OF 100", with([](Query& q) {
         q.traversal = Traversal{1, 2, "x", {}, {}};
         q.as_of_ms = 100;
       }),
       ""},
      {"FROM users SIGUE 1..x \"x\"", base, "SIGUE 1..x \"x\""},
      {"FROM users AS OF 5 WHERE a = 1", with([](Query& q) {
         // AS OF may stand before WHERE, as here, or after it, as in the next row; both fill the
         // same member.
         q.as_of_ms = 5;
         q.where_clause = {{rel("a", RelOp::Eq, Value::make_int(1))}};
       }),
       ""},
      {"FROM users WHERE a = 1 AS OF 18446744073709551615", with([](Query& q) {
         // This is the largest value a u64 holds. One more is an error and not a wrapped number,
         // as the error table below checks.
         q.as_of_ms = 18446744073709551615ull;
         q.where_clause = {{rel("a", RelOp::Eq, Value::make_int(1))}};
       }),
       ""},
      {R"(FROM users WHERE a != "x" AND b ~ "hello" AND c ~ "q", min = 0.5 AND d < -2.5)",
       with([](Query& q) {
         // The `~` operator yields two kinds of condition: alone it is a text match, and followed
         // by `, min = <number>` it is a vector condition. The comma before `min` does not end the
         // condition list, since the `AND d < -2.5` after it is still read.
         q.where_clause = {{rel("a", RelOp::Neq, Value::make_string("x")), text_match("b", "hello"),
                            vector_sim("c", "q", 0.5f),
                            rel("d", RelOp::Lt, Value::make_float(-2.5))}};
       }),
       ""},
      // A malformed first condition drops the clause; a malformed later one ends the list.
      {"FROM users WHERE 5 = x", base, "WHERE 5 = x"},
      {"FROM users WHERE a = 1 AND",
       with([](Query& q) { q.where_clause = {{rel("a", RelOp::Eq, Value::make_int(1))}}; }), "AND"},
      {"FROM users FETCH name, a.b, w#1", with([](Query& q) {
         // Names after FETCH may contain dots and `#`. In the next row a trailing comma is not
         // part of the list: the names before it are kept and the comma itself is left over.
         q.fetch = std::vector<std::string>{"name", "a.b", "w#1"};
       }),
       ""},
      {"FROM users FETCH name,", with([](Query& q) { q.fetch = {{"name"}}; }), ","},
      {"FROM users RANK BY score", with([](Query& q) {
         // Ascending order is the default, so `desc` is true only when DESC is written. RANK BY is
         // matched with exactly one space between its words, which is why the row with two spaces
         // leaves the clause unread.
         q.rank_by = RankBy{"score", false};
       }),
       ""},
      {"FROM users RANK BY score DESC", with([](Query& q) {
         q.rank_by = RankBy{"score", true};
       }),
       ""},
      {"FROM users RANK  BY score", base, "RANK  BY score"},
      {"FROM users WITH TEMPERATURE 0.7", with([](Query& q) { q.temperature = 0.7f; }), ""},
      {"FROM users ROLE \"admin\"", with([](Query& q) { q.owner_role = "admin"; }), ""},
      {"FROM users PROFILE hybrid rrf_k 60 candidate_k 200", with([](Query& q) {
         // The two profile numbers are optional but have a fixed order, rrf_k first. The next row
         // swaps them: candidate_k is read, and the rrf_k that follows is left over.
         q.search_profile = SearchProfileConfig{SearchProfileMode::Hybrid, 60, 200};
       }),
       ""},
      {"FROM users PROFILE hybrid candidate_k 200 rrf_k 60", with([](Query& q) {
         q.search_profile = SearchProfileConfig{SearchProfileMode::Hybrid, {}, 200};
       }),
       "rrf_k 60"},
      {"FROM users PROFILE keyword", with([](Query& q) {
         q.search_profile = SearchProfileConfig{SearchProfileMode::Keyword, {}, {}};
       }),
       ""},
      {"FROM users PROFILE vectorish", with([](Query& q) {
         // The mode is matched as a prefix with no check for the end of the word, so `vectorish`
         // reads as vector and leaves `ish`. The lenient parser accepts this; the strict one
         // refuses it because of the leftover.
         q.search_profile = SearchProfileConfig{SearchProfileMode::Vector, {}, {}};
       }),
       "ish"},
      {"FROM users PROFILE HYBRID", base, "PROFILE HYBRID"},
      // Clauses only in their order: a misplaced one is left unconsumed.
      {"FROM users FETCH a WHERE b = 1", with([](Query& q) { q.fetch = {{"a"}}; }), "WHERE b = 1"},
      {"MATCH docs SIGUE 0..2 \"cites\" TYPE Paper AS p d AS OF 7 WHERE year > 2000 "
       "FETCH title RANK BY year DESC WITH TEMPERATURE 0.25 ROLE \"r\" PROFILE vector rrf_k 10",
       with([](Query& q) {
         // Uses each graph query clause once in its accepted order, so a change that moves or
         // drops a clause shows up here. The depth 0 also shows that a traversal may start at the
         // entity's own level.
         q.from_entity = "docs";
         q.traversal = Traversal{0, 2, "cites", "Paper", "p"};
         q.target_alias = "d";
         q.where_clause = {{rel("year", RelOp::Gt, Value::make_int(2000))}};
         q.fetch = {{"title"}};
         q.rank_by = RankBy{"year", true};
         q.temperature = 0.25f;
         q.owner_role = "r";
         q.search_profile = SearchProfileConfig{SearchProfileMode::Vector, 10, {}};
         q.as_of_ms = 7;
       }),
       ""},
  });
}

// Covers the SELECT form, where plain conditions and subquery conditions end up in two separate
// lists and `*` is represented by an empty projection list.
TEST(DozParser, SelectStatements) {
  SelectStatement star;
  star.from = single("users");
  auto with = [&](auto f) {
    SelectStatement s = star;
    f(s);
    return Statement(s);
  };
  // The expected tree of the parenthesised SELECT, shared by the two subquery rows below.
  SelectStatement sub;
  sub.from = single("b");
  sub.where_clause = {{rel("k", RelOp::Eq, Value::make_int(1))}};
  check_trees({
      {"SELECT * FROM users", star, ""},
      {"SELECT a, b, c FROM users u", with([](SelectStatement& s) {
         s.projections = {"a", "b", "c"};
         s.from = single("users", "u");
       }),
       ""},
      {"SELECT * FROM users JOIN b bb ON x = y JOIN c cc ON bb.k = cc.k",
       with([](SelectStatement& s) {
         // Joins group to the left: the join of users and b becomes the left side of the join with
         // c. Join fields may be qualified, and `bb.k` is kept as one string without being split.
         s.from = join(join(single("users"), "b", "bb", "x", "y"), "c", "cc", "bb.k", "cc.k");
       }),
       ""},
      // Reserved words are accepted as join aliases.
      {"SELECT * FROM users JOIN b WHERE ON x = y",
       with([](SelectStatement& s) { s.from = join(single("users"), "b", "WHERE", "x", "y"); }),
       ""},
      // Without an alias "ON" is read as the alias and the JOIN fails as a whole.
      {"SELECT * FROM users JOIN b ON x = y", star, "JOIN b ON x = y"},
      {"SELECT * FROM users WHERE id = (SELECT * FROM b WHERE k = 1)",
       with([&](SelectStatement& s) {
         // A WHERE that holds only a subquery still sets where_clause, to an empty list. Code that
         // tests for its presence therefore sees a WHERE even though there is no plain condition
         // in it.
         s.where_clause.emplace();
         s.subquery_conditions.push_back(SubqueryCondition{"id", RelOp::Eq, Box(sub)});
       }),
       ""},
      {"SELECT * FROM users WHERE a > 1 AND id <= (SELECT * FROM b WHERE k = 1) AND c ~ \"t\"",
       with([&](SelectStatement& s) {
         // The subquery stands between two plain conditions in the text, but the tree keeps only
         // the order within each list: a and c in where_clause, id in subquery_conditions. Their
         // relative position is lost.
         s.where_clause = {{rel("a", RelOp::Gt, Value::make_int(1)), text_match("c", "t")}};
         s.subquery_conditions.push_back(SubqueryCondition{"id", RelOp::Lte, Box(sub)});
       }),
       ""},
      {"SELECT * FROM users AS OF 3 WHERE a = true WITH TEMPERATURE 1",
       with([](SelectStatement& s) {
         // AS OF is accepted right after FROM here and after the temperature in the next row. A
         // whole number is accepted as a temperature too.
         s.as_of_ms = 3;
         s.where_clause = {{rel("a", RelOp::Eq, Value::make_bool(true))}};
         s.temperature = 1.0f;
       }),
       ""},
      {"SELECT * FROM users WITH TEMPERATURE 0.5 AS OF 9", with([](SelectStatement& s) {
         s.temperature = 0.5f;
         s.as_of_ms = 9;
       }),
       ""},
      {"SELECT * FROM users WHERE", star, "WHERE"},
  });
}

// Covers the statements that change data, with emphasis on how far each optional part is read and
// which spacing the `NODE#` and `THREAD#` markers allow.
TEST(DozParser, WriteStatements) {
  // Holds one entry for each kind of literal a field can take in these texts: integer, string,
  // boolean, float and null.
  FieldMap person{{"age", Value::make_int(30)},
                  {"name", Value::make_string("Ann")},
                  {"ok", Value::make_bool(true)},
                  {"score", Value::make_float(1.5)},
                  {"x", Value::null()}};
  // Message roles are upper case in the text and stored in lower case. Thread ids span the full
  // 128 bits. When a field name repeats, the last value wins, so `{a: 1, a: "two"}` stores only
  // "two". A space may follow `NODE#` but not precede the `#`. An edge label loses its leading
  // spaces and keeps its trailing ones, so `" likes  "` becomes `likes  `. With SET, either a
  // vector or a list of assignments is read, and assignments after a vector are left over.
  check_trees({
      {"INSERT MESSAGE USER \"hi there\" TO THREAD# 9",
       InsertMessageStatement{"user", "hi there", 9}, ""},
      {"INSERT MESSAGE SYSTEM \"s\" TO THREAD#1", InsertMessageStatement{"system", "s", 1}, ""},
      {"INSERT MESSAGE ASSISTANT \"\" TO THREAD#340282366920938463463374607431768211455",
       InsertMessageStatement{"assistant", "", kU128Max}, ""},
      {"INSERT NODE#5 TYPE Person {name: \"Ann\", age: 30, score: 1.5, ok: true, x: null} "
       "VECTOR [1, 2.5, -3]",
       InsertStatement{5, "Person", person, std::vector<float>{1.0f, 2.5f, -3.0f}}, ""},
      {"INSERT NODE#5 TYPE T {}", InsertStatement{5, "T", {}, {}}, ""},
      {"INSERT NODE#5 TYPE WHERE {a: 1, a: \"two\"}",
       InsertStatement{5, "WHERE", {{"a", Value::make_string("two")}}, {}}, ""},
      // A vector clause with a trailing comma is absent and left unconsumed.
      {"INSERT NODE#5 TYPE T {} VECTOR [1, 2,]", InsertStatement{5, "T", {}, {}}, "VECTOR [1, 2,]"},
      {"UPDATE NODE#3 SET VECTOR [0.5] a = 1", UpdateStatement{3, {}, std::vector<float>{0.5f}},
       "a = 1"},
      {"UPDATE NODE#3 SET a = 1, b = \"x\"",
       UpdateStatement{3, {{"a", Value::make_int(1)}, {"b", Value::make_string("x")}}, {}}, ""},
      {"DELETE NODE#12", DeleteStatement{12}, ""},
      {"DELETENODE# 12", DeleteStatement{12}, ""},
      {"DELETE NODE#12abc", DeleteStatement{12}, "abc"},
      {"RELATE NODE#1 --\" likes  \"--> NODE#2", RelateStatement{1, 2, "likes  ", {}}, ""},
      {"RELATE NODE#1 --\"a\nb\"--> NODE#2 WEIGHT 0.5", RelateStatement{1, 2, "a\nb", 0.5f}, ""},
      {"RELATE NODE#1 --\"a\"-->NODE#2 WEIGHT abc", RelateStatement{1, 2, "a", {}}, "WEIGHT abc"},
  });
}

// `at` is the byte offset in `text` where the error's remaining input starts.
struct ErrorCase {
  std::string text;
  Severity severity;
  ParseErrorKind kind;
  std::size_t at;
};

// Severity decides what happens to the other alternatives: after an Error the parser goes on to
// try the next one, and the graph query, tried last, supplies the final error. A Failure stops the
// parse at once and keeps its own position.
TEST(DozParser, ErrorSeverityAndPosition) {
  // A number with an unfinished exponent is a Failure placed at the number's first byte: in `FROM
  // a WITH TEMPERATURE .5e` that is byte 24, the dot. A bad AS OF in a graph query also fails the
  // whole parse, unlike other malformed clauses, which are left unconsumed. For `5.5` the error
  // sits at byte 14, just after the digits.
  const ErrorCase cases[] = {
      {"", Severity::Error, ParseErrorKind::Tag, 0},
      {"from users", Severity::Error, ParseErrorKind::Tag, 0},
      {"FROM 9", Severity::Error, ParseErrorKind::Tag, 5},
      {"SELECT a", Severity::Error, ParseErrorKind::Tag, 0},
      // A broken write statement reports the graph query's error at the first byte.
      {"INSERT MESSAGE user \"hi\" TO THREAD#9", Severity::Error, ParseErrorKind::Tag, 0},
      {"INSERT NODE#1 TYPE T {a: 1,}", Severity::Error, ParseErrorKind::Tag, 0},
      {"DELETE NODE #12", Severity::Error, ParseErrorKind::Tag, 0},
      {"RELATE NODE#1 --\"\"--> NODE#2", Severity::Error, ParseErrorKind::Tag, 0},
      {"RELATE NODE#1 --\"abc", Severity::Error, ParseErrorKind::Tag, 0},
      // ... but a Failure escapes from any alternative, optional clause included.
      {"INSERT NODE#1 TYPE T {a: 1e}", Severity::Failure, ParseErrorKind::Float, 25},
      {"UPDATE NODE#1 SET VECTOR [1, 2E+]", Severity::Failure, ParseErrorKind::Float, 29},
      {"RELATE NODE#1 --\"x\"--> NODE#2 WEIGHT 5e", Severity::Failure, ParseErrorKind::Float, 37},
      {"FROM a WHERE b = 1 AND c = 2e", Severity::Failure, ParseErrorKind::Float, 27},
      {"FROM a WITH TEMPERATURE .5e", Severity::Failure, ParseErrorKind::Float, 24},
      // AS OF: a repeated clause fails at the second one; a bad timestamp is an Error.
      {"FROM a AS OF 5 WHERE b = 1 AS OF 6", Severity::Failure, ParseErrorKind::Verify, 27},
      {"SELECT * FROM a AS OF 5 AS OF 6", Severity::Failure, ParseErrorKind::Verify, 24},
      {"FROM a AS OF 5.5", Severity::Error, ParseErrorKind::Not, 14},
      {"FROM a AS OF 5e3", Severity::Error, ParseErrorKind::Not, 14},
      {"FROM a AS OF x", Severity::Error, ParseErrorKind::Digit, 13},
      {"FROM a AS OF 18446744073709551616", Severity::Error, ParseErrorKind::MapRes, 13},
      // In a SELECT the bad timestamp is an Error of the SELECT alternative, so the graph
      // query's error is returned.
      {"SELECT * FROM a AS OF x", Severity::Error, ParseErrorKind::Tag, 0},
      // AS OF inside a subquery fails right after the subquery.
      {"SELECT * FROM a WHERE id = (SELECT * FROM b AS OF 5 )", Severity::Failure,
       ParseErrorKind::Verify, 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_statement(c.text);
    ASSERT_FALSE(r.has_value()) << debug_string(r->value, Render::kFull);
    EXPECT_EQ(r.error().severity, c.severity);
    EXPECT_EQ(r.error().kind, c.kind) << parse_error_kind_name(r.error().kind);
    // The error's input is the unread tail of the text, so the difference in length is its offset.
    EXPECT_EQ(c.text.size() - r.error().input.size(), c.at);
  }
}

// Checks what a user sees: the position is turned into a line and column, and the remaining input
// is quoted with quotes, backslashes and newlines escaped.
TEST(DozParser, ParseErrorMessagesAndPositions) {
  struct Case {
    std::string text;
    std::string msg;
    u64 line;
    // The column is the number of characters before the error on its line, but at least 1. In
    // `FROM a AS OF x` thirteen characters come before x, giving 13; an error at the very start of
    // a line gives 1.
    u64 col;
  } cases[] = {
      {"", "Parsing Error: Error { input: \"\", code: Tag }", 1, 1},
      {"from x", "Parsing Error: Error { input: \"from x\", code: Tag }", 1, 1},
      {"FROM a AS OF x", "Parsing Error: Error { input: \"x\", code: Digit }", 1, 13},
      {"FROM a\nAS OF 1\n  WHERE b = 1\n  AS OF 2", "AS OF specified more than once", 4, 2},
      {"INSERT NODE#1 TYPE T {\n  a: \"q\",\n  b: 1e}",
       "Parsing Failure: Error { input: \"1e}\", code: Float }", 3, 5},
      {"SELECT * FROM a WHERE id = (SELECT * FROM b AS OF 5)",
       "Parsing Failure: Error { input: \")\", code: Verify }", 1, 51},
      {"FROM a AS OF 1\n\nAS OF 2", "AS OF specified more than once", 3, 1},
      {"FROM a AS OF \"q\\\n\"",
       "Parsing Error: Error { input: \"\\\"q\\\\\\n\\\"\", code: Digit }", 1, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_doz(c.text);
    ASSERT_FALSE(r.has_value());
    // The payload is null for an error of another kind, so it is checked before its members are
    // read.
    const auto* info = r.error().payload<Error::DozParseInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->msg, c.msg);
    EXPECT_EQ(info->line, c.line);
    EXPECT_EQ(info->col, c.col);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("DOZ parse error at line {}, col {}: {}", c.line, c.col, c.msg));
  }
  // Long remaining text is cut to its first bytes at a character boundary.
  const std::string head = "from " + std::string(74, 'a');
  // The head is 79 bytes long and a two-byte character follows. The cut keeps the 79 bytes and
  // drops that character whole, so the message stays valid UTF-8; the dots mark the cut.
  auto long_err = parse_doz(head + "\xC3\xA9zz");
  ASSERT_FALSE(long_err.has_value());
  EXPECT_EQ(long_err.error().payload<Error::DozParseInfo>()->msg,
            "Parsing Error: Error { input: \"" + head + "\"..., code: Tag }");
  // A text of exactly the limit is shown in full and without the dots, which pins the boundary.
  const std::string exact = "from " + std::string(kErrorInputBytes - 5, 'b');
  EXPECT_EQ(parse_doz(exact).error().payload<Error::DozParseInfo>()->msg,
            "Parsing Error: Error { input: \"" + exact + "\", code: Tag }");

  // Incomplete never comes from the parser but has its messages.
  EXPECT_EQ(parse_error_message({Severity::Incomplete, {}, ParseErrorKind::Tag, 4}),
            "Parsing requires 4 bytes/chars");
  EXPECT_EQ(parse_error_message({Severity::Incomplete, {}, ParseErrorKind::Tag, {}}),
            "Parsing requires more data");
  // A position that is not inside the text counts the whole text as read.
  auto e = to_doz_parse_error("ab\ncd", parse_error("zz", ParseErrorKind::Tag));
  EXPECT_EQ(e.payload<Error::DozParseInfo>()->line, 2u);
  EXPECT_EQ(e.payload<Error::DozParseInfo>()->col, 2u);
}

// Text after a complete statement used to be ignored, so a malformed trailing clause silently
// changed what the statement does. Now only whitespace may follow.
TEST(DozParser, TrailingTextIsRefused) {
  struct Case {
    std::string text;
    std::size_t at;  // byte offset of the refused text
  } cases[] = {
      {"DELETE NODE#12abc", 14},
      {"DELETE NODE#12.5", 14},
      {"RELATE NODE#1 --\"x\"--> NODE#2 WEIGHT abc", 30},
      {"FROM users WHERE name = \"a\" OR 1 = 1", 28},
      {"FROM users WHERE 1 = 1", 11},
      {"SELECT * FROM users WHERE x", 20},
      {"INSERT NODE#1 TYPE T {} VECTOR [1,]", 24},
      {"UPDATE NODE#1 SET a = 1,", 23},
      {"FROM users ; DELETE NODE#1", 11},
      {"FROM users\n  LIMIT 5", 13},
      {"DELETE NODE#1 \v", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The lenient parser must accept the same text, which proves that the refusal below comes from
    // the check on trailing text.
    ASSERT_TRUE(parse_statement(c.text).has_value());
    auto r = parse_doz(c.text);
    ASSERT_FALSE(r.has_value());
    const auto* info = r.error().payload<Error::DozParseInfo>();
    ASSERT_NE(info, nullptr);
    // The quoted input starts at the first byte that is not whitespace: for `FROM users ; DELETE
    // NODE#1` that is the semicolon at 11, not the space at 10.
    EXPECT_EQ(info->msg, "Parsing Error: Error { input: " +
                             debug_quote(std::string_view(c.text).substr(c.at)) + ", code: Eof }");
    const std::string_view done = std::string_view(c.text).substr(0, c.at);
    const auto nl = done.rfind('\n');
    // Counts bytes since the last newline. In the LIMIT row the text is refused at 13 and the
    // newline is at 10, so the column is 13 - 10 - 1 = 2. No row is refused at the start of a
    // line, so the minimum of 1 is not needed here.
    EXPECT_EQ(info->col, nl == std::string_view::npos ? c.at : c.at - nl - 1);
  }
  // Space, newline, tab and carriage return may follow a statement. The vertical tab in the last
  // row above does not count as whitespace.
  for (std::string ok : {"DELETE NODE#12 \n\t\r ", "FROM users WHERE a = 1\n"}) {
    EXPECT_TRUE(parse_doz(ok).has_value()) << ok;
  }
}

// Input length must not decide how deep the parser recurses, so both subqueries and joins have a
// limit, and passing it is a Failure of kind Nesting.
TEST(DozParser, NestingIsBounded) {
  // Builds `depth` subqueries inside one outer SELECT: nested(1) is `SELECT * FROM a WHERE x =
  // (SELECT * FROM a)`.
  auto nested = [](int depth) {
    std::string s = "SELECT * FROM a";
    for (int i = 0; i < depth; ++i) s += " WHERE x = (SELECT * FROM a";
    return s + std::string(depth, ')');
  };
  // The limit itself is still allowed; one level more is refused.
  auto ok = parse_doz(nested(kMaxSubqueryDepth));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  auto deep = parse_statement(nested(kMaxSubqueryDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().severity, Severity::Failure);
  EXPECT_EQ(deep.error().kind, ParseErrorKind::Nesting);
  // Far deeper text fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_doz(nested(100000)).has_value());

  auto joins = [](int n) {
    std::string s = "SELECT * FROM a";
    // The alias b is written out because a JOIN without one would take ON as its alias and fail.
    for (int i = 0; i < n; ++i) s += " JOIN b b ON x = y";
    return s;
  };
  auto many = parse_doz(joins(kMaxJoins));
  ASSERT_TRUE(many.has_value());
  // A Join directly inside the left side of another confirms the left-deep shape for a long chain.
  EXPECT_NE(debug_string(*many).find("Join { left: Join { left: Single"), std::string::npos);
  auto too_many = parse_statement(joins(200000));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind, ParseErrorKind::Nesting);
}

// The default rendering keeps names, ids, operators and depths but replaces stored values and free
// text with their type or length, so a statement can be logged without its contents. Text added to
// a statement needs the same treatment, or it will show up in this form.
TEST(DozParser, LogRenderingShowsShapeNotContents) {
  auto ins =
      parse_doz("INSERT NODE#42 TYPE Person {name: \"secret-name\", age: 31} VECTOR [0.25, 0.5]");
  ASSERT_TRUE(ins.has_value());
  // Fields print in key order, not text order: age comes before name although the text has them
  // the other way round. The length 11 is that of `secret-name`.
  EXPECT_EQ(debug_string(*ins),
            "Insert(InsertStatement { node_id: 42, node_type: \"Person\", fields: {\"age\": Int, "
            "\"name\": String(len 11)}, vector: Some(<2 floats>) })");
  EXPECT_EQ(debug_string(*ins, Render::kFull),
            "Insert(InsertStatement { node_id: 42, node_type: \"Person\", fields: {\"age\": "
            "Int(31), \"name\": String(\"secret-name\")}, vector: Some([0.25, 0.5]) })");

  auto msg = parse_doz("INSERT MESSAGE USER \"my password\" TO THREAD#7");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(debug_string(*msg),
            "InsertMessage(InsertMessageStatement { msg_role: \"user\", content: <11 bytes>, "
            "thread_id: 7 })");

  auto q = parse_doz(
      "FROM users SIGUE 1..2 \"knows\" WHERE name = \"bob\" AND bio ~ \"x\", min = 0.5 "
      "ROLE \"ops\" PROFILE hybrid rrf_k 60 AS OF 5");
  ASSERT_TRUE(q.has_value());
  // The edge label, the query text and the role appear only as byte counts, while the alias prints
  // as `target` because the text gave none.
  EXPECT_EQ(debug_string(*q),
            "Query(Query { from_entity: \"users\", traversal: Some(Traversal { min_depth: 1, "
            "max_depth: 2, edge_label: <5 bytes>, target_type: None, alias: None }), "
            "target_alias: \"target\", where_clause: Some([Relational(\"name\", Eq, String(len "
            "3)), VectorSim(\"bio\", <1 bytes>, 0.5)]), fetch: None, rank_by: None, "
            "temperature: None, owner_role: Some(<3 bytes>), search_profile: "
            "Some(SearchProfileConfig { mode: Hybrid, rrf_k: Some(60), candidate_k: None }), "
            "as_of_ms: Some(5) })");

  auto sel =
      parse_doz("SELECT a FROM t JOIN u uu ON x = y WHERE id = (SELECT * FROM v WHERE k ~ \"z\")");
  ASSERT_TRUE(sel.has_value());
  // The subquery is rendered by the same rules, so its query text is hidden too. The outer
  // where_clause prints as an empty list and not as None, because its WHERE held only the
  // subquery.
  EXPECT_EQ(debug_string(*sel),
            "Select(SelectStatement { projections: [\"a\"], from: Join { left: Single { entity: "
            "\"t\", alias: \"target\" }, right: Single { entity: \"u\", alias: \"uu\" }, "
            "left_field: \"x\", right_field: \"y\" }, where_clause: Some([]), "
            "subquery_conditions: [SubqueryCondition { field: \"id\", op: Eq, subquery: "
            "SelectStatement { projections: [], from: Single { entity: \"v\", alias: \"target\" "
            "}, where_clause: Some([TextMatch(\"k\", <1 bytes>)]), subquery_conditions: [], "
            "temperature: None, as_of_ms: None } }], temperature: None, as_of_ms: None })");
}

}  // namespace
}  // namespace zuruver::query
