// The background workers of one database: min(processors, 4) threads named "kelpo:worker"
// that seal full memtables, flush them, compact, rotate the journal when it grows large and
// delete journals every keyspace has flushed. Writers post messages; only when no worker is
// free does a writer seal its full memtable itself (the flush still goes to the workers, unless
// the database has none).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kelpo/error.h"
#include "kelpo/keyspace.h"
#include "kelpo/supervisor.h"
#include "kelpo/worker_channel.h"

namespace kelpo {

// Counts of the compactions the workers ran. Shared; changed only atomically.
struct CompactionCounters {
  std::atomic<std::uint64_t> running{0};
  std::atomic<std::uint64_t> time_micros{0};
  std::atomic<std::uint64_t> completed{0};
};

// What one worker handles a message with.
struct WorkerContext {
  Supervisor supervisor;
  std::shared_ptr<WorkerChannel> channel;
  std::shared_ptr<CompactionCounters> counters;
  std::size_t thread_count = 1;
  std::size_t index = 0;
};

// Handles one message as worker `ctx.index`. An error is the crash path's: the caller
// poisons the database. Never blocks on the channel: follow-up messages that do not fit are
// either dropped (a later message asks again) or their work is done here and now.
Result<void> handle_worker_message(const WorkerContext& ctx, WorkerMessage message);

// Seals the active memtable of `ks` if it is still the one numbered `memtable_id`, under the
// journal writer so that it holds whole batches, and queues its flush (or runs it here when
// the queues are full, see handle_worker_message). False when it was sealed already. Run by
// the workers for a Rotate, and by writers whose memtable no worker is free to seal.
Result<bool> seal_memtable(const WorkerContext& ctx, const Keyspace& ks, std::uint64_t memtable_id);

// Seals the active journal and continues in "{n+1}.jnl", listing the sealed one with the
// journal manager; asks lagging keyspaces to rotate when the sealed journals reach the size
// limit. The caller holds the journal writer (`guard`).
Result<void> rotate_journal(SupervisorInner& supervisor, Journal::Guard& guard);

// Syncs the journal, then flushes the memtables of `ks` that were sealed by then: a table never
// holds writes whose journal bytes a power loss could still take.
Result<void> flush_synced(SupervisorInner& supervisor, const Keyspace& ks);

// Finds keyspaces that stopped taking writes: a keyspace whose memtables and version are as
// they were a tick ago is idle. Then its memtable is flushed when it holds at least an eighth
// of the memtable limit (a range read then searches no list), and once that is done, one
// compaction check is asked for with LeveledStrategy::idle, which may fold the upper levels
// into the last. Each is asked for once per state. Run by one worker between its messages.
class IdleWatch {
 public:
  static constexpr std::chrono::milliseconds kTick{250};
  void tick(SupervisorInner& sup, WorkerChannel& channel);

 private:
  struct Seen {
    std::uint64_t memtable_id = 0;
    std::uint64_t memtable_bytes = 0;
    std::size_t sealed = 0;
    std::uint64_t version_id = 0;
    bool asked = false;                  // what this state asks for was asked for
    std::weak_ptr<KeyspaceInner> owner;  // tells a new keyspace at a reused address apart
    bool same(const Seen& o) const {
      return memtable_id == o.memtable_id && memtable_bytes == o.memtable_bytes &&
             sealed == o.sealed && version_id == o.version_id;
    }
  };
  // By keyspace, as of the last tick.
  std::unordered_map<const KeyspaceInner*, Seen> seen_;
};

class WorkerPool {
 public:
  WorkerPool(Supervisor supervisor, std::shared_ptr<WorkerChannel> channel);
  // Stops the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `thread_count` threads on the channel; messages sent before wait for them. A
  // thread that cannot be started fails with Io (the ones started are stopped again).
  Result<void> start(std::size_t thread_count);
  // Drops the queued messages, closes the channel and waits for every thread: a busy
  // worker finishes its message first (compactions stop early through the trees' stop
  // signals, which the caller raises). Threads that ended by an error are joined the same
  // way, so this never waits for a worker that is gone. Idempotent.
  void stop();

  std::size_t active_workers() const { return active_->load(std::memory_order_acquire); }
  std::size_t thread_count() const { return thread_count_; }
  const CompactionCounters& compaction_counters() const { return *counters_; }

 private:
  void run(std::size_t index);

  const Supervisor supervisor_;
  const std::shared_ptr<WorkerChannel> channel_;
  const std::shared_ptr<CompactionCounters> counters_ = std::make_shared<CompactionCounters>();
  const std::shared_ptr<std::atomic<std::size_t>> active_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t thread_count_ = 0;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // guarded by threads_mutex_
};

}  // namespace kelpo
