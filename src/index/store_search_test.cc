// Graph search reading vectors and deleted marks through a vector-store view.
#include <gtest/gtest.h>

#include <cstring>

#include "index/cp_index.h"
#include "index/test_util.h"

namespace zuruver::index {
namespace {

using namespace testing;

// An in-memory stand-in for a mapped vector-store file: 64-byte headers followed by floats.
class FakeVectorStore final : public VectorStoreRef {
 public:
  // Appends a record; returns its offset.
  std::uint64_t put(const std::vector<float>& v, bool deleted = false, std::uint32_t form = 1) {
    std::uint64_t off = bytes_.size();
    bytes_.resize(off + 64 + ((v.size() * 4 + 63) / 64) * 64, 0);
    auto put64 = [&](std::size_t at, std::uint64_t x) { std::memcpy(&bytes_[off + at], &x, 8); };
    auto put32 = [&](std::size_t at, std::uint32_t x) { std::memcpy(&bytes_[off + at], &x, 4); };
    put64(32, off + 64);
    put32(52, static_cast<std::uint32_t>(v.size()));
    put32(56, (form << 10) | (deleted ? 8u : 0u));
    if (!v.empty()) std::memcpy(&bytes_[off + 64], v.data(), v.size() * 4);
    return off;
  }
  void mark_deleted(std::uint64_t off) { bytes_[off + 56] |= 8; }

  std::optional<DiskNodeHeader> read_header(std::uint64_t offset) const override {
    if (offset % 64 != 0 || offset + 64 > bytes_.size()) return std::nullopt;
    DiskNodeHeader h;
    std::memcpy(h.bytes.data(), &bytes_[offset], 64);
    if (h.data_offset() % 4 != 0) return std::nullopt;
    return h;
  }
  std::span<const std::uint8_t> mmap_bytes() const override { return bytes_; }

 private:
  alignas(64) std::vector<std::uint8_t> bytes_;
};

TEST(StoreSearch, MappedVectorsAndDeletedRecords) {
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.flat_threshold = std::nullopt;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  FakeVectorStore store;
  std::vector<std::vector<float>> pts{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {10, 0}};
  std::vector<std::uint64_t> offs;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    offs.push_back(store.put(pts[i]));
    // The in-memory vector differs: the search must score the mapped one.
    ASSERT_TRUE(ix->add_with_level(i + 1, all(), full({pts[i][0], 5}), offs[i], 0).has_value());
  }
  std::vector<float> q{2.9f, 0};
  auto r = ix->search_nearest(q, std::nullopt, std::nullopt, all(), 2, &store);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, u128{4});
  EXPECT_NEAR(r[0].second, -0.1f, 1e-5);
  store.mark_deleted(offs[3]);
  r = ix->search_nearest(q, std::nullopt, std::nullopt, all(), 5, &store);
  for (auto& [id, s] : r) EXPECT_NE(id, u128{4});
  EXPECT_EQ(r[0].first, u128{3});
  // Without the store the node's own flags decide, and the in-memory vectors are scored.
  r = ix->search_nearest(q, std::nullopt, std::nullopt, all(), 5);
  EXPECT_EQ(r[0].first, u128{4});
}

TEST(StoreSearch, MismatchedMappedLengthIsSkipped) {
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.flat_threshold = std::nullopt;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  FakeVectorStore store;
  std::uint64_t a = store.put({1, 1});
  std::uint64_t b = store.put({5, 5, 5});  // other length: would score -0 by the kernel rule
  ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 1}), a, 0).has_value());
  ASSERT_TRUE(ix->add_with_level(2, all(), full({5, 5}), b, 0).has_value());
  std::vector<float> q{1, 1};
  auto r = ix->search_nearest(q, std::nullopt, std::nullopt, all(), 2, &store);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, u128{1});
}

}  // namespace
}  // namespace zuruver::index
