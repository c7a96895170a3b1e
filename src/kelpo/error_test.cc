/*
 * Pins the observable text of errors, the accepted version bytes and the defaults of a new
 * configuration. The error cases build each kind through its public constructor or factory and
 * compare the debug form exactly. The configuration cases check both a complete default object and
 * the rule that turns a processor count into a number of workers.
 */
#include "kelpo/error.h"

#include <gtest/gtest.h>

#include "kelpo/config.h"
#include "ledra/cache.h"

namespace kelpo {
namespace {

TEST(KelpoError, DebugForms) {
  struct Case {
    Error error;
    const char* debug;
  };
  // The first two rows use the converting constructors, so the inner error's text appears inside
  // the outer name. Storage(InvalidTrailer) and the plain InvalidTrailer further down are
  // therefore different errors.
  const Case cases[] = {
      {Error(ledra::Error::invalid_trailer()), "Storage(InvalidTrailer)"},
      {Error(IoError::unexpected_eof("failed to fill whole buffer")),
       "Io(UnexpectedEof: failed to fill whole buffer)"},
      {Error::journal_recovery(JournalRecoveryError::InsufficientLength),
       "JournalRecovery(InsufficientLength)"},
      {Error::journal_recovery(JournalRecoveryError::TooManyItems),
       "JournalRecovery(TooManyItems)"},
      {Error::journal_recovery(JournalRecoveryError::ChecksumMismatch),
       "JournalRecovery(ChecksumMismatch)"},
      {Error::journal_recovery(JournalRecoveryError::InvalidFileName),
       "JournalRecovery(InvalidFileName)"},
      {Error::invalid_version(std::nullopt), "InvalidVersion(None)"},
      {Error::invalid_version(FormatVersion::V2), "InvalidVersion(Some(V2))"},
      {Error::decompress(ledra::CompressionType::Lz4), "Decompress(Lz4)"},
      {Error::invalid_trailer(), "InvalidTrailer"},
      {Error::invalid_tag("ValueType", 7), "InvalidTag((\"ValueType\", 7))"},
      {Error::poisoned(), "Poisoned"},
      {Error::keyspace_deleted(), "KeyspaceDeleted"},
      {Error::locked(), "Locked"},
      {Error::unrecoverable(), "Unrecoverable"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
  EXPECT_EQ(Error::locked().display(), "KelpoError: Locked");
  // Kinds count from 0, so the eleventh has value 10. Adding or removing a kind before the last
  // one shifts this number.
  EXPECT_EQ(static_cast<int>(Error::unrecoverable().kind()), 10);
}

TEST(KelpoError, FormatVersionBytes) {
  EXPECT_EQ(format_version_from_byte(3), FormatVersion::V3);
  EXPECT_EQ(format_version_from_byte(1), FormatVersion::V1);
  // The two bytes just outside the valid range, 0 and 4, must give an empty optional.
  EXPECT_FALSE(format_version_from_byte(0));
  EXPECT_FALSE(format_version_from_byte(4));
}

TEST(KelpoConfig, Defaults) {
  const Config c = Config::make_new("db");
  // The relative name "db" is made absolute, with its last component kept.
  EXPECT_TRUE(c.path.is_absolute());
  EXPECT_EQ(c.path.filename(), "db");
  // An assertion that ends the test here, since the capacity check below dereferences the cache.
  ASSERT_TRUE(c.cache);
  // 32 MiB; the journal limit below is 512 MiB.
  EXPECT_EQ(c.cache->capacity(), 33554432u);
  ASSERT_TRUE(c.descriptor_table);
  const Config copy = c;  // copies share the cache and the open-file table
  EXPECT_EQ(copy.cache, c.cache);
  EXPECT_EQ(copy.descriptor_table, c.descriptor_table);
  EXPECT_EQ(c.journal_size_limit, 536870912u);
  EXPECT_EQ(c.journal_compression_threshold, 4096u);
  EXPECT_EQ(c.journal_compression, ledra::CompressionType::Lz4);
  EXPECT_FALSE(c.temporary);
  EXPECT_FALSE(c.manual_journal_persist);
  // Checked as a range of 1 to 4, the same bounds the worker rule is tested for below.
  EXPECT_GE(c.worker_thread_count, 1u);
  EXPECT_LE(c.worker_thread_count, 4u);
}

TEST(KelpoConfig, WorkerThreads) {
  EXPECT_EQ(Config::worker_threads_for(4), 4u);
  // Counts above 4 are capped, so 8 gives 4; zero or an unknown count gives 1.
  EXPECT_EQ(Config::worker_threads_for(8), 4u);
  EXPECT_EQ(Config::worker_threads_for(2), 2u);
  EXPECT_EQ(Config::worker_threads_for(std::nullopt), 1u);
  EXPECT_EQ(Config::worker_threads_for(0), 1u);
}

TEST(KelpoConfigDeathTest, EmptyPathIsAProgrammingError) {
  // The statement runs in a child process, whose error output must match this text.
  EXPECT_DEATH(Config::make_new(""), "should be absolute path");
}

}  // namespace
}  // namespace kelpo
