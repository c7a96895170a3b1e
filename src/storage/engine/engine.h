// StorageEngine: the state of one open database (a folder, or nothing for the in-memory
// backend) and the node reads and writes over it.
//
// A node lives in up to three places: its NodeMetadata (fields, edges) in partition "default",
// its vector-store record (vector, bitset, scores, flags, tier) in tier L0, located through the
// storage offset the vector index keeps, and the node cache. A node is readable only while the
// vector index holds its id.
//
// Statistics and scalar index: filled from partition "default" by the first call that reads
// them, not by the open. An open without a valid clean-close marker still reads the keys of
// "default" for stored nodes the vector index lacks.
//
// Durability: every node write and delete is appended to the sharded write-ahead log before it
// is applied; a writable open replays the log after the last checkpoint. With group commit the
// log syncs every N appends, so a crash may lose the writes after the last sync, but only as a
// whole suffix: a write or delete that replaces a stored version syncs its record (and every
// earlier one) before it touches the old version (its vector-store record, its "default" entry),
// so no version durable before it can be lost to a write that is not. A write that fails after
// its append is followed by a synced compensating record (the previous version, or a delete),
// so replay never brings back a write that was reported as failed.
//
// Locks, outermost first: the statistics gate (node writes hold it shared while the statistics
// are not filled; the fill holds it exclusively and takes nothing but the backend's locks under
// it); the statistics lock (inserts and deletes take it before, never under, the insert lock); the insert lock (timed, fair, not re-entrant) serialising node writes,
// deletes and maintenance; under it, one at a time: a log shard's mutex, a segment's lock, the
// pending-batch mutex, the vector index's own locks, the backend's locks, the node cache lock.
// Reads take no insert lock. The vector index sits in a slot that can be swapped while
// searches keep the index they loaded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/node.h"
#include "index/index_port.h"
#include "index/quantization_governor.h"
#include "storage/backend.h"
#include "storage/cache_warmer.h"
#include "storage/edge_index.h"
#include "storage/fs_util.h"
#include "storage/node_metadata.h"
#include "storage/parallel.h"
#include "storage/scalar_index.h"
#include "storage/side_hash.h"
#include "storage/vfile.h"
#include "storage/log/wal_record.h"
#include "storage/log/wal_sharded.h"

namespace zuruver::storage {

inline constexpr const char* kLockFileName = ".tarnu.lock";
inline constexpr const char* kDataDirName = "data";
inline constexpr const char* kIndexFileName = "vector_index.bin";
inline constexpr const char* kLogFileName = "tarnu.wal";
inline constexpr const char* kLegacyVStoreName = "vector_store.tarnu";
inline constexpr const char* kCheckpointKey = "checkpoint_seq";
// Partition "internal_metadata": left by a clean close (see ~StorageEngine), removed by the
// next writable open.
inline constexpr const char* kEngineCleanCloseKey = "engine_clean_close";
// Partition "internal_metadata": the edge-label table (label texts in id order).
inline constexpr const char* kEdgeLabelsKey = "edge_labels";
inline constexpr std::uint64_t kInMemorySegmentSize = 67'108'864;
inline constexpr const char* kReadOnlyReason =
    "StorageEngine is read-only; write operation rejected";

// Insert-lock sites (the operation named by a time-out).
inline constexpr const char* kSiteInsert = "acquire insert_lock in insert (WAL + queue)";
inline constexpr const char* kSiteBatchInsert = "acquire insert_lock in batch_insert";
inline constexpr const char* kSiteDelete = "acquire insert_lock in delete (WAL + apply)";
inline constexpr const char* kSiteFlush = "acquire insert_lock in flush (ERR-010 checkpoint)";
inline constexpr const char* kSiteCompactLayout = "acquire insert_lock in compact_layout_bfs";
inline constexpr const char* kSiteRebuildIndex = "acquire insert_lock in rebuild_vector_index";
inline constexpr const char* kSiteConsolidate = "acquire insert_lock in consolidate_node";
inline constexpr const char* kSiteQuantization = "acquire insert_lock in quantization maintenance";

// "vstore_L0.tarnu" .. "vstore_L3.tarnu".
std::string tier_file_name(unsigned tier);

// A mutex handed to waiters in arrival order, with a deadline, not re-entrant.
class InsertLock {
 public:
  InsertLock() = default;
  InsertLock(const InsertLock&) = delete;
  InsertLock& operator=(const InsertLock&) = delete;

  bool try_lock();
  // False when the deadline passed first.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  void lock();
  void unlock();
  // Threads queued for the lock.
  std::size_t waiting();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex mu_;
  bool held_ = false;            // guarded by mu_
  std::deque<Waiter*> waiters_;  // guarded by mu_; the head receives the lock on unlock
};

enum class EvictionReason : std::uint8_t { Watermark = 0, Oom = 1, Periodic = 2, Manual = 3 };
std::string_view debug_name(EvictionReason r);

struct EvictionReport {
  std::uint64_t evicted = 0;
  std::uint64_t scanned = 0;
  EvictionReason reason = EvictionReason::Watermark;
};

// Memory-pressure monitor. Plain words are read and written without a lock (a concurrent check
// may read a value being replaced), hence atomics with relaxed order.
struct MemoryGovernor {
  explicit MemoryGovernor(std::uint64_t budget);
  std::uint64_t budget;
  double ratio = 0.75;
  std::uint64_t low_watermark;
  std::uint64_t high_watermark;
  std::atomic<std::uint64_t> last_observed_bytes{0};
  std::atomic<std::uint64_t> last_eviction_ms{0};
  std::atomic<std::uint64_t> oom_evictions{0};
  std::atomic<bool> evicting{false};
  // The process's resident size read by the last pressure check and when (steady clock, ns):
  // reading it costs an open and a read of a proc file, too much for every write.
  std::atomic<std::uint64_t> sampled_bytes{0};
  std::atomic<std::int64_t> sampled_at_ns{0};
};

// How long a pressure check reuses the last reading of the resident size.
inline constexpr std::chrono::milliseconds kPressureSampleInterval{10};

struct EngineStats {
  std::optional<std::uint64_t> resident_bytes;
  std::uint64_t estimated_bytes = 0;
  std::uint64_t index_nodes = 0;
  std::uint64_t cache_entries = 0;
  std::uint64_t evictions_total = 0;
  std::uint64_t eviction_bytes_total = 0;
  std::uint64_t memory_budget = 0;
  std::uint64_t quantized_nodes = 0;
};

// One queued vector-index addition.
struct PendingHnswOp {
  VectorRepresentations vector;
  NodeId id = 0;
  std::uint64_t storage_offset = 0;
  std::vector<std::uint64_t> bitset;
};

// Whether a batch adds its nodes to the vector index: Incremental at the end of the batch;
// Rebuild not at all (the nodes are unreadable until the index is rebuilt from the vector
// store); Auto Incremental below `incremental_threshold` nodes, else Rebuild.
enum class InsertMode : std::uint8_t { Incremental = 0, Rebuild = 1, Auto = 2 };
std::string_view debug_name(InsertMode m);

struct BatchInsertOptions {
  // Stored versions are not looked up: their statistics and side-index entries stay.
  bool skip_existing_check = false;
  bool skip_wal = false;
  InsertMode insert_mode = InsertMode::Auto;
  std::optional<std::size_t> incremental_threshold;  // 1000 when absent
  // The index inserts of ids new to the index may go on on the pool after the call returns,
  // beside the caller's next batch: the batch is searchable (and readable by id) only once
  // join_index_writes() has returned. Ignored with skip_existing_check.
  bool defer_index = false;
  // The batch's log records are written out but not synced, in every sync mode (a kill loses
  // nothing, a power loss may): the next write that syncs, or make_log_durable(), makes them
  // durable, and the caller reports the batch only after that. A batch that rewrites stored
  // nodes syncs anyway.
  bool defer_log_sync = false;
};

struct IndexRebuildReport {
  std::filesystem::path index_path;
  std::uint64_t scanned_nodes = 0;
  std::uint64_t indexed_vectors = 0;
  std::uint64_t skipped_tombstones = 0;
  // Newest live records left out: vector bytes unreadable, or refused by the index.
  std::uint64_t skipped_damaged = 0;
  std::uint64_t duration_ms = 0;
  bool success = false;
};

// Fills `index` from the records of one vector-store file, in parallel. Only the newest live
// record of each id is inserted (records superseded by a rewrite, failed writes and deletes
// carry the tombstone bit). A newest record whose vector is unreadable or that the index refuses
// is skipped and counted (skipped_damaged). The caller holds the file's segment lock.
Result<IndexRebuildReport> rebuild_hnsw_from_vstore_with_segment(index::IndexPort& index,
                                                                 const File& file,
                                                                 const std::filesystem::path& path);

// The ids of `ids` whose newest record in the file is live, readable and valid under `metric`.
std::unordered_set<NodeId, NodeIdHash> vstore_live_ids(
    const File& file, const std::unordered_set<NodeId, NodeIdHash>& ids, DistanceMetric metric);

// Bytes a record takes after its header: the vector bytes of its form, padded to the file's
// record alignment `align`.
std::uint64_t vstore_vector_space(const DiskNodeHeader& h, std::uint64_t align);

// 8-bit codes of a full-float vector: scale = largest magnitude (1.0 below 2^-23), code =
// x * 127 / scale rounded half away from zero, clamped to -127..127; NaN gives 0.
VectorRepresentations quantize_sq8(std::span<const float> values);
// The floats of 8-bit codes: code * scale / 127.
std::vector<float> dequantize_sq8(const VectorRepresentations::Sq8& q);

struct QuantizationRunReport {
  std::uint64_t candidates = 0;
  std::uint64_t quantized = 0;
  std::uint64_t promoted = 0;
};

// Name of the label whose edges tie an archived node to its summary node.
inline constexpr const char* kBelongedToLabel = "belonged_to";
// Archived values above this size are not decoded.
inline constexpr std::uint64_t kMaxArchivedNodeBytes = 134'217'728;

namespace archive {

// Ids reachable on layer 0 from `entry`, breadth-first, then every other indexed id.
std::vector<NodeId> traverse_graph(const index::IndexPort& index, NodeId entry);

struct LayoutResult {
  // New record offset of each node the index placed in the rewritten file.
  std::unordered_map<NodeId, std::uint64_t, NodeIdHash> offsets;
  std::uint64_t new_size = 0;
  // Indexed nodes of the file with no live record left (already unreadable).
  std::vector<NodeId> lost;
  // A failure after the new file was renamed in and adopted: the store already runs on the new
  // file, so the caller still moves the offsets before reporting it.
  std::optional<Error> late_error;
};

// Rewrites `file` with the records of `order` first (the record the index points to), followed
// by every other live record a rebuild from the file would use (batches not yet indexed, newer
// unindexed versions), so nothing readable now or after a rebuild is dropped. The new file is
// written beside the old one, synced and renamed over it; the store then adopts it. A store held
// in memory is not rewritten.
Result<LayoutResult> compact_layout(File& file, const index::IndexPort& index,
                                    const std::vector<NodeId>& order, std::uint64_t header_size);

}  // namespace archive

// True when every indexed node of the vector store points at a record header carrying its id:
// an index saved for another layout of the store (a crash between a re-layout's rename and its
// index save) fails this and is rebuilt from the store at open.
bool index_matches_store(const index::IndexPort& index,
                         const std::vector<std::unique_ptr<File>*>& files);

// The checkpoint value: the number of log records it covers, an unsigned LEB128 varint, then,
// while a flush empties the log, byte 1: every record the log files hold is then covered, and
// an open finding it finishes the emptying instead of replaying.
struct Checkpoint {
  std::uint64_t count = 0;
  bool emptying = false;
  bool operator==(const Checkpoint&) const = default;
};
std::string encode_checkpoint(std::uint64_t count, bool emptying = false);
// Missing or undecodable counts as 0; bytes after the varint other than a single 1 are ignored
// (log compaction stores eight zero bytes).
Checkpoint decode_checkpoint(const std::optional<Bytes>& value);

// The edge-label table value: a varint count, then each text (varint length, UTF-8 bytes) in id
// order. Decoding refuses truncated or trailing bytes and a repeated text (Generic error).
std::string encode_label_table(const std::vector<std::string>& names);
Result<LabelIntern> decode_label_table(std::string_view bytes);

// Refuses, before anything is logged or written, a node that the vector store, the metadata
// record or the index of `metric` would refuse.
Status validate_node_for_write(const UnifiedNode& node, DistanceMetric metric,
                               const std::string* encoded_metadata);

// Field name -> value key -> count.
inline constexpr std::size_t kCardinalityFieldKeys = 100;
inline constexpr std::uint64_t kCardinalityTotalKeys = 10'000;
using CardinalityStats = std::map<std::string, std::map<std::string, std::uint64_t>>;
// Counts the node's value keys (at most 100 keys per field), then applies cap_cardinality.
void bump_cardinality(CardinalityStats& stats, const UnifiedNode& node);
// bump_cardinality without the final cap (a batch caps once at its end).
void bump_cardinality_uncapped(CardinalityStats& stats, const UnifiedNode& node);
// Lowers the counts of the node's value keys and drops keys left at 0.
void lower_cardinality(CardinalityStats& stats, const FieldMap& fields);
// Above 10,000 keys in total, removes the field with the fewest keys (one field per call).
void cap_cardinality(CardinalityStats& stats);

// The statistics counted afresh from every stored node. Each field holds at most 100 keys, as
// inserts count them: a field with a value per record (record keys, texts, times) would
// otherwise hold every one of them, hundreds of MiB at a million records. Every distinct key is
// still counted (by 64-bit hash past the held ones), so the single cap at the end removes the
// field that counting every key would have removed.
class CardinalityRecount {
 public:
  void add(const std::string& field, const FieldValue& value);
  // The statistics, capped once; the recount is spent.
  CardinalityStats finish();

 private:
  struct Field {
    std::map<std::string, std::uint64_t> held;
    // Hashes of the keys met past the held ones; kept sorted and distinct up to `sorted`.
    std::vector<std::uint64_t> hashes;
    std::size_t sorted = 0;
  };
  static void dedup(Field& f);
  std::map<std::string, Field, std::less<>> fields_;
};

class StorageEngine {
 public:
  struct Segment {
    mutable std::shared_mutex mu;
    std::unique_ptr<File> file;  // guarded by mu
  };
  class SegmentReadGuard {
   public:
    SegmentReadGuard(const Segment& s) : lk_(s.mu), file_(s.file.get()) {}
    const File& file() const { return *file_; }

   private:
    std::shared_lock<std::shared_mutex> lk_;
    const File* file_;
  };
  class SegmentWriteGuard {
   public:
    SegmentWriteGuard(Segment& s) : lk_(s.mu), file_(s.file.get()) {}
    File& file() { return *file_; }

   private:
    std::unique_lock<std::shared_mutex> lk_;
    File* file_;
  };

  // Opens (or creates) the database at `path`; without a configuration, Config::from_env().
  // `beside_load`, when given, runs on the pool with the backend of a folder database as soon as
  // it has opened, beside the vector-index load (the open returns after it has run): for the
  // layers above to warm their caches. It must only read.
  static Result<std::shared_ptr<StorageEngine>> open_with_config(
      const std::string& path, std::optional<Config> config = {},
      std::function<void(StorageBackend&)> beside_load = {});
  ~StorageEngine();
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // ---- reads (no insert lock) ----
  // None when absent, deleted or unreadable; a vector-store record that belongs to another node
  // is corruption (Generic error).
  Result<std::optional<UnifiedNode>> get(NodeId id);
  // Cache hits in input order, then the nodes read from the backend in input order. Without
  // `record_co_access` the nodes are not counted as read together (a caller that records only
  // what it keeps of them).
  Result<std::vector<UnifiedNode>> get_many(const std::vector<NodeId>& ids,
                                            bool record_co_access = true);
  // get_many without building nodes from storage or copying what it reads: each cached node
  // goes to `cached` (under the cache's shared lock), then each node read from the backend to
  // `stored(id, header, payload, vector)`, in input order: `payload` is its partition-"default"
  // value, valid during the call only, `vector` its decoded vector (the callee may move from
  // it). Counts accesses as get_many does; records no co-access.
  using StoredNodeFn = std::function<void(NodeId, const DiskNodeHeader&, std::string_view payload,
                                          VectorRepresentations& vector)>;
  Status visit_many(const std::vector<NodeId>& ids,
                    const std::function<void(const UnifiedNode&)>& cached,
                    const StoredNodeFn& stored);
  // Calls `fn` with the full-precision vector of each id the vector store holds one for (absent,
  // deleted, quantized and empty vectors are skipped), in input order, without reading the
  // node's metadata. The span is valid only during the call; one segment lock is held for it.
  Status for_each_full_vector(std::span<const NodeId> ids,
                              const std::function<void(NodeId, std::span<const float>)>& fn) const;
  // Where the vector store holds the records of `ids` as the index names them (out[i] for ids[i],
  // kNoVectorPlace when not indexed), for for_each_full_vector_at; the places stay good while
  // vector_places_stamp() returns what it returned before the call.
  static constexpr std::uint64_t kNoVectorPlace = ~std::uint64_t{0};
  void locate_vectors(std::span<const NodeId> ids, std::span<std::uint64_t> out) const;
  std::uint64_t vector_places_stamp() const;
  // for_each_full_vector over ids at places found by locate_vectors: every record is checked at
  // its place, and one found elsewhere by now is followed through the index.
  Status for_each_full_vector_at(
      std::span<const NodeId> ids, std::span<const std::uint64_t> places,
      const std::function<void(NodeId, std::span<const float>)>& fn) const;
  // A stamp of the payload index, unique in the process and replaced before and after every write
  // that reaches it (the derived indexes write through put_to_partition and
  // write_backend_batch): an equal stamp means the payload index is as it was when read.
  std::uint64_t payload_index_stamp() const {
    return payload_stamp_.load(std::memory_order_acquire);
  }
  Result<std::vector<UnifiedNode>> scan_nodes();
  // A page and the next cursor (the decimal id of the last node when the page is full).
  // Without `with_vectors` the nodes carry no vector (the same nodes are returned: each record
  // is still checked readable), which spares copying every vector out of the store.
  Result<std::pair<std::vector<UnifiedNode>, std::string>> scan_nodes_page(
      std::string_view cursor, std::size_t limit, bool with_vectors = true);

  // ---- writes ----
  Status insert(const UnifiedNode& node);
  // Stores the nodes with one log batch and one backend batch (all metadata or none).
  Status batch_insert_with_opts(const std::vector<UnifiedNode>& nodes,
                                const BatchInsertOptions& opts);
  // Waits for the index inserts a batch left running (defer_index) and returns the first error
  // any of them met since the last call.
  Status join_index_writes();
  // Joins the deferred index inserts when it goes, unless join() ran: a caller writing with
  // defer_index returns only once every batch is searchable, on every path.
  class IndexWritesJoin {
   public:
    explicit IndexWritesJoin(StorageEngine& engine) : engine_(engine) {}
    IndexWritesJoin(const IndexWritesJoin&) = delete;
    IndexWritesJoin& operator=(const IndexWritesJoin&) = delete;
    ~IndexWritesJoin() {
      if (!done_) (void)engine_.join_index_writes();
    }
    Status join() {
      done_ = true;
      return engine_.join_index_writes();
    }

   private:
    StorageEngine& engine_;
    bool done_ = false;
  };
  // Deleting an id that is not stored succeeds. (`delete` elsewhere.)
  Status remove(NodeId id, std::string_view reason);
  Status put_to_partition(BackendPartition partition, std::string_view key, std::string_view value);
  Status write_backend_batch(std::vector<BackendWriteOp> ops);

  // ---- memory pressure ----
  Status check_pressure();
  Result<EvictionReport> evict_cold_nodes_inner(EvictionReason reason, bool insert_lock_held,
                                                double fraction);
  EngineStats stats() const;

  // ---- pending vector-index batch (caller holds the insert lock) ----
  Status try_push_pending_hnsw(PendingHnswOp op);
  Result<bool> drain_hnsw_batch_locked();

  // Refills the scalar index from partition "default". Not under the insert lock.
  Status rebuild_scalar_index();
  // Frees the statistics and the scalar index when nothing has read them since they were last
  // filled; the first reader fills them again from partition "default". A bulk load calls it:
  // kept current, they would hold every stored field value in memory for no reader. Gives up
  // (keeping them) while a write holds the gate. Not under the insert lock.
  void release_unread_side_stats() const;

  // ---- durability ----
  // Makes the backend, the vector-store tiers and the vector index durable, then stores the
  // checkpoint (the log records it covers) and empties the log, so the next open replays
  // nothing it covered.
  Status flush();
  // Syncs every log record written so far (those of defer_log_sync batches included).
  Status make_log_durable();
  // Writes "vector_index.bin" atomically and durably; nothing for an engine without a log.
  Status save_vector_index();
  // Saves `ix` at `path`, leaving to the vector-store tiers the floats they hold (read locks
  // on every tier meanwhile).
  Status persist_index_over_store(const index::IndexPort& ix,
                                  const std::filesystem::path& path) const;
  // Flushes, reopens the log shards and resets the checkpoint to 0.
  Status compact_wal();
  // Calls that may write or delete stored nodes (counted on entry, failed ones included).
  std::uint64_t record_writes() const { return record_writes_.load(std::memory_order_acquire); }
  // Run on entry of every such call made outside a TrackedWrites scope, before the write reaches
  // the log or the backend; its error refuses the write. Lets a layer that keeps data derived
  // from the nodes learn of writes it does not follow. Set before the engine is shared.
  void set_untracked_write_hook(std::function<Status()> hook) {
    untracked_write_hook_ = std::move(hook);
  }
  // While alive, the calling thread's node writes are followed by their caller: no hook runs.
  class TrackedWrites {
   public:
    TrackedWrites() { ++depth(); }
    ~TrackedWrites() { --depth(); }
    TrackedWrites(const TrackedWrites&) = delete;
    TrackedWrites& operator=(const TrackedWrites&) = delete;
    static bool active() { return depth() > 0; }

   private:
    static int& depth() {
      thread_local int d = 0;
      return d;
    }
  };
  // Whether the open found nothing to recover: the checkpoint covered every record of the log.
  bool opened_with_nothing_to_replay() const { return opened_with_nothing_to_replay_; }
  // Write position of tier L0: every node write moves it.
  std::uint64_t vstore_cursor() const;
  // Moves idle full-float index vectors to 8-bit codes and busy quantized ones back to floats.
  // Takes the insert lock per changed node.
  Result<QuantizationRunReport> run_quantization_maintenance();
  // Rewrites tier L0 in breadth-first graph order and moves the index offsets; returns the
  // number of indexed nodes placed.
  Result<std::uint64_t> compact_layout_bfs();
  // Builds a fresh index from tier L0, saves it (folder engines only) and swaps it in; searches
  // keep the index they loaded until they finish.
  Result<IndexRebuildReport> rebuild_vector_index();
  // Stores again every archived node of partition "tombstone_storage" with a "belonged_to" edge
  // to `summary_id`, live and hot; the archived copies stay.
  Result<std::vector<UnifiedNode>> recover_archived_nodes(NodeId summary_id);
  // Flushes when the node writes logged since the last flush reach ZURUVER_FLUSH_THRESHOLD and
  // the index's node count, and the insert lock is free. Called after a write released the
  // insert lock.
  void maybe_auto_flush();

  // ---- vector store ----
  Result<SegmentReadGuard> vstore_segment_reader(std::uint8_t segment, NodeId id) const;
  // The id's live record in the vector store, read through pread into `buf` (see
  // File::pread_record), following a rewrite or re-layout that moved it meanwhile; none when the
  // index or the store no longer holds it. `g` keeps the lock of the record's segment.
  Result<std::optional<RecordRead>> stored_record(const index::IndexPort& ix, NodeId id,
                                                  std::optional<SegmentReadGuard>& g,
                                                  RecordBuffer& buf) const;
  Result<SegmentWriteGuard> vstore0();
  std::size_t segment_count() const { return segments_.size(); }

  // ---- parts ----
  std::shared_ptr<index::IndexPort> index() const { return index_.load(); }
  // Installs a new index; searches holding the old one finish on it.
  void install_index(std::shared_ptr<index::IndexPort> ix) { index_.store(std::move(ix)); }
  const std::shared_ptr<StorageBackend>& backend() const { return backend_; }
  const Config& config() const { return config_; }
  bool read_only() const { return config_.read_only; }
  EdgeIndex& edge_index() { return *edge_index_; }
  // Fills the scalar index first when it is not yet (a failed fill is logged and retried by the
  // next call). Not under the insert lock. The caller's reference stays valid while a rebuild
  // replaces the index (it then reads the index as it was).
  std::shared_ptr<const ScalarIndex> scalar_index();
  CacheWarmer& cache_warmer() { return warmer_; }
  MemoryGovernor& memory_governor() { return *governor_; }
  index::QuantizationGovernor& quantization_governor() { return *quant_; }
  const std::string& data_dir() const { return data_dir_; }
  std::uint64_t txn_stamp() const { return txn_stamp_; }
  // Read the table under labels_mutex(); new labels come only through intern_label.
  const LabelIntern& labels() const { return labels_; }
  std::mutex& labels_mutex() { return labels_mu_; }
  // The id of `label`, added to the table when new. A new label is stored under kEdgeLabelsKey
  // and made durable (backend flush) before its id is returned, so every stored edge's id reads
  // back as its text after a reopen or a crash. A new label is refused read-only; takes
  // labels_mutex() itself.
  Result<std::uint32_t> intern_label(std::string_view label);
  // The statistics, filled first when the open left them for later, like scalar_index().
  CardinalityStats cardinality_snapshot() const;
  // One field's entry without copying the statistics: (distinct keys counted for the field,
  // nodes counted under `key`, 0 when that key is not counted); none when the field is not
  // counted.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> field_cardinality(
      const std::string& field, const std::string& key) const;
  std::size_t cache_entries() const;
  bool cache_contains(NodeId id) const;
  // The insert lock, for operations of other layers that must exclude node writes (and tests).
  InsertLock& insert_lock() { return insert_lock_; }
  // Takes the insert lock at `site`, or the Timeout error naming it.
  Status acquire_insert_lock(const char* site);
  // Log records replayed by the open.
  std::uint64_t replayed_records() const { return replayed_; }
  // Whether the open's replay found the backend without some write the log holds (a node it
  // lacks, holds differently or still holds after a logged delete).
  bool replay_restored_records() const { return !replay_restored_.empty(); }
  // The nodes it restored so (or dropped as lost with the log's unsynced tail).
  const std::unordered_set<NodeId, NodeIdHash>& replay_restored_ids() const {
    return replay_restored_;
  }
  // Whether the open read every stored node (no valid clean-close marker).
  bool open_scanned_records() const { return open_scanned_; }
  ShardedWal* wal() { return wal_.get(); }

 private:
  StorageEngine() = default;
  // Declared just before a write's insert-lock hold, so it runs after the lock is released:
  // counts the write and gives the automatic flush its chance.
  struct AutoFlushAfter {
    StorageEngine& e;
    std::uint64_t writes;
    ~AutoFlushAfter() {
      e.writes_since_flush_.fetch_add(writes, std::memory_order_relaxed);
      e.maybe_auto_flush();
    }
  };
  Status refuse_if_read_only() const;
  // Flush steps under the insert lock.
  Status flush_locked();
  // Syncs the log and lets tier L0 store its full cursor (see File::hold_saved_cursor). Under
  // the insert lock.
  Status make_log_durable_locked();
  // Around a node write's vector-store records (segment 0 held): before them, holds the stored
  // cursor while the log may keep the write unsynced; after them, releases it once every log
  // record is synced.
  void hold_cursor_before_write(File& f) const;
  Status release_cursor_if_synced(File& f) const;
  // What the last successful save of "vector_index.bin" (or the open that loaded it) left: the
  // index's stamp and the identity of the file. A save finding both unchanged has nothing to
  // write.
  struct SavedIndex {
    std::string path;
    std::uint64_t revision = 0;
    FileIdentity file;
    bool operator==(const SavedIndex&) const = default;
  };
  // The file at `path` as it is now, paired with `revision`; none when it cannot be read.
  static std::optional<SavedIndex> saved_index_state(const std::string& path,
                                                     std::uint64_t revision);
  // `d` Synced: the record (and every earlier one) is durable on return, as a write needs
  // before it overwrites or deletes a stored version.
  Status append_log(const WalRecord& record,
                    ShardedWal::Durability d = ShardedWal::Durability::ByMode);
  // Best-effort compensating record after a failed write.
  void append_compensation(NodeId id, const std::optional<UnifiedNode>& previous);
  Status apply_insert_locked(const UnifiedNode& node, const std::string& meta,
                             const std::optional<UnifiedNode>& previous);
  // Sets the tombstone bit of the record at `offset` (low 4 bits: segment). False when there is
  // no readable header there.
  Result<bool> tombstone_record(std::uint64_t offset);
  Result<bool> tombstone_record_locked(File& file, std::uint64_t record_offset);
  // Undoes the segment-0 record [offset, end) of a failed write: erased when it is still the
  // last record, else tombstoned.
  Status withdraw_record(std::uint64_t offset, std::uint64_t end);
  Result<std::optional<UnifiedNode>> get_inner(NodeId id, bool allow_prefetch);
  // Outer none: not cached; inner none: cached as deleted. Reads under the shared lock; access
  // statistics are sampled (count_cache_hits).
  std::optional<std::optional<UnifiedNode>> cache_lookup(NodeId id);
  // Hit counts only steer eviction: a thread counts one call in a few, by that many, so readers
  // of cached nodes rarely take the cache lock exclusively; when a writer holds it the count is
  // skipped this time.
  void count_cache_hits(std::span<const NodeId> ids);
  void cache_update_after_write(const UnifiedNode& node);
  Status consolidate_node(NodeId id, bool insert_lock_held);
  // Open helpers.
  // Takes out of `ids` (stored nodes the vector index lacks) those a live record in tier L0
  // accounts for, then, unless read-only, restores the rest from their last write in the log
  // and takes those out too. Returns how many it restored.
  Result<std::uint64_t> account_for_stored_nodes(std::unordered_set<NodeId, NodeIdHash>& ids);
  // `scans` receives what the read learned of each log file, for the writer's open;
  // `open_txn` the transaction left unfinished at the end of the log, if any.
  Status replay_log(std::uint64_t checkpoint, std::uint64_t& replayed,
                    std::vector<WalFileScan>& scans, std::optional<std::uint64_t>& open_txn);
  Status replay_write_node(NodeId index_id, const UnifiedNode& node);
  Status replay_delete(NodeId id);
  void warm_cache();
  // Reads the stored edge-label table; a folder without one starts with an empty table.
  Status load_labels();

  // Constant after open.
  std::shared_ptr<StorageBackend> backend_;
  Config config_;
  std::atomic<std::shared_ptr<index::IndexPort>> index_;
  std::mutex pending_mu_;
  std::vector<PendingHnswOp> pending_;  // guarded by pending_mu_
  mutable std::shared_mutex cache_mu_;
  std::unordered_map<NodeId, UnifiedNode, NodeIdHash> node_cache_;  // guarded by cache_mu_
  mutable std::shared_mutex stats_mu_;
  mutable CardinalityStats cardinality_;  // guarded by stats_mu_
  CacheWarmer warmer_;
  std::uint64_t txn_stamp_ = 1;
  std::string data_dir_;
  std::vector<std::unique_ptr<Segment>> segments_;
  std::unique_ptr<ShardedWal> wal_;
  std::unique_ptr<MemoryGovernor> governor_;
  std::shared_ptr<index::QuantizationGovernor> quant_ =
      std::make_shared<index::QuantizationGovernor>();
  std::unique_ptr<EdgeIndex> edge_index_;
  // Replaced under the gate and stats_mu_; readers take a reference under stats_mu_.
  mutable std::shared_ptr<ScalarIndex> scalar_index_;
  // Whether the statistics, and the scalar index, describe the stored nodes. A node write holds
  // the gate shared from before its statistics step until its backend write is done and leaves
  // alone what is not ready; a fill holds it exclusively, so it reads every such write, and so
  // does a release, so no write updates what it frees. Each is filled by its own first reader:
  // searches read only the statistics, and the scalar index holds a copy of every field of every
  // node.
  mutable std::atomic<bool> side_stats_ready_{false};
  mutable std::atomic<bool> scalar_ready_{false};
  // Whether a reader asked for either since they were last filled (then neither is released).
  mutable std::atomic<bool> side_stats_read_{false};
  mutable std::shared_mutex side_stats_gate_;
  struct SideStatsGate {
    std::shared_lock<std::shared_mutex> lock;
    bool ready = true;         // the statistics
    bool scalar_ready = true;  // the scalar index
  };
  SideStatsGate hold_side_stats_gate() const;
  // One pass over partition "default" filling the statistics and/or the scalar index. The
  // nodes are read one at a time, never all at once.
  Status scan_side_stats(bool with_stats, bool with_scalar) const;
  // Fill the statistics, or the scalar index, unless ready (under the gate).
  void ensure_side_stats() const;
  void ensure_scalar_index() const;
  // Takes (durably removes) the clean-close marker and says whether it proves the folder as that
  // close left it.
  Result<bool> take_clean_close_marker(bool index_as_saved);
  // Leaves the marker when the log is empty: the last flush covered every write.
  void leave_clean_close_marker();
  bool open_scanned_ = true;
  bool opened_ = false;  // the open completed
  UniqueFd lock_fd_;
  std::mutex labels_mu_;
  LabelIntern labels_;  // guarded by labels_mu_
  InsertLock insert_lock_;
  std::uint64_t memory_budget_ = 0;
  std::uint64_t replayed_ = 0;
  std::unordered_set<NodeId, NodeIdHash> replay_restored_;
  // Records of tier L0 the open's index rebuild skipped as damaged.
  std::uint64_t open_skipped_damaged_ = 0;
  bool opened_with_nothing_to_replay_ = false;
  std::mutex saved_index_mu_;
  std::optional<SavedIndex> saved_index_;  // guarded by saved_index_mu_
  std::uint64_t log_records_at_open_ = 0;
  std::atomic<std::uint64_t> record_writes_{0};
  // for_each_full_vector, at `places` when given (one per id).
  Status for_each_vector_in_groups(
      std::span<const NodeId> ids, std::span<const std::uint64_t> places,
      const std::function<void(NodeId, std::span<const float>)>& fn) const;
  static std::uint64_t next_payload_stamp();
  void payload_index_written() {
    payload_stamp_.store(next_payload_stamp(), std::memory_order_release);
  }
  std::atomic<std::uint64_t> payload_stamp_{next_payload_stamp()};
  std::function<Status()> untracked_write_hook_;  // constant once shared
  // Counts a record write and runs the hook when the write is untracked.
  Status count_record_write();
  Status run_untracked_write_hook();
  // Node writes and deletes since the last successful flush (automatic flush trigger).
  std::atomic<std::uint64_t> writes_since_flush_{0};
  // Index inserts batches left running on the pool (defer_index), oldest first. Every other
  // holder of the insert lock waits for them first, so only later batches' staging, logging and
  // inserts of other new ids overlap them.
  struct DeferredIndexWrites {
    struct Item {
      NodeId id;
      FilterBitset bitset;
      VectorRepresentations vector;
      std::uint64_t offset;
      std::uint64_t level;
    };
    std::shared_ptr<index::IndexPort> index;
    std::vector<Item> items;  // higher levels first
    std::unordered_set<NodeId, NodeIdHash> ids;  // of the items
    Status status;
    std::optional<PoolTask> task;  // declared last: joined before what it reads goes
  };
  std::mutex index_writes_mu_;  // held while waiting, so no waiter returns before the work ends
  std::vector<std::unique_ptr<DeferredIndexWrites>> index_writes_;  // guarded by index_writes_mu_
  std::optional<Error> index_writes_error_;            // guarded by index_writes_mu_
  // Deferred batches running at once; a batch beyond them waits for the oldest.
  static constexpr std::size_t kDeferredBatchesMax = 2;
  // Waits for the deferred inserts; their error stays for join_index_writes().
  void settle_index_writes();
  // Waits for the oldest deferred batch (index_writes_mu_ held, one batch at least).
  void settle_oldest_index_writes();
  // True when the index inserts of `nodes` may start beside the deferred ones: none of them
  // holds one of their ids. Waits for the oldest deferred batches beyond the bound first.
  bool defer_beside(const std::vector<UnifiedNode>& nodes);
};

}  // namespace zuruver::storage
