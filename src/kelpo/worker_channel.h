// Messages to the background workers and the bounded channel they travel on. Senders never
// wait: a full or closed channel drops the message, and the work is asked for again later
// (or, where dropping would lose it, done by the sender itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelpo {

class KeyspaceInner;

struct WorkerMessage {
  enum class Kind : std::uint8_t {
    // Take one task from the flush queue and run it.
    Flush = 0,
    // Run one compaction check on the keyspace's tree.
    Compact = 1,
    // The worker that receives it ends.
    Close = 2,
    // Seal the keyspace's active memtable if it is still the one with `memtable_id`.
    Rotate = 3,
    // Make memtable arena blocks ahead of the writers (see ledra::stock_arena_blocks).
    StockArena = 4,
  };
  Kind kind = Kind::Rotate;
  std::shared_ptr<KeyspaceInner> keyspace;
  // Rotate: the memtable that was full; the worker ignores the request when it is no longer
  // the active one.
  std::uint64_t memtable_id = 0;
  // Compact: asked for because the keyspace has taken no writes for a while (see
  // ledra::LeveledStrategy::idle).
  bool idle = false;

  static WorkerMessage flush() { return {Kind::Flush, nullptr, 0}; }
  static WorkerMessage close() { return {Kind::Close, nullptr, 0}; }
  static WorkerMessage stock_arena() { return {Kind::StockArena, nullptr, 0}; }
  static WorkerMessage compact(std::shared_ptr<KeyspaceInner> ks) {
    return {Kind::Compact, std::move(ks), 0};
  }
  static WorkerMessage compact_idle(std::shared_ptr<KeyspaceInner> ks) {
    return {Kind::Compact, std::move(ks), 0, true};
  }

  // "WorkerMessage:Flush", "WorkerMessage:Compact(\"name\")", ...
  std::string debug() const;
};

// Seals, flushes and closes travel ahead of compaction checks (and requests for arena
// blocks), in a queue of their own: the memtables stay within their size only while seals and
// flushes are taken promptly, and a check may start a merge that runs for seconds.
class WorkerChannel {
 public:
  // Per queue: compaction checks, and the rest.
  static constexpr std::size_t kCapacity = 1000;

  enum class Take : std::uint8_t { Any, SealsAndFlushes };

  // False when the message's queue is full or the channel closed; the message is dropped.
  bool try_send(WorkerMessage message);
  // Seals, flushes and closes first.
  std::optional<WorkerMessage> try_recv();
  // Waits for a message, seals, flushes and closes first; with Take::SealsAndFlushes it takes
  // no compaction check. None once the channel is closed.
  std::optional<WorkerMessage> recv(Take take = Take::Any);
  // The same, waiting at most `wait`: none too when it passed without a message.
  std::optional<WorkerMessage> recv_for(std::chrono::milliseconds wait, Take take = Take::Any);
  bool closed() const;
  std::size_t len() const;
  // Receivers waiting in recv() right now.
  std::size_t idle_receivers() const;
  // Drops every queued message; the channel stays open.
  void drain();
  // Refuses every later send, drops what is queued and wakes every waiting receiver.
  void close();

 private:
  // recv and recv_for: waits until `deadline` when one is given.
  std::optional<WorkerMessage> recv_until(
      std::optional<std::chrono::steady_clock::time_point> deadline, Take take);

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WorkerMessage> urgent_;  // seals, flushes, closes; guarded by mutex_
  std::deque<WorkerMessage> checks_;  // compaction checks; guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
  std::size_t waiting_ = 0;           // guarded by mutex_
};

}  // namespace kelpo
