/*
 * Maps a node id to one of a fixed set of mutexes and returns the lock as a guard, so the stripe
 * stays held for as long as the caller keeps that object.
 */
#include "query/node_locks.h"

#include <utility>

namespace zuruver::query {

NodeLocks& NodeLocks::instance() {
  static NodeLocks table;
  return table;
}

std::size_t NodeLocks::stripe_of(NodeId id) {
  // Ids are often sequential or clock-derived: mix both halves before taking the stripe.
  u64 x = static_cast<u64>(id) ^ (static_cast<u64>(id >> 64) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  return static_cast<std::size_t>(x % kStripes);
}

std::unique_lock<std::mutex> NodeLocks::lock(NodeId id) {
  return std::unique_lock<std::mutex>(stripes_[stripe_of(id)].mu);
}

NodeLocks::Pair NodeLocks::lock_pair(NodeId a, NodeId b) {
  std::size_t sa = stripe_of(a);
  std::size_t sb = stripe_of(b);
  if (sa > sb) std::swap(sa, sb);
  Pair p{std::unique_lock<std::mutex>(stripes_[sa].mu), std::nullopt};
  // Locking one std::mutex twice on the same thread is undefined behaviour.
  if (sb != sa) p.second.emplace(stripes_[sb].mu);
  return p;
}

}  // namespace zuruver::query
