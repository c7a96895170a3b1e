/*
 * Retires sealed journals from the front of a list kept oldest first. Journals whose data is
 * flushed are moved out and their bytes uncounted, then their files are removed, and whatever
 * could not be removed goes back to the front with its bytes counted again.
 */
#include "kelpo/journal/manager.h"

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "kelpo/internal/helpers.h"
#include "kelpo/text.h"

namespace kelpo {

JournalManager::~JournalManager() { journal_manager_log()->trace("Dropping journal manager"); }

void JournalManager::enqueue(Item item) {
  sealed_bytes_ += item.size_in_bytes;
  items_.push_back(std::move(item));
}

Result<void> JournalManager::maintenance() {
  std::vector<Item> gone = take_flushed();
  auto r = delete_in_order(gone);
  // Needed on both outcomes: after a failure `gone` still holds the undeleted journals, after
  // success it is empty.
  put_back(std::move(gone));
  return r;
}

std::vector<JournalManager::Item> JournalManager::take_flushed() {
  journal_manager_log()->debug("Running journal maintenance");
  std::size_t n = 0;
  // Ends at the first unflushed journal, so with flushed, unflushed, flushed, n is 1 and the third
  // stays listed. A journal without watermarks counts as flushed.
  for (; n < items_.size(); ++n) {
    bool flushed = true;
    for (const EvictionWatermark& w : items_[n].watermarks) {
      const auto persisted = w.keyspace->highest_persisted_seqno();
      if (!persisted || *persisted < w.seqno) {
        journal_manager_log()->trace("Keyspace {} not flushed enough to evict journal",
                                     debug_quote(w.keyspace->name()));
        flushed = false;
        break;
      }
    }
    if (!flushed) break;
  }
  std::vector<Item> out(std::make_move_iterator(items_.begin()),
                        std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(n)));
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
  for (const Item& item : out) {
    // Stops at zero because the unsigned total would otherwise wrap.
    sealed_bytes_ = sealed_bytes_ > item.size_in_bytes ? sealed_bytes_ - item.size_in_bytes : 0;
  }
  return out;
}

Result<void> JournalManager::delete_in_order(std::vector<Item>& items) {
  std::size_t done = 0;
  for (; done < items.size(); ++done) {
    const Item& oldest = items[done];
    journal_manager_log()->trace("Removing fully flushed journal at {}", oldest.path.string());
    if (std::remove(oldest.path.c_str()) != 0) {
      // Read errno before logging, which may overwrite it.
      const IoError e = IoError::from_errno(errno);
      journal_manager_log()->error("Failed to clean up stale journal file at {}: {}",
                                   oldest.path.string(), e.debug());
      // Failing at index 2 of 5 leaves three items. The erase invalidates `oldest`, so it follows
      // the logging.
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(done));
      return std::unexpected(e);
    }
  }
  items.clear();
  return {};
}

void JournalManager::put_back(std::vector<Item> items) {
  if (items.empty()) return;
  for (const Item& item : items) sealed_bytes_ += item.size_in_bytes;
  // Journals enqueued since `take_flushed` are newer, so front insertion keeps the order.
  items_.insert(items_.begin(), std::make_move_iterator(items.begin()),
                std::make_move_iterator(items.end()));
}

}  // namespace kelpo
