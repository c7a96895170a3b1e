// Finds the journals of a database folder: the one with the highest number is active, the
// others are sealed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kelpo/error.h"
#include "kelpo/journal/journal.h"

namespace kelpo::journal {

struct RecoveryResult {
  // The journal to continue writing, opened for appending (or created).
  std::shared_ptr<Journal> active;
  // (number, path) of the sealed journals, ascending by number.
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> sealed;
  // True when no journal existed and the active one was created here.
  bool was_active_created = false;
};

// The number of a journal file name: a decimal u64 (an optional leading "+") followed by
// ".jnl" exactly; none otherwise.
std::optional<std::uint64_t> parse_journal_file_name(std::string_view name);

// Lists `folder`. Every entry whose extension is "jnl" in any letter case must be a regular
// file with a valid journal name, or recovery fails with JournalRecovery(InvalidFileName).
// Without any journal, "{highest + 1}.jnl" is created preallocated and the folder synced.
Result<RecoveryResult> recover_journals(const std::filesystem::path& folder,
                                        ledra::CompressionType compression,
                                        std::uint64_t compression_threshold);

}  // namespace kelpo::journal
