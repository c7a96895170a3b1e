// Runs one DOZ statement text against an open engine.
//
// Read plans run under a process-wide memory guard: each plan reserves its estimated bytes in
// allocated_bytes() before reading anything and gives them back on every way out, so
// concurrent plans never reserve past kSoftMemoryLimit together.
//
// Thread-safety: an Executor is used by one thread for one call; any number may run at once.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/node.h"
#include "query/ast.h"
#include "query/operator.h"
#include "query/plan.h"

namespace zuruver::query {

inline constexpr u64 kSoftMemoryLimit = u64{1} << 31;
inline constexpr std::string_view kOomMessage =
    "OOM Guard triggered: query exceeds soft memory limit.";
inline constexpr std::string_view kLispMessage =
    "LISP query execution is not supported (archived 2024-06). Use DOZ syntax instead - see "
    "docs/api/DOZ.md.";
inline constexpr std::string_view kConflictMessage =
    "Conflict# entity scans are not supported (governance framework archived 2024-06).";

// Bytes reserved by plans running now, process-wide.
std::atomic<u64>& allocated_bytes();

struct ReadResult {
  std::vector<UnifiedNode> rows;
};
struct WriteResult {
  std::optional<NodeId> node_id;
  std::string message;
  u64 affected_nodes = 0;
};
struct StaleContextResult {
  NodeId node_id = 0;
};
using ExecutionResult = std::variant<ReadResult, WriteResult, StaleContextResult>;

// Keeps rows valid at `as_of_ms` (half-open window from valid-at or created-at to invalid-at).
std::vector<UnifiedNode> filter_valid_at(std::vector<UnifiedNode> rows,
                                         std::optional<u64> as_of_ms);

// An error as logs may show it: a parse error quotes the query text, so only its position.
std::string error_for_log(const Error& e);

// The plan's byte estimate: the largest per-operator estimate over its top-level operators.
u64 estimate_plan_bytes(const LogicalPlan& plan, const EnginePtr& engine);

class Executor {
 public:
  explicit Executor(EnginePtr engine) : engine_(std::move(engine)) {}

  Result<ExecutionResult> execute_hybrid(std::string_view text);
  Result<ExecutionResult> execute_statement(Statement statement);
  Result<std::vector<UnifiedNode>> execute_plan(LogicalPlan plan);
  Result<ExecutionResult> execute_query(Query query);
  // One of the five write statements (writes.h).
  Result<ExecutionResult> execute_write(Statement statement);

 private:
  EnginePtr engine_;
};

}  // namespace zuruver::query
