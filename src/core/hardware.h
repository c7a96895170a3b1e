// Machine measurements taken once per process, and the version text the module reports.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace zuruver {

enum class HardwareProfile : uint8_t {
  Enterprise = 0,
  Performance = 1,
  LowResource = 2,
};

std::string_view debug_name(HardwareProfile profile);

struct HardwareReport {
  uint64_t logical_cores = 1;
  uint64_t total_memory_bytes = 0;
  uint32_t score = 0;
  // Always 2 from detection; the similarity kernels take the 16-lane forms only at 0.
  uint8_t kernel_class = 2;
  HardwareProfile profile = HardwareProfile::LowResource;

  bool operator==(const HardwareReport&) const = default;
};

class HardwareScout {
 public:
  // Measures this machine, logs the one-line summary (target "zuruver::hardware") and returns
  // the report. Never fails: unknown values fall back (1 core, 1 GiB of memory).
  static HardwareReport detect();

  // The classification step of `detect` over given measurements (none: the query failed).
  // Logs nothing.
  static HardwareReport from_measurements(std::optional<uint64_t> online_processors,
                                          std::optional<uint64_t> physical_memory_bytes);
};

// The process-wide report: detected on first call (concurrent first callers wait for the one
// detection), constant afterwards.
const HardwareReport& hardware_report();

// "0.8.0" unless ZURUVER_REPORTED_VERSION is set, valid UTF-8 and not blank; then its trimmed text.
std::string reported_version();
std::string reported_version(const EnvSource& env);

}  // namespace zuruver

template <>
struct fmt::formatter<zuruver::HardwareProfile> : fmt::formatter<std::string_view> {
  auto format(zuruver::HardwareProfile v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zuruver::debug_name(v), ctx);
  }
};
