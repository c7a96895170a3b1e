/*
 * Checks the audit log from the exact bytes of a line up to the warnings of the outer helpers. The
 * logger tests work on real files in a temporary folder: they prepare files, record events with a
 * fixed timestamp and compare what the active and rotated files then hold. Small size limits force
 * rotation at a known call. The failure tests put a folder or a regular file in the way and read
 * the warnings from a capture sink.
 */
#include "memory/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/log.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {

using storage::testing::read_file;
using storage::testing::TempDir;
using storage::testing::write_file;

AuditEvent fixed_event(std::string op, std::optional<std::string> reason = std::nullopt) {
  AuditEvent e = AuditEvent::make(op, "ns", "k", "ok", std::move(reason));
  // Replaces the current time set by make, so that expected lines can be compared byte for byte.
  e.timestamp = "2026-01-31T08:05:09Z";
  return e;
}

TEST(AuditLineTest, ExactBytes) {
  EXPECT_EQ(*audit_line(fixed_event("put")),
            "{\"timestamp\":\"2026-01-31T08:05:09Z\",\"op\":\"put\",\"namespace\":\"ns\","
            "\"key\":\"k\",\"outcome\":\"ok\",\"reason\":null}\n");
  AuditEvent e = fixed_event("delete", "memory delete");
  e.key = "a\"b\\c\n\x01\xC3\xA9";
  EXPECT_EQ(*audit_line(e),
            "{\"timestamp\":\"2026-01-31T08:05:09Z\",\"op\":\"delete\",\"namespace\":\"ns\","
            "\"key\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\",\"outcome\":\"ok\","
            "\"reason\":\"memory delete\"}\n");
  e.request_id = "r1";
  EXPECT_TRUE(audit_line(e)->ends_with(",\"request_id\":\"r1\"}\n"));
  // The byte 0xFF cannot occur in UTF-8, so dump throws and audit_line returns the error instead.
  e.key = "\xFF";
  auto bad = audit_line(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Serialization);
}

TEST(AuditLineTest, Timestamps) {
  EXPECT_EQ(iso_from_unix_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso_from_unix_seconds(1769846709), "2026-01-31T08:05:09Z");
  // One second past the last four-digit year falls back to the epoch string.
  EXPECT_EQ(iso_from_unix_seconds(253402300800), "1970-01-01T00:00:00Z");
  std::string now = now_iso();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
}

// Path of rotated file n (0: the active file).
std::string name(const std::string& path, int n) {
  return n == 0 ? path : path + "." + std::to_string(n);
}

TEST(AuditLoggerTest, RotationShiftsFiles) {
  struct Case {
    u32 max_files;
    std::vector<int> existing;                       // rotated files present before the event
    std::vector<std::pair<int, std::string>> after;  // file -> content; others absent
  } cases[] = {
      {5, {1, 2, 3, 4, 5}, {{1, "active"}, {2, "r1"}, {3, "r2"}, {4, "r3"}, {5, "r4"}}},
      {5, {3}, {{1, "active"}, {4, "r3"}}},
      {1, {1}, {{1, "active"}}},
      {0, {1}, {{1, "active"}}},  // 0 behaves as 1
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("audit.log");
    write_file(path, "active");
    for (int n : c.existing) write_file(name(path, n), "r" + std::to_string(n));
    // The limit equals the six bytes of "active", which shows that a file rotates on reaching the
    // limit, not just on passing it. In the case with only file 3 present, r3 moves to 4 and the
    // gap below it stays.
    auto logger = AuditLogger::open(path, 6, c.max_files);
    ASSERT_TRUE(logger);
    ASSERT_TRUE((*logger)->record(fixed_event("put")));
    EXPECT_EQ(read_file(path), *audit_line(fixed_event("put")));
    // Looks one number past the largest max_files, so a file shifted too far would be noticed.
    for (int n = 1; n <= 6; ++n) {
      std::string want;
      bool present = false;
      for (const auto& [file, content] : c.after) {
        if (file == n) present = true, want = content;
      }
      EXPECT_EQ(std::filesystem::exists(name(path, n)), present) << c.max_files << " file " << n;
      if (present) {
        EXPECT_EQ(read_file(name(path, n)), want);
      }
    }
  }
}

TEST(AuditLoggerTest, MaxBytesOneKeepsOneLinePerFile) {
  TempDir dir;
  std::string path = dir.file("sub/dir/audit.log");  // folders are created
  // A limit of 0 acts as 1, so the first line goes into the empty file and the next three calls
  // each rotate. Line "a" is therefore shifted three times and ends in path.3, the last one kept.
  auto logger = AuditLogger::open(path, 0, 3);
  ASSERT_TRUE(logger);
  EXPECT_EQ((*logger)->max_bytes(), 1u);
  for (const char* op : {"a", "b", "c", "d"}) ASSERT_TRUE((*logger)->record(fixed_event(op)));
  EXPECT_EQ(read_file(path), *audit_line(fixed_event("d")));
  EXPECT_EQ(read_file(path + ".1"), *audit_line(fixed_event("c")));
  EXPECT_EQ(read_file(path + ".2"), *audit_line(fixed_event("b")));
  EXPECT_EQ(read_file(path + ".3"), *audit_line(fixed_event("a")));
  EXPECT_FALSE(std::filesystem::exists(path + ".4"));
}

TEST(AuditLoggerTest, AppendsToExistingAndNoRotationBelowLimit) {
  TempDir dir;
  std::string path = dir.file("audit.log");
  write_file(path, "old\n");
  // The limit of 1 MiB is far above the four bytes already there, so the line is appended after
  // them.
  auto logger = AuditLogger::open(path, 1 << 20, 5);
  ASSERT_TRUE(logger);
  ASSERT_TRUE((*logger)->record(fixed_event("put")));
  EXPECT_EQ(read_file(path), "old\n" + *audit_line(fixed_event("put")));
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

TEST(AuditLoggerTest, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  std::string path = dir.file("audit.log");
  // Lines are 123 to 126 bytes long, 99600 bytes in total. A file rotates with at least 4096 bytes
  // in it, which allows at most 24 rotations, so 50 files are enough and no line is deleted before
  // the count.
  auto logger = *AuditLogger::open(path, 4096, 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        AuditEvent e = fixed_event("put");
        // Gives each thread its own letter and key length, so the lines written side by side
        // differ in size.
        e.key = std::string(20 + t, static_cast<char>('a' + t));
        ASSERT_TRUE(logger->record(e));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::size_t lines = 0;
  for (u32 n = 0; n <= 50; ++n) {
    std::string p = name(path, static_cast<int>(n));
    if (!std::filesystem::exists(p)) continue;
    std::string content = read_file(p);
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      // A file must end with a complete line; a rotation in the middle of one would leave a tail
      // without a line feed.
      ASSERT_NE(end, std::string::npos);
      auto j = nlohmann::json::parse(content.substr(start, end - start));
      EXPECT_EQ(j["op"], "put");
      ++lines;
      start = end + 1;
    }
  }
  // Four threads with 200 events each: a lost line or one written twice would change the sum.
  EXPECT_EQ(lines, 800u);
}

TEST(AuditLoggerTest, FailedRotationIsReportedAndRetried) {
  TempDir dir;
  std::string path = dir.file("audit.log");
  write_file(path, "full");
  // A non-empty folder where the oldest rotated file should be deleted.
  std::filesystem::create_directories(path + ".1/x");
  // With max_files 1 the folder path.1 holds the oldest name. The four bytes of "full" exceed the
  // limit of 1, so the first record rotates, and unlink fails on the folder before anything is
  // renamed.
  auto logger = *AuditLogger::open(path, 1, 1);
  log::CaptureSink sink;
  audit_or_warn(logger.get(), fixed_event("put"));
  auto warnings = sink.messages("zuruver::sdk::builder", log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("audit record failed op=put error=IO error: "))
      << warnings[0];
  EXPECT_EQ(read_file(path), "full");  // the event was not written
  std::filesystem::remove_all(path + ".1");
  // The active file is still over the limit, so this call tries the rotation again without any
  // reset and then writes its line.
  audit_or_warn(logger.get(), fixed_event("put"));
  EXPECT_EQ(read_file(path + ".1"), "full");
  EXPECT_EQ(read_file(path), *audit_line(fixed_event("put")));
  audit_or_warn(nullptr, fixed_event("put"));  // no logger: dropped silently
  // The count is still one: neither the successful retry nor the null logger added a warning.
  EXPECT_EQ(sink.messages("zuruver::sdk::builder", log::Level::warn).size(), 1u);
}

TEST(AuditLoggerTest, OpenFailureOnlyWarns) {
  TempDir dir;
  write_file(dir.file("plain"), "x");
  Config config;
  config.audit_log_path = dir.file("plain/audit.log");  // below a regular file
  log::CaptureSink sink;
  // Creating the parent folder fails because "plain" is a regular file; the caller gets a null
  // logger instead of an error.
  EXPECT_EQ(open_audit_logger(config), nullptr);
  auto warnings = sink.messages("zuruver::sdk::builder", log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("audit log disabled: could not open audit_log_path path=" +
                                      dir.file("plain/audit.log") + " error="))
      << warnings[0];

  config.audit_log_path = dir.file("new/audit.log");
  config.audit_max_bytes = 0;
  config.audit_max_files = 0;
  auto logger = open_audit_logger(config);
  ASSERT_NE(logger, nullptr);
  // Zero limits from the configuration reach the constructor unchanged and are raised to 1 there.
  EXPECT_EQ(logger->max_files(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.file("new/audit.log")));
  // Without a path there is no logger either, so null alone does not tell a disabled log from a
  // failed one.
  config.audit_log_path.reset();
  EXPECT_EQ(open_audit_logger(config), nullptr);
}

}  // namespace
}  // namespace zuruver::memory
