// Counts open snapshots per sequence number and derives the garbage-collection watermark:
// the highest sequence number below which no open snapshot can need old versions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "ledra/internal_key.h"
#include "ledra/seqno.h"

namespace kelpo {

class SnapshotTracker;

// One open snapshot. Reads through it see exactly the entries below snapshot_seqno().
// Releasing it (destruction) unregisters it. Move-only; share it through a shared_ptr.
class SnapshotNonce {
 public:
  SnapshotNonce(SnapshotNonce&& other) noexcept;
  SnapshotNonce& operator=(SnapshotNonce&&) = delete;
  SnapshotNonce(const SnapshotNonce&) = delete;
  SnapshotNonce& operator=(const SnapshotNonce&) = delete;
  ~SnapshotNonce();

  ledra::SeqNo snapshot_seqno() const { return seqno_; }

 private:
  friend class SnapshotTracker;
  struct Inner;
  SnapshotNonce(std::shared_ptr<Inner> tracker, ledra::SeqNo seqno)
      : tracker_(std::move(tracker)), seqno_(seqno) {}
  std::shared_ptr<Inner> tracker_;
  ledra::SeqNo seqno_;
};

// A shared handle: copies refer to the same tracker. Thread-safe.
class SnapshotTracker {
 public:
  // Snapshots are released this many at a time between automatic gc() runs.
  static constexpr std::uint64_t kGcEveryReleases = 10000;

  explicit SnapshotTracker(ledra::SequenceNumberCounter visible_seqno);

  // Registers a snapshot at the current visible sequence number.
  SnapshotNonce open();
  // Drops entries of released snapshots below the visible number and raises the watermark to
  // one below the lowest remaining snapshot (or below the visible number when none remains).
  void gc();

  // The garbage-collection watermark (never lowered).
  std::uint64_t get_seqno_safe_to_gc() const;
  // Raises the watermark to one below the visible number when no snapshot is open; returns
  // whether it did. The workers use it after a rotation.
  bool pullup_watermark_if_idle();

  // The database's visible sequence number: one past the highest that readers may see.
  ledra::SequenceNumberCounter visible_seqno() const;
  // Its current value, read without taking a handle (no count to bump on every read).
  ledra::SeqNo visible_seqno_now() const { return visible_.get(); }
  // Raises it to `seqno` when it is lower, without taking a handle.
  void raise_visible_seqno(ledra::SeqNo seqno) { visible_.fetch_max(seqno); }

  std::uint64_t released_count() const;
  // Open snapshots registered at `seqno` (0 when there is no entry).
  std::uint64_t open_count_at(ledra::SeqNo seqno) const;
  // Entries kept in the map, released ones included.
  std::size_t entry_count() const;

 private:
  std::shared_ptr<SnapshotNonce::Inner> inner_;
  ledra::SequenceNumberCounter visible_;  // the same counter as inner_'s
};

}  // namespace kelpo
