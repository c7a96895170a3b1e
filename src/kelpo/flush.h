// The flush queue and the flush worker. A worker that seals a keyspace's memtable queues a
// task here; a Flush message takes the oldest task and writes everything the keyspace's tree
// has sealed into level-0 tables.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "kelpo/error.h"
#include "kelpo/poison.h"
#include "kelpo/snapshot_tracker.h"

namespace kelpo {

class KeyspaceInner;

namespace flush {
// Names a keyspace, not memtables: the flush takes whatever is sealed when it runs.
using Task = std::shared_ptr<KeyspaceInner>;

// Flushes every sealed memtable of the keyspace's tree under its flush lock, with the
// snapshot tracker's garbage-collection watermark read once beforehand, and gives the
// flushed bytes back to `write_buffer`. Succeeds without change when nothing is sealed. A
// failed flush publishes nothing: the memtables stay sealed and their journals stay.
Result<void> run(KeyspaceInner& keyspace, const WriteBufferManager& write_buffer,
                 const SnapshotTracker& snapshot_tracker);
}  // namespace flush

// Bounded first-in first-out queue of flush tasks. Thread-safe.
class FlushManager {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // Appends a task without waiting; false when the queue is full (the caller runs the task
  // itself: waiting here could stall the very workers that drain the queue).
  bool try_enqueue(flush::Task task);
  // The oldest task; none when the queue is empty.
  std::optional<flush::Task> try_take();
  std::size_t len() const;
  // Drops every queued task.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<flush::Task> queue_;  // guarded by mutex_
};

}  // namespace kelpo
