// A Kelpo database folder: "version", "lock", the journals "{n}.jnl" and one tree per keyspace
// in "keyspaces/{id}". Opening creates a new folder or recovers an existing one; dropping the
// last handle flushes every memtable, deletes the journals the tables hold (Config's
// flush_on_close), shuts the workers down and releases the lock file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelpo/config.h"
#include "kelpo/error.h"
#include "kelpo/keyspace.h"
#include "kelpo/meta_keyspace.h"
#include "kelpo/supervisor.h"
#include "kelpo/worker_pool.h"

namespace kelpo {

// Holds the exclusive advisory lock on "lock"; unlocks and closes on destruction.
class LockedFileGuard {
 public:
  // Fails with Locked when another open file description holds the lock. `attempts` tries,
  // `retry_ms` apart.
  static Result<std::shared_ptr<LockedFileGuard>> acquire(const std::filesystem::path& path,
                                                          int attempts, int retry_ms);
  ~LockedFileGuard();
  LockedFileGuard(const LockedFileGuard&) = delete;
  LockedFileGuard& operator=(const LockedFileGuard&) = delete;

 private:
  explicit LockedFileGuard(int fd) : fd_(fd) {}
  int fd_;
};

class Database {
 public:
  // Creates the folder or recovers it: every keyspace the meta keyspace names is reopened
  // with its stored options, journal batches are replayed into them, the names not stored
  // yet are created with `options` (create_keyspaces), pending flushes and compactions are
  // queued, and the workers start.
  static Result<std::shared_ptr<Database>> open(Config config,
                                                const std::vector<std::string>& keyspace_names,
                                                const CreateOptions& options = {});
  // The same with creation options per name (`options_per_name[i]` for `keyspace_names[i]`).
  // Keyspaces already stored keep their stored options.
  static Result<std::shared_ptr<Database>> open_with_options_per_name(
      Config config, const std::vector<std::string>& keyspace_names,
      const std::vector<CreateOptions>& options_per_name);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The keyspace of that name; none when there is none.
  Keyspace keyspace(const std::string& name) const;
  // The keyspaces of these names, in order; the missing ones are created with `options`,
  // taking the next ids, and named in the meta keyspace in one bulk load.
  Result<std::vector<Keyspace>> create_keyspaces(const std::vector<std::string>& names,
                                                 const CreateOptions& options = {});
  // Makes the journal durable to the degree of `mode`; a failure poisons the database.
  Result<void> persist(PersistMode mode);
  // Syncs the journal; when the journals on disk hold at least `min_journal_bytes`, also
  // writes every memtable to tables and deletes the journals those now hold, so an open after
  // a crash replays only what was written after this call. Safe beside running workers.
  Result<void> checkpoint(std::uint64_t min_journal_bytes);

  const Supervisor& supervisor() const { return supervisor_; }
  bool is_poisoned() const { return supervisor_->poison.is_poisoned(); }
  // The first error a background worker failed with; none while every worker is sound.
  std::optional<Error> worker_failure() const { return supervisor_->worker_failure(); }
  const WorkerPool& worker_pool() const { return *pool_; }
  // Journal items the open applied to memtables (items the tables held already not counted).
  std::uint64_t replayed_items() const { return replayed_items_; }

 private:
  Database() = default;
  Result<std::vector<Keyspace>> create_keyspaces(const std::vector<std::string>& names,
                                                 const std::vector<CreateOptions>& options,
                                                 bool sync_folder);
  // Reopens every keyspace folder the meta keyspace names; unnamed folders are moved aside,
  // a named one without "current" is Unrecoverable.
  Result<void> recover_keyspaces(const std::vector<std::string>& first_layout_names,
                                 const std::vector<CreateOptions>& options);
  Result<void> replay(const std::vector<std::pair<std::uint64_t, std::filesystem::path>>& sealed);
  // Queues the flushes and compactions recovered trees need, then starts the workers.
  Result<void> start_workers();
  // Seals and flushes every memtable, then seals the active journal and deletes every
  // journal the tables hold (at shutdown, or a checkpoint beside the workers). A flush publishes
  // only after its tables and version are synced, so nothing is deleted that only a journal holds.
  Result<void> flush_and_retire_journals();

  std::shared_ptr<LockedFileGuard> lock_;
  Supervisor supervisor_;
  std::shared_ptr<WorkerChannel> worker_channel_;
  std::unique_ptr<MetaKeyspace> meta_;
  std::mutex create_mutex_;
  std::uint64_t next_keyspace_id_ = 1;  // guarded by create_mutex_
  std::uint64_t replayed_items_ = 0;  // set by the open
  // Stopped first at shutdown.
  std::unique_ptr<WorkerPool> pool_;
};

// Header of the "version" file: "KLP" and the format byte.
inline constexpr char kVersionFileName[] = "version";
inline constexpr char kLockFileName[] = "lock";
// Where recovery moves folders it cannot account for (never deleted).
inline constexpr char kQuarantineFolderName[] = "quarantine";

}  // namespace kelpo
