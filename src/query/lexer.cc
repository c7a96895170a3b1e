/*
 * Matches tokens at the front of a view by hand, without a separate token stream. A recognizer
 * first strips leading blanks into `t`, matches at `t`, and returns the rest with trailing blanks
 * stripped, so calls can be chained by feeding one result's rest to the next. Errors carry the
 * unread view from `t`, except an unterminated string, which points past its quote. Floats pass
 * through `scan_float`, which finds the extent of the text, and then `convert_float`, which falls
 * back on `decimal_magnitude` when the standard conversion gives no value. `value_literal` tries
 * the other recognizers in a fixed order. No state is kept between calls.
 */
#include "query/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zuruver::query {

std::string_view parse_error_kind_name(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::Tag:
      return "Tag";
    case ParseErrorKind::Char:
      return "Char";
    case ParseErrorKind::Digit:
      return "Digit";
    case ParseErrorKind::MapRes:
      return "MapRes";
    case ParseErrorKind::Float:
      return "Float";
    case ParseErrorKind::Not:
      return "Not";
    case ParseErrorKind::Verify:
      return "Verify";
    case ParseErrorKind::Eof:
      return "Eof";
    case ParseErrorKind::Nesting:
      return "Nesting";
  }
  // Reached only for a value outside the enumerators, since the switch has no default and each
  // listed case returns.
  return "Tag";
}

namespace {

// Plain ASCII ranges, independent of the locale. Bytes of multi-byte UTF-8 characters fail these
// tests whether `char` is signed or not.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Returns a count, not an end index: `digit_run("-12a", 1)` is 2. A `from` at or past the end
// gives 0.
std::size_t digit_run(std::string_view s, std::size_t from = 0) {
  std::size_t i = from;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i - from;
}

// The search is linear, so order is free, but the size must match the number of words. A size that
// is too large would leave empty entries at the end, and the empty string would then count as
// reserved.
constexpr std::array<std::string_view, 32> kReservedWords = {
    "AND",   "AS",     "DELETE",  "DESC",  "FETCH",  "FROM",        "INSERT",  "JOIN",
    "LIMIT", "MATCH",  "MESSAGE", "OF",    "ON",     "PROFILE",     "RANK",    "RELATE",
    "ROLE",  "SELECT", "SET",     "SIGUE", "SYSTEM", "TEMPERATURE", "TIMEOUT", "TIPO",
    "TO",    "TYPE",   "UPDATE",  "USER",  "VECTOR", "WEIGHT",      "WHERE",   "WITH",
};

// The float text at the start of `t`: its length (0 when there is none) and whether it ended
// in an exponent marker without digits.
struct FloatText {
  std::size_t len = 0;
  bool dangling_exponent = false;
  // Lets `convert_float` produce nan and inf from the form alone, without parsing the word again.
  enum Form : u8 { kDecimal, kNan, kInf } form = kDecimal;
};

// For "-2.5E3x" the sign moves `i` to 1, the digit to 2, the point to 3, the fraction to 4 and the
// exponent to 6, so `len` is 6 and "x" is left over. The sign counts towards the length.
FloatText scan_float(std::string_view t) {
  FloatText r;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t int_digits = digit_run(t, i);
  bool mantissa = false;
  if (int_digits > 0) {
    i += int_digits;
    mantissa = true;
    if (i < t.size() && t[i] == '.') {
      ++i;
      i += digit_run(t, i);
    }
  } else if (i + 1 < t.size() && t[i] == '.' && is_digit(t[i + 1])) {
    // A leading point needs a digit after it, so "." alone yields length 0, while "5." is taken
    // whole by the branch above.
    ++i;
    i += digit_run(t, i);
    mantissa = true;
  }
  if (mantissa) {
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
      const std::size_t exp_digits = digit_run(t, j);
      if (exp_digits == 0) {
        // `len` stays 0 here, as it does when nothing matched; only this flag tells the two apart.
        r.dangling_exponent = true;
        return r;
      }
      i = j + exp_digits;
    }
    r.len = i;
    return r;
  }
  // No sign is accepted before the special words.
  auto word = [&](std::string_view w) {
    // Compares from `t[0]`, not from `i`, so a sign skipped above makes the match fail. Only the
    // input is lowered, so `w` must be given in lower case.
    if (t.size() < w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (lower(t[k]) != w[k]) return false;
    }
    return true;
  };
  if (word("nan")) {
    r.len = 3;
    r.form = FloatText::kNan;
  } else if (word("inf")) {
    r.len = 3;  // "infinity" reads as "inf" and leaves "inity"
    r.form = FloatText::kInf;
  }
  return r;
}

// Decimal exponent of the leading significant digit of a scanned decimal text, saturated; only
// its sign matters: it tells an overflow from an underflow when the conversion is out of range.
i64 decimal_magnitude(std::string_view s) {
  // Without an exponent marker `e` becomes the text size; `i = e + 1` below then lies past the end
  // and the exponent stays 0.
  const std::size_t e = std::min(s.find_first_of("eE"), s.size());
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Counts as if the number were written 0.d…: "123" gives 3, and "0.001e5" gives -2 + 5 = 3,
  // since 100 is 0.1e3.
  i64 mag = 0;
  bool seen = false;  // a non-zero digit
  bool frac = false;
  for (; i < e; ++i) {
    if (s[i] == '.') {
      frac = true;
    } else if (!frac) {
      seen = seen || s[i] != '0';
      // Leading zeros do not count; from the first non-zero digit on, each integer digit raises
      // the magnitude by one.
      if (seen) mag = std::min<i64>(mag + 1, 1'000'000'000);
    } else if (s[i] == '0' && !seen) {
      mag = std::max<i64>(mag - 1, -1'000'000'000);
    } else {
      // Once a significant digit is known, further fraction digits cannot change the magnitude.
      break;
    }
  }
  i64 exp = 0;
  i = e + 1;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // The cap keeps `exp * 10` far inside 64 bits however many exponent digits the text has.
  for (; i < s.size(); ++i) exp = std::min<i64>(exp * 10 + (s[i] - '0'), 1'000'000'000);
  return mag + (neg ? -exp : exp);
}

// Converts a scanned float text with correct rounding to F. A magnitude beyond F's range
// rounds to infinity, one below half the smallest subnormal to zero, keeping the sign.
template <class F>
F convert_float(std::string_view text, FloatText::Form form) {
  if (form == FloatText::kNan) return std::numeric_limits<F>::quiet_NaN();
  if (form == FloatText::kInf) return std::numeric_limits<F>::infinity();
  std::string_view digits = text;
  // `std::from_chars` accepts a leading minus but not a plus.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  F v{};
  const auto r =
      std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return v;
  const bool negative = !text.empty() && text.front() == '-';
  // Out of range, `from_chars` leaves `v` untouched, so the result is chosen here. As a float,
  // "-1e39" has magnitude 40 and becomes -inf; "-1e-50" has -49 and becomes negative zero.
  const F mag = decimal_magnitude(text) > 0 ? std::numeric_limits<F>::infinity() : F{0};
  return negative ? -mag : mag;
}

// Converts directly to F, because going through a wider type first could round twice.
template <class F>
PResult<F> float_text(std::string_view in) {
  const std::string_view t = whitespace(in);
  const FloatText ft = scan_float(t);
  // Must be tested before the length: both cases have `len` 0, but this one has to end the whole
  // parse, while the next lets another alternative try.
  if (ft.dangling_exponent) return std::unexpected(parse_failure(t, ParseErrorKind::Float));
  if (ft.len == 0) return std::unexpected(parse_error(t, ParseErrorKind::Float));
  const F v = convert_float<F>(t.substr(0, ft.len), ft.form);
  return Parsed<F>{whitespace(t.substr(ft.len)), v};
}

}  // namespace

// At the end of the input the result is an empty view positioned there, so error offsets can still
// be computed from it.
std::string_view whitespace(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size() && is_doz_space(in[i])) ++i;
  return in.substr(i);
}

// An empty `word` matches any input and merely strips blanks.
PStep keyword(std::string_view in, std::string_view word) {
  const std::string_view t = whitespace(in);
  if (!t.starts_with(word)) return std::unexpected(parse_error(t, ParseErrorKind::Tag));
  return whitespace(t.substr(word.size()));
}

PStep symbol(std::string_view in, char c) {
  const std::string_view t = whitespace(in);
  if (t.empty() || t.front() != c) return std::unexpected(parse_error(t, ParseErrorKind::Char));
  return whitespace(t.substr(1));
}

PResult<std::string> identifier(std::string_view in) {
  const std::string_view t = whitespace(in);
  if (t.empty() || !(is_alpha(t.front()) || t.front() == '_')) {
    return std::unexpected(parse_error(t, ParseErrorKind::Tag));
  }
  std::size_t i = 1;
  while (i < t.size() &&
         (is_alpha(t[i]) || is_digit(t[i]) || t[i] == '_' || t[i] == '#' || t[i] == '.')) {
    ++i;
  }
  // The name is a copy and may outlive the statement text; `rest` is still a view into it.
  return Parsed<std::string>{whitespace(t.substr(i)), std::string(t.substr(0, i))};
}

bool is_reserved_word(std::string_view word) {
  return std::find(kReservedWords.begin(), kReservedWords.end(), word) != kReservedWords.end();
}

// The whole identifier is read before the comparison, so "WHEREAS" passes although it starts with
// a reserved word. The error position is worked out again from `in`, because `r->rest` already
// lies behind the word.
PResult<std::string> alias_identifier(std::string_view in) {
  auto r = identifier(in);
  if (r && is_reserved_word(r->value)) {
    return std::unexpected(parse_error(whitespace(in), ParseErrorKind::Verify));
  }
  return r;
}

PResult<NodeId> node_id_number(std::string_view in) {
  const std::string_view t = whitespace(in);
  const std::size_t n = digit_run(t);
  if (n == 0) return std::unexpected(parse_error(t, ParseErrorKind::Digit));
  const auto v = parse_node_id(t.substr(0, n));
  if (!v) return std::unexpected(parse_error(t, ParseErrorKind::MapRes));
  return Parsed<NodeId>{whitespace(t.substr(n)), *v};
}

// Only the error code needs checking after the conversion, since the range passed holds nothing
// but digits. 4294967295 is the largest value that fits.
PResult<u32> depth_number(std::string_view in) {
  const std::string_view t = whitespace(in);
  const std::size_t n = digit_run(t);
  if (n == 0) return std::unexpected(parse_error(t, ParseErrorKind::Digit));
  u32 v = 0;
  const auto r = std::from_chars(t.data(), t.data() + n, v);
  if (r.ec != std::errc()) return std::unexpected(parse_error(t, ParseErrorKind::MapRes));
  return Parsed<u32>{whitespace(t.substr(n)), v};
}

// Copies plain stretches in one piece and stops only at a quote or a backslash. For `"a\"b"` the
// first stop is at index 1 of `body`: "a" is copied, the quote added, and the scan resumes at 3,
// giving `a"b`.
PResult<std::string> string_literal(std::string_view in) {
  const std::string_view t = whitespace(in);
  if (t.empty() || t.front() != '"') return std::unexpected(parse_error(t, ParseErrorKind::Char));
  const std::string_view body = t.substr(1);
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t stop = body.find_first_of("\"\\", i);
    if (stop == std::string_view::npos) break;
    out.append(body.substr(i, stop - i));
    if (body[stop] == '"') {
      return Parsed<std::string>{whitespace(body.substr(stop + 1)), std::move(out)};
    }
    if (stop + 1 >= body.size()) break;  // ends right after a backslash
    const char e = body[stop + 1];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += '\\';
        out += e;
    }
    // Steps over the backslash and the byte after it, so an escaped quote is never taken for the
    // closing one.
    i = stop + 2;
  }
  return std::unexpected(parse_error(body, ParseErrorKind::Tag));
}

PResult<RelOp> relational_operator(std::string_view in) {
  const std::string_view t = whitespace(in);
  // Two-character operators must come first: with ">" ahead of ">=", the text ">=" would read as
  // ">" and leave "=".
  static constexpr std::pair<std::string_view, RelOp> kOps[] = {
      {"==", RelOp::Eq}, {"!=", RelOp::Neq}, {">=", RelOp::Gte}, {"<=", RelOp::Lte},
      {"<", RelOp::Lt},  {"=", RelOp::Eq},   {">", RelOp::Gt},
  };
  for (const auto& [text, op] : kOps) {
    if (t.starts_with(text)) return Parsed<RelOp>{whitespace(t.substr(text.size())), op};
  }
  return std::unexpected(parse_error(t, ParseErrorKind::Tag));
}

PResult<float> float_literal(std::string_view in) { return float_text<float>(in); }

PResult<Value> value_literal(std::string_view in) {
  const std::string_view t = whitespace(in);
  // An unterminated string is not reported from here: its error is dropped, the later alternatives
  // fail on the quote too, and the caller sees a Float error.
  if (auto s = string_literal(t)) {
    return Parsed<Value>{s->rest, Value::make_string(std::move(s->value))};
  }
  static constexpr std::pair<std::string_view, int> kWords[] = {
      {"true", 1}, {"false", 0}, {"null", 2}};
  for (const auto& [word, which] : kWords) {
    if (auto k = keyword(t, word)) {
      return Parsed<Value>{*k, which == 2 ? Value::null() : Value::make_bool(which == 1)};
    }
  }
  // Integer: the one place that looks past its element, at the byte after the digits.
  {
    // Only a minus is taken, so "+5" skips this branch and becomes a float.
    const std::size_t sign = (!t.empty() && t.front() == '-') ? 1 : 0;
    const std::size_t n = digit_run(t, sign);
    const std::size_t end = sign + n;
    // "7e" is refused here although it starts with digits; the float branch then reports the
    // exponent without digits instead of this one returning 7 and leaving "e".
    if (n > 0 && !(end < t.size() && (t[end] == '.' || t[end] == 'e' || t[end] == 'E'))) {
      i64 v = 0;
      const auto r = std::from_chars(t.data(), t.data() + end, v);
      if (r.ec == std::errc()) return Parsed<Value>{whitespace(t.substr(end)), Value::make_int(v)};
      // Beyond 64 bits: read as a float below.
    }
  }
  auto f = float_text<double>(t);
  if (!f) return std::unexpected(f.error());
  return Parsed<Value>{f->rest, Value::make_float(f->value)};
}

}  // namespace zuruver::query
