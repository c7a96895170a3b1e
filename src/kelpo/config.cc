/*
 * Builds the default configuration: it makes the database path absolute, creates a fresh cache and
 * descriptor table, and sizes the worker pool from the processor count.
 */
#include "kelpo/config.h"

#include <algorithm>
#include <thread>

#include "ledra/cache.h"
#include "ledra/fatal.h"

namespace kelpo {

std::size_t Config::worker_threads_for(std::optional<unsigned> processors) {
  if (!processors || *processors == 0) return 1;
  return std::min<std::size_t>(*processors, kMaxWorkerThreads);
}

Config Config::make_new(const std::filesystem::path& path) {
  if (path.empty()) ledra::fatal("should be absolute path");
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) ledra::fatal("should be absolute path");
  Config c;
  c.path = absolute;
  c.cache = std::make_shared<ledra::Cache>(kDefaultCacheBytes);
  c.descriptor_table = std::make_shared<ledra::DescriptorTable>(kDefaultOpenFiles);
  // hardware_concurrency() may return 0 when it cannot tell; that becomes none and so one worker,
  // never the 0 that would turn background threads off.
  const unsigned hw = std::thread::hardware_concurrency();
  c.worker_thread_count = worker_threads_for(hw == 0 ? std::nullopt : std::optional(hw));
  return c;
}

}  // namespace kelpo
