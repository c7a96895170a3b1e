/*
 * Pins the byte layout of ledra blocks and of the data block payload, and checks how damaged input
 * is refused. The block tests write with Block::write_into and read back through
 * Header::decode_from, Block::from_bytes or Block::from_file, some after changing chosen bytes.
 * The layout tests call DataBlock::encode_into and look at the raw bytes and the parsed trailer;
 * the last one reads items through an iterator. Offsets are spelled out as numbers, so a format
 * change fails here even when writer and reader still agree with each other.
 */
#include "ledra/table/block.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ledra/table/data_block.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using pakri::testing::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Layout by offset: magic at 0, type at 4, payload checksum at 5, stored length at 21,
// uncompressed length at 25, header checksum at 29, payload from 33. Without compression both
// lengths are equal.
TEST(BlockHeader, GoldenLayout) {
  std::vector<std::uint8_t> out;
  const auto payload = bytes_of("hello block");
  auto h = Block::write_into(out, payload, BlockType::Index, CompressionType::None);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(out.size(), 33u + payload.size());
  const std::uint8_t magic[5] = {'L', 'S', 'M', 3, 1};  // magic, then type Index
  EXPECT_EQ(0, std::memcmp(out.data(), magic, 5));
  Checksum sum(hash128(payload));
  EXPECT_EQ(Checksum::decode_le(out.data() + 5), sum);
  EXPECT_EQ(get_fixed<std::uint32_t>(out.data() + 21), payload.size());
  EXPECT_EQ(get_fixed<std::uint32_t>(out.data() + 25), payload.size());
  // The header checksum covers the 29 bytes before it and keeps only the low 32 bits of the hash.
  EXPECT_EQ(get_fixed<std::uint32_t>(out.data() + 29),
            static_cast<std::uint32_t>(hash128(std::span(out.data(), 29))));
  EXPECT_EQ(0, std::memcmp(out.data() + 33, payload.data(), payload.size()));

  auto decoded = Header::decode_from(out);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->block_type, BlockType::Index);
  EXPECT_EQ(decoded->checksum, sum);
}

// Magic and type are judged before the header checksum: a flip in bytes 0 to 4 breaks that
// checksum too, yet the more exact error is expected. Bytes 5 to 32 are either covered by the
// checksum or are the checksum itself.
TEST(BlockHeader, EveryFlippedByteIsRefused) {
  std::vector<std::uint8_t> good;
  ASSERT_TRUE(Block::write_into(good, bytes_of("payload"), BlockType::Data, CompressionType::None));
  for (std::size_t i = 0; i < Header::kSize; ++i) {
    auto bad = good;
    // Flipping bit 2 turns the Data tag 0 into 4, the number in the message expected below.
    bad[i] ^= 0x04;
    auto r = Header::decode_from(bad);
    ASSERT_FALSE(r.has_value()) << i;
    if (i < 4) {
      EXPECT_EQ(r.error().kind(), Error::Kind::InvalidHeader) << i;
      EXPECT_EQ(r.error().name(), "Block");
    } else if (i == 4) {
      EXPECT_EQ(r.error().kind(), Error::Kind::InvalidTag);
      EXPECT_EQ(r.error().display(), "LedraError: InvalidTag((\"BlockType\", 4))");
    } else {
      EXPECT_EQ(r.error().kind(), Error::Kind::ChecksumMismatch) << i;
    }
  }
  // A changed header checksum field is caught before the payload is hashed.
  auto bad = good;
  bad[30] ^= 0xFF;
  auto r = Block::from_bytes(Slice(bad), CompressionType::None);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::ChecksumMismatch);
  EXPECT_EQ(r.error().expected().value() >> 32, 0u);  // the 32-bit header checksum, widened

  // 20 bytes cannot hold the 33-byte header, which counts as a short read and not as a bad header.
  auto short_header = Header::decode_from(std::span(good.data(), 20));
  ASSERT_FALSE(short_header.has_value());
  EXPECT_EQ(short_header.error().io().kind, IoErrorKind::UnexpectedEof);
}

// The header has no field for the compression, so the reader has to pass the same one the writer
// used.
TEST(Block, FileRoundTripAndPayloadChecksum) {
  TempDir dir;
  std::string big(5000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::uint8_t> file_bytes = bytes_of("junk");  // blocks need not start at 0
  auto h1 = Block::write_into(file_bytes, bytes_of(big), BlockType::Data, CompressionType::Lz4);
  ASSERT_TRUE(h1.has_value());
  EXPECT_LT(h1->data_length, h1->uncompressed_length);
  // The handle's size counts header and stored payload; its offset 4 skips "junk". The next block
  // follows directly, because write_into appends.
  const BlockHandle lz{4, static_cast<std::uint32_t>(33 + h1->data_length)};
  auto h2 = Block::write_into(file_bytes, bytes_of("tiny"), BlockType::Meta, CompressionType::None);
  const BlockHandle plain{lz.offset + lz.size, static_cast<std::uint32_t>(33 + 4)};
  pakri::testing::write_file(dir / "f", file_bytes);
  auto file = File::open_read(dir / "f");
  ASSERT_TRUE(file.has_value());

  auto b1 = Block::from_file(*file, lz, CompressionType::Lz4);
  ASSERT_TRUE(b1.has_value()) << b1.error().debug();
  EXPECT_EQ(b1->data.view(), big);
  // Read with the wrong compression: the stored (compressed) bytes come back unchanged.
  auto raw = Block::from_file(*file, lz, CompressionType::None);
  ASSERT_TRUE(raw.has_value());
  // This read succeeds because the payload checksum is taken over the stored bytes, before any
  // decompression.
  EXPECT_EQ(raw->data.size(), h1->data_length);
  auto b2 = Block::from_file(*file, plain, CompressionType::None);
  ASSERT_TRUE(b2.has_value());
  EXPECT_EQ(b2->data.view(), "tiny");
  EXPECT_EQ(b2->header.block_type, BlockType::Meta);

  // A flipped payload byte is a checksum mismatch; a handle past the end an I/O error.
  file_bytes[lz.offset + 40] ^= 1;
  pakri::testing::write_file(dir / "g", file_bytes);
  auto damaged = File::open_read(dir / "g");
  auto r = Block::from_file(*damaged, lz, CompressionType::Lz4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::ChecksumMismatch);
  // The plain block is the last in the file, so one extra byte is enough to run past the end.
  auto past =
      Block::from_file(*file, BlockHandle{plain.offset, plain.size + 1}, CompressionType::None);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().io().kind, IoErrorKind::UnexpectedEof);
}

// The payload and its checksum stay intact here, which leaves the decompression step to notice a
// false length.
TEST(Block, ImplausibleUncompressedLengthIsRefused) {
  std::vector<std::uint8_t> blk;
  ASSERT_TRUE(
      Block::write_into(blk, bytes_of("abcabcabcabc"), BlockType::Data, CompressionType::Lz4));
  // Claim 4 GiB uncompressed and fix the header checksum so that only the length is wrong.
  for (int i = 0; i < 4; ++i) blk[25 + i] = 0xFF;
  const auto sum = static_cast<std::uint32_t>(hash128(std::span(blk.data(), 29)));
  for (int i = 0; i < 4; ++i) blk[29 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  auto r = Block::from_bytes(Slice(blk), CompressionType::Lz4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Decompress);
  // Claiming one byte more than the real length is refused as well.
  std::vector<std::uint8_t> blk2;
  ASSERT_TRUE(
      Block::write_into(blk2, bytes_of("abcabcabcabc"), BlockType::Data, CompressionType::Lz4));
  // The real length is 12, so the low byte becomes 13 without a carry. The header checksum must
  // then be made to match again, or the test would stop at that check.
  blk2[25] += 1;
  const auto sum2 = static_cast<std::uint32_t>(hash128(std::span(blk2.data(), 29)));
  for (int i = 0; i < 4; ++i) blk2[29 + i] = static_cast<std::uint8_t>(sum2 >> (8 * i));
  EXPECT_FALSE(Block::from_bytes(Slice(blk2), CompressionType::Lz4).has_value());
}

InternalValue kv(std::string_view k, SeqNo s, std::string_view v = "v",
                 ValueType t = ValueType::Value) {
  return InternalValue::from_components(Slice(k), Slice(v), s, t);
}

TEST(BlockLayout, OneItemBlockGolden) {
  std::vector<std::uint8_t> out;
  const std::vector<InternalValue> items = {kv("k", 5, "val")};
  DataBlock::encode_into(out, items, 1, 0.0f);
  // Item: type 0, seqno 5, key len 1, 'k', value len 3, "val" = 8 bytes.
  const std::vector<std::uint8_t> item = {0, 5, 1, 'k', 3, 'v', 'a', 'l'};
  // 8 item bytes, 1 end marker, one 2-byte restart offset, then the trailer. A hash ratio of 0
  // leaves out the hash index, so its count and offset are both 0.
  ASSERT_EQ(out.size(), item.size() + 1 + 2 + BlockTrailer::kSize);
  EXPECT_TRUE(std::equal(item.begin(), item.end(), out.begin()));
  EXPECT_EQ(out[8], 0xFF);
  EXPECT_EQ(get_fixed<std::uint16_t>(out.data() + 9), 0);  // restart at offset 0
  auto t = BlockTrailer::parse(out);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->restart_interval, 1);
  EXPECT_EQ(t->index_width, 2);
  EXPECT_EQ(t->restart_count, 1u);
  EXPECT_EQ(t->index_offset, item.size() + 1);
  EXPECT_EQ(t->hash_bucket_count, 0u);
  EXPECT_EQ(t->hash_offset, 0u);
  EXPECT_EQ(t->item_count, 1u);
  const std::uint8_t* tr = out.data() + out.size() - 31;
  EXPECT_EQ(tr[18], 1);  // reserved bytes
  for (int i = 19; i < 27; ++i) EXPECT_EQ(tr[i], 0) << i;
}

// With a restart interval of 1 each item is a restart point, so the number of items fixes the
// number of restarts.
TEST(BlockLayout, WideBinaryIndexAndHashIndexRules) {
  // A last restart at offset 65,536 or beyond switches every entry to 4 bytes.
  std::vector<InternalValue> items;
  // The 7 other bytes are type, seqno, key length, the key "a" and a 3-byte varint for the value
  // length 65,529. The second item thus starts at 65,536, the first offset that 16 bits cannot
  // hold.
  const std::string big(65536 - 7, 'x');  // first item is exactly 65,536 bytes
  items.push_back(kv("a", 1, big));
  items.push_back(kv("b", 1, "y"));
  std::vector<std::uint8_t> out;
  DataBlock::encode_into(out, items, 1, 0.0f);
  auto t = BlockTrailer::parse(out);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->index_width, 4);
  EXPECT_EQ(get_fixed<std::uint32_t>(out.data() + t->index_offset + 4), 65536u);

  // Hash ratio 0.5 with 3 items: one bucket.
  out.clear();
  std::vector<InternalValue> three = {kv("a", 1), kv("b", 1), kv("c", 1)};
  DataBlock::encode_into(out, three, 16, 0.5f);
  EXPECT_EQ(BlockTrailer::parse(out)->hash_bucket_count, 1u);

  // 255 restart points: no hash index even with a positive ratio.
  std::vector<InternalValue> many;
  // Zero padding keeps the keys in byte order, as "k0002" sorts before "k0010".
  for (int i = 0; i < 255; ++i) many.push_back(kv(fmt::format("k{:04}", i), 1));
  out.clear();
  DataBlock::encode_into(out, many, 1, 1.0f);
  EXPECT_EQ(BlockTrailer::parse(out)->hash_bucket_count, 0u);
  out.clear();
  // A hash bucket is one byte with two values set aside for "free" and "conflict", which leaves
  // 254 restart numbers. 254 restarts are therefore the most that can have a hash index.
  many.pop_back();
  DataBlock::encode_into(out, many, 1, 1.0f);
  EXPECT_EQ(BlockTrailer::parse(out)->hash_bucket_count, 254u);
}

// Interval 2 gives the runs {a, b}, {c, d} and {e}. Front and back meet inside the run {c, d},
// where "c" must come out once and both ends must then report the end.
TEST(BlockLayout, FiveItemsFromBothEnds) {
  std::vector<InternalValue> items;
  for (const char* k : {"a", "b", "c", "d", "e"}) items.push_back(kv(k, 1));
  std::vector<std::uint8_t> out;
  DataBlock::encode_into(out, items, 2, 0.0f);
  auto block = DataBlock::open(Slice(out));
  ASSERT_TRUE(block.has_value());
  auto it = block->iter();
  auto key = [](std::optional<Result<InternalValue>> x) {
    EXPECT_TRUE(x.has_value());
    return x ? (*x)->key.user_key.to_string() : std::string("<none>");
  };
  EXPECT_EQ(key(it.next()), "a");
  EXPECT_EQ(key(it.next_back()), "e");
  EXPECT_EQ(key(it.next()), "b");
  EXPECT_EQ(key(it.next_back()), "d");
  EXPECT_EQ(key(it.next()), "c");
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_back().has_value());
}

}  // namespace
}  // namespace ledra
