#include "storage/cache_warmer.h"

#include <algorithm>
#include <limits>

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
  for (std::size_t i = 0; i < kShards; ++i) shards_[i].map = decltype(Shard::map)(0, hash_);
}

namespace {
void bump(std::uint32_t& c) {
  if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
}
std::uint32_t halved(std::uint32_t c, std::uint64_t times) { return times >= 32 ? 0 : c >> times; }
}  // namespace

CacheWarmer::Shard& CacheWarmer::shard_of(NodeId id) const {
  return shards_[mix_id(id, shard_seed_) & (kShards - 1)];
}

void CacheWarmer::catch_up_locked(Shard& s, std::uint64_t epoch) {
  if (s.epoch >= epoch) return;
  const std::uint64_t times = epoch - s.epoch;
  s.epoch = epoch;
  std::uint64_t dropped = 0;
  for (auto a = s.map.begin(); a != s.map.end();) {
    for (auto b = a->second.begin(); b != a->second.end();) {
      b->second = halved(b->second, times);
      if (b->second == 0) {
        b = a->second.erase(b);
        ++dropped;
      } else {
        ++b;
      }
    }
    a = a->second.empty() ? s.map.erase(a) : std::next(a);
  }
  if (dropped > 0) total_entries_.fetch_sub(dropped, std::memory_order_relaxed);
}

void CacheWarmer::record_co_access(const std::vector<NodeId>& ids) {
  const std::size_t n = ids.size();
  if (n < 2) return;
  const std::uint64_t c = calls_.fetch_add(1, std::memory_order_relaxed);
  // This recording starts after the halvings due at its own number.
  const std::uint64_t epoch = epoch_at(c + 1);
  const bool admit = !full();
  std::uint64_t added = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t end = std::min(n, i + 1 + kPairWindow);
    Shard& s = shard_of(ids[i]);
    std::lock_guard lk(s.mu);
    catch_up_locked(s, epoch);
    if (admit) {
      auto it = s.map.find(ids[i]);
      if (it == s.map.end()) it = s.map.emplace(ids[i], Inner(0, hash_)).first;
      for (std::size_t j = i + 1; j < end; ++j) {
        auto [bit, inserted] = it->second.try_emplace(ids[j], 0);
        if (inserted) ++added;
        bump(bit->second);
      }
    } else {
      auto it = s.map.find(ids[i]);
      if (it == s.map.end()) continue;
      for (std::size_t j = i + 1; j < end; ++j) {
        auto bit = it->second.find(ids[j]);
        if (bit != it->second.end()) bump(bit->second);
      }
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
    const std::uint64_t times = epoch > s.epoch ? epoch - s.epoch : 0;
    for (auto& [b, c] : it->second) {
      const std::uint32_t now = halved(c, times);
      if (now >= min_co_access_) found.emplace_back(b, now);
    }
  }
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
  auto bit = it->second.find(b);
  if (bit == it->second.end()) return 0;
  return halved(bit->second, epoch > s.epoch ? epoch - s.epoch : 0);
}

}  // namespace zuruver::storage
