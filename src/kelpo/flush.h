// The flush queue and the flush worker. A worker that seals a keyspace's memtable queues a
// task here; a Flush message takes the oldest task, syncs the journal and writes everything
// the keyspace's tree had sealed by then into level-0 tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "kelpo/error.h"
#include "kelpo/poison.h"
#include "kelpo/snapshot_tracker.h"

namespace kelpo {

class KeyspaceInner;

namespace flush {
// Names a keyspace, not memtables: the flush takes whatever was sealed when it synced the
// journal.
using Task = std::shared_ptr<KeyspaceInner>;

// Flushes every sealed memtable of the keyspace's tree under its flush lock, with the
// snapshot tracker's garbage-collection watermark read once beforehand, and gives the
// flushed bytes back to `write_buffer`. Succeeds without change when nothing is sealed. A
// failed flush publishes nothing: the memtables stay sealed and their journals stay. Only
// memtables with ids below `below_memtable_id` are flushed (see ledra::Tree::flush).
Result<void> run(KeyspaceInner& keyspace, const WriteBufferManager& write_buffer,
                 const SnapshotTracker& snapshot_tracker,
                 std::uint64_t below_memtable_id = std::numeric_limits<std::uint64_t>::max());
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
