#include "pakri/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "pakri/test_util.h"

namespace pakri {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  EXPECT_TRUE(file.has_value());
  auto size = file->size();
  EXPECT_TRUE(size.has_value());
  std::vector<std::uint8_t> out(*size);
  auto n = file->pread_full(out, 0);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(*n, out.size());
  return out;
}

// Starting the write-back as the file grows changes when its bytes go to the disk, never
// which: small writes gathered in the buffer, writes larger than the buffer and stretches
// that end inside a page all leave the file holding exactly what was handed over, in order,
// at every point where the writer says so.
TEST(PakriFileWriter, WriteBehindKeepsTheBytes) {
  struct Case {
    const char* name;
    std::uint64_t stretch;         // 0: no write-behind
    std::size_t capacity;          // the writer's buffer
    std::size_t min_len, max_len;  // lengths of the writes
  };
  const Case cases[] = {
      {"off", 0, FileWriter::kDefaultCapacity, 1, 9000},
      {"small writes, page stretch", 4096, FileWriter::kDefaultCapacity, 1, 300},
      {"stretch ending inside a page", 5000, 1000, 1, 3000},
      {"writes larger than the buffer", 1 << 20, 4096, 4000, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "f";
    auto file = File::create(path);
    ASSERT_TRUE(file.has_value());
    FileWriter w(std::move(*file), c.capacity);
    w.set_write_behind(c.stretch);
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> want;
    while (want.size() < (3u << 20)) {
      std::vector<std::uint8_t> chunk(c.min_len + rng() % (c.max_len - c.min_len + 1));
      for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
      ASSERT_TRUE(w.write(chunk).has_value());
      want.insert(want.end(), chunk.begin(), chunk.end());
      ASSERT_EQ(*w.position(), want.size());
    }
    ASSERT_TRUE(w.flush().has_value());
    EXPECT_EQ(read_file(path), want);
    ASSERT_TRUE(w.write(std::vector<std::uint8_t>(10, 0xab)).has_value());
    want.insert(want.end(), 10, 0xab);
    ASSERT_TRUE(w.sync_all().has_value());
    EXPECT_EQ(read_file(path), want);
  }
}

// Which pages of `path` are in the page cache, one flag per page.
std::vector<bool> cached_pages(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  EXPECT_TRUE(file.has_value());
  const auto size = static_cast<std::size_t>(*file->size());
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file->fd(), 0);
  EXPECT_NE(p, MAP_FAILED);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((size + page - 1) / page);
  EXPECT_EQ(::mincore(p, size, v.data()), 0);
  ::munmap(p, size);
  std::vector<bool> out;
  for (unsigned char c : v) out.push_back((c & 1u) != 0);
  return out;
}

// A reader that drops what it passed reads the same bytes as any other, in reads of every
// size, and leaves the page cache as it found it: the pages others had brought in stay, the
// ones it brought in go, up to the end of the file once it is done.
TEST(PakriFileReader, DropBehindKeepsOthersPages) {
  TempDir dir;
  const auto path = dir / "f";
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = 2000;
  std::vector<std::uint8_t> want(pages * page - 100);  // a partial last page
  std::mt19937_64 rng(11);
  for (auto& b : want) b = static_cast<std::uint8_t>(rng());
  {
    auto file = File::create(path);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write_all(want).has_value());
    ASSERT_TRUE(file->sync_all().has_value());
    // Clean pages only: dirty ones would not be dropped.
    ASSERT_EQ(::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_DONTNEED), 0);
  }
  const std::vector<bool> dropped = cached_pages(path);
  if (std::count(dropped.begin(), dropped.end(), true) != 0) {
    GTEST_SKIP() << "the file system keeps pages the kernel was told to drop";
  }
  struct Case {
    const char* name;
    std::uint64_t stretch;
    std::size_t buffer;
    std::size_t max_read;  // reads of 1..max_read bytes
  };
  const Case cases[] = {
      {"page stretch, small reads", 4096, 32768, 300},
      {"stretch within a page", 1000, 4096, 5000},
      {"long stretch, reads past the buffer", 1 << 20, 8192, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Others' reads cached every fifth page.
    {
      auto file = File::open_read(path);
      ASSERT_TRUE(file.has_value());
      ASSERT_EQ(::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_DONTNEED), 0);
      ASSERT_EQ(::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_RANDOM), 0);
      std::vector<std::uint8_t> one(1);
      for (std::size_t p = 0; p < pages; p += 5) ASSERT_TRUE(file->pread_full(one, p * page));
    }
    const std::vector<bool> before = cached_pages(path);
    std::vector<std::uint8_t> got;
    {
      auto file = File::open_read(path);
      ASSERT_TRUE(file.has_value());
      FileReader r(std::move(*file), 0, want.size(), c.buffer);
      r.drop_behind(c.stretch);
      // Stops short of the end: the pages left go when the reader does.
      while (got.size() + c.max_read < want.size() - 3 * page) {
        std::vector<std::uint8_t> chunk(1 + rng() % c.max_read);
        ASSERT_TRUE(r.read_exact(chunk).has_value());
        got.insert(got.end(), chunk.begin(), chunk.end());
      }
      const std::vector<bool> midway = cached_pages(path);
      // Passed: below the buffered bytes, by more than a stretch and the largest folio (one
      // that straddles the end of the last range dropped goes with the next).
      const std::size_t passed = (got.size() - c.buffer - c.stretch - (2u << 20)) / page;
      for (std::size_t p = 0; p < passed; ++p) {
        if (!before[p]) {
          ASSERT_FALSE(midway[p]) << "page " << p << " passed but kept";
        }
      }
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    const std::vector<bool> after = cached_pages(path);
    for (std::size_t p = 0; p < pages; ++p) {
      ASSERT_EQ(after[p], static_cast<bool>(before[p])) << "page " << p;
    }
  }
}

}  // namespace
}  // namespace pakri
