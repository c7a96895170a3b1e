// Shared flags of one database: poisoned after a failed journal write or worker, and
// stopping during shutdown. Copies share the flag.
#pragma once

#include <atomic>
#include <memory>

namespace kelpo {

class PoisonSignal {
 public:
  PoisonSignal() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  // From now on every write, commit and persist fails with Poisoned; reads go on.
  void poison() const { flag_->store(true, std::memory_order_release); }
  bool is_poisoned() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Bytes held in memtables across every keyspace of a database. Copies share the count.
class WriteBufferManager {
 public:
  WriteBufferManager() : bytes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  std::uint64_t get() const { return bytes_->load(std::memory_order_acquire); }
  // Returns the new total.
  std::uint64_t allocate(std::uint64_t n) const {
    return bytes_->fetch_add(n, std::memory_order_acq_rel) + n;
  }
  // Never below 0; returns the new total.
  std::uint64_t free(std::uint64_t n) const {
    std::uint64_t cur = bytes_->load(std::memory_order_acquire);
    std::uint64_t next = 0;
    do {
      next = cur > n ? cur - n : 0;
    } while (!bytes_->compare_exchange_weak(cur, next, std::memory_order_acq_rel));
    return next;
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
};

}  // namespace kelpo
