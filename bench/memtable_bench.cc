// Memtable throughput: inserts from 1 and 4 threads, point reads and short range reads,
// each beside a baseline of std::map under a reader-writer lock. Items per second are the
// figures to compare (ours / baseline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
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

// A memtable shaped like the unflushed tail of a 1M-key random fill (what seeks and scans of
// kelpo_compare merge in): 256k keys of 16 decimal digits, every fourth of 0..1M, inserted in
// random order, with 100-byte values.
constexpr int kBig = 256000;

std::string digits_of(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llu", static_cast<unsigned long long>(i));
  return buf;
}

std::shared_ptr<Memtable> big_memtable() {
  static auto m = [] {
    auto t = std::make_shared<Memtable>(0);
    std::vector<std::uint64_t> order(kBig);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    const std::string value(100, 'v');
    std::uint64_t seqno = 1;
    for (auto i : order) {
      const std::string k = digits_of(4 * i);
      t->insert(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()),
                std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()),
                seqno++, ledra::ValueType::Value);
    }
    return t;
  }();
  return m;
}

// Stands in for the table reads beside each seek of a store: they evict part of the cache.
struct CacheNoise {
  static constexpr std::size_t kBytes = 256u << 20;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kBytes, 1);
  std::mt19937_64 rng{7};
  void touch(int lines) {
    for (int i = 0; i < lines; ++i) buf[(rng() % (kBytes / 64)) * 64]++;
  }
};

// A seek through the entry source (as the store's range reads merge the memtable in), then
// state.range(0) steps; state.range(1) lines of other memory touched between seeks.
void BM_MemtableSeekBig(benchmark::State& state) {
  auto m = big_memtable();
  const int steps = static_cast<int>(state.range(0));
  const int noise_lines = static_cast<int>(state.range(1));
  CacheNoise noise;
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    auto [lo, hi] = ledra::to_internal_bounds(
        ledra::Bound::included(Slice(digits_of(rng() % (4 * kBig)))), ledra::Bound::unbounded());
    auto src = m->entries(lo, hi);
    for (int i = 0; i <= steps; ++i) {
      auto r = src->step();
      if (!r || !*r) break;
      benchmark::DoNotOptimize(src->entry().value.data());
    }
    if (noise_lines > 0) noise.touch(noise_lines);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemtableSeekBig)->Args({0, 0})->Args({3, 0})->Args({3, 200});

// Every entry of the big memtable, front to back, values read.
void BM_MemtableScanBig(benchmark::State& state) {
  auto m = big_memtable();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto src = m->entries({}, {});
    for (;;) {
      auto r = src->step();
      if (!r || !*r) break;
      sum += src->entry().value[0];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_MemtableScanBig)->Unit(benchmark::kMillisecond);

// A write batch applied in key order, as a large commit applies its items: 30,000 keys shaped
// like text postings (namespace, word, record key), sorted, all at one seqno, into a memtable
// that already holds 500,000 such entries of earlier batches. Items are entries inserted.
constexpr int kBatchPreload = 500000;
constexpr int kSortedBatch = 30000;

std::string posting_like(std::mt19937_64& rng) {
  char buf[48];
  const std::uint64_t word = rng() % 20000;
  std::snprintf(buf, sizeof buf, "ns%cw%05llu%crec-%010llu", 0, static_cast<unsigned long long>(word),
                0, static_cast<unsigned long long>(rng() % 10000000000ull));
  return std::string(buf, 2 + 1 + 6 + 1 + 14);
}

void BM_MemtableSortedBatch(benchmark::State& state) {
  std::mt19937_64 rng(11);
  auto t = std::make_shared<Memtable>(0);
  const std::string value(4, 'v');
  auto span_of = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::uint64_t seqno = 1;
  auto batch = [&] {
    std::vector<std::string> keys(kSortedBatch);
    for (auto& k : keys) k = posting_like(rng);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  for (int b = 0; b < kBatchPreload / kSortedBatch; ++b) {
    for (const auto& k : batch()) t->insert(span_of(k), span_of(value), seqno, ledra::ValueType::Value);
    ++seqno;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const auto keys = batch();
    state.ResumeTiming();
    for (const auto& k : keys) t->insert(span_of(k), span_of(value), seqno, ledra::ValueType::Value);
    ++seqno;
  }
  state.SetItemsProcessed(state.iterations() * kSortedBatch);
}
BENCHMARK(BM_MemtableSortedBatch)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
