// Metadata filters of listing and search: equality maps and operator items, with the listing
// options and page that carry them.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "core/field_value.h"
#include "core/filter_op.h"
#include "core/types.h"
#include "memory/record.h"

namespace zuruver::memory {

struct MemoryFilterItem {
  std::string field;
  FilterOp op = FilterOp::Eq;
  Value value;
  bool operator==(const MemoryFilterItem&) const = default;
};

// [from_ms, to_ms); valid only when from_ms < to_ms.
struct ValidWindow {
  u64 from_ms = 0;
  u64 to_ms = 0;
  bool operator==(const ValidWindow&) const = default;
};

struct MemoryListOptions {
  Metadata filters;  // ignored when filter_ops is present
  std::optional<std::vector<MemoryFilterItem>> filter_ops;
  u64 limit = 100;
  std::optional<u64> cursor;  // candidates to skip
  bool exclude_superseded = false;
  std::optional<u64> as_of_ms;
  std::optional<ValidWindow> valid_window;
  bool include_quarantined = false;
  std::optional<float> min_confidence;
  bool operator==(const MemoryListOptions&) const = default;
};

struct MemoryListPage {
  std::optional<u64> next_cursor;
  std::vector<MemoryRecord> records;
};

// Candidates of an index lookup, in key order, and whether the derived-index state record
// exists (without it an empty lookup may just mean the index was never built).
struct IndexedIds {
  std::vector<NodeId> ids;
  bool state_present = false;
};

std::string debug_string(const MemoryFilterItem& item);
std::string debug_string(const ValidWindow& w);
std::string debug_string(const MemoryListOptions& o);

// Operator comparison of a stored value with an operand. Int and Float compare numerically
// (exactly, not through a rounded double); other values compare only within their own kind,
// so a pair of differing kinds is unordered and unequal; a float NaN is unordered.
std::partial_ordering compare_filter_values(const Value& stored, const Value& operand);
// One operator on a pair: differing non-numeric kinds fail every operator except Neq.
bool filter_op_matches(const Value& stored, FilterOp op, const Value& operand);

// Every filter name present with a value equal (same kind, equal payload) to the filter's.
bool matches_memory_filters(const Metadata& metadata, const Metadata& filters);
// Every item holds; an absent field fails the item whatever the operator.
bool matches_advanced_filters(const Metadata& metadata, const std::vector<MemoryFilterItem>& items);

}  // namespace zuruver::memory
