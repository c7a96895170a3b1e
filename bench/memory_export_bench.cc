// Export and import throughput through Embedded: N records (128-d vectors, two metadata fields)
// bulk-imported from a byte stream into a fresh database, exported from it to JSON Lines, and
// the file imported into another fresh database, on the in-memory backend. Reports records/s over
// wall-clock and process CPU time for each.
//
//   memory_export_bench [N] [benchmark flags]
//
// N defaults to ZURUVER_BENCH_NODES, else 10000 (1000000 for the large run). Databases and the
// export file live under TMPDIR and are removed when the run ends.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "memory/bulk_import.h"
#include "memory/export.h"
#include "memory_bench_util.h"

namespace {

using namespace zuruver;
using namespace zuruver::memory;
using namespace zuruver::memory::bench;

std::uint64_t g_records = 0;

std::string bulk_stream(const std::vector<MemoryInput>& inputs) {
  std::string s(kBulkMagic);
  s.push_back(static_cast<char>(kBulkFormatVersion));
  const std::uint64_t n = inputs.size();
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  s += "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const MemoryInput& in = inputs[i];
    if (i) s += ",";
    s += "{\"namespace\":";
    export_detail::append_json_string(s, in.ns);
    s += ",\"key\":";
    export_detail::append_json_string(s, in.key);
    s += ",\"payload\":";
    export_detail::append_json_string(s, in.payload);
    s += ",\"metadata\":{";
    bool first = true;
    for (const auto& [name, value] : in.metadata) {
      if (!first) s += ",";
      first = false;
      export_detail::append_json_string(s, name);
      s += ":";
      export_detail::append_value_json(s, value);
    }
    s += "},\"vector\":[";
    for (std::size_t j = 0; j < in.vector->size(); ++j) {
      if (j) s += ",";
      s += export_detail::f32_text((*in.vector)[j]);
    }
    s += "]}";
  }
  s += "]";
  return s;
}

// Wall and process CPU seconds of one step.
struct Timed {
  double wall = 0, cpu = 0;
  template <class F>
  void run(F&& f) {
    const double c0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    wall += seconds_since(t0);
    cpu += process_cpu_s() - c0;
  }
};

void BM_ExportImport(benchmark::State& state) {
  const std::uint64_t n = g_records;
  Timed exp, imp, bulk;
  for (auto _ : state) {
    // The export file sits beside the databases, outside each of them.
    TempDb files(/*audit=*/false);
    const std::string file = files.dir + "/all.jsonl";
    {
      // The bulk-imported database is the one exported: one insertion pass fewer per run.
      TempDb source(/*audit=*/false);
      {
        const std::string stream = bulk_stream(make_inputs(n, 5));
        bulk.run([&] {
          auto r = bulk_import_stream(*source.db, stream);
          if (!r || r->total_records != n) state.SkipWithError("bulk import failed");
        });
      }
      exp.run([&] {
        auto r = export_all(*source.db, file);
        if (!r || r->records_exported != n) state.SkipWithError("export failed");
      });
    }
    {
      TempDb target(/*audit=*/false);
      imp.run([&] {
        auto r = import_file(*target.db, file, false);
        if (!r || r->inserted != n) state.SkipWithError("import failed");
      });
    }
  }
  const double total = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["export_per_s"] = total / exp.wall;
  state.counters["export_per_cpu_s"] = total / exp.cpu;
  state.counters["import_per_s"] = total / imp.wall;
  state.counters["import_per_cpu_s"] = total / imp.cpu;
  state.counters["bulk_import_per_s"] = total / bulk.wall;
  state.counters["bulk_import_per_cpu_s"] = total / bulk.cpu;
  state.counters["records"] = static_cast<double>(n);
}

BENCHMARK(BM_ExportImport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A leading plain number is the record count; everything else goes to the benchmark library.
  g_records = 10'000;
  if (const char* s = std::getenv("ZURUVER_BENCH_NODES")) g_records = std::strtoull(s, nullptr, 10);
  if (argc > 1 && argv[1][0] != '-') {
    g_records = std::strtoull(argv[1], nullptr, 10);
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  if (g_records == 0) g_records = 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
