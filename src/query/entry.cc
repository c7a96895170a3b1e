/*
 * Runs a statement on a new Executor and reshapes its outcome: rows become records with the
 * engine's label names, while a write summary or stale-context marker passes through unchanged.
 */
#include "query/entry.h"

#include <mutex>

#include "core/log.h"
#include "storage/engine/engine.h"

namespace zuruver::query {

Result<QueryResult> query(const memory::Embedded& db, std::string_view text) {
  spdlog::logger& log = log::logger("zuruver::sdk::api::graph");
  // Lengths only at info: the text may carry record contents.
  log.info("query query_len={}", text.size());
  // The lambda gives ZR_TRY a scope to return from, so a failed engine_handle() reaches the error
  // log below just as a failed statement does.
  auto run = [&]() -> Result<QueryResult> {
    auto engine = ZR_TRY(db.engine_handle());
    auto result = ZR_TRY(Executor(engine).execute_hybrid(text));
    if (auto* read = std::get_if<ReadResult>(&result)) {
      ReadRecords out;
      out.records.reserve(read->rows.size());
      for (const auto& row : read->rows) {
        std::lock_guard lk(engine->labels_mutex());
        out.records.push_back(memory::unified_to_record(row, engine->labels().names()));
      }
      return out;
    }
    if (auto* w = std::get_if<WriteResult>(&result)) return std::move(*w);
    return std::get<StaleContextResult>(result);
  };
  auto r = run();
  if (!r) log.error("{}", log::with_field("query", "error", error_for_log(r.error())));
  return r;
}

}  // namespace zuruver::query
