// The active journal: one writer under the journal mutex, shared by every keyspace. The
// order in which writers take the mutex is the order of batches in the file, of sequence
// numbers and of visibility.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "kelpo/error.h"
#include "kelpo/journal/reader.h"
#include "kelpo/journal/writer.h"
#include "kelpo/poison.h"

namespace kelpo {

using journal::PersistMode;

class Journal {
 public:
  explicit Journal(journal::Writer writer)
      : mutex_(std::make_shared<std::mutex>()), writer_(std::move(writer)) {}
  // Persists with SyncAll; a failure is logged, not returned. A poisoned journal (see
  // share_poison) only hands its buffered bytes to the file: it neither syncs nor reports a sync.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The locked writer. Holding it is holding the journal mutex.
  class Guard {
   public:
    journal::Writer& operator*() { return *writer_; }
    journal::Writer* operator->() { return writer_; }
    // Replaces the writer (sealing starts the next file) and returns the old one.
    journal::Writer replace(journal::Writer next) {
      std::swap(*writer_, next);
      return next;
    }

   private:
    friend class Journal;
    Guard(std::unique_lock<std::mutex> lock, journal::Writer* writer)
        : lock_(std::move(lock)), writer_(writer) {}
    std::unique_lock<std::mutex> lock_;
    journal::Writer* writer_;
  };

  // Locks the journal mutex. Errors are reserved for a mutex left broken by a failed holder.
  Result<Guard> get_writer();
  // Makes the file of the next journal ahead of time, unless one is ready (or being made):
  // sealing then renames it into place instead of creating and syncing a file while writers
  // wait on the journal mutex. Call without holding the journal mutex.
  Result<void> prepare_spare();
  // The file prepare_spare made, named as `path` (it must not exist yet), or nothing when none
  // is ready or the rename failed. Call under the journal mutex.
  std::optional<journal::Writer> take_spare(const std::filesystem::path& path);
  // A batch reader over the journal's file from offset 0.
  Result<journal::JournalBatchReader> get_reader();
  Result<std::filesystem::path> path();
  // Fails with Poisoned for SyncData and SyncAll once the database is poisoned.
  Result<void> persist(PersistMode mode);
  // Shares the database's poison signal (once, when the database is set up). After a failed
  // write or sync, the kernel may have dropped dirty pages of the file, possibly through a
  // handle the writer never saw fail (an early sync): a later sync that succeeds must not be
  // taken as covering them, so once poisoned the journal syncs no more.
  void share_poison(PoisonSignal poison) { poison_ = std::move(poison); }
  // Sets the writer's compression and threshold (once, when the journal is set up).
  void with_compression(ledra::CompressionType compression, std::uint64_t threshold);
  // The path as text.
  std::string debug();

  // The journal mutex itself. Every tree of the database takes it as its write-order lock
  // when it publishes at a sequence number of its own, so that no snapshot sees part of a
  // batch that is still being applied.
  const std::shared_ptr<std::mutex>& write_order_lock() const { return mutex_; }

 private:
  std::shared_ptr<std::mutex> mutex_;
  journal::Writer writer_;  // guarded by *mutex_
  // Held while the spare is made; sealing only tries it, so it never waits for that.
  std::mutex spare_mutex_;
  std::optional<journal::Writer> spare_;  // guarded by spare_mutex_
  PoisonSignal poison_;                   // set before use
};

}  // namespace kelpo
