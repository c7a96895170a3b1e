#include "pakri/file.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pakri
