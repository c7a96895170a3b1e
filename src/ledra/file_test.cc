#include "ledra/file.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include "pakri/test_util.h"

// Test seam: while `g_short_reads` is set, every pread returns at most 7 bytes and the
// first call fails with EINTR, as a signal or a large read may make it do.
namespace {
std::atomic<bool> g_short_reads{false};
std::atomic<int> g_pread_calls{0};
}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pread"));
  if (g_short_reads.load()) {
    if (g_pread_calls.fetch_add(1) == 0) {
      errno = EINTR;
      return -1;
    }
    if (count > 7) count = 7;
  }
  return real(fd, buf, count, offset);
}

namespace ledra {
namespace {

using pakri::testing::read_file;
using pakri::testing::TempDir;
using pakri::testing::write_file;

// Views of a mapping: in-range reads share it and keep it alive past its last handle;
// offsets and lengths that lie (past the end, wrapping, an empty file) are errors.
TEST(MappedFile, ViewsStayInsideTheMappingAndOutliveItsHandle) {
  TempDir dir;
  std::vector<std::uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  write_file(dir / "f", bytes);
  write_file(dir / "empty", {});
  Slice kept;
  {
    auto file = File::open_read(dir / "f");
    ASSERT_TRUE(file.has_value());
    auto mapped = MappedFile::map(*file);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ((*mapped)->size(), 100u);
    struct Case {
      std::uint64_t offset;
      std::size_t size;
      bool ok;
    };
    for (const Case& c : {Case{0, 100, true}, Case{40, 50, true}, Case{99, 1, true},
                          Case{100, 0, true}, Case{90, 20, false}, Case{101, 0, false},
                          Case{~0ull, 2, false}, Case{1, ~std::size_t{0}, false}}) {
      SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
      auto r = (*mapped)->read(c.offset, c.size);
      ASSERT_EQ(r.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(r.error().io().kind, IoErrorKind::UnexpectedEof);
        continue;
      }
      ASSERT_EQ(r->size(), c.size);
      for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ((*r)[i], c.offset + i);
    }
    kept = *(*mapped)->read(40, 50);
    Slice tail = kept.sub(10, 30);
    EXPECT_TRUE(tail.shares_buffer_with(kept));
  }
  // The file handle and the mapping handle are gone; the view still reads the bytes.
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept[0], 40);
  EXPECT_EQ(kept[49], 89);

  auto file = File::open_read(dir / "empty");
  ASSERT_TRUE(file.has_value());
  auto mapped = MappedFile::map(*file);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_FALSE((*mapped)->read(0, 1).has_value());
}

// Runs `body` on a fresh mapping of `path` in a forked child, so that a fault cannot take
// the test runner down; its exit status, 0 when every check held.
int status_in_child(const std::filesystem::path& path,
                    const std::function<int(const MappedFile&)>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    auto file = File::open_read(path);
    if (!file) ::_exit(2);
    auto mapped = MappedFile::map(*file, path);
    if (!mapped) ::_exit(3);
    ::_exit(body(**mapped));
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A file cut short under its mapping: a view handed out before the cut reads zeros from the
// lost pages instead of ending the process, and every read after that is an error naming the
// file.
TEST(MappedFile, FileCutShortWhileMappedReadsZerosThenErrors) {
  TempDir dir;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  write_file(dir / "t", std::vector<std::uint8_t>(4 * page, 7));
  EXPECT_EQ(
      status_in_child(dir / "t",
                      [&](const MappedFile& mapped) {
                        const Slice before = *mapped.read(page, 3 * page);
                        if (::truncate((dir / "t").c_str(), static_cast<off_t>(page)) != 0)
                          return 4;
                        if (!mapped.read(0, 10).has_value())
                          return 5;  // nothing touched the lost part yet
                        if (before[0] != 0 || before[3 * page - 1] != 0) return 6;
                        for (auto [offset, size] :
                             {std::pair<std::uint64_t, std::size_t>{0, 10}, {page, page}}) {
                          auto r = mapped.read(offset, size);
                          if (r.has_value()) return 7;
                          if (r.error().display().find("cut short") == std::string::npos ||
                              r.error().display().find((dir / "t").string()) == std::string::npos) {
                            return 8;
                          }
                        }
                        return 0;
                      }),
      0);
}

// Reads fill the page table entries of the stretch around them ahead of touching it: a file
// cut short before a stretch was ever read fails that fill quietly, and the read still meets
// the cut through the guard (an error, not a signal), while the bytes before the cut read
// as they are, from stretches filled before the cut and after it.
TEST(MappedFile, FileCutShortBeforeAStretchWasReadStillErrors) {
  TempDir dir;
  const std::size_t mib = 1u << 20;
  std::vector<std::uint8_t> bytes(6 * mib);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 4096);
  write_file(dir / "t", bytes);
  EXPECT_EQ(status_in_child(
                dir / "t",
                [&](const MappedFile& mapped) {
                  if (!mapped.read(0, 100).has_value()) return 4;
                  if (::truncate((dir / "t").c_str(), static_cast<off_t>(3 * mib + 4096)) != 0) {
                    return 5;
                  }
                  // Before the cut: a stretch read before it, and one never read, straddling it.
                  for (std::uint64_t offset : {std::uint64_t{4096}, std::uint64_t{3 * mib}}) {
                    auto r = mapped.read(offset, 4096);
                    if (!r.has_value()) return 6;
                    if ((*r)[0] != bytes[offset] || (*r)[4095] != bytes[offset + 4095]) return 7;
                  }
                  // Past the cut, in a stretch never read: nothing touched the lost part yet, so
                  // the view is handed out; touching it reads zeros and damages the mapping.
                  auto lost = mapped.view(5 * mib, 4096);
                  if (!lost.has_value()) return 8;
                  const volatile std::uint8_t* p = lost->data();
                  if (p[0] != 0) return 9;
                  if (mapped.read(0, 10).has_value()) return 10;
                  return 0;
                }),
            0);
}

// A writer maps a file ahead of its readers: the bytes it asks for (never past the end) count
// as mapped and read as they are; on a file cut short it stops at the cut without a signal,
// and reads after it are errors.
TEST(MappedFile, PrefaultMapsAheadAndStopsAtACut) {
  TempDir dir;
  const std::size_t mib = 1u << 20;
  std::vector<std::uint8_t> bytes(6 * mib + 100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 4096);
  write_file(dir / "t", bytes);
  EXPECT_EQ(status_in_child(dir / "t",
                            [&](const MappedFile& mapped) {
                              if (mapped.filled_bytes() != 0) return 4;
                              if (!mapped.read(0, 100).has_value()) return 5;
                              if (mapped.filled_bytes() != mib) return 6;
                              mapped.prefault(2 * mib + 1);
                              if (mapped.filled_bytes() != 3 * mib) return 7;
                              auto r = mapped.read(2 * mib, 4096);
                              if (!r || (*r)[0] != bytes[2 * mib]) return 8;
                              mapped.prefault(100 * mib);
                              if (mapped.filled_bytes() != bytes.size()) return 9;
                              if (mapped.damaged()) return 10;
                              return 0;
                            }),
            0);
  EXPECT_EQ(status_in_child(dir / "t",
                            [&](const MappedFile& mapped) {
                              if (::truncate((dir / "t").c_str(),
                                             static_cast<off_t>(3 * mib + 4096)) != 0) {
                                return 4;
                              }
                              mapped.prefault(mapped.size());
                              if (!mapped.damaged()) return 5;
                              if (mapped.read(0, 10).has_value()) return 6;
                              return 0;
                            }),
            0);
}

TEST(ReadExact, ReadsWholeRangesAndReportsShortFiles) {
  TempDir dir;
  std::vector<std::uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  write_file(dir / "f", bytes);
  auto file = File::open_read(dir / "f");
  ASSERT_TRUE(file.has_value());

  auto empty = read_exact(*file, 10, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto mid = read_exact(*file, 40, 50);
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(mid->size(), 50u);
  EXPECT_EQ((*mid)[0], 40);
  EXPECT_EQ((*mid)[49], 89);

  auto past = read_exact(*file, 90, 20);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().io().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(past.error().io().message,
            "read_exact(10) at 90 did not read enough bytes 20; file has length 100");

  // A huge size from a damaged handle fails before anything is allocated.
  auto huge = read_exact(*file, 0, 0xFFFFFFF0u);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().io().message,
            "read_exact(100) at 0 did not read enough bytes 4294967280; file has length 100");
}

TEST(ReadExact, LoopsOverShortAndInterruptedReads) {
  TempDir dir;
  std::vector<std::uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 3);
  write_file(dir / "f", bytes);
  auto file = File::open_read(dir / "f");
  ASSERT_TRUE(file.has_value());
  g_pread_calls = 0;
  g_short_reads = true;
  auto got = read_exact(*file, 5, 90);
  auto past = read_exact(*file, 50, 60);
  g_short_reads = false;
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_TRUE(std::equal(bytes.begin() + 5, bytes.begin() + 95, got->data()));
  EXPECT_GT(g_pread_calls.load(), 13);  // 90 bytes, 7 at a time, after one EINTR
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().io().message,
            "read_exact(50) at 50 did not read enough bytes 60; file has length 100");
}

TEST(ReadExact, LargeReadsComeBackWhole) {
  TempDir dir;
  std::vector<std::uint8_t> big(3 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  write_file(dir / "big", big);
  auto file = File::open_read(dir / "big");
  ASSERT_TRUE(file.has_value());
  auto all = read_exact(*file, 0, big.size());
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), all->data()));
}

TEST(RewriteAtomic, CreatesReplacesAndLeavesNoTempFile) {
  TempDir dir;
  auto path = dir / "current";
  const std::string first = "v1";
  ASSERT_TRUE(rewrite_atomic(path, pakri::testing::as_bytes(first)).has_value());
  EXPECT_EQ(read_file(path), (std::vector<std::uint8_t>{'v', '1'}));
  const std::string second = "version-two";
  ASSERT_TRUE(rewrite_atomic(path, pakri::testing::as_bytes(second)).has_value());
  auto got = read_file(path);
  EXPECT_EQ(std::string(got.begin(), got.end()), second);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename().string().rfind(".tmp", 0), std::string::npos);
  }
  EXPECT_EQ(entries, 1);

  auto bad = rewrite_atomic(dir / "missing-folder" / "x", pakri::testing::as_bytes(first));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoErrorKind::NotFound);
}

TEST(PersistTempFile, FailureRemovesTheTempFile) {
  TempDir dir;
  auto temp = TempFile::create_in(dir.path());
  ASSERT_TRUE(temp.has_value());
  auto temp_path = temp->path();
  EXPECT_EQ(temp_path.filename().string().size(), 10u);  // ".tmp" + 6
  std::filesystem::create_directories(dir / "occupied" / "child");
  auto r = persist_temp_file(std::move(*temp), dir / "occupied");  // cannot replace a folder
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(std::filesystem::exists(temp_path));
}

TEST(UnixTimestamp, IsAfter2020) {
  auto t = unix_timestamp();
  EXPECT_GT(t.secs, 1577836800u);
  EXPECT_LT(t.nanos, 1000000000u);
  EXPECT_EQ(t.as_nanos() / 1000000000u, t.secs);
}

}  // namespace
}  // namespace ledra
