#include "pakri/map_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <vector>

#include "pakri/test_util.h"

namespace pakri {
namespace {

using testing::TempDir;

// A fault of a guarded mapping of a file cut short reads zeros and marks it; a fault of any
// other mapping goes where it went before the guard existed: to the fallback (installed before
// or after the first guard), else to the handler found at install time, else death by SIGBUS.
// Each case runs in a child: a wrong outcome must not take the test runner down.
TEST(MapGuard, GuardedFaultsReadZerosOthersGoToTheHandlerBefore) {
  enum Order { kNone, kBefore, kAfter };
  struct Case {
    const char* name;
    bool previous;  // a handler of someone else's, installed first
    Order fallback;
    bool touch_guarded;
    int exit_code;  // -1: killed by SIGBUS
  };
  const Case cases[] = {
      {"guarded", false, kNone, true, 0},
      {"guarded, fallback before", true, kBefore, true, 0},
      {"guarded, fallback after", true, kAfter, true, 0},
      {"other, fallback before", true, kBefore, false, 77},
      {"other, fallback after", true, kAfter, false, 77},
      {"other, previous handler", true, kNone, false, 55},
      {"other, no handler", false, kNone, false, -1},
  };
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "f";
    testing::write_file(path, std::vector<std::uint8_t>(4 * page, 0xab));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      auto* a = static_cast<volatile const std::uint8_t*>(
          ::mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED, fd, 0));
      auto* b = static_cast<volatile const std::uint8_t*>(
          ::mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED, fd, 0));
      if (a == MAP_FAILED || b == MAP_FAILED) ::_exit(2);
      if (c.previous) {
        struct sigaction sa {};
        sa.sa_handler = [](int) { ::_exit(55); };
        ::sigaction(SIGBUS, &sa, nullptr);
      }
      auto fallback = [](int, siginfo_t*, void*) { ::_exit(77); };
      if (c.fallback == kBefore && !install_sigbus_fallback(fallback)) ::_exit(3);
      auto guard = GuardedMapping::guard(const_cast<const std::uint8_t*>(a), 4 * page);
      if (!guard) ::_exit(4);
      if (c.fallback == kAfter && !install_sigbus_fallback(fallback)) ::_exit(5);
      if (::ftruncate(::open(path.c_str(), O_RDWR), static_cast<off_t>(page + 10)) != 0) {
        ::_exit(6);
      }
      if (!c.touch_guarded) {
        (void)b[2 * page];
        ::_exit(7);
      }
      if (guard->damaged()) ::_exit(8);
      // Kept bytes, the zeroed tail of the last page (no fault), then lost pages.
      if (a[page + 5] != 0xab || a[page + 20] != 0 || guard->damaged()) ::_exit(9);
      if (a[3 * page] != 0 || a[2 * page + 1] != 0 || !guard->damaged()) ::_exit(10);
      if (a[0] != 0xab) ::_exit(11);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.exit_code < 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGBUS);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    }
  }
}

}  // namespace
}  // namespace pakri
