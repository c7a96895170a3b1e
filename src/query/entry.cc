#include "query/entry.h"

namespace zuruver::query {

Result<ExecutionResult> query(const memory::Embedded& db, std::string_view text) {
  auto engine = db.engine_handle();
  if (!engine) return std::unexpected(engine.error());
  return Executor(*engine).execute_hybrid(text);
}

}  // namespace zuruver::query
