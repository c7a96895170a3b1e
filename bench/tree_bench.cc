// fillrandom through one Ledra tree with flush and leveled compaction on the writer's thread:
// write throughput, write amplification (table bytes written / user bytes) and compaction
// throughput (MB of tables written per second spent compacting), then point reads of written
// keys. With a separation threshold the tree keeps values at or above it in blob files (blob
// bytes count as written bytes; stale blob files are rewritten by compaction).
// Usage: tree_bench [entries=10000000] [folder=/tmp/ledra-tree-bench] [value_size=100]
//                   [separation_threshold=none]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "ledra/blob_tree.h"
#include "ledra/compaction/strategy.h"
#include "ledra/tree.h"

using namespace ledra;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of the table files with ids at or above `from`.
std::uint64_t new_table_bytes(const Tree& t, TableId from) {
  // An id at or above `from`, a counter value taken before a flush or compaction, marks a table
  // made since then. The walk covers the current version only, so a table made and replaced within
  // the same step would not count.
  std::uint64_t n = 0;
  t.current_version().for_each_table([&](const TablePtr& p) {
    if (p->id >= from) {
      std::error_code ec;
      n += std::filesystem::file_size(t.tables_folder() / std::to_string(p->id), ec);
    }
  });
  return n;
}

// Bytes of the blob files with ids at or above `from`.
std::uint64_t new_blob_bytes(const Tree& t, BlobFileId from) {
  // Works like the table count but reads the version's id-to-file map.
  std::uint64_t n = 0;
  for (const auto& [id, b] : *t.current_version().blob_files()) {
    std::error_code ec;
    if (id >= from) n += std::filesystem::file_size(t.blobs_folder() / std::to_string(id), ec);
  }
  return n;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // The argument is read as a decimal number, so text that does not start with one becomes 0.
  const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const std::filesystem::path folder = argc > 2 ? argv[2] : "/tmp/ledra-tree-bench";
  const std::size_t kValueSize = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  // The presence of the fourth argument selects the blob tree, not its value: passing 0 still
  // opens one, with a threshold of 0.
  const bool blob = argc > 4;
  // Everything under the folder is deleted here and again at the end, so a path given by hand must
  // hold nothing worth keeping.
  std::filesystem::remove_all(folder);
  // `seqno` numbers the writes, while `visible` holds the bound that point reads and compaction
  // are given.
  SequenceNumberCounter seqno, visible;
  Config config = Config::with_path(folder, seqno, visible);
  if (blob) {
    KvSeparationOptions kv;
    kv.separation_threshold = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    kv.file_target_size = 64ull << 20;
    kv.staleness_threshold = 0.25f;
    kv.age_cutoff = 1.0f;
    config.kv_separation_opts = kv;
  }
  // Just one of the two is filled, depending on `blob`. They live at function scope because `tree`
  // below refers into the one that was opened.
  std::optional<BlobTree> blob_tree;
  std::optional<Tree> plain_tree;
  if (blob) {
    auto opened = BlobTree::open(config);
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().debug().c_str());
      return 1;
    }
    blob_tree.emplace(std::move(*opened));
  } else {
    auto opened = Tree::open(config);
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().debug().c_str());
      return 1;
    }
    plain_tree.emplace(std::move(*opened));
  }
  // Inserts, flushes and compactions go through this reference in both modes. The reads at the end
  // must use `blob_tree` itself when there is one, since the index alone does not resolve
  // separated values.
  Tree& tree = blob ? blob_tree->index() : *plain_tree;
  LeveledStrategy strategy;
  constexpr std::uint64_t kMemtableBytes = 16ull << 20;

  std::mt19937_64 rng(1);
  std::string value(kValueSize, 'v');
  std::uint64_t user_bytes = 0, flushed = 0, compacted = 0;
  Clock::duration compact_time{};
  // Runs on the writer's thread, so inserts wait until the flush and its compactions are done, and
  // that wait is part of the write throughput.
  auto flush_and_compact = [&] {
    tree.rotate_memtable();
    {
      // Both counters are read before the flush so that its output files can be told from older
      // ones by id.
      const TableId from = tree.table_id_counter().get();
      const BlobFileId blob_from = tree.blob_file_id_counter().get();
      // The lock is held until the end of this block, covering the flush and the size count, and
      // is released before compaction starts.
      auto lock = tree.get_flush_lock();
      if (auto r = tree.flush(0); !r) std::abort();
      flushed += new_table_bytes(tree, from) + new_blob_bytes(tree, blob_from);
    }
    // At most eight rounds follow each flush; work still left then waits for the next one. An
    // unchanged version id means the round did nothing, which ends the loop early.
    for (int i = 0; i < 8; ++i) {
      const TableId from = tree.table_id_counter().get();
      const BlobFileId blob_from = tree.blob_file_id_counter().get();
      const auto before = tree.current_version().id();
      const auto start = Clock::now();
      if (auto r = tree.compact(strategy, visible.get()); !r) std::abort();
      // Only the compact call is timed here. Walking the files for their sizes counts toward the
      // total time but not toward the compaction time.
      compact_time += Clock::now() - start;
      compacted += new_table_bytes(tree, from) + new_blob_bytes(tree, blob_from);
      if (tree.current_version().id() == before) break;
    }
  };

  const auto start = Clock::now();
  char key[17];
  for (std::uint64_t i = 0; i < entries; ++i) {
    // Sixteen zero-padded hex digits plus the terminator fill the 17 bytes, and the padding makes
    // byte order equal to numeric order.
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(rng()));
    // Varies the first eight bytes with the entry number, three bits further along for each byte:
    // entry 100 gives 22, 12, 1 and then zeros, so the value starts with "wmbaaaaa".
    for (std::size_t k = 0; k < 8; ++k) value[k] = static_cast<char>('a' + (i >> (k * 3)) % 26);
    const SeqNo s = seqno.next();
    auto [item, mem] = tree.insert(Slice(std::string_view(key, 16)), Slice(value), s);
    // The bound is one past the number just written, so a read at `visible` covers this entry.
    visible.fetch_max(s + 1);
    user_bytes += 16 + kValueSize;
    if (mem >= kMemtableBytes) flush_and_compact();
  }
  // Writes out the last, partly filled memtable before the clock stops, so its bytes and time are
  // counted too.
  flush_and_compact();
  const double total = secs(Clock::now() - start);

  std::printf("entries=%llu user_MB=%.1f time_s=%.2f\n", static_cast<unsigned long long>(entries),
              user_bytes / 1e6, total);
  std::printf("fillrandom_ops_per_s=%.0f fillrandom_MB_per_s=%.1f\n", entries / total,
              user_bytes / 1e6 / total);
  // With 100 MB of user data, 110 MB flushed and 290 MB compacted, this prints 4.00.
  std::printf("write_amplification=%.2f (flush %.1f MB, compaction %.1f MB)\n",
              (flushed + compacted) / static_cast<double>(user_bytes), flushed / 1e6,
              compacted / 1e6);
  // The floor of 1e-9 seconds avoids a division by zero when no compaction time was recorded.
  std::printf("compaction_MB_per_s=%.1f (%.2f s compacting)\n",
              compacted / 1e6 / std::max(secs(compact_time), 1e-9), secs(compact_time));
  // Point reads of written keys (values resolved through blob files in a blob tree).
  const std::uint64_t reads = std::min<std::uint64_t>(entries, 100000);
  // The same seed replays the key sequence from its start, so the reads ask for the first `reads`
  // keys in the order they were inserted.
  rng.seed(1);
  std::uint64_t found = 0;
  const auto read_start = Clock::now();
  for (std::uint64_t i = 0; i < reads; ++i) {
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(rng()));
    const Slice k(std::string_view(key, 16));
    auto v = blob ? blob_tree->get(k, visible.get()) : plain_tree->get(k, visible.get());
    // A read error ends the run, whereas a key that is not found only lowers `found`.
    if (!v) std::abort();
    found += v->has_value();
  }
  const double read_s = secs(Clock::now() - read_start);
  std::printf("readrandom_ops_per_s=%.0f (%llu of %llu found)\n", reads / read_s,
              static_cast<unsigned long long>(found), static_cast<unsigned long long>(reads));
  for (std::size_t l = 0; l < 7; ++l) {
    std::printf("L%zu tables=%zu\n", l, tree.current_version().level(l).table_count());
  }
  std::filesystem::remove_all(folder);
  return 0;
}
