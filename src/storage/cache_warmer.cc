/*
 * Counts which ids follow which, in shards chosen by the leading id, each mapping that id to a
 * small table of followers. A recording takes a number from calls_, derives the halvings due from
 * it, and brings each shard it visits up to date before adding counts. Reads lock one shard and
 * apply missed halvings to the values they return, without storing them. total_entries_ is shared
 * by all shards and decides whether new pairs are still admitted.
 */
#include "storage/cache_warmer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "storage/side_hash.h"

namespace zuruver::storage {

std::size_t WarmerIdHash::operator()(NodeId id) const { return mix_id(id, seed); }

CacheWarmer::CacheWarmer(std::uint64_t max_entries, std::uint64_t prefetch_limit,
                         std::uint32_t min_co_access)
    : prefetch_limit_(prefetch_limit),
      max_entries_(max_entries),
      min_co_access_(min_co_access),
      hash_{random_hash_key()},
      shard_seed_(random_hash_key()),
      shards_(std::make_unique<Shard[]>(kShards)) {
  // Array elements start with a hasher of seed 0; assigning a new map installs the keyed one. It
  // replaces the contents, so it has to come before any recording.
  for (std::size_t i = 0; i < kShards; ++i) shards_[i].map = decltype(Shard::map)(0, hash_);
}

namespace {
void bump(std::uint32_t& c) {
  // Wrapping to 0 would mark an occupied slot as free, cutting probe runs and leaving size_ wrong.
  if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
}
// Shifting a 32-bit value by 32 or more is undefined, so a shard idle that long gets 0 directly.
// Otherwise 13 halved twice gives 3.
std::uint32_t halved(std::uint32_t c, std::uint64_t times) { return times >= 32 ? 0 : c >> times; }
}  // namespace

// The loop ends only at a match or a free slot, so the table must never be full. With 8 slots, a
// hash of 15 starts at slot 7 and wraps to 0.
std::size_t CacheWarmer::Inner::probe(NodeId id, const IdHash& h) const {
  const std::size_t mask = slots_.size() - 1;
  const auto lo = static_cast<std::uint64_t>(id);
  const auto hi = static_cast<std::uint64_t>(id >> 64);
  for (std::size_t i = h(id) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.count == 0 || (s.lo == lo && s.hi == hi)) return i;
  }
}

// Entries are probed anew because their place depends on the table size. size_ is left alone, so
// the capacity must exceed the live entries, and 0 is only for a table with none.
void CacheWarmer::Inner::rehash(std::size_t capacity, const IdHash& h) {
  std::vector<Slot> old = std::exchange(slots_, {});
  if (capacity == 0) return;
  slots_.resize(capacity);
  for (const Slot& s : old) {
    if (s.count != 0) slots_[probe(s.id(), h)] = s;
  }
}

// The first entry allocates 8 slots and the seventh grows them to 16, as 7 * 4 > 8 * 3. Room is
// checked before the lookup, so counting an id already present can also grow the table.
bool CacheWarmer::Inner::add(NodeId id, const IdHash& h) {
  // At most three quarters full, so a probe always ends at a free slot.
  if ((size_ + 1) * 4 > slots_.size() * 3) rehash(std::max<std::size_t>(8, slots_.size() * 2), h);
  Slot& s = slots_[probe(id, h)];
  if (s.count != 0) {
    bump(s.count);
    return false;
  }
  s.lo = static_cast<std::uint64_t>(id);
  s.hi = static_cast<std::uint64_t>(id >> 64);
  s.count = 1;
  ++size_;
  return true;
}

void CacheWarmer::Inner::bump_existing(NodeId id, const IdHash& h) {
  // An empty table may have no slots at all, which probe cannot handle.
  if (size_ == 0) return;
  Slot& s = slots_[probe(id, h)];
  if (s.count != 0) bump(s.count);
}

std::uint32_t CacheWarmer::Inner::count(NodeId id, const IdHash& h) const {
  if (size_ == 0) return 0;
  return slots_[probe(id, h)].count;
}

// Halving twice turns counts 1, 3 and 8 into 0, 0 and 2, and returns 2. Between clearing counts
// and the rehash the table must not be probed.
std::uint64_t CacheWarmer::Inner::halve(std::uint64_t times, const IdHash& h) {
  std::uint64_t dropped = 0;
  for (Slot& s : slots_) {
    if (s.count == 0) continue;
    s.count = halved(s.count, times);
    if (s.count == 0) ++dropped;
  }
  if (dropped == 0) return 0;
  size_ -= dropped;
  // Freed slots would cut the probe runs through them: the survivors are placed anew.
  std::size_t capacity = 0;
  if (size_ != 0) {
    // Follows the load limit of add(): 6 survivors fit in 8 slots, 7 need 16.
    capacity = 8;
    while (size_ * 4 > capacity * 3) capacity *= 2;
  }
  rehash(capacity, h);
  return dropped;
}

CacheWarmer::Shard& CacheWarmer::shard_of(NodeId id) const {
  // Uses a key separate from hash_; with a shared one, all ids of a shard would agree in the low
  // hash bits its map sees. The mask needs kShards to be a power of two.
  return shards_[mix_id(id, shard_seed_) & (kShards - 1)];
}

void CacheWarmer::catch_up_locked(Shard& s, std::uint64_t epoch) {
  // A recording with an older number may get the lock after a newer one; the epoch must not move
  // back, or halvings would be applied twice.
  if (s.epoch >= epoch) return;
  const std::uint64_t times = epoch - s.epoch;
  s.epoch = epoch;
  std::uint64_t dropped = 0;
  for (auto a = s.map.begin(); a != s.map.end();) {
    dropped += a->second.halve(times, hash_);
    a = a->second.empty() ? s.map.erase(a) : std::next(a);
  }
  if (dropped > 0) total_entries_.fetch_sub(dropped, std::memory_order_relaxed);
}

void CacheWarmer::record_co_access(const std::vector<NodeId>& ids) {
  const std::size_t n = ids.size();
  if (n < 2) return;
  // fetch_add returns the count before this call, so c + 1 is this recording's number: number 1000
  // gives epoch 0, number 1001 gives epoch 1.
  const std::uint64_t c = calls_.fetch_add(1, std::memory_order_relaxed);
  // This recording starts after the halvings due at its own number.
  const std::uint64_t epoch = epoch_at(c + 1);
  // Decided once per recording, so the cap is soft: one that starts just below it still enters all
  // its new pairs.
  const bool admit = !full();
  std::uint64_t added = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // In a list of 40 ids, the first counts positions 1 to 32 and the last counts none.
    const std::size_t end = std::min(n, i + 1 + kPairWindow);
    Shard& s = shard_of(ids[i]);
    std::lock_guard lk(s.mu);
    catch_up_locked(s, epoch);
    if (admit) {
      Inner& inner = s.map[ids[i]];
      for (std::size_t j = i + 1; j < end; ++j) {
        if (inner.add(ids[j], hash_)) ++added;
      }
    } else {
      auto it = s.map.find(ids[i]);
      if (it == s.map.end()) continue;
      for (std::size_t j = i + 1; j < end; ++j) it->second.bump_existing(ids[j], hash_);
    }
  }
  if (added > 0) total_entries_.fetch_add(added, std::memory_order_relaxed);
}

std::vector<NodeId> CacheWarmer::candidates(NodeId id) const {
  std::vector<std::pair<NodeId, std::uint32_t>> found;
  const std::uint64_t epoch = epoch_at(calls());
  {
    const Shard& s = shard_of(id);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return {};
    // A racing recording may have moved the shard past the epoch read above; the unsigned
    // difference would then wrap.
    const std::uint64_t times = epoch > s.epoch ? epoch - s.epoch : 0;
    it->second.for_each([&](NodeId b, std::uint32_t c) {
      const std::uint32_t now = halved(c, times);
      if (now >= min_co_access_) found.emplace_back(b, now);
    });
  }
  // Sorts after the lock is released. Equal counts come out in no fixed order.
  std::sort(found.begin(), found.end(),
            [](const auto& x, const auto& y) { return x.second > y.second; });
  if (found.size() > prefetch_limit_) found.resize(prefetch_limit_);
  std::vector<NodeId> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(f.first);
  return out;
}

std::uint32_t CacheWarmer::count(NodeId a, NodeId b) const {
  const std::uint64_t epoch = epoch_at(calls());
  const Shard& s = shard_of(a);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(a);
  if (it == s.map.end()) return 0;
  return halved(it->second.count(b, hash_), epoch > s.epoch ? epoch - s.epoch : 0);
}

}  // namespace zuruver::storage
