// Keeps the list of sealed journals and deletes each once every keyspace it holds data for
// has flushed that data to tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelpo/error.h"
#include "ledra/internal_key.h"

namespace kelpo {

// What the journal manager needs of a keyspace: its name for logs, and the highest sequence
// number its tables hold (none while it has no table).
class FlushProgress {
 public:
  virtual ~FlushProgress() = default;
  virtual const std::string& name() const = 0;
  virtual std::optional<ledra::SeqNo> highest_persisted_seqno() const = 0;
};

// A keyspace and the highest sequence number its memtables held when a journal was sealed.
struct EvictionWatermark {
  std::shared_ptr<const FlushProgress> keyspace;
  ledra::SeqNo seqno = 0;
};

// Not thread-safe: the supervisor keeps it under a read-write lock (exclusive for
// maintenance and sealing).
class JournalManager {
 public:
  struct Item {
    std::filesystem::path path;
    std::vector<EvictionWatermark> watermarks;
    std::uint64_t size_in_bytes = 0;
  };

  JournalManager() { items_.reserve(10); }
  ~JournalManager();
  JournalManager(JournalManager&&) = default;
  JournalManager& operator=(JournalManager&&) = default;

  // Lists a sealed journal, the newest last.
  void enqueue(Item item);
  // Deletes sealed journals, oldest first, while every watermark of the oldest is covered by
  // its keyspace's persisted sequence number. A newer journal is never deleted while an
  // older one is kept. A failed delete is logged and returned.
  Result<void> maintenance();

  // The two halves of `maintenance`, so that the deletes (slow on a file system that discards
  // freed blocks at once) run without the lock that sealing a journal takes: `take_flushed`
  // lists off the journals that can go, oldest first; `delete_in_order` deletes them and, on a
  // failed delete, leaves that journal and the ones after it in `items`, which `put_back`
  // returns to the front of the list.
  std::vector<Item> take_flushed();
  static Result<void> delete_in_order(std::vector<Item>& items);
  void put_back(std::vector<Item> items);

  std::size_t sealed_journal_count() const { return items_.size(); }
  std::uint64_t disk_space_used() const { return sealed_bytes_; }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
  std::uint64_t sealed_bytes_ = 0;
};

}  // namespace kelpo
