// Turns a logical plan into a tree of physical operators.
//
// Relational filters are ordered by estimated selectivity (most selective innermost) and those
// estimated to keep every row are dropped; the combined selectivity picks the row source of a
// vector condition. The resulting shape, from the source outwards: source with its filters,
// subquery filters, text filters, sort, projection, limit, extension operators.
//
// Refused with UnsupportedOperation rather than answered by the wrong rows:
// - a traversal (SIGUE): traversals are not run by this planner;
// - a vector condition, unless a VectorConditionSource supplies its query vector and candidate
//   ids (and always on a join, where it has no source to act on).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/vector.h"
#include "query/operator.h"
#include "query/plan.h"

namespace zuruver::query {

// Expected fraction of rows that pass one relational filter.
class SelectivityEstimator {
 public:
  virtual ~SelectivityEstimator() = default;
  virtual float selectivity(const std::string& field, RelOp op, const Value& value) = 0;
};

// Estimates from the engine's per-field value counts and the vector index's node count (the
// total). Reads one snapshot of the statistics, on first use.
class EngineSelectivity final : public SelectivityEstimator {
 public:
  explicit EngineSelectivity(EnginePtr engine) : engine_(std::move(engine)) {}
  float selectivity(const std::string& field, RelOp op, const Value& value) override;

  // A field counted under this many distinct keys may have dropped keys.
  static constexpr u64 kDistinctBound = 100;

 private:
  EnginePtr engine_;
  bool loaded_ = false;
  u64 total_ = 0;
  std::map<std::string, std::map<std::string, std::uint64_t>> stats_;
};

// What a vector condition stands for: the query vector its text names and the candidate nodes,
// best first. For results that do not depend on the chosen route, the candidates must hold
// every node whose similarity reaches the condition's minimum score.
struct VectorInput {
  VectorRepresentations query;
  std::vector<NodeId> candidates;
};

class VectorConditionSource {
 public:
  virtual ~VectorConditionSource() = default;
  virtual Result<VectorInput> resolve(const LogicalOperator::VectorSearch& condition) = 0;
};

struct PlannerOptions {
  // Null: estimates from the engine's statistics.
  SelectivityEstimator* estimator = nullptr;
  // Null: vector conditions are refused.
  VectorConditionSource* vectors = nullptr;
};

// Below this combined selectivity of the kept filters, scanning and then refining beats
// reading the vector candidates.
inline constexpr float kScanLedThreshold = 0.1f;

// The root of a closed operator tree over `engine`, or the first error met (a sub-plan's,
// the registry's, or a refusal above).
Result<OperatorPtr> optimize_and_compile(const LogicalPlan& plan, const EnginePtr& engine,
                                         const PlannerOptions& options = {});

}  // namespace zuruver::query
