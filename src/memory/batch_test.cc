#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "memory/derived_index.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/test_util.h"
#include "memory/text_index.h"
#include "memory/versions.h"
#include "storage/engine/engine_test_util.h"
#include "storage/shred.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {

using storage::testing::read_file;
using testing::input;

class BatchTest : public testing::DbTest {
 protected:
  std::vector<MemoryRecord> batch(std::vector<MemoryInput> in) {
    auto r = db().put_batch(std::move(in));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<MemoryRecord>{};
  }
  std::string batch_error(std::vector<MemoryInput> in) {
    auto r = db().put_batch(std::move(in));
    return r ? std::string("ok") : r.error().to_string();
  }

  // What the derived indexes hold: their partitions (namespace, payload and text, plus sparse
  // when asked) and state records, build times zeroed. Throws (a test failure) when a state
  // record is missing.
  struct Derived {
    std::vector<std::vector<KvPair>> kv;
    DerivedIndexState d;
    TextIndexState t;
    std::optional<SparseIndexState> sp;
  };
  Derived derived(bool sparse) {
    Derived out;
    for (auto p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                   BackendPartition::TextIndex}) {
      out.kv.push_back(partition(p));
    }
    out.d = load_derived_index_state(*store()).value().value();
    out.t = load_text_index_state(*store()).value().value();
    out.d.built_at_ms = out.t.built_at_ms = 0;
    if (sparse) {
      out.kv.push_back(partition(BackendPartition::SparseIndex));
      out.sp = load_sparse_index_state(*store()).value().value();
      out.sp->built_at_ms = 0;
    }
    return out;
  }
  // Reopens in folder `name` over the test's stand-in backend (its failures and hooks), empty;
  // returns the config.
  Config reopen_on_stand_in(const std::string& name, std::optional<std::uint32_t> batch_size = {}) {
    db().close();
    storage::testing::backend_slot().lose();
    auto c = config();
    c.backend = BackendKind::Kelpo;
    c.storage_path = dir_.file(name);
    if (batch_size) c.batch_size = *batch_size;
    open(c);
    return c;
  }
  // Rebuilds the derived indexes from the records and checks they come out as `before`; returns
  // the rebuilt state.
  Derived expect_rebuild_gives(const Derived& before) {
    const bool sparse = before.sp.has_value();
    EXPECT_TRUE(db().rebuild_derived_indexes_with_report());
    EXPECT_TRUE(db().rebuild_text_index_with_report());
    if (sparse) {
      EXPECT_TRUE(db().rebuild_sparse_index_with_report());
    }
    Derived after = derived(sparse);
    EXPECT_EQ(before.kv.size(), after.kv.size());
    for (std::size_t i = 0; i < before.kv.size() && i < after.kv.size(); ++i) {
      EXPECT_EQ(before.kv[i], after.kv[i]) << "partition " << i;
    }
    EXPECT_EQ(before.d, after.d);
    EXPECT_EQ(before.t, after.t);
    EXPECT_EQ(before.sp, after.sp);
    return after;
  }
};

TEST_F(BatchTest, EmptyBatchAuditsNA) {
  EXPECT_TRUE(batch({}).empty());
  auto lines = audit_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["op"], "put_batch");
  EXPECT_EQ(lines.back()["namespace"], "N/A");
  EXPECT_EQ(lines.back()["key"], "N/A");
  EXPECT_EQ(lines.back()["outcome"], "ok");
}

TEST_F(BatchTest, BadInputWritesNothingAndAuditsFirstInput) {
  EXPECT_NE(batch_error({input("a"), input("b"), input("")}), "ok");
  EXPECT_FALSE(*db().get("ns", "a"));
  EXPECT_TRUE(partition(BackendPartition::NamespaceIndex).empty());
  auto lines = audit_lines();
  EXPECT_EQ(lines.back()["op"], "put_batch");
  EXPECT_EQ(lines.back()["key"], "a");
  EXPECT_EQ(lines.back()["outcome"], "err");
}

TEST_F(BatchTest, DuplicatesGetConsecutiveVersionsAndKeepTheirCreationTime) {
  auto first = db().put(input("dup", "v1"));
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto out = batch({input("dup", "v2"), input("fresh"), input("dup", "v3"), input("fresh")});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].version, first->version + 1);
  EXPECT_EQ(out[2].version, first->version + 2);
  EXPECT_EQ(out[1].version, 1u);
  EXPECT_EQ(out[3].version, 2u);
  // Every occurrence keeps the record's creation time and default validity start.
  EXPECT_EQ(out[0].created_at_ms, first->created_at_ms);
  EXPECT_EQ(out[2].created_at_ms, first->created_at_ms);
  EXPECT_EQ(out[2].valid_at_ms, first->valid_at_ms);
  EXPECT_EQ(out[3].created_at_ms, out[1].created_at_ms);
  auto stored = *db().get("ns", "dup");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->payload, "v3");
  EXPECT_EQ(stored->created_at_ms, first->created_at_ms);
  // Every key listed once.
  auto page = *db().list("ns", {});
  EXPECT_EQ(page.records.size(), 2u);
}

TEST_F(BatchTest, EmptyMetadataDropsAnEarlierShreddedRow) {
  auto with = input("k");
  with.metadata["n"] = Value::make_int(3);
  auto out = batch({with});
  auto row = [&] {
    return *engine()->backend()->get(BackendPartition::InternalMetadata,
                                     storage::shred_key(out[0].node_id));
  };
  ASSERT_TRUE(row());
  batch({input("k")});
  EXPECT_FALSE(row());
}

TEST_F(BatchTest, ChunkVisibilityOfParents) {
  for (u32 size : {2u, 1000u}) {
    SCOPED_TRACE(size);
    auto c = config();
    c.batch_size = size;
    c.storage_path = dir_.file("db" + std::to_string(size));
    db().close();
    open(c);
    auto child = input("child");
    child.confidence_class = ConfidenceClass::Derived;
    child.derived_from = std::vector<std::string>{"parent"};
    // parent, x | child ... : the parent lies in an earlier chunk only with chunks of 2.
    auto r = db().put_batch({input("parent"), input("x"), child});
    EXPECT_EQ(r.has_value(), size == 2);
    if (size == 2) {
      EXPECT_FLOAT_EQ((*r)[2].confidence, 0.9f);
      // A chain of chunks, each deriving from the chunk just before it: every parent must be
      // readable by then, however far ahead the other chunks are prepared.
      std::vector<MemoryInput> chain{input("p0"), input("y")};
      for (int i = 1; i <= 40; ++i) {
        auto c = input("c" + std::to_string(i));
        c.confidence_class = ConfidenceClass::Derived;
        c.derived_from = std::vector<std::string>{"p" + std::to_string(i - 1)};
        chain.push_back(std::move(c));
        chain.push_back(input("p" + std::to_string(i)));
      }
      auto out = db().put_batch(std::move(chain));
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      for (std::size_t i = 2; i < out->size(); i += 2) EXPECT_FLOAT_EQ((*out)[i].confidence, 0.9f);
    } else {
      // The failed call leaves nothing of its only chunk.
      EXPECT_FALSE(*db().get("ns", "parent"));
    }
  }
}

TEST_F(BatchTest, QuarantineCollisionAndValidAt) {
  auto q = input("q");
  q.quarantine = true;
  auto out = batch({q, input("q")});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[1].quarantined_at_ms);  // the later occurrence cannot lift it
  EXPECT_EQ(out[1].quarantined_by, "system:put_batch");
  EXPECT_EQ(out[1].quarantine_reason, "explicit_write");

  auto zero = input("z");
  zero.valid_at_ms = 0;
  EXPECT_NE(batch_error({zero}).find("valid_at_ms"), std::string::npos);

  // A foreign node under a record's id.
  UnifiedNode foreign(memory_node_id("ns", "taken"));
  ASSERT_TRUE(engine()->insert(foreign));
  EXPECT_NE(batch_error({input("taken")}).find("ollision"), std::string::npos);
}

TEST_F(BatchTest, LargeChunkLeavesEveryRecordReadable) {
  std::vector<MemoryInput> in;
  for (int i = 0; i < 1000; ++i) {
    auto r = input("k" + std::to_string(i), "text " + std::to_string(i));
    r.vector = std::vector<float>{1.0f, static_cast<float>(i), 0.5f};
    in.push_back(std::move(r));
  }
  auto out = batch(std::move(in));
  ASSERT_EQ(out.size(), 1000u);
  for (int i = 0; i < 1000; i += 97) {
    auto r = *db().get("ns", "k" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->vector);
    EXPECT_EQ((*r->vector)[1], static_cast<float>(i));
  }
  EXPECT_EQ(*db().count("ns", std::nullopt), 1000u);
}

// A batch moves the derived indexes record by record instead of rebuilding them; what it leaves
// must be exactly what a full rebuild derives from the stored records. Small chunks put repeats
// within one chunk and across chunks; records change text, metadata and sparse vectors; an
// expired record is written over (a fresh record at version 1, its old entries and history
// gone); one record stays untouched.
TEST_F(BatchTest, DerivedIndexesMatchAFullRebuild) {
  db().close();
  auto c = config();
  c.batch_size = 3;
  open(c);
  auto with = [](std::string key, std::string text, std::optional<i64> tag,
                 std::optional<SparseVector> sparse = std::nullopt) {
    auto in = input(std::move(key), std::move(text));
    if (tag) in.metadata["tag"] = Value::make_int(*tag);
    in.sparse_vector = std::move(sparse);
    return in;
  };
  put(with("keep", "alpha beta fox", 1, SparseVector{{9, 0.5f}}));
  MemoryRecord old;
  old.ns = "ns";
  old.key = "old";
  old.payload = "gone soon fox";
  old.node_id = memory_node_id("ns", "old");
  old.version = 7;
  old.created_at_ms = 1;
  old.valid_at_ms = 1;
  old.expires_at_ms = 2;  // long past
  old.sparse_vector = SparseVector{{1, 3.0f}};
  // Written before it expired: its entries are still in every index.
  ASSERT_TRUE(engine()->insert(memory_record_to_node_owned(old).first));
  ASSERT_TRUE(replace_derived_indexes(*store(), nullptr, &old));
  ASSERT_TRUE(store()->put_to_partition(BackendPartition::Versions, version_key("ns", "old", 7),
                                        *encode_snapshot(old)));

  auto out = batch({with("a", "red fox", 1, SparseVector{{1, 1.0f}}), with("b", "blue fox", 2),
                    with("a", "red red dog", 2), with("old", "back again", 3),
                    with("c", "green", std::nullopt, SparseVector{{1, 2.0f}}),
                    with("b", "blue", std::nullopt), with("d", "fox fox fox", 1),
                    with("a", "final fox", std::nullopt, SparseVector{{2, 1.0f}})});
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[3].version, 1u);
  EXPECT_EQ(out[7].version, 3u);
  EXPECT_EQ(store()->scan_prefix(BackendPartition::Versions, version_prefix("ns", "old"))->size(),
            1u);

  const Derived rebuilt = expect_rebuild_gives(derived(/*sparse=*/true));
  EXPECT_EQ(rebuilt.d.record_count, 6u);  // keep, a, b, old, c, d
}

// Chunks large enough that their index entries are worked out in parallel blocks and follow
// the engine writes on the pool: keys repeat inside a chunk and across chunks and change their
// text, and what the batches leave must still be what a full rebuild derives.
TEST_F(BatchTest, ParallelFollowUpMatchesAFullRebuild) {
  db().close();
  auto c = config();
  c.batch_size = 150;
  open(c);
  const char* words[] = {"fox", "dog", "owl", "cat", "elk", "yak", "emu"};
  std::vector<MemoryInput> in;
  for (int i = 0; i < 700; ++i) {
    const int k = (i * 37) % 260;  // every key comes back, some within one chunk
    std::string text =
        std::string(words[i % 7]) + " " + words[(i / 7) % 7] + " w" + std::to_string(i % 11);
    auto r = input("k" + std::to_string(k), std::move(text));
    if (i % 3 == 0) r.metadata["tag"] = Value::make_int(i % 5);
    in.push_back(std::move(r));
  }
  auto out = batch(std::move(in));
  ASSERT_EQ(out.size(), 700u);
  const Derived rebuilt = expect_rebuild_gives(derived(/*sparse=*/false));
  EXPECT_EQ(rebuilt.d.record_count, 260u);
  // Every occurrence left its snapshot; the last one is what a read sees.
  auto k0 = db().get("ns", "k0");
  ASSERT_TRUE(k0 && *k0);
  EXPECT_EQ((*k0)->payload, out[520].payload);
  EXPECT_EQ((*k0)->version, 3u);
}

// Chunks of one call that replace stored records (their old words' counts go down), repeat keys
// within a chunk, add new keys, drop metadata, and name more words than one task of statistics
// reads holds: the result must be what a full rebuild derives, with each record's row as its
// last version left it and its history cut to the limit.
TEST_F(BatchTest, ChunksReplacingStoredRecordsMatchAFullRebuild) {
  db().close();
  auto c = config();
  c.batch_size = 100;
  c.version_history_limit = 2;
  open(c);
  auto text = [](int i, int round) {
    return "w" + std::to_string(i) + "x" + std::to_string(round) + " r" + std::to_string(round) +
           " v" + std::to_string((i * 7 + round) % 600) + (i % 2 ? " fox" : " owl");
  };
  std::vector<MemoryInput> first;
  for (int i = 0; i < 300; ++i) {
    auto r = input("k" + std::to_string(i), text(i, 0));
    r.metadata["tag"] = Value::make_int(i % 4);
    first.push_back(std::move(r));
  }
  ASSERT_EQ(batch(std::move(first)).size(), 300u);
  std::vector<MemoryInput> second;
  for (int chunk = 0; chunk < 4; ++chunk) {
    for (int j = 0; j < 100; ++j) {
      // Each chunk's keys are its own: stored ones (every other), new ones, and one key given
      // twice within the chunk.
      const int i = j == 99 ? chunk * 200 : chunk * 200 + j * 2;
      auto r = input("k" + std::to_string(i), text(i, j == 99 ? 2 : 1));
      if (j % 3 == 0) r.metadata["tag"] = Value::make_int(j % 5);
      second.push_back(std::move(r));
    }
  }
  auto out = batch(std::move(second));
  ASSERT_EQ(out.size(), 400u);
  const Derived rebuilt = expect_rebuild_gives(derived(/*sparse=*/false));
  EXPECT_EQ(rebuilt.d.record_count, 300u + 49u + 99u + 99u);
  auto k200 = db().get("ns", "k200");
  ASSERT_TRUE(k200 && *k200);
  EXPECT_EQ((*k200)->payload, text(200, 2));
  EXPECT_EQ((*k200)->version, 3u);
  auto row = [&](const std::string& key) {
    return engine()
        ->backend()
        ->get(BackendPartition::InternalMetadata, storage::shred_key(memory_node_id("ns", key)))
        ->has_value();
  };
  auto history = [&](const std::string& key) {
    return store()->scan_prefix(BackendPartition::Versions, version_prefix("ns", key))->size();
  };
  EXPECT_TRUE(row("k0"));    // j = 0: tagged again
  EXPECT_FALSE(row("k2"));   // j = 1: its earlier tag dropped
  EXPECT_TRUE(row("k299"));  // untouched
  EXPECT_TRUE(row("k200"));  // its last occurrence (j = 99) is tagged
  EXPECT_TRUE(row("k206"));  // new, tagged
  EXPECT_EQ(history("k200"), 2u);
  EXPECT_EQ(history("k2"), 2u);
  EXPECT_EQ(history("k298"), 2u);
  EXPECT_EQ(history("k299"), 1u);
}

// A write whose statistics prove the derived indexes stale rebuilds them from the records while
// another write is between its record and its derived entries: the rebuild leaves that key as
// the other write's marker names it, so the other write's own move does not count it again.
TEST_F(BatchTest, RebuildBesideAWriteInFlightCountsItOnce) {
  reopen_on_stand_in("beside");
  auto& slot = storage::testing::backend_slot();
  for (const char* key : {"stale", "replaced"}) {
    auto r = db().put(input(key, "otter river"));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Statistics that disagree with the records: replacing "stale" takes a term count below zero.
  ASSERT_TRUE(
      slot.backend->inner.remove(BackendPartition::TextIndex, term_stats_key("ns", "otter")));
  store()->text_stats_cache().clear();

  // "fresh" (new) and "replaced" stop after their records are stored, before their entries move;
  // "replaced" goes on first (a second rebuild after "fresh" would hide a double count).
  std::mutex mu;
  std::condition_variable cv;
  int stored = 0;
  std::set<Bytes> released;
  const Bytes fresh = storage::shred_key(memory_node_id("ns", "fresh"));
  const Bytes replaced = storage::shred_key(memory_node_id("ns", "replaced"));
  slot.backend->before_put = [&](BackendPartition p, std::string_view k) {
    if (p != BackendPartition::InternalMetadata || (k != fresh && k != replaced)) return;
    std::unique_lock l(mu);
    ++stored;
    cv.notify_all();
    cv.wait(l, [&] { return released.contains(Bytes(k)); });
  };
  auto tagged = [](const char* key, const char* payload) {
    MemoryInput in = input(key, payload);
    in.metadata["tag"] = Value::make_int(1);
    return in;
  };
  std::thread fresh_writer([&] { EXPECT_TRUE(db().put(tagged("fresh", "heron lake"))); });
  std::thread replaced_writer([&] { EXPECT_TRUE(db().put(tagged("replaced", "heron pond"))); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return stored == 2; });
  }
  auto r = db().put(input("stale", "kingfisher"));
  EXPECT_TRUE(r) << r.error().to_string();
  for (std::thread* t : {&replaced_writer, &fresh_writer}) {
    {
      std::lock_guard l(mu);
      released.insert(t == &fresh_writer ? fresh : replaced);
    }
    cv.notify_all();
    t->join();
  }
  slot.backend->before_put = nullptr;

  const Derived after = derived(/*sparse=*/false);
  EXPECT_EQ(after.d.record_count, 3u);
  EXPECT_EQ(after.t.record_count, 3u);
  expect_rebuild_gives(after);
  EXPECT_EQ(*db().count("ns", {}), 3u);
}

// A chunk's follow-up (snapshots, derived indexes) runs beside the next chunk's engine write.
// When it fails, the call fails and leaves no clean-close marker, so the next open brings the
// derived indexes back in step with every record the engine took.
TEST_F(BatchTest, FailedFollowUpIsRepairedByTheNextOpen) {
  const Config c = reopen_on_stand_in("failing", 50);
  auto& slot = storage::testing::backend_slot();
  std::vector<MemoryInput> in;
  for (int i = 0; i < 200; ++i) {
    in.push_back(input("k" + std::to_string(i), "otter river w" + std::to_string(i % 7)));
  }
  slot.backend->fail_text_batches = true;
  EXPECT_FALSE(db().put_batch(std::move(in)));
  slot.backend->fail_text_batches = false;
  db().close();
  EXPECT_FALSE(
      slot.backend->inner.get(BackendPartition::InternalMetadata, "clean_close")->has_value());
  open(c);

  const Derived repaired = derived(/*sparse=*/false);
  expect_rebuild_gives(repaired);
  // The engine took at least the first chunk before the failure was seen, and each of its
  // records is indexed again.
  const u64 held = repaired.d.record_count;
  EXPECT_GE(held, 50u);
  EXPECT_LT(held, 200u);
  EXPECT_EQ(repaired.t.record_count, held);
  EXPECT_TRUE(*db().get("ns", "k0"));
}

TEST_F(BatchTest, Supersede) {
  auto old_rec = *db().put(input("old"));
  ASSERT_TRUE(db().put(input("new")));

  EXPECT_EQ(db().supersede("ns", "a", "a").error().to_string(),
            Error::invalid_input("supersede: old_key and new_key must be different").to_string());
  EXPECT_NE(db().supersede("ns", "missing", "new").error().to_string().find("ns/missing"),
            std::string::npos);
  EXPECT_NE(db().supersede("ns", "old", "nope").error().to_string().find("ns/nope"),
            std::string::npos);

  ASSERT_TRUE(db().supersede("ns", "old", "new"));
  auto s = **db().get("ns", "old");
  EXPECT_EQ(s.version, old_rec.version + 1);
  EXPECT_EQ(s.superseded_by, "new");
  ASSERT_TRUE(s.superseded_at_ms && s.invalid_at_ms);
  EXPECT_EQ(*s.superseded_at_ms, *s.invalid_at_ms);
  EXPECT_EQ(*s.superseded_at_ms, s.updated_at_ms);
  EXPECT_EQ(s.payload, old_rec.payload);
  EXPECT_NE(db().supersede("ns", "old", "new")
                .error()
                .to_string()
                .find("record 'old' is already superseded by 'new'"),
            std::string::npos);

  auto future = input("future");
  future.valid_at_ms = now_ms() + 3'600'000;
  ASSERT_TRUE(db().put(future));
  EXPECT_NE(db().supersede("ns", "future", "new").error().to_string().find("valid_at_ms"),
            std::string::npos);
}

TEST_F(BatchTest, SupersedeKeepsTheStoredVectorForm) {
  auto in = input("old");
  in.vector = std::vector<float>{0.25f, 0.5f, 1.0f};
  ASSERT_TRUE(db().put(in));
  ASSERT_TRUE(db().put(input("new")));
  // Store the node with a vector form the record read does not show.
  auto node = **engine()->get(memory_node_id("ns", "old"));
  node.vector = VectorRepresentations::sq8(std::vector<i8>{10, 20, 127}, 1.0f);
  ASSERT_TRUE(engine()->insert(node));
  ASSERT_FALSE((**db().get("ns", "old")).vector);

  ASSERT_TRUE(db().supersede("ns", "old", "new"));
  auto after = **engine()->get(memory_node_id("ns", "old"));
  EXPECT_FALSE(after.vector.is_none());
  EXPECT_EQ(after.vector.form(), VectorForm::Sq8);
  EXPECT_EQ((**db().get("ns", "old")).superseded_by, "new");
}

TEST_F(BatchTest, ReadOnlySupersedeRefused) {
  db().close();
  auto c = config();
  c.read_only = true;
  open(c);
  auto st = db().supersede("ns", "a", "b");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("read_only"), std::string::npos);
}

}  // namespace
}  // namespace zuruver::memory
