// Opening a database: lock file, schema, backend, vector index, vector-store tiers, rebuild of
// an empty index, log replay after the checkpoint, log writer, statistics and side indexes.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/codec.h"
#include "core/counters.h"
#include "core/hardware.h"
#include "core/le.h"
#include "core/log.h"
#include "storage/backend_registry.h"
#include "storage/engine/engine.h"
#include "storage/in_memory_backend.h"
#include "storage/internal/helpers.h"
#include "storage/parallel.h"
#include "storage/schema.h"
#include "storage/shred.h"

namespace zuruver::storage {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Status create_dirs(const std::string& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return std::unexpected(Error::io_errno(ec.value()));
  return {};
}

std::uint64_t shards_setting(const Config& c) {
  // 0 means one shard, for the writer and for recovery alike.
  return c.wal_shards == 0 ? 1 : c.wal_shards;
}

// Decodes the records of a log read and marks those of transactions rolled back or never
// committed, which are not applied. `open_txn`: the transaction still open at the end of the
// records (a batch whose later records a crash took).
Status decode_for_replay(ShardedWalReplay& wal, std::vector<WalRecord>& records,
                         std::vector<bool>& skip,
                         std::optional<std::uint64_t>* open_txn = nullptr) {
  records.reserve(wal.records.size());
  for (auto& tp : wal.records) records.push_back(ZR_TRY(decode_wal_record(tp.payload)));
  skip.assign(records.size(), false);
  bool in_txn = false;
  std::uint64_t txn = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& v = records[i].v;
    if (auto* b = std::get_if<WalRecord::TxBegin>(&v)) {
      if (in_txn) std::fill(skip.begin() + begin, skip.begin() + i, true);
      in_txn = true;
      txn = b->txn;
      begin = i;
    } else if (auto* cm = std::get_if<WalRecord::TxCommit>(&v)) {
      if (in_txn && txn == cm->txn) in_txn = false;
    } else if (auto* rb = std::get_if<WalRecord::TxRollback>(&v)) {
      if (in_txn && txn == rb->txn) {
        std::fill(skip.begin() + begin, skip.begin() + i + 1, true);
        in_txn = false;
      }
    }
  }
  if (in_txn) std::fill(skip.begin() + begin, skip.end(), true);
  if (open_txn) *open_txn = in_txn ? std::optional<std::uint64_t>(txn) : std::nullopt;
  return {};
}

}  // namespace

StorageEngine::~StorageEngine() {
  settle_index_writes();
  leave_clean_close_marker();
  // Release order of the parts: the backend first, the lock file after the files.
  backend_.reset();
  index_.store(nullptr);
  for (auto& seg : segments_) {
    if (auto st = seg->file->close_trimmed(); !st) {
      log().warn("could not trim vector-store file {}: {}", seg->file->path(),
                 st.error().to_string());
    }
  }
  segments_.clear();
  wal_.reset();
  lock_fd_.reset();
}

Result<std::shared_ptr<StorageEngine>> StorageEngine::open_with_config(
    const std::string& path, std::optional<Config> cfg,
    std::function<void(StorageBackend&)> beside_load) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<StorageEngine> e(new StorageEngine());
  e->config_ = cfg ? std::move(*cfg) : Config::from_env();
  const Config& c = e->config_;
  e->memory_budget_ = c.memory_limit ? *c.memory_limit : hardware_report().total_memory_bytes;
  ZR_TRY(prevent_path_traversal(path));

  std::uint64_t replay_ms = 0;
  std::uint64_t replayed = 0;
  if (c.backend == BackendKind::InMemory) {
    e->backend_ = std::make_shared<InMemoryBackend>();
    e->index_.store(std::shared_ptr<index::IndexPort>(index::port_impl::new_in_memory_port()));
    auto seg = std::make_unique<Segment>();
    seg->file = File::create_in_memory(kInMemorySegmentSize);
    e->segments_.push_back(std::move(seg));
  } else {
    const bool ro = c.read_only;
    // 5. Folder.
    if (ro) {
      if (!exists(path)) return std::unexpected(Error::not_found("database_path", path));
    } else {
      ZR_TRY(create_dirs(path));
    }
    // 6. Lock file.
    const std::string lock_path = (fs::path(path) / kLockFileName).string();
    auto fd = open_file(lock_path, ro ? O_RDONLY : (O_RDWR | O_CREAT), 0666);
    if (!fd) {
      if (ro) return std::unexpected(Error::not_found("lock_file", lock_path));
      return std::unexpected(fd.error());
    }
    const bool locked = ZR_TRY(lock_file(fd->get(), !ro, c.file_lock_timeout_ms));
    if (!locked) {
      return std::unexpected(Error::database_busy(
          ro ? fmt::format("Database at '{}' is locked exclusively by another process (writer). "
                           "Cannot acquire shared read-only lock within timeout.",
                           path)
             : fmt::format("Database at '{}' is locked by another process. Cannot acquire "
                           "exclusive writer lock within timeout.",
                           path)));
    }
    e->lock_fd_ = std::move(*fd);
    // 7, 8. Fault handler and schema.
    install_sigbus_handler();
    if (ro) {
      ZR_TRY(check_schema_compatibility(path));
    } else {
      ZR_TRY(load_or_create_schema(path));
      log().info("Storage schema: version={} flags=0", kSchemaVersion);
    }
    // 9. Backend on the database folder itself, opened by the pool beside steps 10 to 13 (the
    // vector store and its index do not use it), then the caller's reads beside the load; its
    // failure is reported before theirs.
    Result<std::shared_ptr<StorageBackend>> opened_backend =
        std::unexpected(Error::generic("backend not opened"));
    storage::PoolTask backend_task([&] {
      opened_backend = BackendRegistry::default_registry().create(c.backend, path, c);
      if (opened_backend && *opened_backend && beside_load) beside_load(**opened_backend);
    });
    bool index_as_saved = false;
    Status files = [&]() -> Status {
      // 10. Data folder.
      e->data_dir_ = (fs::path(path) / kDataDirName).string();
      if (ro) {
        if (!exists(e->data_dir_))
          return std::unexpected(Error::not_found("data_directory", e->data_dir_));
      } else {
        ZR_TRY(create_dirs(e->data_dir_));
      }
      // 11. Vector-store tiers.
      if (!ro) {
        const std::string legacy = (fs::path(e->data_dir_) / kLegacyVStoreName).string();
        const std::string l0 = (fs::path(e->data_dir_) / tier_file_name(0)).string();
        if (exists(legacy) && !exists(l0)) {
          if (::rename(legacy.c_str(), l0.c_str()) != 0)
            return std::unexpected(Error::last_os_error());
          zuruver::log::logger("zuruver::lsm")
              .info("Migrated legacy vector_store.tarnu → {}", tier_file_name(0));
        }
        // Side by side: a new folder's tiers each wait for the sync of their header.
        std::array<Result<std::unique_ptr<File>>, 4> tiers;
        parallel_for_index(tiers.size(), [&](std::size_t t) {
          tiers[t] = File::open_with_mode(
              (fs::path(e->data_dir_) / tier_file_name(static_cast<unsigned>(t))).string(),
              kVStoreTierInitialSize, false);
        });
        for (auto& tier : tiers) {
          auto seg = std::make_unique<Segment>();
          seg->file = ZR_TRY(std::move(tier));
          e->segments_.push_back(std::move(seg));
        }
      } else {
        for (unsigned t = 0; t < 4; ++t) {
          const std::string p = (fs::path(e->data_dir_) / tier_file_name(t)).string();
          if (!exists(p)) continue;
          auto seg = std::make_unique<Segment>();
          seg->file = ZR_TRY(File::open_with_mode(p, 0, true));
          e->segments_.push_back(std::move(seg));
        }
        if (e->segments_.empty()) {
          auto seg = std::make_unique<Segment>();
          seg->file = ZR_TRY(
              File::open_with_mode((fs::path(e->data_dir_) / kLegacyVStoreName).string(), 0, true));
          e->segments_.push_back(std::move(seg));
        }
      }
      // 12. Vector index.
      const fs::path index_path = fs::path(e->data_dir_) / kIndexFileName;
      const bool mapped =
          c.index_mmap_allowed && (c.index_mmap_forced || e->memory_budget_ < 17'179'869'184ull ||
                                   hardware_report().profile == HardwareProfile::LowResource);
      // The tiers are open: the file leaves the floats of its vectors to them.
      std::vector<const index::VectorStoreRef*> stores;
      for (auto& seg : e->segments_) stores.push_back(seg->file.get());
      std::shared_ptr<index::IndexPort> ix(
          index::port_impl::load_port_from_file(index_path, mapped, stores));
      // The index is what the last flush saved: neither fresh nor rebuilt below.
      index_as_saved = ix != nullptr;
      if (ix) {
        if (mapped)
          log().info("HNSW Resource Governance: MMap backend activated (cold-start) backend=mmap");
      } else if (mapped) {
        log().info("HNSW Resource Governance: MMap backend activated (fresh) backend=mmap");
        ix = index::port_impl::new_port(index::HnswConfig{},
                                        index::IndexBackend::mmap_at(index_path));
      } else {
        log().info("HNSW Performance Mode: InMemory backend backend=in-memory");
        ix = index::port_impl::new_in_memory_port();
      }
      // The loaded index is what the file holds: until it changes, a flush has nothing to write.
      if (ix) e->saved_index_ = saved_index_state(index_path.string(), ix->revision());
      // Set only when it differs, so an unchanged threshold does not count as a change.
      if (c.flat_threshold && *c.flat_threshold != 0 && ix->flat_threshold() != *c.flat_threshold)
        ix->set_flat_threshold(*c.flat_threshold);
      e->index_.store(ix);
      // An index file saved for another layout of tier L0 (a crash inside a re-layout) would send
      // reads to other nodes' records: start from an empty index and rebuild it from the store.
      // A load that found every node's record in the store has made this check already.
      if (ix->node_count() != 0 && !ix->checked_against_store()) {
        std::vector<std::unique_ptr<File>*> files;
        for (auto& seg : e->segments_) files.push_back(&seg->file);
        if (!index_matches_store(*ix, files)) {
          log().warn("Vector index does not match the vector store; rebuilding it from {}",
                     tier_file_name(0));
          ix = std::shared_ptr<index::IndexPort>(ix->fresh_box(index_path));
          if (c.flat_threshold && *c.flat_threshold != 0) ix->set_flat_threshold(*c.flat_threshold);
          e->index_.store(ix);
          index_as_saved = false;
        }
      }
      // 13. Fill an empty index from tier L0.
      if (ix->node_count() == 0) {
        index_as_saved = false;
        std::unique_lock lk(e->segments_[0]->mu);
        auto rep =
            ZR_TRY(rebuild_hnsw_from_vstore_with_segment(*ix, *e->segments_[0]->file, index_path));
        e->open_skipped_damaged_ = rep.skipped_damaged;
        metrics::core::LAST_ANN_REBUILD_MS.record(rep.duration_ms);
        metrics::core::LAST_ANN_REBUILD_SCANNED_NODES.record(rep.scanned_nodes);
        if (rep.scanned_nodes > 0) {
          log().info(
              "Index reconstructed from File scanned_nodes={} indexed_vectors={} "
              "skipped_tombstones={} duration_ms={}",
              rep.scanned_nodes, rep.indexed_vectors, rep.skipped_tombstones, rep.duration_ms);
        }
      }
      return {};
    }();
    backend_task.wait();
    e->backend_ = ZR_TRY(std::move(opened_backend));
    ZR_TRY(std::move(files));
    // 14. Checkpoint.
    auto cp = ZR_TRY(e->backend_->get(BackendPartition::InternalMetadata, kCheckpointKey));
    const Checkpoint stored = decode_checkpoint(cp);
    std::uint64_t checkpoint = stored.count;
    // 15, 16. Replay and log writer (writable only).
    if (!ro) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string log_path = (fs::path(e->data_dir_) / kLogFileName).string();
      if (stored.emptying) {
        // A flush stopped while emptying the log: every record left in it is covered.
        log().warn("Finishing the log emptying of an interrupted flush path={}", log_path);
        ZR_TRY(empty_sharded_wal_files(log_path, shards_setting(c)));
        ZR_TRY(e->backend_->put(BackendPartition::InternalMetadata, kCheckpointKey,
                                encode_checkpoint(0)));
        ZR_TRY(e->backend_->flush());
        checkpoint = 0;
      }
      std::vector<WalFileScan> scans;
      std::optional<std::uint64_t> open_txn;
      ZR_TRY(e->replay_log(checkpoint, replayed, scans, open_txn));
      replay_ms = metrics::elapsed_ms(t0);
      if (replayed > 0) {
        log().info(
            "WAL replay: recovered un-flushed mutations replayed={} duration_ms={} "
            "checkpoint_seq={}",
            replayed, replay_ms, checkpoint);
      }
      e->wal_ = ZR_TRY(ShardedWal::new_with_buffer(
          log_path, shards_setting(c),
          c.wal_group_commit ? WalSyncMode::GroupCommit : WalSyncMode::EveryAppend,
          c.wal_buffer_size.value_or(65'536),
          c.flush_threshold ? std::optional<std::uint64_t>(*c.flush_threshold) : std::nullopt,
          std::move(scans)));
      if (open_txn) {
        // A batch cut by the crash ends the log: its begin would claim every record appended
        // from here on, and a later replay would skip them. Close it first, durably.
        log().warn("WAL ends inside a batch cut by a crash; rolling it back txn={}", *open_txn);
        ZR_TRY(e->append_log(WalRecord{WalRecord::TxRollback{*open_txn}},
                             ShardedWal::Durability::Synced));
      }
      e->opened_with_nothing_to_replay_ = replayed == 0 && checkpoint == e->log_records_at_open_;
      e->open_scanned_ = !ZR_TRY(e->take_clean_close_marker(index_as_saved));
    }
  }

  // 17. Common tail.
  metrics::core::LAST_STARTUP_MS.record(metrics::elapsed_ms(started));
  metrics::core::LAST_WAL_REPLAY_MS.record(replay_ms);
  metrics::core::LAST_WAL_RECORDS_REPLAYED.record(replayed);
  e->replayed_ = replayed;
  auto ix = e->index();
  if (ix->node_count() >= 10'001 && ix->estimate_memory_bytes() > e->memory_budget_ / 2) {
    log().warn(
        "HNSW index exceeds 50% of memory budget hnsw_nodes={} estimated_mb={} "
        "effective_mb={}",
        ix->node_count(), ix->estimate_memory_bytes() >> 20, e->memory_budget_ >> 20);
  }
  // A key-value store that lost every node (its files gone or replaced) while the vector index
  // still holds them: since a flush empties the log, nothing can restore their fields, and
  // opening would show an empty database without a word.
  if (c.backend != BackendKind::InMemory && ix->node_count() > 0) {
    auto keys = ZR_TRY(e->backend_->scan_prefix_iter(BackendPartition::Default, ""));
    auto first = keys->next();
    if (first && !*first) return std::unexpected(std::move(*first).error());
    if (!first) {
      return std::unexpected(Error::io(IoError::custom(
          IoErrorKind::InvalidData,
          fmt::format("Corrupt database at '{}': the key-value store holds none of the {} nodes "
                      "the vector index holds; restore the folder from a backup",
                      path, ix->node_count()))));
    }
  }
  ZR_TRY(e->load_labels());
  e->governor_ = std::make_unique<MemoryGovernor>(e->memory_budget_);
  e->edge_index_ = std::make_unique<EdgeIndex>();
  e->scalar_index_ = std::make_shared<ScalarIndex>();
  // The statistics and the scalar index wait for their first reader (ensure_side_stats).
  // After a clean close the folder is as that close left it: no stored node can lack its
  // vector-index entry.
  if (!e->open_scanned_) {
    e->warm_cache();
    e->opened_ = true;
    return e;
  }
  // Otherwise a pass over the keys of the "default" partition finds nodes the backend holds
  // that the vector index does not: a vector-store file that lost records (deleted, truncated,
  // torn) must not make them vanish without a word.
  std::unordered_set<NodeId, NodeIdHash> unaccounted;
  {
    // Views into the backend's blocks: the pass copies no record, it only looks at keys, and
    // asks the index about them a chunk at a time (one lookup per key would miss the cache on
    // each). The rare node the index lacks is read again to see whether it decodes.
    constexpr std::size_t kChunk = 4096;
    std::vector<NodeId> ids;
    std::vector<std::optional<std::uint64_t>> offsets(kChunk);
    ids.reserve(kChunk);
    auto settle = [&]() -> Status {
      ix->storage_offsets_of(ids, std::span(offsets).first(ids.size()));
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (offsets[i]) continue;
        auto held = ZR_TRY(e->backend_->get(BackendPartition::Default, node_key(ids[i])));
        // An entry that does not decode is no node (as the statistics see it).
        if (held && deserialize_node_payload(*held)) unaccounted.insert(ids[i]);
      }
      ids.clear();
      return {};
    };
    auto it = ZR_TRY(e->backend_->scan_prefix_iter(BackendPartition::Default, ""));
    while (auto kv = it->next_view()) {
      if (!*kv) return std::unexpected(std::move(*kv).error());
      if (const auto id = node_id_from_key((*kv)->key)) ids.push_back(*id);
      if (ids.size() == kChunk) ZR_TRY(settle());
    }
    ZR_TRY(settle());
  }
  if (!unaccounted.empty() && c.backend != BackendKind::InMemory) {
    ZR_TRY(e->account_for_stored_nodes(unaccounted));
    if (!unaccounted.empty()) {
      return std::unexpected(vstore_corrupt(
          e->segments_[0]->file->path(), unaccounted.size(),
          fmt::format("node {} among them; {}", node_id_to_string(*unaccounted.begin()),
                      c.read_only ? "a read-only open cannot restore them"
                                  : "the log does not hold them either")));
    }
  }
  e->warm_cache();
  // Only an open that succeeded may leave a marker at its close: a refused one must be refused
  // again.
  e->opened_ = true;
  return e;
}

// ---- statistics and scalar index ---------------------------------------------------------

Status StorageEngine::scan_side_stats(bool with_stats, bool with_scalar) const {
  CardinalityRecount recount;
  std::shared_ptr<ScalarIndex> scalar;
  if (with_scalar) scalar = std::make_shared<ScalarIndex>();
  auto all = ZR_TRY(backend_->scan_prefix_iter(BackendPartition::Default, ""));
  while (auto item = all->next()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto& [k, v] = **item;
    auto meta = deserialize_node_payload(v);
    if (!meta) continue;
    const auto id = node_id_from_key(k);
    for (const auto& [name, value] : meta->fields) {
      if (with_stats) recount.add(name, value);
      if (id && scalar) scalar->insert(name, value, *id);
    }
  }
  CardinalityStats stats = recount.finish();
  std::unique_lock lk(stats_mu_);
  if (with_stats) cardinality_ = std::move(stats);
  if (scalar) scalar_index_ = std::move(scalar);
  return {};
}

StorageEngine::SideStatsGate StorageEngine::hold_side_stats_gate() const {
  std::shared_lock lk(side_stats_gate_);
  const bool ready = side_stats_ready_.load(std::memory_order_acquire);
  const bool scalar_ready = scalar_ready_.load(std::memory_order_acquire);
  return {std::move(lk), ready, scalar_ready};
}

void StorageEngine::ensure_side_stats() const {
  // Marked before ready is read, and a release clears ready before it reads the mark: either
  // this reader sees them released and fills them again, or the release sees the reader and
  // keeps them.
  if (!side_stats_read_.load(std::memory_order_seq_cst)) side_stats_read_.store(true);
  if (side_stats_ready_.load(std::memory_order_seq_cst)) return;
  std::unique_lock g(side_stats_gate_);
  if (side_stats_ready_.load(std::memory_order_acquire)) return;
  const auto t0 = std::chrono::steady_clock::now();
  if (auto st = scan_side_stats(true, false); !st) {
    log().error("could not fill the statistics: {}", st.error().to_string());
    return;
  }
  side_stats_ready_.store(true, std::memory_order_release);
  log().info("Statistics filled duration_ms={}", metrics::elapsed_ms(t0));
}

void StorageEngine::ensure_scalar_index() const {
  // Marked before ready is read, as in ensure_side_stats: a release never frees what this
  // reader is about to use.
  if (!side_stats_read_.load(std::memory_order_seq_cst)) side_stats_read_.store(true);
  if (scalar_ready_.load(std::memory_order_seq_cst)) return;
  std::unique_lock g(side_stats_gate_);
  if (scalar_ready_.load(std::memory_order_acquire)) return;
  const auto t0 = std::chrono::steady_clock::now();
  // Statistics the writers keep current are left as they are.
  const bool stats = !side_stats_ready_.load(std::memory_order_acquire);
  if (auto st = scan_side_stats(stats, true); !st) {
    log().error("could not fill the statistics and the scalar index: {}", st.error().to_string());
    return;
  }
  side_stats_ready_.store(true, std::memory_order_release);
  scalar_ready_.store(true, std::memory_order_release);
  log().info("Statistics and scalar index filled duration_ms={}", metrics::elapsed_ms(t0));
}

void StorageEngine::release_unread_side_stats() const {
  if (side_stats_read_.load() || (!side_stats_ready_.load() && !scalar_ready_.load())) return;
  // Not waiting: writes hold the gate for a whole batch, and a release is only a saving.
  std::unique_lock g(side_stats_gate_, std::try_to_lock);
  if (!g.owns_lock()) return;
  const bool stats_were = side_stats_ready_.exchange(false);
  const bool scalar_was = scalar_ready_.exchange(false);
  if (side_stats_read_.load()) {
    side_stats_ready_.store(stats_were);
    scalar_ready_.store(scalar_was);
    return;
  }
  CardinalityStats stats;
  auto scalar = std::make_shared<ScalarIndex>();
  {
    std::unique_lock lk(stats_mu_);
    std::swap(stats, cardinality_);
    std::swap(scalar, scalar_index_);
  }
  g.unlock();  // writes go on while the old contents are freed
  log().info("Statistics and scalar index released until their first reader");
}

std::shared_ptr<const ScalarIndex> StorageEngine::scalar_index() {
  ensure_scalar_index();
  std::shared_lock lk(stats_mu_);
  return scalar_index_;
}

Status StorageEngine::rebuild_scalar_index() {
  side_stats_read_.store(true);  // asked for: kept from now on
  std::unique_lock g(side_stats_gate_);
  ZR_TRY(scan_side_stats(true, true));
  side_stats_ready_.store(true, std::memory_order_release);
  scalar_ready_.store(true, std::memory_order_release);
  return {};
}

// ---- clean close ------------------------------------------------------------------------
//
// The marker holds a version byte (1), then as little-endian u64: the write position of tier L0
// and the vector index's node count. The open takes it only when nothing was replayed, the index
// is the saved one and tier L0 lost and skipped nothing; either count differing means something
// wrote after the close.

namespace {
constexpr char kCleanCloseVersion = 1;
constexpr std::size_t kCleanCloseBytes = 17;
}  // namespace

Result<bool> StorageEngine::take_clean_close_marker(bool index_as_saved) {
  auto marker = ZR_TRY(backend_->get(BackendPartition::InternalMetadata, kEngineCleanCloseKey));
  if (!marker) return false;
  // Gone before this session writes anything: a crash from here on must find no marker.
  ZR_TRY(backend_->remove(BackendPartition::InternalMetadata, kEngineCleanCloseKey));
  ZR_TRY(backend_->flush());
  const std::string_view m = *marker;
  if (m.size() != kCleanCloseBytes || m[0] != kCleanCloseVersion) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(m.data());
  return index_as_saved && opened_with_nothing_to_replay_ && open_skipped_damaged_ == 0 &&
         !segments_[0]->file->lost_records_at_open() && le::get_u64(p + 1) == vstore_cursor() &&
         le::get_u64(p + 9) == index()->node_count();
}

void StorageEngine::leave_clean_close_marker() {
  if (!opened_ || config_.read_only || !wal_ || !backend_ || segments_.empty()) return;
  if (wal_->total_records() != 0 || wal_->unsynced_records() != 0) return;
  {
    // The index file must hold this very index (a rebuild at open is saved only by a flush).
    const auto path = (std::filesystem::path(data_dir_) / kIndexFileName).string();
    std::lock_guard g(saved_index_mu_);
    if (!saved_index_ || saved_index_ != saved_index_state(path, index()->revision())) return;
  }
  std::string marker(kCleanCloseBytes, '\0');
  marker[0] = kCleanCloseVersion;
  auto* p = reinterpret_cast<std::uint8_t*>(marker.data());
  le::put_u64(p + 1, vstore_cursor());
  le::put_u64(p + 9, index()->node_count());
  Status st = backend_->put(BackendPartition::InternalMetadata, kEngineCleanCloseKey, marker);
  if (st) st = backend_->flush();
  if (!st) log().warn("could not leave the clean-close marker: {}", st.error().to_string());
}

void StorageEngine::warm_cache() {
  auto ix = index();
  auto ep = ix->entry_point();
  if (!ep) return;
  std::vector<NodeId> ids{*ep};
  if (ix->max_layer() > 0) {
    for (NodeId n : ix->layer_neighbors(*ep, ix->max_layer()))
      if (std::find(ids.begin(), ids.end(), n) == ids.end()) ids.push_back(n);
  }
  for (NodeId id : ids) (void)get(id);
}

Result<std::uint64_t> StorageEngine::account_for_stored_nodes(
    std::unordered_set<NodeId, NodeIdHash>& ids) {
  {
    // A live record in tier L0 accounts for a node (a batch stored without indexing, a write
    // whose index change was not saved): a rebuild indexes it, as before.
    Segment& s0 = *segments_[0];
    std::shared_lock lk(s0.mu);
    for (NodeId id : vstore_live_ids(*s0.file, ids, index()->distance_metric())) ids.erase(id);
  }
  if (ids.empty() || config_.read_only) return 0;
  log().warn("{} stored node(s) have no record in {}; restoring them from the log", ids.size(),
             segments_[0]->file->path());
  opened_with_nothing_to_replay_ = false;
  auto ix = index();
  // The log, read from its first record: a node's last write there is its current state.
  const std::string log_path = (fs::path(data_dir_) / kLogFileName).string();
  auto wal = ZR_TRY(read_sharded_wal_for_replay(log_path, shards_setting(config_), 0));
  if (!wal.present) return 0;
  std::vector<WalRecord> records;
  std::vector<bool> skip;
  ZR_TRY(decode_for_replay(wal, records, skip));
  std::unordered_map<NodeId, std::optional<std::size_t>, NodeIdHash> last;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (skip[i]) continue;
    const auto& v = records[i].v;
    if (auto* ins = std::get_if<WalRecord::Insert>(&v); ins && ids.contains(ins->node.id)) {
      last.insert_or_assign(ins->node.id, i);
    } else if (auto* iw = std::get_if<WalRecord::InsertWithId>(&v); iw && ids.contains(iw->id)) {
      last.insert_or_assign(iw->id, i);
    } else if (auto* d = std::get_if<WalRecord::Delete>(&v); d && ids.contains(d->id)) {
      last.insert_or_assign(d->id, std::nullopt);
    }
  }
  std::uint64_t restored = 0;
  for (const auto& [id, at] : last) {
    if (!at) continue;
    const auto& v = records[*at].v;
    if (auto* ins = std::get_if<WalRecord::Insert>(&v)) {
      ZR_TRY(replay_write_node(id, ins->node));
    } else if (auto* iw = std::get_if<WalRecord::InsertWithId>(&v)) {
      ZR_TRY(replay_write_node(id, iw->node));
    }
    if (ix->contains_node(id)) ++restored;
  }
  if (restored > 0) log().warn("Restored nodes from the log restored={}", restored);
  std::erase_if(ids, [&](NodeId id) { return ix->contains_node(id); });
  // With tier L0 whole (not lost, not cut short, no damaged record skipped), every durable
  // node has a record there or a write in the log. A node with neither was written after the
  // last log sync and lost with the log's unsynced tail; its backend entry is a leftover of
  // that write, dropped like the rest of the tail. The derived indexes are then rechecked.
  if (!ids.empty() && !segments_[0]->file->lost_records_at_open() && open_skipped_damaged_ == 0) {
    log().warn("{} stored node(s) were written after the last log sync and lost with it; "
               "dropping what the backend kept of them", ids.size());
    for (NodeId id : ids) {
      ZR_TRY(backend_->remove(BackendPartition::Default, node_key(id)));
      (void)ShreddedRowStore::remove(id, *backend_);
      replay_restored_.insert(id);
    }
    restored += ids.size();
    ids.clear();
  }
  return restored;
}

// ---- replay -----------------------------------------------------------------------------------

Status StorageEngine::replay_log(std::uint64_t checkpoint, std::uint64_t& replayed,
                                 std::vector<WalFileScan>& scans,
                                 std::optional<std::uint64_t>& open_txn) {
  const std::string log_path = (fs::path(data_dir_) / kLogFileName).string();
  auto wal = ZR_TRY(read_sharded_wal_for_replay(log_path, shards_setting(config_), checkpoint));
  if (!wal.present) return {};
  scans = std::move(wal.scans);
  for (std::uint64_t n : wal.counts) log_records_at_open_ += n;
  std::vector<WalRecord> records;
  std::vector<bool> skip;
  ZR_TRY(decode_for_replay(wal, records, skip, &open_txn));

  // Whether the backend lost writes the log holds: the last logged state of each node is
  // compared with what the backend has before replay. Partitions the log does not restore
  // (derived indexes) may then be behind the records.
  {
    std::unordered_map<NodeId, std::size_t, NodeIdHash> last;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (skip[i]) continue;
      const auto& v = records[i].v;
      if (auto* ins = std::get_if<WalRecord::Insert>(&v)) {
        last[ins->node.id] = i;
      } else if (auto* iw = std::get_if<WalRecord::InsertWithId>(&v)) {
        last[iw->node.id] = i;
      } else if (auto* d = std::get_if<WalRecord::Delete>(&v)) {
        last[d->id] = i;
      }
    }
    for (const auto& [id, i] : last) {
      auto held = ZR_TRY(backend_->get(BackendPartition::Default, node_key(id)));
      const UnifiedNode* node = nullptr;
      if (auto* ins = std::get_if<WalRecord::Insert>(&records[i].v)) node = &ins->node;
      if (auto* iw = std::get_if<WalRecord::InsertWithId>(&records[i].v)) node = &iw->node;
      bool differs = false;
      if (!node || !held) {
        differs = node != nullptr || held.has_value();
      } else {
        auto meta = deserialize_node_payload(*held);
        differs = !meta ||
                  encode_node_metadata(NodeMetadata{meta->fields, meta->edges, 0, std::nullopt}) !=
                      encode_node_metadata(NodeMetadata{node->fields, node->edges, 0, std::nullopt});
      }
      if (differs) replay_restored_.insert(id);
    }
  }

  for (std::size_t i = 0; i < records.size(); ++i) {
    if (skip[i]) continue;
    auto& v = records[i].v;
    if (std::holds_alternative<WalRecord::Insert>(v) ||
        std::holds_alternative<WalRecord::InsertWithId>(v) ||
        std::holds_alternative<WalRecord::Delete>(v)) {
      ++replayed;
    }
    if (auto* ins = std::get_if<WalRecord::Insert>(&v)) {
      ZR_TRY(replay_write_node(ins->node.id, ins->node));
    } else if (auto* iw = std::get_if<WalRecord::InsertWithId>(&v)) {
      ZR_TRY(replay_write_node(iw->id, iw->node));
    } else if (auto* d = std::get_if<WalRecord::Delete>(&v)) {
      ZR_TRY(replay_delete(d->id));
    }
  }
  return {};
}

Status StorageEngine::replay_write_node(NodeId index_id, const UnifiedNode& node) {
  auto ix = index();
  // A record the index would refuse (logged by an older version before its checks) is skipped:
  // the write was reported as failed, and it must not stop the database from opening.
  UnifiedNode as_indexed = node;
  as_indexed.id = index_id;
  if (auto st = validate_node_for_write(as_indexed, ix->distance_metric(), nullptr); !st) {
    log().warn("WAL replay skips the write of node {}: {}", node_id_to_string(index_id),
               st.error().to_string());
    return {};
  }
  const auto prior = ix->storage_offset_of(index_id);
  Segment& s0 = *segments_[0];
  std::unique_lock lk(s0.mu);
  const std::uint64_t offset = ZR_TRY(write_node_to_vstore(*s0.file, node));
  const std::uint64_t end = s0.file->cursor();
  if (auto st = ix->add_node(index_id, node.bitset, node.vector, index::store_record_of(offset));
      !st) {
    log().warn("WAL replay skips the write of node {}: {}", node_id_to_string(index_id),
               st.error().to_string());
    if (s0.file->cursor() == end) {
      ZR_TRY(s0.file->write_header(offset, DiskNodeHeader{}));
      s0.file->set_cursor(offset);
      ZR_TRY(s0.file->save_cursor());
    }
    return {};
  }
  NodeMetadata meta{node.fields, node.edges, 0, std::nullopt};
  ZR_TRY(backend_->put(BackendPartition::Default, node_key(node.id), encode_node_metadata(meta)));
  if (prior && *prior != offset) {
    if (index::store_file_of(*prior) == 0) {
      ZR_TRY(tombstone_record_locked(*s0.file, index::store_record_of(*prior)));
    } else {
      lk.unlock();
      ZR_TRY(tombstone_record(*prior));
    }
  }
  return {};
}

Status StorageEngine::replay_delete(NodeId id) {
  auto ix = index();
  if (auto offset = ix->storage_offset_of(id);
      offset && index::store_file_of(*offset) < segments_.size()) {
    ZR_TRY(tombstone_record(*offset));
  }
  ix->remove_node(id);
  if (ix->entry_point() == id) {
    ix->set_entry_point(ix->find_new_entry_point().value_or(index::kNoEntryPoint));
  }
  (void)backend_->remove(BackendPartition::Default, node_key(id));
  return {};
}

}  // namespace zuruver::storage
