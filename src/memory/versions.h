// Version history: a snapshot of each written version of a record in the "versions" partition,
// trimmed to the newest `limit` per record and removed with the record. Snapshots are written
// and scanned, never decoded by the system.
//
// Key: u32 LE namespace length, namespace, u32 LE key length, key, u64 BE version. Both lengths
// are in the prefix, so one record's prefix never prefixes another's keys, and the big-endian
// version sorts one record's snapshots oldest first.
//
// Value: the snapshot, or, for the version the record itself holds, a reference to the record:
// the 8-byte XXH3-64 (little-endian) of the snapshot it stands for. A snapshot is never that
// short, so the length tells them apart. The record and its vector are thus stored once while a
// version is current; before a write or import replaces the stored version, the reference is
// swapped for the full snapshot (keep_replaced_ops), in a backend batch written before the new
// version reaches the engine. Folders written before references existed hold full snapshots of
// the current version too; they read the same.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "memory/index_store.h"
#include "memory/record.h"

namespace zuruver::storage {
class StorageEngine;
}

namespace zuruver::memory {

Bytes version_key(std::string_view ns, std::string_view key, u64 version);
Bytes version_prefix(std::string_view ns, std::string_view key);

// The record in the compact binary encoding, field by field in declaration order (node id as
// decimal text, metadata values as variant index and payload).
Result<Bytes> encode_snapshot(const MemoryRecord& record);

// Stores the history entry of the record's version as it is now stored (replacing one of the same
// version): a reference to the record. Then trims. (For writers that could not put the entry
// before the record: one replacing an expired record, whose old history goes first.)
Status write_snapshot(IndexStore& store, const MemoryRecord& record, std::optional<u64> limit);
// The put of the history entry of `record`'s version: a reference when the record is the one
// its node holds after the write (`current`), else the full snapshot (a version replaced within
// the same write). Writers put these in the batch written before the records reach the engine:
// a reference the node never reached stands for nothing, and no crash leaves a stored version
// without its entry.
Result<BackendWriteOp> history_put(const MemoryRecord& record, bool current);
// Whether a stored history value is a reference rather than a snapshot.
bool is_snapshot_reference(std::string_view value);

// For stored records about to be replaced: the puts of full snapshots over the history entries
// that are references to them. Records whose entry is a snapshot, or missing (a record written
// without history), need none. One point read per record.
Result<std::vector<BackendWriteOp>> keep_replaced_ops(IndexStore& store,
                                                      std::span<const MemoryRecord* const> stored);

struct HistoryEntry {
  u64 version = 0;
  Bytes snapshot;
  bool operator==(const HistoryEntry&) const = default;
};
// One record's history, oldest first, references resolved from the stored record. A reference
// the stored record no longer matches (a removal or a node write below the record API cut
// short what should have kept it) stands for nothing and is left out.
Result<std::vector<HistoryEntry>> read_history(storage::StorageEngine& engine, std::string_view ns,
                                               std::string_view key);
// Deletes the oldest snapshots beyond `limit` in one batch; none: keep everything.
Status evict_overflow(IndexStore& store, std::string_view ns, std::string_view key,
                      std::optional<u64> limit);
// Deletes every snapshot of the record in one batch; writes nothing when there is none.
Status purge_key(IndexStore& store, std::string_view ns, std::string_view key);

}  // namespace zuruver::memory
