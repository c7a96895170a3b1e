/*
 * Reads the processor count and physical memory through sysconf, derives a profile and a score
 * from them, and resolves the version text. The query helpers turn failure into an empty optional,
 * and from_measurements replaces that with a fallback, so classification needs no error path.
 * detect joins these steps and logs the result, and hardware_report keeps one such result for the
 * life of the process.
 */
#include "core/hardware.h"

#include <unistd.h>

#include "core/env_text.h"
#include "core/log.h"

namespace zuruver {
namespace {

constexpr uint64_t kFallbackMemory = 1ull << 30;
constexpr uint64_t kPerformanceMemory = 4ull << 30;

std::optional<uint64_t> query_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::optional<uint64_t> query_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf signals failure with -1, so the signs are checked before the casts; cast first, -1
  // would become a huge count.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size),
                             &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::string_view debug_name(HardwareProfile profile) {
  switch (profile) {
    case HardwareProfile::Enterprise:
      return "Enterprise";
    case HardwareProfile::Performance:
      return "Performance";
    case HardwareProfile::LowResource:
      return "LowResource";
  }
  return "LowResource";
}

HardwareReport HardwareScout::from_measurements(std::optional<uint64_t> online_processors,
                                                std::optional<uint64_t> physical_memory_bytes) {
  HardwareReport r;
  // A failed query and a reported 0 both end as 1 core.
  r.logical_cores = online_processors.value_or(0) == 0 ? 1 : *online_processors;
  r.total_memory_bytes = physical_memory_bytes.value_or(kFallbackMemory);
  r.profile = r.total_memory_bytes >= kPerformanceMemory ? HardwareProfile::Performance
                                                         : HardwareProfile::LowResource;
  // Memory counts in whole GiB, rounded down: 16 GiB with 8 cores gives 16 * 2 + 8 + 5 = 45. The
  // sum is 64-bit and the cast keeps its low 32 bits.
  r.score = static_cast<uint32_t>((r.total_memory_bytes >> 30) * 2 + r.logical_cores + 5);
  r.kernel_class = 2;
  return r;
}

HardwareReport HardwareScout::detect() {
  HardwareReport r = from_measurements(query_processors(), query_memory());
  log::logger("zuruver::hardware")
      .info("Hardware Profile: {} | Cores: {} | RAM: {}GB | Score: {}", debug_name(r.profile),
            r.logical_cores, r.total_memory_bytes >> 30, r.score);
  return r;
}

const HardwareReport& hardware_report() {
  static const HardwareReport report = HardwareScout::detect();
  return report;
}

std::string reported_version() { return reported_version(EnvSource::process()); }

std::string reported_version(const EnvSource& env) {
  auto v = env.get("ZURUVER_REPORTED_VERSION");
  if (v && env_text::valid_utf8(*v)) {
    auto t = env_text::trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return "0.8.0";
}

}  // namespace zuruver
