/*
 * Writes sealed memtables out through a keyspace's tree and holds the bounded queue of keyspaces
 * waiting for that. Each queue operation takes the mutex only for its own short step, so a length
 * read earlier may be stale by the time a caller acts on it.
 */
#include "kelpo/flush.h"

#include "kelpo/internal/helpers.h"
#include "kelpo/keyspace.h"
#include "kelpo/text.h"

namespace kelpo {

Result<void> flush::run(KeyspaceInner& keyspace, const WriteBufferManager& write_buffer,
                        const SnapshotTracker& snapshot_tracker, std::uint64_t below_memtable_id) {
  flush_log()->debug("Flushing keyspace {}", debug_quote(keyspace.name()));
  // Read once, before the flush lock: a snapshot opened meanwhile does not move it.
  const ledra::SeqNo watermark = snapshot_tracker.get_seqno_safe_to_gc();
  // Held until return, so the buffer accounting below also happens under it.
  auto lock = keyspace.tree().get_flush_lock();
  auto flushed =
      keyspace.tree().flush(watermark, ledra::Tree::FlushValues::AsConfigured, below_memtable_id);
  // Returning here skips the free: the memtables stay sealed and their bytes stay counted.
  if (!flushed) {
    flush_log()->error("Flush error: {}", flushed.error().debug());
    return std::unexpected(Error(std::move(flushed).error()));
  }
  // Two layers: the outer result has succeeded, and the inner optional holds the flushed size, or
  // nothing if no table came out.
  if (*flushed) {
    write_buffer.free(**flushed);
    flush_log()->debug("Flush completed");
  } else {
    flush_log()->trace("Flush did not return a table");
  }
  return {};
}

bool FlushManager::try_enqueue(flush::Task task) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= kCapacity) return false;
  queue_.push_back(std::move(task));
  return true;
}

std::optional<flush::Task> FlushManager::try_take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  flush::Task t = std::move(queue_.front());
  queue_.pop_front();
  return t;
}

std::size_t FlushManager::len() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FlushManager::clear() {
  // Declared before the lock so that it is destroyed after the unlock: releasing the last
  // reference to a keyspace then never runs under mutex_.
  std::deque<flush::Task> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(queue_);
}

}  // namespace kelpo
