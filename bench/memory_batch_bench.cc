// Batch-put throughput through Embedded: N records (128-d vectors, two metadata fields) written
// with put_batch in chunks of the default size, beside the same N written one put at a time, on
// the in-memory backend. N defaults to 100000; ZURUVER_BENCH_NODES overrides it (1000000 for
// the large run). Reports records/s over wall-clock and process CPU time.
#include <benchmark/benchmark.h>

#include "memory_bench_util.h"

namespace {

using namespace zuruver;
using namespace zuruver::memory;
using namespace zuruver::memory::bench;

void BM_PutBatchVsPut(benchmark::State& state) {
  const std::uint64_t n = record_count();
  const auto inputs = make_inputs(n, 7);
  double batch_s = 0, batch_cpu = 0, single_s = 0, single_cpu = 0;
  for (auto _ : state) {
    {
      TempDb t;
      auto copy = inputs;
      const double c0 = process_cpu_s();
      const auto t0 = std::chrono::steady_clock::now();
      if (!t.db->put_batch(std::move(copy))) state.SkipWithError("put_batch failed");
      batch_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      batch_cpu += process_cpu_s() - c0;
    }
    {
      TempDb t;
      const double c0 = process_cpu_s();
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& in : inputs) {
        if (!t.db->put(in)) state.SkipWithError("put failed");
      }
      single_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      single_cpu += process_cpu_s() - c0;
    }
  }
  const double total = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["put_batch_per_s"] = total / batch_s;
  state.counters["put_batch_per_cpu_s"] = total / batch_cpu;
  state.counters["put_per_s"] = total / single_s;
  state.counters["put_per_cpu_s"] = total / single_cpu;
  state.counters["batch_over_single"] = single_s / batch_s;
  state.counters["records"] = static_cast<double>(n);
}

BENCHMARK(BM_PutBatchVsPut)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
