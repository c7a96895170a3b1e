// JSON Lines export and import of memory records: one record per line, 23 keys in a fixed order,
// and the path rule that confines export and import files to the configured export folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "memory/embedded.h"
#include "memory/record.h"
#include "storage/fs_util.h"

namespace zuruver::memory {

inline constexpr u32 kExportSchemaVersion = 2;

// One line of an export file: a record (its node id is always recomputed) and its format version.
struct MemoryExportLine {
  u32 schema_version = kExportSchemaVersion;
  MemoryRecord record;
};

struct ExportReport {
  u64 records_exported = 0;
  std::vector<std::string> namespaces;
  std::string path;
  u64 duration_ms = 0;
  bool operator==(const ExportReport&) const = default;
};

struct ImportReport {
  u64 inserted = 0;
  u64 updated = 0;
  u64 skipped = 0;
  u64 errors = 0;
  u64 quarantined = 0;
  u64 duration_ms = 0;
  bool operator==(const ImportReport&) const = default;
};

// The path to use for an export or import. A ".." component is refused. Without an export base
// folder the path is returned as given; with one, the path (relative paths resolve against the
// base) must lie inside the canonical base after every symbolic link is resolved.
Result<std::string> resolve_export_path(const Config& config, std::string_view path);

// Opens a resolved path for reading. With an export base folder every folder on the way is
// opened without following symbolic links, and so is the file itself, so a link swapped in
// after the check cannot lead outside.
Result<storage::UniqueFd> open_import_source(const Config& config, const std::string& resolved);

// The line of a record (schema version 2), without the line feed. Floats are written as the
// shortest text that reads back to the same value; non-finite floats as null.
std::string export_line_text(const MemoryRecord& record);
// Reads one line in object or array form; only white space may follow the value.
Result<MemoryExportLine> parse_export_line(std::string_view line);
// Checks a parsed line and turns it into the record it describes.
Result<MemoryRecord> record_from_export_line(MemoryExportLine line);

// Every namespace into one file: namespaces ascending, within each by key then node id.
// Records whose expiry has passed are left out. The file is replaced whole: written owner-only
// (0600) beside the final name, synced, renamed over it and the folder synced, so a failed or
// interrupted export leaves an earlier file as it was. A target that is not a regular file
// (a device, a pipe) is written in place.
Result<ExportReport> export_all(const Embedded& db, std::string_view path);
Result<ExportReport> export_namespace(const Embedded& db, std::string_view ns,
                                      std::string_view path);
// Imports a file written by either export. Lines that fail count as errors and are skipped;
// a file that cannot be read (or is not UTF-8) fails before anything is written. With
// `quarantine` every record not already quarantined enters quarantine. Never lifts the
// quarantine of a stored record.
Result<ImportReport> import_file(const Embedded& db, std::string_view path, bool quarantine);
// Writes parsed records in engine batches, each record failing on its own (counted as an
// error), then rebuilds the derived, text and sparse indexes.
Result<ImportReport> import_records_inner(const Embedded& db, std::vector<MemoryRecord> records,
                                          bool quarantine);

namespace export_detail {
// The steps of writing an export file that can fail on a real machine.
enum class WriteStep { Write, Sync, Rename };
// Fault tests inject failures here: when set, the hook runs before each step of every export
// write and an error it returns fails that step as the disk would. Not for production code;
// set it while no export runs.
using WriteFaultHook = std::function<Status(WriteStep)>;
void set_write_fault_hook(WriteFaultHook hook);

// JSON helpers shared with the bulk import.
// The shortest decimal texts reading back to the same 32- or 64-bit value ("null" when not
// finite).
std::string f32_text(float v);
std::string f64_text(double v);
// A JSON string; invalid UTF-8 is written as U+FFFD so the line stays readable.
void append_json_string(std::string& out, std::string_view s);
// A metadata value in its one-member object form.
void append_value_json(std::string& out, const Value& v);
// Reads a whole file through `fd`; EINTR is retried.
Result<std::string> read_all(int fd);
}  // namespace export_detail

}  // namespace zuruver::memory
