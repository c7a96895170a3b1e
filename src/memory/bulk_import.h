// Byte-stream bulk import: a 17-byte header ("TDBJSON\n", version 1, record count) followed by a
// JSON array of records, written in chunks through the engine's batch path. Records pass the
// same input checks as a single write and keep every field they carry (sparse vectors and
// non-scalar metadata included); the derived, text and sparse indexes are rebuilt at the end so
// imported records are visible to listing and search at once.
#pragma once

#include <string_view>

#include "core/error.h"
#include "memory/embedded.h"

namespace zuruver::memory {

inline constexpr std::string_view kBulkMagic = "TDBJSON\n";
inline constexpr u8 kBulkFormatVersion = 1;
inline constexpr std::size_t kBulkHeaderSize = 17;

struct BulkImportReport {
  u64 total_records = 0;
  u64 batches_committed = 0;
  u64 quarantined = 0;
  u64 duration_ms = 0;
  bool operator==(const BulkImportReport&) const = default;
};

// Confines the path like an export path, reads the file and imports it.
Result<BulkImportReport> bulk_import_file(const Embedded& db, std::string_view path);
// Imports a whole stream held in memory. Header and body errors come before anything is
// written; a record error ends the import at that record, keeping (and indexing) the records
// before it.
Result<BulkImportReport> bulk_import_stream(const Embedded& db, std::string_view stream);

// Reads the JSON body: an array of records in object or array form.
Result<std::vector<MemoryInput>> parse_bulk_body(std::string_view body);

}  // namespace zuruver::memory
