/*
 * Decides whether a record's metadata satisfies a set of filters, and renders filters and list
 * options as debug text. Both matchers stop at the first condition that fails, so conditions are
 * joined by AND and an empty set matches. The plain matcher asks for equal values, while the
 * advanced one sends each condition through filter_op_matches and compare_filter_values, where an
 * int can also be compared with a float.
 */
#include "memory/filters.h"

#include <fmt/format.h>

#include <cmath>

namespace zuruver::memory {
namespace {

// An i64 and a double compared exactly: long double holds every i64 and every double on the
// platforms we build for, and its comparison is exact.
std::partial_ordering compare_int_float(i64 a, double b) {
  // Must come first: with NaN both comparisons below are false, and the function would call the
  // two equivalent.
  if (std::isnan(b)) return std::partial_ordering::unordered;
  // Converting the int to a double could round it: 9007199254740993 would become 9007199254740992
  // and seem equal to that float, while here it is greater.
  long double la = static_cast<long double>(a);
  long double lb = static_cast<long double>(b);
  if (la < lb) return std::partial_ordering::less;
  if (la > lb) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

std::string opt_u64(const std::optional<u64>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

std::partial_ordering compare_filter_values(const Value& stored, const Value& operand) {
  const ValueKind sk = stored.kind();
  const ValueKind ok = operand.kind();
  if (sk == ok) return stored <=> operand;
  if (sk == ValueKind::Int && ok == ValueKind::Float) {
    return compare_int_float(*stored.as_int(), *operand.as_float());
  }
  if (sk == ValueKind::Float && ok == ValueKind::Int) {
    // The helper takes the int first, so the sides are swapped and the answer is turned round. For
    // a stored 2.5 and an operand of 2 it compares 2 with 2.5, gets less, and greater is returned.
    auto r = compare_int_float(*operand.as_int(), *stored.as_float());
    if (r == std::partial_ordering::less) return std::partial_ordering::greater;
    if (r == std::partial_ordering::greater) return std::partial_ordering::less;
    return r;
  }
  return std::partial_ordering::unordered;
}

bool filter_op_matches(const Value& stored, FilterOp op, const Value& operand) {
  const std::partial_ordering c = compare_filter_values(stored, operand);
  // Equality of one kind is Value equality (lists of floats holding NaN are never equal, even
  // where the ordering might call them equivalent).
  const bool equal =
      stored.kind() == operand.kind() ? stored == operand : c == std::partial_ordering::equivalent;
  switch (op) {
    case FilterOp::Eq:
      return equal;
    case FilterOp::Neq:
      // Values that cannot be ordered, such as a string and an int, count as not equal, so Neq
      // matches them while the other operators do not.
      return !equal;
    case FilterOp::Gt:
      return c == std::partial_ordering::greater;
    case FilterOp::Lt:
      return c == std::partial_ordering::less;
    case FilterOp::Gte:
      return c == std::partial_ordering::greater || c == std::partial_ordering::equivalent;
    case FilterOp::Lte:
      return c == std::partial_ordering::less || c == std::partial_ordering::equivalent;
  }
  return false;
}

bool matches_memory_filters(const Metadata& metadata, const Metadata& filters) {
  for (const auto& [name, want] : filters) {
    auto it = metadata.find(name);
    if (it == metadata.end() || !(it->second == want)) return false;
  }
  return true;
}

bool matches_advanced_filters(const Metadata& metadata,
                              const std::vector<MemoryFilterItem>& items) {
  if (items.empty()) return true;
  if (metadata.empty()) return false;
  for (const auto& item : items) {
    auto it = metadata.find(item.field);
    // A missing field fails the condition whatever the operator, so even Neq does not match a
    // record without the field.
    if (it == metadata.end()) return false;
    if (!filter_op_matches(it->second, item.op, item.value)) return false;
  }
  return true;
}

std::string debug_string(const MemoryFilterItem& item) {
  return fmt::format("MemoryFilterItem {{ field: {}, op: {}, value: {} }}", debug_quote(item.field),
                     item.op, item.value.debug_string());
}

std::string debug_string(const ValidWindow& w) {
  return fmt::format("ValidWindow {{ from_ms: {}, to_ms: {} }}", w.from_ms, w.to_ms);
}

// An absent filter_ops prints as None and an empty list as Some([]), so the two stay distinct in
// the text.
std::string debug_string(const MemoryListOptions& o) {
  std::string filters = "{";
  bool first = true;
  for (const auto& [name, v] : o.filters) {
    filters += fmt::format("{}{}: {}", first ? "" : ", ", debug_quote(name), v.debug_string());
    first = false;
  }
  filters += "}";
  std::string ops = "None";
  if (o.filter_ops) {
    ops = "Some([";
    for (std::size_t i = 0; i < o.filter_ops->size(); ++i) {
      ops += (i ? ", " : "") + debug_string((*o.filter_ops)[i]);
    }
    ops += "])";
  }
  return fmt::format(
      "MemoryListOptions {{ filters: {}, filter_ops: {}, limit: {}, cursor: {}, "
      "exclude_superseded: {}, as_of_ms: {}, valid_window: {}, include_quarantined: {}, "
      "min_confidence: {} }}",
      filters, ops, o.limit, opt_u64(o.cursor), o.exclude_superseded, opt_u64(o.as_of_ms),
      o.valid_window ? "Some(" + debug_string(*o.valid_window) + ")" : std::string("None"),
      o.include_quarantined,
      o.min_confidence ? fmt::format("Some({})", *o.min_confidence) : std::string("None"));
}

}  // namespace zuruver::memory
