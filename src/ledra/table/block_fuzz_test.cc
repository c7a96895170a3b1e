// Random mutations of valid blocks. The decoders work on bytes from files whose checksum is
// no proof against a crafted file, so every mutated payload must give items or errors: no
// stop, no endless loop, no read out of bounds (checked by ASan in CI).
#include <gtest/gtest.h>

#include <random>

#include "ledra/table/block.h"
#include "ledra/table/data_block.h"
#include "ledra/table/filter.h"
#include "ledra/table/index_block.h"
#include "ledra/test_util.h"

namespace ledra {
namespace {

using test_util::B;

// Applies one to three random edits in place. Later edits act on the result of earlier ones, so
// the length can end up to three bytes off.
void mutate(std::vector<std::uint8_t>& b, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 3);
  for (int s = 0; s < steps; ++s) {
    // An erase in the previous step can leave nothing, and the remainder by size below would then
    // divide by zero.
    if (b.empty()) b.push_back(0);
    const std::size_t at = rng() % b.size();
    switch (rng() % 6) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2: {  // the trailer and binary index are where the offsets live
        // 48 bytes cover the 31-byte trailer and the 17 before it; a shorter buffer is used whole,
        // which keeps the index in range.
        const std::size_t tail = std::min<std::size_t>(b.size(), 48);
        b[b.size() - 1 - rng() % tail] = static_cast<std::uint8_t>(rng());
        break;
      }
      case 3:
        b[at] = (rng() % 2) ? 0xFF : 0x80;
        break;
      case 4:
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 5:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
    }
  }
}

// Mixes steps from both ends at random, so that the two cursors meet at varying points. Once a
// step yields an error or nothing, both directions are still called, which also tests calls made
// after an error.
template <class It>
void drain(It it, std::mt19937_64& rng) {
  // Each step consumes an item or ends a side; a payload of n bytes has fewer than n items.
  for (int steps = 0; steps < 100000; ++steps) {
    auto x = (rng() % 2) ? it.next() : it.next_back();
    if (!x || !*x) {
      // One side ended (or failed): run the other side out too.
      for (int more = 0; more < 100000; ++more) {
        auto y = it.next();
        if (!y || !*y) break;
      }
      for (int more = 0; more < 100000; ++more) {
        auto y = it.next_back();
        if (!y || !*y) return;
      }
      return;
    }
  }
  FAIL() << "iteration did not end";
}

// A payload that open() refuses is a valid outcome. Each seek gets a fresh iterator because
// drain() uses it up.
void exercise_data(const Slice& payload, std::mt19937_64& rng) {
  auto block = DataBlock::open(payload);
  if (!block) return;
  // The seeds hold key0000 to key0029: "a" and "key00" sort before them, two needles match a key
  // exactly and "zzz" sorts after.
  const std::string needles[] = {"", "a", "key0005", "key0020", "zzz", "key00"};
  drain(block->iter(), rng);
  for (const auto& n : needles) {
    (void)block->point_read(B(n), rng() % 2 ? ~0ull : 10);
    auto a = block->iter();
    if (a.seek(B(n))) drain(std::move(a), rng);
    auto b = block->iter();
    if (b.seek_exclusive(B(n))) drain(std::move(b), rng);
    auto c = block->iter();
    if (c.seek_upper(B(n))) drain(std::move(c), rng);
    auto d = block->iter();
    if (d.seek_upper_exclusive(B(n))) drain(std::move(d), rng);
  }
}

void exercise_index(const Slice& payload, std::mt19937_64& rng) {
  auto block = IndexBlock::open(payload);
  if (!block) return;
  drain(block->iter(), rng);
  for (const std::string n : {"", "key0003", "key9"}) {
    auto a = block->iter();
    // Only an error skips the drain: the result holds a bool, so a seek that finds nothing still
    // goes through it.
    if (a.seek(B(n), 5)) drain(std::move(a), rng);
    auto b = block->iter();
    if (b.seek_upper(B(n))) drain(std::move(b), rng);
    // The in-place point-read search agrees with the iterator wherever both succeed.
    auto pos = block->lower_bound(B(n), 5);
    if (!pos) continue;
    auto c = block->iter();
    auto sought = c.seek(B(n), 5);
    // A position equal to the handle count means no entry qualifies, and then seek() must report
    // false. Damage may make just one path fail, so values are compared only when all the reads
    // succeeded.
    if (*pos < block->handle_count()) {
      auto h = block->handle_at(*pos);
      auto x = c.next();
      if (h && sought && *sought && x && x->has_value()) {
        EXPECT_EQ((*x)->handle, h->handle);
        EXPECT_EQ((*x)->end_key.view(),
                  std::string_view(reinterpret_cast<const char*>(h->end_key.data()),
                                   h->end_key.size()));
      }
    } else if (sought) {
      EXPECT_FALSE(*sought);
    }
  }
}

std::vector<std::vector<std::uint8_t>> data_payloads() {
  std::vector<std::vector<std::uint8_t>> out;
  const std::pair<std::uint8_t, float> shapes[] = {{1, 0.0f}, {2, 1.0f}, {16, 0.5f}, {3, 0.0f}};
  for (auto [r, h] : shapes) {
    std::vector<InternalValue> items;
    for (int i = 0; i < 30; ++i) {
      // Items 3, 10, 17 and 24 become tombstones. Seqnos lie between 28 and 30, above the 10 used
      // in some point reads.
      const auto t = i % 7 == 3 ? ValueType::Tombstone : ValueType::Value;
      items.push_back(InternalValue::from_components(
          Slice(fmt::format("key{:04}", i)),
          t == ValueType::Value ? Slice(std::string(i % 5, 'v')) : Slice(), 30 - i % 3, t));
    }
    std::vector<std::uint8_t> p;
    DataBlock::encode_into(p, items, r, h);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::uint8_t> index_payload() {
  std::vector<KeyedBlockHandle> hs;
  for (int i = 0; i < 12; ++i) {
    hs.push_back(KeyedBlockHandle{Slice(fmt::format("key{:04}", i)), static_cast<SeqNo>(i),
                                  BlockHandle{static_cast<std::uint64_t>(i) * 4096, 4096}});
  }
  std::vector<std::uint8_t> p;
  IndexBlock::encode_into(p, hs);
  return p;
}

// Turns logging off during a test, since damaged blocks log errors and thousands are fed in. The
// level is global to the process, so TearDown() puts back the saved one.
class BlockFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = spdlog::get_level();
    spdlog::set_level(spdlog::level::off);
  }
  void TearDown() override { spdlog::set_level(level_); }
  spdlog::level::level_enum level_;
};

TEST_F(BlockFuzz, MutatedDataPayloads) {
  std::mt19937_64 rng(1);
  const auto seeds = data_payloads();
  for (int iter = 0; iter < 2000; ++iter) {
    auto b = seeds[iter % seeds.size()];
    mutate(b, rng);
    exercise_data(Slice(b), rng);
  }
}

TEST_F(BlockFuzz, MutatedIndexPayloads) {
  std::mt19937_64 rng(2);
  const auto seed = index_payload();
  for (int iter = 0; iter < 2000; ++iter) {
    auto b = seed;
    mutate(b, rng);
    exercise_index(Slice(b), rng);
  }
}

TEST_F(BlockFuzz, MutatedOnDiskBlocks) {
  std::mt19937_64 rng(3);
  std::vector<std::vector<std::uint8_t>> blocks;
  for (const auto& p : data_payloads()) {
    for (auto c : {CompressionType::None, CompressionType::Lz4}) {
      std::vector<std::uint8_t> blk;
      ASSERT_TRUE(Block::write_into(blk, p, BlockType::Data, c).has_value());
      blocks.push_back(std::move(blk));
    }
  }
  int verified = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    auto b = blocks[iter % blocks.size()];
    mutate(b, rng);
    if (iter % 3 == 0 && b.size() >= Header::kSize) {
      // Re-seal both checksums so that the mutation reaches decompression and decoding.
      Checksum sum(hash128(std::span(b).subspan(Header::kSize)));
      // Offset 5 follows the 4 magic bytes and the type. The payload checksum must be written
      // first, because the 29 bytes hashed next include it.
      sum.encode_le(b.data() + 5);
      const auto hs = static_cast<std::uint32_t>(hash128(std::span(b.data(), 29)));
      // Stored low byte first: 0x11223344 becomes 44 33 22 11 at offsets 29 to 32.
      for (int i = 0; i < 4; ++i) b[29 + i] = static_cast<std::uint8_t>(hs >> (8 * i));
    }
    // The header does not record the compression, so the caller's choice can disagree with the
    // stored bytes; both are tried.
    for (auto c : {CompressionType::None, CompressionType::Lz4}) {
      auto block = Block::from_bytes(Slice(b), c);
      if (!block) continue;
      ++verified;
      exercise_data(block->data, rng);
    }
  }
  // Catches a run in which no block got past the checks, so that the item decoders were not
  // reached.
  EXPECT_GT(verified, 0);
}

TEST_F(BlockFuzz, MutatedFilterPayloads) {
  std::mt19937_64 rng(4);
  auto builder = BloomConstructionPolicy::bits_per_key(10.0f).init(50);
  for (int i = 0; i < 50; ++i) builder.set_with_hash(rng());
  const auto seed = builder.build();
  for (int iter = 0; iter < 2000; ++iter) {
    auto b = seed;
    // Header fields (sizes, probe counts) matter most here.
    if (iter % 2 == 0) {
      b[rng() % kFilterHeaderSize] = static_cast<std::uint8_t>(rng());
    } else {
      mutate(b, rng);
    }
    auto filter = BloomFilter::parse(Slice(b));
    if (!filter) continue;
    // The answers are ignored, as a damaged filter may say either; the point is that probing stays
    // within the bytes.
    for (int q = 0; q < 8; ++q) (void)filter->contains_hash(rng());
  }
}

}  // namespace
}  // namespace ledra
