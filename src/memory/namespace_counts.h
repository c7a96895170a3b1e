// Per-namespace record counts, kept in "internal_metadata" in the same batches as the
// namespace-index entries they mirror, so that count() never walks the records:
//   "ns_count" 00 ns                               -> u64 LE: namespace-index entries of ns
//   "ns_expiry" 00 ns 00 <expires_at u64 BE> key   -> "": such an entry whose record expires
//   "ns_lists" 00 ns 00 field                      -> u64 LE: such entries whose record's field
//                                                     holds a list
//   "ns_counts_v1"                                 -> "": the count and expiry families are
//                                                     complete
//   "ns_lists_v1"                                  -> "": the list family is complete
// The live records of a namespace are its count less its expiry entries already passed (an
// expiry of at least 1, strictly before now, as reads judge it). A field no record of the
// namespace holds a list in has exactly one payload-index entry per record holding it, so its
// entries answer an equality filter without reading the records. Folders written before a
// family existed lack its marker; the open rebuilds the derived indexes for them.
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
inline constexpr std::string_view kNamespaceListsMarkerKey = "ns_lists_v1";

// Whether a metadata value is a list (the payload index files an entry per element).
bool is_list_value(const Value& v);

Bytes namespace_count_key(std::string_view ns);
Bytes namespace_expiry_key(std::string_view ns, u64 expires_at_ms, std::string_view key);
Bytes namespace_list_key(std::string_view ns, std::string_view field);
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
  u64 expires_at_ms = 0;               // 0: never
  const Metadata* metadata = nullptr;  // its record's, for the list family (none: no lists)
};

// The count, expiry and list entries of exactly `indexed`, ascending by key (the markers left
// out).
std::vector<KvPair> namespace_count_entries(std::span<const IndexedRecordRef> indexed);

// What a rebuild writes for the records it indexes: deletes of every count and expiry key
// stored now, the entries of `indexed`, and the markers.
Result<std::vector<BackendWriteOp>> namespace_count_rebuild_ops(
    IndexStore& store, std::span<const IndexedRecordRef> indexed);

// For a folder whose count and expiry families are current but that predates the list family:
// deletes of any list entries stored now, the list family of the stored records the namespace
// index names, and its marker. Reads the payload of every stored node (not its vector).
Result<std::vector<BackendWriteOp>> namespace_list_family_ops(storage::StorageBackend& backend);

// True when both markers are present and the stored count, expiry and list entries are exactly
// those of `indexed` (the namespace-index entries, each with its record's expiry and metadata).
Result<bool> namespace_counts_current(IndexStore& store, std::span<const IndexedRecordRef> indexed);

// Whether the marker of the count and expiry families is stored.
Result<bool> namespace_counts_present(IndexStore& store);
// Whether the marker of the list family is stored.
Result<bool> namespace_lists_present(IndexStore& store);

// Live records of `ns` at `now`: its count less its expiry entries before `now`. Reads one key
// and the expired entries of the namespace.
Result<u64> maintained_namespace_count(storage::StorageBackend& backend, std::string_view ns,
                                       u64 now);

// The keys of the records of `ns` whose expiry entries are before `now` (expired, as reads judge
// it), appended to `out`.
Status expired_namespace_keys(storage::StorageBackend& backend, std::string_view ns, u64 now,
                              std::vector<std::string>& out);

// True when the list family is complete and no indexed record of `ns` holds a list in `field`.
Result<bool> namespace_field_holds_no_list(storage::StorageBackend& backend, std::string_view ns,
                                           std::string_view field);

}  // namespace zuruver::memory
