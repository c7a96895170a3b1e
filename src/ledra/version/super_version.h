// Published states of a tree: a version with the memtables current when it was published,
// and the sequence number from which snapshots see it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "ledra/error.h"
#include "ledra/memtable.h"
#include "ledra/version/version.h"

namespace ledra {

using SealedMemtables = std::shared_ptr<const std::vector<MemtablePtr>>;  // oldest first

struct SuperVersion {
  MemtablePtr active_memtable;
  SealedMemtables sealed_memtables;
  Version version;
  SeqNo seqno = 0;  // seen by snapshots above this number
};

// The history of published states, oldest first; never empty. It has no lock of its own:
// the tree's version-history lock guards it.
class SuperVersions {
 public:
  // One state: a new empty memtable with id 0, no sealed ones, `version`, seqno 0.
  explicit SuperVersions(Version version);

  const SuperVersion& latest() const;
  SuperVersion latest_copy() const { return latest(); }
  const Version& latest_version() const { return latest().version; }

  // The newest state whose seqno is below `seqno` (the oldest for 0).
  SuperVersion get_version_for_snapshot(SeqNo seqno) const;

  // Appends a state; its version file and "current" must already be on disk.
  void append(SuperVersion sv) { history_.push_back(std::move(sv)); }
  // Replaces the newest state in place (memtable rotation and clearing).
  void replace_latest(SuperVersion sv);

  // Drops the states no snapshot at or above `gc_watermark` can need, deleting their
  // version files. Stops at the first I/O error; states already dropped stay dropped.
  Result<void> maintenance(const std::filesystem::path& folder, SeqNo gc_watermark);

  // As maintenance, with the dropped states moved to `dropped` for the caller to destroy
  // once it has let go of the history lock, which writers wait on: destroying a state may
  // drop the last hold on tables, whose files are then deleted and unmapped.
  Result<void> retire(const std::filesystem::path& folder, SeqNo gc_watermark,
                      std::vector<SuperVersion>& dropped);

  std::size_t size() const { return history_.size(); }
  const std::deque<SuperVersion>& history() const { return history_; }

 private:
  std::deque<SuperVersion> history_;
};

}  // namespace ledra
