// Extension operators: logical operators compiled by a pluggable entry (a cost model and a
// compiler) found by operator name instead of by the planner's built-in rules. The system
// registers one extension, "dedup".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "query/operator.h"
#include "query/plan.h"

namespace zuruver::query {

class OperatorCostModel {
 public:
  virtual ~OperatorCostModel() = default;
  virtual std::string_view operator_name() const = 0;
  // Estimated output rows for `input_rows`, as unsigned fixed point with 10 fraction bits.
  virtual u64 estimate(double input_rows) const = 0;
};

class OperatorCompiler {
 public:
  virtual ~OperatorCompiler() = default;
  virtual std::string_view operator_name() const = 0;
  // Applies `op` to the rows of `child`; the child is consumed either way.
  virtual Result<OperatorPtr> compile(const LogicalOperator& op, OperatorPtr child) const = 0;
};

struct ExtensionEntry {
  std::unique_ptr<OperatorCostModel> cost;
  std::unique_ptr<OperatorCompiler> compiler;
};

class DedupCost final : public OperatorCostModel {
 public:
  std::string_view operator_name() const override { return "dedup"; }
  // Every input row is expected to pass: rows × 1024, saturating, 0 for negatives and NaN.
  u64 estimate(double input_rows) const override;
};

class DedupCompiler final : public OperatorCompiler {
 public:
  std::string_view operator_name() const override { return "dedup"; }
  Result<OperatorPtr> compile(const LogicalOperator& op, OperatorPtr child) const override;
};

// Made fresh for each use and never changed afterwards.
class OperatorRegistry {
 public:
  OperatorRegistry();

  // Compiles through the entry registered under the operator's name; Schema error when there is
  // none (the child is dropped).
  Result<OperatorPtr> compile(const LogicalOperator& op, OperatorPtr child) const;
  // The cost model registered under `name`, or null.
  const OperatorCostModel* cost_model(std::string_view name) const;

 private:
  std::map<std::string, ExtensionEntry, std::less<>> entries_;
};

}  // namespace zuruver::query
