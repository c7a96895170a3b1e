// Side by side: our traversals and graph algorithms over nodes stored in the engine (cache
// warmed by a first run) against igraph on its in-memory graph, on the same two graphs:
//   chain:  100,000 nodes, i -> i + 1
//   fanout: 100,000 nodes, about 1,000,000 edges; i -> i + 1 plus 9 edges to random later nodes
//           (a DAG reachable from node 0)
// Prints milliseconds and ratios (ours / igraph). igraph's load time is reported apart.
//   graph_compare [nodes] [repeats]
#include <igraph/igraph.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "graph/gds.h"
#include "graph/traversal.h"
#include "storage/engine/engine.h"

using namespace zuruver;
using Clock = std::chrono::steady_clock;

namespace {

struct Graph {
  std::string name;
  std::size_t n = 0;
  std::vector<std::pair<std::size_t, std::size_t>> edges;  // in each source's stored order
};

// The bound i + 1 < n, rather than i < n - 1, keeps n = 0 from wrapping round; 0 or 1 nodes give
// no edges.
Graph chain(std::size_t n) {
  Graph g{"chain", n, {}};
  for (std::size_t i = 0; i + 1 < n; ++i) g.edges.emplace_back(i, i + 1);
  return g;
}

// The fixed seed gives the same graph on each run with the same standard library. Every edge goes
// from a lower to a higher number, so no cycle can form, and the i -> i + 1 edges keep all nodes
// reachable from 0. Targets may repeat: node n - 2 sends all 10 of its edges to n - 1. For 100,000
// nodes that makes 10 * 99,999 = 999,990 edges.
Graph fanout(std::size_t n) {
  Graph g{"fanout", n, {}};
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    g.edges.emplace_back(i, i + 1);
    std::uniform_int_distribution<std::size_t> pick(i + 1, n - 1);
    for (int k = 0; k < 9; ++k) g.edges.emplace_back(i, pick(rng));
  }
  return g;
}

// Keeps the fastest run, which is the one least disturbed by other work on the machine. It needs
// repeats of at least 1 to return a measured time.
double best_ms(int repeats, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// Unwraps a result or ends the program with the error. The reference points into r, so when r is a
// temporary it must be used or copied within the same statement, as the callers below do.
template <class R>
const auto& must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return *r;
}

// A ratio above 1 means ours is slower: 30 ms against 10 ms prints 3.00.
void row(const char* op, double ours, double peer) {
  std::printf("  %-28s ours %10.2f ms   igraph %10.2f ms   ratio %7.2f\n", op, ours, peer,
              ours / peer);
}

// Loads one graph into both systems, then times each operation on both and prints a row for it.
// The graph needs at least one node, since 0 is the root throughout.
void run(const Graph& g, int repeats) {
  std::printf("%s: %zu nodes, %zu edges\n", g.name.c_str(), g.n, g.edges.size());
  // ---- ours: nodes stored in an in-memory engine ----
  Config c;
  c.backend = BackendKind::InMemory;
  c.memory_limit = 8ull << 30;
  auto opened = storage::StorageEngine::open_with_config("", c);
  auto engine = must(opened, "open");
  std::vector<UnifiedNode> nodes;
  nodes.reserve(g.n);
  // Node ids are the positions 0 to n - 1, the same numbers igraph gives its vertices, so results
  // can be compared directly by id.
  for (std::size_t i = 0; i < g.n; ++i) nodes.emplace_back(NodeId(i));
  for (auto [u, v] : g.edges) nodes[u].add_edge(NodeId(v), 0);
  auto t0 = Clock::now();
  for (const auto& node : nodes) {
    auto s = engine->insert(node);
    if (!s) {
      std::fprintf(stderr, "insert failed: %s\n", s.error().to_string().c_str());
      std::exit(1);
    }
  }
  nodes.clear();
  std::printf("  stored in %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  graph::GraphTraverser tr(*engine);
  graph::GraphDataScience gds(*engine);
  const std::vector<NodeId> roots = {0};
  const auto fwd = graph::TraversalDirection::Forward;

  // ---- igraph: the same edges in its flat arrays ----
  igraph_vector_int_t ev;
  // igraph takes edges as a flat list of pairs: edge k fills slots 2k and 2k + 1, so chain edge 3
  // -> 4 goes into slots 6 and 7.
  igraph_vector_int_init(&ev, static_cast<igraph_integer_t>(2 * g.edges.size()));
  for (std::size_t k = 0; k < g.edges.size(); ++k) {
    VECTOR(ev)[2 * k] = static_cast<igraph_integer_t>(g.edges[k].first);
    VECTOR(ev)[2 * k + 1] = static_cast<igraph_integer_t>(g.edges[k].second);
  }
  igraph_t ig;
  t0 = Clock::now();
  igraph_create(&ig, &ev, static_cast<igraph_integer_t>(g.n), IGRAPH_DIRECTED);
  std::printf("  igraph load %.1f ms (apart from the figures below)\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  // igraph_create has made its own copy of the edges, so the list can go.
  igraph_vector_int_destroy(&ev);

  std::size_t ours_n = 0;
  // Warm the engine's node cache.
  ours_n = must(tr.bfs_traverse(roots, graph::kNoDepthLimit, fwd), "bfs").size();
  std::printf("  engine node cache: %zu entries after the warm-up run\n", engine->cache_entries());
  double ours =
      best_ms(repeats, [&] { must(tr.bfs_traverse(roots, graph::kNoDepthLimit, fwd), "bfs"); });
  // One result vector serves the BFS, DFS and topological sort calls; igraph resizes it as needed
  // and each call overwrites the last order.
  igraph_vector_int_t order;
  igraph_vector_int_init(&order, 0);
  double peer =
      best_ms(repeats, [&] { igraph_bfs_simple(&ig, 0, IGRAPH_OUT, &order, nullptr, nullptr); });
  row("bfs", ours, peer);
  // This check has to come before the DFS below, which reuses the same vector. Both sides should
  // visit the same number of nodes from root 0.
  if (ours_n != static_cast<std::size_t>(igraph_vector_int_size(&order)))
    std::printf("  !! bfs sizes differ: %zu vs %ld\n", ours_n,
                (long)igraph_vector_int_size(&order));

  ours = best_ms(repeats, [&] { must(tr.dfs_traverse(roots, graph::kNoDepthLimit, fwd), "dfs"); });
  peer = best_ms(repeats, [&] {
    // The false argument keeps igraph to the nodes reachable from vertex 0, in line with our
    // traversal from the single root.
    igraph_dfs(&ig, 0, IGRAPH_OUT, false, &order, nullptr, nullptr, nullptr, nullptr, nullptr,
               nullptr);
  });
  row("dfs", ours, peer);

  ours = best_ms(repeats, [&] { must(tr.topological_sort(roots), "topo"); });
  peer = best_ms(repeats, [&] { igraph_topological_sorting(&ig, &order, IGRAPH_OUT); });
  row("topological sort", ours, peer);

  ours = best_ms(repeats,
                 [&] { must(tr.discover_edges(roots, graph::kNoDepthLimit, fwd), "discover"); });
  std::printf("  %-28s ours %10.2f ms   (gathering the subgraph, part of everything below)\n",
              "discover_edges", ours);

  // PageRank: our power iteration at a fixed count over the gathered subgraph; igraph solves
  // to convergence (PRPACK).
  const auto sub = must(tr.discover_edges(roots, graph::kNoDepthLimit, fwd), "discover");
  constexpr int kIters = 50;
  const int pr_repeats = std::max(repeats, 5);  // cheap, and the difference below needs it
  // Timing 1 and then 51 iterations lets the set-up cost cancel out: with 5 ms for one and 55 ms
  // for many, (55 - 5) / 50 gives 1 ms per iteration.
  const double one = best_ms(
      pr_repeats, [&] { must(graph::GraphDataScience::page_rank_on(sub, 1, 0.85, 0.0), "pr"); });
  const double many = best_ms(pr_repeats, [&] {
    must(graph::GraphDataScience::page_rank_on(sub, kIters + 1, 0.85, 0.0), "pr");
  });
  igraph_vector_t pr;
  igraph_vector_init(&pr, 0);
  igraph_real_t value = 0;
  peer = best_ms(repeats, [&] {
    igraph_pagerank(&ig, IGRAPH_PAGERANK_ALGO_PRPACK, &pr, &value, igraph_vss_all(), true, 0.85,
                    nullptr, nullptr);
  });
  std::printf("  %-28s ours %10.3f ms per iteration (set-up and 1 iteration: %.2f ms)\n",
              "pagerank", (many - one) / kIters, one);
  // This untimed run keeps our scores for the comparison below. The timed runs start from the
  // roots, so they include gathering the subgraph.
  const auto converged = must(gds.page_rank(roots, 1000, 0.85, 1e-10), "pr");
  ours = best_ms(repeats, [&] { must(gds.page_rank(roots, 1000, 0.85, 1e-10), "pr"); });
  row("pagerank to 1e-10 (whole)", ours, peer);
  double max_diff = 0;
  // The vector pr still holds the scores of igraph's last timed run. Nodes without a score on our
  // side are skipped, so the maximum covers only nodes present in both.
  for (std::size_t i = 0; i < g.n; ++i) {
    auto it = converged.find(NodeId(i));
    if (it != converged.end()) max_diff = std::max(max_diff, std::abs(it->second - VECTOR(pr)[i]));
  }
  std::printf("  pagerank max |ours - igraph| = %.2e\n", max_diff);
  // Working memory: the edge cache estimate plus the compact arrays; igraph's graph arrays.
  const double ours_bytes =
      static_cast<double>(g.n) * (graph::kEdgeCacheEntryBytes + 16 + 8 * 3 + 8 + 8 + 16) +
      static_cast<double>(g.edges.size()) * (sizeof(Edge) + 4 + 4);
  // Counts four arrays of one entry per edge and two of n + 1, at 8 bytes each, plus 8 bytes per
  // node. With 100,000 nodes and 999,990 edges this is 34,399,696 bytes, about 32.8 MiB.
  const double peer_bytes =
      static_cast<double>(4 * g.edges.size() + 2 * (g.n + 1)) * 8 + static_cast<double>(g.n) * 8;
  std::printf("  %-28s ours ~%8.1f MiB  igraph ~%8.1f MiB   ratio %7.2f (modelled)\n",
              "pagerank memory", ours_bytes / (1 << 20), peer_bytes / (1 << 20),
              ours_bytes / peer_bytes);

  ours = best_ms(repeats, [&] { must(gds.degree_centrality(roots), "degree"); });
  // Same algorithm on the subgraph gathered earlier, to separate the counting itself from reading
  // nodes out of the engine.
  const double ours_mem =
      best_ms(repeats, [&] { graph::GraphDataScience::degree_centrality_on(sub); });
  igraph_vector_int_t deg;
  igraph_vector_int_init(&deg, 0);
  // In and out degrees take one igraph call each, so the peer time is the sum of both. The second
  // call overwrites the first result, as only the time is used.
  peer = best_ms(repeats, [&] {
    igraph_degree(&ig, &deg, igraph_vss_all(), IGRAPH_IN, true);
    igraph_degree(&ig, &deg, igraph_vss_all(), IGRAPH_OUT, true);
  });
  row("degree centrality", ours, peer);
  row("degree (gathered subgraph)", ours_mem, peer);

  igraph_vector_int_destroy(&deg);
  igraph_vector_destroy(&pr);
  igraph_vector_int_destroy(&order);
  igraph_destroy(&ig);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("graph_compare: %zu nodes, best of %d\n", n, repeats);
  // The chain and its engine are released before the fan-out graph is built, so the two are not
  // held in memory together.
  run(chain(n), repeats);
  run(fanout(n), repeats);
  return 0;
}
