// The C++ side of bench/binding_bench.py: the same calls the Python module makes, made directly
// on Embedded, so the script can show the binding's own cost as a ratio.
//   binding_peer <calls> <dim> <max_threads>
// Prints "name value" lines: ns per get of a missing key (one thread, process CPU
// time, best of five rounds), then
// for 1, 2, 4, ... threads the total puts, gets and counts (of a 1000-record namespace) per second.
// Each thread makes calls/200 puts, calls/10 gets and calls/2000 counts.
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "memory/embedded.h"

namespace {

using namespace zuruver;
using namespace zuruver::memory;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Process CPU time: steadier than wall time on a shared machine.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

MemoryInput make_input(int thread, std::uint64_t i, std::size_t dim) {
  MemoryInput in;
  in.ns = "bench";
  in.key = fmt::format("t{}-k{}", thread, i);
  in.payload = fmt::format("record {} of thread {}", i, thread);
  std::vector<float> v(dim);
  for (std::size_t d = 0; d < dim; ++d) v[d] = static_cast<float>((i * 31 + d * 7) % 101) / 101.0f;
  in.vector = std::move(v);
  return in;
}

// Runs fn(thread, i) for i < calls on each of `threads` threads; total calls per second.
template <class F>
double rate(int threads, std::uint64_t calls, F&& fn) {
  std::vector<std::thread> pool;
  const auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < calls; ++i) fn(t, i);
    });
  }
  for (auto& th : pool) th.join();
  return static_cast<double>(calls) * threads / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
  const int max_threads = argc > 3 ? std::atoi(argv[3]) : 8;
  std::string dir = (std::filesystem::temp_directory_path() / "zr_binding_peer_XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  Config c;
  c.backend = BackendKind::InMemory;
  c.storage_path = dir;
  auto db = Embedded::open_with_config(c);
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    return 1;
  }
  {
    // Best of five rounds, as the script measures the Python side.
    const std::uint64_t per = std::max<std::uint64_t>(1, calls / 5);
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
      const double t0 = cpu_seconds();
      for (std::uint64_t i = 0; i < per; ++i) {
        if (!db->get("bench", "missing")) return 1;
      }
      best = std::min(best, (cpu_seconds() - t0) * 1e9 / static_cast<double>(per));
    }
    std::printf("get_missing_ns %.1f\n", best);
  }
  {
    std::vector<MemoryInput> scan;
    for (std::uint64_t i = 0; i < 1000; ++i) {
      scan.push_back(make_input(0, i, dim));
      scan.back().ns = "scan";
    }
    if (!db->put_batch(std::move(scan))) return 1;
  }
  for (int threads = 1; threads <= max_threads; threads *= 2) {
    const double puts =
        rate(threads, std::max<std::uint64_t>(1, calls / 200), [&](int t, std::uint64_t i) {
          if (!db->put(make_input(threads * 100 + t, i, dim))) std::abort();
        });
    const double gets = rate(threads, calls / 10, [&](int t, std::uint64_t i) {
      const std::uint64_t k = i % std::max<std::uint64_t>(1, calls / 200);
      if (!db->get("bench", fmt::format("t{}-k{}", threads * 100 + t, k))) std::abort();
    });
    const double counts =
        rate(threads, std::max<std::uint64_t>(1, calls / 2000), [&](int, std::uint64_t) {
          auto n = db->count("scan", std::nullopt);
          if (!n || *n != 1000) std::abort();
        });
    std::printf("threads %d put_per_s %.0f get_per_s %.0f count_per_s %.1f\n", threads, puts, gets,
                counts);
  }
  (void)db->close();
  std::filesystem::remove_all(dir);
  return 0;
}
