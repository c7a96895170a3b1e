// One LSM tree: writes into the active memtable, point and range reads at a snapshot over
// memtables and tables, memtable rotation, clearing, and the publication of new versions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "ledra/compaction/strategy.h"
#include "ledra/config.h"
#include "ledra/error.h"
#include "ledra/iter.h"
#include "ledra/key_range.h"
#include "ledra/memtable.h"
#include "ledra/range.h"
#include "ledra/seqno.h"
#include "ledra/version/latest_slots.h"
#include "ledra/version/super_version.h"

namespace ledra {

using KvPair = std::pair<UserKey, UserValue>;
using KvIter = std::unique_ptr<ItemIterator<Result<KvPair>>>;

// The pairs of `it` as views, each valid until the next call (for readers that own theirs).
KvViewIterPtr hold_views(KvIter it);

// Process-wide tree ids (part of every cache key); the first tree gets 0.
std::uint64_t get_next_tree_id();

class Tree {
 public:
  // Creates the tree folder and writes the empty version 0 and "current". The folder must
  // not hold a tree yet. Opening an existing tree is recovery's business.
  static Result<Tree> create_new(Config config);
  // Opens the tree in `config.path`: a folder without "current" becomes a new tree, one with
  // it is recovered to the version "current" names.
  static Result<Tree> open(Config config);
  // Reopens an existing tree: opens every table and blob file the current version lists,
  // deletes tables and blob files no version names and stale version files, and checks the
  // version against the configuration.
  static Result<Tree> recover(Config config);
  // Deletes every version file ("v" + decimal id) in `folder` other than "v" + `id`. Other
  // files are left alone and reported.
  static Result<void> cleanup_orphaned_version(const std::filesystem::path& folder,
                                               std::uint64_t id);

  // Writes. Keys must be 1 to 65535 bytes (a broken invariant otherwise). Each returns the
  // item size and the active memtable's approximate size after the insert.
  std::pair<std::uint64_t, std::uint64_t> insert(const Slice& key, const Slice& value, SeqNo seqno);
  std::pair<std::uint64_t, std::uint64_t> remove(const Slice& key, SeqNo seqno);
  std::pair<std::uint64_t, std::uint64_t> remove_weak(const Slice& key, SeqNo seqno);
  // Inserts into the active memtable under the shared history lock, so a rotation cannot
  // seal the memtable between choosing it and inserting.
  std::pair<std::uint64_t, std::uint64_t> append_entry(const InternalValue& entry);
  // The same from borrowed bytes, which the memtable copies.
  std::pair<std::uint64_t, std::uint64_t> append(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> value, SeqNo seqno,
                                                 ValueType type);

  // The super version that serves snapshot `seqno` (shared handles).
  SuperVersion get_version_for_snapshot(SeqNo seqno) const;
  // As above, with the number to read at: `seqno`, or the visible number when the state
  // serving `seqno` is gone (a read that held no snapshot, overtaken by version cleanup).
  std::pair<SuperVersion, SeqNo> get_view_for_snapshot(SeqNo seqno) const;
  // The newest entry of `key` below `seqno`; tombstones read as absent.
  Result<std::optional<InternalValue>> get_internal_entry(const Slice& key, SeqNo seqno) const;
  static Result<std::optional<InternalValue>> get_internal_entry_from_version(
      const SuperVersion& sv, const Slice& key, SeqNo seqno);
  // The value of `key` at snapshot `seqno`.
  Result<std::optional<UserValue>> get(const Slice& key, SeqNo seqno) const;
  // Calls `read(state, at)` with the state that serves snapshot `seqno` and the number to
  // read at, as get_view_for_snapshot gives them, and returns what it returns. The state is
  // the calling thread's copy of the newest state when that serves the snapshot (no shared
  // line is written); it is valid only during the call, and `read` must not read this tree
  // through read_view again.
  template <class F>
  auto read_view(SeqNo seqno, F&& read) const;

  // Keys within the bounds at snapshot `seqno`, newest value each, from either end.
  KvIter range(const Bound& lo, const Bound& hi, SeqNo seqno, ReadOptions options = {}) const;
  // Keys starting with `prefix` at snapshot `seqno`.
  KvIter prefix(const Slice& prefix, SeqNo seqno, ReadOptions options = {}) const;
  // range() and prefix() from the front as views, each pair valid until the next call.
  KvViewIterPtr range_views(const Bound& lo, const Bound& hi, SeqNo seqno,
                            ReadOptions options = {}) const;
  KvViewIterPtr prefix_views(const Slice& prefix, SeqNo seqno, ReadOptions options = {}) const;
  // The internal entries of `sv` within the bounds, optionally below `seqno`.
  static std::unique_ptr<TreeIter> create_internal_range(SuperVersion sv, const Bound& lo,
                                                         const Bound& hi,
                                                         std::optional<SeqNo> seqno,
                                                         ReadOptions options = {});

  // Seals the active memtable and returns it; none when it is empty.
  MemtablePtr rotate_memtable();
  // Drops the memtables of the newest state, sealed ones too (their contents are persisted
  // elsewhere). Returns the approximate bytes they held.
  std::uint64_t clear_active_memtable();
  // Removes every entry at a new sequence number. A failed write publishes nothing.
  // Must not be called with the configuration's write_order_lock held.
  Result<void> clear();

  // Appends the state that `edit` builds from the newest one, persisting its version first,
  // at a new sequence number s, and raises visible_seqno to s + 1. The write-order lock is
  // held from drawing s until visibility is raised, so no snapshot can see a write that
  // was drawn before s only in part. An edit error or a failed version write publishes
  // nothing. With a watermark, old states are then dropped; a failure there is only logged.
  // The edit must keep the newest state's active memtable and may only drop sealed ones: it
  // runs, and the version is written, without the write-order lock (writers wait on it), and
  // the memtables sealed meanwhile are carried over into the state appended.
  // Lock order: flush lock, compaction state, publish lock, write order, version history; the
  // caller may hold the first two, never the others.
  using Edit = std::function<Result<SuperVersion>(const SuperVersion& latest)>;
  Result<SeqNo> publish(const Edit& edit, std::optional<SeqNo> gc_watermark = {});
  // As publish, for edits that need the new state's sequence number (ingested tables carry
  // it as their global sequence number) or replace memtables; the edit runs and the version is
  // written under the write-order lock.
  using SeqnoEdit = std::function<Result<SuperVersion>(const SuperVersion& latest, SeqNo s)>;
  Result<SeqNo> publish_with_seqno(const SeqnoEdit& edit, std::optional<SeqNo> gc_watermark = {});

  // Writes every sealed memtable into level-0 tables and registers them. `threshold` is the
  // watermark below which old versions may be dropped (0 keeps everything). Returns none
  // without sealed memtables, else the summed approximate size of those flushed. The caller
  // holds the flush lock. A tree with key-value separation options moves every value at or
  // above the separation threshold into blob files unless `values` asks to keep them inline.
  // Only memtables with ids below `below_memtable_id` are written: a caller that made their
  // writes durable first leaves the ones sealed since for later.
  enum class FlushValues { AsConfigured, Inline };
  Result<std::optional<std::uint64_t>> flush(
      SeqNo threshold, FlushValues values = FlushValues::AsConfigured,
      std::uint64_t below_memtable_id = std::numeric_limits<std::uint64_t>::max());
  // Publishes `tables` (and blob files) as a new level-0 run, releasing the sealed memtables
  // of `memtable_ids`. Declines quietly (success, nothing changed) when any of those
  // memtables is no longer sealed.
  Result<void> register_tables(std::vector<TablePtr> tables,
                               std::optional<std::vector<BlobFilePtr>> blob_files,
                               std::optional<FragmentationMap> diff,
                               const std::vector<std::uint64_t>& memtable_ids, SeqNo gc_watermark);
  // The compaction state lock: held by registration and by compaction while choosing and
  // publishing.
  std::unique_lock<std::mutex> lock_compaction_state() const {
    return std::unique_lock(inner_->compaction_state);
  }
  std::shared_lock<std::shared_mutex> compaction_lock_shared() const {
    return std::shared_lock(inner_->compaction_lock);
  }
  std::filesystem::path tables_folder() const { return inner_->config.path / "tables"; }
  std::filesystem::path blobs_folder() const { return inner_->config.path / "blobs"; }

  // One compaction: asks `strategy` what to do and does it. Moves and drops re-file or unlist
  // tables; a merge rewrites them through the compaction stream at `gc_watermark` and
  // publishes the result. Decisions that cannot be carried out are skipped as success; a merge
  // ended by the stop signal publishes nothing.
  Result<void> compact(const CompactionStrategy& strategy, SeqNo gc_watermark);
  // Table ids that running merges hold.
  HiddenSet hidden_tables() const {
    std::lock_guard lock(inner_->compaction_state);
    return inner_->hidden;
  }

  MemtablePtr active_memtable() const;
  Version current_version() const;
  std::size_t sealed_memtable_count() const;
  // The approximate bytes the sealed memtables hold, until their flush registers its tables.
  std::uint64_t sealed_memtable_bytes() const;
  std::size_t l0_run_count() const;
  std::optional<SeqNo> get_highest_memtable_seqno() const;
  std::optional<SeqNo> get_highest_persisted_seqno() const;
  std::optional<SeqNo> get_highest_seqno() const;

  std::unique_lock<std::mutex> get_flush_lock() const;
  std::unique_lock<std::shared_mutex> get_version_history_lock() const;
  // The newest state, read under a guard from get_version_history_lock.
  const SuperVersion& latest_super_version(const std::unique_lock<std::shared_mutex>& held) const;
  // Drops history states no snapshot at or above the watermark needs.
  Result<void> maintenance(SeqNo gc_watermark);

  std::uint64_t id() const { return inner_->id; }
  const Config& config() const { return inner_->config; }
  const SequenceNumberCounter& table_id_counter() const { return inner_->table_id_counter; }
  const SequenceNumberCounter& blob_file_id_counter() const { return inner_->blob_file_id_counter; }
  const std::shared_ptr<std::atomic<bool>>& stop_signal() const { return inner_->stop_signal; }

 private:
  struct Inner {
    Inner(Config c, Version v);
    Inner(Config c, Version v, std::uint64_t tree_id);
    ~Inner();
    SequenceNumberCounter memtable_id_counter{1};
    SequenceNumberCounter table_id_counter{0};
    SequenceNumberCounter blob_file_id_counter{0};
    mutable std::shared_mutex history_lock;
    SuperVersions history;  // guarded by history_lock
    mutable std::mutex compaction_state;
    HiddenSet hidden;  // guarded by compaction_state
    // One publication at a time: the version cannot change between an edit and its append.
    mutable std::mutex publish_lock;
    Config config;
    std::shared_ptr<std::atomic<bool>> stop_signal;
    std::uint64_t id;
    mutable std::shared_mutex compaction_lock;
    mutable std::mutex flush_lock;
    mutable LatestSlots latest;  // bumped under history_lock, scrubbed after it
  };
  static Result<Tree> create_folders_and_new(Config config);

  explicit Tree(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::pair<std::uint64_t, std::uint64_t> write(const Slice& key, const Slice& value, SeqNo seqno,
                                                ValueType type);
  // Copies the newest state into an entered slot, under the history lock.
  void refresh_slot(const LatestSlots::Entered& e) const;

  std::shared_ptr<Inner> inner_;
};

template <class F>
auto Tree::read_view(SeqNo seqno, F&& read) const {
  // Snapshot 0 asks for the oldest state: only the history has it.
  if (seqno != 0) {
    const LatestSlots::Entered e = inner_->latest.enter();
    if (e.guard) {
      if (!*e.state || *e.epoch != inner_->latest.epoch()) refresh_slot(e);
      // The newest state serves every snapshot above its number.
      if ((**e.state).seqno < seqno)
        return read(static_cast<const SuperVersion&>(**e.state), seqno);
    }
  }
  const auto view = get_view_for_snapshot(seqno);
  return read(view.first, view.second);
}

}  // namespace ledra
