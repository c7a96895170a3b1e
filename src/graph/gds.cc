/*
 * Computes PageRank and degree counts from an edge cache of the nodes reachable from the roots.
 * The instance methods gather that cache through the traverser and pass it to the static methods,
 * which need no engine. PageRank first renumbers the nodes into dense arrays, then turns the edges
 * round so that each node can sum what flows into it. Degree counting works on the cache directly.
 */
#include "graph/gds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/traversal.h"

namespace zuruver::graph {

namespace {

// The reachable subgraph in compact form: node i's out-edges are targets[offsets[i] ..
// offsets[i + 1]) as node indexes. Nodes are numbered in ascending id order so that sums run
// in the same order on every run.
struct Subgraph {
  // Sorted and free of duplicates; a node's position here is its index in the other arrays.
  std::vector<NodeId> ids;
  std::vector<u64> offsets;
  std::vector<u32> targets;
};

Result<Subgraph> compact(const EdgeCache& cache) {
  Subgraph g;
  g.ids.reserve(cache.size());
  for (const auto& [id, edges] : cache) {
    g.ids.push_back(id);
    // Targets are collected too, so one without a cache entry still gets an index, with an empty
    // edge range.
    for (const Edge& e : edges) g.ids.push_back(e.target);
  }
  std::sort(g.ids.begin(), g.ids.end());
  g.ids.erase(std::unique(g.ids.begin(), g.ids.end()), g.ids.end());
  // Indexes are u32, and so is the loop counter below, which would wrap before reaching a larger
  // size.
  if (g.ids.size() > std::numeric_limits<u32>::max()) {
    return std::unexpected(Error::resource_limit("graph algorithms hold at most 2^32 - 1 nodes"));
  }
  std::unordered_map<NodeId, u32, storage::NodeIdHash> index;
  index.reserve(g.ids.size());
  for (u32 i = 0; i < g.ids.size(); ++i) index.emplace(g.ids[i], i);
  g.offsets.assign(g.ids.size() + 1, 0);
  // Each degree is stored one slot late so that the running sum yields start positions: degrees 2,
  // 0, 1 become offsets 0, 2, 2, 3.
  for (const auto& [id, edges] : cache) g.offsets[index[id] + 1] = edges.size();
  for (std::size_t i = 1; i < g.offsets.size(); ++i) g.offsets[i] += g.offsets[i - 1];
  g.targets.resize(g.offsets.back());
  for (const auto& [id, edges] : cache) {
    u64 at = g.offsets[index[id]];
    for (const Edge& e : edges) g.targets[at++] = index[e.target];
  }
  return g;
}

}  // namespace

GraphDataScience::GraphDataScience(storage::StorageEngine& engine) : engine_(engine) {}

Result<PageRankScores> GraphDataScience::page_rank(const std::vector<NodeId>& roots,
                                                   u64 max_iterations, double damping,
                                                   double tolerance) {
  const EdgeCache cache = ZR_TRY(
      GraphTraverser(engine_).discover_edges(roots, kNoDepthLimit, TraversalDirection::Forward));
  return page_rank_on(cache, max_iterations, damping, tolerance);
}

Result<PageRankScores> GraphDataScience::page_rank_on(const EdgeCache& cache, u64 max_iterations,
                                                      double damping, double tolerance) {
  const Subgraph g = ZR_TRY(compact(cache));
  const std::size_t n = g.ids.size();
  PageRankScores out;
  if (n == 0) return out;
  const double nd = static_cast<double>(n);

  // In-links as a transposed adjacency: for node v, the sources of its in-edges.
  std::vector<u64> out_degree(n);
  // Built like the out-edge offsets: count the in-edges of v in slot v + 1, then sum.
  std::vector<u64> in_offsets(n + 1, 0);
  for (std::size_t u = 0; u < n; ++u) {
    out_degree[u] = g.offsets[u + 1] - g.offsets[u];
    for (u64 k = g.offsets[u]; k < g.offsets[u + 1]; ++k) ++in_offsets[g.targets[k] + 1];
  }
  for (std::size_t i = 1; i <= n; ++i) in_offsets[i] += in_offsets[i - 1];
  std::vector<u32> in_sources(in_offsets.back());
  {
    // Write cursors, one per target. They advance as sources are placed, while `in_offsets` must
    // keep the range starts for the loop below.
    std::vector<u64> fill(in_offsets.begin(), in_offsets.end() - 1);
    for (std::size_t u = 0; u < n; ++u) {
      for (u64 k = g.offsets[u]; k < g.offsets[u + 1]; ++k)
        in_sources[fill[g.targets[k]]++] = static_cast<u32>(u);
    }
  }

  std::vector<double> score(n, 1.0 / nd);
  std::vector<double> next(n);
  std::vector<double> share(n);  // score(u) / out-degree(u), for nodes with out-edges
  for (u64 iteration = 0; iteration < max_iterations;) {
    double dangling = 0.0;
    for (std::size_t u = 0; u < n; ++u) {
      if (out_degree[u] == 0) {
        dangling += score[u];
      } else {
        // A source is listed once per parallel edge, so dividing by the full edge count hands out
        // its score exactly once.
        share[u] = score[u] / static_cast<double>(out_degree[u]);
      }
    }
    dangling /= nd;
    const double base = (1.0 - damping) / nd;
    double change = 0.0;
    for (std::size_t v = 0; v < n; ++v) {
      double sum = 0.0;
      for (u64 k = in_offsets[v]; k < in_offsets[v + 1]; ++k) sum += share[in_sources[k]];
      // For 1 -> 2 with damping 0.85, the first pass has base 0.075 and dangling 0.5 / 2 = 0.25.
      // Node 1 gets 0.075 + 0.85 * 0.25 = 0.2875, node 2 gets 0.075 + 0.85 * 0.75 = 0.7125.
      next[v] = base + damping * (dangling + sum);
      change += std::fabs(next[v] - score[v]);
    }
    // The old scores become scratch space; the next pass overwrites every element before reading
    // it.
    score.swap(next);
    ++iteration;
    if (change < tolerance) break;  // false for NaN: only the count stops it then
  }
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace(g.ids[i], score[i]);
  return out;
}

Result<DegreeMap> GraphDataScience::degree_centrality(const std::vector<NodeId>& roots) {
  const EdgeCache cache = ZR_TRY(
      GraphTraverser(engine_).discover_edges(roots, kNoDepthLimit, TraversalDirection::Forward));
  return degree_centrality_on(cache);
}

DegreeMap GraphDataScience::degree_centrality_on(const EdgeCache& cache) {
  DegreeMap out;
  out.reserve(cache.size());
  // Creates an entry even for a node without edges, so a lone root is reported as (0, 0).
  for (const auto& [id, edges] : cache) out[id].second = edges.size();
  for (const auto& [id, edges] : cache) {
    // May add a target that has no cache entry; its out-degree then stays 0.
    for (const Edge& e : edges) ++out[e.target].first;
  }
  return out;
}

}  // namespace zuruver::graph
