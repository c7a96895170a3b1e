#include "core/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/env_text.h"
#include "core/log.h"

namespace zuruver {
namespace {

constexpr std::string_view kTarget = "zuruver::config";

spdlog::logger& cfg_log() { return log::logger(kTarget); }

void warn(const std::string& msg) { cfg_log().warn("{}", msg); }
void debug(const std::string& msg) { cfg_log().debug("{}", msg); }

void event(std::string_view name, std::string_view key, std::string_view value) {
  debug(log::with_field(name, key, value));
}

// A URL with user information ("scheme://user:password@host") carries a credential: log only
// that it is set.
bool url_has_credentials(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto authority = text.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

void set_event(std::string_view name) { debug(fmt::format("{} is set (value not logged)", name)); }

// `val` event of a text setting, redacted when the text embeds a credential.
void text_event(std::string_view name, std::string_view key, std::string_view shown,
                std::string_view raw) {
  if (url_has_credentials(raw)) {
    set_event(name);
  } else {
    event(name, key, shown);
  }
}

template <class T>
std::string debug_opt(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", *v);
}

std::string debug_opt_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", env_text::quoted(*v));
}

std::optional<uint64_t> online_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

uint64_t blocking_threads_default(std::optional<uint64_t> processors) {
  if (!processors || *processors == 0) return 16;
  return *processors * 2;
}

// Environment lookups that also classify the value.
struct Raw {
  std::optional<std::string> value;  // set
  bool unicode = false;              // set and valid UTF-8
};

Raw read(const EnvSource& env, std::string_view name) {
  Raw r;
  r.value = env.get(name);
  r.unicode = r.value && env_text::valid_utf8(*r.value);
  return r;
}

// T: text with default, no trimming; non-UTF-8 falls back silently.
std::string read_text(const EnvSource& env, std::string_view name, std::string_view def) {
  Raw r = read(env, name);
  return r.unicode ? *r.value : std::string(def);
}

// O: optional text.
std::optional<std::string> read_opt_text(const EnvSource& env, std::string_view name) {
  Raw r = read(env, name);
  if (!r.unicode) return std::nullopt;
  return r.value;
}

// S: secret text.
std::optional<Secret> read_secret(const EnvSource& env, std::string_view name) {
  Raw r = read(env, name);
  if (!r.unicode) return std::nullopt;
  return Secret(std::move(*r.value));
}

template <class T>
T parse_number_or(const EnvSource& env, std::string_view name, T def) {
  Raw r = read(env, name);
  if (!r.value) return def;
  if (!r.unicode) {
    warn(fmt::format("Non-Unicode value for {} — using default", name));
    return def;
  }
  auto parsed = env_text::parse_unsigned(*r.value, std::numeric_limits<T>::max());
  if (!parsed) {
    warn(fmt::format("Invalid value for {}: {} ({}) — using default", name,
                     env_text::quoted(*r.value), parsed.error()));
    return def;
  }
  return static_cast<T>(*parsed);
}

// N0: 0, read or defaulted, stores none.
template <class T>
std::optional<T> read_opt_number(const EnvSource& env, std::string_view name, T def) {
  T v = parse_env_or(env, name, def);
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<uint64_t> read_memory_limit(const EnvSource& env) {
  Raw r = read(env, "ZURUVER_MEMORY_LIMIT");
  if (!r.value) return std::nullopt;
  if (!r.unicode) {
    warn("Non-Unicode value for ZURUVER_MEMORY_LIMIT - ignoring");
    return std::nullopt;
  }
  auto parsed = parse_memory_limit(*r.value);
  if (!parsed) {
    warn(fmt::format("Invalid ZURUVER_MEMORY_LIMIT={} ({}) - ignoring", env_text::quoted(*r.value),
                     parsed.error()));
    return std::nullopt;
  }
  return *parsed;
}

PrefetchMode read_prefetch(const EnvSource& env) {
  Raw r = read(env, "ZURUVER_PREFETCH");
  if (!r.unicode) return PrefetchMode::Disabled;
  PrefetchMode mode = prefetch_mode_from_env_value(*r.value);
  if (mode == PrefetchMode::Auto && env_text::ascii_lower(env_text::trim(*r.value)) != "auto") {
    warn(fmt::format(
        "Unrecognized ZURUVER_PREFETCH={} — expected \"enabled\", \"disabled\", or \"auto\". "
        "Using default: Disabled",
        env_text::quoted(*r.value)));
    return PrefetchMode::Disabled;
  }
  return mode;
}

BackendKind read_backend(const EnvSource& env) {
  Raw r = read(env, "ZURUVER_BACKEND");
  if (!r.unicode) return BackendKind::Kelpo;
  const std::string& v = *r.value;
  if (v == "rocksdb") return BackendKind::RocksDb;
  if (v == "kelpo") return BackendKind::Kelpo;
  if (v == "memory" || v == "in-memory") return BackendKind::InMemory;
  warn(fmt::format(
      "Unrecognized ZURUVER_BACKEND={} — expected \"rocksdb\" or \"memory\". Using default: "
      "Kelpo",
      env_text::quoted(v)));
  return BackendKind::Kelpo;
}

// Splits at ",", trims each item, skips empty ones.
std::vector<std::string_view> split_list(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    auto item =
        env_text::trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string list_text(const EnvSource& env, std::string_view name) {
  Raw r = read(env, name);
  return r.unicode ? *r.value : std::string();
}

std::vector<IpAddress> read_trusted_proxies(const EnvSource& env) {
  std::string raw = list_text(env, "ZURUVER_TRUSTED_PROXIES");
  std::vector<IpAddress> out;
  for (auto item : split_list(raw)) {
    if (auto ip = IpAddress::parse(item)) {
      out.push_back(*ip);
    } else {
      warn(fmt::format("Invalid ZURUVER_TRUSTED_PROXIES entry {} — ignoring: {}",
                       env_text::quoted(item), "invalid IP address syntax"));
    }
  }
  if (!env_text::trim(raw).empty())
    event("ZURUVER_TRUSTED_PROXIES", "count", fmt::format("{}", out.size()));
  return out;
}

std::vector<std::string> read_allowed_origins(const EnvSource& env) {
  std::string raw = list_text(env, "ZURUVER_ALLOWED_ORIGINS");
  std::vector<std::string> out;
  for (auto item : split_list(raw)) out.emplace_back(item);
  if (!env_text::trim(raw).empty())
    event("ZURUVER_ALLOWED_ORIGINS", "count", fmt::format("{}", out.size()));
  return out;
}

std::map<std::string, uint64_t> read_ttl_map(const EnvSource& env) {
  std::string raw = list_text(env, "ZURUVER_MEMORY_DEFAULT_TTL_MS");
  std::map<std::string, uint64_t> out;
  for (auto entry : split_list(raw)) {
    auto colon = entry.find(':');
    if (colon == std::string_view::npos || env_text::trim(entry.substr(0, colon)).empty()) {
      warn(fmt::format(
          "Invalid ZURUVER_MEMORY_DEFAULT_TTL_MS entry {} — expected `namespace:ms`; skipping",
          env_text::quoted(entry)));
      continue;
    }
    auto ns = env_text::trim(entry.substr(0, colon));
    auto ms = env_text::parse_unsigned(env_text::trim(entry.substr(colon + 1)),
                                       std::numeric_limits<uint64_t>::max());
    if (!ms) {
      warn(fmt::format("Invalid ZURUVER_MEMORY_DEFAULT_TTL_MS entry {} ({}) — skipping",
                       env_text::quoted(entry), ms.error()));
      continue;
    }
    out[std::string(ns)] = *ms;
  }
  event("ZURUVER_MEMORY_DEFAULT_TTL_MS", "count", fmt::format("{}", out.size()));
  return out;
}

std::optional<float> read_confidence_threshold(const EnvSource& env) {
  Raw r = read(env, "ZURUVER_CONFIDENCE_THRESHOLD");
  if (!r.unicode) return std::nullopt;
  auto parsed = env_text::parse_float(env_text::trim(*r.value));
  if (!parsed) {
    warn(fmt::format("Invalid ZURUVER_CONFIDENCE_THRESHOLD={} ({}) — ignoring",
                     env_text::quoted(*r.value), parsed.error()));
    return std::nullopt;
  }
  float v = *parsed;
  if (!std::isfinite(v) || v < 0.0f || v > 1.0f) {
    warn(fmt::format(
        "Invalid ZURUVER_CONFIDENCE_THRESHOLD={} — expected a value in [0,1]; ignoring", v));
    return std::nullopt;
  }
  return v;
}

LogFormat read_log_format(const EnvSource& env) {
  Raw json = read(env, "ZURUVER_LOG_JSON");
  if (json.value && (*json.value == "1" || *json.value == "true")) return LogFormat::Json;
  Raw r = read(env, "ZURUVER_LOG_FORMAT");
  if (!r.unicode) return LogFormat::Compact;
  LogFormat f = log_format_from_env_value(*r.value);
  if (f == LogFormat::Compact && env_text::ascii_lower(env_text::trim(*r.value)) != "compact") {
    warn(fmt::format(
        "Unrecognized ZURUVER_LOG_FORMAT={} — expected \"compact\", \"json\", or \"full\". "
        "Using default: Compact",
        env_text::quoted(*r.value)));
  }
  return f;
}

}  // namespace

std::string_view debug_name(PrefetchMode mode) {
  switch (mode) {
    case PrefetchMode::Auto:
      return "Auto";
    case PrefetchMode::Enabled:
      return "Enabled";
    case PrefetchMode::Disabled:
      return "Disabled";
  }
  return "Disabled";
}

std::string_view debug_name(LogFormat format) {
  switch (format) {
    case LogFormat::Compact:
      return "Compact";
    case LogFormat::Json:
      return "Json";
    case LogFormat::Full:
      return "Full";
  }
  return "Compact";
}

std::string_view debug_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::RocksDb:
      return "RocksDb";
    case BackendKind::Kelpo:
      return "Kelpo";
    case BackendKind::InMemory:
      return "InMemory";
  }
  return "Kelpo";
}

PrefetchMode prefetch_mode_from_env_value(std::string_view value) {
  std::string v = env_text::ascii_lower(env_text::trim(value));
  if (v == "1" || v == "on" || v == "true" || v == "enabled") return PrefetchMode::Enabled;
  if (v == "0" || v == "off" || v == "false" || v == "disabled") return PrefetchMode::Disabled;
  return PrefetchMode::Auto;
}

LogFormat log_format_from_env_value(std::string_view value) {
  std::string v = env_text::ascii_lower(env_text::trim(value));
  if (v == "1" || v == "json" || v == "true") return LogFormat::Json;
  if (v == "full" || v == "verbose") return LogFormat::Full;
  return LogFormat::Compact;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (s.find('\0') != std::string::npos) return std::nullopt;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof(buf));
  return buf;
}

std::string InsertBatchConfig::debug_string() const {
  return fmt::format(
      "InsertBatchConfig {{ enabled: {}, max_batch_records: {}, max_wait_ms: {}, "
      "max_queued_records: {} }}",
      enabled, max_batch_records, max_wait_ms, max_queued_records);
}

uint16_t parse_env_or(const EnvSource& env, std::string_view name, uint16_t def) {
  return parse_number_or<uint16_t>(env, name, def);
}
uint32_t parse_env_or(const EnvSource& env, std::string_view name, uint32_t def) {
  return parse_number_or<uint32_t>(env, name, def);
}
uint64_t parse_env_or(const EnvSource& env, std::string_view name, uint64_t def) {
  return parse_number_or<uint64_t>(env, name, def);
}

bool parse_env_or(const EnvSource& env, std::string_view name, bool def) {
  Raw r = read(env, name);
  if (!r.value) return def;
  if (!r.unicode) {
    warn(fmt::format("Non-Unicode value for {} — using default", name));
    return def;
  }
  if (*r.value == "true") return true;
  if (*r.value == "false") return false;
  warn(fmt::format("Invalid value for {}: {} ({}) — using default", name,
                   env_text::quoted(*r.value), "provided string was not `true` or `false`"));
  return def;
}

std::expected<uint64_t, std::string> parse_memory_limit(std::string_view input) {
  std::string_view s = env_text::trim(input);
  if (s.empty()) return std::unexpected(std::string("empty memory limit"));

  // Byte offsets of the last two characters.
  size_t last = env_text::prev_char_start(s, s.size());
  std::string_view suffix;
  std::string_view number = s;
  size_t second = last == 0 ? 0 : env_text::prev_char_start(s, last);
  auto unit_letter = [](char c) {
    return c == 'G' || c == 'K' || c == 'M' || c == 'T' || c == 'g' || c == 'k' || c == 'm' ||
           c == 't';
  };
  if (unit_letter(s[second])) {
    suffix = s.substr(second);
    number = s.substr(0, second);
  } else if (s.size() >= 3) {
    std::string tail = env_text::ascii_lower(s.substr(s.size() - 3));
    if (tail == "kib" || tail == "mib" || tail == "gib" || tail == "tib") {
      suffix = s.substr(s.size() - 3);
      number = s.substr(0, s.size() - 3);
    }
  }

  auto n = env_text::parse_unsigned(env_text::trim(number), std::numeric_limits<uint64_t>::max());
  if (!n) {
    return std::unexpected(
        fmt::format("invalid memory limit {}: expected a number with optional KB/MB/GB suffix",
                    env_text::quoted(s)));
  }

  uint64_t mult = 1;
  std::string unit = env_text::ascii_lower(suffix);
  if (unit.empty()) {
    mult = 1;
  } else if (unit == "kb" || unit == "kib") {
    mult = 1ull << 10;
  } else if (unit == "mb" || unit == "mib") {
    mult = 1ull << 20;
  } else if (unit == "gb" || unit == "gib") {
    mult = 1ull << 30;
  } else if (unit == "tb" || unit == "tib") {
    mult = 1ull << 40;
  } else {
    return std::unexpected(fmt::format(
        "invalid memory limit {}: unknown suffix {} — expected KB, MB, GB (or KiB, MiB, GiB)",
        env_text::quoted(s), env_text::quoted(suffix)));
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(*n, mult, &bytes)) {
    return std::unexpected(fmt::format("memory limit {} overflows u64", env_text::quoted(s)));
  }
  return bytes;
}

Config::Config() {
  max_blocking_threads = blocking_threads_default(online_processors());
  max_connections = max_blocking_threads * 2;
}

Config Config::from_env() { return from_env(EnvSource::process()); }

Config Config::from_env(const EnvSource& env) { return from_env(env, online_processors()); }

Config Config::from_env(const EnvSource& env, std::optional<uint64_t> online_processors) {
  Config c;

  c.storage_path = read_text(env, "ZURUVER_STORAGE_PATH", "zuruver_data");
  text_event("ZURUVER_STORAGE_PATH", "val", c.storage_path, c.storage_path);

  {
    Raw h = read(env, "ZURUVER_HOST");
    Raw plain = read(env, "HOST");
    c.host = h.unicode ? *h.value : plain.unicode ? *plain.value : std::string("127.0.0.1");
    text_event("ZURUVER_HOST", "val", c.host, c.host);
  }

  c.port = parse_env_or(env, "ZURUVER_PORT", uint16_t{8080});
  event("ZURUVER_PORT", "val", fmt::format("{}", c.port));

  c.llm_url = read_text(env, "ZURUVER_LLM_URL", "http://localhost:11434");
  text_event("ZURUVER_LLM_URL", "val", c.llm_url, c.llm_url);
  c.llm_model = read_text(env, "ZURUVER_LLM_MODEL", "all-minilm");
  text_event("ZURUVER_LLM_MODEL", "val", c.llm_model, c.llm_model);
  c.llm_summarize_model = read_text(env, "ZURUVER_LLM_SUMMARIZE_MODEL", "llama3");
  text_event("ZURUVER_LLM_SUMMARIZE_MODEL", "val", c.llm_summarize_model, c.llm_summarize_model);
  c.local_model =
      read_text(env, "ZURUVER_LOCAL_MODEL", "embeddings/models/multilingual-e5-small/onnx");
  text_event("ZURUVER_LOCAL_MODEL", "val", c.local_model, c.local_model);

  c.openai_api_key = read_secret(env, "ZURUVER_OPENAI_API_KEY");
  if (c.openai_api_key) set_event("ZURUVER_OPENAI_API_KEY");

  c.openai_model = read_text(env, "ZURUVER_OPENAI_MODEL", "text-embedding-3-small");
  text_event("ZURUVER_OPENAI_MODEL", "val", c.openai_model, c.openai_model);
  c.embedding_provider = read_text(env, "ZURUVER_EMBEDDING_PROVIDER", "ollama");
  text_event("ZURUVER_EMBEDDING_PROVIDER", "val", c.embedding_provider, c.embedding_provider);

  c.memory_limit = read_memory_limit(env);
  event("ZURUVER_MEMORY_LIMIT", "v", debug_opt(c.memory_limit));

  c.prefetch = read_prefetch(env);
  event("ZURUVER_PREFETCH", "v", debug_name(c.prefetch));
  (void)env.get("ZURUVER_DISABLE_PREFETCH");  // read for compatibility; has no effect

  c.backend = read_backend(env);
  event("ZURUVER_BACKEND", "v", debug_name(c.backend));

  uint64_t blocking_default = blocking_threads_default(online_processors);
  c.max_blocking_threads = parse_env_or(env, "ZURUVER_MAX_BLOCKING_THREADS", blocking_default);
  event("ZURUVER_MAX_BLOCKING_THREADS", "val", fmt::format("{}", c.max_blocking_threads));
  // Defaults to twice the default thread count, not twice the configured one.
  c.max_connections = parse_env_or(env, "ZURUVER_MAX_CONNECTIONS", blocking_default * 2);
  event("ZURUVER_MAX_CONNECTIONS", "val", fmt::format("{}", c.max_connections));
  c.pool_acquire_timeout_ms = parse_env_or(env, "ZURUVER_POOL_ACQUIRE_TIMEOUT_MS", uint64_t{5000});
  event("ZURUVER_POOL_ACQUIRE_TIMEOUT_MS", "val", fmt::format("{}", c.pool_acquire_timeout_ms));
  c.circuit_breaker_failure_threshold =
      parse_env_or(env, "ZURUVER_CIRCUIT_BREAKER_FAILURE_THRESHOLD", uint32_t{5});
  event("ZURUVER_CIRCUIT_BREAKER_FAILURE_THRESHOLD", "val",
        fmt::format("{}", c.circuit_breaker_failure_threshold));
  c.circuit_breaker_open_timeout_secs =
      parse_env_or(env, "ZURUVER_CIRCUIT_BREAKER_OPEN_TIMEOUT_SECS", uint64_t{30});
  event("ZURUVER_CIRCUIT_BREAKER_OPEN_TIMEOUT_SECS", "val",
        fmt::format("{}", c.circuit_breaker_open_timeout_secs));
  c.insert_lock_timeout_ms = parse_env_or(env, "ZURUVER_INSERT_LOCK_TIMEOUT_MS", uint64_t{5000});
  event("ZURUVER_INSERT_LOCK_TIMEOUT_MS", "val", fmt::format("{}", c.insert_lock_timeout_ms));
  c.file_lock_timeout_ms = parse_env_or(env, "ZURUVER_FILE_LOCK_TIMEOUT_MS", uint64_t{1000});
  event("ZURUVER_FILE_LOCK_TIMEOUT_MS", "val", fmt::format("{}", c.file_lock_timeout_ms));

  c.api_key = read_secret(env, "ZURUVER_API_KEY");
  event("ZURUVER_API_KEY", "present", c.api_key ? "true" : "false");
  c.alt_api_key = read_secret(env, "ZURUVER_ALT_API_KEY");
  event("ZURUVER_ALT_API_KEY", "present", c.alt_api_key ? "true" : "false");
  c.jwt_secret = read_secret(env, "ZURUVER_JWT_SECRET");
  event("ZURUVER_JWT_SECRET", "present", c.jwt_secret ? "true" : "false");

  c.require_auth = parse_env_or(env, "ZURUVER_REQUIRE_AUTH", false);
  event("ZURUVER_REQUIRE_AUTH", "val", c.require_auth ? "true" : "false");
  c.rate_limit_rpm = parse_env_or(env, "ZURUVER_RATE_LIMIT_RPM", uint32_t{600});
  event("ZURUVER_RATE_LIMIT_RPM", "val", fmt::format("{}", c.rate_limit_rpm));

  c.trusted_proxies = read_trusted_proxies(env);
  c.allowed_origins = read_allowed_origins(env);

  c.batch_size = read_opt_number(env, "ZURUVER_BATCH_SIZE", uint32_t{0});
  event("ZURUVER_BATCH_SIZE", "val", debug_opt(c.batch_size));

  {
    InsertBatchConfig& b = c.insert_batch;
    b.enabled = parse_env_or(env, "ZURUVER_INSERT_BATCH_ENABLED", false);
    b.max_batch_records = parse_env_or(env, "ZURUVER_INSERT_BATCH_MAX_RECORDS", uint64_t{32});
    b.max_wait_ms = parse_env_or(env, "ZURUVER_INSERT_BATCH_WAIT_MS", uint64_t{1});
    b.max_queued_records = parse_env_or(env, "ZURUVER_INSERT_BATCH_QUEUE", uint64_t{1024});
    if (b.max_queued_records == 0) b.max_queued_records = 1024;
    if (b.max_batch_records == 0) b.max_batch_records = 32;
    b.max_batch_records = std::min(b.max_batch_records, b.max_queued_records);
    b.max_wait_ms = std::min<uint64_t>(b.max_wait_ms, 60000);
    event("ZURUVER_INSERT_BATCH_*", "v", b.debug_string());
  }

  c.version_history_limit = read_opt_number(env, "ZURUVER_VERSION_HISTORY_LIMIT", uint32_t{32});
  event("ZURUVER_VERSION_HISTORY_LIMIT", "val", debug_opt(c.version_history_limit));

  c.memory_default_ttl_ms = read_ttl_map(env);

  c.quarantine_review_default_days =
      parse_env_or(env, "ZURUVER_QUARANTINE_REVIEW_DEFAULT_DAYS", uint32_t{30});
  event("ZURUVER_QUARANTINE_REVIEW_DEFAULT_DAYS", "val",
        fmt::format("{}", c.quarantine_review_default_days));

  c.confidence_threshold = read_confidence_threshold(env);
  event("ZURUVER_CONFIDENCE_THRESHOLD", "v", debug_opt(c.confidence_threshold));

  c.ttl_sweep_interval_ms = parse_env_or(env, "ZURUVER_TTL_SWEEP_INTERVAL_MS", uint64_t{60000});
  event("ZURUVER_TTL_SWEEP_INTERVAL_MS", "val", fmt::format("{}", c.ttl_sweep_interval_ms));
  c.bulk_commit_interval = read_opt_number(env, "ZURUVER_BULK_COMMIT_INTERVAL", uint32_t{0});
  event("ZURUVER_BULK_COMMIT_INTERVAL", "val", debug_opt(c.bulk_commit_interval));
  c.wal_buffer_size = read_opt_number(env, "ZURUVER_WAL_BUFFER_SIZE", uint32_t{0});
  event("ZURUVER_WAL_BUFFER_SIZE", "val", debug_opt(c.wal_buffer_size));
  c.flush_threshold = read_opt_number(env, "ZURUVER_FLUSH_THRESHOLD", uint32_t{0});
  event("ZURUVER_FLUSH_THRESHOLD", "val", debug_opt(c.flush_threshold));

  c.tls_cert = read_opt_text(env, "ZURUVER_TLS_CERT");
  event("ZURUVER_TLS_CERT", "present", c.tls_cert ? "true" : "false");
  c.tls_key = read_opt_text(env, "ZURUVER_TLS_KEY");
  event("ZURUVER_TLS_KEY", "present", c.tls_key ? "true" : "false");

  c.log_format = read_log_format(env);
  event("ZURUVER_LOG_FORMAT", "v", debug_name(c.log_format));

  c.encryption_key = read_secret(env, "ZURUVER_ENCRYPTION_KEY");
  if (c.encryption_key) set_event("ZURUVER_ENCRYPTION_KEY");

  c.wal_shards = parse_env_or(env, "ZURUVER_WAL_SHARDS", uint64_t{4});
  c.flat_threshold = read_opt_number(env, "ZURUVER_FLAT_THRESHOLD", uint32_t{10000});
  c.export_base_dir = read_opt_text(env, "ZURUVER_EXPORT_BASE_DIR");
  c.backup_dir = read_opt_text(env, "ZURUVER_BACKUP_DIR");

  c.audit_log_path = read_opt_text(env, "ZURUVER_AUDIT_LOG_PATH");
  text_event("ZURUVER_AUDIT_LOG_PATH", "v", debug_opt_text(c.audit_log_path),
             c.audit_log_path.value_or(""));
  {
    Raw r = read(env, "ZURUVER_AUDIT_MAX_BYTES");
    c.audit_max_bytes = 10485760;
    if (r.unicode) {
      if (auto n = parse_memory_limit(*r.value)) c.audit_max_bytes = *n;
    }
    event("ZURUVER_AUDIT_MAX_BYTES", "v", fmt::format("{}", c.audit_max_bytes));
  }
  c.audit_max_files = parse_env_or(env, "ZURUVER_AUDIT_MAX_FILES", uint32_t{5});
  event("ZURUVER_AUDIT_MAX_FILES", "v", fmt::format("{}", c.audit_max_files));
  c.dashboard_dir = read_opt_text(env, "ZURUVER_DASHBOARD_DIR");
  text_event("ZURUVER_DASHBOARD_DIR", "v", debug_opt_text(c.dashboard_dir),
             c.dashboard_dir.value_or(""));

  return c;
}

void apply_log_format(LogFormat format) {
  log::set_format(format == LogFormat::Json ? log::Format::Json : log::Format::Plain);
}

}  // namespace zuruver
