// Memory-record throughput through Embedded: put, get and list of N records with 128-d vectors
// and two metadata fields, on the in-memory backend (the engine's log, vector store and vector
// index are real). N defaults to 100000 (ZURUVER_BENCH_NODES overrides it). Listing reads
// pages of 100 (the binding's default). Besides wall-clock rates it reports rates over process CPU
// time, which stay comparable on a shared, loaded machine.
#include <benchmark/benchmark.h>

#include "memory_bench_util.h"

namespace {

using namespace zuruver;
using namespace zuruver::memory;
using namespace zuruver::memory::bench;

void BM_MemoryPutGetList(benchmark::State& state) {
  const std::uint64_t n = record_count();
  const auto inputs = make_inputs(n, 11);
  double put_s = 0, get_s = 0, list_s = 0;
  double put_cpu = 0, get_cpu = 0, list_cpu = 0;
  std::uint64_t listed = 0;
  for (auto _ : state) {
    TempDb t(/*audit=*/false);
    auto& db = t.db;

    const double c0 = process_cpu_s();
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& in : inputs) {
      if (!db->put(in)) state.SkipWithError("put failed");
    }
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = process_cpu_s();
    for (const auto& in : inputs) benchmark::DoNotOptimize(db->get(in.ns, in.key));
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = process_cpu_s();
    MemoryListOptions o;
    o.limit = 100;
    listed = 0;
    while (true) {
      auto page = db->list("bench", o);
      if (!page) {
        state.SkipWithError("list failed");
        break;
      }
      listed += page->records.size();
      if (!page->next_cursor) break;
      o.cursor = page->next_cursor;
    }
    auto t3 = std::chrono::steady_clock::now();
    const double c3 = process_cpu_s();
    put_cpu += c1 - c0;
    get_cpu += c2 - c1;
    list_cpu += c3 - c2;
    put_s += std::chrono::duration<double>(t1 - t0).count();
    get_s += std::chrono::duration<double>(t2 - t1).count();
    list_s += std::chrono::duration<double>(t3 - t2).count();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["put_per_s"] = static_cast<double>(n) * iters / put_s;
  state.counters["get_per_s"] = static_cast<double>(n) * iters / get_s;
  state.counters["list_records_per_s"] = static_cast<double>(listed) * iters / list_s;
  state.counters["put_per_cpu_s"] = static_cast<double>(n) * iters / put_cpu;
  state.counters["get_per_cpu_s"] = static_cast<double>(n) * iters / get_cpu;
  state.counters["list_records_per_cpu_s"] = static_cast<double>(listed) * iters / list_cpu;
  state.counters["records"] = static_cast<double>(n);
}

BENCHMARK(BM_MemoryPutGetList)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
