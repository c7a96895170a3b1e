/*
 * Serialises access to the active journal writer through one mutex and keeps at most one spare
 * file ready for the next journal. Calls such as persist and path lock for their own duration,
 * while get_writer hands the lock out inside a Guard. prepare_spare takes the spare mutex before
 * the journal mutex; take_spare runs with the journal mutex already held but only tries the spare
 * mutex, so the two cannot deadlock.
 */
#include "kelpo/journal/journal.h"

#include "pakri/log.h"

namespace kelpo {

// Any Guard must be gone by now, because persist locks the same mutex.
Journal::~Journal() {
  static const auto log = pakri::named_logger("kelpo::journal");
  log->trace("Dropping journal, trying to flush");
  if (poison_.is_poisoned()) {
    // What a failed write or sync left unknown stays so: the buffered bytes go to the file
    // (a writer stopped by its own failure refuses even that), and nothing is synced.
    log->warn("Closing journal {} of a poisoned database without a sync", writer_.path().string());
    if (auto r = persist(PersistMode::Buffer); !r) {
      log->debug("Buffered bytes not written on drop: {}", r.error().debug());
    }
  } else if (auto r = persist(PersistMode::SyncAll); !r) {
    log->error("Flush error on drop: {}", r.error().debug());
  } else {
    log->trace("Flushed journal successfully");
  }
  // A spare never written holds nothing; recovery would remove it too.
  if (spare_) {
    std::error_code ec;
    std::filesystem::remove(spare_->path(), ec);
  }
}

Result<Journal::Guard> Journal::get_writer() { return Guard(std::unique_lock(*mutex_), &writer_); }

Result<void> Journal::prepare_spare() {
  std::lock_guard spare_lock(spare_mutex_);
  if (spare_) return {};
  std::filesystem::path folder;
  {
    // Held only to copy the folder, so writers can go on while the file is made.
    std::lock_guard lock(*mutex_);
    folder = writer_.path().parent_path();
  }
  spare_.emplace(KELPO_TRY(journal::Writer::create_spare(folder / journal::kSpareJournalName)));
  return {};
}

std::optional<journal::Writer> Journal::take_spare(const std::filesystem::path& path) {
  std::unique_lock spare_lock(spare_mutex_, std::try_to_lock);
  if (!spare_lock.owns_lock() || !spare_) return std::nullopt;
  std::optional<journal::Writer> spare = std::move(spare_);
  // A moved-from optional still counts as filled; without the reset, prepare_spare would take the
  // used spare for a ready one and make no other.
  spare_.reset();
  if (auto r = spare->take_name(path); !r) {
    static const auto log = pakri::named_logger("kelpo::journal");
    log->warn("Could not use the spare journal {}: {}", spare->path().string(), r.error().debug());
    std::error_code ec;
    std::filesystem::remove(spare->path(), ec);
    return std::nullopt;
  }
  return spare;
}

Result<journal::JournalBatchReader> Journal::get_reader() {
  return journal::JournalBatchReader::open(KELPO_TRY(path()));
}

Result<std::filesystem::path> Journal::path() {
  std::lock_guard lock(*mutex_);
  return writer_.path();
}

Result<void> Journal::persist(PersistMode mode) {
  // Buffer passes even when poisoned, as the destructor relies on it to hand over the last bytes.
  if (mode != PersistMode::Buffer && poison_.is_poisoned()) {
    return std::unexpected(Error::poisoned());
  }
  std::lock_guard lock(*mutex_);
  return writer_.persist(mode);
}

void Journal::with_compression(ledra::CompressionType compression, std::uint64_t threshold) {
  std::lock_guard lock(*mutex_);
  writer_.set_compression(compression, threshold);
}

std::string Journal::debug() {
  std::lock_guard lock(*mutex_);
  return writer_.path().string();
}

}  // namespace kelpo
