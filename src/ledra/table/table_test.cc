// Table files read back: open, point reads at snapshots, range iteration from both ends, the
// scanner, damaged files, refusals and deletion.
#include "ledra/table/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "ledra/test_util.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using table::Writer;

std::string table_key(int i) { return fmt::format("key{:07}", i); }
using test_util::B;

struct Options {
  bool partitioned = false;
  bool pin_index = false;
  bool pin_filter = false;
  bool descriptors = false;
  CompressionType compression = CompressionType::None;
  std::uint32_t block_size = 512;
  float hash_ratio = 0.0f;
  bool map_compressed = true;
  std::string name() const {
    return fmt::format("part{}_pini{}_pinf{}_desc{}_lz4{}_map{}_hash{}", partitioned, pin_index,
                       pin_filter, descriptors, compression == CompressionType::Lz4,
                       map_compressed, hash_ratio > 0);
  }
};

// Entries in internal-key order: every key has 1 to 4 versions; some newest are tombstones.
std::vector<InternalValue> make_entries(int keys, std::uint32_t seed, SeqNo base = 10) {
  std::mt19937 rng(seed);
  std::vector<InternalValue> out;
  for (int i = 0; i < keys; ++i) {
    const int versions = 1 + static_cast<int>(rng() % 4);
    SeqNo s = base + rng() % 50 + static_cast<SeqNo>(versions) * 3;
    for (int v = 0; v < versions; ++v) {
      const bool tomb = v == 0 && rng() % 7 == 0;
      out.push_back(InternalValue::from_components(
          Slice(table_key(i * 2)), tomb ? Slice() : Slice(fmt::format("value-{}-{}", i * 2, s)), s,
          tomb ? ValueType::Tombstone : ValueType::Value));
      s -= 1 + rng() % 2;
    }
  }
  return out;
}

// The newest entry of `k` below `seqno` in the model.
std::optional<InternalValue> model_get(const std::vector<InternalValue>& entries,
                                       const std::string& k, SeqNo seqno) {
  for (const auto& e : entries) {
    if (e.key.user_key == k && e.key.seqno < seqno) return e;
  }
  return std::nullopt;
}

std::pair<TableId, Checksum> write_table(const std::filesystem::path& path, TableId id,
                                         const std::vector<InternalValue>& entries,
                                         const Options& o) {
  auto w = Writer::create(path, id, 0);
  EXPECT_TRUE(w.has_value());
  w->use_data_block_size(o.block_size)
      .use_data_block_compression(o.compression)
      .use_index_block_compression(o.compression)
      .use_data_block_hash_ratio(o.hash_ratio);
  if (o.partitioned) w->use_partitioned_index().use_partitioned_filter();
  for (const auto& e : entries) EXPECT_TRUE(w->write(e));
  auto r = std::move(*w).finish();
  EXPECT_TRUE(r.has_value() && r->has_value());
  return **r;
}

struct Opened {
  std::shared_ptr<Cache> cache;
  std::shared_ptr<DescriptorTable> descriptors;
  Table table;
};

Opened open_table(const std::filesystem::path& path, const Options& o, SeqNo global = 0,
                  std::uint64_t cache_bytes = 1 << 20) {
  auto cache = Cache::with_capacity_bytes(cache_bytes);
  auto desc = o.descriptors ? std::make_shared<DescriptorTable>(16) : nullptr;
  auto t = Table::recover(path, Checksum(1), global, 3, cache, desc, o.pin_filter, o.pin_index,
                          o.map_compressed);
  if (!t) ADD_FAILURE() << t.error().display();
  return Opened{cache, desc, std::move(*t)};
}

std::vector<Options> all_forms() {
  std::vector<Options> out;
  for (int bits = 0; bits < 16; ++bits) {
    Options o;
    o.partitioned = bits & 1;
    o.pin_index = bits & 2;
    o.pin_filter = bits & 4;
    o.descriptors = bits & 8;
    o.compression = (bits % 3 == 0) ? CompressionType::Lz4 : CompressionType::None;
    o.map_compressed = (bits / 3) % 2 == 0;  // compressed tables mapped and read through the file
    o.hash_ratio = (bits % 5 == 0) ? 0.75f : 0.0f;
    if (o.partitioned) o.block_size = 64;  // enough blocks for several index partitions
    out.push_back(o);
  }
  return out;
}

std::string describe(const std::optional<InternalValue>& v) { return v ? v->debug() : "none"; }

// A table of compressed blocks read through its file, index and filter pinned: every block
// a read takes is a data block read with pread.
Options compressed_through_file() {
  Options o;
  o.compression = CompressionType::Lz4;
  o.map_compressed = false;
  o.pin_index = true;
  o.pin_filter = true;
  return o;
}

// `n` point reads of present and absent keys (odd numbers are absent) at random snapshots,
// each checked against the model.
void expect_lookups_match(const Table& t, const std::vector<InternalValue>& entries,
                          std::uint32_t seed, int n) {
  std::mt19937 rng(seed);
  for (int j = 0; j < n; ++j) {
    const int i = static_cast<int>(rng() % 6002);
    const SeqNo s = rng() % 80;
    const std::string k = table_key(i);
    auto got = t.get(B(k), s, hash64(B(k)));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(describe(*got), describe(model_get(entries, k, s))) << k << " @" << s;
  }
}

TEST(Table, PointReadsInEveryIndexAndFilterForm) {
  const auto entries = make_entries(3000, 7);
  for (const Options& o : all_forms()) {
    SCOPED_TRACE(o.name());
    pakri::testing::TempDir dir;
    write_table(dir / "1", 1, entries, o);
    auto t = open_table(dir / "1", o);
    EXPECT_EQ(t.table.metadata().item_count, entries.size());
    EXPECT_EQ(t.table.metadata().id, 1u);
    EXPECT_EQ(t.table.key_range().min.to_string(), table_key(0));
    if (o.partitioned) {
      EXPECT_GT(t.table.metadata().index_block_count, 1u);
    }
    expect_lookups_match(t.table, entries, 1, 1500);
  }
}

TEST(Table, VersionsOfOneKeySpanBlocks) {
  pakri::testing::TempDir dir;
  std::vector<InternalValue> entries;
  entries.push_back(InternalValue::new_value(Slice("a"), Slice("a"), 500));
  for (SeqNo s = 400; s > 0; --s) {
    entries.push_back(InternalValue::new_value(Slice("k"), Slice(fmt::format("v{:04}", s)), s));
  }
  entries.push_back(InternalValue::new_value(Slice("z"), Slice("z"), 1));
  Options o;
  o.block_size = 100;
  write_table(dir / "1", 1, entries, o);
  auto t = open_table(dir / "1", o);
  ASSERT_GT(t.table.metadata().data_block_count, 10u);
  for (SeqNo s : {2u, 3u, 50u, 133u, 400u, 401u, 1000u}) {
    auto got = t.table.get(B("k"), s, hash64(B("k")));
    ASSERT_TRUE(got.has_value() && got->has_value()) << s;
    EXPECT_EQ((*got)->key.seqno, std::min<SeqNo>(s - 1, 400));
  }
  EXPECT_FALSE(t.table.get(B("k"), 1, hash64(B("k")))->has_value());
}

TEST(Table, GlobalSequenceNumberShift) {
  pakri::testing::TempDir dir;
  std::vector<InternalValue> entries = {InternalValue::new_value(Slice("k"), Slice("new"), 5),
                                        InternalValue::new_value(Slice("k"), Slice("old"), 2)};
  Options o;
  write_table(dir / "1", 1, entries, o);
  auto t = open_table(dir / "1", o, 100);
  struct Case {
    SeqNo snapshot;
    std::optional<SeqNo> seqno;
  };
  for (const auto& c : {Case{100, std::nullopt}, Case{50, std::nullopt}, Case{102, std::nullopt},
                        Case{103, 102}, Case{105, 102}, Case{106, 105}, Case{~0ull, 105}}) {
    auto got = t.table.get(B("k"), c.snapshot, hash64(B("k")));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->has_value(), c.seqno.has_value()) << c.snapshot;
    if (c.seqno) {
      EXPECT_EQ((*got)->key.seqno, *c.seqno) << c.snapshot;
    }
  }
  auto it = t.table.range(Bound::unbounded(), Bound::unbounded());
  EXPECT_EQ((*it.next())->key.seqno, 105u);
  EXPECT_EQ((*it.next_back())->key.seqno, 102u);
}

TEST(Table, SnapshotAndFilterAnswerWithoutReadingBlocks) {
  pakri::testing::TempDir dir;
  const auto entries = make_entries(500, 3, 100);
  Options o;
  write_table(dir / "1", 1, entries, o);
  auto t = open_table(dir / "1", o);
  // At or below the lowest seqno nothing is visible: no block is read.
  auto got = t.table.get(B(table_key(0)), t.table.metadata().seqno_min, hash64(B(table_key(0))));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(t.cache->len(), 0u);
  // A filtered miss reads only the filter: with an unpinned full filter, one cached block.
  int filtered = 0;
  for (int i = 0; i < 200; ++i) {
    auto fresh = open_table(dir / "1", o);
    const std::string k = table_key(2 * i + 1);
    ASSERT_FALSE(fresh.table.get(B(k), ~0ull, hash64(B(k)))->has_value());
    filtered += fresh.cache->len() == 1;
  }
  EXPECT_GT(filtered, 185);
}

// Collects a range by a pattern of forward (true) and backward steps; returns items in key
// order.
std::vector<std::string> collect(table::Iter it, std::mt19937& rng, int mode) {
  std::vector<std::string> front, back;
  for (;;) {
    const bool forward = mode == 0 ? true : mode == 1 ? false : (rng() & 1);
    auto x = forward ? it.next() : it.next_back();
    if (!x) {
      // One side ended: the other must end as well.
      EXPECT_FALSE(forward ? it.next_back().has_value() : it.next().has_value());
      break;
    }
    EXPECT_TRUE(x->has_value());
    (forward ? front : back).push_back((*x)->key.debug());
  }
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

bool in_bounds(const Slice& k, const Bound& lo, const Bound& hi) {
  if (lo.kind == Bound::Kind::Included && k < lo.key) return false;
  if (lo.kind == Bound::Kind::Excluded && k <= lo.key) return false;
  if (hi.kind == Bound::Kind::Included && k > hi.key) return false;
  if (hi.kind == Bound::Kind::Excluded && k >= hi.key) return false;
  return true;
}

TEST(Table, RangesFromBothEndsAndMixed) {
  const auto entries = make_entries(1500, 11);
  std::mt19937 rng(5);
  for (const Options& o : all_forms()) {
    SCOPED_TRACE(o.name());
    pakri::testing::TempDir dir;
    write_table(dir / "1", 1, entries, o);
    auto t = open_table(dir / "1", o);
    auto bound = [&]() {
      const int r = static_cast<int>(rng() % 3);
      // Keys just outside the table and absent (odd) keys included.
      const std::string k = table_key(static_cast<int>(rng() % 3010) - 4 < 0 ? 0 : rng() % 3010);
      return r == 0   ? Bound::unbounded()
             : r == 1 ? Bound::included(Slice(k))
                      : Bound::excluded(Slice(k));
    };
    for (int n = 0; n < 60; ++n) {
      Bound lo = bound(), hi = bound();
      std::vector<std::string> want;
      for (const auto& e : entries) {
        if (in_bounds(e.key.user_key, lo, hi)) want.push_back(e.key.debug());
      }
      const int mode = n % 3;
      ASSERT_EQ(collect(t.table.range(lo, hi), rng, mode), want) << n;
    }
  }
}

TEST(Table, RangeEdges) {
  pakri::testing::TempDir dir;
  std::vector<InternalValue> entries;
  for (int i = 10; i < 20; ++i)
    entries.push_back(InternalValue::new_value(Slice(table_key(i)), Slice("v"), 1));
  Options o;
  o.block_size = 30;
  write_table(dir / "1", 1, entries, o);
  auto t = open_table(dir / "1", o);
  std::mt19937 rng(1);
  auto keys = [&](Bound lo, Bound hi) {
    std::vector<std::string> out;
    for (auto& s : collect(t.table.range(std::move(lo), std::move(hi)), rng, 0))
      out.push_back(s.substr(0, 10));
    return out;
  };
  EXPECT_EQ(keys(Bound::excluded(Slice(table_key(12))), Bound::excluded(Slice(table_key(15)))),
            (std::vector<std::string>{table_key(13), table_key(14)}));
  EXPECT_EQ(keys(Bound::included(Slice(table_key(12))), Bound::included(Slice(table_key(13)))),
            (std::vector<std::string>{table_key(12), table_key(13)}));
  EXPECT_TRUE(keys(Bound::included(Slice(table_key(20))), Bound::unbounded()).empty());
  EXPECT_TRUE(keys(Bound::unbounded(), Bound::excluded(Slice(table_key(10)))).empty());
  EXPECT_TRUE(
      keys(Bound::included(Slice(table_key(1))), Bound::included(Slice(table_key(9)))).empty());
  EXPECT_TRUE(keys(Bound::excluded(Slice(table_key(19))), Bound::unbounded()).empty());
}

// A block holds one entry when the entry alone reaches the block size, with two exceptions:
// compressed, a block of such entries whose values compress to a few bytes would be mostly
// header, trailer and index entry, so it takes several; uncompressed, a block takes up to
// three entries below three block sizes, so that header, trailer and index entry cost under
// 1 % of them. Values that do not compress keep one entry per block, and so do uncompressed
// entries of three block sizes. Every entry reads back either way.
TEST(Table, BlocksOfLargeValuesThatCompressWellTakeSeveralEntries) {
  struct Case {
    const char* name;
    CompressionType compression;
    bool random_values;
    std::size_t value_bytes;
    std::size_t per_block;  // 0: several, at least three
  };
  const Case cases[] = {
      {"lz4, repetitive", CompressionType::Lz4, false, 4096, 0},
      {"lz4, random", CompressionType::Lz4, true, 4096, 1},
      {"none, repetitive", CompressionType::None, false, 4096, 3},
      {"none, half a block", CompressionType::None, false, 2500, 3},
      {"none, three blocks", CompressionType::None, false, 3 * 4096, 1},
  };
  std::mt19937_64 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InternalValue> entries;
    for (int i = 0; i < 200; ++i) {
      std::string v(c.value_bytes, 'v');
      if (c.random_values) {
        for (auto& ch : v) ch = static_cast<char>(rng());
      }
      v.replace(0, 10, table_key(i));
      entries.push_back(InternalValue::new_value(Slice(table_key(i)), Slice(v), 5));
    }
    pakri::testing::TempDir dir;
    Options o;
    o.compression = c.compression;
    o.block_size = 4096;
    write_table(dir / "1", 1, entries, o);
    auto t = open_table(dir / "1", o);
    const std::uint64_t blocks = t.table.metadata().data_block_count;
    if (c.per_block == 0) {
      EXPECT_LE(blocks, entries.size() / 3);
    } else {
      EXPECT_EQ(blocks, (entries.size() + c.per_block - 1) / c.per_block);
    }
    for (const auto& e : entries) {
      const std::string k = e.key.user_key.to_string();
      auto got = t.table.get(B(k), 6, hash64(B(k)));
      ASSERT_TRUE(got.has_value() && got->has_value()) << k;
      EXPECT_EQ((*got)->value, e.value) << k;
    }
    auto scan = t.table.scan();
    ASSERT_TRUE(scan.has_value());
    std::size_t n = 0;
    while (auto x = scan->next()) {
      ASSERT_TRUE(x->has_value()) << x->error().display();
      ASSERT_LT(n, entries.size());
      EXPECT_EQ((*x)->value, entries[n].value);
      ++n;
    }
    EXPECT_EQ(n, entries.size());
  }
}

TEST(Table, ScannerReadsExactlyTheDataBlocks) {
  pakri::testing::TempDir dir;
  const auto entries = make_entries(2000, 2);
  for (auto c : {CompressionType::None, CompressionType::Lz4}) {
    Options o;
    o.compression = c;
    write_table(dir / "1", 1, entries, o);
    auto t = open_table(dir / "1", o);
    auto s = open_table(dir / "1", o, 7).table.scan();
    ASSERT_TRUE(s.has_value());
    std::size_t n = 0;
    while (auto x = s->next()) {
      ASSERT_TRUE(x->has_value()) << x->error().display();
      ASSERT_LT(n, entries.size());
      EXPECT_EQ((*x)->key.user_key, entries[n].key.user_key);
      EXPECT_EQ((*x)->key.seqno, entries[n].key.seqno + 7);
      ++n;
    }
    EXPECT_EQ(n, entries.size());
    // Fewer blocks asked: fewer items, then the end, though more blocks follow.
    auto part = table::Scanner::create(dir / "1", 2, c, 0);
    std::size_t m = 0;
    while (auto x = part->next()) m += x->has_value();
    EXPECT_GT(m, 0u);
    EXPECT_LT(m, entries.size());
  }
}

// Flips one byte in the middle of the data section.
void damage_data_section(const std::filesystem::path& path) {
  auto reader = pakri::Reader::open(path);
  const auto data_len = reader->toc().section("tli")->pos;
  auto bytes = pakri::testing::read_file(path);
  bytes[data_len / 2] ^= 0x40;
  pakri::testing::write_file(path, bytes);
}

TEST(Table, DamagedDataBlockIsAnErrorEverywhere) {
  for (auto c : {CompressionType::None, CompressionType::Lz4}) {
    pakri::testing::TempDir dir;
    std::vector<InternalValue> entries;
    for (int i = 0; i < 400; ++i)
      entries.push_back(
          InternalValue::new_value(Slice(table_key(i)), Slice(table_key(i * 7919 % 400)), 1));
    Options o;
    o.compression = c;
    o.pin_filter = true;
    write_table(dir / "1", 1, entries, o);
    damage_data_section(dir / "1");
    auto t = open_table(dir / "1", o);
    // Some key in the damaged block: reading it must fail, never return a wrong value. Each
    // key is read twice: a point read copies blocks out of a stretch of the file it meets for
    // the first time and reads the mapping afterwards, and both ways must check.
    int errors = 0;
    for (int n = 0; n < 800; ++n) {
      const int i = n % 400;
      auto got = t.table.get(B(table_key(i)), ~0ull, hash64(B(table_key(i))));
      if (!got) {
        ++errors;
        EXPECT_TRUE(got.error().kind() == Error::Kind::ChecksumMismatch ||
                    got.error().kind() == Error::Kind::Decompress)
            << got.error().display();
        continue;
      }
      ASSERT_TRUE(got->has_value()) << i;
      EXPECT_EQ((*got)->value.to_string(), table_key(i * 7919 % 400));
    }
    EXPECT_GT(errors, 0);
    EXPECT_EQ(errors % 2, 0);  // the same keys fail both times
    auto it = t.table.range(Bound::unbounded(), Bound::unbounded());
    bool saw_error = false;
    while (auto x = it.next()) saw_error |= !x->has_value();
    EXPECT_TRUE(saw_error);
    auto s = table::Scanner::create(dir / "1", t.table.metadata().data_block_count, c, 0);
    saw_error = false;
    while (auto x = s->next()) saw_error |= !x->has_value();
    EXPECT_TRUE(saw_error);
  }
}

// Any single damaged byte, anywhere in the file: open, point reads and ranges give errors or
// right answers, never a crash or a wrong value.
TEST(Table, RandomDamageNeverCrashesOrLies) {
  pakri::testing::TempDir dir;
  const auto entries = make_entries(300, 9);
  for (const Options& o :
       {Options{}, Options{true, false, false, false, CompressionType::Lz4, 64},
        Options{true, false, false, false, CompressionType::Lz4, 64, 0.0f, false}}) {
    write_table(dir / "clean", 1, entries, o);
    const auto clean = pakri::testing::read_file(dir / "clean");
    std::mt19937 rng(3);
    for (int round = 0; round < 150; ++round) {
      auto bytes = clean;
      const std::size_t pos = rng() % bytes.size();
      bytes[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      pakri::testing::write_file(dir / "1", bytes);
      auto t = Table::recover(dir / "1", Checksum(), 0, 0, Cache::with_capacity_bytes(1 << 20),
                              nullptr, o.pin_filter, o.pin_index);
      if (!t) continue;
      for (int n = 0; n < 40; ++n) {
        const std::string k = table_key(static_cast<int>(rng() % 600));
        const SeqNo s = rng() % 80;
        auto got = t->get(B(k), s, hash64(B(k)));
        if (!got) continue;
        EXPECT_EQ(describe(*got), describe(model_get(entries, k, s))) << pos;
      }
      auto it = t->range(Bound::unbounded(), Bound::unbounded());
      std::size_t i = 0;
      while (auto x = it.next()) {
        if (!x->has_value()) break;
        ASSERT_LT(i, entries.size()) << pos;
        EXPECT_EQ((*x)->key.debug(), entries[i].key.debug()) << pos;
        ++i;
      }
    }
  }
}

// Rewrites one meta property in place (same length), keeping the archive valid.
void patch_meta(const std::filesystem::path& path, const std::string& name, std::string value) {
  auto reader = pakri::Reader::open(path);
  auto e = reader->toc().section("meta");
  auto file = File::open_read(path);
  auto block = Block::from_file(*file, BlockHandle{e->pos, static_cast<std::uint32_t>(e->len)},
                                CompressionType::None);
  auto db = DataBlock::open(block->data);
  std::vector<InternalValue> items;
  auto it = db->iter();
  while (auto x = it.next()) {
    InternalValue v = **x;
    if (v.key.user_key == name) v.value = Slice(value);
    items.push_back(v);
  }
  std::vector<std::uint8_t> payload;
  DataBlock::encode_into(payload, items, 1, 0.0f);
  std::vector<std::uint8_t> encoded;
  ASSERT_TRUE(Block::write_into(encoded, payload, BlockType::Meta, CompressionType::None));
  ASSERT_EQ(encoded.size(), e->len);
  auto bytes = pakri::testing::read_file(path);
  std::copy(encoded.begin(), encoded.end(), bytes.begin() + static_cast<std::ptrdiff_t>(e->pos));
  pakri::testing::write_file(path, bytes);
}

TEST(Table, RefusedMetaBlocks) {
  struct Case {
    std::string property, value, text;
  };
  const std::vector<Case> cases = {
      {"table_version", "\x02", "unspported table version 2"},
      {"restart_interval#index", "\x02",
       "index block restart intervals >1 are not supported for this version"},
      {"filter_hash_type", "\x01", "invalid hash type: 1"},
      {"checksum_type", "\x07", "invalid checksum type: 7"},
  };
  for (const auto& c : cases) {
    pakri::testing::TempDir dir;
    write_table(dir / "1", 1, make_entries(10, 1), Options{});
    patch_meta(dir / "1", c.property, c.value);
    auto t = Table::recover(dir / "1", Checksum(), 0, 0, Cache::with_capacity_bytes(1000), nullptr,
                            false, false);
    ASSERT_FALSE(t.has_value()) << c.property;
    EXPECT_EQ(t.error().kind(), Error::Kind::Io);
    EXPECT_EQ(t.error().io().message, c.text);
  }
  // A bad compression byte.
  pakri::testing::TempDir dir;
  write_table(dir / "1", 1, make_entries(10, 1), Options{});
  patch_meta(dir / "1", "compression#data", "\x05");
  auto t = Table::recover(dir / "1", Checksum(), 0, 0, Cache::with_capacity_bytes(1000), nullptr,
                          false, false);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), Error::Kind::InvalidTag);
  EXPECT_EQ(t.error().name(), "CompressionType");
}

TEST(Table, MissingSectionsAreUnrecoverable) {
  for (const char* missing : {"tli", "meta"}) {
    pakri::testing::TempDir dir;
    {
      ArchiveWriter archive{FileSink(FileWriter(std::move(*File::create(dir / "1"))))};
      ASSERT_TRUE(archive.start("data"));
      ASSERT_TRUE(archive.write(std::vector<std::uint8_t>(10, 1)));
      for (const char* s : {"tli", "meta"}) {
        if (std::string(s) == missing) continue;
        ASSERT_TRUE(archive.start(s));
        ASSERT_TRUE(archive.write(std::vector<std::uint8_t>(10, 1)));
      }
      ASSERT_TRUE(std::move(archive).into_inner());
    }
    auto t = Table::recover(dir / "1", Checksum(), 0, 0, Cache::with_capacity_bytes(1000), nullptr,
                            false, false);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), Error::Kind::Unrecoverable) << missing;
  }
}

TEST(Table, DeletedTableFileGoesWithItsLastHandle) {
  for (bool descriptors : {false, true}) {
    pakri::testing::TempDir dir;
    Options o;
    o.descriptors = descriptors;
    write_table(dir / "1", 1, make_entries(100, 1), o);
    write_table(dir / "2", 2, make_entries(100, 1), o);
    {
      auto t = open_table(dir / "1", o);
      auto kept = open_table(dir / "2", o);
      ASSERT_TRUE(t.table.get(B(table_key(0)), ~0ull, hash64(B(table_key(0)))));
      if (descriptors) {
        EXPECT_NE(t.descriptors->get(FileKind::Table, 3, 1), nullptr);
      }
      Table copy = t.table;
      copy.mark_as_deleted();
      t.table = kept.table;  // one handle left
      EXPECT_TRUE(std::filesystem::exists(dir / "1"));
      // An iterator keeps reading while its table's file is gone.
      auto it = copy.range(Bound::unbounded(), Bound::unbounded());
      { Table drop = std::move(copy); }
      EXPECT_FALSE(std::filesystem::exists(dir / "1"));
      if (descriptors) {
        EXPECT_EQ(t.descriptors->get(FileKind::Table, 3, 1), nullptr);
      }
      int n = 0;
      while (auto x = it.next()) {
        if (descriptors && !x->has_value()) break;  // the file could not be reopened
        ASSERT_TRUE(x->has_value());
        ++n;
      }
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "2"));
  }
}

TEST(Table, LinkedBlobFiles) {
  pakri::testing::TempDir dir;
  auto entries = make_entries(10, 1);
  {
    auto w = Writer::create(dir / "1", 1, 0);
    for (const auto& e : entries) ASSERT_TRUE(w->write(e));
    w->link_blob_files({LinkedFile{4, 2, 100, 60}, LinkedFile{9, 1, 5, 5}});
    ASSERT_TRUE(std::move(*w).finish());
  }
  write_table(dir / "2", 2, entries, Options{});
  auto t = open_table(dir / "1", Options{});
  auto refs = t.table.list_blob_file_references();
  ASSERT_TRUE(refs.has_value() && refs->has_value());
  EXPECT_EQ(**refs, (std::vector<LinkedFile>{{4, 2, 100, 60}, {9, 1, 5, 5}}));
  auto none = open_table(dir / "2", Options{}).table.list_blob_file_references();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Table, RollingWriterRunReopensAndReadsBack) {
  const char* env = std::getenv("LEDRA_TABLE_STRESS");
  const int keys = env ? 2'000'000 : 200'000;
  pakri::testing::TempDir dir;
  SequenceNumberCounter ids;
  auto mw = table::MultiWriter::create(dir.path(), ids, 1 << 20, 3);
  mw->use_partitioned_index().use_partitioned_filter();
  for (int i = 0; i < keys; ++i) {
    ASSERT_TRUE(mw->write(
        InternalValue::new_value(Slice(table_key(i)), Slice(std::to_string(i)), 1 + i % 100)));
  }
  auto tables = std::move(*mw).finish();
  ASSERT_TRUE(tables.has_value());
  ASSERT_GT(tables->size(), 2u);
  auto cache = Cache::with_capacity_bytes(4 << 20);
  auto desc = std::make_shared<DescriptorTable>(8);
  std::vector<Table> opened;
  std::uint64_t items = 0;
  for (const auto& [id, sum] : *tables) {
    auto t = Table::recover(dir / std::to_string(id), sum, 0, 1, cache, desc, false, false);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(sum, Checksum(hash128(pakri::testing::read_file(dir / std::to_string(id)))));
    items += t->metadata().item_count;
    opened.push_back(std::move(*t));
  }
  EXPECT_EQ(items, static_cast<std::uint64_t>(keys));
  // Concurrent readers: every key found in the table whose range holds it; the caches stay
  // within their bounds.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int n = 0; n < 5000; ++n) {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(keys));
        const std::string k = table_key(i);
        for (const auto& table : opened) {
          if (k < table.key_range().min.to_string() || k > table.key_range().max.to_string())
            continue;
          auto got = table.get(B(k), ~0ull, hash64(B(k)));
          if (!got || !got->has_value() || (*got)->value.to_string() != std::to_string(i)) ++wrong;
        }
        if (cache->size() > cache->effective_capacity() || desc->len() > 8) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Items of a range in order, forward only, or backward only, or mixed; an error item ends it.
struct Walk {
  std::vector<std::string> items;
  bool error = false;
};
Walk walk(table::Iter it, bool forward) {
  Walk w;
  while (auto x = forward ? it.next() : it.next_back()) {
    if (!x->has_value()) {
      w.error = true;
      EXPECT_FALSE(it.next().has_value());  // nothing after an error
      break;
    }
    w.items.push_back((*x)->key.debug());
  }
  if (!forward) std::reverse(w.items.begin(), w.items.end());
  return w;
}

std::vector<std::string> debug_keys(const std::vector<InternalValue>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key.debug());
  return out;
}

// Ranges between random keys, from the front and from the back, give exactly the model's
// items: the seeks of both bounds land right.
void expect_range_seeks_match(const Table& t, const std::vector<InternalValue>& entries,
                              std::uint32_t seed, int n) {
  std::mt19937 rng(seed);
  for (int j = 0; j < n; ++j) {
    std::string a = table_key(static_cast<int>(rng() % 6002));
    std::string b = table_key(static_cast<int>(rng() % 6002));
    if (b < a) std::swap(a, b);
    const bool excluded = rng() % 2 == 0;
    std::vector<std::string> want;
    for (const auto& e : entries) {
      const std::string k = e.key.user_key.to_string();
      if ((excluded ? k > a : k >= a) && (excluded ? k < b : k <= b)) want.push_back(e.key.debug());
    }
    for (bool forward : {true, false}) {
      const Bound lo = excluded ? Bound::excluded(Slice(a)) : Bound::included(Slice(a));
      const Bound hi = excluded ? Bound::excluded(Slice(b)) : Bound::included(Slice(b));
      const Walk w = walk(t.range(lo, hi), forward);
      ASSERT_FALSE(w.error);
      ASSERT_EQ(w.items, want) << a << ".." << b << (forward ? " forward" : " backward");
    }
  }
}

TEST(Table, RangeReadsFillTheCacheAsAsked) {
  const auto entries = make_entries(3000, 13);
  const auto want = debug_keys(entries);
  for (auto c : {CompressionType::None, CompressionType::Lz4}) {
    pakri::testing::TempDir dir;
    Options o;
    o.compression = c;
    o.pin_index = true;  // only data blocks go through the cache
    o.pin_filter = true;
    write_table(dir / "1", 1, entries, o);
    const std::uint64_t blocks = open_table(dir / "1", o).table.metadata().data_block_count;
    ASSERT_GT(blocks, 40u);
    struct Case {
      CacheFill fill;
      std::uint64_t cache_bytes;
      const char* name;
    };
    for (const Case& k :
         {Case{CacheFill::Always, 16u << 20, "always"}, Case{CacheFill::Never, 16u << 20, "never"},
          Case{CacheFill::Auto, 16u << 20, "auto, short"},
          Case{CacheFill::Auto, 160u << 10, "auto, long"}}) {
      SCOPED_TRACE(k.name);
      for (bool forward : {true, false}) {
        auto t = open_table(dir / "1", o, 0, k.cache_bytes);
        const Walk w =
            walk(t.table.range(Bound::unbounded(), Bound::unbounded(), {k.fill}), forward);
        EXPECT_FALSE(w.error);
        EXPECT_EQ(w.items, want);
        if (k.fill == CacheFill::Never || c == CompressionType::None) {
          // Uncompressed data blocks are views of the mapped file: the cache would only
          // hold the same view, so they never enter it.
          EXPECT_EQ(t.cache->len(), 0u);
        } else if (k.cache_bytes == 16u << 20) {
          EXPECT_EQ(t.cache->len(), blocks);
        } else {
          // A long scan stops filling at its share of the cache.
          EXPECT_GT(t.cache->len(), 0u);
          EXPECT_LE(t.cache->size(), k.cache_bytes / 16);
        }
        // A second pass reads the same, whether from the cache or from disk.
        EXPECT_EQ(
            walk(t.table.range(Bound::unbounded(), Bound::unbounded(), {k.fill}), forward).items,
            want);
      }
    }
  }
}

// Blocks are verified when read from disk, once: a cached block is served as it was checked,
// while a block read again from the damaged file is an error, with read-ahead as without.
TEST(Table, DiskReadsAreVerifiedAndCacheHitsAreNotReread) {
  const auto entries = make_entries(3000, 17);
  const auto want = debug_keys(entries);
  for (auto c : {CompressionType::None, CompressionType::Lz4}) {
    SCOPED_TRACE(c == CompressionType::Lz4 ? "lz4" : "plain");
    pakri::testing::TempDir dir;
    Options o;
    o.compression = c;
    o.pin_index = true;
    write_table(dir / "1", 1, entries, o);
    auto warm = open_table(dir / "1", o, 0, 16u << 20);
    ASSERT_EQ(
        walk(warm.table.range(Bound::unbounded(), Bound::unbounded(), {CacheFill::Always}), true)
            .items,
        want);
    damage_data_section(dir / "1");
    for (bool forward : {true, false}) {
      // The cached blocks were checked on the way in and stay good.
      const Walk cached = walk(warm.table.range(Bound::unbounded(), Bound::unbounded()), forward);
      EXPECT_FALSE(cached.error);
      EXPECT_EQ(cached.items, want);
      for (CacheFill fill : {CacheFill::Never, CacheFill::Auto, CacheFill::Always}) {
        auto cold = open_table(dir / "1", o, 0, 16u << 20);
        const Walk w =
            walk(cold.table.range(Bound::unbounded(), Bound::unbounded(), {fill}), forward);
        EXPECT_TRUE(w.error);
        // What came before the damaged block is exactly the start (or end) of the table.
        ASSERT_LT(w.items.size(), want.size());
        if (forward) {
          EXPECT_TRUE(std::equal(w.items.begin(), w.items.end(), want.begin()));
        } else {
          EXPECT_TRUE(std::equal(w.items.begin(), w.items.end(), want.end() - w.items.size()));
        }
        // The damaged block never entered the cache: asking again fails again.
        EXPECT_TRUE(
            walk(cold.table.range(Bound::unbounded(), Bound::unbounded(), {fill}), forward).error);
      }
    }
  }
}

// Flips one byte in the middle of a block, in place: open handles see the damage.
void damage_block(const std::filesystem::path& path, BlockHandle h) {
  auto bytes = pakri::testing::read_file(path);
  bytes[h.offset + h.size / 2] ^= 0x40;
  pakri::testing::write_file(path, bytes);
}

// A full index or filter heavier than a quarter of a cache shard is kept by the table after
// the first checked read instead of being read again whenever the cache lost it: in shards
// too small for it (the cache refuses it) and in shards it would crowd (two such blocks in
// one shard would push each other out on every lookup). Proven by damaging both on disk
// after the first lookup: later lookups and ranges must not notice, while a table opened
// afresh on the damaged file still reports the damage.
TEST(Table, HeavyFullIndexAndFilterAreReadOnce) {
  const auto entries = make_entries(3000, 29);
  const auto want = debug_keys(entries);
  // Shard capacity 0 stands for one that holds both blocks, but neither four times.
  for (std::uint64_t shard_bytes : {std::uint64_t{1} << 10, std::uint64_t{0}}) {
    for (bool descriptors : {false, true}) {
      for (auto c : {CompressionType::None, CompressionType::Lz4}) {
        SCOPED_TRACE(fmt::format("shard {} desc {} lz4 {}", shard_bytes, descriptors,
                                 c == CompressionType::Lz4));
        pakri::testing::TempDir dir;
        Options o;
        o.compression = c;
        o.descriptors = descriptors;
        write_table(dir / "1", 1, entries, o);
        std::shared_ptr<Cache> cache;
        auto open_with = [&](std::uint64_t shard) {
          // 16 shards: data blocks fit in any of them.
          cache = std::make_shared<Cache>(16 * shard, 4);
          EXPECT_EQ(cache->shard_count(), 16u);
          auto desc = descriptors ? std::make_shared<DescriptorTable>(16) : nullptr;
          auto t = Table::recover(dir / "1", Checksum(1), 0, 3, cache, desc, false, false);
          EXPECT_TRUE(t.has_value());
          return std::move(*t);
        };
        const Table probe = open_with(1u << 10);
        const BlockHandle tli = probe.regions().tli;
        ASSERT_TRUE(probe.regions().filter.has_value());
        const BlockHandle filter = *probe.regions().filter;
        ASSERT_GT(tli.size, 4u << 10);
        ASSERT_GT(filter.size, 2u << 10);
        std::uint64_t shard = shard_bytes;
        if (shard == 0) {
          // With compression the decoded weights exceed the stored sizes; a block then too
          // heavy for the shard takes the other way to the same end.
          shard = std::max<std::uint64_t>(tli.size, filter.size) * 2;
          ASSERT_LT(shard, 4u * std::min<std::uint64_t>(tli.size, filter.size));
        }
        auto open = [&] { return open_with(shard); };
        const Table t = open();

        // First reads from several threads at once: one of them keeps each block.
        std::vector<std::thread> threads;
        for (int n = 0; n < 4; ++n) {
          threads.emplace_back([&, n] {
            const std::string k = table_key(n * 600);
            auto got = t.get(B(k), ~0ull, hash64(B(k)));
            EXPECT_TRUE(got.has_value() && got->has_value());
            auto it = t.range(Bound::included(Slice(k)), Bound::unbounded());
            auto x = it.next();
            EXPECT_TRUE(x && x->has_value());
          });
        }
        for (auto& th : threads) th.join();

        // Kept by the table, not by the cache, where they would crowd out each other.
        EXPECT_FALSE(cache->get_block(3, t.id(), tli.offset).has_value());
        EXPECT_FALSE(cache->get_block(3, t.id(), filter.offset).has_value());
        damage_block(dir / "1", tli);
        damage_block(dir / "1", filter);
        expect_lookups_match(t, entries, 3, 600);
        expect_range_seeks_match(t, entries, 5, 50);
        for (bool forward : {true, false}) {
          const Walk w = walk(t.range(Bound::unbounded(), Bound::unbounded()), forward);
          EXPECT_FALSE(w.error);
          EXPECT_EQ(w.items, want);
        }

        // Nothing is kept unverified: the damage shows in a table opened afresh.
        const Table fresh = open();
        const std::string k = table_key(2);
        auto got = fresh.get(B(k), ~0ull, hash64(B(k)));
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().kind() == Error::Kind::ChecksumMismatch ||
                    got.error().kind() == Error::Kind::Decompress)
            << got.error().display();
        EXPECT_TRUE(walk(fresh.range(Bound::unbounded(), Bound::unbounded()), true).error);
      }
    }
  }
}

// A full index that is neither pinned nor too heavy for the cache is searched through a
// directory the table builds from its first read and keeps when the block leaves the cache:
// lookups after the block was read again still agree with the model, and the directory never
// stands in for reading and checking the block (damage on disk shows once the cache lost it).
TEST(Table, VolatileIndexDirectoryOutlivesTheCachedBlock) {
  const auto entries = make_entries(3000, 31);
  for (auto c : {CompressionType::None, CompressionType::Lz4}) {
    SCOPED_TRACE(c == CompressionType::Lz4 ? "lz4" : "none");
    pakri::testing::TempDir dir;
    Options o;
    o.compression = c;
    o.pin_filter = true;
    write_table(dir / "1", 1, entries, o);
    const BlockHandle tli = open_table(dir / "1", o).table.regions().tli;
    ASSERT_GT(tli.size, 4u << 10);  // enough handles for the directory to narrow a search
    // 16 shards, each holding the decoded index well (under a quarter of the shard).
    auto cache = std::make_shared<Cache>(16 * 64 * std::uint64_t{tli.size}, 4);
    auto t = Table::recover(dir / "1", Checksum(1), 0, 3, cache, nullptr, true, false);
    ASSERT_TRUE(t.has_value());
    const Block filler{Header{}, Slice(std::string(std::size_t{tli.size} * 4, 'x'))};
    // Fillers under a few keys that come back: once remembered as evicted they enter as hot,
    // so the index is pushed out of either list.
    auto evict_index = [&] {
      for (int round = 0; round < 100 && cache->get_block(3, t->id(), tli.offset); ++round) {
        for (std::uint64_t n = 0; n < 1024; ++n) cache->insert_block(9, n % 256, 0, filler);
      }
      ASSERT_FALSE(cache->get_block(3, t->id(), tli.offset).has_value());
    };
    expect_lookups_match(*t, entries, 1, 600);
    ASSERT_TRUE(cache->get_block(3, t->id(), tli.offset).has_value());  // the cache holds it
    evict_index();
    expect_lookups_match(*t, entries, 2, 600);
    expect_range_seeks_match(*t, entries, 3, 100);
    evict_index();
    expect_range_seeks_match(*t, entries, 4, 100);
    evict_index();
    damage_block(dir / "1", tli);
    const std::string k = table_key(2);
    auto got = t->get(B(k), ~0ull, hash64(B(k)));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().kind() == Error::Kind::ChecksumMismatch ||
                got.error().kind() == Error::Kind::Decompress)
        << got.error().display();
  }
}

// warm_filter() and warm_index() load each unpinned filter and volatile index only from its own part of the budget:
// blocks too heavy for the cache from the part the table keeps, the others from the cache's.
// What was warmed is read no more (damage on disk afterwards goes unnoticed), what the budget
// did not cover is left to the first lookup (which then meets the damage).
TEST(Table, WarmTakesEachBlockFromItsPartOfTheBudget) {
  const auto entries = make_entries(3000, 37);
  struct Case {
    const char* what;
    bool heavy;  // a cache of 1 KiB shards: index and filter too heavy for it
    Table::WarmBudget budget;
    bool warmed;
  };
  constexpr std::uint64_t kLots = 1ull << 30;
  const Case cases[] = {
      {"heavy, kept budget", true, {0, kLots}, true},
      {"heavy, cache budget only", true, {kLots, 0}, false},
      {"light, cache budget", false, {kLots, 0}, true},
      {"light, kept budget only", false, {0, kLots}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pakri::testing::TempDir dir;
    write_table(dir / "1", 1, entries, Options{});
    const Table probe = open_table(dir / "1", Options{}).table;
    const BlockHandle tli = probe.regions().tli;
    ASSERT_TRUE(probe.regions().filter.has_value());
    const BlockHandle filter = *probe.regions().filter;
    ASSERT_GT(tli.size, 4u << 10);
    const std::uint64_t shard = c.heavy ? 1u << 10 : 64 * std::uint64_t{tli.size + filter.size};
    auto cache = std::make_shared<Cache>(16 * shard, 4);
    auto t = Table::recover(dir / "1", Checksum(1), 0, 3, cache, nullptr, false, false);
    ASSERT_TRUE(t.has_value());
    Table::WarmBudget budget = c.budget;
    ASSERT_TRUE(t->warm_filter(budget).has_value());
    ASSERT_TRUE(t->warm_index(budget).has_value());
    const std::uint64_t taken = c.budget.cached + c.budget.kept - budget.cached - budget.kept;
    if (c.warmed) {
      EXPECT_GE(taken, std::uint64_t{tli.size} + filter.size);
    } else {
      EXPECT_EQ(taken, 0u);
    }
    // Only light blocks enter the cache.
    EXPECT_EQ(cache->get_block(3, t->id(), tli.offset).has_value(), c.warmed && !c.heavy);
    EXPECT_EQ(cache->get_block(3, t->id(), filter.offset).has_value(), c.warmed && !c.heavy);
    damage_block(dir / "1", tli);
    damage_block(dir / "1", filter);
    const std::string k = table_key(2);
    auto got = t->get(B(k), ~0ull, hash64(B(k)));
    if (c.warmed) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(describe(*got), describe(model_get(entries, k, ~0ull)));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), Error::Kind::ChecksumMismatch) << got.error().display();
    }
  }
}

// A point read copies a data block of a mapped table out of the file, checking it, until it
// may read it through the mapping: in a table of small values from the second meeting of the
// block's stretch on, in one of big values (few keys to a page) only once the block's page was
// read PageReadCounts::kMapAfterReads times. Shown by damage after the first read: each copy
// reports it, while a mapped read of a block checked before does not check it again.
TEST(Table, PointReadsMapBlocksOfBigValuesOnlyOnceTheirPageIsReadOften) {
  struct Case {
    const char* what;
    std::size_t value_bytes;
    int copies;  // reads that copy the block out before it is mapped
  };
  const Case cases[] = {
      {"small values", 24, 1},
      {"big values", 3000, PageReadCounts::kMapAfterReads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<InternalValue> entries;
    for (int i = 0; i < 300; ++i) {
      std::string v = fmt::format("value-{:05}-", i);
      v.resize(c.value_bytes, static_cast<char>('a' + i % 26));
      entries.push_back(InternalValue::new_value(Slice(table_key(i)), Slice(v), 5));
    }
    pakri::testing::TempDir dir;
    Options o;
    o.block_size = 4096;
    write_table(dir / "1", 1, entries, o);
    Opened t = open_table(dir / "1", o);
    const std::string k = table_key(150);
    const auto read = [&] { return t.table.get(B(k), ~0ull, hash64(B(k))); };
    auto first = read();
    ASSERT_TRUE(first.has_value() && first->has_value()) << first.error().display();
    first = {};
    // Damage a byte inside the value of `k`.
    auto bytes = pakri::testing::read_file(dir / "1");
    const std::string tag = fmt::format("value-{:05}-", 150);
    auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    ASSERT_NE(at, bytes.end());
    at[static_cast<std::ptrdiff_t>(c.value_bytes / 2)] ^= 0x40;
    pakri::testing::write_file(dir / "1", bytes);
    for (int i = 1; i < c.copies; ++i) {
      auto got = read();
      ASSERT_FALSE(got.has_value()) << "read " << i;
      EXPECT_EQ(got.error().kind(), Error::Kind::ChecksumMismatch) << got.error().display();
    }
    auto mapped = read();
    ASSERT_TRUE(mapped.has_value()) << mapped.error().display();
    ASSERT_TRUE(mapped->has_value());
    EXPECT_EQ(mapped->value().key.user_key.to_string(), k);
  }
}

// A table of compressed blocks read through its file (not mapped) is cut short while open:
// point reads of blocks past the cut are errors, those before it still right; never a crash
// or a wrong value.
TEST(Table, CompressedTableCutShortWhileOpenGivesErrorsNotWrongValues) {
  const auto entries = make_entries(3000, 37);
  pakri::testing::TempDir dir;
  Options o = compressed_through_file();
  write_table(dir / "1", 1, entries, o);
  auto t = open_table(dir / "1", o);
  std::filesystem::resize_file(dir / "1", std::filesystem::file_size(dir / "1") / 2);
  int errors = 0;
  int found = 0;
  for (int i = 0; i < 6000; i += 2) {
    const std::string k = table_key(i);
    auto got = t.table.get(B(k), ~0ull, hash64(B(k)));
    if (!got) {
      ++errors;
      EXPECT_EQ(got.error().kind(), Error::Kind::Io) << k << ": " << got.error().display();
      continue;
    }
    ASSERT_EQ(describe(*got), describe(model_get(entries, k, ~0ull))) << k;
    found += got->has_value();
  }
  EXPECT_GT(errors, 0);
  EXPECT_GT(found, 0);
}

// Forward scans that start and stop anywhere and run into read-ahead buffers give the same
// items as the model, also when the other end takes blocks the read-ahead already holds or
// the handles it took from the index. Tables of compressed blocks are read through the file
// here (read-ahead), the others through their mapping.
TEST(Table, ReadAheadMatchesTheModel) {
  const auto entries = make_entries(6000, 19);
  std::mt19937 rng(23);
  for (auto c : {CompressionType::None, CompressionType::Lz4}) {
    for (bool partitioned : {false, true}) {
      SCOPED_TRACE(fmt::format("lz4 {} partitioned {}", c == CompressionType::Lz4, partitioned));
      pakri::testing::TempDir dir;
      Options o;
      o.compression = c;
      o.map_compressed = false;  // compressed: through the file, with read-ahead
      o.partitioned = partitioned;
      o.block_size = 256;
      write_table(dir / "1", 1, entries, o);
      auto t = open_table(dir / "1", o, 0, 64u << 10);
      auto key = [&] { return Slice(table_key(static_cast<int>(rng() % 12000))); };
      for (int n = 0; n < 60; ++n) {
        const Bound lo = n % 4 == 0 ? Bound::unbounded() : Bound::included(key());
        const Bound hi = n % 3 == 0 ? Bound::unbounded() : Bound::excluded(key());
        std::vector<std::string> want;
        for (const auto& e : entries) {
          if (in_bounds(e.key.user_key, lo, hi)) want.push_back(e.key.debug());
        }
        const CacheFill fill = n % 3 == 0 ? CacheFill::Never : CacheFill::Auto;
        ASSERT_EQ(collect(t.table.range(lo, hi, {fill}), rng, n % 2 == 0 ? 0 : 2), want) << n;
      }
    }
  }
}

// Bytes this process has read through read calls so far.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// A forward scan of a compressed table reads ahead only blocks its range holds: a short
// scan (a posting list, a record's keys) must not copy the blocks after its upper bound.
TEST(Table, ReadAheadStopsAtTheUpperBound) {
  const auto entries = make_entries(6000, 29);
  pakri::testing::TempDir dir;
  Options o = compressed_through_file();
  o.block_size = 1024;
  write_table(dir / "1", 1, entries, o);
  auto t = open_table(dir / "1", o, 0, 16u << 20);
  const std::uint64_t file_bytes = std::filesystem::file_size(dir / "1");
  const std::uint64_t block_bytes = file_bytes / t.table.metadata().data_block_count;
  ASSERT_GT(t.table.metadata().data_block_count, 40u);
  struct Case {
    int from, to;  // key numbers
  };
  for (const Case& k : {Case{100, 400}, Case{2000, 2300}, Case{5000, 6000}, Case{11000, 11900}}) {
    SCOPED_TRACE(k.from);
    const Bound lo = Bound::included(Slice(table_key(k.from)));
    const Bound hi = Bound::excluded(Slice(table_key(k.to)));
    std::size_t items = 0;
    std::uint64_t covered = 0;  // stored bytes of the range's items
    for (const auto& e : entries) {
      if (!in_bounds(e.key.user_key, lo, hi)) continue;
      ++items;
      covered += e.key.user_key.size() + e.value.size();
    }
    const std::uint64_t before = bytes_read_so_far();
    ASSERT_EQ(walk(t.table.range(lo, hi, {CacheFill::Never}), true).items.size(), items);
    const std::uint64_t read = bytes_read_so_far() - before;
    EXPECT_GT(read, 0u);
    // The range's blocks plus one at either end, never a read-ahead's worth past it.
    EXPECT_LE(read, covered + 2 * block_bytes) << "blocks of " << block_bytes;
  }
}

// Forward views over blocks of every size, from seeks anywhere (the last block included),
// give the model's keys and values in order: reads that load ahead of blocks of another size,
// or past the end of the file, change nothing.
TEST(Table, ForwardViewsOverBlocksOfMixedSizes) {
  struct Case {
    const char* name;
    std::function<std::size_t(int)> value_bytes;
  };
  const Case cases[] = {
      {"small", [](int i) { return std::size_t(8 + i % 40); }},
      {"one big value a block", [](int) { return std::size_t(4096); }},
      {"mixed", [](int i) { return std::size_t(i % 7 == 0 ? 9000 : i % 3 == 0 ? 1500 : 20); }},
  };
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> model;
    std::vector<InternalValue> entries;
    for (int i = 0; i < 400; ++i) {
      std::string v(c.value_bytes(i), static_cast<char>('a' + i % 26));
      v.replace(0, std::min<std::size_t>(v.size(), 7), fmt::format("{:07}", i), 0,
                std::min<std::size_t>(v.size(), 7));
      model[table_key(i * 2)] = v;
      entries.push_back(InternalValue::from_components(Slice(table_key(i * 2)), Slice(v), 5,
                                                       ValueType::Value));
    }
    pakri::testing::TempDir dir;
    Options o;
    o.block_size = 4096;
    write_table(dir / "1", 1, entries, o);
    auto t = open_table(dir / "1", o);
    for (int n = 0; n < 80; ++n) {
      // Every fourth seek lands in the last few keys, some past the last one.
      const int at = n % 4 == 0 ? 790 + static_cast<int>(rng() % 20) : static_cast<int>(rng() % 810);
      const std::string lo = table_key(at);
      auto it = t.table.range(Bound::included(Slice(lo)), Bound::unbounded());
      auto want = model.lower_bound(lo);
      for (int step = 0; step < 30; ++step) {
        EntryView e;
        auto r = it.next_view(e);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        if (want == model.end()) {
          ASSERT_FALSE(*r) << "after the last key, seek " << lo;
          break;
        }
        ASSERT_TRUE(*r) << "missed " << want->first << ", seek " << lo;
        ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(e.key.data()), e.key.size()),
                  want->first);
        ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(e.value.data()), e.value.size()),
                  want->second);
        ++want;
      }
    }
  }
}

// prepare_front() takes the first handle from the index before any step (after
// prefetch_index() or not), and place_front() opens its block (stage 0) and goes to the
// restart the lower bound's seek starts from (stage 1): every item still comes out once from
// either end (the prepared handle lies before those read ahead and the index's), with lower
// bounds inside a block, on a restart key and past the last key, and a range that leaves
// nothing in the table ends at once.
TEST(Table, PreparedRangesReadAsUnprepared) {
  const auto entries = make_entries(1500, 41);
  std::mt19937 rng(9);
  for (const Options& o : all_forms()) {
    SCOPED_TRACE(o.name());
    pakri::testing::TempDir dir;
    write_table(dir / "1", 1, entries, o);
    auto t = open_table(dir / "1", o);
    for (int n = 0; n < 45; ++n) {
      // Some bounds past the last key, some empty ranges (a == b).
      const int a = static_cast<int>(rng() % 3010);
      const int b = static_cast<int>(rng() % 3010);
      const Slice from(table_key(std::min(a, b)));
      const Bound lo = n % 5 == 0   ? Bound::unbounded()
                       : n % 2 == 0 ? Bound::excluded(from)
                                    : Bound::included(from);
      const Bound hi =
          n % 7 == 0 ? Bound::unbounded() : Bound::excluded(Slice(table_key(std::max(a, b))));
      std::vector<std::string> want;
      for (const auto& e : entries) {
        if (in_bounds(e.key.user_key, lo, hi)) want.push_back(e.key.debug());
      }
      for (int stages = 0; stages <= 2; ++stages) {
        auto it = t.table.range(lo, hi);
        if (stages != 1) it.prefetch_index();
        BlockTouches first;
        it.prepare_front(first);
        first.load_ends();
        for (int stage = 0; stage < stages; ++stage) it.place_front(stage);
        ASSERT_EQ(collect(std::move(it), rng, n % 3), want) << n << " after stage " << stages;
      }
    }
  }
}

// A damaged index block met while preparing (or prefetching the index before that) is the
// first step's error, never an empty range.
TEST(Table, IndexDamageMetWhilePreparingIsTheFirstStepsError) {
  pakri::testing::TempDir dir;
  Options o;  // a volatile full index: read by the first range read
  write_table(dir / "1", 1, make_entries(600, 43), o);
  damage_block(dir / "1", open_table(dir / "1", o).table.regions().tli);
  auto t = open_table(dir / "1", o);
  for (const bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "index prefetched" : "index not prefetched");
    auto it = t.table.range(Bound::included(Slice(table_key(10))), Bound::unbounded());
    if (prefetch) it.prefetch_index();
    BlockTouches first;
    it.prepare_front(first);
    first.load_ends();
    auto x = it.next_view();
    ASSERT_TRUE(x.has_value());
    ASSERT_FALSE(x->has_value());
    EXPECT_EQ(x->error().kind(), Error::Kind::ChecksumMismatch) << x->error().display();
    EXPECT_FALSE(it.next_view().has_value());
  }
}

// A damaged data block met while placing a seek is the first step's error, never a wrong or
// missing entry: every seek, placed through one or both stages, either fails that way or
// hands out the keys from its bound on.
TEST(Table, DataDamageMetWhilePlacingIsTheFirstStepsError) {
  pakri::testing::TempDir dir;
  std::vector<InternalValue> entries;
  for (int i = 0; i < 400; ++i)
    entries.push_back(InternalValue::new_value(Slice(table_key(i)), Slice(table_key(-i)), 1));
  Options o;
  write_table(dir / "1", 1, entries, o);
  damage_data_section(dir / "1");
  auto t = open_table(dir / "1", o);
  int errors = 0;
  for (int i = 0; i < 400; i += 3) {
    for (int stages = 1; stages <= 2; ++stages) {
      auto it = t.table.range(Bound::included(Slice(table_key(i))), Bound::unbounded());
      BlockTouches first;
      it.prepare_front(first);
      first.load_ends();
      for (int stage = 0; stage < stages; ++stage) it.place_front(stage);
      auto x = it.next_view();
      ASSERT_TRUE(x.has_value()) << i;
      if (!x->has_value()) {
        ++errors;
        EXPECT_EQ(x->error().kind(), Error::Kind::ChecksumMismatch) << x->error().display();
        EXPECT_FALSE(it.next_view().has_value());
        continue;
      }
      const EntryView& e = **x;
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(e.key.data()), e.key.size()),
                table_key(i));
    }
  }
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace ledra
