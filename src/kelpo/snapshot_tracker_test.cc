/*
 * Drives the tracker through a counter the test also holds, so raising that counter moves the
 * number at which the next snapshot opens. The single-threaded tests check exact counts and
 * watermarks; the last one runs several openers against a thread that keeps advancing the counter
 * and calling gc().
 */
#include "kelpo/snapshot_tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace kelpo {
namespace {

TEST(SnapshotTracker, OpenAndReleaseCountAtTheVisibleNumber) {
  ledra::SequenceNumberCounter visible(5);
  SnapshotTracker tracker(visible);
  {
    auto a = tracker.open();
    auto b = tracker.open();
    EXPECT_EQ(a.snapshot_seqno(), 5u);
    EXPECT_EQ(tracker.open_count_at(5), 2u);
    visible.fetch_max(9);
    auto c = tracker.open();
    EXPECT_EQ(c.snapshot_seqno(), 9u);
    EXPECT_EQ(tracker.open_count_at(9), 1u);
  }
  EXPECT_EQ(tracker.open_count_at(5), 0u);
  EXPECT_EQ(tracker.released_count(), 3u);
  // Released entries linger until gc().
  EXPECT_EQ(tracker.entry_count(), 2u);
  tracker.gc();
  // The released entry at 5 goes; the one at the visible number stays.
  EXPECT_EQ(tracker.entry_count(), 1u);
  // The entry left at 9 has a zero count but still sets the lowest number, giving 9 - 1.
  EXPECT_EQ(tracker.get_seqno_safe_to_gc(), 8u);
}

TEST(SnapshotTracker, WatermarkRules) {
  ledra::SequenceNumberCounter visible(0);
  SnapshotTracker tracker(visible);
  tracker.gc();
  EXPECT_EQ(tracker.get_seqno_safe_to_gc(), 0u);  // visible 0: stays 0

  visible.fetch_max(5);
  auto at5 = std::make_unique<SnapshotNonce>(tracker.open());
  visible.fetch_max(9);
  tracker.gc();
  EXPECT_EQ(tracker.get_seqno_safe_to_gc(), 4u);  // snapshot at 5, visible 9
  EXPECT_FALSE(tracker.pullup_watermark_if_idle());
  EXPECT_EQ(tracker.get_seqno_safe_to_gc(), 4u);

  at5.reset();
  tracker.gc();
  EXPECT_EQ(tracker.get_seqno_safe_to_gc(), 8u);  // no snapshot: visible - 1

  // Never lowered, even when a snapshot below it would call for less.
  SnapshotTracker other(ledra::SequenceNumberCounter(20));
  other.gc();
  EXPECT_EQ(other.get_seqno_safe_to_gc(), 19u);
  auto s = other.open();
  other.gc();
  EXPECT_EQ(other.get_seqno_safe_to_gc(), 19u);

  ledra::SequenceNumberCounter v2(30);
  SnapshotTracker idle(v2);
  // Works without a gc() first: no entry has a nonzero count, so the watermark goes straight to 30
  // - 1.
  EXPECT_TRUE(idle.pullup_watermark_if_idle());
  EXPECT_EQ(idle.get_seqno_safe_to_gc(), 29u);
}

TEST(SnapshotTracker, TenThousandthReleaseRunsGc) {
  ledra::SequenceNumberCounter visible(100);
  SnapshotTracker tracker(visible);
  // Each snapshot is released at the end of its iteration, so the loop stops one release short of
  // the automatic gc(). All of them share the single entry at 100.
  for (std::uint64_t i = 0; i < SnapshotTracker::kGcEveryReleases - 1; ++i) {
    auto s = tracker.open();
  }
  EXPECT_EQ(tracker.get_seqno_safe_to_gc(), 0u);
  EXPECT_EQ(tracker.entry_count(), 1u);
  { auto s = tracker.open(); }
  EXPECT_EQ(tracker.get_seqno_safe_to_gc(), 99u);
}

// The watermark stays below every snapshot that is open, whatever runs concurrently.
TEST(SnapshotTracker, WatermarkStaysBelowOpenSnapshotsUnderConcurrency) {
  ledra::SequenceNumberCounter visible(1);
  SnapshotTracker tracker(visible);
  std::atomic<bool> stop{false};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      // Only this thread raises the counter, so each pass moves it up by exactly one.
      visible.fetch_max(visible.get() + 1);
      tracker.gc();
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto s = tracker.open();
        // s is still open here, so a watermark that has reached its number would let versions it
        // reads be collected.
        if (s.snapshot_seqno() > 0 && tracker.get_seqno_safe_to_gc() >= s.snapshot_seqno()) {
          bad = true;
        }
      }
    });
  }
  // The openers are joined first so that gc() keeps running against them to the end. Thread 0
  // loops until stop is set, so joining it earlier would hang.
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace kelpo
