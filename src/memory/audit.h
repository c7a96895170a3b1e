// The audit log: one compact JSON line per audited operation, appended to a file that is
// rotated by size (path, path.1 = newest rotated, ..., path.<max_files> = oldest kept). Writing
// it never changes the audited operation's result: failures are logged and dropped by
// `audit_or_warn`.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error.h"
#include "core/types.h"

namespace zuruver::memory {

struct AuditEvent {
  std::string timestamp;  // RFC 3339, UTC, whole seconds, "Z"
  std::string op;
  std::string ns;       // the namespace, or "N/A"
  std::string key;      // or "N/A"
  std::string outcome;  // "ok" or "err"
  std::optional<std::string> reason;
  std::optional<std::string> request_id;

  // Stamps the current time; leaves request_id absent.
  static AuditEvent make(std::string_view op, std::string_view ns, std::string_view key,
                         std::string_view outcome, std::optional<std::string> reason);
};

// The current UTC time as "2026-01-31T08:05:09Z".
std::string now_iso();
// Formats seconds since the Unix epoch the same way ("1970-01-01T00:00:00Z" when out of range).
std::string iso_from_unix_seconds(i64 seconds);

// The line of an event, line feed included. Fails with Serialization when a text is not UTF-8.
Result<std::string> audit_line(const AuditEvent& event);

class AuditLogger {
 public:
  // Creates missing parent folders and opens `path` for appending. A limit of 0 counts as 1.
  static Result<std::shared_ptr<AuditLogger>> open(std::string path, u64 max_bytes, u32 max_files);

  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;
  ~AuditLogger();

  // Appends one line, rotating first when the active file has reached max_bytes. Thread-safe:
  // lines and rotations never interleave.
  Status record(const AuditEvent& event);

  const std::string& path() const { return path_; }
  u64 max_bytes() const { return max_bytes_; }
  u32 max_files() const { return max_files_; }

 private:
  AuditLogger(std::string path, int fd, u64 max_bytes, u32 max_files);
  Status rotate();  // mu_ held

  // Constant after construction.
  const std::string path_;
  const u64 max_bytes_;
  const u32 max_files_;

  std::mutex mu_;
  int fd_;  // guarded by mu_
};

// The logger a database opens for its configuration: none without an audit path, and none
// (after the warning "audit log disabled: could not open audit_log_path") when it cannot open.
std::shared_ptr<AuditLogger> open_audit_logger(const Config& config);

// Records the event when there is a logger; a failure only logs "audit record failed".
void audit_or_warn(AuditLogger* logger, const AuditEvent& event);

}  // namespace zuruver::memory
