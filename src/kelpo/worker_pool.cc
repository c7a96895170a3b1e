#include "kelpo/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "kelpo/flush.h"
#include "kelpo/internal/helpers.h"
#include "kelpo/journal/recovery.h"
#include "kelpo/keyspace.h"
#include "kelpo/text.h"
#include "ledra/compaction/strategy.h"
#include "ledra/file.h"
#include "ledra/skiplist.h"

namespace kelpo {

namespace {

// Large arena blocks kept ready for the writers (2 MiB each): enough that a writer filling a
// memtable does not catch up with the worker making them.
constexpr std::size_t kArenaBlocksAhead = 4;

std::unique_ptr<ledra::CompactionStrategy> make_strategy(const CompactionStrategyConfig& c) {
  if (const FifoStrategy* f = c.fifo()) {
    return std::make_unique<ledra::FifoStrategy>(f->limit, f->ttl_seconds);
  }
  auto s = std::make_unique<ledra::LeveledStrategy>();
  if (const LeveledStrategy* l = c.leveled()) {
    s->l0_threshold = l->l0_threshold;
    s->target_size = l->target_size;
    s->level_ratio_policy = l->level_ratio_policy;
  }
  return s;
}

std::vector<Keyspace> all_keyspaces(const SupervisorInner& sup) {
  std::vector<Keyspace> out;
  std::shared_lock lock(sup.keyspaces_lock);
  out.reserve(sup.keyspaces.size());
  for (const auto& [name, ks] : sup.keyspaces) out.push_back(ks);
  return out;
}

// Deletes the sealed journals every keyspace has flushed past. The deletes run outside the
// manager's lock, which sealing the active journal takes while writers wait on the journal, and
// one cleanup at a time, so journals still go oldest first.
Result<void> journal_cleanup(SupervisorInner& sup) {
  std::lock_guard deleting(sup.journal_delete_lock);
  std::vector<JournalManager::Item> gone;
  {
    std::unique_lock lock(sup.journal_manager_lock);
    gone = sup.journal_manager.take_flushed();
  }
  if (gone.empty()) return {};
  auto r = JournalManager::delete_in_order(gone);
  if (!gone.empty()) {
    std::unique_lock lock(sup.journal_manager_lock);
    sup.journal_manager.put_back(std::move(gone));
  }
  return r;
}

Result<void> handle_flush(const WorkerContext& ctx);

// Drops the version states of `keyspaces` that no snapshot needs, at a freshly raised
// watermark: the tables only those states list leave the disk once no reader holds them.
void drop_old_versions(SupervisorInner& sup, const std::vector<Keyspace>& keyspaces) {
  (void)sup.snapshot_tracker.pullup_watermark_if_idle();
  sup.snapshot_tracker.gc();
  // Numbers up to the tracker's watermark are safe to collect, so no snapshot reads at or
  // below it; the tree keeps the states serving snapshots at or above the number it is given.
  const ledra::SeqNo watermark = sup.snapshot_tracker.get_seqno_safe_to_gc() + 1;
  for (const Keyspace& k : keyspaces) {
    if (auto r = k->tree().maintenance(watermark); !r) {
      keyspace_log()->warn("Version history GC failed for keyspace {}: {}", debug_quote(k->name()),
                           r.error().debug());
    }
  }
}

// Queues a flush of `ks` and asks a worker for it. Neither step waits: when the flush queue
// is full the flush runs here, and when the channel is full this worker takes the Flush
// itself, so a sealed memtable is never left without a task that flushes it.
Result<void> queue_flush(const WorkerContext& ctx, const Keyspace& ks) {
  SupervisorInner& sup = *ctx.supervisor;
  if (!sup.flush_manager.try_enqueue(ks)) {
    KELPO_TRY(flush_synced(sup, ks));
    return journal_cleanup(sup);
  }
  if (!ctx.channel->try_send(WorkerMessage::flush())) return handle_flush(ctx);
  return {};
}

Result<void> handle_rotate(const WorkerContext& ctx, const Keyspace& ks,
                           std::uint64_t memtable_id) {
  if (!KELPO_TRY(seal_memtable(ctx, ks, memtable_id))) return {};
  SupervisorInner& sup = *ctx.supervisor;
  drop_old_versions(sup, all_keyspaces(sup));
  return journal_cleanup(sup);
}

Result<void> handle_flush(const WorkerContext& ctx) {
  SupervisorInner& sup = *ctx.supervisor;
  auto task = sup.flush_manager.try_take();
  if (!task) return {};
  const Keyspace& ks = *task;
  KELPO_TRY(flush_synced(sup, ks));
  // The flushed memtable goes now rather than at the next rotation: its blocks then serve
  // the memtable filling meanwhile instead of fresh ones the writers fault in.
  drop_old_versions(sup, {ks});
  // Level 0 just grew: every worker may take a compaction check; the ones that do not fit
  // are dropped (the next flush asks again).
  for (std::size_t i = 0; i < ctx.thread_count; ++i) {
    if (!ctx.channel->try_send(WorkerMessage::compact(ks))) break;
  }
  return journal_cleanup(sup);
}

Result<void> handle_compact(const WorkerContext& ctx, const Keyspace& ks, bool idle) {
  SupervisorInner& sup = *ctx.supervisor;
  compaction_log()->trace("Checking compaction strategy for keyspace {}", debug_quote(ks->name()));
  const auto strategy = make_strategy(ks->options().compaction_strategy);
  if (auto* leveled = dynamic_cast<ledra::LeveledStrategy*>(strategy.get())) leveled->idle = idle;
  ctx.counters->running.fetch_add(1);
  compaction_log()->debug("Compacting keyspace {}", debug_quote(ks->name()));
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t version_before = ks->tree().current_version().id();
  auto r = ks->tree().compact(*strategy, sup.snapshot_tracker.get_seqno_safe_to_gc());
  if (!r) {
    compaction_log()->error("Compaction failed: {}", r.error().debug());
    ctx.counters->running.fetch_sub(1);
    return std::unexpected(Error(std::move(r).error()));
  }
  // The merge's own publication used the watermark from before it ran; the inputs it
  // replaced go now rather than at the next rotation.
  drop_old_versions(sup, {ks});
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctx.counters->time_micros.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count()));
  ctx.counters->running.fetch_sub(1);
  ctx.counters->completed.fetch_add(1);
  // Compactions are asked for only by flushes: one that changed the tree asks for the next,
  // or levels left over their targets after the last flush would stay so for good.
  if (ks->tree().current_version().id() != version_before) {
    (void)ctx.channel->try_send(WorkerMessage::compact(ks));
  }
  return {};
}

}  // namespace

Result<bool> seal_memtable(const WorkerContext& ctx, const Keyspace& ks,
                           std::uint64_t memtable_id) {
  pool_log()->trace("acquiring journal lock");
  {
    // Under the journal mutex no writer is between its journal append and its memtable
    // insert, so the sealed memtable holds whole batches.
    auto guard = KELPO_TRY(ctx.supervisor->journal->get_writer());
    keyspace_log()->debug("Rotating keyspace {}", debug_quote(ks->name()));
    if (ks->tree().active_memtable()->id() != memtable_id) return false;
    if (!ks->tree().rotate_memtable()) {
      keyspace_log()->debug("Got no sealed memtable, someone beat us to it");
      return false;
    }
  }
  KELPO_TRY(queue_flush(ctx, ks));
  return true;
}

Result<void> flush_synced(SupervisorInner& sup, const Keyspace& ks) {
  // The journal goes to disk outside the journal mutex, while writers go on appending. Seals
  // happen under the journal mutex, so every memtable sealed before the handle below was taken
  // has all its entries in the bytes its sync covers: those memtables may be flushed once it
  // returns, and no sync under the mutex is needed. The tables must never get ahead of the
  // durable journal: after a power loss, a flushed write whose journal bytes were lost would
  // survive while earlier writes (and the rest of its batch, in other keyspaces) did not.
  // (The next journal's file is made ahead under a name that is not a journal's: were it
  // named as one, recovery would take this one as sealed, and a sealed journal's unsynced tail
  // would read as damage after a power loss. The seal renames it once this one is synced.)
  std::uint64_t below_memtable_id = 0;
  bool rotate = false;
  {
    journal::Writer::EarlySync early;
    {
      auto guard = KELPO_TRY(sup.journal->get_writer());
      early = KELPO_TRY(guard->open_for_early_sync());
      below_memtable_id = ks->tree().active_memtable()->id();
      rotate = guard->pos() > sup.config.journal_rotation_threshold;
    }
    KELPO_TRY(journal::Writer::sync_early(early));
  }
  if (rotate) {
    // Sealing the journal syncs its tail under the mutex: what was appended during the sync
    // above goes to disk first without it, so that writers wait only for the last little.
    {
      journal::Writer::EarlySync early;
      {
        auto guard = KELPO_TRY(sup.journal->get_writer());
        early = KELPO_TRY(guard->open_for_early_sync());
      }
      KELPO_TRY(journal::Writer::sync_early(early));
    }
    pool_log()->trace("acquiring journal lock to maybe rotate journal");
    bool rotated = false;
    {
      auto guard = KELPO_TRY(sup.journal->get_writer());
      if (guard->pos() > sup.config.journal_rotation_threshold) {
        KELPO_TRY(rotate_journal(sup, guard));
        rotated = true;
      }
    }
    // The next seal's file, made now that writers need not wait for it. Without it the seal
    // makes its file itself, as before.
    if (rotated) {
      if (auto r = sup.journal->prepare_spare(); !r) {
        journal_log()->warn("Could not make the next journal ahead: {}", r.error().debug());
      }
    }
  }
  return flush::run(*ks, sup.write_buffer, sup.snapshot_tracker, below_memtable_id);
}

Result<void> rotate_journal(SupervisorInner& sup, Journal::Guard& guard) {
  std::unique_lock manager_lock(sup.journal_manager_lock);
  std::vector<EvictionWatermark> watermarks = build_seqno_map(sup);

  KELPO_TRY(guard->persist(PersistMode::SyncData));
  KELPO_TRY(guard->refresh_pos());
  const std::uint64_t size = guard->pos();
  const std::filesystem::path old_path = guard->path();
  journal_log()->debug("Sealing active journal at {}, len={}B", old_path.string(), size);

  const auto number = journal::parse_journal_file_name(old_path.filename().string());
  if (!number) {
    journal_log()->error("Invalid journal file name: {}", old_path.string());
    return std::unexpected(Error::journal_recovery(JournalRecoveryError::InvalidFileName));
  }
  const std::filesystem::path next_path =
      old_path.parent_path() / (std::to_string(*number + 1) + ".jnl");
  journal_log()->debug("Rotating active journal to {}", next_path.string());
  std::optional<journal::Writer> spare = sup.journal->take_spare(next_path);
  journal::Writer next =
      spare ? std::move(*spare) : KELPO_TRY(journal::Writer::create_new(next_path));
  next.set_compression(guard->compression(), guard->compression_threshold());
  // The old writer was synced above; it closes here.
  (void)guard.replace(std::move(next));
  if (auto r = ledra::fsync_directory(old_path.parent_path()); !r) {
    return std::unexpected(Error(std::move(r).error()));
  }

  sup.journal_manager.enqueue(JournalManager::Item{old_path, std::move(watermarks), size});

  if (sup.journal_manager.disk_space_used() >= sup.config.journal_size_limit &&
      !sup.journal_manager.items().empty()) {
    // Journals pile up: keyspaces that hold the oldest one back are asked to flush.
    for (const EvictionWatermark& w : sup.journal_manager.items().front().watermarks) {
      const auto persisted = w.keyspace->highest_persisted_seqno();
      if (persisted && *persisted >= w.seqno) continue;
      Keyspace ks;
      {
        std::shared_lock lock(sup.keyspaces_lock);
        if (auto it = sup.keyspaces.find(w.keyspace->name()); it != sup.keyspaces.end()) {
          ks = it->second;
        }
      }
      if (!ks) continue;
      pool_log()->info("Rotating {} to try to reduce journal size", debug_quote(ks->name()));
      ks->request_rotation();
    }
  }
  return {};
}

Result<void> handle_worker_message(const WorkerContext& ctx, WorkerMessage message) {
  switch (message.kind) {
    case WorkerMessage::Kind::Flush:
      return handle_flush(ctx);
    case WorkerMessage::Kind::Compact:
      return handle_compact(ctx, message.keyspace, message.idle);
    case WorkerMessage::Kind::Rotate:
      return handle_rotate(ctx, message.keyspace, message.memtable_id);
    case WorkerMessage::Kind::StockArena:
      // Cleared first: blocks taken while these are made ask again.
      ctx.supervisor->arena_stock_queued.store(false, std::memory_order_release);
      ledra::stock_arena_blocks(kArenaBlocksAhead);
      return {};
    case WorkerMessage::Kind::Close:
      return {};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

WorkerPool::WorkerPool(Supervisor supervisor, std::shared_ptr<WorkerChannel> channel)
    : supervisor_(std::move(supervisor)), channel_(std::move(channel)) {}

WorkerPool::~WorkerPool() { stop(); }

Result<void> WorkerPool::start(std::size_t thread_count) {
  pool_log()->debug("Starting worker pool with {} threads", thread_count);
  std::optional<Error> failed;
  {
    std::lock_guard lock(threads_mutex_);
    thread_count_ = thread_count;
    for (std::size_t i = 0; i < thread_count; ++i) {
      active_->fetch_add(1);
      pool_log()->trace("Starting kelpo worker thread #{}", i);
      try {
        threads_.emplace_back([this, i] { run(i); });
      } catch (const std::system_error& e) {
        active_->fetch_sub(1);
        pool_log()->error("Failed to start worker thread #{}: {}", i, e.what());
        failed = Error(IoError::from_errno(e.code().value(), "kelpo:worker"));
        break;
      }
    }
  }
  if (failed) {
    stop();
    return std::unexpected(std::move(*failed));
  }
  return {};
}

void WorkerPool::stop() {
  // Closing wakes every idle worker; busy ones see the closed channel after their message.
  channel_->close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void IdleWatch::tick(SupervisorInner& sup, WorkerChannel& channel) {
  // A poisoned database writes nothing more; a closing one starts no new work.
  if (sup.stopping.load() || sup.poison.is_poisoned()) return;
  std::unordered_map<const KeyspaceInner*, Seen> now;
  for (const Keyspace& ks : all_keyspaces(sup)) {
    ledra::Tree& tree = ks->tree();
    const auto memtable = tree.active_memtable();
    Seen s{memtable->id(),
           memtable->size(),
           tree.sealed_memtable_count(),
           tree.current_version().id(),
           false,
           ks};
    const auto last = seen_.find(ks.get());
    if (last != seen_.end() && last->second.owner.lock() == ks && last->second.same(s)) {
      s.asked = last->second.asked;
      if (!s.asked && s.sealed == 0) {
        // Quiet since the last tick: a memtable worth a table goes to disk (the checks its
        // flush asks for follow), and once nothing changes any more one check may settle
        // the levels. Each is asked for once per state: what it changes starts a new one.
        s.asked = true;
        if (s.memtable_bytes >= ks->options().max_memtable_size / 8) {
          ks->request_rotation();
        } else {
          (void)channel.try_send(WorkerMessage::compact_idle(ks));
        }
      }
    }
    now.emplace(ks.get(), s);
  }
  seen_.swap(now);
}

void WorkerPool::run(std::size_t index) {
  (void)::pthread_setname_np(::pthread_self(), "kelpo:worker");
  const WorkerContext ctx{supervisor_, channel_, counters_, thread_count_, index};
  // Worker 0 also looks for keyspaces that stopped taking writes, between its messages.
  IdleWatch watch;
  auto next_tick = std::chrono::steady_clock::now() + IdleWatch::kTick;
  try {
    for (;;) {
      // Worker 0 of several takes no compaction checks: it stays free for seals and flushes,
      // which the others also take first when they finish a merge. Between its messages it
      // also looks for keyspaces that stopped taking writes.
      const auto take = index == 0 && thread_count_ >= 2 ? WorkerChannel::Take::SealsAndFlushes
                                                          : WorkerChannel::Take::Any;
      std::optional<WorkerMessage> message;
      if (index == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
          watch.tick(*supervisor_, *channel_);
          next_tick = now + IdleWatch::kTick;
        }
        message = channel_->recv_for(
            std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now) +
                std::chrono::milliseconds(1),
            take);
        if (!message && !channel_->closed()) continue;
      } else {
        message = channel_->recv(take);
      }
      if (!message || message->kind == WorkerMessage::Kind::Close) {
        pool_log()->debug("Worker #{} closes because DB is dropping", index);
        break;
      }
      pool_log()->trace("Worker #{} got message: {}", index, message->debug());
      if (auto r = handle_worker_message(ctx, std::move(*message)); !r) {
        pool_log()->error("Worker #{} crashed: {}", index, r.error().debug());
        supervisor_->record_worker_failure(r.error());
        break;
      }
    }
  } catch (const std::exception& e) {
    poison_log()->error("Poisoning database because of panic in background worker: {}", e.what());
    supervisor_->record_worker_failure(Error(IoError{IoErrorKind::Other, 0, e.what()}));
  } catch (...) {
    poison_log()->error("Poisoning database because of panic in background worker");
    supervisor_->record_worker_failure(
        Error(IoError{IoErrorKind::Other, 0, "background worker failed"}));
  }
  // Every way out, the crash paths included, is counted: shutdown never waits for a worker
  // that is gone.
  active_->fetch_sub(1);
}

}  // namespace kelpo
