// The engine's write-ahead log, split over N shard files dealt to round-robin: record k of the
// log is record floor(k / N) of shard k mod N, so the shards alone give back the global order.
//
// Uneven shard tails. Shards are separate files, so after a crash they can end at different
// points: records appended but not yet synced are lost per file, and a failed write or batch
// used to leave one shard short. The log keeps the round-robin order recoverable like this:
//   * Durability is decided for the whole log, never per shard: the shard writers only buffer
//     (each append is still written out to its files before it returns, so the end of the
//     process loses nothing appended; only a power loss can), and this class syncs (EveryAppend: the shards just written; GroupCommit: every dirty
//     shard once N appends have accumulated, or when an append asks to be synced). Whatever was
//     durable at a sync point is therefore a gap-free prefix of the global order.
//   * A failed append or batch, including a write that fails inside its sync step, is undone
//     in every shard it touched and does not advance the round-robin position, so a running
//     log never has a gap. When a shard's fsync or undo fails, or a write of records from
//     earlier appends fails, the whole log refuses further appends; the next open repairs it.
//   * Open and recovery keep the longest gap-free prefix of the global order (record k is the
//     first missing one when shard k mod N holds fewer than floor(k / N) + 1 records). Records
//     after the first gap were never durably acknowledged; they are dropped with a warning and
//     their bytes saved beside the shard as ".corrupt", and the shard files are cut so new
//     records continue the round-robin order.
//   * Records covered by the checkpoint were synced before the checkpoint was taken (see
//     sync_and_count). A shard holding fewer records than the checkpoint covers has lost
//     durable records (a truncated middle), and recovery still refuses it.
//   * Shards never rotate on their own. rotate_at_checkpoint rotates all of them together, only
//     after the caller has durably stored a zero checkpoint, and restarts the round-robin at
//     shard 0, so the checkpoint and the counts always describe the same set of files.
//     empty_at_checkpoint cuts all of them back to their headers in the same way, between a
//     checkpoint marked as emptying the log and a zero checkpoint.
// File formats are unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/log/wal.h"

namespace zuruver::storage {

// File of shard `index` of a log with `count` shards: the log path itself when count < 2,
// else "<stem>.shard<i>[.<ext>]" beside it (tarnu.wal -> tarnu.shard0.wal).
std::string shard_path(const std::string& log_path, std::uint64_t index, std::uint64_t count);
// "<log path>.shards".
std::string shard_meta_path(const std::string& log_path);

// 1 when the log path itself exists; else the largest shard number found plus 1; else none.
std::optional<std::uint64_t> detect_shard_count(const std::string& log_path);
// The count stored in the shard-count file, none when missing or unparsable.
std::optional<std::uint64_t> read_shard_meta(const std::string& log_path);

// No log is split over more shard files than this.
inline constexpr std::uint64_t kWalMaxShards = 1024;

// The shard count a log is opened and replayed with. 1 when the log path itself exists.
// Otherwise, with shard files present, the count in the shard-count file (a file numbered at
// or beyond it is refused as stray), else the count the file names imply when at least half of
// those files exist (else refused); a lone shard 0 is read as shard 0 of max(configured, 2),
// with a warning. Without shard files: the shard-count file, else `configured`. Counts above
// kWalMaxShards are refused.
Result<std::uint64_t> choose_shard_count(const std::string& log_path, std::uint64_t configured);

// The strict round-robin check on per-shard counts: none when they never rise from one shard
// to the next and differ by at most one, else the message of the first violation.
std::optional<std::string> verify_shard_counts(std::span<const std::uint64_t> counts);

struct ShardRecoveryPlan {
  std::uint64_t prefix = 0;         // length of the gap-free prefix of the global order
  std::vector<std::uint64_t> keep;  // per shard: its records inside the prefix
  std::uint64_t dropped = 0;        // records after the first gap
};

// Plans recovery from per-shard record counts and the checkpoint count. Fails (with the
// truncated-shard message) only when a shard lacks records that the checkpoint covers.
std::expected<ShardRecoveryPlan, std::string> plan_shard_recovery(
    std::span<const std::uint64_t> counts, std::uint64_t checkpoint);

struct ShardedWalOptions {
  WalSyncMode sync_mode = WalSyncMode::GroupCommit;
  std::size_t buffer_size = 65'536;
  std::optional<std::uint64_t> group_size;
  std::uint64_t rotation_threshold = kWalRotationThreshold;
  PayloadValidator validator;  // empty: the WalRecord decoder
  // Shard files just read in full by recovery with the same validator: their writers skip the
  // scan.
  std::vector<WalFileScan> known_scans;
};

// Thread-safe. Appends are serialised by one mutex (the engine serialises them anyway under its
// insert lock), which keeps the file order equal to the round-robin order.
class ShardedWal {
 public:
  // Chooses N (choose_shard_count), opens every
  // shard (repairing damaged tails), rewrites the shard-count file and cuts records after the
  // first round-robin gap.
  static Result<std::unique_ptr<ShardedWal>> open(const std::string& log_path,
                                                  std::uint64_t configured_shards,
                                                  ShardedWalOptions options);
  static Result<std::unique_ptr<ShardedWal>> new_with_buffer(const std::string& log_path,
                                                             std::uint64_t configured_shards,
                                                             WalSyncMode mode,
                                                             std::size_t buffer_size,
                                                             std::optional<std::uint64_t> group,
                                                             std::vector<WalFileScan> known = {});

  // How an append leaves the log: as the sync mode decides, or Synced (every record appended
  // so far, this one included, is durable on return, whatever the mode). A caller about to
  // overwrite a durable version asks for Synced: the old version may only go once the record
  // that replaces it can no longer be lost. Deferred: written out to the files (the end of the
  // process loses nothing) but left unsynced in every mode, until the next append that syncs
  // (it then syncs every shard, deferred records included) or sync_all; the caller reports its
  // write only after one of those, since a power loss before it may take the record.
  enum class Durability : std::uint8_t { ByMode, Synced, Deferred };
  // Appends to the next shard in round-robin order.
  Status append(std::span<const std::uint8_t> payload, Durability d = Durability::ByMode);
  // Deals the records to consecutive shards; all or nothing.
  Status batch_append(const std::vector<Payload>& payloads, Durability d = Durability::ByMode);

  // Syncs every shard and returns the number of records in the current shard files: the value
  // to store as the checkpoint (every record it counts is durable).
  Result<std::uint64_t> sync_and_count();
  // Writes out and syncs every shard.
  Status sync_all();
  // Whether some shard file has reached the rotation threshold.
  bool rotation_due() const;
  // When rotation is due: calls `persist_zero_checkpoint` (which must durably store a
  // checkpoint of 0), then rotates every shard and restarts the round-robin at shard 0.
  // Returns whether it rotated. Call it only after a checkpoint covering every record. A
  // rotation that fails part-way leaves the log refusing appends until it is reopened (the
  // open then recovers the files as after a crash).
  Result<bool> rotate_at_checkpoint(const std::function<Status()>& persist_zero_checkpoint);
  // Empties every shard file (each keeps only its header) and restarts the round-robin at
  // shard 0, then calls `persist_zero_checkpoint`, which must durably store a checkpoint of 0.
  // Call it only after durably storing a checkpoint that covers every record and says the log
  // is being emptied (the open finishes an emptying a crash interrupted). Any failure leaves
  // the log refusing appends until it is reopened: a record appended behind that checkpoint
  // would be skipped by the next open.
  Status empty_at_checkpoint(const std::function<Status()>& persist_zero_checkpoint);
  // Syncs each shard and opens a fresh writer on the same file (log compaction).
  Status reopen_all();

  std::uint64_t shard_count() const { return shards_.size(); }
  std::uint64_t next_record() const;  // mod shard_count(): the shard of the next record
  std::vector<std::uint64_t> record_counts() const;
  std::uint64_t total_records() const;
  // Records appended but not yet synced (0: every appended record is durable).
  std::uint64_t unsynced_records() const;
  std::vector<std::string> shard_paths() const;
  const std::string& path() const { return path_; }

 private:
  ShardedWal(std::string path, ShardedWalOptions options);
  // Syncs as the mode asks after `appended` records reached the `touched` shards; on failure
  // `*failed` is the shard whose sync failed.
  Status sync_after(std::span<const std::size_t> touched, std::uint64_t appended, Durability d,
                    std::size_t* failed);
  // Syncs after an append and moves the round-robin position, or withdraws the append's records
  // from the touched shards (to `marks`) and, when earlier records were affected, stops the log.
  Status finish_append(std::span<const std::size_t> touched, std::span<const WalWriter::Mark> marks,
                       std::uint64_t appended, Durability d);
  WalWriterOptions writer_options() const;
  Status check_usable() const;  // requires mu_

  // Constant after construction.
  const std::string path_;
  const ShardedWalOptions options_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<WalWriter>> shards_;  // guarded by mu_
  std::uint64_t counter_ = 0;                       // guarded by mu_
  std::uint64_t pending_ = 0;                       // guarded by mu_: appends since group sync
  std::uint64_t deferred_ = 0;  // guarded by mu_: Deferred appends since every shard was synced
  bool broken_ = false;  // guarded by mu_: a write, sync or rotation failed; reopen to continue
};

// Cuts every shard file of the log back to its header, durably (what empty_at_checkpoint does,
// for an open finishing an emptying a crash interrupted). Files shorter than a header are left.
Status empty_sharded_wal_files(const std::string& log_path, std::uint64_t configured_shards);

// One record kept for replay, with its global sequence number.
struct TimedPayload {
  std::uint64_t seq = 0;
  Payload payload;
};

struct ShardedWalReplay {
  bool present = false;  // false when no file of the log exists
  std::uint64_t shard_count = 0;
  std::vector<std::uint64_t> counts;  // per shard: records before any damaged stretch
  ShardRecoveryPlan plan;
  std::vector<TimedPayload> records;  // sequence order; after the checkpoint, inside the prefix
  std::vector<WalFileScan> scans;     // the shard files read to their end
};

// Reads every shard of the log for replay after `checkpoint` records: chooses N as the writer
// does, reads each shard, plans recovery and returns the records to apply in sequence order.
// Errors: "Failed to open WAL shard {} during recovery: {}", record read errors, and the
// truncated-shard message when the checkpoint proves durable records missing.
Result<ShardedWalReplay> read_sharded_wal_for_replay(const std::string& log_path,
                                                     std::uint64_t configured_shards,
                                                     std::uint64_t checkpoint,
                                                     PayloadValidator validator = {});

}  // namespace zuruver::storage
