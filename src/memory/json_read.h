// Readers of the JSON forms that records arrive in (export lines, bulk streams): strict parsing
// with duplicate-member detection at the record level, and typed field readers whose failures
// are plain message texts, so each caller wraps them in its own error.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/record.h"

namespace zuruver::memory::json_read {

using Json = nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// Parses one JSON value; only white space may follow it. A member given twice in an object at
// nesting level `record_depth` (1: the top-level object, 2: an object inside the top-level
// array) fails with "duplicate field `{}`"; deeper objects keep their last entry.
Read<Json> parse(std::string_view text, int record_depth);

// As `parse` for a document whose top level should be an array: each complete element is handed
// to `element` (with its index) as soon as it is read and dropped from the tree, so a large
// array never exists twice in memory. Returns the top-level value without those elements (an
// empty array when the top level was an array).
using ElementSink = std::function<void(std::size_t index, Json&& element)>;
Read<Json> parse_streaming(std::string_view text, int record_depth, const ElementSink& element);

// "null", "string \"x\"", "integer `5`", ...: how a reader names what it found.
std::string describe(const Json& j);

Read<u64> to_u64(const Json& j);
Read<u32> to_u32(const Json& j);
Read<bool> to_bool(const Json& j);
Read<std::string> to_string(const Json& j);
Read<float> to_f32(const Json& j);
Read<std::vector<float>> to_vector(const Json& j);
Read<SparseVector> to_sparse(const Json& j);
Read<Metadata> to_metadata(const Json& j);
Read<std::vector<std::string>> to_strings(const Json& j);
// "Asserted" / "Derived", or an object whose single member is one of them holding null.
Read<ConfidenceClass> to_class(const Json& j);

// Reads an optional field: null gives none.
template <class T, class F>
Read<std::optional<T>> opt(const Json& j, F&& reader) {
  if (j.is_null()) return std::optional<T>();
  auto v = reader(j);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

// Stores a read value in its slot, or passes the read error on.
template <class T>
Read<void> put(T& slot, Read<T> v) {
  if (!v) return std::unexpected(std::move(v).error());
  slot = std::move(*v);
  return {};
}

// How a record reader treats a missing field.
enum class Presence { Required, Optional, Defaulted };

}  // namespace zuruver::memory::json_read
