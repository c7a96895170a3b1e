#include "kelpo/worker_channel.h"

#include "kelpo/keyspace.h"

namespace kelpo {

bool WorkerChannel::try_send(WorkerMessage message) {
  std::lock_guard lock(mutex_);
  if (closed_ || queue_.size() >= kCapacity) return false;
  queue_.push_back(std::move(message));
  return true;
}

std::optional<WorkerMessage> WorkerChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  WorkerMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::size_t WorkerChannel::len() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkerChannel::close() {
  std::deque<WorkerMessage> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Messages hold keyspace handles: release them outside the lock.
}

}  // namespace kelpo
