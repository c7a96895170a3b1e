/*
 * Implements a tagged value that holds a string, number, boolean, date-time, a list of one of
 * these, or null, along with the date-time type. Values can be ordered, hashed, turned into text
 * keys or debug text, and moved to and from JSON. The position of the active variant member is
 * also the value's kind; it picks the branch in each conversion and the tag name in JSON.
 * Date-times hold seconds since 1970 and a nanosecond part, and go through the calendar functions
 * at the top when read or printed. Hashing and key equality must agree on what counts as equal, so
 * a change to one needs the matching change in the other.
 */
#include "core/field_value.h"

#include <xxhash.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

namespace zuruver {

// ---------------------------------------------------------------------------------------------
// Civil calendar (proleptic Gregorian) <-> days since 1970-01-01.

namespace {

// Counts years from March, which puts the leap day last and lets one formula give the month
// offsets. For 1970-01-01 the year becomes 1969, era is 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 is 0.
constexpr i64 days_from_civil(i64 y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and yoe 399. Plain division would give era
  // 0 and a negative year of era.
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const i64 yoe = y - era * 400;
  const i64 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  i64 year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil, using the same March-based year. Day 0 becomes 719468, then era 4,
// doe 135080, yoe 369, doy 306 and mp 10, which is 1 January 1970.
constexpr Civil civil_from_days(i64 z) {
  z += 719468;
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const i64 doe = z - era * 146097;
  // Takes out the leap days passed so far before dividing by 365, so that the last day of a leap
  // year does not spill into the next year.
  const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i64 y = yoe + era * 400;
  const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i64 mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the year before, so they get the one year back.
  return {y + (m <= 2), m, d};
}

// Range that from_unix accepts. The upper limit adds 86399 so that the whole last day is included.
constexpr i64 kMinSeconds = days_from_civil(-262143, 1, 1) * 86400;
constexpr i64 kMaxSeconds = days_from_civil(262142, 12, 31) * 86400 + 86399;

constexpr bool is_leap(i64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table. from_civil tests the month earlier in the
// same condition, so a bad one does not get this far.
constexpr unsigned days_in_month(i64 y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DateTime

std::optional<DateTime> DateTime::from_unix(i64 seconds, u32 nanos) {
  // The nanosecond part must stay below one second; a larger value is refused, not carried into
  // the seconds.
  if (nanos >= 1'000'000'000u || seconds < kMinSeconds || seconds > kMaxSeconds) {
    return std::nullopt;
  }
  return DateTime(seconds, nanos);
}

// Needs no range check: 64-bit nanoseconds reach only about 292 years either side of 1970.
DateTime DateTime::from_unix_nanos(i64 nanos) {
  i64 s = nanos / 1'000'000'000;
  i64 n = nanos % 1'000'000'000;
  // Division rounds toward zero, but the nanosecond part must not be negative. For -1 this turns 0
  // s and -1 ns into -1 s and 999999999 ns.
  if (n < 0) {
    n += 1'000'000'000;
    s -= 1;
  }
  return DateTime(s, static_cast<u32>(n));
}

std::optional<DateTime> DateTime::from_civil(i64 year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second, u32 nanos) {
  // Checks the fields before any arithmetic, so 30 February is refused rather than rolled into
  // March. Second 60 is refused as well; parse_rfc3339 deals with it before calling.
  if (year < -262143 || year > 262142 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return from_unix(days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second,
                   nanos);
}

DateTime DateTime::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return from_unix_nanos(static_cast<i64>(ns));
}

std::optional<i64> DateTime::unix_nanos() const {
  // Computed in 128 bits because the allowed years reach far beyond 64-bit nanoseconds:
  // 10,000,000,000 seconds gives 10^19, above the limit, and yields nullopt.
  const i128 n = static_cast<i128>(seconds_) * 1'000'000'000 + nanos_;
  if (n > static_cast<i128>(INT64_MAX) || n < static_cast<i128>(INT64_MIN)) return std::nullopt;
  return static_cast<i64>(n);
}

std::string DateTime::format(std::string_view zone) const {
  // Rounds down so that times before 1970 fall on the right day: -1 gives day -1 and second 86399
  // of that day, which is 1969-12-31T23:59:59.
  const i64 days = (seconds_ >= 0 ? seconds_ : seconds_ - 86399) / 86400;
  const i64 sod = seconds_ - days * 86400;
  const Civil c = civil_from_days(days);
  std::string year;
  // Years outside 0 to 9999 carry a sign, which is what tells parse_rfc3339 to read more than four
  // digits.
  if (c.year >= 0 && c.year <= 9999) {
    year = fmt::format("{:04}", c.year);
  } else if (c.year > 9999) {
    year = fmt::format("+{}", c.year);
  } else {
    year = fmt::format("-{:04}", -c.year);
  }
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, c.month, c.day,
                                sod / 3600, (sod / 60) % 60, sod % 60);
  // Prints the shortest of three, six or nine digits that loses nothing, and no fraction for zero.
  // 1,500,000 ns is not a whole number of milliseconds, so it prints as .001500.
  if (nanos_ != 0) {
    if (nanos_ % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos_ / 1'000'000);
    } else if (nanos_ % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos_ / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos_);
    }
  }
  out += zone;
  return out;
}

// Both forms name the same instant. JSON and debug text use this one, cardinality keys the offset
// form; swapping them would change the key strings.
std::string DateTime::to_rfc3339() const { return format("Z"); }
std::string DateTime::to_rfc3339_offset() const { return format("+00:00"); }

// Reads left to right with one position, p, shared by the two helpers, and succeeds only if the
// whole text is used up. The result is in UTC, with the offset taken off.
std::optional<DateTime> DateTime::parse_rfc3339(std::string_view t) {
  std::size_t p = 0;
  // Reads exactly n digits. On failure neither p nor out has changed.
  auto digits = [&](std::size_t n, unsigned& out) {
    if (t.size() - p < n) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = t[p + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    p += n;
    return true;
  };
  auto lit = [&](char c) {
    if (p < t.size() && t[p] == c) {
      ++p;
      return true;
    }
    return false;
  };
  // Year: four digits, or a sign and at least four digits for years outside 0..9999.
  i64 year = 0;
  bool neg = false;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    neg = t[p] == '-';
    ++p;
    std::size_t start = p;
    // Stops after seven digits, so the sum cannot overflow; an eighth digit then fails the test
    // for the dash.
    while (p < t.size() && t[p] >= '0' && t[p] <= '9' && p - start < 7) {
      year = year * 10 + (t[p] - '0');
      ++p;
    }
    if (p - start < 4) return std::nullopt;
    if (neg) year = -year;
  } else {
    unsigned y;
    if (!digits(4, y)) return std::nullopt;
    year = y;
  }
  unsigned month, day, hour, minute, second;
  if (!lit('-') || !digits(2, month) || !lit('-') || !digits(2, day)) return std::nullopt;
  if (!(lit('T') || lit('t') || lit(' '))) return std::nullopt;
  if (!digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') || !digits(2, second)) {
    return std::nullopt;
  }
  u32 nanos = 0;
  if (lit('.')) {
    std::size_t start = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
      // Digits after the ninth are skipped, so the fraction is cut off and not rounded.
      if (p - start < 9) nanos = nanos * 10 + static_cast<u32>(t[p] - '0');
      ++p;
    }
    const std::size_t n = p - start;
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with one digit, and eight more
    // zeros make 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  i64 offset = 0;
  // Offset zero is already set, so there is nothing to do beyond consuming the letter.
  if (lit('Z') || lit('z')) {
  } else if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    const bool minus = t[p] == '-';
    ++p;
    unsigned oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    // The cast comes before the sign is applied; negating the unsigned sum would wrap instead.
    offset = (minus ? -1 : 1) * static_cast<i64>(oh * 3600 + om * 60);
  } else {
    // What remains must be "UTC" in upper or lower case, after an optional space. A text with no
    // zone at all fails here.
    lit(' ');
    if (t.size() - p != 3) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
      // Setting this bit turns an ASCII capital into its small letter.
      char c = static_cast<char>(t[p + i] | 0x20);
      if (c != "utc"[i]) return std::nullopt;
    }
    p += 3;
  }
  if (p != t.size()) return std::nullopt;
  // A leap second (":60") is read as the second that follows it, as common readers do.
  const bool leap = second == 60;
  // Validates a leap second as second 59 and adds the missing second afterwards, so 23:59:60 moves
  // on to the next day.
  auto local = from_civil(year, month, day, hour, minute, leap ? 59 : second, nanos);
  if (!local) return std::nullopt;
  // Local time minus offset gives UTC: 12:00 at +02:00 becomes 10:00. Going through from_unix
  // checks the range again, since the offset can push a date at the edge out of it.
  return from_unix(local->seconds_ + (leap ? 1 : 0) - offset, nanos);
}

// ---------------------------------------------------------------------------------------------
// FieldValue

std::string_view value_kind_name(ValueKind kind) {
  // Order must match both ValueKind and the variant's members. The names are also JSON tags, and
  // from_json_impl compares against its own literal copies, so a rename has to be made in both
  // places.
  static constexpr std::string_view kNames[kValueKindCount] = {
      "String",  "Int",       "Float",    "Bool",         "DateTime", "ListString",
      "ListInt", "ListFloat", "ListBool", "ListDateTime", "Null"};
  auto i = static_cast<std::size_t>(kind);
  return i < kValueKindCount ? kNames[i] : std::string_view("Unknown");
}

std::optional<i64> FieldValue::as_int() const {
  if (auto* v = std::get_if<1>(&v_)) return *v;
  return std::nullopt;
}
std::optional<double> FieldValue::as_float() const {
  if (auto* v = std::get_if<2>(&v_)) return *v;
  return std::nullopt;
}
std::optional<bool> FieldValue::as_bool() const {
  if (auto* v = std::get_if<3>(&v_)) return *v;
  return std::nullopt;
}

namespace {

std::partial_ordering cmp_scalar(const std::string& a, const std::string& b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? std::partial_ordering::less
               : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
}
// The result is partial because of doubles: NaN compares as unordered with any number, itself
// included.
template <class T>
std::partial_ordering cmp_scalar(const T& a, const T& b) {
  return a <=> b;
}
// Compares element by element; if one list is a prefix of the other, the shorter comes first, so
// [1, 2] is less than [1, 2, 0].
template <class V>
std::partial_ordering cmp_list(const V& a, const V& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    using E = typename V::value_type;
    // The cast turns the proxy object that vector<bool> hands out into a real bool, so that a
    // cmp_scalar overload fits.
    std::partial_ordering c = cmp_scalar(static_cast<E>(a[i]), static_cast<E>(b[i]));
    // Stops at an unordered pair too: a NaN met before any difference makes the whole lists
    // unordered.
    if (c != std::partial_ordering::equivalent) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::partial_ordering FieldValue::operator<=>(const FieldValue& o) const {
  // Different kinds are ordered by kind, not by number, so Int 5 comes before Float 1.0. Past this
  // line both sides hold the same type, which std::get below depends on.
  if (v_.index() != o.v_.index()) return v_.index() <=> o.v_.index();
  return std::visit(
      [&](const auto& a) -> std::partial_ordering {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(o.v_);
        if constexpr (std::is_same_v<T, NullValue>) {
          return std::partial_ordering::equivalent;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                             std::is_same_v<T, std::vector<i64>> ||
                             std::is_same_v<T, std::vector<double>> ||
                             std::is_same_v<T, std::vector<bool>> ||
                             std::is_same_v<T, std::vector<DateTime>>) {
          return cmp_list(a, b);
        } else {
          return cmp_scalar(a, b);
        }
      },
      v_);
}

namespace {

// Writes the low byte first by shifting, so the bytes do not depend on the machine's byte order.
void put_le64(std::string& out, u64 v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Gives one bit pattern to doubles that float_key_eq treats as equal: all NaNs share one, and both
// zeros share another.
u64 canonical_float_bits(double d) {
  if (std::isnan(d)) return 0x7FF8000000000000ULL;
  if (d == 0.0) return 0;  // -0.0 hashes as 0.0
  return std::bit_cast<u64>(d);
}

// Instants outside the 64-bit nanosecond range share the word 0. Equal times still hash alike, and
// key equality tells the others apart.
u64 datetime_hash_word(const DateTime& t) { return static_cast<u64>(t.unix_nanos().value_or(0)); }

// Drawn once per process and then fixed. Hashes differ from run to run, so they must not be stored
// or compared across processes.
u64 process_hash_seed() {
  static const u64 seed = [] {
    std::random_device rd;
    return (static_cast<u64>(rd()) << 32) ^ rd();
  }();
  return seed;
}

bool float_key_eq(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// Builds the byte string that hash() digests. The kind comes first, so an Int and a DateTime with
// the same 64-bit word give different bytes.
void FieldValue::hash_bytes(std::string& out) const {
  out.push_back(static_cast<char>(v_.index()));
  switch (kind()) {
    case ValueKind::String:
      out += std::get<0>(v_);
      out.push_back(static_cast<char>(0xFF));
      break;
    case ValueKind::Int:
      put_le64(out, static_cast<u64>(std::get<1>(v_)));
      break;
    case ValueKind::Float:
      put_le64(out, canonical_float_bits(std::get<2>(v_)));
      break;
    case ValueKind::Bool:
      out.push_back(std::get<3>(v_) ? 1 : 0);
      break;
    case ValueKind::DateTime:
      put_le64(out, datetime_hash_word(std::get<4>(v_)));
      break;
    // The count and the 0xFF after each string mark the boundaries. The byte does not occur in
    // UTF-8 text, so ["ab", "c"] and ["a", "bc"] give different bytes.
    case ValueKind::ListString: {
      auto& l = std::get<5>(v_);
      put_le64(out, l.size());
      for (auto& s : l) {
        out += s;
        out.push_back(static_cast<char>(0xFF));
      }
      break;
    }
    case ValueKind::ListInt: {
      auto& l = std::get<6>(v_);
      put_le64(out, l.size());
      for (i64 x : l) put_le64(out, static_cast<u64>(x));
      break;
    }
    // Needs no count: elements take eight bytes each and nothing follows them, so the length of
    // the data already gives their number.
    case ValueKind::ListFloat:
      for (double x : std::get<7>(v_)) put_le64(out, canonical_float_bits(x));
      break;
    case ValueKind::ListBool: {
      auto& l = std::get<8>(v_);
      put_le64(out, l.size());
      for (bool b : l) out.push_back(b ? 1 : 0);
      break;
    }
    case ValueKind::ListDateTime:
      for (auto& t : std::get<9>(v_)) put_le64(out, datetime_hash_word(t));
      break;
    case ValueKind::Null:
      break;
  }
}

std::size_t FieldValue::hash() const {
  // Reused per thread: hashing sits on the scalar-index hot path.
  thread_local std::string bytes;
  // Empties the buffer but normally keeps its memory. Without this, the previous value's bytes
  // would become part of the hash.
  bytes.clear();
  hash_bytes(bytes);
  return static_cast<std::size_t>(
      XXH3_64bits_withSeed(bytes.data(), bytes.size(), process_hash_seed()));
}

// Equality for hash containers. It differs from == in that NaN equals NaN; otherwise a key holding
// NaN could be inserted but not found again.
bool FieldValueKeyEq::operator()(const FieldValue& a, const FieldValue& b) const {
  if (a.kind() != b.kind()) return false;
  // Dereferencing the other side is fine here because the kinds were found equal above.
  if (auto x = a.as_float()) return float_key_eq(*x, *b.as_float());
  if (auto* x = a.as_list_float()) {
    auto* y = b.as_list_float();
    if (x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!float_key_eq((*x)[i], (*y)[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::string float_key_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Room for the longest fixed form: the largest double has 309 digits before the point, and the
  // tiniest ones need fewer than 340 characters.
  char buf[400];
  // Shortest digits that read back to the same double, without an exponent: 1.0 gives "1" and 1e21
  // gives a 1 followed by 21 zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A scalar gives one key and a list one per element, with duplicates kept, so an empty list gives
// none. Keys do not carry the kind: Int 1, Float 1.0 and String "1" all give "1".
std::vector<std::string> FieldValue::to_cardinality_keys() const {
  std::vector<std::string> keys;
  auto b = [](bool x) { return std::string(x ? "true" : "false"); };
  switch (kind()) {
    case ValueKind::String:
      keys.push_back(std::get<0>(v_));
      break;
    case ValueKind::Int:
      keys.push_back(std::to_string(std::get<1>(v_)));
      break;
    case ValueKind::Float:
      keys.push_back(float_key_text(std::get<2>(v_)));
      break;
    case ValueKind::Bool:
      keys.push_back(b(std::get<3>(v_)));
      break;
    case ValueKind::DateTime:
      keys.push_back(std::get<4>(v_).to_rfc3339_offset());
      break;
    case ValueKind::ListString:
      keys = std::get<5>(v_);
      break;
    case ValueKind::ListInt:
      for (i64 x : std::get<6>(v_)) keys.push_back(std::to_string(x));
      break;
    case ValueKind::ListFloat:
      for (double x : std::get<7>(v_)) keys.push_back(float_key_text(x));
      break;
    case ValueKind::ListBool:
      for (bool x : std::get<8>(v_)) keys.push_back(b(x));
      break;
    case ValueKind::ListDateTime:
      for (auto& t : std::get<9>(v_)) keys.push_back(t.to_rfc3339_offset());
      break;
    case ValueKind::Null:
      keys.push_back("null");
      break;
  }
  return keys;
}

namespace {

std::string float_debug(double v) {
  std::string s = float_key_text(v);
  // Adds ".0" to whole numbers so that a Float 1 can be told from an Int 1. NaN and infinities
  // stay as they are.
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// One overload per element type lets list_debug and debug_string share the same call.
std::string scalar_debug(const std::string& s) { return debug_quote(s); }
std::string scalar_debug(i64 v) { return std::to_string(v); }
std::string scalar_debug(double v) { return float_debug(v); }
std::string scalar_debug(bool v) { return v ? "true" : "false"; }
std::string scalar_debug(const DateTime& t) { return t.to_rfc3339(); }

template <class V>
std::string list_debug(const V& l) {
  std::string s = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) s += ", ";
    s += scalar_debug(static_cast<typename V::value_type>(l[i]));
  }
  return s + "]";
}

}  // namespace

// Prints the kind name around the content, such as Int(5) or ListBool([true, false]); null is the
// bare word.
std::string FieldValue::debug_string() const {
  const std::string_view name = value_kind_name(kind());
  return std::visit(
      [&](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, NullValue>) {
          return "Null";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                             std::is_same_v<T, std::vector<i64>> ||
                             std::is_same_v<T, std::vector<double>> ||
                             std::is_same_v<T, std::vector<bool>> ||
                             std::is_same_v<T, std::vector<DateTime>>) {
          return fmt::format("{}({})", name, list_debug(a));
        } else {
          return fmt::format("{}({})", name, scalar_debug(a));
        }
      },
      v_);
}

// ---------------------------------------------------------------------------------------------
// JSON form

nlohmann::ordered_json value_to_json(const Value& v) {
  using J = nlohmann::ordered_json;
  // Null becomes the plain string "Null"; other kinds become an object with one member, such as
  // {"Int": 5}. value_from_json reads both forms.
  if (v.is_null()) return J("Null");
  J payload = std::visit(
      [](const auto& a) -> J {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, DateTime>) {
          return J(a.to_rfc3339());
        } else if constexpr (std::is_same_v<T, std::vector<DateTime>>) {
          J arr = J::array();
          for (auto& t : a) arr.push_back(t.to_rfc3339());
          return arr;
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          // Copied one at a time because vector<bool> yields proxy objects, not bools; the loop
          // variable converts them.
          J arr = J::array();
          for (bool b : a) arr.push_back(b);
          return arr;
        } else if constexpr (std::is_same_v<T, NullValue>) {
          // Not reached, as null returned above, but the visitor must compile for each member of
          // the variant.
          return J();
        } else {
          return J(a);
        }
      },
      v.storage());
  J out = J::object();
  out[std::string(value_kind_name(v.kind()))] = std::move(payload);
  return out;
}

namespace {

std::string variant_list() {
  std::string s;
  for (u32 i = 0; i < kValueKindCount; ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", value_kind_name(static_cast<ValueKind>(i)));
  }
  return s;
}

// Supplies the "found" half of type error messages.
template <class J>
std::string json_type_desc(const J& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return fmt::format("boolean `{}`", j.template get<bool>() ? "true" : "false");
  // Must come before the general number test, which is true for floats as well.
  if (j.is_number_float()) return fmt::format("floating point `{}`", j.dump());
  if (j.is_number()) return fmt::format("integer `{}`", j.dump());
  if (j.is_string()) return fmt::format("string {}", j.dump());
  if (j.is_array()) return "sequence";
  return "map";
}

template <class J>
Error type_error(const J& j, std::string_view expected) {
  return Error::serialization(
      fmt::format("invalid type: {}, expected {}", json_type_desc(j), expected));
}

template <class J>
Result<std::string> j_string(const J& j) {
  if (!j.is_string()) return std::unexpected(type_error(j, "a string"));
  return j.template get<std::string>();
}
template <class J>
Result<i64> j_int(const J& j) {
  // The library also counts unsigned values as integers, so they are left to the next branch,
  // where the upper limit is checked.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.template get<i64>();
  if (j.is_number_unsigned()) {
    u64 u = j.template get<u64>();
    // 9223372036854775807 passes, and one more is an error instead of wrapping to a negative
    // number.
    if (u <= static_cast<u64>(INT64_MAX)) return static_cast<i64>(u);
    return std::unexpected(
        Error::serialization(fmt::format("invalid value: integer `{}`, expected i64", u)));
  }
  return std::unexpected(type_error(j, "i64"));
}
// Accepts whole numbers too, so {"Float": 3} reads as 3.0. j_int does not do the reverse: 3.0 is
// refused there.
template <class J>
Result<double> j_float(const J& j) {
  if (!j.is_number()) return std::unexpected(type_error(j, "f64"));
  return j.template get<double>();
}
template <class J>
Result<bool> j_bool(const J& j) {
  if (!j.is_boolean()) return std::unexpected(type_error(j, "a boolean"));
  return j.template get<bool>();
}
template <class J>
Result<DateTime> j_datetime(const J& j) {
  auto s = j_string(j);
  if (!s) return std::unexpected(std::move(s).error());
  auto t = DateTime::parse_rfc3339(*s);
  if (!t) {
    return std::unexpected(
        Error::serialization(fmt::format("input is not a valid RFC 3339 date-time: {}", *s)));
  }
  return *t;
}
// Applies the element reader in order and returns its first error; the elements read so far are
// dropped.
template <class T, class J, class F>
Result<std::vector<T>> j_list(const J& j, F elem) {
  if (!j.is_array()) return std::unexpected(type_error(j, "a sequence"));
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto v = elem(e);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// A template because ordered and plain JSON are distinct types that need the same reading rules. A
// string can only mean Null; anything else must be an object with a single member, whose key names
// the kind.
template <class J>
Result<Value> from_json_impl(const J& j) {
  if (j.is_string()) {
    const std::string& s = j.template get_ref<const std::string&>();
    if (s == "Null") return Value::null();
    // A known kind name without a payload, such as "Int", gets its own message, apart from that
    // for an unknown name.
    for (u32 i = 0; i < kValueKindCount; ++i) {
      if (s == value_kind_name(static_cast<ValueKind>(i))) {
        return std::unexpected(Error::serialization(
            fmt::format("invalid type: unit variant, expected newtype variant `{}`", s)));
      }
    }
    return std::unexpected(Error::serialization(
        fmt::format("unknown variant `{}`, expected one of {}", s, variant_list())));
  }
  if (!j.is_object() || j.size() != 1) {
    return std::unexpected(Error::serialization(fmt::format(
        "invalid type: {}, expected a single-member object naming a variant", json_type_desc(j))));
  }
  const auto it = j.begin();
  const std::string& name = it.key();
  const J& p = it.value();
  // Passes a reader's error on, or hands the value to the factory for that kind.
  auto wrap = [](auto r, auto make) -> Result<Value> {
    if (!r) return std::unexpected(std::move(r).error());
    return make(std::move(*r));
  };
  if (name == "String") return wrap(j_string(p), Value::make_string);
  if (name == "Int") return wrap(j_int(p), Value::make_int);
  if (name == "Float") return wrap(j_float(p), Value::make_float);
  if (name == "Bool") return wrap(j_bool(p), Value::make_bool);
  if (name == "DateTime") return wrap(j_datetime(p), Value::make_datetime);
  if (name == "ListString") {
    return wrap(j_list<std::string>(p, [](const J& e) { return j_string(e); }),
                Value::make_list_string);
  }
  if (name == "ListInt") {
    return wrap(j_list<i64>(p, [](const J& e) { return j_int(e); }), Value::make_list_int);
  }
  if (name == "ListFloat") {
    return wrap(j_list<double>(p, [](const J& e) { return j_float(e); }), Value::make_list_float);
  }
  if (name == "ListBool") {
    return wrap(j_list<bool>(p, [](const J& e) { return j_bool(e); }), Value::make_list_bool);
  }
  if (name == "ListDateTime") {
    return wrap(j_list<DateTime>(p, [](const J& e) { return j_datetime(e); }),
                Value::make_list_datetime);
  }
  // {"Null": null} is accepted as well as the bare string, though value_to_json writes only the
  // latter.
  if (name == "Null") {
    if (!p.is_null()) return std::unexpected(type_error(p, "unit"));
    return Value::null();
  }
  return std::unexpected(Error::serialization(
      fmt::format("unknown variant `{}`, expected one of {}", name, variant_list())));
}

}  // namespace

Result<Value> value_from_json(const nlohmann::ordered_json& j) { return from_json_impl(j); }
Result<Value> value_from_json(const nlohmann::json& j) { return from_json_impl(j); }

nlohmann::ordered_json field_map_to_json(const FieldMap& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) out[k] = value_to_json(v);
  return out;
}

// All or nothing: the first value that does not read returns its error, and no partial map is
// handed out.
Result<FieldMap> field_map_from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::unexpected(type_error(j, "a map"));
  FieldMap out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto v = from_json_impl(it.value());
    if (!v) return std::unexpected(std::move(v).error());
    // A later member with the same key replaces the earlier one.
    out.insert_or_assign(it.key(), std::move(*v));
  }
  return out;
}

}  // namespace zuruver
