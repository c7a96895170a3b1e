/*
 * Turns the text of one statement into its tree by recursive descent. The unread text travels as a
 * view: a production takes `in`, moves `s` past what it matched and returns it with the value, so
 * going back means only continuing from the older view. ZR_TRY hands a problem out of the
 * enclosing function or lambda, and opt, the list helpers and the chains of alternatives decide by
 * severity whether parsing goes on. parse_doz drives this through parse_statement, then
 * to_doz_parse_error works out line and column from the view in the error, so productions must
 * pass on views into the caller's text, not into copies.
 */
#include "query/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace zuruver::query {

namespace {

// An optional part: its value when it matched, none on an Error (the caller keeps its input),
// the Failure itself otherwise.
template <class T>
std::expected<std::optional<T>, ParseError> opt(std::expected<T, ParseError> r) {
  if (r) return std::optional<T>(std::move(*r));
  // Only an Error counts as absence. Other severities go on to the next line, so a Failure deep
  // inside an optional clause, such as too many nested subqueries in a WHERE, still ends the
  // parse.
  if (r.error().severity == Severity::Error) return std::optional<T>();
  return std::unexpected(r.error());
}

bool is_error(const ParseError& e) { return e.severity == Severity::Error; }

// List of one or more elements with a separator. An Error on a separator, or on the element
// after it, ends the list before that separator; a Failure is the result.
template <class T, class Elem, class Sep>
PResult<std::vector<T>> list1(std::string_view in, Elem elem, Sep sep) {
  auto first = ZR_TRY(elem(in));
  std::vector<T> out;
  out.push_back(std::move(first.value));
  std::string_view s = first.rest;
  // `s` moves only once a separator and the element behind it have both matched. For identifiers
  // in "a, b," the last comma matches but no element follows, so the result is {a, b} and that
  // comma is still unread for the caller to judge.
  for (;;) {
    auto sp = sep(s);
    if (!sp) {
      if (is_error(sp.error())) break;
      return std::unexpected(sp.error());
    }
    auto e = elem(*sp);
    if (!e) {
      if (is_error(e.error())) break;
      return std::unexpected(e.error());
    }
    out.push_back(std::move(e->value));
    s = e->rest;
  }
  return Parsed<std::vector<T>>{s, std::move(out)};
}

// As list1, but an Error on the first element gives an empty list at the start.
template <class T, class Elem, class Sep>
PResult<std::vector<T>> list0(std::string_view in, Elem elem, Sep sep) {
  auto r = list1<T>(in, elem, sep);
  // The rest is `in` itself, not the error position, so the caller can go on with its closing
  // symbol, as insert_node does for "{}".
  if (!r && is_error(r.error())) return Parsed<std::vector<T>>{in, {}};
  return r;
}

// The lambda keeps a view of `word`, so the characters must outlive the returned recognizer; a
// string literal does.
auto kw(std::string_view word) {
  return [word](std::string_view in) { return keyword(in, word); };
}
auto sym(char c) {
  return [c](std::string_view in) { return symbol(in, c); };
}

// Declared ahead because where_item_at and select_at call each other. `depth` is the number of
// subqueries around this statement, 0 for the outermost.
PResult<SelectStatement> select_at(std::string_view in, int depth);

// The vector clause: VECTOR [f, f, ...]; an Error anywhere makes it absent.
PResult<std::vector<float>> vector_clause(std::string_view in) {
  auto s = ZR_TRY(keyword(in, "VECTOR"));
  s = ZR_TRY(symbol(s, '['));
  // With list1 an empty "VECTOR []" is an Error, so a clause that matched has at least one
  // element.
  auto v = ZR_TRY(list1<float>(s, float_literal, sym(',')));
  s = ZR_TRY(symbol(v.rest, ']'));
  return Parsed<std::vector<float>>{s, std::move(v.value)};
}

// name <sep> value
PResult<std::pair<std::string, Value>> field_pair(std::string_view in, char sep) {
  auto name = ZR_TRY(identifier(in));
  auto s = ZR_TRY(symbol(name.rest, sep));
  auto value = ZR_TRY(value_literal(s));
  return Parsed<std::pair<std::string, Value>>{value.rest,
                                               {std::move(name.value), std::move(value.value)}};
}

// Later pairs with the same name replace earlier ones.
FieldMap to_field_map(std::vector<std::pair<std::string, Value>> pairs) {
  FieldMap m;
  // insert_or_assign is what makes the last pair win: {a: 1, a: 2} gives a = 2, where emplace
  // would keep 1.
  for (auto& [k, v] : pairs) m.insert_or_assign(std::move(k), std::move(v));
  return m;
}

PResult<Traversal> traversal(std::string_view in) {
  Traversal t;
  auto s = ZR_TRY(keyword(in, "SIGUE"));
  auto lo = ZR_TRY(depth_number(s));
  s = ZR_TRY(keyword(lo.rest, ".."));
  auto hi = ZR_TRY(depth_number(s));
  // The range and the label are required, so an Error up to here drops the whole clause in
  // parse_query; from here on the parts are optional.
  auto label = ZR_TRY(string_literal(hi.rest));
  t.min_depth = lo.value;
  t.max_depth = hi.value;
  t.edge_label = std::move(label.value);
  s = label.rest;
  // The lambda is called on the spot so that ZR_TRY inside it leaves the lambda and not traversal.
  // A TYPE without a name then reaches opt as an Error, and `s` still stands before TYPE.
  auto type = ZR_TRY(opt([&]() -> PResult<std::string> {
    auto a = ZR_TRY(keyword(s, "TYPE"));
    return identifier(a);
  }()));
  if (type) {
    t.target_type = std::move(type->value);
    s = type->rest;
  }
  // When alias_identifier refuses the word after AS, `s` stays before AS, which lets
  // parse_as_of_clause read an "AS OF 100" that follows the traversal.
  auto alias = ZR_TRY(opt([&]() -> PResult<std::string> {
    auto a = ZR_TRY(keyword(s, "AS"));
    return alias_identifier(a);
  }()));
  if (alias) {
    t.alias = std::move(alias->value);
    s = alias->rest;
  }
  return Parsed<Traversal>{s, std::move(t)};
}

// WHERE item AND item ...; absent (none) when "WHERE" or the first item gives an Error.
template <class T, class Item>
std::expected<std::optional<Parsed<std::vector<T>>>, ParseError> where_clause(std::string_view in,
                                                                              Item item) {
  return opt([&]() -> PResult<std::vector<T>> {
    auto s = ZR_TRY(keyword(in, "WHERE"));
    // Once one item has matched, a bad later one only shortens the list: "WHERE a = 1 AND" keeps a
    // = 1 and leaves the AND unread.
    return list1<T>(s, item, kw("AND"));
  }());
}

// WITH TEMPERATURE float
PResult<float> temperature_clause(std::string_view in) {
  auto s = ZR_TRY(keyword(in, "WITH"));
  s = ZR_TRY(keyword(s, "TEMPERATURE"));
  return float_literal(s);
}

PResult<SearchProfileConfig> profile_clause(std::string_view in) {
  auto s = ZR_TRY(keyword(in, "PROFILE"));
  static constexpr std::pair<std::string_view, SearchProfileMode> kModes[] = {
      {"keyword", SearchProfileMode::Keyword},
      {"vector", SearchProfileMode::Vector},
      {"hybrid", SearchProfileMode::Hybrid},
  };
  SearchProfileConfig p;
  // Starts as an error and is overwritten by each attempt, so after the loop it holds either the
  // matching step or the error of the last word tried, which ZR_TRY then passes on.
  PStep mode = std::unexpected(parse_error(whitespace(s), ParseErrorKind::Tag));
  for (const auto& [word, m] : kModes) {
    mode = keyword(s, word);
    if (mode) {
      p.mode = m;
      break;
    }
  }
  s = ZR_TRY(mode);
  // Reads "word number" and moves the shared `s` only when both matched. A word without its number
  // counts as absent and stays unread.
  auto option = [&](std::string_view word) -> std::expected<std::optional<u64>, ParseError> {
    auto r = ZR_TRY(opt([&]() -> PResult<u32> {
      auto a = ZR_TRY(keyword(s, word));
      return depth_number(a);
    }()));
    if (!r) return std::optional<u64>();
    s = r->rest;
    return std::optional<u64>(r->value);
  };
  // The two calls fix the order of the options: in "candidate_k 5 rrf_k 10" the first call finds
  // nothing, the second reads 5, and "rrf_k 10" remains unread.
  p.rrf_k = ZR_TRY(option("rrf_k"));
  p.candidate_k = ZR_TRY(option("candidate_k"));
  return Parsed<SearchProfileConfig>{s, p};
}

// The AS OF rule of both read forms: a timestamp in both positions fails at the second clause.
std::expected<std::optional<u64>, ParseError> merge_as_of(std::optional<u64> first,
                                                          std::optional<u64> second,
                                                          std::string_view second_at) {
  // A Failure, not an Error, so that parse_statement stops here instead of trying the next form.
  // The position must be the start of the second clause, because parse_error_message looks for "AS
  // OF" there.
  if (first && second) return std::unexpected(parse_failure(second_at, ParseErrorKind::Verify));
  return first ? first : second;
}

PResult<WhereItem> where_item_at(std::string_view in, int depth) {
  // A comparison with a scalar subquery.
  auto sub = [&]() -> PResult<SubqueryCondition> {
    auto field = ZR_TRY(identifier(in));
    auto op = ZR_TRY(relational_operator(field.rest));
    auto s = ZR_TRY(keyword(op.rest, "("));
    // Tested before descending, so the recursion is bounded. Statements at depth 0 to 31 may open
    // a subquery, which allows 32 levels; a "(" in a comparison at depth 32 fails, whatever
    // follows it. An Error here would let the plain condition be tried and lose the reason.
    if (depth >= kMaxSubqueryDepth) {
      return std::unexpected(parse_failure(s, ParseErrorKind::Nesting));
    }
    auto q = ZR_TRY(select_at(s, depth + 1));
    // Only the outermost statement may carry a timestamp. The position is after the inner
    // statement, normally at its ")", so the message is the general Failure one and not that of a
    // repeated AS OF.
    if (q.value.as_of_ms) return std::unexpected(parse_failure(q.rest, ParseErrorKind::Verify));
    s = ZR_TRY(keyword(q.rest, ")"));
    return Parsed<SubqueryCondition>{
        s, SubqueryCondition{std::move(field.value), op.value, Box(std::move(q.value))}};
  }();
  if (sub) return Parsed<WhereItem>{sub->rest, WhereItem(std::move(sub->value))};
  if (!is_error(sub.error())) return std::unexpected(sub.error());
  // Starts again from `in`, so the field name and operator are read a second time. The error of
  // the subquery attempt is dropped, and the caller sees the one from parse_condition.
  auto c = ZR_TRY(parse_condition(in));
  return Parsed<WhereItem>{c.rest, WhereItem(std::move(c.value))};
}

PResult<SelectStatement> select_at(std::string_view in, int depth) {
  SelectStatement out;
  auto s = ZR_TRY(keyword(in, "SELECT"));

  // For "*" the projections stay empty; a written list has at least one name, so empty stands for
  // all fields.
  if (auto star = keyword(s, "*")) {
    s = *star;
  } else {
    auto p = ZR_TRY(list1<std::string>(s, identifier, sym(',')));
    out.projections = std::move(p.value);
    s = p.rest;
  }

  s = ZR_TRY(keyword(s, "FROM"));
  auto entity = ZR_TRY(identifier(s));
  // "target" is the alias of the base entity unless the statement names another.
  FromClause::Single base{std::move(entity.value), "target"};
  s = entity.rest;
  // alias_identifier and not identifier, since an alias is optional here and the next word may be
  // the start of a clause such as JOIN or WHERE.
  auto alias = ZR_TRY(opt(alias_identifier(s)));
  if (alias) {
    base.alias = std::move(alias->value);
    s = alias->rest;
  }
  out.from.v = std::move(base);

  // JOIN entity alias ON left = right, folded to the left as they are read.
  for (int joins = 0;; ++joins) {
    // `left` gets an empty placeholder, because the tree read so far may only be moved once the
    // whole JOIN has matched. On an Error the loop ends with out.from intact and `s` before the
    // JOIN.
    auto j = [&]() -> PResult<FromClause::Join> {
      auto a = ZR_TRY(keyword(s, "JOIN"));
      auto ent = ZR_TRY(identifier(a));
      auto al = ZR_TRY(identifier(ent.rest));  // reserved words are accepted here
      a = ZR_TRY(keyword(al.rest, "ON"));
      auto lf = ZR_TRY(identifier(a));
      a = ZR_TRY(keyword(lf.rest, "="));
      auto rf = ZR_TRY(identifier(a));
      return Parsed<FromClause::Join>{
          rf.rest, FromClause::Join{Box(FromClause{}),
                                    FromClause::Single{std::move(ent.value), std::move(al.value)},
                                    std::move(lf.value), std::move(rf.value)}};
    }();
    if (!j) {
      if (is_error(j.error())) break;
      return std::unexpected(j.error());
    }
    // `joins` counts the clauses already folded in, so 64 are accepted and the 65th fails, with
    // the error placed at its start.
    if (joins >= kMaxJoins) return std::unexpected(parse_failure(s, ParseErrorKind::Nesting));
    *j->value.left = std::move(out.from);
    // The old tree has just been moved into the new join's left side, so this must come second.
    // For a JOIN b JOIN c the outer join holds c on its right and (a JOIN b) on its left; each
    // further JOIN adds one level.
    out.from = FromClause{std::move(j->value)};
    s = j->rest;
  }

  auto as_of1 = ZR_TRY(parse_as_of_clause(s));
  s = as_of1.rest;

  auto where = ZR_TRY(
      where_clause<WhereItem>(s, [depth](std::string_view x) { return where_item_at(x, depth); }));
  if (where) {
    s = where->rest;
    // Set even when every item turns out to be a subquery comparison, so an engaged but empty
    // where_clause is possible and consumers must also look at subquery_conditions.
    out.where_clause.emplace();
    // Splits the list by kind: "id = (SELECT ...) AND z = 1" puts z in where_clause and id in
    // subquery_conditions. Each vector keeps the written order, but the order between the two
    // kinds is lost.
    for (auto& item : where->value) {
      if (auto* c = std::get_if<Condition>(&item)) {
        out.where_clause->push_back(std::move(*c));
      } else {
        out.subquery_conditions.push_back(std::move(std::get<SubqueryCondition>(item)));
      }
    }
  }

  auto temp = ZR_TRY(opt(temperature_clause(s)));
  if (temp) {
    out.temperature = temp->value;
    s = temp->rest;
  }

  // Saved before parsing, because `s` is already past the clause when merge_as_of needs its start.
  const std::string_view second_at = s;
  auto as_of2 = ZR_TRY(parse_as_of_clause(s));
  s = as_of2.rest;
  out.as_of_ms = ZR_TRY(merge_as_of(as_of1.value, as_of2.value, second_at));
  return Parsed<SelectStatement>{s, std::move(out)};
}

// ---------------------------------------------------------------------------------------------
// Write statements

PResult<InsertMessageStatement> insert_message(std::string_view in) {
  auto s = ZR_TRY(keyword(in, "INSERT"));
  s = ZR_TRY(keyword(s, "MESSAGE"));
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"SYSTEM", "system"}, {"USER", "user"}, {"ASSISTANT", "assistant"}};
  InsertMessageStatement out;
  // Holds an error until a role matches, as in profile_clause. The stored role is the lower-case
  // name from the table, not the text of the statement.
  PStep role = std::unexpected(parse_error(whitespace(s), ParseErrorKind::Tag));
  for (const auto& [word, name] : kRoles) {
    role = keyword(s, word);
    if (role) {
      out.msg_role = name;
      break;
    }
  }
  s = ZR_TRY(role);
  auto content = ZR_TRY(string_literal(s));
  s = ZR_TRY(keyword(content.rest, "TO"));
  s = ZR_TRY(keyword(s, "THREAD#"));
  auto thread = ZR_TRY(node_id_number(s));
  out.content = std::move(content.value);
  out.thread_id = thread.value;
  return Parsed<InsertMessageStatement>{thread.rest, std::move(out)};
}

PResult<InsertStatement> insert_node(std::string_view in) {
  auto s = ZR_TRY(keyword(in, "INSERT"));
  s = ZR_TRY(keyword(s, "NODE#"));
  auto id = ZR_TRY(node_id_number(s));
  s = ZR_TRY(keyword(id.rest, "TYPE"));
  auto type = ZR_TRY(identifier(s));
  s = ZR_TRY(symbol(type.rest, '{'));
  // The closing brace is checked after the list, so "{a: 1,}" is refused: the list ends before the
  // comma and the symbol test finds that comma instead of "}".
  auto pairs = ZR_TRY(list0<std::pair<std::string, Value>>(
      s, [](std::string_view x) { return field_pair(x, ':'); }, sym(',')));
  s = ZR_TRY(symbol(pairs.rest, '}'));
  InsertStatement out{id.value, std::move(type.value), to_field_map(std::move(pairs.value)), {}};
  auto vec = ZR_TRY(opt(vector_clause(s)));
  if (vec) {
    out.vector = std::move(vec->value);
    s = vec->rest;
  }
  return Parsed<InsertStatement>{s, std::move(out)};
}

PResult<UpdateStatement> update(std::string_view in) {
  auto s = ZR_TRY(keyword(in, "UPDATE"));
  s = ZR_TRY(keyword(s, "NODE#"));
  auto id = ZR_TRY(node_id_number(s));
  s = ZR_TRY(keyword(id.rest, "SET"));
  UpdateStatement out{id.value, {}, {}};
  // Tried before the pairs, but "SET VECTOR = 1" is not lost: without "[" the clause is absent and
  // field_pair starts again at VECTOR. After "SET VECTOR [1], a = 1" the text from the comma is
  // left over, which parse_doz refuses.
  auto vec = ZR_TRY(opt(vector_clause(s)));
  if (vec) {  // no field pairs are read after a vector
    out.vector = std::move(vec->value);
    return Parsed<UpdateStatement>{vec->rest, std::move(out)};
  }
  auto pairs = ZR_TRY(list1<std::pair<std::string, Value>>(
      s, [](std::string_view x) { return field_pair(x, '='); }, sym(',')));
  out.fields = to_field_map(std::move(pairs.value));
  return Parsed<UpdateStatement>{pairs.rest, std::move(out)};
}

PResult<DeleteStatement> delete_node(std::string_view in) {
  auto s = ZR_TRY(keyword(in, "DELETE"));
  s = ZR_TRY(keyword(s, "NODE#"));
  auto id = ZR_TRY(node_id_number(s));
  return Parsed<DeleteStatement>{id.rest, DeleteStatement{id.value}};
}

PResult<RelateStatement> relate(std::string_view in) {
  auto s = ZR_TRY(keyword(in, "RELATE"));
  s = ZR_TRY(keyword(s, "NODE#"));
  auto src = ZR_TRY(node_id_number(s));
  s = ZR_TRY(keyword(src.rest, "--\""));
  // The label is raw text up to the next quote: inner and trailing blanks are kept.
  const std::size_t end = s.find('"');
  // Refuses an empty label and a missing closing quote. The search takes the first quote it meets
  // and a backslash does not escape one, so a label cannot contain a quote.
  if (end == 0 || end == std::string_view::npos) {
    return std::unexpected(parse_error(s, ParseErrorKind::Tag));
  }
  std::string label(s.substr(0, end));
  // substr(end) starts at the quote itself, because the quote is part of the arrow token being
  // matched.
  s = ZR_TRY(keyword(s.substr(end), "\"-->"));
  s = ZR_TRY(keyword(s, "NODE#"));
  auto dst = ZR_TRY(node_id_number(s));
  RelateStatement out{src.value, dst.value, std::move(label), std::nullopt};
  s = dst.rest;
  auto weight = ZR_TRY(opt([&]() -> PResult<float> {
    auto a = ZR_TRY(keyword(s, "WEIGHT"));
    return float_literal(a);
  }()));
  if (weight) {
    out.weight = weight->value;
    s = weight->rest;
  }
  return Parsed<RelateStatement>{s, std::move(out)};
}

// Lifts a production's result into the Statement variant with its rest unchanged, so that
// parse_statement can compare all forms through one type.
template <class T>
PResult<Statement> as_statement(PResult<T> r) {
  if (!r) return std::unexpected(r.error());
  return Parsed<Statement>{r->rest, Statement(std::move(r->value))};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PResult<std::optional<u64>> parse_as_of_clause(std::string_view in) {
  auto s = keyword(in, "AS");
  if (s) s = keyword(*s, "OF");
  // Returns `in`, not the text after AS, so an AS that belongs to something else is not consumed.
  if (!s) return Parsed<std::optional<u64>>{in, std::nullopt};
  const std::string_view t = whitespace(*s);
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  if (n == 0) return std::unexpected(parse_error(t, ParseErrorKind::Digit));
  // Refuses 1.5 and 1e3, which would otherwise be read as 1 with the remainder left over. Other
  // characters are not checked here: "7x" gives 7 and leaves "x".
  if (n < t.size() && (t[n] == '.' || t[n] == 'e' || t[n] == 'E')) {
    return std::unexpected(parse_error(t.substr(n), ParseErrorKind::Not));
  }
  u64 v = 0;
  // from_chars takes an explicit end, so the view needs no terminator. With at least one digit and
  // nothing but digits, the only possible error is overflow: 18446744073709551615 fits,
  // 18446744073709551616 gives MapRes.
  const auto r = std::from_chars(t.data(), t.data() + n, v);
  if (r.ec != std::errc()) return std::unexpected(parse_error(t, ParseErrorKind::MapRes));
  return Parsed<std::optional<u64>>{whitespace(t.substr(n)), v};
}

PResult<Condition> parse_condition(std::string_view in) {
  auto vector_sim = [&]() -> PResult<Condition> {
    auto f = ZR_TRY(identifier(in));
    auto s = ZR_TRY(keyword(f.rest, "~"));
    auto q = ZR_TRY(string_literal(s));
    s = ZR_TRY(keyword(q.rest, ","));
    s = ZR_TRY(keyword(s, "min"));
    s = ZR_TRY(keyword(s, "="));
    auto score = ZR_TRY(float_literal(s));
    return Parsed<Condition>{score.rest, Condition{Condition::VectorSim{
                                             std::move(f.value), std::move(q.value), score.value}}};
  };
  auto text_match = [&]() -> PResult<Condition> {
    auto f = ZR_TRY(identifier(in));
    auto s = ZR_TRY(keyword(f.rest, "~"));
    auto q = ZR_TRY(string_literal(s));
    return Parsed<Condition>{
        q.rest, Condition{Condition::TextMatch{std::move(f.value), std::move(q.value)}}};
  };
  auto relational = [&]() -> PResult<Condition> {
    auto f = ZR_TRY(identifier(in));
    auto op = ZR_TRY(relational_operator(f.rest));
    auto v = ZR_TRY(value_literal(op.rest));
    return Parsed<Condition>{
        v.rest, Condition{Condition::Relational{std::move(f.value), op.value, std::move(v.value)}}};
  };
  // The longest form goes first, because a text match is a prefix of a vector match. In the other
  // order, c ~ "q", min = 0.5 would match as text and leave ", min = 0.5" behind. All three forms
  // start again from `in`.
  auto r = vector_sim();
  if (r || !is_error(r.error())) return r;
  r = text_match();
  if (r || !is_error(r.error())) return r;
  return relational();
}

PResult<WhereItem> parse_where_item(std::string_view in) { return where_item_at(in, 0); }

PResult<SelectStatement> parse_select(std::string_view in) { return select_at(in, 0); }

PResult<Query> parse_query(std::string_view in) {
  Query q;
  // Both opening words lead to the same tree, and nothing in the Query records which one was used.
  // If neither matches, the error is the one for MATCH.
  auto start = keyword(in, "FROM");
  if (!start) start = keyword(in, "MATCH");
  auto s = ZR_TRY(start);
  auto entity = ZR_TRY(identifier(s));
  q.from_entity = std::move(entity.value);
  s = entity.rest;

  // The clauses from here on are tried once each in a fixed order, and `s` moves only past those
  // that match. With "RANK BY year FETCH title" FETCH is absent when looked for, so it ends up as
  // unread text after the ranking.
  auto trav = ZR_TRY(opt(traversal(s)));
  if (trav) {
    q.traversal = std::move(trav->value);
    s = trav->rest;
  }
  // Separate from the traversal's own alias, which needs AS: in "TYPE Paper AS p d" the traversal
  // gets p and target_alias gets d.
  auto alias = ZR_TRY(opt(alias_identifier(s)));
  if (alias) {
    q.target_alias = std::move(alias->value);
    s = alias->rest;
  }

  auto as_of1 = ZR_TRY(parse_as_of_clause(s));
  s = as_of1.rest;

  // Uses parse_condition and not where_item_at, so scalar subqueries are accepted only in SELECT.
  auto where = ZR_TRY(where_clause<Condition>(s, parse_condition));
  if (where) {
    q.where_clause = std::move(where->value);
    s = where->rest;
  }

  auto fetch = ZR_TRY(opt([&]() -> PResult<std::vector<std::string>> {
    auto a = ZR_TRY(keyword(s, "FETCH"));
    return list1<std::string>(a, identifier, sym(','));
  }()));
  if (fetch) {
    q.fetch = std::move(fetch->value);
    s = fetch->rest;
  }

  auto rank = ZR_TRY(opt([&]() -> PResult<RankBy> {
    auto a = ZR_TRY(keyword(s, "RANK BY"));
    auto f = ZR_TRY(identifier(a));
    RankBy r{std::move(f.value), false};
    a = f.rest;
    // A missing DESC is no problem: `a` stays after the field name and desc keeps its false.
    if (auto d = keyword(a, "DESC")) {
      r.desc = true;
      a = *d;
    }
    return Parsed<RankBy>{a, std::move(r)};
  }()));
  if (rank) {
    q.rank_by = std::move(rank->value);
    s = rank->rest;
  }

  auto temp = ZR_TRY(opt(temperature_clause(s)));
  if (temp) {
    q.temperature = temp->value;
    s = temp->rest;
  }

  auto role = ZR_TRY(opt([&]() -> PResult<std::string> {
    auto a = ZR_TRY(keyword(s, "ROLE"));
    return string_literal(a);
  }()));
  if (role) {
    q.owner_role = std::move(role->value);
    s = role->rest;
  }

  auto profile = ZR_TRY(opt(profile_clause(s)));
  if (profile) {
    q.search_profile = profile->value;
    s = profile->rest;
  }

  const std::string_view second_at = s;
  auto as_of2 = ZR_TRY(parse_as_of_clause(s));
  s = as_of2.rest;
  q.as_of_ms = ZR_TRY(merge_as_of(as_of1.value, as_of2.value, second_at));
  return Parsed<Query>{s, std::move(q)};
}

PResult<Statement> parse_statement(std::string_view in) {
  // Each form starts from the same `in`, and the next one is tried only after an Error. Both
  // INSERT forms share their first word, so the first one's Error at MESSAGE leads on to the NODE#
  // form.
  PResult<Statement> r = as_statement(insert_message(in));
  if (r || !is_error(r.error())) return r;
  r = as_statement(insert_node(in));
  if (r || !is_error(r.error())) return r;
  r = as_statement(update(in));
  if (r || !is_error(r.error())) return r;
  r = as_statement(delete_node(in));
  if (r || !is_error(r.error())) return r;
  r = as_statement(relate(in));
  if (r || !is_error(r.error())) return r;
  r = as_statement(parse_select(in));
  if (r || !is_error(r.error())) return r;
  // As the last alternative, its error is the one returned when no form matches, whichever earlier
  // form had come furthest.
  return as_statement(parse_query(in));
}

// ---------------------------------------------------------------------------------------------

namespace {

// The parser error record of a message: the start of the unconsumed text, quoted, and the kind.
// Only the first kErrorInputBytes bytes are shown (cut back to a UTF-8 character boundary, with
// "..." after the closing quote): the position is given by line and column, and a long
// statement must not be copied whole into errors and the logs that record them.
std::string error_record(const ParseError& e) {
  std::string_view shown = e.input;
  bool cut = false;
  if (shown.size() > kErrorInputBytes) {
    // shown[n] is the first byte left out, and it exists because the text is longer than n. If it
    // is a UTF-8 continuation byte, the cut would split a character, so n steps back to the lead
    // byte: a two-byte character at offsets 79 and 80 gives n = 79.
    std::size_t n = kErrorInputBytes;
    while (n > 0 && (static_cast<unsigned char>(shown[n]) & 0xC0) == 0x80) --n;
    shown = shown.substr(0, n);
    cut = true;
  }
  return fmt::format("Error {{ input: {}{}, code: {} }}", debug_quote(shown), cut ? "..." : "",
                     parse_error_kind_name(e.kind));
}

}  // namespace

std::string parse_error_message(const ParseError& e) {
  switch (e.severity) {
    case Severity::Incomplete:
      if (e.needed) return fmt::format("Parsing requires {} bytes/chars", *e.needed);
      return "Parsing requires more data";
    case Severity::Failure:
      // The text is checked as well as the kind, because where_item_at also uses Verify for a
      // timestamp inside a subquery.
      if (e.kind == ParseErrorKind::Verify && whitespace(e.input).starts_with("AS OF")) {
        return "AS OF specified more than once";
      }
      return "Parsing Failure: " + error_record(e);
    case Severity::Error:
      break;
  }
  return "Parsing Error: " + error_record(e);
}

Error to_doz_parse_error(std::string_view text, const ParseError& e) {
  // The error position is a suffix of the text; anything else counts the whole text as read.
  std::size_t consumed = text.size();
  // The size is compared first so that the subtraction cannot wrap. The pointer test then proves
  // that the view ends where the text ends, which makes the difference in size the error offset.
  if (e.severity != Severity::Incomplete && e.input.size() <= text.size() &&
      e.input.data() == text.data() + (text.size() - e.input.size())) {
    consumed = text.size() - e.input.size();
  }
  const std::string_view done = text.substr(0, consumed);
  const u64 line = 1 + static_cast<u64>(std::count(done.begin(), done.end(), '\n'));
  const std::size_t last_nl = done.rfind('\n');
  u64 col = last_nl == std::string_view::npos ? consumed : consumed - last_nl - 1;
  if (col == 0) col = 1;
  return Error::doz_parse(parse_error_message(e), line, col);
}

Result<Statement> parse_doz(std::string_view text) {
  auto r = parse_statement(text);
  if (!r) return std::unexpected(to_doz_parse_error(text, r.error()));
  // A clause that opt dropped or a list that stopped early shows up here as leftover text, so this
  // check turns a partial match into an error.
  const std::string_view rest = whitespace(r->rest);
  if (!rest.empty()) {
    return std::unexpected(to_doz_parse_error(text, parse_error(rest, ParseErrorKind::Eof)));
  }
  return std::move(r->value);
}

}  // namespace zuruver::query
