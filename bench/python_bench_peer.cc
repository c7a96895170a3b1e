// The C++ side of bench/python_bench.py: the same load, searches and batch searches the script
// makes through the Python module, made directly on Embedded and the search entry points, on the
// data set the script wrote, so the script can print the module's share as a ratio.
//   python_bench_peer <data_dir> <db_dir> <kelpo|memory> <chunk> <top_k> <rounds> [passes]
// <data_dir> holds "meta.txt" (n dim q), "vectors.f32" (n x dim, row-major), "keys.txt" and
// "payloads.txt" (one per line), "queries.f32" (q x dim) and "qtexts.txt" (one per line).
// Prints "name value" lines.
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelpo/kelpo_backend.h"
#include "memory/embedded.h"
#include "search/embedded_search.h"

namespace {

using namespace zuruver;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of the calling thread: on a shared machine it counts only the work of this thread,
// not the time it waited for a core. Single searches run wholly on the calling thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool read_floats(const std::string& path, std::size_t count, std::vector<float>& out) {
  std::ifstream f(path, std::ios::binary);
  out.assign(count, 0.0f);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(float)));
  return static_cast<std::size_t>(f.gcount()) == count * sizeof(float);
}

bool read_lines(const std::string& path, std::size_t count, std::vector<std::string>& out) {
  std::ifstream f(path);
  out.clear();
  for (std::string line; out.size() < count && std::getline(f, line);) out.push_back(line);
  return out.size() == count;
}

// The keys of the hits, comma-joined: the script compares them with its own first query's.
std::string hit_keys(const search::HitList& hits) {
  std::string s;
  for (const auto& h : hits) {
    if (!s.empty()) s += ',';
    s += h.record.key;
  }
  return s;
}

// The pool the module's batch searches run on: one worker per processor, made on first use,
// split down to single items.
tbb::task_arena& pool() {
  static tbb::task_arena arena;
  return arena;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s data_dir db_dir kelpo|memory chunk top_k rounds [passes]\n",
                 argv[0]);
    return 2;
  }
  const std::string data = argv[1];
  const std::string backend = argv[3];
  const std::size_t chunk = std::max<std::size_t>(1, std::strtoull(argv[4], nullptr, 10));
  const u64 top_k = std::strtoull(argv[5], nullptr, 10);
  const int rounds = std::max(1, std::atoi(argv[6]));
  const int passes = argc > 7 ? std::max(1, std::atoi(argv[7])) : 1;

  std::size_t n = 0, dim = 0, q = 0;
  {
    std::ifstream meta(data + "/meta.txt");
    if (!(meta >> n >> dim >> q) || n == 0 || dim == 0 || q == 0) {
      std::fprintf(stderr, "bad meta.txt\n");
      return 1;
    }
  }
  std::vector<float> vectors, queries;
  std::vector<std::string> keys, payloads, qtexts;
  if (!read_floats(data + "/vectors.f32", n * dim, vectors) ||
      !read_floats(data + "/queries.f32", q * dim, queries) ||
      !read_lines(data + "/keys.txt", n, keys) ||
      !read_lines(data + "/payloads.txt", n, payloads) ||
      !read_lines(data + "/qtexts.txt", q, qtexts)) {
    std::fprintf(stderr, "short data files in %s\n", data.c_str());
    return 1;
  }

  // Opened as the module opens a folder: settings from the environment, then path and backend.
  kelpo::register_kelpo_backend();
  Config config = Config::from_env();
  config.storage_path = argv[2];
  config.backend = backend == "memory" ? BackendKind::InMemory : BackendKind::Kelpo;
  auto opened = memory::Embedded::open_with_config(std::move(config));
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  memory::Embedded db = std::move(*opened);

  // Load: one put_batch per chunk, each record built from the arrays as the module builds it
  // from put_batch_raw's lists and matrix rows (namespace "default", no metadata).
  {
    const auto t0 = Clock::now();
    for (std::size_t base = 0; base < n; base += chunk) {
      const std::size_t end = std::min(n, base + chunk);
      std::vector<memory::MemoryInput> inputs;
      inputs.reserve(end - base);
      for (std::size_t i = base; i < end; ++i) {
        memory::MemoryInput in;
        in.ns = "default";
        in.key = keys[i];
        in.payload = payloads[i];
        const float* row = vectors.data() + i * dim;
        in.vector = std::vector<float>(row, row + dim);
        inputs.push_back(std::move(in));
      }
      auto put = db.put_batch(std::move(inputs));
      if (!put) {
        std::fprintf(stderr, "put_batch: %s\n", put.error().to_string().c_str());
        return 1;
      }
    }
    const double s = seconds_since(t0);
    std::printf("load_seconds %.3f\nload_rows_per_s %.1f\n", s, static_cast<double>(n) / s);
  }

  auto query = [&](std::size_t i) { return std::span<const float>(queries.data() + i * dim, dim); };

  // Single searches, each timed alone: hybrid (text + vector), then vector only. Each kind runs
  // `passes` times over all queries; the least disturbed pass counts (lowest of each figure).
  for (const bool hybrid : {true, false}) {
    const char* kind = hybrid ? "hybrid" : "vector";
    double p50 = 1e300, p99 = 1e300, cpu = 1e300;
    std::string first_keys;
    for (int pass = 0; pass < passes; ++pass) {
      std::vector<double> ms, cpu_us;
      for (std::size_t i = 0; i < q; ++i) {
        search::MemorySearchRequest r;
        r.ns = "default";
        r.top_k = top_k;
        auto v = query(i);
        r.query_vector.assign(v.begin(), v.end());
        if (hybrid) r.text_query = qtexts[i];
        const double c0 = thread_cpu_seconds();
        const auto t0 = Clock::now();
        auto hits = search::search_with_method(db, r, std::nullopt);
        ms.push_back(seconds_since(t0) * 1e3);
        cpu_us.push_back((thread_cpu_seconds() - c0) * 1e6);
        if (!hits) {
          std::fprintf(stderr, "search: %s\n", hits.error().to_string().c_str());
          return 1;
        }
        if (i == 0) first_keys = hit_keys(*hits);
      }
      std::sort(ms.begin(), ms.end());
      p50 = std::min(p50, ms[ms.size() / 2]);
      p99 = std::min(p99, ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
      cpu = std::min(cpu, median(std::move(cpu_us)));
    }
    std::printf("%s_p50_ms %.4f\n%s_p99_ms %.4f\n%s_cpu_us %.2f\n%s_keys0 %s\n", kind, p50, kind,
                p99, kind, cpu, kind, first_keys.c_str());
  }

  // Pure nearest-neighbour searches: a serial loop, then the same queries spread over the pool;
  // best of `rounds` each. The two must give the same lists.
  std::vector<index::ScoredIds> serial(q), batch(q);
  double serial_best = 1e300, batch_best = 1e300, serial_cpu_best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const double c0 = thread_cpu_seconds();
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < q; ++i) {
      auto r = search::search_vector(db, query(i), top_k);
      if (!r) return 1;
      serial[i] = std::move(*r);
    }
    serial_best = std::min(serial_best, seconds_since(t0));
    serial_cpu_best = std::min(serial_cpu_best, thread_cpu_seconds() - c0);
    std::atomic<bool> failed{false};
    t0 = Clock::now();
    pool().execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, q, 1),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                            auto r = search::search_vector(db, query(i), top_k);
                            if (!r) {
                              failed = true;
                              return;
                            }
                            batch[i] = std::move(*r);
                          }
                        });
    });
    batch_best = std::min(batch_best, seconds_since(t0));
    if (failed) return 1;
  }
  std::printf("serial_cpu_us %.3f\n", serial_cpu_best * 1e6 / static_cast<double>(q));
  std::printf("serial_qps %.1f\nbatch_qps %.1f\nbatch_equals_serial %d\npool_threads %d\n",
              static_cast<double>(q) / serial_best, static_cast<double>(q) / batch_best,
              batch == serial ? 1 : 0, pool().max_concurrency());
  (void)db.close();
  return 0;
}
