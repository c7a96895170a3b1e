#include "memory/namespace_counts.h"

#include <algorithm>
#include <map>

#include "core/le.h"
#include "memory/derived_index.h"
#include "memory/internal/helpers.h"
#include "storage/backend.h"

namespace zuruver::memory {
namespace {

constexpr std::string_view kCountPrefix{"ns_count\0", 9};
constexpr std::string_view kExpiryPrefix{"ns_expiry\0", 10};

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
  k.push_back('\0');
  return k;
}

bool expires(const MemoryRecord& r) { return r.expires_at_ms && *r.expires_at_ms != 0; }

// The new counts of the namespaces in `deltas`, as puts (a count of 0 is deleted).
Status append_count_ops(IndexStore& store, const std::map<std::string, i64>& deltas,
                        std::vector<BackendWriteOp>& ops) {
  for (const auto& [ns, d] : deltas) {
    if (d == 0) continue;
    Bytes key = namespace_count_key(ns);
    const u64 cur = count_of(ZR_TRY(store.get(BackendPartition::InternalMetadata, key)));
    const u64 next = d >= 0 ? sat_add(cur, static_cast<u64>(d)) : sat_sub(cur, static_cast<u64>(-d));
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

}  // namespace

Bytes namespace_count_key(std::string_view ns) {
  Bytes k(kCountPrefix);
  k.append(ns);
  return k;
}

Bytes namespace_expiry_key(std::string_view ns, u64 expires_at_ms, std::string_view key) {
  Bytes k = expiry_prefix(ns);
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>(expires_at_ms >> (8 * i)));
  k.append(key);
  return k;
}

Result<std::vector<BackendWriteOp>> namespace_count_ops(
    IndexStore& store, std::span<const RecordReplacement> changes) {
  std::vector<BackendWriteOp> ops;
  std::map<std::string, i64> deltas;
  for (const auto& [old_rec, new_rec] : changes) {
    if (old_rec) {
      if (ZR_TRY(indexed_now(store, *old_rec))) deltas[old_rec->ns] -= 1;
      if (expires(*old_rec)) {
        ops.push_back(BackendWriteOp::del(
            BackendPartition::InternalMetadata,
            namespace_expiry_key(old_rec->ns, *old_rec->expires_at_ms, old_rec->key)));
      }
    }
    if (new_rec) {
      deltas[new_rec->ns] += 1;
      if (expires(*new_rec)) {
        ops.push_back(BackendWriteOp::put(
            BackendPartition::InternalMetadata,
            namespace_expiry_key(new_rec->ns, *new_rec->expires_at_ms, new_rec->key), ""));
      }
    }
  }
  ZR_TRY(append_count_ops(store, deltas, ops));
  return ops;
}

Result<std::vector<BackendWriteOp>> namespace_count_delete_ops(
    IndexStore& store, std::span<const MemoryRecord> removed) {
  std::vector<RecordReplacement> changes;
  changes.reserve(removed.size());
  for (const auto& r : removed) changes.push_back({&r, nullptr});
  return namespace_count_ops(store, changes);
}

std::vector<KvPair> namespace_count_entries(std::span<const IndexedRecordRef> indexed) {
  std::map<std::string_view, u64> counts;
  std::vector<KvPair> out;
  for (const auto& r : indexed) {
    counts[r.ns] += 1;
    if (r.expires_at_ms != 0) {
      out.emplace_back(namespace_expiry_key(r.ns, r.expires_at_ms, r.key), Bytes());
    }
  }
  for (const auto& [ns, n] : counts) out.emplace_back(namespace_count_key(ns), count_value(n));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<BackendWriteOp>> namespace_count_rebuild_ops(
    IndexStore& store, std::span<const IndexedRecordRef> indexed) {
  std::vector<BackendWriteOp> ops;
  for (std::string_view prefix : {kCountPrefix, kExpiryPrefix}) {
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
  ops.push_back(
      BackendWriteOp::put(BackendPartition::InternalMetadata, Bytes(kNamespaceCountsMarkerKey), ""));
  return ops;
}

Result<bool> namespace_counts_present(IndexStore& store) {
  return ZR_TRY(store.get(BackendPartition::InternalMetadata, kNamespaceCountsMarkerKey))
      .has_value();
}

Result<bool> namespace_counts_current(IndexStore& store,
                                      std::span<const IndexedRecordRef> indexed) {
  if (!ZR_TRY(namespace_counts_present(store))) return false;
  std::vector<KvPair> stored = ZR_TRY(store.scan_prefix(BackendPartition::InternalMetadata, kCountPrefix));
  auto expiry = ZR_TRY(store.scan_prefix(BackendPartition::InternalMetadata, kExpiryPrefix));
  for (auto& kv : expiry) stored.push_back(std::move(kv));
  return stored == namespace_count_entries(indexed);
}

Result<u64> maintained_namespace_count(storage::StorageBackend& backend, std::string_view ns,
                                       u64 now) {
  const u64 n = count_of(ZR_TRY(backend.get(BackendPartition::InternalMetadata,
                                            namespace_count_key(ns))));
  const Bytes prefix = expiry_prefix(ns);
  auto it = ZR_TRY(backend.scan_prefix_iter(BackendPartition::InternalMetadata, prefix));
  u64 expired = 0;
  while (auto item = it->next()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    std::string_view k = (*item)->first;
    if (k.size() < prefix.size() + 8) continue;
    u64 at = 0;
    for (std::size_t i = 0; i < 8; ++i) at = (at << 8) | static_cast<u8>(k[prefix.size() + i]);
    if (at >= now) break;  // ascending: every later entry is still live
    ++expired;
  }
  return sat_sub(n, expired);
}

}  // namespace zuruver::memory
