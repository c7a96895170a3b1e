// Per-namespace record counts, kept in "internal_metadata" in the same batches as the
// namespace-index entries they mirror, so that count() never walks the records:
//   "ns_count" 00 ns                               -> u64 LE: namespace-index entries of ns
//   "ns_expiry" 00 ns 00 <expires_at u64 BE> key   -> "": such an entry whose record expires
//   "ns_counts_v1"                                 -> "": the two families above are complete
// The live records of a namespace are its count less its expiry entries already passed (an
// expiry of at least 1, strictly before now, as reads judge it). Folders written before the
// counts existed lack the last key; the check at open rebuilds the derived indexes for them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "memory/index_state.h"
#include "memory/index_store.h"
#include "memory/record.h"

namespace zuruver::storage {
class StorageBackend;
}

namespace zuruver::memory {

inline constexpr std::string_view kNamespaceCountsMarkerKey = "ns_counts_v1";

Bytes namespace_count_key(std::string_view ns);
Bytes namespace_expiry_key(std::string_view ns, u64 expires_at_ms, std::string_view key);
// The count and expiry operations of a replacement batch, as replace_derived_indexes_many
// hands it over: a namespace-index entry that was there (read now) and goes counts -1, a new
// one +1. Call under the store's replacement mutex, before the batch is written.
Result<std::vector<BackendWriteOp>> namespace_count_ops(IndexStore& store,
                                                        std::span<const RecordReplacement> changes);

// The same for records whose derived entries are deleted (purge): only entries still present
// are counted down.
Result<std::vector<BackendWriteOp>> namespace_count_delete_ops(
    IndexStore& store, std::span<const MemoryRecord> removed);

// One namespace-index entry as the counts see it.
struct IndexedRecordRef {
  std::string_view ns;
  std::string_view key;
  u64 expires_at_ms = 0;  // 0: never
};

// The count and expiry entries of exactly `indexed`, ascending by key (the marker left out).
std::vector<KvPair> namespace_count_entries(std::span<const IndexedRecordRef> indexed);

// What a rebuild writes for the records it indexes: deletes of every count and expiry key
// stored now, the entries of `indexed`, and the marker.
Result<std::vector<BackendWriteOp>> namespace_count_rebuild_ops(
    IndexStore& store, std::span<const IndexedRecordRef> indexed);

// True when the marker is present and the stored count and expiry entries are exactly those of
// `indexed` (the namespace-index entries, each with its record's expiry).
Result<bool> namespace_counts_current(IndexStore& store,
                                      std::span<const IndexedRecordRef> indexed);

// Whether the marker is stored.
Result<bool> namespace_counts_present(IndexStore& store);

// Live records of `ns` at `now`: its count less its expiry entries before `now`. Reads one key
// and the expired entries of the namespace.
Result<u64> maintained_namespace_count(storage::StorageBackend& backend, std::string_view ns,
                                       u64 now);

}  // namespace zuruver::memory
