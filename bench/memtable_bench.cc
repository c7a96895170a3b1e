// Memtable throughput: inserts from 1 and 4 threads, point reads and short range reads,
// each beside a baseline of std::map under a reader-writer lock. Items per second are the
// figures to compare (ours / baseline).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ledra/memtable.h"

namespace {

using ledra::InternalKey;
using ledra::InternalValue;
using ledra::Memtable;
using ledra::Slice;

constexpr int kPreload = 200000;

std::string key_of(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "user%016llx",
                static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ull));
  return buf;
}

InternalValue item(std::uint64_t i, std::uint64_t seqno, const Slice& value) {
  return InternalValue{InternalKey{Slice(key_of(i)), seqno, ledra::ValueType::Value}, value};
}

// Locked ordered map of (key, inverted seqno) -> value: the baseline.
struct LockedMap {
  std::shared_mutex mu;
  std::map<std::pair<std::string, std::uint64_t>, Slice> map;
};

std::shared_ptr<Memtable> shared_memtable;
std::shared_ptr<LockedMap> shared_map;
std::atomic<std::uint64_t> seq{1};

void BM_MemtableInsert(benchmark::State& state) {
  if (state.thread_index() == 0) shared_memtable = std::make_shared<Memtable>(0);
  const Slice value(std::string(100, 'v'));
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    shared_memtable->insert(item(i++, seq.fetch_add(1, std::memory_order_relaxed), value));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["threads"] = state.threads();
}
BENCHMARK(BM_MemtableInsert)->Threads(1)->Threads(4)->UseRealTime();

void BM_LockedMapInsert(benchmark::State& state) {
  if (state.thread_index() == 0) shared_map = std::make_shared<LockedMap>();
  const Slice value(std::string(100, 'v'));
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    std::string k = key_of(i++);
    const std::uint64_t s = seq.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(shared_map->mu);
    shared_map->map.emplace(std::make_pair(std::move(k), ~s), value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedMapInsert)->Threads(1)->Threads(4)->UseRealTime();

std::shared_ptr<Memtable> preloaded_memtable() {
  static auto m = [] {
    auto t = std::make_shared<Memtable>(0);
    const Slice value(std::string(100, 'v'));
    for (int i = 0; i < kPreload; ++i) t->insert(item(i, i + 1, value));
    return t;
  }();
  return m;
}

std::shared_ptr<LockedMap> preloaded_map() {
  static auto m = [] {
    auto t = std::make_shared<LockedMap>();
    const Slice value(std::string(100, 'v'));
    for (int i = 0; i < kPreload; ++i)
      t->map.emplace(std::make_pair(key_of(i), ~std::uint64_t(i + 1)), value);
    return t;
  }();
  return m;
}

void BM_MemtablePointRead(benchmark::State& state) {
  auto m = preloaded_memtable();
  std::mt19937_64 rng(state.thread_index());
  for (auto _ : state) {
    auto v = m->get(Slice(key_of(rng() % kPreload)), ~0ull >> 1);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemtablePointRead)->Threads(1)->Threads(4)->UseRealTime();

void BM_LockedMapPointRead(benchmark::State& state) {
  auto m = preloaded_map();
  std::mt19937_64 rng(state.thread_index());
  for (auto _ : state) {
    std::shared_lock lock(m->mu);
    auto it = m->map.lower_bound({key_of(rng() % kPreload), 0});
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedMapPointRead)->Threads(1)->Threads(4)->UseRealTime();

// 100 consecutive entries from a random start; items are entries read.
void BM_MemtableRangeRead(benchmark::State& state) {
  auto m = preloaded_memtable();
  std::mt19937_64 rng(state.thread_index());
  for (auto _ : state) {
    auto [lo, hi] = ledra::to_internal_bounds(
        ledra::Bound::included(Slice(key_of(rng() % kPreload))), ledra::Bound::unbounded());
    auto it = m->range(lo, hi);
    for (int i = 0; i < 100; ++i) {
      auto v = it->next();
      if (!v) break;
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_MemtableRangeRead)->Threads(1)->Threads(4)->UseRealTime();

void BM_LockedMapRangeRead(benchmark::State& state) {
  auto m = preloaded_map();
  std::mt19937_64 rng(state.thread_index());
  for (auto _ : state) {
    std::shared_lock lock(m->mu);
    auto it = m->map.lower_bound({key_of(rng() % kPreload), 0});
    for (int i = 0; i < 100 && it != m->map.end(); ++i, ++it) {
      Slice v = it->second;  // a reader copies out what it returns
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_LockedMapRangeRead)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
