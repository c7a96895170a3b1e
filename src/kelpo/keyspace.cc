#include "kelpo/keyspace.h"

#include <limits>

#include "kelpo/backpressure.h"
#include "kelpo/batch.h"
#include "kelpo/internal/helpers.h"
#include "kelpo/text.h"
#include "kelpo/worker_pool.h"
#include "ledra/fatal.h"
#include "ledra/file.h"
#include "ledra/skiplist.h"

namespace kelpo {

std::filesystem::path keyspace_folder(const std::filesystem::path& db_path, std::uint64_t id) {
  return db_path / "keyspaces" / std::to_string(id);
}

KeyspaceInner::KeyspaceInner(std::uint64_t id, std::string name, CreateOptions options,
                             ledra::Tree tree, std::optional<ledra::BlobTree> blob,
                             KeyspaceDeps deps)
    : id_(id),
      name_(std::move(name)),
      options_(std::move(options)),
      tree_(std::move(tree)),
      blob_(std::move(blob)),
      deps_(std::move(deps)) {}

KeyspaceInner::~KeyspaceInner() {
  keyspace_log()->trace("Dropping KeyspaceInner: {}", debug_quote(name_));
}

namespace {

ledra::Config tree_config(const SupervisorInner& sup, std::uint64_t id,
                          const CreateOptions& options) {
  ledra::Config config = ledra::Config::with_path(keyspace_folder(sup.config.path, id), sup.seqno,
                                                  sup.snapshot_tracker.visible_seqno());
  config.cache = sup.config.cache;
  config.descriptor_table = sup.config.descriptor_table;
  config.map_compressed_tables = sup.config.map_compressed_tables;
  config.write_order_lock = sup.journal->write_order_lock();
  return apply_to_base_config(std::move(config), options);
}

// Separation options in the stored options make the keyspace a blob tree; its index tree
// serves writes, flushes and compactions like a plain keyspace's tree.
struct OpenedTree {
  ledra::Tree tree;
  std::optional<ledra::BlobTree> blob;
};

Result<OpenedTree> open_tree(ledra::Config config, bool recover) {
  if (config.kv_separation_opts) {
    auto blob = recover ? ledra::BlobTree::recover(std::move(config))
                        : ledra::BlobTree::open(std::move(config));
    if (!blob) return std::unexpected(Error(std::move(blob).error()));
    ledra::Tree index = blob->index();
    return OpenedTree{std::move(index), std::move(*blob)};
  }
  // Opening a folder without "current" makes a new tree with its tables folder.
  auto tree =
      recover ? ledra::Tree::recover(std::move(config)) : ledra::Tree::open(std::move(config));
  if (!tree) return std::unexpected(Error(std::move(tree).error()));
  return OpenedTree{std::move(*tree), std::nullopt};
}

}  // namespace

Result<Keyspace> KeyspaceInner::create_new(std::uint64_t id, const KeyspaceDeps& deps,
                                           std::string name, CreateOptions options) {
  keyspace_log()->debug("Creating keyspace {}->{}", debug_quote(name), id);
  const SupervisorInner& sup = *deps.supervisor;
  const auto folder = keyspace_folder(sup.config.path, id);
  KELPO_TRY(ledra::create_private_dirs(folder));
  std::error_code ec;
  // Opening an existing tree belongs to recovery; never write a new one over it.
  if (std::filesystem::exists(folder / "current", ec)) {
    return std::unexpected(
        IoError{IoErrorKind::AlreadyExists, EEXIST, folder.string() + " already holds a tree"});
  }
  auto opened = KELPO_TRY(open_tree(tree_config(sup, id, options), false));
  Keyspace ks(new KeyspaceInner(id, std::move(name), std::move(options), std::move(opened.tree),
                                std::move(opened.blob), deps));
  ks->self_ = ks;
  return ks;
}

Result<Keyspace> KeyspaceInner::recover_existing(std::uint64_t id, const KeyspaceDeps& deps,
                                                 std::string name, CreateOptions options) {
  keyspace_log()->debug("Recovering keyspace {}->{}", debug_quote(name), id);
  const SupervisorInner& sup = *deps.supervisor;
  auto opened = KELPO_TRY(open_tree(tree_config(sup, id, options), true));
  Keyspace ks(new KeyspaceInner(id, std::move(name), std::move(options), std::move(opened.tree),
                                std::move(opened.blob), deps));
  ks->self_ = ks;
  return ks;
}

std::pair<std::uint64_t, std::uint64_t> KeyspaceInner::apply(std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> value,
                                                             ledra::SeqNo seqno,
                                                             ledra::ValueType value_type) {
  // Deletion markers carry no value.
  if (ledra::is_tombstone(value_type)) value = {};
  return tree_.append(key, value, seqno, value_type);
}

Result<void> KeyspaceInner::write_one(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> value, ledra::ValueType type) {
  // The single-item form of a batch commit, in the same order, without copying the bytes.
  const journal::ItemRef item{id_, key, value, type};
  WriteTarget* const target = this;
  return commit_items(
      *deps_.supervisor, std::span(&item, 1), std::span(&target, 1),
      options_.manual_journal_persist ? std::nullopt : std::optional(PersistMode::Buffer));
}

Result<void> KeyspaceInner::insert(const ledra::UserKey& key, const ledra::UserValue& value) {
  return write_one(key.span(), value.span(), ledra::ValueType::Value);
}

Result<void> KeyspaceInner::insert(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> value) {
  return write_one(key, value, ledra::ValueType::Value);
}

Result<void> KeyspaceInner::remove(const ledra::UserKey& key) {
  return write_one(key.span(), {}, ledra::ValueType::Tombstone);
}

Result<void> KeyspaceInner::remove_weak(const ledra::UserKey& key) {
  return write_one(key.span(), {}, ledra::ValueType::WeakTombstone);
}

Result<std::optional<ledra::UserValue>> KeyspaceInner::get(const ledra::UserKey& key) const {
  return get_at(key, deps_.supervisor->visible_seqno_now());
}

Result<std::optional<ledra::UserValue>> KeyspaceInner::get_at(const ledra::Slice& key,
                                                              ledra::SeqNo seqno) const {
  auto v = blob_ ? blob_->get(key, seqno) : tree_.get(key, seqno);
  if (!v) return std::unexpected(Error(std::move(v).error()));
  return std::move(*v);
}

ledra::KvIter KeyspaceInner::prefix(const ledra::Slice& prefix, ledra::ReadOptions options) const {
  return prefix_at(prefix, deps_.supervisor->visible_seqno_now(), options);
}

ledra::KvViewIterPtr KeyspaceInner::prefix_views(const ledra::Slice& prefix,
                                                 ledra::ReadOptions options) const {
  const ledra::SeqNo seqno = deps_.supervisor->visible_seqno_now();
  // Separated values are read from blob files into values of their own.
  if (blob_) return ledra::hold_views(blob_->prefix(prefix, seqno, options));
  return tree_.prefix_views(prefix, seqno, options);
}

ledra::KvIter KeyspaceInner::prefix_at(const ledra::Slice& prefix, ledra::SeqNo seqno,
                                       ledra::ReadOptions options) const {
  return blob_ ? blob_->prefix(prefix, seqno, options) : tree_.prefix(prefix, seqno, options);
}

std::uint64_t KeyspaceInner::active_memtable_size() const {
  return tree_.active_memtable()->size();
}

void KeyspaceInner::request_rotation() {
  auto self = self_.lock();
  if (!self || !deps_.worker_sender) return;
  const std::uint64_t memtable_id = tree_.active_memtable()->id();
  // A full or closed channel drops the request; the worker ignores stale ids.
  (void)deps_.worker_sender->try_send(
      WorkerMessage{WorkerMessage::Kind::Rotate, std::move(self), memtable_id});
}

void KeyspaceInner::memtable_full() {
  // Another writer may have had the full one sealed since: its successor is not full.
  const auto memtable = tree_.active_memtable();
  if (memtable->size() > max_memtable_size()) rotate_from_writer(memtable->id());
}

void KeyspaceInner::rotate_from_writer(std::uint64_t memtable_id) {
  SupervisorInner& sup = *deps_.supervisor;
  auto self = self_.lock();
  if (!self || !deps_.worker_sender || deps_.worker_sender->idle_receivers() > 0) {
    request_rotation();
    return;
  }
  // Closing or poisoned: the workers are going, and what is not sealed is in the journal.
  if (sup.stopping.load(std::memory_order_acquire) || sup.poison.is_poisoned()) return;
  // No compaction counters: a seal, and the flush it may run here, start no compaction. Without
  // workers the channel is closed, so the seal runs the flush here (see Database::start_workers).
  const WorkerContext ctx{deps_.supervisor, deps_.worker_sender, nullptr,
                          sup.config.worker_thread_count, 0};
  if (auto r = seal_memtable(ctx, self, memtable_id); !r) {
    keyspace_log()->error("Sealing the memtable of {} failed: {}", debug_quote(name_),
                          r.error().debug());
    sup.record_worker_failure(r.error());
  }
}

void KeyspaceInner::after_write() {
  // One relaxed load per write; a request only when memtables took large blocks since the
  // last look, and only one queued at a time.
  SupervisorInner& sup = *deps_.supervisor;
  const std::uint64_t taken = ledra::arena_large_blocks_taken();
  if (taken == sup.arena_blocks_seen.load(std::memory_order_relaxed) || !deps_.worker_sender) {
    return;
  }
  sup.arena_blocks_seen.store(taken, std::memory_order_relaxed);
  if (sup.arena_stock_queued.exchange(true, std::memory_order_acq_rel)) return;
  if (!deps_.worker_sender->try_send(WorkerMessage::stock_arena())) {
    sup.arena_stock_queued.store(false, std::memory_order_release);
  }
}

void KeyspaceInner::local_backpressure() {
  SupervisorInner& sup = *deps_.supervisor;
  // Nothing compacts in a database without workers: a wait for level 0 would never end.
  const bool compacts = sup.config.worker_thread_count > 0;
  const std::uint64_t sealed_limit = sealed_memtable_limit(sup.config);
  // Every write comes here: the usual answer, nothing to wait for, without building the probe.
  // All memtables together (one counter) within the bound leave the sealed ones within it.
  if ((!compacts || tree_.l0_run_count() < kL0SlowdownRuns) &&
      tree_.sealed_memtable_count() < kSealedMemtableHalt &&
      sup.write_buffer.get() <= sealed_limit) {
    return;
  }
  kelpo::local_backpressure(
      BackpressureProbe{[this, compacts] { return compacts ? tree_.l0_run_count() : 0; },
                        [this] { return tree_.sealed_memtable_count(); },
                        [&sup] { return sealed_memtable_bytes(sup); }, sealed_limit},
      name_, sup.poison, sup.stopping, &sup.halted_writers);
}

std::uint64_t sealed_memtable_limit(const Config& config) {
  const std::uint64_t b = config.max_write_buffer_size;
  return b > std::numeric_limits<std::uint64_t>::max() / 2
             ? std::numeric_limits<std::uint64_t>::max()
             : 2 * b;
}

std::uint64_t sealed_memtable_bytes(const SupervisorInner& supervisor) {
  std::uint64_t bytes = 0;
  std::shared_lock lock(supervisor.keyspaces_lock);
  for (const auto& [name, ks] : supervisor.keyspaces) bytes += ks->tree().sealed_memtable_bytes();
  return bytes;
}

void rotate_largest_memtable(SupervisorInner& supervisor) {
  Keyspace largest;
  std::uint64_t most = 0, active = 0, largest_id = 0;
  {
    std::shared_lock lock(supervisor.keyspaces_lock);
    for (const auto& [name, ks] : supervisor.keyspaces) {
      const auto memtable = ks->tree().active_memtable();
      const std::uint64_t size = memtable->size();
      active += size;
      if (size > most) {
        most = size;
        largest = ks;
        largest_id = memtable->id();
      }
    }
  }
  // Sealed memtables count in the total until their flush ends; only the active ones are ours
  // to seal.
  const std::uint64_t limit = supervisor.config.max_write_buffer_size;
  if (largest && active > limit && most >= limit / 8) largest->rotate_from_writer(largest_id);
}

std::vector<EvictionWatermark> build_seqno_map(const SupervisorInner& supervisor) {
  std::vector<EvictionWatermark> out;
  std::shared_lock lock(supervisor.keyspaces_lock);
  for (const auto& [name, ks] : supervisor.keyspaces) {
    if (auto s = ks->tree().get_highest_memtable_seqno()) out.push_back({ks, *s});
  }
  return out;
}

}  // namespace kelpo
