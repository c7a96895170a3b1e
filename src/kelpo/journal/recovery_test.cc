/*
 * Checks name parsing and folder recovery against real files in a temporary folder. Journals are
 * made with Writer::create_new, so they hold preallocated zeros and no batches; the outcomes
 * depend on names and entry types alone.
 */
#include "kelpo/journal/recovery.h"

#include <gtest/gtest.h>

#include "pakri/test_util.h"

namespace kelpo::journal {
namespace {

using pakri::testing::TempDir;
using pakri::testing::write_file;

TEST(JournalRecovery, FileNames) {
  EXPECT_EQ(parse_journal_file_name("0.jnl"), 0u);
  EXPECT_EQ(parse_journal_file_name("10.jnl"), 10u);
  EXPECT_EQ(parse_journal_file_name("+7.jnl"), 7u);
  EXPECT_EQ(parse_journal_file_name("18446744073709551615.jnl"), UINT64_MAX);
  // The long number is one past the u64 maximum accepted above, so it pins the overflow check to
  // the exact limit.
  for (const char* bad : {"x.jnl", "4.JNL", ".jnl", "+.jnl", "-1.jnl", "1 .jnl",
                          "18446744073709551616.jnl", "1.jnl.tmp", "1"}) {
    EXPECT_FALSE(parse_journal_file_name(bad)) << bad;
  }
}

TEST(JournalRecovery, HighestNumberIsActiveOthersSealedInNumericOrder) {
  TempDir dir;
  // Text order would be 10, 3, 7 and make 7.jnl active, so the expectations below hold only for a
  // numeric sort.
  for (const char* name : {"3.jnl", "10.jnl", "7.jnl"}) {
    ASSERT_TRUE(Writer::create_new(dir / name));
  }
  write_file(dir / "notes.txt", {1, 2, 3});
  auto r = recover_journals(dir.path(), ledra::CompressionType::Lz4, 4096);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(r->was_active_created);
  EXPECT_EQ(r->active->path().value(), dir / "10.jnl");
  ASSERT_EQ(r->sealed.size(), 2u);
  EXPECT_EQ(r->sealed[0].first, 3u);
  EXPECT_EQ(r->sealed[1].first, 7u);
  EXPECT_EQ(r->sealed[1].second, dir / "7.jnl");
}

TEST(JournalRecovery, CreatesTheFirstJournalWhenThereIsNone) {
  TempDir dir;
  auto r = recover_journals(dir.path(), ledra::CompressionType::Lz4, 4096);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->was_active_created);
  EXPECT_TRUE(r->sealed.empty());
  EXPECT_EQ(r->active->path().value(), dir / "1.jnl");
  EXPECT_EQ(std::filesystem::file_size(dir / "1.jnl"), kPreallocatedSize);
}

// Stray entries named like journals fail recovery with an error, never a stop.
TEST(JournalRecovery, StrayJournalNamesAreErrors) {
  for (const char* name : {"x.jnl", "4.JNL", "folder.jnl"}) {
    TempDir dir;
    // A valid journal is present, so the failure must come from the stray entry.
    ASSERT_TRUE(Writer::create_new(dir / "1.jnl"));
    if (std::string_view(name) == "folder.jnl") {
      // The folder is named 5.jnl, which parses, so only the regular-file check can refuse it.
      std::filesystem::create_directory(dir / "5.jnl");
    } else {
      write_file(dir / name, {0});
    }
    auto r = recover_journals(dir.path(), ledra::CompressionType::Lz4, 4096);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().debug(), "JournalRecovery(InvalidFileName)") << name;
  }
}

}  // namespace
}  // namespace kelpo::journal
