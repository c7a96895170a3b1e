/*
 * Turns a parsed read statement into a LogicalPlan and renders plans as debug text. Planning
 * consumes the statement: it moves names and values out of it into a flat operator list that
 * starts with a scan or a join and then adds filters, further steps and the projection in a fixed
 * order. Join sides and subqueries become complete plans nested in their operator, so both
 * planning and rendering recurse along that nesting.
 */
#include "query/plan.h"

#include <fmt/format.h>

#include <array>
#include <ostream>

namespace zuruver::query {
namespace {

// Each entry must sit at the index of its type in the LogicalOperator variant. An array with too
// few names still compiles and leaves empty ones at the end, and a variant that outgrows the array
// would index past it, so change both together.
constexpr std::array<std::string_view, 11> kOperatorNames = {
    "scan",          "traverse",       "filter_relational",
    "vector_search", "text_filter",    "project",
    "sort",          "limit",          "dedup",
    "join",          "subquery_filter"};

// Takes the condition by value and visits it as an rvalue, so the strings are moved and not
// copied. The last branch takes whatever the first two do not, so a new kind of condition needs
// its own branch before it.
LogicalOperator condition_operator(Condition c) {
  return std::visit(
      [](auto&& x) -> LogicalOperator {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Condition::Relational>) {
          return {LogicalOperator::FilterRelational{std::move(x.field), x.op, std::move(x.value)}};
        } else if constexpr (std::is_same_v<T, Condition::VectorSim>) {
          return {
              LogicalOperator::VectorSearch{std::move(x.field), std::move(x.query), x.min_score}};
        } else {
          return {LogicalOperator::TextFilter{std::move(x.field), std::move(x.query)}};
        }
      },
      std::move(c.v));
}

// An absent WHERE and an empty one both add nothing. The conditions are moved from, so the caller
// must not read them afterwards. Text order is kept: `a > 1 AND c ~ "t"` adds FilterRelational,
// then TextFilter.
void append_conditions(LogicalPlan& plan, std::optional<std::vector<Condition>>& where) {
  if (!where) return;
  for (Condition& c : *where) plan.operators.push_back(condition_operator(std::move(c)));
}

std::string quote_text(std::string_view s) { return fmt::format("\"{}\"", s); }

std::string list_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quote_text(v[i]);
  return out + "]";
}

// Calls debug_string for nested plans, which calls this function again for each of their
// operators. Doubled braces in the format strings print as single ones.
std::string operator_text(const LogicalOperator& op) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        using L = LogicalOperator;
        if constexpr (std::is_same_v<T, L::Scan>) {
          return fmt::format("Scan {{ entity: {} }}", quote_text(x.entity));
        } else if constexpr (std::is_same_v<T, L::Traverse>) {
          return fmt::format("Traverse {{ min_depth: {}, max_depth: {}, edge_label: {} }}",
                             x.min_depth, x.max_depth, quote_text(x.edge_label));
        } else if constexpr (std::is_same_v<T, L::FilterRelational>) {
          return fmt::format("FilterRelational {{ field: {}, op: {}, value: {} }}",
                             quote_text(x.field), rel_op_name(x.op), x.value.debug_string());
        } else if constexpr (std::is_same_v<T, L::VectorSearch>) {
          return fmt::format("VectorSearch {{ field: {}, query_vec: {}, min_score: {} }}",
                             quote_text(x.field), quote_text(x.query_vec), x.min_score);
        } else if constexpr (std::is_same_v<T, L::TextFilter>) {
          return fmt::format("TextFilter {{ field: {}, query: {} }}", quote_text(x.field),
                             quote_text(x.query));
        } else if constexpr (std::is_same_v<T, L::Project>) {
          return fmt::format("Project {{ fields: {} }}", list_text(x.fields));
        } else if constexpr (std::is_same_v<T, L::Sort>) {
          return fmt::format("Sort {{ field: {}, desc: {} }}", quote_text(x.field), x.desc);
        } else if constexpr (std::is_same_v<T, L::Limit>) {
          return fmt::format("Limit {{ top_k: {} }}", x.top_k);
        } else if constexpr (std::is_same_v<T, L::Dedup>) {
          return fmt::format("Dedup {{ field: {} }}", quote_text(x.field));
        } else if constexpr (std::is_same_v<T, L::Join>) {
          return fmt::format(
              "Join {{ left_plan: {}, right_plan: {}, left_field: {}, right_field: {} }}",
              debug_string(*x.left_plan), debug_string(*x.right_plan), quote_text(x.left_field),
              quote_text(x.right_field));
        } else {
          return fmt::format("SubqueryFilter {{ field: {}, op: {}, subquery_plan: {} }}",
                             quote_text(x.field), rel_op_name(x.op),
                             debug_string(*x.subquery_plan));
        }
      },
      op.v);
}

// Prints the value without quotes, as in Some(60), so it suits numbers; the role below is quoted
// separately for that reason.
template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string_view operator_name(const LogicalOperator& op) { return kOperatorNames[op.v.index()]; }

// `FROM users WHERE a = 1 FETCH name` becomes Scan, FilterRelational, Project. The plan has no
// member for the target alias or as_of_ms, so a caller that needs them must read them before it
// moves the query in.
LogicalPlan into_logical_plan(Query query) {
  LogicalPlan plan;
  plan.operators.push_back({LogicalOperator::Scan{std::move(query.from_entity)}});
  append_conditions(plan, query.where_clause);
  if (query.traversal) {
    plan.operators.push_back(
        {LogicalOperator::Traverse{query.traversal->min_depth, query.traversal->max_depth,
                                   std::move(query.traversal->edge_label)}});
  }
  // The sort goes in ahead of the projection, so in `FETCH title RANK BY year` the step that needs
  // year precedes the one that lists only title.
  if (query.rank_by) {
    plan.operators.push_back(
        {LogicalOperator::Sort{std::move(query.rank_by->field), query.rank_by->desc}});
  }
  if (query.fetch) plan.operators.push_back({LogicalOperator::Project{std::move(*query.fetch)}});
  // An unset temperature becomes 0, so the plan cannot tell it from an explicit 0.
  plan.temperature = query.temperature.value_or(0.0f);
  plan.enforce_role = std::move(query.owner_role);
  plan.search_profile = std::move(query.search_profile);
  return plan;
}

// Reads the clause through a const reference and copies its strings. Only the operators are filled
// in; the plan-wide settings keep their defaults. `a JOIN b JOIN c` gives a Join whose left plan
// is itself a Join of two scans, so the recursion is as deep as the chain of joins.
LogicalPlan from_clause_to_plain_plan(const FromClause& from) {
  LogicalPlan plan;
  if (const auto* single = std::get_if<FromClause::Single>(&from.v)) {
    plan.operators.push_back({LogicalOperator::Scan{single->entity}});
  } else {
    const auto& j = std::get<FromClause::Join>(from.v);
    // The right side is a bare single entity, so it is wrapped in a FromClause to be planned by
    // this same function.
    FromClause right{j.right};
    plan.operators.push_back({LogicalOperator::Join{
        Box<LogicalPlan>(from_clause_to_plain_plan(*j.left)),
        Box<LogicalPlan>(from_clause_to_plain_plan(right)), j.left_field, j.right_field}});
  }
  return plan;
}

// The role and search profile stay unset here; only a graph query fills them.
LogicalPlan into_logical_plan(SelectStatement select) {
  LogicalPlan plan;
  if (auto* single = std::get_if<FromClause::Single>(&select.from.v)) {
    plan.operators.push_back({LogicalOperator::Scan{std::move(single->entity)}});
  } else {
    // The statement's own FROM clause plans exactly like a join side.
    plan.operators = from_clause_to_plain_plan(select.from).operators;
  }
  append_conditions(plan, select.where_clause);
  // Subquery filters follow all plain conditions, even those written after them in the text. Each
  // subquery is moved out of its box and planned in full, so its own temperature stays in the
  // nested plan.
  for (SubqueryCondition& sc : select.subquery_conditions) {
    plan.operators.push_back({LogicalOperator::SubqueryFilter{
        std::move(sc.field), sc.op, Box<LogicalPlan>(into_logical_plan(std::move(*sc.subquery)))}});
  }
  // An empty list stands for `SELECT *`, so no Project is added and no field is dropped.
  if (!select.projections.empty()) {
    plan.operators.push_back({LogicalOperator::Project{std::move(select.projections)}});
  }
  plan.temperature = select.temperature.value_or(0.0f);
  return plan;
}

// Prints literal values and query texts in full, unlike the default rendering of a statement.
std::string debug_string(const LogicalPlan& plan) {
  std::string ops = "[";
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    ops += (i ? ", " : "") + operator_text(plan.operators[i]);
  }
  ops += "]";
  std::string profile = "None";
  if (plan.search_profile) {
    profile = fmt::format("Some(SearchProfileConfig {{ mode: {}, rrf_k: {}, candidate_k: {} }})",
                          search_profile_mode_name(plan.search_profile->mode),
                          optional_text(plan.search_profile->rrf_k),
                          optional_text(plan.search_profile->candidate_k));
  }
  std::string role = plan.enforce_role ? fmt::format("Some({})", quote_text(*plan.enforce_role))
                                       : std::string("None");
  return fmt::format(
      "LogicalPlan {{ operators: {}, temperature: {}, enforce_role: {}, search_profile: {} }}", ops,
      plan.temperature, role, profile);
}

// GoogleTest finds this overload through the argument's namespace and uses it to print plans in
// failed comparisons.
void PrintTo(const LogicalPlan& plan, std::ostream* os) { *os << debug_string(plan); }

}  // namespace zuruver::query
