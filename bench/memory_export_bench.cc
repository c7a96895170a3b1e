// Export and import throughput through Embedded: N records (128-d vectors, two metadata fields)
// written with put_batch (not timed), exported to JSON Lines, imported into a fresh database,
// and bulk-imported from the equivalent byte stream into another fresh database, on the
// in-memory backend. N defaults to 100000; ZURUVER_BENCH_NODES overrides it (1000000 for the
// large run). Reports records/s over wall-clock and process CPU time.
#include <benchmark/benchmark.h>

#include "memory/bulk_import.h"
#include "memory/export.h"
#include "memory_bench_util.h"

namespace {

using namespace zuruver;
using namespace zuruver::memory;
using namespace zuruver::memory::bench;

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

void BM_ExportImport(benchmark::State& state) {
  const std::uint64_t n = record_count();
  const auto inputs = make_inputs(n, 5);
  const std::string stream = bulk_stream(inputs);
  double export_s = 0, export_cpu = 0, import_s = 0, import_cpu = 0, bulk_s = 0, bulk_cpu = 0;
  for (auto _ : state) {
    TempDb source(/*audit=*/false);
    if (!source.db->put_batch(inputs)) state.SkipWithError("put_batch failed");
    const std::string file = source.dir + "/all.jsonl";
    {
      const double c0 = process_cpu_s();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = export_all(*source.db, file);
      if (!r || r->records_exported != n) state.SkipWithError("export failed");
      export_s += seconds_since(t0);
      export_cpu += process_cpu_s() - c0;
    }
    {
      TempDb target(/*audit=*/false);
      const double c0 = process_cpu_s();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = import_file(*target.db, file, false);
      if (!r || r->inserted != n) state.SkipWithError("import failed");
      import_s += seconds_since(t0);
      import_cpu += process_cpu_s() - c0;
    }
    {
      TempDb target(/*audit=*/false);
      const double c0 = process_cpu_s();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = bulk_import_stream(*target.db, stream);
      if (!r || r->total_records != n) state.SkipWithError("bulk import failed");
      bulk_s += seconds_since(t0);
      bulk_cpu += process_cpu_s() - c0;
    }
  }
  const double total = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["export_per_s"] = total / export_s;
  state.counters["export_per_cpu_s"] = total / export_cpu;
  state.counters["import_per_s"] = total / import_s;
  state.counters["import_per_cpu_s"] = total / import_cpu;
  state.counters["bulk_import_per_s"] = total / bulk_s;
  state.counters["bulk_import_per_cpu_s"] = total / bulk_cpu;
  state.counters["records"] = static_cast<double>(n);
}

BENCHMARK(BM_ExportImport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
