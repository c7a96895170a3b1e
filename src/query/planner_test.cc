// Planner: tree shapes from filter estimates, identity-filter pruning, the scan-or-index choice,
// profile trimming, refusals of vector conditions without a source and of traversals, joins,
// extension operators, and plans run end to end over an in-memory engine.
#include "query/planner.h"

#include <gtest/gtest.h>

#include <map>

#include "core/log.h"
#include "query/parser.h"
#include "query/test_ops.h"

namespace zuruver::query {
namespace {

using namespace testing;  // NOLINT
using L = LogicalOperator;
using V = Value;

// Estimates by field name; 0.5 for a field it does not know.
class FixedEstimates final : public SelectivityEstimator {
 public:
  explicit FixedEstimates(std::map<std::string, float> est) : est_(std::move(est)) {}
  // The operator and the value are ignored, so a test steers the planner by field names alone.
  float selectivity(const std::string& field, RelOp, const Value&) override {
    auto it = est_.find(field);
    return it == est_.end() ? 0.5f : it->second;
  }

 private:
  std::map<std::string, float> est_;
};

// Answers every condition with the query vector (1, 0) and whatever candidates the test has set.
// The shape tests leave the candidates empty, since they describe trees without running them.
class FixedVectors final : public VectorConditionSource {
 public:
  Result<VectorInput> resolve(const L::VectorSearch&) override {
    return VectorInput{VectorRepresentations::full({1, 0}), candidates};
  }
  std::vector<NodeId> candidates;
};

L filter(std::string field, RelOp op = RelOp::Eq, V v = V::make_int(1)) {
  return {L::FilterRelational{std::move(field), op, std::move(v)}};
}
// The field name "emb" reappears in the refusal message that one of the tests checks.
L vector_cond() { return {L::VectorSearch{"emb", "q", 0.5f}}; }
L text(std::string field) { return {L::TextFilter{std::move(field), "word"}}; }

// Builds trees over a fresh engine per test with estimates fixed by field name, so the expected
// shapes do not depend on stored data.
class PlannerTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = memory_engine(); }

  // The estimator is a local and is gone when the tree is returned, which works because estimates
  // are used during planning and not while rows are read. Without vectors the source is null and
  // vector conditions are refused.
  Result<OperatorPtr> build(LogicalPlan plan, std::map<std::string, float> est = {},
                            bool with_vectors = true) {
    FixedEstimates e(std::move(est));
    return optimize_and_compile(plan, engine_, {&e, with_vectors ? &vectors_ : nullptr});
  }
  std::string shape(LogicalPlan plan, std::map<std::string, float> est = {}) {
    auto t = build(std::move(plan), std::move(est));
    EXPECT_TRUE(t) << t.error().to_string();
    // A failed build yields an empty string, so the caller's comparison fails instead of
    // dereferencing a missing tree.
    return t ? (*t)->describe() : "";
  }
  // Settings other than the profile keep the defaults of LogicalPlan.
  static LogicalPlan plan(std::vector<L> ops, std::optional<SearchProfileConfig> profile = {}) {
    LogicalPlan p;
    p.operators = std::move(ops);
    p.search_profile = profile;
    return p;
  }

  EnginePtr engine_;
  FixedVectors vectors_;
};

TEST_F(PlannerTest, FiltersOrderedBySelectivity) {
  EXPECT_EQ(shape(plan({{L::Scan{"*"}}})), "Scan");
  // A plan without operators still gets a scan, over the default entity.
  EXPECT_EQ(shape(plan({}), {}), "Scan");
  // The description reads from the outermost operator inwards, so the smallest estimate, 0.02 for
  // b, stands next to the scan and 0.5 for a comes first.
  EXPECT_EQ(shape(plan({{L::Scan{"*"}}, filter("a"), filter("b"), filter("c")}),
                  {{"a", 0.5f}, {"b", 0.02f}, {"c", 0.3f}}),
            "Filter[a](Filter[c](Filter[b](Scan)))");
  // Equal estimates keep plan order (the first is innermost).
  EXPECT_EQ(shape(plan({filter("x"), filter("y")}), {{"x", 0.3f}, {"y", 0.3f}}),
            "Filter[y](Filter[x](Scan))");
}

TEST_F(PlannerTest, IdentityFiltersAreDroppedAndLogged) {
  log::CaptureSink sink;
  const auto old = log::level();
  // The elimination message is written at debug level, so the level is lowered for the build and
  // put back afterwards for the tests that follow.
  log::set_level(log::Level::debug);
  // The cut is at exactly 1: an estimate of 0.999 keeps its filter.
  EXPECT_EQ(shape(plan({filter("all"), filter("most")}), {{"all", 1.0f}, {"most", 0.999f}}),
            "Filter[most](Scan)");
  log::set_level(old);
  EXPECT_EQ(sink.messages("zuruver::planner", log::Level::debug),
            (std::vector<std::string>{"#CBO: eliminated identity filter on all"}));
}

TEST_F(PlannerTest, CombinedSelectivityChoosesTheSource) {
  const auto p = plan({filter("a"), filter("b"), vector_cond()});
  // 0.2 * 0.4 = 0.08 is below the threshold of 0.1, so the scan leads and the refinement goes on
  // top of the filters.
  EXPECT_EQ(shape(p, {{"a", 0.2f}, {"b", 0.4f}}), "VectorRefine(Filter[b](Filter[a](Scan)))");
  // 0.5 * 0.4 = 0.2 is above the threshold, so the index leads. The filters are still sorted,
  // which puts b with 0.4 inside a with 0.5.
  EXPECT_EQ(shape(p, {{"a", 0.5f}, {"b", 0.4f}}),
            "Filter[a](Filter[b](VectorRefine(VectorSearch)))");
  // No kept filter: the index leads whatever the estimates were.
  EXPECT_EQ(shape(p, {{"a", 1.0f}, {"b", 1.0f}}), "VectorRefine(VectorSearch)");
}

TEST_F(PlannerTest, ProfilesTrimTheSlots) {
  auto hybrid = SearchProfileConfig{SearchProfileMode::Hybrid, std::nullopt, 200};
  auto keyword = SearchProfileConfig{SearchProfileMode::Keyword, 5, std::nullopt};
  auto vector = SearchProfileConfig{SearchProfileMode::Vector, 5, std::nullopt};
  const std::vector<L> ops = {{L::Scan{"*"}}, vector_cond(), text("t")};
  // Under the hybrid profile the text filter lives in its own branch and is absent above the
  // fusion.
  EXPECT_EQ(shape(plan(ops, hybrid)), "RrfFusion(VectorRefine(VectorSearch), TextFilter[t](Scan))");
  EXPECT_EQ(shape(plan(ops, keyword)), "TextFilter[t](Scan)");
  EXPECT_EQ(shape(plan(ops, vector)), "VectorRefine(VectorSearch)");
  // Without a profile both conditions must hold, so the text filter is stacked on the vector rows
  // instead of being fused with them.
  EXPECT_EQ(shape(plan(ops)), "TextFilter[t](VectorRefine(VectorSearch))");
}

TEST_F(PlannerTest, VectorConditionWithoutSourceIsRefusedOnEveryRoute) {
  // Whatever the estimates (index-led or scan-led), the answer is the same refusal.
  for (float b : {0.4f, 0.01f}) {
    // The combined estimates are 0.5 * 0.4 = 0.2 and 0.5 * 0.01 = 0.005, one on each side of the
    // 0.1 threshold.
    auto t = build(plan({filter("a"), filter("b"), vector_cond()}), {{"a", 0.5f}, {"b", b}},
                   /*with_vectors=*/false);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ErrorKind::UnsupportedOperation);
    EXPECT_NE(t.error().to_string().find("field 'emb'"), std::string::npos)
        << t.error().to_string();
  }
  // A Keyword profile drops the condition: nothing to refuse.
  auto kw = build(plan({vector_cond()}, SearchProfileConfig{SearchProfileMode::Keyword, {}, {}}),
                  {}, false);
  EXPECT_TRUE(kw);
  // On a join the condition has nothing to act on, source or not.
  L join{L::Join{Box<LogicalPlan>(plan({{L::Scan{"a"}}})), Box<LogicalPlan>(plan({{L::Scan{"b"}}})),
                 "x", "y"}};
  // build() supplies a vector source by default, so this refusal comes from the join and not from
  // a missing source.
  auto j = build(plan({join, vector_cond()}));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind(), ErrorKind::UnsupportedOperation);
}

TEST_F(PlannerTest, TraversalIsRefused) {
  auto t = build(plan({{L::Scan{"*"}}, {L::Traverse{1, 2, "knows"}}}));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ErrorKind::UnsupportedOperation);
  EXPECT_NE(t.error().to_string().find("SIGUE"), std::string::npos);
}

TEST_F(PlannerTest, FixedStackingOrderAndJoins) {
  LogicalPlan sub = plan({{L::Scan{"s"}}});
  // The operators are listed roughly from the outside in, the reverse of how a query reads, to
  // show that the stacking order comes from the planner and not from the plan. In the description
  // the subquery filter names its input rows first and the subquery second.
  EXPECT_EQ(shape(plan({{L::Dedup{"d"}},
                        {L::Limit{3}},
                        {L::Project{{"a"}}},
                        {L::Sort{"a", false}},
                        text("t"),
                        {L::SubqueryFilter{"f", RelOp::Eq, Box<LogicalPlan>(sub)}},
                        filter("a")})),
            "Dedup(Limit(Project(Sort(TextFilter[t](SubqueryFilter(Filter[a](Scan), Scan))))))");
  L join{L::Join{Box<LogicalPlan>(plan({{L::Scan{"a"}}})), Box<LogicalPlan>(plan({{L::Scan{"b"}}})),
                 "x", "y"}};
  // The plan's own scan has no effect here, since the two join sides supply the rows.
  EXPECT_EQ(shape(plan({{L::Scan{"ignored"}}, join, filter("c"), text("t")})),
            "TextFilter[t](Filter[c](Join(Scan, Scan)))");
  // A failing sub-plan fails the whole plan.
  L bad_join{L::Join{Box<LogicalPlan>(plan({{L::Traverse{1, 1, "x"}}})),
                     Box<LogicalPlan>(plan({{L::Scan{"b"}}})), "x", "y"}};
  // The traversal is refused while the left side is compiled, and that error is returned for the
  // whole join.
  EXPECT_FALSE(build(plan({bad_join})));
}

// Plans run over stored nodes.
class PlannerRunTest : public PlannerTest {
 protected:
  // The base set-up must run first, because it creates the engine the nodes are inserted into.
  void SetUp() override {
    PlannerTest::SetUp();
    ASSERT_TRUE(engine_);
    // Node 4 matches both the text and the vector queries below but is an item, so it would show
    // up if a source ignored the entity. Node 2 is a user whose vector is far from (1, 0).
    const struct {
      NodeId id;
      const char* type;
      i64 age;
      const char* bio;
      std::vector<float> vec;
    } nodes[] = {{1, "user", 25, "likes a red apple", {1, 0}},
                 {2, "user", 35, "big apple fan", {0, 1}},
                 {3, "user", 45, "pears", {1, 0.1f}},
                 {4, "item", 50, "red apple", {1, 0}}};
    for (const auto& n : nodes) {
      ASSERT_TRUE(engine_->insert(stored(n.id,
                                         {{"type", V::make_string(n.type)},
                                          {"age", V::make_int(n.age)},
                                          {"bio", V::make_string(n.bio)}},
                                         n.vec)));
    }
  }
  // Parses, plans and drains one query and returns the ids in row order. A parse or planning
  // failure is recorded and gives an empty list.
  std::vector<NodeId> run(std::string_view text, bool with_vectors = true) {
    auto st = parse_doz(text);
    EXPECT_TRUE(st) << st.error().to_string();
    if (!st) return {};
    LogicalPlan p = std::holds_alternative<Query>(*st)
                        ? into_logical_plan(std::get<Query>(std::move(*st)))
                        : into_logical_plan(std::get<SelectStatement>(std::move(*st)));
    // The null estimator makes the planner rate filters by the engine's own statistics, unlike
    // build().
    auto t = optimize_and_compile(p, engine_, {nullptr, with_vectors ? &vectors_ : nullptr});
    EXPECT_TRUE(t) << t.error().to_string();
    return t ? ids(drain(**t)) : std::vector<NodeId>{};
  }
};

TEST_F(PlannerRunTest, ReadsThroughTheEngine) {
  // Users 2 and 3 are older than 30, and descending age puts 45 before 35.
  EXPECT_EQ(run("FROM user WHERE age > 30 FETCH age RANK BY age DESC"),
            (std::vector<NodeId>{3, 2}));
  // Node 2 contains "apple" but not "red", so it is left out.
  EXPECT_EQ(run("FROM user WHERE bio ~ \"red apple\" RANK BY age"), (std::vector<NodeId>{1}));
  // The subquery yields the age of the one item, 50. No user is exactly that old, while all three
  // are younger, as the next query shows.
  EXPECT_EQ(run("SELECT * FROM user WHERE age = (SELECT age FROM item)"), (std::vector<NodeId>{}));
  EXPECT_EQ(run("SELECT * FROM user WHERE age < (SELECT age FROM item)"),
            (std::vector<NodeId>{1, 2, 3}));
  // Two scans and two limits: the last of each counts.
  LogicalPlan p = plan({{L::Scan{"item"}}, {L::Scan{"user"}}, {L::Limit{5}}, {L::Limit{1}}});
  // With default options both pointers are null, which is enough for a plan without a vector
  // condition.
  auto t = optimize_and_compile(p, engine_);
  ASSERT_TRUE(t);
  auto rows = drain(**t);
  ASSERT_EQ(rows.size(), 1u);
  // The surviving row is a user, so the second scan replaced the one over items.
  EXPECT_EQ(rows[0].fields.at("type"), V::make_string("user"));
}

TEST_F(PlannerRunTest, VectorRoutesAgree) {
  vectors_.candidates = {1, 2, 3, 4};
  // Near (1, 0): nodes 1, 3 and 4; the users among them are 1 and 3. users among them: 1 and 3. The
  // age filter is estimated from the engine's statistics.
  EXPECT_EQ(run("FROM user WHERE emb ~ \"q\", min = 0.9 RANK BY age"), (std::vector<NodeId>{1, 3}));
  // With a single filter its estimate is the combined one: 0.01 leads to the scan and 0.9 to the
  // index. The plan has no Scan operator, so the filter on type is what keeps node 4 out.
  for (auto est : {std::map<std::string, float>{{"type", 0.01f}},
                   std::map<std::string, float>{{"type", 0.9f}}}) {
    auto t = build(plan({filter("type", RelOp::Eq, V::make_string("user")), vector_cond()}), est);
    ASSERT_TRUE(t);
    auto got = ids(drain(**t));
    // The two routes may deliver rows in different orders, so only the set of ids is compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<NodeId>{1, 3})) << (*t)->describe();
  }
}

TEST_F(PlannerRunTest, HybridProfileFusesVectorAndTextBranches) {
  // Candidates are listed best first, and this order sets the ranks of the vector branch: node 3
  // is first and node 1 second once nodes 2 and 4 are gone.
  vectors_.candidates = {3, 1, 2, 4};
  // Vector branch (users near (1, 0)): 3, 1. Text branch (users with "apple"): 1, 2. With k = 60:
  // 1 scores 1/62 + 1/61, 3 scores 1/61, 2 scores 1/62. Node 3 has no "apple": the text filter
  // is not applied again above the fusion.
  EXPECT_EQ(run("FROM user WHERE emb ~ \"q\", min = 0.9 AND bio ~ \"apple\" PROFILE hybrid"),
            (std::vector<NodeId>{1, 3, 2}));
  // The keyword profile drops the vector condition, so node 2 returns despite its distant vector
  // and node 3 disappears for lack of the word.
  EXPECT_EQ(run("FROM user WHERE emb ~ \"q\", min = 0.9 AND bio ~ \"apple\" PROFILE keyword"),
            (std::vector<NodeId>{1, 2}));
}

TEST(EngineSelectivity, FromValueCounts) {
  auto engine = memory_engine();
  ASSERT_TRUE(engine);
  for (NodeId id = 1; id <= 4; ++id) {
    // One node has k = 1 and three have k = 2, so the field has two distinct keys over a total of
    // 4.
    ASSERT_TRUE(engine->insert(stored(id, {{"k", V::make_int(id == 1 ? 1 : 2)}})));
  }
  EngineSelectivity est(engine);
  EXPECT_FLOAT_EQ(est.selectivity("k", RelOp::Eq, V::make_int(1)), 0.25f);
  EXPECT_FLOAT_EQ(est.selectivity("k", RelOp::Neq, V::make_int(1)), 0.75f);
  EXPECT_FLOAT_EQ(est.selectivity("k", RelOp::Gt, V::make_int(1)), 0.33f);
  // The value 9 was never counted, and with 2 distinct keys, far below the bound of 100, the key
  // list counts as complete. The estimate is therefore 0 and not one node in four.
  EXPECT_FLOAT_EQ(est.selectivity("k", RelOp::Eq, V::make_int(9)), 0.0f);
  // A field missing from the statistics gives 0 for Eq, 1 for Neq and 0.5 for other comparisons.
  EXPECT_FLOAT_EQ(est.selectivity("other", RelOp::Eq, V::make_int(1)), 0.0f);
  EXPECT_FLOAT_EQ(est.selectivity("other", RelOp::Neq, V::make_int(1)), 1.0f);
  EXPECT_FLOAT_EQ(est.selectivity("other", RelOp::Lt, V::make_int(1)), 0.5f);
}

}  // namespace
}  // namespace zuruver::query
