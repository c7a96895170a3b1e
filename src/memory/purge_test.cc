/*
 * Tests the expiry purge on a database opened by the shared fixture: it must delete just the
 * records whose expiry has passed and leave index partitions, statistics and state counters
 * matching what remains. Records come from the normal put with a 1 ms lifetime, or go straight to
 * the engine when a test needs a raw expiry value. Tests compare partitions and counters with
 * copies taken before the purge, and the last one runs it on a second thread against a held key
 * lock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/counters.h"
#include "memory/derived_index.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/test_util.h"
#include "memory/text_index.h"
#include "memory/versions.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {

using testing::input;

class PurgeTest : public testing::DbTest {
 protected:
  void put_expiring(MemoryInput in) {
    // Callers must let a few milliseconds pass before purging, since an expiry has to lie strictly
    // before now.
    in.ttl_ms = 1;
    put(std::move(in));
  }
  // A record stored with a chosen raw expiry field.
  void store_with_expiry(std::string key, i64 expiry) {
    MemoryRecord r;
    r.ns = "raw";
    r.key = key;
    r.payload = "raw text";
    r.node_id = memory_node_id("raw", key);
    r.version = 1;
    r.created_at_ms = r.updated_at_ms = r.valid_at_ms = 1;
    auto node = memory_record_to_node_owned(r).first;
    // Set after the conversion, so the chosen number is stored as it stands, even one below zero.
    node.fields[std::string(kFieldExpiresAt)] = Value::make_int(expiry);
    ASSERT_TRUE(engine()->insert(node));
    ASSERT_TRUE(db().rebuild_text_index_with_report());  // stored past the indexes
  }
};

TEST_F(PurgeTest, NothingExpiredWritesNothing) {
  put(input("a", "alpha"));
  // 0 is less than the current time, so only the rule that an expiry is at least 1 keeps this
  // record.
  store_with_expiry("zero", 0);
  store_with_expiry("negative", -5);
  // Copied after the helper calls, because each of them rebuilds the text index.
  auto before = partition(BackendPartition::TextIndex);
  auto states = partition(BackendPartition::InternalMetadata);
  EXPECT_EQ(*db().purge_expired(), 0u);
  EXPECT_EQ(partition(BackendPartition::TextIndex), before);
  EXPECT_EQ(partition(BackendPartition::InternalMetadata), states);
  EXPECT_TRUE(*engine()->get(memory_node_id("raw", "zero")));
}

// An expiry still ahead keeps the record; once the clock has passed one, the purge takes that
// record alone. The expiry ahead is far ahead, so no stall of this process can carry a purge
// past it.
TEST_F(PurgeTest, ExpiryBoundary) {
  store_with_expiry("later", static_cast<i64>(now_ms() + 3'600'000));
  EXPECT_EQ(*db().purge_expired(), 0u);
  // The loop below waits until the clock is past this value, because an expiry equal to now is not
  // yet passed: one of 1000 survives a purge at 1000 and goes at 1001.
  const u64 expiry = now_ms();
  store_with_expiry("passed", static_cast<i64>(expiry));
  while (now_ms() <= expiry) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(*db().purge_expired(), 1u);
  EXPECT_FALSE(*engine()->get(memory_node_id("raw", "passed")));
  EXPECT_TRUE(*engine()->get(memory_node_id("raw", "later")));
}

TEST_F(PurgeTest, RemovesEntriesStatisticsAndKeepsStatesExact) {
  put(input("live", "shared word"));
  auto listed = input("e1", "shared one");
  // The three elements make three payload-index entries, the 3 taken off payload_entries below.
  listed.metadata["tags"] = Value::make_list_string({"x", "y", "z"});
  listed.sparse_vector = SparseVector{{2, 0.5f}};
  put_expiring(listed);
  put_expiring(input("e2", "shared two"));
  put_expiring(input("solo", "lonely", "alone"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto s = store();
  const auto derived_before = **load_derived_index_state(*s);
  const auto text_before = **load_text_index_state(*s);
  const u64 postings = metrics::core::TEXT_POSTINGS_WRITTEN_TOTAL.load();

  EXPECT_EQ(*db().purge_expired(), 3u);
  for (auto [ns, key] : {std::pair{"ns", "e1"}, {"ns", "e2"}, {"alone", "solo"}}) {
    EXPECT_FALSE(*engine()->get(memory_node_id(ns, key))) << key;
    EXPECT_TRUE(partition(BackendPartition::Versions).empty() ||
                (*s->scan_prefix(BackendPartition::Versions, version_prefix(ns, key))).empty());
  }
  EXPECT_EQ(partition(BackendPartition::NamespaceIndex).size(), 1u);
  EXPECT_TRUE(partition(BackendPartition::PayloadIndex).empty());
  EXPECT_TRUE(partition(BackendPartition::SparseIndex).empty());
  EXPECT_EQ((**load_text_term_stats(*s, "ns", "shared")).df, 1u);  // two purged, one put
  EXPECT_FALSE(*load_text_term_stats(*s, "ns", "one"));
  // The only record of this namespace is gone, so its count falls from 1 to 0 and the key is
  // deleted. The count of ns drops from 3 to 1 and stays, hence one namespace entry fewer below.
  EXPECT_FALSE(
      *engine()->backend()->get(BackendPartition::TextIndex, namespace_stats_key("alone")));
  // Deleted postings are added too, one per distinct term of a record: 2 for e1, 2 for e2 and 1
  // for solo make 5.
  EXPECT_EQ(metrics::core::TEXT_POSTINGS_WRITTEN_TOTAL.load(), postings + 5);

  const auto derived = **load_derived_index_state(*s);
  EXPECT_EQ(derived.record_count, derived_before.record_count - 3);
  EXPECT_EQ(derived.payload_entries, derived_before.payload_entries - 3);
  const auto text = **load_text_index_state(*s);
  EXPECT_EQ(text.record_count, text_before.record_count - 3);
  EXPECT_EQ(text.namespace_stats_entries, text_before.namespace_stats_entries - 1);
  EXPECT_EQ(text.built_at_ms, text_before.built_at_ms);

  // The counters match the partitions exactly: the check at open rebuilds nothing.
  const u64 repairs = metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load();
  auto states = partition(BackendPartition::InternalMetadata);
  ASSERT_TRUE(db().ensure_indexes_current());
  EXPECT_EQ(partition(BackendPartition::InternalMetadata), states);
  EXPECT_EQ(metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load(), repairs);
  EXPECT_EQ(*db().purge_expired(), 0u);
}

TEST_F(PurgeTest, AbsentDerivedStateStaysAbsent) {
  put_expiring(input("e", "gone"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The purge lowers a state it can load and skips a missing one, so it must not create a state
  // from its own numbers.
  ASSERT_TRUE(engine()->write_backend_batch(
      {BackendWriteOp::del(BackendPartition::InternalMetadata, Bytes(kDerivedIndexStateKey))}));
  EXPECT_EQ(*db().purge_expired(), 1u);
  EXPECT_FALSE(*load_derived_index_state(*store()));
}

TEST_F(PurgeTest, ReadOnlyRefused) {
  db().close();
  auto c = config();
  c.read_only = true;
  open(c);
  auto r = db().purge_expired();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("read_only"), std::string::npos);
}

// A record rewritten after the purge found it expired, but before the purge took the key's
// lock, is judged again and stays.
TEST_F(PurgeTest, RecordRewrittenBeforeTheDeleteSurvives) {
  put_expiring(input("k", "old text"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const NodeId id = memory_node_id("ns", "k");
  // The purge scans without key locks, so it can find the old record expired and then has to wait
  // here.
  std::unique_lock key(db().key_lock(id));
  Result<u64> purged = 0;
  std::thread purge([&] { purged = db().purge_expired(); });
  // Gives the purge time to reach the key lock; either order must keep the fresh record.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  MemoryRecord fresh;
  fresh.ns = "ns";
  fresh.key = "k";
  fresh.payload = "fresh text";
  fresh.node_id = id;
  fresh.version = 1;
  fresh.created_at_ms = fresh.updated_at_ms = fresh.valid_at_ms = now_ms();
  ASSERT_TRUE(engine()->insert(memory_record_to_node_owned(fresh).first));
  // Must come before the join, or this thread and a purge waiting for the lock would block each
  // other.
  key.unlock();
  purge.join();
  ASSERT_TRUE(purged) << purged.error().to_string();
  // Zero by either path: the scan already met the fresh record, or the second check under the lock
  // did.
  EXPECT_EQ(*purged, 0u);
  auto got = *db().get("ns", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "fresh text");
}

}  // namespace
}  // namespace zuruver::memory
