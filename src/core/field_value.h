// Typed values: the value of a node field (FieldValue) and of a memory-record metadata entry or
// filter (Value). Both have the same eleven variants in the same order with the same payloads
// and rules, so they are one type here.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace zuruver {

// A UTC instant with nanosecond precision. Supported years: -262143 to 262142.
class DateTime {
 public:
  DateTime() = default;
  // nanos must be below 1e9; refuses instants outside the supported years.
  static std::optional<DateTime> from_unix(i64 seconds, u32 nanos);
  static DateTime from_unix_nanos(i64 nanos);
  static std::optional<DateTime> from_civil(i64 year, unsigned month, unsigned day, unsigned hour,
                                            unsigned minute, unsigned second, u32 nanos);
  // The current time.
  static DateTime now();

  // Lenient RFC 3339 reader: date, then T, t or a blank, then hh:mm:ss with an optional fraction
  // (digits beyond nine are dropped), then Z, z, +hh:mm / -hh:mm or UTC in any case (optionally
  // after a blank). The instant is converted to UTC. A leap second (ss = 60) is read as the
  // following second.
  static std::optional<DateTime> parse_rfc3339(std::string_view text);

  i64 unix_seconds() const { return seconds_; }
  u32 subsec_nanos() const { return nanos_; }
  // Nanoseconds since the epoch, or none when that does not fit in 64 bits.
  std::optional<i64> unix_nanos() const;

  // "2024-01-02T03:04:05Z", with a fraction of 3, 6 or 9 digits only when nanos are not 0.
  std::string to_rfc3339() const;
  // As to_rfc3339 with the zone written "+00:00".
  std::string to_rfc3339_offset() const;

  bool operator==(const DateTime&) const = default;
  auto operator<=>(const DateTime&) const = default;

 private:
  DateTime(i64 s, u32 n) : seconds_(s), nanos_(n) {}
  std::string format(std::string_view zone) const;

  i64 seconds_ = 0;
  u32 nanos_ = 0;
};

enum class ValueKind : u8 {
  String = 0,
  Int = 1,
  Float = 2,
  Bool = 3,
  DateTime = 4,
  ListString = 5,
  ListInt = 6,
  ListFloat = 7,
  ListBool = 8,
  ListDateTime = 9,
  Null = 10,
};
inline constexpr u32 kValueKindCount = 11;
std::string_view value_kind_name(ValueKind kind);

struct NullValue {
  bool operator==(const NullValue&) const = default;
};

class FieldValue {
 public:
  using Storage = std::variant<std::string, i64, double, bool, DateTime, std::vector<std::string>,
                               std::vector<i64>, std::vector<double>, std::vector<bool>,
                               std::vector<DateTime>, NullValue>;

  FieldValue() : v_(NullValue{}) {}
  static FieldValue make_string(std::string v) { return FieldValue(Storage(std::move(v))); }
  static FieldValue make_int(i64 v) { return FieldValue(Storage(std::in_place_index<1>, v)); }
  static FieldValue make_float(double v) { return FieldValue(Storage(std::in_place_index<2>, v)); }
  static FieldValue make_bool(bool v) { return FieldValue(Storage(std::in_place_index<3>, v)); }
  static FieldValue make_datetime(DateTime v) { return FieldValue(Storage(v)); }
  static FieldValue make_list_string(std::vector<std::string> v) {
    return FieldValue(Storage(std::move(v)));
  }
  static FieldValue make_list_int(std::vector<i64> v) { return FieldValue(Storage(std::move(v))); }
  static FieldValue make_list_float(std::vector<double> v) {
    return FieldValue(Storage(std::move(v)));
  }
  static FieldValue make_list_bool(std::vector<bool> v) {
    return FieldValue(Storage(std::move(v)));
  }
  static FieldValue make_list_datetime(std::vector<DateTime> v) {
    return FieldValue(Storage(std::move(v)));
  }
  static FieldValue null() { return FieldValue(); }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return kind() == ValueKind::Null; }
  const Storage& storage() const { return v_; }

  const std::string* as_string() const { return std::get_if<0>(&v_); }
  std::string* as_string_mut() { return std::get_if<0>(&v_); }
  std::optional<i64> as_int() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;
  const DateTime* as_datetime() const { return std::get_if<4>(&v_); }
  const std::vector<std::string>* as_list_string() const { return std::get_if<5>(&v_); }
  const std::vector<i64>* as_list_int() const { return std::get_if<6>(&v_); }
  const std::vector<double>* as_list_float() const { return std::get_if<7>(&v_); }
  const std::vector<bool>* as_list_bool() const { return std::get_if<8>(&v_); }
  const std::vector<DateTime>* as_list_datetime() const { return std::get_if<9>(&v_); }

  // IEEE equality for floats: 0.0 == -0.0 and NaN equals nothing, itself included; lists equal
  // element by element.
  bool operator==(const FieldValue& o) const { return v_ == o.v_; }
  // Different kinds order by variant position; same kinds by payload (floats unordered with
  // NaN); lists lexicographically, a proper prefix being less.
  std::partial_ordering operator<=>(const FieldValue& o) const;
  std::partial_ordering partial_cmp(const FieldValue& o) const { return *this <=> o; }

  // Appends the bytes fed to a hasher. Floats are canonicalised first (-0.0 as 0.0, every NaN as
  // one quiet NaN) so that values equal under FieldValueKeyEq feed the same bytes.
  void hash_bytes(std::string& out) const;
  // XXH3-64 of hash_bytes with a per-process random seed.
  std::size_t hash() const;

  // Keys counted by the per-field value-cardinality statistics.
  std::vector<std::string> to_cardinality_keys() const;

  // "Int(5)", "String(\"a\")", "ListBool([true])", "Null".
  std::string debug_string() const;

 private:
  explicit FieldValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

using Value = FieldValue;

// Hash-map keys: hashing with FieldValueHash and comparing with FieldValueKeyEq makes every NaN
// one key and 0.0/-0.0 one key (operator== would keep NaN keys unreachable).
struct FieldValueHash {
  std::size_t operator()(const FieldValue& v) const { return v.hash(); }
};
struct FieldValueKeyEq {
  bool operator()(const FieldValue& a, const FieldValue& b) const;
};

// Shortest decimal text that reads back as the same double, never in exponent notation:
// "1" for 1.0, "0.5", "-0", "NaN", "inf", "-inf".
std::string float_key_text(double v);

// JSON form: {"<Variant>": payload}; Null is the bare string "Null".
nlohmann::ordered_json value_to_json(const Value& v);
// Accepts {"<Variant>": payload}, and for Null the bare "Null" or {"Null": null}. Errors are
// Serialization errors describing the problem.
Result<Value> value_from_json(const nlohmann::ordered_json& j);
Result<Value> value_from_json(const nlohmann::json& j);

using FieldMap = std::map<std::string, FieldValue>;

// A metadata map as a JSON object in name order.
nlohmann::ordered_json field_map_to_json(const FieldMap& m);
Result<FieldMap> field_map_from_json(const nlohmann::ordered_json& j);

}  // namespace zuruver

template <>
struct fmt::formatter<zuruver::FieldValue> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zuruver::FieldValue& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.debug_string(), ctx);
  }
};
