/*
 * Checks the typed value and its UTC instant from outside, through text, JSON, comparison and
 * hashing. Most tests walk a table of inputs and expected results in one loop and put the failing
 * case in the message, so a new case is usually one more row. Instants are mostly written as text
 * and read through a shared helper, so a break in the reader also shows up in the equality,
 * ordering, key and JSON tests. Where a written form can be read back, the tests check both
 * directions.
 */
#include "core/field_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

namespace zuruver {
namespace {

using V = Value;
// Negating this flips the sign bit, which gives a second NaN bit pattern for the hash tests below.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns a value, so it can't use ASSERT: an unreadable text records a failure and the test goes
// on with the epoch instant. Expect follow-on mismatches after such a failure.
DateTime dt(std::string_view text) {
  auto t = DateTime::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(DateTime());
}

TEST(DateTimeTest, WriterFractionsAndZones) {
  const DateTime base = *DateTime::from_civil(2024, 2, 29, 10, 0, 0, 0);
  struct Case {
    u32 nanos;
    std::string z;
  };
  // The fraction takes the shortest of the three widths that loses nothing: 1'000'000 ns is a
  // whole millisecond and gets three digits, 1'500'000 ns needs microseconds and gets six,
  // 123'456'789 ns gets nine. Trailing zeros within a width stay, as in .500.
  const std::vector<Case> cases = {
      {0, "2024-02-29T10:00:00Z"},
      {1'000'000, "2024-02-29T10:00:00.001Z"},
      {1'500'000, "2024-02-29T10:00:00.001500Z"},
      {123'456'789, "2024-02-29T10:00:00.123456789Z"},
      {500'000'000, "2024-02-29T10:00:00.500Z"},
      {7'000, "2024-02-29T10:00:00.000007Z"},
  };
  for (const auto& c : cases) {
    DateTime t = *DateTime::from_unix(base.unix_seconds(), c.nanos);
    EXPECT_EQ(t.to_rfc3339(), c.z);
    EXPECT_EQ(dt(c.z), t);
  }
  EXPECT_EQ(base.to_rfc3339_offset(), "2024-02-29T10:00:00+00:00");
  // The nanosecond part is unsigned, so an instant before the epoch borrows a second: -1 ns is
  // held as second -1 plus 999'999'999 ns.
  EXPECT_EQ(DateTime::from_unix_nanos(-1).to_rfc3339(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(DateTime::from_civil(0, 1, 1, 0, 0, 0, 0)->to_rfc3339(), "0000-01-01T00:00:00Z");
  // Years above 9999 or below 0 are written with a sign, and year 0 as plain 0000. The loop below
  // makes sure the reader takes the signed forms back.
  EXPECT_EQ(DateTime::from_civil(10000, 1, 1, 0, 0, 0, 0)->to_rfc3339(), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(DateTime::from_civil(-1, 1, 1, 0, 0, 0, 0)->to_rfc3339(), "-0001-01-01T00:00:00Z");
  for (auto y : {-1, 10000, 0}) {
    DateTime t = *DateTime::from_civil(y, 3, 1, 1, 2, 3, 4);
    EXPECT_EQ(dt(t.to_rfc3339()), t);
  }
}

TEST(DateTimeTest, LenientReader) {
  const DateTime want = dt("2024-05-06T07:08:09Z");
  // Each spelling must give the same instant. An offset is subtracted from the local time:
  // 09:08:09 at +02:00 gives 07:08:09, and 01:38:09 at -05:30 gives 01:38:09 plus 5:30, again
  // 07:08:09.
  for (const char* text :
       {"2024-05-06T07:08:09z", "2024-05-06t07:08:09Z", "2024-05-06 07:08:09Z",
        "2024-05-06T09:08:09+02:00", "2024-05-06T01:38:09-05:30", "2024-05-06T07:08:09UTC",
        "2024-05-06 07:08:09 utc", "2024-05-06T07:08:09+00:00"}) {
    EXPECT_EQ(dt(text), want) << text;
  }
  EXPECT_EQ(dt("2024-05-06T07:08:09.1234567891Z").subsec_nanos(), 123456789u);
  // Fraction digits count from the left, so .5 is 500'000'000 ns and not 5.
  EXPECT_EQ(dt("2024-05-06T07:08:09.5Z").subsec_nanos(), 500000000u);
  // Taking off the hour crosses midnight, so the day, month and year change too.
  EXPECT_EQ(dt("2024-01-01T00:30:00+01:00").to_rfc3339(), "2023-12-31T23:30:00Z");
  // Leniency has limits: the zone is required, hour 24 and second 61 are refused, a dot needs
  // digits after it, offset hours need two digits, and nothing may follow the zone.
  for (const char* bad :
       {"", "2024-05-06", "2024-05-06T07:08:09", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-05-06T24:00:00Z", "2024-05-06T07:08:09.Z", "2024-05-06X07:08:09Z",
        "2024-05-06T07:08:09+2:00", "2024-05-06T07:08:09Zjunk", "24-05-06T07:08:09Z",
        "2024-05-06T07:08:61Z", "2024-05-06T07:08:09 GMT"}) {
    EXPECT_FALSE(DateTime::parse_rfc3339(bad).has_value()) << bad;
  }
}

// A leap second reads as the second after it, in any zone and with a fraction.
TEST(DateTimeTest, LeapSecondIsTheFollowingSecond) {
  // Second 60 has to carry through minute, hour, day, month and year. In the +05:30 row, 05:29:60
  // local is 23:59:60 UTC on 31 December, which becomes midnight on 1 January.
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"},
      {"2017-01-01T05:29:60+05:30", "2017-01-01T00:00:00Z"},
      {"2015-06-30T23:59:60 UTC", "2015-07-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(dt(c.text).to_rfc3339(), c.utc) << c.text;
}

TEST(FieldValueTest, Equality) {
  struct Case {
    V a, b;
    bool eq;
  };
  // The kind is part of the value, so Int 1 and Float 1.0 differ. Instants compare after
  // conversion to UTC, so 01:00 at +01:00 equals 00:00Z.
  const std::vector<Case> cases = {
      {V::make_float(0.0), V::make_float(-0.0), true},
      {V::make_float(kNaN), V::make_float(kNaN), false},
      {V::make_list_float({1.0, kNaN}), V::make_list_float({1.0, kNaN}), false},
      {V::make_int(1), V::make_float(1.0), false},
      {V::make_string("a"), V::make_string("a"), true},
      {V::null(), V::null(), true},
      {V::make_list_int({1, 2}), V::make_list_int({1, 2}), true},
      {V::make_list_int({1, 2}), V::make_list_int({1, 2, 3}), false},
      {V::make_datetime(dt("2024-01-01T01:00:00+01:00")),
       V::make_datetime(dt("2024-01-01T00:00:00Z")), true},
      {V::make_bool(true), V::make_bool(false), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.eq) << c.a.debug_string() << " vs " << c.b.debug_string();
  }
}

TEST(FieldValueTest, Ordering) {
  using PO = std::partial_ordering;
  struct Case {
    V a, b;
    PO want;
  };
  // Int(5) is below Float(0.0) because the variant position decides before any payload is looked
  // at. In lists the first differing element decides: {0.0, NaN} is less than {1.0, 2.0} before
  // the NaN is reached, while {1.0, NaN} ties on 1.0 and then becomes unordered.
  const std::vector<Case> cases = {
      {V::make_int(5), V::make_float(0.0), PO::less},
      {V::make_string("z"), V::make_int(-9), PO::less},
      {V::null(), V::make_list_datetime({}), PO::greater},
      {V::null(), V::null(), PO::equivalent},
      {V::make_float(kNaN), V::make_float(1.0), PO::unordered},
      {V::make_float(0.0), V::make_float(-0.0), PO::equivalent},
      {V::make_list_int({1, 2}), V::make_list_int({1, 2, 0}), PO::less},
      {V::make_list_int({1, 2}), V::make_list_int({1, 1, 9}), PO::greater},
      {V::make_list_float({1.0, kNaN}), V::make_list_float({1.0, 2.0}), PO::unordered},
      {V::make_list_float({0.0, kNaN}), V::make_list_float({1.0, 2.0}), PO::less},
      {V::make_string("ab"), V::make_string("abc"), PO::less},
      {V::make_string("\xC3\xA9"), V::make_string("z"), PO::greater},  // bytes, unsigned
      {V::make_bool(false), V::make_bool(true), PO::less},
      {V::make_datetime(dt("2024-01-01T00:00:00.5Z")),
       V::make_datetime(dt("2024-01-01T00:00:00.25Z")), PO::greater},
      {V::make_list_bool({true}), V::make_list_bool({false, true}), PO::greater},
      {V::make_list_string({}), V::make_list_string({"a"}), PO::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.partial_cmp(c.b), c.want) << c.a.debug_string() << " vs " << c.b.debug_string();
  }
}

std::string hex_of_hash_bytes(const V& v) {
  std::string b;
  v.hash_bytes(b);
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up non-negative, so each byte gives exactly
  // two hex digits.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(FieldValueTest, HashFeed) {
  struct Case {
    V v;
    std::string hex;
  };
  // The first byte is the variant position, and numbers follow as eight little-endian bytes, so -2
  // is fe and seven ff. A string ends in ff. String, int and bool lists put an eight-byte element
  // count before their elements; float and datetime lists feed the elements alone. The ListString
  // text is two adjacent literals that join in the middle of byte 61.
  const std::vector<Case> cases = {
      {V::make_string("ab"), "006162ff"},
      {V::make_int(-2), "01feffffffffffffff"},
      {V::make_float(1.0), "02000000000000f03f"},
      {V::make_bool(true), "0301"},
      {V::make_datetime(DateTime::from_unix_nanos(1)), "040100000000000000"},
      {V::make_list_string({"a"}),
       "0501000000000000006"
       "1ff"},
      {V::make_list_int({1}), "0601000000000000000100000000000000"},
      {V::make_list_float({1.0}), "07000000000000f03f"},
      {V::make_list_bool({false, true}), "0802000000000000000001"},
      {V::make_list_datetime({DateTime::from_unix_nanos(2)}), "090200000000000000"},
      {V::null(), "0a"},
      // Beyond 64-bit nanoseconds the instant feeds 0.
      {V::make_datetime(*DateTime::from_civil(2500, 1, 1, 0, 0, 0, 0)), "040000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of_hash_bytes(c.v), c.hex) << c.v.debug_string();
}

// Equal values must hash alike, and the key equality used by hash maps must be an equivalence,
// or a map keyed by values gets duplicate 0.0/-0.0 keys and NaN keys that can never be removed.
TEST(FieldValueTest, HashAgreesWithKeyEquality) {
  // The seed changes with each process, so hashes are compared with each other and never with a
  // fixed number.
  EXPECT_EQ(V::make_float(0.0).hash(), V::make_float(-0.0).hash());
  EXPECT_EQ(V::make_float(kNaN).hash(), V::make_float(-kNaN).hash());
  EXPECT_EQ(V::make_list_float({-0.0, kNaN}).hash(), V::make_list_float({0.0, -kNaN}).hash());

  std::unordered_map<V, int, FieldValueHash, FieldValueKeyEq> counts;
  for (double d : {0.0, -0.0, kNaN, -kNaN, 1.0}) counts[V::make_float(d)]++;
  // Five increments land on three keys: both zeros share one, both NaNs share one, and 1.0 has its
  // own.
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[V::make_float(0.0)], 2);
  // Erasing by a NaN key works because the key equality matches NaN with NaN; with operator== the
  // lookup would find nothing and return 0.
  EXPECT_EQ(counts.erase(V::make_float(kNaN)), 1u);
  EXPECT_EQ(counts.size(), 2u);

  std::unordered_set<V, FieldValueHash, FieldValueKeyEq> lists;
  // The NaN rule must hold inside lists too, or the second insert would add another entry.
  lists.insert(V::make_list_float({kNaN}));
  lists.insert(V::make_list_float({kNaN}));
  EXPECT_EQ(lists.size(), 1u);
  EXPECT_FALSE(FieldValueKeyEq{}(V::make_float(1.0), V::make_int(1)));
  EXPECT_TRUE(FieldValueKeyEq{}(V::make_string("x"), V::make_string("x")));
}

TEST(FieldValueTest, CardinalityKeys) {
  using Keys = std::vector<std::string>;
  struct Case {
    V v;
    Keys keys;
  };
  // A list gives one key per element with repeats kept, so {true, true} yields "true" twice and an
  // empty list yields no keys. Null still yields one key. Floats are written out in full, 1e21 as
  // a 1 and 21 zeros, and instants use the +00:00 form instead of Z.
  const std::vector<Case> cases = {
      {V::make_string("a b"), {"a b"}},
      {V::make_int(-42), {"-42"}},
      {V::make_float(2.0), {"2"}},
      {V::make_float(0.5), {"0.5"}},
      {V::make_float(0.1), {"0.1"}},
      {V::make_float(1e21), {"1000000000000000000000"}},
      {V::make_float(1.5e-7), {"0.00000015"}},
      {V::make_float(-0.0), {"-0"}},
      {V::make_float(kNaN), {"NaN"}},
      {V::make_float(kInf), {"inf"}},
      {V::make_float(-kInf), {"-inf"}},
      {V::make_bool(false), {"false"}},
      {V::make_datetime(dt("2024-01-02T03:04:05.001Z")), {"2024-01-02T03:04:05.001+00:00"}},
      {V::make_list_bool({true, true}), {"true", "true"}},
      {V::make_list_string({}), {}},
      {V::make_list_int({3, -3}), {"3", "-3"}},
      {V::make_list_float({1.0, 0.25}), {"1", "0.25"}},
      {V::null(), {"null"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_cardinality_keys(), c.keys) << c.v.debug_string();
}

TEST(FieldValueTest, JsonForm) {
  struct Case {
    V v;
    std::string json;
  };
  const std::vector<Case> cases = {
      {V::null(), R"("Null")"},
      {V::make_string("x"), R"({"String":"x"})"},
      {V::make_int(-3), R"({"Int":-3})"},
      {V::make_float(1.5), R"({"Float":1.5})"},
      {V::make_bool(true), R"({"Bool":true})"},
      {V::make_datetime(dt("2024-01-01T10:00:00+02:00")), R"({"DateTime":"2024-01-01T08:00:00Z"})"},
      {V::make_list_string({"a", "b"}), R"({"ListString":["a","b"]})"},
      {V::make_list_int({1}), R"({"ListInt":[1]})"},
      {V::make_list_float({0.5}), R"({"ListFloat":[0.5]})"},
      {V::make_list_bool({false}), R"({"ListBool":[false]})"},
      {V::make_list_datetime({dt("2024-01-01T00:00:00.001500Z")}),
       R"({"ListDateTime":["2024-01-01T00:00:00.001500Z"]})"},
  };
  // The dump is compared as exact text, then the expected text is parsed back. The last check uses
  // operator==, so a NaN row could not pass here.
  for (const auto& c : cases) {
    EXPECT_EQ(value_to_json(c.v).dump(), c.json);
    auto back = value_from_json(nlohmann::ordered_json::parse(c.json));
    ASSERT_TRUE(back) << c.json;
    EXPECT_EQ(*back, c.v) << c.json;
  }
  // Other accepted readings.
  EXPECT_EQ(*value_from_json(nlohmann::json::parse(R"({"Null":null})")), V::null());
  // A whole JSON number is accepted for Float, although a fractional one is refused for Int below.
  EXPECT_EQ(*value_from_json(nlohmann::json::parse(R"({"Float":2})")), V::make_float(2.0));
  EXPECT_EQ(*value_from_json(nlohmann::json::parse(R"({"DateTime":"2024-01-01 10:00:00 UTC"})")),
            V::make_datetime(dt("2024-01-01T10:00:00Z")));

  // An object must have exactly one member, and the bare-string form is refused for "Int". The
  // last row is one above the largest i64, so it must be refused and not wrap to a negative
  // number.
  for (const char* bad :
       {R"("Int")", R"("Nothing")", R"({"Integer":1})", R"({"Int":1.5})", R"({"Int":"1"})",
        R"({"String":1})", R"({"Bool":1})", R"({"DateTime":"yesterday"})", R"({"ListInt":[1,"a"]})",
        R"({"ListInt":1})", R"({"Int":1,"Float":2})", R"({})", R"(5)", R"({"Null":1})",
        R"({"Int":9223372036854775808})"}) {
    auto r = value_from_json(nlohmann::json::parse(bad));
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization) << bad;
  }
  auto unknown = value_from_json(nlohmann::json::parse(R"({"Integer":1})"));
  // The message for an unknown variant name lists the accepted names; this looks for the end of
  // that list.
  EXPECT_NE(unknown.error().to_string().find("`ListDateTime`, `Null`"), std::string::npos);
}

TEST(FieldValueTest, MetadataMapJsonInNameOrder) {
  FieldMap m;
  m["zeta"] = V::make_int(1);
  m["alpha"] = V::null();
  m["Mid"] = V::make_bool(false);
  auto j = field_map_to_json(m);
  // Name order is byte order, so the capital M (0x4D) comes before the lowercase a (0x61).
  EXPECT_EQ(j.dump(), R"({"Mid":{"Bool":false},"alpha":"Null","zeta":{"Int":1}})");
  auto back = field_map_from_json(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(FieldValueTest, DebugForms) {
  EXPECT_EQ(V::make_string("a\"b").debug_string(), "String(\"a\\\"b\")");
  // The debug form keeps the ".0" of a whole float, unlike the cardinality key, which is "1" for
  // the same value.
  EXPECT_EQ(V::make_float(1.0).debug_string(), "Float(1.0)");
  EXPECT_EQ(V::make_list_bool({true, false}).debug_string(), "ListBool([true, false])");
  EXPECT_EQ(V::null().debug_string(), "Null");
  EXPECT_EQ(V::make_list_string({"x"}).debug_string(), "ListString([\"x\"])");
}

}  // namespace
}  // namespace zuruver
