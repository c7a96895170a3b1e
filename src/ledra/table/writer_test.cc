// The table writer's file layout: sections in order, the meta block's entries, rolling.
#include "ledra/table/writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "ledra/table/block.h"
#include "ledra/table/data_block.h"
#include "ledra/table/index_block.h"
#include "pakri/test_util.h"

namespace ledra::table {
namespace {

// Padding to six digits makes byte order equal numeric order for i up to 999999, so loops that
// count upwards feed the writer in the key order it relies on but does not check.
std::string writer_key(int i) { return fmt::format("key{:06}", i); }

InternalValue value_entry(const std::string& k, std::size_t value_len, SeqNo s) {
  return InternalValue::new_value(Slice(k), Slice(std::string(value_len, 'v')), s);
}

std::vector<std::string> section_names(const std::filesystem::path& path) {
  auto reader = pakri::Reader::open(path);
  EXPECT_TRUE(reader.has_value());
  std::vector<std::string> names;
  for (const auto& e : reader->toc().entries()) names.push_back(e.name);
  return names;
}

// The meta block as (key, value) pairs, in order.
std::vector<std::pair<std::string, std::string>> meta_entries(const std::filesystem::path& path) {
  auto reader = pakri::Reader::open(path);
  auto e = reader->toc().section("meta");
  EXPECT_TRUE(e.has_value());
  auto file = File::open_read(path);
  // The section consists of one block, so its position and length in the archive serve directly as
  // the block's handle. It is read uncompressed.
  auto block = Block::from_file(*file, BlockHandle{e->pos, static_cast<std::uint32_t>(e->len)},
                                CompressionType::None);
  EXPECT_TRUE(block.has_value());
  EXPECT_EQ(block->header.block_type, BlockType::Meta);
  auto db = DataBlock::open(block->data);
  std::vector<std::pair<std::string, std::string>> out;
  auto it = db->iter();
  // next() yields an optional around a result: the empty optional ends the loop, and the second
  // dereference reaches the entry.
  while (auto x = it.next())
    out.emplace_back((*x)->key.user_key.to_string(), (*x)->value.to_string());
  return out;
}

// Reads the first eight bytes and ignores the rest. Looking up an absent key with operator[] gives
// an empty string, which the size check reports.
std::uint64_t u64_of(const std::string& s) {
  EXPECT_GE(s.size(), 8u);
  return get_fixed<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(s.data()));
}

TEST(TableWriter, EmptyWriterLeavesNoFile) {
  pakri::testing::TempDir dir;
  auto w = Writer::create(dir / "1", 1, 0);
  ASSERT_TRUE(w.has_value());
  // finish() is rvalue-qualified and ends the writer's use, hence the move. Success has two
  // layers: the outer result says nothing failed, the inner optional says whether a table exists.
  auto r = std::move(*w).finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "1"));
}

TEST(TableWriter, SectionsAndMetaBlock) {
  pakri::testing::TempDir dir;
  auto w = Writer::create(dir / "7", 7, 2);
  ASSERT_TRUE(w.has_value());
  // 10-byte keys with 1000-byte values close a block after every fifth entry.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(w->write(value_entry(fmt::format("k{:09}", i), 1000, 5 + i)));
  // Blob file 3 with two entries, 20 raw bytes and 15 stored bytes. Tables that link no blob files
  // have no "linked_blob_files" section, as the partitioned test below shows.
  w->link_blob_files({LinkedFile{3, 2, 20, 15}});
  auto r = std::move(*w).finish();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->first, 7u);
  const auto bytes = pakri::testing::read_file(dir / "7");
  // The checksum covers the whole file, archive trailer included, so hashing the bytes read back
  // must reproduce it.
  EXPECT_EQ((*r)->second, Checksum(hash128(bytes)));

  EXPECT_EQ(section_names(dir / "7"),
            (std::vector<std::string>{"data", "tli", "filter", "linked_blob_files", "table_version",
                                      "meta"}));
  const auto meta = meta_entries(dir / "7");
  ASSERT_EQ(meta.size(), 29u);
  // Strictly increasing keys also rule out duplicates, so the map built next loses no entry.
  for (std::size_t i = 1; i < meta.size(); ++i) EXPECT_LT(meta[i - 1].first, meta[i].first);
  std::map<std::string, std::string> m(meta.begin(), meta.end());
  EXPECT_EQ(u64_of(m["block_count#data"]), 3u);  // 5 + 5 + 2
  EXPECT_EQ(u64_of(m["block_count#filter"]), 1u);
  EXPECT_EQ(u64_of(m["block_count#index"]), 1u);
  EXPECT_EQ(u64_of(m["item_count"]), 12u);
  EXPECT_EQ(u64_of(m["key_count"]), 12u);
  EXPECT_EQ(u64_of(m["seqno#min"]), 5u);
  // Sequence numbers are 5 + i for i from 0 to 11, hence 5 to 16.
  EXPECT_EQ(u64_of(m["seqno#max"]), 16u);
  EXPECT_EQ(u64_of(m["table_id"]), 7u);
  EXPECT_EQ(m["key#min"], "k000000000");
  EXPECT_EQ(m["key#max"], "k000000011");
  EXPECT_EQ(m["crate_version"], "3.1.10");
  EXPECT_EQ(m["table_version"], std::string(1, '\x03'));
  EXPECT_EQ(m["initial_level"], std::string(1, '\x02'));
  EXPECT_EQ(m["restart_interval#data"], std::string(1, '\x10'));
  EXPECT_EQ(m["created_at"].size(), 16u);
  // "file_size" is the data section's length, where the index begins.
  auto reader = pakri::Reader::open(dir / "7");
  EXPECT_EQ(u64_of(m["file_size"]), reader->toc().section("tli")->pos);
  // The twelve values alone make 12000 bytes; the 10-byte keys add at least 120 more.
  EXPECT_EQ(u64_of(m["user_data_size"]) > 12000u, true);
}

TEST(TableWriter, TombstoneStatisticsAndNoFilterPolicy) {
  pakri::testing::TempDir dir;
  auto w = Writer::create(dir / "1", 1, 0);
  // Zero bits per key turns the filter off: no "filter" section is written, yet the meta block
  // still records a filter block count of 1.
  w->use_bloom_policy(BloomConstructionPolicy::bits_per_key(0.0f));
  ASSERT_TRUE(
      w->write(InternalValue::from_components(Slice("a"), Slice(), 9, ValueType::WeakTombstone)));
  // Versions of one key go newest first, 9 before 8. This value directly follows the weak
  // tombstone of the same key, which is what makes that tombstone count as reclaimable.
  ASSERT_TRUE(w->write(InternalValue::new_value(Slice("a"), Slice("x"), 8)));
  ASSERT_TRUE(
      w->write(InternalValue::from_components(Slice("b"), Slice(), 7, ValueType::Tombstone)));
  ASSERT_TRUE(std::move(*w).finish());
  const auto names = section_names(dir / "1");
  EXPECT_EQ(std::count(names.begin(), names.end(), "filter"), 0);
  auto meta = meta_entries(dir / "1");
  std::map<std::string, std::string> m(meta.begin(), meta.end());
  EXPECT_EQ(u64_of(m["block_count#filter"]), 1u);
  // Weak tombstones are included here: one weak on "a" plus one ordinary on "b". The key count is
  // also 2, because both versions of "a" count once.
  EXPECT_EQ(u64_of(m["tombstone_count"]), 2u);
  EXPECT_EQ(u64_of(m["weak_tombstone_count"]), 1u);
  EXPECT_EQ(u64_of(m["weak_tombstone_reclaimable"]), 1u);
  EXPECT_EQ(u64_of(m["key_count"]), 2u);
}

TEST(TableWriter, PartitionedIndexAndFilterSections) {
  pakri::testing::TempDir dir;
  auto w = Writer::create(dir / "1", 1, 3);
  // The partitioned writers replace the default ones, so they are chosen before the first write. A
  // 9-byte key with a 60-byte value exceeds the 64-byte block size, and at most three such entries
  // share a block, so 20000 entries give at least 6667 data blocks, enough for several index
  // partitions.
  w->use_partitioned_index().use_partitioned_filter().use_data_block_size(64);
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(w->write(value_entry(writer_key(i), 60, 1)));
  ASSERT_TRUE(std::move(*w).finish());
  EXPECT_EQ(section_names(dir / "1"),
            (std::vector<std::string>{"data", "index", "tli", "filter", "filter_tli",
                                      "table_version", "meta"}));
  auto meta = meta_entries(dir / "1");
  std::map<std::string, std::string> m(meta.begin(), meta.end());
  EXPECT_GT(u64_of(m["block_count#index"]), 1u);
  EXPECT_GT(u64_of(m["block_count#filter"]), 1u);
}

TEST(PartitionedIndexWriter, CutsAtPartitionSize) {
  pakri::testing::TempDir dir;
  ArchiveWriter archive{FileSink(FileWriter(std::move(*File::create(dir / "x"))))};
  ASSERT_TRUE(archive.start("data"));
  // Filler that puts the index behind other data. Partition offsets are compared with the
  // section's position in the file below, so they must be absolute.
  ASSERT_TRUE(archive.write(std::vector<std::uint8_t>(100, 0)));
  PartitionedIndexWriter w;
  // 16-byte end keys: 64 handles of 64 bytes make a 4096-byte partition.
  for (int i = 0; i < 130; ++i) {
    // These handles point at no real blocks; the index writer only records them. Using i as the
    // sequence number as well shows which entry closed each partition.
    ASSERT_TRUE(w.register_data_block(
        KeyedBlockHandle{Slice(fmt::format("{:016}", i)), static_cast<SeqNo>(i),
                         BlockHandle{static_cast<std::uint64_t>(i), 10}}));
  }
  auto n = w.finish(archive);
  ASSERT_TRUE(n.has_value());
  // 130 handles split into 64 + 64 + 2.
  EXPECT_EQ(*n, 3u);
  ASSERT_TRUE(std::move(archive).into_inner());
  auto reader = pakri::Reader::open(dir / "x");
  auto tli_e = reader->toc().section("tli");
  auto index_e = reader->toc().section("index");
  ASSERT_TRUE(tli_e && index_e);
  auto file = File::open_read(dir / "x");
  auto tli =
      Block::from_file(*file, BlockHandle{tli_e->pos, static_cast<std::uint32_t>(tli_e->len)},
                       CompressionType::None);
  auto ib = IndexBlock::open(tli->data);
  auto it = ib->iter();
  std::vector<KeyedBlockHandle> top;
  while (auto h = it.next()) top.push_back(**h);
  ASSERT_EQ(top.size(), 3u);
  // A top-level entry carries the last key and sequence number of its partition: 0 to 63 ends at
  // 63, and the short third one, 128 and 129, ends at 129.
  EXPECT_EQ(top[0].end_key.to_string(), fmt::format("{:016}", 63));
  EXPECT_EQ(top[0].seqno, 63u);
  EXPECT_EQ(top[0].handle.offset, index_e->pos);
  EXPECT_EQ(top[2].end_key.to_string(), fmt::format("{:016}", 129));
  // The partitions lie back to back in "index".
  EXPECT_EQ(top[1].handle.offset, top[0].handle.offset + top[0].handle.size);
  EXPECT_EQ(top[2].handle.offset + top[2].handle.size, index_e->pos + index_e->len);
  auto part = Block::from_file(*file, top[2].handle, CompressionType::None);
  EXPECT_EQ(IndexBlock::open(part->data)->handle_count(), 2u);
}

TEST(MultiWriter, RollsAtTargetSizeButKeepsVersionsTogether) {
  pakri::testing::TempDir dir;
  SequenceNumberCounter ids(10);
  // The counter is passed by value, but copies share one count, so ids.get() below sees the ids
  // drawn by the writer.
  auto mw = MultiWriter::create(dir.path(), ids, 8192, 1);
  ASSERT_TRUE(mw.has_value());
  // Only data blocks already written count towards a table's size, so blocks smaller than the
  // default let it approach the 8192-byte target in finer steps.
  mw->use_data_block_size(1024);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(mw->write(value_entry(writer_key(i), 500, 100)));
  // 200 versions of one key, far beyond the target size: one table.
  for (int s = 200; s > 0; --s)
    ASSERT_TRUE(mw->write(value_entry("zz", 500, static_cast<SeqNo>(s))));
  // Applies to the entry just written, so it must follow its write() before another entry goes in.
  // The link therefore belongs to the last table alone.
  mw->register_blob(BlobReference{5, 500, 300});
  auto tables = std::move(*mw).finish();
  ASSERT_TRUE(tables.has_value());
  // The first 40 entries hold 40 * 509 = 20360 bytes of keys and values, more than twice the
  // target.
  ASSERT_GE(tables->size(), 3u);
  for (std::size_t i = 0; i < tables->size(); ++i) EXPECT_EQ((*tables)[i].first, 10u + i);
  EXPECT_EQ(ids.get(), 10u + tables->size());
  // Only the last table holds "zz": its versions were not split. It also has the blob link.
  std::uint64_t items = 0;
  for (std::size_t i = 0; i < tables->size(); ++i) {
    const auto path = dir / std::to_string((*tables)[i].first);
    auto meta = meta_entries(path);
    std::map<std::string, std::string> m(meta.begin(), meta.end());
    items += u64_of(m["item_count"]);
    // Comparing two booleans checks both directions: the last table must end in "zz" and no
    // earlier one may.
    EXPECT_EQ(m["key#max"] == "zz", i + 1 == tables->size()) << i;
    const auto names = section_names(path);
    EXPECT_EQ(std::count(names.begin(), names.end(), "linked_blob_files"),
              i + 1 == tables->size() ? 1 : 0);
  }
  // 40 single-version keys plus 200 versions of "zz": no entry is lost or written twice when a
  // table is rolled.
  EXPECT_EQ(items, 240u);
}

// Files may not grow past `bytes` while alive (writes fail with EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Exceeding the limit raises SIGXFSZ, which by default kills the process. It must be ignored
    // before the limit is set, so that the write returns an error instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Starts from the old limits and lowers only the soft one. With the hard limit unchanged, the
    // destructor may raise the soft limit again without privileges.
    rlimit l = old_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  // Undoes the constructor in reverse order, so the signal stays ignored for as long as the low
  // limit applies. Both settings are process-wide.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(TableWriter, FailedWriteStopsTheWriter) {
  pakri::testing::TempDir dir;
  auto w = Writer::create(dir / "1", 1, 0);
  ASSERT_TRUE(w.has_value());
  bool failed = false;
  {
    // The loop offers 20000 * 109 bytes, about 2.1 MB, so it must hit the 200 KiB limit. The scope
    // lifts the limit before the checks below, which shows that the later failures come from the
    // writer's own remembered state and not from the file system.
    FileSizeLimit limit(200 * 1024);
    for (int i = 0; i < 20000 && !failed; ++i)
      failed = !w->write(value_entry(writer_key(i), 100, 1));
  }
  ASSERT_TRUE(failed);
  // Later writes and finish fail too: the table is never reported as written.
  EXPECT_FALSE(w->write(value_entry("zzz", 1, 1)).has_value());
  EXPECT_FALSE(std::move(*w).finish().has_value());
}

TEST(MultiWriterDeathTest, DataBlockSizeLimit) {
  pakri::testing::TempDir dir;
  auto mw = MultiWriter::create(dir.path(), SequenceNumberCounter(), 1 << 20, 0);
  // One byte past the maximum, which itself is allowed. The call runs in a child process, so its
  // abort leaves this test running, and the text is matched against the child's stderr.
  EXPECT_DEATH(mw->use_data_block_size(kMaxDataBlockSize + 1), "data block size must be <= 4 MiB");
}

}  // namespace
}  // namespace ledra::table
