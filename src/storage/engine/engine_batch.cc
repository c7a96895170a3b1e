// Batch insert: one log batch, one backend batch, one hold of each lock.
//
// The vector-store records are staged under the insert lock: maintenance that rewrites tier L0
// (the re-layout) holds that lock, so staged offsets always point into the current layout.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "core/hardware.h"
#include "core/log.h"
#include "storage/engine/engine.h"
#include "storage/internal/helpers.h"
#include "storage/internal/insert_lock_hold.h"
#include "storage/log/wal_record.h"
#include "storage/parallel.h"

namespace zuruver::storage {

namespace {

constexpr std::size_t kReservePerNode = 1280;
constexpr std::uint64_t kLevelSeed = 42;
// Below this many new ids a batch's index inserts run on the calling thread alone.
constexpr std::size_t kParallelIndexMin = 64;
// Below this many nodes a batch encodes its nodes on the calling thread alone.
constexpr std::size_t kParallelEncodeMin = 64;

// Runs fn(0..n-1) on the pool; after the first failure the items not yet started are skipped
// and that failure is returned.
template <class Fn>
Status parallel_until_failure(std::size_t n, Fn&& fn) {
  std::mutex err_mu;
  std::optional<Error> first_error;
  std::atomic<bool> failed{false};
  parallel_for_index(n, [&](std::size_t k) {
    if (failed.load(std::memory_order_relaxed)) return;
    if (auto st = fn(k); !st) {
      std::lock_guard g(err_mu);
      if (!first_error) first_error = st.error();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace

std::string_view debug_name(InsertMode m) {
  switch (m) {
    case InsertMode::Incremental:
      return "Incremental";
    case InsertMode::Rebuild:
      return "Rebuild";
    case InsertMode::Auto:
      return "Auto";
  }
  return "?";
}

Status StorageEngine::batch_insert_with_opts(const std::vector<UnifiedNode>& nodes,
                                             const BatchInsertOptions& opts) {
  record_writes_.fetch_add(1);
  auto fail = [&](Error e) -> Status {
    log().error("batch_insert_with_opts nodes={} mode={} error={}", nodes.size(),
                debug_name(opts.insert_mode), e.to_string());
    return std::unexpected(std::move(e));
  };
  const std::size_t n = nodes.size();
  if (n == 0) return {};
  if (auto st = check_pressure(); !st) return fail(st.error());
  if (auto st = refuse_if_read_only(); !st) return fail(st.error());
  if (auto st = run_untracked_write_hook(); !st) return fail(st.error());
  const std::size_t threshold = opts.incremental_threshold.value_or(1000);
  const bool incremental = opts.insert_mode == InsertMode::Incremental ||
                           (opts.insert_mode == InsertMode::Auto && n < threshold);

  // Everything that can refuse a node is checked before anything is counted, logged or written:
  // a logged node that replay would refuse would come back differently after a restart. The
  // encodings (metadata and log records) are pure work per node, done side by side on the pool
  // and outside the insert lock; the first refused node in batch order decides the error.
  const bool logged = wal_ && !opts.skip_wal;
  std::vector<std::string> metas(n);
  std::vector<Payload> payloads(logged ? n : 0);
  std::vector<std::optional<Error>> refused(n);
  const DistanceMetric metric = index()->distance_metric();
  const std::uint64_t stamp = txn_stamp_;
  auto encode = [&](std::size_t i) {
    const UnifiedNode& node = nodes[i];
    metas[i] = encode_node_metadata(NodeMetadata{node.fields, node.edges, stamp, std::nullopt});
    if (auto st = validate_node_for_write(node, metric, &metas[i]); !st) {
      refused[i] = st.error();
    } else if (logged) {
      payloads[i] = encode_wal_insert(node);
    }
  };
  if (n >= kParallelEncodeMin) {
    parallel_for_index(n, encode);
  } else {
    for (std::size_t i = 0; i < n; ++i) encode(i);
  }
  for (auto& e : refused) {
    if (e) return fail(std::move(*e));
  }
  refused.clear();
  // The shards take their records one file after another, so a kill can leave a prefix of the
  // batch in the log: framed as one transaction, replay takes the batch whole or not at all.
  if (logged && n > 1) {
    const auto txn = static_cast<std::uint64_t>(nodes.front().id);
    payloads.insert(payloads.begin(), encode_wal_record(WalRecord{WalRecord::TxBegin{txn}}));
    payloads.push_back(encode_wal_record(WalRecord{WalRecord::TxCommit{txn}}));
  }

  // Stored versions (field map and edges), for the statistics and side indexes.
  std::vector<std::optional<std::pair<FieldMap, std::vector<Edge>>>> existing(n);
  if (!opts.skip_existing_check) {
    std::vector<std::size_t> misses;
    {
      std::shared_lock lk(cache_mu_);
      for (std::size_t i = 0; i < n; ++i) {
        auto it = node_cache_.find(nodes[i].id);
        if (it == node_cache_.end()) {
          misses.push_back(i);
        } else if (!(it->second.flags & kFlagTombstone)) {
          existing[i].emplace(it->second.fields, it->second.edges);
        }
      }
    }
    for (std::size_t i : misses) {
      auto v = backend_->get(BackendPartition::Default, node_key(nodes[i].id));
      if (!v || !*v) continue;
      auto meta = deserialize_node_payload(**v);
      if (meta) existing[i].emplace(std::move(meta->fields), std::move(meta->edges));
    }
  }
  // Held to the end of the batch: a fill of the statistics waits for it.
  const SideStatsGate gate = hold_side_stats_gate();
  // Statistics and side indexes take their own lock and nothing the rest of the batch needs:
  // they are brought up to date beside the staging, logging and indexing below. The task is
  // joined on every way out (it is declared after everything it reads).
  PoolTask side_indexes([&] {
    std::unique_lock lk(stats_mu_);
    for (std::size_t i = 0; i < n; ++i) {
      const UnifiedNode& node = nodes[i];
      if (existing[i]) {
        if (gate.ready) lower_cardinality(cardinality_, existing[i]->first);
        for (const Edge& e : existing[i]->second) edge_index_->remove_edge(node.id, e.target);
        if (gate.scalar_ready) {
          for (const auto& [name, value] : existing[i]->first)
            scalar_index_->remove(name, value, node.id);
        }
      }
      if (gate.ready) bump_cardinality_uncapped(cardinality_, node);
      for (const Edge& e : node.edges) edge_index_->insert(node.id, e.target);
      if (gate.scalar_ready) {
        for (const auto& [name, value] : node.fields) scalar_index_->insert(name, value, node.id);
      }
    }
    if (gate.ready) cap_cardinality(cardinality_);
  });

  if (auto st = acquire_insert_lock(kSiteBatchInsert); !st) return fail(st.error());
  AutoFlushAfter auto_flush{*this, n};
  InsertLockHold hold{insert_lock_};

  std::vector<BackendWriteOp> ops;
  std::vector<std::uint64_t> offsets;
  ops.reserve(n);
  offsets.reserve(n);
  {
    auto g = vstore0();
    if (!g) return fail(g.error());
    File& f = g->file();
    if (logged) hold_cursor_before_write(f);
    const std::uint64_t need = f.cursor() + kReservePerNode * n;
    if (need > f.size()) {
      if (auto st = f.grow_to(std::max(need + 4096, f.size() * 2)); !st) return fail(st.error());
    }
    for (std::size_t i = 0; i < n; ++i) {
      const UnifiedNode& node = nodes[i];
      // Staged anonymous and deleted until the batch is in the log: a crash before that must
      // leave nothing a rebuild from the store would read, neither an unlogged write brought
      // back nor a newer deleted record hiding the node's live one. (The record keeps no access
      // time, so the node is written as given.)
      VStoreNode staged;
      staged.id = 0;
      staged.bitset_words = node.bitset.words();
      staged.confidence = node.confidence_score;
      staged.importance = node.importance;
      staged.flags = node.flags | kFlagTombstone;
      staged.edge_count = node.edges.size();
      staged.hot = node.tier == NodeTier::Hot;
      staged.vector = &node.vector;
      auto off = write_record_to_vstore(f, staged);
      if (!off) return fail(off.error());
      offsets.push_back(index::store_record_of(*off));
      ops.push_back(BackendWriteOp::put(BackendPartition::Default, node_key(nodes[i].id),
                                        std::move(metas[i])));
    }
  }

  if (logged) {
    // A batch that rewrites stored nodes retires their versions below: its records must be
    // durable first.
    auto ix = index();
    bool replaces = false;
    for (std::size_t i = 0; i < n && !replaces; ++i)
      replaces = existing[i].has_value() || ix->contains_node(nodes[i].id);
    const auto d = replaces              ? ShardedWal::Durability::Synced
                   : opts.defer_log_sync ? ShardedWal::Durability::Deferred
                                         : ShardedWal::Durability::ByMode;
    if (auto st = wal_->batch_append(payloads, d); !st) return fail(st.error());
  }
  {
    auto g = vstore0();
    if (!g) return fail(g.error());
    for (std::size_t i = 0; i < n; ++i) {
      auto h = g->file().read_node_header(offsets[i]);
      if (!h) return fail(Error::generic("staged vector-store record unreadable"));
      h->id = nodes[i].id;
      h->flags = (h->flags & ~kVStoreDeletedFlag) | (nodes[i].flags & kFlagTombstone);
      if (auto st = g->file().write_header(offsets[i], *h); !st) return fail(st.error());
    }
    if (auto st = release_cursor_if_synced(g->file()); !st) return fail(st.error());
    // The batch's records are complete: nothing of this process reads them back soon (the index
    // keeps its own copy of each vector), so their pages stop counting against it. A bulk load
    // would otherwise hold the whole store resident.
    if (!offsets.empty())
      g->file().release_pages(offsets.front(), g->file().cursor() - offsets.front());
  }

  if (auto st = backend_->write_batch(std::move(ops)); !st) {
    if (auto g = vstore0()) {
      for (std::uint64_t off : offsets) {
        // Anonymous as well as deleted: a deleted record newer than the node's live one would
        // read as the node's delete in a rebuild from the store.
        auto t = [&]() -> Status {
          auto h = g->file().read_node_header(off);
          if (!h) return {};
          h->id = 0;
          h->flags |= kVStoreDeletedFlag;
          return g->file().write_header(off, *h);
        }();
        if (!t) {
          log().error(
              "failed to write tombstone header after KV batch write failure offset={} "
              "batch_error={} header_error={}",
              off, st.error().to_string(), t.error().to_string());
        }
      }
    }
    return fail(st.error());
  }

  if (incremental) {
    // Earlier batches' deferred inserts come first when they hold an id of this batch: the new
    // ids below are told apart by what the index holds, and inserts of one id keep batch order.
    // Inserts of other new ids go on beside them (a few batches at most).
    const bool beside = opts.defer_index && !opts.skip_existing_check && defer_beside(nodes);
    if (!beside) {
      if (auto st = join_index_writes(); !st) return fail(st.error());
    }
    auto ix = index();
    const auto levels = ix->bulk_levels_seeded(kLevelSeed, n);
    // Ids new to the index, each at its first occurrence, go in together: inserts of distinct
    // new ids may run side by side (and beside searches), higher levels first. Updates of
    // indexed ids and later occurrences of a repeated id follow one at a time in batch order,
    // so that the last occurrence is the one indexed.
    std::vector<std::size_t> fresh, rest;
    {
      std::unordered_set<NodeId, NodeIdHash> seen;
      seen.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const NodeId id = nodes[i].id;
        if (seen.insert(id).second && !ix->contains_node(id)) {
          fresh.push_back(i);
        } else {
          rest.push_back(i);
        }
      }
    }
    std::stable_sort(fresh.begin(), fresh.end(),
                     [&](std::size_t a, std::size_t b) { return levels[a] > levels[b]; });
    auto add = [&](std::size_t i) -> Status {
      const UnifiedNode& node = nodes[i];
      return ix->add_node_with_level(node.id, node.bitset, node.vector, offsets[i], levels[i]);
    };
    // Updates and repeats wait for every earlier insert, as do inserts not deferred.
    const bool defer = opts.defer_index && !opts.skip_existing_check && rest.empty();
    if (beside && !defer) {
      if (auto st = join_index_writes(); !st) return fail(st.error());
    }
    if (defer && !fresh.empty()) {
      // Only new ids: the inserts touch nothing but the index, so the caller's next batches may
      // stage, log and store beside them, and insert ids of their own beside them too.
      auto w = std::make_unique<DeferredIndexWrites>();
      w->index = ix;
      w->items.reserve(fresh.size());
      w->ids.reserve(fresh.size());
      for (std::size_t i : fresh) {
        const UnifiedNode& node = nodes[i];
        w->items.push_back({node.id, node.bitset, node.vector, offsets[i], levels[i]});
        w->ids.insert(node.id);
      }
      DeferredIndexWrites* p = w.get();
      p->task.emplace([p] {
        p->status = parallel_until_failure(p->items.size(), [p](std::size_t k) {
          auto& it = p->items[k];
          return p->index->add_node_with_level(it.id, std::move(it.bitset), std::move(it.vector),
                                               it.offset, it.level);
        });
      });
      std::lock_guard g(index_writes_mu_);
      index_writes_.push_back(std::move(w));
    } else if (fresh.size() >= kParallelIndexMin) {
      if (auto st =
              parallel_until_failure(fresh.size(), [&](std::size_t k) { return add(fresh[k]); });
          !st)
        return fail(st.error());
    } else {
      for (std::size_t i : fresh) {
        if (auto st = add(i); !st) return fail(st.error());
      }
    }
    for (std::size_t i : rest) {
      const UnifiedNode& node = nodes[i];
      const auto prior = ix->storage_offset_of(node.id);
      if (auto st = add(i); !st) return fail(st.error());
      // The rewrite supersedes the earlier record; retiring it keeps one live record per id.
      if (prior && *prior != offsets[i]) {
        if (auto t = tombstone_record(*prior); !t) {
          log().warn("could not retire the superseded record of node {}: {}",
                     node_id_to_string(node.id), t.error().to_string());
        }
      }
    }
  }

  std::size_t entries;
  {
    std::unique_lock lk(cache_mu_);
    for (const UnifiedNode& node : nodes) {
      if (node.tier == NodeTier::Cold) {
        node_cache_.erase(node.id);
      } else if (node.tier == NodeTier::Hot) {
        node_cache_.insert_or_assign(node.id, node);
      }
    }
    entries = node_cache_.size();
  }
  if (entries > hardware_report().total_memory_bytes / 6144) {
    settle_index_writes();
    auto ev = evict_cold_nodes_inner(EvictionReason::Watermark, true, config_.eviction_fraction);
    if (!ev) log().warn("eviction failed: {}", ev.error().to_string());
  }
  return {};
}

bool StorageEngine::defer_beside(const std::vector<UnifiedNode>& nodes) {
  std::lock_guard g(index_writes_mu_);
  // The oldest batch is joined once too many run: a load keeps a bounded backlog.
  while (index_writes_.size() >= kDeferredBatchesMax) settle_oldest_index_writes();
  for (const auto& w : index_writes_) {
    for (const UnifiedNode& node : nodes) {
      if (w->ids.contains(node.id)) return false;
    }
  }
  return true;
}

void StorageEngine::settle_oldest_index_writes() {
  auto& w = index_writes_.front();
  w->task->wait();
  if (!w->status && !index_writes_error_) index_writes_error_ = w->status.error();
  index_writes_.erase(index_writes_.begin());
}

void StorageEngine::settle_index_writes() {
  std::lock_guard g(index_writes_mu_);
  while (!index_writes_.empty()) settle_oldest_index_writes();
}

Status StorageEngine::join_index_writes() {
  settle_index_writes();
  std::lock_guard g(index_writes_mu_);
  if (!index_writes_error_) return {};
  Error e = std::move(*index_writes_error_);
  index_writes_error_.reset();
  return std::unexpected(std::move(e));
}

}  // namespace zuruver::storage
