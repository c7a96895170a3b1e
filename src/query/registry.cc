/*
 * Finds the compiler and cost model of an extension operator by its name and hands the child tree
 * to that compiler, reporting a schema error when no entry matches.
 */
#include "query/registry.h"

#include <fmt/format.h>

#include <cmath>

namespace zuruver::query {

// For example, 2.5 input rows give 2560.
u64 DedupCost::estimate(double input_rows) const {
  const double v = input_rows * 1024.0;
  if (!(v > 0.0)) return 0;  // negative, zero or NaN
  // The bound is 2^64; converting a double that large to u64 would be undefined, so the result is
  // capped first.
  if (v >= 18446744073709551616.0) return ~u64{0};
  return static_cast<u64>(v);
}

Result<OperatorPtr> DedupCompiler::compile(const LogicalOperator& op, OperatorPtr child) const {
  if (const auto* d = std::get_if<LogicalOperator::Dedup>(&op.v)) {
    return std::make_unique<PhysicalDedup>(d->field, std::move(child));
  }
  return std::unexpected(
      Error::schema(fmt::format("dedup compiler cannot compile '{}'", query::operator_name(op))));
}

OperatorRegistry::OperatorRegistry() {
  entries_.emplace(
      "dedup", ExtensionEntry{std::make_unique<DedupCost>(), std::make_unique<DedupCompiler>()});
}

Result<OperatorPtr> OperatorRegistry::compile(const LogicalOperator& op, OperatorPtr child) const {
  const std::string_view name = operator_name(op);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    return std::unexpected(Error::schema(
        fmt::format("{}: '{}' has no registered compiler", "SCHEMA_UNKNOWN_OPERATOR", name)));
  }
  return it->second.compiler->compile(op, std::move(child));
}

const OperatorCostModel* OperatorRegistry::cost_model(std::string_view name) const {
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.cost.get();
}

}  // namespace zuruver::query
