// Edge index, scalar index, cache warmer, quantization governor, shredded rows and the node
// metadata record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "core/node_codec.h"
#include "index/quantization_governor.h"
#include "storage/cache_warmer.h"
#include "storage/edge_index.h"
#include "storage/in_memory_backend.h"
#include "storage/node_metadata.h"
#include "storage/scalar_index.h"
#include "storage/shred.h"

namespace zuruver::storage {
namespace {

TEST(EdgeIndexTest, PairsAndNodeRemoval) {
  EdgeIndex ix;
  ix.insert(1, 2);
  ix.insert(1, 2);  // a second label between the same nodes: still one pair
  ix.insert(3, 2);
  ix.insert(2, 4);
  EXPECT_EQ(ix.size(), 3u);
  ix.remove_edge(1, 2);
  EXPECT_FALSE(ix.contains(1, 2));
  ix.insert(1, 2);
  ix.remove_node(2);  // as target of (1,2) and (3,2), as source of (2,4)
  EXPECT_EQ(ix.size(), 0u);
}

TEST(ScalarIndexTest, InsertRemoveAndNodeRemoval) {
  ScalarIndex ix;
  Value one = Value::make_int(1), two = Value::make_int(2);
  ix.insert("f", one, 7);
  ix.insert("f", one, 7);
  ix.insert("f", one, 8);
  EXPECT_EQ(ix.ids("f", one), (std::vector<NodeId>{7, 7, 8}));
  ix.remove("f", one, 7);  // every occurrence
  EXPECT_EQ(ix.ids("f", one), (std::vector<NodeId>{8}));
  ix.remove("f", one, 8);
  ASSERT_TRUE(ix.ids("f", one).has_value());  // the emptied entry stays until a node removal
  EXPECT_TRUE(ix.ids("f", one)->empty());
  // A list value and a number under one field are two entries.
  ix.insert("f", Value::make_list_int({1, 2}), 9);
  ix.insert("f", two, 9);
  EXPECT_EQ(ix.value_count("f"), 3u);
  ix.remove_node(12345);  // any node removal drops emptied entries
  EXPECT_FALSE(ix.ids("f", one).has_value());
  ix.remove_node(9);
  EXPECT_EQ(ix.value_count("f"), 0u);
  // NaN values are one key.
  ix.insert("x", Value::make_float(NAN), 1);
  ix.insert("x", Value::make_float(NAN), 2);
  EXPECT_EQ(ix.value_count("x"), 1u);
}

TEST(CacheWarmerTest, CountsAreDirectedAndNeedThreeHits) {
  CacheWarmer w;
  for (int i = 0; i < 3; ++i) w.record_co_access({1, 2});
  EXPECT_EQ(w.candidates(1), std::vector<NodeId>{2});
  EXPECT_TRUE(w.candidates(2).empty());
  w.record_co_access({5});
  EXPECT_EQ(w.calls(), 3u);
  w.record_co_access({4, 4});
  EXPECT_EQ(w.count(4, 4), 1u);
}

TEST(CacheWarmerTest, DecayEveryThousandRecordings) {
  CacheWarmer w;
  for (int i = 0; i < 3; ++i) w.record_co_access({1, 2});
  w.record_co_access({3, 4});
  for (int i = 4; i < 1000; ++i) w.record_co_access({10, 11});
  EXPECT_EQ(w.calls(), 1000u);
  w.record_co_access({20, 21});  // the 1001st halves first
  EXPECT_EQ(w.count(1, 2), 1u);
  EXPECT_TRUE(w.candidates(1).empty());
  EXPECT_EQ(w.count(3, 4), 0u);  // 1 halves to 0 and goes
  EXPECT_EQ(w.count(20, 21), 1u);
}

TEST(CacheWarmerTest, FullStopsNewPairsButKnownOnesCount) {
  CacheWarmer w(/*max_entries=*/2);
  w.record_co_access({1, 2, 3});  // 3 entries: reaches the cap
  EXPECT_TRUE(w.full());
  w.record_co_access({8, 9});
  EXPECT_EQ(w.count(8, 9), 0u);
  w.record_co_access({1, 2});
  EXPECT_EQ(w.count(1, 2), 2u);
}

TEST(CacheWarmerTest, LongListsCountOnlyANeighbourWindow) {
  CacheWarmer w;
  const std::size_t win = CacheWarmer::kPairWindow;
  std::vector<NodeId> small, big;
  for (std::size_t i = 0; i <= win; ++i) small.push_back(100 + i);
  for (std::size_t i = 0; i < 1000; ++i) big.push_back(10'000 + i);
  w.record_co_access(small);  // short enough: every pair
  EXPECT_EQ(w.count(100, 100 + win), 1u);
  EXPECT_EQ(w.total_entries(), (win + 1) * win / 2);
  w.record_co_access(big);
  EXPECT_EQ(w.count(10'000, 10'000 + win), 1u);
  EXPECT_EQ(w.count(10'000, 10'000 + win + 1), 0u);
  EXPECT_EQ(w.count(10'998, 10'999), 1u);
  // Linear in the list length, not quadratic.
  EXPECT_LT(w.total_entries(), (win + 1) * win / 2 + 1000 * win);
}

// A table untouched across several halvings applies them all at its next use, reads included.
TEST(CacheWarmerTest, MissedHalvingsApplyAtOnce) {
  CacheWarmer w;
  for (int i = 0; i < 12; ++i) w.record_co_access({1, 2});
  for (int i = 12; i < 2001; ++i) w.record_co_access({NodeId(1000 + i), NodeId(5000 + i)});
  // 2001 recordings: halvings before the 1001st and the 2001st.
  EXPECT_EQ(w.count(1, 2), 3u);
  EXPECT_EQ(w.candidates(1), std::vector<NodeId>{2});
  w.record_co_access({1, 2});
  EXPECT_EQ(w.count(1, 2), 4u);
  for (int i = 0; i < 1000; ++i) w.record_co_access({7, 8});
  EXPECT_EQ(w.count(1, 2), 2u);
  EXPECT_TRUE(w.candidates(1).empty());  // below three
}

// Many followers under one id, with uneven counts, through growth and a halving that drops
// some of them: every count matches a plain model, before and after the survivors move.
TEST(CacheWarmerTest, ManyFollowersMatchAModelAcrossAHalving) {
  CacheWarmer w;
  std::map<NodeId, u32> model;
  std::mt19937_64 rng(5);
  const NodeId high = NodeId(1) << 100;  // ids differing only in their upper half too
  u64 calls = 0;
  for (int i = 0; i < 600; ++i) {
    const NodeId b = (i % 3 == 0 ? high : 0) + 1000 + rng() % 300;
    w.record_co_access({7, b});
    ++model[b];
    ++calls;
  }
  auto check = [&](const char* when) {
    std::size_t live = 0;
    for (const auto& [b, c] : model) {
      EXPECT_EQ(w.count(7, b), c) << when << " id " << node_id_to_string(b);
      live += c != 0;
    }
    EXPECT_EQ(w.count(7, 999), 0u) << when;
    std::vector<NodeId> want;
    for (const auto& [b, c] : model)
      if (c >= 3) want.push_back(b);
    std::vector<NodeId> got = w.candidates(7);
    EXPECT_EQ(got.size(), std::min<std::size_t>(want.size(), 8)) << when;
    for (NodeId g : got) EXPECT_GE(model[g], 3u) << when;
    return live;
  };
  check("before");
  for (; calls < 1000; ++calls) w.record_co_access({1, 2});
  w.record_co_access({3, 4});  // the 1001st halves first
  for (auto& [b, c] : model) c /= 2;
  const std::size_t live = check("after");
  EXPECT_GT(live, 0u);
  EXPECT_LT(live, model.size());  // some followers went, some stayed
  // The moved survivors still take new counts, and new followers still enter.
  for (auto& [b, c] : model) {
    w.record_co_access({7, b});
    ++c;
  }
  check("after more");
}

// Recordings and reads from many threads at once: no count is lost and both side tables
// stay exact (run under the sanitizer build for races).
TEST(SideTablesTest, ConcurrentRecordingsAreExact) {
  CacheWarmer w;
  index::QuantizationGovernor gov;
  constexpr int kThreads = 8, kEach = 100;  // 800 recordings: no halving yet
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        w.record_co_access({1, 2, NodeId(100 + t)});
        (void)w.candidates(1);
        gov.record_access(1);
        gov.record_access(NodeId(100 + t));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(w.calls(), u64(kThreads * kEach));
  EXPECT_EQ(w.count(1, 2), u32(kThreads * kEach));
  EXPECT_EQ(w.total_entries(), 1u + 2u * kThreads);  // 1->2, and 1->t, 2->t per thread
  EXPECT_EQ(gov.access(1)->count, u64(kThreads * kEach));
  EXPECT_EQ(gov.size(), 1u + kThreads);
  u64 sum = 0;
  gov.for_each([&](NodeId, const index::QuantizationGovernor::Access& a) { sum += a.count; });
  EXPECT_EQ(sum, u64(2 * kThreads * kEach));
}

TEST(ShredTest, RowBytesKeyAndDecode) {
  FieldMap f;
  f["b"] = Value::make_int(1);
  f["a"] = Value::make_string("x");
  f["c"] = Value::make_list_int({1, 2});
  std::string row = encode_shredded_row(f);
  const std::string want(
      "\x01\x00\x00\x00"
      "a"
      "\x03"
      "\x01\x00\x00\x00"
      "x"
      "\x01\x00\x00\x00"
      "b"
      "\x00"
      "\x01\x00\x00\x00\x00\x00\x00\x00",
      25);
  EXPECT_EQ(row, want);
  EXPECT_EQ(shred_key(255), "shred::255");
  EXPECT_EQ(shred_key(0), "shred::0");

  FieldMap g;
  g["a"] = Value::make_int(1);
  g["b"] = Value::make_bool(true);
  g["c"] = Value::make_string("hello");
  std::string r2 = encode_shredded_row(g);
  ShreddedRow cut = decode_shredded_row(std::string_view(r2).substr(0, r2.size() - 2));
  EXPECT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut["b"], ShreddedField{true});
  // Unknown type byte stops decoding.
  std::string bad = r2;
  bad[4 + 1] = 9;
  EXPECT_TRUE(decode_shredded_row(bad).empty());
}

TEST(ShredTest, PutWritesOnlyScalarRowsAndDeleteRemoves) {
  InMemoryBackend be;
  FieldMap lists;
  lists["l"] = Value::make_list_int({1});
  ASSERT_TRUE(ShreddedRowStore::put(3, lists, be));
  EXPECT_FALSE(be.get(BackendPartition::InternalMetadata, "shred::3")->has_value());
  FieldMap f;
  f["n"] = Value::make_int(5);
  ASSERT_TRUE(ShreddedRowStore::put(3, f, be));
  auto got = be.get(BackendPartition::InternalMetadata, "shred::3");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(std::get<std::int64_t>(decode_shredded_row(**got)["n"].v), 5);
  ASSERT_TRUE(ShreddedRowStore::remove(3, be));
  EXPECT_FALSE(be.get(BackendPartition::InternalMetadata, "shred::3")->has_value());
}

TEST(ShredTest, MatchesShredded) {
  struct Case {
    ShreddedField f;
    FilterOp op;
    Value v;
    bool want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      // Integers and floats compare by value; other differing kinds only differ.
      {{std::int64_t{5}}, FilterOp::Gt, Value::make_float(4.5), true},
      {{1.5}, FilterOp::Gt, Value::make_int(5), false},
      {{5.0}, FilterOp::Lt, Value::make_int(10), true},
      {{5.0}, FilterOp::Eq, Value::make_int(5), true},
      {{std::int64_t{9007199254740993}},
       FilterOp::Eq,
       Value::make_float(9007199254740992.0),
       false},
      {{std::int64_t{5}}, FilterOp::Lt, Value::make_float(nan), false},
      {{std::int64_t{5}}, FilterOp::Neq, Value::make_string("5"), true},
      {{std::string("5")}, FilterOp::Neq, Value::make_int(5), true},
      {{true}, FilterOp::Neq, Value::make_int(1), true},
      {{true}, FilterOp::Eq, Value::make_int(1), false},
      {{std::int64_t{5}}, FilterOp::Gt, Value::make_int(4), true},
      {{std::int64_t{5}}, FilterOp::Lte, Value::make_int(5), true},
      {{std::string("5")}, FilterOp::Eq, Value::make_int(5), false},
      {{std::string("5")}, FilterOp::Eq, Value::make_string("5"), true},
      {{std::string("5")}, FilterOp::Gt, Value::make_string("4"), false},
      {{nan}, FilterOp::Neq, Value::make_float(1.0), true},
      {{nan}, FilterOp::Eq, Value::make_float(nan), false},
      {{true}, FilterOp::Neq, Value::make_bool(false), true},
      {{true}, FilterOp::Gte, Value::make_bool(true), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_shredded(c.f, c.op, c.v), c.want)
        << static_cast<int>(c.f.v.index()) << " " << debug_name(c.op) << " " << c.v.debug_string();
  }
}

TEST(NodeMetadataTest, ByteFormsAndRoundTrip) {
  NodeMetadata m;
  m.txn_stamp = 1;
  EXPECT_EQ(encode_node_metadata(m), std::string("\x00\x00\x01\x00", 4));
  m.txn_stamp = 0;
  EXPECT_EQ(encode_node_metadata(m), std::string(4, '\0'));

  NodeMetadata full;
  full.fields["k"] = Value::make_string("v");
  full.edges.push_back(Edge{42, 3, 0.5f, false, 99});
  full.txn_stamp = 1;
  std::string bytes = encode_node_metadata(full) + "trailing";
  auto back = deserialize_node_payload(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);
}

TEST(NodeMetadataTest, DamagedValues) {
  EXPECT_EQ(deserialize_node_payload("").error().serializer_code(), SerializerError::UnexpectedEnd);
  std::string good = encode_node_metadata(NodeMetadata{{}, {}, 1, {}});
  EXPECT_EQ(deserialize_node_payload(good.substr(0, 2)).error().serializer_code(),
            SerializerError::UnexpectedEnd);
  std::string bad_tag = good;
  bad_tag.back() = 2;
  EXPECT_EQ(deserialize_node_payload(bad_tag).error().serializer_code(),
            SerializerError::InvalidOptionTag);

  // At the cap a valid record decodes; one byte more is refused unread.
  std::string at_cap = good;
  at_cap.resize(kNodeMetadataCap, '\0');
  EXPECT_TRUE(deserialize_node_payload(at_cap));
  at_cap.push_back('\0');
  auto over = deserialize_node_payload(at_cap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "Serialization error: node metadata payload of 134217729 bytes exceeds 134217728 "
            "byte cap");
}

TEST(NodeMetadataTest, KeyIsLittleEndian) {
  NodeId id = make_u128(0x0102030405060708ull, 0x090A0B0C0D0E0F10ull);
  std::string k = node_key(id);
  EXPECT_EQ(static_cast<std::uint8_t>(k[0]), 0x10);
  EXPECT_EQ(static_cast<std::uint8_t>(k[15]), 0x01);
  EXPECT_EQ(node_id_from_key(k), id);
  EXPECT_FALSE(node_id_from_key(k.substr(1)));
}

}  // namespace
}  // namespace zuruver::storage
