// The state that keyspaces, write batches and workers of one database share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "kelpo/config.h"
#include "kelpo/error.h"
#include "kelpo/flush.h"
#include "kelpo/journal/journal.h"
#include "kelpo/journal/manager.h"
#include "kelpo/poison.h"
#include "kelpo/snapshot_tracker.h"
#include "ledra/seqno.h"
#include "ledra/skiplist.h"

namespace kelpo {

class KeyspaceInner;

// Keyspace names hashed with XXH3-64.
struct NameHash {
  std::size_t operator()(const std::string& name) const;
};

struct SupervisorInner {
  SupervisorInner(Config config_, std::shared_ptr<Journal> journal_,
                  ledra::SequenceNumberCounter seqno_ = ledra::SequenceNumberCounter(),
                  ledra::SequenceNumberCounter visible_seqno = ledra::SequenceNumberCounter())
      : config(std::move(config_)),
        seqno(std::move(seqno_)),
        snapshot_tracker(std::move(visible_seqno)),
        journal(std::move(journal_)) {
    if (journal) journal->share_poison(poison);
  }

  // Constant after construction.
  Config config;
  // Guards the keyspace map. Lock order: the journal mutex, then the journal manager's lock,
  // then this one.
  // Keyspaces hold the supervisor: shutdown clears the map to release them.
  mutable std::shared_mutex keyspaces_lock;
  std::unordered_map<std::string, std::shared_ptr<KeyspaceInner>, NameHash>
      keyspaces;  // guarded by keyspaces_lock
  WriteBufferManager write_buffer;
  // Every write batch and single write takes its sequence number here; every tree of the
  // database is configured with this counter.
  ledra::SequenceNumberCounter seqno;
  // Holds the visible sequence number, the second counter every tree is configured with.
  SnapshotTracker snapshot_tracker;
  std::shared_ptr<Journal> journal;
  mutable std::shared_mutex journal_manager_lock;
  JournalManager journal_manager;  // guarded by journal_manager_lock
  // Taken before journal_manager_lock by a cleanup, held while it deletes journals.
  std::mutex journal_delete_lock;
  PoisonSignal poison;
  FlushManager flush_manager;
  // Set when shutdown begins; ends backpressure waits.
  std::atomic<bool> stopping{false};
  // Writers sleeping in a backpressure wait right now.
  std::atomic<std::size_t> halted_writers{0};
  // Arena blocks made ahead of the writers: the count of large blocks memtables had taken
  // when a writer last looked, and whether a request for more is queued.
  // Starts at the process's count: blocks other databases took are not this one's writes.
  std::atomic<std::uint64_t> arena_blocks_seen{ledra::arena_large_blocks_taken()};
  std::atomic<bool> arena_stock_queued{false};

  // A background worker failed: poisons the database and keeps the first error for
  // reporting.
  void record_worker_failure(const Error& error);
  std::optional<Error> worker_failure() const;

  // A handle on the shared counter.
  ledra::SequenceNumberCounter visible_seqno() const { return snapshot_tracker.visible_seqno(); }
  // Its current value, for readers that only need the number.
  ledra::SeqNo visible_seqno_now() const { return snapshot_tracker.visible_seqno_now(); }

  // For work a tree publishes by itself (flush registration, ingestion, compaction): draws a
  // sequence number, runs `publish` with it and raises the visible number past it, all under
  // the journal mutex. Drawing the number or raising visibility outside the mutex could make
  // part of a batch that is still being applied visible to a new snapshot.
  Result<ledra::SeqNo> publish(const std::function<Result<void>(ledra::SeqNo)>& publish);

 private:
  mutable std::mutex worker_failure_mutex_;
  std::optional<Error> worker_failure_;  // guarded by worker_failure_mutex_
};

using Supervisor = std::shared_ptr<SupervisorInner>;

}  // namespace kelpo
