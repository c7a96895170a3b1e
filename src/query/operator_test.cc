// Physical operators: scan entity matching and tombstones, the filter and sort tables, text
// matching, projection, limit pulls, dedup, join, subquery scalar, vector operators, fusion,
// and the operator registry.
#include "query/operator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/registry.h"
#include "query/test_ops.h"
#include "storage/node_metadata.h"

namespace zuruver::query {
namespace {

using namespace testing;  // NOLINT
using V = Value;
// Quiet NaN is unequal even to itself, so each table that uses it states where such a value
// passes, sorts or counts as distinct.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Six nodes, each reaching the entity rules by a different route: a string type, a namespace to be
// rewritten, or a type of the wrong variant. Tests that need more nodes start at id 100, clear of
// 1 to 5 and 42.
class ScanTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null engine.
  void SetUp() override {
    engine_ = memory_engine();
    ASSERT_TRUE(engine_);
    put(stored(1, {{"type", V::make_string("user")}}));
    put(stored(2, {{"__tarnu_namespace", V::make_string("agent/memory-1")}}));
    put(stored(3, {{"__tarnu_namespace", V::make_string("1abc")}}));
    put(stored(4, {{"__tarnu_namespace", V::make_string("")}}));
    put(stored(5, {{"type", V::make_int(5)}, {"__tarnu_namespace", V::make_string("5")}}));
    put(stored(42, {{"type", V::make_string("user")}}));
  }
  // ASSERT_TRUE in a helper leaves only the helper: a failed insert is reported, but the calling
  // test goes on.
  void put(const UnifiedNode& n) { ASSERT_TRUE(engine_->insert(n)); }
  // Sorts the ids, so callers check which rows match and not the order in which the engine stores
  // them.
  std::vector<NodeId> scan(const std::string& entity) {
    PhysicalScan s(entity, engine_);
    auto out = ids(drain(s));
    std::sort(out.begin(), out.end());
    return out;
  }
  EnginePtr engine_;
};

TEST_F(ScanTest, EntityMatching) {
  struct Case {
    std::string entity;
    std::vector<NodeId> want;
  };
  // Text after '#' that parses as an id pins the scan to that node, even when no such node exists:
  // "x#43" yields nothing, whereas "x#abc" falls back to every node. A leading '+' still counts as
  // a number.
  const Case cases[] = {
      {"*", {1, 2, 3, 4, 5, 42}},
      {"user", {1, 42}},
      {"anything#42", {42}},
      {"x#+42", {42}},
      {"x#43", {}},
      {"x#", {1, 2, 3, 4, 5, 42}},     // not an id: full scan, and '#' matches everything
      {"x#abc", {1, 2, 3, 4, 5, 42}},  //
      {"agent_memory_1", {2}},
      {"_1abc", {3}},
      {"_", {4}},
      {"5", {}},  // an Int type never matches; the namespace "5" normalises to "_5"
      {"_5", {5}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.entity), c.want) << c.entity;
}

// A named entity reads its candidates from the field index; its rows, in order, are those of a
// full scan kept by the matcher, also after fields change and nodes go.
TEST_F(ScanTest, NamedEntityRowsEqualAFilteredFullScan) {
  // Ids divisible by 3 are items, the rest users. Odd ids have namespace "a-b" and even ids "a/b";
  // both normalise to "a_b", so that entity must merge two index entries back into scan order.
  for (NodeId id = 100; id < 140; ++id) {
    put(stored(id, {{"type", V::make_string(id % 3 ? "user" : "item")},
                    {"__tarnu_namespace", V::make_string(id % 2 ? "a-b" : "a/b")}}));
  }
  // Node 100 was a user in "a/b" (100 % 3 is 1). After the rewrite the index must list it under
  // "item" and no longer under "user" or "a_b".
  put(stored(100, {{"type", V::make_string("item")}}));  // rewritten: no namespace any more
  ASSERT_TRUE(engine_->remove(101, "test"));
  ASSERT_TRUE(engine_->remove(42, "test"));
  for (const std::string entity : {"user", "item", "a_b", "nobody", "_5"}) {
    // The reference rows come from the full scan, which does not use the field index. They are
    // left unsorted, so the comparison below also covers order.
    PhysicalScan all("*", engine_, 3);
    std::vector<NodeId> want;
    const EntityMatcher matches(entity);
    for (const auto& r : drain(all)) {
      if (matches(r)) want.push_back(r.id);
    }
    // Batch 1 refills for each row. With 16, the 38 rows left in "a_b" (40 less the rewritten 100
    // and the removed 101) take three batches: 16, 16 and 6.
    for (std::size_t batch : {1, 16}) {
      PhysicalScan s(entity, engine_, batch);
      EXPECT_EQ(ids(drain(s)), want) << entity << " batch " << batch;
      // A second pass over the same operator gives the same rows only if open resets the candidate
      // position, the buffer and the cursor.
      EXPECT_EQ(ids(drain(s)), want) << entity << " reopened";
    }
  }
}

// A node can be gone in two ways: through remove, or through a tombstone key written straight to
// its partition. Both the full scan and the single-id form must leave it out.
TEST_F(ScanTest, TombstonedAndDeletedNodesAreSkipped) {
  ASSERT_TRUE(
      engine_->put_to_partition(storage::BackendPartition::Tombstones, storage::node_key(42), "x"));
  ASSERT_TRUE(engine_->remove(3, "test"));
  EXPECT_EQ(scan("*"), (std::vector<NodeId>{1, 2, 4, 5}));
  EXPECT_EQ(scan("w#42"), (std::vector<NodeId>{}));
}

TEST_F(ScanTest, StreamsInBatchesAndStopsEarly) {
  // With the fixture's six nodes this makes 16. Batches of 1, 4 and 16 therefore end exactly on a
  // batch boundary, while 512 is never filled.
  for (NodeId id = 100; id < 110; ++id) put(stored(id, {}));
  std::vector<NodeId> all = {1, 2, 3, 4, 5, 42};
  for (NodeId id = 100; id < 110; ++id) all.push_back(id);
  for (std::size_t batch : {1, 4, 16, 512}) {
    PhysicalScan s("*", engine_, batch);
    auto got = ids(drain(s));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, all) << batch;
    EXPECT_EQ(drain(s).size(), all.size()) << batch;  // reopening starts afresh
    // A batch of 4 stops with a row still buffered, a batch of 1 after its third read. Only the
    // count is checked, because which three rows come first depends on storage order.
    PhysicalLimit lim(std::make_unique<PhysicalScan>("*", engine_, batch), 3);
    EXPECT_EQ(drain(lim).size(), 3u);
  }
}

TEST(Filter, ComparisonTable) {
  struct Case {
    std::optional<V> row;  // none: the row lacks the field
    RelOp op;
    V value;
    bool pass;
  };
  // An absent field is not the same as a stored Null: Neq against Null passes a row that lacks the
  // field but fails one that holds Null.
  const Case cases[] = {
      {V::make_int(30), RelOp::Eq, V::make_int(30), true},
      {std::nullopt, RelOp::Neq, V::make_int(30), true},
      {std::nullopt, RelOp::Eq, V::make_int(30), false},
      {V::make_int(4), RelOp::Gt, V::make_float(3.5), false},  // no widening
      {V::make_int(4), RelOp::Gt, V::make_int(3), true},       // row value on the left
      {V::make_int(4), RelOp::Lt, V::make_int(3), false},
      {V::make_string("ab"), RelOp::Lt, V::make_string("abc"), true},
      {V::make_string("b"), RelOp::Gte, V::make_string("abc"), true},
      {V::make_float(kNaN), RelOp::Neq, V::make_float(1), true},
      {V::make_float(kNaN), RelOp::Eq, V::make_float(kNaN), false},
      {V::make_float(1), RelOp::Lte, V::make_float(kNaN), false},
      {V::make_float(2.5), RelOp::Lte, V::make_float(2.5), true},
      {V::make_bool(true), RelOp::Neq, V::make_bool(false), true},
      {V::make_bool(true), RelOp::Gt, V::make_bool(false), false},
      {V::null(), RelOp::Eq, V::null(), true},
      {V::null(), RelOp::Neq, V::null(), false},
      {std::nullopt, RelOp::Neq, V::null(), true},
      {V::make_list_int({1}), RelOp::Eq, V::make_list_int({1}), false},
  };
  for (const auto& c : cases) {
    UnifiedNode r = c.row ? row(1, {{"age", *c.row}}) : row(1);
    // The child has a single row, so the number of rows drained, 1 or 0, is the verdict of the
    // comparison.
    PhysicalFilter f("age", c.op, c.value, rows_op({r}));
    EXPECT_EQ(drain(f).size(), c.pass ? 1u : 0u)
        << (c.row ? c.row->debug_string() : "absent") << " " << rel_op_name(c.op) << " "
        << c.value.debug_string();
  }
}

TEST(TextFilter, PhrasesAndWords) {
  struct Case {
    const char* query;
    const char* text;
    bool pass;
  };
  // The second case holds all three words, but "big" and "apple" are not adjacent, so the phrase
  // fails. An empty query asks for nothing and passes any text.
  const Case cases[] = {
      {"red \"big apple\"", "a big apple", true},  // free words not required with a phrase
      {"red \"big apple\"", "a big red pear apple", false},
      {"red apple", "a red apple", true},
      {"red apple", "an apple", false},
      {"", "anything", true},
  };
  for (const auto& c : cases) {
    PhysicalTextFilter f("t", c.query, rows_op({row(1, {{"t", V::make_string(c.text)}})}));
    EXPECT_EQ(drain(f).size(), c.pass ? 1u : 0u) << c.query << " / " << c.text;
  }
  // Even the empty query needs a text field: an Int value and a missing field both drop the row.
  PhysicalTextFilter not_text("t", "", rows_op({row(1, {{"t", V::make_int(1)}}), row(2)}));
  EXPECT_TRUE(drain(not_text).empty());
}

TEST(Project, KeepsListedFieldsOnceAndTheId) {
  UnifiedNode r = stored(7, {{"a", V::make_int(1)}, {"b", V::make_int(2)}});
  // A name listed twice yields one field and an unknown name adds none. The id and the vector are
  // carried over although the list does not mention them.
  PhysicalProject p({"a", "a", "missing"}, rows_op({r}));
  auto out = drain(p);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 7u);
  EXPECT_EQ(out[0].fields, (FieldMap{{"a", V::make_int(1)}}));
  EXPECT_EQ(out[0].vector, r.vector);
}

TEST(Sort, OrderTableIsStableAndStrict) {
  // Rows lacking the field lead ascending and trail descending, in input order.
  std::vector<UnifiedNode> in = {row(1, {{"x", V::make_int(3)}}), row(2),
                                 row(3, {{"x", V::make_int(1)}}), row(4),
                                 row(5, {{"x", V::make_int(3)}})};
  PhysicalSort asc("x", false, rows_op(in));
  EXPECT_EQ(ids(drain(asc)), (std::vector<NodeId>{2, 4, 3, 1, 5}));
  PhysicalSort desc("x", true, rows_op(in));
  // Descending is not the ascending result reversed: rows 1 and 5 tie on 3 and keep their input
  // order, as do 2 and 4, which lack the field.
  EXPECT_EQ(ids(drain(desc)), (std::vector<NodeId>{1, 5, 3, 2, 4}));

  // Strings bytewise, bools false first.
  PhysicalSort s(
      "x", false,
      rows_op({row(1, {{"x", V::make_string("b")}}), row(2, {{"x", V::make_string("a")}}),
               row(3, {{"x", V::make_string("ab")}})}));
  // A string sorts before any longer one it is a prefix of: "a", then "ab", then "b".
  EXPECT_EQ(ids(drain(s)), (std::vector<NodeId>{2, 3, 1}));
  PhysicalSort b(
      "x", true,
      rows_op({row(1, {{"x", V::make_bool(false)}}), row(2, {{"x", V::make_bool(true)}})}));
  EXPECT_EQ(ids(drain(b)), (std::vector<NodeId>{2, 1}));

  // NaN and mixed kinds: the comparator must be a strict weak order for any mix.
  std::vector<V> values = {V::make_float(kNaN), V::make_float(1),   V::make_int(2),
                           V::make_string("s"), V::null(),          V::make_float(-1),
                           V::make_float(kNaN), V::make_bool(true), V::make_list_int({1})};
  std::vector<UnifiedNode> mixed;
  for (std::size_t i = 0; i < values.size(); ++i) mixed.push_back(row(i, {{"x", values[i]}}));
  mixed.push_back(row(99));
  // Checks every triple of the ten rows in both directions. The standard sorts require a strict
  // weak order; without one their behaviour is undefined.
  for (bool d : {false, true}) {
    RowOrder less{"x", d};
    for (const auto& a : mixed) {
      EXPECT_FALSE(less(a, a));
      for (const auto& b : mixed) {
        if (less(a, b)) {
          EXPECT_FALSE(less(b, a));
        }
        for (const auto& c : mixed) {
          if (less(a, b) && less(b, c)) {
            EXPECT_TRUE(less(a, c));
          }
          // Equivalence must be transitive as well. If NaN tied with every float, 1 and NaN would
          // tie, NaN and -1 would tie, yet -1 sorts before 1.
          const bool eab = !less(a, b) && !less(b, a), ebc = !less(b, c) && !less(c, b);
          if (eab && ebc) {
            EXPECT_TRUE(!less(a, c) && !less(c, a));
          }
        }
      }
    }
  }
  // Floats keep their numeric order around the NaNs.
  PhysicalSort f("x", false,
                 rows_op({row(1, {{"x", V::make_float(kNaN)}}), row(2, {{"x", V::make_float(2)}}),
                          row(3, {{"x", V::make_float(1)}})}));
  EXPECT_EQ(ids(drain(f)), (std::vector<NodeId>{3, 2, 1}));
}

TEST(Limit, PullsExactlyN) {
  auto calls = std::make_shared<Calls>();
  std::vector<UnifiedNode> five = {row(1), row(2), row(3), row(4), row(5)};
  PhysicalLimit l(rows_op(five, calls), 2);
  EXPECT_EQ(ids(drain(l)), (std::vector<NodeId>{1, 2}));
  // Two rows cost two pulls: the limit ends the stream by its own count and does not ask the child
  // for a third row.
  EXPECT_EQ(calls->pulls, 2);
  PhysicalLimit zero(rows_op(five, calls), 0);
  EXPECT_TRUE(drain(zero).empty());
  // The counter is shared with the first limit, so an unchanged total means a limit of 0 never
  // pulls its child.
  EXPECT_EQ(calls->pulls, 2);
  EXPECT_EQ(drain(l).size(), 2u);  // reopened: the count restarts
}

TEST(Dedup, FirstRowPerKey) {
  PhysicalDedup d(
      "k", rows_op({row(1, {{"k", V::make_int(1)}}), row(2), row(3, {{"k", V::make_int(1)}}),
                    row(4), row(5, {{"k", V::make_float(kNaN)}}),
                    row(6, {{"k", V::make_float(kNaN)}}), row(7, {{"k", V::make_float(0.0)}}),
                    row(8, {{"k", V::make_float(-0.0)}}), row(9, {{"k", V::make_string("1")}})}));
  // Row 3 repeats row 1's key and row 4 shares the absent key with row 2. Both NaN rows stay. Row
  // 8 goes because -0.0 equals 0.0, so the hash must agree for the two zeros. Row 9 stays since a
  // string "1" is not the Int 1.
  EXPECT_EQ(ids(drain(d)), (std::vector<NodeId>{1, 2, 5, 6, 7, 9}));
  PhysicalDedup none("missing", rows_op({row(1), row(2), row(3)}));
  EXPECT_EQ(ids(drain(none)), (std::vector<NodeId>{1}));
}

TEST(Operators, ChildErrorsComeBackUnchanged) {
  // A child that hands out one row and then fails on the following pull.
  auto err_rows = [] {
    return std::make_unique<RowsOp>(std::vector<UnifiedNode>{row(1)}, nullptr, 1);
  };
  std::vector<OperatorPtr> ops;
  // The row has no field "a", and an absent field passes Neq; with Eq the filter would skip the
  // row and meet the error on the first call.
  ops.push_back(std::make_unique<PhysicalFilter>("a", RelOp::Neq, V::make_int(1), err_rows()));
  ops.push_back(std::make_unique<PhysicalDedup>("a", err_rows()));
  ops.push_back(std::make_unique<PhysicalProject>(std::vector<std::string>{"a"}, err_rows()));
  // The limit must exceed the single good row, or the operator would end without pulling the
  // error.
  ops.push_back(std::make_unique<PhysicalLimit>(err_rows(), 5));
  for (auto& op : ops) {
    ASSERT_TRUE(op->open());
    ASSERT_TRUE(op->next());
    auto r = op->next();
    ASSERT_FALSE(r) << op->describe();
    EXPECT_EQ(r.error().to_string(), Error::backend("injected").to_string());
  }
  PhysicalSort s("a", false, err_rows());
  // Sort reads its whole child in open, so the child's error surfaces there and not in next.
  EXPECT_FALSE(s.open());
}

TEST(Join, OrderKeysAndFieldMerge) {
  auto left_calls = std::make_shared<Calls>();
  std::vector<UnifiedNode> left = {
      row(1, {{"x", V::make_int(1)}, {"name", V::make_string("l1")}}),
      row(2, {{"x", V::make_float(1.0)}}),
      row(3),
      row(4, {{"x", V::make_int(2)}, {"name", V::make_string("l4")}}),
  };
  std::vector<UnifiedNode> right = {
      row(10, {{"x", V::make_int(2)}, {"r", V::make_int(10)}, {"name", V::make_string("r10")}}),
      row(11, {{"x", V::make_int(1)}, {"r", V::make_int(11)}}),
      row(12, {{"x", V::make_int(2)}, {"r", V::make_int(12)}}),
  };
  left[0].vector = VectorRepresentations::full({1, 0});
  PhysicalNestedLoopJoin j(rows_op(left, left_calls), rows_op(right), "a.x", "b.x");
  auto out = drain(j);
  // Row 1 matches 11. Row 2 holds a Float 1.0, which does not equal an Int 1, and row 3 has no
  // key, so neither joins. Row 4 matches 10 and 12, in right order.
  ASSERT_EQ(ids(out), (std::vector<NodeId>{1, 4, 4}));
  EXPECT_EQ(
      out[0].fields,
      (FieldMap{{"name", V::make_string("l1")}, {"r", V::make_int(11)}, {"x", V::make_int(1)}}));
  // The left row's vector is not carried over: a joined row takes only the id and fields.
  EXPECT_EQ(out[0].vector, VectorRepresentations::none());
  EXPECT_EQ(out[1].fields.at("name"), V::make_string("l4"));  // left wins a clash
  EXPECT_EQ(out[1].fields.at("r"), V::make_int(10));
  EXPECT_EQ(out[2].fields.at("r"), V::make_int(12));

  PhysicalNestedLoopJoin empty(rows_op(left, left_calls), rows_op({}), "x", "x");
  // The first join already pulled through this counter, so it is cleared before counting again.
  left_calls->pulls = 0;
  EXPECT_TRUE(drain(empty).empty());
  EXPECT_EQ(left_calls->pulls, 5);  // every left row, then the end
}

TEST(SubqueryFilter, ScalarFromFirstFieldOfFirstRow) {
  auto sub_calls = std::make_shared<Calls>();
  std::vector<UnifiedNode> outer = {row(1, {{"a", V::make_int(1)}}),
                                    row(2, {{"a", V::make_int(5)}}), row(3)};
  // First row has fields b and a: the scalar is a's value (name order).
  PhysicalSubqueryFilter f(
      "t.a", RelOp::Eq,
      rows_op({row(9, {{"b", V::make_int(1)}, {"a", V::make_int(5)}}), row(10)}, sub_calls),
      rows_op(outer));
  EXPECT_EQ(ids(drain(f)), (std::vector<NodeId>{2}));
  EXPECT_EQ(f.scalar(), V::make_int(5));
  EXPECT_EQ(sub_calls->pulls, 1);  // the scalar needs only the first row
  // The operator's own close reaches only the main child, so this one close of the subquery comes
  // from open.
  EXPECT_EQ(sub_calls->closes, 1);

  PhysicalSubqueryFilter none("a", RelOp::Eq, rows_op({}), rows_op(outer));
  // No subquery row means no scalar, so even row 3, which lacks the field, passes.
  EXPECT_EQ(ids(drain(none)), (std::vector<NodeId>{1, 2, 3}));
  PhysicalSubqueryFilter neq("a", RelOp::Neq, rows_op({row(9, {{"a", V::make_int(5)}})}),
                             rows_op(outer));
  // This differs from PhysicalFilter, where a row lacking the field passes Neq.
  EXPECT_EQ(ids(drain(neq)), (std::vector<NodeId>{1}));  // rows lacking the field are skipped
}

TEST(VectorOperators, SearchKeepsCandidateOrderAndRefineDropsDissimilar) {
  auto engine = memory_engine();
  ASSERT_TRUE(engine);
  for (NodeId id : {1, 2, 3}) ASSERT_TRUE(engine->insert(stored(id, {})));
  ASSERT_TRUE(engine->get(2));  // cached: the batched read returns it first
  ASSERT_TRUE(
      engine->put_to_partition(storage::BackendPartition::Tombstones, storage::node_key(3), "x"));
  PhysicalVectorSearch vs("q", {3, 1, 77, 2}, engine, 0.5f);
  // Candidate 3 is tombstoned and 77 was never inserted. The minimum score of 0.5 plays no part,
  // as this operator does no ranking.
  EXPECT_EQ(ids(drain(vs)), (std::vector<NodeId>{1, 2}));

  // cos = 0.79 fails a minimum of 0.8; a row without a vector is dropped.
  const float s = 0.79f;
  // Each vector has unit length, so its cosine with {1, 0} is simply its first component: 1, 0.79
  // and 0.9.
  std::vector<UnifiedNode> rows = {stored(1, {}, {1, 0}), stored(2, {}, {s, std::sqrt(1 - s * s)}),
                                   row(3), stored(4, {}, {0.9f, std::sqrt(1 - 0.81f)})};
  PhysicalVectorRefine refine("q", VectorRepresentations::full({1, 0}), rows_op(rows), 0.8f);
  EXPECT_EQ(ids(drain(refine)), (std::vector<NodeId>{1, 4}));
  PhysicalVectorRefine pass("q", std::nullopt, rows_op(rows), 0.8f);
  EXPECT_EQ(drain(pass).size(), 4u);
}

TEST(RrfFusion, RanksInFloatAndBreaksTiesById) {
  const NodeId A = 1, B = 2, C = 3;
  std::vector<OperatorPtr> br;
  br.push_back(rows_op({row(A), row(B)}));
  br.push_back(rows_op({row(B, {{"second", V::make_bool(true)}}), row(C)}));
  PhysicalRrfFusion f(std::move(br), 60.0f);
  auto out = drain(f);
  // Ranks start at 0. B scores 1/62 + 1/61, about 0.0325; A scores 1/61, about 0.0164; C scores
  // 1/62, about 0.0161.
  EXPECT_EQ(ids(out), (std::vector<NodeId>{B, A, C}));
  EXPECT_TRUE(out[0].fields.empty());  // the first branch's row is kept

  std::vector<OperatorPtr> one;
  one.push_back(rows_op({}));
  one.push_back(rows_op({row(9), row(4), row(7)}));
  PhysicalRrfFusion g(std::move(one), 60.0f);
  // An empty branch adds nothing. The scores 1/61, 1/62 and 1/63 keep the branch's order, so ids
  // decide only between equal scores.
  EXPECT_EQ(ids(drain(g)), (std::vector<NodeId>{9, 4, 7}));

  // Equal fused scores order by ascending id.
  std::vector<OperatorPtr> tie;
  tie.push_back(rows_op({row(8)}));
  tie.push_back(rows_op({row(5)}));
  PhysicalRrfFusion t(std::move(tie), 60.0f);
  EXPECT_EQ(ids(drain(t)), (std::vector<NodeId>{5, 8}));

  std::vector<OperatorPtr> bad;
  bad.push_back(std::make_unique<RowsOp>(std::vector<UnifiedNode>{row(1)}, nullptr, 1));
  PhysicalRrfFusion e(std::move(bad), 60.0f);
  EXPECT_FALSE(e.open());
  // After a failed open, next still succeeds and reports the end: the dereference yields an empty
  // optional, not an error.
  EXPECT_FALSE(*e.next());
}

TEST(Registry, DedupEntryAndSchemaErrors) {
  OperatorRegistry reg;
  auto calls = std::make_shared<Calls>();
  auto d = reg.compile({LogicalOperator::Dedup{"k"}}, rows_op({row(3), row(4)}, calls));
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->open());
  // The first dereference unwraps the Result, the second the optional row. Neither row has "k", so
  // they share the absent key and the first one is handed out.
  EXPECT_EQ((**(*d)->next()).id, 3u);

  auto l = reg.compile({LogicalOperator::Limit{5}}, rows_op({}));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().to_string(),
            "Schema error: SCHEMA_UNKNOWN_OPERATOR: 'limit' has no registered compiler");
  DedupCompiler dc;
  // Called directly, without the registry's lookup by name, the compiler must itself refuse an
  // operator of another kind.
  auto wrong = dc.compile({LogicalOperator::Sort{"x", false}}, rows_op({}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "Schema error: dedup compiler cannot compile 'sort'");

  DedupCost cost;
  // The estimate is 1024 per unit of input: 2.5 * 1024 = 2560. Negative and NaN inputs give 0, and
  // a product too large for u64 gives its maximum, since converting an out-of-range double to an
  // integer is undefined.
  EXPECT_EQ(cost.estimate(2.5), 2560u);
  EXPECT_EQ(cost.estimate(-1.0), 0u);
  EXPECT_EQ(cost.estimate(std::nan("")), 0u);
  EXPECT_EQ(cost.estimate(1e30), ~u64{0});
  EXPECT_EQ(cost.operator_name(), "dedup");
  EXPECT_EQ(dc.operator_name(), "dedup");
  ASSERT_NE(reg.cost_model("dedup"), nullptr);
  // An operator without a cost model gives a null pointer, so callers must check before use.
  EXPECT_EQ(reg.cost_model("limit"), nullptr);
}

}  // namespace
}  // namespace zuruver::query
