// Batch insert: insert modes, replaced versions, the all-or-nothing backend write, replay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "storage/engine/engine.h"
#include "storage/engine/engine_test_util.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

using testing::backend_slot;
using testing::folder_config;
using testing::make_node;
using testing::resident_kib_of;
using testing::TempDir;

class EngineBatchTest : public testing::EngineFixture {
 protected:
  static std::vector<UnifiedNode> nodes(NodeId first, std::size_t n, float tag = 1) {
    std::vector<UnifiedNode> out;
    for (std::size_t i = 0; i < n; ++i) {
      UnifiedNode node = make_node(first + i, {tag, static_cast<float>(i + 1)});
      node.set_field("tag", Value::make_int(static_cast<i64>(tag)));
      out.push_back(std::move(node));
    }
    return out;
  }
  static float first_component(StorageEngine& e, NodeId id) {
    auto got = e.get(id);
    if (!got || !*got) return -1;
    return (*got)->vector.get<VectorRepresentations::Full>()->values[0];
  }
  // Live and tombstoned records of tier L0, counted by a rebuild into a scratch index.
  static IndexRebuildReport scan_l0(StorageEngine& e) {
    auto ix = index::port_impl::new_in_memory_port();
    auto g = e.vstore0();
    EXPECT_TRUE(g);
    auto rep = rebuild_hnsw_from_vstore_with_segment(*ix, g->file(), "scratch");
    EXPECT_TRUE(rep);
    return rep ? *rep : IndexRebuildReport{};
  }
};

TEST_F(EngineBatchTest, AutoModeAddsBelowTheThresholdOnly) {
  auto e = open();
  BatchInsertOptions o;
  o.skip_existing_check = true;
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(1, 999), o));
  EXPECT_EQ(e->index()->node_count(), 999u);
  EXPECT_EQ(first_component(*e, 500), 1.0f);
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(5000, 1000), o));
  EXPECT_EQ(e->index()->node_count(), 999u);
  EXPECT_FALSE(*e->get(5000));  // Rebuild mode: stored, not readable until the index is rebuilt
  EXPECT_TRUE(*e->backend()->get(BackendPartition::Default, node_key(5000)));
  o.incremental_threshold = 2000;
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(9000, 1000), o));
  EXPECT_EQ(e->index()->node_count(), 1999u);
}

TEST_F(EngineBatchTest, EmptyReadOnlyAndRefusedBatches) {
  open().reset();
  Config ro = folder_config();
  ro.read_only = true;
  auto r = open(ro);
  EXPECT_TRUE(r->batch_insert_with_opts({}, {}));
  auto st = r->batch_insert_with_opts(nodes(1, 2), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Validation);
  r.reset();
  // A node the index would refuse stops the whole batch before anything is logged.
  auto e = open();
  auto batch = nodes(1, 3);
  batch[1].vector = VectorRepresentations::full({0, 0});
  EXPECT_FALSE(e->batch_insert_with_opts(batch, {}));
  EXPECT_EQ(e->wal()->total_records(), 0u);
  EXPECT_EQ(e->index()->node_count(), 0u);
}

TEST_F(EngineBatchTest, ReplacedVersionsAndRepeatedIds) {
  auto e = open();
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(1, 3, 1), {}));
  // Looked up: the old values leave the statistics and the scalar index.
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(1, 1, 2), {}));
  EXPECT_EQ(e->scalar_index()->ids("tag", Value::make_int(1)), (std::vector<NodeId>{2, 3}));
  EXPECT_EQ(first_component(*e, 1), 2.0f);
  // Not looked up: the old entries stay.
  BatchInsertOptions skip;
  skip.skip_existing_check = true;
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(2, 1, 3), skip));
  EXPECT_EQ(e->scalar_index()->ids("tag", Value::make_int(1)), (std::vector<NodeId>{2, 3}));
  // The same id twice: the later version is stored.
  auto twice = nodes(7, 1, 4);
  twice.push_back(nodes(7, 1, 5)[0]);
  ASSERT_TRUE(e->batch_insert_with_opts(twice, {}));
  auto meta = e->backend()->get(BackendPartition::Default, node_key(7));
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(deserialize_node_payload(**meta)->fields.at("tag"), Value::make_int(5));
  // One live record per indexed id in tier L0.
  EXPECT_EQ(scan_l0(*e).indexed_vectors, e->index()->node_count());
}

// Statistics nobody has read are freed for a load; writes made while they are away must all
// show once the first reader fills them again, and a read keeps them from then on.
TEST_F(EngineBatchTest, UnreadStatisticsAreReleasedAndRefilledByTheirFirstReader) {
  auto e = open();
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(1, 3, 1), {}));
  e->release_unread_side_stats();
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(1, 1, 2), {}));  // 1 moves from tag 1 to 2
  ASSERT_TRUE(e->insert(nodes(10, 1, 1)[0]));
  ASSERT_TRUE(e->remove(3, "test"));
  auto tagged = [&](i64 tag) { return e->scalar_index()->ids("tag", Value::make_int(tag)); };
  EXPECT_EQ(tagged(1), (std::vector<NodeId>{2, 10}));
  EXPECT_EQ(tagged(2), (std::vector<NodeId>{1}));
  EXPECT_EQ(e->field_cardinality("tag", "1"), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  // Read: a later release keeps them, and writes go on updating them.
  e->release_unread_side_stats();
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(20, 2, 2), {}));
  EXPECT_EQ(tagged(2), (std::vector<NodeId>{1, 20, 21}));
  EXPECT_EQ(e->field_cardinality("tag", "2"), (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
}

// Ids given twice in one batch, new to the index and then indexed: the index must end with each
// id's last occurrence, and the store with that occurrence's record live and the other retired,
// whatever levels the occurrences draw.
TEST_F(EngineBatchTest, RepeatedIdsIndexTheirLastOccurrence) {
  auto e = open();
  const NodeId ids = 300;
  auto vector_of = [](NodeId id, int round) {
    return std::vector<float>{static_cast<float>(round + 1), static_cast<float>(id)};
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<UnifiedNode> batch;
    for (NodeId id = 1; id <= ids; ++id) {
      batch.push_back(make_node(id, vector_of(id, 2 * pass)));
      batch.push_back(make_node(id, vector_of(id, 2 * pass + 1)));
    }
    BatchInsertOptions o;
    o.insert_mode = InsertMode::Incremental;
    ASSERT_TRUE(e->batch_insert_with_opts(batch, o));
    std::size_t wrong = 0;
    for (NodeId id = 1; id <= ids; ++id) {
      auto v = e->index()->stored_vector(id);
      const auto* full = v ? v->get<VectorRepresentations::Full>() : nullptr;
      wrong += full == nullptr || full->values != vector_of(id, 2 * pass + 1);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(e->index()->node_count(), ids);
    EXPECT_EQ(scan_l0(*e).indexed_vectors, ids);
  }
}

TEST_F(EngineBatchTest, FailedBackendBatchTombstonesItsRecords) {
  auto e = open();
  ASSERT_TRUE(e->batch_insert_with_opts(nodes(1, 2), {}));
  backend_slot().backend->fail_puts = true;
  EXPECT_FALSE(e->batch_insert_with_opts(nodes(2, 4), {}));  // rewrites node 2
  backend_slot().backend->fail_puts = false;
  EXPECT_FALSE(*e->backend()->get(BackendPartition::Default, node_key(4)));
  EXPECT_EQ(e->index()->node_count(), 2u);
  // The failed records are deleted and anonymous: a deleted record of node 2, newer than its
  // live one, would read as its delete in a rebuild from the store.
  const auto rep = scan_l0(*e);
  EXPECT_EQ(rep.indexed_vectors, 2u);
  EXPECT_EQ(rep.scanned_nodes, 2u);
  auto r = e->rebuild_vector_index();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*e->get(1));
  EXPECT_TRUE(*e->get(2));
}

TEST_F(EngineBatchTest, LoggedBatchIsReplayedAndSkipWalIsNot) {
  {
    auto e = open();
    ASSERT_TRUE(e->batch_insert_with_opts(nodes(1, 5), {}));
    BatchInsertOptions nolog;
    nolog.skip_wal = true;
    ASSERT_TRUE(e->batch_insert_with_opts(nodes(100, 3), nolog));
    EXPECT_EQ(e->wal()->total_records(), 7u);  // the 5 nodes between begin and commit
  }
  backend_slot().lose();
  auto e = open();
  EXPECT_EQ(e->replayed_records(), 5u);
  for (NodeId id = 1; id <= 5; ++id) EXPECT_EQ(first_component(*e, id), 1.0f);
}

// A batch with many new ids is indexed from several threads. Every node must be reachable
// through the graph (no flat route), and a second batch rewriting half of them (one id twice)
// must leave each rewritten node under its new vector only, with one live record per id.
TEST_F(EngineBatchTest, LargeBatchIsIndexedInParallelAndRewritesCleanly) {
  Config c = folder_config();
  c.flat_threshold = std::nullopt;
  auto e = open(c);
  const std::size_t n = 1500, dim = 8;
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  auto random_vector = [&] {
    std::vector<float> v(dim);
    for (auto& x : v) x = g(rng);
    return v;
  };
  std::vector<std::vector<float>> first(n), second(n / 2);
  std::vector<UnifiedNode> batch;
  for (std::size_t i = 0; i < n; ++i) {
    first[i] = random_vector();
    batch.push_back(make_node(i + 1, first[i]));
  }
  BatchInsertOptions o;
  o.insert_mode = InsertMode::Incremental;
  ASSERT_TRUE(e->batch_insert_with_opts(batch, o));
  auto ix = e->index();
  ASSERT_EQ(ix->node_count(), n);
  auto valid = ix->validate_index();
  ASSERT_TRUE(valid.has_value()) << valid.error()[0];
  auto top = [&](const std::vector<float>& q) {
    auto r = ix->search(q, all_bitset(), 1, nullptr, DistanceMetric::Cosine);
    return r.empty() ? NodeId{0} : r[0].first;
  };
  std::size_t found = 0;
  for (std::size_t i = 0; i < n; ++i) found += top(first[i]) == i + 1;
  EXPECT_GE(found, n * 97 / 100);

  batch.clear();
  for (std::size_t i = 0; i < n / 2; ++i) {
    second[i] = random_vector();
    batch.push_back(make_node(i + 1, second[i]));
  }
  const std::vector<float> last = random_vector();
  batch.push_back(make_node(1, last));  // the later occurrence wins
  ASSERT_TRUE(e->batch_insert_with_opts(batch, o));
  EXPECT_EQ(ix->node_count(), n);
  auto stored = ix->stored_vector(1);
  ASSERT_TRUE(stored && stored->get<VectorRepresentations::Full>());
  EXPECT_EQ(stored->get<VectorRepresentations::Full>()->values, last);
  std::size_t moved = 0, stale = 0;
  for (std::size_t i = 1; i < n / 2; ++i) {
    moved += top(second[i]) == i + 1;
    stale += top(first[i]) == i + 1 && first[i] != second[i];
  }
  EXPECT_GE(moved, (n / 2) * 97 / 100);
  EXPECT_LE(stale, n / 100);  // an old vector may still land nearest its rewritten node by chance
  EXPECT_EQ(first_component(*e, 1), last[0]);
  const auto rep = scan_l0(*e);
  EXPECT_EQ(rep.indexed_vectors, n);
}

// Deferred index inserts: each batch's new ids are indexed on the pool while the caller goes
// on, beside the inserts of earlier batches of other new ids. A later batch rewriting some of
// them (deferred ones still running or long done), a delete, and a flush each find the index
// complete first; after the join every node reads back under its last vector, and the saved
// index holds them all.
TEST_F(EngineBatchTest, DeferredIndexInsertsAreJoinedBeforeAnyOtherWriter) {
  const std::size_t n = 300;
  auto vec_of = [](NodeId id, int round) {
    return std::vector<float>{static_cast<float>(round + 1), static_cast<float>(id)};
  };
  BatchInsertOptions o;
  o.insert_mode = InsertMode::Incremental;
  o.defer_index = true;
  std::map<NodeId, int> last_round;
  {
    auto e = open();
    auto batch_of = [&](NodeId first, std::size_t count, int round) {
      std::vector<UnifiedNode> b;
      for (NodeId id = first; id < first + count; ++id) {
        b.push_back(make_node(id, vec_of(id, round)));
        last_round[id] = round;
      }
      return b;
    };
    ASSERT_TRUE(e->batch_insert_with_opts(batch_of(1, n, 0), o));
    // New ids beside the deferred ones, then new ids and rewrites of a batch that may still
    // be running.
    ASSERT_TRUE(e->batch_insert_with_opts(batch_of(5 * n, n, 4), o));
    ASSERT_TRUE(e->batch_insert_with_opts(batch_of(6 * n, n, 5), o));
    ASSERT_TRUE(e->batch_insert_with_opts(batch_of(6 * n + n / 2, n, 6), o));
    // New ids and rewrites of an earlier deferred batch's ids in one batch.
    ASSERT_TRUE(e->batch_insert_with_opts(batch_of(n / 2, n, 1), o));
    ASSERT_TRUE(e->batch_insert_with_opts(batch_of(2 * n, n, 2), o));
    ASSERT_TRUE(e->remove(2 * n + 5, "test"));
    last_round.erase(2 * n + 5);
    ASSERT_TRUE(e->batch_insert_with_opts(batch_of(3 * n, n, 3), o));
    ASSERT_TRUE(e->flush());
    ASSERT_TRUE(e->join_index_writes());
    EXPECT_EQ(e->index()->node_count(), last_round.size());
    std::size_t wrong = 0;
    for (const auto& [id, round] : last_round) wrong += first_component(*e, id) != round + 1.0f;
    EXPECT_EQ(wrong, 0u);
    EXPECT_FALSE(*e->get(2 * n + 5));
    auto valid = e->index()->validate_index();
    EXPECT_TRUE(valid.has_value()) << valid.error()[0];
  }
  auto e = open();
  EXPECT_EQ(e->replayed_records(), 0u);  // everything came back from the saved files
  EXPECT_EQ(e->index()->node_count(), last_round.size());
  std::size_t wrong = 0;
  for (const auto& [id, round] : last_round) wrong += first_component(*e, id) != round + 1.0f;
  EXPECT_EQ(wrong, 0u);
}

// A written batch's vector-store pages leave the process (a bulk load would otherwise hold the
// whole store resident), and every record still reads back, before and after a reopen.
TEST_F(EngineBatchTest, WrittenBatchPagesLeaveTheProcessAndStayReadable) {
  const std::size_t n = 2000, dim = 64;  // about 600 KiB of records
  auto vec_of = [&](std::size_t i) {
    std::vector<float> v(dim);
    for (std::size_t d = 0; d < dim; ++d) v[d] = static_cast<float>(i + 1) + 0.01f * d;
    return v;
  };
  std::vector<UnifiedNode> batch;
  for (std::size_t i = 0; i < n; ++i) batch.push_back(make_node(i + 1, vec_of(i)));
  auto check_all = [&](StorageEngine& e) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto got = e.get(i + 1);
      const auto* full = got && *got ? (*got)->vector.get<VectorRepresentations::Full>() : nullptr;
      wrong += full == nullptr || full->values != vec_of(i);
    }
    EXPECT_EQ(wrong, 0u);
  };
  {
    auto e = open();
    BatchInsertOptions o;
    o.insert_mode = InsertMode::Incremental;
    ASSERT_TRUE(e->batch_insert_with_opts(batch, o));
    std::string path;
    {
      auto g = e->vstore0();
      ASSERT_TRUE(g);
      path = g->file().path();
    }
    // The file header and the pages the batch shares with its neighbours may stay.
    EXPECT_LE(resident_kib_of(path), 64u);
    check_all(*e);
    ASSERT_TRUE(e->flush());
  }
  auto e = open();
  check_all(*e);
}

// Growth reserves space ahead of the records (doubling); a closed store keeps only what its
// records need, and reopening it, writing on and replaying after a crash-like drop all work.
TEST_F(EngineBatchTest, CloseGivesBackTheReserveButKeepsEveryRecord) {
  namespace fs = std::filesystem;
  const fs::path l0 = dir_.path() / "data" / tier_file_name(0);
  BatchInsertOptions o;
  o.skip_existing_check = true;
  o.insert_mode = InsertMode::Incremental;
  std::uint64_t cursor = 0;
  {
    auto e = open();
    for (NodeId first : {1, 2001}) ASSERT_TRUE(e->batch_insert_with_opts(nodes(first, 2000), o));
    ASSERT_TRUE(e->flush());
    cursor = e->vstore_cursor();
    ASSERT_GT(fs::file_size(l0), cursor + 4096);  // the reserve this test is about
  }
  EXPECT_EQ(fs::file_size(l0), (cursor + 4095) / 4096 * 4096);
  for (unsigned t = 1; t < 4; ++t) {
    EXPECT_LE(fs::file_size(dir_.path() / "data" / tier_file_name(t)), 4096u);
  }
  {
    auto e = open();
    EXPECT_EQ(e->vstore_cursor(), cursor);
    EXPECT_EQ(first_component(*e, 1), 1.0f);
    EXPECT_EQ(first_component(*e, 4000), 1.0f);
    // Appends grow the trimmed file again; dropped without a flush, the log brings them back.
    ASSERT_TRUE(e->batch_insert_with_opts(nodes(9001, 500, 2), o));
  }
  auto e = open();
  EXPECT_EQ(first_component(*e, 2000), 1.0f);
  EXPECT_EQ(first_component(*e, 9500), 2.0f);
  EXPECT_EQ(e->index()->node_count(), 4500u);
}

}  // namespace
}  // namespace zuruver::storage
