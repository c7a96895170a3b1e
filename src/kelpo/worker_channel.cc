/*
 * Carries messages to the workers through two bounded queues under one mutex, so a backlog of
 * compaction checks cannot hold up seals and flushes. Senders append or are refused at once;
 * receivers sleep on one condition variable and look in the urgent queue first. Closing empties
 * both queues and ends every wait.
 */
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
    case Kind::StockArena:
      return "WorkerMessage:StockArena";
    case Kind::Compact:
      // An idle check on keyspace default reads WorkerMessage:Compact("default", idle).
      return "WorkerMessage:Compact(" + (keyspace ? debug_quote(keyspace->name()) : "") +
             (idle ? ", idle)" : ")");
    case Kind::Rotate:
      return "WorkerMessage:Rotate(" + (keyspace ? debug_quote(keyspace->name()) : "") + ", " +
             std::to_string(memtable_id) + ")";
  }
  return "WorkerMessage:?";
}

bool WorkerChannel::try_send(WorkerMessage message) {
  // Arena blocks made ahead only spare the writers some work: never before a seal or flush.
  const bool check = message.kind == WorkerMessage::Kind::Compact ||
                     message.kind == WorkerMessage::Kind::StockArena;
  {
    std::lock_guard lock(mutex_);
    std::deque<WorkerMessage>& q = check ? checks_ : urgent_;
    // The limit counts one queue alone: 1000 waiting checks still leave room for a flush.
    if (closed_ || q.size() >= kCapacity) return false;
    q.push_back(std::move(message));
  }
  // A check must not wake only the receiver that never takes one.
  if (check) {
    ready_.notify_all();
  } else {
    ready_.notify_one();
  }
  return true;
}

std::optional<WorkerMessage> WorkerChannel::try_recv() {
  std::lock_guard lock(mutex_);
  std::deque<WorkerMessage>& q = urgent_.empty() ? checks_ : urgent_;
  if (q.empty()) return std::nullopt;
  WorkerMessage m = std::move(q.front());
  q.pop_front();
  return m;
}

std::optional<WorkerMessage> WorkerChannel::recv(Take take) {
  return recv_until(std::nullopt, take);
}

std::optional<WorkerMessage> WorkerChannel::recv_for(std::chrono::milliseconds wait, Take take) {
  // The deadline is fixed once here, so wakeups that find nothing to take do not lengthen the
  // wait.
  return recv_until(std::chrono::steady_clock::now() + wait, take);
}

std::optional<WorkerMessage> WorkerChannel::recv_until(
    std::optional<std::chrono::steady_clock::time_point> deadline, Take take) {
  const bool checks_too = take == Take::Any;
  const auto ready = [&] {
    return closed_ || !urgent_.empty() || (checks_too && !checks_.empty());
  };
  std::unique_lock lock(mutex_);
  ++waiting_;
  bool got = true;
  if (deadline) {
    // False only when the deadline passed and the predicate still does not hold; a message that
    // arrives just at the deadline is still taken.
    got = ready_.wait_until(lock, *deadline, ready);
  } else {
    ready_.wait(lock, ready);
  }
  --waiting_;
  if (!got || closed_) return std::nullopt;
  // A receiver that takes no checks gets here only with an urgent message queued, so this never
  // hands it a check.
  std::deque<WorkerMessage>& q = urgent_.empty() ? checks_ : urgent_;
  WorkerMessage m = std::move(q.front());
  q.pop_front();
  return m;
}

bool WorkerChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t WorkerChannel::len() const {
  std::lock_guard lock(mutex_);
  return urgent_.size() + checks_.size();
}

std::size_t WorkerChannel::idle_receivers() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void WorkerChannel::drain() {
  std::deque<WorkerMessage> dropped, dropped_checks;
  std::lock_guard lock(mutex_);
  dropped.swap(urgent_);
  dropped_checks.swap(checks_);
  // Messages hold keyspace handles: `dropped` releases them after the lock (declared first).
}

void WorkerChannel::close() {
  std::deque<WorkerMessage> dropped, dropped_checks;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the queues, so no send can slip a message in
    // afterwards.
    closed_ = true;
    dropped.swap(urgent_);
    dropped_checks.swap(checks_);
  }
  ready_.notify_all();
  // Messages hold keyspace handles: release them outside the lock.
}

}  // namespace kelpo
