// GraphTraverser: walks the edges stored on nodes from a list of roots, reading one batch of
// nodes per level through the storage engine and writing nothing.
//
// Orders are fixed so that the same graph gives the same answer everywhere: breadth-first
// gives the roots (each once, in the given order), then each level's new ids in ascending
// unsigned 128-bit order; depth-first and topological order follow the stored edge order.
// Every walk uses explicit stacks and queues, so a chain of any length is safe.
//
// Thread-safety: a traverser holds no lock and no state beyond the engine reference; any number
// may run at once. Reads are level by level without a snapshot.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node.h"
#include "core/types.h"
#include "graph/flat_id_map.h"
#include "storage/side_hash.h"

namespace zuruver::storage {
class StorageEngine;
}

namespace zuruver::graph {

enum class TraversalDirection : u8 { Forward = 0, Reverse = 1, Both = 2 };

// "Forward", "Reverse", "Both".
std::string_view direction_name(TraversalDirection d);
// The inverse of direction_name; none for any other text.
std::optional<TraversalDirection> parse_direction(std::string_view text);

// Forward follows edges without the reverse flag, Reverse those with it, Both every edge.
inline bool direction_matches(const Edge& e, TraversalDirection d) {
  switch (d) {
    case TraversalDirection::Forward:
      return !e.reverse;
    case TraversalDirection::Reverse:
      return e.reverse;
    case TraversalDirection::Both:
      return true;
  }
  return false;
}

using IdSet = FlatIdSet;
// Node id -> that node's edges matching the direction, in stored order. One entry per node read.
using EdgeCache = std::unordered_map<NodeId, std::vector<Edge>, storage::NodeIdHash>;
// Inclusive creation-time range (from_ms, to_ms).
using TimeRange = std::pair<u64, u64>;

inline constexpr u64 kNoDepthLimit = ~u64{0};

// Estimated heap bytes one edge-cache entry costs beyond its edges (node, bucket, vector
// header); used to bound edge discovery by the memory limit.
inline constexpr u64 kEdgeCacheEntryBytes =
    sizeof(std::pair<const NodeId, std::vector<Edge>>) + 3 * sizeof(void*);

class GraphTraverser {
 public:
  // The engine must outlive the traverser.
  explicit GraphTraverser(storage::StorageEngine& engine);

  // Breadth-first visit order up to max_depth (0: the roots only, nothing is read). Roots that
  // are not stored appear and add no edges. Fails with the engine's read error.
  Result<std::vector<NodeId>> bfs_traverse(const std::vector<NodeId>& roots, u64 max_depth,
                                           TraversalDirection direction);
  // As bfs_traverse, following only edges whose label is in `labels` (empty: any), that match
  // the direction and whose creation time lies in `time_range` (both ends inclusive).
  Result<std::vector<NodeId>> bfs_traverse_filtered(const std::vector<NodeId>& roots, u64 max_depth,
                                                    TraversalDirection direction,
                                                    const std::vector<u32>& labels,
                                                    std::optional<TimeRange> time_range);
  // Depth-first pre-order over the edges that discover_edges gathers.
  Result<std::vector<NodeId>> dfs_traverse(const std::vector<NodeId>& roots, u64 max_depth,
                                           TraversalDirection direction);
  // Reads every node reachable within max_depth (nodes at depth max_depth are not read) and
  // keeps its matching edges. The cache's estimated size is bounded by the engine's memory
  // limit: beyond it, ResourceLimit instead of exhausting the process.
  Result<EdgeCache> discover_edges(const std::vector<NodeId>& roots, u64 max_depth,
                                   TraversalDirection direction);
  // Reverse post-order over forward edges with no depth limit; CycleDetected at the first edge
  // back to a node still being visited (a self-loop included).
  Result<std::vector<NodeId>> topological_sort(const std::vector<NodeId>& roots);
  // False on a cycle; other errors are returned.
  Result<bool> is_dag(const std::vector<NodeId>& roots);

  // Depth-first pre-order from `id` over the cache, adding to `visited` and `order`. Ids without
  // an entry are appended and not expanded.
  static void dfs_from_cache(NodeId id, IdSet& visited, std::vector<NodeId>& order,
                             const EdgeCache& cache);
  enum class Mark : u8 { Visiting = 1, Done = 2 };
  using Marks = FlatIdMap<Mark>;
  // Appends `id` and everything below it to `post_order` in post-order.
  static Status topo_from_cache(NodeId id, Marks& marks, std::vector<NodeId>& post_order,
                                const EdgeCache& cache);

 private:
  template <class Follow>
  Result<std::vector<NodeId>> bfs_impl(const std::vector<NodeId>& roots, u64 max_depth,
                                       Follow follow);

  storage::StorageEngine& engine_;
};

}  // namespace zuruver::graph
