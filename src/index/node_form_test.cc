// A node of the common form (a Full vector of the index's length, no filter words or the pass-all
// word, flag word 0) lives in its slot without a record; every other form keeps one. Both must
// read back, filter, search, save and change form alike, also beside concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "index/cp_index.h"
#include "index/test_util.h"

namespace zuruver::index {
namespace {

using namespace testing;

struct Form {
  const char* name;
  std::vector<std::uint64_t> words;  // the node's filter words
  std::size_t dim;                   // 8: the common length
  bool passes_bit1;                  // admitted by the filter {bit 1}
};

const Form kForms[] = {
    {"no words", {}, 8, false},
    {"pass-all word", {~std::uint64_t{0}}, 8, true},
    {"own words", {0x2}, 8, true},
    {"other length", {}, 5, false},
};

std::vector<float> floats_of(const VectorRepresentations& v) {
  auto f = vec::f32_view(v);
  return f ? std::vector<float>(f->begin(), f->end()) : std::vector<float>{};
}

std::vector<float> vec_of(std::size_t dim, float seed) {
  std::vector<float> v(dim);
  for (std::size_t i = 0; i < dim; ++i) v[i] = seed + static_cast<float>(i % 3);
  return v;
}

TEST(NodeForm, EveryFormReadsBackFiltersAndSurvivesASave) {
  auto ix = CPIndex::init(config(DistanceMetric::Euclidean), IndexBackend::in_memory());
  // The first vector fixes the common length.
  ASSERT_TRUE(ix->add(100, all(), full(vec_of(8, 50.0f)), 1).has_value());
  for (std::size_t i = 0; i < std::size(kForms); ++i) {
    const Form& f = kForms[i];
    ASSERT_TRUE(ix->add(i + 1, bits(f.words), full(vec_of(f.dim, float(i))), 64 * (i + 1)))
        << f.name;
  }
  auto check = [&](const CPIndex& x, const char* when) {
    for (std::size_t i = 0; i < std::size(kForms); ++i) {
      const Form& f = kForms[i];
      auto n = x.node(i + 1);
      ASSERT_TRUE(n) << f.name << " " << when;
      EXPECT_EQ(n->bitset.words(), f.words) << f.name << " " << when;
      EXPECT_EQ(n->storage_offset, 64 * (i + 1)) << f.name << " " << when;
      EXPECT_EQ(floats_of(n->vector), vec_of(f.dim, float(i))) << f.name << " " << when;
      EXPECT_EQ(n->flags, 0u);
      // An exact query for the node's own vector finds it first, unless the filter refuses it.
      auto q = vec_of(f.dim, float(i));
      auto r = x.search_nearest(q, std::nullopt, std::nullopt, bits({0x2}), 3);
      const bool found = !r.empty() && r[0].first == i + 1;
      EXPECT_EQ(found, f.passes_bit1) << f.name << " " << when;
    }
  };
  check(*ix, "built");
  ASSERT_TRUE(ix->set_storage_offset(1, 4096));
  ASSERT_TRUE(ix->set_storage_offset(3, 8192));
  EXPECT_EQ(ix->storage_offset_of(1), 4096u);
  EXPECT_EQ(ix->storage_offset_of(3), 8192u);
  ASSERT_TRUE(ix->set_storage_offset(1, 64));
  ASSERT_TRUE(ix->set_storage_offset(3, 192));
  auto bytes = ix->serialize_to_bytes();
  ASSERT_TRUE(bytes.has_value());
  auto back = CPIndex::deserialize_from_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  check(**back, "loaded");
}

// Offsets looked up many at once answer what one lookup each answers, for every form, removed
// nodes and ids never added, in any order and repeated.
TEST(NodeForm, ManyOffsetsAtOnceMatchOneAtATime) {
  std::mt19937_64 rng(20261215);
  auto ix = CPIndex::init(config(DistanceMetric::Euclidean), IndexBackend::in_memory());
  ASSERT_TRUE(ix->add(1000, all(), full(vec_of(8, 50.0f)), 64).has_value());
  for (std::uint64_t id = 1; id <= 300; ++id) {
    const Form& f = kForms[rng() % std::size(kForms)];
    ASSERT_TRUE(ix->add(id, bits(f.words), full(vec_of(f.dim, float(id))), 64 * id)) << f.name;
    if (rng() % 6 == 0) ix->remove_node(id);
  }
  std::vector<NodeId> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(rng() % 400);
  std::vector<std::optional<std::uint64_t>> got(ids.size());
  ix->storage_offsets_of(ids, got);
  std::size_t held = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(got[i], ix->storage_offset_of(ids[i])) << "id " << static_cast<std::uint64_t>(ids[i]);
    held += got[i].has_value();
  }
  EXPECT_GT(held, 500u);
  EXPECT_LT(held, ids.size());
}

TEST(NodeForm, ChangesOfFormKeepTheNodeWhole) {
  HnswConfig c = config(DistanceMetric::Cosine);
  c.flat_threshold = 0;  // the graph route
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  const auto a = vec_of(8, 1.0f), b = vec_of(8, 7.0f);
  for (std::uint64_t id = 10; id < 40; ++id)
    ASSERT_TRUE(ix->add(id, all(), full(vec_of(8, float(id))), 0).has_value());
  struct Step {
    const char* name;
    std::vector<std::uint64_t> words;
    const std::vector<float>* v;
    std::uint32_t flags;  // set after the add (bit 3: deleted)
    bool found;           // by an unfiltered search for its vector
  };
  const Step steps[] = {
      {"common", {~std::uint64_t{0}}, &a, 0, true},
      {"own words", {0x6}, &a, 0, true},
      {"common again", {}, &a, 0, true},
      {"another vector", {}, &b, 0, true},  // the slot's floats are written once: a record
      {"first vector again", {~std::uint64_t{0}}, &a, 0, true},
      {"deleted flag", {}, &a, 8, false},
      {"cleared flag", {}, &a, 0, true},
  };
  std::uint64_t offset = 64;
  for (const Step& st : steps) {
    ASSERT_TRUE(ix->add(1, bits(st.words), full(*st.v), offset).has_value()) << st.name;
    ASSERT_TRUE(ix->set_node_flags_for_test(1, st.flags));
    auto n = ix->node(1);
    ASSERT_TRUE(n) << st.name;
    EXPECT_EQ(n->bitset.words(), st.words) << st.name;
    EXPECT_EQ(floats_of(n->vector), *st.v) << st.name;
    EXPECT_EQ(n->storage_offset, offset) << st.name;
    EXPECT_EQ(n->flags, st.flags) << st.name;
    auto r = ix->search_nearest(*st.v, std::nullopt, std::nullopt, all(), 1);
    EXPECT_EQ(!r.empty() && r[0].first == 1, st.found) << st.name;
    EXPECT_EQ(ix->node_count(), 31u) << st.name;
    offset += 64;
  }
  ASSERT_TRUE(ix->remove_node(1));
  EXPECT_FALSE(ix->node(1));
  EXPECT_FALSE(ix->remove_node(1));
  EXPECT_EQ(ix->node_count(), 30u);
  ASSERT_TRUE(ix->add_with_level(1, all(), full(a), 640, 2).has_value());
  EXPECT_EQ(ix->node(1)->neighbors.size(), 3u);
  EXPECT_EQ(ix->node_count(), 31u);
  EXPECT_TRUE(ix->validate_index().has_value());
}

// A reader building a node's view while the writer changes it must see one publication whole:
// the folded form with no words is always published with three own layers, the record form
// with its words at one layer, and the pass-all form at two.
TEST(NodeForm, ReadersNeverMixTwoPublications) {
  auto ix = CPIndex::init(config(DistanceMetric::Euclidean), IndexBackend::in_memory());
  const auto v = vec_of(8, 3.0f);
  for (std::uint64_t id = 10; id < 30; ++id)
    ASSERT_TRUE(ix->add(id, all(), full(vec_of(8, float(id))), 0).has_value());
  ASSERT_TRUE(ix->add_with_level(1, bits({}), full(v), 0, 2).has_value());
  std::atomic<bool> done{false};
  std::atomic<std::size_t> seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        auto n = ix->node(1);
        if (!n) continue;
        const auto& w = n->bitset.words();
        const std::size_t layers = n->neighbors.size();
        if (w.empty()) {
          ASSERT_EQ(layers, 3u);
        } else if (w[0] == ~std::uint64_t{0}) {
          ASSERT_EQ(layers, 2u);
        } else {
          ASSERT_EQ(layers, 1u);
        }
        ++seen;
      }
    });
  }
  // Until the readers have looked often enough (a loaded machine may start them late).
  for (int round = 0; round < 600 || (seen.load() < 300 && round < 400000); ++round) {
    ASSERT_TRUE(ix->remove_node(1));
    switch (round % 3) {
      case 0:
        ASSERT_TRUE(ix->add_with_level(1, bits({0x9}), full(v), 0, 0).has_value());
        break;
      case 1:
        ASSERT_TRUE(ix->add_with_level(1, all(), full(v), 0, 1).has_value());
        break;
      default:
        ASSERT_TRUE(ix->add_with_level(1, bits({}), full(v), 0, 2).has_value());
    }
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(seen.load(), 0u);
}

}  // namespace
}  // namespace zuruver::index
