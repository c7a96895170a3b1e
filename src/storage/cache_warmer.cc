#include "storage/cache_warmer.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "storage/side_hash.h"

namespace zuruver::storage {

std::size_t CacheWarmer::IdHash::operator()(NodeId id) const { return mix_id(id, seed); }

CacheWarmer::CacheWarmer(std::uint64_t max_entries, std::uint64_t prefetch_limit,
                         std::uint32_t min_co_access)
    : prefetch_limit_(prefetch_limit),
      max_entries_(max_entries),
      min_co_access_(min_co_access),
      hash_{random_hash_key()},
      co_access_(0, hash_) {}

namespace {
void bump(std::uint32_t& c) {
  if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
}
}  // namespace

void CacheWarmer::decay_locked() {
  std::uint64_t left = 0;
  for (auto a = co_access_.begin(); a != co_access_.end();) {
    for (auto b = a->second.begin(); b != a->second.end();) {
      b->second /= 2;
      b = b->second == 0 ? a->second.erase(b) : std::next(b);
    }
    left += a->second.size();
    a = a->second.empty() ? co_access_.erase(a) : std::next(a);
  }
  total_entries_.store(left, std::memory_order_relaxed);
  if (left < max_entries_) full_ = false;
}

void CacheWarmer::record_co_access(const std::vector<NodeId>& ids) {
  const std::size_t n = ids.size();
  if (n < 2) return;
  std::uint64_t c = calls_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lk(mu_);
  if (c != 0 && c % kDecayEvery == 0) decay_locked();
  if (!full_) {
    std::uint64_t added = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto it = co_access_.find(ids[i]);
      if (it == co_access_.end()) it = co_access_.emplace(ids[i], Inner(0, hash_)).first;
      for (std::size_t j = i + 1, end = std::min(n, i + 1 + kPairWindow); j < end; ++j) {
        auto [bit, inserted] = it->second.try_emplace(ids[j], 0);
        if (inserted) ++added;
        bump(bit->second);
      }
    }
    if (added > 0) {
      std::uint64_t total = total_entries_.fetch_add(added, std::memory_order_relaxed) + added;
      if (total >= max_entries_) full_ = true;
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto it = co_access_.find(ids[i]);
    if (it == co_access_.end()) continue;
    for (std::size_t j = i + 1, end = std::min(n, i + 1 + kPairWindow); j < end; ++j) {
      auto bit = it->second.find(ids[j]);
      if (bit != it->second.end()) bump(bit->second);
    }
  }
}

std::vector<NodeId> CacheWarmer::candidates(NodeId id) const {
  std::vector<std::pair<NodeId, std::uint32_t>> found;
  {
    std::shared_lock lk(mu_);
    auto it = co_access_.find(id);
    if (it == co_access_.end()) return {};
    for (auto& [b, c] : it->second)
      if (c >= min_co_access_) found.emplace_back(b, c);
  }
  std::sort(found.begin(), found.end(),
            [](const auto& x, const auto& y) { return x.second > y.second; });
  if (found.size() > prefetch_limit_) found.resize(prefetch_limit_);
  std::vector<NodeId> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(f.first);
  return out;
}

bool CacheWarmer::full() const {
  std::shared_lock lk(mu_);
  return full_;
}

std::uint32_t CacheWarmer::count(NodeId a, NodeId b) const {
  std::shared_lock lk(mu_);
  auto it = co_access_.find(a);
  if (it == co_access_.end()) return 0;
  auto bit = it->second.find(b);
  return bit == it->second.end() ? 0 : bit->second;
}

}  // namespace zuruver::storage
