/*
 * Walks stored edges level by level, either listing ids directly or first gathering the edges into
 * a cache. The breadth-first calls share bfs_impl and differ only in the edge test they pass.
 * Depth-first and topological walks run discover_edges first, then work on the finished cache
 * without further reads, so a read error or the memory limit stops them before any order is built.
 * is_dag is a topological sort whose cycle error becomes false.
 */
#include "graph/traversal.h"

#include <fmt/format.h>

#include <algorithm>

#include "storage/engine/engine.h"

namespace zuruver::graph {

std::string_view direction_name(TraversalDirection d) {
  switch (d) {
    case TraversalDirection::Forward:
      return "Forward";
    case TraversalDirection::Reverse:
      return "Reverse";
    case TraversalDirection::Both:
      return "Both";
  }
  // Reached only by a value outside the enum, such as one cast from a number.
  return "Forward";
}

std::optional<TraversalDirection> parse_direction(std::string_view text) {
  if (text == "Forward") return TraversalDirection::Forward;
  if (text == "Reverse") return TraversalDirection::Reverse;
  if (text == "Both") return TraversalDirection::Both;
  return std::nullopt;
}

namespace {

// Ascending as unsigned 128-bit numbers, each id once.
void sort_unique(std::vector<NodeId>& ids) {
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

GraphTraverser::GraphTraverser(storage::StorageEngine& engine) : engine_(engine) {}

// `follow` decides which edges lead on. An id enters `result` when it is first marked visited, so
// it is listed at its smallest depth.
template <class Follow>
Result<std::vector<NodeId>> GraphTraverser::bfs_impl(const std::vector<NodeId>& roots,
                                                     u64 max_depth, Follow follow) {
  IdSet visited;
  std::vector<NodeId> result;
  std::vector<NodeId> frontier = roots;  // repeats allowed: the visited check drops them
  std::vector<NodeId> fetch;
  std::vector<NodeId> next;
  for (u64 depth = 0;; ++depth) {
    if (frontier.empty()) break;
    fetch.clear();
    for (NodeId id : frontier) {
      if (visited.insert(id).second) {
        result.push_back(id);
        fetch.push_back(id);
      }
    }
    // Tested after the level is listed and before it is read, so ids at max_depth appear but are
    // not expanded. With no depth limit the walk ends when no new id is left.
    if (depth == max_depth) break;
    auto nodes = ZR_TRY(engine_.get_many(fetch));
    next.clear();
    for (const UnifiedNode& node : nodes) {
      for (const Edge& e : node.edges) {
        // The visited check keeps known ids out of `next`; two nodes of one level may still push
        // the same target, which sort_unique merges.
        if (follow(e) && !visited.contains(e.target)) next.push_back(e.target);
      }
    }
    sort_unique(next);
    frontier.swap(next);
  }
  return result;
}

Result<std::vector<NodeId>> GraphTraverser::bfs_traverse(const std::vector<NodeId>& roots,
                                                         u64 max_depth,
                                                         TraversalDirection direction) {
  return bfs_impl(roots, max_depth,
                  [direction](const Edge& e) { return direction_matches(e, direction); });
}

Result<std::vector<NodeId>> GraphTraverser::bfs_traverse_filtered(
    const std::vector<NodeId>& roots, u64 max_depth, TraversalDirection direction,
    const std::vector<u32>& labels, std::optional<TimeRange> time_range) {
  return bfs_impl(roots, max_depth, [&](const Edge& e) {
    if (!labels.empty() && std::find(labels.begin(), labels.end(), e.label) == labels.end())
      return false;
    if (!direction_matches(e, direction)) return false;
    if (time_range && (e.created_ms < time_range->first || e.created_ms > time_range->second))
      return false;
    return true;
  });
}

Result<EdgeCache> GraphTraverser::discover_edges(const std::vector<NodeId>& roots, u64 max_depth,
                                                 TraversalDirection direction) {
  // The whole reachable subgraph is held at once; keep it inside the engine's memory limit.
  const u64 budget = engine_.memory_governor().budget;
  u64 held = 0;
  EdgeCache cache;
  std::vector<NodeId> frontier = roots;
  std::vector<NodeId> fetch;
  std::vector<NodeId> next;
  std::vector<NodeId> added;
  for (u64 depth = 0;; ++depth) {
    if (frontier.empty()) break;
    fetch.clear();
    for (NodeId id : frontier) {
      if (!cache.contains(id)) fetch.push_back(id);
    }
    // Ids at max_depth get no cache entry, so depth 0 returns an empty cache.
    if (depth == max_depth) break;
    auto nodes = ZR_TRY(engine_.get_many(fetch));
    added.clear();
    for (UnifiedNode& node : nodes) {
      auto [it, inserted] = cache.try_emplace(node.id);
      // Repeated roots can put an id into `fetch` twice; its edges are kept and counted once.
      if (!inserted) continue;
      std::vector<Edge>& kept = it->second;
      for (const Edge& e : node.edges) {
        if (direction_matches(e, direction)) kept.push_back(e);
      }
      // The estimate below counts edges by size, so spare capacity is given back first.
      kept.shrink_to_fit();
      added.push_back(node.id);
      // Each kept edge is charged its own size plus one NodeId, the room its target can take in
      // `next`.
      held += kEdgeCacheEntryBytes + kept.size() * (sizeof(Edge) + sizeof(NodeId));
      // Checked after each node, so the cache passes the budget by at most one node's edges;
      // reaching it exactly is allowed.
      if (held > budget) {
        return std::unexpected(Error::resource_limit(fmt::format(
            "edge discovery needs more than {} bytes after reading {} nodes, above the memory "
            "limit of {} bytes",
            held, cache.size(), budget)));
      }
    }
    next.clear();
    // Only nodes added on this level lead on. An unstored id never enters the cache and may be
    // asked for again, but each stored node is added once, so the loop ends.
    for (NodeId id : added) {
      for (const Edge& e : cache.find(id)->second) {
        if (!cache.contains(e.target)) next.push_back(e.target);
      }
    }
    sort_unique(next);
    frontier.swap(next);
  }
  return cache;
}

// Each frame points into `cache`, which must stay unchanged during the walk, and remembers the
// next edge to try. Sharing `visited` between calls makes a later root that was already reached
// add nothing.
void GraphTraverser::dfs_from_cache(NodeId id, IdSet& visited, std::vector<NodeId>& order,
                                    const EdgeCache& cache) {
  struct Frame {
    const std::vector<Edge>* edges;
    std::size_t next;
  };
  std::vector<Frame> stack;
  // Marks and appends `v`; returns its frame (an id without an entry has no edges to follow).
  auto enter = [&](NodeId v) {
    visited.insert(v);
    order.push_back(v);
    auto it = cache.find(v);
    if (it != cache.end() && !it->second.empty()) stack.push_back({&it->second, 0});
  };
  if (visited.contains(id)) return;
  enter(id);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.edges->size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the target is entered, so the walk resumes at the following edge
    // when it returns to this frame.
    const NodeId target = (*top.edges)[top.next++].target;
    if (!visited.contains(target)) enter(target);  // may reallocate: `top` is not used after
  }
}

Result<std::vector<NodeId>> GraphTraverser::dfs_traverse(const std::vector<NodeId>& roots,
                                                         u64 max_depth,
                                                         TraversalDirection direction) {
  // The depth limit acts here, by distance from the roots and not by the length of the depth-first
  // path. From 5 -> 9 -> 2 with depth 1, only 5 has an entry, so 9 is listed and not expanded.
  const EdgeCache cache = ZR_TRY(discover_edges(roots, max_depth, direction));
  IdSet visited;
  std::vector<NodeId> order;
  for (NodeId root : roots) dfs_from_cache(root, visited, order, cache);
  return order;
}

Status GraphTraverser::topo_from_cache(NodeId id, Marks& marks, std::vector<NodeId>& post_order,
                                       const EdgeCache& cache) {
  struct Frame {
    NodeId id;
    const std::vector<Edge>* edges;
    std::size_t next;
  };
  // Unlike in dfs_from_cache, an id without an entry still needs a frame, because ids join
  // `post_order` when their frame is popped.
  static const std::vector<Edge> kNone;
  std::vector<Frame> stack;
  // Returns false when `v` closes a cycle.
  auto enter = [&](NodeId v) {
    auto [mark, inserted] = marks.try_emplace(v, Mark::Visiting);
    // Done means reached again by another path, which is fine and pushes nothing; Visiting means
    // the id is still on the stack, so the edge closes a cycle.
    if (!inserted) return *mark == Mark::Done;
    auto c = cache.find(v);
    stack.push_back({v, c == cache.end() ? &kNone : &c->second, 0});
    return true;
  };
  if (!enter(id)) return std::unexpected(Error::cycle_detected());
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.edges->size()) {
      // `top` refers into the stack, so mark and output are written before the pop.
      marks[top.id] = Mark::Done;
      post_order.push_back(top.id);
      stack.pop_back();
      continue;
    }
    const NodeId target = (*top.edges)[top.next++].target;
    // Leaves Visiting marks and a partial `post_order` behind; both must be cleared before they
    // are used again.
    if (!enter(target)) return std::unexpected(Error::cycle_detected());
  }
  return {};
}

Result<std::vector<NodeId>> GraphTraverser::topological_sort(const std::vector<NodeId>& roots) {
  const EdgeCache cache = ZR_TRY(discover_edges(roots, kNoDepthLimit, TraversalDirection::Forward));
  Marks marks;
  std::vector<NodeId> post_order;
  // Shared marks list each id once across roots. For 70 -> 71, 70 -> 72 the post-order is 71, 72,
  // 70, reversed to 70, 72, 71. Reversing also puts later roots ahead of earlier ones, as needed
  // when a later root points at an id already finished.
  for (NodeId root : roots) ZR_TRY(topo_from_cache(root, marks, post_order, cache));
  std::reverse(post_order.begin(), post_order.end());
  return post_order;
}

Result<bool> GraphTraverser::is_dag(const std::vector<NodeId>& roots) {
  auto order = topological_sort(roots);
  if (order) return true;
  // A cycle is recognised by the words of the error text, so this line depends on the message of
  // Error::cycle_detected.
  if (order.error().to_string().find("Cycle detected") != std::string::npos) return false;
  return std::unexpected(std::move(order).error());
}

}  // namespace zuruver::graph
