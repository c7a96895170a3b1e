// The pieces together, as a table file will use them: data blocks, an index block and a
// filter in one archive, read back through the ToC, block handles and seeks.
#include <gtest/gtest.h>

#include "ledra/table/block.h"
#include "ledra/table/data_block.h"
#include "ledra/table/filter.h"
#include "ledra/table/index_block.h"
#include "ledra/test_util.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using test_util::B;

// Zero padding makes byte order agree with number order, which the sorted blocks and the index
// seek rely on; five digits cover the highest number used, 1599.
std::string key(int i) { return fmt::format("user:{:05}", i); }

// Writes 600 keys with two versions each, then reads them as a lookup would: filter first, then
// the index seek, then the data blocks. The inner scope ends the writing side before the file is
// opened for reading.
TEST(FormatRoundTrip, PointReadsThroughIndexAndFilter) {
  pakri::testing::TempDir dir;
  const auto path = dir / "table";
  const int kKeys = 600;
  {
    ArchiveWriter archive{FileSink(FileWriter(std::move(*File::create(path))))};
    ASSERT_TRUE(archive.start("data"));
    FullFilterWriter filter(BloomConstructionPolicy::bits_per_key(10.0f));
    std::vector<KeyedBlockHandle> handles;
    std::vector<InternalValue> block;
    // Counts from 0 because "data" is the first section, so these offsets are already file
    // offsets.
    std::uint64_t offset = 0;
    // Needs a non-empty block, as the handle takes its end key and seqno from the last item.
    auto spill = [&] {
      std::vector<std::uint8_t> payload;
      DataBlock::encode_into(payload, block, 16, 0.75f);
      auto h = Block::write_into(archive, payload, BlockType::Data, CompressionType::Lz4);
      ASSERT_TRUE(h.has_value());
      const auto size = static_cast<std::uint32_t>(Header::kSize + h->data_length);
      handles.push_back(KeyedBlockHandle{block.back().key.user_key, block.back().key.seqno,
                                         BlockHandle{offset, size}});
      offset += size;
      block.clear();
    };
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_TRUE(filter.register_key(B(key(i))));
      // Two versions of every key, newest first; every fifth key's newest is a tombstone.
      const auto t = i % 5 == 0 ? ValueType::Tombstone : ValueType::Value;
      block.push_back(InternalValue::from_components(
          Slice(key(i)), t == ValueType::Value ? Slice("new" + std::to_string(i)) : Slice(), 20,
          t));
      // The first block ends at item 63, the newest version of key 31, whose older version opens
      // the second block. The check has to follow both pushes for such a cut to happen.
      if (block.size() >= 63) spill();  // odd: versions of a key straddle blocks
      block.push_back(
          InternalValue::new_value(Slice(key(i)), Slice("old" + std::to_string(i)), 10));
      if (block.size() >= 63) spill();
    }
    // 1200 items fill 19 blocks of 63 and leave 3, so this last block is not empty.
    spill();
    ASSERT_TRUE(archive.start("tli"));
    std::vector<std::uint8_t> index;
    IndexBlock::encode_into(index, handles);
    ASSERT_TRUE(Block::write_into(archive, index, BlockType::Index, CompressionType::None));
    ASSERT_TRUE(filter.finish(archive));
    auto sink = std::move(archive).into_inner();
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE(sink->inner().sync_all());
  }

  auto reader = pakri::Reader::open(path);
  ASSERT_TRUE(reader.has_value());
  auto file = File::open_read(path);
  ASSERT_TRUE(file.has_value());
  // Suits sections made of a single uncompressed block, where the section's bounds are the block's
  // handle; "data" holds many blocks and is read through the index instead.
  auto section_block = [&](const char* name) {
    auto e = reader->toc().section(name);
    EXPECT_TRUE(e.has_value()) << name;
    auto b = Block::from_file(*file, BlockHandle{e->pos, static_cast<std::uint32_t>(e->len)},
                              CompressionType::None);
    EXPECT_TRUE(b.has_value()) << name;
    return std::move(*b);
  };
  const Block tli = section_block("tli");
  ASSERT_EQ(tli.header.block_type, BlockType::Index);
  auto index = IndexBlock::open(tli.data);
  ASSERT_TRUE(index.has_value());
  auto filter = BloomFilter::parse(section_block("filter").data);
  ASSERT_TRUE(filter.has_value());

  auto get = [&](const std::string& k, SeqNo snapshot) -> std::string {
    if (!filter->contains_hash(hash64(B(k)))) return "<filtered>";
    auto it = index->iter();
    auto found = it.seek(B(k), snapshot);
    EXPECT_TRUE(found.has_value());
    if (!*found) return "<none>";
    // Versions of one key may continue in the next block.
    while (auto h = it.next()) {
      EXPECT_TRUE(h->has_value());
      auto blk = Block::from_file(*file, (*h)->handle, CompressionType::Lz4);
      EXPECT_TRUE(blk.has_value());
      auto data = DataBlock::open(blk->data);
      auto v = data->point_read(B(k), snapshot);
      EXPECT_TRUE(v.has_value());
      if (*v) return (*v)->is_tombstone() ? "<deleted>" : (**v).value.to_string();
      // An end key equal to the wanted key means that more versions may follow, so the walk goes
      // on; a greater one proves that the key cannot appear later.
      if (Slice::compare((*h)->end_key.span(), B(k)) > 0) break;
    }
    return "<none>";
  };
  for (int i = 0; i < kKeys; ++i) {
    // A version is visible when its seqno is below the snapshot: 100 sees the one at 20, a
    // snapshot of 20 sees only the one at 10, and 10 sees neither. A tombstone at 20 therefore
    // does not hide the old value from snapshot 20.
    ASSERT_EQ(get(key(i), 100), i % 5 == 0 ? "<deleted>" : "new" + std::to_string(i)) << i;
    ASSERT_EQ(get(key(i), 20), "old" + std::to_string(i)) << i;
    ASSERT_EQ(get(key(i), 10), "<none>") << i;
  }
  int filtered = 0;
  for (int i = kKeys; i < kKeys + 1000; ++i) {
    const auto r = get(key(i), 100);
    // The absent keys sort after all stored ones, so a false positive of the filter has to end in
    // a search that finds nothing.
    ASSERT_TRUE(r == "<filtered>" || r == "<none>");
    filtered += r == "<filtered>";
  }
  EXPECT_GT(filtered, 950);  // about 1% false positives at 10 bits per key
}

}  // namespace
}  // namespace ledra
