/*
 * Keeps three families of entries per namespace: a count of indexed records, one entry for each
 * expiring record, and a count per field of the records holding a list in it. Write paths hand old
 * and new records to namespace_count_ops, which reads the stored counters and returns operations
 * for the caller's own batch; nothing here writes to the store. The rebuild and the check share
 * namespace_count_entries, so they agree on the exact bytes. Readers subtract passed expiry
 * entries from the count, and take a missing list counter as proof only while that family's marker
 * is stored.
 */
#include "memory/namespace_counts.h"

#include <algorithm>
#include <functional>
#include <map>

#include "core/le.h"
#include "memory/derived_index.h"
#include "memory/internal/helpers.h"
#include "storage/backend.h"
#include "storage/node_metadata.h"

namespace zuruver::memory {
namespace {

// The length is given because a view made from the literal alone would stop at the zero byte. That
// byte also keeps scans of this prefix from matching the marker ns_counts_v1, which starts with
// the same eight characters.
constexpr std::string_view kCountPrefix{"ns_count\0", 9};
constexpr std::string_view kExpiryPrefix{"ns_expiry\0", 10};
constexpr std::string_view kListsPrefix{"ns_lists\0", 9};

Bytes count_value(u64 n) {
  Bytes v(8, '\0');
  le::put_u64(reinterpret_cast<std::uint8_t*>(v.data()), n);
  return v;
}

// A damaged count reads as 0: the check at open finds it and rebuilds.
u64 count_of(const std::optional<Bytes>& v) {
  if (!v || v->size() != 8) return 0;
  return le::get_u64(reinterpret_cast<const std::uint8_t*>(v->data()));
}

Bytes expiry_prefix(std::string_view ns) {
  Bytes k(kExpiryPrefix);
  k.append(ns);
  // Ends the namespace, so that the prefix for "a" does not match the entries of "ab".
  k.push_back('\0');
  return k;
}

bool expires(const MemoryRecord& r) { return r.expires_at_ms && *r.expires_at_ms != 0; }

// Adds `d` to the list count of each field of the record holding a list.
void add_lists(std::map<Bytes, i64>& deltas, std::string_view ns, const Metadata* metadata, i64 d) {
  if (metadata == nullptr) return;
  for (const auto& [name, value] : *metadata) {
    if (is_list_value(value)) deltas[namespace_list_key(ns, name)] += d;
  }
}

// Adds `d` to the count of the record's namespace and to its list counts.
void add_record(std::map<Bytes, i64>& deltas, std::string_view ns, const Metadata* metadata,
                i64 d) {
  deltas[namespace_count_key(ns)] += d;
  add_lists(deltas, ns, metadata, d);
}

// The new values of the counters in `deltas` (keyed by counter key), as puts (0 is deleted).
Status append_count_ops(IndexStore& store, const std::map<Bytes, i64>& deltas,
                        std::vector<BackendWriteOp>& ops) {
  for (const auto& [counter, d] : deltas) {
    // A record replaced within its namespace adds -1 and +1, which cancel and need neither read
    // nor write.
    if (d == 0) continue;
    Bytes key = counter;
    const u64 cur = count_of(ZR_TRY(store.get(BackendPartition::InternalMetadata, key)));
    // The stored value is unsigned, so the sign picks the operation: 5 with a delta of -2 becomes
    // 3. Saturating keeps a damaged count, read as 0, from wrapping round when lowered.
    const u64 next = d >= 0 ? sat_add(cur, static_cast<u64>(d)) : sat_sub(cur, static_cast<u64>(-d));
    // A zero must not be stored: namespace_count_entries yields none, so the exact comparison
    // would fail, and namespace_field_holds_no_list looks only at whether the key exists.
    if (next == 0) {
      ops.push_back(BackendWriteOp::del(BackendPartition::InternalMetadata, std::move(key)));
    } else {
      ops.push_back(
          BackendWriteOp::put(BackendPartition::InternalMetadata, std::move(key), count_value(next)));
    }
  }
  return {};
}

Result<bool> indexed_now(IndexStore& store, const MemoryRecord& r) {
  return ZR_TRY(store.get(BackendPartition::NamespaceIndex, namespace_index_key(r.ns, r.key)))
      .has_value();
}

// Calls `fn` with the key of each expiry entry of `ns` before `now`.
Status visit_expired(storage::StorageBackend& backend, std::string_view ns, u64 now,
                     const std::function<void(std::string_view)>& fn) {
  const Bytes prefix = expiry_prefix(ns);
  auto it = ZR_TRY(backend.scan_prefix_iter(BackendPartition::InternalMetadata, prefix));
  while (auto item = it->next()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    std::string_view k = (*item)->first;
    if (k.size() < prefix.size() + 8) continue;
    u64 at = 0;
    // Reads the big-endian time back: six zero bytes, then 01 02, give 1 * 256 + 2 = 258. The cast
    // keeps bytes of 0x80 and above from being sign-extended.
    for (std::size_t i = 0; i < 8; ++i) at = (at << 8) | static_cast<u8>(k[prefix.size() + i]);
    if (at >= now) break;  // ascending: every later entry is still live
    fn(k.substr(prefix.size() + 8));
  }
  return {};
}

}  // namespace

bool is_list_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::ListString:
    case ValueKind::ListInt:
    case ValueKind::ListFloat:
    case ValueKind::ListBool:
    case ValueKind::ListDateTime:
      return true;
    default:
      return false;
  }
}

Bytes namespace_count_key(std::string_view ns) {
  Bytes k(kCountPrefix);
  k.append(ns);
  return k;
}

Bytes namespace_list_key(std::string_view ns, std::string_view field) {
  Bytes k(kListsPrefix);
  k.append(ns);
  k.push_back('\0');
  k.append(field);
  return k;
}

Bytes namespace_expiry_key(std::string_view ns, u64 expires_at_ms, std::string_view key) {
  Bytes k = expiry_prefix(ns);
  // Highest byte first makes byte order time order, which lets visit_expired stop at the first
  // live entry. Lowest byte first would sort 256 (00 01 ...) ahead of 1 (01 00 ...).
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>(expires_at_ms >> (8 * i)));
  k.append(key);
  return k;
}

Result<std::vector<BackendWriteOp>> namespace_count_ops(
    IndexStore& store, std::span<const RecordReplacement> changes) {
  std::vector<BackendWriteOp> ops;
  std::map<Bytes, i64> deltas;
  for (const auto& [old_rec, new_rec] : changes) {
    if (old_rec) {
      // Only records in the namespace index were counted, so one already gone from it must not be
      // subtracted again.
      if (ZR_TRY(indexed_now(store, *old_rec))) {
        add_record(deltas, old_rec->ns, &old_rec->metadata, -1);
      }
      if (expires(*old_rec)) {
        ops.push_back(BackendWriteOp::del(
            BackendPartition::InternalMetadata,
            namespace_expiry_key(old_rec->ns, *old_rec->expires_at_ms, old_rec->key)));
      }
    }
    if (new_rec) {
      add_record(deltas, new_rec->ns, &new_rec->metadata, 1);
      if (expires(*new_rec)) {
        // When old and new share an expiry they share this key; the delete was queued first, so
        // the put is the later operation.
        ops.push_back(BackendWriteOp::put(
            BackendPartition::InternalMetadata,
            namespace_expiry_key(new_rec->ns, *new_rec->expires_at_ms, new_rec->key), ""));
      }
    }
  }
  // Deltas are summed over the whole batch first, because each new value is worked out from the
  // stored one: three new records on a stored 5 give one put of 8, where separate puts would each
  // write 6.
  ZR_TRY(append_count_ops(store, deltas, ops));
  return ops;
}

Result<std::vector<BackendWriteOp>> namespace_count_delete_ops(
    IndexStore& store, std::span<const MemoryRecord> removed) {
  std::vector<RecordReplacement> changes;
  changes.reserve(removed.size());
  // Must run before the deletes of the index entries are written, or indexed_now finds nothing and
  // no count is lowered.
  for (const auto& r : removed) changes.push_back({&r, nullptr});
  return namespace_count_ops(store, changes);
}

std::vector<KvPair> namespace_count_entries(std::span<const IndexedRecordRef> indexed) {
  // Two records of one namespace, one with an expiry and a list in one field, the other with
  // neither, give three entries: a count of 2, a list count of 1 and an expiry entry.
  std::map<Bytes, i64> counts;
  std::vector<KvPair> out;
  for (const auto& r : indexed) {
    add_record(counts, r.ns, r.metadata, 1);
    if (r.expires_at_ms != 0) {
      out.emplace_back(namespace_expiry_key(r.ns, r.expires_at_ms, r.key), Bytes());
    }
  }
  for (const auto& [key, n] : counts) out.emplace_back(key, count_value(static_cast<u64>(n)));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<BackendWriteOp>> namespace_count_rebuild_ops(
    IndexStore& store, std::span<const IndexedRecordRef> indexed) {
  std::vector<BackendWriteOp> ops;
  // Deletes go in ahead of the puts, so a key both stored and wanted ends with its put. The
  // markers lie outside these prefixes.
  for (std::string_view prefix : {kCountPrefix, kExpiryPrefix, kListsPrefix}) {
    auto stored = ZR_TRY(store.scan_prefix(BackendPartition::InternalMetadata, prefix));
    for (auto& kv : stored) {
      ops.push_back(
          BackendWriteOp::del(BackendPartition::InternalMetadata, std::move(kv.first)));
    }
  }
  for (auto& kv : namespace_count_entries(indexed)) {
    ops.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, std::move(kv.first),
                                      std::move(kv.second)));
  }
  for (std::string_view marker : {kNamespaceCountsMarkerKey, kNamespaceListsMarkerKey}) {
    ops.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, Bytes(marker), ""));
  }
  return ops;
}

Result<std::vector<BackendWriteOp>> namespace_list_family_ops(storage::StorageBackend& backend) {
  std::vector<BackendWriteOp> ops;
  {
    auto stored = ZR_TRY(backend.scan_prefix(BackendPartition::InternalMetadata, kListsPrefix));
    for (auto& kv : stored) {
      ops.push_back(BackendWriteOp::del(BackendPartition::InternalMetadata, std::move(kv.first)));
    }
  }
  std::map<Bytes, i64> lists;
  auto it = ZR_TRY(backend.scan_prefix_iter(BackendPartition::Default, ""));
  while (auto item = it->next()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto& [k, payload] = **item;
    const auto id = storage::node_id_from_key(k);
    if (!id) continue;
    // Expired records are kept in: until purged they stay in the index, and the purge subtracts
    // them when it removes them.
    auto r = memory_record_from_stored(*id, kFlagLive, 1.0f, payload, nullptr,
                                       /*filter_expired=*/false);
    if (!r || std::none_of(r->metadata.begin(), r->metadata.end(),
                           [](const auto& field) { return is_list_value(field.second); })) {
      continue;
    }
    // Only records the namespace index names are counted, as the write paths count them.
    auto named =
        ZR_TRY(backend.get(BackendPartition::NamespaceIndex, namespace_index_key(r->ns, r->key)));
    // The index must name this very node, or a second stored node with the same namespace and key
    // would be counted too.
    if (!named || *named != node_id_le_bytes(*id)) continue;
    add_lists(lists, r->ns, &r->metadata, 1);
  }
  for (const auto& [key, n] : lists) {
    ops.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, key,
                                      count_value(static_cast<u64>(n))));
  }
  ops.push_back(
      BackendWriteOp::put(BackendPartition::InternalMetadata, Bytes(kNamespaceListsMarkerKey), ""));
  return ops;
}

Result<bool> namespace_counts_present(IndexStore& store) {
  return ZR_TRY(store.get(BackendPartition::InternalMetadata, kNamespaceCountsMarkerKey))
      .has_value();
}

Result<bool> namespace_lists_present(IndexStore& store) {
  return ZR_TRY(store.get(BackendPartition::InternalMetadata, kNamespaceListsMarkerKey))
      .has_value();
}

Result<bool> namespace_counts_current(IndexStore& store,
                                      std::span<const IndexedRecordRef> indexed) {
  if (!ZR_TRY(namespace_counts_present(store)) || !ZR_TRY(namespace_lists_present(store))) {
    return false;
  }
  std::vector<KvPair> stored;
  for (std::string_view prefix : {kCountPrefix, kExpiryPrefix, kListsPrefix}) {
    for (auto& kv : ZR_TRY(store.scan_prefix(BackendPartition::InternalMetadata, prefix))) {
      stored.push_back(std::move(kv));
    }
  }
  std::sort(stored.begin(), stored.end());
  // Compares keys and raw value bytes, so a counter of the wrong size, which count_of reads as 0,
  // does not match.
  return stored == namespace_count_entries(indexed);
}

Status expired_namespace_keys(storage::StorageBackend& backend, std::string_view ns, u64 now,
                              std::vector<std::string>& out) {
  return visit_expired(backend, ns, now, [&](std::string_view key) { out.emplace_back(key); });
}

Result<u64> maintained_namespace_count(storage::StorageBackend& backend, std::string_view ns,
                                       u64 now) {
  const u64 n =
      count_of(ZR_TRY(backend.get(BackendPartition::InternalMetadata, namespace_count_key(ns))));
  u64 expired = 0;
  ZR_TRY(visit_expired(backend, ns, now, [&](std::string_view) { ++expired; }));
  // A count of 10 with 3 expiry entries before now gives 7; an expiry equal to now still counts as
  // live.
  return sat_sub(n, expired);
}

Result<bool> namespace_field_holds_no_list(storage::StorageBackend& backend, std::string_view ns,
                                           std::string_view field) {
  // Without the marker, a missing counter may only mean that the family was not built, so false
  // here means "not known".
  if (!ZR_TRY(backend.get(BackendPartition::InternalMetadata, kNamespaceListsMarkerKey))) {
    return false;
  }
  // A damaged counter reads as a list held (only the exact path is given up).
  auto n = ZR_TRY(backend.get(BackendPartition::InternalMetadata, namespace_list_key(ns, field)));
  // Presence alone decides, as counters that reach 0 are deleted.
  return !n.has_value();
}

}  // namespace zuruver::memory
