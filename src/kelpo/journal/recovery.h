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
#include "kelpo/journal/reader.h"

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

// Logs `message` ("Corrupt journal <path>: ...") and makes it the InvalidData error that
// recovery returns for damage it will not repair.
Error corrupt_journal(std::string message);

// Decides what follows the last good batch once `reader` has read its journal up to the first
// damage (`damage`: the batch error that stopped it, if any). Zeros after the last batch are
// its preallocated length: the active journal is cut there. Other bytes are damage:
// - in the active journal, with no good batch after them, they are a batch torn by a crash:
//   copied aside as "<journal>.corrupt" and cut, so appending continues after good data;
// - in the active journal, before a good batch but ending in zeros up to a sector boundary,
//   they are unsynced sectors of which a power loss kept a later one and not an earlier one
//   (journal bytes are written once, over zeros, so a sector that missed its last write-back
//   holds a prefix of its bytes and zeros). A sync covers every byte before it, so nothing
//   from there on was synced: the tail is copied aside and cut as above;
// - in a sealed journal (synced before the next one was created, so never torn), or before a
//   good batch otherwise (bytes no write left there), they are corruption: an InvalidData
//   error naming the file, which is left as found. Dropping them would silently lose the
//   batches behind them.
// A sealed journal without any good batch is corruption too: only a journal that holds one is
// sealed. (One cut at a later batch boundary reads as if it ended there: the format records
// no length, count or end marker of a journal, and sequence numbers may skip.)
Result<void> settle_journal_end(JournalBatchReader& reader, bool active,
                                const std::optional<Error>& damage);

}  // namespace kelpo::journal
