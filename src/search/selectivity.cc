/*
 * Estimates a match fraction by dividing a key's stored count by the index's node count for
 * equality, taking one minus that for inequality and using fixed guesses for the other operators.
 */
#include "search/selectivity.h"

namespace zuruver::search {

float CostEstimator::selectivity(const std::string& field, FilterOp op,
                                 const FieldValue& value) const {
  auto index = host_.current_index();
  const u64 c = index ? index->node_count() : 0;
  std::vector<std::string> keys = value.to_cardinality_keys();
  const std::string key = keys.empty() ? std::string("null") : std::move(keys.front());
  const std::optional<FieldCardinality> f = host_.cardinality(field, key);
  const bool eq = op == FilterOp::Eq;
  const bool neq = op == FilterOp::Neq;

  if (c == 0) {
    if (!f) return 1.0f;
    if (f->count > 0) return eq ? 1.0f : neq ? 0.0f : 0.5f;
    return eq ? 0.0f : neq ? 1.0f : 0.5f;
  }
  if (!f) return eq ? 0.0f : neq ? 1.0f : 0.5f;
  if (!eq && !neq) return 0.33f;
  const float cf = static_cast<float>(c);
  if (f->count > 0) {
    float r = static_cast<float>(f->count) / cf;
    return eq ? r : 1.0f - r;
  }
  // At the bound a zero count may only mean that the key was dropped, so one node is assumed: with
  // 1000 nodes Eq gives 0.001.
  if (f->distinct_keys >= kDistinctBound) {
    float r = 1.0f / cf;
    return eq ? r : 1.0f - r;
  }
  return eq ? 0.0f : 1.0f;
}

}  // namespace zuruver::search
