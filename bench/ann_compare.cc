// Side-by-side: our graph index and hnswlib built on the same float32 data (clustered, or read
// from files), with the same M / ef_construction, searched with the same queries. Prints
// recall@10 against exact results, single-thread queries per second, build time and memory, and
// ours/peer ratios. hnswlib runs as two builds: with the SIMD flags the build machine offers
// ("avx2": -mavx2 -mfma, plus -mavx512f where present) and with -march=native ("native").
// Memory is reported twice: the growth of this process after a trim, and the anonymous resident
// memory of each structure built alone in a forked child (the fair figure; it costs one more
// build each). ANN_SMAPS=1 lists what each child's build added per mapping, ANN_MALLINFO=1 the
// allocator's view.
//
//   ann_compare                         # default: 100k x 128 and 20k x 768 (a few minutes)
//   ann_compare --sets 1000000x128      # the large manual run
//   options: --queries N --clusters C --spread S --metric cos|l2 --threads T --m M
//            --m0 M0 (layer-0 width; 2 x M by default) --efc E --ef 10,20,40 --links top|diverse|both --routes ivf,sq8 --churn 0.3
//            --peer avx2|native|both|none (none: ours alone, e.g. under a profiler)
//            --passes P (timed passes per side and ef, best of; 3) --fresh-mem 0|1 (0: skip the
//            fresh-process memory builds, for quick speed runs) --misses 1|2 (explain each true
//            neighbour our search misses at the last ef: tie, reachability, in-links; 2 also
//            lists the first few misses' in-links, out-links and nearest rows)
//            --work 1 (both graphs searched by one plain routine here: recall and distance
//            evaluations per query at each ef, so that graph quality shows apart from speed)
//   ann_compare --data base.fvecs [--query-data q.fvecs] [--limit N]
//            vectors from fvecs files (int32 dimension, then the floats, per vector), e.g. from
//            scripts/make-real-vectors; without --query-data the last --queries rows of the base
//            file are held out as queries. --limit keeps the first N base rows.
//
// --routes also measures our IVF route (lists = sqrt(n) + 1, 10 probed) and 8-bit quantized
// route (exhaustive codes, 10x re-rank) beside FAISS IVF-Flat and SQ8 at the same settings
// (FAISS only when the build found it).
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "hnswlib_peer.h"
#ifdef ZURUVER_BENCH_FAISS
#include "faiss_peer.h"
#endif
#include "index/cp_index.h"
#include "index/kernels.h"

using namespace zuruver;
using namespace zuruver::index;

namespace {

struct Options {
  std::vector<std::pair<std::size_t, std::size_t>> sets{{100000, 128}, {20000, 768}};
  std::size_t queries = 1000;
  std::size_t clusters = 100;
  float spread = 1.0f;
  bool cosine = true;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::size_t m = 32;
  std::size_t m0 = 0;  // layer-0 width; 0: 2 x m
  std::size_t efc = 100;
  std::vector<std::size_t> efs{10, 20, 40, 80, 100, 160, 320};
  std::string links = "diverse";
  std::size_t k = 10;
  std::vector<std::string> routes;
  double churn = 0;  // fraction updated and (another) removed after the table; 0: none
  std::string peers = "both";
  std::string data, query_data;
  std::size_t limit = 0;
  int passes = 3;         // timed passes per side and ef (best of)
  bool fresh_mem = true;  // also build each side in a fresh child for its memory figure
  int misses = 0;         // explain each of our misses at the last ef (2: in full)
  bool work = false;      // distance evaluations per query, both graphs searched alike
};

// Reads an fvecs file: per vector an int32 dimension, then that many floats. All vectors must
// have the first one's dimension. Returns false (with a message) on a short or mixed file.
bool read_fvecs(const std::string& path, std::vector<float>& out, std::size_t& dim) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  out.clear();
  dim = 0;
  for (std::int32_t d; f.read(reinterpret_cast<char*>(&d), sizeof d);) {
    if (d <= 0 || (dim != 0 && static_cast<std::size_t>(d) != dim)) {
      std::fprintf(stderr, "%s: vector %zu has dimension %d\n", path.c_str(),
                   dim ? out.size() / dim : 0, d);
      return false;
    }
    dim = static_cast<std::size_t>(d);
    std::size_t at = out.size();
    out.resize(at + dim);
    if (!f.read(reinterpret_cast<char*>(&out[at]), static_cast<std::streamsize>(dim * 4))) {
      std::fprintf(stderr, "%s: truncated vector %zu\n", path.c_str(), at / dim);
      return false;
    }
  }
  if (dim == 0) std::fprintf(stderr, "%s: no vectors\n", path.c_str());
  return dim != 0;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Query timings use the calling thread's CPU time: on a machine shared with other work, wall
// time mostly measures the scheduler. Both sides are timed the same way.
double cpu_s() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The whole process's CPU time: builds run on several threads.
double process_cpu_s() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double rss_mb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, res = 0;
  f >> pages >> res;
  return static_cast<double>(res) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Anonymous resident memory (RssAnon): the process's own pages, without the program's and the
// libraries' code and files.
double anon_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0)
      return static_cast<double>(std::atol(line.c_str() + 8)) / 1024.0;
  return 0;
}

// Resident memory after handing back what a build freed: the structure itself, not the
// allocator's leftovers from building it (the same for every side).
double live_mb() {
  malloc_trim(0);
  return rss_mb();
}

// Gaussian clusters: centers ~ N(0, spread^2), points = center + N(0, 1).
std::vector<float> make_data(std::size_t n, std::size_t d, std::size_t clusters, float spread,
                             unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centers(clusters * d);
  for (auto& x : centers) x = g(rng) * spread;
  std::vector<float> out(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t c = rng() % clusters;
    for (std::size_t j = 0; j < d; ++j) out[i * d + j] = centers[c * d + j] + g(rng);
  }
  return out;
}

void normalize(std::vector<float>& v, std::size_t d) {
  for (std::size_t i = 0; i < v.size() / d; ++i) {
    float* r = &v[i * d];
    double s = 0;
    for (std::size_t j = 0; j < d; ++j) s += double(r[j]) * r[j];
    float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
    for (std::size_t j = 0; j < d; ++j) r[j] *= inv;
  }
}

// Resident kB per mapping (address range and name) of this process.
std::map<std::string, long> smaps_rss() {
  std::map<std::string, long> out;
  std::ifstream f("/proc/self/smaps");
  std::string line, head;
  while (std::getline(f, line)) {
    if (line.find('-') != std::string::npos && line.find(':') > 12) head = line;
    if (line.rfind("Rss:", 0) == 0) out[head] += std::atol(line.c_str() + 4);
  }
  return out;
}

// Memory one structure takes when built alone in a fresh process (a forked child that builds it
// and reports the growth of its resident set): neither side pays for pages the other side's build
// left behind, and nothing is trimmed away. `anon` counts the process's own (anonymous) pages,
// the structure's memory; `rss` adds the code and library pages the build touched for the first
// time (about 10 bytes/node of a 100k set for either side, more for the side with more code),
// which are shared with every other process and say nothing about bytes per node. -1 when the
// child fails.
struct FreshMem {
  double anon = -1, rss = -1;
};

template <class Build>
FreshMem fresh_mem(Build build) {
  FreshMem out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  pid_t pid = fork();
  if (pid < 0) return out;
  if (pid == 0) {
    close(fds[0]);
    std::map<std::string, long> before;
    if (getenv("ANN_SMAPS")) before = smaps_rss();
    const double rss0 = rss_mb(), anon0 = anon_mb();
    auto keep = build();
    FreshMem m{anon_mb() - anon0, rss_mb() - rss0};
    if (getenv("ANN_SMAPS")) {
      // What the build added, per mapping (adjacent mappings may merge, so a grown range can
      // show up as new and its old range as gone).
      auto after = smaps_rss();
      for (const auto& [range, kb] : after) {
        auto it = before.find(range);
        long grew = kb - (it == before.end() ? 0 : it->second);
        if (grew > 64) std::fprintf(stderr, "%8ld kB  %s\n", grew, range.c_str());
      }
      for (const auto& [range, kb] : before)
        if (kb > 64 && !after.count(range))
          std::fprintf(stderr, "%8ld kB  gone: %s\n", -kb, range.c_str());
    }
    if (getenv("ANN_MALLINFO")) {
      struct mallinfo2 mi = mallinfo2();
      std::fprintf(stderr,
                   "child: anonymous growth %.1f MB, all resident %.1f MB, malloc free %.1f MB, "
                   "arena %.1f MB, mmap %.1f MB\n",
                   m.anon, m.rss, mi.fordblks / 1048576.0, mi.arena / 1048576.0,
                   mi.hblkhd / 1048576.0);
    }
    (void)!write(fds[1], &m, sizeof m);
    (void)keep;
    _exit(0);
  }
  close(fds[1]);
  FreshMem m;
  if (read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m)) out = m;
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return out;
}

template <class F>
void parallel(int threads, std::size_t n, F f) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  for (auto& t : ts) t.join();
}

// Exact top-k rows per query (on unit rows for cosine).
std::vector<std::vector<std::uint64_t>> ground_truth(const std::vector<float>& base,
                                                     const std::vector<float>& qs, std::size_t d,
                                                     std::size_t k, bool cosine, int threads) {
  std::size_t n = base.size() / d, nq = qs.size() / d;
  std::vector<std::vector<std::uint64_t>> gt(nq);
  const auto& kt = kernels();
  parallel(threads, nq, [&](std::size_t qi) {
    std::vector<std::pair<float, std::uint64_t>> s(n);
    const float* q = &qs[qi * d];
    for (std::size_t i = 0; i < n; ++i) {
      float v = cosine ? -kt.dot(q, &base[i * d], d) : kt.l2sq(q, &base[i * d], d);
      s[i] = {v, i};
    }
    std::partial_sort(s.begin(), s.begin() + static_cast<long>(k), s.end());
    for (std::size_t j = 0; j < k; ++j) gt[qi].push_back(s[j].second);
  });
  return gt;
}

double recall(const std::vector<std::uint64_t>& got, const std::vector<std::uint64_t>& want) {
  std::size_t hit = 0;
  for (auto w : want) hit += std::count(got.begin(), got.end(), w) ? 1 : 0;
  return static_cast<double>(hit) / static_cast<double>(want.size());
}

struct Row {
  std::size_t ef;
  double recall_ours, qps_ours;
  CPIndex::SearchWork work{};  // of one pass
};

// Our IVF and quantized routes on a built index, beside FAISS at matched settings.
void run_routes(const Options& o, CPIndex& ours, std::size_t n, std::size_t d,
                const std::vector<float>& peer_base, const std::vector<float>& qs,
                const std::vector<float>& qs_unit,
                const std::vector<std::vector<std::uint64_t>>& gt) {
  const std::size_t nlist = static_cast<std::size_t>(std::sqrt(static_cast<double>(n))) + 1;
  const FilterBitset pass = vec::all_bitset();
  std::printf("\n%-6s | %8s %9s %8s %8s | %8s %9s %8s %8s | %9s %9s\n", "route", "rec_us", "qps_us",
              "build_s", "mem_MB", "rec_fs", "qps_fs", "build_s", "mem_MB", "qps ratio",
              "mem ratio");
  for (const std::string& route : o.routes) {
    bool ivf = route == "ivf";
    if (!ivf && route != "sq8") {
      std::printf("unknown route %s\n", route.c_str());
      continue;
    }
    auto one = [&](std::size_t qi) {
      std::span<const float> q(&qs[qi * d], d);
      return ivf ? ours.search_ivf(q, pass, o.k) : ours.search_scann(q, pass, o.k);
    };
    malloc_trim(0);
    double rss0 = rss_mb();
    double t = now_s();
    (void)one(0);  // builds the structure
    double build = now_s() - t;
    double mem = live_mb() - rss0;
    std::vector<std::uint64_t> out;
    double best = 1e30, rec = 0;
    std::size_t nq = ivf ? o.queries : std::min<std::size_t>(o.queries, 200);
    for (int pass_no = 0; pass_no < 2; ++pass_no) {
      t = now_s();
      rec = 0;
      for (std::size_t qi = 0; qi < nq; ++qi) {
        auto res = one(qi);
        out.clear();
        for (auto& [id, s] : res) out.push_back(static_cast<std::uint64_t>(id));
        rec += recall(out, gt[qi]);
      }
      best = std::min(best, now_s() - t);
    }
    double rec_us = rec / static_cast<double>(nq), qps_us = static_cast<double>(nq) / best;
    double rec_fs = 0, qps_fs = 0, build_fs = 0, mem_fs = 0;
#ifdef ZURUVER_BENCH_FAISS
    {
      malloc_trim(0);
      rss0 = rss_mb();
      auto peer = ivf ? bench::make_faiss_ivf_flat(d, nlist, 10, o.cosine)
                      : bench::make_faiss_sq8(d, o.cosine);
      t = now_s();
      peer->build(peer_base.data(), n, o.threads);
      build_fs = now_s() - t;
      mem_fs = live_mb() - rss0;
      const std::vector<float>& pq = o.cosine ? qs_unit : qs;
      double bf = 1e30, r = 0;
      for (int pass_no = 0; pass_no < 2; ++pass_no) {
        t = now_s();
        r = 0;
        for (std::size_t qi = 0; qi < nq; ++qi) {
          peer->search(&pq[qi * d], o.k, out);
          r += recall(out, gt[qi]);
        }
        bf = std::min(bf, now_s() - t);
      }
      rec_fs = r / static_cast<double>(nq);
      qps_fs = static_cast<double>(nq) / bf;
    }
#else
    (void)qs_unit;
#endif
    std::printf("%-6s | %8.4f %9.0f %8.2f %8.0f | %8.4f %9.0f %8.2f %8.0f | %9.2f %9.2f\n",
                route.c_str(), rec_us, qps_us, build, mem, rec_fs, qps_fs, build_fs, mem_fs,
                qps_fs > 0 ? qps_us / qps_fs : 0.0, mem_fs > 0 ? mem / mem_fs : 0.0);
    std::fflush(stdout);
  }
}

// Nodes reachable from the entry point over every layer's lists, as a fraction of live nodes.
double reachable_fraction(const CPIndex& ix) {
  auto entry = ix.entry_point();
  if (!entry) return ix.node_count() == 0 ? 1.0 : 0.0;
  std::unordered_set<NodeId, U128Hash> seen{*entry};
  std::vector<NodeId> stack{*entry};
  while (!stack.empty()) {
    NodeId u = stack.back();
    stack.pop_back();
    for (std::uint64_t l = 0, layers = ix.node_layers(u); l < layers; ++l)
      for (NodeId m : ix.layer_neighbors(u, l))
        if (ix.contains_node(m) && seen.insert(m).second) stack.push_back(m);
  }
  return static_cast<double>(seen.size()) / static_cast<double>(ix.node_count());
}

// Churn on our built index: a fraction of the nodes take new vectors, another fraction is
// removed; then reachability and self-recall@k (a live node searched by its own vector).
void run_churn(const Options& o, CPIndex& ix, std::size_t n, std::size_t d,
               const std::vector<float>& base, const std::vector<float>& fresh) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  const std::size_t k = static_cast<std::size_t>(o.churn * static_cast<double>(n));
  std::vector<const float*> now(n);
  for (std::size_t i = 0; i < n; ++i) now[i] = &base[i * d];
  std::vector<bool> gone(n, false);
  const FilterBitset pass = vec::all_bitset();
  double t = now_s();
  for (std::size_t j = 0; j < k; ++j) {
    std::size_t i = order[j];
    now[i] = &fresh[i * d];
    (void)ix.add(i, pass, vec::make_full({now[i], now[i] + d}), 0);
  }
  double t_update = now_s() - t;
  t = now_s();
  for (std::size_t j = k; j < std::min(n, 2 * k); ++j) {
    std::size_t i = order[j];
    gone[i] = ix.remove_node(i);
    if (ix.entry_point() == NodeId{i}) {
      auto e = ix.find_new_entry_point();
      ix.set_entry_point(e ? *e : kNoEntryPoint);
    }
  }
  double t_remove = now_s() - t;
  double reach = reachable_fraction(ix);
  ix.set_ef_search(100);
  const std::uint64_t all_mask[1] = {~std::uint64_t{0}};
  std::size_t tried = 0, found = 0, tried_upd = 0, found_upd = 0;
  for (std::size_t j = 0; j < n && tried < 4000; j += 7) {
    std::size_t i = order[j];
    if (gone[i]) continue;
    auto res = ix.search_words({now[i], d}, all_mask, o.k, nullptr, ix.distance_metric());
    bool hit = false;
    for (auto& [id, sc] : res) hit |= id == NodeId{i};
    ++tried;
    found += hit;
    if (j < k) {
      ++tried_upd;
      found_upd += hit;
    }
  }
  std::printf(
      "churn: %.0f%% updated (%.1fs), %.0f%% removed (%.1fs): reachable %.4f, self-recall@%zu "
      "(ef 100) %.4f (updated nodes %.4f)\n",
      o.churn * 100, t_update, o.churn * 100, t_remove, reach, o.k,
      static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(tried, 1)),
      static_cast<double>(found_upd) / static_cast<double>(std::max<std::size_t>(tried_upd, 1)));
  std::fflush(stdout);
}

// Why a true neighbour was missed: a tie at the k-th place, a node no walk from the entry point
// reaches on layer 0, or one with few in-links. Run at the last ef of the table.
void explain_misses(const Options& o, const CPIndex& ix, const std::vector<float>& base,
                    const std::vector<float>& qs, std::size_t d,
                    const std::vector<std::vector<std::uint64_t>>& gt) {
  const std::size_t n = base.size() / d, nq = qs.size() / d;
  const auto& kt = kernels();
  auto exact = [&](const float* q, std::uint64_t i) {
    return o.cosine ? -kt.dot(q, &base[i * d], d) : kt.l2sq(q, &base[i * d], d);
  };
  // Layer-0 in-links of every node, and what a walk over layer 0 from the entry point reaches.
  std::vector<std::uint32_t> in0(n, 0);
  for (std::uint64_t u = 0; u < n; ++u)
    for (NodeId m : ix.layer_neighbors(u, 0))
      if (m < n) ++in0[static_cast<std::size_t>(m)];
  std::vector<bool> seen(n, false);
  std::size_t reach0 = 0;
  if (auto e = ix.entry_point(); e && *e < n) {
    std::vector<std::uint64_t> stack{static_cast<std::uint64_t>(*e)};
    seen[stack[0]] = true;
    while (!stack.empty()) {
      std::uint64_t u = stack.back();
      stack.pop_back();
      ++reach0;
      for (NodeId m : ix.layer_neighbors(u, 0))
        if (m < n && !seen[static_cast<std::size_t>(m)]) {
          seen[static_cast<std::size_t>(m)] = true;
          stack.push_back(static_cast<std::uint64_t>(m));
        }
    }
  }
  std::size_t zero_in = 0;
  for (std::size_t i = 0; i < n; ++i) zero_in += in0[i] == 0;
  std::printf("misses: layer 0 reaches %zu of %zu nodes; %zu nodes without a layer-0 in-link\n",
              reach0, n, zero_in);
  const std::uint64_t all_mask[1] = {~std::uint64_t{0}};
  std::size_t shown = 0, total = 0, ties = 0;
  for (std::size_t qi = 0; qi < nq; ++qi) {
    const float* q = &qs[qi * d];
    auto res = ix.search_words({q, d}, all_mask, o.k, nullptr, ix.distance_metric());
    std::vector<std::uint64_t> got;
    for (auto& [id, s] : res) got.push_back(static_cast<std::uint64_t>(id));
    const float kth = exact(q, gt[qi].back());
    for (std::uint64_t w : gt[qi]) {
      if (std::count(got.begin(), got.end(), w)) continue;
      ++total;
      // A miss on a tie: what we returned instead scores the same as the k-th true neighbour.
      bool tie = false;
      for (std::uint64_t g : got)
        if (!std::count(gt[qi].begin(), gt[qi].end(), g) && exact(q, g) == kth) tie = true;
      ties += tie;
      if (shown++ < 40)
        std::printf(
            "  query %zu misses %llu (exact %.6g, k-th %.6g, ours worst %.6g)%s: reachable %d, "
            "layer-0 in-links %u, out-links %zu, layers %llu\n",
            qi, static_cast<unsigned long long>(w), exact(q, w), kth,
            got.empty() ? 0.0 : exact(q, got.back()), tie ? " tie" : "", static_cast<int>(seen[w]),
            in0[w], ix.layer_neighbors(w, 0).size(),
            static_cast<unsigned long long>(ix.node_layers(w)));
      // With --misses 2, the first few in full: who links to the missed node, where it links
      // to, and its own nearest rows (a distance of 0 there is an exact duplicate).
      if (o.misses > 1 && shown <= 5) {
        const float* wv = &base[w * d];
        for (std::uint64_t u = 0; u < n; ++u)
          for (NodeId m : ix.layer_neighbors(u, 0))
            if (m == NodeId{w})
              std::printf("    held by %llu: to query %.6g, to it %.6g, list of %zu\n",
                          static_cast<unsigned long long>(u), exact(q, u), exact(wv, u),
                          ix.layer_neighbors(u, 0).size());
        for (NodeId m : ix.layer_neighbors(w, 0))
          std::printf("    links to %llu: to query %.6g, to it %.6g\n",
                      static_cast<unsigned long long>(m), exact(q, static_cast<std::uint64_t>(m)),
                      exact(wv, static_cast<std::uint64_t>(m)));
        std::vector<std::pair<float, std::uint64_t>> nn;
        for (std::uint64_t u = 0; u < n; ++u)
          if (u != w) nn.push_back({exact(wv, u), u});
        const std::size_t top = std::min<std::size_t>(8, nn.size());
        std::partial_sort(nn.begin(), nn.begin() + static_cast<long>(top), nn.end());
        for (std::size_t j = 0; j < top; ++j)
          std::printf("    its nearest %llu: to it %.6g, to query %.6g\n",
                      static_cast<unsigned long long>(nn[j].second), nn[j].first,
                      exact(q, nn[j].second));
      }
    }
  }
  std::printf("misses: %zu in all, %zu on ties\n", total, ties);
  std::fflush(stdout);
}

struct Peer {
  std::string name;
  std::unique_ptr<bench::PeerIndex> index;
  double build_s = 0, mem_mb = 0;
  FreshMem fresh;
};

struct PeerRow {
  double recall = 0, qps = 0;
  std::pair<std::uint64_t, std::uint64_t> work{};  // hops, list entries of one pass
};

// The peer's QPS interpolated (log-linear) on its recall curve at `recall`; 0 outside its range.
double peer_qps_at(const std::vector<PeerRow>& curve, double recall) {
  const PeerRow* lo = nullptr;
  const PeerRow* hi = nullptr;
  for (const PeerRow& p : curve) {
    if (p.recall <= recall && (!lo || p.recall > lo->recall)) lo = &p;
    if (p.recall >= recall && (!hi || p.recall < hi->recall)) hi = &p;
  }
  if (!lo || !hi) return 0;
  if (hi->recall == lo->recall) return hi->qps;
  double f = (recall - lo->recall) / (hi->recall - lo->recall);
  return std::exp(std::log(lo->qps) + f * (std::log(hi->qps) - std::log(lo->qps)));
}

// Our graph by row number, in the form the peer exports.
bench::GraphLists our_graph(const CPIndex& ix, std::size_t n) {
  bench::GraphLists g;
  g.entry = static_cast<std::uint64_t>(ix.entry_point().value_or(0));
  g.lists.resize(n);
  for (std::uint64_t u = 0; u < n; ++u) {
    auto& per = g.lists[u];
    per.resize(ix.node_layers(u));
    for (std::uint64_t l = 0; l < per.size(); ++l)
      for (NodeId m : ix.layer_neighbors(u, l)) per[l].push_back(static_cast<std::uint32_t>(m));
  }
  return g;
}

// Searches a graph the plain way (greedy descent, then a beam of width ef on layer 0) with exact
// distances, counting distance evaluations: the same routine over both graphs tells how much
// work each graph needs for a recall, apart from how fast each side's search loop runs.
struct Work {
  double recall = 0, evals = 0, hops = 0, degree0 = 0;
};
Work graph_work(const bench::GraphLists& g, const std::vector<float>& base,
                const std::vector<float>& qs, std::size_t d, bool cosine, std::size_t ef,
                std::size_t k, const std::vector<std::vector<std::uint64_t>>& gt) {
  const std::size_t n = g.lists.size(), nq = qs.size() / d;
  const auto& kt = kernels();
  Work w;
  if (n == 0) return w;
  std::size_t links = 0;
  for (const auto& per : g.lists) links += per.empty() ? 0 : per[0].size();
  w.degree0 = static_cast<double>(links) / static_cast<double>(n);
  std::vector<std::uint32_t> seen(n, 0);
  std::uint32_t stamp = 0;
  using P = std::pair<float, std::uint32_t>;  // (distance, row)
  for (std::size_t qi = 0; qi < nq; ++qi) {
    const float* q = &qs[qi * d];
    std::size_t evals = 0, hops = 0;
    auto dist = [&](std::uint32_t u) {
      ++evals;
      return cosine ? 1.0f - kt.dot(q, &base[u * d], d) : kt.l2sq(q, &base[u * d], d);
    };
    std::uint32_t cur = static_cast<std::uint32_t>(g.entry);
    float cd = dist(cur);
    for (std::size_t l = g.lists[cur].size(); l-- > 1;) {
      for (bool moved = true; moved;) {
        moved = false;
        ++hops;
        for (std::uint32_t m : g.lists[cur][l]) {
          float dm = dist(m);
          if (dm < cd) {
            cd = dm;
            cur = m;
            moved = true;
          }
        }
      }
    }
    ++stamp;
    std::priority_queue<P, std::vector<P>, std::greater<P>> cand;
    std::priority_queue<P> res;
    cand.push({cd, cur});
    res.push({cd, cur});
    seen[cur] = stamp;
    while (!cand.empty()) {
      auto [cdist, c] = cand.top();
      if (res.size() >= ef && cdist > res.top().first) break;
      cand.pop();
      ++hops;
      if (g.lists[c].empty()) continue;
      for (std::uint32_t m : g.lists[c][0]) {
        if (seen[m] == stamp) continue;
        seen[m] = stamp;
        float dm = dist(m);
        if (res.size() < ef || dm < res.top().first) {
          cand.push({dm, m});
          res.push({dm, m});
          if (res.size() > ef) res.pop();
        }
      }
    }
    std::vector<P> all;
    for (; !res.empty(); res.pop()) all.push_back(res.top());
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> got;
    for (std::size_t j = 0; j < all.size() && j < k; ++j) got.push_back(all[j].second);
    w.recall += recall(got, gt[qi]);
    w.evals += static_cast<double>(evals);
    w.hops += static_cast<double>(hops);
  }
  w.recall /= static_cast<double>(nq);
  w.evals /= static_cast<double>(nq);
  w.hops /= static_cast<double>(nq);
  return w;
}

void compare_work(const Options& o, const CPIndex& ours, const std::vector<Peer>& peers,
                  const std::vector<float>& base, const std::vector<float>& qs, std::size_t d,
                  const std::vector<std::vector<std::uint64_t>>& gt) {
  const std::size_t n = base.size() / d;
  std::vector<std::pair<std::string, bench::GraphLists>> graphs;
  graphs.emplace_back("ours", our_graph(ours, n));
  for (const Peer& p : peers) graphs.emplace_back("hnswlib-" + p.name, p.index->graph());
  std::vector<std::vector<Work>> curves(graphs.size());
  std::printf("graph work (one search routine over each graph; evals = distances per query):\n");
  std::printf("%6s", "ef");
  for (const auto& [name, g] : graphs)
    std::printf(" | %-14s %7s %7s", name.c_str(), "evals", "hops");
  std::printf("\n");
  for (std::size_t ef : o.efs) {
    std::printf("%6zu", ef);
    for (std::size_t gi = 0; gi < graphs.size(); ++gi) {
      Work w = graph_work(graphs[gi].second, base, qs, d, o.cosine, std::max(ef, o.k), o.k, gt);
      curves[gi].push_back(w);
      std::printf(" | recall %7.4f %7.0f %7.1f", w.recall, w.evals, w.hops);
    }
    std::printf("\n");
  }
  for (std::size_t gi = 0; gi < graphs.size(); ++gi)
    std::printf("  %s: mean layer-0 degree %.1f\n", graphs[gi].first.c_str(),
                curves[gi].empty() ? 0.0 : curves[gi][0].degree0);
  // Our evaluations against each peer's, interpolated (log-linear) at our recall.
  for (std::size_t gi = 1; gi < graphs.size(); ++gi) {
    std::printf("  evals ours/%s at equal recall:", graphs[gi].first.c_str());
    for (std::size_t wi = 0; wi < curves[0].size(); ++wi) {
      const Work& w = curves[0][wi];
      // As for the speed ratios: no ratio where our recall is saturated.
      bool saturated = w.recall >= 1.0;
      for (std::size_t j = 0; j < wi; ++j) saturated |= curves[0][j].recall >= w.recall;
      if (saturated) continue;
      const Work* lo = nullptr;
      const Work* hi = nullptr;
      for (const Work& p : curves[gi]) {
        if (p.recall <= w.recall && (!lo || p.recall > lo->recall)) lo = &p;
        if (p.recall >= w.recall && (!hi || p.recall < hi->recall)) hi = &p;
      }
      if (!lo || !hi) continue;
      double e = hi->evals;
      if (hi->recall != lo->recall) {
        double f = (w.recall - lo->recall) / (hi->recall - lo->recall);
        e = std::exp(std::log(lo->evals) + f * (std::log(hi->evals) - std::log(lo->evals)));
      }
      std::printf(" %.4f:%.2f", w.recall, w.evals / e);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// One comparison on given base rows and queries (row-major, `d` floats each). `churn_fresh`
// holds the new vectors of the churn run (one per base row).
void run_data(const Options& o, const std::vector<float>& base, const std::vector<float>& qs,
              std::size_t d, const std::vector<float>& churn_fresh) {
  const std::size_t n = base.size() / d, nq = qs.size() / d;
  std::vector<float> base_unit = base, qs_unit = qs;
  if (o.cosine) {
    normalize(base_unit, d);
    normalize(qs_unit, d);
  }
  double t = now_s();
  auto gt = ground_truth(o.cosine ? base_unit : base, o.cosine ? qs_unit : qs, d, o.k, o.cosine,
                         o.threads);
  std::printf("ground truth: %.1fs\n", now_s() - t);

  // Peers: each built once in a fresh child (memory) and once here (build time, searches).
  std::vector<Peer> peers;
  for (const char* name : {"avx2", "native"})
    if (o.peers == "both" || o.peers == name) peers.push_back({name, nullptr, 0, 0, {}});
  for (Peer& p : peers) {
    const bool native = p.name == "native";
    auto build_peer = [&] {
      auto ix = native ? bench::make_hnswlib_native(d, n, o.m, o.efc, o.cosine)
                       : bench::make_hnswlib(d, n, o.m, o.efc, o.cosine);
      ix->build(o.cosine ? base_unit.data() : base.data(), n, o.threads);
      return ix;
    };
    if (o.fresh_mem) p.fresh = fresh_mem(build_peer);
    malloc_trim(0);
    double rss0 = rss_mb();
    t = now_s();
    p.index = build_peer();
    p.build_s = now_s() - t;
    p.mem_mb = live_mb() - rss0;
  }

  std::vector<std::string> modes;
  if (o.links == "both") {
    modes = {"top", "diverse"};
  } else {
    modes = {o.links};
  }
  std::vector<std::uint64_t> out;
  const double per_node = 1048576.0 / static_cast<double>(n);
  for (const std::string& mode : modes) {
    HnswConfig c;
    c.m = o.m;
    c.m_max0 = o.m0 ? o.m0 : 2 * o.m;
    c.ef_construction = o.efc;
    c.distance_metric = o.cosine ? DistanceMetric::Cosine : DistanceMetric::Euclidean;
    c.flat_threshold = std::nullopt;
    c.diverse_links = mode == "diverse";
    FilterBitset pass = vec::all_bitset();
    auto build_ours = [&] {
      auto ix = CPIndex::init(c, IndexBackend::in_memory());
      parallel(o.threads, n, [&](std::size_t i) {
        std::vector<float> v(base.begin() + static_cast<long>(i * d),
                             base.begin() + static_cast<long>((i + 1) * d));
        (void)ix->add_with_level(i, pass, vec::make_full(std::move(v)), 0, ix->random_level());
      });
      return ix;
    };
    const FreshMem our_fresh = o.fresh_mem ? fresh_mem(build_ours) : FreshMem{};
    malloc_trim(0);
    double rss0 = rss_mb();
    t = now_s();
    const double cpu0 = process_cpu_s();
    auto ours = build_ours();
    double our_build = now_s() - t;
    const double our_cpu = process_cpu_s() - cpu0;
    double our_mem = live_mb() - rss0;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (const Peer& p : peers)
      if (our_fresh.anon >= 0 && p.fresh.anon >= 0)
        std::printf(
            "memory built alone in a fresh process (anonymous pages; all resident pages in "
            "brackets): ours %.1f MB (%.0f bytes/node) [%.0f], hnswlib-%s %.1f MB "
            "(%.0f bytes/node) [%.0f], ratio %.3f [%.3f]\n",
            our_fresh.anon, our_fresh.anon * per_node, our_fresh.rss * per_node, p.name.c_str(),
            p.fresh.anon, p.fresh.anon * per_node, p.fresh.rss * per_node,
            ratio(our_fresh.anon, p.fresh.anon), ratio(our_fresh.rss, p.fresh.rss));
    {
      // Layer-0 lists that outgrew their inline room (each holds a larger block as well).
      const SlotSpace& sp = ours->neighbor_index().space();
      std::size_t spilled = 0, outside = 0;
      for (std::uint32_t s = 0; s < sp.size(); ++s) {
        spilled += sp.spill(s) != nullptr;
        outside += sp.spilled(s);
      }
      std::printf("layer-0 lists: %zu with a larger block, %zu using it now; %.0f bytes/node\n",
                  spilled, outside, our_mem * per_node);
    }

    std::vector<Row> rows;
    std::vector<std::vector<PeerRow>> curves(peers.size());
    const std::uint64_t all_mask[1] = {~std::uint64_t{0}};
    const std::vector<float>& pq = o.cosine ? qs_unit : qs;
    for (std::size_t ef : o.efs) {
      Row r{ef, 0, 0, {}};
      std::vector<std::pair<std::uint64_t, std::uint64_t>> peer_work(peers.size());
      ours->set_ef_search(ef);
      for (Peer& p : peers) p.index->set_ef(std::max(ef, o.k));
      // Warm-up pass, then the timed pass.
      for (std::size_t qi = 0; qi < std::min<std::size_t>(50, nq); ++qi)
        (void)ours->search_words({&qs[qi * d], d}, all_mask, o.k, nullptr, c.distance_metric);
      // Best of --passes timed passes per side, interleaved, to damp noise from other work on
      // the machine.
      double best_ours = 1e30, rec_ours = 0;
      std::vector<double> best_peer(peers.size(), 1e30), rec_peer(peers.size(), 0);
      for (int pass = 0; pass < o.passes; ++pass) {
        const CPIndex::SearchWork w0 = CPIndex::thread_search_work();
        t = cpu_s();
        double rec = 0;
        for (std::size_t qi = 0; qi < nq; ++qi) {
          auto res =
              ours->search_words({&qs[qi * d], d}, all_mask, o.k, nullptr, c.distance_metric);
          out.clear();
          for (auto& [id, s] : res) out.push_back(static_cast<std::uint64_t>(id));
          rec += recall(out, gt[qi]);
        }
        best_ours = std::min(best_ours, cpu_s() - t);
        rec_ours = rec;
        const CPIndex::SearchWork w1 = CPIndex::thread_search_work();
        r.work = {w1.hops - w0.hops, w1.entries - w0.entries, w1.scored - w0.scored};
        for (std::size_t pi = 0; pi < peers.size(); ++pi) {
          const bench::PeerIndex& peer = *peers[pi].index;
          if (pass == 0)
            for (std::size_t qi = 0; qi < std::min<std::size_t>(50, nq); ++qi)
              peer.search(&pq[qi * d], o.k, out);
          const auto pw0 = peer.work();
          t = cpu_s();
          rec = 0;
          for (std::size_t qi = 0; qi < nq; ++qi) {
            peer.search(&pq[qi * d], o.k, out);
            rec += recall(out, gt[qi]);
          }
          best_peer[pi] = std::min(best_peer[pi], cpu_s() - t);
          const auto pw1 = peer.work();
          peer_work[pi] = {pw1.first - pw0.first, pw1.second - pw0.second};
          rec_peer[pi] = rec;
        }
      }
      const double qn = static_cast<double>(nq);
      r.recall_ours = rec_ours / qn;
      r.qps_ours = qn / best_ours;
      for (std::size_t pi = 0; pi < peers.size(); ++pi)
        curves[pi].push_back({rec_peer[pi] / qn, qn / best_peer[pi], peer_work[pi]});
      rows.push_back(r);
    }
    std::printf("\nlinks=%s  build: ours %.2fs (%.2f CPU s)", mode.c_str(), our_build, our_cpu);
    for (const Peer& p : peers)
      std::printf(", hnswlib-%s %.2fs (ratio %.2f)", p.name.c_str(), p.build_s,
                  our_build / p.build_s);
    std::printf("   memory: ours %.0f MB", our_mem);
    for (const Peer& p : peers)
      std::printf(", hnswlib-%s %.0f MB (ratio %.2f)", p.name.c_str(), p.mem_mb,
                  p.mem_mb > 0 ? our_mem / p.mem_mb : 0.0);
    std::printf("\n%6s | %10s %10s", "ef", "recall_us", "qps_us");
    for (const Peer& p : peers)
      std::printf(" | %10s %10s %9s", ("rec_" + p.name).c_str(), ("qps_" + p.name).c_str(),
                  "qps ratio");
    std::printf("\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      std::printf("%6zu | %10.4f %10.0f", r.ef, r.recall_ours, r.qps_ours);
      for (const auto& cv : curves)
        std::printf(" | %10.4f %10.0f %9.2f", cv[i].recall, cv[i].qps, r.qps_ours / cv[i].qps);
      std::printf("\n");
    }
    // Work per query: nodes expanded (hops) and neighbour-list entries walked, on every layer,
    // counted alike on both sides; ours also the similarities computed.
    std::printf("work per query (hops / list entries walked; ours also / scored):\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      const double qn = static_cast<double>(nq);
      std::printf("  ef %4zu: ours %6.1f / %7.1f / %6.1f", r.ef, r.work.hops / qn,
                  r.work.entries / qn, r.work.scored / qn);
      for (std::size_t pi = 0; pi < peers.size(); ++pi)
        std::printf(" | hnswlib-%s %6.1f / %7.1f", peers[pi].name.c_str(),
                    curves[pi][i].work.first / qn, curves[pi][i].work.second / qn);
      std::printf("\n");
    }
    // QPS at equal recall: for each of our rows, each peer's QPS interpolated at that recall.
    // A row that gains no recall over a lower ef, or sits at recall 1, says nothing about the
    // breadth either side needs (the ef grid overshoots): such rows get no ratio, on either side.
    auto comparable = [&](std::size_t i) {
      if (rows[i].recall_ours >= 1.0) return false;
      for (std::size_t j = 0; j < i; ++j)
        if (rows[j].recall_ours >= rows[i].recall_ours) return false;
      return true;
    };
    std::printf("at equal recall (peer QPS interpolated on its recall curve):\n");
    for (std::size_t ri = 0; ri < rows.size(); ++ri) {
      const Row& r = rows[ri];
      std::printf("  recall %.4f: ours %.0f qps", r.recall_ours, r.qps_ours);
      if (!comparable(ri)) {
        std::printf(" (saturated: no ratio)\n");
        continue;
      }
      for (std::size_t pi = 0; pi < peers.size(); ++pi) {
        double q = peer_qps_at(curves[pi], r.recall_ours);
        if (q > 0) {
          std::printf(", hnswlib-%s %.0f qps, ratio %.2f", peers[pi].name.c_str(), q,
                      r.qps_ours / q);
        } else {
          std::printf(", hnswlib-%s: outside its range", peers[pi].name.c_str());
        }
      }
      std::printf("\n");
    }
    // One line per peer for tables: the QPS ratio over our rows at recall >= 0.95, build-time
    // and fresh-process bytes-per-node ratios.
    for (std::size_t pi = 0; pi < peers.size(); ++pi) {
      double lo = 0, hi = 0;
      for (std::size_t ri = 0; ri < rows.size(); ++ri) {
        const Row& r = rows[ri];
        double q =
            r.recall_ours >= 0.95 && comparable(ri) ? peer_qps_at(curves[pi], r.recall_ours) : 0;
        if (q <= 0) continue;
        double x = r.qps_ours / q;
        lo = lo == 0 ? x : std::min(lo, x);
        hi = std::max(hi, x);
      }
      const Peer& p = peers[pi];
      std::printf(
          "summary links=%s vs hnswlib-%s: qps ratio at recall>=0.95 %.2f-%.2f, build ratio %.2f",
          mode.c_str(), p.name.c_str(), lo, hi, our_build / p.build_s);
      // No memory figure when the fresh-process builds were skipped or failed.
      if (our_fresh.anon >= 0 && p.fresh.anon >= 0) {
        std::printf(
            ", bytes/node %.0f vs %.0f (ratio %.3f; all resident pages %.0f vs %.0f, ratio %.3f)",
            our_fresh.anon * per_node, p.fresh.anon * per_node, ratio(our_fresh.anon, p.fresh.anon),
            our_fresh.rss * per_node, p.fresh.rss * per_node, ratio(our_fresh.rss, p.fresh.rss));
      }
      std::printf("\n");
    }
    std::fflush(stdout);
    if (o.work)
      compare_work(o, *ours, peers, o.cosine ? base_unit : base, o.cosine ? qs_unit : qs, d, gt);
    if (o.misses)
      explain_misses(o, *ours, o.cosine ? base_unit : base, o.cosine ? qs_unit : qs, d, gt);
    if (&mode == &modes.back() && !o.routes.empty())
      run_routes(o, *ours, n, d, o.cosine ? base_unit : base, qs, qs_unit, gt);
    if (&mode == &modes.back() && o.churn > 0) run_churn(o, *ours, n, d, base, churn_fresh);
  }
}

void run_set(const Options& o, std::size_t n, std::size_t d) {
  std::printf(
      "\n=== %zu x %zu, %s, M=%zu ef_construction=%zu, %zu clusters (spread %.2f), %zu "
      "queries, k=%zu, build threads=%d, kernels=%s ===\n",
      n, d, o.cosine ? "cosine" : "euclidean", o.m, o.efc, o.clusters, o.spread, o.queries, o.k,
      o.threads, kernels().name);
  std::vector<float> all = make_data(n + o.queries, d, o.clusters, o.spread, 42);
  std::vector<float> base(all.begin(), all.begin() + static_cast<long>(n * d));
  std::vector<float> qs(all.begin() + static_cast<long>(n * d), all.end());
  run_data(o, base, qs, d,
           o.churn > 0 ? make_data(n, d, o.clusters, o.spread, 7) : std::vector<float>{});
}

// Base and query vectors from files; without a query file the last rows are held out.
bool run_files(const Options& o) {
  std::vector<float> base, qs;
  std::size_t d = 0, dq = 0;
  if (!read_fvecs(o.data, base, d)) return false;
  if (!o.query_data.empty()) {
    if (!read_fvecs(o.query_data, qs, dq)) return false;
    if (dq != d) {
      std::fprintf(stderr, "query dimension %zu differs from the base's %zu\n", dq, d);
      return false;
    }
    if (qs.size() / d > o.queries) qs.resize(o.queries * d);
  } else {
    std::size_t rows = base.size() / d, held = std::min(o.queries, rows / 2);
    qs.assign(base.end() - static_cast<long>(held * d), base.end());
    base.resize((rows - held) * d);
  }
  if (o.limit && base.size() / d > o.limit) base.resize(o.limit * d);
  const std::size_t n = base.size() / d;
  std::printf(
      "\n=== %s: %zu x %zu, %zu queries (%s), %s, M=%zu ef_construction=%zu, k=%zu, build "
      "threads=%d, kernels=%s ===\n",
      o.data.c_str(), n, d, qs.size() / d, o.query_data.empty() ? "held out" : o.query_data.c_str(),
      o.cosine ? "cosine" : "euclidean", o.m, o.efc, o.k, o.threads, kernels().name);
  // Churn moves each updated row onto another row's vector: new positions from the same data.
  std::vector<float> fresh;
  if (o.churn > 0) {
    fresh.resize(base.size());
    for (std::size_t i = 0; i < n; ++i) std::copy_n(&base[((i + n / 2) % n) * d], d, &fresh[i * d]);
  }
  run_data(o, base, qs, d, fresh);
  return true;
}

std::vector<std::size_t> parse_list(const char* s) {
  std::vector<std::size_t> out;
  for (const char* p = s; *p;) {
    out.push_back(std::strtoull(p, const_cast<char**>(&p), 10));
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--sets") {
      o.sets.clear();
      std::string s = v;
      std::size_t pos = 0;
      while (pos < s.size()) {
        std::size_t comma = s.find(',', pos);
        std::string item =
            s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::size_t x = item.find('x');
        o.sets.emplace_back(std::stoull(item.substr(0, x)), std::stoull(item.substr(x + 1)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else if (a == "--queries") {
      o.queries = std::stoull(v);
    } else if (a == "--clusters") {
      o.clusters = std::stoull(v);
    } else if (a == "--spread") {
      o.spread = std::stof(v);
    } else if (a == "--metric") {
      o.cosine = std::string(v) != "l2";
    } else if (a == "--threads") {
      o.threads = std::stoi(v);
    } else if (a == "--m") {
      o.m = std::stoull(v);
    } else if (a == "--m0") {
      o.m0 = std::stoull(v);
    } else if (a == "--efc") {
      o.efc = std::stoull(v);
    } else if (a == "--ef") {
      o.efs = parse_list(v);
    } else if (a == "--links") {
      o.links = v;
    } else if (a == "--peer") {
      o.peers = v;
      if (o.peers != "avx2" && o.peers != "native" && o.peers != "both" && o.peers != "none") {
        std::fprintf(stderr, "--peer takes avx2, native, both or none\n");
        return 2;
      }
    } else if (a == "--data") {
      o.data = v;
    } else if (a == "--query-data") {
      o.query_data = v;
    } else if (a == "--limit") {
      o.limit = std::stoull(v);
    } else if (a == "--passes") {
      o.passes = std::max(1, std::atoi(v));
    } else if (a == "--fresh-mem") {
      o.fresh_mem = std::atoi(v) != 0;
    } else if (a == "--work") {
      o.work = std::atoi(v) != 0;
    } else if (a == "--misses") {
      o.misses = std::atoi(v);
    } else if (a == "--churn") {
      o.churn = std::atof(v);
    } else if (a == "--routes") {
      std::string r = v;
      for (std::size_t p = 0; p <= r.size();) {
        std::size_t c = r.find(',', p);
        if (c == std::string::npos) c = r.size();
        if (c > p) o.routes.push_back(r.substr(p, c - p));
        p = c + 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!o.data.empty()) return run_files(o) ? 0 : 1;
  if (!o.query_data.empty()) {
    std::fprintf(stderr, "--query-data needs --data\n");
    return 2;
  }
  for (auto [n, d] : o.sets) run_set(o, n, d);
  return 0;
}
