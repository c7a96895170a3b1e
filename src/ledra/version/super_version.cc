/*
 * Keeps the published states of a tree in a queue, oldest at the front, and picks or retires them
 * by sequence number. Lookup and retirement use the same strict comparison, so the state a
 * snapshot at the watermark would get is the one retire keeps. Callers hold the history lock
 * throughout.
 */
#include "ledra/version/super_version.h"

#include <cerrno>
#include <system_error>

#include "ledra/fatal.h"
#include "ledra/internal/helpers.h"
#include "ledra/version/version_file.h"

namespace ledra {

SuperVersions::SuperVersions(Version version) {
  history_.push_back(SuperVersion{std::make_shared<Memtable>(0),
                                  std::make_shared<const std::vector<MemtablePtr>>(),
                                  std::move(version), 0});
}

const SuperVersion& SuperVersions::latest() const {
  if (history_.empty()) fatal("should always have a SuperVersion");
  return history_.back();
}

void SuperVersions::replace_latest(SuperVersion sv) {
  if (history_.empty()) fatal("should always have a SuperVersion");
  history_.back() = std::move(sv);
}

SuperVersion SuperVersions::get_version_for_snapshot(SeqNo seqno) const {
  if (history_.empty()) fatal("should always have a SuperVersion");
  if (seqno == 0) return history_.front();
  // With states at 0, 5 and 9, a snapshot at 9 gets the state at 5 and one at 10 gets the state at
  // 9.
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->seqno < seqno) return *it;
  }
  super_version_log()->error("Failed to find a SuperVersion for snapshot with seqno={}", seqno);
  super_version_log()->error("SuperVersions:");
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    super_version_log()->error("-> {}, seqno={}", it->version.id(), it->seqno);
  }
  fatal("should always find a SuperVersion");
}

Result<void> SuperVersions::maintenance(const std::filesystem::path& folder, SeqNo gc_watermark) {
  // The dropped states are destroyed on return, so still under the caller's lock; retire lets the
  // caller delay that.
  std::vector<SuperVersion> dropped;
  return retire(folder, gc_watermark, dropped);
}

Result<void> SuperVersions::retire(const std::filesystem::path& folder, SeqNo gc_watermark,
                                   std::vector<SuperVersion>& dropped) {
  if (gc_watermark == 0 || history_.size() < 2) return {};
  super_version_log()->trace("Running manifest GC with watermark={}", gc_watermark);
  std::size_t keep_from = 0;
  for (std::size_t i = history_.size(); i-- > 0;) {
    // With states at 0, 5 and 9 and a watermark of 9, the one at 5 is kept and only the one at 0
    // goes. If none is below the watermark, keep_from stays 0 and nothing is dropped.
    if (history_[i].seqno < gc_watermark) {
      keep_from = i;
      break;
    }
  }
  for (std::size_t i = 0; i < keep_from; ++i) {
    const SuperVersion& sv = history_.front();
    super_version_log()->trace("Removing version #{} (seqno={})", sv.version.id(), sv.seqno);
    const auto path = version_file_path(folder, sv.version.id());
    // A state published again with an unchanged version shares its file with a newer
    // state; that file (perhaps the one "current" names) must stay.
    bool shared = false;
    for (std::size_t j = 1; j < history_.size() && !shared; ++j) {
      shared = history_[j].version.id() == sv.version.id();
    }
    std::error_code ec;
    const bool exists = !shared && std::filesystem::exists(path, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value(), path.string()));
    if (exists && !std::filesystem::remove(path, ec) && ec) {
      return std::unexpected(IoError::from_errno(ec.value(), path.string()));
    }
    // The state leaves the history only after its file is gone, so a failed removal can be tried
    // again by a later call.
    dropped.push_back(std::move(history_.front()));
    history_.pop_front();
  }
  super_version_log()->trace("Manifest GC done, version length now {}", history_.size());
  return {};
}

}  // namespace ledra
