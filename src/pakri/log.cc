#include "pakri/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace pakri {

std::shared_ptr<spdlog::logger> named_logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  try {
    auto created = spdlog::stderr_color_mt(target);
    // Quiet by default, like the core logging facade: an embedded database prints warnings
    // and errors only.
    created->set_level(spdlog::level::warn);
    return created;
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    return spdlog::get(target);
  }
}

}  // namespace pakri
