#include "memory/text_lists.h"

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

// Re-seals `bytes` after an edit, as a writer that lies about its contents would.
Bytes resealed(Bytes bytes) {
  bytes.resize(bytes.size() - 4);
  u8 crc[4];
  le::put_u32(crc, storage::crc32c(bytes.data(), bytes.size()));
  bytes.append(reinterpret_cast<const char*>(crc), 4);
  return bytes;
}

TEST(TextLists, RoundTripAndStampChecks) {
  const std::vector<u64> packed = sample_postings();
  const Bytes bytes = encode_text_list(kStamp, packed);
  std::vector<u64> out{42};  // decoded postings are appended
  ASSERT_TRUE(decode_text_list(bytes, kStamp, out));
  ASSERT_EQ(out.size(), packed.size() + 1);
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), out.begin() + 1));
  // Another generation or another length table: not this list's.
  for (TextListStamp other : {TextListStamp{kStamp.generation + 1, 1000, kStamp.table_digest},
                              TextListStamp{kStamp.generation, 1001, kStamp.table_digest},
                              TextListStamp{kStamp.generation, 1000, kStamp.table_digest ^ 1}}) {
    std::vector<u64> none;
    EXPECT_FALSE(decode_text_list(bytes, other, none));
    EXPECT_TRUE(none.empty());
  }
  const TextListsInfo info{kStamp, 77};
  auto back = decode_text_lists_info(encode_text_lists_info(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stamp, kStamp);
  EXPECT_EQ(back->min_df, 77u);
}

// Every flipped bit, cut and lie is refused, and leaves the output as it was.
TEST(TextLists, DamageIsRefused) {
  const Bytes good = encode_text_list(kStamp, sample_postings());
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
  cases.emplace_back("trailing byte", resealed(good.substr(0, good.size() - 4) + "\x01" + "xxxx"));
  {
    Bytes b = good;  // a count far beyond what the value holds
    le::put_u32(reinterpret_cast<u8*>(b.data()) + 25, 0xFFFF'FFF0u);
    cases.emplace_back("count lies high", resealed(b));
    le::put_u32(reinterpret_cast<u8*>(b.data()) + 25, 3);
    cases.emplace_back("count lies low", resealed(b));
  }
  {
    Bytes b = good;  // another form
    b[0] = 2;
    cases.emplace_back("unknown form", resealed(b));
  }
  // A place past the table: the stamp's table has 1000 places, the list one more record.
  std::vector<u64> past = sample_postings();
  past.push_back(u64{1000} << 32 | 1);
  cases.emplace_back("place past the table", encode_text_list(kStamp, past));
  for (const auto& [name, bytes] : cases) {
    std::vector<u64> out{7};
    EXPECT_FALSE(decode_text_list(bytes, kStamp, out)) << name;
    EXPECT_EQ(out, std::vector<u64>{7}) << name;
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
