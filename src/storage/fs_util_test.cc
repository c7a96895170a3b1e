/*
 * Checks the file helpers against real files, mostly in temporary folders, including the exact
 * error texts callers see. The cases cover path checking, folder sync, short reads, atomic
 * replacement that succeeds or fails, and lock conflicts between descriptors.
 */
#include "storage/fs_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

TEST(PathCheck, RefusesDotDotComponentsOnly) {
  for (const char* bad : {"data/../etc", "..", "../x", "a/b/..", "/a/../b"}) {
    auto r = prevent_path_traversal(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(r.error().to_string(), std::string("Validation error on path: Path '") + bad +
                                         "' contains '..' traversal — rejected for security");
  }
  // Dots inside a longer name, the three-dot name, the empty path and doubled slashes must all
  // pass.
  for (const char* ok : {"data..backup", "/var/db", "./db", "", "a/.../b", "..x", "x..", "a//b/"}) {
    EXPECT_TRUE(prevent_path_traversal(ok).has_value()) << ok;
  }
}

TEST(FolderSync, SyncsTheContainingFolder) {
  testing::TempDir dir;
  EXPECT_TRUE(sync_parent_dir("file.bin").has_value());  // current folder
  EXPECT_TRUE(sync_parent_dir(dir.file("file.bin")).has_value());
  EXPECT_TRUE(sync_parent_dir("/").has_value());
  // The parent folder "missing" does not exist, so opening it for the sync fails.
  auto r = sync_parent_dir(dir.file("missing/file.bin"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(FileHelpers, ShortReadAndAtomicReplace) {
  testing::TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(atomic_replace_file(path, "hello").has_value());
  EXPECT_EQ(testing::read_file(path), "hello");
  auto fd = open_file(path, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  char buf[8];
  // The file holds five bytes: asking for six hits the end of the file, while asking for exactly
  // five succeeds below.
  auto r = pread_exact(fd->get(), buf, 6, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "IO error: failed to fill whole buffer");
  EXPECT_TRUE(pread_exact(fd->get(), buf, 5, 0).has_value());
}

TEST(FileHelpers, FailedAtomicReplaceLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(atomic_replace_file(path, "old").has_value());
  {
    // The 100 bytes cannot fit under a limit of 16, so the write of the temporary fails before any
    // rename. The block ends the limit before the checks.
    testing::FileSizeLimit limit(16);
    EXPECT_FALSE(atomic_replace_file(path, std::string(100, 'x')).has_value());
  }
  EXPECT_EQ(testing::read_file(path), "old");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(FileLock, TwoDescriptorsOfOneProcessConflict) {
  testing::TempDir dir;
  const std::string path = dir.file(".lock");
  auto a = open_file(path, O_RDWR | O_CREAT);
  auto b = open_file(path, O_RDWR | O_CREAT);
  ASSERT_TRUE(a && b);
  // flock belongs to the open file description, and each open_file call makes its own, so `a` and
  // `b` compete like two processes.
  EXPECT_TRUE(lock_file(a->get(), true, 0).value());
  EXPECT_FALSE(lock_file(b->get(), false, 0).value());
  EXPECT_FALSE(lock_file(b->get(), true, 30).value());  // retried until the time is up
  // Closing the descriptor drops its lock, which lets `b` take a shared one.
  a->reset();
  EXPECT_TRUE(lock_file(b->get(), false, 0).value());
  auto c = open_file(path, O_RDONLY);
  EXPECT_TRUE(lock_file(c->get(), false, 0).value());  // shared locks coexist
}

}  // namespace
}  // namespace zuruver::storage
