// Logical plans from parsed statements: operator order, plan-wide settings, joins and
// subqueries, and deep copies.
#include "query/plan.h"

#include <gtest/gtest.h>

#include "query/parser.h"

namespace zuruver::query {
namespace {

using L = LogicalOperator;

// A parse error is recorded as a non-fatal failure and yields an empty plan, so the calling test
// keeps running with no operators to look at.
LogicalPlan plan_of(std::string_view text) {
  auto st = parse_doz(text);
  EXPECT_TRUE(st) << st.error().to_string();
  if (!st) return {};
  if (auto* q = std::get_if<Query>(&*st)) return into_logical_plan(std::move(*q));
  // std::get throws std::bad_variant_access if the statement is neither a Query nor a
  // SelectStatement.
  return into_logical_plan(std::move(std::get<SelectStatement>(*st)));
}

std::vector<std::string_view> names(const LogicalPlan& p) {
  std::vector<std::string_view> out;
  for (const auto& op : p.operators) out.push_back(operator_name(op));
  return out;
}

TEST(LogicalPlan, GraphQueryOperatorOrder) {
  struct Case {
    const char* text;
    std::vector<std::string_view> ops;
  };
  const Case cases[] = {
      {"FROM users", {"scan"}},
      // Clauses in any order of the text: filters before the traversal, sort before project.
      {"FROM users SIGUE 1..2 \"knows\" AS f WHERE a = 1 FETCH y, z RANK BY x DESC",
       {"scan", "filter_relational", "traverse", "sort", "project"}},
      {"FROM users WHERE a = 1 AND b ~ \"t\" AND c ~ \"q\", min = 0.5",
       {"scan", "filter_relational", "text_filter", "vector_search"}},
      {"SELECT * FROM users", {"scan"}},
      {"SELECT a, b FROM users WHERE x = 1 AND id = (SELECT * FROM b)",
       {"scan", "filter_relational", "subquery_filter", "project"}},
  };
  // The query text is streamed so that a failure tells which case of the table broke.
  for (const auto& c : cases) EXPECT_EQ(names(plan_of(c.text)), c.ops) << c.text;
}

TEST(LogicalPlan, GraphQuerySettingsAndFields) {
  LogicalPlan p = plan_of(
      "FROM users WHERE a = 1 FETCH y, z RANK BY x DESC WITH TEMPERATURE 0.5 ROLE \"r\" "
      "PROFILE hybrid rrf_k 7");
  // The count must hold before the indexed reads below. TEMPERATURE, ROLE and PROFILE add no
  // operator; they end up in fields of the plan itself.
  ASSERT_EQ(p.operators.size(), 4u);
  EXPECT_EQ(std::get<L::Scan>(p.operators[0].v).entity, "users");
  EXPECT_EQ(std::get<L::FilterRelational>(p.operators[1].v),
            (L::FilterRelational{"a", RelOp::Eq, Value::make_int(1)}));
  EXPECT_EQ(std::get<L::Sort>(p.operators[2].v), (L::Sort{"x", true}));
  EXPECT_EQ(std::get<L::Project>(p.operators[3].v).fields, (std::vector<std::string>{"y", "z"}));
  // 0.5 has an exact binary form, so plain equality is enough for the float.
  EXPECT_EQ(p.temperature, 0.5f);
  EXPECT_EQ(p.enforce_role, "r");
  ASSERT_TRUE(p.search_profile);
  EXPECT_EQ(p.search_profile->rrf_k, 7u);

  LogicalPlan bare = plan_of("FROM users");
  EXPECT_EQ(bare.temperature, 0.0f);
  EXPECT_FALSE(bare.enforce_role);
  EXPECT_FALSE(bare.search_profile);
}

TEST(LogicalPlan, JoinSidesCarryNoFiltersAndSubqueryKeepsItsTemperature) {
  LogicalPlan p = plan_of("SELECT * FROM a aa JOIN b bb ON aa.lf = bb.rf WHERE c = 1");
  // The WHERE condition stays above the join, so each side must compare equal to a lone scan with
  // default settings.
  ASSERT_EQ(names(p), (std::vector<std::string_view>{"join", "filter_relational"}));
  const auto& j = std::get<L::Join>(p.operators[0].v);
  // The join fields keep their alias prefix, while the scans name the entities a and b.
  EXPECT_EQ(j.left_field, "aa.lf");
  EXPECT_EQ(j.right_field, "bb.rf");
  EXPECT_EQ(*j.left_plan, (LogicalPlan{{{L::Scan{"a"}}}, 0.0f, {}, {}}));
  EXPECT_EQ(*j.right_plan, (LogicalPlan{{{L::Scan{"b"}}}, 0.0f, {}, {}}));

  LogicalPlan nested = plan_of("SELECT * FROM a x JOIN b y ON x.k = y.k JOIN c z ON y.k = z.k");
  // Chained joins nest to the left: the join with c is the root and the join of a and b is its
  // left side.
  const auto& outer = std::get<L::Join>(nested.operators.at(0).v);
  EXPECT_EQ(names(*outer.left_plan), (std::vector<std::string_view>{"join"}));

  LogicalPlan s = plan_of(
      "SELECT * FROM a WHERE id = (SELECT * FROM b WITH TEMPERATURE 0.25) WITH TEMPERATURE 0.75");
  EXPECT_EQ(s.temperature, 0.75f);
  EXPECT_EQ(std::get<L::SubqueryFilter>(s.operators.at(1).v).subquery_plan->temperature, 0.25f);
}

TEST(LogicalPlan, CopiesAreDeep) {
  LogicalPlan a = plan_of("SELECT * FROM a WHERE id = (SELECT * FROM b WHERE k = 1)");
  // The copy lives on the heap so that it can be destroyed before c is read. If c merely pointed
  // at the subquery plan owned by b, the check after the reset would read freed memory.
  auto b = std::make_unique<LogicalPlan>(a);
  std::get<L::SubqueryFilter>(b->operators[1].v).subquery_plan->operators.clear();
  // Two operators remain in the original: the scan of b and the filter on k.
  EXPECT_EQ(std::get<L::SubqueryFilter>(a.operators[1].v).subquery_plan->operators.size(), 2u);
  LogicalPlan c = *b;
  b.reset();
  EXPECT_TRUE(std::get<L::SubqueryFilter>(c.operators[1].v).subquery_plan->operators.empty());
  EXPECT_NE(debug_string(a).find("LogicalPlan { operators: [Scan { entity: \"a\" }"),
            std::string::npos);
}

}  // namespace
}  // namespace zuruver::query
