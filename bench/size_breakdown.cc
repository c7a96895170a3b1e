// Where the bytes of a database folder go: allocated bytes per file kind, table sections and
// data-block compression per keyspace, and per partition the key and value bytes of each kind
// of entry (text postings split into their value fields).
//
//   size_breakdown FOLDER
//
// FOLDER is the engine folder (the one holding data/ and keyspaces/). The tool opens the Kelpo
// database in it, which writes a journal: run it on a copy.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "core/codec.h"
#include "kelpo/kelpo_backend.h"
#include "pakri/archive.h"
#include "pakri/file.h"
#include "storage/backend.h"

namespace fs = std::filesystem;
namespace st = zuruver::storage;
using zuruver::u64;

namespace {

// Shared by three tallies. Files and table sections use only count and bytes and pass 0 for the
// key size; partition entries use all three fields.
struct Sum {
  u64 count = 0;
  u64 bytes = 0;
  u64 keys = 0;
  void add(u64 k, u64 v) {
    ++count;
    keys += k;
    bytes += v;
  }
};

// st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are 4096
// bytes. A sparse file can thus show less than its length. A file that cannot be examined counts
// as 0.
u64 allocated(const fs::path& p) {
  struct stat s{};
  if (::stat(p.c_str(), &s) != 0) return 0;
  return static_cast<u64>(s.st_blocks) * 512;
}

double mib(u64 b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

// Sorts by the path relative to the root: keyspaces/3/tables/7 gives "keyspace 3 tables". main
// recognises table files by the " tables" ending, so that wording must stay in step. The order of
// the name tests matters too: vstore_a.wal counts as a vector store, not as a write-ahead log.
std::string file_kind(const fs::path& rel) {
  const std::string s = rel.generic_string();
  const std::string name = rel.filename().string();
  if (s.starts_with("keyspaces/")) {
    auto parts = std::vector<std::string>();
    for (const auto& p : rel) parts.push_back(p.string());
    std::string ks = parts.size() > 1 ? parts[1] : "?";
    if (parts.size() > 2 && parts[2] == "tables") return "keyspace " + ks + " tables";
    if (parts.size() > 2 && parts[2] == "blobs") return "keyspace " + ks + " blobs";
    return "keyspace " + ks + " version files";
  }
  if (name.ends_with(".jnl")) return "journals";
  if (name.starts_with("vstore_")) return "vector store " + name;
  if (name == "vector_index.bin") return "index file";
  if (name.find(".wal") != std::string::npos) return "write-ahead log";
  return "other";
}

// The kind of an entry, from its partition and key.
std::string entry_kind(st::BackendPartition p, std::string_view key) {
  using P = st::BackendPartition;
  if (p == P::TextIndex) {
    if (key.starts_with('\xFF')) {
      // The name starts at byte 15 and runs to the next zero byte, or to the end of the key if
      // there is none. A key with this first byte must have at least 15 bytes, because substr
      // throws past the end.
      std::string_view rest = key.substr(15);
      return "stats " + std::string(rest.substr(0, rest.find('\0')));
    }
    return "posting";
  }
  if (p == P::InternalMetadata) {
    // Keys with this prefix are gathered under one kind. Otherwise the text up to the first zero
    // byte would name the kind, and what follows the prefix would split them into many.
    if (key.starts_with("shred::")) return "shred::";
    return std::string(key.substr(0, key.find('\0')));
  }
  return "entry";
}

// Data-block headers of a table's data section: (blocks, stored payload, raw payload).
void data_blocks(const fs::path& path, u64 len, u64& blocks, u64& stored, u64& raw) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  // The walk starts at the beginning of the file, so it relies on the data section coming first in
  // a table. The three counters are added to and not cleared, which lets main sum over several
  // tables.
  u64 off = 0;
  unsigned char h[33];
  while (off + 33 <= len) {
    // A failed seek or a short read ends the walk; the blocks counted so far are kept.
    if (std::fseek(f, static_cast<long>(off), SEEK_SET) != 0 || std::fread(h, 1, 33, f) != 33) break;
    // Reads four bytes, lowest first: 00 10 00 00 gives 4096. Each byte is widened to u64 before
    // the shift, so a high top byte cannot overflow an int.
    auto u32 = [&](int at) {
      return u64{h[at]} | u64{h[at + 1]} << 8 | u64{h[at + 2]} << 16 | u64{h[at + 3]} << 24;
    };
    ++blocks;
    stored += u32(21);
    raw += u32(25);
    // The next header follows directly after the stored payload: with 4000 stored bytes the step
    // is 4033. The stored size must be used here, as the raw one would land in the wrong place.
    off += 33 + u32(21);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::map<std::string, Sum> files;
  std::map<std::string, Sum> sections;  // "keyspace N section"
  std::map<std::string, std::array<u64, 3>> blocks;
  u64 total = 0;
  // The folder is measured before the backend is opened, because opening writes a journal that
  // would otherwise show up in the sizes.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), root);
    const u64 a = allocated(e.path());
    total += a;
    const std::string kind = file_kind(rel);
    files[kind].add(0, a);
    if (kind.ends_with(" tables")) {
      auto r = pakri::Reader::open(e.path());
      // A table that cannot be opened is missing from the section and block figures, but its
      // allocated size has already been counted above.
      if (!r) continue;
      // Cuts off the 7 characters of " tables", leaving for example "keyspace 3".
      const std::string ks = kind.substr(0, kind.size() - 7);
      for (const auto& s : r->toc().entries()) {
        sections[ks + " " + s.name].add(0, s.len);
        if (s.name == "data") {
          // The first access to a keyspace creates its array filled with zeros, so data_blocks can
          // add to it straight away.
          auto& b = blocks[ks];
          data_blocks(e.path(), s.len, b[0], b[1], b[2]);
        }
      }
    }
  }
  std::printf("folder %s: %.1f MiB allocated\n\nper file kind (allocated):\n", root.c_str(),
              mib(total));
  for (const auto& [k, s] : files) {
    std::printf("  %-36s %6llu files %10.2f MiB\n", k.c_str(), (unsigned long long)s.count,
                mib(s.bytes));
  }
  std::printf("\ntable sections (bytes):\n");
  for (const auto& [k, s] : sections) {
    std::printf("  %-36s %10.2f MiB\n", k.c_str(), mib(s.bytes));
  }
  std::printf("\ndata blocks (count, stored payload, uncompressed payload):\n");
  for (const auto& [k, b] : blocks) {
    std::printf("  %-24s %8llu blocks %10.2f MiB stored %10.2f MiB raw\n", k.c_str(),
                (unsigned long long)b[0], mib(b[1]), mib(b[2]));
  }

  auto backend = kelpo::KelpoBackend::open(root.string());
  if (!backend) {
    std::fprintf(stderr, "open: %s\n", backend.error().to_string().c_str());
    return 1;
  }
  std::printf("\nentries per partition and kind (count, key bytes, value bytes):\n");
  for (std::size_t i = 0; i < st::kPartitionCount; ++i) {
    const auto p = static_cast<st::BackendPartition>(i);
    auto ks = (*backend)->database()->keyspace(std::string(st::partition_name(p)));
    std::map<std::string, Sum> kinds;
    // Posting values: node id, tf, count and positions bytes.
    u64 id_b = 0, tf_b = 0, n_b = 0, pos_b = 0, pos_delta_b = 0, positions = 0;
    // An empty prefix matches each key, so this walks the whole partition.
    auto it = (*backend)->scan_prefix_iter(p, "");
    if (!it) continue;
    while (auto item = (*it)->next_view()) {
      // There are two layers to test: the loop condition ends the scan when no item is left, and
      // this check catches an item that carries an error.
      if (!*item) {
        std::fprintf(stderr, "scan: %s\n", item->error().to_string().c_str());
        return 1;
      }
      const auto& kv = **item;
      kinds[entry_kind(p, kv.key)].add(kv.key.size(), kv.value.size());
      if (p == st::BackendPartition::TextIndex && !kv.key.starts_with('\xFF')) {
        // Either 80 00 and positions to the end, or node id, tf, count, positions.
        const bool derived = kv.value.starts_with(std::string_view("\x80\0", 2));
        zuruver::Decoder dec(kv.value);
        // Field sizes are found by noting how many bytes remain before and after each read, so a,
        // b, c and d fall step by step. In the derived form no tf or count is read, hence b, c and
        // d are equal and all the rest is positions.
        const std::size_t a = kv.value.size();
        if (derived) {
          (void)dec.get_raw(2);
        } else {
          (void)dec.get_u128();
        }
        const std::size_t b = dec.remaining();
        if (!derived) (void)dec.get_u32();
        const std::size_t c = dec.remaining();
        // The derived form stores no count, so the largest possible value lets the loop run until
        // the bytes are used up. In the other form the loop stops at the count or at the end of
        // the value, whichever comes first.
        u64 count = derived ? ~u64{0} : dec.get_u64().value_or(0);
        const std::size_t d = dec.remaining();
        id_b += a - b;
        tf_b += b - c;
        n_b += c - d;
        pos_b += d;
        u64 last = 0;
        for (u64 j = 0; j < count && !dec.at_end(); ++j) {
          u64 v = dec.get_u32().value_or(0);
          u64 delta = v - last;
          last = v;
          // Estimates the size if each position were stored as its distance from the one before,
          // at 7 bits per byte. Positions 5, 200 and 20000 have distances 5, 195 and 19800 and
          // would take 1 + 2 + 3 = 6 bytes. Nothing is written; larger distances are also counted
          // as 3.
          pos_delta_b += delta < 128 ? 1 : delta < 16384 ? 2 : 3;
          ++positions;
        }
      }
    }
    if (kinds.empty()) continue;
    std::printf("  %s (keyspace %llu)\n", std::string(st::partition_name(p)).c_str(),
                (unsigned long long)(ks ? ks->id() : 0));
    for (const auto& [k, s] : kinds) {
      std::printf("    %-28s %9llu entries %9.2f MiB keys %9.2f MiB values (%.1f + %.1f B/entry)\n",
                  k.c_str(), (unsigned long long)s.count, mib(s.keys), mib(s.bytes),
                  s.count ? double(s.keys) / s.count : 0.0,
                  s.count ? double(s.bytes) / s.count : 0.0);
    }
    if (positions) {
      std::printf(
          "    posting values: head or node id %.2f MiB, tf %.2f MiB, count %.2f MiB, positions %.2f MiB "
          "(%llu positions; delta-coded %.2f MiB)\n",
          mib(id_b), mib(tf_b), mib(n_b), mib(pos_b), (unsigned long long)positions,
          mib(pos_delta_b));
    }
  }
  return 0;
}
