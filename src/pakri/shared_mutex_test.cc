#include "pakri/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace pakri {
namespace {

// A writer waiting on a held lock keeps readers that come after it out, so overlapping readers
// cannot hold it off; once the reader in leaves, the writer goes first.
TEST(WriterFirstSharedMutex, AWaitingWriterGoesBeforeLaterReaders) {
  WriterFirstSharedMutex mu;
  std::shared_lock first(mu);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::lock_guard lock(mu);
    written = true;
  });
  // Once the writer queues, a new reader no longer gets in.
  bool reader_refused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reader_refused && std::chrono::steady_clock::now() < deadline) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::yield();
    } else {
      reader_refused = true;
    }
  }
  EXPECT_TRUE(reader_refused);
  EXPECT_FALSE(written.load());
  first.unlock();
  {
    std::shared_lock later(mu);  // waits for the writer
    EXPECT_TRUE(written.load());
  }
  writer.join();
  // Readers share it; a writer excludes everyone.
  std::shared_lock a(mu);
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
  EXPECT_FALSE(mu.try_lock());
  a.unlock();
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

}  // namespace
}  // namespace pakri
