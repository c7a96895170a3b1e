// One table of 1M entries (16-byte keys, 100-byte values, 4 KiB blocks, 10 Bloom bits per key):
// point reads that hit, point reads the Bloom filter turns away, and scans, with a cold block
// cache (capacity 0: every block read from the file) and a warm one (everything cached).
//
// When built against the system RocksDB, the same data goes into one SST (SstFileWriter, same
// block size and Bloom bits, no compression) read with SstFileReader, and a ratio line
// (ours / peer, time per item) follows each pair. SstFileReader has no point lookup, so its
// point reads are iterator seeks; seeks do not consult the Bloom filter.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ledra/table/table.h"

#ifdef ZURUVER_BENCH_ROCKSDB
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>
#endif

namespace {

constexpr int kEntries = 1'000'000;
constexpr std::uint32_t kBlockSize = 4096;
constexpr int kBloomBits = 10;

// Padding to 16 digits makes byte order agree with number order. Both writers take their keys in
// ascending order, so the loops over i depend on this.
std::string key_of(std::uint64_t i) { return fmt::format("{:016}", i); }
// Present keys are even; odd keys are absent.
std::string present(std::uint64_t i) { return key_of(2 * i); }
// An absent key falls between two present ones, such as 7 between 6 and 8, except the very last,
// which lies just past the end. Misses thus cannot in general be dismissed by the table's key
// range alone.
std::string absent(std::uint64_t i) { return key_of(2 * i + 1); }
std::string value_of(std::uint64_t i) {
  // The prefix takes 17 characters and the rest is filled with 'v' up to 100, so values differ
  // from each other but have the same length.
  std::string v = fmt::format("value-{:010}-", i);
  v.resize(100, 'v');
  return v;
}
// Only a view: the string must outlive the span, so it must not be used on a temporary that ends
// before the span is read.
std::span<const std::uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::filesystem::path folder() {
  // The static runs the lambda once, so each caller gets the same folder. The process id in the
  // name keeps two runs at the same time from writing over each other.
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / fmt::format("table-bench-{}", ::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Constructing the object writes the table file, and open then reads it back as often as needed.
// path is set before the constructor body runs, so the folder exists by the time the writer needs
// it.
struct Ours {
  std::filesystem::path path = folder() / "1";
  Ours() {
    auto w = ledra::table::Writer::create(path, 1, 0);
    w->use_data_block_size(kBlockSize)
        .use_bloom_policy(ledra::BloomConstructionPolicy::bits_per_key(kBloomBits));
    for (std::uint64_t i = 0; i < kEntries; ++i) {
      if (!w->write(ledra::InternalValue::new_value(ledra::Slice(present(i)),
                                                    ledra::Slice(value_of(i)), 1))) {
        std::abort();
      }
    }
    if (!std::move(*w).finish()) std::abort();
  }
  // Each call recovers the table with a cache of its own, so one benchmark never profits from
  // blocks that another one loaded.
  ledra::Table open(std::uint64_t cache_bytes) const {
    auto t =
        ledra::Table::recover(path, ledra::Checksum(), 0, 0,
                              ledra::Cache::with_capacity_bytes(cache_bytes), nullptr, true, true);
    if (!t) std::abort();
    return *t;
  }
};

const Ours& ours() {
  // Built on first use and kept until exit. main calls this before registering anything, so
  // writing the table is not part of a measured run.
  static const Ours o;
  return o;
}

// 1 GiB is well above the roughly 116 MB of keys and values, so a warm cache has room for the
// whole table.
constexpr std::uint64_t kWarmBytes = 1ull << 30;

void ours_point(benchmark::State& st, bool warm, bool hit) {
  const ledra::Table t = ours().open(warm ? kWarmBytes : 0);
  // peer_point uses the same seed and the same draw, so both sides look up the same sequence of
  // keys.
  std::mt19937_64 rng(1);
  if (warm) {
    // One full pass, outside the timed loop, brings the blocks into the cache before the first
    // lookup is measured.
    auto it = t.range(ledra::Bound::unbounded(), ledra::Bound::unbounded());
    while (it.next()) {
    }
  }
  for (auto _ : st) {
    const std::string k = hit ? present(rng() % kEntries) : absent(rng() % kEntries);
    // The hash is computed inside the loop, so its cost is part of the measured lookup. It must
    // come from the same key that is looked up.
    auto r = t.get(B(k), ~0ull, ledra::hash64(B(k)));
    if (!r || r->has_value() != hit) st.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}

// Unlike the point reads there is no pass ahead of the loop: in a warm run the first iteration
// reads the file and fills the cache for the later ones.
void ours_scan(benchmark::State& st, bool warm) {
  const ledra::Table t = ours().open(warm ? kWarmBytes : 0);
  for (auto _ : st) {
    std::size_t n = 0;
    auto it = t.range(ledra::Bound::unbounded(), ledra::Bound::unbounded());
    while (auto x = it.next()) n += x->has_value();
    if (n != kEntries) st.SkipWithError("wrong count");
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}

void ours_scanner(benchmark::State& st) {
  const ledra::Table t = ours().open(0);
  for (auto _ : st) {
    // Creating the scanner is part of each iteration, since one scanner makes a single pass. The
    // block count and compression come from the recovered table's metadata, which is why a Table
    // is opened first.
    auto s = ledra::table::Scanner::create(t.path(), t.metadata().data_block_count,
                                           t.metadata().data_block_compression, 0);
    std::size_t n = 0;
    while (auto x = s->next()) n += x->has_value();
    if (n != kEntries) st.SkipWithError("wrong count");
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}

#ifdef ZURUVER_BENCH_ROCKSDB
struct Peer {
  std::string path = (folder() / "peer.sst").string();
  rocksdb::Options options(std::size_t cache_bytes) const {
    rocksdb::Options o;
    rocksdb::BlockBasedTableOptions t;
    t.block_size = kBlockSize;
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(kBloomBits));
    // Leaving block_cache unset would not be enough for a cold run, because RocksDB then makes a
    // default cache of its own.
    if (cache_bytes == 0) {
      t.no_block_cache = true;
    } else {
      t.block_cache = rocksdb::NewLRUCache(cache_bytes);
    }
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    o.compression = rocksdb::kNoCompression;
    return o;
  }
  Peer() {
    rocksdb::SstFileWriter w(rocksdb::EnvOptions(), options(1 << 20));
    if (!w.Open(path).ok()) std::abort();
    // SstFileWriter accepts keys only in strictly ascending order, which present(i) provides for
    // rising i.
    for (std::uint64_t i = 0; i < kEntries; ++i) {
      if (!w.Put(present(i), value_of(i)).ok()) std::abort();
    }
    if (!w.Finish().ok()) std::abort();
  }
};

const Peer& peer() {
  static const Peer p;
  return p;
}

// Each reader gets newly made options, and with them its own block cache, so it starts with
// nothing cached by an earlier run.
struct PeerReader {
  rocksdb::Options options;
  std::unique_ptr<rocksdb::SstFileReader> reader;
  explicit PeerReader(std::size_t cache_bytes) : options(peer().options(cache_bytes)) {
    reader = std::make_unique<rocksdb::SstFileReader>(options);
    if (!reader->Open(peer().path).ok()) std::abort();
  }
};

void peer_point(benchmark::State& st, bool warm, bool hit) {
  PeerReader r(warm ? kWarmBytes : 0);
  // Declared after r so that it is destroyed first; the iterator must not outlive its reader.
  std::unique_ptr<rocksdb::Iterator> it(r.reader->NewIterator(rocksdb::ReadOptions()));
  if (warm) {
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
    }
  }
  std::mt19937_64 rng(1);
  for (auto _ : st) {
    const std::string k = hit ? present(rng() % kEntries) : absent(rng() % kEntries);
    it->Seek(k);
    // Seek stops at the first key that is not smaller than k, so landing somewhere is no proof of
    // a hit. A search for 7 stops at 8, and only the comparison tells the two cases apart.
    const bool found = it->Valid() && it->key() == rocksdb::Slice(k);
    if (found != hit) st.SkipWithError("wrong answer");
    if (found) benchmark::DoNotOptimize(it->value().data());
  }
  st.SetItemsProcessed(st.iterations());
}

void peer_scan(benchmark::State& st, bool warm) {
  PeerReader r(warm ? kWarmBytes : 0);
  for (auto _ : st) {
    std::unique_ptr<rocksdb::Iterator> it(r.reader->NewIterator(rocksdb::ReadOptions()));
    std::size_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // Touching the value keeps the compiler from dropping the read as unused work.
      benchmark::DoNotOptimize(it->value().data());
      ++n;
    }
    if (n != kEntries) st.SkipWithError("wrong count");
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}
#endif

// Prints "ours / peer" for every pair of runs named ours/<x> and peer/<x>.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the normal console output and also notes the real and CPU time of each run under its
  // name. A later run with the same name replaces the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    }
  }
  // The ratios are worked out here, after all the runs, so it does not matter that the peer's half
  // of a pair is measured later than ours.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios ours / peer, time per iteration (below 1: ours is faster), %u cores\n",
                std::thread::hardware_concurrency());
    std::printf("  %-28s %8s %8s\n", "", "real", "cpu");
    for (const auto& [name, t] : times_) {
      if (!name.starts_with("ours/")) continue;
      // Dropping the 5 characters of "ours/" turns ours/scan/cold into peer/scan/cold. A run
      // without a partner, such as ours/scanner_no_cache, gets no ratio line.
      auto p = times_.find("peer/" + name.substr(5));
      if (p == times_.end()) continue;
      std::printf("  %-28s %8.2f %8.2f\n", name.substr(5).c_str(), t.first / p->second.first,
                  t.second / p->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  using benchmark::RegisterBenchmark;
  ours();
  for (bool warm : {false, true}) {
    const std::string c = warm ? "warm" : "cold";
    RegisterBenchmark(("ours/point_hit/" + c).c_str(), ours_point, warm, true);
    RegisterBenchmark(("ours/point_miss/" + c).c_str(), ours_point, warm, false);
    // The adjusted times are in the unit set here, so both runs of a pair must have the same unit
    // or their ratio would be off by a power of ten. The peer's scan below is in milliseconds too.
    RegisterBenchmark(("ours/scan/" + c).c_str(), ours_scan, warm)->Unit(benchmark::kMillisecond);
  }
  RegisterBenchmark("ours/scanner_no_cache", ours_scanner)->Unit(benchmark::kMillisecond);
#ifdef ZURUVER_BENCH_ROCKSDB
  // Writes the peer's file now, for the same reason as the call to ours() above: otherwise the
  // first peer benchmark would build it.
  peer();
  for (bool warm : {false, true}) {
    const std::string c = warm ? "warm" : "cold";
    RegisterBenchmark(("peer/point_hit/" + c).c_str(), peer_point, warm, true);
    RegisterBenchmark(("peer/point_miss/" + c).c_str(), peer_point, warm, false);
    RegisterBenchmark(("peer/scan/" + c).c_str(), peer_scan, warm)->Unit(benchmark::kMillisecond);
  }
#endif
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The table files are needed until the last benchmark has finished, so the folder is removed
  // only here.
  std::filesystem::remove_all(folder());
  return 0;
}
