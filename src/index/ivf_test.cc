/*
 * Tests of the IVF index: list counts, repeatable builds, filtered and probed search, the byte
 * form and its refusals, and the rebuild behind the graph index. Most cases build from the
 * clustered rows of entries(), whose ids and filter bits follow from the row number.
 */
#include "index/ivf.h"

#include <gtest/gtest.h>

#include "index/test_util.h"

namespace zuruver::index {
namespace {

using namespace testing;

// Row i gets id i + 1 and filter word 3 when i is odd, else 1. Row 10 thus has id 11 and only bit
// 0, while row 11 has id 12 and bits 0 and 1.
std::vector<IvfEntry> entries(std::size_t n) {
  auto data = clustered(n, 4, 9, 4);
  std::vector<IvfEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({i + 1, {i % 2 ? 3u : 1u}, data[i]});
  return out;
}

TEST(Ivf, ListCountsAndDeterminism) {
  auto a = IvfIndex::build_from_entries(entries(50), {0, 10, DistanceMetric::Cosine});
  EXPECT_EQ(a.lists.size(), 1u);
  auto b = IvfIndex::build_from_entries(entries(5), {100, 10, DistanceMetric::Euclidean});
  EXPECT_EQ(b.lists.size(), 5u);
  auto c = IvfIndex::build_from_entries(entries(40), {4, 2, DistanceMetric::Euclidean});
  auto d = IvfIndex::build_from_entries(entries(40), {4, 2, DistanceMetric::Euclidean});
  EXPECT_EQ(c.serialize_to_bytes(), d.serialize_to_bytes());
  // This metric scores every centroid 0, and ties go to the first, so list 0 receives all rows.
  auto sparse = IvfIndex::build_from_entries(entries(20), {4, 2, DistanceMetric::SparseDot});
  EXPECT_EQ(sparse.lists[0].size(), 20u);
  auto empty = IvfIndex::build_from_entries({}, {4, 2, DistanceMetric::Cosine});
  EXPECT_TRUE(empty.centroids.empty());
  std::vector<float> q{1, 1, 1, 1};
  EXPECT_TRUE(empty.search(q, 3, vec::bitset_words(all())).empty());
}

TEST(Ivf, SearchFilterAndProbe) {
  auto es = entries(60);
  // As many probes as lists, so the search visits every row and its best hit is exact.
  auto ix = IvfIndex::build_from_entries(es, {6, 6, DistanceMetric::Euclidean});
  auto r = ix.search(es[10].vector, 5, vec::bitset_words(all()));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].first, u128{11});
  // The negated distance of a row to itself; -0.0f and 0.0f compare equal.
  EXPECT_EQ(r[0].second, -0.0f);
  // Filter: only odd rows carry bit 1.
  std::vector<std::uint64_t> f{2};
  // Odd rows have even ids, hence the remainder of 0.
  for (auto& [id, s] : ix.search(es[10].vector, 10, f)) EXPECT_EQ(static_cast<int>(id) % 2, 0);
  EXPECT_TRUE(ix.search(es[10].vector, 0, vec::bitset_words(all())).empty());
  ix.params.n_probe = 0;
  EXPECT_TRUE(ix.search(es[10].vector, 5, vec::bitset_words(all())).empty());
  // A vector of another length never comes back.
  auto with_odd = es;
  with_odd.push_back({999, {1}, {1, 2}});
  // With a single list the short vector shares it with the others, so that list stays unpacked and
  // the search reads the entries' own vectors.
  auto iy = IvfIndex::build_from_entries(with_odd, {1, 1, DistanceMetric::Euclidean});
  std::vector<float> q2{1, 2};
  EXPECT_TRUE(iy.search(q2, 5, vec::bitset_words(all())).size() <= 1u);
  // k exceeds the number of rows, so nothing is hidden by trimming.
  for (auto& [id, s] : iy.search(es[0].vector, 100, vec::bitset_words(all())))
    EXPECT_NE(id, u128{999});
}

TEST(Ivf, ByteForm) {
  auto ix = IvfIndex::build_from_entries(entries(30), {3, 2, DistanceMetric::Euclidean});
  auto bytes = ix.serialize_to_bytes();
  auto back = IvfIndex::deserialize_from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  // Comparing bytes covers parameters, centroids and entries in one go.
  EXPECT_EQ(back->serialize_to_bytes(), bytes);
  EXPECT_EQ(back->params.metric, DistanceMetric::Euclidean);
  auto extra = bytes;
  extra.push_back(7);
  EXPECT_TRUE(IvfIndex::deserialize_from_bytes(extra).has_value());
  auto cut = bytes;
  // Leaves the last field two bytes short.
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(IvfIndex::deserialize_from_bytes(cut).has_value());
  std::vector<std::uint8_t> short24(24, 0);
  EXPECT_FALSE(IvfIndex::deserialize_from_bytes(short24).has_value());
  auto m2 = bytes;
  // Byte 16 is the metric, right after the two 8-byte parameters.
  m2[16] = 2;
  EXPECT_EQ(IvfIndex::deserialize_from_bytes(m2)->params.metric, DistanceMetric::Cosine);
}

// A search picks lists by centroid position, so a form with fewer lists than centroids would
// send it past the end of the lists.
TEST(Ivf, ByteFormRefusesListCountOtherThanCentroidCount) {
  // Filled by hand and never packed, so writing it also covers the fallback to the entries' own
  // data.
  IvfIndex ix;
  ix.params = {2, 2, DistanceMetric::Euclidean};
  ix.centroids = {{0.0f, 0.0f}, {5.0f, 5.0f}};
  ix.lists.resize(2);
  ix.lists[0].push_back({1, {1}, {0.1f, 0.0f}});
  ix.lists[1].push_back({2, {1}, {5.0f, 5.1f}});
  ASSERT_TRUE(IvfIndex::deserialize_from_bytes(ix.serialize_to_bytes()).has_value());
  for (std::size_t lists : {1u, 3u}) {
    IvfIndex bad = ix;
    // One list too few, then one too many, for two centroids.
    bad.lists.resize(lists);
    EXPECT_FALSE(IvfIndex::deserialize_from_bytes(bad.serialize_to_bytes()).has_value()) << lists;
  }
}

TEST(Ivf, GraphIndexRebuildsOnCountChange) {
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.index_type = IndexType::Ivf;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  for (u128 i = 1; i <= 5; ++i)
    ASSERT_TRUE(ix->add(i, all(), full({static_cast<float>(i), 0}), 0).has_value());
  std::vector<float> q{5, 0};
  EXPECT_EQ(ix->search_ivf(q, all(), 1)[0].first, u128{5});
  // The sixth node changes the count, so the next search must rebuild; otherwise id 6 could not be
  // found.
  ASSERT_TRUE(ix->add(6, all(), full({5.1f, 0}), 0).has_value());
  std::vector<float> q6{5.1f, 0};
  EXPECT_EQ(ix->search_ivf(q6, all(), 1)[0].first, u128{6});
}

}  // namespace
}  // namespace zuruver::index
