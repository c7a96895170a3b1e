/*
 * Tests the schema header file through real files in temporary folders. They pin the exact bytes
 * written, the exact error texts, and the difference between writable and read-only opens. They
 * also cover replacing a file that already exists, and the last test feeds the reader through a
 * named pipe to force partial and interrupted reads.
 */
#include "storage/schema.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds file contents with to_bytes, so cases can cut or alter a well-formed header. The byte
// layout itself is pinned separately, by the literal in the first test.
std::string header_bytes(std::uint32_t version, std::uint32_t flags, std::uint32_t min_version) {
  StorageHeader h{version, flags, min_version};
  auto b = h.to_bytes();
  return std::string(b.begin(), b.end());
}

TEST(Schema, CreatesTheSeventyTwoBytesOnAWritableOpen) {
  TempDir dir;
  auto h = load_or_create_schema(dir.path().string());
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(*h, (StorageHeader{2, 0, 1}));
  std::string want = "TNDBv001";
  // The explicit length 12 is needed because the literal contains NUL bytes; without it the string
  // would end after the first byte. The three groups of four are version 2, flags 0 and minimum 1.
  want += std::string("\x02\0\0\0\0\0\0\0\x01\0\0\0", 12);
  want += std::string(52, '\0');
  EXPECT_EQ(read_file(dir.file(".tarnu.schema")), want);
  // No temporary file is left behind, and a second open accepts the file as it is.
  EXPECT_FALSE(std::filesystem::exists(dir.file(".tarnu.schema.tmp")));
  EXPECT_TRUE(load_or_create_schema(dir.path().string()).has_value());
  EXPECT_TRUE(check_schema_compatibility(dir.path().string()).has_value());
}

TEST(Schema, ReadOnlyOpenNeedsTheFileAndCreatesNothing) {
  TempDir dir;
  auto r = check_schema_compatibility(dir.path().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Schema error: no schema file found; database may be uninitialised or corrupt");
  // Checked after the failed open, since the error alone would not show that the folder was left
  // as it was.
  EXPECT_FALSE(std::filesystem::exists(dir.file(".tarnu.schema")));
}

TEST(Schema, HeaderErrorsAndVersionRule) {
  // Only the magic is replaced; the version fields stay valid, so the magic check alone can reject
  // the file.
  std::string eight_zero_magic = std::string(8, '\0') + header_bytes(2, 0, 1).substr(8);
  // Each row is a whole file and the error both kinds of open must give. "too old wins" breaks
  // both version limits and so fixes the order of the checks. The last row has unknown flags,
  // non-zero reserved bytes and 4 extra bytes (20 + 52 + 4 = 76), and must still be accepted.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // null: accepted
  } cases[] = {
      {"empty", "",
       "Schema error: Invalid storage header: schema file truncated: read 0 bytes, expected 72"},
      {"short", header_bytes(2, 0, 1).substr(0, 71),
       "Schema error: Invalid storage header: schema file truncated: read 71 bytes, expected 72"},
      {"bad magic", eight_zero_magic,
       "Schema error: Invalid storage header: bad magic bytes: [0, 0, 0, 0, 0, 0, 0, 0], "
       "expected [84, 78, 68, 66, 118, 48, 48, 49]"},
      {"too new", header_bytes(3, 0, 1),
       "Schema error: Storage schema version 3 is too new. Maximum supported: 2"},
      {"too old", header_bytes(2, 0, 3),
       "Schema error: Storage schema version 2 is too old. Minimum required: 3"},
      {"too old wins", header_bytes(5, 0, 7),
       "Schema error: Storage schema version 5 is too old. Minimum required: 7"},
      {"zero zero", header_bytes(0, 0, 0), nullptr},
      {"one one", header_bytes(1, 0, 1), nullptr},
      {"flags and reserved",
       header_bytes(2, 0xDEAD, 1).substr(0, 20) + std::string(52, 'x') + "tail", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file(".tarnu.schema"), c.bytes);
    // Both opens run on the same file, so the read-only pass also sees whatever the writable one
    // left behind.
    for (bool writable : {true, false}) {
      auto r = writable ? load_or_create_schema(dir.path().string())
                        : check_schema_compatibility(dir.path().string());
      if (c.error) {
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::Schema);
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      } else {
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      }
    }
    // An existing file is never rewritten.
    EXPECT_EQ(read_file(dir.file(".tarnu.schema")), c.bytes) << c.name;
  }
}

TEST(Schema, ReadKeepsFieldsAndWriteReplacesAtomically) {
  TempDir dir;
  const std::string path = dir.file("s");
  // Version 1 and flags 7 differ from the defaults, so a header that was never really read back
  // could not match.
  ASSERT_TRUE((StorageHeader{1, 7, 1}).write_to(path).has_value());
  auto r = StorageHeader::read_from(path);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (StorageHeader{1, 7, 1}));
  // A stale temporary file from an interrupted write does not disturb the next one.
  write_file(path + ".tmp", "junk");
  ASSERT_TRUE((StorageHeader{2, 0, 1}).write_to(path).has_value());
  EXPECT_EQ(read_file(path), header_bytes(2, 0, 1));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto missing = StorageHeader::read_from(dir.file("nope"));
  // A missing file is a success holding an empty optional, not an error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // A folder that does not exist cannot take the file.
  auto bad = (StorageHeader{}).write_to(dir.file("no/such/dir/s"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().to_string().starts_with("Invalid storage header: cannot create schema file: "))
      << bad.error().to_string();
}

// The file is read in pieces (a pipe stands in for a slow or interrupted read): short reads and
// EINTR are continued, not taken for a truncated file.
TEST(Schema, ReadContinuesShortAndInterruptedReads) {
  testing::TempDir dir;
  const std::string path = dir.file(".tarnu.schema");
  // A pipe passes the reader's stat check like a file, but lets the writer decide how many bytes
  // are there at a time.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the blocked read returns EINTR
  sigaction(SIGUSR1, &sa, &old);
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);  // a reader that stops early must not end the process
  StorageHeader want;
  want.version = 2;
  want.flags = 7;
  want.min_version = 1;
  const auto bytes = want.to_bytes();
  // Taken on the test's own thread, the one that will block in read_from. Inside the lambda
  // pthread_self would name the writer.
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The first piece already holds all the fields, which end at byte 20. A reader that stopped
    // here would report 30 of 72 bytes as truncated.
    ASSERT_EQ(::write(fd, bytes.data(), 30), 30);
    // Gives the reader time to take the 30 bytes and block in its next read, where the signal
    // should catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR1);
    // Holds back the remaining 42 bytes so that the interrupted read returns EINTR rather than
    // data.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(::write(fd, bytes.data() + 30, bytes.size() - 30),
              static_cast<ssize_t>(bytes.size() - 30));
    ::close(fd);
  });
  auto got = StorageHeader::read_from(path);
  // The handlers are restored only after the join. The writer may still send SIGUSR1 until then,
  // and its default action would end the process.
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->flags, 7u);
}

}  // namespace
}  // namespace zuruver::storage
