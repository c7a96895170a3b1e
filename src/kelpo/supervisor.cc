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
  snapshot_tracker.visible_seqno().fetch_max(s + 1);
  return s;
}

}  // namespace kelpo
