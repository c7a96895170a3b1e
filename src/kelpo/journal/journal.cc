#include "kelpo/journal/journal.h"

#include "pakri/log.h"

namespace kelpo {

Journal::~Journal() {
  static const auto log = pakri::named_logger("kelpo::journal");
  log->trace("Dropping journal, trying to flush");
  if (auto r = persist(PersistMode::SyncAll); !r) {
    log->error("Flush error on drop: {}", r.error().debug());
  } else {
    log->trace("Flushed journal successfully");
  }
}

Result<Journal::Guard> Journal::get_writer() { return Guard(std::unique_lock(*mutex_), &writer_); }

Result<journal::JournalBatchReader> Journal::get_reader() {
  return journal::JournalBatchReader::open(KELPO_TRY(path()));
}

Result<std::filesystem::path> Journal::path() {
  std::lock_guard lock(*mutex_);
  return writer_.path();
}

Result<void> Journal::persist(PersistMode mode) {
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
