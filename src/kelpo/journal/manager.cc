#include "kelpo/journal/manager.h"

#include <cerrno>
#include <cstdio>

#include "kelpo/internal/helpers.h"
#include "kelpo/text.h"

namespace kelpo {

JournalManager::~JournalManager() { journal_manager_log()->trace("Dropping journal manager"); }

void JournalManager::enqueue(Item item) {
  sealed_bytes_ += item.size_in_bytes;
  items_.push_back(std::move(item));
}

Result<void> JournalManager::maintenance() {
  journal_manager_log()->debug("Running journal maintenance");
  while (!items_.empty()) {
    const Item& oldest = items_.front();
    for (const EvictionWatermark& w : oldest.watermarks) {
      const auto persisted = w.keyspace->highest_persisted_seqno();
      if (!persisted) return {};
      if (*persisted < w.seqno) {
        journal_manager_log()->trace("Keyspace {} not flushed enough to evict journal",
                                     debug_quote(w.keyspace->name()));
        return {};
      }
    }
    journal_manager_log()->trace("Removing fully flushed journal at {}", oldest.path.string());
    if (std::remove(oldest.path.c_str()) != 0) {
      const IoError e = IoError::from_errno(errno);
      journal_manager_log()->error("Failed to clean up stale journal file at {}: {}",
                                   oldest.path.string(), e.debug());
      return std::unexpected(e);
    }
    sealed_bytes_ = sealed_bytes_ > oldest.size_in_bytes ? sealed_bytes_ - oldest.size_in_bytes : 0;
    items_.erase(items_.begin());
  }
  return {};
}

}  // namespace kelpo
