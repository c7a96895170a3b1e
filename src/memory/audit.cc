/*
 * Stamps, serializes and appends audit events through one descriptor per logger, guarded by its
 * mutex. An event goes from AuditEvent::make through audit_or_warn to record, which rotates if
 * needed, builds the line with audit_line and writes it. Rotation works by renaming, so the
 * descriptor has to be replaced before the next write. Errors travel up as results until
 * open_audit_logger or audit_or_warn turns them into warnings.
 */
#include "memory/audit.h"

#include <date/date.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "storage/fs_util.h"

namespace zuruver::memory {
namespace {

// O_APPEND keeps existing lines and puts a write at the current end of the file; O_CLOEXEC closes
// the descriptor in programs started with exec.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

std::string rotated_name(const std::string& path, u32 n) { return path + "." + std::to_string(n); }

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as an occupied name.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string iso_from_unix_seconds(i64 seconds) {
  using namespace std::chrono;
  // Years the date library formats as four digits.
  constexpr i64 kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds < 0 || seconds > kMaxSeconds) return "1970-01-01T00:00:00Z";
  return date::format("%FT%TZ", sys_seconds(std::chrono::seconds(seconds)));
}

std::string now_iso() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return iso_from_unix_seconds(secs < 0 ? 0 : secs);
}

AuditEvent AuditEvent::make(std::string_view op, std::string_view ns, std::string_view key,
                            std::string_view outcome, std::optional<std::string> reason) {
  AuditEvent e;
  e.timestamp = now_iso();
  e.op = op;
  e.ns = ns;
  e.key = key;
  e.outcome = outcome;
  e.reason = std::move(reason);
  return e;
}

Result<std::string> audit_line(const AuditEvent& e) {
  nlohmann::ordered_json j;
  j["timestamp"] = e.timestamp;
  j["op"] = e.op;
  j["namespace"] = e.ns;
  j["key"] = e.key;
  j["outcome"] = e.outcome;
  // A missing reason is written as null, while a missing request_id leaves its key out. The
  // ordered JSON type keeps the keys in the order assigned here.
  j["reason"] = e.reason ? nlohmann::ordered_json(*e.reason) : nlohmann::ordered_json(nullptr);
  if (e.request_id) j["request_id"] = *e.request_id;
  try {
    std::string line = j.dump();
    line.push_back('\n');
    return line;
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(Error::serialization(std::string(ex.what())));
  }
}

Result<std::shared_ptr<AuditLogger>> AuditLogger::open(std::string path, u64 max_bytes,
                                                       u32 max_files) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(Error::io_errno(ec.value()));
  }
  auto fd = ZR_TRY(storage::open_file(path, kAppendFlags, 0666));
  return std::shared_ptr<AuditLogger>(
      new AuditLogger(std::move(path), fd.release(), max_bytes, max_files));
}

// A max_bytes of 0 becomes 1 because size >= 0 would hold for an empty file and rotate it before
// its first line.
AuditLogger::AuditLogger(std::string path, int fd, u64 max_bytes, u32 max_files)
    : path_(std::move(path)),
      max_bytes_(max_bytes == 0 ? 1 : max_bytes),
      max_files_(max_files == 0 ? 1 : max_files),
      fd_(fd) {}

AuditLogger::~AuditLogger() {
  if (fd_ >= 0) ::close(fd_);
}

Status AuditLogger::rotate() {
  std::string oldest = rotated_name(path_, max_files_);
  if (exists(oldest) && ::unlink(oldest.c_str()) != 0)
    return std::unexpected(Error::last_os_error());
  // Shifts from the highest number down, so the target name is already free: with max_files_ 3,
  // path.3 is deleted, path.2 becomes path.3, then path.1 becomes path.2. The opposite order would
  // overwrite files not yet moved.
  for (u32 n = max_files_; n >= 2; --n) {
    std::string from = rotated_name(path_, n - 1);
    if (!exists(from)) continue;
    if (::rename(from.c_str(), rotated_name(path_, n).c_str()) != 0) {
      return std::unexpected(Error::last_os_error());
    }
  }
  if (::rename(path_.c_str(), rotated_name(path_, 1).c_str()) != 0) {
    return std::unexpected(Error::last_os_error());
  }
  // The old descriptor still refers to the renamed file, so without this switch new lines would go
  // on landing in path.1.
  auto fd = ZR_TRY(storage::open_file(path_, kAppendFlags, 0666));
  ::close(fd_);
  fd_ = fd.release();
  return {};
}

// The size is checked before the write, so a file can pass the limit by part of a line: with
// max_bytes 100, a 99-byte file takes an 80-byte line and the next call rotates it at 179.
Status AuditLogger::record(const AuditEvent& event) {
  std::lock_guard lock(mu_);
  // A failed size query skips rotation; the line is still written.
  if (auto size = storage::file_size(fd_); size && *size >= max_bytes_) ZR_TRY(rotate());
  std::string line = ZR_TRY(audit_line(event));
  // One write per line: the line reaches the operating system at once, never split.
  return storage::write_all(fd_, line.data(), line.size());
}

std::shared_ptr<AuditLogger> open_audit_logger(const Config& config) {
  if (!config.audit_log_path) return nullptr;
  auto logger =
      AuditLogger::open(*config.audit_log_path, config.audit_max_bytes, config.audit_max_files);
  if (!logger) {
    log::logger("zuruver::sdk::builder")
        .warn(log::with_field(log::with_field("audit log disabled: could not open audit_log_path",
                                              "path", *config.audit_log_path),
                              "error", logger.error().to_string()));
    return nullptr;
  }
  return std::move(*logger);
}

void audit_or_warn(AuditLogger* logger, const AuditEvent& event) {
  if (logger == nullptr) return;
  if (auto st = logger->record(event); !st) {
    log::logger("zuruver::sdk::builder")
        .warn(log::with_field(log::with_field("audit record failed", "op", event.op), "error",
                              st.error().to_string()));
  }
}

}  // namespace zuruver::memory
