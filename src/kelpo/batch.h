// Atomic write batches across keyspaces: one sequence number, one journal batch, then the
// memtable inserts, and only then the new sequence number becomes visible.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kelpo/error.h"
#include "kelpo/journal/writer.h"
#include "kelpo/supervisor.h"
#include "kelpo/write_target.h"
#include "ledra/internal_key.h"

namespace kelpo {

namespace batch {
struct Item {
  std::shared_ptr<WriteTarget> keyspace;
  ledra::UserKey key;
  ledra::UserValue value;  // empty for tombstones
  ledra::ValueType value_type = ledra::ValueType::Value;
};
}  // namespace batch

// Commits `items` atomically at one new sequence number: journal, persist step, memtable inserts
// (into targets[i] for items[i]), visibility, then the rotation check and backpressure per
// keyspace. Keys must already be valid. Errors as WriteBatch::commit.
Result<void> commit_items(SupervisorInner& sup, std::span<const journal::ItemRef> items,
                          std::span<WriteTarget* const> targets,
                          std::optional<PersistMode> persist_mode);

class WriteBatch {
 public:
  // `persist_mode`: the persist step run inside the commit; none skips it.
  explicit WriteBatch(Supervisor supervisor, std::optional<PersistMode> persist_mode = {})
      : supervisor_(std::move(supervisor)), persist_mode_(persist_mode) {}

  // Keys must be 1 to 65535 bytes: a bad key is refused here, before any lock is taken, and
  // leaves the batch unchanged.
  Result<void> insert(std::shared_ptr<WriteTarget> keyspace, ledra::UserKey key,
                      ledra::UserValue value);
  Result<void> remove(std::shared_ptr<WriteTarget> keyspace, ledra::UserKey key);
  Result<void> remove_weak(std::shared_ptr<WriteTarget> keyspace, ledra::UserKey key);

  std::size_t len() const { return items_.size(); }
  bool is_empty() const { return items_.empty(); }

  // Commits the batch atomically; consumes it whether or not it succeeds. An empty batch
  // succeeds without taking a sequence number. A journal write or persist failure poisons
  // the database; the batch is then not applied. Fails with Poisoned when the database is.
  Result<void> commit() &&;

 private:
  Result<void> push(std::shared_ptr<WriteTarget> keyspace, ledra::UserKey key,
                    ledra::UserValue value, ledra::ValueType value_type);

  Supervisor supervisor_;
  std::optional<PersistMode> persist_mode_;
  std::vector<batch::Item> items_;
};

}  // namespace kelpo
