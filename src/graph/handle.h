// The graph calls of the database handle: each takes the engine from the handle for its whole
// run (NotInitialized after close), runs the traversal or algorithm, and logs the call at info
// level and a returned error at error level. None refuses a read-only handle: they only read.
#pragma once

#include <optional>
#include <vector>

#include "core/error.h"
#include "graph/gds.h"
#include "graph/traversal.h"

namespace zuruver::memory {
class Embedded;
}

namespace zuruver::graph {

Result<std::vector<NodeId>> graph_bfs(const memory::Embedded& db, const std::vector<NodeId>& roots,
                                      u64 max_depth, TraversalDirection direction);
Result<std::vector<NodeId>> graph_dfs(const memory::Embedded& db, const std::vector<NodeId>& roots,
                                      u64 max_depth, TraversalDirection direction);
Result<std::vector<NodeId>> graph_bfs_filtered(const memory::Embedded& db,
                                               const std::vector<NodeId>& roots, u64 max_depth,
                                               TraversalDirection direction,
                                               const std::vector<u32>& labels,
                                               std::optional<TimeRange> time_range);
Result<std::vector<NodeId>> graph_topological_sort(const memory::Embedded& db,
                                                   const std::vector<NodeId>& roots);
Result<bool> graph_is_dag(const memory::Embedded& db, const std::vector<NodeId>& roots);
Result<PageRankScores> graph_page_rank(const memory::Embedded& db, const std::vector<NodeId>& roots,
                                       u64 max_iterations, double damping, double tolerance);
Result<DegreeMap> graph_degree_centrality(const memory::Embedded& db,
                                          const std::vector<NodeId>& roots);

}  // namespace zuruver::graph
