/*
 * Checks Bloom filters from the sizing arithmetic up to filter sections read back from an archive
 * on disk. The sizing and payload tests compare exact numbers and bytes, so a change to the float
 * arithmetic or the header layout shows up here. Membership tests add one family of keys and probe
 * with another, which separates false negatives, never allowed, from false positives, allowed up
 * to a bound. The writer tests share a fixture that must be finished before its file is read.
 */
#include "ledra/table/filter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ledra/table/block.h"
#include "ledra/table/index_block.h"
#include "ledra/test_util.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using Policy = BloomConstructionPolicy;

using test_util::B;

// Pins the rounding at each stage. For 20 bits per key and 3 keys, 60 bits round up to 8 bytes and
// so 64 bits, and 20 × 0.693 = 13.86 is cut to 13 probes. For 10 bits per key, 6.93 is cut to 6.
TEST(BloomSizing, ExamplesInThirtyTwoBitFloats) {
  struct Case {
    Policy policy;
    std::size_t n;
    std::uint64_t m, k;
  };
  const Case cases[] = {
      {Policy::bits_per_key(10.0f), 1000, 10000, 6},
      {Policy::false_positive_rate(0.01f), 100, 960, 6},
      {Policy::bits_per_key(9.9f), 1000, 9000, 6},  // array from 9, probes from 9.9
      {Policy::bits_per_key(9.0f), 1000, 9000, 6},
      {Policy::bits_per_key(20.0f), 3, 64, 13},
      {Policy::bits_per_key(0.5f), 10, 0, 1},  // sizes to an empty array
      {Policy::false_positive_rate(1.0f), 10, 0, 1},
  };
  for (const auto& c : cases) {
    auto b = c.policy.init(c.n);
    EXPECT_EQ(b.bit_count(), c.m) << c.policy.debug();
    EXPECT_EQ(b.probe_count(), c.k) << c.policy.debug();
    EXPECT_EQ(b.build().size(), kFilterHeaderSize + c.m / 8);
  }
  // A rate of 0 is sized like 1e-7.
  auto zero = Policy::false_positive_rate(0.0f).init(1000);
  // A rate of 0 is accepted by init although is_active refuses it below: the two answer different
  // questions, and init alone does not keep a disabled policy from building.
  auto tiny = Policy::false_positive_rate(1e-7f).init(1000);
  EXPECT_EQ(zero.bit_count(), tiny.bit_count());
  EXPECT_EQ(zero.probe_count(), tiny.probe_count());

  EXPECT_EQ(Policy::bits_per_key(10.0f).debug(), "BitsPerKey(10.0)");
  EXPECT_EQ(Policy::false_positive_rate(0.01f).debug(), "FalsePositiveRate(0.01)");
  EXPECT_TRUE(Policy::bits_per_key(1.0f).is_active());
  EXPECT_FALSE(Policy::bits_per_key(0.5f).is_active());
  EXPECT_FALSE(Policy::bits_per_key(0.0f).is_active());
  EXPECT_FALSE(Policy::false_positive_rate(1.0f).is_active());
  EXPECT_FALSE(Policy::false_positive_rate(0.0f).is_active());  // a number of 0 disables
  EXPECT_TRUE(Policy::false_positive_rate(0.001f).is_active());
}

// The second case passes 5 keys because the key count is checked first; with 0 keys it would stop
// at the other message.
TEST(BloomSizingDeathTest, Preconditions) {
  EXPECT_DEATH(Policy::bits_per_key(10.0f).init(0), "assertion failed: n > 0");
  EXPECT_DEATH(Policy::bits_per_key(0.0f).init(5), "assertion failed: bpk > 0.0");
}

TEST(BloomFilter, PayloadLayoutAndMembership) {
  auto b = Policy::bits_per_key(10.0f).init(100);
  // 100 keys at 10 bits each give 1000 bits, which is 125 bytes with nothing to round.
  for (int i = 0; i < 100; ++i) b.set_with_hash(hash64(B("key" + std::to_string(i))));
  const auto bytes = b.build();
  // The header is spelled out byte by byte so that it does not depend on the code that writes it:
  // 1000 is 0x03E8, stored low byte first as E8 03.
  const std::vector<std::uint8_t> head = {
      'L', 'S', 'M', 3, 0, 0, 0xE8, 3, 0, 0, 0,
      0,   0,   0,   6, 0, 0, 0,    0, 0, 0, 0};  // m = 1000, k = 6
  ASSERT_EQ(bytes.size(), 22u + 125u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  Slice payload(bytes);
  for (int i = 0; i < 100; ++i) {
    auto r = FilterBlock::maybe_contains_hash(payload, hash64(B("key" + std::to_string(i))));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r) << i;  // no false negatives
  }

  // The first probe of a hash is bit (h mod m), most significant bit first.
  BloomBuilder one(64, 1);
  one.set_with_hash(9);  // bit 9: byte 1, mask 0x40
  EXPECT_EQ(one.build()[22 + 1], 0x40);

  // An empty array answers "maybe" rather than dividing by zero.
  auto empty = Policy::bits_per_key(0.5f).init(4);
  // Has no effect, as there is no bit to set. The payload then carries m = 0 with k = 1, which
  // parse must accept although k is above m.
  empty.set_with_hash(1);
  EXPECT_TRUE(*FilterBlock::maybe_contains_hash(Slice(empty.build()), 12345));
}

// A lookup tests its probes in batches: with more probes than one batch holds, every later
// probe must still land on the bit the builder set (a miss there is a false negative), and
// an absent key must still be refused.
TEST(BloomFilter, EveryProbeCountFindsEveryKey) {
  // These rates give 1, 6, 13 and 27 probes: less than one batch of 8 twice, then 8 + 5, then 8 +
  // 8 + 8 + 3.
  for (float bpk : {1.0f, 10.0f, 20.0f, 40.0f}) {
    auto b = Policy::bits_per_key(bpk).init(300);
    for (int i = 0; i < 300; ++i) b.set_with_hash(hash64(B("key" + std::to_string(i))));
    auto f = BloomFilter::parse(Slice(b.build()));
    ASSERT_TRUE(f.has_value());
    SCOPED_TRACE(f->probe_count());
    for (int i = 0; i < 300; ++i) {
      EXPECT_TRUE(f->contains_hash(hash64(B("key" + std::to_string(i))))) << i;
    }
    std::size_t hits = 0;
    for (int i = 0; i < 3000; ++i) hits += f->contains_hash(hash64(B("absent" + std::to_string(i))));
    // At 1 bit per key a single probe meets an array about 63% full, so a bound on false positives
    // would say nothing. From 10 bits up, 60 of 3000 is 2%, against about 0.84% expected at 10.
    if (bpk >= 10.0f) {
      EXPECT_LT(hits, 60u);
    }
  }
}

// Each case changes one byte of a good payload, so the error can be traced to one check. 10 keys
// at 10 bits give 100 bits, rounded up to 104, or 13 bytes of array after the header.
TEST(BloomFilter, DamagedPayloadsAreErrors) {
  auto good = Policy::bits_per_key(10.0f).init(10).build();
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
    Error::Kind kind;
  };
  // Offset 8 is the third byte of m, so 0xFF there raises m to over 16 million bits with 13 bytes
  // present. Offset 21 is the top byte of k, and 0x10 there makes k at least 2^60, far above 104.
  const Case cases[] = {
      {"magic", 0, 'X', Error::Kind::InvalidHeader},
      {"filter type 2", 4, 2, Error::Kind::InvalidTag},
      {"blocked bloom", 4, 1, Error::Kind::Unrecoverable},
      {"hash type", 5, 1, Error::Kind::Unrecoverable},
      {"m beyond the array", 8, 0xFF, Error::Kind::Unrecoverable},
      {"k above m", 21, 0x10, Error::Kind::Unrecoverable},
  };
  for (const auto& c : cases) {
    auto bad = good;
    bad[c.at] = c.value;
    auto r = FilterBlock::maybe_contains_hash(Slice(bad), 1);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().debug();
  }
  // The payload ends right after the type byte. A tag error rather than an end-of-file error shows
  // that the type is judged before the hash type is read.
  auto tag =
      FilterBlock::maybe_contains_hash(Slice(std::vector<std::uint8_t>{'L', 'S', 'M', 3, 2}), 1);
  EXPECT_EQ(tag.error().name(), "FilterType");
  EXPECT_EQ(tag.error().byte(), 2);
  // The lengths stop before or inside the magic, before the hash type, and one byte short of the
  // full k.
  for (std::size_t len : {0u, 3u, 5u, 21u}) {
    auto r = FilterBlock::maybe_contains_hash(
        Slice(std::vector<std::uint8_t>(good.begin(), good.begin() + len)), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io().kind, IoErrorKind::UnexpectedEof) << len;
  }
}

// The two key prefixes differ, so no probed key was ever added and each hit counts as a false
// positive.
double measured_false_positive_rate(std::size_t keys, std::size_t probes) {
  auto b = Policy::bits_per_key(10.0f).init(keys);
  for (std::size_t i = 0; i < keys; ++i) b.set_with_hash(hash64(B("present-" + std::to_string(i))));
  auto filter = BloomFilter::parse(Slice(b.build()));
  EXPECT_TRUE(filter.has_value());
  std::size_t hits = 0;
  for (std::size_t i = 0; i < probes; ++i) {
    hits += filter->contains_hash(hash64(B("absent-" + std::to_string(i))));
  }
  return static_cast<double>(hits) / static_cast<double>(probes);
}

// With 10 bits per key and k = 6: (1 - e^(-6/10))^6 ≈ 0.84%.
const double kTheory = std::pow(1.0 - std::exp(-0.6), 6);

// 20000 probes at the theoretical rate give about 169 hits; the doubled bound allows about 337,
// leaving room for the small sample.
TEST(BloomFilter, FalsePositiveRateIsNearTheory) {
  const double rate = measured_false_positive_rate(20000, 20000);
  EXPECT_LT(rate, 2 * kTheory);
}

// The full-size measurement: run with --gtest_also_run_disabled_tests.
TEST(BloomFilter, DISABLED_FalsePositiveRateOneMillionKeys) {
  const double rate = measured_false_positive_rate(1000000, 1000000);
  std::printf("10 bits per key, 1M keys, 1M absent keys: measured %.4f%%, theory %.4f%%\n",
              rate * 100, kTheory * 100);
  // About 8436 hits are expected here, and this larger sample permits the tighter margin of about
  // 9700.
  EXPECT_LT(rate, kTheory * 1.15);
}

// Puts a 16-byte "data" section first, so that the filter does not start at offset 0 and an offset
// relative to its section cannot pass for an absolute one.
struct ArchiveFixture {
  pakri::testing::TempDir dir;
  std::filesystem::path path = dir / "table";
  ArchiveWriter archive{FileSink(FileWriter(std::move(*File::create(path))))};

  ArchiveFixture() {
    EXPECT_TRUE(archive.start("data").has_value());
    const std::string junk = "some data blocks";
    EXPECT_TRUE(archive.write(B(junk)).has_value());
  }
  // Consumes the archive, so it can be called once, after the filter writer is done; read_block
  // opens the same path and belongs after it.
  pakri::Reader finish() {
    auto inner = std::move(archive).into_inner();
    EXPECT_TRUE(inner.has_value());
    auto reader = pakri::Reader::open(path);
    EXPECT_TRUE(reader.has_value());
    return std::move(*reader);
  }
  // The compression must be the one the block was written with. The default suits filter blocks,
  // which both writers store uncompressed.
  Block read_block(BlockHandle h, CompressionType c = CompressionType::None) {
    auto file = File::open_read(path);
    auto b = Block::from_file(*file, h, c);
    EXPECT_TRUE(b.has_value()) << b.error().debug();
    return std::move(*b);
  }
};

TEST(FilterWriter, WithoutKeysNothingIsWritten) {
  {
    ArchiveFixture f;
    FullFilterWriter w;
    // The full writer reports 1 even without a section, while the partitioned writer below reports
    // 0, so a caller has to look in the ToC to learn whether a filter exists.
    EXPECT_EQ(*w.finish(f.archive), 1u);
    auto r = f.finish();
    EXPECT_FALSE(r.toc().section("filter").has_value());
  }
  {
    ArchiveFixture f;
    PartitionedFilterWriter w;
    EXPECT_EQ(*w.finish(f.archive), 0u);
    auto r = f.finish();
    EXPECT_FALSE(r.toc().section("filter").has_value());
    EXPECT_FALSE(r.toc().section("filter_tli").has_value());
  }
}

TEST(FilterWriter, FullFilterHoldsEveryKey) {
  ArchiveFixture f;
  FullFilterWriter w(Policy::false_positive_rate(0.01f));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(w.register_key(B("k" + std::to_string(i))));
  EXPECT_EQ(*w.finish(f.archive), 1u);
  auto r = f.finish();
  auto sec = r.toc().section("filter");
  ASSERT_TRUE(sec.has_value());
  // The section holds exactly one block, header included, so its position and length serve as the
  // block's handle.
  auto block = f.read_block(BlockHandle{sec->pos, static_cast<std::uint32_t>(sec->len)});
  EXPECT_EQ(block.header.block_type, BlockType::Filter);
  auto filter = BloomFilter::parse(block.data);
  ASSERT_TRUE(filter.has_value());
  for (int i = 0; i < 500; ++i)
    EXPECT_TRUE(filter->contains_hash(hash64(B("k" + std::to_string(i)))));
}

TEST(FilterWriter, PartitionsSpillAtTheSizeEstimate) {
  const auto bpk = Policy::bits_per_key(10.0f);
  // 3276 × 10 / 8 is 4095, one byte under the default partition size of 4096; one more key gives
  // 32770 / 8, cut to 4096, and triggers the spill.
  EXPECT_EQ(PartitionedFilterWriter::estimate_bytes(bpk, 3276), 4095u);
  EXPECT_EQ(PartitionedFilterWriter::estimate_bytes(bpk, 3277), 4096u);
  EXPECT_GE(PartitionedFilterWriter::estimate_bytes(Policy::false_positive_rate(0.0f), 1), 4096u);

  ArchiveFixture f;
  PartitionedFilterWriter w(bpk);
  w.use_tli_compression(CompressionType::Lz4);
  auto key = [](int i) { return fmt::format("key{:06}", i); };
  // The first 3277 keys spill during registration; the 10 left over become the second partition in
  // finish.
  const int n = 3277 + 10;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w.register_key(B(key(i))));
  EXPECT_EQ(*w.finish(f.archive), 2u);
  auto r = f.finish();
  auto filter_sec = r.toc().section("filter");
  auto tli_sec = r.toc().section("filter_tli");
  ASSERT_TRUE(filter_sec && tli_sec);
  auto tli = f.read_block(BlockHandle{tli_sec->pos, static_cast<std::uint32_t>(tli_sec->len)},
                          CompressionType::Lz4);
  EXPECT_EQ(tli.header.block_type, BlockType::Index);
  auto index = IndexBlock::open(tli.data);
  ASSERT_TRUE(index.has_value());
  auto it = index->iter();
  std::vector<KeyedBlockHandle> parts;
  while (auto h = it.next()) parts.push_back(**h);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].end_key.to_string(), key(3276));  // spilled by the 3277th key
  EXPECT_EQ(parts[1].end_key.to_string(), key(n - 1));
  EXPECT_EQ(parts[0].seqno, 0u);
  EXPECT_EQ(parts[0].handle.offset, filter_sec->pos);  // absolute file offsets
  // The partitions lie back to back and fill the section, which holds only if the handle sizes
  // count the block headers.
  EXPECT_EQ(parts[1].handle.offset, parts[0].handle.offset + parts[0].handle.size);
  EXPECT_EQ(parts[0].handle.size + parts[1].handle.size, filter_sec->len);
  for (int p = 0; p < 2; ++p) {
    auto blk = f.read_block(parts[p].handle);
    auto filter = BloomFilter::parse(blk.data);
    ASSERT_TRUE(filter.has_value());
    // Keys are looked up in their own partition alone, so a hash left in the wrong filter would
    // show up as a missing key.
    const int lo = p == 0 ? 0 : 3277;
    const int hi = p == 0 ? 3277 : n;
    for (int i = lo; i < hi; ++i) ASSERT_TRUE(filter->contains_hash(hash64(B(key(i))))) << i;
  }
}

}  // namespace
}  // namespace ledra
