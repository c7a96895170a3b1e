/*
 * Checks the executor mostly by passing statement text to execute_hybrid, and calls execute_plan,
 * estimate_plan_bytes and filter_valid_at directly where exact numbers matter. The fixture fetches
 * an engine before each test and its helpers insert nodes and run text. The reservation counter is
 * shared by the whole process, so several tests end by checking that it is back at 0, and a test
 * that overwrites it has to restore it. The last test goes through query() on an opened database
 * instead.
 */
#include "query/executor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "query/test_ops.h"

namespace zuruver::query {
namespace {

using testing::ids;
using testing::memory_engine;
using testing::row;
using testing::stored;
using V = Value;

LogicalPlan plan_of(std::vector<LogicalOperator> ops) {
  LogicalPlan p;
  p.operators = std::move(ops);
  return p;
}

// Restores the process-wide counter whatever a test did to it.
struct CounterGuard {
  // Captured on construction, so the guard has to be declared before the test's first store. The
  // destructor also runs when an ASSERT leaves the test early.
  u64 saved = allocated_bytes().load();
  ~CounterGuard() { allocated_bytes().store(saved); }
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = memory_engine();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use engine_
    // without checking it.
    ASSERT_TRUE(engine_);
  }
  // The default confidence of 0.5 lies above the 0.4 summary threshold, so that filter affects
  // only tests that pass a lower value. The ASSERT returns from add alone; the calling test
  // carries on after a failed insert.
  void add(NodeId id, std::initializer_list<std::pair<std::string, Value>> fields,
           float confidence = 0.5f) {
    UnifiedNode n = stored(id, fields);
    n.confidence_score = confidence;
    ASSERT_TRUE(engine_->insert(n));
  }
  Result<ExecutionResult> run(std::string_view text) {
    return Executor(engine_).execute_hybrid(text);
  }
  // For read statements only: std::get throws if the result holds a write summary.
  std::vector<NodeId> rows(std::string_view text) {
    auto r = run(text);
    // The streamed message is evaluated only when the expectation fails, so r.error() is not
    // touched on success.
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    if (!r) return {};
    return ids(std::get<ReadResult>(*r).rows);
  }
  EnginePtr engine_;
};

TEST_F(ExecutorTest, ParenthesisedFormRefusedBeforeParsing) {
  // The leading blanks show that trimming happens before the "(" check.
  auto r = run("  (SELECT * FROM users)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Doz);
  EXPECT_EQ(r.error().to_string(), "DOZ error: " + std::string(kLispMessage));
  // A "(" after other text is the parser's to judge.
  auto p = run("FROM users (");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), ErrorKind::DozParse);
}

// Leading white space of any kind Unicode knows is skipped before the "(" check and the parse;
// the byte-order mark is not white space.
TEST_F(ExecutorTest, LeadingUnicodeWhiteSpaceIgnored) {
  add(5, {{"type", V::make_string("thing")}});
  // The last entry mixes several kinds, so the trim has to remove a whole run and not just one
  // character.
  const char* spaces[] = {" ",      "\t",     "\n",     "\r",     "\f",     "\v",
                          "\u0085", "\u00a0", "\u1680", "\u2000", "\u2005", "\u200a",
                          "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\u3000 \t\u00a0"};
  for (const char* ws : spaces) {
    const std::string lisp = std::string(ws) + "(select x)";
    auto r = run(lisp);
    ASSERT_FALSE(r) << lisp;
    EXPECT_EQ(r.error().to_string(), "DOZ error: " + std::string(kLispMessage)) << lisp;
    const std::string read = std::string(ws) + "FROM thing#5";
    EXPECT_EQ(rows(read), (std::vector<NodeId>{5})) << read;
  }
  // None of these has the Unicode White_Space property, so they stay in front of the "(", the
  // early check does not fire and the parser reports the error.
  const char* not_spaces[] = {"\ufeff", "\u200b", "\u180e"};
  for (const char* c : not_spaces) {
    auto r = run(std::string(c) + "(select x)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::DozParse) << r.error().to_string();
  }
}

TEST_F(ExecutorTest, ParseErrorsCarryLineAndColumn) {
  struct Case {
    const char* text;
    u64 line;
  } cases[] = {{"@", 1}, {"FROM users\nWHERE @", 2}};
  for (const auto& c : cases) {
    auto r = run(c.text);
    ASSERT_FALSE(r) << c.text;
    const auto* info = r.error().payload<Error::DozParseInfo>();
    ASSERT_NE(info, nullptr) << c.text;
    EXPECT_EQ(info->line, c.line) << c.text;
    EXPECT_GE(info->col, 1u) << c.text;
  }
  // Columns count from 1: the offending character is the first of the text.
  auto r = run("@");
  EXPECT_EQ(r.error().payload<Error::DozParseInfo>()->col, 1u);
}

TEST_F(ExecutorTest, RepeatedAsOfNamed) {
  auto r = run("SELECT * FROM users AS OF 3 AS OF 4");
  ASSERT_FALSE(r);
  const auto* info = r.error().payload<Error::DozParseInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->msg, "AS OF specified more than once");
}

TEST_F(ExecutorTest, ReadsReturnStoredRows) {
  add(1, {{"type", V::make_string("user")}});
  add(2, {{"type", V::make_string("user")}});
  EXPECT_EQ(rows("FROM user"), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(rows("SELECT * FROM user"), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(allocated_bytes().load(), 0u);
}

TEST_F(ExecutorTest, MemoryGuardAtTheBoundary) {
  CounterGuard g;
  allocated_bytes().store(kSoftMemoryLimit);
  // Exactly the limit passes the statement check; the 1024-byte scan is refused.
  auto r = run("FROM users");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ResourceLimit);
  // A refused reservation must leave the counter as it was.
  EXPECT_EQ(allocated_bytes().load(), kSoftMemoryLimit);
  // One past the limit is refused by the check in execute_statement, before any plan is built.
  allocated_bytes().store(kSoftMemoryLimit + 1);
  r = run("FROM users");
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), std::string(kOomMessage));
  // A huge counter must not wrap around into a pass.
  allocated_bytes().store(~u64{0} - 10);
  // Calls execute_plan directly to get past the check in execute_statement. The counter is 2^64 -
  // 11, so adding the 1024-byte scan would wrap to 1013 and look far below the limit.
  EXPECT_FALSE(Executor(engine_).execute_plan(plan_of({{LogicalOperator::Scan{"u"}}})));
}

TEST_F(ExecutorTest, EstimateAndDeepTraversalRefused) {
  LogicalPlan scan_only = plan_of({{LogicalOperator::Scan{"u"}}});
  EXPECT_EQ(estimate_plan_bytes(scan_only, engine_), 1024u);  // empty index counts as one row
  for (NodeId id = 1; id <= 1000; ++id) add(id, {});
  LogicalPlan shallow =
      plan_of({{LogicalOperator::Scan{"u"}}, {LogicalOperator::Traverse{0, 1, "e"}}});
  // Depth 1 multiplies the rows by 1, so the traversal costs the same as the scan.
  EXPECT_EQ(estimate_plan_bytes(shallow, engine_), 1000u * 1024u);
  LogicalPlan deep =
      plan_of({{LogicalOperator::Scan{"u"}}, {LogicalOperator::Traverse{0, 2000, "e"}}});
  // 1000 rows times 2000 squared is 4,000,000,000 rows, or about 4.1e12 bytes, far over the limit
  // of 2^31. The ull suffixes keep the product in 64 bits.
  EXPECT_EQ(estimate_plan_bytes(deep, engine_), 1000ull * 4000000ull * 1024ull);
  // The plan is passed by value, so deep keeps its depth of 2000 for the capped run below.
  auto r = Executor(engine_).execute_plan(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ResourceLimit);
  EXPECT_EQ(allocated_bytes().load(), 0u);
  // Above 0.8 the temperature caps deep traversals at 3.
  deep.temperature = 0.81f;
  auto capped = Executor(engine_).execute_plan(deep);
  // At depth 3 the estimate is 1000 * 9 * 1024 = 9,216,000 bytes, which fits the budget. The test
  // is about the guard alone, so it tolerates any other error.
  if (!capped) {
    EXPECT_NE(capped.error().kind(), ErrorKind::ResourceLimit);
  }
  EXPECT_EQ(allocated_bytes().load(), 0u);
}

TEST_F(ExecutorTest, ConflictEntityRefusedAndReservationReleased) {
  auto r = run("FROM Conflict#x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Doz);
  EXPECT_EQ(r.error().to_string(), "DOZ error: " + std::string(kConflictMessage));
  // The bytes were already reserved when the entity was refused, so 0 shows that the early return
  // gave them back.
  EXPECT_EQ(allocated_bytes().load(), 0u);
  // In lower case the prefix does not match, and the statement runs as an ordinary read.
  EXPECT_TRUE(run("FROM conflict#x"));
}

TEST_F(ExecutorTest, RoleFilterKeepsOwnRowsAdminKeepsAll) {
  add(1, {{"type", V::make_string("user")}, {"_owner_role", V::make_string("r")}});
  add(2, {{"type", V::make_string("user")}, {"_owner_role", V::make_string("other")}});
  add(3, {{"type", V::make_string("user")}});
  // An integer owner equals no role name, so only "admin" sees this row.
  add(4, {{"type", V::make_string("user")}, {"_owner_role", V::make_int(1)}});
  EXPECT_EQ(rows("FROM user ROLE \"r\""), (std::vector<NodeId>{1}));
  EXPECT_EQ(rows("FROM user ROLE \"admin\""), (std::vector<NodeId>{1, 2, 3, 4}));
}

TEST(FilterValidAt, HalfOpenWindow) {
  auto mk = [](NodeId id, std::initializer_list<std::pair<std::string, Value>> f) {
    return row(id, f);
  };
  // Row 1 has the window 10 to 20. Row 2 starts at its creation, 15. Row 3 has no times and is
  // always kept. Row 4 has valid-at 0 and so starts at its creation, 30. Row 5 has a string for
  // valid-at, which counts as absent, so it is always kept too.
  std::vector<UnifiedNode> in = {
      mk(1, {{"__tarnu_valid_at_ms", V::make_int(10)}, {"__tarnu_invalid_at_ms", V::make_int(20)}}),
      mk(2, {{"__tarnu_created_at_ms", V::make_int(15)}}),
      mk(3, {}),
      mk(4, {{"__tarnu_valid_at_ms", V::make_int(0)}, {"__tarnu_created_at_ms", V::make_int(30)}}),
      mk(5, {{"__tarnu_valid_at_ms", V::make_string("10")}}),
  };
  // Times 10 and 20 probe both ends of row 1's window: the start is included, the end is not.
  // Without a time nothing is filtered.
  struct Case {
    std::optional<u64> t;
    std::vector<NodeId> kept;
  } cases[] = {{std::nullopt, {1, 2, 3, 4, 5}},
               {10, {1, 3, 5}},
               {15, {1, 2, 3, 5}},
               {20, {2, 3, 5}},
               {30, {2, 3, 4, 5}}};
  // The filter takes its rows by value, so each case starts from an unchanged copy of the input.
  for (const auto& c : cases) EXPECT_EQ(ids(filter_valid_at(in, c.t)), c.kept);
}

TEST_F(ExecutorTest, LowConfidenceSummariesDroppedFromGraphQueriesOnly) {
  // The two confidences sit on either side of the strict comparison with 0.4, the second exactly
  // on it.
  add(1, {{"type", V::make_string("SemanticSummary")}}, 0.39f);
  add(2, {{"type", V::make_string("SemanticSummary")}}, 0.4f);
  EXPECT_EQ(rows("FROM SemanticSummary"), (std::vector<NodeId>{2}));
  EXPECT_EQ(rows("SELECT * FROM SemanticSummary"), (std::vector<NodeId>{1, 2}));
}

TEST_F(ExecutorTest, ConcurrentQueriesLeaveNoReservation) {
  for (NodeId id = 1; id <= 20; ++id)
    add(id, {{"type", V::make_string("user")}, {"a", V::make_int(static_cast<i64>(id))}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 50; ++i) {
        // The threads share the engine, but each call gets its own Executor. A scan over 20 nodes
        // is estimated at 20,480 bytes, so four at once stay far below the limit and none should
        // be refused.
        auto r = Executor(engine_).execute_hybrid("FROM user WHERE a > 5");
        EXPECT_TRUE(r);
      }
    });
  // All threads must be joined before the counter is read, or a plan still running could hold a
  // reservation.
  for (auto& t : threads) t.join();
  EXPECT_EQ(allocated_bytes().load(), 0u);
}

// Mutated statements through the whole path: no crash, no reservation left behind.
TEST_F(ExecutorTest, RandomMutationsKeepGuardBalanced) {
  for (NodeId id = 1; id <= 5; ++id)
    add(id, {{"type", V::make_string("user")}, {"a", V::make_int(static_cast<i64>(id))}});
  const char* seeds[] = {
      "FROM users WHERE a > 2 FETCH 3",
      "SELECT * FROM users AS OF 5 WHERE a = 1",
      "FROM users SIGUE 1..3 \"knows\" TYPE Person AS friend f",
      "FROM user ROLE \"admin\" WITH TEMPERATURE 0.9",
      "SELECT a FROM users u JOIN items i ON u.a = i.a",
      "FROM users WHERE bio ~ \"apple\" RANK BY a DESC",
      "FROM Conflict#a",
  };
  const char alphabet[] = "()\"'#~=<>!.,*0123456789 \n\tASOFWHEREFROMSELECTJOINaz@\\";
  // Setting the variable to anything, even an empty value, selects the long run.
  const int rounds = std::getenv("ZURUVER_LONG_FUZZ") ? 100000 : 3000;
  // The fixed seed repeats the same mutations on every run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  for (int i = 0; i < rounds; ++i) {
    std::string s = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which is valid for an insertion at the end; the erase and
      // replace cases skip it.
      const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      // Subtracting 1 keeps the terminating NUL of the literal out of the draw.
      const char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      switch (rng() % 3) {
        case 0:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c);
          break;
        case 1:
          if (pos < s.size()) s.erase(pos, 1);
          break;
        default:
          if (pos < s.size()) s[pos] = c;
      }
    }
    (void)run(s);
    // Checked in every round, so a leak is reported with the statement that caused it.
    ASSERT_EQ(allocated_bytes().load(), 0u) << s;
  }
}

}  // namespace
}  // namespace zuruver::query

#include "query/entry.h"

namespace zuruver::query {
namespace {

TEST(QueryEntry, RunsOnAnOpenDatabase) {
  Config c;
  c.backend = BackendKind::InMemory;
  auto db = memory::Embedded::open_with_config(c);
  ASSERT_TRUE(db) << db.error().to_string();
  auto r = query(*db, "FROM user");
  ASSERT_TRUE(r) << r.error().to_string();
  // An entity without nodes is a successful read with no records, not an error.
  EXPECT_TRUE(std::get<ReadRecords>(*r).records.empty());
  // The executor's refusal comes back through query() as a failed Result.
  EXPECT_FALSE(query(*db, "(FROM user)"));
}

}  // namespace
}  // namespace zuruver::query
