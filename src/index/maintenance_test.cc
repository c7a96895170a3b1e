#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "index/cp_index.h"
#include "index/test_util.h"

namespace zuruver::index {
namespace {

using namespace testing;

// A small hand-built graph: nodes 1..n with given layer counts and layer-0 lists.
std::unique_ptr<CPIndex> hand_built(const std::vector<std::pair<u128, std::uint64_t>>& nodes,
                                    const std::vector<std::pair<u128, std::vector<u128>>>& l0) {
  HnswConfig c = config(DistanceMetric::Euclidean);
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  float x = 0;
  for (auto [id, layers] : nodes) {
    EXPECT_TRUE(ix->add_with_level(id, all(), full({x, 1.0f}), 0, layers - 1).has_value());
    x += 1;
  }
  // Drop the links made by insertion; keep only the given ones.
  for (auto [id, layers] : nodes)
    for (std::uint64_t l = 0; l < layers; ++l) ix->neighbor_index().set_neighbors(id, l, {});
  for (auto& [id, list] : l0) ix->neighbor_index().set_neighbors(id, 0, list);
  return ix;
}

TEST(Maintenance, RemoveAndNewEntryPoint) {
  auto ix = hand_built({{1, 3}, {2, 1}, {3, 2}, {4, 2}}, {});
  EXPECT_EQ(ix->entry_point(), u128{1});
  EXPECT_FALSE(ix->remove_node(99));
  EXPECT_EQ(ix->node_count(), 4u);
  EXPECT_TRUE(ix->remove_node(1));
  EXPECT_FALSE(ix->remove_node(1));
  EXPECT_FALSE(ix->contains_node(1));
  EXPECT_EQ(ix->node_count(), 3u);
  EXPECT_EQ(ix->total_nodes(), 4u);       // until the caller lowers it
  EXPECT_EQ(ix->entry_point(), u128{1});  // untouched by removal
  EXPECT_EQ(ix->max_layer(), 2u);
  // Most layers wins; on a tie the node visited later (3 before 4).
  EXPECT_EQ(ix->find_new_entry_point(), u128{4});
  auto v = ix->validate_index();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().back(), "Entry point 1 does not exist in the node map");

  auto one = hand_built({{7, 1}}, {});
  EXPECT_TRUE(one->remove_node(7));
  EXPECT_FALSE(one->find_new_entry_point().has_value());
  one->set_entry_point(kNoEntryPoint);
  EXPECT_FALSE(one->entry_point().has_value());
  // The next linked insertion takes over, even at a lower level than max_layer.
  ASSERT_TRUE(one->add_with_level(8, all(), full({1, 1}), 0, 0).has_value());
  EXPECT_EQ(one->entry_point(), u128{8});
  EXPECT_EQ(one->max_layer(), 0u);
}

TEST(Maintenance, OrphanRepair) {
  auto ix = hand_built({{1, 1}, {2, 1}, {3, 1}, {4, 1}},
                       {{1, {2, 3, 4}}, {2, {3, 1}}, {3, {1}}, {4, {3, 2}}});
  // Without removals nothing changes.
  auto r0 = ix->repair_orphan_links();
  EXPECT_EQ(r0.links_removed, 0u);
  EXPECT_TRUE(r0.completed);
  EXPECT_EQ(r0.nodes_scanned, 4u);
  EXPECT_EQ(r0.lists_scanned, 4u);
  EXPECT_EQ(ix->layer_neighbors(1, 0), (std::vector<u128>{2, 3, 4}));

  ASSERT_TRUE(ix->remove_node(3));
  // The removal takes 3 out of the lists of the nodes around it, keeps their other links in
  // order and offers 3's own neighbours as replacements (4 takes 1).
  EXPECT_EQ(ix->layer_neighbors(1, 0), (std::vector<u128>{2, 4}));
  EXPECT_EQ(ix->layer_neighbors(2, 0), (std::vector<u128>{1}));
  EXPECT_EQ(ix->layer_neighbors(4, 0), (std::vector<u128>{2, 1}));
  EXPECT_EQ(ix->inline_neighbors(1, 0), (std::vector<u128>{2, 4}));
  EXPECT_EQ(ix->neighbor_index().inbound(3), 0u);
  // The removed node keeps its layer count; its own lists were emptied by the removal.
  EXPECT_TRUE(ix->layer_neighbors(3, 0).empty());
  EXPECT_EQ(ix->node_layers(3), 1u);
  EXPECT_TRUE(ix->validate_index().has_value());
  EXPECT_EQ(ix->repair_orphan_links().links_removed, 0u);

  // Links to removed ids that reach a list some other way are the orphan repair's job.
  ix->neighbor_index().set_neighbors(2, 0, std::vector<u128>{3, 1});
  auto v = ix->validate_index();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error()[0], "Node 2 references non-existent neighbor 3 at layer 0");
  auto r = ix->repair_orphan_links();
  EXPECT_EQ(r.links_removed, 1u);
  EXPECT_EQ(ix->layer_neighbors(2, 0), (std::vector<u128>{1}));
  EXPECT_EQ(ix->neighbor_index().inbound(3), 0u);
  EXPECT_TRUE(ix->validate_index().has_value());

  // Removing every node empties every list.
  for (u128 id : {1, 2, 4}) ix->remove_node(id);
  ix->repair_orphan_links();
  for (u128 id : {1, 2, 3, 4}) EXPECT_TRUE(ix->layer_neighbors(id, 0).empty());
}

TEST(Maintenance, SerializationOrder) {
  auto ix = hand_built({{5, 1}, {3, 1}, {9, 1}, {1, 1}}, {{5, {9, 3}}, {9, {1}}, {3, {5}}});
  ix->set_entry_point(5);
  EXPECT_EQ(ix->serialization_order(), (std::vector<u128>{5, 9, 3, 1}));
  // Without entry point: ascending ids.
  ix->set_entry_point(kNoEntryPoint);
  EXPECT_EQ(ix->serialization_order(), (std::vector<u128>{1, 3, 5, 9}));
  // Unreached nodes follow in ascending order; orphan ids reached by the walk appear too.
  auto iy = hand_built({{5, 1}, {3, 1}, {9, 1}, {1, 1}}, {{5, {9, 42}}});
  iy->set_entry_point(5);
  EXPECT_EQ(iy->serialization_order(), (std::vector<u128>{5, 9, 42, 1, 3}));
  // Upper layers first.
  auto iz = hand_built({{1, 2}, {2, 1}, {3, 2}}, {{1, {2}}});
  iz->neighbor_index().set_neighbors(1, 1, std::vector<u128>{3});
  iz->set_entry_point(1);
  EXPECT_EQ(iz->serialization_order(), (std::vector<u128>{1, 3, 2}));
}

TEST(Maintenance, MemoryEstimate) {
  auto ix = CPIndex::init(config(), IndexBackend::in_memory());
  EXPECT_EQ(ix->estimate_memory_bytes(), 0u);
  ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 2, 3, 4}), 0, 0).has_value());
  EXPECT_EQ(ix->estimate_memory_bytes(), 128u + 16u + 60u + 576u);
  ASSERT_TRUE(ix->add(2, all(), vec::make_sq8({1, 2, 3}, 1.0f), 0).has_value());
  ASSERT_TRUE(ix->add(3, all(), vec::make_binary({1, 2}), 0).has_value());
  std::uint64_t layers = ix->node_layers(1) + ix->node_layers(2) + ix->node_layers(3);
  EXPECT_EQ(ix->estimate_memory_bytes(), 3 * 128u + 16u + 7u + 16u + 3 * 60u + 576u * layers);
}

TEST(Maintenance, ResidentBytes) {
  EXPECT_FALSE(IndexBackend::in_memory().mmap_resident_bytes().has_value());
  EXPECT_FALSE(
      IndexBackend::mmap_at("/nonexistent/vector_index.bin").mmap_resident_bytes().has_value());
  // A name of its own: test processes of other builds share the temp folder.
  std::string tmp = (std::filesystem::temp_directory_path() / "zuruver_resident_XXXXXX").string();
  const int fd = ::mkstemp(tmp.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream f(tmp, std::ios::binary);
    std::string block(8192, 'x');
    f << block;
  }
  auto n = IndexBackend::mmap_at(tmp).mmap_resident_bytes();
  ASSERT_TRUE(n.has_value());
  EXPECT_LE(*n, 8192u);
  std::filesystem::remove(tmp);
}

TEST(Validation, Texts) {
  auto ix = CPIndex::init(config(), IndexBackend::in_memory());
  EXPECT_TRUE(ix->validate_index().has_value());
  ASSERT_TRUE(ix->add_with_level(7, all(), full({1, 0}), 0, 2).has_value());
  ASSERT_TRUE(ix->add_with_level(8, all(), full({0, 1}), 0, 0).has_value());
  ix->neighbor_index().set_neighbors(7, 2, std::vector<u128>{7, 8});
  auto v = ix->validate_index();
  ASSERT_FALSE(v.has_value());
  ASSERT_EQ(v.error().size(), 1u);
  EXPECT_EQ(v.error()[0], "Node 7 has a self-loop at layer 2");
  // A node the neighbour index does not know: one text, whatever else.
  auto& sp = ix->neighbor_index().space();
  sp.set_layer_count(*sp.find(8), kNoLayers);
  v = ix->validate_index();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().back(), "Node 8 has empty neighbors array (expected \u22651 layer)");
}

TEST(Validation, LoadWarningLogsFirstFive) {
  auto ix = CPIndex::init(config(), IndexBackend::in_memory());
  ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 0}), 0, 0).has_value());
  std::vector<u128> missing;
  for (u128 i = 100; i < 112; ++i) missing.push_back(i);
  ix->neighbor_index().set_neighbors(1, 0, missing);
  log::CaptureSink cap;
  ix->warn_validation_violations();
  auto msgs = cap.messages("zuruver::index", log::Level::warn);
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_NE(msgs[0].find("HNSW index has integrity violations after deserialization"),
            std::string::npos);
  EXPECT_NE(msgs[0].find("violation_count=12"), std::string::npos);
  EXPECT_NE(msgs[5].find("Node 1 references non-existent neighbor 104 at layer 0"),
            std::string::npos);
}

}  // namespace
}  // namespace zuruver::index
