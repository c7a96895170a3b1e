/*
 * Checks the values and the log events that configuration building yields for given environment
 * text. Tests that call `Config::from_env` hand it a `MapEnv` and an explicit processor count, so
 * neither the real environment nor the machine changes the outcome. Where events matter, a
 * `log::CaptureSink` is created before the build and queried afterwards, with messages compared as
 * whole strings. The remaining tests cover the built-in defaults, the copy, enum formatting, the
 * word parsers and one read of the real process environment.
 */
#include "core/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/log.h"

namespace zuruver {
namespace {

// Must equal the target that configuration events are logged under. With a different string the
// filtered queries would come back empty, and table rows that expect no warning would pass without
// checking anything.
constexpr std::string_view kTarget = "zuruver::config";

// Renders an optional as text so that "not set" and "set to zero" stay distinct in a string
// comparison: an empty one gives "None", one holding 0 gives "Some(0)".
template <class T>
std::string opt(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// Flattens the map into one string. std::map iterates in key order, so the result does not depend
// on the order of entries in the variable. For "a:1000, b:0 ,bad,:5,c:x,a:2000" it gives
// "a=2000;b=0;": the later duplicate replaces the earlier one, a TTL of 0 is kept, and the three
// malformed entries are dropped one by one without losing the good ones.
std::string ttl(const Config& c) {
  std::string out;
  for (auto& [ns, ms] : c.memory_default_ttl_ms) out += fmt::format("{}={};", ns, ms);
  return out;
}

// Joins the addresses in list order, each followed by a semicolon. Going through `to_string` means
// a row checks the parsed address and not the input text.
std::string proxies(const Config& c) {
  std::string out;
  for (auto& ip : c.trusted_proxies) out += ip.to_string() + ";";
  return out;
}

// One row of the parse table: which variables to set, which part of the resulting `Config` to look
// at, and what must come out both as value and as warnings.
struct ParseCase {
  std::string what;
  // Pairs of variable name and raw value. Values may hold bytes that are not valid UTF-8, which is
  // how the "Non-Unicode" rows are built.
  std::vector<std::pair<std::string, std::string>> vars;
  // Turns the setting under test into text, so settings of different types can share one table and
  // one comparison.
  std::function<std::string(const Config&)> field;
  std::string want;
  // The complete list of warnings, in the order they are logged. An empty list is a check too: it
  // requires that the build logs no warning under the configuration target.
  std::vector<std::string> warnings;
};

// Covers one setting per row, mostly at the edges of what its parser accepts. To cover a new edge
// case, add a row; the loop at the end needs no change.
TEST(ConfigTest, ParseTable) {
  // The port is a 16-bit number, so 70000 is above the maximum of 65535 and falls back to 8080
  // with a warning. A leading "+" is accepted, but a blank is not, because integers are not
  // trimmed.
  auto port = [](const Config& c) { return fmt::format("{}", c.port); };
  // Suffixes count in powers of 1024 with or without the "i": 2GB is 2 * 1024^3 = 2147483648 and
  // 1tib is 1024^4 = 1099511627776. Case and surrounding blanks do not matter. A product beyond 64
  // bits, as with 20000000TB, is rejected instead of wrapping, and the limit stays unset.
  auto mem = [](const Config& c) { return opt(c.memory_limit); };
  // An unknown word here resolves to Disabled, the setting's default, and not to the Auto that
  // `prefetch_mode_from_env_value` returns for unknown text. Only an explicit "auto" gives Auto.
  auto prefetch = [](const Config& c) { return std::string(debug_name(c.prefetch)); };
  // Backend names are matched exactly: "Memory" and " memory" are both refused with a warning,
  // although prefetch and log format words are trimmed and lower-cased.
  auto backend = [](const Config& c) { return std::string(debug_name(c.backend)); };
  // ZURUVER_LOG_JSON counts only when it is exactly "true"; "TRUE" leaves Compact and warns about
  // nothing. When it does count, it takes precedence, and an unusable ZURUVER_LOG_FORMAT beside it
  // is not even reported.
  auto logfmt = [](const Config& c) { return std::string(debug_name(c.log_format)); };
  // The whole struct is compared because its limits depend on each other. A batch of 5000 is cut
  // to the queue length of 1024, a wait of 100000 ms is cut to 60000, and a zero queue or batch
  // size becomes its default, 1024 or 32. These corrections are silent.
  auto batch = [](const Config& c) { return c.insert_batch.debug_string(); };
  // Both ends of [0,1] are named in the warning, and 0 is kept as a real threshold, unlike the
  // flush and flat thresholds, where 0 means none. NaN parses as a float but is refused by the
  // range check.
  auto conf = [](const Config& c) { return opt(c.confidence_threshold); };
  // Shared start of the port warnings. The quoted value that follows is escaped, so a line break
  // in the input shows up as a backslash and an "n" and the event stays on one line.
  const std::string inv = "Invalid value for ZURUVER_PORT: ";
  // Follows the quoted value in memory limit warnings. It ends with a plain hyphen before
  // "ignoring", where the port warnings use a long dash; the comparison is exact, so the two must
  // not be unified here alone.
  const std::string num_msg = ": expected a number with optional KB/MB/GB suffix) - ignoring";

  // Variables a row does not list are unset and take their defaults silently, so every expected
  // warning comes from the row's own input. Note the rows where fallback is quiet: a bad
  // ZURUVER_AUDIT_MAX_BYTES or a non-UTF-8 ZURUVER_HOST yields the default without a warning.
  std::vector<ParseCase> cases = {
      {"port default", {}, port, "8080", {}},
      {"port too large",
       {{"ZURUVER_PORT", "70000"}},
       port,
       "8080",
       {inv + "\"70000\" (number too large to fit in target type) — using default"}},
      {"port not trimmed",
       {{"ZURUVER_PORT", " 8081"}},
       port,
       "8080",
       {inv + "\" 8081\" (invalid digit found in string) — using default"}},
      {"port plus", {{"ZURUVER_PORT", "+8081"}}, port, "8081", {}},
      {"port empty",
       {{"ZURUVER_PORT", ""}},
       port,
       "8080",
       {inv + "\"\" (cannot parse integer from empty string) — using default"}},
      {"port lone plus",
       {{"ZURUVER_PORT", "+"}},
       port,
       "8080",
       {inv + "\"+\" (invalid digit found in string) — using default"}},
      {"port lone minus",
       {{"ZURUVER_PORT", "-"}},
       port,
       "8080",
       {inv + "\"-\" (invalid digit found in string) — using default"}},
      {"port non-utf8",
       {{"ZURUVER_PORT", "80\xff"}},
       port,
       "8080",
       {"Non-Unicode value for ZURUVER_PORT — using default"}},
      {"flag not a flag",
       {{"ZURUVER_REQUIRE_AUTH", "TRUE"}},
       [](const Config& c) { return fmt::format("{}", c.require_auth); },
       "false",
       {"Invalid value for ZURUVER_REQUIRE_AUTH: \"TRUE\" (provided string was not `true` or "
        "`false`) — using default"}},
      // A value inserted into a warning cannot split the log line.
      {"port with a line break",
       {{"ZURUVER_PORT", "1\nFORGED"}},
       port,
       "8080",
       {inv + "\"1\\nFORGED\" (invalid digit found in string) — using default"}},
      {"flag with a carriage return",
       {{"ZURUVER_REQUIRE_AUTH", "yes\r"}},
       [](const Config& c) { return fmt::format("{}", c.require_auth); },
       "false",
       {"Invalid value for ZURUVER_REQUIRE_AUTH: \"yes\\r\" (provided string was not `true` or "
        "`false`) — using default"}},
      {"backend with a line break",
       {{"ZURUVER_BACKEND", "x\ny"}},
       [](const Config& c) { return std::string(debug_name(c.backend)); },
       "Kelpo",
       {"Unrecognized ZURUVER_BACKEND=\"x\\ny\" — expected \"rocksdb\" or \"memory\". Using "
        "default: Kelpo"}},
      {"flag true",
       {{"ZURUVER_REQUIRE_AUTH", "true"}},
       [](const Config& c) { return fmt::format("{}", c.require_auth); },
       "true",
       {}},

      {"mem 2GB", {{"ZURUVER_MEMORY_LIMIT", "2GB"}}, mem, "Some(2147483648)", {}},
      {"mem blanks kb", {{"ZURUVER_MEMORY_LIMIT", " 64 kb "}}, mem, "Some(65536)", {}},
      {"mem MiB", {{"ZURUVER_MEMORY_LIMIT", "512MiB"}}, mem, "Some(536870912)", {}},
      {"mem plain bytes", {{"ZURUVER_MEMORY_LIMIT", "+4096"}}, mem, "Some(4096)", {}},
      {"mem tib", {{"ZURUVER_MEMORY_LIMIT", "1tib"}}, mem, "Some(1099511627776)", {}},
      {"mem Gi",
       {{"ZURUVER_MEMORY_LIMIT", "5Gi"}},
       mem,
       "None",
       {"Invalid ZURUVER_MEMORY_LIMIT=\"5Gi\" (invalid memory limit \"5Gi\": unknown suffix \"Gi\" "
        "— expected KB, MB, GB (or KiB, MiB, GiB)) - ignoring"}},
      {"mem single letter",
       {{"ZURUVER_MEMORY_LIMIT", "512M"}},
       mem,
       "None",
       {"Invalid ZURUVER_MEMORY_LIMIT=\"512M\" (invalid memory limit \"512M\"" + num_msg}},
      {"mem fraction",
       {{"ZURUVER_MEMORY_LIMIT", "1.5GB"}},
       mem,
       "None",
       {"Invalid ZURUVER_MEMORY_LIMIT=\"1.5GB\" (invalid memory limit \"1.5GB\"" + num_msg}},
      {"mem negative",
       {{"ZURUVER_MEMORY_LIMIT", "-1"}},
       mem,
       "None",
       {"Invalid ZURUVER_MEMORY_LIMIT=\"-1\" (invalid memory limit \"-1\"" + num_msg}},
      {"mem suffix only",
       {{"ZURUVER_MEMORY_LIMIT", "kb"}},
       mem,
       "None",
       {"Invalid ZURUVER_MEMORY_LIMIT=\"kb\" (invalid memory limit \"kb\"" + num_msg}},
      {"mem empty",
       {{"ZURUVER_MEMORY_LIMIT", "  "}},
       mem,
       "None",
       {"Invalid ZURUVER_MEMORY_LIMIT=\"  \" (empty memory limit) - ignoring"}},
      {"mem overflow",
       {{"ZURUVER_MEMORY_LIMIT", "20000000TB"}},
       mem,
       "None",
       {"Invalid ZURUVER_MEMORY_LIMIT=\"20000000TB\" (memory limit \"20000000TB\" overflows u64) "
        "- ignoring"}},
      {"mem non-utf8",
       {{"ZURUVER_MEMORY_LIMIT", "\xc3\x28"}},
       mem,
       "None",
       {"Non-Unicode value for ZURUVER_MEMORY_LIMIT - ignoring"}},

      {"prefetch ON", {{"ZURUVER_PREFETCH", "ON"}}, prefetch, "Enabled", {}},
      {"prefetch Auto blanks", {{"ZURUVER_PREFETCH", "  Auto "}}, prefetch, "Auto", {}},
      {"prefetch off", {{"ZURUVER_PREFETCH", "0"}}, prefetch, "Disabled", {}},
      {"prefetch unknown",
       {{"ZURUVER_PREFETCH", "sometimes"}},
       prefetch,
       "Disabled",
       {"Unrecognized ZURUVER_PREFETCH=\"sometimes\" — expected \"enabled\", \"disabled\", or "
        "\"auto\". Using default: Disabled"}},
      {"prefetch default", {}, prefetch, "Disabled", {}},

      {"backend Memory",
       {{"ZURUVER_BACKEND", "Memory"}},
       backend,
       "Kelpo",
       {"Unrecognized ZURUVER_BACKEND=\"Memory\" — expected \"rocksdb\" or \"memory\". Using "
        "default: Kelpo"}},
      {"backend blank memory",
       {{"ZURUVER_BACKEND", " memory"}},
       backend,
       "Kelpo",
       {"Unrecognized ZURUVER_BACKEND=\" memory\" — expected \"rocksdb\" or \"memory\". Using "
        "default: Kelpo"}},
      {"backend in-memory", {{"ZURUVER_BACKEND", "in-memory"}}, backend, "InMemory", {}},
      {"backend rocksdb", {{"ZURUVER_BACKEND", "rocksdb"}}, backend, "RocksDb", {}},

      {"log json TRUE", {{"ZURUVER_LOG_JSON", "TRUE"}}, logfmt, "Compact", {}},
      {"log json wins",
       {{"ZURUVER_LOG_JSON", "true"}, {"ZURUVER_LOG_FORMAT", "nonsense"}},
       logfmt,
       "Json",
       {}},
      {"log format verbose", {{"ZURUVER_LOG_FORMAT", " Verbose"}}, logfmt, "Full", {}},
      {"log format unknown",
       {{"ZURUVER_LOG_FORMAT", "xml"}},
       logfmt,
       "Compact",
       {"Unrecognized ZURUVER_LOG_FORMAT=\"xml\" — expected \"compact\", \"json\", or \"full\". "
        "Using default: Compact"}},

      {"batch records capped by queue",
       {{"ZURUVER_INSERT_BATCH_MAX_RECORDS", "5000"}},
       batch,
       "InsertBatchConfig { enabled: false, max_batch_records: 1024, max_wait_ms: 1, "
       "max_queued_records: 1024 }",
       {}},
      {"batch wait capped and zeros normalised",
       {{"ZURUVER_INSERT_BATCH_WAIT_MS", "100000"},
        {"ZURUVER_INSERT_BATCH_QUEUE", "0"},
        {"ZURUVER_INSERT_BATCH_MAX_RECORDS", "0"},
        {"ZURUVER_INSERT_BATCH_ENABLED", "true"}},
       batch,
       "InsertBatchConfig { enabled: true, max_batch_records: 32, max_wait_ms: 60000, "
       "max_queued_records: 1024 }",
       {}},

      {"ttl list",
       {{"ZURUVER_MEMORY_DEFAULT_TTL_MS", "a:1000, b:0 ,bad,:5,c:x,a:2000"}},
       ttl,
       "a=2000;b=0;",
       {"Invalid ZURUVER_MEMORY_DEFAULT_TTL_MS entry \"bad\" — expected `namespace:ms`; skipping",
        "Invalid ZURUVER_MEMORY_DEFAULT_TTL_MS entry \":5\" — expected `namespace:ms`; skipping",
        "Invalid ZURUVER_MEMORY_DEFAULT_TTL_MS entry \"c:x\" (invalid digit found in string) — "
        "skipping"}},
      {"ttl namespace trimmed, plus",
       {{"ZURUVER_MEMORY_DEFAULT_TTL_MS", " ns x : +7 ,,"}},
       ttl,
       "ns x=7;",
       {}},

      {"confidence too high",
       {{"ZURUVER_CONFIDENCE_THRESHOLD", "1.5"}},
       conf,
       "None",
       {"Invalid ZURUVER_CONFIDENCE_THRESHOLD=1.5 — expected a value in [0,1]; ignoring"}},
      {"confidence nan",
       {{"ZURUVER_CONFIDENCE_THRESHOLD", "nan"}},
       conf,
       "None",
       {"Invalid ZURUVER_CONFIDENCE_THRESHOLD=nan — expected a value in [0,1]; ignoring"}},
      {"confidence zero", {{"ZURUVER_CONFIDENCE_THRESHOLD", "0"}}, conf, "Some(0)", {}},
      {"confidence trimmed", {{"ZURUVER_CONFIDENCE_THRESHOLD", " 0.25 "}}, conf, "Some(0.25)", {}},
      {"confidence garbage",
       {{"ZURUVER_CONFIDENCE_THRESHOLD", "high"}},
       conf,
       "None",
       {"Invalid ZURUVER_CONFIDENCE_THRESHOLD=\"high\" (invalid float literal) — ignoring"}},

      {"proxies",
       {{"ZURUVER_TRUSTED_PROXIES", "10.0.0.1, ::1, nope"}},
       proxies,
       "10.0.0.1;::1;",
       {"Invalid ZURUVER_TRUSTED_PROXIES entry \"nope\" — ignoring: invalid IP address syntax"}},
      {"origins",
       {{"ZURUVER_ALLOWED_ORIGINS", " https://a.example ,, https://b.example"}},
       [](const Config& c) { return fmt::format("{}", fmt::join(c.allowed_origins, "|")); },
       "https://a.example|https://b.example",
       {}},

      {"flush threshold zero is none",
       {{"ZURUVER_FLUSH_THRESHOLD", "0"}},
       [](const Config& c) { return opt(c.flush_threshold); },
       "None",
       {}},
      {"flat threshold zero is none",
       {{"ZURUVER_FLAT_THRESHOLD", "0"}},
       [](const Config& c) { return opt(c.flat_threshold); },
       "None",
       {}},
      {"flat threshold default",
       {},
       [](const Config& c) { return opt(c.flat_threshold); },
       "Some(10000)",
       {}},
      {"version history zero keeps all",
       {{"ZURUVER_VERSION_HISTORY_LIMIT", "0"}},
       [](const Config& c) { return opt(c.version_history_limit); },
       "None",
       {}},
      {"wal buffer too large for 32 bits",
       {{"ZURUVER_WAL_BUFFER_SIZE", "4294967296"}},
       [](const Config& c) { return opt(c.wal_buffer_size); },
       "None",
       {"Invalid value for ZURUVER_WAL_BUFFER_SIZE: \"4294967296\" (number too large to fit in "
        "target type) — using default"}},

      {"host fallback",
       {{"HOST", "0.0.0.0"}},
       [](const Config& c) { return c.host; },
       "0.0.0.0",
       {}},
      {"host own first",
       {{"HOST", "0.0.0.0"}, {"ZURUVER_HOST", "::"}},
       [](const Config& c) { return c.host; },
       "::",
       {}},
      {"host non-utf8 falls back",
       {{"ZURUVER_HOST", "\xff"}},
       [](const Config& c) { return c.host; },
       "127.0.0.1",
       {}},
      {"text not trimmed",
       {{"ZURUVER_STORAGE_PATH", " data "}},
       [](const Config& c) { return c.storage_path; },
       " data ",
       {}},

      {"audit bytes bad is silent",
       {{"ZURUVER_AUDIT_MAX_BYTES", "lots"}},
       [](const Config& c) { return fmt::format("{}", c.audit_max_bytes); },
       "10485760",
       {}},
      {"audit bytes size text",
       {{"ZURUVER_AUDIT_MAX_BYTES", "1MB"}},
       [](const Config& c) { return fmt::format("{}", c.audit_max_bytes); },
       "1048576",
       {}},
  };

  for (const auto& tc : cases) {
    // Adds the row's name to any failure below, since all rows fail on the same source lines.
    SCOPED_TRACE(tc.what);
    MapEnv env;
    for (auto& [k, v] : tc.vars) env.set(k, v);
    // Has to exist before `from_env` runs, because the warnings are logged during the build. Being
    // local to the loop body, it gives each row a separate capture.
    log::CaptureSink capture;
    Config c = Config::from_env(env, 8);
    EXPECT_EQ(tc.field(c), tc.want);
    // Compares number, order and exact text, so an extra or repeated warning fails the row just as
    // a missing one does.
    EXPECT_EQ(capture.messages(kTarget, log::Level::warn), tc.warnings);
  }
}

// With 8 processors the default is 16 blocking threads and 32 connections. Setting the threads to
// 4 must leave the connections at 32; deriving them from the configured value would give 8.
TEST(ConfigTest, ThreadDefaultsFollowProcessorCount) {
  MapEnv env{{"ZURUVER_MAX_BLOCKING_THREADS", "4"}};
  Config c = Config::from_env(env, 8);
  EXPECT_EQ(c.max_blocking_threads, 4u);
  EXPECT_EQ(c.max_connections, 32u);  // twice the default, not twice the configured value

  // An unknown processor count falls back to 16 and 32, the same figures that 8 processors give. A
  // count of 0 is treated as unknown and not multiplied, which would give zero threads.
  Config unknown = Config::from_env(MapEnv{}, std::nullopt);
  EXPECT_EQ(unknown.max_blocking_threads, 16u);
  EXPECT_EQ(unknown.max_connections, 32u);
  EXPECT_EQ(Config::from_env(MapEnv{}, 0).max_blocking_threads, 16u);
}

// Pins the sequence in which variables are read and reported, and that a warning comes directly
// before the event showing the value used in its place.
TEST(ConfigTest, EventsInReadingOrderWithWarningBeforeItsEvent) {
  MapEnv env{{"ZURUVER_PORT", "x"}, {"ZURUVER_TRUSTED_PROXIES", "1.2.3.4"}};
  log::CaptureSink capture;
  // Two processors make the thread figures differ from the fallback ones: 2 * 2 = 4 blocking
  // threads and 2 * 4 = 8 connections in the list below.
  Config::from_env(env, 2);
  std::vector<std::string> msgs;
  // `records` is used here without a level filter, so warnings and debug events stay interleaved
  // as they were logged.
  for (auto& r : capture.records(kTarget)) msgs.push_back(r.message);

  // The list is exact: adding, removing or moving a logged setting in `from_env` means editing it.
  // The insert batch entry is a single element made of two adjacent literals, so a comma between
  // them would break the comparison. Secrets appear only as present=true or false, and the proxies
  // only as a count.
  std::vector<std::string> want = {
      "ZURUVER_STORAGE_PATH val=zuruver_data",
      "ZURUVER_HOST val=127.0.0.1",
      "Invalid value for ZURUVER_PORT: \"x\" (invalid digit found in string) — using default",
      "ZURUVER_PORT val=8080",
      "ZURUVER_LLM_URL val=http://localhost:11434",
      "ZURUVER_LLM_MODEL val=all-minilm",
      "ZURUVER_LLM_SUMMARIZE_MODEL val=llama3",
      "ZURUVER_LOCAL_MODEL val=embeddings/models/multilingual-e5-small/onnx",
      "ZURUVER_OPENAI_MODEL val=text-embedding-3-small",
      "ZURUVER_EMBEDDING_PROVIDER val=ollama",
      "ZURUVER_MEMORY_LIMIT v=None",
      "ZURUVER_PREFETCH v=Disabled",
      "ZURUVER_BACKEND v=Kelpo",
      "ZURUVER_MAX_BLOCKING_THREADS val=4",
      "ZURUVER_MAX_CONNECTIONS val=8",
      "ZURUVER_POOL_ACQUIRE_TIMEOUT_MS val=5000",
      "ZURUVER_CIRCUIT_BREAKER_FAILURE_THRESHOLD val=5",
      "ZURUVER_CIRCUIT_BREAKER_OPEN_TIMEOUT_SECS val=30",
      "ZURUVER_INSERT_LOCK_TIMEOUT_MS val=5000",
      "ZURUVER_FILE_LOCK_TIMEOUT_MS val=1000",
      "ZURUVER_API_KEY present=false",
      "ZURUVER_ALT_API_KEY present=false",
      "ZURUVER_JWT_SECRET present=false",
      "ZURUVER_REQUIRE_AUTH val=false",
      "ZURUVER_RATE_LIMIT_RPM val=600",
      "ZURUVER_TRUSTED_PROXIES count=1",
      "ZURUVER_BATCH_SIZE val=None",
      "ZURUVER_INSERT_BATCH_* v=InsertBatchConfig { enabled: false, max_batch_records: 32, "
      "max_wait_ms: 1, max_queued_records: 1024 }",
      "ZURUVER_VERSION_HISTORY_LIMIT val=Some(32)",
      "ZURUVER_MEMORY_DEFAULT_TTL_MS count=0",
      "ZURUVER_QUARANTINE_REVIEW_DEFAULT_DAYS val=30",
      "ZURUVER_CONFIDENCE_THRESHOLD v=None",
      "ZURUVER_TTL_SWEEP_INTERVAL_MS val=60000",
      "ZURUVER_BULK_COMMIT_INTERVAL val=None",
      "ZURUVER_WAL_BUFFER_SIZE val=None",
      "ZURUVER_FLUSH_THRESHOLD val=None",
      "ZURUVER_TLS_CERT present=false",
      "ZURUVER_TLS_KEY present=false",
      "ZURUVER_LOG_FORMAT v=Compact",
      "ZURUVER_AUDIT_LOG_PATH v=None",
      "ZURUVER_AUDIT_MAX_BYTES v=10485760",
      "ZURUVER_AUDIT_MAX_FILES v=5",
      "ZURUVER_DASHBOARD_DIR v=None",
  };
  EXPECT_EQ(msgs, want);
  for (auto& r : capture.records(kTarget)) {
    // Telling the levels apart by the prefix "Invalid" is enough for this input, whose only
    // warning is the one for the port. Other warnings start with "Unrecognized" or "Non-Unicode",
    // so inputs that cause those would need a wider test here.
    EXPECT_EQ(r.level, r.message.starts_with("Invalid") ? log::Level::warn : log::Level::debug);
  }
}

// Covers two kinds of secret: settings held as `Secret`, and passwords embedded in ordinary text
// settings such as a URL.
TEST(ConfigTest, SecretsNeverReachTheLog) {
  // Checked at compile time: adding an fmt formatter for `Secret` stops this test from building.
  static_assert(!fmt::is_formattable<Secret>::value, "secrets must not be printable");
  const std::string k1 = "sk-openai-0123456789";
  const std::string k2 = "api-key-abcdef";
  const std::string k3 = "alt-key-ghijkl";
  const std::string k4 = "jwt-secret-mnopqr";
  const std::string k5 = "enc-key-stuvwx";
  const std::string pw = "hunter2pw";
  // Each key has its own text, so a failure names the one that leaked. The same password sits in
  // two URLs, one of them given for a directory setting, where a URL is not expected.
  MapEnv env{{"ZURUVER_OPENAI_API_KEY", k1},
             {"ZURUVER_API_KEY", k2},
             {"ZURUVER_ALT_API_KEY", k3},
             {"ZURUVER_JWT_SECRET", k4},
             {"ZURUVER_ENCRYPTION_KEY", k5},
             {"ZURUVER_LLM_URL", "http://bob:" + pw + "@models.internal:11434/api"},
             {"ZURUVER_DASHBOARD_DIR", "https://carol:" + pw + "@dash.internal/"}};
  log::CaptureSink capture;
  Config c = Config::from_env(env, 4);

  // Searches without naming a target or level, unlike the `messages` calls, because a leak counts
  // wherever it is logged.
  for (const auto& s : {k1, k2, k3, k4, k5, pw}) {
    EXPECT_FALSE(capture.contains(s)) << s;
  }
  auto dbg = capture.messages(kTarget, log::Level::debug);
  // Looks for an event whose whole text equals the given string, so a message with anything
  // appended, such as the value itself, does not count as a match.
  auto has = [&](const std::string& m) {
    return std::find(dbg.begin(), dbg.end(), m) != dbg.end();
  };
  EXPECT_TRUE(has("ZURUVER_OPENAI_API_KEY is set (value not logged)"));
  EXPECT_TRUE(has("ZURUVER_ENCRYPTION_KEY is set (value not logged)"));
  // The default URL is logged in full in the event order test, but a URL carrying a password is
  // replaced by this notice.
  EXPECT_TRUE(has("ZURUVER_LLM_URL is set (value not logged)"));
  EXPECT_TRUE(has("ZURUVER_DASHBOARD_DIR is set (value not logged)"));
  EXPECT_TRUE(has("ZURUVER_API_KEY present=true"));
  EXPECT_TRUE(has("ZURUVER_JWT_SECRET present=true"));

  // The values are still there for the code that uses them.
  ASSERT_TRUE(c.openai_api_key && c.encryption_key && c.api_key);
  // Dereferencing the optionals here relies on the ASSERT above, which leaves the test if one of
  // them is empty.
  EXPECT_EQ(c.openai_api_key->expose(), k1);
  EXPECT_EQ(c.encryption_key->expose(), k5);
  // Only the log text is held back; the setting itself keeps the password, since the code that
  // connects needs it.
  EXPECT_EQ(c.llm_url, "http://bob:" + pw + "@models.internal:11434/api");

  // Unset secrets produce no "is set" event at all.
  log::CaptureSink quiet;
  // Uses a second sink because the first already holds "is set" events. The API key and JWT
  // settings still log present=false when unset, whereas the encryption key must not be mentioned
  // at all.
  Config::from_env(MapEnv{}, 4);
  EXPECT_FALSE(quiet.contains("is set"));
  EXPECT_FALSE(quiet.contains("ENCRYPTION_KEY"));
}

// Gives the same bad text to several parsers at once, so each must cope with input meant to upset
// another. Only settings for which every one of the texts is unusable are checked by value; for
// the rest it is enough that the build returns.
TEST(ConfigTest, NothingInTheEnvironmentCanBreakIt) {
  // Every variable set to hostile text: building still succeeds with defaults.
  const char* names[] = {"ZURUVER_PORT",
                         "ZURUVER_MEMORY_LIMIT",
                         "ZURUVER_PREFETCH",
                         "ZURUVER_BACKEND",
                         "ZURUVER_WAL_SHARDS",
                         "ZURUVER_CONFIDENCE_THRESHOLD",
                         "ZURUVER_MEMORY_DEFAULT_TTL_MS",
                         "ZURUVER_TRUSTED_PROXIES",
                         "ZURUVER_AUDIT_MAX_BYTES",
                         "ZURUVER_LOG_FORMAT",
                         "ZURUVER_REQUIRE_AUTH"};
  // In turn: invalid UTF-8, a number beyond 64 bits, bare separators for the list parsers, an
  // exponent beyond float range, and a single NUL byte. The NUL is built with a count because a
  // literal "\0" would turn into an empty string.
  for (std::string bad : {std::string("\xff\xfe"), std::string("99999999999999999999999"),
                          std::string(",,:x:,"), std::string("1e400"), std::string(1, '\0')}) {
    MapEnv env;
    for (auto* n : names) env.set(n, bad);
    log::CaptureSink capture;
    Config c = Config::from_env(env, 4);
    EXPECT_EQ(c.port, 8080);
    // This 4 is the fixed default for shards. It only happens to equal the processor count passed
    // above.
    EXPECT_EQ(c.wal_shards, 4u);
    EXPECT_FALSE(c.memory_limit.has_value());
    EXPECT_EQ(c.backend, BackendKind::Kelpo);
    EXPECT_TRUE(c.trusted_proxies.empty());
  }
}

// The default constructor reads no environment, so these figures are the ones a build falls back
// to when nothing is set.
TEST(ConfigTest, BuiltInDefaultsAndDeepCopy) {
  Config c;
  EXPECT_EQ(c.storage_path, "zuruver_data");
  EXPECT_EQ(c.insert_lock_timeout_ms, 5000u);
  EXPECT_EQ(c.file_lock_timeout_ms, 1000u);
  EXPECT_EQ(c.audit_max_bytes, 10485760u);
  EXPECT_EQ(c.pressure_threshold_ratio, 0.8);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(c.cold_score_weights, (std::array<double, 4>{1.0, 2.0, 3.0, 1.0}));
  EXPECT_TRUE(c.index_mmap_allowed);
  EXPECT_FALSE(c.index_mmap_forced);
  EXPECT_TRUE(c.wal_group_commit);

  c.memory_default_ttl_ms["a"] = 1;
  // The copy is changed after cloning and the source checked afterwards, which shows that neither
  // the map nor the string is shared. Openers depend on this when they set the fixed fields on
  // their own copy.
  Config d = c.clone();
  d.memory_default_ttl_ms["a"] = 2;
  d.storage_path = "other";
  EXPECT_EQ(c.memory_default_ttl_ms["a"], 1u);
  EXPECT_EQ(c.storage_path, "zuruver_data");
}

// Goes through the fmt::formatter specialisations in the header, which delegate to `debug_name`.
// Log lines and the table above depend on these same names.
TEST(ConfigTest, EnumsFormatAsVariantNames) {
  EXPECT_EQ(fmt::format("{}|{}|{}", PrefetchMode::Auto, LogFormat::Full, BackendKind::InMemory),
            "Auto|Full|InMemory");
}

// Runs each text through both word parsers. They have no way to report an unknown word: "json" is
// simply Auto for prefetch and "auto" is Compact for the log format, so the warnings seen in the
// parse table have to be decided outside them.
TEST(ConfigTest, WordParsers) {
  struct {
    std::string in;
    PrefetchMode p;
    LogFormat f;
  } cases[] = {
      {"1", PrefetchMode::Enabled, LogFormat::Json},
      {" TRUE ", PrefetchMode::Enabled, LogFormat::Json},
      {"Off", PrefetchMode::Disabled, LogFormat::Compact},
      {"auto", PrefetchMode::Auto, LogFormat::Compact},
      {"json", PrefetchMode::Auto, LogFormat::Json},
      {"FULL", PrefetchMode::Auto, LogFormat::Full},
      {"\tverbose\n", PrefetchMode::Auto, LogFormat::Full},
      {"", PrefetchMode::Auto, LogFormat::Compact},
  };
  for (auto& tc : cases) {
    EXPECT_EQ(prefetch_mode_from_env_value(tc.in), tc.p) << tc.in;
    EXPECT_EQ(log_format_from_env_value(tc.in), tc.f) << tc.in;
  }
}

TEST(ConfigTest, ParseEnvOrReadsTheProcessEnvironment) {
  // The one test that touches the real environment; it restores what it changed.
  const char* name = "ZURUVER_TEST_ONLY_PORT_SETTING";
  // Stops before anything is changed if the variable already exists, since the unsetenv below
  // would otherwise delete the caller's value instead of restoring it.
  ASSERT_EQ(std::getenv(name), nullptr);
  ::setenv(name, "+1234", 1);
  // The result is stored and checked only after the variable is removed, so no failed check can
  // leave it set. The default is written as uint16_t{1} because a plain int would be ambiguous
  // between the overloads of `parse_env_or`.
  uint16_t v = parse_env_or(EnvSource::process(), name, uint16_t{1});
  ::unsetenv(name);
  EXPECT_EQ(v, 1234);
  // With the variable gone the default must come back. Using 7, which differs from both 1 and
  // 1234, rules out a value left over from the first read.
  EXPECT_EQ(parse_env_or(EnvSource::process(), name, uint16_t{7}), 7);
}

}  // namespace
}  // namespace zuruver
