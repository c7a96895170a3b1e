// Named spdlog loggers, one per module target ("pakri::archive", "ledra::table::block", ...).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace pakri {

// Returns the logger registered under `target`, creating it on first use (at level warn
// unless set_log_level chose another).
// Thread-safe.
std::shared_ptr<spdlog::logger> named_logger(const std::string& target);

// Sets the level of every named logger, present and future (`off` silences them). Thread-safe.
void set_log_level(spdlog::level::level_enum level);

}  // namespace pakri
