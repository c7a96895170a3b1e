/*
 * Turns a folder of numbered files into one journal open for appending and a sorted list of the
 * rest, and decides how a journal's end is treated. recover_journals goes by names and entry types
 * and decodes no batch itself; parse_journal_file_name supplies the numbers it orders by. Damage
 * is judged separately by settle_journal_end, which needs a reader that has already gone through
 * its journal. Both log a refusal where the error is built, before it is returned.
 */
#include "kelpo/journal/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "kelpo/internal/helpers.h"
#include "kelpo/text.h"
#include "ledra/file.h"

namespace kelpo::journal {

namespace {

Error invalid_name(std::string_view shown) {
  recovery_log()->error("Invalid journal file name: {}", shown);
  return Error::journal_recovery(JournalRecoveryError::InvalidFileName);
}

}  // namespace

std::optional<std::uint64_t> parse_journal_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".jnl";
  // The match is case-sensitive while recover_journals filters on a lowercased extension, so 4.JNL
  // passes that filter and is refused here rather than skipped.
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum before computing it, as unsigned overflow would wrap to
    // a wrong but valid-looking number. With v = 1844674407370955161, a digit 5 gives that same
    // limit and passes; a digit 6 gives 1844674407370955160, so the name is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<RecoveryResult> recover_journals(const std::filesystem::path& folder,
                                        ledra::CompressionType compression,
                                        std::uint64_t compression_threshold) {
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> found;
  std::uint64_t highest = 0;
  std::error_code ec;
  // A journal file made ahead of time and never sealed into place holds nothing.
  if (std::filesystem::remove(folder / kSpareJournalName, ec)) {
    recovery_log()->debug("Removed the unused spare journal of the last session");
  }
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), folder.string()));
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), folder.string()));
  // On failure increment(ec) moves the iterator to the end, so the loop stops as if the listing
  // were complete; the test of ec after the loop catches that.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext != ".jnl") continue;
    const std::string name = path.filename().string();
    // Later refusals print the name as it is, so one that is not UTF-8 is refused first and shown
    // quoted.
    if (!is_utf8(name)) return std::unexpected(invalid_name(debug_quote(name)));
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value(), path.string()));
    // A folder or other stray entry named like a journal is refused, never followed.
    if (!std::filesystem::is_regular_file(status)) return std::unexpected(invalid_name(name));
    const auto number = parse_journal_file_name(name);
    if (!number) return std::unexpected(invalid_name(name));
    highest = std::max(highest, *number);
    found.emplace_back(*number, path);
  }
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), folder.string()));

  // Directory order is unspecified, and text order would put 10.jnl before 7.jnl. After this sort
  // back() is the highest number.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [n, p] : found) recovery_log()->trace("Recovered ({}, {})", n, p.string());

  RecoveryResult result;
  std::optional<Writer> writer;
  if (!found.empty()) {
    // Must come before pop_back, which destroys the path that back() refers to.
    writer.emplace(KELPO_TRY(Writer::open_append(found.back().second)));
    found.pop_back();
    result.sealed = std::move(found);
  } else {
    if (highest == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(invalid_name(std::to_string(highest) + ".jnl"));
    }
    const auto path = folder / (std::to_string(highest + 1) + ".jnl");
    recovery_log()->trace("Creating new journal at {}", path.string());
    if (auto r = ledra::create_private_dirs(path.parent_path()); !r) {
      recovery_log()->error("Failed to create journal folder at {}: {}",
                            path.parent_path().string(), r.error().message);
      return std::unexpected(r.error());
    }
    writer.emplace(KELPO_TRY(Writer::create_new(path)));
    // create_new syncs the file itself, not its entry in the folder; without this sync a power
    // loss could drop the name along with batches synced later.
    KELPO_TRY(ledra::fsync_directory(folder));
    result.was_active_created = true;
  }
  result.active = std::make_shared<Journal>(std::move(*writer));
  result.active->with_compression(compression, compression_threshold);
  recovery_log()->debug("journal recovery result: active={}, sealed={}, was_active_created={}",
                        result.active->debug(), result.sealed.size(), result.was_active_created);
  return result;
}

Error corrupt_journal(std::string message) {
  recovery_log()->error("{}", message);
  return Error(IoError::invalid_data(std::move(message)));
}

Result<void> settle_journal_end(JournalBatchReader& reader, bool active,
                                const std::optional<Error>& damage) {
  const JournalTail tail = KELPO_TRY(reader.inspect_tail());
  if (!tail.damaged() && !damage) {
    // Appending writers write at the file's current end, so the zeros must go for the next batch
    // to follow the last good one. A sealed journal keeps its zeros.
    if (active) return reader.cut_tail(tail);
    if (tail.valid_end > 0) return {};
    // Only a journal that holds a batch is ever sealed: one cut to nothing lost synced batches.
    return std::unexpected(corrupt_journal(fmt::format(
        "Corrupt journal {}: no batch at offset 0 in a sealed journal of {} bytes; the file is "
        "left as found",
        reader.path().string(), tail.file_size)));
  }
  if (active && !tail.later_batch) {
    recovery_log()->warn("Cutting the damaged last batch of journal {} at offset {}{}",
                         reader.path().string(), tail.valid_end,
                         damage ? " (" + damage->debug() + ")" : std::string());
    return reader.cut_tail(tail);
  }
  // An active journal gets here only with later_batch set, since the branch above took the other
  // case; the dereference below relies on that.
  if (active && tail.unwritten_sector) {
    // The batches after the gap were never synced either: a sync covers every byte before it.
    recovery_log()->warn(
        "Cutting journal {} at offset {}: a sector after it missed its write-back before a "
        "crash, so the batches from offset {} on were never synced{}",
        reader.path().string(), tail.valid_end, *tail.later_batch,
        damage ? " (" + damage->debug() + ")" : std::string());
    return reader.cut_tail(tail);
  }
  // Left over are sealed journals and active ones with a good batch behind the damage, so an empty
  // later_batch here means the journal is sealed.
  const std::string where =
      tail.later_batch ? fmt::format("before a good batch at offset {}", *tail.later_batch)
                       : std::string("in a sealed journal");
  return std::unexpected(corrupt_journal(fmt::format(
      "Corrupt journal {}: damaged bytes at offset {} {}{}; the file is left as found",
      reader.path().string(), tail.valid_end, where,
      damage ? " (" + damage->debug() + ")" : std::string())));
}

}  // namespace kelpo::journal
