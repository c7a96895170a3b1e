// Version history: a snapshot of each written version of a record in the "versions" partition,
// trimmed to the newest `limit` per record and removed with the record. Snapshots are written
// and scanned, never decoded by the system.
//
// Key: u32 LE namespace length, namespace, u32 LE key length, key, u64 BE version. Both lengths
// are in the prefix, so one record's prefix never prefixes another's keys, and the big-endian
// version sorts one record's snapshots oldest first.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "memory/index_store.h"
#include "memory/record.h"

namespace zuruver::memory {

Bytes version_key(std::string_view ns, std::string_view key, u64 version);
Bytes version_prefix(std::string_view ns, std::string_view key);

// The record in the compact binary encoding, field by field in declaration order (node id as
// decimal text, metadata values as variant index and payload).
Result<Bytes> encode_snapshot(const MemoryRecord& record);

// Stores the snapshot of the record's version (replacing one of the same version), then trims.
Status write_snapshot(IndexStore& store, const MemoryRecord& record, std::optional<u64> limit);
// Deletes the oldest snapshots beyond `limit` in one batch; none: keep everything.
Status evict_overflow(IndexStore& store, std::string_view ns, std::string_view key,
                      std::optional<u64> limit);
// Deletes every snapshot of the record in one batch; writes nothing when there is none.
Status purge_key(IndexStore& store, std::string_view ns, std::string_view key);

}  // namespace zuruver::memory
