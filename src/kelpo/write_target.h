// What a write path needs of a keyspace once its entry is in the journal.
#pragma once

#include <cstdint>
#include <string>

#include "ledra/internal_key.h"

namespace kelpo {

class WriteTarget {
 public:
  virtual ~WriteTarget() = default;

  virtual std::uint64_t id() const = 0;
  virtual const std::string& name() const = 0;
  // Inserts one entry into the active memtable (Value: the value, Tombstone and
  // WeakTombstone: a deletion marker); returns the bytes it added to memory.
  virtual std::uint64_t apply(const ledra::UserKey& key, const ledra::UserValue& value,
                              ledra::SeqNo seqno, ledra::ValueType value_type) = 0;
  virtual std::uint64_t active_memtable_size() const = 0;
  virtual std::uint64_t max_memtable_size() const = 0;
  // Asks the workers to rotate the active memtable; never blocks and never fails.
  virtual void request_rotation() = 0;
  // Returns when the keyspace's flushes and compactions have caught up enough.
  virtual void local_backpressure() = 0;
};

}  // namespace kelpo
