// Full rebuilds of the derived-index families from the stored records, and the check at open
// that recounts records and partition keys against the state records.
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "core/cancel.h"
#include "core/codec.h"
#include "core/counters.h"
#include "core/log.h"
#include "memory/derived_index.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/internal/helpers.h"
#include "memory/namespace_counts.h"
#include "memory/text_index.h"
#include "storage/node_metadata.h"

namespace zuruver::memory {
namespace {

using Clock = std::chrono::steady_clock;

u64 elapsed_ms(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Both views of the stored records from one node scan: expired records kept (text index) and
// left out (namespace, payload and sparse indexes), each in scan order, without dense vectors.
struct RecordSet {
  std::vector<MemoryRecord> all;
  std::vector<MemoryRecord> live;
};

Result<RecordSet> read_record_set(storage::StorageEngine& engine, bool want_all, bool want_live) {
  // The derived indexes hold no dense vector: the scan leaves them in the store, which makes
  // the check at every open read metadata only.
  auto page = ZR_TRY(engine.scan_nodes_page("", std::numeric_limits<std::size_t>::max(),
                                            /*with_vectors=*/false));
  RecordSet out;
  // Reserved: growing would copy every record built so far.
  if (want_all) out.all.reserve(page.first.size());
  if (want_live) out.live.reserve(page.first.size());
  for (const auto& node : page.first) {
    if (want_all) {
      if (auto r = memory_record_from_node_inner(node, /*filter_expired=*/false)) {
        out.all.push_back(std::move(*r));
      }
    }
    if (want_live) {
      if (auto r = memory_record_from_node_inner(node, /*filter_expired=*/true)) {
        out.live.push_back(std::move(*r));
      }
    }
  }
  return out;
}

void append_deletes(std::vector<BackendWriteOp>& ops, BackendPartition p,
                    const std::vector<KvPair>& pairs) {
  for (const auto& kv : pairs) ops.push_back(BackendWriteOp::del(p, kv.first));
}

u64 payload_index_key_count(const std::vector<BackendWriteOp>& ops) {
  std::set<std::string_view> keys;
  for (const auto& op : ops) {
    if (op.partition == BackendPartition::PayloadIndex) keys.insert(op.key);
  }
  return keys.size();
}

Status rebuild_derived(storage::StorageEngine& engine, IndexStore& store,
                       const std::vector<MemoryRecord>& live, DerivedIndexRebuildReport& rep) {
  std::vector<BackendWriteOp> ops;
  append_deletes(ops, BackendPartition::NamespaceIndex,
                 ZR_TRY(engine.backend()->scan(BackendPartition::NamespaceIndex)));
  append_deletes(ops, BackendPartition::PayloadIndex,
                 ZR_TRY(engine.backend()->scan(BackendPartition::PayloadIndex)));
  std::vector<IndexedRecordRef> indexed;
  indexed.reserve(live.size());
  for (const auto& r : live) {
    auto puts = derived_put_ops(r);
    rep.record_count += 1;
    rep.namespace_entries += 1;
    rep.payload_entries += payload_index_key_count(puts);
    for (auto& op : puts) ops.push_back(std::move(op));
    indexed.push_back({r.ns, r.key, r.expires_at_ms.value_or(0), &r.metadata});
  }
  // The namespace counts go in the same batch as the entries they count.
  auto count_ops = ZR_TRY(namespace_count_rebuild_ops(store, indexed));
  for (auto& op : count_ops) ops.push_back(std::move(op));
  ZR_TRY(store.write_backend_batch(std::move(ops)));
  DerivedIndexState s;
  s.built_at_ms = now_ms();
  s.record_count = rep.record_count;
  s.namespace_entries = rep.namespace_entries;
  s.payload_entries = rep.payload_entries;
  return write_derived_index_state(store, s);
}

Status rebuild_text(storage::StorageEngine& engine, IndexStore& store,
                    const std::vector<MemoryRecord>& all, TextIndexRebuildReport& rep) {
  store.text_stats_cache().clear();
  std::vector<BackendWriteOp> ops;
  append_deletes(ops, BackendPartition::TextIndex,
                 ZR_TRY(engine.backend()->scan(BackendPartition::TextIndex)));
  std::map<std::pair<std::string, std::string>, u64> df;
  std::map<std::string, std::pair<u64, u64>> ns_stats;
  for (const auto& r : all) {
    auto terms = record_terms(r.payload);
    auto postings = posting_ops_from_terms(r.ns, r.key, terms, r.node_id);
    rep.posting_entries += postings.size();
    for (auto& op : postings) ops.push_back(std::move(op));
    ops.push_back(BackendWriteOp::put(BackendPartition::TextIndex, doc_stats_key(r.ns, r.key),
                                      doc_stats_value(r.ns, r.key, r.node_id, terms.doc_len)));
    for (const auto& [token, tf] : terms.term_frequencies) df[{r.ns, token}] += 1;
    auto& ns = ns_stats[r.ns];
    ns.first += 1;
    ns.second += terms.doc_len;
    rep.record_count += 1;
    rep.doc_stats_entries += 1;
  }
  for (const auto& [k, v] : df) {
    ops.push_back(BackendWriteOp::put(BackendPartition::TextIndex,
                                      term_stats_key(k.first, k.second), term_stats_value(v)));
  }
  for (const auto& [ns, v] : ns_stats) {
    ops.push_back(BackendWriteOp::put(BackendPartition::TextIndex, namespace_stats_key(ns),
                                      namespace_stats_value(v.first, v.second)));
  }
  rep.term_stats_entries = df.size();
  rep.namespace_stats_entries = ns_stats.size();
  if (!ops.empty()) ZR_TRY(store.write_backend_batch(std::move(ops)));
  // A search or write between the first clear and the batch may have reloaded the old
  // statistics; they must not outlive the rebuild.
  store.text_stats_cache().clear();
  ZR_TRY(write_text_index_state(
      store, fresh_text_index_state(rep.record_count, rep.posting_entries, rep.doc_stats_entries,
                                    rep.term_stats_entries, rep.namespace_stats_entries)));
  if (rep.posting_entries != 0) metrics::core::TEXT_POSTINGS_WRITTEN_TOTAL.add(rep.posting_entries);
  return {};
}

Status rebuild_sparse(storage::StorageEngine& engine, IndexStore& store,
                      const std::vector<MemoryRecord>& live, SparseIndexRebuildReport& rep) {
  std::vector<BackendWriteOp> ops;
  append_deletes(ops, BackendPartition::SparseIndex,
                 ZR_TRY(engine.backend()->scan(BackendPartition::SparseIndex)));
  for (const auto& r : live) {
    auto puts = sparse_put_ops(r);
    rep.record_count += 1;
    rep.posting_entries += puts.size();
    for (auto& op : puts) ops.push_back(std::move(op));
  }
  if (!ops.empty()) ZR_TRY(store.write_backend_batch(std::move(ops)));
  SparseIndexState s;
  s.built_at_ms = now_ms();
  s.record_count = rep.record_count;
  s.posting_entries = rep.posting_entries;
  return write_sparse_index_state(store, s);
}

// Markers of record writes whose derived entries may not have followed: the prefix, then the
// session and a counter (8 bytes each, big-endian).
constexpr std::string_view kPendingPrefix{"derived_pending\0", 16};

Bytes pending_marker_key(u64 session, u64 n) {
  Bytes k(kPendingPrefix);
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>(session >> (8 * i)));
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>(n >> (8 * i)));
  return k;
}

// A marker's value: a format byte, the record count, then per record its namespace, key, an
// option tag and, when its derived entries stood for a stored version, that version's fields
// (no vector: the derived indexes hold none). An empty value is an older version's marker,
// which names nothing.
constexpr char kPendingFormat = 1;

Bytes encode_pending(std::span<const PendingRecord> records);

struct PendingEntry {
  std::string ns;
  std::string key;
  std::optional<MemoryRecord> old_rec;
};

std::optional<std::vector<PendingEntry>> decode_pending(std::string_view value) {
  if (value.empty() || value[0] != kPendingFormat) return std::nullopt;
  Decoder dec(value.substr(1));
  auto n = dec.get_len(3);
  if (!n) return std::nullopt;
  std::vector<PendingEntry> out;
  for (u64 i = 0; i < *n; ++i) {
    PendingEntry e;
    auto ns = dec.get_str();
    auto key = dec.get_str();
    auto has_old = dec.get_option_tag();
    if (!ns || !key || !has_old) return std::nullopt;
    e.ns = std::move(*ns);
    e.key = std::move(*key);
    if (*has_old) {
      auto bytes = dec.get_bytes();
      if (!bytes) return std::nullopt;
      auto meta = storage::deserialize_node_payload(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (!meta) return std::nullopt;
      UnifiedNode node(memory_node_id(e.ns, e.key));
      node.fields = std::move(meta->fields);
      e.old_rec = memory_record_from_node_inner(std::move(node), /*filter_expired=*/false);
      if (!e.old_rec) return std::nullopt;
    }
    out.push_back(std::move(e));
  }
  if (dec.remaining() != 0) return std::nullopt;
  return out;
}

bool is_stats_refusal(const Error& e) {
  return e.kind() == ErrorKind::Validation &&
         e.to_string().starts_with("Validation error on stats: text index");
}

Bytes encode_pending(std::span<const PendingRecord> records) {
  Bytes out(1, kPendingFormat);
  Encoder enc(out);
  enc.put_len(records.size());
  for (const auto& r : records) {
    enc.put_str(r.ns);
    enc.put_str(r.key);
    enc.put_option_tag(r.old_rec != nullptr);
    if (r.old_rec == nullptr) continue;
    MemoryRecord copy = *r.old_rec;
    copy.vector.reset();
    auto node = memory_record_to_node_owned(std::move(copy)).first;
    const std::string fields = storage::encode_node_metadata(
        storage::NodeMetadata{std::move(node.fields), {}, 0, std::nullopt});
    enc.put_bytes({reinterpret_cast<const u8*>(fields.data()), fields.size()});
  }
  return out;
}

// Writes under way beside a rebuild (`unsettled`) may have their records stored with their
// markers still there: each one's follow-up moves its entries from the version its marker names
// to its record, after the rebuild, so the rebuild must give such a key the marker's version
// instead of what it read (else the follow-up counts the record a second time). Markers are
// read after the records: a write marked later had not stored its record when they were read.
// The first marker naming a key has its version; `own` (what the rebuild settles) is left
// alone. Called under the replacement lock, which every follow-up takes to write its entries
// and remove its marker.
Status undo_unsettled_writes(IndexStore& store, std::span<const Bytes> own,
                             const std::set<Bytes>& unsettled, RecordSet& set) {
  if (unsettled.empty()) return {};
  auto pending = ZR_TRY(store.scan_prefix(BackendPartition::InternalMetadata, kPendingPrefix));
  std::map<std::pair<std::string, std::string>, std::optional<MemoryRecord>> before;
  for (auto& [k, v] : pending) {
    if (!unsettled.contains(k) || std::find(own.begin(), own.end(), k) != own.end()) continue;
    auto decoded = decode_pending(v);
    if (!decoded) continue;
    for (auto& e : *decoded) before.try_emplace({e.ns, e.key}, std::move(e.old_rec));
  }
  if (before.empty()) return {};
  const u64 now = now_ms();
  auto named = [&](const MemoryRecord& r) { return before.contains({r.ns, r.key}); };
  std::erase_if(set.all, named);
  std::erase_if(set.live, named);
  for (auto& [name, old_rec] : before) {
    if (!old_rec) continue;
    if (!is_expired(*old_rec, now)) set.live.push_back(*old_rec);
    set.all.push_back(std::move(*old_rec));
  }
  return {};
}

}  // namespace

Result<bool> Embedded::settle_pending_at_open(storage::StorageEngine& engine,
                                              IndexStore& store) const {
  auto pending = ZR_TRY(store.scan_prefix(BackendPartition::InternalMetadata, kPendingPrefix));
  const auto& restored = engine.replay_restored_ids();
  if (pending.empty()) return restored.empty();
  // In the order the writes began: a key named by several markers (a batch's chunks in flight
  // together) has the entries of the first one's version.
  std::vector<PendingEntry> entries;
  std::unordered_set<NodeId, storage::NodeIdHash> seen;
  for (const auto& [k, v] : pending) {
    auto decoded = decode_pending(v);
    if (!decoded) return false;
    for (auto& e : *decoded) {
      if (seen.insert(memory_node_id(e.ns, e.key)).second) entries.push_back(std::move(e));
    }
  }
  // A record the log restored without a marker naming it is a write the backend lost whole
  // (with its marker or the vouch's removal): only the full check knows its entries.
  for (NodeId id : restored) {
    if (!seen.contains(id)) return false;
  }
  const u64 now = now_ms();
  std::vector<std::optional<MemoryRecord>> current(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // An expired record is in the text index only: the full check tells which.
    if (e.old_rec && is_expired(*e.old_rec, now)) return false;
    auto stored = ZR_TRY(read_stored(engine, memory_node_id(e.ns, e.key), e.ns, e.key, now,
                                     /*strict=*/false));
    if (stored.expired) return false;
    current[i] = std::move(stored.live);
  }
  std::vector<RecordReplacement> changes;
  changes.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    changes.push_back({entries[i].old_rec ? &*entries[i].old_rec : nullptr,
                       current[i] ? &*current[i] : nullptr});
    note_expiry(current[i] ? current[i]->expires_at_ms : std::nullopt);
  }
  std::vector<BackendWriteOp> dels;
  for (const auto& kv : pending) {
    dels.push_back(BackendWriteOp::del(BackendPartition::InternalMetadata, kv.first));
  }
  builder_log().info(fmt::format("settling {} records of {} writes cut short", entries.size(),
                                 pending.size()));
  if (!replace_derived_indexes_many(store, changes, std::move(dels))) return false;
  return true;
}

Result<Bytes> Embedded::mark_derived_write(IndexStore& store,
                                           std::span<const PendingRecord> records,
                                           bool replaces_expired,
                                           std::vector<BackendWriteOp> with) const {
  if (replaces_expired) ZR_TRY(unvouch());
  Bytes key = pending_marker_key(derived_->session, derived_->next_marker.fetch_add(1));
  std::vector<BackendWriteOp> ops = std::move(with);
  ops.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, key,
                                    encode_pending(records)));
  u64 earliest = ~u64{0};
  for (const auto& r : records) {
    if (r.expires_at_ms && *r.expires_at_ms != 0) earliest = std::min(earliest, *r.expires_at_ms);
  }
  note_expiry(earliest == ~u64{0} ? std::nullopt : std::optional<u64>(earliest));
  std::lock_guard g(derived_->vouch_mu);
  if (derived_->vouched && earliest < derived_->vouch_bound) {
    // The vouch ends no later than the new records' expiry, stored before they are.
    ops.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, Bytes(kVouchKey),
                                      vouch_value(earliest)));
    derived_->vouch_bound = earliest;
  }
  {
    // Before the marker is stored: a rebuild that reads it knows its write is under way.
    std::lock_guard u(derived_->unsettled_mu);
    derived_->unsettled.insert(key);
  }
  if (auto st = store.write_backend_batch(std::move(ops)); !st) {
    end_unsettled(key);
    return std::unexpected(std::move(st).error());
  }
  return key;
}

void Embedded::end_unsettled(const Bytes& marker) const {
  std::lock_guard g(derived_->unsettled_mu);
  derived_->unsettled.erase(marker);
}

Status Embedded::settle_derived(IndexStore& store, std::span<const RecordReplacement> changes,
                                const Bytes& marker) const {
  // After the marker's removal (or its rebuild) is written.
  struct End {
    const Embedded& db;
    const Bytes& marker;
    ~End() { db.end_unsettled(marker); }
  } end{*this, marker};
  Status st = replace_derived_indexes_many(
      store, changes, {BackendWriteOp::del(BackendPartition::InternalMetadata, marker)});
  if (st) return st;
  // The records moved without their entries: until the next open rebuilds them, the counts
  // may disagree with what the records say, and later writes of these keys would start from
  // entries that are not there.
  derived_->counts_trusted.store(false);
  ZR_TRY(unvouch());
  if (!is_stats_refusal(st.error())) return st;
  builder_log().warn(fmt::format("derived indexes are behind the records ({}); rebuilding them",
                                 st.error().to_string()));
  return rebuild_all_derived({&marker, 1});
}

Status Embedded::rebuild_all_derived(std::span<const Bytes> markers) const {
  ZR_TRY(unvouch());
  auto engine = ZR_TRY(engine_handle());
  auto store = index_store(engine);
  // Held like a replacement: none may read statistics the rebuild is about to replace.
  std::lock_guard lock(store->replacement_mutex());
  auto set = ZR_TRY(read_record_set(*engine, true, true));
  std::set<Bytes> unsettled;
  {
    std::lock_guard g(derived_->unsettled_mu);
    unsettled = derived_->unsettled;
  }
  ZR_TRY(undo_unsettled_writes(*store, markers, unsettled, set));
  DerivedIndexRebuildReport derived_rep;
  ZR_TRY(rebuild_derived(*engine, *store, set.live, derived_rep));
  TextIndexRebuildReport text_rep;
  metrics::core::TEXT_INDEX_REPAIRS_TOTAL.add(1);
  ZR_TRY(rebuild_text(*engine, *store, set.all, text_rep));
  SparseIndexRebuildReport sparse_rep;
  ZR_TRY(rebuild_sparse(*engine, *store, set.live, sparse_rep));
  if (markers.empty()) return {};
  std::vector<BackendWriteOp> ops;
  for (const auto& m : markers) ops.push_back(BackendWriteOp::del(BackendPartition::InternalMetadata, m));
  return store->write_backend_batch(std::move(ops));
}

Status Embedded::settle_counts_at_open(bool checked) const {
  auto engine = ZR_TRY(engine_handle());
  auto store = index_store(engine);
  bool present = ZR_TRY(namespace_counts_present(*store));
  if (config_.read_only) {
    // Nothing can be rebuilt: the counts answer only when no write was cut short.
    if (!present || engine->replay_restored_records()) return {};
    present = ZR_TRY(store->scan_prefix(BackendPartition::InternalMetadata, kPendingPrefix)).empty();
  } else if (!present && !checked) {
    // A clean close of a folder written before the counts existed.
    ZR_TRY(ensure_indexes_current());
    present = ZR_TRY(namespace_counts_present(*store));
  } else if (present && !ZR_TRY(namespace_lists_present(*store))) {
    // A clean close of a folder written before the list family existed: the other families
    // are current, the list family is counted beside them.
    std::lock_guard lock(store->replacement_mutex());
    ZR_TRY(store->write_backend_batch(ZR_TRY(namespace_list_family_ops(*engine->backend()))));
  }
  derived_->counts_trusted.store(present);
  return {};
}

Result<DerivedIndexRebuildReport> Embedded::rebuild_derived_indexes_with_report() const {
  const auto start = Clock::now();
  ZR_TRY(unvouch());
  auto engine = ZR_TRY(engine_handle());
  auto store = index_store(engine);
  auto set = ZR_TRY(read_record_set(*engine, false, true));
  ZR_TRY(cancel::checkpoint());  // before the family is cleared
  DerivedIndexRebuildReport rep;
  {
    // The namespace counts are read-modify-write in every replacement.
    std::lock_guard lock(store->replacement_mutex());
    Status st = rebuild_derived(*engine, *store, set.live, rep);
    // Imports write records before this rebuild indexes them: a failed one leaves the two apart.
    if (!st) derived_->counts_trusted.store(false);
    ZR_TRY(std::move(st));
  }
  rep.duration_ms = elapsed_ms(start);
  metrics::core::LAST_DERIVED_REBUILD_MS.record(rep.duration_ms);
  return rep;
}

Result<TextIndexRebuildReport> Embedded::rebuild_text_index_with_report() const {
  const auto start = Clock::now();
  ZR_TRY(unvouch());
  auto engine = ZR_TRY(engine_handle());
  auto store = index_store(engine);
  auto set = ZR_TRY(read_record_set(*engine, true, false));
  ZR_TRY(cancel::checkpoint());  // before the family is cleared
  TextIndexRebuildReport rep;
  ZR_TRY(rebuild_text(*engine, *store, set.all, rep));
  rep.duration_ms = elapsed_ms(start);
  metrics::core::LAST_TEXT_INDEX_REBUILD_MS.record(rep.duration_ms);
  return rep;
}

Result<SparseIndexRebuildReport> Embedded::rebuild_sparse_index_with_report() const {
  const auto start = Clock::now();
  ZR_TRY(unvouch());
  auto engine = ZR_TRY(engine_handle());
  auto store = index_store(engine);
  auto set = ZR_TRY(read_record_set(*engine, false, true));
  ZR_TRY(cancel::checkpoint());  // before the family is cleared
  SparseIndexRebuildReport rep;
  ZR_TRY(rebuild_sparse(*engine, *store, set.live, rep));
  rep.duration_ms = elapsed_ms(start);
  return rep;
}

Status Embedded::ensure_indexes_current() const {
  auto engine = ZR_TRY(engine_handle());
  auto store = index_store(engine);
  // A write cut short between its record and its derived entries (its marker is still there),
  // or records the log restored after the backend lost them: the counts below cannot tell a
  // replaced record's entries from its successor's, so everything is rebuilt.
  {
    auto pending = ZR_TRY(store->scan_prefix(BackendPartition::InternalMetadata, kPendingPrefix));
    if (!pending.empty() || engine->replay_restored_records()) {
      builder_log().info(fmt::format(
          "rebuilding derived indexes: {} writes cut short, records restored by the log: {}",
          pending.size(), engine->replay_restored_records()));
      std::vector<Bytes> markers;
      for (auto& kv : pending) markers.push_back(std::move(kv.first));
      ZR_TRY(rebuild_all_derived(markers));
    }
  }
  auto set = ZR_TRY(read_record_set(*engine, true, true));
  auto& backend = *engine->backend();
  // Records expired by now stay out of the counts; the next to expire changes them.
  const u64 checked_at = now_ms();
  for (const auto& r : set.all) {
    if (r.expires_at_ms && *r.expires_at_ms >= checked_at) note_expiry(r.expires_at_ms);
  }

  // Namespace and payload indexes.
  {
    auto state = load_derived_index_state(*store);
    bool current = false;
    if (state) {
      const u64 r = set.live.size();
      const auto ns_entries = ZR_TRY(backend.scan(BackendPartition::NamespaceIndex));
      const u64 n = ns_entries.size();
      const u64 p = ZR_TRY(backend.scan(BackendPartition::PayloadIndex)).size();
      if (*state) {
        const auto& s = **state;
        current = s.version == 1 && s.record_count == r && s.namespace_entries == n &&
                  s.payload_entries == p && n >= r;
        if (current) {
          // The namespace counts against the entries they count, each entry with the expiry
          // and metadata of the record it names.
          std::unordered_map<NodeId, const MemoryRecord*, storage::NodeIdHash> named;
          for (const auto& rec : set.all) named.emplace(rec.node_id, &rec);
          std::vector<IndexedRecordRef> indexed;
          indexed.reserve(ns_entries.size());
          for (const auto& [k, v] : ns_entries) {
            const auto zero = k.find('\0');
            if (zero == std::string::npos) continue;
            const std::string_view key = std::string_view(k).substr(zero + 1);
            const std::string_view ns = std::string_view(k).substr(0, zero);
            auto it = named.find(memory_node_id(ns, key));
            if (it == named.end()) {
              indexed.push_back({ns, key, 0, nullptr});
            } else {
              indexed.push_back(
                  {ns, key, it->second->expires_at_ms.value_or(0), &it->second->metadata});
            }
          }
          current = ZR_TRY(namespace_counts_current(*store, indexed));
        }
      } else if (r == 0 && n == 0 && p == 0) {
        DerivedIndexState fresh;
        fresh.built_at_ms = now_ms();
        ZR_TRY(store->write_backend_batch(ZR_TRY(namespace_count_rebuild_ops(*store, {}))));
        ZR_TRY(write_derived_index_state(*store, fresh));
        current = true;
      }
    }
    if (!current) {
      builder_log().info("rebuilding namespace and payload indexes");
      DerivedIndexRebuildReport rep;
      const auto start = Clock::now();
      ZR_TRY(rebuild_derived(*engine, *store, set.live, rep));
      metrics::core::LAST_DERIVED_REBUILD_MS.record(elapsed_ms(start));
    }
  }

  // Text index.
  {
    auto state = load_text_index_state(*store);
    bool current = false;
    if (state) {
      u64 exp_postings = 0;
      std::unordered_set<std::string> namespaces;
      std::set<std::pair<std::string, std::string>> pairs;
      for (const auto& r : set.all) {
        auto tokens = unique_tokens(r.payload);
        exp_postings += tokens.size();
        namespaces.insert(r.ns);
        for (const auto& t : tokens) pairs.emplace(r.ns, t);
      }
      u64 postings = 0, docs = 0, terms = 0, nss = 0, unknown = 0;
      for (const auto& kv : ZR_TRY(backend.scan(BackendPartition::TextIndex))) {
        std::string_view k = kv.first;
        if (!k.starts_with(kStatsHead)) {
          ++postings;
        } else if (k.starts_with(kDocHead)) {
          ++docs;
        } else if (k.starts_with(kTermHead)) {
          ++terms;
        } else if (k.starts_with(kNamespaceHead)) {
          ++nss;
        } else {
          ++unknown;
        }
      }
      const u64 exp_records = set.all.size();
      if (*state) {
        const auto& s = **state;
        current = text_index_state_is_current(s) && s.record_count == exp_records &&
                  s.posting_entries == postings && postings == exp_postings &&
                  s.doc_stats_entries == docs && docs == exp_records &&
                  s.term_stats_entries == terms && terms == pairs.size() &&
                  s.namespace_stats_entries == nss && nss == namespaces.size() && unknown == 0;
      } else if (exp_records == 0 && postings == 0 && docs == 0 && terms == 0 && nss == 0 &&
                 unknown == 0) {
        ZR_TRY(write_text_index_state(*store, fresh_text_index_state(0, 0, 0, 0, 0)));
        current = true;
      }
    }
    if (!current) {
      builder_log().info("rebuilding text index");
      metrics::core::TEXT_INDEX_REPAIRS_TOTAL.add(1);
      TextIndexRebuildReport rep;
      const auto start = Clock::now();
      ZR_TRY(rebuild_text(*engine, *store, set.all, rep));
      metrics::core::LAST_TEXT_INDEX_REBUILD_MS.record(elapsed_ms(start));
    }
  }

  // Sparse index.
  {
    auto state = load_sparse_index_state(*store);
    bool current = false;
    if (state) {
      const u64 r = set.live.size();
      u64 e = 0;
      for (const auto& rec : set.live) e += rec.sparse_vector ? rec.sparse_vector->size() : 0;
      const u64 k = ZR_TRY(backend.scan(BackendPartition::SparseIndex)).size();
      if (*state) {
        const auto& s = **state;
        current = s.version == 1 && s.record_count == r && s.posting_entries == k &&
                  s.posting_entries == e;
      } else if (r == 0 && e == 0 && k == 0) {
        SparseIndexState fresh;
        fresh.built_at_ms = now_ms();
        ZR_TRY(write_sparse_index_state(*store, fresh));
        current = true;
      }
    }
    if (!current) {
      builder_log().info("rebuilding sparse index");
      SparseIndexRebuildReport rep;
      ZR_TRY(rebuild_sparse(*engine, *store, set.live, rep));
    }
  }
  return {};
}

}  // namespace zuruver::memory
