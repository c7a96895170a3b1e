/*
 * Pins the contract of the vector storage forms and the filter bitset: which forms yield floats,
 * when a similarity exists, and how bitsets grow, filter and pass through bytes. The vector tests
 * build a form, ask for its floats or a similarity, and compare with hand-computed numbers. The
 * bitset tests do the same for membership and for the byte form, including inputs that must be
 * refused. No test relies on state left by another, so their order does not matter.
 */
#include "core/vector.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zuruver {
namespace {

using VR = VectorRepresentations;

TEST(VectorTest, MmapFloatView) {
  // The 16-byte alignment makes each offset alone decide whether a view starts on a 4-byte
  // boundary.
  alignas(16) u8 store[48] = {};
  const float two[2] = {1.5f, -2.0f};
  std::memcpy(store, two, 8);
  // Offset 18 holds the same 8 bytes as offset 0, so only the alignment differs between the two
  // views.
  std::memcpy(store + 18, two, 8);
  auto owner = std::make_shared<int>(0);
  // The span returned here outlives the temporary form, which is fine because it points into
  // `store`; `owner` does not own those bytes.
  auto view = [&](std::size_t off, std::size_t len) {
    return VR::mmap_full(SharedBytes(owner, store + off, len)).as_f32_slice();
  };
  EXPECT_FALSE(view(18, 8).has_value());  // 2 bytes past a 4-byte boundary
  auto aligned = view(0, 8);
  ASSERT_TRUE(aligned.has_value());
  ASSERT_EQ(aligned->size(), 2u);
  EXPECT_EQ((*aligned)[1], -2.0f);
  // 7 bytes give floor(7 / 4) = 1 float; 3 bytes are below the 4-byte minimum and give no view at
  // all.
  EXPECT_EQ(view(0, 7)->size(), 1u);
  EXPECT_FALSE(view(0, 3).has_value());
  EXPECT_FALSE(VR::mmap_full(std::nullopt).as_f32_slice().has_value());
  EXPECT_FALSE(VR::mmap_full(std::nullopt).to_f32().has_value());
  // Above the view limit (pointer and size only; nothing is read).
  EXPECT_FALSE(
      VR::mmap_full(SharedBytes(owner, store, kMaxMmapViewBytes + 1)).as_f32_slice().has_value());
}

TEST(VectorTest, CopiesShareTheMappedBuffer) {
  SharedBytes b = SharedBytes::copy_of(std::vector<u8>(16, 0));
  VR v = VR::mmap_full(b);
  // Taken after `v` has its own share, so the expected + 1 below counts just the second copy.
  long before = b.use_count();
  VR copy = v;
  EXPECT_EQ(b.use_count(), before + 1);
  EXPECT_EQ(copy.as_f32_slice()->data(), v.as_f32_slice()->data());
}

TEST(VectorTest, ToF32) {
  // With scale 2, code 127 decodes to 127 * 2 / 127 = 2 and -127 to -2.
  EXPECT_EQ(*VR::sq8({127, -127, 0}, 2.0f).to_f32(), (std::vector<float>{2.0f, -2.0f, 0.0f}));
  EXPECT_EQ(*VR::full({1, 2}).to_f32(), (std::vector<float>{1, 2}));
  EXPECT_FALSE(VR::binary({1}).to_f32().has_value());
  EXPECT_FALSE(VR::turbo({1}).to_f32().has_value());
  EXPECT_FALSE(VR::none().to_f32().has_value());
  // Sq8 can be decoded into new floats but stores none that a view could point at.
  EXPECT_FALSE(VR::sq8({1}, 1.0f).as_f32_slice().has_value());
}

TEST(VectorTest, CosineSimilarity) {
  // Orthogonal vectors have a similarity of 0, which is a value and not the same as none.
  EXPECT_EQ(*VR::full({1, 0}).cosine_similarity(VR::full({0, 1})), 0.0f);
  EXPECT_FALSE(VR::full({1, 0}).cosine_similarity(VR::full({1, 0, 0})).has_value());
  EXPECT_FALSE(VR::full({0, 0}).cosine_similarity(VR::full({1, 1})).has_value());
  EXPECT_FALSE(VR::full({}).cosine_similarity(VR::full({})).has_value());
  // Scale 127 makes each code decode to itself. The lengths may differ for Sq8: only the shared
  // prefix counts, so 1 * 3 = 3, and an empty side gives 0.
  EXPECT_EQ(*VR::sq8({1, 2}, 127).cosine_similarity(VR::sq8({3}, 127)), 3.0f);
  EXPECT_EQ(*VR::sq8({}, 127).cosine_similarity(VR::sq8({3}, 127)), 0.0f);
  EXPECT_FALSE(VR::sq8({1}, 127).cosine_similarity(VR::full({1})).has_value());
  // 19 elements: two blocks of 8 and a tail; both summation orders agree closely.
  std::vector<float> a, b;
  // `a` rises from 1.0 to 5.5 while `b` falls from 9.5 to 0.5, in steps that floats hold exactly.
  for (int i = 0; i < 19; ++i) {
    a.push_back(static_cast<float>(i) * 0.25f + 1.0f);
    b.push_back(static_cast<float>(19 - i) * 0.5f);
  }
  auto lanes = VR::full(a).cosine_similarity(VR::full(b));
  auto plain = VR::full(a).cosine_similarity(VR::full(b), 3);
  ASSERT_TRUE(lanes && plain);
  EXPECT_NEAR(*lanes, *plain, 1e-6);
  EXPECT_NEAR(*VR::full(a).cosine_similarity(VR::full(a)), 1.0f, 1e-6);
}

TEST(FilterBitsetTest, ByteForm) {
  std::string all = FilterBitset::all_set().to_bytes();
  // The explicit length 12 is needed because the literal contains zero bytes, where a plain C
  // string would end.
  EXPECT_EQ(all, std::string("\x01\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12));

  auto read = [](std::vector<u8> in) { return FilterBitset::from_bytes(in); };
  // A count of 0 consumes just the 4 length bytes; the two trailing 9s are ignored.
  auto empty = read({0, 0, 0, 0, 9, 9});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, 4u);

  auto round = FilterBitset::from_bytes(
      std::span<const u8>(reinterpret_cast<const u8*>(all.data()), all.size()));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->first, FilterBitset::all_set());
  EXPECT_EQ(round->second, 12u);

  struct Bad {
    std::vector<u8> in;
    IoErrorKind kind;
    std::string msg;
  };
  // 0x1001 in little-endian order. All 4097 words are supplied, so the count is the only reason to
  // refuse.
  std::vector<u8> too_many = {0x01, 0x10, 0, 0};  // 4097
  too_many.resize(4 + 8 * 4097, 0);
  // Two words need 16 bytes after the count; 15 are given.
  std::vector<u8> cut = {2, 0, 0, 0};
  cut.resize(4 + 15, 0);
  const std::vector<Bad> bad = {
      {{1, 0, 0}, IoErrorKind::UnexpectedEof, "FilterBitset: truncated length"},
      {too_many, IoErrorKind::InvalidData, "FilterBitset: word_count exceeds maximum"},
      {cut, IoErrorKind::UnexpectedEof, "FilterBitset: truncated words"},
  };
  for (const auto& c : bad) {
    auto r = read(c.in);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.msg);
  }
}

TEST(FilterBitsetTest, OversizedBitsetCannotBeBuilt) {
  // Whatever is built must be readable back, so nothing above 4096 words can exist.
  EXPECT_FALSE(FilterBitset::from_words(std::vector<u64>(4097, 1)).has_value());
  auto max = FilterBitset::from_words(std::vector<u64>(4096, 1));
  ASSERT_TRUE(max);
  std::string b = max->to_bytes();
  auto back = FilterBitset::from_bytes(
      std::span<const u8>(reinterpret_cast<const u8*>(b.data()), b.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, *max);

  FilterBitset f;
  // Member 262143 is bit 63 of word 4095, the last one allowed. The next member would need word
  // 4096, and its refusal leaves the words as they were.
  EXPECT_TRUE(f.set(64 * 4096 - 1));
  EXPECT_EQ(f.words().size(), 4096u);
  EXPECT_FALSE(f.set(64 * 4096));
  EXPECT_EQ(f.words().size(), 4096u);
}

TEST(FilterBitsetTest, FilterTest) {
  auto bs = [](std::vector<u64> w) { return *FilterBitset::from_words(std::move(w)); };
  struct Case {
    FilterBitset filter, node;
    bool passes;
  };
  // In the last case a second word stops the filter from being pass-all, so its bits are really
  // tested and the node lacks 63 of them.
  const std::vector<Case> cases = {
      {bs({0b101}), bs({0b111}), true},        {bs({0b101}), bs({0b011}), false},
      {bs({0b1, 0}), bs({0b1}), true},         {bs({0b1, 0b1}), bs({0b1}), false},
      {FilterBitset::all_set(), bs({}), true}, {bs({}), bs({}), true},
      {bs({~u64{0}, 0}), bs({1}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter.admits(c.node), c.passes)
        << c.filter.debug_string() << " vs " << c.node.debug_string();
  }
}

TEST(FilterBitsetTest, MembersAndDebug) {
  FilterBitset f;
  ASSERT_TRUE(f.set(1));
  ASSERT_TRUE(f.set(65));
  EXPECT_TRUE(f.test(65));
  EXPECT_FALSE(f.test(64));
  f.clear(65);
  // Clearing member 65 zeroes word 1 but does not drop it; member 1 leaves word 0 at 2.
  EXPECT_EQ(f.debug_string(), "FilterBitset([2, 0])");
  EXPECT_TRUE(all_bitset().is_all_set());
  EXPECT_EQ(distance_metric_name(DistanceMetric::SparseDot), "SparseDot");
  EXPECT_EQ(static_cast<int>(DistanceMetric::Keyword), 3);
}

}  // namespace
}  // namespace zuruver
