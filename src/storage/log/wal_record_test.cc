/*
 * Checks the record encoding by itself and then through the log. The first tests encode and decode
 * in memory, pinning exact bytes because existing logs depend on them. The later ones write real
 * files in a temporary folder, close the writer and read them back, once through two shards and
 * once after damaging a record.
 */
#include "storage/log/wal_record.h"

#include <gtest/gtest.h>

#include "core/node_codec.h"
#include "storage/test_util.h"
#include "storage/log/wal_sharded.h"

namespace zuruver::storage {
namespace {

UnifiedNode sample_node(NodeId id) {
  UnifiedNode n(id);
  n.last_accessed = 1234;
  n.vector = VectorRepresentations::full({0.25f, -1.0f});
  n.set_field("title", FieldValue::make_string("hello"));
  n.add_edge(id + 1, 3);
  for (auto& e : n.edges) e.created_ms = 99;  // fixed, so two calls build equal nodes
  return n;
}

TEST(WalRecord, EveryVariantRoundTrips) {
  // The high half is non-zero, so an id cut to 64 bits would fail the comparison.
  const NodeId big = make_u128(0x0123456789ABCDEFull, 42);
  std::vector<WalRecord> all = {
      WalRecord::insert(sample_node(5)),
      WalRecord{WalRecord::InsertWithId{big, sample_node(6)}},
      WalRecord::del(big),
      WalRecord{WalRecord::Mark{7, 8u, std::nullopt}},
      WalRecord{WalRecord::Mark{9, std::nullopt, 10u}},
      WalRecord{WalRecord::TxBegin{11}},
      WalRecord{WalRecord::Stamp{12, 13}},
      WalRecord{WalRecord::TxCommit{14}},
      WalRecord{WalRecord::TxRollback{15}},
  };
  for (const auto& r : all) {
    Payload p = encode_wal_record(r);
    auto back = decode_wal_record(p);
    ASSERT_TRUE(back.has_value()) << r.index() << ": " << back.error().to_string();
    EXPECT_EQ(*back, r) << r.index();
    // Indexes below 128 take one varint byte, so the first byte is the whole tag.
    EXPECT_EQ(p[0], r.index());
    // Bytes after a complete record are ignored.
    p.push_back(0xEE);
    EXPECT_TRUE(decode_wal_record(p).has_value());
  }
  // 300 is split into seven-bit groups, lowest first: 0x2C with the continuation bit gives 0xAC,
  // then 300 >> 7 gives 2.
  EXPECT_EQ(encode_wal_record(WalRecord::del(300)), (Payload{2, 0xAC, 0x02}));
  EXPECT_EQ(encode_wal_record(WalRecord{WalRecord::Mark{1, 2u, std::nullopt}}),
            (Payload{3, 1, 1, 2, 0}));
  Payload ins = encode_wal_record(WalRecord::insert(sample_node(5)));
  std::string node = encode_node(sample_node(5));
  EXPECT_EQ(std::string(ins.begin() + 1, ins.end()), node);
  // The batch insert's encoder, which takes the node without a copy, writes the same bytes.
  EXPECT_EQ(encode_wal_insert(sample_node(5)), ins);
}

TEST(WalRecord, MalformedPayloadsAreRefused) {
  // In the overflow entry, nine varint bytes already supply 63 bits, so only the lowest bit of the
  // tenth fits in 64; 0x7F sets more.
  std::vector<Payload> bad = {
      {},         // empty
      {8, 1},     // unknown variant
      {2},        // truncated id
      {3, 1, 2},  // option byte other than 0 or 1
      {4, 0x80},  // truncated varint
      {4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // u64 overflow
      {0, 1, 2, 3},                                                     // node cut short
  };
  for (const auto& p : bad) {
    EXPECT_FALSE(decode_wal_record(p).has_value()) << ::testing::PrintToString(p);
    EXPECT_FALSE(default_payload_validator()(p));
  }
  EXPECT_TRUE(default_payload_validator()(encode_wal_record(WalRecord::del(1))));
}

TEST(WalRecord, LoggedRecordsReplayDecoded) {
  testing::TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  {
    // With two shards, the single append takes position 0 in shard 0, and the batch takes position
    // 1 in shard 1 and position 2 in shard 0.
    auto w = ShardedWal::new_with_buffer(log, 2, WalSyncMode::GroupCommit, 65536, std::nullopt);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    ASSERT_TRUE((*w)->append(encode_wal_record(WalRecord::insert(sample_node(1)))).has_value());
    ASSERT_TRUE((*w)->batch_append({encode_wal_record(WalRecord::del(1)),
                                    encode_wal_record(WalRecord::insert(sample_node(2)))})
                    .has_value());
  }
  // The 4 is only a fallback: the files and the recorded count say 2. Shard 0's second record gets
  // sequence 0 + 1 * 2 = 2, which restores the append order; checkpoint 0 skips nothing.
  auto r = read_sharded_wal_for_replay(log, 4, 0);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->records.size(), 3u);
  EXPECT_EQ(decode_wal_record(r->records[0].payload).value(), WalRecord::insert(sample_node(1)));
  EXPECT_EQ(decode_wal_record(r->records[1].payload).value(), WalRecord::del(1));
  EXPECT_EQ(decode_wal_record(r->records[2].payload).value(), WalRecord::insert(sample_node(2)));
}

// A caller stores a complete framed Delete inside a node's bytes; the record around it is torn.
// Recovery must not replay the planted Delete.
TEST(WalRecord, PlantedDeleteInsideANodeIsNotReplayed) {
  testing::TempDir dir;
  const std::string path = dir.file("p.wal");
  std::vector<std::uint8_t> planted;
  ChainHash zero{};
  // Framed from an all-zero previous hash, the planted record has a valid CRC and a link that is
  // consistent in itself. Only its place in the chain gives it away.
  frame_record(planted, encode_wal_record(WalRecord::del(1)), &zero);
  UnifiedNode carrier = sample_node(2);
  carrier.blobs["x"] = planted;
  std::uint64_t victim = 0;
  {
    auto w = WalWriter::open_with_buffer(path, WalSyncMode::EveryAppend, 65536, std::nullopt);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->append(encode_wal_record(WalRecord::insert(sample_node(1)))).has_value());
    // The length before the second append is the offset where that record's frame starts.
    victim = (*w)->bytes();
    ASSERT_TRUE((*w)->append(encode_wal_record(WalRecord::insert(carrier))).has_value());
  }
  std::string bytes = testing::read_file(path);
  // This is the top byte of the little-endian length, so the length becomes at least 0x40000000,
  // or 1,073,741,824, far above the 10,000,000 limit.
  bytes[victim + 3] = '\x40';  // torn length field
  testing::write_file(path, bytes);
  auto r = WalReader::open(path);
  ASSERT_TRUE(r.has_value());
  std::vector<WalRecord> got;
  while (auto p = (*r)->next_record().value()) got.push_back(decode_wal_record(*p).value());
  // The planted frame stores zeros as its previous hash, not the first record's hash, so the
  // reader does not resume at it. The carrier is lost with its damaged frame, while the record
  // before it is still returned.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], WalRecord::insert(sample_node(1)));
}

}  // namespace
}  // namespace zuruver::storage
