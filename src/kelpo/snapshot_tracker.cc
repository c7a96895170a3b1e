/*
 * Keeps a count of snapshots per sequence number, spread over shards with a mutex each, and turns
 * the lowest number still present into a watermark that only rises. Opening and releasing hold
 * gc_lock shared, then one shard's mutex, so they can overlap; gc() and the idle pull-up hold it
 * exclusively and see no registration half done. A nonce shares ownership of this state, so it may
 * outlive its tracker.
 */
#include "kelpo/snapshot_tracker.h"

#include <algorithm>
#include <limits>

#include "ledra/checksum.h"

namespace kelpo {

namespace {
constexpr std::size_t kShards = 16;
}

struct SnapshotNonce::Inner {
  explicit Inner(ledra::SequenceNumberCounter v) : visible_seqno(std::move(v)) {}

  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<ledra::SeqNo, std::uint64_t> counts;
  };

  Shard& shard_of(ledra::SeqNo seqno) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(seqno >> (8 * i));
    return shards[ledra::hash64(b) % kShards];
  }

  void release(ledra::SeqNo seqno) {
    {
      std::shared_lock gc(gc_lock);
      Shard& s = shard_of(seqno);
      std::lock_guard lock(s.mutex);
      auto it = s.counts.find(seqno);
      if (it != s.counts.end() && it->second > 0) --it->second;
    }
    const std::uint64_t n = released.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The shared hold on gc_lock has ended with the block above; gc() locks it exclusively and
    // would deadlock against it.
    if (n % SnapshotTracker::kGcEveryReleases == 0) gc();
  }

  void gc() {
    std::unique_lock lock(gc_lock);
    const ledra::SeqNo v = visible_seqno.get();
    ledra::SeqNo lowest = std::numeric_limits<ledra::SeqNo>::max();
    bool any = false;
    for (Shard& s : shards) {
      std::lock_guard shard_lock(s.mutex);
      // A released entry at v itself stays, which does no harm: it yields v - 1, just as an empty
      // map does.
      std::erase_if(s.counts, [&](const auto& e) { return e.first < v && e.second == 0; });
      for (const auto& [seqno, count] : s.counts) {
        lowest = std::min(lowest, seqno);
        any = true;
      }
    }
    if (!any) lowest = v;
    // With snapshots open at 5 and 7 and v at 9, the watermark becomes 4. Zero is handled apart
    // because 0 - 1 would wrap to the largest number, and the watermark is never lowered again.
    raise_watermark(lowest == 0 ? 0 : lowest - 1);
  }

  void raise_watermark(std::uint64_t to) {
    std::uint64_t cur = watermark.load(std::memory_order_acquire);
    while (cur < to && !watermark.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
    }
  }

  std::array<Shard, kShards> shards;
  ledra::SequenceNumberCounter visible_seqno;
  std::shared_mutex gc_lock;
  std::atomic<std::uint64_t> released{0};
  std::atomic<std::uint64_t> watermark{0};
};

// The move leaves other.tracker_ null, so the moved-from nonce releases nothing when destroyed.
SnapshotNonce::SnapshotNonce(SnapshotNonce&& other) noexcept
    : tracker_(std::move(other.tracker_)), seqno_(other.seqno_) {}

SnapshotNonce::~SnapshotNonce() {
  if (tracker_) tracker_->release(seqno_);
}

SnapshotTracker::SnapshotTracker(ledra::SequenceNumberCounter visible_seqno)
    : inner_(std::make_shared<SnapshotNonce::Inner>(visible_seqno)),
      visible_(std::move(visible_seqno)) {}

SnapshotNonce SnapshotTracker::open() {
  // Held from reading the number until it is counted. Otherwise the visible number could go from 5
  // to 9 and gc() raise the watermark to 8 before the snapshot at 5 is registered.
  std::shared_lock gc(inner_->gc_lock);
  const ledra::SeqNo v = inner_->visible_seqno.get();
  auto& s = inner_->shard_of(v);
  {
    std::lock_guard lock(s.mutex);
    ++s.counts[v];
  }
  return SnapshotNonce(inner_, v);
}

void SnapshotTracker::gc() { inner_->gc(); }

std::uint64_t SnapshotTracker::get_seqno_safe_to_gc() const {
  return inner_->watermark.load(std::memory_order_acquire);
}

bool SnapshotTracker::pullup_watermark_if_idle() {
  std::unique_lock lock(inner_->gc_lock);
  for (auto& s : inner_->shards) {
    std::lock_guard shard_lock(s.mutex);
    for (const auto& e : s.counts) {
      // Only a nonzero count blocks the raise; released entries that gc() has not yet erased do
      // not.
      if (e.second > 0) return false;
    }
  }
  const ledra::SeqNo v = inner_->visible_seqno.get();
  inner_->raise_watermark(v == 0 ? 0 : v - 1);
  return true;
}

ledra::SequenceNumberCounter SnapshotTracker::visible_seqno() const {
  return inner_->visible_seqno;
}

std::uint64_t SnapshotTracker::released_count() const {
  return inner_->released.load(std::memory_order_acquire);
}

std::uint64_t SnapshotTracker::open_count_at(ledra::SeqNo seqno) const {
  auto& s = inner_->shard_of(seqno);
  std::lock_guard lock(s.mutex);
  auto it = s.counts.find(seqno);
  return it == s.counts.end() ? 0 : it->second;
}

std::size_t SnapshotTracker::entry_count() const {
  std::size_t n = 0;
  for (auto& s : inner_->shards) {
    std::lock_guard lock(s.mutex);
    n += s.counts.size();
  }
  return n;
}

}  // namespace kelpo
