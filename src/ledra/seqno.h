// Hands out sequence numbers, and the ids of memtables, tables and blob files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ledra {

// A shared atomic counter: copies share the same value. Values handed out stay below 2^63.
// Every operation is a single atomic read-modify-write; safe from any thread.
class SequenceNumberCounter {
 public:
  explicit SequenceNumberCounter(std::uint64_t initial = 0)
      : value_(std::make_shared<std::atomic<std::uint64_t>>(initial)) {}

  // Returns the current value and advances it. Handing out 2^63 or more is a broken
  // invariant ("Ran out of sequence numbers").
  std::uint64_t next();
  // The value the next call to next() returns.
  std::uint64_t get() const { return value_->load(std::memory_order_acquire); }
  // Raises the counter to `value` when it is lower; never lowers it.
  void fetch_max(std::uint64_t value);

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> value_;
};

}  // namespace ledra
