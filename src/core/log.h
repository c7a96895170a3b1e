// Logging facade: one process-wide spdlog logger per target ("zuruver::wal", ...), all sharing
// the same sinks and output format. Every module logs through `log::logger(target)`.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zuruver::log {

using Level = spdlog::level::level_enum;

// Returns the logger for `target`, created on first use. The reference stays valid for the
// life of the process. Thread-safe; takes a mutex, so hot paths should keep the reference
// (`static spdlog::logger& log = log::logger("zuruver::wal");`). These loggers are not in
// spdlog's own registry: `spdlog::get` does not find them.
spdlog::logger& logger(std::string_view target);

// Output format of the process sink: plain text lines or one JSON object per line.
enum class Format { Plain, Json };

// Switches the format of the output sink. Thread-safe; affects every logger at once.
void set_format(Format format);

// Lowest level written to the output sink (default: warn, so an embedded database stays quiet).
void set_level(Level level);
Level level();

// Replaces the output sink (stderr by default); null restores stderr. The current format
// is applied to the new sink.
void set_output_sink(spdlog::sink_ptr sink);

// Appends `key=value` to a message, the way structured events carry one field beside their
// message: `log::with_field("ZURUVER_PORT", "val", 8080)` gives "ZURUVER_PORT val=8080".
std::string with_field(std::string_view message, std::string_view key, std::string_view value);

struct Record {
  Level level;
  std::string target;
  std::string message;

  bool operator==(const Record&) const = default;
};

// Records (level, target, message) of every event of every logger, at every level, while it is
// alive. Meant for tests that assert warnings and their order. Several may be alive at once.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Records of one target, in order; `messages` further restricts to one level.
  std::vector<Record> records(std::string_view target) const;
  std::vector<std::string> messages(std::string_view target, Level level) const;
  // True when any captured message (any target, any level) contains `needle`.
  bool contains(std::string_view needle) const;
  void clear();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zuruver::log
