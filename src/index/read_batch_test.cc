#include "index/read_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zuruver::index {
namespace {

struct TempFile {
  std::string path;
  int fd = -1;
  explicit TempFile(const std::vector<std::uint8_t>& bytes) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp ? tmp : "/tmp") + "/read_batch_XXXXXX";
    fd = ::mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Every read of a batch gets the file's bytes, with and without rings: batches longer than a
// ring, reads running past the end of the file (short) or starting there (0), empty reads, a
// read of a closed descriptor (its errno), side by side in one batch; and a forked child reads
// through a ring of its own.
TEST(ReadBatch, ReadsWhatPreadReads) {
  const std::vector<std::uint8_t> bytes = pattern(1 << 20);
  TempFile f(bytes);
  struct Want {
    std::uint64_t offset;
    std::uint64_t len;
    std::int64_t result;
  };
  std::vector<Want> wants;
  for (std::uint64_t i = 0; i < 300; ++i) wants.push_back({(i * 7919 * 64) % (1 << 20), 464, 464});
  wants.push_back({bytes.size() - 100, 464, 100});
  wants.push_back({bytes.size(), 16, 0});
  wants.push_back({5, 0, 0});
  wants.push_back({1, 70'000, 70'000});
  auto run = [&] {
    std::vector<std::vector<std::uint8_t>> out(wants.size() + 1);
    std::vector<FileRead> reads;
    for (std::size_t i = 0; i < wants.size(); ++i) {
      out[i].assign(wants[i].len, 0xEE);
      reads.push_back({f.fd, wants[i].offset, out[i].data(), wants[i].len, -1});
    }
    out.back().assign(8, 0);
    reads.push_back({-1, 0, out.back().data(), 8, 0});  // a closed descriptor
    read_batch(reads);
    int wrong = 0;
    for (std::size_t i = 0; i < wants.size(); ++i) {
      wrong += reads[i].result != wants[i].result;
      for (std::int64_t b = 0; b < wants[i].result; ++b) {
        wrong += out[i][b] != bytes[wants[i].offset + b];
      }
    }
    wrong += reads.back().result != -EBADF;
    return wrong;
  };
  for (bool rings : {true, false}) {
    SCOPED_TRACE(rings ? "rings" : "pread");
    set_read_batch_rings(rings);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(run(), 0);
  }
  set_read_batch_rings(true);
  if (!read_batch_uses_ring()) GTEST_SKIP() << "the kernel gives no rings here";
  const pid_t child = ::fork();
  if (child == 0) ::_exit(run() == 0 && read_batch_uses_ring() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(run(), 0);
}

// The kernel fails a batch part-way: it took the first few reads, then a call fails (an I/O
// error, or the ring's descriptor gone). The batch still returns every read's bytes, with no
// read left in flight, and the thread goes on with pread.
int g_calls = 0;
int g_fail_with = 0;
long enter_then_fail(int fd, unsigned to_submit, unsigned, unsigned flags) {
  if (g_calls++ == 0) {
    // Takes only the first three reads and waits for none of them.
    return ::syscall(__NR_io_uring_enter, fd, std::min(to_submit, 3u), 0u, flags, nullptr, 0);
  }
  errno = g_fail_with;
  return -1;
}

TEST(ReadBatch, KernelFailingPartWayGivesEveryRead) {
  const std::vector<std::uint8_t> bytes = pattern(1 << 16);
  TempFile f(bytes);
  set_read_batch_rings(true);
  for (int err : {EIO, ENOMEM, EBADF}) {
    SCOPED_TRACE(err);
    bool had_ring = false;
    bool ring_after = true;
    int wrong = 0;
    // A thread of its own: its ring is given up.
    std::thread([&] {
      had_ring = read_batch_uses_ring();
      g_calls = 0;
      g_fail_with = err;
      set_read_batch_ring_enter(enter_then_fail);
      for (int round = 0; round < 2; ++round) {
        std::vector<std::vector<std::uint8_t>> out(20, std::vector<std::uint8_t>(100, 0xEE));
        std::vector<FileRead> reads;
        for (std::uint64_t i = 0; i < out.size(); ++i) {
          reads.push_back({f.fd, i * 1000 + 3, out[i].data(), 100, 0});
        }
        read_batch(reads);
        for (std::size_t i = 0; i < reads.size(); ++i) {
          wrong += reads[i].result != 100;
          for (std::size_t b = 0; b < 100; ++b) wrong += out[i][b] != bytes[i * 1000 + 3 + b];
        }
      }
      set_read_batch_ring_enter(nullptr);
      ring_after = read_batch_uses_ring();
    }).join();
    if (!had_ring) GTEST_SKIP() << "the kernel gives no rings here";
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(g_calls, 2);  // then pread only
    EXPECT_FALSE(ring_after);
  }
  // The file's descriptor is still open and other threads keep their rings.
  std::uint8_t b = 0;
  EXPECT_EQ(::pread(f.fd, &b, 1, 7), 1);
  EXPECT_EQ(b, bytes[7]);
}

}  // namespace
}  // namespace zuruver::index
