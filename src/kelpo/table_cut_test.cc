// A table file cut short while the database has it open and mapped (by a damaged disk,
// another process or a user's mistake) must not end the host process: every read returns
// the right value or an error, never a wrong value and never a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kelpo/database.h"
#include "kelpo/test_util.h"
#include "pakri/test_util.h"

namespace kelpo {
namespace table_cut {
namespace {

namespace fs = std::filesystem;
using pakri::testing::TempDir;
using test_util::S;

constexpr int kKeys = 20000;

std::string key_of(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%06d", i);
  return b;
}
std::string value_of(int i) { return key_of(i) + std::string(60, static_cast<char>('a' + i % 26)); }

// The child's checks; a non-empty message is the first wrong thing it saw.
std::string read_after_cut(const fs::path& path, const CreateOptions& options) {
  {
    // Closing flushes every memtable: the reopened database reads only tables.
    auto db = test_util::open_db(path, {"a"}, options);
    if (!db) return "open failed";
    Keyspace ks = db->keyspace("a");
    for (int i = 0; i < kKeys; ++i) {
      if (!ks->insert(S(key_of(i)), S(value_of(i)))) return "insert failed";
    }
  }
  auto db = test_util::open_db(path, {"a"}, options);
  if (!db) return "reopen failed";
  Keyspace ks = db->keyspace("a");
  // Reads before the cut fault pages in, verify blocks (not checked again when read from the
  // mapping) and hand out values that may be views.
  for (int i = 0; i < kKeys / 2; i += 7) {
    auto v = ks->get(S(key_of(i)));
    if (!v || !*v || (*v)->to_string() != value_of(i)) return "read before cut";
  }
  auto early = ks->get(S(key_of(kKeys - 1)));
  if (!early || !*early || (*early)->to_string() != value_of(kKeys - 1)) return "read before cut";
  const ledra::Slice kept = **early;
  int tables = 0;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "tables") continue;
    fs::resize_file(e.path(), e.file_size() / 3);
    ++tables;
  }
  if (tables == 0) return "no table file";

  // The view handed out before the cut: its bytes or zeros, never a fault.
  const std::string k = kept.to_string();
  if (k != value_of(kKeys - 1) && k != std::string(k.size(), '\0')) return "kept view changed";
  int errors = 0;
  for (int i = 0; i < kKeys; i += 7) {
    auto v = ks->get(S(key_of(i)));
    if (!v) {
      ++errors;
      continue;
    }
    if (!*v || (*v)->to_string() != value_of(i)) return "wrong value for " + key_of(i);
  }
  if (auto v = ks->get(S("k9999999")); v && *v) return "a value for a missing key";
  for (int pass = 0; pass < 2; ++pass) {
    auto it = ks->prefix(S("k"));
    int next = 0;
    while (auto kv = it->next()) {
      if (!*kv) {
        ++errors;
        break;
      }
      if ((*kv)->first.to_string() != key_of(next) || (*kv)->second.to_string() != value_of(next)) {
        return "wrong item in scan at " + key_of(next);
      }
      ++next;
    }
    if (next != kKeys && errors == 0) return "scan ended early without an error";
  }
  if (errors == 0) return "the cut was not noticed";
  return "";
}

TEST(TableCut, ReadsOfATableCutShortWhileMappedReturnRightValuesOrErrors) {
  struct Case {
    const char* name;
    ledra::CompressionType compression;
  };
  for (const Case& c : {Case{"uncompressed", ledra::CompressionType::None},
                        Case{"lz4, mapped", ledra::CompressionType::Lz4}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CreateOptions options;
    options.data_block_compression_policy = ledra::CompressionPolicy{c.compression};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's first wrong finding goes to stderr, beside the failure.
      const std::string m = read_after_cut(dir / "db", options);
      if (!m.empty()) std::fprintf(stderr, "%s: %s\n", c.name, m.c_str());
      ::_exit(m.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace table_cut
}  // namespace kelpo
