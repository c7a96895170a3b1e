// Embedded: the handle of one open database, through which every outside call passes. Copies
// share the engine slot, the audit logger, the supersede lock and the derived-index caches, so
// a close through any copy closes the database for all of them; an operation keeps the engine
// reference it took for its whole run, so a concurrent close never pulls the engine from
// under it.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "memory/admin.h"
#include "memory/audit.h"
#include "memory/filters.h"
#include "memory/index_state.h"
#include "memory/index_store.h"
#include "memory/maintenance.h"
#include "memory/record.h"
#include "memory/text_audit.h"
#include "storage/engine/engine.h"

namespace zuruver::memory {

inline constexpr std::string_view kReadOnlyOperationReason =
    "this operation is not available when ZuruvER is opened read-only";
inline constexpr std::string_view kImportFileReadOnlyReason =
    "import_file is not available when ZuruvER is opened read-only";
inline constexpr std::string_view kRepairTextIndexReadOnlyReason =
    "repair_text_index is not available when ZuruvER is opened read-only";

// The deepest ancestry level a derived record may reach (direct parents are level 1).
inline constexpr u32 kMaxDerivationDepth = 16;

// A record's quarantine fields; quarantined exactly when quarantined_at_ms is present.
struct QuarantineState {
  std::optional<u64> quarantined_at_ms;
  std::optional<u64> quarantine_review_due_ms;
  std::optional<std::string> quarantine_reason;
  std::optional<std::string> quarantined_by;

  static QuarantineState from_record(const MemoryRecord& r);
  bool operator==(const QuarantineState&) const = default;
};

struct MaterializedConfidence {
  float confidence = 1.0f;
  ConfidenceClass confidence_class = ConfidenceClass::Asserted;
  std::vector<std::string> derived_from;
  bool operator==(const MaterializedConfidence&) const = default;
};

// Sets the fields a put writes: the input's contents (an all-zero vector is dropped), the node
// id, the materialized confidence and the quarantine state.
void fill_written_fields(MemoryRecord& rec, MemoryInput&& in, NodeId id,
                         MaterializedConfidence&& conf, const QuarantineState& q);

// The check of an already materialized record (imports): no parent reads, no recomputation.
Status validate_confidence_fields(ConfidenceClass confidence_class, std::size_t parent_count,
                                  float confidence);

// Refuses NaN and infinities where export could not write them and search could not rank them:
// metadata floats (field "metadata", the reason naming the key), dense vector components
// ("vector") and sparse weights ("sparse_vector").
Status validate_finite_input(const MemoryInput& input);

struct Capabilities {
  bool persistence = true;
  bool vector_search = true;
  bool doz_queries = true;
  bool read_only = false;
  bool operator==(const Capabilities&) const = default;
};

// One record of a write as its pending-write marker keeps it: the name, the version its
// derived entries stand for before the write (none: no entries) and the new version's expiry.
struct PendingRecord {
  std::string_view ns;
  std::string_view key;
  const MemoryRecord* old_rec = nullptr;
  std::optional<u64> expires_at_ms;
};

class Embedded {
 public:
  // Fixes the process-wide prefetch mode (first open wins), opens the storage engine at the
  // configured path and the audit log (a failure there only warns).
  static Result<Embedded> open_with_config(Config config);

  Embedded(const Embedded&) = default;
  Embedded& operator=(const Embedded&) = default;

  // A shared reference to the engine for the caller's whole operation, or NotInitialized after
  // close.
  Result<std::shared_ptr<storage::StorageEngine>> engine_handle() const;
  // Makes everything written so far durable. Refused on a read-only handle. After a bulk load
  // (kListsAfterBatchRecords records by batch since the last build) it first builds the stored
  // posting lists of common words (text_lists.h).
  Status flush() const;
  static constexpr u64 kListsAfterBatchRecords = 20'000;
  // Flushes (a failure only warns) and empties the slot. Never fails; a second close succeeds.
  Status close() const;
  // Reads only the configuration, so it answers after close too.
  Capabilities capabilities() const;

  // The read-only guard of the mutating operations: Validation on "read_only".
  Status check_writable(std::string_view reason = kReadOnlyOperationReason) const;
  // Records an audit event when a logger is open; failures only warn.
  void audit(const AuditEvent& event) const;

  // The derived-index view of one engine reference; its caches and replacement lock belong to
  // the database, not to the view.
  std::unique_ptr<IndexStore> index_store(std::shared_ptr<storage::StorageEngine> engine) const;
  void build_lists_after_bulk_load(const std::shared_ptr<storage::StorageEngine>& engine) const;

  // ---- single records ----
  // The live record, or none (absent or expired). Superseded, quarantined and out-of-validity
  // records are returned.
  Result<std::optional<MemoryRecord>> get(std::string_view ns, std::string_view key) const;
  // Writes one record (versioning, time to live, confidence, validity start, quarantine) and
  // returns it as stored. An expired record under the key is removed first and the new one
  // starts at version 1. Writes of one key are serialised.
  Result<MemoryRecord> put(MemoryInput input) const;
  // Deletes the record with its derived-index entries and history; false when there was none.
  // An expired record reads as absent (false) but is removed all the same.
  Result<bool> remove(std::string_view ns, std::string_view key) const;

  // Confidence, class and parents of a write (parents read with `get`).
  Result<MaterializedConfidence> materialize_confidence(const MemoryInput& input) const;
  static std::optional<u64> effective_ttl_ms(const std::map<std::string, u64>& default_ttl_ms,
                                             std::string_view ns, std::optional<u64> ttl_ms);
  static Result<u64> materialize_valid_at(std::optional<u64> valid_at_ms, u64 created_at_ms);
  // The quarantine stored under a node id, read from the backend past the node cache;
  // expired records are not hidden. `stored`, when given, tells whether a node is stored there.
  static Result<std::optional<QuarantineState>> existing_quarantine_fields(
      storage::StorageEngine& engine, NodeId node_id, bool* stored = nullptr);

  // ---- many records ----
  Result<MemoryListPage> list(std::string_view ns, const MemoryListOptions& options) const;
  Result<u64> count(std::string_view ns,
                    const std::optional<std::vector<MemoryFilterItem>>& filter_ops) const;
  // Refuses an empty filter list; lists every match before deleting any.
  Result<u64> delete_by_filter(std::string_view ns,
                               const std::vector<MemoryFilterItem>& filters) const;
  // Namespaces holding records, ascending bytewise.
  Result<std::vector<std::string>> list_namespaces() const;
  // Every live record of the namespace matching the equality filters, by key then node id.
  Result<std::vector<MemoryRecord>> records_for_namespace(std::string_view ns,
                                                          const Metadata& filters) const;
  Result<IndexedIds> indexed_ids_by_namespace(const std::shared_ptr<storage::StorageEngine>& engine,
                                              std::string_view ns, u64 offset, bool paged,
                                              u64 limit) const;
  // A list value cannot be a payload-index key: Validation on "value".
  Result<IndexedIds> indexed_ids_by_filter(const std::shared_ptr<storage::StorageEngine>& engine,
                                           std::string_view ns, std::string_view field,
                                           const Value& value, u64 offset, bool paged,
                                           u64 limit) const;

  // The lock serialising every write of one record (put, delete, supersede, batch, import,
  // purge), so that its node, row, history and index entries never disagree. Keys share a
  // fixed set of stripes: hold at most one, or take several in ascending stripe order.
  std::mutex& key_lock(NodeId id) const;
  static std::size_t key_lock_stripe(NodeId id);

  const Config& config() const { return config_; }
  AuditLogger* audit_logger() const { return audit_.get(); }
  // Serialises supersede runs; taken before any engine lock.
  std::mutex& supersede_lock() const { return *supersede_lock_; }

 private:
  struct Slot {
    std::shared_mutex mu;
    std::shared_ptr<storage::StorageEngine> engine;  // guarded by mu; none after close
  };
  struct DerivedShared {
    TextStatsCache cache;
    std::mutex replace_mu;
    // The vouch (see embedded.cc) is stored and holds vouch_bound; both guarded by vouch_mu,
    // which also orders the vouch's writes.
    std::mutex vouch_mu;
    bool vouched = false;
    u64 vouch_bound = ~u64{0};
    // The open recounted every record against the derived indexes.
    bool checked_at_open = false;
    // Earliest expiry of a record that was live at the last check or written since (kU64Max:
    // none); once it passes, the counts of the derived indexes no longer hold.
    std::atomic<u64> expiry_bound{~u64{0}};
    // Names this session's pending-write markers apart from every other session's.
    const u64 session = std::random_device{}() | (u64{std::random_device{}()} << 32);
    std::atomic<u64> next_marker{0};
    // Markers of this session's writes whose derived entries are still to follow their records
    // (settle_derived ends each): a rebuild meanwhile leaves those keys to their own follow-ups.
    std::mutex unsettled_mu;
    std::set<Bytes> unsettled;
    // The namespace counts (namespace_counts.h) match the records: set at open once the check
    // (or a clean close) vouched for them, cleared by a write whose records and derived entries
    // may have parted (the next open rebuilds them).
    std::atomic<bool> counts_trusted{false};
    // Purges between their first record removal and their index batch.
    std::atomic<u32> counts_in_flight{0};
    // Records batch writes put since the stored lists (text_lists.h) were last built: a flush
    // after a bulk load builds them.
    std::atomic<u64> batch_records_since_lists{0};
  };
  // A record write whose derived entries follow it in a later backend batch first leaves a
  // marker in "internal_metadata" naming its records; the derived batch removes it. The
  // backend's journal keeps its batches in order, so a crash between the two leaves the marker,
  // and the next open moves those records' entries from the versions the marker holds to the
  // stored records (settle_pending_at_open), or rebuilds them all (ensure_indexes_current).
  // A write replacing an expired record drops the vouch first: the check never counted it.
  // `with` joins the marker's batch (the snapshots of the versions the write replaces).
  Result<Bytes> mark_derived_write(IndexStore& store, std::span<const PendingRecord> records,
                                   bool replaces_expired = false,
                                   std::vector<BackendWriteOp> with = {}) const;
  // Settles the writes of the pending markers one by one, and removes the markers, in one
  // batch. False (nothing written) when a marker was left by an older version or a record it
  // names has expired: the full check must run.
  Result<bool> settle_pending_at_open(storage::StorageEngine& engine, IndexStore& store) const;
  // Removes the vouch before a write it cannot follow; `engine` when the caller holds it.
  Status unvouch() const;
  static Status drop_vouch(DerivedShared& d, storage::StorageBackend& backend);
  // Moves the derived entries (replace_derived_indexes_many) and removes `marker` with them.
  // A statistic out of range proves the indexes stale: they are rebuilt from the records
  // instead of refusing the write. Ends the write's marker (end_unsettled) in every case.
  Status settle_derived(IndexStore& store, std::span<const RecordReplacement> changes,
                        const Bytes& marker) const;
  // Ends the follow-up of the write that left `marker` (mark_derived_write), for a write that
  // fails before its settle_derived.
  void end_unsettled(const Bytes& marker) const;
  // Rebuilds the namespace, payload, text and sparse indexes from the records, then removes
  // `markers`.
  Status rebuild_all_derived(std::span<const Bytes> markers) const;
  // count() of a filter with an Eq item, from the payload-index entries of its value and the
  // records they name (the entries alone where they are exact, see namespace_counts.h); none
  // when no Eq item can pick candidates.
  Result<std::optional<u64>> count_by_candidates(
      const std::shared_ptr<storage::StorageEngine>& engine, std::string_view ns,
      const std::vector<MemoryFilterItem>& filter_ops) const;
  // The records of `ids` that are live, of `ns` and match `filter_ops`.
  Result<u64> count_records(const std::shared_ptr<storage::StorageEngine>& engine,
                            std::string_view ns, const std::vector<MemoryFilterItem>& filter_ops,
                            const std::vector<NodeId>& ids) const;
  // Whether the namespace counts can answer on this open; runs the check when a clean close
  // skipped it but the folder predates the counts.
  Status settle_counts_at_open(bool checked) const;
  // Lowers the earliest expiry the derived indexes' counts hold until (0 or none: never).
  void note_expiry(std::optional<u64> expires_at_ms) const;
  // What the stored vouch lets this open skip (see embedded.cc); a vouch it cannot use is
  // durably removed before the open writes anything.
  enum class Vouch { None, CleanClose, Kept };
  Result<Vouch> take_vouch(storage::StorageEngine& engine) const;
  // Stores the vouch after the open's check; no sync needed (see embedded.cc).
  Status write_vouch(storage::StorageEngine& engine) const;
  // The writable open's part: the vouch, the check or the settling of pending writes.
  Status open_writable();
  // Flushes. `engine` is already out of the slot.
  Status close_engine(std::shared_ptr<storage::StorageEngine>& engine) const;
  static constexpr std::size_t kKeyLockStripes = 256;
  struct KeyLocks {
    std::array<std::mutex, kKeyLockStripes> stripes;
  };

  // Removes an expired record that still occupies its id: node, derived entries, history.
  Status remove_expired(const std::shared_ptr<storage::StorageEngine>& engine,
                        const MemoryRecord& expired, std::string_view reason) const;
  Result<IndexedIds> indexed_ids(const std::shared_ptr<storage::StorageEngine>& engine,
                                 std::string_view prefix, storage::BackendPartition partition,
                                 u64 offset, bool paged, u64 limit) const;

  Embedded() = default;

  Config config_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<AuditLogger> audit_;
  std::shared_ptr<std::mutex> supersede_lock_;
  std::shared_ptr<DerivedShared> derived_;
  std::shared_ptr<KeyLocks> key_locks_;

 public:
  // ---- rebuilds, batches, purge ----
  // Recounts records and partition keys, compares them with the three state records (derived,
  // text, sparse) and rebuilds each stale family; an empty database gets fresh zero states.
  Status ensure_indexes_current() const;
  // Whether this open ran that check (no vouch let it skip the records).
  bool checked_at_open() const { return derived_->checked_at_open; }
  // Each throws its family away and derives it again from the stored records in one batch.
  Result<DerivedIndexRebuildReport> rebuild_derived_indexes_with_report() const;
  Result<TextIndexRebuildReport> rebuild_text_index_with_report() const;
  Result<SparseIndexRebuildReport> rebuild_sparse_index_with_report() const;

  // Writes many records in chunks, each chunk with its derived-index entries; the records as
  // stored, in input order. A failed chunk leaves the earlier chunks written.
  Result<std::vector<MemoryRecord>> put_batch(std::vector<MemoryInput> inputs) const;
  // Marks old_key as replaced by new_key (same namespace), keeping every other field.
  Status supersede(std::string_view ns, std::string_view old_key, std::string_view new_key) const;
  // Deletes every record whose expiry has passed, with its index entries and history.
  Result<u64> purge_expired() const;

  // ---- administration ----
  // Rebuilds the namespace, payload, text, sparse and scalar indexes; derived_rebuild_ms is
  // the namespace and payload rebuild's time.
  Result<IndexRebuildReport> rebuild_index() const;
  // Process-wide counters and the last memory figures; after close the last figures remain.
  OperationalMetrics operational_metrics() const;
  // Compacts the write-ahead log (the engine flushes first).
  Status compact_wal() const;
  // Rewrites the vector store in graph order; the number of nodes placed (0 for an empty
  // vector index).
  Result<u64> compact_layout() const;
  // Pages through the namespace (1 to 1000 records a page, 1000 by default), then rebuilds the
  // vector index; derived_rebuild_ms is the listing time.
  Result<IndexRebuildReport> reindex_hnsw_from_text(std::string_view ns,
                                                    std::optional<u64> page_size) const;
  // Restores the archived nodes that belong to the summary node, as node records with their
  // edge labels by name. The engine refuses a read-only database.
  Result<std::vector<NodeRecord>> recover_archived_nodes(NodeId summary_id) const;

  // ---- text-index audit and repair ----
  // Compares the stored text-index keys (the deep audit: and values) with those the records
  // call for, optionally for one namespace. Changes nothing but the audit counters.
  Result<TextIndexAuditReport> audit_text_index(std::optional<std::string_view> ns) const;
  Result<TextIndexAuditReport> audit_text_index_deep(std::optional<std::string_view> ns) const;
  // Rebuilds the whole text index; refused read-only.
  Result<TextIndexRebuildReport> repair_text_index() const;
  static Result<ExpectedTextIndexEntries> expected_text_index_entries(
      storage::StorageEngine& engine, std::optional<std::string_view> ns);
  // Never fails: a state that cannot be read is reported as such.
  static TextStateAuditStatus text_index_state_audit_status(
      IndexStore& store, const ExpectedTextIndexEntries& expected,
      std::optional<std::string_view> ns);
  static bool text_index_value_readable(std::string_view key, std::string_view value);
};

}  // namespace zuruver::memory
