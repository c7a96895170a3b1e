// Named spdlog loggers, one per module target ("pakri::archive", "ledra::table::block", ...).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace pakri {

// Returns the logger registered under `target`, creating it on first use (at level warn).
// Thread-safe.
std::shared_ptr<spdlog::logger> named_logger(const std::string& target);

}  // namespace pakri
