#include "core/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zuruver {
namespace {

std::vector<u8> bytes(std::initializer_list<int> v) {
  std::vector<u8> out;
  for (int b : v) out.push_back(static_cast<u8>(b));
  return out;
}

TEST(CodecTest, VarintLayouts) {
  struct Case {
    u64 value;
    std::vector<u8> encoded;
  };
  const std::vector<Case> cases = {
      {0, bytes({0x00})},
      {1, bytes({0x01})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {std::numeric_limits<u32>::max(), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {std::numeric_limits<u64>::max(),
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    std::vector<u8> out;
    Encoder(out).put_u64(c.value);
    EXPECT_EQ(out, c.encoded) << c.value;
    Decoder d(out);
    auto v = d.get_u64();
    ASSERT_TRUE(v) << c.value;
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(d.at_end());
  }
}

TEST(CodecTest, RoundTripOfEveryPrimitive) {
  std::string buf;
  Encoder e(buf);
  const u128 big = kU128Max;
  e.put_u8(200);
  e.put_u16(65535);
  e.put_u32(0xDEADBEEF);
  e.put_u64(1ULL << 63);
  e.put_u128(big);
  e.put_u128(0);
  e.put_i8(-5);
  e.put_i16(-32768);
  e.put_i32(std::numeric_limits<i32>::min());
  e.put_i64(std::numeric_limits<i64>::min());
  e.put_i64(std::numeric_limits<i64>::max());
  e.put_f32(-1.5f);
  e.put_f64(std::numeric_limits<double>::quiet_NaN());
  e.put_bool(true);
  e.put_option_tag(false);
  e.put_enum_tag(7);
  e.put_str("h\xC3\xA9llo");
  const u8 raw[] = {0, 255};
  e.put_bytes(raw);
  e.put_len(3);

  Decoder d(buf);
  EXPECT_EQ(*d.get_u8(), 200);
  EXPECT_EQ(*d.get_u16(), 65535);
  EXPECT_EQ(*d.get_u32(), 0xDEADBEEF);
  EXPECT_EQ(*d.get_u64(), 1ULL << 63);
  EXPECT_TRUE(*d.get_u128() == big);
  EXPECT_TRUE(*d.get_u128() == 0);
  EXPECT_EQ(*d.get_i8(), -5);
  EXPECT_EQ(*d.get_i16(), -32768);
  EXPECT_EQ(*d.get_i32(), std::numeric_limits<i32>::min());
  EXPECT_EQ(*d.get_i64(), std::numeric_limits<i64>::min());
  EXPECT_EQ(*d.get_i64(), std::numeric_limits<i64>::max());
  EXPECT_EQ(*d.get_f32(), -1.5f);
  EXPECT_TRUE(std::isnan(*d.get_f64()));
  EXPECT_EQ(*d.get_bool(), true);
  EXPECT_EQ(*d.get_option_tag(), false);
  EXPECT_EQ(*d.get_enum_tag(8), 7u);
  EXPECT_EQ(*d.get_str(), "h\xC3\xA9llo");
  auto b = d.get_bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ(std::vector<u8>(b->begin(), b->end()), bytes({0, 255}));
  EXPECT_EQ(*d.get_len(0), 3u);
  EXPECT_TRUE(d.at_end());
  EXPECT_EQ(d.remaining(), 0u);
}

TEST(CodecTest, ZigzagAndFloatLayouts) {
  std::vector<u8> out;
  Encoder e(out);
  e.put_i64(-1);
  e.put_i64(1);
  e.put_i64(-64);
  e.put_f32(1.0f);
  e.put_f64(1.0);
  EXPECT_EQ(out, bytes({0x01, 0x02, 0x7F, 0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));

  // A run of floats is the floats one by one, into either kind of buffer.
  const std::vector<float> run = {1.0f, -1.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  std::vector<u8> one_by_one, whole;
  for (float f : run) Encoder(one_by_one).put_f32(f);
  Encoder(whole).put_f32s(run);
  EXPECT_EQ(whole, one_by_one);
  EXPECT_EQ(whole.size(), 16u);
  std::string text;
  Encoder(text).put_f32s(run);
  EXPECT_EQ(text, std::string(one_by_one.begin(), one_by_one.end()));
  Encoder(whole).put_f32s({});
  EXPECT_EQ(whole.size(), 16u);
}

TEST(CodecTest, StrictDecoderRefusals) {
  struct Case {
    const char* what;
    std::vector<u8> input;
    std::function<Status(Decoder&)> read;
    SerializerError code;
  };
  auto as_status = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"empty u32",
       {},
       [&](Decoder& d) { return as_status(d.get_u32()); },
       SerializerError::UnexpectedEnd},
      {"cut varint", bytes({0x80}), [&](Decoder& d) { return as_status(d.get_u64()); },
       SerializerError::UnexpectedEnd},
      {"u32 fifth byte above 15", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10}),
       [&](Decoder& d) { return as_status(d.get_u32()); }, SerializerError::VarintOverflow},
      {"u32 over 5 bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       [&](Decoder& d) { return as_status(d.get_u32()); }, SerializerError::VarintOverflow},
      {"u16 third byte above 3", bytes({0xFF, 0xFF, 0x04}),
       [&](Decoder& d) { return as_status(d.get_u16()); }, SerializerError::VarintOverflow},
      {"u64 over 10 bytes",
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       [&](Decoder& d) { return as_status(d.get_u64()); }, SerializerError::VarintOverflow},
      {"u64 tenth byte above 1",
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       [&](Decoder& d) { return as_status(d.get_u64()); }, SerializerError::VarintOverflow},
      {"u128 last byte above 3",
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF, 0xFF, 0x04}),
       [&](Decoder& d) { return as_status(d.get_u128()); }, SerializerError::VarintOverflow},
      {"bool 2", bytes({2}), [&](Decoder& d) { return as_status(d.get_bool()); },
       SerializerError::InvalidBool},
      {"option 2", bytes({2}), [&](Decoder& d) { return as_status(d.get_option_tag()); },
       SerializerError::InvalidOptionTag},
      {"bad utf8", bytes({2, 0xC3, 0x28}), [&](Decoder& d) { return as_status(d.get_str()); },
       SerializerError::InvalidUtf8},
      {"surrogate", bytes({3, 0xED, 0xA0, 0x80}),
       [&](Decoder& d) { return as_status(d.get_str()); }, SerializerError::InvalidUtf8},
      {"overlong utf8", bytes({2, 0xC0, 0x80}), [&](Decoder& d) { return as_status(d.get_str()); },
       SerializerError::InvalidUtf8},
      {"text longer than input", bytes({5, 'a'}),
       [&](Decoder& d) { return as_status(d.get_str()); }, SerializerError::UnexpectedEnd},
      {"huge length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       [&](Decoder& d) { return as_status(d.get_bytes()); }, SerializerError::UnexpectedEnd},
      {"count beyond input", bytes({100, 1, 2}),
       [&](Decoder& d) { return as_status(d.get_len(4)); }, SerializerError::UnexpectedEnd},
      {"f64 cut", bytes({1, 2, 3}), [&](Decoder& d) { return as_status(d.get_f64()); },
       SerializerError::UnexpectedEnd},
      {"tag out of range", bytes({6}), [&](Decoder& d) { return as_status(d.get_enum_tag(6)); },
       SerializerError::Custom},
  };
  for (const auto& c : cases) {
    Decoder d(c.input);
    Status s = c.read(d);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind(), ErrorKind::Serialization) << c.what;
    EXPECT_EQ(s.error().serializer_code(), c.code) << c.what;
  }
}

TEST(CodecTest, WidestValidVarintsDecode) {
  const auto b32 = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  Decoder d32(b32);
  EXPECT_EQ(*d32.get_u32(), std::numeric_limits<u32>::max());
  const auto b16 = bytes({0xFF, 0xFF, 0x03});
  Decoder d16(b16);
  EXPECT_EQ(*d16.get_u16(), 65535);
  std::string buf;
  Encoder(buf).put_u128(kU128Max);
  EXPECT_EQ(buf.size(), 19u);
  EXPECT_EQ(static_cast<u8>(buf.back()), 0x03);
}

TEST(CodecTest, Utf8Validator) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xE2\x80\x94"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xE2\x80"));          // cut
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  // Around the eight-byte ASCII runs: a bad byte at every place of a longer text is found.
  const std::string ascii(19, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    auto with = [&](std::string_view bytes) {
      return ascii.substr(0, at) + std::string(bytes) + ascii.substr(at);
    };
    EXPECT_TRUE(is_valid_utf8(with("\xC3\xA9"))) << at;
    EXPECT_FALSE(is_valid_utf8(with("\xC3"))) << at;
    EXPECT_FALSE(is_valid_utf8(with("\x80"))) << at;
  }
}

}  // namespace
}  // namespace zuruver
