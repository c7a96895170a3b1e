/*
 * Checks the estimator against a table of node counts and cardinality entries, then against a
 * stored record whose list and null values are looked up by key. Each table row gets a fresh host
 * filled through fill_index, so no counts carry over between rows. The rows cover stale, missing,
 * zero and at-the-bound counts.
 */
#include "search/selectivity.h"

#include <gtest/gtest.h>

#include "search/test_host.h"

namespace zuruver::search {
namespace {

using testing::TestHost;

// Ids start at 1 and each node gets its own vector. A failed ASSERT_TRUE leaves only this helper;
// the calling test goes on.
void fill_index(TestHost& host, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(host.index().add_node(static_cast<NodeId>(i + 1), FilterBitset::all_set(),
                                      VectorRepresentations::full({1.0f, float(i)}), 0));
  }
}

TEST(Selectivity, Tables) {
  const FilterOp ops[] = {FilterOp::Eq, FilterOp::Neq, FilterOp::Gt,
                          FilterOp::Lt, FilterOp::Gte, FilterOp::Lte};
  struct Case {
    int nodes;
    std::optional<FieldCardinality> field;
    // range is the expected value for all four ordering operators, which the estimator does not
    // tell apart.
    float eq, neq, range;
  } cases[] = {
      {1000, FieldCardinality{5, 30}, 0.03f, 0.97f, 0.33f},
      {1000, FieldCardinality{100, 0}, 0.001f, 0.999f, 0.33f},
      {1000, FieldCardinality{99, 0}, 0.0f, 1.0f, 0.33f},
      {1000, std::nullopt, 0.0f, 1.0f, 0.5f},
      {1000, FieldCardinality{1, 2000}, 2.0f, -1.0f, 0.33f},  // stale counts are not clamped
      {0, std::nullopt, 1.0f, 1.0f, 1.0f},
      {0, FieldCardinality{3, 4}, 1.0f, 0.0f, 0.5f},
      {0, FieldCardinality{3, 0}, 0.0f, 1.0f, 0.5f},
  };
  for (const auto& c : cases) {
    TestHost host;
    fill_index(host, c.nodes);
    if (c.field) host.cardinality_override["f"] = *c.field;
    CostEstimator est(host);
    for (FilterOp op : ops) {
      float want = op == FilterOp::Eq ? c.eq : op == FilterOp::Neq ? c.neq : c.range;
      EXPECT_FLOAT_EQ(est.selectivity("f", op, Value::make_string("v")), want)
          << c.nodes << " " << debug_name(op);
    }
  }
}

TEST(Selectivity, LookupKeys) {
  TestHost host;
  fill_index(host, 10);
  auto r = testing::rec("n", "k", "p");
  r.metadata["tags"] = Value::make_list_string({"a", "b"});
  r.metadata["nul"] = Value::null();
  host.put(r);
  CostEstimator est(host);
  // A list is looked up by its first element only; null and the empty list under "null".
  EXPECT_FLOAT_EQ(est.selectivity("tags", FilterOp::Eq, Value::make_list_string({"a", "zzz"})),
                  0.1f);
  // The first key "zzz" has no count and the field is below the distinct-key bound, so the result
  // is exactly 0.
  EXPECT_FLOAT_EQ(est.selectivity("tags", FilterOp::Eq, Value::make_list_string({"zzz", "a"})),
                  0.0f);
  EXPECT_FLOAT_EQ(est.selectivity("nul", FilterOp::Eq, Value::null()), 0.1f);
  EXPECT_FLOAT_EQ(est.selectivity("nul", FilterOp::Eq, Value::make_list_int({})), 0.1f);
}

}  // namespace
}  // namespace zuruver::search
