// Batch-put throughput through Embedded: N records (128-d vectors, two metadata fields) written
// with put_batch in chunks of the default size, beside the same N written one put at a time, on
// the in-memory backend. N defaults to 100000; ZURUVER_BENCH_NODES overrides it (1000000 for
// the large run). Reports records/s over wall-clock and process CPU time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <random>

#include "memory/embedded.h"

namespace {

using namespace zuruver;
using namespace zuruver::memory;

std::uint64_t record_count() {
  if (const char* s = std::getenv("ZURUVER_BENCH_NODES")) return std::max(1, std::atoi(s));
  return 100'000;
}

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<MemoryInput> make_inputs(std::uint64_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  std::vector<MemoryInput> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    MemoryInput in;
    in.ns = "bench";
    in.key = fmt::format("key-{:08}", i);
    in.payload = fmt::format("memory record number {} about topic {}", i, i % 97);
    in.metadata["topic"] = Value::make_int(static_cast<i64>(i % 97));
    in.metadata["source"] = Value::make_string(i % 2 ? "chat" : "doc");
    std::vector<float> v(128);
    for (float& x : v) x = d(rng);
    in.vector = std::move(v);
    out.push_back(std::move(in));
  }
  return out;
}

struct TempDb {
  std::string dir;
  std::optional<Embedded> db;
  TempDb() {
    dir = (std::filesystem::temp_directory_path() / "zr_bbench_XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    Config c;
    c.backend = BackendKind::InMemory;
    c.storage_path = dir;
    c.audit_log_path = dir + "/audit.log";
    auto d = Embedded::open_with_config(c);
    if (!d) std::abort();
    db.emplace(*d);
  }
  ~TempDb() {
    db->close();
    std::filesystem::remove_all(dir);
  }
};

void BM_PutBatchVsPut(benchmark::State& state) {
  const std::uint64_t n = record_count();
  const auto inputs = make_inputs(n);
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
