// Process configuration, built from the ZURUVER_* environment variables.
//
// Building never fails: an unset variable takes its default, an unusable value is logged as a
// warning (target "zuruver::config") and replaced by the default. Each resolved setting is logged
// at debug level. Secret-bearing settings are held as `Secret` and never logged; `Config` has no
// print or debug form on purpose.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace zuruver {

enum class PrefetchMode : uint8_t {
  Auto,
  Enabled,
  Disabled,
};

enum class LogFormat : uint8_t {
  Compact,
  Json,
  Full,
};

// Storage backend chosen by ZURUVER_BACKEND. The numbers are part of the capability word.
enum class BackendKind : uint8_t {
  RocksDb = 0,
  Kelpo = 1,
  InMemory = 2,
};

// Variant names ("Auto", "Json", "Kelpo", ...).
std::string_view debug_name(PrefetchMode mode);
std::string_view debug_name(LogFormat format);
std::string_view debug_name(BackendKind kind);

// Trims, lower-cases: "1"/"on"/"true"/"enabled" -> Enabled, "0"/"off"/"false"/"disabled" ->
// Disabled, anything else (including "auto") -> Auto. Logs nothing.
PrefetchMode prefetch_mode_from_env_value(std::string_view text);
// Trims, lower-cases: "1"/"json"/"true" -> Json, "full"/"verbose" -> Full, else Compact.
LogFormat log_format_from_env_value(std::string_view text);

// A secret setting value (API keys, signing and encryption keys). It deliberately has no
// formatter or stream operator, so it cannot end up in a log line by accident; read the text
// with `expose()` only where it is used.
class Secret {
 public:
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const { return value_; }
  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  // Dotted decimal, or an IPv6 address; none when the text is neither.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct InsertBatchConfig {
  bool enabled = false;
  uint64_t max_batch_records = 32;
  uint64_t max_wait_ms = 1;
  uint64_t max_queued_records = 1024;

  // "InsertBatchConfig { enabled: false, max_batch_records: 32, ... }"
  std::string debug_string() const;
  bool operator==(const InsertBatchConfig&) const = default;
};

struct Config {
  // Built-in defaults, without reading the environment and without logging. The processor
  // count of this machine sets the two thread defaults.
  Config();

  // The configuration every open starts from: reads the process environment in the fixed
  // order, logging each setting and each warning. Never fails.
  static Config from_env();
  static Config from_env(const EnvSource& env);
  // As above with the processor count given (none or 0: unknown). For tests.
  static Config from_env(const EnvSource& env, std::optional<uint64_t> online_processors);

  // Storage engine and vector index.
  std::optional<uint64_t> memory_limit;  // bytes; none: physical memory
  PrefetchMode prefetch = PrefetchMode::Disabled;
  BackendKind backend = BackendKind::Kelpo;
  uint64_t insert_lock_timeout_ms = 5000;
  uint64_t file_lock_timeout_ms = 1000;
  uint64_t wal_shards = 4;
  std::optional<uint32_t> wal_buffer_size;  // none: 65536
  std::optional<uint32_t> flush_threshold;
  std::optional<uint32_t> flat_threshold = 10000;

  // Memory-records layer.
  std::string storage_path = "zuruver_data";
  std::optional<uint32_t> batch_size;
  InsertBatchConfig insert_batch;
  std::optional<uint32_t> version_history_limit = 32;
  std::map<std::string, uint64_t> memory_default_ttl_ms;  // namespace -> ms
  uint32_t quarantine_review_default_days = 30;
  std::optional<float> confidence_threshold;
  uint64_t ttl_sweep_interval_ms = 60000;
  std::optional<uint32_t> bulk_commit_interval;
  std::optional<std::string> export_base_dir;
  std::optional<std::string> backup_dir;
  std::optional<std::string> audit_log_path;
  uint64_t audit_max_bytes = 10485760;
  uint32_t audit_max_files = 5;

  // Logging. Carried only; nothing here installs an output.
  LogFormat log_format = LogFormat::Compact;

  // Language-model and embedding services (read, not acted on).
  std::string llm_url = "http://localhost:11434";
  std::string llm_model = "all-minilm";
  std::string llm_summarize_model = "llama3";
  std::string local_model = "embeddings/models/multilingual-e5-small/onnx";
  std::optional<Secret> openai_api_key;
  std::string openai_model = "text-embedding-3-small";
  std::string embedding_provider = "ollama";

  // Network service (read, not acted on).
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  uint64_t max_blocking_threads = 16;
  uint64_t max_connections = 32;
  uint64_t pool_acquire_timeout_ms = 5000;
  uint32_t circuit_breaker_failure_threshold = 5;
  uint64_t circuit_breaker_open_timeout_secs = 30;
  std::optional<Secret> api_key;
  std::optional<Secret> alt_api_key;
  std::optional<Secret> jwt_secret;
  bool require_auth = false;
  uint32_t rate_limit_rpm = 600;
  std::vector<IpAddress> trusted_proxies;
  std::vector<std::string> allowed_origins;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<Secret> encryption_key;
  std::optional<std::string> dashboard_dir;

  // Fixed fields, set by openers on their own copy.
  bool read_only = false;
  double pressure_threshold_ratio = 0.8;
  std::array<double, 4> cold_score_weights = {1.0, 2.0, 3.0, 1.0};
  double eviction_fraction = 0.2;
  bool index_mmap_allowed = true;
  bool index_mmap_forced = false;
  bool wal_group_commit = true;

  Config clone() const { return *this; }
};

// Numeric and flag rule for one variable: unset gives `def` silently; non-UTF-8 and
// unparsable values give a warning and `def`. Integers take an optional leading "+" and are not
// trimmed; flags are exactly "true" or "false".
uint16_t parse_env_or(const EnvSource& env, std::string_view name, uint16_t def);
uint32_t parse_env_or(const EnvSource& env, std::string_view name, uint32_t def);
uint64_t parse_env_or(const EnvSource& env, std::string_view name, uint64_t def);
bool parse_env_or(const EnvSource& env, std::string_view name, bool def);

// Size text such as "512MiB", " 64 kb ", "2GB" or "1048576" to bytes; on failure the message
// that the warning carries.
std::expected<uint64_t, std::string> parse_memory_limit(std::string_view text);

// Switches the process log output to the configured format (Json: JSON lines; Compact and
// Full: plain text). Building a Config never does this by itself.
void apply_log_format(LogFormat format);

}  // namespace zuruver

// Enumerations print as their variant names.
template <>
struct fmt::formatter<zuruver::PrefetchMode> : fmt::formatter<std::string_view> {
  auto format(zuruver::PrefetchMode v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zuruver::debug_name(v), ctx);
  }
};
template <>
struct fmt::formatter<zuruver::LogFormat> : fmt::formatter<std::string_view> {
  auto format(zuruver::LogFormat v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zuruver::debug_name(v), ctx);
  }
};
template <>
struct fmt::formatter<zuruver::BackendKind> : fmt::formatter<std::string_view> {
  auto format(zuruver::BackendKind v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zuruver::debug_name(v), ctx);
  }
};
