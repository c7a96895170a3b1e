// The handle's query entry: runs one DOZ statement on an open database.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "memory/embedded.h"
#include "memory/record.h"
#include "query/executor.h"

namespace zuruver::query {

// A read's rows as records (edge labels resolved), a write summary or a stale-context marker.
struct ReadRecords {
  std::vector<memory::NodeRecord> records;
};
using QueryResult = std::variant<ReadRecords, WriteResult, StaleContextResult>;

// Holds the database's engine for the whole statement; NotInitialized after close. Write
// statements on a read-only database are refused by the engine. Each row is converted under
// the label-table lock, taken once per row and never across a storage call.
Result<QueryResult> query(const memory::Embedded& db, std::string_view text);

}  // namespace zuruver::query
