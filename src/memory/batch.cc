// Batch put (chunked writes, the derived indexes moved once per chunk) and supersede.
#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <span>
#include <unordered_map>

#include "core/cancel.h"
#include "core/log.h"
#include "memory/derived_index.h"
#include "memory/embedded.h"
#include "memory/internal/helpers.h"
#include "memory/versions.h"
#include "storage/parallel.h"
#include "storage/shred.h"

namespace zuruver::memory {
namespace {

constexpr std::size_t kDefaultBatchChunk = 1000;
// Chunk follow-ups running at once (derived indexes of one chunk beside the next one's).
constexpr std::size_t kFollowUpsInFlight = 2;

u64 next_version(u64 v) { return v == kU64Max ? kU64Max : v + 1; }

// What a later occurrence of a key in the same batch inherits from the earlier one. The
// creation time (and with it the default validity start) belongs to the record, not to the
// occurrence.
struct InBatchEntry {
  u64 version = 0;
  u64 created_at_ms = 0;
  QuarantineState quarantine;
  // The key's last record written by an earlier chunk, in the call's result; none while the
  // key has been seen in the current chunk only.
  std::optional<std::size_t> written_at;
};

// Syncs the log when a call ends with chunk records left unsynced (a stop or a failure after
// them): what the call wrote is durable when it returns, as with a sync per chunk.
struct LogSyncOnExit {
  explicit LogSyncOnExit(storage::StorageEngine& e) : engine(e) {}
  LogSyncOnExit(const LogSyncOnExit&) = delete;
  LogSyncOnExit& operator=(const LogSyncOnExit&) = delete;
  ~LogSyncOnExit() {
    if (!owed) return;
    if (auto st = engine.make_log_durable(); !st) {
      memory_log().error(
          fmt::format("put_batch: syncing the log failed: {}", st.error().to_string()));
    }
  }
  storage::StorageEngine& engine;
  bool owed = false;
};

struct U128Hash {
  std::size_t operator()(NodeId id) const {
    return std::hash<u64>{}(static_cast<u64>(id) ^ static_cast<u64>(id >> 64) * 31);
  }
};

// What a chunk's follow-up needs once its nodes are written: where its records lie in the
// call's result, which record each stored node ended as, and what stood before each node.
struct ChunkFollowUp {
  std::size_t base = 0;                  // the chunk's first record in the result
  std::size_t count = 0;                 // its records (every occurrence of a key)
  std::vector<std::size_t> last_record;  // per node: its record, from base
  std::vector<std::optional<MemoryRecord>> stored_before;
  std::vector<std::optional<std::size_t>> written_before;  // per node: in the result
  std::vector<bool> expired_before;
  Bytes marker;  // the chunk's pending-write marker
  Status status;
};

// Shredded rows and version snapshots of one written chunk; gives the moves of its derived-index
// entries. `result` points at the call's result, whose earlier records it reads while the caller
// appends later ones (its room was reserved up front, so nothing moves).
std::vector<RecordReplacement> follow_up_chunk(const ChunkFollowUp& c,
                                               storage::StorageEngine& engine, IndexStore& store,
                                               const MemoryRecord* result,
                                               std::optional<u64> history_limit) {
  const std::span<const MemoryRecord> records(result + c.base, c.count);
  // The filter rows go in one batch (best effort, as a single put's row).
  std::vector<BackendWriteOp> rows;
  rows.reserve(c.last_record.size());
  for (std::size_t s = 0; s < c.last_record.size(); ++s) {
    const MemoryRecord& r = records[c.last_record[s]];
    auto op = storage::ShreddedRowStore::replace_op(r.node_id, r.metadata);
    // As with a single put: an earlier version's row must stop matching filters.
    if (op.kind == BackendWriteOp::Kind::Put || r.version > 1 || c.expired_before[s] ||
        c.written_before[s]) {
      rows.push_back(std::move(op));
    }
    // An expired predecessor is gone now; its history does not carry over.
    if (c.expired_before[s]) (void)purge_key(store, r.ns, r.key);
  }
  if (!rows.empty()) (void)engine.backend()->write_batch(std::move(rows));
  // Snapshots are best effort: the first failure ends this step only. The chunk's entries went
  // in with its marker, except those of keys that replaced an expired record (purged above).
  [&]() -> Status {
    std::vector<BackendWriteOp> ops;
    if (std::find(c.expired_before.begin(), c.expired_before.end(), true) !=
        c.expired_before.end()) {
      std::set<std::pair<std::string_view, std::string_view>> fresh;
      std::vector<bool> current(records.size(), false);
      for (std::size_t s = 0; s < c.last_record.size(); ++s) {
        current[c.last_record[s]] = true;
        const MemoryRecord& r = records[c.last_record[s]];
        if (c.expired_before[s]) fresh.emplace(r.ns, r.key);
      }
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (fresh.contains({records[i].ns, records[i].key})) {
          ops.push_back(ZR_TRY(history_put(records[i], current[i])));
        }
      }
    }
    std::set<std::pair<std::string_view, std::string_view>> keys;
    for (const auto& r : records) keys.emplace(r.ns, r.key);
    if (!ops.empty()) ZR_TRY(store.write_backend_batch(std::move(ops)));
    for (const auto& [ns, key] : keys) ZR_TRY(evict_overflow(store, ns, key, history_limit));
    return {};
  }();

  // The chunk's records move their derived-index entries in one batch, from what was stored
  // before (an earlier chunk's record, or the record found at the start) to the chunk's last
  // occurrence: nothing rescans the database, and no replaced record leaves entries behind.
  std::vector<RecordReplacement> changes;
  changes.reserve(c.last_record.size());
  for (std::size_t s = 0; s < c.last_record.size(); ++s) {
    const MemoryRecord* old_rec = c.written_before[s]  ? &result[*c.written_before[s]]
                                  : c.stored_before[s] ? &*c.stored_before[s]
                                                       : nullptr;
    changes.push_back({old_rec, &records[c.last_record[s]]});
  }
  return changes;
}

}  // namespace

Result<std::vector<MemoryRecord>> Embedded::put_batch(std::vector<MemoryInput> inputs) const {
  memory_log().info("put_batch");
  const std::string audit_ns = inputs.empty() ? "N/A" : inputs.front().ns;
  const std::string audit_key = inputs.empty() ? "N/A" : inputs.front().key;

  auto run = [&]() -> Result<std::vector<MemoryRecord>> {
    for (const auto& in : inputs) {
      ZR_TRY(validate_namespace(in.ns));
      ZR_TRY(validate_key(in.key));
      ZR_TRY(validate_metadata(in.metadata));
      ZR_TRY(validate_finite_input(in));
    }
    auto engine = ZR_TRY(engine_handle());
    auto store = index_store(engine);
    engine->release_unread_side_stats();
    derived_->batch_records_since_lists.fetch_add(inputs.size());
    const std::size_t chunk_size =
        config_.batch_size && *config_.batch_size != 0 ? *config_.batch_size : kDefaultBatchChunk;

    // A chunk's index inserts go on beside the next chunk's writes; the call returns only
    // once every chunk is searchable, on every path.
    storage::StorageEngine::IndexWritesJoin index_join{*engine};
    // Chunks before the last leave their log records unsynced; the last chunk's append syncs
    // them with its own, so a load waits for one sync instead of one per chunk. A call that
    // ends early still makes what it wrote durable before it returns.
    LogSyncOnExit log_sync{*engine};

    std::vector<MemoryRecord> result;
    result.reserve(inputs.size());
    std::unordered_map<NodeId, InBatchEntry, U128Hash> in_batch;
    in_batch.reserve(inputs.size());
    // Follow-ups in flight, oldest first. A chunk's follow-up runs beside the next one's: their
    // keys differ (a chunk holding a key of an earlier chunk waits for all of them first), and
    // each works out its entries before it takes the statistics' lock, so one chunk's entries
    // are computed while the one before it is written.
    struct InFlight {
      std::shared_ptr<ChunkFollowUp> work;
      std::unique_ptr<storage::PoolTask> task;  // declared last: destroyed (joined) first
    };
    std::deque<InFlight> in_flight;  // declared last: joined before what the tasks read goes
    auto join_oldest = [&]() -> Status {
      InFlight f = std::move(in_flight.front());
      in_flight.pop_front();
      f.task->wait();
      return std::move(f.work->status);
    };
    auto join_follow_up = [&]() -> Status {
      Status first;
      while (!in_flight.empty()) {
        Status st = join_oldest();
        if (first && !st) first = std::move(st);
      }
      return first;
    };

    // A chunk read and turned into nodes, ready for the engine. The next chunk is prepared on
    // the pool while the engine takes the current one: it reads only its own inputs, the
    // stored records of keys new to the call, and what earlier chunks left in `in_batch`.
    struct Prepared {
      std::size_t begin = 0, end = 0;
      std::vector<UnifiedNode> nodes;
      std::unordered_map<NodeId, std::size_t, U128Hash> node_slot;
      // Per node of the chunk: the record its derived-index entries move to (the key's last
      // occurrence), and where they move from.
      std::vector<std::size_t> last_record;
      std::vector<std::optional<MemoryRecord>> stored_before;
      std::vector<std::optional<std::size_t>> written_before;
      std::vector<bool> expired_before;
      std::vector<MemoryRecord> records;
      std::vector<std::pair<std::string, std::string>> entered;
      bool ahead = false;  // prepared on the pool while the chunk before it was written
      Status status;
    };
    auto prepare = [&](Prepared& c) -> Status {
      const std::size_t begin = c.begin, end = c.end;
      const u64 now = now_ms();
      std::optional<u64> review_due;
      if (config_.quarantine_review_default_days != 0) {
        review_due = sat_add(now, sat_mul(config_.quarantine_review_default_days, kMsPerDay));
      }
      auto& nodes = c.nodes;
      auto& node_slot = c.node_slot;
      auto& last_record = c.last_record;
      auto& stored_before = c.stored_before;
      auto& written_before = c.written_before;
      auto& expired_before = c.expired_before;
      auto& records = c.records;
      auto& entered = c.entered;
      nodes.reserve(end - begin);
      records.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        MemoryInput& in = inputs[i];
        const NodeId id = memory_node_id(in.ns, in.key);
        InBatchEntry prev{0, now, {}, std::nullopt};
        std::optional<MemoryRecord> stored;
        bool expired = false;
        const bool seen = node_slot.contains(id);
        if (auto it = in_batch.find(id); it != in_batch.end()) {
          prev = it->second;
          prev.version = next_version(prev.version);
        } else {
          // As a single put reads it: an expired record is replaced by a fresh one at version 1
          // (its index entries and history go), anything but this key's record is a collision.
          auto node = ZR_TRY(engine->get(id));
          if (!node) {
            prev.version = 1;
          } else {
            stored = memory_record_from_node_inner(*node, /*filter_expired=*/false);
            if (!stored || stored->ns != in.ns || stored->key != in.key) {
              return std::unexpected(Error::node_id_collision(id));
            }
            if (is_expired(*stored, now)) {
              expired = true;
              prev.version = 1;
            } else {
              prev.version = next_version(stored->version);
              prev.created_at_ms = stored->created_at_ms;
              prev.quarantine = QuarantineState::from_record(*stored);
            }
          }
        }
        QuarantineState& q = prev.quarantine;
        if (!q.quarantined_at_ms && in.quarantine) {
          q.quarantined_at_ms = now;
          q.quarantine_reason = "explicit_write";
          q.quarantined_by = "system:put_batch";
          q.quarantine_review_due_ms = review_due;
          entered.emplace_back(in.ns, in.key);
        }
        auto conf = ZR_TRY(materialize_confidence(in));
        const u64 valid_at = ZR_TRY(materialize_valid_at(in.valid_at_ms, prev.created_at_ms));
        const std::optional<std::size_t> written_at = prev.written_at;
        in_batch[id] = prev;

        MemoryRecord rec;
        rec.created_at_ms = prev.created_at_ms;
        rec.updated_at_ms = now;
        rec.version = prev.version;
        rec.valid_at_ms = valid_at;
        if (auto ttl = effective_ttl_ms(config_.memory_default_ttl_ms, in.ns, in.ttl_ms)) {
          rec.expires_at_ms = sat_add(now, *ttl);
        }
        fill_written_fields(rec, std::move(in), id, std::move(conf), q);
        auto [node, record] = memory_record_to_node_owned(std::move(rec));
        // A key given twice in one chunk is stored once, as its last occurrence; every
        // occurrence keeps its own version snapshot.
        if (seen) {
          const std::size_t slot = node_slot[id];
          nodes[slot] = std::move(node);
          last_record[slot] = records.size();
        } else {
          node_slot.emplace(id, nodes.size());
          nodes.push_back(std::move(node));
          last_record.push_back(records.size());
          stored_before.push_back(std::move(stored));
          written_before.push_back(written_at);
          expired_before.push_back(expired);
        }
        records.push_back(std::move(record));
      }

      // The chunk's records follow the earlier chunks' in the result, one per input.
      for (std::size_t s = 0; s < nodes.size(); ++s) {
        in_batch[nodes[s].id].written_at = begin + last_record[s];
      }
      return {};
    };

    // A derived record reads its parents, which an earlier chunk may be writing: a chunk
    // holding one is prepared once the chunks before it are in.
    auto reads_earlier_chunks = [&](const Prepared& c) {
      for (std::size_t i = c.begin; i < c.end; ++i) {
        const auto& cls = inputs[i].confidence_class;
        if (cls && *cls != ConfidenceClass::Asserted) return true;
      }
      return false;
    };
    Prepared next;
    next.end = std::min(inputs.size(), chunk_size);
    std::unique_ptr<storage::PoolTask> preparing;  // joined before anything it reads goes
    for (std::size_t begin = 0; begin < inputs.size(); begin += chunk_size) {
      if (preparing) {
        preparing->wait();
        preparing.reset();
      }
      // A stop leaves the chunks before it whole, their follow-up included.
      if (auto stop = cancel::checkpoint(); !stop) {
        ZR_TRY(join_follow_up());
        return std::unexpected(stop.error());
      }
      if (!next.ahead) {
        // Parents are read by id, which needs the earlier chunks in the index.
        ZR_TRY(engine->join_index_writes());
        next.status = prepare(next);
      }
      Prepared cur = std::move(next);
      ZR_TRY(std::move(cur.status));
      next = Prepared{};
      next.begin = cur.end;
      next.end = std::min(inputs.size(), cur.end + chunk_size);
      if (next.begin < inputs.size() && !reads_earlier_chunks(next)) {
        next.ahead = true;
        preparing = std::make_unique<storage::PoolTask>([&] { next.status = prepare(next); });
      }

      // One log batch and one backend batch per chunk. The vector index takes the nodes at
      // once (Incremental): a chunk left to a later index rebuild would leave its records
      // unreadable until then, and parents written in an earlier chunk must be readable.
      // Stored versions are looked up so that replaced records leave no stale side-index
      // entries or statistics behind.
      storage::BatchInsertOptions opts;
      opts.skip_existing_check = false;
      opts.skip_wal = false;
      opts.insert_mode = storage::InsertMode::Incremental;
      opts.defer_index = true;
      opts.defer_log_sync = cur.end < inputs.size();
      log_sync.owed = log_sync.owed || opts.defer_log_sync;
      std::vector<PendingRecord> named;
      named.reserve(cur.nodes.size());
      bool replaces_expired = false;
      // The stored versions this chunk replaces; their history entries become snapshots of
      // their own in the marker's batch, before the chunk reaches the engine.
      std::vector<const MemoryRecord*> replaced;
      bool rewrites_earlier_chunk = false;
      for (std::size_t s = 0; s < cur.nodes.size(); ++s) {
        const MemoryRecord& r = cur.records[cur.last_record[s]];
        const MemoryRecord* old_rec = cur.written_before[s]  ? &result[*cur.written_before[s]]
                                      : cur.stored_before[s] ? &*cur.stored_before[s]
                                                             : nullptr;
        replaces_expired = replaces_expired || cur.expired_before[s];
        named.push_back({r.ns, r.key, old_rec, r.expires_at_ms});
        if (old_rec != nullptr && !cur.expired_before[s]) replaced.push_back(old_rec);
        rewrites_earlier_chunk = rewrites_earlier_chunk || cur.written_before[s].has_value();
      }
      // An earlier chunk's history entries are written by its follow-up: wait for them.
      if (rewrites_earlier_chunk) ZR_TRY(join_follow_up());
      auto kept = keep_replaced_ops(*store, replaced);  // best effort, as the history
      std::vector<BackendWriteOp> history = kept ? std::move(*kept) : std::vector<BackendWriteOp>{};
      // The chunk's own entries: a reference for each node's last occurrence, the snapshot of
      // an earlier one (replaced within the chunk). A key replacing an expired record has them
      // written after that record's history is purged, in the follow-up.
      {
        std::vector<bool> current(cur.records.size(), false);
        for (std::size_t slot : cur.last_record) current[slot] = true;
        for (std::size_t i = 0; i < cur.records.size(); ++i) {
          if (cur.expired_before[cur.node_slot[cur.records[i].node_id]]) continue;
          if (auto op = history_put(cur.records[i], current[i])) history.push_back(std::move(*op));
        }
      }
      Bytes marker =
          ZR_TRY(mark_derived_write(*store, named, replaces_expired, std::move(history)));
      Status inserted;
      {
        const storage::StorageEngine::TrackedWrites tracked;
        inserted = engine->batch_insert_with_opts(cur.nodes, opts);
      }
      if (auto st = std::move(inserted); !st) {
        // Part of the chunk may be in the engine without its derived entries.
        derived_->counts_trusted.store(false);
        (void)store->write_backend_batch(
            {BackendWriteOp::del(BackendPartition::InternalMetadata, marker)});
        end_unsettled(marker);
        return std::unexpected(st.error());
      }

      if (!opts.defer_log_sync) log_sync.owed = false;
      for (const auto& [ns, key] : cur.entered) {
        audit(AuditEvent::make("quarantine_enter", ns, key, "ok", std::string("explicit_write")));
      }
      const std::size_t base = result.size();
      // `result` was reserved for every input: the records keep their addresses.
      for (auto& r : cur.records) result.push_back(std::move(r));

      // The chunk's records are in the engine. What follows (shredded rows, snapshots, derived
      // indexes) runs on the pool while the next chunk is read and written; one chunk's follow-up
      // at a time, in chunk order, and the call ends with the last of them.
      auto follow = std::make_shared<ChunkFollowUp>();
      follow->base = base;
      follow->count = cur.records.size();
      follow->last_record = std::move(cur.last_record);
      follow->stored_before = std::move(cur.stored_before);
      follow->written_before = std::move(cur.written_before);
      follow->expired_before = std::move(cur.expired_before);
      follow->marker = std::move(marker);
      while (in_flight.size() >= kFollowUpsInFlight) {
        if (auto st = join_oldest(); !st) {
          end_unsettled(follow->marker);  // its follow-up never runs
          return std::unexpected(std::move(st).error());
        }
      }
      const MemoryRecord* all = result.data();
      auto task = std::make_unique<storage::PoolTask>([this, follow, &store, &engine, all] {
        const auto changes =
            follow_up_chunk(*follow, *engine, *store, all, config_.version_history_limit);
        follow->status = settle_derived(*store, changes, follow->marker);
        const auto& ex = follow->expired_before;
        if (follow->status && std::find(ex.begin(), ex.end(), true) == ex.end()) {
          for (std::size_t j = 0; j < follow->count; ++j) {
            note_expiry(all[follow->base + j].expires_at_ms);
          }
        }
      });
      in_flight.push_back({std::move(follow), std::move(task)});
    }
    if (auto st = index_join.join(); !st) {
      derived_->counts_trusted.store(false);
      (void)join_follow_up();
      return std::unexpected(st.error());
    }
    ZR_TRY(join_follow_up());
    return result;
  };

  Result<std::vector<MemoryRecord>> result = run();
  audit(AuditEvent::make("put_batch", audit_ns, audit_key, result ? "ok" : "err", std::nullopt));
  return logged("put_batch", std::move(result));
}

Status Embedded::supersede(std::string_view ns, std::string_view old_key,
                           std::string_view new_key) const {
  memory_log().info(
      fmt::format("supersede namespace={} old_key={} new_key={}", ns, old_key, new_key));
  auto run = [&]() -> Status {
    ZR_TRY(check_writable());
    ZR_TRY(validate_namespace(ns));
    ZR_TRY(validate_key(old_key));
    ZR_TRY(validate_key(new_key));
    if (old_key == new_key) {
      return std::unexpected(
          Error::invalid_input("supersede: old_key and new_key must be different"));
    }
    std::lock_guard guard(supersede_lock());
    auto old_rec = ZR_TRY(get(ns, old_key));
    if (!old_rec) {
      return std::unexpected(Error::not_found("memory record", fmt::format("{}/{}", ns, old_key)));
    }
    if (old_rec->superseded_by) {
      return std::unexpected(Error::invalid_input(fmt::format(
          "record '{}' is already superseded by '{}'", old_key, *old_rec->superseded_by)));
    }
    auto new_rec = ZR_TRY(get(ns, new_key));
    if (!new_rec) {
      return std::unexpected(Error::not_found("memory record", fmt::format("{}/{}", ns, new_key)));
    }
    const u64 now = now_ms();
    if (old_rec->valid_at_ms > now) {
      return std::unexpected(Error::validation(
          "valid_at_ms",
          fmt::format("cannot supersede a record whose validity starts in the future "
                      "(valid_at_ms {} > now {})",
                      old_rec->valid_at_ms, now)));
    }
    auto engine = ZR_TRY(engine_handle());
    // The record read above carries its vector only in full-float form; the stored node keeps
    // whatever form the engine holds, and that is what the new version must carry on.
    auto stored = ZR_TRY(engine->get(old_rec->node_id));
    auto store = index_store(engine);
    // The replaced version keeps its own snapshot before the new one is stored.
    const MemoryRecord* replaced = &*old_rec;
    auto kept = keep_replaced_ops(*store, {&replaced, 1});
    std::vector<BackendWriteOp> history = kept ? std::move(*kept) : std::vector<BackendWriteOp>{};
    MemoryRecord rec = std::move(*old_rec);
    rec.superseded_by = std::string(new_key);
    rec.superseded_at_ms = now;
    rec.invalid_at_ms = now;
    rec.updated_at_ms = now;
    rec.version = next_version(rec.version);
    auto [node, record] = memory_record_to_node_owned(std::move(rec));
    if (stored) {
      // Only the fields change; vector form, edges and the rest stay as stored.
      UnifiedNode changed = std::move(*stored);
      changed.fields = std::move(node.fields);
      node = std::move(changed);
    }
    // The replaced version's snapshot and the new version's entry go before the new version.
    if (auto op = history_put(record, /*current=*/true)) history.push_back(std::move(*op));
    if (!history.empty()) (void)store->write_backend_batch(std::move(history));
    ZR_TRY(engine->insert(node));
    (void)evict_overflow(*store, record.ns, record.key, config_.version_history_limit);
    return {};
  };
  return logged("supersede", run());
}

}  // namespace zuruver::memory
