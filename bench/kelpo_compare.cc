// Kelpo side by side with RocksDB and LevelDB on one machine in one run: sequential and
// random fills, batched and synced writes, random point reads (hits and misses, one, four and
// eight threads), seeks with ten steps, a full scan and a reopen. Keys are 16 decimal digits,
// values 100 bytes unless asked otherwise (small values give big index and filter blocks); every
// store writes its journal without a sync per write except in "fillsync". Each measured step is
// announced on stderr ("kelpo: readrandom x4") for attaching a profiler to it. The write rows
// also tell on stderr what they wrote: bytes handed to the kernel, and bytes sent to the disk
// (a peer whose unsynced log is deleted before its write-back sends less than it hands over).
//
//   kelpo_compare [entries=1000000] [folder=/tmp/kelpo_compare] [only=kelpo|rocksdb|leveldb|all]
//                 [value_bytes=100] [reopen_rounds=0]
//
// Prints operations per second per store and the ratios Kelpo/RocksDB and Kelpo/LevelDB, the
// same for CPU per operation (reads: the reading threads' CPU; writes: the process's, their
// flushes and compactions included), then each store's space and write amplification after
// fillrandom has settled.
// Every store runs with the same settings (printed first): 64 MiB memtable, 4 KiB data
// blocks, Bloom filters of 10 bits per key, a 32 MiB block cache, compaction of level 0 at 4
// tables, and no compression. With KELPO_COMPARE_LZ4_LEVELS set, Kelpo and RocksDB compress
// by level instead (see rocks_compression); LevelDB stays uncompressed.
// "kelpo_compare large ..." runs the large-value rows instead (see large_values), and
// "kelpo_compare scans ..." only the seek and scan rows, round after round (see scans_only).
// With reopen_rounds > 0 each store is filled at random once and then only reopened and read
// at random that many times, the stores taking turns (for profiling and steadier ratios):
// it prints the open time and the reopen+readrandom rate of each round, then the medians
// (with KELPO_COMPARE_REUSE an earlier run's filled folders are read and kept).
// KELPO_COMPARE_SETTLE_BEFORE=x4|x8|readmissing|seek|readseq lets the store settle (its
// background work done) right before that read row.
// KELPO_COMPARE_CACHE_MIB sets every store's block cache and KELPO_COMPARE_OPEN_FILES every
// store's bound on open table files (1000 unless set): smaller ones stand for a bigger data set
// (the filters and indexes of 5M keys meet a 32 MiB cache as those of 2M keys meet 12.8 MiB).
// KELPO_COMPARE_COLD_READS=1 drops the store's files from the page cache right before
// readrandom (see drop_cached_pages).
// Each read row also tells on stderr where its readers' time went besides their CPU (waiting
// for a CPU, asleep) and what they and the process read from the disk: a read row slowed by a
// cold page cache shows as sleeps and disk reads, a crowded machine as waits for a CPU.
// KELPO_COMPARE_ROWS=fillseq,fillbatch,fillsync runs only the rows named there (fillseq,
// fillrandom, overwrite, fillbatch, fillsync, and the read rows after fillrandom: readrandom,
// x4, x8, readmissing, seek, readseq; naming one of those runs fillrandom first), without the
// settled amplification and the reopen; "overwrite" writes every key of fillrandom once more,
// in the reverse of its order.
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelpo/batch.h"
#include "kelpo/database.h"
#include "ledra/block_pool.h"
#include "pakri/log.h"

namespace fs = std::filesystem;

namespace {

std::size_t g_value_bytes = 100;  // at least 16
// Kelpo opens without worker threads: no flush or compaction changes the tree it reads (see
// scans_only and KELPO_COMPARE_KEEP_SHAPE).
bool g_kelpo_without_workers = false;
// Kelpo closes without flushing its memtables: the next open replays them from the journal.
bool g_kelpo_keep_memtable = false;
constexpr std::size_t kBatch = 1000;
constexpr std::size_t kSyncWrites = 2000;
// Every store's block cache: 32 MiB, or KELPO_COMPARE_CACHE_MIB (a smaller cache stands for a
// bigger data set: the filters and indexes of 5M keys meet a 32 MiB cache as those of 2M keys
// meet 12.8 MiB).
const std::size_t kCacheBytes = [] {
  const char* e = std::getenv("KELPO_COMPARE_CACHE_MIB");
  return e != nullptr ? static_cast<std::size_t>(std::strtod(e, nullptr) * 1048576.0)
                      : std::size_t{32u << 20};
}();
// Every store's bound on the table files it keeps open: 1000 (the peers' own default is 1000
// and unbounded; Kelpo's 150), or KELPO_COMPARE_OPEN_FILES. Random reads over more tables than
// the bound reopen a file on most gets; 5M keys of 4 KiB make some 320 tables.
const int kOpenFiles = [] {
  const char* e = std::getenv("KELPO_COMPARE_OPEN_FILES");
  return e != nullptr ? std::max(1, std::atoi(e)) : 1000;
}();

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kelpo_compare: %s\n", what.c_str());
  std::exit(1);
}

// The per-level LZ4 setting instead of no compression. KELPO_COMPARE_NO_COMPRESSION, the
// switch of older runs, still means no compression.
bool lz4_levels() {
  return std::getenv("KELPO_COMPARE_LZ4_LEVELS") != nullptr &&
         std::getenv("KELPO_COMPARE_NO_COMPRESSION") == nullptr;
}

// Kelpo's options in this comparison: its defaults with the peers' filter of 10 bits per key
// on every level (its default gives level 0 a lower false-positive rate) and, unless
// lz4_levels(), no compression.
kelpo::CreateOptions kelpo_options() {
  kelpo::CreateOptions o;
  o.filter_policy = ledra::FilterPolicy::all(
      ledra::FilterPolicyEntry::bloom(ledra::BloomConstructionPolicy::bits_per_key(10.0f)));
  if (!lz4_levels())
    o.data_block_compression_policy = ledra::CompressionPolicy{ledra::CompressionType::None};
  return o;
}

std::string key_of(std::uint64_t i) {
  char buf[21];
  std::snprintf(buf, sizeof buf, "%016llu", static_cast<unsigned long long>(i));
  return std::string(buf, 16);
}

std::string value_of(std::uint64_t i) {
  std::string v(g_value_bytes, 'v');
  for (std::size_t j = 0; j < 16; ++j) v[j] = static_cast<char>('a' + (i >> (j * 4) & 15));
  return v;
}

// Seeks a peer's iterator to `k` and takes up to `n` more steps; returns the keys seen.
template <class Iterator>
std::size_t seek_steps(Iterator& it, const std::string& k, int n) {
  std::size_t seen = 0;
  for (it.Seek(k); it.Valid() && seen <= static_cast<std::size_t>(n); it.Next()) ++seen;
  return seen;
}

class Store {
 public:
  virtual ~Store() = default;
  virtual void put(const std::string& k, const std::string& v, bool sync) = 0;
  virtual void put_batch(const std::vector<std::pair<std::string, std::string>>& kvs) = 0;
  virtual bool get(const std::string& k, std::string* out) = 0;
  virtual std::size_t scan_all() = 0;
  // Positions at the first key at or after `k` and steps `n` times; returns the keys seen.
  virtual std::size_t seek_next(const std::string& k, int n) = 0;
  // Writes the memtable out as tables (space is measured on tables only).
  virtual void flush() = 0;
  // True while the store's own background work is still running.
  virtual bool busy() { return false; }
  // Tells on stderr what a read meets now: memtables, level-0 tables, tables per level.
  virtual void shape(const char*) {}
  // Tells on stderr where the settled folder's bytes are.
  virtual void describe(const fs::path& dir) {
    std::error_code ec;
    std::uint64_t n = 0;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (e.is_regular_file(ec) && e.path().extension() == ".ldb") ++files, n += e.file_size(ec);
      if (e.is_regular_file(ec) && e.path().extension() == ".sst") ++files, n += e.file_size(ec);
    }
    std::fprintf(stderr, "settled: %zu table files, %.1f MiB\n", files, n / 1048576.0);
  }
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class KelpoStore final : public Store {
 public:
  explicit KelpoStore(const fs::path& path, kelpo::CreateOptions options = kelpo_options()) {
    auto config = kelpo::Config::make_new(path);
    if (config.cache->capacity() != kCacheBytes)
      config.cache = std::make_shared<ledra::Cache>(kCacheBytes);
    config.descriptor_table =
        std::make_shared<ledra::DescriptorTable>(static_cast<std::size_t>(kOpenFiles));
    config.worker_thread_count =
        kelpo::Config::worker_threads_for(std::thread::hardware_concurrency());
    if (g_kelpo_without_workers) config.worker_thread_count = 0;
    if (g_kelpo_keep_memtable) config.flush_on_close = false;
    // The peers' logs are not compressed either.
    if (!lz4_levels()) config.journal_compression = ledra::CompressionType::None;
    auto db = kelpo::Database::open(std::move(config), {"default"}, options);
    if (!db) die("kelpo open failed");
    db_ = std::move(*db);
    ks_ = db_->keyspace("default");
  }
  void put(const std::string& k, const std::string& v, bool sync) override {
    if (!ks_->insert(bytes_of(k), bytes_of(v))) die("kelpo put");
    if (sync && !db_->persist(kelpo::PersistMode::SyncData)) die("kelpo persist");
  }
  void put_batch(const std::vector<std::pair<std::string, std::string>>& kvs) override {
    kelpo::WriteBatch b(db_->supervisor(), kelpo::PersistMode::Buffer);
    for (const auto& [k, v] : kvs) {
      if (!b.insert(ks_, ledra::Slice(std::string_view(k)), ledra::Slice(std::string_view(v))))
        die("kelpo batch");
    }
    if (!std::move(b).commit()) die("kelpo commit");
  }
  bool get(const std::string& k, std::string* out) override {
    auto r = ks_->get(ledra::Slice(std::string_view(k)));
    if (!r) die("kelpo get");
    if (!*r) return false;
    out->assign((**r).view());
    return true;
  }
  // Seeks and scans read views, valid until the next step, as the peers' iterators hand out.
  std::size_t scan_all() override {
    std::size_t n = 0;
    auto it = ks_->prefix_views(ledra::Slice(std::string_view("")));
    while (auto item = it->next()) {
      if (!*item) die("kelpo scan");
      ++n;
    }
    return n;
  }
  std::size_t seek_next(const std::string& k, int n) override {
    auto it =
        ks_->tree().range_views(ledra::Bound::included(ledra::Slice(std::string_view(k))),
                                ledra::Bound::unbounded(), db_->supervisor()->visible_seqno_now());
    std::size_t seen = 0;
    for (int i = 0; i <= n; ++i) {
      auto item = it->next();
      if (!item) break;
      if (!*item) die("kelpo seek");
      ++seen;
    }
    return seen;
  }
  void flush() override { ks_->request_rotation(); }
  // Where the settled bytes are: per level the tables, their bytes on disk and how many are
  // compressed; then files of the tables folder no version lists (obsolete tables kept).
  void describe(const fs::path&) override {
    const ledra::Version v = ks_->tree().current_version();
    std::set<std::string> listed;
    const fs::path tables = ks_->tree().tables_folder();
    std::error_code ec;
    for (std::size_t i = 0; i < v.levels().size(); ++i) {
      std::size_t count = 0, lz4 = 0;
      std::uint64_t bytes = 0, data = 0, items = 0, blocks = 0;
      for (const auto& run : v.level(i).runs) {
        for (const auto& t : run->tables) {
          ++count;
          listed.insert(std::to_string(t->id));
          bytes += fs::file_size(tables / std::to_string(t->id), ec);
          if (t->reader == nullptr || t->reader->table() == nullptr) continue;
          const auto& m = t->reader->table()->metadata();
          if (m.data_block_compression != ledra::CompressionType::None) ++lz4;
          data += m.file_size;
          items += m.item_count;
          blocks += m.data_block_count;
        }
      }
      if (count == 0) continue;
      // Data blocks against the rest (index, filter, meta), per entry.
      const double per = items ? 1.0 / static_cast<double>(items) : 0.0;
      std::fprintf(stderr,
                   "kelpo settled: L%zu %zu runs, %zu tables (%zu compressed), %.1f MiB, %llu "
                   "entries in %llu blocks, B/entry: %.1f data + %.1f other\n",
                   i, v.level(i).runs.size(), count, lz4, bytes / 1048576.0,
                   static_cast<unsigned long long>(items), static_cast<unsigned long long>(blocks),
                   data * per, (bytes - std::min(bytes, data)) * per);
    }
    std::uint64_t stray = 0;
    std::size_t stray_n = 0;
    for (const auto& e : fs::directory_iterator(tables, ec)) {
      if (listed.contains(e.path().filename().string())) continue;
      ++stray_n;
      stray += e.file_size(ec);
    }
    std::fprintf(stderr, "kelpo settled: %zu unlisted files in tables, %.1f MiB\n", stray_n,
                 stray / 1048576.0);
  }
  void shape(const char* step) override {
    const ledra::Version v = ks_->tree().current_version();
    std::string levels;
    for (std::size_t i = 0; i < v.levels().size(); ++i) {
      const auto& l = v.level(i);
      if (l.runs.empty()) continue;
      levels += " L" + std::to_string(i) + " " + std::to_string(l.runs.size()) + " runs/" +
                std::to_string(l.table_count()) + " tables";
    }
    // Memtables not yet flushed, sealed ones included, as the database's write buffer counts
    // them (the meta keyspace's is in it too, a few bytes).
    const double active = ks_->tree().active_memtable()->size() / 1048576.0;
    const double unflushed = db_->supervisor()->write_buffer.get() / 1048576.0;
    std::fprintf(stderr,
                 "kelpo shape at %s: memtable %.1f MiB, %zu sealed, %.1f MiB unflushed,%s\n", step,
                 active, ks_->tree().sealed_memtable_count(), unflushed, levels.c_str());
  }
  bool busy() override {
    return ks_->tree().sealed_memtable_count() > 0 ||
           db_->worker_pool().compaction_counters().running.load() > 0;
  }

 private:
  std::shared_ptr<kelpo::Database> db_;
  kelpo::Keyspace ks_;
};

// With lz4_levels(), data block compression by level, the same for Kelpo (its defaults) and
// RocksDB: none for level 0 and the first level, LZ4 below; LevelDB is left without.
// Where the stores put their data differs, though: Kelpo fills its levels from the bottom
// (at 5M keys of 100 B all of it lies in L5 and L6, every table compressed), RocksDB without
// dynamic level bytes from the top (L1 stays uncompressed).
const std::vector<rocksdb::CompressionType>& rocks_compression() {
  static const std::vector<rocksdb::CompressionType> levels =
      lz4_levels()
          ? std::vector<rocksdb::CompressionType>{rocksdb::kNoCompression, rocksdb::kNoCompression,
                                                  rocksdb::kLZ4Compression}
          : std::vector<rocksdb::CompressionType>{rocksdb::kNoCompression};
  return levels;
}

// RocksDB's options; `blobs` turns on its blob files, with garbage collection, for values of
// 1 KiB and up.
rocksdb::Options rocks_options(bool blobs) {
  rocksdb::Options o;
  if (blobs) {
    o.enable_blob_files = true;
    o.min_blob_size = 1024;
    o.blob_file_size = 64u << 20;
    o.enable_blob_garbage_collection = true;
    o.blob_garbage_collection_age_cutoff = 0.25;
  }
  o.create_if_missing = true;
  o.write_buffer_size = 64u << 20;  // Kelpo's memtable limit
  o.max_open_files = kOpenFiles;
  o.IncreaseParallelism(static_cast<int>(std::min(4u, std::thread::hardware_concurrency())));
  o.compression_per_level = rocks_compression();
  rocksdb::BlockBasedTableOptions t;
  t.block_cache = rocksdb::NewLRUCache(kCacheBytes);
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

std::string kelpo_filter_text(const ledra::FilterPolicy& p) {
  std::string s;
  for (const auto& e : p.entries()) {
    if (!s.empty()) s += ",";
    char buf[48];
    if (e.tag == ledra::FilterPolicyEntry::Tag::BitsPerKey)
      std::snprintf(buf, sizeof buf, "%g bits/key", e.param);
    else if (e.tag == ledra::FilterPolicyEntry::Tag::FalsePositiveRate)
      std::snprintf(buf, sizeof buf, "fp rate %g", e.param);
    else
      std::snprintf(buf, sizeof buf, "none");
    s += buf;
  }
  return s;
}

// Prints each store's settings as they are passed (or the peer's own defaults), so the rows
// show the settings were equal. Per-level lists: the last entry repeats.
void print_settings() {
  const kelpo::CreateOptions k = kelpo_options();
  const kelpo::Config kc = kelpo::Config::make_new(fs::temp_directory_path());
  std::string kelpo_levels;
  for (auto c : k.data_block_compression_policy.entries())
    kelpo_levels += std::string(kelpo_levels.empty() ? "" : ",") +
                    (c == ledra::CompressionType::None ? "none" : "lz4");
  std::string rocks_levels;
  for (auto c : rocks_compression())
    rocks_levels += std::string(rocks_levels.empty() ? "" : ",") +
                    (c == rocksdb::kNoCompression ? "none" : "lz4");
  const rocksdb::Options ro = rocks_options(false);
  const auto* rt = ro.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
  const leveldb::Options lo;
  const bool journal_lz4 = lz4_levels() && kc.journal_compression != ledra::CompressionType::None;
  std::printf(
      "kelpo:   memtable %s, blocks %u B, filter %s, cache %s, L0 trigger %u, compression by "
      "level %s, journal %s\n",
      mib(k.max_memtable_size).c_str(), k.data_block_size_policy.get(0),
      kelpo_filter_text(k.filter_policy).c_str(), mib(kCacheBytes).c_str(),
      k.compaction_strategy.leveled()->l0_threshold, kelpo_levels.c_str(),
      journal_lz4
          ? ("lz4 from " + std::to_string(kc.journal_compression_threshold) + " B values").c_str()
          : "uncompressed");
  std::printf(
      "rocksdb: memtable %s, blocks %zu B, filter 10 bits/key, cache %s, L0 trigger %d, "
      "compression by level %s (dynamic level bytes %s), log uncompressed\n",
      mib(ro.write_buffer_size).c_str(), rt ? rt->block_size : 0, mib(kCacheBytes).c_str(),
      ro.level0_file_num_compaction_trigger, rocks_levels.c_str(),
      ro.level_compaction_dynamic_level_bytes ? "on" : "off");
  std::printf(
      "leveldb: memtable %s, blocks %zu B, filter 10 bits/key, cache %s, L0 trigger 4 (built "
      "in), compression none, log uncompressed\n",
      mib(64u << 20).c_str(), lo.block_size, mib(kCacheBytes).c_str());
  std::printf("every store: log written without sync, except in fillsync; at most %d open table "
              "files\n",
              kOpenFiles);
}

class RocksStore final : public Store {
 public:
  explicit RocksStore(const fs::path& path, bool blobs = false) {
    const rocksdb::Options o = rocks_options(blobs);
    rocksdb::DB* db = nullptr;
    if (!rocksdb::DB::Open(o, path.string(), &db).ok()) die("rocksdb open failed");
    db_.reset(db);
  }
  void put(const std::string& k, const std::string& v, bool sync) override {
    rocksdb::WriteOptions w;
    w.sync = sync;
    if (!db_->Put(w, k, v).ok()) die("rocksdb put");
  }
  void put_batch(const std::vector<std::pair<std::string, std::string>>& kvs) override {
    rocksdb::WriteBatch b;
    for (const auto& [k, v] : kvs) b.Put(k, v);
    if (!db_->Write(rocksdb::WriteOptions(), &b).ok()) die("rocksdb batch");
  }
  bool get(const std::string& k, std::string* out) override {
    auto s = db_->Get(rocksdb::ReadOptions(), k, out);
    if (s.IsNotFound()) return false;
    if (!s.ok()) die("rocksdb get");
    return true;
  }
  std::size_t scan_all() override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    std::size_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
    return n;
  }
  std::size_t seek_next(const std::string& k, int n) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    return seek_steps(*it, k, n);
  }
  void flush() override {
    if (!db_->Flush(rocksdb::FlushOptions()).ok()) die("rocksdb flush");
  }
  // Where the settled bytes are: files and bytes per level, then per level the tables' own
  // split (data, index and filter blocks, entries).
  void describe(const fs::path& dir) override {
    Store::describe(dir);
    std::string s;
    if (db_->GetProperty("rocksdb.levelstats", &s))
      std::fprintf(stderr, "rocksdb settled:\n%s", s.c_str());
    for (int i = 0; i < db_->NumberLevels(); ++i) {
      if (!db_->GetProperty("rocksdb.num-files-at-level" + std::to_string(i), &s) || s == "0")
        continue;
      if (db_->GetProperty("rocksdb.aggregated-table-properties-at-level" + std::to_string(i), &s))
        std::fprintf(stderr, "rocksdb settled: L%d %s\n", i, s.c_str());
    }
  }
  bool busy() override {
    std::uint64_t running = 0, pending = 0;
    db_->GetIntProperty("rocksdb.num-running-compactions", &running);
    db_->GetIntProperty("rocksdb.compaction-pending", &pending);
    return running > 0 || pending > 0;
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};

class LevelStore final : public Store {
 public:
  explicit LevelStore(const fs::path& path) : path_(path) {
    cache_.reset(leveldb::NewLRUCache(kCacheBytes));
    filter_.reset(leveldb::NewBloomFilterPolicy(10));
    open();
  }
  void open() {
    leveldb::Options o;
    o.create_if_missing = true;
    o.write_buffer_size = 64u << 20;
    o.compression = leveldb::kNoCompression;
    o.max_open_files = kOpenFiles;
    o.block_cache = cache_.get();
    o.filter_policy = filter_.get();
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(o, path_.string(), &db).ok()) die("leveldb open failed");
    db_.reset(db);
  }
  std::size_t seek_next(const std::string& k, int n) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    return seek_steps(*it, k, n);
  }
  void shape(const char* step) override {
    std::string levels, mem;
    for (int i = 0; i < 7; ++i) {
      std::string n;
      db_->GetProperty("leveldb.num-files-at-level" + std::to_string(i), &n);
      if (n != "0") levels += " L" + std::to_string(i) + " " + n + " tables";
    }
    db_->GetProperty("leveldb.approximate-memory-usage", &mem);
    std::fprintf(stderr, "leveldb shape at %s: memory %.1f MiB,%s\n", step,
                 std::atof(mem.c_str()) / 1048576.0, levels.c_str());
  }
  // No public flush: a reopen writes the recovered log as a level-0 table.
  void flush() override {
    db_.reset();
    open();
  }
  ~LevelStore() override { db_.reset(); }
  void put(const std::string& k, const std::string& v, bool sync) override {
    leveldb::WriteOptions w;
    w.sync = sync;
    if (!db_->Put(w, k, v).ok()) die("leveldb put");
  }
  void put_batch(const std::vector<std::pair<std::string, std::string>>& kvs) override {
    leveldb::WriteBatch b;
    for (const auto& [k, v] : kvs) b.Put(k, v);
    if (!db_->Write(leveldb::WriteOptions(), &b).ok()) die("leveldb batch");
  }
  bool get(const std::string& k, std::string* out) override {
    auto s = db_->Get(leveldb::ReadOptions(), k, out);
    if (s.IsNotFound()) return false;
    if (!s.ok()) die("leveldb get");
    return true;
  }
  std::size_t scan_all() override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    std::size_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
    return n;
  }

 private:
  fs::path path_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<leveldb::DB> db_;
};

using Factory = std::function<std::unique_ptr<Store>(const fs::path&)>;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the whole process (its background threads included) during the last outermost
// seconds_of: on a busy machine steadier than wall time.
double g_last_cpu_s = 0;
// The same for the calling thread alone: a single-threaded read is not charged with the
// compactions any store of the process is still running.
double g_last_thread_cpu_s = 0;
double g_last_wall_s = 0;
int g_timing_depth = 0;
// CPU time reader threads started within the last outermost seconds_of spent (each adds its
// own at its end), for the reading rows' CPU.
std::atomic<double> g_helper_cpu_s{0};

// CPU time of the calling thread: steadier than wall time on a busy machine.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User and system CPU time of the calling thread: the system part of a write row is mostly
// the journal's write calls, whose cost on a busy virtual machine swings with its neighbours.
std::pair<double, double> thread_user_system_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {s(ru.ru_utime), s(ru.ru_stime)};
}
double g_last_thread_user_s = 0;
double g_last_thread_system_s = 0;

// The count on the line of a /proc file that `format` (one %llu) matches; 0 where none does.
std::uint64_t proc_count(const char* path, const char* format) {
  std::uint64_t v = 0;
  if (std::FILE* f = std::fopen(path, "r")) {
    char line[128];
    unsigned long long n = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, format, &n) == 1) v = n;
    }
    std::fclose(f);
  }
  return v;
}

// A thread's time off the CPU as the kernel counts it (see /proc/thread-self): how long it
// was ready to run but waited for a CPU, how often it slept, and what it made the kernel
// fetch from the disk (reads that missed the page cache, which it slept on). A read row
// slower than its CPU time says tells by these why: a busy machine, or a cold page cache.
// Zeros where the kernel does not tell.
struct ThreadWaits {
  double wall_s = 0;
  double queued_s = 0;
  std::uint64_t sleeps = 0;
  std::uint64_t disk_bytes = 0;

  static ThreadWaits now() {
    ThreadWaits w;
    w.wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    unsigned long long a = 0, b = 0;
    if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
      if (std::fscanf(f, "%llu %llu", &a, &b) == 2) w.queued_s = static_cast<double>(b) * 1e-9;
      std::fclose(f);
    }
    w.sleeps = proc_count("/proc/thread-self/status", "voluntary_ctxt_switches: %llu");
    w.disk_bytes = proc_count("/proc/thread-self/io", "read_bytes: %llu");
    return w;
  }
  ThreadWaits since(const ThreadWaits& start) const {
    return {wall_s - start.wall_s, queued_s - start.queued_s, sleeps - start.sleeps,
            disk_bytes - start.disk_bytes};
  }
  void add(const ThreadWaits& o) {
    wall_s += o.wall_s, queued_s += o.queued_s, sleeps += o.sleeps, disk_bytes += o.disk_bytes;
  }
};

// Bytes the process fetched from the disk so far.
std::uint64_t process_disk_read_bytes() { return proc_count("/proc/self/io", "read_bytes: %llu"); }

// The calling thread's waits during the last outermost seconds_of, the process's disk reads
// then, and the sum of the waits of reader threads started within it (each adds its own).
ThreadWaits g_last_thread_waits;
std::uint64_t g_last_process_disk_bytes = 0;
std::mutex g_helper_waits_mu;
ThreadWaits g_helper_waits;  // guarded by g_helper_waits_mu

double seconds_of(const std::function<void()>& f) {
  const bool outer = g_timing_depth++ == 0;
  if (outer) {
    g_helper_cpu_s = 0;
    std::lock_guard lock(g_helper_waits_mu);
    g_helper_waits = {};
  }
  const ThreadWaits waits0 = outer ? ThreadWaits::now() : ThreadWaits{};
  const std::uint64_t disk0 = outer ? process_disk_read_bytes() : 0;
  const double cpu0 = outer ? process_cpu_seconds() : 0;
  const double thread0 = outer ? thread_cpu_seconds() : 0;
  const auto us0 = outer ? thread_user_system_seconds() : std::pair<double, double>{};
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  --g_timing_depth;
  if (outer) {
    g_last_cpu_s = process_cpu_seconds() - cpu0;
    g_last_thread_cpu_s = thread_cpu_seconds() - thread0;
    const auto us1 = thread_user_system_seconds();
    g_last_thread_user_s = us1.first - us0.first;
    g_last_thread_system_s = us1.second - us0.second;
    g_last_wall_s = s;
    g_last_thread_waits = ThreadWaits::now().since(waits0);
    g_last_process_disk_bytes = process_disk_read_bytes() - disk0;
  }
  return s;
}

struct Row {
  std::string name;
  std::vector<double> ops;  // per store
  // Per store, CPU microseconds per operation: of the reading threads for reads, of the
  // whole process (background work included) for writes.
  std::vector<double> cpu_us;
};

// Bytes this process handed to write(2) and friends so far.
std::uint64_t written_bytes() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  unsigned long long v = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "wchar: %llu", &v) == 1) break;
  }
  std::fclose(f);
  return v;
}

// What the process wrote so far: bytes handed to write(2) and friends (wchar), and bytes it
// sent to the disk (write_bytes, less what deleting or cutting files cancelled before their
// write-back).
struct IoMark {
  std::uint64_t handed = 0, disk = 0;
  static IoMark now() {
    IoMark m;
    FILE* f = std::fopen("/proc/self/io", "r");
    if (f == nullptr) return m;
    char line[128];
    unsigned long long v = 0;
    std::uint64_t cancelled = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "wchar: %llu", &v) == 1) m.handed = v;
      if (std::sscanf(line, "write_bytes: %llu", &v) == 1) m.disk = v;
      if (std::sscanf(line, "cancelled_write_bytes: %llu", &v) == 1) cancelled = v;
    }
    std::fclose(f);
    m.disk = m.disk > cancelled ? m.disk - cancelled : 0;
    return m;
  }
  // Tells on stderr what a row wrote since this mark.
  void report(const std::string& store, const char* row) const {
    const IoMark end = now();
    std::fprintf(stderr, "%s %s: wrote %.1f MiB, %.1f MiB to disk\n", store.c_str(), row,
                 (end.handed - handed) / 1048576.0,
                 end.disk >= disk ? (end.disk - disk) / 1048576.0 : 0.0);
  }
};

// Bytes of the store's files, journals, logs and info logs left out.
std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (ext == ".jnl" || ext == ".log" || name.rfind("LOG", 0) == 0) continue;
    n += e.file_size(ec);
  }
  return n;
}

// Asks the kernel to drop the cached pages of every file under `dir` (pages not yet written
// back stay), so that the reads after it find the store's files as a machine whose page cache
// was taken by other work would. Returns the bytes of the files advised.
std::uint64_t drop_cached_pages(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) n += e.file_size(ec);
    ::close(fd);
  }
  return n;
}

// Flushes the memtable, then waits until the store's background work is over and the
// folder has not changed for a second. Returns the folder bytes then.
std::uint64_t settle(Store& s, const fs::path& dir) {
  s.flush();
  std::uint64_t last = folder_bytes(dir);
  int quiet = 0;
  for (int i = 0; i < 6000 && quiet < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t now = folder_bytes(dir);
    quiet = (now == last && !s.busy()) ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

// With KELPO_COMPARE_STALLS set, the fill rows time every write and tell on stderr how long
// the writer spent in writes of 1 ms or more, and the longest: where a writer waits on
// flushes, syncs or level-0 limits. Off by default: the clock reads cost every store a little.
struct StallClock {
  const bool on = std::getenv("KELPO_COMPARE_STALLS") != nullptr;
  double stalled_s = 0, longest_s = 0;
  std::size_t stalls = 0;
  template <class F>
  void time(F&& write) {
    if (!on) return write();
    const auto t0 = std::chrono::steady_clock::now();
    write();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s >= 1e-3) stalled_s += s, ++stalls;
    longest_s = std::max(longest_s, s);
  }
  void report(const std::string& store, const char* step) const {
    if (!on) return;
    std::fprintf(stderr, "%s %s: %zu writes of 1 ms or more, %.3f s in them, longest %.1f ms\n",
                 store.c_str(), step, stalls, stalled_s, longest_s * 1e3);
  }
};

// With KELPO_COMPARE_SHAPE_MS set, the fill rows tell the store's shape on stderr every that
// many milliseconds (Kelpo: level-0 runs and tables over time), from a thread of their own.
class ShapeWatch {
 public:
  ShapeWatch(Store& s, const char* step) {
    const char* ms = std::getenv("KELPO_COMPARE_SHAPE_MS");
    if (ms == nullptr || std::atoi(ms) <= 0) return;
    const auto every = std::chrono::milliseconds(std::atoi(ms));
    thread_ = std::thread([this, &s, step, every] {
      const auto t0 = std::chrono::steady_clock::now();
      std::unique_lock lock(mutex_);
      while (!cv_.wait_for(lock, every, [this] { return done_; })) {
        const double at =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string label = std::string(step) + " +" + std::to_string(at) + "s";
        s.shape(label.c_str());
      }
    });
  }
  ~ShapeWatch() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The rows KELPO_COMPARE_ROWS names, or every row when it is unset.
struct RowFilter {
  const char* rows = std::getenv("KELPO_COMPARE_ROWS");
  bool all() const { return rows == nullptr; }
  // The read rows that follow fillrandom: the name KELPO_COMPARE_ROWS knows each by, and its
  // label in the table.
  static constexpr std::pair<const char*, const char*> kReadRows[] = {
      {"readrandom", "readrandom"},     {"x4", "readrandom x4"},    {"x8", "readrandom x8"},
      {"readmissing", "readmissing"},   {"seek", "seek+10 next"},   {"readseq", "readseq (scan)"}};
  // Whether fillrandom runs with the read rows after it (those of them named).
  bool reads() const {
    for (const auto& [row, label] : kReadRows)
      if (wants(row)) return true;
    return false;
  }
  bool wants(std::string_view row) const {
    if (all()) return row != "overwrite";
    std::string_view list(rows);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      if (list.substr(0, comma) == row) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return false;
  }
};

// The process's resident bytes now.
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Marks the start of a measured step on stderr, so a profiler can be attached to one step,
// with the process's memory as the step before left it (and Ledra's decoded block buffers).
void phase(const std::string& store, const char* step) {
  const ledra::block_pool::Stats pool = ledra::block_pool::stats();
  std::fprintf(stderr,
               "%s: %s (resident %.1f MiB; block pool: held %.1f MiB, idle %.1f MiB, dropped "
               "%.1f MiB in %llu calls)\n",
               store.c_str(), step, resident_bytes() / 1048576.0, pool.held_bytes() / 1048576.0,
               pool.idle_bytes / 1048576.0, pool.dropped_bytes / 1048576.0,
               static_cast<unsigned long long>(pool.drops));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Opening counts: a store that replays a long journal pays for it here.
// `first_get_s` receives the latency of the first get after the open.
double reopen_and_read(const Factory& make, const fs::path& dir,
                       const std::vector<std::uint64_t>& probes, const std::string& name,
                       double* open_s, double* open_cpu_s = nullptr,
                       double* first_get_s = nullptr) {
  std::unique_ptr<Store> s;
  std::string out;
  std::size_t hits = 0;
  const double ops = probes.size() / seconds_of([&] {
                       const double cpu0 = thread_cpu_seconds();
                       *open_s = seconds_of([&] { s = make(dir); });
                       if (open_cpu_s) *open_cpu_s = thread_cpu_seconds() - cpu0;
                       const double first =
                           seconds_of([&] { hits += s->get(key_of(probes[0]), &out); });
                       if (first_get_s) *first_get_s = first;
                       for (std::size_t j = 1; j < probes.size(); ++j)
                         hits += s->get(key_of(probes[j]), &out);
                     });
  if (hits != probes.size()) die(name + ": lost keys after reopen");
  return ops;
}

void reopen_only(const std::vector<std::pair<std::string, Factory>>& stores, const fs::path& root,
                 std::uint64_t n, const std::vector<std::uint64_t>& order,
                 const std::vector<std::uint64_t>& probes, int rounds) {
  // With KELPO_COMPARE_REUSE set, a folder left by an earlier run is reopened as it is (no
  // fill) and kept, so that two builds can take turns on the same tables.
  const bool reuse = std::getenv("KELPO_COMPARE_REUSE") != nullptr;
  std::vector<fs::path> dirs;
  for (const auto& [name, make] : stores) {
    const fs::path dir = root / name / "random";
    dirs.push_back(dir);
    if (reuse && fs::exists(dir)) continue;
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    auto s = make(dir);
    for (auto i : order) s->put(key_of(i), value_of(i), false);
  }
  std::vector<std::vector<double>> ops(stores.size()), opens(stores.size()), firsts(stores.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < stores.size(); ++i) {
      double open_s = 0;
      double open_cpu_s = 0;
      double first_s = 0;
      ops[i].push_back(reopen_and_read(stores[i].second, dirs[i], probes, stores[i].first, &open_s,
                                       &open_cpu_s, &first_s));
      opens[i].push_back(open_s);
      firsts[i].push_back(first_s);
      // The reading thread's CPU per get (the open left out, then split with it), and what the
      // round read from the disk.
      const double gets = static_cast<double>(probes.size());
      std::printf(
          "round %d %-8s open %.3f s (thread cpu %.3f s), first get %.0f us, "
          "reopen+readrandom %.0f ops/s, cpu %.2f us/get (with the open: user %.2f, system %.2f), "
          "read from disk %.1f MiB\n",
          r, stores[i].first.c_str(), open_s, open_cpu_s, first_s * 1e6, ops[i].back(),
          1e6 * (g_last_thread_cpu_s - open_cpu_s) / gets, 1e6 * g_last_thread_user_s / gets,
          1e6 * g_last_thread_system_s / gets, g_last_process_disk_bytes / 1048576.0);
    }
  }
  std::printf("entries %llu, value %zu B, medians of %d rounds\n",
              static_cast<unsigned long long>(n), g_value_bytes, rounds);
  for (std::size_t i = 0; i < stores.size(); ++i) {
    std::printf("%-8s open %.3f s, first get %.0f us, reopen+readrandom %.0f ops/s",
                stores[i].first.c_str(), median(opens[i]), median(firsts[i]) * 1e6, median(ops[i]));
    if (i > 0 && stores[0].first == "kelpo")
      std::printf(", kelpo/%s %.2f (first get latency %.2f)", stores[i].first.c_str(),
                  median(ops[0]) / median(ops[i]), median(firsts[0]) / median(firsts[i]));
    std::printf("\n");
  }
  if (!reuse)
    for (const auto& d : dirs) fs::remove_all(d);
}

// ---- Large values: key-value separation off and on ----

// Incompressible bytes that large values are cut from; the first 16 bytes of a value name its
// key and round, so reads can tell a stale value from the newest.
const std::string& noise() {
  static const std::string bytes = [] {
    std::string b((1u << 20) + (64u << 10), '\0');
    std::mt19937_64 rng(99);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(b.data() + i, &r, 8);
    }
    return b;
  }();
  return bytes;
}

std::string large_value(std::uint64_t i, std::uint64_t round, std::size_t len) {
  const std::size_t at = static_cast<std::size_t>((i * 2654435761u + round * 40503u) % (1u << 20));
  std::string v = noise().substr(at, len);
  std::memcpy(v.data(), &i, 8);
  std::memcpy(v.data() + 8, &round, 8);
  return v;
}

struct LargeStore {
  std::string name;
  Factory make;
};

struct LargeResult {
  double fill = 0, overwrite = 0, read = 0;  // ops/s
  double write_amp = 0, space_amp = 0;
};

// fillrandom, then overwrite of every key in another order, then compactions settle (write
// and space amplification measured there), then readrandom of the settled store.
LargeResult run_large(const LargeStore& store, const fs::path& dir, std::uint64_t n,
                      std::size_t value_bytes) {
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  std::vector<std::uint64_t> again = order;
  std::shuffle(again.begin(), again.end(), std::mt19937_64(43));
  std::vector<std::uint64_t> probes(std::min<std::uint64_t>(n, 50000));
  std::mt19937_64 rng(7);
  for (auto& p : probes) p = rng() % n;

  LargeResult r;
  const std::uint64_t written0 = written_bytes();
  auto s = store.make(dir);
  r.fill = n / seconds_of([&] {
             for (auto i : order) s->put(key_of(i), large_value(i, 0, value_bytes), false);
           });
  r.overwrite = n / seconds_of([&] {
                  for (auto i : again) s->put(key_of(i), large_value(i, 1, value_bytes), false);
                });
  const std::uint64_t bytes = settle(*s, dir);
  const double entry = static_cast<double>(16 + value_bytes);
  r.write_amp = static_cast<double>(written_bytes() - written0) / (2.0 * n * entry);
  r.space_amp = static_cast<double>(bytes) / (n * entry);
  std::string out;
  std::size_t right = 0;
  r.read = probes.size() / seconds_of([&] {
             for (auto i : probes) {
               if (!s->get(key_of(i), &out)) continue;
               std::uint64_t round = 0;
               if (out.size() == value_bytes) std::memcpy(&round, out.data() + 8, 8);
               right += round == 1;
             }
           });
  if (right != probes.size()) die(store.name + ": lost or stale values");
  s.reset();
  fs::remove_all(dir);
  return r;
}

// kelpo_compare large [keys_4k=200000] [keys_64k=20000] [folder] [rounds=1]
// Kelpo with separation off and on beside RocksDB without and with its blob files and
// LevelDB, at 4 KiB and 64 KiB values; the stores take turns, round after round, and the
// table shows the medians with the ratios of each Kelpo row to the peers.
int large_values(int argc, char** argv) {
  const std::uint64_t n4 = argc > 0 ? std::strtoull(argv[0], nullptr, 10) : 200000;
  const std::uint64_t n64 = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const fs::path root =
      argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "kelpo_compare_large";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  print_settings();
  kelpo::CreateOptions separated = kelpo_options();
  ledra::KvSeparationOptions kv;
  kv.separation_threshold = 1024;
  kv.file_target_size = 64u << 20;
  kv.staleness_threshold = 0.25f;
  kv.age_cutoff = 0.25f;
  separated.kv_separation_opts = kv;
  const std::vector<LargeStore> stores = {
      {"kelpo", [](const fs::path& p) { return std::make_unique<KelpoStore>(p); }},
      {"kelpo-sep",
       [separated](const fs::path& p) { return std::make_unique<KelpoStore>(p, separated); }},
      {"rocksdb", [](const fs::path& p) { return std::make_unique<RocksStore>(p); }},
      {"rocks-blob", [](const fs::path& p) { return std::make_unique<RocksStore>(p, true); }},
      {"leveldb", [](const fs::path& p) { return std::make_unique<LevelStore>(p); }},
  };
  for (const auto& [value_bytes, n] : {std::pair<std::size_t, std::uint64_t>{4096, n4},
                                       std::pair<std::size_t, std::uint64_t>{65536, n64}}) {
    if (n == 0) continue;
    std::vector<std::vector<LargeResult>> results(stores.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < stores.size(); ++i) {
        results[i].push_back(run_large(stores[i], root / stores[i].name, n, value_bytes));
        const LargeResult& r = results[i].back();
        std::fprintf(stderr,
                     "round %d %-10s %zu B: fill %.0f overwrite %.0f read %.0f ops/s, write amp "
                     "%.2f, space amp %.2f\n",
                     round, stores[i].name.c_str(), value_bytes, r.fill, r.overwrite, r.read,
                     r.write_amp, r.space_amp);
      }
    }
    auto med = [&](std::size_t i, double LargeResult::*f) {
      std::vector<double> v;
      for (const auto& r : results[i]) v.push_back(r.*f);
      return median(v);
    };
    std::printf("\nentries %llu, key 16 B, value %zu B (incompressible), %d round(s), medians\n",
                static_cast<unsigned long long>(n), value_bytes, rounds);
    std::printf("%-22s", "");
    for (const auto& st : stores) std::printf(" %11s", st.name.c_str());
    std::printf(" %9s %9s %9s %9s\n", "sep/off", "off/rocks", "sep/rblob", "sep/level");
    const std::pair<const char*, double LargeResult::*> fields[] = {
        {"fillrandom ops/s", &LargeResult::fill},
        {"overwrite ops/s", &LargeResult::overwrite},
        {"readrandom ops/s", &LargeResult::read},
        {"write amp (settled)", &LargeResult::write_amp},
        {"space amp (settled)", &LargeResult::space_amp},
    };
    for (const auto& [label, f] : fields) {
      std::printf("%-22s", label);
      for (std::size_t i = 0; i < stores.size(); ++i) std::printf(" %11.2f", med(i, f));
      std::printf(" %9.2f %9.2f %9.2f %9.2f\n", med(1, f) / med(0, f), med(0, f) / med(2, f),
                  med(1, f) / med(3, f), med(1, f) / med(4, f));
    }
  }
  fs::remove_all(root);
  return 0;
}

// The three stores, or those `only` names: exactly, or with `any_of` every store whose name
// it contains ("kelpo,leveldb"). Empty `only` keeps them all.
std::vector<std::pair<std::string, Factory>> stores_named(const std::string& only, bool any_of) {
  std::vector<std::pair<std::string, Factory>> stores = {
      {"kelpo", [](const fs::path& p) { return std::make_unique<KelpoStore>(p); }},
      {"rocksdb", [](const fs::path& p) { return std::make_unique<RocksStore>(p); }},
      {"leveldb", [](const fs::path& p) { return std::make_unique<LevelStore>(p); }},
  };
  if (!only.empty()) {
    std::erase_if(stores, [&](const auto& s) {
      return any_of ? only.find(s.first) == std::string::npos : s.first != only;
    });
    if (stores.empty()) die("unknown store " + only);
  }
  return stores;
}

// Keys 0..n-1 in the fill's fixed random order.
std::vector<std::uint64_t> fill_order(std::uint64_t n) {
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  return order;
}

// Up to `count` keys drawn from 0..n-1 with a fixed seed.
std::vector<std::uint64_t> probe_keys(std::uint64_t n, std::uint64_t count) {
  std::vector<std::uint64_t> probes(std::min(n, count));
  std::mt19937_64 rng(7);
  for (auto& p : probes) p = rng() % n;
  return probes;
}

// ---- Scans only: seek+10 next and readseq, the stores taking turns ----

// Whether KELPO_COMPARE_SCAN_ROWS (a comma-separated list; unset runs every row) names `row`.
bool scan_row(std::string_view row) {
  const char* rows = std::getenv("KELPO_COMPARE_SCAN_ROWS");
  if (rows == nullptr) return true;
  std::string_view list(rows);
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    if (list.substr(0, comma) == row) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

// kelpo_compare scans [entries=1000000] [folder] [value_bytes=100] [rounds=5] [only=all]
// Fills each store at random once (its memtable left as the fill left it), then runs rounds
// of 50k seeks with ten steps, one full scan and 50k gets in each of eight threads, the stores
// taking turns within each round.
// Prints per round and as medians the reading thread's CPU microseconds per operation
// (steadier than wall time on a shared machine; LevelDB says nothing of compactions still
// running after its fill, whose time would otherwise land on whichever store reads next) and
// the ratios to the peers. KELPO_COMPARE_SCAN_ROWS=seek,readseq,x8 runs only the rows named
// there (for profiling one of them); the medians of rows left out are 0.
// With KELPO_COMPARE_KEEP_SHAPE set as well as KELPO_COMPARE_REUSE, the rounds read a tree of
// several sorted runs and a memtable, as a read meets it right after the fill: a folder filled
// now is closed once the fill's compactions are done, before an idle fold starts (it waits
// for a quiet tick), its memtable left in the journal, and the run ends; a folder reused is
// opened without Kelpo's worker threads (the memtable replayed, and left in the journal
// again), so nothing flushes or folds it while the rounds read it, and the same tables serve
// two builds in turn.
int scans_only(int argc, char** argv) {
  const std::uint64_t n = argc > 0 ? std::strtoull(argv[0], nullptr, 10) : 1000000;
  const fs::path root =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kelpo_compare_scans";
  if (argc > 2) g_value_bytes = std::max<std::size_t>(16, std::strtoull(argv[2], nullptr, 10));
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string only = argc > 4 && std::string(argv[4]) != "all" ? argv[4] : "";
  const auto stores = stores_named(only, /*any_of=*/true);
  const std::vector<std::uint64_t> order = fill_order(n);
  const std::vector<std::uint64_t> probes = probe_keys(n, 50000);
  print_settings();

  // With KELPO_COMPARE_REUSE set, a store folder left by an earlier run is opened as it is
  // (no fill) and kept: two builds can then read the same tables in turn.
  const bool reuse = std::getenv("KELPO_COMPARE_REUSE") != nullptr;
  const bool keep_shape = reuse && std::getenv("KELPO_COMPARE_KEEP_SHAPE") != nullptr;
  std::vector<std::unique_ptr<Store>> open;
  bool fill_only = false;
  for (const auto& [name, make] : stores) {
    const fs::path dir = root / name;
    const bool filled = reuse && fs::exists(dir);
    if (!filled) fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    g_kelpo_without_workers = keep_shape && filled;
    g_kelpo_keep_memtable = keep_shape;
    open.push_back(make(dir));
    if (!filled)
      for (auto i : order) open.back()->put(key_of(i), value_of(i), false);
    // Let the fill's background work finish, so that rounds measure reads alone.
    for (int i = 0; i < 600 && open.back()->busy(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (keep_shape && !filled) {
      open.back()->shape("fill");
      open.back().reset();
      fill_only = true;
      continue;
    }
    open.back()->shape("scans");
  }
  if (fill_only) {
    std::printf("filled for later runs; run again to read\n");
    return 0;
  }
  std::vector<std::vector<double>> seek_us(stores.size()), scan_us(stores.size()),
      read8_us(stores.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < stores.size(); ++i) {
      Store& s = *open[i];
      if (!scan_row("seek")) {
        seek_us[i].push_back(0);
      } else {
        std::size_t seen = 0;
        phase(stores[i].first, "seek+10 next");
        seconds_of([&] {
          for (auto p : probes) seen += s.seek_next(key_of(p), 10);
        });
        if (seen < probes.size()) die(stores[i].first + ": seeks found nothing");
        seek_us[i].push_back(1e6 * g_last_thread_cpu_s / probes.size());
      }
      if (!scan_row("readseq")) {
        scan_us[i].push_back(0);
      } else {
        std::size_t scanned = 0;
        phase(stores[i].first, "readseq");
        seconds_of([&] { scanned = s.scan_all(); });
        if (scanned != n) die(stores[i].first + ": scan saw " + std::to_string(scanned));
        scan_us[i].push_back(1e6 * g_last_thread_cpu_s / n);
      }
      double wall = 0;
      if (!scan_row("x8")) {
        read8_us[i].push_back(0);
      } else {
        // Eight readers, each through every probe from its own starting point.
        phase(stores[i].first, "readrandom x8");
        std::atomic<std::size_t> hits{0};
        std::atomic<double> reader_cpu_s{0};
        wall = seconds_of([&] {
          std::vector<std::thread> ts;
          for (int t = 0; t < 8; ++t) {
            ts.emplace_back([&, t] {
              const double cpu0 = thread_cpu_seconds();
              std::string o;
              std::size_t h = 0;
              for (std::size_t j = 0; j < probes.size(); ++j)
                h += s.get(key_of(probes[(j + t * 7919) % probes.size()]), &o);
              hits += h;
              reader_cpu_s += thread_cpu_seconds() - cpu0;
            });
          }
          for (auto& th : ts) th.join();
        });
        if (hits != 8 * probes.size()) die(stores[i].first + ": lost keys (threads)");
        read8_us[i].push_back(1e6 * reader_cpu_s.load() / (8 * probes.size()));
      }
      std::printf(
          "round %d %-8s seek+10 %.3f us, readseq %.4f us, readrandom x8 %.3f us (cpu per op), "
          "x8 %.0f ops/s\n",
          r, stores[i].first.c_str(), seek_us[i].back(), scan_us[i].back(), read8_us[i].back(),
          wall > 0 ? 8 * probes.size() / wall : 0.0);
    }
  }
  std::printf("entries %llu, value %zu B, cpu us/op, medians of %d rounds\n",
              static_cast<unsigned long long>(n), g_value_bytes, rounds);
  for (std::size_t i = 0; i < stores.size(); ++i) {
    std::printf("%-8s seek+10 %8.3f  readseq %8.4f  readrandom x8 %8.3f", stores[i].first.c_str(),
                median(seek_us[i]), median(scan_us[i]), median(read8_us[i]));
    if (i > 0 && stores[0].first == "kelpo")
      std::printf("   kelpo/%s: seek+10 %.2f, readseq %.2f, x8 %.2f", stores[i].first.c_str(),
                  median(seek_us[0]) / median(seek_us[i]), median(scan_us[0]) / median(scan_us[i]),
                  median(read8_us[0]) / median(read8_us[i]));
    std::printf("\n");
  }
  open.clear();
  if (!reuse) fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "large") return large_values(argc - 2, argv + 2);
  if (argc > 1 && std::string(argv[1]) == "scans") return scans_only(argc - 2, argv + 2);
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const fs::path root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "kelpo_compare";
  const std::string only = argc > 3 && std::string(argv[3]) != "all" ? argv[3] : "";
  if (argc > 4) g_value_bytes = std::max<std::size_t>(16, std::strtoull(argv[4], nullptr, 10));
  const int reopen_rounds = argc > 5 ? std::atoi(argv[5]) : 0;
  const auto stores = stores_named(only, /*any_of=*/false);
  const std::vector<std::uint64_t> order = fill_order(n);
  const std::vector<std::uint64_t> probes = probe_keys(n, 200000);

  print_settings();
  std::fflush(stdout);
  // With KELPO_COMPARE_COMPACTION_LOG set, Kelpo's compaction choices and merges (inputs by
  // level, bytes, time) go to stderr.
  if (std::getenv("KELPO_COMPARE_COMPACTION_LOG") != nullptr)
    pakri::named_logger("ledra::compaction")->set_level(spdlog::level::debug);
  if (reopen_rounds > 0) {
    reopen_only(stores, root, n, order, probes, reopen_rounds);
    return 0;
  }

  const RowFilter filter;
  std::vector<Row> rows;
  if (filter.all()) {
    for (const char* name :
         {"fillseq", "fillrandom", "readrandom", "readrandom x4", "readrandom x8", "readmissing",
          "seek+10 next", "readseq (scan)", "reopen+readrandom", "fillbatch(1000)", "fillsync"}) {
      rows.push_back({name, {}, {}});
    }
  } else {
    for (const char* name : {"fillseq", "fillrandom", "overwrite", "fillbatch", "fillsync"}) {
      if (filter.wants(name) || (name == std::string("fillrandom") && filter.reads()))
        rows.push_back({name == std::string("fillbatch") ? "fillbatch(1000)" : name, {}, {}});
      if (name != std::string("fillrandom")) continue;
      for (const auto& [row, label] : RowFilter::kReadRows)
        if (filter.wants(row)) rows.push_back({label, {}, {}});
    }
  }
  std::vector<double> space_amp, write_amp;  // per store, after fillrandom settled
  std::vector<double> first_get_us;          // per store, latency of the first get after reopen
  for (const auto& [name, make] : stores) {
    const fs::path dir = root / name;
    auto fresh = [&](const std::string& sub) {
      fs::remove_all(dir / sub);
      fs::create_directories(dir);
      return dir / sub;
    };
    std::vector<double> ops, cpu_us;
    // `rate` comes from one outermost seconds_of, just run. Writes are charged the process's
    // CPU: their flushes and compactions are part of writing.
    auto push = [&](const char* row, double rate) {
      ops.push_back(rate);
      cpu_us.push_back(1e6 * g_last_cpu_s / (rate * g_last_wall_s));
      // The writing thread alone, without the flushes and compactions beside it.
      const double ops = rate * g_last_wall_s;
      std::fprintf(stderr, "%s %s: writer thread cpu %.3f us/op (user %.3f, system %.3f)\n",
                   name.c_str(), row, 1e6 * g_last_thread_cpu_s / ops,
                   1e6 * g_last_thread_user_s / ops, 1e6 * g_last_thread_system_s / ops);
    };
    // Reads are charged the reading threads' CPU alone: compactions left over from the fill
    // (LevelDB's cannot be waited for) would otherwise land on them.
    auto push_read = [&](const char* row, double rate) {
      ops.push_back(rate);
      const double reads = rate * g_last_wall_s;
      const double cpu_s = g_last_thread_cpu_s + g_helper_cpu_s.load();
      cpu_us.push_back(1e6 * cpu_s / reads);
      // Where the readers' time went: threaded rows count their readers alone (the calling
      // thread only waits for them).
      ThreadWaits w;
      {
        std::lock_guard lock(g_helper_waits_mu);
        w = g_helper_waits.wall_s > 0 ? g_helper_waits : g_last_thread_waits;
      }
      const double off_s = std::max(0.0, w.wall_s - cpu_s - w.queued_s);
      std::fprintf(stderr,
                   "%s %s: readers' us/op: cpu %.3f, waiting for a cpu %.3f, asleep %.3f (%llu "
                   "sleeps); read from disk: %.1f MiB by the readers, %.1f MiB by the process\n",
                   name.c_str(), row, 1e6 * cpu_s / reads, 1e6 * w.queued_s / reads,
                   1e6 * off_s / reads, static_cast<unsigned long long>(w.sleeps),
                   w.disk_bytes / 1048576.0, g_last_process_disk_bytes / 1048576.0);
    };
    if (filter.wants("fillseq")) {
      const IoMark io = IoMark::now();
      auto s = make(fresh("seq"));
      StallClock stalls;
      push("fillseq", n / seconds_of([&] {
             for (std::uint64_t i = 0; i < n; ++i)
               stalls.time([&] { s->put(key_of(i), value_of(i), false); });
           }));
      stalls.report(name, "fillseq");
      io.report(name, "fillseq");
    }
    fs::remove_all(dir / "seq");
    const fs::path rnd = fresh("random");
    if (!filter.reads() && (filter.wants("fillrandom") || filter.wants("overwrite"))) {
      auto s = make(rnd);
      phase(name, "fillrandom");
      StallClock stalls;
      ShapeWatch watch(*s, "fillrandom");
      const double rate = n / seconds_of([&] {
                            for (auto i : order)
                              stalls.time([&] { s->put(key_of(i), value_of(i), false); });
                          });
      if (filter.wants("fillrandom")) push("fillrandom", rate);
      stalls.report(name, "fillrandom");
      if (filter.wants("overwrite")) {
        phase(name, "overwrite");
        StallClock again;
        push("overwrite", n / seconds_of([&] {
               for (std::size_t j = 0; j < n; ++j) {
                 const std::uint64_t i = order[n - 1 - j];
                 again.time([&] { s->put(key_of(i), value_of(i + 1), false); });
               }
             }));
        again.report(name, "overwrite");
      }
    }
    if (filter.reads()) {
      const std::uint64_t written0 = written_bytes();
      auto s = make(rnd);
      phase(name, "fillrandom");
      StallClock stalls;
      // Through the reads too: they run while the fill's compactions go on.
      std::optional<ShapeWatch> watch(std::in_place, *s, "fillrandom and reads");
      push("fillrandom", n / seconds_of([&] {
             for (auto i : order) stalls.time([&] { s->put(key_of(i), value_of(i), false); });
           }));
      stalls.report(name, "fillrandom");
      std::string out;
      std::size_t hits = 0;
      // With KELPO_COMPARE_COLD_READS set, the store's files leave the page cache right
      // before readrandom, which then reads them from the disk while the fill's flushes and
      // compactions go on (every store alike).
      if (std::getenv("KELPO_COMPARE_COLD_READS") != nullptr) {
        std::fprintf(stderr, "%s: dropped the cached pages of %.1f MiB of files\n", name.c_str(),
                     drop_cached_pages(rnd) / 1048576.0);
      }
      if (filter.wants("readrandom")) {
        phase(name, "readrandom");
        s->shape("readrandom");
        push_read("readrandom", probes.size() / seconds_of([&] {
                    for (auto i : probes) hits += s->get(key_of(i), &out);
                  }));
        if (hits != probes.size()) die(name + ": lost keys");
      }
      // With KELPO_COMPARE_SETTLE_BEFORE=x4 (x8, readmissing, seek, readseq) the store settles
      // (see settle) right before that row, which then reads what the background work left:
      // for Kelpo, the tables its idle fold installed last, read for the first time.
      auto settle_before = [&](std::string_view row) {
        const char* e = std::getenv("KELPO_COMPARE_SETTLE_BEFORE");
        if (e == nullptr || row != e) return;
        phase(name, "settle before the row");
        settle(*s, rnd);
        s->shape("after settling");
      };
      // `threads` readers, each through every probe from its own starting point.
      auto threaded_reads = [&](int threads) {
        std::atomic<std::size_t> hit_count{0};
        const double ops_s = threads * probes.size() / seconds_of([&] {
                               std::vector<std::thread> ts;
                               for (int t = 0; t < threads; ++t) {
                                 ts.emplace_back([&, t] {
                                   const ThreadWaits waits0 = ThreadWaits::now();
                                   std::string o;
                                   std::size_t h = 0;
                                   for (std::size_t j = 0; j < probes.size(); ++j)
                                     h +=
                                         s->get(key_of(probes[(j + t * 7919) % probes.size()]), &o);
                                   hit_count += h;
                                   g_helper_cpu_s += thread_cpu_seconds();
                                   const ThreadWaits mine = ThreadWaits::now().since(waits0);
                                   std::lock_guard lock(g_helper_waits_mu);
                                   g_helper_waits.add(mine);
                                 });
                               }
                               for (auto& th : ts) th.join();
                             });
        if (hit_count != threads * probes.size()) die(name + ": lost keys (threads)");
        return ops_s;
      };
      if (filter.wants("x4")) {
        settle_before("x4");
        phase(name, "readrandom x4");
        push_read("readrandom x4", threaded_reads(4));
      }
      if (filter.wants("x8")) {
        settle_before("x8");
        phase(name, "readrandom x8");
        push_read("readrandom x8", threaded_reads(8));
      }
      if (filter.wants("readmissing")) {
        settle_before("readmissing");
        phase(name, "readmissing");
        push_read("readmissing", probes.size() / seconds_of([&] {
                    for (auto i : probes) hits += s->get(key_of(n + i), &out);
                  }));
      }
      if (filter.wants("seek")) {
        settle_before("seek");
        const std::size_t seeks = probes.size() / 4;
        std::size_t seen = 0;
        phase(name, "seek+10 next");
        s->shape("seek+10 next");
        push_read("seek+10 next", seeks / seconds_of([&] {
                    for (std::size_t j = 0; j < seeks; ++j)
                      seen += s->seek_next(key_of(probes[j]), 10);
                  }));
        if (seen < seeks) die(name + ": seeks found nothing");
      }
      if (filter.wants("readseq")) {
        std::size_t scanned = 0;
        settle_before("readseq");
        phase(name, "readseq");
        s->shape("readseq");
        push_read("readseq", n / seconds_of([&] { scanned = s->scan_all(); }));
        if (scanned != n) die(name + ": scan saw " + std::to_string(scanned));
      }
      watch.reset();
      // Settled amplification: in full runs only.
      if (filter.all()) {
        phase(name, "settle");
        const double live = static_cast<double>(n) * (16 + g_value_bytes);
        const auto settle0 = std::chrono::steady_clock::now();
        const std::uint64_t bytes = settle(*s, rnd);
        // The second of quiet that settle waits for is included.
        std::fprintf(
            stderr, "%s: settle took %.1f s\n", name.c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - settle0).count());
        s->describe(rnd);
        space_amp.push_back(static_cast<double>(bytes) / live);
        write_amp.push_back(static_cast<double>(written_bytes() - written0) / live);
      }
    }
    if (filter.all()) {
      double open_s = 0;
      double first_s = 0;
      push_read("reopen+readrandom",
                reopen_and_read(make, rnd, probes, name, &open_s, nullptr, &first_s));
      first_get_us.push_back(first_s * 1e6);
      std::fprintf(stderr, "%s: reopen took %.3f s\n", name.c_str(), open_s);
    }
    fs::remove_all(rnd);
    if (filter.wants("fillbatch")) {
      const IoMark io = IoMark::now();
      auto s = make(fresh("batch"));
      std::vector<std::pair<std::string, std::string>> kvs;
      StallClock stalls;
      push("fillbatch", n / seconds_of([&] {
             for (std::uint64_t i = 0; i < n; i += kBatch) {
               kvs.clear();
               for (std::uint64_t j = i; j < std::min(n, i + kBatch); ++j)
                 kvs.emplace_back(key_of(order[j]), value_of(j));
               stalls.time([&] { s->put_batch(kvs); });
             }
           }));
      stalls.report(name, "fillbatch");
      io.report(name, "fillbatch");
      s.reset();
      io.report(name, "fillbatch and close");
    }
    fs::remove_all(dir / "batch");
    if (filter.wants("fillsync")) {
      const IoMark io = IoMark::now();
      auto s = make(fresh("sync"));
      push("fillsync", kSyncWrites / seconds_of([&] {
             for (std::uint64_t i = 0; i < kSyncWrites; ++i)
               s->put(key_of(order[i]), value_of(i), true);
           }));
      io.report(name, "fillsync");
    }
    fs::remove_all(dir);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      rows[r].ops.push_back(ops[r]);
      rows[r].cpu_us.push_back(cpu_us[r]);
    }
    std::fprintf(stderr, "%s done\n", name.c_str());
  }
  std::printf("entries %llu, key 16 B, value %zu B\n", static_cast<unsigned long long>(n),
              g_value_bytes);
  std::printf("%-20s %12s %12s %12s %10s %10s\n", "ops/s", "kelpo", "rocksdb", "leveldb", "k/rocks",
              "k/level");
  for (const auto& r : rows) {
    if (r.ops.size() < 3) {
      std::printf("%-20s %12.0f\n", r.name.c_str(), r.ops[0]);
      continue;
    }
    std::printf("%-20s %12.0f %12.0f %12.0f %10.2f %10.2f\n", r.name.c_str(), r.ops[0], r.ops[1],
                r.ops[2], r.ops[0] / r.ops[1], r.ops[0] / r.ops[2]);
  }
  std::printf("cpu us/op: reads charge the reading threads' cpu, writes the process's\n");
  std::printf("%-20s %12s %12s %12s %10s %10s\n", "cpu us/op", "kelpo", "rocksdb", "leveldb",
              "k/rocks", "k/level");
  for (const auto& r : rows) {
    if (r.cpu_us.size() < 3) {
      std::printf("%-20s %12.3f\n", r.name.c_str(), r.cpu_us[0]);
      continue;
    }
    std::printf("%-20s %12.3f %12.3f %12.3f %10.2f %10.2f\n", r.name.c_str(), r.cpu_us[0],
                r.cpu_us[1], r.cpu_us[2], r.cpu_us[0] / r.cpu_us[1], r.cpu_us[0] / r.cpu_us[2]);
  }
  // The first get after the reopen, then amplification after fillrandom, the memtable flushed
  // and compactions settled: folder bytes without logs over user bytes, and bytes written
  // (logs included) over user bytes.
  if (!filter.all()) return 0;
  for (const auto& [label, amp] :
       {std::pair{"first get (us)", &first_get_us}, std::pair{"space amp (settled)", &space_amp},
        std::pair{"write amp (settled)", &write_amp}}) {
    std::printf("%-20s", label);
    for (double a : *amp) std::printf(" %12.2f", a);
    std::printf("\n");
  }
  return 0;
}
