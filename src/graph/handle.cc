/*
 * Gives the graph traversals and algorithms as free functions on an embedded database handle. Each
 * function formats its arguments for the log and passes a small callback to `with_engine`. That
 * helper logs the call, obtains the engine, runs the callback and logs an error if one comes back.
 * The traverser or algorithm object is built inside the callback and lives for that one call, so
 * nothing is kept between calls. Results and errors reach the caller unchanged.
 */
#include "graph/handle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "core/log.h"
#include "memory/embedded.h"

namespace zuruver::graph {

namespace {

// Logger names: traversals, the sort and the cycle check log under the first, PageRank and degrees
// under the second.
constexpr std::string_view kTraversalTarget = "zuruver::sdk::graph";
constexpr std::string_view kAlgorithmTarget = "zuruver::sdk::gds";

// Renders the whole list as "[a, b]", or "[]" when empty. Callers build this text before
// `with_engine` runs, so its cost grows with the number of roots whatever the log level.
std::string ids_text(const std::vector<NodeId>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += node_id_to_string(ids[i]);
  }
  s += "]";
  return s;
}

// Runs `body` on the handle's engine inside an info-level entry named `op`, logging a returned
// error with the field `error`.
template <class Body>
auto with_engine(std::string_view target, std::string_view op, const std::string& fields,
                 const memory::Embedded& db, Body body)
    -> decltype(body(std::declval<storage::StorageEngine&>())) {
  spdlog::logger& log = log::logger(target);
  // Logged before the engine is requested, so a call whose handle cannot be obtained still leaves
  // its entry.
  log.info("{} {}", op, fields);
  // The inner lambda confines the early return of ZR_TRY: a failed engine handle comes back as
  // `result` and is logged like an error from `body`. Without it, that failure would leave the
  // function before the logging below.
  auto run = [&]() -> decltype(body(std::declval<storage::StorageEngine&>())) {
    // The local holds the handle until `body` has returned, so `body` must not let the engine
    // reference escape.
    auto engine = ZR_TRY(db.engine_handle());
    return body(*engine);
  };
  auto result = run();
  if (!result) log.error("{}", log::with_field(op, "error", result.error().to_string()));
  return result;
}

}  // namespace

Result<std::vector<NodeId>> graph_bfs(const memory::Embedded& db, const std::vector<NodeId>& roots,
                                      u64 max_depth, TraversalDirection direction) {
  // Capturing by reference is sound here and in the functions below, because the callback runs
  // before `with_engine` returns and is not stored.
  return with_engine(kTraversalTarget, "graph_bfs",
                     fmt::format("roots={} max_depth={} direction={}", ids_text(roots), max_depth,
                                 direction_name(direction)),
                     db, [&](storage::StorageEngine& e) {
                       return GraphTraverser(e).bfs_traverse(roots, max_depth, direction);
                     });
}

Result<std::vector<NodeId>> graph_dfs(const memory::Embedded& db, const std::vector<NodeId>& roots,
                                      u64 max_depth, TraversalDirection direction) {
  return with_engine(kTraversalTarget, "graph_dfs",
                     fmt::format("roots={} max_depth={} direction={}", ids_text(roots), max_depth,
                                 direction_name(direction)),
                     db, [&](storage::StorageEngine& e) {
                       // Differs from `graph_bfs` just in the traverser method and the logged
                       // name; keep both in step when the logged fields change.
                       return GraphTraverser(e).dfs_traverse(roots, max_depth, direction);
                     });
}

Result<std::vector<NodeId>> graph_bfs_filtered(const memory::Embedded& db,
                                               const std::vector<NodeId>& roots, u64 max_depth,
                                               TraversalDirection direction,
                                               const std::vector<u32>& labels,
                                               std::optional<TimeRange> time_range) {
  // An absent range is logged as "None", a present one as a pair: bounds 5 and 9 give "(5, 9)".
  std::string range = "None";
  if (time_range) range = fmt::format("({}, {})", time_range->first, time_range->second);
  return with_engine(
      kTraversalTarget, "graph_bfs_filtered",
      fmt::format("roots={} max_depth={} direction={} labels=[{}] time_range={}", ids_text(roots),
                  max_depth, direction_name(direction), fmt::join(labels, ", "), range),
      db, [&](storage::StorageEngine& e) {
        // Labels and the optional range are handed on untouched; what an empty list or an absent
        // range means is decided by the traverser.
        return GraphTraverser(e).bfs_traverse_filtered(roots, max_depth, direction, labels,
                                                       time_range);
      });
}

Result<std::vector<NodeId>> graph_topological_sort(const memory::Embedded& db,
                                                   const std::vector<NodeId>& roots) {
  // There is no depth or direction argument here, so the roots are the only field to log.
  return with_engine(
      kTraversalTarget, "graph_topological_sort", fmt::format("roots={}", ids_text(roots)), db,
      [&](storage::StorageEngine& e) { return GraphTraverser(e).topological_sort(roots); });
}

Result<bool> graph_is_dag(const memory::Embedded& db, const std::vector<NodeId>& roots) {
  // A graph with a cycle is a successful result holding false. The helper tests the Result and not
  // the bool inside it, so that answer is not logged as an error.
  return with_engine(kTraversalTarget, "graph_is_dag", fmt::format("roots={}", ids_text(roots)), db,
                     [&](storage::StorageEngine& e) { return GraphTraverser(e).is_dag(roots); });
}

Result<PageRankScores> graph_page_rank(const memory::Embedded& db, const std::vector<NodeId>& roots,
                                       u64 max_iterations, double damping, double tolerance) {
  return with_engine(kAlgorithmTarget, "graph_page_rank",
                     fmt::format("roots={} max_iterations={} damping={} tolerance={}",
                                 ids_text(roots), max_iterations, damping, tolerance),
                     db, [&](storage::StorageEngine& e) {
                       // The temporary holds only a reference to the engine. The scores come back
                       // as a map that owns its data, so they stay valid after the engine handle
                       // is released.
                       return GraphDataScience(e).page_rank(roots, max_iterations, damping,
                                                            tolerance);
                     });
}

Result<DegreeMap> graph_degree_centrality(const memory::Embedded& db,
                                          const std::vector<NodeId>& roots) {
  // Same pattern as PageRank, with the roots as the only input.
  return with_engine(
      kAlgorithmTarget, "graph_degree_centrality", fmt::format("roots={}", ids_text(roots)), db,
      [&](storage::StorageEngine& e) { return GraphDataScience(e).degree_centrality(roots); });
}

}  // namespace zuruver::graph
