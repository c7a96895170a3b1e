// Version files ("v" + id, a sectioned archive) and the 25-byte "current" pointer that names
// the version a reopened tree loads. Replacing "current" is the commit point of every change
// to a tree's shape.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ledra/blob/gc_stats.h"
#include "ledra/checksum.h"
#include "ledra/config.h"
#include "ledra/error.h"
#include "ledra/version/version.h"

namespace ledra {

inline constexpr char kCurrentFileName[] = "current";
inline constexpr std::size_t kCurrentFileSize = 25;
inline constexpr std::uint8_t kVersionFormat = 3;

struct RecoveredTable {
  TableId id = 0;
  Checksum checksum;
  SeqNo global_seqno = 0;
  friend bool operator==(const RecoveredTable&, const RecoveredTable&) = default;
};

// What a version file says: levels of runs of tables, blob files sorted by id, statistics.
struct Recovery {
  std::uint64_t version_id = 0;
  std::vector<std::vector<std::vector<RecoveredTable>>> levels;
  std::vector<std::pair<BlobFileId, Checksum>> blob_files;
  FragmentationMap gc_stats;
  TreeType tree_type = TreeType::Standard;
};

std::filesystem::path version_file_path(const std::filesystem::path& folder, std::uint64_t id);

// The archive bytes of a version file, as persist_version writes them.
std::vector<std::uint8_t> encode_version(const Version& version);

// Writes "v" + id into `folder`, syncs it and the folder, then atomically replaces
// "current". On failure "current" still names the previous version.
Result<void> persist_version(const std::filesystem::path& folder, const Version& version);

// The version id "current" names (its first 8 bytes).
Result<std::uint64_t> read_current_version_id(const std::filesystem::path& folder);

// Parses "v" + id. Missing sections are Unrecoverable; damage is an error, never an abort.
Result<Recovery> recover_version(const std::filesystem::path& folder, std::uint64_t id);

// Checks the header sections of "v" + id; returns the format version (3). Refusals are
// InvalidVersion, InvalidTag, or invalid-data I/O errors carrying the refusal text.
Result<std::uint8_t> check_version_header(const std::filesystem::path& folder, std::uint64_t id);

}  // namespace ledra
