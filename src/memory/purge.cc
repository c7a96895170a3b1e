// Expiry purge: deletes every record whose expiry has passed, with its derived-index entries,
// postings, statistics and history, and lowers the state counters to match.
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/counters.h"
#include "core/log.h"
#include "memory/derived_index.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/internal/helpers.h"
#include "memory/namespace_counts.h"
#include "memory/text_index.h"
#include "memory/versions.h"
#include "storage/node_metadata.h"

namespace zuruver::memory {
namespace {

u64 sat_add_signed(u64 a, i64 d) {
  if (d >= 0) return a > kU64Max - static_cast<u64>(d) ? kU64Max : a + static_cast<u64>(d);
  return sat_sub(a, static_cast<u64>(-(d + 1)) + 1);
}

// The expiry rule of reads: an integer of at least 1 strictly before now.
bool expired_field(const FieldMap& f, u64 now) {
  auto it = f.find(std::string(kFieldExpiresAt));
  if (it == f.end()) return false;
  auto v = it->second.as_int();
  return v && *v >= 1 && static_cast<u64>(*v) < now;
}

u64 int_or_zero(const FieldMap& f, std::string_view name) {
  auto it = f.find(std::string(name));
  if (it == f.end()) return 0;
  auto v = it->second.as_int();
  return v && *v >= 0 ? static_cast<u64>(*v) : 0;
}

// A stored memory record (namespace and key present) whose expiry has passed.
bool purgeable(const FieldMap& f, u64 now) {
  return get_string_field(f, kFieldNamespace) && get_string_field(f, kFieldKey) &&
         expired_field(f, now);
}

// What the clean-up needs of one expired record.
MemoryRecord reduced_record(NodeId id, const storage::NodeMetadata& meta) {
  const FieldMap& f = meta.fields;
  MemoryRecord r;
  r.node_id = id;
  r.ns = *get_string_field(f, kFieldNamespace);
  r.key = *get_string_field(f, kFieldKey);
  r.payload = get_string_field(f, kFieldPayload).value_or("");
  r.created_at_ms = int_or_zero(f, kFieldCreatedAt);
  r.updated_at_ms = int_or_zero(f, kFieldUpdatedAt);
  r.version = int_or_zero(f, kFieldVersion);
  r.expires_at_ms = int_or_zero(f, kFieldExpiresAt);
  for (const auto& [name, value] : f) {
    if (!std::string_view(name).starts_with(kReservedPrefix)) r.metadata.emplace(name, value);
  }
  // The sparse vector, when the stored fields still convert; its postings go with the record.
  UnifiedNode node(id);
  node.fields = f;
  if (auto full = memory_record_from_node_inner(node, /*filter_expired=*/false)) {
    r.sparse_vector = std::move(full->sparse_vector);
  }
  return r;
}

}  // namespace

Result<u64> Embedded::purge_expired() const {
  memory_log().info("purge_expired");
  auto run = [&]() -> Result<u64> {
    ZR_TRY(check_writable());
    auto engine = ZR_TRY(engine_handle());
    ZR_TRY(unvouch());
    auto store = index_store(engine);
    const u64 now = now_ms();

    // Candidates: every stored node whose expiry field has passed. The engine's scalar index
    // answers only exact (field, value) lookups and the derived indexes do not hold expiry
    // times, so the candidates come from one pass over partition "default".
    std::vector<NodeId> candidates;
    for (const auto& [k, bytes] : ZR_TRY(engine->backend()->scan(BackendPartition::Default))) {
      auto id = storage::node_id_from_key(k);
      if (!id) continue;
      auto meta = storage::deserialize_node_payload(bytes);
      if (meta && purgeable(meta->fields, now)) candidates.push_back(*id);
    }
    if (candidates.empty()) return u64{0};

    // The key locks of every candidate, in ascending stripe order, held until the index
    // changes are written: a write of the same key (which replaces an expired record itself)
    // must neither be deleted by this purge nor lose its index entries to its batch.
    std::map<std::size_t, NodeId> stripes;
    for (NodeId id : candidates) stripes.emplace(key_lock_stripe(id), id);
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(stripes.size());
    for (const auto& [stripe, id] : stripes) held.emplace_back(key_lock(id));

    // Judged again under the locks: a record replaced since the scan stays.
    std::vector<MemoryRecord> purge;
    for (NodeId id : candidates) {
      auto bytes = ZR_TRY(engine->backend()->get(BackendPartition::Default, storage::node_key(id)));
      if (!bytes) continue;
      auto meta = storage::deserialize_node_payload(*bytes);
      if (!meta || !purgeable(meta->fields, now)) continue;
      purge.push_back(reduced_record(id, *meta));
    }
    if (purge.empty()) return u64{0};

    std::vector<BackendWriteOp> batch;
    std::map<std::pair<std::string, std::string>, i64> df_delta;
    std::map<std::string, std::pair<i64, i64>> ns_delta;
    u64 posting_total = 0, payload_keys = 0, sparse_postings = 0;
    // From the first removal until the batch lands, the counts may disagree with the records;
    // a purge that fails between the two leaves them so until the next open.
    struct Purging {
      DerivedShared& d;
      bool succeeded = false;
      explicit Purging(DerivedShared& shared) : d(shared) { d.counts_in_flight.fetch_add(1); }
      ~Purging() {
        if (!succeeded) d.counts_trusted.store(false);
        d.counts_in_flight.fetch_sub(1);
      }
    } purging(*derived_);
    for (const auto& r : purge) {
      ZR_TRY(engine->remove(r.node_id, "purge_expired"));
      (void)purge_key(*store, r.ns, r.key);
      auto derived = derived_delete_ops(r);
      std::set<std::string_view> payload;
      for (const auto& op : derived) {
        if (op.partition == BackendPartition::PayloadIndex) payload.insert(op.key);
      }
      payload_keys += payload.size();
      for (auto& op : derived) batch.push_back(std::move(op));
      auto terms = record_terms(r.payload);
      for (auto& op : posting_delete_ops(r.ns, r.key, r.payload)) batch.push_back(std::move(op));
      batch.push_back(BackendWriteOp::del(BackendPartition::TextIndex, doc_stats_key(r.ns, r.key)));
      for (auto& op : sparse_put_ops(r)) {
        batch.push_back(BackendWriteOp::del(BackendPartition::SparseIndex, std::move(op.key)));
        ++sparse_postings;
      }
      posting_total += terms.term_frequencies.size();
      for (const auto& [token, tf] : terms.term_frequencies) df_delta[{r.ns, token}] -= 1;
      auto& nd = ns_delta[r.ns];
      nd.first -= 1;
      nd.second -= static_cast<i64>(terms.doc_len);
    }
    const u64 n = purge.size();

    // The statistics are read-modify-write: no replacement may interleave.
    std::lock_guard replace_guard(store->replacement_mutex());
    auto count_ops = ZR_TRY(namespace_count_delete_ops(*store, purge));
    for (auto& op : count_ops) batch.push_back(std::move(op));
    i64 term_keys = 0, ns_keys = 0;
    for (const auto& [k, d] : df_delta) {
      auto old = ZR_TRY(load_text_term_stats(*store, k.first, k.second));
      const u64 old_df = old ? old->df : 0;
      const u64 new_df = ZR_TRY(checked_stats_value(static_cast<i128>(old_df) + d, "df"));
      if (new_df == 0) {
        batch.push_back(
            BackendWriteOp::del(BackendPartition::TextIndex, term_stats_key(k.first, k.second)));
        if (old_df != 0) --term_keys;
      } else {
        batch.push_back(BackendWriteOp::put(BackendPartition::TextIndex,
                                            term_stats_key(k.first, k.second),
                                            term_stats_value(new_df)));
        if (old_df == 0) ++term_keys;
      }
    }
    for (const auto& [ns, d] : ns_delta) {
      auto old = ZR_TRY(load_text_namespace_stats(*store, ns));
      const u64 old_count = old ? old->doc_count : 0;
      const u64 old_len = old ? old->total_doc_len : 0;
      const u64 count =
          ZR_TRY(checked_stats_value(static_cast<i128>(old_count) + d.first, "doc_count"));
      const u64 len =
          ZR_TRY(checked_stats_value(static_cast<i128>(old_len) + d.second, "total_doc_len"));
      if (count == 0) {
        batch.push_back(BackendWriteOp::del(BackendPartition::TextIndex, namespace_stats_key(ns)));
        if (old_count != 0) --ns_keys;
      } else {
        batch.push_back(BackendWriteOp::put(BackendPartition::TextIndex, namespace_stats_key(ns),
                                            namespace_stats_value(count, len)));
        if (old_count == 0) ++ns_keys;
      }
    }

    std::vector<BackendWriteOp> stats_ops;
    for (const auto& op : batch) {
      if (op.partition == BackendPartition::TextIndex &&
          (op.key.starts_with(kTermHead) || op.key.starts_with(kNamespaceHead))) {
        stats_ops.push_back(op);
      }
    }
    ZR_TRY(store->write_backend_batch(std::move(batch)));
    purging.succeeded = true;

    // Only now do the caches take the new values: a failed batch must leave them matching what
    // is stored.
    TextStatsCache& cache = store->text_stats_cache();
    for (const auto& op : stats_ops) {
      const bool put = op.kind == BackendWriteOp::Kind::Put;
      if (op.key.starts_with(kTermHead)) {
        auto parsed = parse_term_stats_key(op.key);
        if (!parsed) continue;
        if (!put) {
          cache.erase_term(parsed->first, parsed->second);
        } else if (auto stats = decode_term_stats(op.value)) {
          cache.refresh_term(std::move(parsed->first), std::move(parsed->second), *stats);
        }
      } else {
        auto parsed = parse_namespace_stats_key(op.key);
        if (!parsed) continue;
        if (!put) {
          cache.erase_namespace(*parsed);
        } else if (auto stats = decode_namespace_stats(op.value)) {
          cache.refresh_namespace(std::move(*parsed), *stats);
        }
      }
    }

    if (auto derived = ZR_TRY(load_derived_index_state(*store)); derived && derived->version == 1) {
      DerivedIndexState s = *derived;
      s.record_count = sat_sub(s.record_count, n);
      s.namespace_entries = sat_sub(s.namespace_entries, n);
      s.payload_entries = sat_sub(s.payload_entries, payload_keys);
      ZR_TRY(write_derived_index_state(*store, s));
    }
    if (auto text = ZR_TRY(load_text_index_state(*store));
        text && text_index_state_is_current(*text)) {
      TextIndexState s = *text;
      s.record_count = sat_sub(s.record_count, n);
      s.posting_entries = sat_sub(s.posting_entries, posting_total);
      s.doc_stats_entries = sat_sub(s.doc_stats_entries, n);
      s.term_stats_entries = sat_add_signed(s.term_stats_entries, term_keys);
      s.namespace_stats_entries = sat_add_signed(s.namespace_stats_entries, ns_keys);
      ZR_TRY(write_text_index_state(*store, s));
    }
    if (auto sparse = ZR_TRY(load_sparse_index_state(*store)); sparse && sparse->version == 1) {
      SparseIndexState s = *sparse;
      s.record_count = sat_sub(s.record_count, n);
      s.posting_entries = sat_sub(s.posting_entries, sparse_postings);
      ZR_TRY(write_sparse_index_state(*store, s));
    }
    if (posting_total != 0) metrics::core::TEXT_POSTINGS_WRITTEN_TOTAL.add(posting_total);
    return n;
  };
  auto r = run();
  if (!r) {
    memory_log().error(log::with_field("purge_expired failed", "error", r.error().to_string()));
  }
  return r;
}

}  // namespace zuruver::memory
