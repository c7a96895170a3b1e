/*
 * Turns JSON text into a tree and then into typed fields, with failures returned as plain message
 * strings. Parsing runs through one callback that watches nesting depth, both to spot repeated
 * member names and to peel finished elements off a top-level array. The typed readers work on the
 * resulting nodes: each checks the JSON type before extracting, and the container readers stop at
 * their first bad entry and pass its message on unchanged.
 */
#include "memory/json_read.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace zuruver::memory::json_read {

Read<Json> parse_streaming(std::string_view text, int record_depth, const ElementSink& element) {
  // Member names seen per open object, indexed by the depth of its members.
  std::vector<std::set<std::string>> seen;
  // Holds the first repeat only and is reported after the whole text has parsed, so a syntax error
  // further on takes precedence. By then the sink may already have received elements, the one with
  // the repeat included.
  std::optional<std::string> duplicate;
  bool top_is_array = false;
  std::size_t next_index = 0;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (depth == 0 && event == E::array_start) top_is_array = true;
    if (event == E::object_start) {
      // An object's start event carries the depth outside it, its keys one more. For `[{"a":1}]`
      // the object starts at depth 1 and "a" arrives at depth 2, so slot 2 must exist, hence a
      // size of depth + 2. Clearing the slot keeps sibling objects from sharing names.
      if (seen.size() < static_cast<std::size_t>(depth) + 2) seen.resize(depth + 2);
      seen[depth + 1].clear();
    } else if (event == E::key && depth == record_depth && !duplicate) {
      if (static_cast<std::size_t>(depth) < seen.size() && parsed.is_string()) {
        auto [it, fresh] = seen[depth].insert(parsed.get_ref<const std::string&>());
        if (!fresh) duplicate = *it;
      }
    }
    const bool element_done =
        depth == 1 && top_is_array &&
        (event == E::object_end || event == E::array_end || event == E::value);
    // Returning false makes the parser discard the value, whose content has been moved out. With
    // an empty sink, as `parse` passes, everything stays in the tree.
    if (element_done && element) {
      element(next_index++, std::move(parsed));
      return false;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true);
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return j;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Read<Json> parse(std::string_view text, int record_depth) {
  return parse_streaming(text, record_depth, nullptr);
}

std::string describe(const Json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return fmt::format("boolean `{}`", j.get<bool>() ? "true" : "false");
  // Must precede the `is_number` test, which is true for floats as well.
  if (j.is_number_float()) return fmt::format("floating point `{}`", j.dump());
  if (j.is_number()) return fmt::format("integer `{}`", j.dump());
  if (j.is_string())
    return fmt::format("string {}", j.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (j.is_array()) return "sequence";
  return "map";
}

namespace {
std::string invalid(const Json& j, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(j), expected);
}
}  // namespace

Read<u64> to_u64(const Json& j) {
  // The parser stores non-negative integers as unsigned, so -1 and 5.0 both fail here.
  if (!j.is_number_unsigned()) return std::unexpected(invalid(j, "u64"));
  return j.get<u64>();
}

Read<u32> to_u32(const Json& j) {
  if (!j.is_number_unsigned() || j.get<u64>() > std::numeric_limits<u32>::max()) {
    return std::unexpected(invalid(j, "u32"));
  }
  return static_cast<u32>(j.get<u64>());
}

Read<bool> to_bool(const Json& j) {
  if (!j.is_boolean()) return std::unexpected(invalid(j, "a boolean"));
  return j.get<bool>();
}

Read<std::string> to_string(const Json& j) {
  if (!j.is_string()) return std::unexpected(invalid(j, "a string"));
  return j.get<std::string>();
}

Read<float> to_f32(const Json& j) {
  if (!j.is_number()) return std::unexpected(invalid(j, "f32"));
  const double d = j.get<double>();
  const float f = static_cast<float>(d);
  // A finite double can overflow the narrower type: 1e39 exceeds the largest float, about 3.4e38,
  // and is rejected instead of becoming infinity.
  if (std::isfinite(d) && !std::isfinite(f)) {
    return std::unexpected(fmt::format("number {} out of range for f32", j.dump()));
  }
  return f;
}

Read<std::vector<float>> to_vector(const Json& j) {
  if (!j.is_array()) return std::unexpected(invalid(j, "a sequence"));
  std::vector<float> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto f = to_f32(e);
    if (!f) return std::unexpected(std::move(f).error());
    out.push_back(*f);
  }
  return out;
}

Read<SparseVector> to_sparse(const Json& j) {
  if (!j.is_object()) return std::unexpected(invalid(j, "a map"));
  SparseVector out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    u32 dim = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), dim);
    // The whole name must be digits that fit: "12x" leaves a rest and "4294967296" overflows.
    // Leading zeros pass, so "007" and "7" share dimension 7; members iterate in sorted order, so
    // the weight under "7" wins.
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || name[0] == '+') {
      return std::unexpected(fmt::format("invalid sparse dimension \"{}\", expected u32", name));
    }
    auto w = to_f32(it.value());
    if (!w) return std::unexpected(std::move(w).error());
    out.insert_or_assign(dim, *w);
  }
  return out;
}

Read<Metadata> to_metadata(const Json& j) {
  if (!j.is_object()) return std::unexpected(invalid(j, "a map"));
  Metadata out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto v = value_from_json(it.value());
    if (!v) return std::unexpected(v.error().to_string());
    out.insert_or_assign(it.key(), std::move(*v));
  }
  return out;
}

Read<std::vector<std::string>> to_strings(const Json& j) {
  if (!j.is_array()) return std::unexpected(invalid(j, "a sequence"));
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto s = to_string(e);
    if (!s) return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

Read<ConfidenceClass> to_class(const Json& j) {
  std::string name;
  // `{"Asserted":null}` reads the same as `"Asserted"`. An object with a second member or a
  // non-null value is a type error, not an unknown variant.
  if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    name = j.begin().key();
  } else if (j.is_string()) {
    name = j.get<std::string>();
  } else {
    return std::unexpected(invalid(j, "enum ConfidenceClass"));
  }
  auto c = confidence_class_from_wire_str(name);
  if (!c) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `Asserted` or `Derived`", name));
  }
  return *c;
}

}  // namespace zuruver::memory::json_read
