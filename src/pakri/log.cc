#include "pakri/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace pakri {

std::shared_ptr<spdlog::logger> named_logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  try {
    return spdlog::stderr_color_mt(target);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    return spdlog::get(target);
  }
}

}  // namespace pakri
