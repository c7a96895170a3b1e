/*
 * Encodes small lists of entries or block handles in memory, opens the bytes again, and compares
 * what reads, seeks and two-ended iteration give back with expected results. Layout is held to
 * literal bytes, edge cases to hand-picked keys, and the rest to random blocks checked against a
 * sorted vector or a plainer path over the same block. Entries have to be in internal-key order,
 * user key ascending and seqno descending, before they are encoded, so the random cases sort and
 * drop duplicates first. Seeks get a new iterator each time, since they must come before any item
 * is taken from the side they position. Damage is made by overwriting encoded bytes, to see
 * whether open or a later read reports it.
 */
#include "ledra/table/data_block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "ledra/table/index_block.h"
#include "ledra/test_util.h"

namespace ledra {
namespace {

// The value is dropped for tombstones, which have no value in the encoded form, so an entry made
// here compares equal to the one read back whatever `v` the caller passed.
InternalValue block_kv(std::string_view k, SeqNo s, std::string_view v = "v",
                       ValueType t = ValueType::Value) {
  return InternalValue::from_components(Slice(k), is_tombstone(t) ? Slice() : Slice(v), s, t);
}

using test_util::B;

DataBlock build(const std::vector<InternalValue>& items, std::uint8_t r, float hash_ratio) {
  std::vector<std::uint8_t> out;
  DataBlock::encode_into(out, items, r, hash_ratio);
  auto b = DataBlock::open(Slice(out));
  EXPECT_TRUE(b.has_value());
  return std::move(*b);
}

// Key and value go into one string so that a failed comparison prints both sides readably.
std::string show_item(const InternalValue& v) { return v.key.debug() + "=" + v.value.to_string(); }

TEST(DataBlock, PrefixTruncationAgainstTheRestartKey) {
  std::vector<std::uint8_t> out;
  DataBlock::encode_into(
      out, std::vector{block_kv("abc", 1, ""), block_kv("abd", 1, ""), block_kv("abe", 1, "")}, 2,
      0.0f);
  // A full item is value type, seqno, key length, key, value length, value. A truncated one has
  // two lengths in place of the key length: bytes shared with the restart key, then bytes that
  // follow. With interval 2 the items at index 0 and 2 are full, and 0xFF ends the list.
  const std::vector<std::uint8_t> items = {
      0,   1, 3, 'a', 'b', 'c', 0,  // full
      0,   1, 2, 1,   'd', 0,       // shared 2, rest "d"
      0,   1, 3, 'a', 'b', 'e', 0,  // full again (restart point)
      0xFF};
  // std::equal takes no end for the second range, so a shorter output has to stop the test here
  // rather than be read past its end.
  ASSERT_GE(out.size(), items.size());
  EXPECT_TRUE(std::equal(items.begin(), items.end(), out.begin()));

  out.clear();
  DataBlock::encode_into(
      out, std::vector{block_kv("abc", 1, ""), block_kv("abd", 1, ""), block_kv("abz", 1, "")}, 16,
      0.0f);
  // With interval 16 only "abc" is full. It takes 7 bytes and the truncated "abd" takes 6, so the
  // third item starts at offset 13.
  const std::vector<std::uint8_t> against_restart = {0, 1, 2, 1, 'z', 0};  // not against "abd"
  EXPECT_TRUE(std::equal(against_restart.begin(), against_restart.end(), out.begin() + 13));

  // A tombstone has no value length; an empty value has length 0.
  out.clear();
  DataBlock::encode_into(
      out, std::vector{block_kv("a", 2, "", ValueType::Tombstone), block_kv("a", 1, "")}, 16, 0.0f);
  // The tombstone goes from its key straight to the next item's value type. The second item has
  // the same user key, so it shares 1 byte with the restart key and has a rest of length 0.
  const std::vector<std::uint8_t> tomb = {1, 2, 1, 'a', 0, 1, 1, 0, 0, 0xFF};
  EXPECT_TRUE(std::equal(tomb.begin(), tomb.end(), out.begin()));
}

TEST(DataBlock, PointReadSeesVersionsBelowTheSnapshot) {
  const std::vector<InternalValue> items = {block_kv("a", 1, "a1"), block_kv("k", 12, "k12"),
                                            block_kv("k", 9, "k9"), block_kv("k", 3, "k3"),
                                            block_kv("z", 1, "z1")};
  // The intervals place the versions of "k" differently. With 1 every entry is a restart point.
  // With 2 they straddle two intervals, (a, k12) and (k9, k3), so finding k12 means starting from
  // the restart key "a", below the needle. With 16 everything hangs off one restart key.
  for (std::uint8_t r : {1, 2, 16}) {
    for (float h : {0.0f, 1.33f}) {
      auto block = build(items, r, h);
      auto read = [&](std::string_view k, SeqNo s) -> std::string {
        auto got = block.point_read(B(k), s);
        EXPECT_TRUE(got.has_value());
        return got && *got ? (*got)->value.to_string() : "<none>";
      };
      // The bound is exclusive: at 10 the version 12 is too new and 9 is the newest left, at 9 the
      // version 9 itself is out and 3 is found, and at 3 nothing remains even though the key
      // exists.
      EXPECT_EQ(read("k", 10), "k9") << int(r) << " " << h;
      EXPECT_EQ(read("k", 9), "k3");
      EXPECT_EQ(read("k", 3), "<none>");
      EXPECT_EQ(read("k", 13), "k12");
      EXPECT_EQ(read("j", 100), "<none>");
      EXPECT_EQ(read("zz", 100), "<none>");
      EXPECT_EQ(read("a", ~0ull), "a1");
    }
  }
}

TEST(DataBlock, SeeksOnTwoKeys) {
  auto block = build({block_kv("a", 1), block_kv("c", 1)}, 16, 0.0f);
  auto it = block.iter();
  // False means only that the key is absent, not that the seek failed: the iterator now stands at
  // the first key above the needle, here "c".
  EXPECT_FALSE(*it.seek(B("b")));
  EXPECT_EQ((*it.next())->key.user_key, "c");
  auto back = block.iter();
  EXPECT_FALSE(*back.seek_upper(B("b")));
  EXPECT_EQ((*back.next_back())->key.user_key, "a");
  auto ex = block.iter();
  // The exclusive seeks answer a different question from the plain ones: true says that some entry
  // remains beyond the needle, not that the needle was found.
  EXPECT_TRUE(*ex.seek_exclusive(B("a")));
  EXPECT_EQ((*ex.next())->key.user_key, "c");
  auto upx = block.iter();
  EXPECT_TRUE(*upx.seek_upper_exclusive(B("c")));
  EXPECT_EQ((*upx.next_back())->key.user_key, "a");
  auto none = block.iter();
  EXPECT_FALSE(*none.seek(B("d")));
  EXPECT_FALSE(none.next().has_value());
}

TEST(DataBlock, TwoHundredFiftyFiveRestartsUseBinarySearch) {
  std::vector<InternalValue> items;
  // Stored keys are the even numbers 0 to 508, so each odd probe falls between two neighbours or,
  // for 509, past the last key.
  for (int i = 0; i < 255; ++i) items.push_back(block_kv(fmt::format("key{:05}", i * 2), 7, "x"));
  auto block = build(items, 1, 1.0f);
  // Interval 1 makes every one of the 255 entries a restart point. At that count the block has no
  // hash buckets although a ratio of 1.0 was asked for, so the reads below rest on binary search
  // alone.
  EXPECT_EQ(block.trailer().hash_bucket_count, 0u);
  for (int i = 0; i < 510; ++i) {
    auto got = block.point_read(B(fmt::format("key{:05}", i)), 8);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value(), i % 2 == 0) << i;
  }
}

// Reference model: every operation against a random block agrees with a sorted vector.
TEST(DataBlock, AgreesWithAReferenceModel) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + static_cast<int>(rng() % 60);
    std::vector<InternalValue> items;
    for (int i = 0; i < n; ++i) {
      // The key space is small on purpose: at most 120 different keys, some of them prefixes of
      // others, with 20 seqnos, so that blocks often hold several versions of a key and needles
      // often hit.
      std::string key = "p" + std::string(rng() % 3, 'q') + std::to_string(rng() % 40);
      const ValueType t = rng() % 5 == 0 ? ValueType::Tombstone : ValueType::Value;
      items.push_back(block_kv(key, rng() % 20, std::string(rng() % 30, 'v'), t));
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    // unique() removes only neighbours, so it has to follow the sort. Two entries with equal
    // internal keys would leave the expected order undefined.
    items.erase(std::unique(items.begin(), items.end(),
                            [](const auto& a, const auto& b) { return a.key == b.key; }),
                items.end());
    const std::uint8_t r = static_cast<std::uint8_t>(1 + rng() % 5);
    const float h = (rng() % 2) ? 0.75f : 0.0f;
    auto block = build(items, r, h);

    // A random mix of next and next_back yields every item once, in order from each end.
    auto it = block.iter();
    // Items not yet handed out are the half-open range [lo, hi). Taking from the front raises lo,
    // taking from the back lowers hi, and when they meet both ends must report that nothing is
    // left.
    std::size_t lo = 0, hi = items.size();
    while (lo < hi) {
      if (rng() % 2) {
        auto x = it.next();
        ASSERT_TRUE(x && *x);
        ASSERT_EQ(show_item(**x), show_item(items[lo++]));
      } else {
        auto x = it.next_back();
        ASSERT_TRUE(x && *x);
        ASSERT_EQ(show_item(**x), show_item(items[--hi]));
      }
    }
    EXPECT_FALSE(it.next().has_value());
    EXPECT_FALSE(it.next_back().has_value());

    for (int q = 0; q < 20; ++q) {
      const std::string needle = "p" + std::string(rng() % 3, 'q') + std::to_string(rng() % 40);
      // Stored seqnos are 0 to 19, so a snapshot of 0 sees nothing and 20 or 21 sees every
      // version.
      const SeqNo snap = rng() % 22;
      auto by_key = [&](const InternalValue& v) {
        return Slice::compare(v.key.user_key, Slice(needle));
      };
      // Point read.
      std::optional<std::string> want;
      // Versions of a key lie newest first, so the first one below the snapshot is the answer.
      // Tombstones count as found: a point read hands them out and leaves their meaning to the
      // caller.
      for (const auto& v : items) {
        if (by_key(v) == 0 && v.key.seqno < snap) {
          want = show_item(v);
          break;
        }
      }
      auto got = block.point_read(B(needle), snap);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->has_value(), want.has_value()) << needle << " " << snap;
      if (want) {
        EXPECT_EQ(show_item(**got), *want);
      }

      // Lower seeks: the rest of the forward iteration.
      for (bool exclusive : {false, true}) {
        auto s = block.iter();
        auto found = exclusive ? s.seek_exclusive(B(needle)) : s.seek(B(needle));
        ASSERT_TRUE(found.has_value());
        std::size_t first = 0;
        // The model of a forward seek: `first` ends at the first entry the iterator may still
        // return, past the needle's own versions when exclusive and at the newest of them
        // otherwise.
        while (first < items.size() &&
               (exclusive ? by_key(items[first]) <= 0 : by_key(items[first]) < 0)) {
          ++first;
        }
        // Entries may remain while a plain seek returns false, because it reports equality with
        // the needle. The loop below therefore checks them whatever the result was.
        const bool want_found =
            exclusive ? first < items.size() : first < items.size() && by_key(items[first]) == 0;
        EXPECT_EQ(*found, want_found);
        for (std::size_t i = first; i < items.size(); ++i) {
          auto x = s.next();
          ASSERT_TRUE(x && *x);
          ASSERT_EQ(show_item(**x), show_item(items[i]));
        }
        EXPECT_FALSE(s.next().has_value());
      }
      // Upper seeks: the rest of the backward iteration.
      for (bool exclusive : {false, true}) {
        auto s = block.iter();
        auto found = exclusive ? s.seek_upper_exclusive(B(needle)) : s.seek_upper(B(needle));
        ASSERT_TRUE(found.has_value());
        // Here `end` is one past the last entry that remains, so 0 means that the seek ran off the
        // front and nothing is left.
        std::size_t end = items.size();
        while (end > 0 && (exclusive ? by_key(items[end - 1]) >= 0 : by_key(items[end - 1]) > 0)) {
          --end;
        }
        const bool want_found = exclusive ? end > 0 : end > 0 && by_key(items[end - 1]) == 0;
        EXPECT_EQ(*found, want_found);
        // The test and decrement in one step keep the unsigned index from wrapping: with `end` at
        // 0 the body never runs.
        for (std::size_t i = end; i-- > 0;) {
          auto x = s.next_back();
          ASSERT_TRUE(x && *x);
          ASSERT_EQ(show_item(**x), show_item(items[i]));
        }
        EXPECT_FALSE(s.next_back().has_value());
      }
    }
  }
}

TEST(DataBlock, LongKeysShareTheBlockBuffer) {
  const std::string long_key(40, 'L');
  auto block = build({block_kv(long_key, 1, std::string(50, 'V'))}, 16, 0.0f);
  auto v = block.iter().next();
  ASSERT_TRUE(v && *v);
  // The first item of a restart interval stores its whole key in one piece, so key and value can
  // both be slices of the payload. A truncated key lies in two places and could not be.
  EXPECT_TRUE((*v)->key.user_key.shares_buffer_with(block.payload()));
  EXPECT_TRUE((*v)->value.shares_buffer_with(block.payload()));
}

TEST(DataBlockDeathTest, EncoderPreconditions) {
  std::vector<std::uint8_t> out;
  // EXPECT_DEATH runs the statement in a child process, so `out` here stays as it was for the next
  // check.
  EXPECT_DEATH(DataBlock::encode_into(out, {}, 16, 0.0f), "chunk should not be empty");
  std::vector<InternalValue> one = {block_kv("a", 1)};
  EXPECT_DEATH(DataBlock::encode_into(out, one, 16, -1.0f), "hash_ratio may not be negative");
}

// Damaged payloads whose block checksum would pass: errors, never a stop.
TEST(DataBlock, DamagedItemsAreErrors) {
  std::vector<std::uint8_t> good;
  DataBlock::encode_into(good, std::vector{block_kv("abc", 1, "x"), block_kv("abd", 1, "y")}, 16,
                         0.0f);
  {
    auto bad = good;
    bad[0] = 3;  // not a value type
    // Opening looks at the trailer only, so the damaged item goes unnoticed until something parses
    // it. The optional then holds a value, and that value is an error, which is different from the
    // empty optional at the end of the items.
    auto block = DataBlock::open(Slice(bad));
    ASSERT_TRUE(block.has_value());
    auto x = block->iter().next();
    ASSERT_TRUE(x.has_value());
    ASSERT_FALSE(x->has_value());
    EXPECT_EQ(x->error().kind(), Error::Kind::InvalidTag);
    EXPECT_EQ(x->error().name(), "ValueType");
    auto pr = block->point_read(B("abc"), 5);
    ASSERT_FALSE(pr.has_value());
  }
  {
    auto bad = good;
    // The two items take 15 bytes, while a 60-byte key starting at offset 3 would end at 63. The
    // error shows from the back as well, since the last item is cut against this restart key and
    // cannot be decoded without it.
    bad[2] = 60;  // key length runs past the items
    auto block = DataBlock::open(Slice(bad));
    ASSERT_TRUE(block.has_value());
    auto x = block->iter().next_back();
    ASSERT_TRUE(x.has_value());
    ASSERT_FALSE(x->has_value());
    EXPECT_EQ(x->error().kind(), Error::Kind::Unrecoverable);
  }
  {
    auto bad = good;
    // The trailer is found by counting from the end of the payload, so this offset holds however
    // long the items are. The 20 bytes kept further down are too few to reach back even to this
    // field.
    bad[bad.size() - 31] = 0;  // restart interval 0
    EXPECT_FALSE(DataBlock::open(Slice(bad)).has_value());
    auto shrunk = std::vector<std::uint8_t>(good.begin(), good.begin() + 20);
    EXPECT_FALSE(DataBlock::open(Slice(shrunk)).has_value());
  }
}

// Views decoded a stretch at a time give exactly the items one at a time do, for keys whose
// parts take the short copies and those that do not, keys longer than the key buffer (which
// grows, or ends a stretch early), tombstones, seqnos of every varint length, after seeks
// and across restart intervals.
TEST(DataBlock, NextViewsAgreeWithItems) {
  struct Shape {
    const char* name;
    std::function<std::string(int)> key;
  };
  // Each shape must give ascending keys for ascending i, since entries are encoded in the order
  // they are made. The zero-padded numbers see to that: their byte order is their numeric order.
  const Shape shapes[] = {
      {"16 digits", [](int i) { return fmt::format("{:016}", 1000 + i); }},
      {"prefix over 16", [](int i) { return std::string(40, 'p') + fmt::format("{:05}", i); }},
      {"rest over 16",
       [](int i) { return fmt::format("{:03}", i) + std::string(20 + i % 9, 'r'); }},
      {"keys of kilobytes",
       [](int i) { return fmt::format("{:04}", i) + std::string(900 + 300 * (i % 5), 'k'); }},
  };
  std::mt19937_64 rng(77);
  for (const Shape& shape : shapes) {
    std::vector<InternalValue> items;
    for (int i = 0; i < 150; ++i) {
      // Seqnos of one to nine varint bytes; some keys in two versions.
      const SeqNo s = (rng() >> (rng() % 64)) & ((SeqNo{1} << 62) - 1);
      const ValueType t = i % 11 == 3   ? ValueType::Tombstone
                          : i % 13 == 5 ? ValueType::WeakTombstone
                                        : ValueType::Value;
      // Lengths run from 0 to 150. From i = 127 on they exceed 127, so the value length itself
      // takes two varint bytes.
      const std::string v(i % 7 == 0 ? 0 : 1 + i % 200, static_cast<char>('a' + i % 26));
      items.push_back(block_kv(shape.key(i), s + 1, v, t));
      // The entry before this one has seqno s + 1, so the older version goes second, as
      // internal-key order wants.
      if (i % 17 == 0) items.push_back(block_kv(shape.key(i), s, "older"));
    }
    for (std::uint8_t r : {1, 4, 16}) {
      const DataBlock block = build(items, r, 0.0f);
      for (std::size_t stretch : {1, 3, 16}) {
        for (std::size_t from : {std::size_t{0}, std::size_t{37}, items.size() - 2}) {
          SCOPED_TRACE(fmt::format("{}, restart interval {}, stretch {}, from {}", shape.name, r,
                                   stretch, from));
          auto views = block.iter();
          auto want = block.iter();
          // From 0 there is no seek, which leaves the plain start of a fresh iterator covered as
          // well.
          if (from > 0) {
            ASSERT_TRUE(views.seek(items[from].key.user_key.span()).has_value());
            ASSERT_TRUE(want.seek(items[from].key.user_key.span()).has_value());
          }
          std::vector<std::uint8_t> keys;
          std::vector<EntryView> out(stretch);
          std::optional<Error> error;
          std::size_t seen = 0;
          for (;;) {
            // The views may point into `keys`, which the next call writes over, so each stretch is
            // compared in full before the loop comes round again.
            const std::size_t n = views.next_views(out, keys, error);
            ASSERT_FALSE(error.has_value()) << error->display();
            for (std::size_t j = 0; j < n; ++j, ++seen) {
              auto x = want.next();
              ASSERT_TRUE(x && *x);
              const InternalValue& w = **x;
              ASSERT_EQ(Slice(out[j].key), w.key.user_key) << seen;
              ASSERT_EQ(Slice(out[j].value), w.value) << seen;
              ASSERT_EQ(out[j].seqno, w.key.seqno) << seen;
              ASSERT_EQ(out[j].value_type, w.key.value_type) << seen;
            }
            // Only a count of zero ends the scan. Fewer views than `out` has room for may just
            // mean that the key buffer was full.
            if (n == 0) break;
          }
          EXPECT_FALSE(want.next().has_value());
          // A lower bound, because the seek goes by user key and lands on its newest version. Item
          // 37 is the older version of the key for i = 34, so the scan starts at item 36 and
          // yields 123 of the 159 items, where the bound asks for 121.
          EXPECT_GE(seen, items.size() - from - (from > 0 ? 1 : 0));
        }
      }
    }
  }
}

// An item damaged in the middle of a stretch: the views before it come out first, then its
// error, as items one at a time would give them.
TEST(DataBlock, NextViewsHandOutWhatPrecedesADamagedItem) {
  std::vector<InternalValue> items;
  // Values longer than a slice holds inline: item values are views of the payload.
  const std::string value(30, 'v');
  for (int i = 0; i < 40; ++i) items.push_back(block_kv(fmt::format("{:016}", i), 5, value));
  std::vector<std::uint8_t> bytes;
  DataBlock::encode_into(bytes, items, 16, 0.0f);
  // The 21st item starts, with its value type, where the 20th ends.
  {
    // An undamaged block from the same items serves to find the offset: a value is the last part
    // of its item, so the end of the 20th value is the start of the 21st item.
    const DataBlock good = build(items, 16, 0.0f);
    auto it = good.iter();
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(it.next().has_value());
    auto x = it.next();
    ASSERT_TRUE(x && *x);
    const auto end = (*x)->value.data() + (*x)->value.size() - good.payload().data();
    // Checks that the offset really falls on a value type before it is overwritten, as a change to
    // the layout would otherwise damage some other byte.
    ASSERT_EQ(bytes[static_cast<std::size_t>(end)], 0);  // ValueType::Value
    bytes[static_cast<std::size_t>(end)] = 3;            // no value type
  }
  auto block = DataBlock::open(Slice(bytes));
  ASSERT_TRUE(block.has_value());
  auto it = block->iter();
  std::vector<std::uint8_t> keys;
  std::vector<EntryView> out(16);
  std::optional<Error> error;
  // The first stretch takes items 0 to 15 and stops short of the damage, so it must not report it
  // yet. The second takes 16 to 19, then meets the bad item, and returns the count 4 together with
  // the error.
  ASSERT_EQ(it.next_views(out, keys, error), 16u);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(Slice(out[15].key), Slice(fmt::format("{:016}", 15)));
  ASSERT_EQ(it.next_views(out, keys, error), 4u);
  EXPECT_EQ(Slice(out[3].key), Slice(fmt::format("{:016}", 19)));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), Error::Kind::InvalidTag) << error->display();
}

KeyedBlockHandle kh(std::string_view k, SeqNo s, std::uint64_t off) {
  return KeyedBlockHandle{Slice(k), s, BlockHandle{off, 100}};
}

TEST(IndexBlock, GoldenItemAndIteration) {
  std::vector<std::uint8_t> out;
  IndexBlock::encode_into(out, std::vector{kh("ab", 7, 300)});
  // The offset 300 is the varint 0xAC 0x02: the low 7 bits give 44 and the second byte adds 2 *
  // 128. After it come the size 100, the seqno 7, the key length 2 and the key.
  const std::vector<std::uint8_t> item = {0, 0xAC, 0x02, 100, 7, 2, 'a', 'b', 0xFF};
  EXPECT_TRUE(std::equal(item.begin(), item.end(), out.begin()));

  std::vector<KeyedBlockHandle> handles;
  for (int i = 0; i < 10; ++i) handles.push_back(kh(fmt::format("k{}", i), 1, i * 100));
  out.clear();
  IndexBlock::encode_into(out, handles);
  auto block = IndexBlock::open(Slice(out));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->handle_count(), 10u);
  auto it = block->iter();
  // Five rounds from both ends use up the ten handles exactly, so the two sides meet in the middle
  // without handing one out twice.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(**it.next(), handles[i]);
    EXPECT_EQ(**it.next_back(), handles[9 - i]);
  }
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_back().has_value());
}

TEST(IndexBlock, SeekFindsTheFirstBlockThatCanHoldTheVersion) {
  auto make = [](std::vector<KeyedBlockHandle> hs) {
    std::vector<std::uint8_t> out;
    IndexBlock::encode_into(out, hs);
    return std::move(*IndexBlock::open(Slice(out)));
  };
  // Each handle carries the last internal key of its block. Seqnos descend within a user key, so a
  // version of "k" below 10 sorts after ("k", 12) and can only be in the second block.
  auto b1 = make({kh("k", 12, 0), kh("m", 5, 100)});
  auto it1 = b1.iter();
  EXPECT_TRUE(*it1.seek(B("k"), 10));
  EXPECT_EQ((*it1.next())->handle.offset, 100u);

  // Now the first block ends at ("k", 9), which is itself below 10, so the search has to stop
  // there.
  auto b2 = make({kh("k", 9, 0), kh("m", 5, 100)});
  auto it2 = b2.iter();
  EXPECT_TRUE(*it2.seek(B("k"), 10));
  EXPECT_EQ((*it2.next())->handle.offset, 0u);

  auto it3 = b2.iter();
  EXPECT_FALSE(*it3.seek(B("n"), 10));  // past every block
  EXPECT_FALSE(it3.next().has_value());
  EXPECT_FALSE(it3.next_back().has_value());
  auto it4 = b2.iter();
  EXPECT_FALSE(*it4.seek(B("m"), 5));  // ("m", 4) and older are not in the table
  auto it5 = b2.iter();
  EXPECT_TRUE(*it5.seek(B("a"), 1));
  EXPECT_EQ((*it5.next())->handle.offset, 0u);

  // The in-place search of point reads lands where seek() does.
  struct Case {
    const char* key;
    SeqNo seqno;
    std::uint32_t pos;  // 2: past every block
  };
  // ("m", 6) finds block 1 because version 5 is below 6, while ("m", 5) is past every block
  // because the bound is exclusive. "l" lies between the end keys and so belongs to the block that
  // ends with "m".
  for (const Case& c : {Case{"k", 10, 0}, Case{"n", 10, 2}, Case{"m", 5, 2}, Case{"a", 1, 0},
                        Case{"m", 6, 1}, Case{"l", 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.key << "@" << c.seqno);
    auto pos = b2.lower_bound(B(c.key), c.seqno);
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(*pos, c.pos);
    // Position 2 is one past the last handle, so there is nothing to look up for it.
    if (c.pos < 2) {
      EXPECT_EQ(b2.handle_at(c.pos)->handle.offset, c.pos * 100u);
    }
  }
  EXPECT_EQ(*b1.lower_bound(B("k"), 10), 1u);

  auto up = b2.iter();
  EXPECT_TRUE(*up.seek_upper(B("l")));
  EXPECT_EQ((*up.next_back())->handle.offset, 100u);
  EXPECT_EQ((*up.next_back())->handle.offset, 0u);
  EXPECT_FALSE(up.next_back().has_value());
  // An end key equal to the needle is not enough for an upper bound: versions of "k" older than 9
  // may open the next block, so that block has to be included.
  auto up2 = b2.iter();
  EXPECT_TRUE(*up2.seek_upper(B("k")));
  EXPECT_EQ((*up2.next_back())->handle.offset, 100u);  // first end key above "k"
  auto up3 = b2.iter();
  // With no end key above the needle the last handle is still taken, and the result is true,
  // unlike a forward seek past the end.
  EXPECT_TRUE(*up3.seek_upper(B("z")));
  EXPECT_EQ((*up3.next_back())->handle.offset, 100u);  // the last handle
}

// The directory only narrows searches: with it, point reads, seeks and upper seeks land where
// the plain search does, over end keys sharing long prefixes, keys that are prefixes of
// others, zero bytes, repeated keys with several versions, and probes outside the prefix;
// from one handle to several hundred (searches that start in the directory's top array), and
// with long runs of end keys alike in the eight bytes it keeps ("stem" words).
TEST(IndexBlock, DirectoryNarrowsSearchesWithoutChangingThem) {
  const std::uint32_t seed = 20261215;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // The length is passed because a zero byte would otherwise end the literal. Together, 0x00 and
  // 0xff show whether bytes are compared as unsigned.
  const std::vector<std::string> alphabets = {"ab", std::string("a\0\xff", 3), "0123456789",
                                              "stem"};
  for (const std::string& prefix : {std::string(), std::string("0000000000"), std::string("p")}) {
    for (const std::string& alpha : alphabets) {
      for (const int count : {1, 8, 9, 60, 400}) {
        SCOPED_TRACE(testing::Message() << "alphabet " << Slice(alpha).debug() << ", " << count);
        auto word = [&] {
          std::string w = prefix;
          // "stem" only selects this branch and is not used as an alphabet. The shared stem is
          // longer than the eight bytes the directory keeps, so within a run the full keys have to
          // decide.
          if (alpha == "stem") {
            // Ten bytes shared by runs of words, then what tells them apart.
            w += (rng() % 2 == 0 ? "aaaaaaaaaa" : "bbbbbbbbbb");
            for (int i = 0; i < 3; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
            return w;
          }
          const std::size_t len = rng() % 12;
          for (std::size_t i = 0; i < len; ++i) w.push_back(alpha[rng() % alpha.size()]);
          // An empty word can come up only with the empty prefix and is replaced. With the other
          // prefixes a word may be the bare prefix.
          return w.empty() ? std::string("x") : w;
        };
        std::vector<std::pair<std::string, SeqNo>> ends;
        for (int i = 0; i < count; ++i) ends.emplace_back(word(), rng() % 4);
        // Internal-key order: user key ascending, seqno descending.
        std::sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) {
          return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        // Short alphabets repeat words, so fewer than `count` ends may be left. The handles are
        // made from what remains, not from `count`.
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
        std::vector<KeyedBlockHandle> hs;
        // Offsets past what the directory packs in one case: it then names no blocks.
        const bool packed = count != 60;
        // Offsets grow with the index, so two equal handles are the same position in the block.
        for (std::size_t i = 0; i < ends.size(); ++i)
          hs.push_back(kh(ends[i].first, ends[i].second, i + (packed ? 0 : 1ull << 50)));
        std::vector<std::uint8_t> out;
        IndexBlock::encode_into(out, hs);
        const IndexBlock plain = *IndexBlock::open(Slice(out));
        // The directory is on the returned block, while `plain` stays without one and is the
        // reference for every search below.
        const IndexBlock fast = plain.with_directory();
        ASSERT_NE(fast.directory(), nullptr);
        // The prefix followed by a zero byte is the smallest string above the prefix itself, the
        // closest a probe can come without being equal.
        std::vector<std::string> probes = {"", prefix, prefix + std::string(1, '\0'), "zzz", "0"};
        for (const auto& [k, s] : ends) probes.push_back(k);
        for (int i = 0; i < 40; ++i) probes.push_back(word());
        for (const std::string& p : probes) {
          // Stored seqnos are 0 to 3: nothing is strictly below 0, 1 and 2 split the versions of a
          // key, and 5 is above them all.
          for (SeqNo s : {SeqNo{0}, SeqNo{1}, SeqNo{2}, SeqNo{5}}) {
            SCOPED_TRACE(testing::Message() << "probe " << Slice(p).debug() << "@" << s);
            EXPECT_EQ(*fast.lower_bound(B(p), s), *plain.lower_bound(B(p), s));
            auto a = plain.iter();
            auto b = fast.iter();
            ASSERT_EQ(*b.seek(B(p), s), *a.seek(B(p), s));
            auto na = a.next();
            auto nb = b.next();
            ASSERT_EQ(na.has_value(), nb.has_value());
            if (na) {
              EXPECT_EQ(**nb, **na);
            }
            // The block a seek lands on, named without reading its item; passed over, the
            // rest follows from either end.
            auto c = fast.iter();
            if (*c.seek(B(p), s)) {
              ASSERT_TRUE(na.has_value());
              if (packed) {
                ASSERT_TRUE(c.front_handle().has_value());
                EXPECT_EQ(*c.front_handle(), (*na)->handle);
                // Skipping puts `c` where `a` already is after its next(), so what is left in both
                // must agree.
                c.skip_front();
              } else {
                EXPECT_FALSE(c.front_handle().has_value());
                EXPECT_EQ(**c.next(), **na);
              }
              std::vector<KeyedBlockHandle> rest;
              while (auto x = a.next()) rest.push_back(**x);
              // The parity of the count picks the end to read from, so that over many probes a
              // skipped front is followed by steps from either side. From the back, the iterator
              // must stop before the skipped handle.
              if (rest.size() % 2 == 0) {
                std::reverse(rest.begin(), rest.end());
                for (const auto& want : rest) EXPECT_EQ(**c.next_back(), want);
              } else {
                for (const auto& want : rest) EXPECT_EQ(**c.next(), want);
              }
              EXPECT_FALSE(c.next().has_value());
              EXPECT_FALSE(c.next_back().has_value());
            } else {
              EXPECT_FALSE(c.front_handle().has_value());
            }
          }
          auto a = plain.iter();
          auto b = fast.iter();
          ASSERT_EQ(*b.seek_upper(B(p)), *a.seek_upper(B(p)));
          // Both can be read without a check: there is at least one handle, and an upper seek past
          // every end key settles on the last one.
          EXPECT_EQ(**b.next_back(), **a.next_back());
        }
      }
    }
  }
}

TEST(IndexBlock, RefusesRestartIntervalAboveOne) {
  std::vector<std::uint8_t> out;
  IndexBlock::encode_into(out, std::vector{kh("a", 1, 0), kh("b", 1, 1)});
  // Index blocks have the same trailer as data blocks, with the restart interval 31 bytes from the
  // end. Open has to refuse the value 2 itself, before any item is read.
  out[out.size() - 31] = 2;
  auto r = IndexBlock::open(Slice(out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Unrecoverable);
}

}  // namespace
}  // namespace ledra
