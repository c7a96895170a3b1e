// Searches beside writers: no crash, no race (run under ThreadSanitizer too), sane results.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "index/cp_index.h"
#include "index/test_util.h"

namespace zuruver::index {
namespace {

using namespace testing;

TEST(Concurrency, SearchesWhileOneWriterInsertsAndRemoves) {
  const std::size_t n = 1500, d = 16;
  auto data = clustered(n, d, 21, 8);
  HnswConfig c = config(DistanceMetric::Cosine);
  c.flat_threshold = 100;  // both routes while the index grows
  c.ef_construction = 40;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::size_t i = 0; i < n; ++i) {
      auto bits = (i % 3 == 0) ? testing::bits({3}) : testing::bits({1});
      ASSERT_TRUE(ix->add(i + 1, bits, full(data[i]), i * 64).has_value());
      if (i % 50 == 49) {
        ix->remove_node(i - 10);
        if (i % 200 == 199) ix->repair_orphan_links();
      }
      if (i % 100 == 0) {
        ASSERT_TRUE(ix->add(i + 1, all(), full(data[(i + 7) % n]), 0).has_value());
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<std::size_t> searches{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::size_t q = static_cast<std::size_t>(t);
      while (!done.load()) {
        auto mask = (q % 2) ? testing::bits({2}) : all();
        auto r = ix->search_nearest(data[q % n], std::nullopt, std::nullopt, mask, 10);
        for (std::size_t i = 1; i < r.size(); ++i) ASSERT_GE(r[i - 1].second, r[i].second);
        (void)ix->validate_index();
        (void)ix->serialization_order();
        q += 3;
        ++searches;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0u);
  auto r = ix->search_nearest(data[5], std::nullopt, std::nullopt, all(), 5);
  EXPECT_EQ(r.size(), 5u);
}

TEST(Concurrency, ParallelFillFromSeveralWriters) {
  const std::size_t n = 2000, d = 16;
  auto data = clustered(n, d, 22, 8);
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.flat_threshold = std::nullopt;
  c.ef_construction = 40;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;)
        ASSERT_TRUE(
            ix->add_with_level(i + 1, all(), full(data[i]), 0, ix->random_level()).has_value());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ix->node_count(), n);
  EXPECT_EQ(ix->total_nodes(), n);
  auto v = ix->validate_index();
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error()[0]);
  std::size_t self_found = 0;
  for (std::size_t i = 0; i < 100; ++i) {
    auto r = ix->search_nearest(data[i * 13], std::nullopt, std::nullopt, all(), 1);
    self_found += (!r.empty() && r[0].first == i * 13 + 1) ? 1 : 0;
  }
  EXPECT_GE(self_found, 95u);
}

// A writer that reaches a node still being inserted must find its lists complete: one that
// met it with an empty lower list stopped there and linked itself only to other new nodes, an
// island the node's true neighbours never link to. The watcher checks that a node being
// inserted is linked to only once its own lists are set on every layer.
TEST(Concurrency, NodeIsLinkedToOnlyOnceItsOwnListsAreComplete) {
  const std::size_t n = 600, d = 32;
  auto data = clustered(n, d, 23, 8);
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.flat_threshold = std::nullopt;
  c.ef_construction = 200;  // a long layer-0 search: a wide window for the watcher
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  std::atomic<std::uint64_t> inserting{0};  // id being inserted; 0: none
  std::atomic<bool> done{false};
  std::atomic<std::size_t> seen_linked{0}, seen_incomplete{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const std::uint64_t id = inserting.load();
      if (id < 2) continue;  // the first node starts with no lists to fill
      if (ix->neighbor_index().inbound(id) == 0) continue;
      ++seen_linked;
      // Every node here has layers 0 and 1 (level 1 for all).
      if (ix->layer_neighbors(id, 0).empty() || ix->layer_neighbors(id, 1).empty())
        if (inserting.load() == id) ++seen_incomplete;
    }
  });
  for (std::size_t i = 0; i < n; ++i) {
    inserting.store(i + 1);
    ASSERT_TRUE(ix->add_with_level(i + 1, all(), full(data[i]), 0, 1).has_value());
    inserting.store(0);
  }
  done = true;
  watcher.join();
  EXPECT_EQ(seen_incomplete.load(), 0u) << "of " << seen_linked.load() << " checks";
}

}  // namespace
}  // namespace zuruver::index
