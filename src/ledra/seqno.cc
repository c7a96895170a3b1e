/*
 * Advances or raises a shared counter atomically, without a lock.
 */
#include "ledra/seqno.h"

#include "ledra/fatal.h"

namespace ledra {

std::uint64_t SequenceNumberCounter::next() {
  const std::uint64_t v = value_->fetch_add(1, std::memory_order_acq_rel);
  if (v >= (1ull << 63)) fatal("Ran out of sequence numbers");
  return v;
}

void SequenceNumberCounter::fetch_max(std::uint64_t value) {
  std::uint64_t cur = value_->load(std::memory_order_acquire);
  // A failed exchange reloads `cur`, so a larger value stored meanwhile ends the loop.
  while (cur < value && !value_->compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
  }
}

}  // namespace ledra
