/*
 * Checks the basic value types through exact results: byte strings, internal keys, integer coding,
 * key ranges, errors and the shared sequence counter. Expected bytes and texts are written out as
 * literals, so a change to an encoding or a printed form shows up here. Limits are tried from both
 * sides, the last value that passes and the first that fails. The tests share no state, so they
 * can run in any order. Broken invariants end the process and are checked as death tests, while
 * bad input comes back as an error value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ledra/coding.h"
#include "ledra/error.h"
#include "ledra/internal_key.h"
#include "ledra/key_range.h"
#include "ledra/seqno.h"
#include "ledra/slice.h"
#include "ledra/test_util.h"

namespace ledra {
namespace {

using test_util::S;

TEST(Slice, InlineUpToTwentyBytesSharedAbove) {
  Slice a(std::string(20, 'x'));
  Slice b(std::string(21, 'y'));
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  Slice b2 = b;
  EXPECT_TRUE(b2.shares_buffer_with(b));
  // The length of the part decides, not that of its source: 21 bytes is still above the inline
  // limit, so this part shares the buffer.
  Slice long_sub = b.sub(0, 21);
  EXPECT_TRUE(long_sub.shares_buffer_with(b));
  Slice short_sub = b.sub(1, 20);  // 20 bytes: copied inline, no longer shared
  EXPECT_TRUE(short_sub.is_inline());
  EXPECT_FALSE(short_sub.shares_buffer_with(b));
  EXPECT_EQ(short_sub, std::string_view(std::string(20, 'y')));

  // The last holder frees the buffer (ASan checks the rest).
  Slice keep;
  {
    // tmp ends with this block while keep still holds 50 of its bytes, so the checks below read a
    // buffer whose first owner is gone.
    Slice tmp(std::string(100, 'z'));
    keep = tmp.sub(10, 50);
  }
  EXPECT_EQ(keep.size(), 50u);
  EXPECT_EQ(keep[0], 'z');
  Slice moved = std::move(keep);
  EXPECT_EQ(moved.size(), 50u);
  moved = moved;  // self-assignment is harmless
  EXPECT_EQ(moved.size(), 50u);
}

// A recycled buffer goes back to the stock only with its last holder: a part of it still held
// keeps its bytes, and the next buffer of its size is another one. Threads that end give
// their stock back to the block pool, whose own tests count it.
TEST(Slice, RecycledBufferReturnsOnlyWithItsLastHolder) {
  for (std::size_t len : {21u, 4096u, 4200u, 16u * 1024}) {
    Slice part;
    {
      auto b = Slice::builder_recycled(len);
      std::memset(b.data(), 'a', len);
      const Slice whole = std::move(b).build();
      part = whole.sub(len - 10, 10);
    }
    for (int i = 0; i < 3; ++i) {
      auto b = Slice::builder_recycled(len);
      std::memset(b.data(), 'b', len);
      const Slice other = std::move(b).build();
      EXPECT_EQ(other.span()[len - 1], 'b');
    }
    EXPECT_EQ(part.to_string(), std::string(10, 'a')) << len;
  }
  std::thread([] {
    std::vector<Slice> held;
    // The forty slices are alive together, so none can take over another's buffer, and clear()
    // lets go of them all at once.
    for (int i = 0; i < 40; ++i) held.push_back(std::move(Slice::builder_recycled(5000)).build());
    held.clear();  // more than a stock keeps: the rest is freed at once
    auto b = Slice::builder_recycled(5000);
    std::memset(b.data(), 'c', 5000);
    EXPECT_EQ(std::move(b).build().span()[4999], 'c');
  }).join();
}

TEST(Slice, OrderIsBytewiseWithPrefixFirst) {
  struct Case {
    std::string a, b;
    int want;
  };
  // The result is compared with exactly -1, 0 or 1, so a compare that returned some other negative
  // or positive number would fail here.
  const Case cases[] = {
      {"abcd1", "abcd", 1},  // decided only at the length step
      {"abcd", "abcd1", -1},
      {"", "a", -1},
      {"abce", "abcd", 1},
      {std::string(30, 'a') + "b", std::string(30, 'a') + "c", -1},  // past the cached prefix
      {"\xff", "\x01", 1},                                           // unsigned bytes
      {"same", "same", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Slice::compare(S(c.a), S(c.b)), c.want) << c.a << " " << c.b;

  // Every length up to past the word loop, with the first difference at every position and
  // a high bit on one side: the word compare agrees with memcmp.
  for (std::size_t len = 1; len <= 40; ++len) {
    // With len 3 and at 1, a is 41 41 42 and b is 41 c1 41 in hex. The bytes at 1 decide for a,
    // although the last bytes say the opposite. Read as signed, c1 would be negative and turn the
    // result round.
    for (std::size_t at = 0; at < len; ++at) {
      std::string a(len, '\x41');
      std::string b = a;
      b[at] = '\xc1';
      a[len - 1] = at == len - 1 ? '\x40' : '\x42';  // a later difference must not decide
      EXPECT_EQ(Slice::compare(S(a), S(b)), -1) << len << " " << at;
      EXPECT_EQ(Slice::compare(S(b), S(a)), 1) << len << " " << at;
      EXPECT_EQ(Slice::compare(S(a).span(), S(b).span()), -1) << len << " " << at;
    }
  }

  auto builder = Slice::builder_unzeroed(30);
  // All 30 bytes are written before build(), since the comparisons below read each of them.
  std::memset(builder.data(), 'q', 30);
  Slice built = std::move(builder).build();
  EXPECT_EQ(built, S(std::string(30, 'q')));
  EXPECT_LT(S(std::string(30, 'p')), built);
}

// The user key decides first, in ascending order, and only for equal keys does the higher sequence
// number come first. So a at 5 precedes a at 3, yet both precede ab at 9. Keys that differ in type
// alone compare equal.
TEST(InternalKey, OrderNewestFirstAndTypeIgnored) {
  InternalKey a5{S("a"), 5, ValueType::Value};
  InternalKey a3{S("a"), 3, ValueType::Value};
  InternalKey ab9{S("ab"), 9, ValueType::Value};
  InternalKey a5t{S("a"), 5, ValueType::Tombstone};
  EXPECT_LT(a5, a3);
  EXPECT_LT(a3, ab9);
  EXPECT_LT(a5, ab9);
  EXPECT_EQ(a5, a5t);
  EXPECT_EQ(InternalValue::new_value(S("abc"), S("v"), 7).key.debug(), "abc:7:V");
  EXPECT_EQ(InternalValue::new_value(S("k"), S("hi"), 1).debug(), "k:1:V => \"hi\"");
  // A long value is printed as its length only, while the two bytes of "hi" above are printed in
  // full.
  EXPECT_EQ(InternalValue::new_value(S("k"), Slice(std::string(100, 'x')), 1).debug(),
            "k:1:V => \"[ ... 100 bytes ]\"");
  EXPECT_EQ(InternalValue::from_components(S("k"), Slice(), 2, ValueType::Indirection).key.debug(),
            "k:2:Vb");
}

TEST(InternalKey, ValueTypeCodes) {
  // Goes through all 256 byte values, so a newly added type code fails here until the list of
  // valid ones is extended.
  for (int b = 0; b < 256; ++b) {
    auto t = value_type_from_byte(static_cast<std::uint8_t>(b));
    const bool valid = b == 0 || b == 1 || b == 2 || b == 4;
    // Has to be an ASSERT: error() may be read only when there is no value, and a wrong result
    // must end the test before that.
    ASSERT_EQ(t.has_value(), valid) << b;
    if (!valid) {
      EXPECT_EQ(t.error().kind(), Error::Kind::InvalidTag);
      EXPECT_EQ(t.error().name(), "ValueType");
      EXPECT_EQ(t.error().byte(), b);
    }
  }
}

// The longest key is 65535 bytes, the largest u16, and the shortest is one byte. EXPECT_DEATH runs
// its statement in a child process and matches the text against what that prints to stderr, so
// rewording a fatal message breaks the test.
TEST(InternalKeyDeathTest, KeyLengthIsAnInvariant) {
  EXPECT_DEATH(InternalValue::new_value(Slice(std::string(65536, 'k')), Slice(), 0),
               "keys can be 65535 bytes in length");
  EXPECT_DEATH(InternalValue::new_value(Slice(), Slice(), 0), "key may not be empty");
  auto ok = InternalValue::new_value(Slice(std::string(65535, 'k')), Slice(), 0);
  EXPECT_EQ(ok.key.user_key.size(), 65535u);
}

TEST(Coding, VarintGoldenBytesAndLimits) {
  std::vector<std::uint8_t> out;
  // Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 is 2 *
  // 128 + 44, which gives 0x2C | 0x80 = 0xAC and then 0x02.
  put_varint(out, 300);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xAC, 0x02}));
  out.clear();
  put_varint(out, 65535);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFF, 0xFF, 0x03}));
  out.clear();
  // 64 bits need ten bytes, as nine hold only 63.
  put_varint(out, ~0ull);
  EXPECT_EQ(out.size(), 10u);
  EXPECT_EQ(varint_length(~0ull), 10u);

  Cursor c(out);
  EXPECT_EQ(*c.read_varint_u64(), ~0ull);
  EXPECT_TRUE(c.at_end());

  // u16 of 65536 overflows; a cut-off varint is "could not read byte".
  std::vector<std::uint8_t> big = {0x80, 0x80, 0x04};
  // The three bytes decode to 4 << 14 = 65536, one more than a u16 holds. They are complete, so
  // the error is InvalidData and not an unexpected end.
  auto v16 = Cursor(big).read_varint_u16();
  ASSERT_FALSE(v16.has_value());
  EXPECT_EQ(v16.error().io().kind, IoErrorKind::InvalidData);
  std::vector<std::uint8_t> cut = {0xAC};
  // 0xAC has its top bit set and so promises another byte, which is not there.
  auto v = Cursor(cut).read_varint_u32();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().io().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(v.error().io().message, "could not read byte");
  // Each byte asks for another one, and a u64 takes ten at the most, so reading has to stop with
  // an error.
  std::vector<std::uint8_t> eleven(11, 0x80);
  EXPECT_FALSE(Cursor(eleven).read_varint_u64().has_value());

  std::vector<std::uint8_t> fixed;
  // Fixed-width integers are stored with the lowest byte first.
  put_fixed<std::uint32_t>(fixed, 0x01020304);
  EXPECT_EQ(fixed, (std::vector<std::uint8_t>{4, 3, 2, 1}));
  Cursor f(fixed);
  EXPECT_EQ(*f.read_fixed<std::uint32_t>(), 0x01020304u);
  EXPECT_FALSE(f.read_u8().has_value());
}

TEST(KeyRange, OverlapsWithBounds) {
  // Both ends of the range belong to it. An excluded bound at "d" or "b" therefore leaves no
  // common key, while an included one leaves exactly that key.
  KeyRange r{S("b"), S("d")};
  auto inc = [](const char* k) { return Bound::included(S(k)); };
  auto exc = [](const char* k) { return Bound::excluded(S(k)); };
  const auto none = Bound::unbounded();
  EXPECT_FALSE(r.overlaps_with_bounds(exc("d"), none));
  EXPECT_TRUE(r.overlaps_with_bounds(inc("d"), none));
  EXPECT_FALSE(r.overlaps_with_bounds(none, exc("b")));
  EXPECT_TRUE(r.overlaps_with_bounds(none, inc("b")));
  EXPECT_TRUE(r.overlaps_with_bounds(none, none));
  EXPECT_TRUE(r.overlaps_with_bounds(inc("a"), inc("c")));
  EXPECT_FALSE(r.overlaps_with_bounds(inc("e"), inc("f")));
  EXPECT_FALSE(r.overlaps_with_bounds(inc("a"), exc("b")));
}

TEST(LedraError, DisplayForms) {
  EXPECT_EQ(Error::invalid_tag("BlockType", 7).display(),
            "LedraError: InvalidTag((\"BlockType\", 7))");
  EXPECT_EQ(Error::checksum_mismatch(Checksum(1), Checksum(2)).debug(),
            "ChecksumMismatch { got: Checksum(1), expected: Checksum(2) }");
  EXPECT_EQ(Error::decompress(CompressionType::Lz4).debug(), "Decompress(Lz4)");
  EXPECT_EQ(Error::invalid_header("Block").debug(), "InvalidHeader(\"Block\")");
  EXPECT_EQ(Error(IoError::unexpected_eof("could not read byte")).debug(),
            "Io(UnexpectedEof: could not read byte)");

  // Archive errors: header, version and checksum type become Unrecoverable.
  EXPECT_EQ(Error(pakri::Error::invalid_header()).kind(), Error::Kind::Unrecoverable);
  EXPECT_EQ(Error(pakri::Error::invalid_version()).kind(), Error::Kind::Unrecoverable);
  EXPECT_EQ(Error(pakri::Error::unsupported_checksum_type()).kind(), Error::Kind::Unrecoverable);
  // The conversion must keep the order of the two checksums: the first is the one got, the second
  // the one expected.
  Error mismatch(pakri::Error::checksum_mismatch(Checksum(3), Checksum(4)));
  EXPECT_EQ(mismatch.kind(), Error::Kind::ChecksumMismatch);
  EXPECT_EQ(mismatch.got(), Checksum(3));
  EXPECT_EQ(mismatch.expected(), Checksum(4));
  // An I/O error wrapped by the archive library comes out as a plain Io error, not as
  // Unrecoverable.
  EXPECT_EQ(Error(pakri::Error(IoError::unexpected_eof("x"))).kind(), Error::Kind::Io);
}

TEST(Compression, CodeBytes) {
  std::vector<std::uint8_t> out;
  encode_into(out, CompressionType::Lz4);
  EXPECT_EQ(out, std::vector<std::uint8_t>{1});
  EXPECT_EQ(*compression_type_from_byte(0), CompressionType::None);
  EXPECT_EQ(*compression_type_from_byte(1), CompressionType::Lz4);
  // 2 is the first byte without a compression type; the error carries both the name of the tag and
  // the byte.
  auto bad = compression_type_from_byte(2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().debug(), "InvalidTag((\"CompressionType\", 2))");
}

// LEDRA_TRY either yields the value or returns the error from this function at once, so the
// multiplication runs only on success.
Result<int> twice(Result<int> in) {
  int v = LEDRA_TRY(in);
  return v * 2;
}

TEST(LedraError, TryPropagates) {
  EXPECT_EQ(*twice(3), 6);
  EXPECT_EQ(twice(std::unexpected(Error::unrecoverable())).error().kind(),
            Error::Kind::Unrecoverable);
}

TEST(SequenceNumberCounter, SharedAndMonotonic) {
  SequenceNumberCounter c(5);
  SequenceNumberCounter copy = c;
  // next() returns the value before it adds one, and the copy sees the step because copies share
  // one counter.
  EXPECT_EQ(c.next(), 5u);
  EXPECT_EQ(copy.get(), 6u);
  // fetch_max only raises: 3 is below the current 6 and changes nothing, while 10 replaces it.
  copy.fetch_max(3);
  EXPECT_EQ(c.get(), 6u);
  copy.fetch_max(10);
  EXPECT_EQ(c.get(), 10u);

  SequenceNumberCounter shared(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy, yet the steps add up to 4 * 1000. A lost update would
    // leave the total below 4000.
    threads.emplace_back([shared]() mutable {
      for (int i = 0; i < 1000; ++i) shared.next();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.get(), 4000u);
}

TEST(SequenceNumberCounterDeathTest, TopBitIsNeverHandedOut) {
  // 2^63 - 1 is the last number given out; the next would be 2^63, which has the top bit set, so
  // that call ends the process.
  SequenceNumberCounter c((1ull << 63) - 1);
  EXPECT_EQ(c.next(), (1ull << 63) - 1);
  EXPECT_DEATH(c.next(), "Ran out of sequence numbers");
}

}  // namespace
}  // namespace ledra
