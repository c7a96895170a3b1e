#include "pakri/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>

namespace pakri {
namespace {

// Quiet by default, like the core logging facade: an embedded database prints warnings and
// errors only. Guarded by level_mu() together with the creation of loggers.
spdlog::level::level_enum g_level = spdlog::level::warn;

std::mutex& level_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

std::shared_ptr<spdlog::logger> named_logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  std::lock_guard lock(level_mu());
  if (auto existing = spdlog::get(target)) return existing;
  auto created = spdlog::stderr_color_mt(target);
  created->set_level(g_level);
  return created;
}

void set_log_level(spdlog::level::level_enum level) {
  std::lock_guard lock(level_mu());
  g_level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

}  // namespace pakri
