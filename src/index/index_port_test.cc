/*
 * Exercises the index interface through in-memory ports, plus one mapped port whose file is never
 * written. Most tests start from a helper that fills a port with clustered vectors under
 * predictable ids and offsets, then compare lookups, search results or the content stamp with
 * values worked out from that numbering. The search test holds the explicit-method route and the
 * configured route against each other. The stamp test runs an ordered list of writes on one shared
 * port, so each entry depends on the state its predecessors left.
 */
#include "index/index_port.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "index/test_util.h"

namespace zuruver::index {
namespace {
using namespace testing;

// Vector data[i] is stored under id i + 1 at offset i * 64, so a search for data[3] should find id
// 4, and id 3 sits at offset 128. Expected values in the tests below rest on this numbering.
std::unique_ptr<IndexPort> filled_port(HnswConfig cfg, std::size_t n, std::size_t d,
                                       std::vector<std::vector<float>>* out = nullptr) {
  auto p = port_impl::new_port(cfg, IndexBackend::in_memory());
  auto data = clustered(n, d, 7);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_TRUE(p->add_node(i + 1, bits({1}), full(data[i]), i * 64).has_value());
  // Moved only after the loop, since the inserts read the vectors from here.
  if (out) *out = std::move(data);
  return p;
}

TEST(IndexPort, FreshPortAndLookupsOfAbsentIds) {
  auto p = port_impl::new_in_memory_port();
  EXPECT_FALSE(p->is_mmap());
  EXPECT_FALSE(p->mmap_path());
  EXPECT_FALSE(p->mmap_resident_bytes());
  EXPECT_TRUE(p->sync_to_mmap().has_value());
  EXPECT_TRUE(p->is_empty());
  EXPECT_FALSE(p->entry_point());
  EXPECT_EQ(p->distance_metric(), DistanceMetric::Cosine);
  EXPECT_EQ(p->index_kind(), IndexType::Hnsw);
  EXPECT_EQ(p->flat_threshold(), std::optional<std::uint64_t>(10000));
  EXPECT_FALSE(p->storage_offset_of(5));
  EXPECT_FALSE(p->stored_vector(5));
  EXPECT_FALSE(p->node_view(5));
  EXPECT_FALSE(p->is_sq8_vector(5));
  EXPECT_FALSE(p->set_storage_offset(5, 64));
  EXPECT_EQ(p->node_layers(5), 0u);
  // Id 9 was never added: the setter takes an id without requiring it to be indexed, and the
  // all-ones id below turns the entry point back to none.
  p->set_entry_point(9);
  EXPECT_EQ(p->entry_point(), std::optional<NodeId>(9));
  p->set_entry_point(kNoEntryPoint);
  EXPECT_FALSE(p->entry_point());
}

TEST(IndexPort, NodeViewAndInlineNeighbours) {
  auto p = filled_port(config(), 50, 8);
  EXPECT_EQ(p->node_count(), 50u);
  auto v = p->node_view(3);
  ASSERT_TRUE(v);
  // Id 3 was the insert with i = 2.
  EXPECT_EQ(v->first, 2u * 64);
  EXPECT_TRUE(p->set_storage_offset(3, 4096));
  EXPECT_EQ(p->storage_offset_of(3), std::optional<std::uint64_t>(4096));
  EXPECT_EQ(p->is_sq8_vector(3), std::optional<bool>(false));
  std::uint64_t layers = p->node_layers(3);
  // A layer above the node's own count must give an empty list, not an error.
  EXPECT_TRUE(p->inline_neighbors(3, layers + 3).empty());
  EXPECT_TRUE(p->validate_index().has_value());
}

// Ivf and Scann must refuse a metric other than the configured Cosine, while Flat accepts
// Euclidean for a single request.
TEST(IndexPort, SearchWithMethodRefusesOtherMetricOnBoundRoutes) {
  std::vector<std::vector<float>> data;
  auto p = filled_port(config(), 200, 8, &data);
  struct Case {
    IndexType method;
    const char* name;
  };
  for (Case c : {Case{IndexType::Ivf, "ivf"}, Case{IndexType::Scann, "scann"}}) {
    auto bad = p->search_with_method(c.method, data[3], all(), 5, DistanceMetric::Euclidean);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
    std::string want = std::string("distance_metric Euclidean requested but the ") + c.name +
                       " backend is metric-bound to the configured metric Cosine (built at "
                       "lazy-cache time). Use method=hnsw or method=flat for a per-request "
                       "metric, or configure the engine with Euclidean";
    // A substring match, so text that the error adds around the message does not matter.
    EXPECT_NE(bad.error().to_string().find(want), std::string::npos) << bad.error().to_string();
    auto ok = p->search_with_method(c.method, data[3], all(), 5, DistanceMetric::Cosine);
    ASSERT_TRUE(ok.has_value());
    ASSERT_FALSE(ok->empty());
    // The query is data[3] itself, stored as id 4, so it must rank first.
    EXPECT_EQ(ok->front().first, 4u);
  }
  // Flat is exact regardless of the threshold; DiskAnn answers as Hnsw.
  p->set_flat_threshold(std::nullopt);
  auto flat = p->search_with_method(IndexType::Flat, data[3], all(), 5, DistanceMetric::Euclidean);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->front().first, 4u);
  auto h = p->search_with_method(IndexType::Hnsw, data[3], all(), 5, DistanceMetric::Cosine);
  auto da = p->search_with_method(IndexType::DiskAnn, data[3], all(), 5, DistanceMetric::Cosine);
  ASSERT_TRUE(h && da);
  // Compares whole result lists, so ids, scores and order must all agree.
  EXPECT_EQ(*h, *da);
  EXPECT_EQ(p->search(data[3], all(), 5, nullptr, DistanceMetric::Cosine), *h);
}

TEST(IndexPort, FreshBoxKeepsParametersAndBackend) {
  HnswConfig cfg = config(DistanceMetric::Euclidean);
  cfg.m = 12;
  auto p = filled_port(cfg, 20, 4);
  auto f = p->fresh_box("/nowhere/vector_index.bin");
  EXPECT_TRUE(f->is_empty());
  EXPECT_FALSE(f->is_mmap());
  EXPECT_EQ(f->distance_metric(), DistanceMetric::Euclidean);
  // Nothing needs to exist at either path: a mapped port reports its backend and path before any
  // file is written.
  auto m = port_impl::new_port(cfg, IndexBackend::mmap_at("/a/vector_index.bin"));
  auto fm = m->fresh_box("/b/vector_index.bin");
  EXPECT_TRUE(fm->is_mmap());
  EXPECT_EQ(fm->mmap_path(), std::optional<std::filesystem::path>("/b/vector_index.bin"));
}

// A save is skipped while the stamp is unchanged, so every operation that can change the index
// file must replace it, and reads must not.
TEST(IndexPort, RevisionChangesWithEveryMutationAndNoRead) {
  HnswConfig cfg;
  cfg.flat_threshold = 4;
  std::vector<std::vector<float>> data;
  auto p = filled_port(cfg, 40, 8, &data);
  const std::vector<float> q = data[3];
  // Order matters: id 100 is added before it is updated and quantized, and 101 before it is
  // removed. Several entries leave the value as it was, such as offset 0 for id 1 or lowering the
  // total by 0, and must still replace the stamp.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"add", [&] { ASSERT_TRUE(p->add_node(100, bits({1}), full(data[5]), 6400)); }},
      {"update", [&] { ASSERT_TRUE(p->add_node(100, bits({1}), full(data[6]), 6400)); }},
      {"quantize",
       [&] {
         // Eight codes match the dimension of 8 that the port was filled with; this replaces the
         // float vector of id 100.
         ASSERT_TRUE(p->add_node(
             100, bits({1}), vec::make_sq8(std::vector<std::int8_t>{1, -2, 3, 4, 5, 6, 7, 8}, 0.5f),
             6400));
       }},
      {"add at level",
       [&] { ASSERT_TRUE(p->add_node_with_level(101, bits({1}), full(data[7]), 6464, 2)); }},
      {"remove", [&] { EXPECT_TRUE(p->remove_node(101)); }},
      {"same offset", [&] { EXPECT_TRUE(p->set_storage_offset(1, 0)); }},
      {"entry point", [&] { p->set_entry_point(*p->entry_point()); }},
      {"flat threshold", [&] { p->set_flat_threshold(std::nullopt); }},
      {"total nodes", [&] { p->decrement_total_nodes(0); }},
      {"orphan repair", [&] { p->repair_orphan_links(); }},
      {"ivf training",
       [&] {
         // The first Ivf search trains its lists, so a search counts as a write here; the repeat
         // after the loop must not.
         ASSERT_TRUE(p->search_with_method(IndexType::Ivf, q, all(), 5, DistanceMetric::Cosine));
       }},
  };
  for (const auto& [name, write] : writes) {
    // Read afresh for each entry, so a write that keeps the stamp is reported under its own name.
    const std::uint64_t before = p->revision();
    write();
    EXPECT_NE(p->revision(), before) << name;
  }
  const std::uint64_t before = p->revision();
  // Trained already: the same node count searches the same lists.
  ASSERT_TRUE(p->search_with_method(IndexType::Ivf, q, all(), 5, DistanceMetric::Cosine));
  (void)p->search(q, all(), 5, nullptr, DistanceMetric::Cosine);
  (void)p->search_with_method(IndexType::Flat, q, all(), 5, DistanceMetric::Cosine);
  (void)p->validate_index();
  (void)p->scan_entries();
  (void)p->node_view(1);
  (void)p->random_level();
  // In a folder of its own: test processes of other builds share the temp folder.
  std::string dir = ::testing::TempDir() + "revision_port_XXXXXX";
  // mkdtemp writes the unique name over the X characters in place, so it needs the string's
  // mutable buffer, and dir holds the real path afterwards.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  EXPECT_TRUE(p->persist_to_file(std::filesystem::path(dir) / "index.bin"));
  std::filesystem::remove_all(dir);
  // Saving is among the reads: persisting must leave the stamp alone, or the next save could never
  // be skipped.
  EXPECT_EQ(p->revision(), before);
  // Stamps are not shared between indexes, so a replaced index never passes for a saved one.
  EXPECT_NE(p->fresh_box("")->revision(), before);
}

}  // namespace
}  // namespace zuruver::index
