/*
 * Draws sequence numbers for work a tree publishes itself, and keeps the first worker failure.
 */
#include "kelpo/supervisor.h"

#include "kelpo/keyspace.h"
#include "ledra/checksum.h"

namespace kelpo {

std::size_t NameHash::operator()(const std::string& name) const {
  return static_cast<std::size_t>(
      ledra::hash64(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
}

Result<ledra::SeqNo> SupervisorInner::publish(
    const std::function<Result<void>(ledra::SeqNo)>& publish) {
  auto guard = KELPO_TRY(journal->get_writer());
  const ledra::SeqNo s = seqno.next();
  KELPO_TRY(publish(s));
  // Skipped when the callback fails, though its number stays spent. With s = 7 the visible number
  // becomes at least 8.
  snapshot_tracker.visible_seqno().fetch_max(s + 1);
  return s;
}

void SupervisorInner::record_worker_failure(const Error& error) {
  {
    std::lock_guard lock(worker_failure_mutex_);
    if (!worker_failure_) worker_failure_ = error;
  }
  // Comes after the error is stored, so whoever sees the poison can read the cause.
  poison.poison();
}

std::optional<Error> SupervisorInner::worker_failure() const {
  std::lock_guard lock(worker_failure_mutex_);
  return worker_failure_;
}

}  // namespace kelpo
