// The handle's query entry: runs one DOZ statement on an open database.
#pragma once

#include <string_view>

#include "memory/embedded.h"
#include "query/executor.h"

namespace zuruver::query {

// Holds the database's engine for the whole statement; NotInitialized after close.
Result<ExecutionResult> query(const memory::Embedded& db, std::string_view text);

}  // namespace zuruver::query
