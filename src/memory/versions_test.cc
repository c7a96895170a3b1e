#include "memory/versions.h"

#include <gtest/gtest.h>

#include "memory/test_util.h"

namespace zuruver::memory {
namespace {

using testing::hex;
using testing::TestStore;

MemoryRecord make(std::string ns, std::string key, u64 version) {
  MemoryRecord r;
  r.ns = std::move(ns);
  r.key = std::move(key);
  r.payload = "p";
  r.version = version;
  r.node_id = memory_node_id(r.ns, r.key);
  return r;
}

std::vector<u64> versions_of(TestStore& store, const std::string& ns, const std::string& key) {
  std::vector<u64> out;
  auto entries = *store.scan_prefix(BackendPartition::Versions, version_prefix(ns, key));
  for (const auto& [k, v] : entries) {
    u64 ver = 0;
    for (std::size_t i = k.size() - 8; i < k.size(); ++i) ver = (ver << 8) | static_cast<u8>(k[i]);
    out.push_back(ver);
  }
  return out;
}

TEST(VersionKeyTest, Layout) {
  EXPECT_EQ(version_key("ns", "k", 1),
            std::string("\x02\0\0\0ns\x01\0\0\0k\0\0\0\0\0\0\0\x01", 19));
  EXPECT_EQ(version_prefix("ns", "k"), std::string("\x02\0\0\0ns\x01\0\0\0k", 11));
  EXPECT_LT(version_key("n", "k", 2), version_key("n", "k", 256));
}

TEST(SnapshotTest, Encoding) {
  MemoryRecord r = make("ns", "k", 3);
  r.node_id = 12345;
  r.metadata = {{"a", Value::make_int(-1)}};
  r.created_at_ms = 1;
  r.updated_at_ms = 2;
  r.valid_at_ms = 1;
  r.confidence = 1.0f;
  // ns, key, payload; map {a: Int -1}; times and version; node id text; ten absent options and
  // the remaining fields.
  EXPECT_EQ(hex(*encode_snapshot(r)),
            "026e73016b0170"
            "0101610101"
            "010203"
            "053132333435"
            "00"
            "00"
            "00"
            "00"
            "00"
            "01"
            "00"
            "00"
            "0000803f"
            "00"
            "00"
            "00"
            "00"
            "00"
            "00");
  MemoryRecord full = r;
  full.metadata = {{"d", Value::make_datetime(*DateTime::from_unix(0, 5'000'000))},
                   {"n", Value::null()},
                   {"l", Value::make_list_bool({true})}};
  full.vector = std::vector<float>{1.0f};
  full.sparse_vector = SparseVector{{300, 0.5f}};
  full.confidence_class = ConfidenceClass::Derived;
  full.derived_from = {"p"};
  Bytes enc = *encode_snapshot(full);
  EXPECT_NE(enc.find(std::string("\x01\x64\x04\x18") + "1970-01-01T00:00:00.005Z"),
            std::string::npos);
  EXPECT_NE(enc.find(std::string("\x01l\x08\x01\x01\x01n\x0a", 8)), std::string::npos);
  EXPECT_NE(enc.find(std::string("\x01\x01\0\0\x80\x3f\x01\x01\xac\x02\0\0\0\x3f", 14)),
            std::string::npos);
}

TEST(HistoryTest, TrimsToLimit) {
  TestStore store;
  for (u64 v = 1; v <= 33; ++v) ASSERT_TRUE(write_snapshot(store, make("ns", "k", v), 32));
  auto kept = versions_of(store, "ns", "k");
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), 2u);
  EXPECT_EQ(kept.back(), 33u);

  for (u64 v = 1; v <= 40; ++v)
    ASSERT_TRUE(write_snapshot(store, make("ns", "all", v), std::nullopt));
  EXPECT_EQ(versions_of(store, "ns", "all").size(), 40u);

  // The same version overwrites its snapshot.
  ASSERT_TRUE(write_snapshot(store, make("ns", "k", 33), 32));
  EXPECT_EQ(versions_of(store, "ns", "k").size(), 32u);
}

TEST(HistoryTest, PurgeTouchesOnlyItsRecord) {
  TestStore store;
  for (u64 v = 1; v <= 3; ++v) {
    ASSERT_TRUE(write_snapshot(store, make("ns", "b", v), 32));
    ASSERT_TRUE(write_snapshot(store, make("ns", "bc", v), 32));
  }
  EXPECT_EQ(versions_of(store, "ns", "b").size(), 3u);
  int batches = store.batches.load();
  ASSERT_TRUE(purge_key(store, "ns", "b"));
  EXPECT_EQ(store.batches.load(), batches + 1);
  EXPECT_TRUE(versions_of(store, "ns", "b").empty());
  EXPECT_EQ(versions_of(store, "ns", "bc").size(), 3u);
  ASSERT_TRUE(purge_key(store, "ns", "b"));  // nothing left: no batch
  EXPECT_EQ(store.batches.load(), batches + 1);
  TestStore ro(true);
  EXPECT_FALSE(write_snapshot(ro, make("ns", "k", 1), 32));
}

}  // namespace
}  // namespace zuruver::memory
