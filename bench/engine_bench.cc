// Storage engine throughput: insert, get and delete of N nodes with 128-d vectors in a folder
// database, with the log synced on every append and with group commit (one sync per 64
// appends). N defaults to 100000 (ZURUVER_BENCH_NODES overrides it). The Kelpo backend is
// stood in for by an in-memory backend, so the figures measure the log, the vector store and
// the vector index. A second benchmark compares batch insert with single inserts and times a
// flush of the whole database.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "storage/backend_registry.h"
#include "storage/cache_warmer.h"
#include "storage/engine/engine.h"
#include "storage/in_memory_backend.h"

namespace {

using namespace zuruver;
using namespace zuruver::storage;

std::uint64_t node_count() {
  if (const char* s = std::getenv("ZURUVER_BENCH_NODES")) return std::max(1, std::atoi(s));
  return 100'000;
}

struct Db {
  std::filesystem::path dir;
  std::shared_ptr<StorageEngine> engine;
  explicit Db(bool group_commit) {
    static bool registered = [] {
      BackendRegistry::register_default_factory(
          BackendKind::Kelpo, [](const std::string&, const Config&) {
            return Result<std::shared_ptr<StorageBackend>>(std::make_shared<InMemoryBackend>());
          });
      return true;
    }();
    (void)registered;
    std::string tmpl = (std::filesystem::temp_directory_path() / "zr_bench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    Config c;
    c.backend = BackendKind::Kelpo;
    if (group_commit) c.flush_threshold = 64;
    auto e = StorageEngine::open_with_config(dir.string(), c);
    if (!e) std::abort();
    engine = *e;
  }
  ~Db() {
    engine.reset();
    std::filesystem::remove_all(dir);
  }
};

std::vector<UnifiedNode> make_nodes(std::uint64_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  std::vector<UnifiedNode> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    UnifiedNode node(i + 1);
    std::vector<float> v(128);
    for (float& x : v) x = d(rng);
    node.vector = VectorRepresentations::full(std::move(v));
    node.set_field("i", FieldValue::make_int(static_cast<i64>(i)));
    out.push_back(std::move(node));
  }
  return out;
}

void BM_EngineInsertGetDelete(benchmark::State& state) {
  const bool group = state.range(0) != 0;
  const std::uint64_t n = node_count();
  auto nodes = make_nodes(n);
  double ins_s = 0, get_s = 0, del_s = 0;
  for (auto _ : state) {
    Db db(group);
    auto t0 = std::chrono::steady_clock::now();
    for (auto& node : nodes)
      if (!db.engine->insert(node)) state.SkipWithError("insert failed");
    auto t1 = std::chrono::steady_clock::now();
    for (auto& node : nodes) benchmark::DoNotOptimize(db.engine->get(node.id));
    auto t2 = std::chrono::steady_clock::now();
    for (auto& node : nodes)
      if (!db.engine->remove(node.id, "bench")) state.SkipWithError("delete failed");
    auto t3 = std::chrono::steady_clock::now();
    ins_s += std::chrono::duration<double>(t1 - t0).count();
    get_s += std::chrono::duration<double>(t2 - t1).count();
    del_s += std::chrono::duration<double>(t3 - t2).count();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["insert_per_s"] = static_cast<double>(n) * iters / ins_s;
  state.counters["get_per_s"] = static_cast<double>(n) * iters / get_s;
  state.counters["delete_per_s"] = static_cast<double>(n) * iters / del_s;
  state.counters["nodes"] = static_cast<double>(n);
}

BENCHMARK(BM_EngineInsertGetDelete)
    ->ArgName("group_commit")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Batch insert (chunks of 999 nodes, added to the vector index as they arrive) against single
// inserts, then the time of one flush of the whole database.
void BM_EngineBatchInsertAndFlush(benchmark::State& state) {
  const std::uint64_t n = node_count();
  auto nodes = make_nodes(n);
  double batch_s = 0, single_s = 0, flush_s = 0;
  for (auto _ : state) {
    {
      Db db(true);
      auto t0 = std::chrono::steady_clock::now();
      for (auto& node : nodes)
        if (!db.engine->insert(node)) state.SkipWithError("insert failed");
      single_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    Db db(true);
    BatchInsertOptions o;
    o.skip_existing_check = true;
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < n; i += 999) {
      std::vector<UnifiedNode> chunk(nodes.begin() + i, nodes.begin() + std::min(n, i + 999));
      if (!db.engine->batch_insert_with_opts(chunk, o)) state.SkipWithError("batch failed");
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!db.engine->flush()) state.SkipWithError("flush failed");
    auto t2 = std::chrono::steady_clock::now();
    batch_s += std::chrono::duration<double>(t1 - t0).count();
    flush_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["batch_nodes_per_s"] = static_cast<double>(n) * iters / batch_s;
  state.counters["single_nodes_per_s"] = static_cast<double>(n) * iters / single_s;
  state.counters["batch_vs_single"] = single_s / batch_s;
  state.counters["flush_ms"] = flush_s * 1000 / iters;
  state.counters["nodes"] = static_cast<double>(n);
}

BENCHMARK(BM_EngineBatchInsertAndFlush)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Co-access learning from one page of ids, as a batched read of a page records it.
void BM_WarmerRecordPage(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  CacheWarmer w;
  std::vector<NodeId> ids(n);
  std::uint64_t base = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < n; ++i) ids[i] = base + i;
    base = (base + n) % (50 * n);  // revisits pages so counts grow as well as entries
    w.record_co_access(ids);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_WarmerRecordPage)->Arg(16)->Arg(1000);

}  // namespace
