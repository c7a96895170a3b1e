// Node insert and delete, and the two direct partition writes.
#include <fmt/format.h>

#include <algorithm>

#include "core/hardware.h"
#include "core/log.h"
#include "storage/engine/engine.h"
#include "storage/internal/helpers.h"
#include "storage/internal/insert_lock_hold.h"
#include "storage/shred.h"

namespace zuruver::storage {

std::uint64_t StorageEngine::next_payload_stamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

Status StorageEngine::put_to_partition(BackendPartition partition, std::string_view key,
                                       std::string_view value) {
  ZR_TRY(refuse_if_read_only());
  if (partition == BackendPartition::Default) ZR_TRY(count_record_write());
  if (partition != BackendPartition::PayloadIndex) return backend_->put(partition, key, value);
  // Replaced on both sides: a read that raced with the write keeps a stamp no longer current.
  payload_index_written();
  Status st = backend_->put(partition, key, value);
  payload_index_written();
  return st;
}

Status StorageEngine::count_record_write() {
  record_writes_.fetch_add(1);
  return run_untracked_write_hook();
}

Status StorageEngine::run_untracked_write_hook() {
  if (untracked_write_hook_ && !TrackedWrites::active()) return untracked_write_hook_();
  return {};
}

Status StorageEngine::write_backend_batch(std::vector<BackendWriteOp> ops) {
  ZR_TRY(refuse_if_read_only());
  if (std::any_of(ops.begin(), ops.end(),
                  [](const auto& op) { return op.partition == BackendPartition::Default; })) {
    ZR_TRY(count_record_write());
  }
  const bool payload = std::any_of(ops.begin(), ops.end(), [](const auto& op) {
    return op.partition == BackendPartition::PayloadIndex;
  });
  if (!payload) return backend_->write_batch(std::move(ops));
  payload_index_written();
  Status st = backend_->write_batch(std::move(ops));
  payload_index_written();
  return st;
}

Status StorageEngine::insert(const UnifiedNode& node) {
  record_writes_.fetch_add(1);
  auto fail = [&](Error e) -> Status {
    log().error("insert id={} error={}", node_id_to_string(node.id), e.to_string());
    return std::unexpected(std::move(e));
  };
  if (auto st = check_pressure(); !st) return fail(st.error());
  if (auto st = refuse_if_read_only(); !st) return fail(st.error());
  if (auto st = run_untracked_write_hook(); !st) return fail(st.error());
  const NodeId id = node.id;
  const std::string meta =
      encode_node_metadata(NodeMetadata{node.fields, node.edges, txn_stamp_, std::nullopt});
  // Everything that can refuse the write is checked before it reaches the log.
  if (auto st = validate_node_for_write(node, index()->distance_metric(), &meta); !st)
    return fail(st.error());

  std::optional<UnifiedNode> previous;
  if (auto got = get(id); got && *got) previous = std::move(**got);
  // Held to the end of the write: a fill of the statistics waits for it.
  const SideStatsGate gate = hold_side_stats_gate();
  {
    std::unique_lock lk(stats_mu_);
    if (gate.ready) {
      if (previous) lower_cardinality(cardinality_, previous->fields);
      bump_cardinality(cardinality_, node);
    }
    if (previous) {
      for (const Edge& e : previous->edges) edge_index_->remove_edge(id, e.target);
      if (gate.scalar_ready) {
        for (const auto& [name, value] : previous->fields) scalar_index_->remove(name, value, id);
      }
    }
  }
  for (const Edge& e : node.edges) edge_index_->insert(id, e.target);
  if (gate.scalar_ready) {
    for (const auto& [name, value] : node.fields) scalar_index_->insert(name, value, id);
  }

  const std::uint64_t now = now_millis();
  if (auto st = acquire_insert_lock(kSiteInsert); !st) return fail(st.error());
  AutoFlushAfter auto_flush{*this, 1};
  InsertLockHold hold{insert_lock_};
  if (wal_) {
    UnifiedNode logged = node;
    logged.last_accessed = now;
    // An update retires the stored version below: its record must be durable first.
    const auto d = previous || index()->contains_node(id) ? ShardedWal::Durability::Synced
                                                          : ShardedWal::Durability::ByMode;
    if (auto st = append_log(WalRecord::insert(std::move(logged)), d); !st)
      return fail(st.error());
  }
  if (auto st = apply_insert_locked(node, meta, previous); !st) {
    // The record is in the log: follow it with the state that actually holds, so that replay
    // does not bring back a write reported as failed.
    append_compensation(id, previous);
    return fail(st.error());
  }
  return {};
}

Status StorageEngine::apply_insert_locked(const UnifiedNode& node, const std::string& meta,
                                          const std::optional<UnifiedNode>& previous) {
  (void)previous;
  const NodeId id = node.id;
  auto ix = index();
  const auto prior = ix->node_view(id);  // the entry to restore if the backend refuses
  std::uint64_t offset, end;
  {
    auto g = ZR_TRY(vstore0());
    hold_cursor_before_write(g.file());
    offset = ZR_TRY(write_node_to_vstore(g.file(), node));
    end = g.file().cursor();
    ZR_TRY(release_cursor_if_synced(g.file()));
  }
  ZR_TRY(try_push_pending_hnsw(
      PendingHnswOp{node.vector, id, offset & ~std::uint64_t{63}, node.bitset.words()}));
  if (auto drained = drain_hnsw_batch_locked(); !drained) {
    // Take the record back so a rebuild from the vector store does not pick it up.
    withdraw_record(offset, end);
    return std::unexpected(drained.error());
  }
  if (auto put = backend_->put(BackendPartition::Default, node_key(id), meta); !put) {
    bool restored = false;
    if (prior) {
      // The previous version is still stored: give the index its previous entry back.
      std::optional<DiskNodeHeader> h;
      if ((prior->first & 63) < segments_.size()) {
        std::shared_lock lk(segments_[prior->first & 63]->mu);
        h = segments_[prior->first & 63]->file->read_node_header(prior->first & ~std::uint64_t{63});
      }
      std::vector<std::uint64_t> words{h ? h->bitset0 : 0};
      if (h && h->bitset1) words.push_back(h->bitset1);
      auto bits = FilterBitset::from_words(std::move(words));
      restored = bits && ix->add_node(id, std::move(*bits), prior->second, prior->first);
    }
    if (!restored) {
      ix->remove_node(id);
      if (ix->entry_point() == id)
        ix->set_entry_point(ix->find_new_entry_point().value_or(index::kNoEntryPoint));
    }
    if (auto t = withdraw_record(offset, end); !t) {
      log().error(
          "failed to write tombstone header after KV put failure node_id={} offset={} "
          "put_error={} header_error={}",
          node_id_to_string(id), offset, put.error().to_string(), t.error().to_string());
    }
    return std::unexpected(put.error());
  }
  // The rewrite supersedes the earlier record; retiring it keeps one live record per id.
  if (prior && prior->first != offset) {
    if (auto t = tombstone_record(prior->first); !t) {
      log().warn("could not retire the superseded record of node {}: {}", node_id_to_string(id),
                 t.error().to_string());
    }
  }
  cache_update_after_write(node);
  return {};
}

Status StorageEngine::withdraw_record(std::uint64_t offset, std::uint64_t end) {
  auto g = ZR_TRY(vstore0());
  File& f = g.file();
  if (f.cursor() == end) {
    // Still the last record: erase its header and give the space back, so the file reads as if
    // the write never happened.
    ZR_TRY(f.write_header(offset, DiskNodeHeader{}));
    f.set_cursor(offset);
    return f.save_cursor();
  }
  ZR_TRY(tombstone_record_locked(f, offset));
  return {};
}

void StorageEngine::cache_update_after_write(const UnifiedNode& node) {
  std::size_t entries;
  {
    std::unique_lock lk(cache_mu_);
    if (node.tier == NodeTier::Cold) {
      node_cache_.erase(node.id);
      return;
    }
    node_cache_.insert_or_assign(node.id, node);
    entries = node_cache_.size();
  }
  const std::uint64_t bound = hardware_report().total_memory_bytes / 6144;
  if (entries > bound) {
    auto ev = evict_cold_nodes_inner(EvictionReason::Watermark, true, config_.eviction_fraction);
    if (!ev) log().warn("eviction failed: {}", ev.error().to_string());
  }
}

Status StorageEngine::remove(NodeId id, std::string_view reason) {
  record_writes_.fetch_add(1);
  auto fail = [&](Error e) -> Status {
    log().error("delete id={} _reason={} error={}", node_id_to_string(id), reason, e.to_string());
    return std::unexpected(std::move(e));
  };
  if (auto st = check_pressure(); !st) return fail(st.error());
  if (auto st = refuse_if_read_only(); !st) return fail(st.error());
  if (auto st = run_untracked_write_hook(); !st) return fail(st.error());
  std::optional<UnifiedNode> previous;
  if (auto got = get(id); got && *got) previous = std::move(**got);
  // Held to the end of the delete: a fill of the statistics waits for it.
  const SideStatsGate gate = hold_side_stats_gate();
  if (previous) {
    std::unique_lock lk(stats_mu_);
    if (gate.ready) {
      lower_cardinality(cardinality_, previous->fields);
      cap_cardinality(cardinality_);
    }
    if (gate.scalar_ready) scalar_index_->remove_node(id);
    edge_index_->remove_node(id);
  }
  if (auto st = acquire_insert_lock(kSiteDelete); !st) return fail(st.error());
  AutoFlushAfter auto_flush{*this, 1};
  InsertLockHold hold{insert_lock_};
  auto ix = index();
  // The delete tombstones the stored record below: its log record must be durable first.
  const auto d = previous || ix->contains_node(id) ? ShardedWal::Durability::Synced
                                                   : ShardedWal::Durability::ByMode;
  if (auto st = append_log(WalRecord::del(id), d); !st) return fail(st.error());
  if (auto offset = ix->storage_offset_of(id)) {
    if (auto t = tombstone_record(*offset); !t) {
      // The node stays readable: make replay agree.
      if (previous) append_compensation(id, previous);
      return fail(t.error());
    }
  }
  ix->remove_node(id);
  if (ix->entry_point() == id) {
    ix->set_entry_point(ix->find_new_entry_point().value_or(index::kNoEntryPoint));
  }
  {
    std::unique_lock lk(cache_mu_);
    node_cache_.erase(id);
  }
  if (auto st = backend_->remove(BackendPartition::Default, node_key(id)); !st)
    return fail(st.error());
  (void)ShreddedRowStore::remove(id, *backend_);
  return {};
}

}  // namespace zuruver::storage
