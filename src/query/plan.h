// The logical plan of a DOZ read: the steps a statement asks for, in statement order, plus the
// plan-wide settings the executor applies. The planner decides how to run it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/field_value.h"
#include "core/types.h"
#include "query/ast.h"

namespace zuruver::query {

struct LogicalPlan;

struct LogicalOperator {
  struct Scan {
    std::string entity;
    bool operator==(const Scan&) const = default;
  };
  struct Traverse {
    u32 min_depth = 0;
    u32 max_depth = 0;
    std::string edge_label;
    bool operator==(const Traverse&) const = default;
  };
  struct FilterRelational {
    std::string field;
    RelOp op = RelOp::Eq;
    Value value;
    bool operator==(const FilterRelational&) const = default;
  };
  struct VectorSearch {
    std::string field;
    std::string query_vec;  // the condition's query text as written
    float min_score = 0.0f;
    bool operator==(const VectorSearch&) const = default;
  };
  struct TextFilter {
    std::string field;
    std::string query;
    bool operator==(const TextFilter&) const = default;
  };
  struct Project {
    std::vector<std::string> fields;
    bool operator==(const Project&) const = default;
  };
  struct Sort {
    std::string field;
    bool desc = false;
    bool operator==(const Sort&) const = default;
  };
  struct Limit {
    u64 top_k = 0;
    bool operator==(const Limit&) const = default;
  };
  struct Dedup {
    std::string field;
    bool operator==(const Dedup&) const = default;
  };
  struct Join {
    Box<LogicalPlan> left_plan;
    Box<LogicalPlan> right_plan;
    std::string left_field;
    std::string right_field;
    bool operator==(const Join&) const = default;
  };
  struct SubqueryFilter {
    std::string field;
    RelOp op = RelOp::Eq;
    Box<LogicalPlan> subquery_plan;
    bool operator==(const SubqueryFilter&) const = default;
  };

  // The alternative's position is the tag that indexes the operator-name table: keep the order.
  std::variant<Scan, Traverse, FilterRelational, VectorSearch, TextFilter, Project, Sort, Limit,
               Dedup, Join, SubqueryFilter>
      v;
  bool operator==(const LogicalOperator&) const = default;
};

// "scan", "traverse", ... by tag.
std::string_view operator_name(const LogicalOperator& op);

struct LogicalPlan {
  std::vector<LogicalOperator> operators;
  float temperature = 0.0f;
  std::optional<std::string> enforce_role;
  std::optional<SearchProfileConfig> search_profile;
  bool operator==(const LogicalPlan&) const = default;
};

// Filters come before the traversal and the sort before the projection, whatever order the
// clauses had in the text. Never fail.
LogicalPlan into_logical_plan(Query query);
LogicalPlan into_logical_plan(SelectStatement select);
// One FROM clause alone (a join's side): a scan, or a join of its planned sides.
LogicalPlan from_clause_to_plain_plan(const FromClause& from);

// Structural debug text: type, variant and field names, values in full.
std::string debug_string(const LogicalPlan& plan);
void PrintTo(const LogicalPlan& plan, std::ostream* os);

}  // namespace zuruver::query
