// The DOZ statement tree: what the parser builds and the planner and the write path consume.
// Trees are plain values that own all of their parts (no back references); copies are deep.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/field_value.h"
#include "core/types.h"
#include "core/vector.h"

namespace zuruver::query {

// Relational operator of conditions and filters; stored as one byte.
enum class RelOp : u8 { Eq = 0, Neq = 1, Gt = 2, Lt = 3, Gte = 4, Lte = 5 };
std::string_view rel_op_name(RelOp op);

// An owning pointer with value semantics: copies are deep and equality compares the pointees.
// Recursive members (a join's left side, a subquery) use it so that trees stay plain values.
template <class T>
class Box {
 public:
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;  // never null, except in a moved-from Box
};

// The search profile of a graph query's PROFILE clause. The option numbers are read as unsigned
// 32-bit and held widened.
struct SearchProfileConfig {
  SearchProfileMode mode = SearchProfileMode::Hybrid;
  std::optional<u64> rrf_k;
  std::optional<u64> candidate_k;
  bool operator==(const SearchProfileConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Read statements

// "SIGUE min..max "label" [TYPE t] [AS alias]". The depths are kept as written (min may exceed
// max).
struct Traversal {
  u32 min_depth = 0;
  u32 max_depth = 0;
  std::string edge_label;
  std::optional<std::string> target_type;
  std::optional<std::string> alias;
  bool operator==(const Traversal&) const = default;
};

struct RankBy {
  std::string field;
  bool desc = false;
  bool operator==(const RankBy&) const = default;
};

struct Condition {
  struct Relational {
    std::string field;
    RelOp op = RelOp::Eq;
    Value value;
    bool operator==(const Relational&) const = default;
  };
  struct VectorSim {
    std::string field;
    std::string query;
    float min_score = 0.0f;
    bool operator==(const VectorSim&) const = default;
  };
  struct TextMatch {
    std::string field;
    std::string query;
    bool operator==(const TextMatch&) const = default;
  };
  std::variant<Relational, VectorSim, TextMatch> v;
  bool operator==(const Condition&) const = default;
};

// The graph query: FROM (or MATCH) an entity, with optional clauses in a fixed order.
struct Query {
  std::string from_entity;
  std::optional<Traversal> traversal;
  std::string target_alias = "target";
  std::optional<std::vector<Condition>> where_clause;
  std::optional<std::vector<std::string>> fetch;
  std::optional<RankBy> rank_by;
  std::optional<float> temperature;
  std::optional<std::string> owner_role;
  std::optional<SearchProfileConfig> search_profile;
  std::optional<u64> as_of_ms;
  bool operator==(const Query&) const = default;
};

// One entity of a FROM clause (declared outside FromClause so that it is default-constructible
// where the variant needs it).
struct FromSingle {
  std::string entity;
  std::string alias = "target";
  bool operator==(const FromSingle&) const = default;
};

struct FromClause {
  using Single = FromSingle;
  // Joins nest to the left: the first JOIN of the text is the innermost.
  struct Join {
    Box<FromClause> left;
    Single right;
    std::string left_field;
    std::string right_field;
    bool operator==(const Join&) const = default;
  };
  std::variant<Single, Join> v;
  bool operator==(const FromClause&) const = default;
};

struct SelectStatement;

// "field op (SELECT ...)": a comparison with a scalar subquery; the subquery never has AS OF.
struct SubqueryCondition {
  std::string field;
  RelOp op = RelOp::Eq;
  Box<SelectStatement> subquery;
  bool operator==(const SubqueryCondition&) const = default;
};

struct SelectStatement {
  std::vector<std::string> projections;  // empty for "*"
  FromClause from;
  // Present (maybe empty) exactly when the text has a WHERE clause.
  std::optional<std::vector<Condition>> where_clause;
  std::vector<SubqueryCondition> subquery_conditions;
  std::optional<float> temperature;
  std::optional<u64> as_of_ms;
  bool operator==(const SelectStatement&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Write statements. The parser fills in no defaults: an absent vector or weight stays absent.

struct InsertStatement {
  NodeId node_id = 0;
  std::string node_type;
  FieldMap fields;  // last occurrence of a name wins
  std::optional<std::vector<float>> vector;
  bool operator==(const InsertStatement&) const = default;
};

struct UpdateStatement {
  NodeId node_id = 0;
  FieldMap fields;
  std::optional<std::vector<float>> vector;
  bool operator==(const UpdateStatement&) const = default;
};

struct DeleteStatement {
  NodeId node_id = 0;
  bool operator==(const DeleteStatement&) const = default;
};

struct RelateStatement {
  NodeId source_id = 0;
  NodeId target_id = 0;
  std::string label;
  std::optional<float> weight;
  bool operator==(const RelateStatement&) const = default;
};

struct InsertMessageStatement {
  std::string msg_role;  // "system", "user" or "assistant"
  std::string content;
  NodeId thread_id = 0;
  bool operator==(const InsertMessageStatement&) const = default;
};

// One parsed statement; the variant index is the statement kind number.
using Statement = std::variant<Query, SelectStatement, InsertStatement, UpdateStatement,
                               DeleteStatement, RelateStatement, InsertMessageStatement>;

enum class StatementKind : u8 {
  Query = 0,
  Select = 1,
  Insert = 2,
  Update = 3,
  Delete = 4,
  Relate = 5,
  InsertMessage = 6,
};
inline StatementKind statement_kind(const Statement& s) {
  return static_cast<StatementKind>(s.index());
}
std::string_view statement_kind_name(StatementKind kind);

// ---------------------------------------------------------------------------------------------
// Debug rendering: the kind name with the held value in parentheses, records as
// `Type { field: value, ... }`, absent optionals as None, present ones as Some(...).
//
// The default form is the one for logs: it shows the statement's shape, identifiers (entities,
// fields, aliases, types), node ids and numeric options, but never what a record holds: every
// string literal (message content, labels, query texts, roles) appears as its byte length,
// `<5 bytes>`; a field or condition value as its variant, with the length for a string,
// `String(len 5)`, `Int`; a vector as its dimension, `<3 floats>`. Tests use the full form,
// which quotes every text and prints every value.
enum class Render : u8 { kLog, kFull };
std::string debug_string(const Statement& s, Render mode = Render::kLog);
std::string debug_string(const Query& q, Render mode = Render::kLog);
std::string debug_string(const SelectStatement& s, Render mode = Render::kLog);
std::string debug_string(const Condition& c, Render mode = Render::kLog);

// gtest printing (full form).
void PrintTo(const Query& q, std::ostream* os);
void PrintTo(const SelectStatement& s, std::ostream* os);
void PrintTo(const Condition& c, std::ostream* os);
void PrintTo(const InsertStatement& s, std::ostream* os);
void PrintTo(const UpdateStatement& s, std::ostream* os);
void PrintTo(const DeleteStatement& s, std::ostream* os);
void PrintTo(const RelateStatement& s, std::ostream* os);
void PrintTo(const InsertMessageStatement& s, std::ostream* os);

}  // namespace zuruver::query
