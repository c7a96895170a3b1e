// StorageEngine: open and folder layout, locking, read-only refusal, the insert lock, node
// reads, writes and deletes, replay after a drop without flush, and the mended faults.
#include "storage/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/codec.h"
#include "storage/engine/engine_test_util.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

namespace fs = std::filesystem;
using testing::backend_slot;
using testing::folder_config;
using testing::make_node;
using testing::TempDir;

class EngineTest : public testing::EngineFixture {
 protected:
  std::string data(const std::string& name) const { return (dir_.path() / "data" / name).string(); }
  static std::vector<float> vec_of(const std::optional<UnifiedNode>& n) {
    if (!n) return {};
    auto* f = n->vector.get<VectorRepresentations::Full>();
    return f ? f->values : std::vector<float>{};
  }
};

TEST_F(EngineTest, FreshFolderLayoutAndNoIndexFileBeforeFlush) {
  auto e = open();
  ASSERT_TRUE(e);
  for (const char* f : {".tarnu.lock", ".tarnu.schema"}) EXPECT_TRUE(fs::exists(dir_.path() / f));
  for (unsigned t = 0; t < 4; ++t) {
    // Tiers start small and grow with their data.
    EXPECT_EQ(fs::file_size(data(tier_file_name(t))), kVStoreTierInitialSize);
    EXPECT_TRUE(fs::exists(data(fmt::format("tarnu.shard{}.wal", t))));
  }
  EXPECT_EQ(testing::read_file(data("tarnu.wal.shards")), "4");
  EXPECT_FALSE(fs::exists(data("vector_index.bin")));
}

TEST_F(EngineTest, InMemoryOpenTouchesNoFile) {
  Config c;
  c.backend = BackendKind::InMemory;
  const fs::path p = dir_.path() / "never" / "made";
  auto e = StorageEngine::open_with_config(p.string(), c);
  ASSERT_TRUE(e) << e.error().to_string();
  ASSERT_TRUE((*e)->insert(make_node(1, {1, 0})));
  EXPECT_TRUE((*(*e)->get(1)).has_value());
  EXPECT_FALSE(fs::exists(p.parent_path()));
}

TEST_F(EngineTest, SecondOpenIsBusyAndReadOnlyRefusesWrites) {
  auto e = open();
  ASSERT_TRUE(e->insert(make_node(7, {1, 2})));
  const std::string path = dir_.path().string();
  auto again = StorageEngine::open_with_config(path, folder_config());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::DatabaseBusy);
  EXPECT_EQ(*again.error().text(), "Database at '" + path +
                                       "' is locked by another process. Cannot acquire "
                                       "exclusive writer lock within timeout.");
  Config ro = folder_config();
  ro.read_only = true;
  auto reader = StorageEngine::open_with_config(path, ro);
  ASSERT_FALSE(reader);
  EXPECT_EQ(*reader.error().text(),
            "Database at '" + path +
                "' is locked exclusively by another process (writer). Cannot acquire shared "
                "read-only lock within timeout.");
  e.reset();

  auto r = open(ro);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r->get(7)).has_value());  // rebuilt from tier L0, metadata in the backend
  const auto before = r->cardinality_snapshot();
  UnifiedNode n = make_node(8, {1, 1});
  n.set_field("k", Value::make_int(1));
  for (Status st :
       {r->insert(n), r->remove(7, "test"),
        r->put_to_partition(BackendPartition::Versions, "k", "v"), r->write_backend_batch({})}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(),
              "Validation error on read_only: StorageEngine is read-only; write operation "
              "rejected");
  }
  EXPECT_EQ(r->cardinality_snapshot(), before);
  EXPECT_FALSE(r->scalar_index()->ids("k", Value::make_int(1)));
}

TEST_F(EngineTest, MissingFoldersOnReadOnlyOpen) {
  Config ro = folder_config();
  ro.read_only = true;
  auto e = StorageEngine::open_with_config((dir_.path() / "absent").string(), ro);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.error().payload<Error::NotFoundInfo>()->kind, "database_path");
}

TEST_F(EngineTest, RocksDbKindFailsAfterLockAndSchema) {
  Config c = folder_config();
  c.backend = BackendKind::RocksDb;
  auto e = StorageEngine::open_with_config(dir_.path().string(), c);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::Validation);
  EXPECT_TRUE(fs::exists(dir_.path() / ".tarnu.lock"));
  EXPECT_TRUE(fs::exists(dir_.path() / ".tarnu.schema"));
}

TEST_F(EngineTest, UncommittedTransactionIsNotReplayed) {
  {
    auto e = open();
    ASSERT_TRUE(e->insert(make_node(1, {1, 0})));
    WalRecord begin{WalRecord::TxBegin{77}};
    ASSERT_TRUE(e->wal()->append(encode_wal_record(begin)));
    ASSERT_TRUE(e->insert(make_node(2, {0, 1})));
  }
  backend_slot().lose();
  auto e = open();
  EXPECT_TRUE(*e->get(1));
  EXPECT_FALSE(*e->get(2));
}

TEST_F(EngineTest, InsertLockTimeoutNamesTheSite) {
  Config c = folder_config();
  c.insert_lock_timeout_ms = 0;
  auto e = open(c);
  ASSERT_TRUE(e->insert(make_node(1, {1, 0})));  // uncontended
  e->insert_lock().lock();
  auto st = e->insert(make_node(2, {0, 1}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(),
            "Operation acquire insert_lock in insert (WAL + queue) timed out after 0ms");
  auto del = e->remove(1, "test");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().payload<Error::TimeoutInfo>()->operation, kSiteDelete);
  e->insert_lock().unlock();
  EXPECT_TRUE(e->insert(make_node(2, {0, 1})));
}

TEST(InsertLockTest, WaitersAreServedInArrivalOrder) {
  InsertLock lock;
  lock.lock();
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&, i] {
      lock.lock();
      {
        std::lock_guard g(mu);
        order.push_back(i);
      }
      lock.unlock();
    });
    // Let each thread queue before the next arrives.
    while (lock.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  lock.unlock();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(EngineTest, WriteReadDeleteAndSideIndexes) {
  auto e = open();
  UnifiedNode a = make_node(1, {1, 0, 0});
  a.set_field("color", Value::make_string("red"));
  a.add_edge(2, 0);
  UnifiedNode b = make_node(2, {0, 1, 0});
  b.tier = NodeTier::Hot;
  b.set_field("color", Value::make_string("red"));
  UnifiedNode c = make_node(3, {0, 0, 1});
  c.add_edge(2, 1);
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(e->insert(*n));

  auto got = e->get(1);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(vec_of(*got), (std::vector<float>{1, 0, 0}));
  EXPECT_EQ((*got)->fields, a.fields);
  EXPECT_EQ((*got)->edges, a.edges);
  // Hot nodes are cached; a cache hit comes first.
  EXPECT_TRUE(e->cache_contains(2));
  auto many = e->get_many({1, 2, 3});
  ASSERT_TRUE(many);
  std::vector<NodeId> ids;
  for (auto& n : *many) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<NodeId>{2, 1, 3}));
  auto page = e->scan_nodes_page("", 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first.size(), 2u);
  EXPECT_EQ(page->second, node_id_to_string(page->first.back().id));
  EXPECT_EQ(e->scan_nodes_page("", 0)->first.size(), 0u);

  // Metadata carries the transaction stamp 1.
  auto raw = e->backend()->get(BackendPartition::Default, node_key(1));
  EXPECT_EQ(deserialize_node_payload(**raw)->txn_stamp, 1u);
  EXPECT_EQ(e->cardinality_snapshot()["color"]["red"], 2u);
  EXPECT_TRUE(e->edge_index().contains(1, 2));

  // Deleting 2 removes the pairs pointing at it and its scalar entries.
  const auto offset = *e->index()->storage_offset_of(2);
  ASSERT_TRUE(e->remove(2, "test"));
  EXPECT_FALSE(*e->get(2));
  EXPECT_FALSE(e->edge_index().contains(1, 2));
  EXPECT_FALSE(e->edge_index().contains(3, 2));
  EXPECT_EQ(e->scalar_index()->ids("color", Value::make_string("red")), (std::vector<NodeId>{1}));
  EXPECT_EQ(e->cardinality_snapshot()["color"]["red"], 1u);
  // The single-field lookup reads the same statistics.
  using Entry = std::pair<std::uint64_t, std::uint64_t>;
  const auto snap = e->cardinality_snapshot();
  EXPECT_EQ(e->field_cardinality("color", "red"), (Entry{snap.at("color").size(), 1u}));
  EXPECT_EQ(e->field_cardinality("color", "mauve"), (Entry{snap.at("color").size(), 0u}));
  EXPECT_EQ(e->field_cardinality("no-such-field", "red"), std::nullopt);
  {
    auto g = e->vstore_segment_reader(0, 2);
    EXPECT_TRUE(g->file().read_node_header(offset)->deleted());
  }
  // Deleting an id that is not stored succeeds; deleting the rest leaves no entry point.
  EXPECT_TRUE(e->remove(99, "test"));
  ASSERT_TRUE(e->remove(1, "test"));
  ASSERT_TRUE(e->remove(3, "test"));
  EXPECT_FALSE(e->index()->entry_point());
  EXPECT_TRUE(e->scan_nodes()->empty());
}

TEST_F(EngineTest, ReadTogetherNodesArePrefetched) {
  auto e = open();
  for (NodeId id = 1; id <= 3; ++id) ASSERT_TRUE(e->insert(make_node(id, {1, float(id)})));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(e->get_many({1, 2})->size(), 2u);
  EXPECT_EQ(e->cache_warmer().count(1, 2), 3u);
  EXPECT_FALSE(e->cache_contains(1));
  ASSERT_TRUE(*e->get(1));
  EXPECT_FALSE(e->cache_contains(1));  // a plain read is not cached
  EXPECT_TRUE(e->cache_contains(2));   // its usual follower is
  EXPECT_FALSE(e->cache_contains(3));
}

// Batched readers copy cached nodes side by side while a writer keeps replacing them: every
// copy is one whole version (its field and its vector agree), and no read loses a node.
TEST_F(EngineTest, BatchedReadsOfCachedNodesDuringRewrites) {
  auto e = open();
  constexpr int kNodes = 8, kRounds = 60;
  auto version = [](NodeId id, int round) {
    UnifiedNode n = make_node(id, {float(round), float(id), 1});
    n.set_field("round", Value::make_int(round));
    n.tier = NodeTier::Hot;
    return n;
  };
  std::vector<NodeId> ids;
  for (NodeId id = 1; id <= kNodes; ++id) {
    ASSERT_TRUE(e->insert(version(id, 0)));
    ids.push_back(id);
  }
  ASSERT_TRUE(e->cache_contains(1));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto many = e->get_many(ids);
        if (!many || many->size() != ids.size()) {
          ++wrong;
          continue;
        }
        for (const UnifiedNode& n : *many) {
          const FieldValue* f = n.get_field("round");
          const auto* v = n.vector.get<VectorRepresentations::Full>();
          if (f == nullptr || v == nullptr || v->values.size() != 3 ||
              *f != Value::make_int(static_cast<i64>(v->values[0]))) {
            ++wrong;
          }
        }
        (void)e->get(ids[0]);  // asks the warmer, which the batches keep feeding
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) {
    for (NodeId id : ids) ASSERT_TRUE(e->insert(version(id, round)));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  auto last = e->get_many(ids);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), ids.size());
  for (const UnifiedNode& n : *last) EXPECT_EQ(*n.get_field("round"), Value::make_int(kRounds));
}

TEST_F(EngineTest, ConcurrentWritersAndReaders) {
  auto e = open();
  constexpr int kWriters = 4, kPerWriter = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        NodeId id = static_cast<NodeId>(w * 1000 + i + 1);
        UnifiedNode n = make_node(id, {1, float(i), float(w)});
        n.set_field("w", Value::make_int(w));
        n.tier = i % 2 ? NodeTier::Hot : NodeTier::Cold;
        EXPECT_TRUE(e->insert(n));
        if (i % 5 == 0) {
          EXPECT_TRUE(e->remove(id, "test"));
        }
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      for (NodeId id : {NodeId{1}, NodeId{1002}, NodeId{2003}}) (void)e->get(id);
      (void)e->get_many({2, 1003, 3004});
      (void)e->scan_nodes();
    }
  });
  for (auto& t : ts) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(e->scan_nodes()->size(), static_cast<std::size_t>(kWriters * (kPerWriter - 8)));
  EXPECT_EQ(e->index()->node_count(), static_cast<std::uint64_t>(kWriters * (kPerWriter - 8)));
}

// Tier L0 grows (and is remapped) many times while readers decode records through the
// mapping; every reader sees each written node's exact vector, and after a reopen so does the
// next process. Cold nodes are read from the store, not the node cache.
TEST_F(EngineTest, TierGrowsWhileReadersReadAndAfterReopen) {
  constexpr int kNodes = 600;
  constexpr std::size_t kDim = 256;  // 1 KiB a vector: L0 doubles four times
  auto vector_of = [](int id) {
    std::vector<float> v(kDim, 0.25f);
    v[0] = static_cast<float>(id);
    v[kDim - 1] = static_cast<float>(-id);
    return v;
  };
  Config c = folder_config();
  c.flush_threshold = 1000;  // group commit: the writer is not held up by syncs
  {
    auto e = open(c);
    std::atomic<int> written{0};
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937 rng(r);
        while (!done) {
          const int n = written.load();
          if (n == 0) continue;
          const int id = 1 + static_cast<int>(rng() % n);
          auto got = e->get(static_cast<NodeId>(id));
          if (!got || !*got || vec_of(*got) != vector_of(id)) ++wrong;
          if (n < 2) continue;
          auto many = e->get_many({static_cast<NodeId>(1), static_cast<NodeId>(n)});
          if (!many || many->size() != 2) {
            ++wrong;
            continue;
          }
          for (const UnifiedNode& m : *many)
            if (vec_of(m) != vector_of(static_cast<int>(m.id))) ++wrong;
        }
      });
    }
    const std::uint64_t start_size = fs::file_size(data(tier_file_name(0)));
    for (int id = 1; id <= kNodes; ++id) {
      ASSERT_TRUE(e->insert(make_node(static_cast<NodeId>(id), vector_of(id))));
      written = id;
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Proportional to the data: 600 records of 1088 bytes in under twice their size.
    const std::uint64_t grown = fs::file_size(data(tier_file_name(0)));
    EXPECT_GT(grown, 4 * start_size);
    EXPECT_LT(grown, 2u * kNodes * 1088);
  }
  for (bool flushed : {false, true}) {
    auto e = open(c);
    for (int id = 1; id <= kNodes; ++id) {
      ASSERT_EQ(vec_of(*e->get(static_cast<NodeId>(id))), vector_of(id)) << id;
    }
    if (!flushed) {
      ASSERT_TRUE(e->flush());
    }
  }
  // An unused tier never grew; closed, it keeps only the page of its header.
  EXPECT_EQ(fs::file_size(data(tier_file_name(1))), 4096u);
}

// A reopened engine's index reads the floats of the nodes it loaded from the tier's mapping.
// Updates, deletes, growth of the tier past that mapping, a re-layout renamed over the tier and
// the close of the engine never leave a search scoring a node with a vector it does not have:
// after each, every hit of an exact search (below the flat threshold) over the index a search
// holds is a live node, scored with its current vector.
TEST_F(EngineTest, LoadedIndexScoresStoredVectorsThroughStoreChanges) {
  constexpr std::size_t kDim = 32;
  const std::uint32_t seed = 4242;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  auto random_vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = dist(rng);
    return v;
  };
  std::map<NodeId, std::vector<float>> model;
  {
    auto e = open();
    for (NodeId id = 1; id <= 200; ++id) {
      model[id] = random_vector();
      ASSERT_TRUE(e->insert(make_node(id, model[id])));
    }
    ASSERT_TRUE(e->flush());  // saves the index file the reopen loads
  }
  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      d += double{a[i]} * b[i];
      na += double{a[i]} * a[i];
      nb += double{b[i]} * b[i];
    }
    return d / std::sqrt(na * nb);
  };
  auto e = open();
  std::shared_ptr<index::IndexPort> ix = e->index();
  const std::uint64_t size_at_open = fs::file_size(data(tier_file_name(0)));
  auto check = [&](std::string_view step) {
    std::vector<std::vector<float>> queries;
    for (const auto& [id, v] : model) queries.push_back(v);
    for (int i = 0; i < 20; ++i) queries.push_back(random_vector());
    for (const auto& q : queries) {
      auto hits =
          ix->search_nearest(q, std::nullopt, std::nullopt, FilterBitset::all_set(), 10, nullptr);
      ASSERT_EQ(hits.size(), 10u) << step;
      for (const auto& [id, score] : hits) {
        auto it = model.find(id);
        ASSERT_NE(it, model.end())
            << step << ": node " << static_cast<std::uint64_t>(id) << " is not live";
        EXPECT_NEAR(score, cosine(q, it->second), 1e-4)
            << step << ": node " << static_cast<std::uint64_t>(id);
      }
    }
  };
  check("reopened");
  const std::vector<std::pair<std::string_view, std::function<void()>>> steps = {
      {"updated",
       [&] {
         for (NodeId id = 1; id <= 20; ++id) {
           model[id] = random_vector();
           ASSERT_TRUE(e->insert(make_node(id, model[id])));
         }
       }},
      {"deleted",
       [&] {
         for (NodeId id = 21; id <= 40; ++id) {
           ASSERT_TRUE(e->remove(id, "test"));
           model.erase(id);
         }
       }},
      {"grown",
       [&] {
         for (NodeId id = 1001; id <= 1300; ++id) {
           model[id] = random_vector();
           ASSERT_TRUE(e->insert(make_node(id, model[id])));
         }
         EXPECT_GT(fs::file_size(data(tier_file_name(0))), size_at_open);
       }},
      {"re-laid out", [&] { ASSERT_TRUE(e->compact_layout_bfs()); }},
      {"engine closed", [&] { e.reset(); }},
  };
  for (const auto& [step, run] : steps) {
    run();
    check(step);
  }
}

// Reads of stored vectors (get, get_many, the vector scans with and without known places, paged
// scans) copy the records out with pread: a million-record store read at random would otherwise
// stay resident in the process block by block. They read what was written. Reopened, the index
// reads the (small) store's floats in place, and the records are copied out of the mapping
// instead: the same values.
TEST_F(EngineTest, VectorReadsLeaveTheStoreOutOfTheProcess) {
  const std::size_t n = 1500, dim = 48;
  auto vec_of = [&](std::size_t i) {
    std::vector<float> v(dim);
    for (std::size_t d = 0; d < dim; ++d) v[d] = static_cast<float>(i + 1) + 0.01f * d;
    return v;
  };
  std::vector<UnifiedNode> batch;
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(make_node(i + 1, vec_of(i)));
    ids.push_back(i + 1);
  }
  auto read_all = [&](StorageEngine& e) {
    std::size_t wrong = 0;
    auto check = [&](NodeId id, std::span<const float> v) {
      wrong += !std::ranges::equal(v, vec_of(static_cast<std::size_t>(id - 1)));
    };
    std::size_t seen = 0;
    EXPECT_TRUE(e.for_each_full_vector(ids, [&](NodeId id, std::span<const float> v) {
      check(id, v);
      ++seen;
    }));
    std::vector<std::uint64_t> places(n);
    e.locate_vectors(ids, places);
    EXPECT_TRUE(e.for_each_full_vector_at(ids, places, [&](NodeId id, std::span<const float> v) {
      check(id, v);
      ++seen;
    }));
    auto many = e.get_many(ids, false);
    EXPECT_TRUE(many);
    for (const UnifiedNode& node : *many) {
      check(node.id, node.vector.get<VectorRepresentations::Full>()->values);
      ++seen;
    }
    auto page = e.scan_nodes_page("", n);
    EXPECT_TRUE(page);
    for (const UnifiedNode& node : page->first) {
      check(node.id, node.vector.get<VectorRepresentations::Full>()->values);
      ++seen;
    }
    for (NodeId id : {NodeId{1}, NodeId{n / 2}, NodeId{n}}) {
      auto got = e.get(id);
      EXPECT_TRUE(got && *got);
      check(id, (*got)->vector.get<VectorRepresentations::Full>()->values);
      ++seen;
    }
    EXPECT_EQ(seen, 4 * n + 3);
    EXPECT_EQ(wrong, 0u);
  };
  std::string path;
  {
    auto e = open();
    BatchInsertOptions o;
    o.insert_mode = InsertMode::Incremental;
    ASSERT_TRUE(e->batch_insert_with_opts(batch, o));
    {
      auto g = e->vstore0();
      ASSERT_TRUE(g);
      path = g->file().path();
      g->file().release_pages(0, g->file().size());
    }
    const std::uint64_t resident = testing::resident_kib_of(path);
    EXPECT_FALSE(e->index()->reads_store_in_place());
    read_all(*e);
    EXPECT_LE(testing::resident_kib_of(path), resident);
    ASSERT_TRUE(e->flush());  // saves the index over the store
  }
  auto e = open();
  EXPECT_TRUE(e->index()->reads_store_in_place());
  read_all(*e);
}

// A scan without vectors returns the same nodes, fields and scores as a full one, only
// without their vectors; a reopen rebuilds the scalar index and statistics from one pass.
TEST_F(EngineTest, ScanWithoutVectorsMatchesTheFullScan) {
  {
    auto e = open();
    for (NodeId id = 1; id <= 6; ++id) {
      UnifiedNode n = make_node(id, {static_cast<float>(id), 1});
      n.set_field("f", Value::make_int(static_cast<i64>(id % 2)));
      if (id == 3) n.vector = VectorRepresentations::none();
      ASSERT_TRUE(e->insert(n));
    }
    ASSERT_TRUE(e->remove(4, "test"));
  }
  auto e = open();
  auto full = e->scan_nodes_page("", 100);
  auto bare = e->scan_nodes_page("", 100, /*with_vectors=*/false);
  ASSERT_TRUE(full && bare);
  ASSERT_EQ(full->first.size(), 5u);
  ASSERT_EQ(bare->first.size(), full->first.size());
  for (std::size_t i = 0; i < full->first.size(); ++i) {
    const UnifiedNode& a = full->first[i];
    const UnifiedNode& b = bare->first[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.fields, b.fields);
    EXPECT_EQ(a.confidence_score, b.confidence_score);
    EXPECT_TRUE(vec_of(b).empty());
  }
  EXPECT_EQ(e->scalar_index()->ids("f", Value::make_int(1)), (std::vector<NodeId>{1, 3, 5}));
  EXPECT_EQ(e->cardinality_snapshot()["f"]["0"], 2u);
}

// A reader keeps the scalar index it took while a rebuild replaces it (the query layer holds it
// across a whole scan).
TEST_F(EngineTest, ScalarIndexReaderOutlivesARebuild) {
  auto e = open();
  for (NodeId id = 1; id <= 4; ++id) {
    UnifiedNode n = make_node(id, {static_cast<float>(id), 1});
    n.set_field("f", Value::make_int(static_cast<i64>(id % 2)));
    ASSERT_TRUE(e->insert(n));
  }
  const auto held = e->scalar_index();
  ASSERT_TRUE(e->rebuild_scalar_index());
  UnifiedNode n = make_node(5, {5, 1});
  n.set_field("f", Value::make_int(1));
  ASSERT_TRUE(e->insert(n));
  EXPECT_EQ(held->ids("f", Value::make_int(1)), (std::vector<NodeId>{1, 3}));
  EXPECT_EQ(e->scalar_index()->ids("f", Value::make_int(1)), (std::vector<NodeId>{1, 3, 5}));
}

// Rewrites retire the record a reader may have just located; the reader follows the index to
// the new record instead of reporting the node absent.
TEST_F(EngineTest, ReadsDuringRewritesAlwaysFindTheNode) {
  Config c = folder_config();
  c.flush_threshold = 1000;  // group commit: the writer is not held up by syncs
  auto e = open(c);
  ASSERT_TRUE(e->insert(make_node(1, {1, 0})));
  ASSERT_TRUE(e->insert(make_node(2, {0, 1})));
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done) {
      auto got = e->get(1);
      if (!got || !*got) ++misses;
      auto many = e->get_many({1, 2});
      if (!many || many->size() != 2) ++misses;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(e->insert(make_node(1, {1, float(i)})));
  done = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST_F(EngineTest, UpdateMovesCountsAndRetiresTheOldRecord) {
  auto e = open();
  UnifiedNode n = make_node(5, {1, 1});
  n.set_field("f", Value::make_int(1));
  ASSERT_TRUE(e->insert(n));
  const auto first = *e->index()->storage_offset_of(5);
  n.set_field("f", Value::make_int(2));
  n.vector = VectorRepresentations::full({2, 1});
  ASSERT_TRUE(e->insert(n));
  auto stats = e->cardinality_snapshot();
  EXPECT_FALSE(stats["f"].contains("1"));
  EXPECT_EQ(stats["f"]["2"], 1u);
  // No id under the old value (none at all when the statistics were filled after the update).
  const auto old_ids = e->scalar_index()->ids("f", Value::make_int(1));
  EXPECT_TRUE(!old_ids || old_ids->empty());
  EXPECT_EQ(vec_of(*e->get(5)), (std::vector<float>{2, 1}));
  auto g = e->vstore_segment_reader(0, 5);
  EXPECT_TRUE(g->file().read_node_header(first)->deleted());
}

TEST_F(EngineTest, DropWithoutFlushReplaysTheLog) {
  {
    auto e = open();
    for (NodeId id = 1; id <= 5; ++id) {
      UnifiedNode n = make_node(id, {static_cast<float>(id), 1});
      n.set_field("n", Value::make_int(static_cast<i64>(id)));
      ASSERT_TRUE(e->insert(n));
    }
    ASSERT_TRUE(e->insert(make_node(2, {9, 9})));
    ASSERT_TRUE(e->remove(4, "test"));
  }
  for (bool lose : {false, true}) {
    if (lose) backend_slot().lose();
    auto e = open();
    EXPECT_EQ(e->replayed_records(), 7u);
    EXPECT_EQ(vec_of(*e->get(2)), (std::vector<float>{9, 9}));
    EXPECT_FALSE(*e->get(4));
    EXPECT_EQ(e->scan_nodes()->size(), 4u);
    EXPECT_EQ(e->index()->node_count(), 4u);
    EXPECT_EQ(e->scalar_index()->ids("n", Value::make_int(5)), std::vector<NodeId>{5});
  }
}

TEST_F(EngineTest, CheckpointSkipsRecordsPerShard) {
  {
    auto e = open();  // four shards: 10 records spread 3, 3, 2, 2
    for (NodeId id = 0; id < 10; ++id) ASSERT_TRUE(e->insert(make_node(id + 100, {1, float(id)})));
  }
  // Without its nodes the backend shows which records replay restored (a backend that lost
  // every node the checkpoint covers is refused).
  auto set_checkpoint = [&](std::uint64_t c, bool lose = true) {
    if (lose) backend_slot().lose();
    std::string v;
    Encoder(v).put_u64(c);
    ASSERT_TRUE(backend_slot().backend->put(BackendPartition::InternalMetadata, kCheckpointKey, v));
  };
  set_checkpoint(10, false);
  EXPECT_EQ(open()->replayed_records(), 0u);
  set_checkpoint(9);
  auto e = open();
  EXPECT_EQ(e->replayed_records(), 1u);
  auto nodes = e->scan_nodes();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(nodes->front().id, 109u);
  e.reset();
  backend_slot().lose();
  ASSERT_TRUE(backend_slot().backend->put(BackendPartition::InternalMetadata, kCheckpointKey,
                                          std::string(8, '\0')));
  EXPECT_EQ(open()->replayed_records(), 10u);
}

// A refused write never reaches the log: it neither reappears nor breaks the next open.
TEST_F(EngineTest, ZeroNormVectorIsRefusedBeforeTheLog) {
  {
    auto e = open();
    ASSERT_TRUE(e->insert(make_node(1, {1, 0})));
    const auto records = e->wal()->total_records();
    auto st = e->insert(make_node(2, {0, 0}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e->wal()->total_records(), records);
    EXPECT_FALSE(e->cardinality_snapshot().contains("x"));
  }
  backend_slot().lose();
  auto e = open();
  EXPECT_TRUE(*e->get(1));
  EXPECT_FALSE(*e->get(2));
}

// A log written before these checks may hold a write the index refuses: replay skips it.
TEST_F(EngineTest, ReplaySkipsARecordTheIndexRefuses) {
  {
    auto e = open();
    ASSERT_TRUE(e->wal()->append(encode_wal_record(WalRecord::insert(make_node(3, {0, 0})))));
    ASSERT_TRUE(e->insert(make_node(4, {1, 1})));
  }
  backend_slot().lose();
  auto e = open();
  EXPECT_FALSE(*e->get(3));
  EXPECT_TRUE(*e->get(4));
}

// A backend failure during an update keeps the previous version readable, now and after a
// restart; a failed first write of a node does not come back either.
TEST_F(EngineTest, FailedBackendPutKeepsThePreviousVersion) {
  {
    auto e = open();
    ASSERT_TRUE(e->insert(make_node(1, {1, 0})));
    backend_slot().backend->fail_puts = true;
    ASSERT_FALSE(e->insert(make_node(1, {0, 1})));
    ASSERT_FALSE(e->insert(make_node(2, {1, 1})));
    backend_slot().backend->fail_puts = false;
    EXPECT_EQ(vec_of(*e->get(1)), (std::vector<float>{1, 0}));
    EXPECT_FALSE(*e->get(2));
    EXPECT_FALSE(e->index()->contains_node(2));
  }
  for (bool lose : {false, true}) {
    if (lose) backend_slot().lose();
    auto e = open();
    EXPECT_EQ(vec_of(*e->get(1)), (std::vector<float>{1, 0})) << "lose=" << lose;
    EXPECT_FALSE(*e->get(2));
  }
}

TEST_F(EngineTest, ZeroShardSettingStillRecovers) {
  Config c = folder_config();
  c.wal_shards = 0;
  {
    auto e = open(c);
    for (NodeId id = 1; id <= 3; ++id) ASSERT_TRUE(e->insert(make_node(id, {1, float(id)})));
  }
  backend_slot().lose();
  auto e = open(c);
  EXPECT_EQ(e->scan_nodes()->size(), 3u);
}

// Without a log replay (read-only), the index comes from tier L0 alone: the newest record of
// each id wins and deleted nodes stay deleted.
TEST_F(EngineTest, RebuildFromVectorStoreKeepsNewestRecord) {
  {
    auto e = open();
    ASSERT_TRUE(e->insert(make_node(1, {1, 0})));
    ASSERT_TRUE(e->insert(make_node(2, {0, 1})));
    ASSERT_TRUE(e->insert(make_node(1, {3, 3})));
    ASSERT_TRUE(e->remove(2, "test"));
  }
  Config ro = folder_config();
  ro.read_only = true;
  auto e = open(ro);
  EXPECT_EQ(vec_of(*e->get(1)), (std::vector<float>{3, 3}));
  EXPECT_FALSE(e->index()->contains_node(2));
}

TEST(VStoreRebuildTest, NewestRecordPerIdAndCounts) {
  auto f = File::create_in_memory(1 << 20);
  std::vector<std::uint64_t> offs;
  for (auto [id, v] : std::vector<std::pair<NodeId, std::vector<float>>>{
           {1, {1, 0}}, {2, {0, 1}}, {1, {5, 5}}, {3, {}}}) {
    UnifiedNode n(id);
    if (!v.empty()) n.vector = VectorRepresentations::full(v);
    offs.push_back(*write_node_to_vstore(*f, n));
  }
  // Node 2's only record is deleted; node 1's first record is superseded (still live).
  auto h = *f->read_node_header(offs[1]);
  h.flags |= kVStoreDeletedFlag;
  ASSERT_TRUE(f->write_header(offs[1], h));
  auto ix = index::port_impl::new_in_memory_port();
  auto rep = rebuild_hnsw_from_vstore_with_segment(*ix, *f, "x.bin");
  ASSERT_TRUE(rep) << rep.error().to_string();
  EXPECT_EQ(rep->scanned_nodes, 4u);
  EXPECT_EQ(rep->indexed_vectors, 2u);
  EXPECT_EQ(rep->skipped_tombstones, 1u);
  EXPECT_EQ(ix->storage_offset_of(1), offs[2]);
  EXPECT_FALSE(ix->contains_node(2));
  EXPECT_TRUE(ix->contains_node(3));  // no vector, still indexed

  auto empty = File::create_in_memory(1 << 16);
  auto ix2 = index::port_impl::new_in_memory_port();
  auto r2 = rebuild_hnsw_from_vstore_with_segment(*ix2, *empty, "x.bin");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->scanned_nodes, 0u);
  EXPECT_TRUE(r2->success);
}

TEST_F(EngineTest, RecordOfAnotherNodeIsCorruption) {
  auto e = open();
  ASSERT_TRUE(e->insert(make_node(1, {1, 0})));
  ASSERT_TRUE(e->insert(make_node(2, {0, 1})));
  const auto off = *e->index()->storage_offset_of(1);
  {
    auto g = e->vstore0();
    auto h = *g->file().read_node_header(off);
    h.id = 2;
    ASSERT_TRUE(g->file().write_header(off, h));
  }
  auto got = e->get(1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Generic);
  auto many = e->get_many({1, 2});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ(many->front().id, 2u);
}

TEST_F(EngineTest, PressureCheck) {
  Config c = folder_config();
  c.memory_limit = 1 << 20;  // far below this process's resident size
  auto e = open(c);
  auto st = e->insert(make_node(1, {1, 0}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::ResourceLimit);
  EXPECT_TRUE(st.error().text()->starts_with("Memory pressure: "));
  EXPECT_TRUE(st.error().text()->ends_with("% of 1048576 limit, threshold 80%)"));
  EXPECT_FALSE(e->remove(1, "x"));
  e.reset();
  c.pressure_threshold_ratio = 0;
  EXPECT_TRUE(open(c)->insert(make_node(1, {1, 0})));
}

TEST_F(EngineTest, EvictionConsolidatesTheColdestHotNodes) {
  auto e = open();
  for (NodeId id = 1; id <= 3; ++id) {
    UnifiedNode n = make_node(id, {1, float(id)});
    n.tier = NodeTier::Hot;
    n.importance = id == 2 ? 0.0f : 1.0f;  // node 2 scores lowest
    ASSERT_TRUE(e->insert(n));
  }
  ASSERT_EQ(e->cache_entries(), 3u);
  auto none = e->evict_cold_nodes_inner(EvictionReason::Manual, false, 0.0);
  EXPECT_EQ(none->evicted + none->scanned, 0u);
  auto rep = e->evict_cold_nodes_inner(EvictionReason::Manual, false, 0.2);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->evicted, 1u);
  EXPECT_EQ(rep->scanned, 3u);
  EXPECT_FALSE(e->cache_contains(2));
  // Still readable from the backend and the vector store.
  EXPECT_EQ(vec_of(*e->get(2)), (std::vector<float>{1, 2}));
  // The index no longer holds its vector; the exact search scores it from its record.
  auto ix = e->index();
  EXPECT_TRUE(ix->stored_vector(2)->is_none());
  const std::vector<float> q{1, 2};
  auto g = e->vstore_segment_reader(0, 2);
  auto hits = ix->search(q, FilterBitset::all_set(), 1, &g->file(), DistanceMetric::Cosine);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 2u);
}

TEST_F(EngineTest, PendingBatchIsEmptyOutsideTheLock) {
  auto e = open();
  e->insert_lock().lock();
  EXPECT_EQ(e->drain_hnsw_batch_locked(), false);
  e->insert_lock().unlock();
  EXPECT_FALSE(e->insert(make_node(1, {0, 0})));
  e->insert_lock().lock();
  EXPECT_EQ(e->drain_hnsw_batch_locked(), false);
  e->insert_lock().unlock();
}

// The recount of the statistics from every stored node holds at most the insert bound of keys
// per field, with the full counts of the keys it holds, and its single cap removes the field
// that counting every key removes (also when only the keys past the bound push the total over).
TEST(CardinalityRecountTest, HoldsTheFirstKeysOfEachFieldAndCapsAsAFullCount) {
  struct FieldSpec {
    std::string name;
    int distinct;   // values drawn from this many
    bool as_list;   // two keys a value
  };
  struct Case {
    const char* what;
    std::vector<FieldSpec> fields;
    int nodes;
  };
  const std::vector<Case> cases = {
      {"small fields, no cap", {{"a", 3, false}, {"b", 99, false}, {"c", 100, false}}, 2000},
      {"past the bound, under the total", {{"k", 5000, false}, {"one", 1, false}}, 4000},
      {"a value a node pushes the total over", {{"key", 20000, false}, {"few", 5, false},
                                                {"one", 1, false}}, 20000},
      {"ties: the first field by name goes", {{"b1", 1, false}, {"a1", 1, false},
                                              {"z", 20000, true}}, 9000},
      {"lists", {{"tags", 300, true}, {"g", 7, false}}, 3000},
  };
  const unsigned seed = 20261215;
  std::mt19937 rng(seed);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << " seed=" << seed);
    CardinalityRecount recount;
    CardinalityStats full;
    // Keys of each field in the order first met: the ones the recount holds.
    std::map<std::string, std::vector<std::string>> order;
    for (int n = 0; n < c.nodes; ++n) {
      for (const FieldSpec& f : c.fields) {
        auto draw = [&] { return "v" + std::to_string(rng() % f.distinct); };
        const FieldValue v = f.as_list ? FieldValue::make_list_string({draw(), draw()})
                                       : FieldValue::make_string(draw());
        recount.add(f.name, v);
        for (const auto& key : v.to_cardinality_keys()) {
          if (full[f.name][key]++ == 0) order[f.name].push_back(key);
        }
      }
    }
    cap_cardinality(full);
    CardinalityStats want;
    for (const auto& [name, keys] : full) {
      auto& field = want[name];
      const auto& first = order[name];
      for (std::size_t i = 0; i < first.size() && i < kCardinalityFieldKeys; ++i) {
        field[first[i]] = keys.at(first[i]);
      }
    }
    EXPECT_EQ(recount.finish(), want);
  }
}

// The engine's recount from the stored nodes holds the bounded statistics.
TEST_F(EngineTest, RecountedStatisticsHoldTheInsertBoundOfKeysPerField) {
  auto e = open();
  for (NodeId id = 1; id <= 300; ++id) {
    UnifiedNode n = make_node(id, {1, static_cast<float>(id)});
    n.set_field("u", Value::make_int(static_cast<i64>(id)));
    n.set_field("color", Value::make_string(id % 3 ? "red" : "blue"));
    ASSERT_TRUE(e->insert(n));
  }
  ASSERT_TRUE(e->rebuild_scalar_index());
  const auto stats = e->cardinality_snapshot();
  EXPECT_EQ(stats.at("u").size(), kCardinalityFieldKeys);
  EXPECT_EQ(stats.at("u").at("1"), 1u);
  EXPECT_EQ(stats.at("color").at("red"), 200u);
  EXPECT_EQ(stats.at("color").at("blue"), 100u);
}

}  // namespace
}  // namespace zuruver::storage
