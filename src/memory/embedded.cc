#include "memory/embedded.h"

#include "core/le.h"
#include "core/log.h"
#include "core/prefetch.h"
#include "memory/doc_table.h"
#include "memory/internal/helpers.h"
#include "memory/text_lists.h"

namespace zuruver::memory {
namespace {

// Derived-index reads go to the engine's backend, writes through the engine (which refuses
// them when read-only).
class EngineIndexStore final : public IndexStore {
 public:
  EngineIndexStore(std::shared_ptr<storage::StorageEngine> engine, TextStatsCache& cache,
                   std::mutex& replace_mu)
      : engine_(std::move(engine)), cache_(cache), replace_mu_(replace_mu) {}

  Result<std::optional<Bytes>> get(BackendPartition p, std::string_view key) override {
    return engine_->backend()->get(p, key);
  }
  Result<bool> visit(BackendPartition p, std::string_view key,
                     const std::function<void(std::string_view)>& fn) override {
    return visit_backend(*engine_->backend(), p, key, fn);
  }
  Result<std::vector<KvPair>> scan_prefix(BackendPartition p, std::string_view prefix) override {
    return engine_->backend()->scan_prefix(p, prefix);
  }
  Status put_to_partition(BackendPartition p, std::string_view key,
                          std::string_view value) override {
    return put_following_text_cache(
        cache_, p, key, value, [&] { return engine_->put_to_partition(p, key, value); },
        [&](std::vector<BackendWriteOp> o) { return engine_->write_backend_batch(std::move(o)); });
  }
  // The document cache follows every batch, whatever wrote it.
  Status write_backend_batch(std::vector<BackendWriteOp> ops) override {
    return batch_following_text_cache(cache_, std::move(ops), [&](std::vector<BackendWriteOp> o) {
      return engine_->write_backend_batch(std::move(o));
    });
  }
  TextStatsCache& text_stats_cache() override { return cache_; }
  std::mutex& replacement_mutex() override { return replace_mu_; }

 private:
  std::shared_ptr<storage::StorageEngine> engine_;
  TextStatsCache& cache_;
  std::mutex& replace_mu_;
};

// The engine's flush also saves the vector index and the checkpoint, so the next open replays
// only what came after it.
Status flush_engine(storage::StorageEngine& engine) { return engine.flush(); }

}  // namespace

Result<Embedded> Embedded::open_with_config(Config config) {
  builder_log().info("open_with_config");
  store_process_prefetch_mode(config.prefetch);
  auto derived = std::make_shared<DerivedShared>();
  // The namespaces' document-length tables are read while the vector index loads: the first
  // lexical search over a large namespace would otherwise read them itself. A failure there
  // only leaves them to that search.
  auto engine = storage::StorageEngine::open_with_config(
      config.storage_path, config, [&cache = derived->cache](storage::StorageBackend& backend) {
        if (auto st = load_doc_tables(backend, cache); !st)
          builder_log().warn(
              fmt::format("could not read the document-length tables: {}", st.error().to_string()));
      });
  if (!engine) {
    builder_log().error(
        log::with_field("open_with_config failed", "error", engine.error().to_string()));
    return std::unexpected(std::move(engine).error());
  }
  Embedded db;
  db.config_ = std::move(config);
  db.slot_ = std::make_shared<Slot>();
  db.slot_->engine = std::move(*engine);
  db.audit_ = open_audit_logger(db.config_);
  db.supersede_lock_ = std::make_shared<std::mutex>();
  db.derived_ = std::move(derived);
  db.key_locks_ = std::make_shared<KeyLocks>();
  if (!db.config_.read_only) {
    Status st = db.open_writable();
    if (!st) {
      builder_log().error(
          log::with_field("open_with_config failed", "error", st.error().to_string()));
      return std::unexpected(std::move(st).error());
    }
  } else {
    (void)db.settle_counts_at_open(false);  // a failure leaves count() walking the records
  }
  return db;
}

Status Embedded::open_writable() {
  auto& engine = *slot_->engine;
  if (config_.backend != BackendKind::InMemory) {
    // Writes this layer does not follow end the vouch before they reach the engine.
    engine.set_untracked_write_hook(
        [d = derived_, backend = engine.backend()] { return drop_vouch(*d, *backend); });
  }
  auto store = index_store(slot_->engine);
  Vouch vouch = ZR_TRY(take_vouch(engine));
  if (vouch == Vouch::Kept && !ZR_TRY(settle_pending_at_open(engine, *store))) {
    ZR_TRY(drop_vouch(*derived_, *engine.backend()));
    ZR_TRY(engine.backend()->flush());
    vouch = Vouch::None;
  }
  if (vouch == Vouch::None) {
    derived_->checked_at_open = true;
    ZR_TRY(ensure_indexes_current());
  }
  ZR_TRY(settle_counts_at_open(vouch == Vouch::None));
  if (vouch != Vouch::Kept) ZR_TRY(write_vouch(engine));
  return {};
}

Result<std::shared_ptr<storage::StorageEngine>> Embedded::engine_handle() const {
  std::shared_lock lock(slot_->mu);
  if (!slot_->engine) return std::unexpected(Error::not_initialized());
  return slot_->engine;
}

void Embedded::build_lists_after_bulk_load(
    const std::shared_ptr<storage::StorageEngine>& engine) const {
  if (derived_->batch_records_since_lists.load() < kListsAfterBatchRecords) return;
  derived_->batch_records_since_lists.store(0);
  // Derived data: a failure leaves the searches to the postings.
  auto store = index_store(engine);
  auto built = build_text_lists(*engine->backend(), *store);
  if (!built) {
    admin_log().warn(
        log::with_field("stored lists not built", "error", built.error().to_string()));
  }
}

Status Embedded::flush() const {
  admin_log().info("flush");
  auto run = [&]() -> Status {
    ZR_TRY(check_writable());
    auto engine = ZR_TRY(engine_handle());
    build_lists_after_bulk_load(engine);
    return flush_engine(*engine);
  };
  Status st = run();
  if (!st) admin_log().error(log::with_field("flush failed", "error", st.error().to_string()));
  return st;
}

Status Embedded::close() const {
  builder_log().info("close");
  std::shared_ptr<storage::StorageEngine> taken;
  if (!config_.read_only) {
    // Out of the slot first: no operation can take the engine from here on, so a sole owner
    // after the flush proves that nothing writes behind the marker.
    std::unique_lock lock(slot_->mu);
    taken = std::move(slot_->engine);
    slot_->engine.reset();
  }
  if (taken) {
    if (auto st = close_engine(taken); !st) {
      admin_log().error(log::with_field("flush failed", "error", st.error().to_string()));
      builder_log().warn(fmt::format("flush failed: {}", st.error().to_string()));
    }
  } else if (auto st = flush(); !st) {
    builder_log().warn(fmt::format("flush failed: {}", st.error().to_string()));
  }
  {
    std::unique_lock lock(slot_->mu);
    if (!taken) taken = std::move(slot_->engine);
    slot_->engine.reset();
  }
  // Released outside the slot lock: the engine closes here unless operations still hold it.
  taken.reset();
  return {};
}

// ---- the vouch -------------------------------------------------------------------------------
//
// The check at open reads every record. The vouch lets it be skipped: a record in
// "internal_metadata" saying that the derived indexes (entries, statistics, state records,
// namespace counts) match the records, but for the writes of the pending markers, until the
// earliest expiry among the records (an expiry changes the counts). It is stored once an open
// has checked (or settled) them and stays through the session and its end, crash or close:
// every record write either keeps the derived entries in step under a pending marker that names
// its records, or removes the vouch before it reaches the engine (the engine's hook for writes
// this layer does not follow, and rebuilds, purges, failed derived batches, writes replacing an
// expired record). The backend's journal keeps its writes in order, so a crash never keeps a
// write without the removal or marker before it; a record the log restored (the backend lost
// its write) must be named by a marker the backend kept. An open that cannot use the vouch
// (expired, a restored record no marker names, a marker it cannot settle) removes it durably
// before writing anything.
//
// Format: version 2, then the bound as a little-endian u64. Version 1 (17 bytes: version, tier
// L0 write position, bound) was left by a clean close of older versions and is honoured once.

namespace {

constexpr std::string_view kCleanCloseKey = kVouchKey;
constexpr char kCleanCloseVersion = 1;
constexpr std::size_t kCleanCloseBytes = 17;
constexpr char kVouchVersion = 2;
constexpr std::size_t kVouchBytes = 9;

u64 marker_field(std::string_view m, std::size_t at) {
  return le::get_u64(reinterpret_cast<const std::uint8_t*>(m.data() + at));
}

}  // namespace

Bytes vouch_value(u64 bound) {
  Bytes v(kVouchBytes, '\0');
  v[0] = kVouchVersion;
  le::put_u64(reinterpret_cast<std::uint8_t*>(v.data()) + 1, bound);
  return v;
}

void Embedded::note_expiry(std::optional<u64> expires_at_ms) const {
  if (!expires_at_ms || *expires_at_ms == 0) return;
  u64 cur = derived_->expiry_bound.load();
  while (*expires_at_ms < cur &&
         !derived_->expiry_bound.compare_exchange_weak(cur, *expires_at_ms)) {
  }
}

Result<Embedded::Vouch> Embedded::take_vouch(storage::StorageEngine& engine) const {
  if (config_.backend == BackendKind::InMemory) return Vouch::None;
  auto& backend = *engine.backend();
  auto marker = ZR_TRY(backend.get(BackendPartition::InternalMetadata, kCleanCloseKey));
  if (!marker) return Vouch::None;
  const std::string_view m = *marker;
  if (m.size() == kVouchBytes && m[0] == kVouchVersion) {
    const u64 bound = marker_field(m, 1);
    // Records the log restored are checked against the pending markers (all must be named).
    if (now_ms() < bound) {
      derived_->expiry_bound.store(bound);
      std::lock_guard g(derived_->vouch_mu);
      derived_->vouched = true;
      derived_->vouch_bound = bound;
      return Vouch::Kept;
    }
  }
  // Gone before this session writes anything: a crash from here on must find no vouch.
  ZR_TRY(backend.remove(BackendPartition::InternalMetadata, kCleanCloseKey));
  ZR_TRY(backend.flush());
  if (m.size() != kCleanCloseBytes || m[0] != kCleanCloseVersion) return Vouch::None;
  if (!engine.opened_with_nothing_to_replay() || marker_field(m, 1) != engine.vstore_cursor()) {
    return Vouch::None;
  }
  const u64 bound = marker_field(m, 9);
  if (now_ms() >= bound) return Vouch::None;
  derived_->expiry_bound.store(bound);
  return Vouch::CleanClose;
}

Status Embedded::write_vouch(storage::StorageEngine& engine) const {
  if (config_.backend == BackendKind::InMemory) return {};
  std::lock_guard g(derived_->vouch_mu);
  const u64 bound = derived_->expiry_bound.load();
  // After the check's batches in the journal: a crash keeps the vouch only with them.
  ZR_TRY(engine.put_to_partition(BackendPartition::InternalMetadata, kCleanCloseKey,
                                 vouch_value(bound)));
  derived_->vouched = true;
  derived_->vouch_bound = bound;
  return {};
}

Status Embedded::drop_vouch(DerivedShared& d, storage::StorageBackend& backend) {
  std::lock_guard g(d.vouch_mu);
  if (!d.vouched) return {};
  // Before the write that breaks it, in journal order; nothing needs it synced sooner.
  ZR_TRY(backend.remove(BackendPartition::InternalMetadata, kCleanCloseKey));
  d.vouched = false;
  return {};
}

Status Embedded::unvouch() const {
  auto engine = ZR_TRY(engine_handle());
  return drop_vouch(*derived_, *engine->backend());
}

Status Embedded::close_engine(std::shared_ptr<storage::StorageEngine>& engine) const {
  ZR_TRY(check_writable());
  return engine->flush();
}

Capabilities Embedded::capabilities() const {
  Capabilities c;
  c.read_only = config_.read_only;
  return c;
}

Result<std::vector<NodeRecord>> Embedded::recover_archived_nodes(NodeId summary_id) const {
  admin_log().info(
      fmt::format("recover_archived_nodes summary_id={}", node_id_to_string(summary_id)));
  auto run = [&]() -> Result<std::vector<NodeRecord>> {
    auto engine = ZR_TRY(engine_handle());
    auto nodes = ZR_TRY(engine->recover_archived_nodes(summary_id));
    std::vector<NodeRecord> out;
    out.reserve(nodes.size());
    for (const UnifiedNode& n : nodes) {
      std::lock_guard g(engine->labels_mutex());
      out.push_back(unified_to_record(n, engine->labels().names()));
    }
    return out;
  };
  auto r = run();
  if (!r) {
    admin_log().error(
        log::with_field("recover_archived_nodes failed", "error", r.error().to_string()));
  }
  return r;
}

Status Embedded::check_writable(std::string_view reason) const {
  if (config_.read_only) {
    return std::unexpected(Error::validation("read_only", std::string(reason)));
  }
  return {};
}

void Embedded::audit(const AuditEvent& event) const { audit_or_warn(audit_.get(), event); }

std::unique_ptr<IndexStore> Embedded::index_store(
    std::shared_ptr<storage::StorageEngine> engine) const {
  return std::make_unique<EngineIndexStore>(std::move(engine), derived_->cache,
                                            derived_->replace_mu);
}

std::size_t Embedded::key_lock_stripe(NodeId id) {
  // The id is already a hash of namespace and key.
  return static_cast<std::size_t>(static_cast<u64>(id) ^ static_cast<u64>(id >> 64)) %
         kKeyLockStripes;
}

std::mutex& Embedded::key_lock(NodeId id) const { return key_locks_->stripes[key_lock_stripe(id)]; }

}  // namespace zuruver::memory
