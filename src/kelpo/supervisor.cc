#include "kelpo/supervisor.h"

namespace kelpo {

Result<ledra::SeqNo> SupervisorInner::publish(
    const std::function<Result<void>(ledra::SeqNo)>& publish) {
  auto guard = KELPO_TRY(journal->get_writer());
  const ledra::SeqNo s = seqno.next();
  KELPO_TRY(publish(s));
  snapshot_tracker.visible_seqno().fetch_max(s + 1);
  return s;
}

}  // namespace kelpo
