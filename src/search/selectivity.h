// Estimates the fraction of stored nodes one filter lets through, from the engine's in-memory
// value-cardinality statistics and the vector index's node count. Never fails, never clamps.
#pragma once

#include <string>

#include "core/field_value.h"
#include "core/filter_op.h"
#include "search/host.h"

namespace zuruver::search {

class CostEstimator {
 public:
  explicit CostEstimator(SearchHost& host) : host_(host) {}

  float selectivity(const std::string& field, FilterOp op, const FieldValue& value) const;

  // A field counted under this many distinct keys may have dropped keys (the engine's bound).
  static constexpr u64 kDistinctBound = 100;

 private:
  SearchHost& host_;
};

}  // namespace zuruver::search
