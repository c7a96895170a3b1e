// Token recognizers of DOZ. The parser works directly on the statement text (no token stream):
// each recognizer takes the remaining input, a view into the statement text, and returns the
// input after what it recognized together with a value, or a ParseError positioned at a view of
// the remaining input. Recognizers are pure functions; they copy only the texts they return.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/field_value.h"
#include "core/types.h"
#include "query/ast.h"

namespace zuruver::query {

// How far a parse problem reaches. An Error lets an enclosing alternative, optional part, list
// or repetition go on from its own start; a Failure ends the whole statement parse. Incomplete
// is never produced (the end of the text is always final) but has a message of its own.
enum class Severity : u8 { Error = 0, Failure = 1, Incomplete = 2 };

// What did not match; shown to users by name.
enum class ParseErrorKind : u8 {
  Tag,      // keyword or fixed word, identifier start, unterminated string, missing operator
  Char,     // one-character symbol, opening quote of a string
  Digit,    // no digit where a number must be
  MapRes,   // a number that does not fit its width
  Float,    // a float or value literal that cannot be read (Failure: exponent without digits)
  Not,      // a timestamp's digits followed by ".", "e" or "E"
  Verify,   // a reserved word as an alias; repeated or misplaced AS OF
  Eof,      // text after a complete statement
  Nesting,  // subqueries nested, or joins chained, beyond the parser's limits
};
std::string_view parse_error_kind_name(ParseErrorKind kind);

struct ParseError {
  Severity severity = Severity::Error;
  std::string_view input;  // the remaining input where the problem was found
  ParseErrorKind kind = ParseErrorKind::Tag;
  std::optional<u64> needed;  // Incomplete only: missing bytes, when known

  bool operator==(const ParseError& o) const {
    return severity == o.severity && input.data() == o.input.data() &&
           input.size() == o.input.size() && kind == o.kind && needed == o.needed;
  }
};

template <class T>
struct Parsed {
  std::string_view rest;
  T value;
};
template <class T>
using PResult = std::expected<Parsed<T>, ParseError>;
// A recognizer without a value: the remaining input.
using PStep = std::expected<std::string_view, ParseError>;

inline ParseError parse_error(std::string_view at, ParseErrorKind kind) {
  return ParseError{Severity::Error, at, kind, std::nullopt};
}
inline ParseError parse_failure(std::string_view at, ParseErrorKind kind) {
  return ParseError{Severity::Failure, at, kind, std::nullopt};
}

// Exactly four bytes are whitespace: space, tab, line feed, carriage return.
constexpr bool is_doz_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::string_view whitespace(std::string_view in);

// The word byte for byte (case-sensitive, no word boundary), with whitespace around it.
// Error Tag after the leading whitespace.
PStep keyword(std::string_view in, std::string_view word);
// One character with whitespace around it. Error Char after the leading whitespace.
PStep symbol(std::string_view in, char c);

// A letter or "_", then letters, digits, "_", "#" and "."; copied. Error Tag.
PResult<std::string> identifier(std::string_view in);
// An identifier that is not a reserved word (byte comparison); Error Verify at its first byte.
PResult<std::string> alias_identifier(std::string_view in);
bool is_reserved_word(std::string_view word);

// Unsigned decimal digit runs (leading zeros allowed; what follows is not examined).
// Error Digit without digits, Error MapRes when the value exceeds the width; both at the first
// digit.
PResult<NodeId> node_id_number(std::string_view in);
PResult<u32> depth_number(std::string_view in);

// A double-quoted string with \" \\ \n \r \t escapes (a backslash before anything else is
// kept with it). Error Char when it does not start with a quote; Error Tag, positioned just
// after the opening quote, when the text ends before the closing quote.
PResult<std::string> string_literal(std::string_view in);

// "==" "!=" ">=" "<=" then "<" "=" ">". Error Tag.
PResult<RelOp> relational_operator(std::string_view in);

// A decimal float (optional sign, digits with an optional point, optional exponent), or "nan"
// / "inf" in any case, correctly rounded to 32 bits. Error Float at the start of the float
// text; Failure Float when an exponent marker has no digits.
PResult<float> float_literal(std::string_view in);

// A quoted string, true, false, null, an Int (optional "-" and digits not followed by ".", "e"
// or "E", within 64 bits), else a 64-bit float. The error is that of the float alternative.
PResult<Value> value_literal(std::string_view in);

}  // namespace zuruver::query
