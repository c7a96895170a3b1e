// Striped per-node locks for read-modify-write of stored nodes.
//
// The engine orders single inserts, but UPDATE, RELATE and add_edge read a node and write the
// whole node back: without a lock between the two, a concurrent writer's edge or field is
// silently lost. Every node write of the query layer and of the handle's node calls takes the
// stripe of the node it writes, so those writes are serialised per node. Writers that bypass
// this layer (memory records) work on their own nodes.
//
// Lock order: stripes (ascending stripe index) before any engine lock; never a stripe while
// another stripe is held, except through lock_pair.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

#include "core/types.h"

namespace zuruver::query {

class NodeLocks {
 public:
  static constexpr std::size_t kStripes = 512;

  // The process-wide table (ids of different databases may share a stripe: only contention).
  static NodeLocks& instance();

  static std::size_t stripe_of(NodeId id);

  std::unique_lock<std::mutex> lock(NodeId id);

  // Both ids' stripes in ascending stripe order (one lock when they share a stripe), so two
  // callers locking the same pair in opposite order cannot deadlock.
  struct Pair {
    std::unique_lock<std::mutex> first;
    std::optional<std::unique_lock<std::mutex>> second;
  };
  Pair lock_pair(NodeId a, NodeId b);

 private:
  struct alignas(64) Stripe {
    std::mutex mu;
  };
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace zuruver::query
