// GraphDataScience: PageRank and degree centrality over the forward edges reachable from a list
// of roots. The subgraph is gathered with GraphTraverser::discover_edges (no depth limit, so it
// is bounded by the engine's memory limit) and computed in memory; nothing is written.
//
// Node set: every reachable stored node plus every target of their forward edges (a target
// that is not stored has no out-edges). Reverse edges never take part.
//
// Thread-safety: no lock and no state beyond the engine reference; runs on the caller's thread.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "graph/traversal.h"
#include "storage/side_hash.h"

namespace zuruver::storage {
class StorageEngine;
}

namespace zuruver::graph {

using PageRankScores = std::unordered_map<NodeId, double, storage::NodeIdHash>;
// Node id -> (in-degree, out-degree). Parallel edges count each.
using DegreeMap = std::unordered_map<NodeId, std::pair<u64, u64>, storage::NodeIdHash>;

class GraphDataScience {
 public:
  // The engine must outlive this object.
  explicit GraphDataScience(storage::StorageEngine& engine);

  // Starts every node at 1/N; each iteration spreads the dangling mass evenly. Stops when the
  // total absolute change is strictly below `tolerance` (a NaN change never stops it) or after
  // max_iterations (0: the starting scores). Arguments are used as given.
  Result<PageRankScores> page_rank(const std::vector<NodeId>& roots, u64 max_iterations,
                                   double damping, double tolerance);
  // In-degrees count only edges from reachable nodes.
  Result<DegreeMap> degree_centrality(const std::vector<NodeId>& roots);

  // The computations over a gathered forward subgraph (the output of discover_edges).
  static Result<PageRankScores> page_rank_on(const EdgeCache& subgraph, u64 max_iterations,
                                             double damping, double tolerance);
  static DegreeMap degree_centrality_on(const EdgeCache& subgraph);

 private:
  storage::StorageEngine& engine_;
};

}  // namespace zuruver::graph
