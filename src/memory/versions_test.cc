#include "memory/versions.h"

#include <gtest/gtest.h>

#include "memory/bulk_import.h"
#include "memory/export.h"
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

// A database's history through the record API: each version once, the current one by
// reference to the record, read back as the snapshots the writes would have stored.
class HistoryDbTest : public testing::DbTest {
 protected:
  // (version, snapshot) of what each write returned, oldest first.
  static std::vector<HistoryEntry> expected(const std::vector<MemoryRecord>& written) {
    std::vector<HistoryEntry> out;
    for (const auto& r : written) out.push_back({r.version, *encode_snapshot(r)});
    return out;
  }
  std::vector<HistoryEntry> history(std::string_view key) {
    auto h = read_history(*engine(), "ns", key);
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? *h : std::vector<HistoryEntry>{};
  }
  // Stored value sizes of the key's entries, oldest first.
  std::vector<std::size_t> raw_sizes(std::string_view key) {
    std::vector<std::size_t> out;
    auto entries =
        engine()->backend()->scan_prefix(BackendPartition::Versions, version_prefix("ns", key));
    EXPECT_TRUE(entries);
    if (entries) {
      for (const auto& [k, v] : *entries) out.push_back(v.size());
    }
    return out;
  }
  // Every entry but the last is a full snapshot; the last one refers to the record.
  void expect_current_by_reference(std::string_view key) {
    auto sizes = raw_sizes(key);
    ASSERT_FALSE(sizes.empty());
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GT(sizes[i], 8u) << key << " " << i;
    EXPECT_EQ(sizes.back(), 8u) << key << ": the current version is stored twice";
  }
  std::vector<MemoryRecord> batch(std::vector<std::string> keys, std::string payload) {
    std::vector<MemoryInput> in;
    for (auto& k : keys) {
      in.push_back(testing::input(k, payload + " " + k));
      in.back().vector = std::vector<float>{1.0f, static_cast<float>(in.size()), 2.0f};
    }
    auto r = db().put_batch(std::move(in));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<MemoryRecord>{};
  }
};

TEST_F(HistoryDbTest, WritesKeepEveryVersionOnceAndTheCurrentOneByReference) {
  Config c = config();
  c.batch_size = 2;  // batches below cross chunks
  open(c);
  // Single puts past the limit (4): the window of the last four, with a vector.
  std::vector<MemoryRecord> k;
  for (int i = 1; i <= 6; ++i) {
    MemoryInput in = testing::input("k", "text " + std::to_string(i));
    in.vector = std::vector<float>{1.0f, static_cast<float>(i), 0.5f};
    in.metadata["n"] = Value::make_int(i);
    k.push_back(put(in));
  }
  EXPECT_EQ(history("k"), expected({k.begin() + 2, k.end()}));
  expect_current_by_reference("k");

  // A batch naming keys twice in a chunk (b, b) and again in later chunks (a, b, a), over
  // a stored record (a).
  MemoryInput first_a = testing::input("a", "first a");
  first_a.vector = std::vector<float>{0.25f, 1.0f, 2.0f};
  std::vector<MemoryRecord> a{put(first_a)}, b;
  for (const auto& r : batch({"b", "b", "a", "b", "a"}, "batch one")) (r.key == "a" ? a : b).push_back(r);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(history("a"), expected(a));
  EXPECT_EQ(history("b"), expected(b));
  expect_current_by_reference("a");
  expect_current_by_reference("b");

  // Supersede writes a version over a stored one.
  ASSERT_TRUE(db().supersede("ns", "a", "b"));
  a.push_back(**db().get("ns", "a"));
  EXPECT_EQ(history("a"), expected(a));
  expect_current_by_reference("a");

  // Imports write no history, but the version they replace keeps its snapshot.
  auto imported = import_records_inner(db(), {[&] {
                                         MemoryRecord r = b.back();
                                         r.payload = "imported";
                                         r.version = 9;
                                         return r;
                                       }()},
                                       false);
  ASSERT_TRUE(imported && imported->updated == 1u);
  EXPECT_EQ(history("b"), expected(b));
  std::string body = R"([{"namespace":"ns","key":"k","payload":"bulk","metadata":{}}])";
  std::string stream(kBulkMagic);
  stream.push_back(1);
  for (int i = 0; i < 8; ++i) stream.push_back(i == 0 ? 1 : 0);
  ASSERT_TRUE(bulk_import_stream(db(), stream + body));
  EXPECT_EQ((**db().get("ns", "k")).payload, "bulk");
  EXPECT_EQ(history("k"), expected({k.begin() + 2, k.end()}));
  for (std::size_t size : raw_sizes("k")) EXPECT_GT(size, 8u);

  // A later write starts over from the imported record's version.
  MemoryRecord after = put(testing::input("b", "after import"));
  EXPECT_EQ(after.version, 10u);
  std::vector<HistoryEntry> want = expected(b);
  want.push_back({10, *encode_snapshot(after)});
  EXPECT_EQ(history("b"), want);

  // Delete takes the whole history.
  ASSERT_TRUE(*db().remove("ns", "b"));
  EXPECT_TRUE(raw_sizes("b").empty());
}

// Folders written before references held a full snapshot of the current version too: they
// read the same, without a duplicate, and trim and purge as before.
TEST_F(HistoryDbTest, OlderFoldersWithFullCurrentSnapshotsReadTheSame) {
  std::vector<MemoryRecord> k{put(testing::input("k", "one")), put(testing::input("k", "two"))};
  for (const auto& r : k) {
    ASSERT_TRUE(store()->put_to_partition(BackendPartition::Versions,
                                          version_key("ns", "k", r.version), *encode_snapshot(r)));
  }
  EXPECT_EQ(history("k"), expected(k));
  for (int i = 3; i <= 6; ++i) k.push_back(put(testing::input("k", "v" + std::to_string(i))));
  EXPECT_EQ(history("k"), expected({k.begin() + 2, k.end()}));
  expect_current_by_reference("k");
  ASSERT_TRUE(*db().remove("ns", "k"));
  EXPECT_TRUE(raw_sizes("k").empty());
}

// A node rewritten below the record API (graph or query writes keep no history) leaves a
// reference that no longer matches: it is left out rather than read as the new content.
TEST_F(HistoryDbTest, AReferenceTheStoredNodeNoLongerMatchesStandsForNothing) {
  MemoryRecord one = put(testing::input("k", "one"));
  MemoryRecord two = put(testing::input("k", "two"));
  auto node = **engine()->get(two.node_id);
  node.fields["extra"] = FieldValue::make_string("x");
  ASSERT_TRUE(engine()->insert(node));
  EXPECT_EQ(history("k"), expected({one}));
  EXPECT_EQ(raw_sizes("k").size(), 2u);  // still counted by the trim
}

}  // namespace
}  // namespace zuruver::memory
