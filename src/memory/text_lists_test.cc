#include "memory/text_lists.h"

#include <random>

#include <gtest/gtest.h>

#include "core/le.h"
#include "memory/test_util.h"
#include "storage/crc32c.h"

namespace zuruver::memory {
namespace {

const TextListStamp kStamp{0x1234'5678'9ABC'DEF0ull, 1000, 0xFEED'FACE'CAFE'BEEFull};

std::vector<u64> sample_postings() {
  std::vector<u64> packed;
  for (u32 place : {0u, 1u, 1u, 7u, 300u, 999u}) packed.push_back(u64{place} << 32 | (place % 5 + 1));
  packed.push_back(u64{500} << 32 | 0xFFFF'FFFFu);  // the largest tf
  std::sort(packed.begin(), packed.end());
  return packed;
}

// Lists the blocks of the newer form meet: several blocks and a short last one, blocks of tf 1
// alone, of one repeated place (no delta bits), of the widest deltas and tfs (tf 0 included),
// and a single posting.
std::vector<std::pair<std::string, std::vector<u64>>> list_cases() {
  std::vector<std::pair<std::string, std::vector<u64>>> cases;
  cases.emplace_back("sample", sample_postings());
  std::vector<u64> blocks;
  for (u32 i = 0; i < 300; ++i) blocks.push_back(u64{i * 3} << 32 | (i >= 128 && i < 256 ? 1 : i % 4));
  cases.emplace_back("three blocks, the middle of tf 1", blocks);
  std::vector<u64> same(200, u64{999} << 32 | 1);
  cases.emplace_back("one place repeated", same);
  std::vector<u64> wide{u64{0} << 32 | 0, u64{0xFFFF'FFFEu} << 32 | 0xFFFF'FFFFu};
  cases.emplace_back("widest", wide);
  cases.emplace_back("one", std::vector<u64>{u64{5} << 32 | 1});
  std::vector<u64> few;
  for (u32 i = 0; i < 300; ++i) {
    const u32 tf = i % 40 == 7 ? 3 : i == 250 ? 0xFFFF'FFFFu : i == 251 ? 0 : i == 290 ? 2 : 1;
    few.push_back(u64{i * 2} << 32 | tf);
  }
  cases.emplace_back("few tfs other than 1", few);
  // Deltas and tfs of every width from 1 to 32 bits: a full block (read eight values at a
  // time), then a short one (the tail's values one at a time).
  std::mt19937_64 rng(7);
  for (int w = 1; w <= 32; ++w) {
    const u64 top = u64{1} << (w - 1), below = top - 1;
    std::vector<u64> packed;
    u64 place = 0;
    for (u32 i = 0; i < 150; ++i) {
      const bool full = i < 128;
      const u64 delta = i == 5 ? top : rng() & (full ? std::min<u64>(below, 0xF'FFFF) : 0xFF);
      const u64 tf = 1 + (i == 9 || i == 140 ? top : rng() & below);
      place += delta;
      packed.push_back(place << 32 | tf);
    }
    cases.emplace_back("widths " + std::to_string(w), packed);
  }
  return cases;
}

const TextListForm kForms[] = {TextListForm::Varints, TextListForm::Blocks};

// Re-seals `bytes` after an edit, as a writer that lies about its contents would.
Bytes resealed(Bytes bytes) {
  bytes.resize(bytes.size() - 4);
  u8 crc[4];
  le::put_u32(crc, storage::crc32c(bytes.data(), bytes.size()));
  bytes.append(reinterpret_cast<const char*>(crc), 4);
  return bytes;
}

TEST(TextLists, RoundTripAndStampChecks) {
  const TextListStamp wide_stamp{kStamp.generation, u64{1} << 32, kStamp.table_digest};
  for (const TextListForm form : kForms) {
    for (const auto& [name, packed] : list_cases()) {
      SCOPED_TRACE(name + ", form " + std::to_string(static_cast<int>(form)));
      const TextListStamp stamp = name.starts_with("wid") ? wide_stamp : kStamp;
      const Bytes bytes = encode_text_list(stamp, packed, form);
      EXPECT_EQ(static_cast<u8>(bytes[0]), static_cast<u8>(form));
      std::vector<u64> out{42};  // decoded postings are appended
      ASSERT_TRUE(decode_text_list(bytes, stamp, out));
      ASSERT_EQ(out.size(), packed.size() + 1);
      EXPECT_TRUE(std::equal(packed.begin(), packed.end(), out.begin() + 1));
      // Another generation or another length table: not this list's.
      for (TextListStamp other :
           {TextListStamp{stamp.generation + 1, stamp.table_size, stamp.table_digest},
            TextListStamp{stamp.generation, stamp.table_size + 1, stamp.table_digest},
            TextListStamp{stamp.generation, stamp.table_size, stamp.table_digest ^ 1}}) {
        std::vector<u64> none;
        EXPECT_FALSE(decode_text_list(bytes, other, none));
        EXPECT_TRUE(none.empty());
      }
    }
  }
  // A block with few tfs other than 1 names them alone.
  const Bytes few = encode_text_list(kStamp, list_cases()[5].second, TextListForm::Blocks);
  EXPECT_EQ(static_cast<u8>(few[30]) & 0x40, 0x40);
  // The blocks take fewer bytes than the varints on a list of spread places.
  std::vector<u64> spread;
  for (u32 i = 0; i < 1000; ++i) spread.push_back(u64{i * 997 + i % 7} << 32 | (i % 9 == 0 ? 2 : 1));
  const TextListStamp big{1, 1u << 20, 2};
  EXPECT_LT(encode_text_list(big, spread, TextListForm::Blocks).size() * 5,
            encode_text_list(big, spread, TextListForm::Varints).size() * 4);
  const TextListsInfo info{kStamp, 77};
  auto back = decode_text_lists_info(encode_text_lists_info(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stamp, kStamp);
  EXPECT_EQ(back->min_df, 77u);
}

// Every flipped bit, cut and lie is refused, and leaves the output as it was.
TEST(TextLists, DamageIsRefused) {
  for (const TextListForm form : kForms) {
    SCOPED_TRACE("form " + std::to_string(static_cast<int>(form)));
    std::vector<u64> postings = list_cases()[1].second;  // three blocks
    const Bytes good = encode_text_list(kStamp, postings, form);
    std::vector<std::pair<std::string, Bytes>> cases;
    for (std::size_t i = 0; i < good.size(); ++i) {
      for (int bit : {0, 7}) {
        Bytes b = good;
        b[i] = static_cast<char>(b[i] ^ (1 << bit));
        cases.emplace_back("flip " + std::to_string(i) + "." + std::to_string(bit), b);
      }
    }
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{20}, good.size() - 1}) {
      cases.emplace_back("cut to " + std::to_string(n), good.substr(0, n));
    }
    cases.emplace_back("trailing byte",
                       resealed(good.substr(0, good.size() - 4) + "\x01" + "xxxx"));
    {
      Bytes b = good;  // a count far beyond what the value holds
      le::put_u32(reinterpret_cast<u8*>(b.data()) + 25, 0xFFFF'FFF0u);
      cases.emplace_back("count lies high", resealed(b));
      le::put_u32(reinterpret_cast<u8*>(b.data()) + 25, 3);
      cases.emplace_back("count lies low", resealed(b));
      le::put_u32(reinterpret_cast<u8*>(b.data()) + 25, 129);
      cases.emplace_back("count lies a block low", resealed(b));
    }
    for (const u8 other : {0, 3, 0xFF}) {
      Bytes b = good;  // a form this build does not know
      b[0] = static_cast<char>(other);
      cases.emplace_back("unknown form " + std::to_string(other), resealed(b));
    }
    if (form == TextListForm::Blocks) {
      // The first block's widths: past 32 bits, or wider than the bytes that follow.
      for (const std::size_t at : {std::size_t{29}, std::size_t{30}}) {
        for (const u8 width : {33, 200, 31}) {
          Bytes b = good;
          b[at] = static_cast<char>(width);
          cases.emplace_back("width " + std::to_string(width) + " at " + std::to_string(at),
                             resealed(b));
        }
      }
    }
    // A place past the table: the stamp's table has 1000 places, the list one more record.
    postings.push_back(u64{1000} << 32 | 1);
    cases.emplace_back("place past the table", encode_text_list(kStamp, postings, form));
    for (const auto& [name, bytes] : cases) {
      std::vector<u64> out{7};
      EXPECT_FALSE(decode_text_list(bytes, kStamp, out)) << name;
      EXPECT_EQ(out, std::vector<u64>{7}) << name;
      EXPECT_FALSE(decode_text_list(bytes, kStamp, [](const u32*, const u32*, std::size_t) {}))
          << name;
    }
  }
  const Bytes info = encode_text_lists_info({kStamp, 5});
  for (std::size_t i = 0; i < info.size(); ++i) {
    Bytes b = info;
    b[i] = static_cast<char>(b[i] ^ 0x10);
    EXPECT_FALSE(decode_text_lists_info(b)) << "info flip " << i;
  }
  EXPECT_FALSE(decode_text_lists_info(info.substr(1)));
}

// Every text-index write, single put or batch, carries a fresh generation; other writes leave it.
TEST(TextLists, TextWritesRenewTheGeneration) {
  testing::TestStore store;
  EXPECT_EQ(*load_text_write_generation(store), 0u);
  std::set<u64> seen;
  auto text_write = [&](int i) -> Status {
    const Bytes key = term_stats_key("n", "w" + std::to_string(i));
    if (i % 2 == 0) return store.put_to_partition(BackendPartition::TextIndex, key, "x");
    return store.write_backend_batch({BackendWriteOp::put(BackendPartition::TextIndex, key, "x")});
  };
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(text_write(i));
    const u64 g = *load_text_write_generation(store);
    EXPECT_NE(g, 0u);
    EXPECT_TRUE(seen.insert(g).second) << "generation repeated at write " << i;
    ASSERT_TRUE(store.put_to_partition(BackendPartition::Default, "k", "v"));
    ASSERT_TRUE(store.write_backend_batch(
        {BackendWriteOp::put(BackendPartition::InternalMetadata, "other", "v")}));
    EXPECT_EQ(*load_text_write_generation(store), g);
  }
}

}  // namespace
}  // namespace zuruver::memory
