// What a write path needs of a keyspace once its entry is in the journal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "ledra/internal_key.h"

namespace kelpo {

class WriteTarget {
 public:
  virtual ~WriteTarget() = default;

  virtual std::uint64_t id() const = 0;
  virtual const std::string& name() const = 0;
  // Copies one entry into the active memtable (Value: the value, Tombstone and
  // WeakTombstone: a deletion marker); returns the bytes it added to memory and the
  // memtable's approximate size after the insert.
  virtual std::pair<std::uint64_t, std::uint64_t> apply(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> value,
                                                        ledra::SeqNo seqno,
                                                        ledra::ValueType value_type) = 0;
  virtual std::uint64_t active_memtable_size() const = 0;
  virtual std::uint64_t max_memtable_size() const = 0;
  // Called after a write that left the active memtable over its limit, outside the journal
  // mutex: the memtable is sealed now, by a free worker or, when none is free, by the caller
  // (which also flushes it when the database has no workers). May wait for the journal mutex;
  // never fails (a failure poisons the database).
  virtual void memtable_full() = 0;
  // Returns when the keyspace's flushes and compactions have caught up enough.
  virtual void local_backpressure() = 0;
  // Called after a write, outside the journal mutex, to ask the workers for what the next
  // writes will need; never blocks and never fails.
  virtual void after_write() {}
};

}  // namespace kelpo
