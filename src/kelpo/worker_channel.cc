#include "kelpo/worker_channel.h"

#include "kelpo/keyspace.h"
#include "kelpo/text.h"

namespace kelpo {

std::string WorkerMessage::debug() const {
  switch (kind) {
    case Kind::Flush:
      return "WorkerMessage:Flush";
    case Kind::Close:
      return "WorkerMessage:Close";
    case Kind::Compact:
      return "WorkerMessage:Compact(" + (keyspace ? debug_quote(keyspace->name()) : "") +
             (idle ? ", idle)" : ")");
    case Kind::Rotate:
      return "WorkerMessage:Rotate(" + (keyspace ? debug_quote(keyspace->name()) : "") + ", " +
             std::to_string(memtable_id) + ")";
  }
  return "WorkerMessage:?";
}

bool WorkerChannel::try_send(WorkerMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= kCapacity) return false;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

std::optional<WorkerMessage> WorkerChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  WorkerMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<WorkerMessage> WorkerChannel::recv() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  --waiting_;
  if (closed_) return std::nullopt;
  WorkerMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<WorkerMessage> WorkerChannel::recv_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  const bool ready = ready_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); });
  --waiting_;
  if (!ready || closed_) return std::nullopt;
  WorkerMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

bool WorkerChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t WorkerChannel::len() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t WorkerChannel::idle_receivers() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void WorkerChannel::drain() {
  std::deque<WorkerMessage> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(queue_);
  // Messages hold keyspace handles: `dropped` releases them after the lock (declared first).
}

void WorkerChannel::close() {
  std::deque<WorkerMessage> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  // Messages hold keyspace handles: release them outside the lock.
}

}  // namespace kelpo
