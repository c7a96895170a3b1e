/*
 * Renders statements, queries and conditions as one-line debug text, either in full or with
 * literal contents withheld. The debug_string and PrintTo functions set up a Renderer, whose
 * methods append to its single string out in reading order, so the order of calls is the order of
 * the text. Withholding is decided in text, value and floats alone; name, id and num print the
 * same in both modes. A new field is therefore protected or exposed by which of these helpers it
 * is sent through.
 */
#include "query/ast.h"

#include <fmt/format.h>

#include "core/error.h"

namespace zuruver::query {

std::string_view rel_op_name(RelOp op) {
  switch (op) {
    case RelOp::Eq:
      return "Eq";
    case RelOp::Neq:
      return "Neq";
    case RelOp::Gt:
      return "Gt";
    case RelOp::Lt:
      return "Lt";
    case RelOp::Gte:
      return "Gte";
    case RelOp::Lte:
      return "Lte";
  }
  // Reached only for a value outside the enumerators.
  return "Eq";
}

std::string_view statement_kind_name(StatementKind kind) {
  switch (kind) {
    case StatementKind::Query:
      return "Query";
    case StatementKind::Select:
      return "Select";
    case StatementKind::Insert:
      return "Insert";
    case StatementKind::Update:
      return "Update";
    case StatementKind::Delete:
      return "Delete";
    case StatementKind::Relate:
      return "Relate";
    case StatementKind::InsertMessage:
      return "InsertMessage";
  }
  return "Query";
}

namespace {

// Builds the rendering into one string; `full` decides whether literal contents are shown.
class Renderer {
 public:
  // Any mode other than kFull withholds literals, so a mode added later starts out on the
  // withholding side.
  explicit Renderer(Render mode) : full_(mode == Render::kFull) {}
  std::string out;

  // An identifier the statement's author chose (entity, field, alias): always shown.
  void name(std::string_view s) { out += debug_quote(s); }
  // Text taken from a string literal: shown only in the full form.
  void text(std::string_view s) {
    if (full_) {
      out += debug_quote(s);
    } else {
      // Only the length is kept: "hello" becomes <5 bytes>. It counts bytes, not characters, so
      // non-ASCII UTF-8 text gives a larger number than its character count.
      out += fmt::format("<{} bytes>", s.size());
    }
  }
  void id(NodeId v) { out += node_id_to_string(v); }
  // Floats are widened to double before they get here, so the digits are those of the double: 0.1f
  // prints as 0.10000000149011612.
  void num(double v) { out += fmt::format("{}", v); }
  void num(u64 v) { out += std::to_string(v); }

  // In the withholding form a string shows its length and anything else just its kind, so numbers
  // inside values are hidden too, unlike those sent through num.
  void value(const Value& v) {
    if (full_) {
      out += v.debug_string();
      return;
    }
    if (const auto* s = v.as_string()) {
      out += fmt::format("String(len {})", s->size());
    } else {
      out += value_kind_name(v.kind());
    }
  }

  void floats(const std::vector<float>& v) {
    if (!full_) {
      out += fmt::format("<{} floats>", v.size());
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      num(static_cast<double>(v[i]));
    }
    out += ']';
  }

  // Calls f only when a value is present, so callbacks may use their argument without a check. The
  // Some and None wrapping keeps an absent value distinct from an empty one.
  template <class T, class F>
  void opt(const std::optional<T>& o, F&& f) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    f(*o);
    out += ')';
  }

  template <class T, class F>
  void list(const std::vector<T>& v, F&& f) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      f(v[i]);
    }
    out += ']';
  }

  // Keys are shown in both modes, since they are field names; only the values go through the
  // withholding. Entries come out in the map's own iteration order.
  void fields(const FieldMap& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      name(k);
      out += ": ";
      value(v);
    }
    out += '}';
  }

  // The last branch takes whatever is neither Relational nor VectorSim. A new alternative that
  // also has field and query would compile and be labelled TextMatch, so give it a branch of its
  // own.
  void condition(const Condition& c) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Condition::Relational>) {
            out += "Relational(";
            name(x.field);
            out += fmt::format(", {}, ", rel_op_name(x.op));
            value(x.value);
          } else if constexpr (std::is_same_v<T, Condition::VectorSim>) {
            out += "VectorSim(";
            name(x.field);
            out += ", ";
            text(x.query);
            out += ", ";
            num(static_cast<double>(x.min_score));
          } else {
            out += "TextMatch(";
            name(x.field);
            out += ", ";
            text(x.query);
          }
          // Closes the parenthesis that each branch above opened.
          out += ')';
        },
        c.v);
  }

  // A missing clause gives None, while a present but empty list gives Some([]).
  void conditions(const std::optional<std::vector<Condition>>& w) {
    opt(w, [&](const auto& v) { list(v, [&](const Condition& c) { condition(c); }); });
  }

  void query(const Query& q) {
    out += "Query { from_entity: ";
    name(q.from_entity);
    out += ", traversal: ";
    opt(q.traversal, [&](const Traversal& t) {
      out += fmt::format("Traversal {{ min_depth: {}, max_depth: {}, edge_label: ", t.min_depth,
                         t.max_depth);
      // Edge labels are treated as literal text and withheld, while the target type and alias
      // beside them are names and stay visible.
      text(t.edge_label);
      out += ", target_type: ";
      opt(t.target_type, [&](const std::string& s) { name(s); });
      out += ", alias: ";
      opt(t.alias, [&](const std::string& s) { name(s); });
      out += " }";
    });
    out += ", target_alias: ";
    name(q.target_alias);
    out += ", where_clause: ";
    conditions(q.where_clause);
    out += ", fetch: ";
    opt(q.fetch, [&](const auto& v) { list(v, [&](const std::string& s) { name(s); }); });
    out += ", rank_by: ";
    opt(q.rank_by, [&](const RankBy& r) {
      out += "RankBy { field: ";
      name(r.field);
      out += fmt::format(", desc: {} }}", r.desc);
    });
    out += ", temperature: ";
    opt(q.temperature, [&](float t) { num(static_cast<double>(t)); });
    out += ", owner_role: ";
    opt(q.owner_role, [&](const std::string& s) { text(s); });
    out += ", search_profile: ";
    opt(q.search_profile, [&](const SearchProfileConfig& p) {
      out +=
          fmt::format("SearchProfileConfig {{ mode: {}, rrf_k: ", search_profile_mode_name(p.mode));
      opt(p.rrf_k, [&](u64 v) { num(v); });
      out += ", candidate_k: ";
      opt(p.candidate_k, [&](u64 v) { num(v); });
      out += " }";
    });
    out += ", as_of_ms: ";
    opt(q.as_of_ms, [&](u64 v) { num(v); });
    out += " }";
  }

  void single(const FromClause::Single& s) {
    out += "Single { entity: ";
    name(s.entity);
    out += ", alias: ";
    name(s.alias);
    out += " }";
  }

  // Joins nest to the left only; render them with a loop so a long join chain needs no deep
  // recursion.
  void from(const FromClause& f) {
    // Holds the joins from the outermost to the innermost. For (a join b) join c it is [join with
    // c, join with b], and cur ends on a.
    std::vector<const FromClause::Join*> chain;
    const FromClause* cur = &f;
    while (const auto* j = std::get_if<FromClause::Join>(&cur->v)) {
      chain.push_back(j);
      cur = &*j->left;
    }
    // Every join opens before its left side is printed, so all the openings come first, one for
    // each join in the chain.
    for (std::size_t i = 0; i < chain.size(); ++i) out += "Join { left: ";
    // The loop stopped because cur is not a Join; std::get would throw if it held anything but a
    // Single.
    single(std::get<FromClause::Single>(cur->v));
    // Walks backwards because the innermost join must close first: in the example b is printed as
    // a right side before c.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      out += ", right: ";
      single((*it)->right);
      out += ", left_field: ";
      name((*it)->left_field);
      out += ", right_field: ";
      name((*it)->right_field);
      out += " }";
    }
  }

  void select(const SelectStatement& s) {
    out += "SelectStatement { projections: ";
    list(s.projections, [&](const std::string& p) { name(p); });
    out += ", from: ";
    from(s.from);
    out += ", where_clause: ";
    conditions(s.where_clause);
    out += ", subquery_conditions: ";
    list(s.subquery_conditions, [&](const SubqueryCondition& c) {
      out += "SubqueryCondition { field: ";
      name(c.field);
      out += fmt::format(", op: {}, subquery: ", rel_op_name(c.op));
      // Recurses once per nesting level of subqueries, so unlike joins their depth does use the
      // stack. The same Renderer is used, so the mode carries into the subquery. The pointer must
      // not be null.
      select(*c.subquery);
      out += " }";
    });
    out += ", temperature: ";
    opt(s.temperature, [&](float t) { num(static_cast<double>(t)); });
    out += ", as_of_ms: ";
    opt(s.as_of_ms, [&](u64 v) { num(v); });
    out += " }";
  }

  void statement(const InsertStatement& s) {
    out += "InsertStatement { node_id: ";
    id(s.node_id);
    out += ", node_type: ";
    name(s.node_type);
    out += ", fields: ";
    fields(s.fields);
    out += ", vector: ";
    opt(s.vector, [&](const auto& v) { floats(v); });
    out += " }";
  }
  void statement(const UpdateStatement& s) {
    out += "UpdateStatement { node_id: ";
    id(s.node_id);
    out += ", fields: ";
    fields(s.fields);
    out += ", vector: ";
    opt(s.vector, [&](const auto& v) { floats(v); });
    out += " }";
  }
  void statement(const DeleteStatement& s) {
    out += "DeleteStatement { node_id: ";
    id(s.node_id);
    out += " }";
  }
  void statement(const RelateStatement& s) {
    out += "RelateStatement { source_id: ";
    id(s.source_id);
    out += ", target_id: ";
    id(s.target_id);
    out += ", label: ";
    // Withheld like the edge label of a traversal, whereas the weight is shown in both modes.
    text(s.label);
    out += ", weight: ";
    opt(s.weight, [&](float w) { num(static_cast<double>(w)); });
    out += " }";
  }
  void statement(const InsertMessageStatement& s) {
    out += "InsertMessageStatement { msg_role: ";
    name(s.msg_role);  // one of three fixed words
    out += ", content: ";
    text(s.content);
    out += ", thread_id: ";
    id(s.thread_id);
    out += " }";
  }
  // These two forward to the named methods so that the visit in debug_string finds a statement
  // overload for every alternative; a new statement type needs one as well.
  void statement(const Query& q) { query(q); }
  void statement(const SelectStatement& s) { select(s); }

 private:
  bool full_;
};

// Renders one concrete statement type without the kind prefix that debug_string puts around a
// Statement.
template <class T>
std::string render(const T& v, Render mode) {
  Renderer r(mode);
  r.statement(v);
  // The move is needed because out is a member, which a plain return would copy.
  return std::move(r.out);
}

}  // namespace

std::string debug_string(const Statement& s, Render mode) {
  Renderer r(mode);
  // The kind wraps the body, giving for example Delete(DeleteStatement { node_id: ... }).
  r.out += statement_kind_name(statement_kind(s));
  r.out += '(';
  std::visit([&](const auto& x) { r.statement(x); }, s);
  r.out += ')';
  return std::move(r.out);
}

std::string debug_string(const Query& q, Render mode) { return render(q, mode); }
std::string debug_string(const SelectStatement& s, Render mode) { return render(s, mode); }
// Sets up its own Renderer because render calls statement, which has no overload for a Condition.
std::string debug_string(const Condition& c, Render mode) {
  Renderer r(mode);
  r.condition(c);
  return std::move(r.out);
}

// GoogleTest finds these overloads by argument type when it prints a value in a failed check. They
// use the full form, so literal contents appear in test output.
void PrintTo(const Query& q, std::ostream* os) { *os << render(q, Render::kFull); }
void PrintTo(const SelectStatement& s, std::ostream* os) { *os << render(s, Render::kFull); }
void PrintTo(const Condition& c, std::ostream* os) { *os << debug_string(c, Render::kFull); }
void PrintTo(const InsertStatement& s, std::ostream* os) { *os << render(s, Render::kFull); }
void PrintTo(const UpdateStatement& s, std::ostream* os) { *os << render(s, Render::kFull); }
void PrintTo(const DeleteStatement& s, std::ostream* os) { *os << render(s, Render::kFull); }
void PrintTo(const RelateStatement& s, std::ostream* os) { *os << render(s, Render::kFull); }
void PrintTo(const InsertMessageStatement& s, std::ostream* os) { *os << render(s, Render::kFull); }

}  // namespace zuruver::query
