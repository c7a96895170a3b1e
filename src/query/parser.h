// The DOZ grammar: a hand-written recursive-descent parser over the recognizers of lexer.h.
//
// Productions return the remaining input with their value, or a ParseError. Alternatives are
// tried in order from the same start: an Error moves on, a Failure ends the statement parse.
// Optional clauses that give an Error are absent and leave the input where they began.
//
// parse_doz is the entry for callers that run statements: it parses one statement and refuses
// anything but whitespace after it, so a malformed trailing clause (a WHERE whose first
// condition is unreadable, a WEIGHT without a number, digits run into letters) is reported at
// its position instead of being dropped silently.
//
// Thread-safety: all functions are pure; any number of statements may be parsed at once.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "query/ast.h"
#include "query/lexer.h"

namespace zuruver::query {

// Bounds on recursion, so that hostile text cannot exhaust the stack (parsing, copying or
// dropping a tree): subqueries nested deeper, or more JOIN clauses in one SELECT, end the parse
// with Failure Nesting.
inline constexpr int kMaxSubqueryDepth = 32;
inline constexpr int kMaxJoins = 64;

// An item of a SELECT's WHERE list.
using WhereItem = std::variant<Condition, SubqueryCondition>;

// "AS OF <digits>": absent (input unchanged) when "AS" or "OF" does not match; after them a
// problem with the timestamp is an Error Digit, Not or MapRes that the read forms pass on.
PResult<std::optional<u64>> parse_as_of_clause(std::string_view in);
// field ~ "text", min = score | field ~ "text" | field op value.
PResult<Condition> parse_condition(std::string_view in);
// field op (SELECT ...) | condition.
PResult<WhereItem> parse_where_item(std::string_view in);
// FROM|MATCH entity [SIGUE ...] [alias] [AS OF] [WHERE] [FETCH] [RANK BY] [WITH TEMPERATURE]
// [ROLE] [PROFILE] [AS OF].
PResult<Query> parse_query(std::string_view in);
// SELECT *|fields FROM entity [alias] (JOIN ...)* [AS OF] [WHERE] [WITH TEMPERATURE] [AS OF].
PResult<SelectStatement> parse_select(std::string_view in);

// One statement from the start of `in` (which should not begin with whitespace the caller
// means to ignore); the remaining text is returned unexamined.
PResult<Statement> parse_statement(std::string_view in);

// The user-facing message of a parse problem:
//   "Parsing Error: Error { input: \"<rest>\", code: <Kind> }"   for an Error
//   "Parsing Failure: Error { input: \"<rest>\", code: <Kind> }" for a Failure
//   "AS OF specified more than once" for Failure Verify at a second "AS OF"
//   "Parsing requires {} bytes/chars" / "Parsing requires more data" for Incomplete
// where <rest> is the unconsumed text from the error position, quoted with escapes
// (\" \\ \n \r \t \0, \u{..} for other control bytes; other bytes as they are). Only its first
// kErrorInputBytes bytes are shown, cut at a character boundary and followed by "..." after
// the closing quote when longer.
inline constexpr std::size_t kErrorInputBytes = 80;
std::string parse_error_message(const ParseError& e);

// The DozParse error for a problem found while parsing `text`: line is 1 plus the newlines
// before the error position, column the bytes from the last newline (at least 1). `e.input`
// must be a view into `text` (or empty).
Error to_doz_parse_error(std::string_view text, const ParseError& e);

// Parses exactly one statement from `text`: after it only whitespace may remain, anything else
// is Error Eof at its first byte. Problems come back as DozParse errors.
Result<Statement> parse_doz(std::string_view text);

}  // namespace zuruver::query
