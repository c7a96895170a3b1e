/*
 * Keeps directed pairs in hash sets, one per shard, each behind its own reader-writer lock. A
 * keyed hash of the whole pair picks the shard, so calls on one pair lock one shard, while node
 * removal and size() visit them all.
 */
#include "storage/edge_index.h"

#include <mutex>

#include "storage/side_hash.h"

namespace zuruver::storage {

std::size_t EdgeIndex::PairHash::operator()(const std::pair<NodeId, NodeId>& p) const {
  // Treating the halves differently keeps (a, b) and (b, a) apart in general and stops (a, a) from
  // cancelling to 0.
  return mix_id(p.first, seed) ^ (mix_id(p.second, seed + 1) * 31);
}

EdgeIndex::EdgeIndex() : hash_{random_hash_key()} {
  std::size_t n = default_shard_count();
  shards_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Shard>();
    s->set = Set(0, hash_);
    shards_.push_back(std::move(s));
  }
}

EdgeIndex::Shard& EdgeIndex::shard_of(const std::pair<NodeId, NodeId>& p) const {
  // High bits pick the shard so the table inside it still sees well-spread low bits.
  std::size_t h = hash_(p);
  // The mask reaches every shard only when their count is a power of two.
  return *shards_[(h >> 7) & (shards_.size() - 1)];
}

void EdgeIndex::insert(NodeId source, NodeId target) {
  std::pair<NodeId, NodeId> p{source, target};
  Shard& s = shard_of(p);
  std::unique_lock lk(s.mu);
  s.set.insert(p);
}

void EdgeIndex::remove_edge(NodeId source, NodeId target) {
  std::pair<NodeId, NodeId> p{source, target};
  Shard& s = shard_of(p);
  std::unique_lock lk(s.mu);
  s.set.erase(p);
}

// A node's pairs are spread by their hash, so every shard is scanned. A pair inserted meanwhile
// into a shard already passed stays.
void EdgeIndex::remove_node(NodeId id) {
  for (auto& sp : shards_) {
    std::unique_lock lk(sp->mu);
    std::erase_if(sp->set, [id](const auto& p) { return p.first == id || p.second == id; });
  }
}

bool EdgeIndex::contains(NodeId source, NodeId target) const {
  std::pair<NodeId, NodeId> p{source, target};
  Shard& s = shard_of(p);
  std::shared_lock lk(s.mu);
  return s.set.contains(p);
}

// Shards are counted one after another, so under concurrent writes the sum may match no single
// moment.
std::size_t EdgeIndex::size() const {
  std::size_t n = 0;
  for (auto& sp : shards_) {
    std::shared_lock lk(sp->mu);
    n += sp->set.size();
  }
  return n;
}

}  // namespace zuruver::storage
