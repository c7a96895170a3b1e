/*
 * Checks the stored form of keyspace creation options from both sides: the exact bytes that
 * `to_kvs` produces, and what `from_kvs` makes of those bytes whole, altered or removed. Most
 * tests follow one path: options become key-value pairs, the pairs go into an in-memory map
 * standing in for the meta keyspace, one entry may be damaged, and a lookup over that map feeds
 * the decoder. Expected bytes are written as hex text so that a change of the stored format shows
 * up as a failure here. The last test leaves storage aside and checks which fields reach a tree
 * configuration.
 */
#include "kelpo/create_options.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ledra/cache.h"

namespace kelpo {
namespace {

// Turns spaced hex into bytes: "02 0A 10" gives {2, 10, 16}. Spaces are dropped before the digits
// are paired, so grouping has no effect, and an empty string gives an empty value.
Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits += c;
  }
  // Stops before an unpaired last digit, which is dropped without an error; write two digits per
  // byte.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

using Store = std::map<Bytes, Bytes>;

// A map keeps one pair per key and sorts them itself, so counts and order have to be checked on
// the vector that `to_kvs` returns, not on this store.
Store store_of(const std::vector<std::pair<Bytes, Bytes>>& kvs) {
  return Store(kvs.begin(), kvs.end());
}

// The returned function holds a reference to `store`, which must outlive it. An absent key is a
// successful lookup with no value, so it is the decoder that has to turn it into an error.
CreateOptions::Lookup lookup_in(const Store& store) {
  return [&store](std::span<const std::uint8_t> key) -> Result<std::optional<ledra::Slice>> {
    auto it = store.find(Bytes(key.begin(), key.end()));
    if (it == store.end()) return std::nullopt;
    return ledra::Slice(std::span<const std::uint8_t>(it->second));
  };
}

// Each number differs from the others, so fields mixed up in storage would show. 0.25 and 0.5 are
// exact in binary, which keeps their stored bytes easy to state: 0x3E800000 and 0x3F000000.
ledra::KvSeparationOptions some_kv() {
  ledra::KvSeparationOptions kv;
  kv.file_target_size = 256 * 1024 * 1024;
  kv.separation_threshold = 4096;
  kv.staleness_threshold = 0.25f;
  kv.age_cutoff = 0.5f;
  kv.compression = ledra::CompressionType::Lz4;
  return kv;
}

TEST(MetaKeys, OptionAndNameKeys) {
  const Bytes key = encode_config_key(1, "max_memtable_size");
  // One byte for "c", eight for the id and 17 for the option name make 26; there is no separator
  // or length.
  EXPECT_EQ(key.size(), 26u);
  Bytes want = hex("63 00 00 00 00 00 00 00 01");
  const Bytes name = text("max_memtable_size");
  want.insert(want.end(), name.begin(), name.end());
  EXPECT_EQ(key, want);
  // Eight different id bytes show the order fully. Big-endian makes byte order of the keys agree
  // with numeric order of the ids.
  EXPECT_EQ(encode_name_key(0x0102030405060708), hex("6E 01 02 03 04 05 06 07 08"));
}

// The 21 pairs of a keyspace with default options, byte for byte and in key order.
TEST(CreateOptions, DefaultPairsAreByteExact) {
  // List-like policies start with a count byte, and numbers wider than a byte are little-endian.
  // Block size "01 00 10 00 00" is one entry of 0x1000 = 4096. In the filter policy, 02 is the
  // count; "01 01" opens a bloom entry by false positive rate, with 0.0001f as 17 B7 D1 38, and
  // "01 00" one by bits per key, with 10.0f as 00 00 20 41.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"compaction_strategy", ""},  // text, checked below
      {"data_block_compression_policy", "03 00 00 01"},
      {"data_block_hash_ratio_policy", "01 00 00 00 00"},
      {"data_block_restart_interval_policy", "02 0A 10"},
      {"data_block_size_policy", "01 00 10 00 00"},
      {"expect_point_read_hits", "00"},
      {"filter_block_partitioning_policy", "04 00 00 00 01"},
      {"filter_block_pinning_policy", "02 01 00"},
      {"filter_policy", "02 01 01 17 B7 D1 38 01 00 00 00 20 41"},
      {"index_block_compression_policy", "01 00"},
      {"index_block_partitioning_policy", "04 00 00 00 01"},
      {"index_block_pinning_policy", "03 01 01 00"},
      {"index_block_restart_interval_policy", "01 01"},
      {"level_count", "07"},
      {"leveled_l0_threshold", "04"},
      {"leveled_level_ratio_policy", "01 00 00 20 41"},
      {"leveled_target_size", "00 00 00 04 00 00 00 00"},
      {"manual_journal_persist", "00"},
      {"max_memtable_size", "00 00 00 04 00 00 00 00"},
      {"version", "03"},
  };
  const auto kvs = CreateOptions{}.to_kvs(7, "default");
  // 17 option keys, three strategy keys and the name key. The loop below indexes by the 20
  // expected rows, so a wrong size has to end the test here.
  ASSERT_EQ(kvs.size(), 21u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(kvs[i].first, encode_config_key(7, want[i].first)) << want[i].first;
    // The strategy name is stored as plain text with no length before it, so it is compared as
    // text instead of hex.
    if (i == 0) {
      EXPECT_EQ(kvs[i].second, text("LeveledCompaction"));
    } else {
      EXPECT_EQ(kvs[i].second, hex(want[i].second)) << want[i].first;
    }
  }
  // The name key comes last because "n" (0x6E) sorts after the "c" (0x63) that starts the option
  // keys.
  EXPECT_EQ(kvs.back().first, encode_name_key(7));
  EXPECT_EQ(kvs.back().second, text("default"));
}

TEST(CreateOptions, KeyValueSeparationAddsSixBlobPairs) {
  CreateOptions o;
  o.kv_separation_opts = some_kv();
  const auto kvs = o.to_kvs(2, "blobs");
  // The 21 pairs of a plain keyspace plus six.
  ASSERT_EQ(kvs.size(), 27u);
  const Store s = store_of(kvs);
  EXPECT_EQ(s.at(encode_config_key(2, "blob")), hex("01"));
  EXPECT_EQ(s.at(encode_config_key(2, "blob_age_cutoff")), hex("00 00 00 3F"));
  EXPECT_EQ(s.at(encode_config_key(2, "blob_compression")), hex("01"));
  // 256 MiB is 0x10000000, stored in eight bytes; the separation threshold below takes four.
  EXPECT_EQ(s.at(encode_config_key(2, "blob_file_target_size")), hex("00 00 00 10 00 00 00 00"));
  EXPECT_EQ(s.at(encode_config_key(2, "blob_separation_threshold")), hex("00 10 00 00"));
  EXPECT_EQ(s.at(encode_config_key(2, "blob_staleness_threshold")), hex("00 00 80 3E"));
  // Strictly less proves both the sorting and the absence of duplicate keys. "blob" comes before
  // "blob_age_cutoff" because a prefix sorts before its extensions.
  for (std::size_t i = 1; i < kvs.size(); ++i) EXPECT_LT(kvs[i - 1].first, kvs[i].first);
}

// Four option sets go through `to_kvs` and back, covering both strategies, FIFO with and without a
// time-to-live, and key-value separation on and off. `compaction_filter_factory` is not compared,
// since it is not persisted.
TEST(CreateOptions, FromKvsRoundTrips) {
  CreateOptions custom;
  custom.compaction_strategy = LeveledStrategy{8, 1 << 20, {}};  // an empty ratio list is valid
  custom.data_block_compression_policy = ledra::CompressionPolicy{ledra::CompressionType::Lz4};
  custom.data_block_hash_ratio_policy = ledra::HashRatioPolicy{0.75f, 8.0f};
  custom.data_block_size_policy = ledra::BlockSizePolicy{16384, 65536};
  custom.expect_point_read_hits = true;
  custom.filter_policy = ledra::FilterPolicy{
      ledra::FilterPolicyEntry::none(),
      ledra::FilterPolicyEntry::bloom(ledra::BloomConstructionPolicy::bits_per_key(7.5f))};
  custom.manual_journal_persist = true;
  custom.max_memtable_size = 123456789;
  custom.kv_separation_opts = some_kv();

  CreateOptions fifo_ttl;
  fifo_ttl.compaction_strategy = FifoStrategy{1 << 30, 3600};
  CreateOptions fifo_plain;
  fifo_plain.compaction_strategy = FifoStrategy{1 << 30, std::nullopt};

  const CreateOptions defaults;
  for (const CreateOptions* o :
       std::vector<const CreateOptions*>{&defaults, &custom, &fifo_ttl, &fifo_plain}) {
    const Store s = store_of(o->to_kvs(3, "ks"));
    auto back = CreateOptions::from_kvs(3, lookup_in(s));
    // Ends the test before a failed result is dereferenced; the error text is built only on
    // failure.
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(back->compaction_strategy, o->compaction_strategy);
    EXPECT_EQ(back->data_block_compression_policy, o->data_block_compression_policy);
    EXPECT_EQ(back->data_block_hash_ratio_policy, o->data_block_hash_ratio_policy);
    EXPECT_EQ(back->data_block_restart_interval_policy, o->data_block_restart_interval_policy);
    EXPECT_EQ(back->data_block_size_policy, o->data_block_size_policy);
    EXPECT_EQ(back->expect_point_read_hits, o->expect_point_read_hits);
    EXPECT_EQ(back->filter_block_partitioning_policy, o->filter_block_partitioning_policy);
    EXPECT_EQ(back->filter_block_pinning_policy, o->filter_block_pinning_policy);
    EXPECT_EQ(back->filter_policy, o->filter_policy);
    EXPECT_EQ(back->index_block_compression_policy, o->index_block_compression_policy);
    EXPECT_EQ(back->index_block_partitioning_policy, o->index_block_partitioning_policy);
    EXPECT_EQ(back->index_block_pinning_policy, o->index_block_pinning_policy);
    EXPECT_EQ(back->index_block_restart_interval_policy, o->index_block_restart_interval_policy);
    EXPECT_EQ(back->manual_journal_persist, o->manual_journal_persist);
    EXPECT_EQ(back->max_memtable_size, o->max_memtable_size);
    EXPECT_EQ(back->kv_separation_opts, o->kv_separation_opts);
    // None of the four sets changes the level count, so the default is expected for each.
    EXPECT_EQ(back->level_count, 7);
  }
  // FIFO without a time-to-live stores a zero flag and eight zero bytes.
  const Store s = store_of(fifo_plain.to_kvs(3, "ks"));
  EXPECT_EQ(s.at(encode_config_key(3, "fifo_ttl")), hex("00"));
  // Parentheses matter: `Bytes(8, 0)` is eight zero bytes, while braces would make the two bytes 8
  // and 0.
  EXPECT_EQ(s.at(encode_config_key(3, "fifo_ttl_seconds")), Bytes(8, 0));
}

// Unlike the policies, a flag has no malformed form: an empty, longer or different value reads as
// false and decoding still succeeds.
TEST(CreateOptions, FlagIsTrueOnlyForTheSingleByteOne) {
  for (const auto& [value, want] : std::vector<std::pair<Bytes, bool>>{
           {hex("01"), true}, {hex("02"), false}, {{}, false}, {hex("01 01"), false}}) {
    Store s = store_of(CreateOptions{}.to_kvs(1, "ks"));
    s[encode_config_key(1, "expect_point_read_hits")] = value;
    auto o = CreateOptions::from_kvs(1, lookup_in(s));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->expect_point_read_hits, want);
  }
}

// Damaged stored options give errors, never a stop of the process.
TEST(CreateOptions, DamagedValuesAreErrors) {
  // The Io values are errors of this library's own decoding, the Storage ones come wrapped from
  // the storage library. `StorageEof` is checked only as far as the storage error's kind, Io.
  enum class Want { IoEof, IoInvalidData, StorageEof, StorageInvalidTag };
  struct Case {
    const char* key;
    std::optional<std::string> value;  // hex; none removes the key
    Want want;
  };
  // Each row damages one key. A removed key is InvalidData, while a value ending early is an
  // end-of-file error: "02 00 10 00 00" promises two block sizes and holds one. A count of zero,
  // "00", is InvalidData. The same bytes can fail differently by key: "01 02" is an invalid tag
  // from the storage library for a compression policy, but InvalidData for a filter policy.
  const Case cases[] = {
      {"data_block_size_policy", std::nullopt, Want::IoInvalidData},
      {"max_memtable_size", "00 00 00", Want::IoEof},
      {"max_memtable_size", std::nullopt, Want::IoInvalidData},
      {"data_block_size_policy", "", Want::IoEof},
      {"data_block_size_policy", "02 00 10 00 00", Want::IoEof},
      {"data_block_size_policy", "00", Want::IoInvalidData},
      {"data_block_hash_ratio_policy", "01 00", Want::IoEof},
      {"data_block_restart_interval_policy", "03 01", Want::IoEof},
      {"data_block_compression_policy", "", Want::IoEof},
      {"data_block_compression_policy", "03 00 00", Want::StorageEof},
      {"data_block_compression_policy", "01 02", Want::StorageInvalidTag},
      {"index_block_pinning_policy", "05 01", Want::IoEof},
      {"index_block_pinning_policy", "", Want::IoEof},
      {"filter_policy", "01 02", Want::IoInvalidData},
      {"filter_policy", "01 01 07 00 00 00 00", Want::IoInvalidData},
      {"filter_policy", "01 01 00 00", Want::IoEof},
      {"compaction_strategy", std::nullopt, Want::IoInvalidData},
      {"compaction_strategy", "FF FE", Want::IoInvalidData},
      {"compaction_strategy", "4E 6F 70 65", Want::IoInvalidData},  // "Nope"
      {"leveled_l0_threshold", "", Want::IoEof},
      {"leveled_target_size", std::nullopt, Want::IoInvalidData},
      {"leveled_level_ratio_policy", "02 00 00 20 41", Want::IoEof},
      {"manual_journal_persist", std::nullopt, Want::IoInvalidData},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so that the damage of one row cannot hide or cause the error of the
    // next.
    Store s = store_of(CreateOptions{}.to_kvs(4, "ks"));
    if (c.value) {
      // An empty string leaves the key present with an empty value, which differs from removing
      // it: for `data_block_size_policy` the first is UnexpectedEof, the second InvalidData.
      s[encode_config_key(4, c.key)] = hex(*c.value);
    } else {
      s.erase(encode_config_key(4, c.key));
    }
    auto o = CreateOptions::from_kvs(4, lookup_in(s));
    ASSERT_FALSE(o) << c.key;
    const Error& e = o.error();
    switch (c.want) {
      case Want::IoEof:
        // The kind is asserted before the matching accessor is used; a mismatch ends the whole
        // test, not just this row.
        ASSERT_EQ(e.kind(), Error::Kind::Io) << c.key << " " << e.debug();
        EXPECT_EQ(e.io().kind, IoErrorKind::UnexpectedEof) << c.key;
        break;
      case Want::IoInvalidData:
        ASSERT_EQ(e.kind(), Error::Kind::Io) << c.key << " " << e.debug();
        EXPECT_EQ(e.io().kind, IoErrorKind::InvalidData) << c.key;
        break;
      case Want::StorageEof:
        ASSERT_EQ(e.kind(), Error::Kind::Storage) << c.key << " " << e.debug();
        EXPECT_EQ(e.storage().kind(), ledra::Error::Kind::Io) << c.key;
        break;
      case Want::StorageInvalidTag:
        // Comparing the debug text pins the type name and the offending tag value, 2, as well as
        // the error kind.
        EXPECT_EQ(e.debug(), "Storage(InvalidTag((\"CompressionType\", 2)))") << c.key;
        break;
    }
  }
  // Blob settings.
  CreateOptions blob;
  blob.kv_separation_opts = some_kv();
  // These rows need options with key-value separation, since the blob settings are not stored
  // otherwise. Just the failure is checked, not its kind.
  for (const auto& [key, value] : std::vector<std::pair<const char*, std::optional<std::string>>>{
           {"blob_age_cutoff", std::nullopt},
           {"blob_compression", ""},
           {"blob_compression", "05"},
           {"blob_file_target_size", "01"},
           {"blob_staleness_threshold", std::nullopt}}) {
    Store s = store_of(blob.to_kvs(5, "ks"));
    if (value) {
      s[encode_config_key(5, key)] = hex(*value);
    } else {
      s.erase(encode_config_key(5, key));
    }
    EXPECT_FALSE(CreateOptions::from_kvs(5, lookup_in(s))) << key;
  }
}

// Passes if all rounds return; whether a round decodes or fails is ignored, as random bytes may
// happen to be valid.
TEST(CreateOptions, RandomDamageNeverAborts) {
  CreateOptions blob;
  blob.kv_separation_opts = some_kv();
  const auto kvs = blob.to_kvs(6, "ks");
  // The fixed seed makes each run produce the same damage, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Store s = store_of(kvs);
    auto it = std::next(s.begin(), static_cast<std::ptrdiff_t>(rng() % s.size()));
    // Lengths run from 0 to 11 bytes, covering values both shorter and longer than the eight-byte
    // numbers.
    Bytes v(rng() % 12);
    // About three bytes in four are 0, 1 or 2, which are plausible counts and tags, so the decoder
    // often gets past its first check; the rest are arbitrary.
    for (auto& b : v) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    it->second = v;
    (void)CreateOptions::from_kvs(6, lookup_in(s));
  }
}

TEST(CreateOptions, ApplyToBaseConfigCopiesTableOptionsOnly) {
  // The two counters start at different values so that swapping them would be noticed at the end.
  ledra::SequenceNumberCounter seqno(5);
  ledra::SequenceNumberCounter visible(3);
  ledra::Config base = ledra::Config::with_path("tree", seqno, visible);
  // Base and options get different values here (2 and 9), as they do for the level count (7 and
  // 3); otherwise a wrongly copied field would look the same as a kept one.
  base.index_block_restart_interval_policy = ledra::RestartIntervalPolicy{2};
  const auto cache = base.cache;
  CreateOptions o;
  o.kv_separation_opts = some_kv();
  o.expect_point_read_hits = true;
  o.data_block_size_policy = ledra::BlockSizePolicy{8192};
  o.index_block_restart_interval_policy = ledra::RestartIntervalPolicy{9};
  o.level_count = 3;
  // `base` is passed as a copy and stays intact, so its path can still be compared below.
  const ledra::Config c = apply_to_base_config(base, o);
  EXPECT_EQ(c.data_block_size_policy, o.data_block_size_policy);
  EXPECT_EQ(c.data_block_compression_policy, o.data_block_compression_policy);
  EXPECT_EQ(c.data_block_restart_interval_policy, o.data_block_restart_interval_policy);
  EXPECT_EQ(c.filter_policy, o.filter_policy);
  EXPECT_EQ(c.filter_block_pinning_policy, o.filter_block_pinning_policy);
  EXPECT_EQ(c.kv_separation_opts, o.kv_separation_opts);
  // The tree type follows from the key-value separation options having arrived in the
  // configuration.
  EXPECT_EQ(c.tree_type(), ledra::TreeType::Blob);
  EXPECT_TRUE(c.expect_point_read_hits);
  // Kept from the base.
  EXPECT_EQ(c.index_block_restart_interval_policy, ledra::RestartIntervalPolicy{2});
  EXPECT_EQ(c.level_count, 7);
  EXPECT_EQ(c.path, base.path);
  EXPECT_EQ(c.cache, cache);
  EXPECT_EQ(c.seqno_counter.get(), 5u);
  EXPECT_EQ(c.visible_seqno.get(), 3u);
}

}  // namespace
}  // namespace kelpo
