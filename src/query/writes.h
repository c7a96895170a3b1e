// The five DOZ write statements, carried out directly through the storage engine (no
// derived-index, version or audit steps). Each returns the write summary of its statement.
//
// Node writes take the node's stripe in NodeLocks, so UPDATE and RELATE read-modify-write
// cannot lose a concurrent change to the same node. Engine errors are returned unchanged and
// stop the statement.
#pragma once

#include <string_view>

#include "core/error.h"
#include "query/ast.h"
#include "query/executor.h"

namespace zuruver::storage {
class StorageEngine;
}

namespace zuruver::query {

inline constexpr std::string_view kDozDeleteReason = "DOZ Manual Deletion";
inline constexpr std::string_view kThreadLabel = "belongs_to_thread";
inline constexpr std::string_view kAutoEmbedWarning =
    "LLM feature disabled: skipping automatic embedding generation";

Result<WriteResult> execute_insert(storage::StorageEngine& engine, InsertStatement s);
Result<WriteResult> execute_update(storage::StorageEngine& engine, UpdateStatement s);
Result<WriteResult> execute_delete(storage::StorageEngine& engine, const DeleteStatement& s);
Result<WriteResult> execute_relate(storage::StorageEngine& engine, const RelateStatement& s);
Result<WriteResult> execute_insert_message(storage::StorageEngine& engine,
                                           InsertMessageStatement s);

// A message id: the clock in microseconds, or one past the last id handed out in this process
// when the clock has not moved on. Unique within the process; the caller still checks the
// engine for a stored node under it (ids from an earlier run).
NodeId next_message_id();

// Stores `values` as the node's full float vector and sets the vector-present flag.
void set_full_vector(UnifiedNode& node, std::vector<float> values);

}  // namespace zuruver::query
