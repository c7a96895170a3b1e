// Messages to the background workers and the bounded channel they travel on. Senders never
// wait: a full or closed channel drops the message, and the work is asked for again later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kelpo {

class KeyspaceInner;

struct WorkerMessage {
  enum class Kind : std::uint8_t { Rotate };
  Kind kind = Kind::Rotate;
  std::shared_ptr<KeyspaceInner> keyspace;
  // Rotate: the memtable that was full; the worker ignores the request when it is no longer
  // the active one.
  std::uint64_t memtable_id = 0;
};

class WorkerChannel {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // False when the channel is full or closed; the message is dropped.
  bool try_send(WorkerMessage message);
  std::optional<WorkerMessage> try_recv();
  std::size_t len() const;
  // Refuses every later send and drops what is queued.
  void close();

 private:
  mutable std::mutex mutex_;
  std::deque<WorkerMessage> queue_;  // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
};

}  // namespace kelpo
