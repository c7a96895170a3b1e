#include "memory/embedded.h"

#include "core/le.h"
#include "core/log.h"
#include "core/prefetch.h"
#include "memory/internal/helpers.h"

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
  Result<std::vector<KvPair>> scan_prefix(BackendPartition p, std::string_view prefix) override {
    return engine_->backend()->scan_prefix(p, prefix);
  }
  Status put_to_partition(BackendPartition p, std::string_view key,
                          std::string_view value) override {
    return put_following_text_cache(cache_, p, key, value,
                                    [&] { return engine_->put_to_partition(p, key, value); });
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
  auto engine = storage::StorageEngine::open_with_config(config.storage_path, config);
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
  db.derived_ = std::make_shared<DerivedShared>();
  db.key_locks_ = std::make_shared<KeyLocks>();
  if (!db.config_.read_only) {
    auto clean = db.take_clean_close_marker(*db.slot_->engine);
    Status st = clean.has_value() ? Status{} : Status(std::unexpected(clean.error()));
    if (st && !*clean) st = db.ensure_indexes_current();
    if (st) st = db.settle_counts_at_open(!*clean);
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

Result<std::shared_ptr<storage::StorageEngine>> Embedded::engine_handle() const {
  std::shared_lock lock(slot_->mu);
  if (!slot_->engine) return std::unexpected(Error::not_initialized());
  return slot_->engine;
}

Status Embedded::flush() const {
  admin_log().info("flush");
  auto run = [&]() -> Status {
    ZR_TRY(check_writable());
    auto engine = ZR_TRY(engine_handle());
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

// ---- clean close --------------------------------------------------------------------------
//
// The check at open reads every record. After a clean close it can be skipped: the close leaves
// a marker in "internal_metadata" when it can vouch that the derived indexes match the records,
// and the next writable open removes it (durably, before it returns) and skips the check only
// when the marker still describes the folder. A crash leaves no marker, so the check runs.
// The close vouches only when every engine record write of the session kept its derived entries
// in step, no rebuild, purge or import ran, and no other handle still holds the engine. The
// marker holds the write position of tier L0 (a later writer of any version moves it or
// leaves log records) and the earliest expiry among the records (an expiry changes the counts).

namespace {

constexpr std::string_view kCleanCloseKey = "clean_close";
constexpr char kCleanCloseVersion = 1;

// The marker: version byte, then two little-endian u64 fields.
constexpr std::size_t kCleanCloseBytes = 17;

u64 marker_field(std::string_view m, std::size_t at) {
  return le::get_u64(reinterpret_cast<const std::uint8_t*>(m.data() + at));
}

}  // namespace

void Embedded::note_expiry(std::optional<u64> expires_at_ms) const {
  if (!expires_at_ms || *expires_at_ms == 0) return;
  u64 cur = derived_->expiry_bound.load();
  while (*expires_at_ms < cur &&
         !derived_->expiry_bound.compare_exchange_weak(cur, *expires_at_ms)) {
  }
}

void Embedded::note_kept_in_step(u64 writes, std::optional<u64> expires_at_ms) const {
  note_expiry(expires_at_ms);
  derived_->kept_in_step.fetch_add(writes);
}

Result<bool> Embedded::take_clean_close_marker(storage::StorageEngine& engine) const {
  if (config_.backend == BackendKind::InMemory) return false;
  auto& backend = *engine.backend();
  auto marker = ZR_TRY(backend.get(BackendPartition::InternalMetadata, kCleanCloseKey));
  if (!marker) return false;
  // Gone before this session writes anything: a crash from here on must find no marker.
  ZR_TRY(backend.remove(BackendPartition::InternalMetadata, kCleanCloseKey));
  ZR_TRY(backend.flush());
  const std::string_view m = *marker;
  if (m.size() != kCleanCloseBytes || m[0] != kCleanCloseVersion) return false;
  if (!engine.opened_with_nothing_to_replay() || marker_field(m, 1) != engine.vstore_cursor()) {
    return false;
  }
  const u64 bound = marker_field(m, 9);
  if (now_ms() >= bound) return false;
  derived_->expiry_bound.store(bound);
  return true;
}

Status Embedded::close_engine(std::shared_ptr<storage::StorageEngine>& engine) const {
  ZR_TRY(check_writable());
  ZR_TRY(engine->flush());
  if (config_.backend == BackendKind::InMemory || engine.use_count() != 1 ||
      derived_->unvouched.load() || engine->record_writes() != derived_->kept_in_step.load()) {
    return {};
  }
  std::string marker(kCleanCloseBytes, '\0');
  marker[0] = kCleanCloseVersion;
  auto* fields = reinterpret_cast<std::uint8_t*>(marker.data());
  le::put_u64(fields + 1, engine->vstore_cursor());
  le::put_u64(fields + 9, derived_->expiry_bound.load());
  ZR_TRY(engine->put_to_partition(BackendPartition::InternalMetadata, kCleanCloseKey, marker));
  return engine->backend()->flush();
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
