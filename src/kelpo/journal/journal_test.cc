#include "kelpo/journal/journal.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kelpo/journal/entry.h"
#include "kelpo/journal/reader.h"
#include "kelpo/journal/recovery.h"
#include "kelpo/journal/writer.h"
#include "ledra/coding.h"
#include "pakri/test_util.h"

namespace kelpo::journal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pakri::testing::as_bytes;
using pakri::testing::read_file;
using pakri::testing::TempDir;
using pakri::testing::write_file;

// The first `n` bytes of a file (journals are 64 MiB long before they are read back).
Bytes read_prefix(const std::filesystem::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  Bytes out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

// Reads every batch until the end or the first error, leaving out the items `skip` names.
struct ReadAll {
  std::vector<ReadBatch> batches;
  std::optional<Error> error;
};
ReadAll read_all(const std::filesystem::path& path, JournalBatchReader::SkipFn skip = {}) {
  ReadAll out;
  auto reader = JournalBatchReader::open(path);
  EXPECT_TRUE(reader.has_value());
  if (skip) reader->skip_items(std::move(skip));
  while (auto b = reader->next()) {
    if (!*b) {
      out.error = b->error();
      break;
    }
    out.batches.push_back(std::move(**b));
  }
  return out;
}

// As recovery reads the active journal: every good batch, then the tail is settled (a torn
// last batch copied aside and cut).
ReadAll recover_active(const std::filesystem::path& path) {
  ReadAll out;
  auto reader = JournalBatchReader::open(path);
  EXPECT_TRUE(reader.has_value());
  std::optional<Error> damage;
  while (auto b = reader->next()) {
    if (!*b) {
      damage = b->error();
      break;
    }
    out.batches.push_back(std::move(**b));
  }
  if (auto r = settle_journal_end(*reader, true, damage); !r) out.error = r.error();
  return out;
}

Writer new_writer(const std::filesystem::path& path) {
  auto w = Writer::create_new(path);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().debug());
  return std::move(*w);
}

TEST(JournalFormat, SinglePutIsFortyNineExactBytes) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  auto w = new_writer(path);
  EXPECT_EQ(size_of(path), kPreallocatedSize);
  auto n = w.write_raw(1, as_bytes("k"), as_bytes("v"), ledra::ValueType::Value, 5);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 49u);
  EXPECT_EQ(w.pos(), 49u);
  ASSERT_TRUE(w.persist(PersistMode::SyncAll).has_value());

  const Bytes item = {2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 'v'};
  ASSERT_EQ(item.size(), 23u);
  Bytes want = {1, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), item.begin(), item.end());
  want.push_back(3);
  const std::uint64_t sum = XXH3_64bits(item.data(), item.size());
  for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  want.insert(want.end(), {'K', 'L', 'P', 3});

  Bytes got = read_prefix(path, 4096);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 49), want);
  EXPECT_TRUE(std::all_of(got.begin() + 49, got.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(size_of(path), kPreallocatedSize);
}

TEST(JournalFormat, ValuesFromTheThresholdOnAreCompressed) {
  struct Case {
    std::size_t len;
    std::uint8_t compression_byte;
  };
  for (const Case& c : {Case{4095, 0}, Case{4096, 1}}) {
    TempDir dir;
    const auto path = dir / "0.jnl";
    auto w = new_writer(path);
    w.set_compression(ledra::CompressionType::Lz4, 4096);
    const Bytes value(c.len, 'a');
    ASSERT_TRUE(w.write_raw(3, as_bytes("key"), value, ledra::ValueType::Value, 1).has_value());
    ASSERT_TRUE(w.persist(PersistMode::Buffer).has_value());
    const Bytes got = read_prefix(path, 8192);
    const std::uint8_t* item = got.data() + kStartSize;
    EXPECT_EQ(item[2], c.compression_byte) << c.len;
    const auto value_len = ledra::get_fixed<std::uint32_t>(item + 13);
    const auto stored_len = ledra::get_fixed<std::uint32_t>(item + 17);
    EXPECT_EQ(value_len, c.len);
    if (c.compression_byte == 1) {
      EXPECT_LT(stored_len, c.len);
    } else {
      EXPECT_EQ(stored_len, c.len);
    }
    EXPECT_EQ(w.pos(), kStartSize + kItemHeaderSize + 3 + stored_len + kEndSize);

    auto all = read_all(path);
    ASSERT_FALSE(all.error) << all.error->debug();
    ASSERT_EQ(all.batches.size(), 1u);
    EXPECT_EQ(all.batches[0].items[0].value.size(), c.len);
    EXPECT_EQ(all.batches[0].items[0].value, std::string_view(std::string(c.len, 'a')));
  }
}

// A batch large enough to be encoded in ranges side by side holds exactly the bytes of its items
// encoded one after another (compressed ones among them), and reads back whole.
TEST(JournalFormat, LargeBatchIsTheSameBytesAsItsItemsInOrder) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  auto w = new_writer(path);
  w.set_compression(ledra::CompressionType::Lz4, 64);
  std::vector<std::string> keys, values;
  for (std::size_t i = 0; i < 9000; ++i) {
    keys.push_back("key" + std::to_string(i));
    const std::size_t len = i % 11 == 0 ? 0 : i % 7 == 0 ? 100 : i % 40;  // tombstones: none
    values.push_back(std::string(len, static_cast<char>('a' + i % 26)));
  }
  std::vector<ItemRef> items;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    items.push_back(ItemRef{i % 3, as_bytes(keys[i]), as_bytes(values[i]),
                            i % 11 == 0 ? ledra::ValueType::Tombstone : ledra::ValueType::Value});
  }
  auto n = w.write_batch(7, items);
  ASSERT_TRUE(n.has_value());
  ASSERT_TRUE(w.persist(PersistMode::SyncAll).has_value());

  Bytes want, body;
  encode_start(want, static_cast<std::uint32_t>(items.size()), 7);
  for (const ItemRef& item : items) encode_item(body, item, ledra::CompressionType::Lz4, 64);
  want.insert(want.end(), body.begin(), body.end());
  encode_end(want, XXH3_64bits(body.data(), body.size()));
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(read_prefix(path, want.size()), want);

  auto all = read_all(path);
  ASSERT_FALSE(all.error) << all.error->debug();
  ASSERT_EQ(all.batches.size(), 1u);
  ASSERT_EQ(all.batches[0].items.size(), items.size());
  for (std::size_t i = 0; i < items.size(); i += 997) {
    EXPECT_EQ(all.batches[0].items[i].key, std::string_view(keys[i]));
  }
}

// Uncompressed batches of every size class (values copied into the buffer, values handed to
// the file from the caller's memory, more pieces than one gathered write takes, values larger
// than the buffer), written by a new and by an appending writer, are exactly the bytes of
// their items encoded one after another, and read back whole.
TEST(JournalWriter, UncompressedBatchesAreTheBytesOfTheirItems) {
  struct Case {
    const char* name;
    std::size_t items;
    std::size_t (*len)(std::size_t i);
  };
  const Case cases[] = {
      {"small", 300, [](std::size_t i) -> std::size_t { return i % 90; }},
      {"at the borrowing size", 3, [](std::size_t i) { return Writer::kBorrowMin - 1 + i; }},
      {"many large", 1500, [](std::size_t i) -> std::size_t { return i % 3 == 0 ? 7 : 4096; }},
      {"beyond the buffer", 4,
       [](std::size_t i) { return i % 2 == 0 ? Writer::kBufferSize + 5 : std::size_t{10}; }},
  };
  for (const Case& c : cases) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (append ? ", appending" : ", new"));
      TempDir dir;
      const auto path = dir / "0.jnl";
      Bytes want;
      {
        auto created = new_writer(path);
        // One small batch first, so that the batch under test starts unaligned.
        ASSERT_TRUE(created.write_raw(0, as_bytes("a"), as_bytes("b"), ledra::ValueType::Value, 1));
        ASSERT_TRUE(created.persist(PersistMode::Buffer));
        want = read_prefix(path, 49);
      }
      std::optional<Writer> w;
      if (append) {
        ASSERT_EQ(recover_active(path).batches.size(), 1u);
        auto opened = Writer::open_append(path);
        ASSERT_TRUE(opened);
        w.emplace(std::move(*opened));
      } else {
        std::filesystem::remove(path);
        w.emplace(new_writer(path));
        want.clear();
      }
      std::vector<std::string> keys, values;
      for (std::size_t i = 0; i < c.items; ++i) {
        keys.push_back("k" + std::to_string(i));
        values.push_back(std::string(c.len(i), static_cast<char>('a' + i % 26)));
      }
      std::vector<ItemRef> items;
      for (std::size_t i = 0; i < c.items; ++i)
        items.push_back(ItemRef{i % 2, as_bytes(keys[i]), as_bytes(values[i])});
      const std::uint64_t before = w->pos();
      auto n = w->write_batch(7, items);
      ASSERT_TRUE(n.has_value());
      ASSERT_TRUE(w->persist(PersistMode::SyncData).has_value());

      Bytes body;
      encode_start(want, static_cast<std::uint32_t>(items.size()), 7);
      for (const ItemRef& item : items) encode_item(body, item, ledra::CompressionType::None, 0);
      want.insert(want.end(), body.begin(), body.end());
      encode_end(want, XXH3_64bits(body.data(), body.size()));
      EXPECT_EQ(*n, want.size() - before);
      EXPECT_EQ(w->pos(), want.size());
      EXPECT_EQ(read_prefix(path, want.size()), want);

      auto all = read_all(path);
      ASSERT_FALSE(all.error) << all.error->debug();
      ASSERT_EQ(all.batches.size(), append ? 2u : 1u);
      const ReadBatch& b = all.batches.back();
      ASSERT_EQ(b.items.size(), items.size());
      for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(b.items[i].value, std::string_view(values[i]));
    }
  }
}

// Batches of every form one after another, small ones filling the buffer past its end and
// large ones, borrowed or compressed, between them: the file holds each batch's own bytes, in
// order, whichever way the writer took for it.
TEST(JournalWriter, MixedBatchesInARowAreTheBytesOfTheirItems) {
  for (const bool lz4 : {false, true}) {
    SCOPED_TRACE(lz4 ? "lz4 from 200 bytes" : "uncompressed");
    TempDir dir;
    const auto path = dir / "0.jnl";
    auto w = new_writer(path);
    if (lz4) w.set_compression(ledra::CompressionType::Lz4, 200);
    std::mt19937_64 rng(7);
    Bytes want;
    std::vector<std::vector<std::string>> values;
    for (ledra::SeqNo seqno = 1; seqno <= 3000; ++seqno) {
      // Mostly single small writes; now and then many items, a value at or past the
      // borrowing size, or one beyond the buffer.
      const std::size_t count = rng() % 8 == 0 ? 1 + rng() % 40 : 1;
      std::vector<std::string> keys(count), vals(count);
      std::vector<ItemRef> items;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t pick = rng() % 100;
        const std::size_t len = pick < 90   ? rng() % 300
                                : pick < 99 ? Writer::kBorrowMin - 2 + rng() % 4
                                            : Writer::kBufferSize + rng() % 10;
        keys[i] = "key" + std::to_string(seqno) + "/" + std::to_string(i);
        vals[i] = std::string(len, static_cast<char>('a' + (seqno + i) % 26));
        if (len > 8) vals[i][len / 2] = static_cast<char>(rng());
        items.push_back(ItemRef{seqno % 3, as_bytes(keys[i]), as_bytes(vals[i])});
      }
      const std::size_t before = want.size();
      Bytes body;
      encode_start(want, static_cast<std::uint32_t>(count), seqno);
      for (const ItemRef& item : items)
        encode_item(body, item, w.compression(), w.compression_threshold());
      want.insert(want.end(), body.begin(), body.end());
      encode_end(want, XXH3_64bits(body.data(), body.size()));
      auto n = w.write_batch(seqno, items);
      ASSERT_TRUE(n.has_value());
      ASSERT_EQ(*n, want.size() - before) << "batch " << seqno;
      ASSERT_EQ(w.pos(), want.size());
      values.push_back(std::move(vals));
    }
    ASSERT_TRUE(w.persist(PersistMode::Buffer).has_value());
    Bytes got = read_prefix(path, want.size() + 1);
    ASSERT_EQ(got.size(), want.size() + 1);
    EXPECT_EQ(got.back(), 0);
    got.pop_back();
    ASSERT_EQ(got, want);

    auto all = read_all(path);
    ASSERT_FALSE(all.error) << all.error->debug();
    ASSERT_EQ(all.batches.size(), values.size());
    for (std::size_t b = 0; b < values.size(); ++b) {
      ASSERT_EQ(all.batches[b].items.size(), values[b].size());
      for (std::size_t i = 0; i < values[b].size(); ++i)
        EXPECT_EQ(all.batches[b].items[i].value, std::string_view(values[b][i]));
    }
  }
}

// Large values are written from the caller's memory: they must be in the file by the time the
// call returns, as the caller may reuse the memory at once.
TEST(JournalWriter, LargeValuesAreOutBeforeTheCallReturns) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  auto w = new_writer(path);
  std::string value(5000, 'v');
  const ItemRef items[] = {{1, as_bytes("k1"), as_bytes(value)},
                           {1, as_bytes("k2"), as_bytes("s")}};
  ASSERT_TRUE(w.write_batch(3, items));
  std::fill(value.begin(), value.end(), 'x');
  ASSERT_TRUE(w.persist(PersistMode::Buffer));
  auto all = read_all(path);
  ASSERT_FALSE(all.error) << all.error->debug();
  ASSERT_EQ(all.batches.size(), 1u);
  EXPECT_EQ(all.batches[0].items[0].value, std::string_view(std::string(5000, 'v')));
  EXPECT_EQ(all.batches[0].items[1].value, std::string_view("s"));
}

// Synced batches one after another (the zeros written ahead of them among them) read back,
// nothing of them overwritten, the rest of the file zeros and its size unchanged.
TEST(JournalWriter, SyncedBatchesReadBackBeforeZeros) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  auto w = new_writer(path);
  constexpr std::size_t kBatches = 900;  // about 2.7 MiB: past the zeros written ahead, twice
  for (std::size_t i = 0; i < kBatches; ++i) {
    const std::string key = "key" + std::to_string(i);
    const std::string value(i % 5 == 0 ? 40 : 3000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(w.write_raw(0, as_bytes(key), as_bytes(value), ledra::ValueType::Value, i));
    ASSERT_TRUE(w.persist(i % 2 == 0 ? PersistMode::SyncData : PersistMode::SyncAll));
  }
  const std::uint64_t end = w.pos();
  EXPECT_EQ(size_of(path), kPreallocatedSize);
  auto all = read_all(path);
  ASSERT_FALSE(all.error) << all.error->debug();
  ASSERT_EQ(all.batches.size(), kBatches);
  for (std::size_t i = 0; i < kBatches; ++i) {
    EXPECT_EQ(all.batches[i].seqno, i);
    EXPECT_EQ(all.batches[i].items[0].value.size(), i % 5 == 0 ? 40u : 3000u);
  }
  const Bytes tail = read_prefix(path, end + (3u << 20));
  EXPECT_TRUE(std::all_of(tail.begin() + static_cast<std::ptrdiff_t>(end), tail.end(),
                          [](auto b) { return b == 0; }));
}

// Bytes the calling thread has sent toward the disk: pages it dirtied, at the size the page
// cache gave them. Zero where the kernel does not count them.
std::uint64_t thread_dirtied_bytes() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

// A small synced batch sends its own pages to the disk, not the large pages a write of the
// zeros ahead of it could leave in the page cache (those made each sync write up to 128 KiB).
TEST(JournalWriter, SmallSyncedBatchesDirtyOnlyTheirPages) {
  TempDir dir;
  auto w = new_writer(dir / "0.jnl");
  constexpr std::size_t kBatches = 300;  // about 300 KiB, well into the large pages
  const std::string value(1000, 'v');
  const std::uint64_t before = thread_dirtied_bytes();
  for (std::size_t i = 0; i < kBatches; ++i) {
    ASSERT_TRUE(w.write_raw(0, as_bytes("key" + std::to_string(i)), as_bytes(value),
                            ledra::ValueType::Value, i));
    ASSERT_TRUE(w.persist(PersistMode::SyncData));
  }
  // Per batch at most its two pages, the one after them and a page of file metadata, plus the
  // zeros written ahead once (1 MiB).
  EXPECT_LE(thread_dirtied_bytes() - before, kBatches * 4 * 4096 + (2u << 20));
}

// Blocks are reserved a stretch ahead of the writes, not for the whole preallocated size: a
// small database holds little disk.
TEST(JournalWriter, ASmallJournalHoldsLittleDisk) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  auto w = new_writer(path);
  const std::string value(5000, 'v');
  ASSERT_TRUE(w.write_raw(0, as_bytes("k"), as_bytes(value), ledra::ValueType::Value, 1));
  ASSERT_TRUE(w.persist(PersistMode::SyncData));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kPreallocatedSize);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kPreallocatedSize / 4);
}

// A failed write of a large value fails the batch itself, and the writer stops.
TEST(JournalWriter, FailedWriteOfALargeValueStopsTheWriter) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto w = Writer::open_append("/dev/full");
  ASSERT_TRUE(w);
  const std::string value(4096, 'v');
  ASSERT_FALSE(w->write_raw(1, as_bytes("k"), as_bytes(value), ledra::ValueType::Value, 1));
  EXPECT_FALSE(w->write_raw(1, as_bytes("k"), as_bytes("v"), ledra::ValueType::Value, 2));
  EXPECT_FALSE(w->persist(PersistMode::Buffer));
}

// A file with batches of every entry kind: written ones, and a clear that only recovery reads.
TEST(JournalReader, RoundTripOfEveryTag) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  std::string big(10000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 7);
  {
    auto w = new_writer(path);
    w.set_compression(ledra::CompressionType::Lz4, 4096);
    const std::vector<ItemRef> items = {
        {1, as_bytes("a"), as_bytes("1"), ledra::ValueType::Value},
        {2, as_bytes("b"), {}, ledra::ValueType::Tombstone},
        {3, as_bytes("c"), {}, ledra::ValueType::WeakTombstone},
        {1, as_bytes("big"), as_bytes(big), ledra::ValueType::Value},
    };
    ASSERT_TRUE(w.write_batch(7, items).has_value());
    ASSERT_TRUE(w.write_raw(2, as_bytes("z"), as_bytes("zz"), ledra::ValueType::Value, 8));
    ASSERT_TRUE(w.persist(PersistMode::SyncData).has_value());
  }
  // Append a batch holding a clear and an item, as the format allows.
  ASSERT_EQ(recover_active(path).batches.size(), 2u);  // cuts the zero tail
  Bytes file = read_file(path);
  const std::size_t end = file.size();
  Bytes body;
  encode_clear(body, 9);
  const std::size_t clear_len = body.size();
  encode_item(body, {9, as_bytes("after"), as_bytes("clear"), ledra::ValueType::Value},
              ledra::CompressionType::None, 0);
  Bytes batch;
  encode_start(batch, 2, 9);
  batch.insert(batch.end(), body.begin(), body.end());
  encode_end(batch, XXH3_64bits(body.data(), body.size()));
  file.insert(file.end(), batch.begin(), batch.end());
  write_file(path, file);
  EXPECT_EQ(clear_len, kClearSize);

  auto all = read_all(path);
  ASSERT_FALSE(all.error) << all.error->debug();
  ASSERT_EQ(all.batches.size(), 3u);
  const auto& b0 = all.batches[0];
  EXPECT_EQ(b0.seqno, 7u);
  ASSERT_EQ(b0.items.size(), 4u);
  EXPECT_EQ(b0.items[0].keyspace_id, 1u);
  EXPECT_EQ(b0.items[0].key, "a");
  EXPECT_EQ(b0.items[0].value, "1");
  EXPECT_EQ(b0.items[1].value_type, ledra::ValueType::Tombstone);
  EXPECT_TRUE(b0.items[1].value.empty());
  EXPECT_EQ(b0.items[2].value_type, ledra::ValueType::WeakTombstone);
  EXPECT_EQ(b0.items[3].value, std::string_view(big));
  EXPECT_EQ(all.batches[1].seqno, 8u);
  EXPECT_EQ(all.batches[1].items[0].value, "zz");
  EXPECT_EQ(all.batches[2].cleared_keyspaces, std::vector<std::uint64_t>{9});
  ASSERT_EQ(all.batches[2].items.size(), 1u);
  EXPECT_EQ(all.batches[2].items[0].key, "after");
  EXPECT_EQ(size_of(path), end + batch.size());
}

// The checksum covers the stored bytes: a value compressed by another encoder (here a block
// of literals only, which no default compressor emits) must still verify.
TEST(JournalReader, ChecksumCoversStoredBytesNotARecompression) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  const std::string value(5000, 'q');
  Bytes block;
  std::size_t len = value.size();
  block.push_back(0xF0);
  len -= 15;
  while (len >= 255) {
    block.push_back(255);
    len -= 255;
  }
  block.push_back(static_cast<std::uint8_t>(len));
  block.insert(block.end(), value.begin(), value.end());
  // Our encoder's output for the same value differs.
  Bytes ours;
  encode_item(ours, {1, as_bytes("k"), as_bytes(value), ledra::ValueType::Value},
              ledra::CompressionType::Lz4, 4096);
  ASSERT_NE(ours.size(), kItemHeaderSize + 1 + block.size());

  Bytes item = {2, 0, 1};
  ledra::put_fixed<std::uint64_t>(item, 1);
  ledra::put_fixed<std::uint16_t>(item, 1);
  ledra::put_fixed<std::uint32_t>(item, static_cast<std::uint32_t>(value.size()));
  ledra::put_fixed<std::uint32_t>(item, static_cast<std::uint32_t>(block.size()));
  item.push_back('k');
  item.insert(item.end(), block.begin(), block.end());
  Bytes file;
  encode_start(file, 1, 3);
  file.insert(file.end(), item.begin(), item.end());
  encode_end(file, XXH3_64bits(item.data(), item.size()));
  write_file(path, file);

  auto all = read_all(path);
  ASSERT_FALSE(all.error) << all.error->debug();
  ASSERT_EQ(all.batches.size(), 1u);
  EXPECT_EQ(all.batches[0].items[0].value, std::string_view(value));
}

Bytes three_batches(std::vector<std::size_t>& ends) {
  Bytes file;
  ends.clear();
  for (std::uint64_t s = 1; s <= 3; ++s) {
    Bytes body;
    encode_item(
        body, {s, as_bytes("key" + std::to_string(s)), as_bytes("value"), ledra::ValueType::Value},
        ledra::CompressionType::None, 0);
    encode_item(body, {s, as_bytes("gone"), {}, ledra::ValueType::Tombstone},
                ledra::CompressionType::None, 0);
    encode_start(file, 2, s);
    file.insert(file.end(), body.begin(), body.end());
    encode_end(file, XXH3_64bits(body.data(), body.size()));
    ends.push_back(file.size());
  }
  return file;
}

// Every cut of the file (with and without the preallocated zeros behind it) reads back the
// complete batches before the cut, and the file is cut back to the last of them.
TEST(JournalReader, TornTailIsCutAtEveryLength) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  std::vector<std::size_t> ends;
  const Bytes full = three_batches(ends);
  // Every length within the first batch, and around each batch end (each cut costs a sync).
  std::vector<std::size_t> cuts;
  for (std::size_t c = 0; c <= ends[0]; ++c) cuts.push_back(c);
  for (std::size_t e : ends) cuts.insert(cuts.end(), {e - 1, e, e + 1, e + 20});
  std::erase_if(cuts, [&](std::size_t c) { return c > full.size(); });
  for (bool zero_tail : {false, true}) {
    for (std::size_t cut : cuts) {
      Bytes file(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
      if (zero_tail) file.resize(cut + 4096, 0);
      write_file(path, file);
      auto all = recover_active(path);
      ASSERT_FALSE(all.error) << cut;
      std::size_t complete = 0;
      while (complete < ends.size() && ends[complete] <= cut) ++complete;
      ASSERT_EQ(all.batches.size(), complete) << cut;
      for (std::size_t i = 0; i < complete; ++i) EXPECT_EQ(all.batches[i].seqno, i + 1);
      EXPECT_EQ(size_of(path), complete == 0 ? 0 : ends[complete - 1]) << cut;
    }
  }
}

TEST(JournalReader, FreshJournalHoldsNothingAndIsCutToZero) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  { auto w = new_writer(path); }
  auto all = recover_active(path);
  EXPECT_TRUE(all.batches.empty());
  EXPECT_FALSE(all.error);
  EXPECT_EQ(size_of(path), 0u);
}

// Damage that a torn write cannot cause is reported, and nothing is cut away.
TEST(JournalReader, CountAndChecksumErrorsAreReported) {
  Bytes item;
  encode_item(item, {1, as_bytes("k"), as_bytes("v"), ledra::ValueType::Value},
              ledra::CompressionType::None, 0);
  const std::uint64_t sum = XXH3_64bits(item.data(), item.size());
  struct Case {
    const char* name;
    std::uint32_t count;
    int items;
    std::uint64_t checksum;
    const char* debug;
  };
  const Case cases[] = {
      {"checksum", 1, 1, sum ^ 1, "JournalRecovery(ChecksumMismatch)"},
      {"too few", 2, 1, sum, "JournalRecovery(InsufficientLength)"},
      {"too many", 1, 2, sum, "JournalRecovery(TooManyItems)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "0.jnl";
    Bytes file;
    encode_start(file, c.count, 1);
    for (int i = 0; i < c.items; ++i) file.insert(file.end(), item.begin(), item.end());
    encode_end(file, c.checksum);
    write_file(path, file);
    auto all = read_all(path);
    EXPECT_TRUE(all.batches.empty()) << c.name;
    ASSERT_TRUE(all.error) << c.name;
    EXPECT_EQ(all.error->kind(), Error::Kind::JournalRecovery) << c.name;
    EXPECT_EQ(all.error->debug(), c.debug) << c.name;
    EXPECT_EQ(size_of(path), file.size()) << c.name;
  }
}

// An empty key never comes from a writer: a batch holding one is reported as damage.
TEST(JournalReader, EmptyKeyInAValidBatchIsCorruption) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  Bytes item = {2, 0, 0};
  ledra::put_fixed<std::uint64_t>(item, 1);
  ledra::put_fixed<std::uint16_t>(item, 0);
  ledra::put_fixed<std::uint32_t>(item, 1);
  ledra::put_fixed<std::uint32_t>(item, 1);
  item.push_back('v');
  Bytes file;
  encode_start(file, 1, 1);
  file.insert(file.end(), item.begin(), item.end());
  encode_end(file, XXH3_64bits(item.data(), item.size()));
  write_file(path, file);
  auto all = read_all(path);
  EXPECT_TRUE(all.batches.empty());
  ASSERT_TRUE(all.error);
  EXPECT_EQ(all.error->kind(), Error::Kind::Io);
  EXPECT_EQ(all.error->io().kind, IoErrorKind::InvalidData);
}

TEST(JournalWriter, RefusesBadKeysBeforeWritingAnything) {
  TempDir dir;
  auto w = new_writer(dir / "0.jnl");
  const Bytes long_key(65536, 'k');
  const Bytes max_key(65535, 'k');
  auto empty = w.write_raw(1, {}, as_bytes("v"), ledra::ValueType::Value, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().io().kind, IoErrorKind::InvalidInput);
  const std::vector<ItemRef> mixed = {{1, as_bytes("ok"), {}, ledra::ValueType::Value},
                                      {1, long_key, {}, ledra::ValueType::Value}};
  EXPECT_FALSE(w.write_batch(2, mixed));
  EXPECT_EQ(w.pos(), 0u);
  EXPECT_FALSE(w.is_dirty());
  EXPECT_TRUE(w.write_raw(1, max_key, {}, ledra::ValueType::Value, 3));
}

TEST(JournalWriter, CreateRefusesAnExistingFile) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  write_file(path, B("keep"));
  auto w = Writer::create_new(path);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().io().kind, IoErrorKind::AlreadyExists);
  EXPECT_NE(w.error().io().message.find("Failed to create journal file at"), std::string::npos);
  EXPECT_EQ(read_file(path), B("keep"));
}

// Reopen after a crash: the reader cuts the zero tail, writing continues right after the last
// batch, and everything reads back in order.
TEST(JournalWriter, WritePositionAfterReopen) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  {
    auto w = new_writer(path);
    for (std::uint64_t s = 0; s < 2; ++s) {
      ASSERT_TRUE(w.write_raw(1, as_bytes("a"), as_bytes("b"), ledra::ValueType::Value, s));
    }
    ASSERT_TRUE(w.persist(PersistMode::Buffer));
  }
  EXPECT_EQ(size_of(path), kPreallocatedSize);
  EXPECT_EQ(recover_active(path).batches.size(), 2u);
  EXPECT_EQ(size_of(path), 98u);
  {
    auto w = Writer::open_append(path);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->pos(), 98u);
    ASSERT_TRUE(w->write_raw(1, as_bytes("c"), as_bytes("d"), ledra::ValueType::Value, 2));
    EXPECT_EQ(w->pos(), 147u);
    ASSERT_TRUE(w->persist(PersistMode::SyncAll));
  }
  auto all = read_all(path);
  ASSERT_EQ(all.batches.size(), 3u);
  EXPECT_EQ(all.batches[2].items[0].key, "c");
}

// Recovery opens the active journal for appending before its reader cuts the preallocated
// zeros: the next batches must still follow the last good one, not the 64 MiB of zeros.
TEST(JournalWriter, AppendAfterTheReaderCutTheTail) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  {
    auto w = new_writer(path);
    ASSERT_TRUE(w.write_raw(1, as_bytes("a"), as_bytes("b"), ledra::ValueType::Value, 0));
    ASSERT_TRUE(w.persist(PersistMode::Buffer));
  }
  auto w = Writer::open_append(path);
  ASSERT_TRUE(w);
  EXPECT_EQ(recover_active(path).batches.size(), 1u);  // cuts the file to 49 bytes
  ASSERT_TRUE(w->write_raw(1, as_bytes("c"), as_bytes("d"), ledra::ValueType::Value, 1));
  ASSERT_TRUE(w->persist(PersistMode::SyncAll));
  EXPECT_EQ(w->pos(), 98u);
  auto all = read_all(path);
  ASSERT_EQ(all.batches.size(), 2u);
  EXPECT_EQ(all.batches[1].items[0].key, "c");
}

// After a failed write-out the writer refuses to put anything behind the unknown tail.
TEST(JournalWriter, StopsAfterAFailedWrite) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto w = Writer::open_append("/dev/full");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_raw(1, as_bytes("k"), as_bytes("v"), ledra::ValueType::Value, 1));
  auto p = w->persist(PersistMode::Buffer);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().io().os_errno, 0);  // ENOSPC
  auto again = w->write_raw(1, as_bytes("k"), as_bytes("v"), ledra::ValueType::Value, 2);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().io().message.find("stopped after a failed write"), std::string::npos);
  EXPECT_FALSE(w->persist(PersistMode::SyncAll));
}

// A journal whose writer stopped on a failed write closes without a sync: the kernel may have
// dropped what it wrote, and a sync that succeeds now would not cover it.
std::atomic<int> g_stopped_journal_syncs{0};

TEST(Journal, AStoppedJournalIsNotSyncedOnDrop) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  g_stopped_journal_syncs = 0;
  set_sync_observer(
      [](const std::filesystem::path&, std::uint64_t) { g_stopped_journal_syncs.fetch_add(1); });
  {
    auto w = Writer::open_append("/dev/full");
    ASSERT_TRUE(w);
    auto journal = std::make_shared<Journal>(std::move(*w));
    auto guard = journal->get_writer();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->write_raw(1, as_bytes("k"), as_bytes("v"), ledra::ValueType::Value, 1));
    EXPECT_FALSE((*guard)->persist(PersistMode::Buffer));
  }
  set_sync_observer(nullptr);
  EXPECT_EQ(g_stopped_journal_syncs.load(), 0);
}

// A value that compresses as far as LZ4 goes still reads back (the length check against the
// stored bytes must not refuse it).
TEST(JournalReader, HighlyCompressibleValueRoundTrips) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  const Bytes zeros(4 << 20, 0);
  {
    auto w = new_writer(path);
    w.set_compression(ledra::CompressionType::Lz4, 4096);
    ASSERT_TRUE(w.write_raw(1, as_bytes("z"), zeros, ledra::ValueType::Value, 1));
    EXPECT_LT(w.pos(), zeros.size() / 200);
    ASSERT_TRUE(w.persist(PersistMode::Buffer));
  }
  auto all = read_all(path);
  ASSERT_EQ(all.batches.size(), 1u);
  EXPECT_EQ(all.batches[0].items[0].value.size(), zeros.size());
}

// Many small batches cross the 8 KiB buffer; a large value bypasses it. Dropping the journal
// hands everything to the file.
TEST(Journal, BufferedWritesReachTheFileOnDrop) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  const Bytes big(20000, 'b');
  {
    auto journal = std::make_shared<Journal>(new_writer(path));
    journal->with_compression(ledra::CompressionType::Lz4, 0);  // threshold 0: never compress
    auto guard = journal->get_writer();
    ASSERT_TRUE(guard);
    for (std::uint64_t s = 0; s < 300; ++s) {
      ASSERT_TRUE((*guard)->write_raw(s % 3, as_bytes("key" + std::to_string(s)), as_bytes("v"),
                                      ledra::ValueType::Value, s));
    }
    ASSERT_TRUE((*guard)->write_raw(0, as_bytes("big"), big, ledra::ValueType::Value, 300));
  }
  auto all = read_all(path);
  ASSERT_FALSE(all.error);
  ASSERT_EQ(all.batches.size(), 301u);
  for (std::uint64_t s = 0; s < 300; ++s) {
    EXPECT_EQ(all.batches[s].seqno, s);
    EXPECT_EQ(all.batches[s].items[0].key, std::string_view("key" + std::to_string(s)));
  }
  EXPECT_EQ(all.batches[300].items[0].value.size(), big.size());
}

// Batches of one item each, with keys and values of every size around the reader's buffer:
// entries cross its end, fill it exactly, or exceed it. Some values are compressed.
struct BigJournal {
  Bytes file;
  std::vector<std::size_t> ends;  // offset after each batch
  std::vector<std::pair<std::string, Bytes>> items;
};
BigJournal big_journal() {
  constexpr std::size_t kBuf = JournalReader::kBufferSize;
  const std::size_t sizes[] = {
      0,   1,        100,          kBuf - 60,    kBuf - kItemHeaderSize - 8,
      7,   kBuf,     kBuf + 1,     3 * kBuf + 5, 3000,
      900, kBuf / 2, kBuf / 2 + 3, 50,           kBuf - 20};
  BigJournal j;
  std::mt19937 rng(11);
  std::uint64_t seqno = 1;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : sizes) {
      Bytes value(n);
      // Half of the values are random (they stay as they are), half compress well.
      for (std::size_t i = 0; i < n; ++i) {
        value[i] = seqno % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i % 7);
      }
      const std::string key = "key" + std::to_string(seqno);
      Bytes body;
      encode_item(body, {1, as_bytes(key), value, ledra::ValueType::Value},
                  ledra::CompressionType::Lz4, 64);
      encode_start(j.file, 1, seqno);
      j.file.insert(j.file.end(), body.begin(), body.end());
      encode_end(j.file, XXH3_64bits(body.data(), body.size()));
      j.ends.push_back(j.file.size());
      j.items.emplace_back(key, std::move(value));
      ++seqno;
    }
  }
  return j;
}

// Reads back exactly the complete batches before every cut of a journal whose entries lie
// across the read buffer's ends, and cuts the file back to the last of them.
TEST(JournalReader, EntriesAcrossTheReadBufferReadBackAndTornTailsAreCut) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  const BigJournal j = big_journal();
  ASSERT_GT(j.file.size(), 8 * JournalReader::kBufferSize);
  std::vector<std::size_t> cuts = {j.file.size()};
  for (std::size_t i = 0; i < j.ends.size(); i += 3) {
    const std::size_t e = j.ends[i];
    cuts.insert(cuts.end(), {e - 1, e + 1, e + kStartSize + kItemHeaderSize + 2});
  }
  for (std::size_t k = 1; k <= 8; ++k) cuts.push_back(k * JournalReader::kBufferSize + k);
  std::erase_if(cuts, [&](std::size_t c) { return c > j.file.size(); });
  for (std::size_t cut : cuts) {
    Bytes file(j.file.begin(), j.file.begin() + static_cast<std::ptrdiff_t>(cut));
    file.resize(cut + 4096, 0);
    write_file(path, file);
    auto all = recover_active(path);
    ASSERT_FALSE(all.error) << cut;
    std::size_t complete = 0;
    while (complete < j.ends.size() && j.ends[complete] <= cut) ++complete;
    ASSERT_EQ(all.batches.size(), complete) << cut;
    for (std::size_t i = 0; i < complete; ++i) {
      ASSERT_EQ(all.batches[i].seqno, i + 1);
      ASSERT_EQ(all.batches[i].items.size(), 1u);
      EXPECT_EQ(all.batches[i].items[0].key, std::string_view(j.items[i].first)) << cut;
      EXPECT_TRUE(std::ranges::equal(all.batches[i].items[0].value.span(), j.items[i].second))
          << cut << " " << i;
    }
    EXPECT_EQ(size_of(path), complete == 0 ? 0 : j.ends[complete - 1]) << cut;
  }
}

// Items the caller skips are checked like any other (count, checksum, empty key) but not
// handed out; the rest of their batch is.
TEST(JournalReader, SkippedItemsAreCheckedButNotHandedOut) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  Bytes file;
  std::vector<std::size_t> value_at;  // offset of the first value byte of each batch's item 1
  for (std::uint64_t s = 1; s <= 4; ++s) {
    Bytes body;
    for (std::uint64_t ks : {1, 2}) {
      const std::string v = "value" + std::to_string(s * 10 + ks);
      encode_item(body,
                  {ks, as_bytes("k" + std::to_string(s)), as_bytes(v), ledra::ValueType::Value},
                  ledra::CompressionType::None, 0);
    }
    encode_start(file, 2, s);
    value_at.push_back(file.size() + kItemHeaderSize + 2);
    file.insert(file.end(), body.begin(), body.end());
    encode_end(file, XXH3_64bits(body.data(), body.size()));
  }
  // Keyspace 1 has everything up to seqno 2, keyspace 2 up to seqno 3.
  auto read_skipping = [&] {
    return read_all(path, [](std::uint64_t ks, ledra::SeqNo s) { return s <= (ks == 1 ? 2 : 3); });
  };
  write_file(path, file);
  const ReadAll all = read_skipping();
  ASSERT_FALSE(all.error);
  ASSERT_EQ(all.batches.size(), 4u);
  std::vector<std::string> got;
  for (const auto& b : all.batches) {
    for (const auto& it : b.items) {
      got.push_back(std::to_string(b.seqno) + ":" + std::to_string(it.keyspace_id) + "=" +
                    std::string(it.value.view()));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"3:1=value31", "4:1=value41", "4:2=value42"}));

  // A flipped byte in a skipped value still fails the batch checksum.
  Bytes damaged = file;
  damaged[value_at[1] + 1] ^= 0x20;
  write_file(path, damaged);
  const ReadAll bad = read_skipping();
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->debug(), "JournalRecovery(ChecksumMismatch)");
  EXPECT_EQ(bad.batches.size(), 1u);
}

// Damaged and stray files end the stream or give an error; they never abort.
TEST(JournalReader, DamagedAndStrayBytesNeverAbort) {
  TempDir dir;
  const auto path = dir / "0.jnl";
  std::vector<std::size_t> ends;
  Bytes good = three_batches(ends);
  {
    // A compressed item too, so that damage reaches the decompressor.
    Bytes body;
    encode_item(body, {1, as_bytes("z"), as_bytes(std::string(6000, 'z')), ledra::ValueType::Value},
                ledra::CompressionType::Lz4, 4096);
    encode_start(good, 1, 4);
    good.insert(good.end(), body.begin(), body.end());
    encode_end(good, XXH3_64bits(body.data(), body.size()));
  }
  std::mt19937_64 rng(42);
  for (int round = 0; round < 150; ++round) {
    Bytes file = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) file[rng() % file.size()] = static_cast<std::uint8_t>(rng());
    write_file(path, file);
    auto all = recover_active(path);
    EXPECT_LE(all.batches.size(), 4u);
    EXPECT_LE(size_of(path), file.size());
  }
  // Lengths that lie: a compressed item claiming a 4 GiB value from 1 stored byte, and an
  // item claiming more stored bytes than the file holds.
  for (std::uint32_t value_len : {0xFFFFFFFFu, 1000u}) {
    Bytes item = {2, 0, 1};
    ledra::put_fixed<std::uint64_t>(item, 1);
    ledra::put_fixed<std::uint16_t>(item, 1);
    ledra::put_fixed<std::uint32_t>(item, value_len);
    ledra::put_fixed<std::uint32_t>(item, value_len == 1000 ? 0xFFFFFFF0u : 1u);
    item.push_back('k');
    item.push_back(0);
    Bytes file;
    encode_start(file, 1, 1);
    file.insert(file.end(), item.begin(), item.end());
    encode_end(file, XXH3_64bits(item.data(), item.size()));
    write_file(path, file);
    auto all = recover_active(path);
    EXPECT_TRUE(all.batches.empty());
    EXPECT_EQ(size_of(path), 0u);
  }
  // A stray file of random bytes.
  for (int round = 0; round < 50; ++round) {
    Bytes file(1 + rng() % 3000);
    for (auto& b : file) b = static_cast<std::uint8_t>(rng());
    file[0] = static_cast<std::uint8_t>(1 + rng() % 4);
    write_file(path, file);
    (void)recover_active(path);
  }
}

}  // namespace
}  // namespace kelpo::journal
