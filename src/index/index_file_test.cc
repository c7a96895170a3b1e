#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "core/codec.h"
#include "core/le.h"
#include "core/log.h"
#include "index/index_port.h"
#include "index/ivf.h"
#include "index/test_util.h"

namespace zuruver::index {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zuruver_index_file_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path file() const { return path_ / "vector_index.bin"; }
  // Every name in the folder.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Settings of a graph-routed index (no flat threshold) of width m.
HnswConfig graph_config(DistanceMetric metric, std::uint64_t m, std::uint64_t ef_construction) {
  HnswConfig cfg = config(metric);
  cfg.flat_threshold = std::nullopt;
  cfg.m = m;
  cfg.m_max0 = 2 * m;
  cfg.ef_construction = ef_construction;
  return cfg;
}

// A graph-routed index over clustered data, with a few nodes in the other vector forms and
// several bitset widths.
std::unique_ptr<CPIndex> sample_index(DistanceMetric metric, std::size_t n, std::size_t d,
                                      std::vector<std::vector<float>>* data_out = nullptr) {
  auto ix = CPIndex::init(graph_config(metric, 8, 64), IndexBackend::in_memory());
  auto data = clustered(n, d, 11);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint64_t> words(i % 3, 0x5u + i);
    EXPECT_TRUE(ix->add(i + 1, bits(words), full(data[i]), 64 * i).has_value());
  }
  EXPECT_TRUE(ix->add(n + 1, all(), vec::make_none(), 7).has_value());
  EXPECT_TRUE(ix->add(n + 2, all(), vec::make_sq8(std::vector<std::int8_t>(d, 3), 0.5f), 8));
  EXPECT_TRUE(ix->add(n + 3, all(), vec::make_binary({1, 2, 3}), 9));
  EXPECT_TRUE(ix->add(n + 4, all(), vec::make_turbo({4, 5}), 10));
  if (data_out) *data_out = std::move(data);
  return ix;
}

// The image with its creation time cleared, for comparing images built at different times.
std::vector<std::uint8_t> image_without_time(const CPIndex& ix) {
  auto img = ix.serialize_to_bytes();
  EXPECT_TRUE(img.has_value());
  std::fill(img->begin() + 8, img->begin() + 16, 0);
  return *img;
}

// The members of a list in ascending id order: the file keeps each list's members, not their
// order.
std::vector<NodeId> members(std::vector<NodeId> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// `same_order`: the lists hold their members in the same order too.
void expect_same_index(const CPIndex& a, const CPIndex& b,
                       const std::vector<std::vector<float>>& queries, bool same_order = false) {
  EXPECT_EQ(a.node_count(), b.node_count());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(a.max_layer(), b.max_layer());
  EXPECT_EQ(a.config().m, b.config().m);
  EXPECT_EQ(a.config().m_max0, b.config().m_max0);
  EXPECT_EQ(a.config().ef_construction, b.config().ef_construction);
  EXPECT_EQ(a.config().ml, b.config().ml);
  EXPECT_EQ(a.distance_metric(), b.distance_metric());
  EXPECT_EQ(a.flat_threshold(), b.flat_threshold());
  EXPECT_EQ(a.index_kind(), b.index_kind());
  for (NodeId id : a.all_node_ids()) {
    auto x = a.node(id);
    auto y = b.node(id);
    ASSERT_TRUE(x && y) << static_cast<std::uint64_t>(id);
    EXPECT_EQ(x->bitset, y->bitset);
    EXPECT_EQ(x->storage_offset, y->storage_offset);
    EXPECT_EQ(x->vector, y->vector);
    EXPECT_EQ(a.node_layers(id), b.node_layers(id));
    for (std::uint64_t l = 0; l < a.node_layers(id); ++l) {
      if (same_order) {
        EXPECT_EQ(a.layer_neighbors(id, l), b.layer_neighbors(id, l));
      } else {
        EXPECT_EQ(members(a.layer_neighbors(id, l)), members(b.layer_neighbors(id, l)));
      }
    }
  }
  EXPECT_EQ(image_without_time(a), image_without_time(b));
  for (const auto& q : queries) {
    EXPECT_EQ(a.search_nearest(q, std::nullopt, std::nullopt, all(), 10),
              b.search_nearest(q, std::nullopt, std::nullopt, all(), 10));
  }
}

TEST(IndexFile, EmptyImageIsHeaderExtraCountAndTrailerByte) {
  auto ix = CPIndex::init(config(), IndexBackend::in_memory());
  ix->set_flat_threshold(std::nullopt);
  auto img = ix->serialize_to_bytes();
  ASSERT_TRUE(img.has_value());
  ASSERT_EQ(img->size(), 101u);
  EXPECT_EQ(std::memcmp(img->data(), "TNDX", 4), 0);
  EXPECT_EQ(le::get_u16(img->data() + 4), 10u);
  EXPECT_EQ(le::get_u64(img->data() + 84), 0u);
  EXPECT_EQ(le::get_u64(img->data() + 92), 0u);
  EXPECT_EQ(img->back(), 0u);
  ix->set_flat_threshold(10000);
  EXPECT_EQ(ix->serialize_to_bytes()->size(), 109u);
}

TEST(IndexFile, FloatsStartAtFourByteOffsets) {
  for (std::size_t w = 0; w < 4; ++w) {
    auto ix = CPIndex::init(config(), IndexBackend::in_memory());
    ix->set_flat_threshold(std::nullopt);
    ASSERT_TRUE(ix->add(1, bits(std::vector<std::uint64_t>(w, 1)), full({1.5f, -2.0f}), 0));
    auto img = *ix->serialize_to_bytes();
    // Id, word count and words, storage offset 0, type, length 2 (varints of one byte).
    std::size_t at = 92 + 16 + 1 + 8 * w + 1 + 1 + 1;
    at = (at + 3) & ~std::size_t{3};
    EXPECT_EQ(le::get_f32(img.data() + at), 1.5f) << w;
    EXPECT_EQ(le::get_f32(img.data() + at + 4), -2.0f) << w;
  }
}

TEST(IndexFile, RoundTripCopiedAndMappedReproducesSearches) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    TempDir dir;
    std::vector<std::vector<float>> data;
    auto ix = sample_index(metric, 600, 12, &data);
    std::vector<std::vector<float>> queries(data.begin(), data.begin() + 25);
    ASSERT_TRUE(ix->persist_to_file(dir.file()).has_value());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"vector_index.bin"});

    auto copied = CPIndex::load_from_file(dir.file(), false);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->backend().kind, IndexBackend::Kind::InMemory);
    expect_same_index(*ix, *copied, queries);

    auto mapped = CPIndex::load_from_file(dir.file(), true);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->backend().kind, IndexBackend::Kind::Mmap);
    EXPECT_EQ(mapped->backend().path, dir.file());
    EXPECT_TRUE(mapped->mmap_resident_bytes().has_value());
    expect_same_index(*ix, *mapped, queries);
    EXPECT_TRUE(mapped->validate_index().has_value());
  }
}

// The record header at `off` of a test store's bytes, checked as the store file checks it.
std::optional<DiskNodeHeader> header_at(std::span<const std::uint8_t> b, std::uint64_t off) {
  if (off % 64 != 0 || off > b.size() || b.size() - off < 64) return std::nullopt;
  DiskNodeHeader h;
  std::memcpy(h.bytes.data(), b.data() + off, 64);
  if (h.data_offset() % 4 != 0) return std::nullopt;
  return h;
}

// A vector store in memory: a 64-byte record header at each node's storage offset, the floats
// in a region after every header.
struct FakeStore final : VectorStoreRef {
  std::vector<std::uint8_t> b;
  std::optional<DiskNodeHeader> read_header(std::uint64_t off) const override {
    return header_at(b, off);
  }
  std::span<const std::uint8_t> mmap_bytes() const override { return b; }

  static FakeStore of(const CPIndex& ix) {
    FakeStore st;
    std::uint64_t headers_end = 0;
    for (NodeId id : ix.all_node_ids())
      headers_end = std::max(headers_end, *ix.storage_offset_of(id) + 64);
    st.b.assign(headers_end, 0);
    for (NodeId id : ix.all_node_ids()) {
      auto n = ix.node(id);
      auto f = vec::f32_view(n->vector);
      if (vec::kind(n->vector) != VecKind::Full || !f) continue;
      const std::uint64_t at = st.b.size();
      st.b.resize(at + 4 * f->size());
      for (std::size_t k = 0; k < f->size(); ++k) le::put_f32(st.b.data() + at + 4 * k, (*f)[k]);
      std::uint8_t* h = st.b.data() + n->storage_offset;
      le::put_u64(h, static_cast<std::uint64_t>(id));
      le::put_u64(h + 8, static_cast<std::uint64_t>(id >> 64));
      le::put_u64(h + 32, at);
      le::put_u32(h + 52, static_cast<std::uint32_t>(f->size()));
      le::put_u32(h + 56, 1u << 10);  // f32 form
    }
    return st;
  }
};

// FakeStore's bytes as a mapped file, as the engine's stores are: the index may keep the
// mapping (and read floats in place) and read the file behind it.
struct FileStore final : VectorStoreRef {
  int fd = -1;
  std::shared_ptr<const void> map;
  std::span<const std::uint8_t> bytes;
  FileStore(const fs::path& p, std::span<const std::uint8_t> b) {
    write_file(p, b);
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    void* a = ::mmap(nullptr, b.size(), PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(a, MAP_FAILED);
    const std::size_t len = b.size();
    map = std::shared_ptr<const void>(
        a, [len](const void* m) { ::munmap(const_cast<void*>(m), len); });
    bytes = {static_cast<const std::uint8_t*>(a), len};
  }
  ~FileStore() override { ::close(fd); }
  std::optional<DiskNodeHeader> read_header(std::uint64_t off) const override {
    return header_at(bytes, off);
  }
  std::span<const std::uint8_t> mmap_bytes() const override { return bytes; }
  Hold hold_mapping() const override { return {map, bytes.size()}; }
  int file_descriptor() const override { return fd; }
  std::uint64_t record_align() const override { return 64; }
};

// Sets the process-wide size from which loads walk on codes, for the life of the object.
struct CodesFrom {
  std::uint64_t before = CPIndex::traversal_codes_min();
  explicit CodesFrom(std::uint64_t n) { CPIndex::set_traversal_codes_min(n); }
  ~CodesFrom() { CPIndex::set_traversal_codes_min(before); }
};

// Saved over the store, the file keeps no floats the store holds: the load takes them from the
// store record each node's storage offset names, and refuses the file (so the caller rebuilds)
// when any such record is no longer what the save saw. A vector the store did not hold as the
// same floats at the save is written whole.
TEST(IndexFile, FloatsLeftToTheVectorStoreLoadFromItOrNotAtAll) {
  TempDir dir;
  std::vector<std::vector<float>> data;
  auto ix = sample_index(DistanceMetric::Cosine, 300, 12, &data);
  std::vector<std::vector<float>> queries(data.begin(), data.begin() + 20);
  const FakeStore good = FakeStore::of(*ix);
  const VectorStoreRef* good_stores[] = {&good};
  ASSERT_TRUE(ix->persist_to_file(dir.file()).has_value());
  const auto inline_size = fs::file_size(dir.file());
  ASSERT_TRUE(ix->persist_to_file(dir.file(), good_stores).has_value());
  const auto store_size = fs::file_size(dir.file());
  EXPECT_LE(store_size + 300 * (12 * 4 - 8), inline_size);
  for (bool mapped : {false, true}) {
    auto back = CPIndex::load_from_file(dir.file(), mapped, good_stores);
    ASSERT_TRUE(back) << mapped;
    expect_same_index(*ix, *back, queries);
  }
  EXPECT_FALSE(CPIndex::load_from_file(dir.file(), false));  // no store given

  const NodeId victim = 17;
  const std::uint64_t off = *ix->storage_offset_of(victim);
  auto flip_float = [&](FakeStore& st) { st.b[le::get_u64(st.b.data() + off + 32) + 5] ^= 0x10; };
  const struct {
    const char* name;
    std::function<void(FakeStore&)> change;
  } cases[] = {
      {"another node's record", [&](FakeStore& st) { le::put_u64(st.b.data() + off, 999); }},
      {"another length", [&](FakeStore& st) { le::put_u32(st.b.data() + off + 52, 11); }},
      {"another form", [&](FakeStore& st) { le::put_u32(st.b.data() + off + 56, 4u << 10); }},
      {"other floats", flip_float},
      {"store cut inside the last floats", [&](FakeStore& st) { st.b.resize(st.b.size() - 4); }},
      {"store cut inside a header", [&](FakeStore& st) { st.b.resize(off + 32); }},
  };
  auto refused = [&](const VectorStoreRef& st, const char* name) {
    const VectorStoreRef* stores[] = {&st};
    log::CaptureSink cap;
    EXPECT_FALSE(CPIndex::load_from_file(dir.file(), false, stores)) << name;
    EXPECT_TRUE(cap.contains("does not match the index file")) << name;
  };
  for (const auto& c : cases) {
    FakeStore st = good;
    c.change(st);
    refused(st, c.name);
    // The same store as a mapped file, checked by reading the file (a load with codes).
    const CodesFrom codes(0);
    refused(FileStore(dir.path() / "store", st.b), c.name);
  }
  {
    const CodesFrom codes(0);
    const FileStore file(dir.path() / "store", good.b);
    const VectorStoreRef* files[] = {&file};
    auto back = CPIndex::load_from_file(dir.file(), false, files);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->walks_codes());
    expect_same_index(*ix, *back, queries);
  }

  // At the save, one record holds other floats and one offset names a store file not given:
  // those two vectors are written whole, and the file loads over that store.
  FakeStore other = good;
  flip_float(other);
  const VectorStoreRef* other_stores[] = {&other};
  ASSERT_TRUE(ix->set_storage_offset(18, *ix->storage_offset_of(18) | 2));
  ASSERT_TRUE(ix->persist_to_file(dir.file(), other_stores).has_value());
  // Floats instead of a check, and up to 3 bytes of padding before each.
  EXPECT_GE(fs::file_size(dir.file()), store_size + 2 * (12 * 4 - 8));
  EXPECT_LE(fs::file_size(dir.file()), store_size + 2 * (12 * 4 - 8 + 3));
  auto back = CPIndex::load_from_file(dir.file(), false, other_stores);
  ASSERT_TRUE(back);
  expect_same_index(*ix, *back, queries);
}

// A large index loads in parallel chunks of records: over the store it must come back the same
// as one loaded record by record would (lists, inbound counts, searches), report that it checked
// every record against the store, and refuse a damaged store naming the damaged record that
// comes first in the file, wherever the threads met it.
TEST(IndexFile, LoadInParallelChunksKeepsGraphCountsAndFirstFault) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    auto ix = CPIndex::init(graph_config(metric, 4, 16), IndexBackend::in_memory());
    const std::size_t n = 13'000;  // several chunks of records
    const auto data = clustered(n, 4, 5);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 64 * i).has_value());
    TempDir dir;
    const FakeStore good = FakeStore::of(*ix);
    const VectorStoreRef* good_stores[] = {&good};
    ASSERT_TRUE(ix->persist_to_file(dir.file(), good_stores).has_value());
    const std::vector<std::vector<float>> queries(data.begin(), data.begin() + 10);
    for (bool mapped : {false, true}) {
      auto back = CPIndex::load_from_file(dir.file(), mapped, good_stores);
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->checked_against_store());
      expect_same_index(*ix, *back, queries);
      for (NodeId id : ix->all_node_ids()) {
        ASSERT_EQ(ix->neighbor_index().inbound(id), back->neighbor_index().inbound(id))
            << static_cast<std::uint64_t>(id);
      }
    }
    ASSERT_TRUE(ix->persist_to_file(dir.file()).has_value());
    auto inline_back = CPIndex::load_from_file(dir.file(), false, good_stores);
    ASSERT_TRUE(inline_back);
    EXPECT_FALSE(inline_back->checked_against_store());  // its floats came from the file

    // Two records damaged far apart in the file: the earlier one is reported.
    ASSERT_TRUE(ix->persist_to_file(dir.file(), good_stores).has_value());
    const auto order = ix->serialization_order();
    const NodeId early = order[order.size() / 2 - 7];
    const NodeId late = order[order.size() - 3];
    FakeStore bad = good;
    for (NodeId id : {late, early})
      le::put_u64(bad.b.data() + *ix->storage_offset_of(id), 1u << 30);
    const VectorStoreRef* bad_stores[] = {&bad};
    log::CaptureSink cap;
    EXPECT_FALSE(CPIndex::load_from_file(dir.file(), false, bad_stores));
    EXPECT_TRUE(cap.contains(fmt::format("node {} ", node_id_to_string(early))));
    EXPECT_FALSE(cap.contains(fmt::format("node {} ", node_id_to_string(late))));
  }
}

// A large load over mapped store files walks the graph on codes of the floats it leaves in
// place, and scores the answer again from the exact floats: a search wide enough to reach every
// node answers exactly what the exact route answers, with the same scores, before and after
// inserts, vector updates, removals and repair. Smaller loads keep walking the floats.
TEST(IndexFile, LoadWalkingCodesAnswersExactlyThroughWrites) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    SCOPED_TRACE(distance_metric_name(metric));
    auto ix = CPIndex::init(graph_config(metric, 8, 64), IndexBackend::in_memory());
    const std::size_t n = 2'000, d = 20;
    auto data = clustered(n + 300, d, 23);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint64_t> words(i % 4 == 0 ? 1 : 0, 0x3u + i);  // some records
      ASSERT_TRUE(ix->add(i + 1, bits(words), full(data[i]), 64 * i).has_value());
    }
    TempDir dir;
    const FakeStore fake = FakeStore::of(*ix);
    const FileStore file(dir.path() / "store", fake.b);
    const VectorStoreRef* stores[] = {&file};
    ASSERT_TRUE(ix->persist_to_file(dir.file(), stores).has_value());
    for (std::uint64_t from : {n + 1, n}) {
      const CodesFrom codes(from);
      auto back = CPIndex::load_from_file(dir.file(), false, stores);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->walks_codes(), from <= n) << from;
    }
    const CodesFrom codes(0);
    auto back = CPIndex::load_from_file(dir.file(), false, stores);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->walks_codes());
    EXPECT_GT(back->traversal_code_bytes(), n * d);
    back->set_ef_search(4 * n);
    const std::uint64_t pass_all[] = {~std::uint64_t{0}};
    auto expect_exact = [&](const char* when) {
      for (std::size_t qi = 0; qi < 20; ++qi) {
        const auto& q = data[(qi * 97) % data.size()];
        const auto got = back->search_words(q, pass_all, 10, nullptr, metric);
        const auto want = back->flat_search(q, pass_all, 10, metric);
        ASSERT_EQ(got.size(), want.size()) << when << " query " << qi;
        for (std::size_t k = 0; k < got.size(); ++k) {
          EXPECT_EQ(got[k].first, want[k].first) << when << " query " << qi << " rank " << k;
          if (metric == DistanceMetric::Cosine) {
            EXPECT_FLOAT_EQ(got[k].second, want[k].second) << when << " query " << qi;
          } else {
            // The graph route gives distances from the norms' expansion, the exact route their
            // squares summed term by term.
            const float d2 = got[k].second * got[k].second;
            EXPECT_NEAR(d2, -want[k].second, 1e-4f * (1.0f - want[k].second)) << when << qi;
          }
        }
      }
    };
    expect_exact("loaded");
    // New nodes, nodes moved to vectors of the new ones (far from their codes), removals.
    for (std::size_t i = n; i < n + 150; ++i)
      ASSERT_TRUE(back->add(i + 1, all(), full(data[i]), 64 * i).has_value());
    for (std::size_t i = 0; i < 150; ++i)
      ASSERT_TRUE(back->add(3 * i + 2, all(), full(data[n + 150 + i]), 64 * (3 * i + 1)));
    for (std::size_t i = 0; i < 150; ++i) {
      ASSERT_TRUE(back->remove_node(3 * i + 3));
      if (back->entry_point() == NodeId{3 * i + 3})  // as the engine does
        back->set_entry_point(back->find_new_entry_point().value_or(kNoEntryPoint));
    }
    expect_exact("after writes");
    for (std::size_t i = 0; i < 150; ++i) {
      // An updated node answers its new vector, a removed one never comes back.
      const auto got = back->search_words(data[n + 150 + i], pass_all, 3, nullptr, metric);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].first, NodeId{3 * i + 2});
      for (const auto& [id, score] : got)
        EXPECT_FALSE(id % 3 == 0 && id <= 3 * 150) << static_cast<std::uint64_t>(id);
    }
    back->repair_orphan_links();
    expect_exact("after repair");
  }
}

// Pruned lists stay far below their width, so a loaded graph keeps them in smaller slot
// blocks, the longest in blocks of their own length. The graph is the same one (lists, searches,
// image), and it goes on growing: lists outgrow the room and the tight blocks they were given.
TEST(IndexFile, LoadedGraphSizesListRoomToItsLists) {
  TempDir dir;
  auto ix = CPIndex::init(graph_config(DistanceMetric::Cosine, 16, 64), IndexBackend::in_memory());
  const std::size_t n = 3000, more = 1500;
  auto data = clustered(n + more, 16, 23);
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 64 * i));
  std::vector<std::vector<float>> queries(data.begin(), data.begin() + 40);
  ASSERT_TRUE(ix->persist_to_file(dir.file()).has_value());
  const std::uint32_t width = ix->neighbor_index().space().inline_cap();
  ASSERT_EQ(width, 32u);
  for (bool mapped : {false, true}) {
    auto back = CPIndex::load_from_file(dir.file(), mapped);
    ASSERT_TRUE(back);
    const SlotSpace& sp = back->neighbor_index().space();
    EXPECT_LT(sp.inline_cap(), width) << mapped;
    std::size_t longer = 0, spilled = 0;
    for (std::uint32_t s = 0; s < sp.size(); ++s) {
      longer += back->layer_neighbors(sp.id_of(s), 0).size() > sp.inline_cap();
      spilled += sp.spilled(s);
    }
    EXPECT_GT(longer, 0u) << mapped;  // the blocks of their own are exercised
    EXPECT_EQ(spilled, longer) << mapped;
    expect_same_index(*ix, *back, queries);

    for (std::size_t i = n; i < n + more; ++i)
      ASSERT_TRUE(back->add(i + 1, all(), full(data[i]), 64 * i));
    EXPECT_TRUE(back->validate_index().has_value()) << mapped;
    std::size_t found = 0;
    for (std::size_t i = n; i < n + more; ++i) {
      auto r = back->search_nearest(data[i], std::nullopt, std::nullopt, all(), 1);
      found += !r.empty() && r[0].first == i + 1;
    }
    EXPECT_GT(found, more * 95 / 100) << mapped;
    TempDir again;
    ASSERT_TRUE(back->persist_to_file(again.file()).has_value());
    auto twice = CPIndex::load_from_file(again.file(), false);
    ASSERT_TRUE(twice);
    expect_same_index(*back, *twice, queries);
  }
}

TEST(IndexFile, MappedViewComesBackAsFullVector) {
  std::vector<float> f = {1.0f, 2.0f, 3.0f};
  auto ix = CPIndex::init(config(), IndexBackend::in_memory());
  ASSERT_TRUE(ix->add(
      1, all(), vec::make_mmap_view(reinterpret_cast<const std::uint8_t*>(f.data()), f.size() * 4),
      0));
  auto back = CPIndex::deserialize_from_bytes(*ix->serialize_to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->stored_vector(1), std::optional(full(f)));
}

// A hand-built image of an older version: header fields up to the node count.
struct OldImage {
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void id(u128 v) {
    u64(static_cast<std::uint64_t>(v));
    u64(static_cast<std::uint64_t>(v >> 64));
  }
  explicit OldImage(std::uint16_t version, std::uint64_t top = 0) {
    b = {'T', 'N', 'D', 'X'};
    u16(version);
    u16(0);
    u64(0);
    u64(top);
  }
  void params(std::uint64_t m, std::uint64_t m0, std::uint64_t efc, std::uint64_t efs, double ml) {
    u64(m);
    u64(m0);
    u64(efc);
    u64(efs);
    u64(std::bit_cast<std::uint64_t>(ml));
  }
  // The rest of a version 8 or 9 header: parameters, metric byte, no flat threshold, kind
  // graph, an entry point and the node count.
  void header8(std::uint8_t metric, u128 entry, std::uint64_t count) {
    params(6, 12, 40, 50, 0.5);
    u8(metric);
    u8(0);
    u8(0);
    u8(1);
    id(entry);
    u64(count);
  }
  // One record with a float vector and one list at layer 0.
  void record(u128 nid, std::vector<float> v, bool pad, std::vector<u128> l0) {
    id(nid);
    u32(0);
    u64(64 * static_cast<std::uint64_t>(nid));
    u8(1);
    u64(v.size());
    while (pad && b.size() % 4 != 0) u8(0);
    for (float f : v) u32(std::bit_cast<std::uint32_t>(f));
    u64(1);
    u64(l0.size());
    for (u128 x : l0) id(x);
  }
  // The same in version 9: u32 length and counts, lists of record numbers.
  void record9(u128 nid, std::vector<float> v, std::vector<std::uint32_t> l0) {
    id(nid);
    u32(0);
    u64(64 * static_cast<std::uint64_t>(nid));
    u8(1);
    u32(static_cast<std::uint32_t>(v.size()));
    while (b.size() % 4 != 0) u8(0);
    for (float f : v) u32(std::bit_cast<std::uint32_t>(f));
    u32(1);
    u32(static_cast<std::uint32_t>(l0.size()));
    for (std::uint32_t x : l0) u32(x);
  }
};

TEST(IndexFile, OlderVersionsLoadWithDefaults) {
  {  // version 1, no entry point, no nodes
    OldImage img(1);
    img.u8(0);
    img.id(0);
    img.u64(0);
    auto ix = CPIndex::deserialize_from_bytes(img.b);
    ASSERT_TRUE(ix.has_value()) << ix.error().to_string();
    EXPECT_EQ((*ix)->config().m, 32u);
    // The width those files were built with, whatever new indexes default to.
    EXPECT_EQ((*ix)->config().m_max0, 64u);
    EXPECT_EQ((*ix)->config().ef_construction, 100u);
    EXPECT_EQ((*ix)->config().ef_search, 100u);
    EXPECT_DOUBLE_EQ((*ix)->config().ml, 0.28853900817779266);
    EXPECT_EQ((*ix)->distance_metric(), DistanceMetric::Cosine);
    EXPECT_EQ((*ix)->flat_threshold(), std::optional<std::uint64_t>(10000));
    EXPECT_FALSE((*ix)->entry_point());
  }
  struct Case {
    std::uint16_t version;
    bool metric_byte, pad, threshold_byte, kind_byte;
  };
  for (Case c : {Case{2, false, false, false, false}, Case{3, true, false, false, false},
                 Case{5, true, true, false, false}, Case{7, true, true, true, false},
                 Case{8, true, true, true, true}}) {
    OldImage img(c.version, 1);
    img.params(6, 12, 40, 50, 0.5);
    if (c.metric_byte) img.u8(1);
    if (c.threshold_byte) img.u8(0);
    if (c.kind_byte) img.u8(0);
    img.u8(1);
    img.id(2);
    img.u64(2);
    img.record(1, {1.0f, 0.0f, 2.0f}, c.pad, {2});
    img.record(2, {0.0f, 1.0f, 2.5f}, c.pad, {1});
    auto ix = CPIndex::deserialize_from_bytes(img.b);
    ASSERT_TRUE(ix.has_value()) << c.version << ": " << ix.error().to_string();
    const CPIndex& x = **ix;
    EXPECT_EQ(x.config().m, 6u);
    EXPECT_EQ(x.config().ef_search, 50u);
    EXPECT_EQ(x.distance_metric(),
              c.metric_byte ? DistanceMetric::Euclidean : DistanceMetric::Cosine);
    EXPECT_EQ(x.flat_threshold(),
              c.threshold_byte ? std::nullopt : std::optional<std::uint64_t>(10000));
    EXPECT_EQ(x.index_kind(), IndexType::Hnsw);
    EXPECT_EQ(x.entry_point(), std::optional<NodeId>(2));
    EXPECT_EQ(x.max_layer(), 0u);  // the header's 1 is above every node's lists
    EXPECT_EQ(x.stored_vector(2), std::optional(full({0.0f, 1.0f, 2.5f})));
    EXPECT_EQ(x.layer_neighbors(1, 0), std::vector<NodeId>{2});
    EXPECT_EQ(x.inline_neighbors(2, 0), std::vector<NodeId>{1});
    EXPECT_EQ(x.storage_offset_of(2), std::optional<std::uint64_t>(128));
  }
}

// Neighbour ids resolve to the slot of the record that survives (a later record of an id
// replaces an earlier one), and an id with no record of its own keeps its place in the list.
TEST(IndexFile, NeighbourIdsResolveToTheSurvivingRecords) {
  // Version 7 names neighbours by id; version 9 by record number, past the records for the ids
  // of its extra table (9, 42).
  OldImage v7(7);
  v7.params(6, 12, 40, 50, 0.5);
  v7.u8(0);  // Cosine
  v7.u8(0);  // no flat threshold
  v7.u8(1);
  v7.id(2);
  v7.u64(4);
  v7.record(1, {1.0f, 0.0f}, true, {2, 9});
  v7.record(2, {0.0f, 1.0f}, true, {1, 3});
  v7.record(3, {1.0f, 1.0f}, true, {42, 2, 1});
  v7.record(1, {2.0f, 0.5f}, true, {3, 2});
  OldImage v9(9);
  v9.header8(0, 2, 4);
  v9.record9(1, {1.0f, 0.0f}, {1, 4});
  v9.record9(2, {0.0f, 1.0f}, {0, 2});
  v9.record9(3, {1.0f, 1.0f}, {5, 1, 0});
  v9.record9(1, {2.0f, 0.5f}, {2, 1});
  v9.u64(2);
  v9.id(9);
  v9.id(42);
  v9.u8(0);  // no IVF block
  for (const OldImage* img : {&v7, &v9}) {
    auto ix = CPIndex::deserialize_from_bytes(img->b);
    ASSERT_TRUE(ix.has_value()) << ix.error().to_string();
    const CPIndex& x = **ix;
    EXPECT_EQ(x.node_count(), 3u);
    EXPECT_EQ(x.stored_vector(1), std::optional(full({2.0f, 0.5f})));
    EXPECT_EQ(x.layer_neighbors(1, 0), (std::vector<NodeId>{3, 2}));
    EXPECT_EQ(x.layer_neighbors(2, 0), (std::vector<NodeId>{1, 3}));
    EXPECT_EQ(x.layer_neighbors(3, 0), (std::vector<NodeId>{42, 2, 1}));
    EXPECT_FALSE(x.contains_node(42));
    EXPECT_FALSE(x.contains_node(9));
    const auto hits = x.flat_search(std::vector<float>{2.0f, 0.5f}, {}, 1, DistanceMetric::Cosine);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, NodeId{1});
  }
}

// What a load reports about the graph it read (found while decoding) must be what
// validate_index finds on the loaded index: the same violations, in the same order.
TEST(IndexFile, LoadWarnsOfTheViolationsValidationFinds) {
  OldImage crafted(8);
  crafted.header8(0, 77, 5);  // cosine, an entry point with no record
  crafted.record(1, {1.0f, 0.0f}, true, {2, 9});
  crafted.record(2, {0.0f, 1.0f}, true, {2, 1, 3});  // self-loop
  crafted.id(3);                                      // a record without layers
  crafted.u32(0);
  crafted.u64(0);
  crafted.u8(1);
  crafted.u64(2);
  while (crafted.b.size() % 4 != 0) crafted.u8(0);
  crafted.u32(std::bit_cast<std::uint32_t>(1.0f));
  crafted.u32(std::bit_cast<std::uint32_t>(1.0f));
  crafted.u64(0);
  crafted.record(4, {1.0f, 2.0f}, true, {4, 5, 1});
  crafted.record(1, {2.0f, 0.5f}, true, {3, 8, 1});  // replaces the first record of 1

  // The same kinds in version 9, where lists name records by number and listed ids without a
  // record by numbers past the records.
  OldImage crafted9(9);
  crafted9.header8(0, 77, 3);
  crafted9.record9(1, {1.0f, 0.0f}, {1, 3});  // 3: extra id 9
  crafted9.record9(2, {0.0f, 1.0f}, {1, 0});  // self-loop
  crafted9.record9(5, {1.0f, 1.0f}, {0, 4});  // 4: extra id 8
  crafted9.u64(2);
  crafted9.id(9);
  crafted9.id(8);
  crafted9.u8(0);
  {
    auto x = CPIndex::deserialize_from_bytes(crafted9.b);
    ASSERT_TRUE(x.has_value()) << x.error().to_string();
    EXPECT_EQ((*x)->layer_neighbors(1, 0), (std::vector<NodeId>{2, 9}));
    EXPECT_EQ((*x)->layer_neighbors(5, 0), (std::vector<NodeId>{1, 8}));
    EXPECT_FALSE((*x)->contains_node(9));
    auto v = (*x)->validate_index();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().size(), 4u) << fmt::format("{}", fmt::join(v.error(), "\n"));
  }

  // Damaged images that still load, for violations nobody crafted.
  auto ix = sample_index(DistanceMetric::Euclidean, 40, 4);
  const auto good = *ix->serialize_to_bytes();
  std::vector<std::vector<std::uint8_t>> images{crafted.b, good, crafted9.b};
  std::mt19937 rng(23);
  for (int round = 0; round < 400 && images.size() < 40; ++round) {
    auto img = good;
    img[rng() % img.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    if (CPIndex::deserialize_from_bytes(img).has_value()) images.push_back(std::move(img));
  }

  auto integrity = [](const log::CaptureSink& cap) {
    std::vector<std::string> out;
    for (auto& m : cap.messages("zuruver::index", log::Level::warn))
      if (m.find("integrity violation") != std::string::npos) out.push_back(m);
    return out;
  };
  TempDir dir;
  int with_violations = 0;
  for (std::size_t k = 0; k < images.size(); ++k) {
    write_file(dir.file(), images[k]);
    for (bool mapped : {false, true}) {
      log::CaptureSink at_load;
      auto loaded = CPIndex::load_from_file(dir.file(), mapped);
      ASSERT_TRUE(loaded) << "image " << k;
      const auto reported = integrity(at_load);
      log::CaptureSink after;
      loaded->warn_validation_violations();
      EXPECT_EQ(reported, integrity(after)) << "image " << k << " mapped " << mapped;
      if (!reported.empty()) ++with_violations;
      if (k == 0) {
        auto v = loaded->validate_index();
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().size(), 7u) << fmt::format("{}", fmt::join(v.error(), "\n"));
      }
    }
  }
  EXPECT_GE(with_violations, 4) << with_violations;
}

TEST(IndexFile, HeaderBytesMapToKindAndMetric) {
  auto ix = CPIndex::init(config(), IndexBackend::in_memory());
  auto img = *ix->serialize_to_bytes();
  img[64] = 3;  // unknown metric byte
  EXPECT_EQ((*CPIndex::deserialize_from_bytes(img))->distance_metric(), DistanceMetric::Cosine);
  img[64] = 2;
  EXPECT_EQ((*CPIndex::deserialize_from_bytes(img))->distance_metric(), DistanceMetric::SparseDot);
  for (IndexType t : {IndexType::Scann, IndexType::Flat, IndexType::Ivf}) {
    HnswConfig c = config();
    c.index_type = t;
    auto k = CPIndex::init(c, IndexBackend::in_memory());
    auto back = CPIndex::deserialize_from_bytes(*k->serialize_to_bytes());
    EXPECT_EQ((*back)->index_kind(), t == IndexType::Ivf ? IndexType::Ivf : IndexType::Hnsw);
  }
}

std::string error_text(const Result<std::unique_ptr<CPIndex>>& r) {
  if (r.has_value()) return "";
  const IoError* io = r.error().io_error();
  return io ? io->message() : r.error().to_string();
}

TEST(IndexFile, RefusesForeignNewerAndImplausibleImages) {
  auto ix = sample_index(DistanceMetric::Euclidean, 20, 4);
  const auto good = *ix->serialize_to_bytes();
  std::vector<std::uint8_t> img = good;

  EXPECT_EQ(error_text(CPIndex::deserialize_from_bytes(std::span(img).first(23))),
            "Index file too small");
  img[0] = 'X';
  EXPECT_NE(error_text(CPIndex::deserialize_from_bytes(img))
                .find("Index format mismatch: expected magic [84, 78, 68, 88], found [88, 78, 68, "
                      "88]"),
            std::string::npos);
  img = good;
  img[4] = 11;
  EXPECT_NE(
      error_text(CPIndex::deserialize_from_bytes(img))
          .find("Index format mismatch: file version 11 is newer than this software (max 10)"),
      std::string::npos);

  const std::size_t count_at = 84;  // this sample has no flat threshold
  img = good;
  le::put_u64(img.data() + count_at, 1u << 30);
  EXPECT_NE(error_text(CPIndex::deserialize_from_bytes(img))
                .find("node_count (1073741824) exceeds plausible limit for"),
            std::string::npos);

  // Version 9 (u32 counts and numbers): a layer count and a neighbour number that lie.
  OldImage v9(9);
  v9.header8(1, 1, 2);
  v9.record9(1, {1.0f, 2.0f}, {1});
  const std::size_t v9_layers = v9.b.size() - 12;  // layer count, list count, one number
  v9.record9(2, {2.0f, 1.0f}, {0});
  v9.u64(0);
  v9.u8(0);
  ASSERT_TRUE(CPIndex::deserialize_from_bytes(v9.b).has_value());
  img = v9.b;
  le::put_u32(img.data() + v9_layers, ~std::uint32_t{0});
  EXPECT_NE(error_text(CPIndex::deserialize_from_bytes(img)).find("exceeds remaining data"),
            std::string::npos);
  img = v9.b;
  le::put_u32(img.data() + v9_layers + 8, 1000);
  EXPECT_EQ(error_text(CPIndex::deserialize_from_bytes(img)), "neighbour number (1000) out of range");

  img = good;
  le::put_u64(img.data() + img.size() - 9, 1u << 20);  // the extra id count
  EXPECT_EQ(error_text(CPIndex::deserialize_from_bytes(img)),
            "extra id count (1048576) exceeds remaining data");

  // Version 8 counts are u64.
  OldImage old(8);
  old.header8(1, 1, 1);
  const std::size_t v8_vt = old.b.size() + 16 + 4 + 8;
  old.record(1, {1.0f, 2.0f}, true, {});
  img = old.b;
  ASSERT_TRUE(CPIndex::deserialize_from_bytes(img).has_value());
  le::put_u64(img.data() + v8_vt + 1, std::uint64_t{1} << 62);
  EXPECT_EQ(error_text(CPIndex::deserialize_from_bytes(img)), "vec_len overflow (f32)");
  img = old.b;
  le::put_u64(img.data() + img.size() - 8, std::uint64_t{1} << 60);
  EXPECT_EQ(error_text(CPIndex::deserialize_from_bytes(img)), "neighbor_count overflow");
}

// The version 9 image of `ix`, as the release before wrote it: u32 counts, each list as u32
// record numbers in the index's own order, floats inline, no IVF block.
std::vector<std::uint8_t> version_nine_image(const CPIndex& ix) {
  const std::vector<NodeId> order = ix.serialization_order();
  std::map<NodeId, std::uint32_t> number;
  for (std::size_t i = 0; i < order.size(); ++i) number[order[i]] = static_cast<std::uint32_t>(i);
  std::vector<NodeId> extra;
  auto number_of = [&](NodeId id) {
    auto [it, fresh] =
        number.try_emplace(id, static_cast<std::uint32_t>(order.size() + extra.size()));
    if (fresh) extra.push_back(id);
    return it->second;
  };
  const HnswConfig& c = ix.config();
  OldImage img(9, ix.max_layer());
  img.params(c.m, c.m_max0, c.ef_construction, c.ef_search, c.ml);
  img.u8(static_cast<std::uint8_t>(ix.distance_metric()));
  img.u8(ix.flat_threshold() ? 1 : 0);
  if (auto t = ix.flat_threshold()) img.u64(*t);
  img.u8(ix.index_kind() == IndexType::Ivf ? 1 : 0);
  img.u8(ix.entry_point() ? 1 : 0);
  img.id(ix.entry_point().value_or(0));
  img.u64(order.size());
  for (NodeId id : order) {
    const HnswNode n = *ix.node(id);
    img.id(id);
    img.u32(static_cast<std::uint32_t>(n.bitset.words().size()));
    for (std::uint64_t w : n.bitset.words()) img.u64(w);
    img.u64(n.storage_offset);
    const VectorRepresentations& v = n.vector;
    switch (vec::kind(v)) {
      case VecKind::Binary:
        img.u8(2);
        img.u32(static_cast<std::uint32_t>(vec::binary_words(v).size()));
        for (std::uint64_t x : vec::binary_words(v)) img.u64(x);
        break;
      case VecKind::Turbo:
        img.u8(3);
        img.u32(static_cast<std::uint32_t>(vec::turbo_bytes(v).size()));
        for (std::uint8_t x : vec::turbo_bytes(v)) img.u8(x);
        break;
      case VecKind::Sq8:
        img.u8(4);
        img.u32(static_cast<std::uint32_t>(vec::sq8_codes(v).size()));
        for (std::int8_t x : vec::sq8_codes(v)) img.u8(static_cast<std::uint8_t>(x));
        img.u32(std::bit_cast<std::uint32_t>(vec::sq8_scale(v)));
        break;
      case VecKind::None:
        img.u8(0);
        img.u32(0);
        break;
      default: {
        const auto f = vec::f32_view(v);
        EXPECT_TRUE(f.has_value());
        img.u8(1);
        img.u32(static_cast<std::uint32_t>(f->size()));
        while (img.b.size() % 4 != 0) img.u8(0);
        for (float x : *f) img.u32(std::bit_cast<std::uint32_t>(x));
      }
    }
    img.u32(static_cast<std::uint32_t>(ix.node_layers(id)));
    for (std::uint64_t l = 0; l < ix.node_layers(id); ++l) {
      const auto list = ix.layer_neighbors(id, l);
      img.u32(static_cast<std::uint32_t>(list.size()));
      for (NodeId m : list) img.u32(number_of(m));
    }
  }
  img.u64(extra.size());
  for (NodeId x : extra) img.id(x);
  img.u8(0);
  return img.b;
}

// A file of the release before loads the graph it holds as before, lists in their order (read
// whole or in chunks, copied or mapped); saved again, it is written compact like the index
// itself, and the compact image loads the same graph.
TEST(IndexFile, VersionNineFilesLoadAsBeforeAndSaveCompact) {
  auto ix =
      CPIndex::init(graph_config(DistanceMetric::Euclidean, 8, 48), IndexBackend::in_memory());
  const std::size_t n = 5000;  // two chunks of records
  const auto data = clustered(n, 8, 31);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint64_t> words(i % 3, i);
    ASSERT_TRUE(ix->add(i + 1, bits(words), full(data[i]), 64 * i).has_value());
  }
  const std::vector<std::vector<float>> queries(data.begin(), data.begin() + 20);
  const auto v9 = version_nine_image(*ix);
  const auto v10 = image_without_time(*ix);
  EXPECT_LT(v10.size(), v9.size() * 3 / 4) << v10.size() << " " << v9.size();
  TempDir dir;
  write_file(dir.file(), v9);
  for (bool mapped : {false, true}) {
    auto back = CPIndex::load_from_file(dir.file(), mapped);
    ASSERT_TRUE(back) << mapped;
    expect_same_index(*ix, *back, queries, /*same_order=*/true);
    for (NodeId id : ix->all_node_ids())
      ASSERT_EQ(ix->neighbor_index().inbound(id), back->neighbor_index().inbound(id));
    EXPECT_EQ(image_without_time(*back), v10);
  }
  auto compact = CPIndex::deserialize_from_bytes(v10);
  ASSERT_TRUE(compact.has_value()) << compact.error().to_string();
  expect_same_index(*ix, **compact, queries);
  for (NodeId id : ix->all_node_ids())
    ASSERT_EQ(ix->neighbor_index().inbound(id), (*compact)->neighbor_index().inbound(id));
}

// Counts, lengths and steps of the compact records that lie are refused, each with what lies,
// before anything is sized from them: no count or step makes a list name another node.
TEST(IndexFile, CompactRecordsThatLieAreRefused) {
  auto ix = sample_index(DistanceMetric::Euclidean, 20, 4);
  // Saved over a store, no record holds floats and so no padding: a record can change length
  // without moving the padding of the records after it.
  const FakeStore store = FakeStore::of(*ix);
  const VectorStoreRef* stores[] = {&store};
  TempDir dir;
  ASSERT_TRUE(ix->persist_to_file(dir.file(), stores).has_value());
  std::vector<std::uint8_t> good(fs::file_size(dir.file()));
  {
    std::ifstream f(dir.file(), std::ios::binary);
    f.read(reinterpret_cast<char*>(good.data()), static_cast<std::streamsize>(good.size()));
  }
  // The first record's fields (no flat threshold: the records start at 92).
  const std::size_t words_at = 92 + 16;
  Decoder d(std::span<const std::uint8_t>(good).subspan(words_at));
  const std::uint32_t w = d.get_u32().value();
  ASSERT_LT(w, 128u);  // a one-byte count
  (void)d.get_raw(8 * w).value();
  const std::size_t offset_at = words_at + d.position();
  (void)d.get_u64().value();
  const std::uint8_t type = d.get_u8().value();
  const std::uint32_t len = d.get_u32().value();
  const std::size_t vec_bytes[] = {0, 0, 8 * len, len, len + 4, 8};
  ASSERT_TRUE(type != 1 && type < 6) << int{type};
  (void)d.get_raw(vec_bytes[type]).value();
  const std::size_t layers_at = words_at + d.position();
  (void)d.get_u32().value();
  (void)d.get_raw(d.get_u64().value()).value();
  const std::size_t lists_end = words_at + d.position();

  struct Case {
    const char* name;
    std::size_t from, to;  // the bytes replaced
    std::vector<std::uint8_t> with;
    std::string error;  // "" when the image loads
  };
  const std::vector<std::uint8_t> ten_ff(10, 0xFF);
  const std::size_t at = layers_at, end = lists_end;
  // clang-format off
  const Case cases[] = {
      {"one list naming record 1", at, end, {1, 2, 1, 1}, ""},
      {"bitset word count past the maximum", words_at, words_at + 1, {0x81, 0x20},
       "FilterBitset: word_count exceeds maximum"},
      {"storage offset wider than 64 bits", offset_at, offset_at, ten_ff,
       "storage_offset varint overflow"},
      {"layer count past the list bytes", at, end, {5, 2, 1, 1},
       "layer_count (5) exceeds remaining data"},
      {"list bytes past the end", at, end, {1, 0x80, 0x80, 0x80, 0x80, 0x01},
       "Truncated neighbour lists"},
      {"count past the list bytes", at, end, {1, 2, 5, 1},
       "neighbor_count (5) exceeds list bytes"},
      {"count cut inside the lists", at, end, {1, 1, 0x80},
       "Truncated neighbor_count"},
      {"number past the records", at, end, {1, 3, 1, 0xE8, 0x07},
       "neighbour number (1000) out of range"},
      {"steps past 32 bits", at, end, {1, 7, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       "neighbour number (4294967296) out of range"},
      {"number wider than 32 bits", at, end,
       {1, 7, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "neighbour number varint overflow"},
      {"lists short of their bytes", at, end, {1, 3, 1, 1, 0},
       "neighbour lists of record 0 do not fill their 3 bytes"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<std::uint8_t> img(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.from));
    img.insert(img.end(), c.with.begin(), c.with.end());
    img.insert(img.end(), good.begin() + static_cast<std::ptrdiff_t>(c.to), good.end());
    write_file(dir.file(), img);
    for (bool mapped : {false, true}) {
      log::CaptureSink cap;
      auto r = CPIndex::load_from_file(dir.file(), mapped, stores);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << c.name;
        const auto order = ix->serialization_order();
        EXPECT_EQ(r->layer_neighbors(order[0], 0), std::vector<NodeId>{order[1]});
        EXPECT_EQ(r->node_layers(order[0]), 1u);
        continue;
      }
      EXPECT_FALSE(r) << c.name;
      EXPECT_TRUE(cap.contains(
          "Corrupt vector_index.bin — will rebuild and overwrite err=IO error: " + c.error))
          << c.name;
    }
  }
}

TEST(IndexFile, EveryCutInsideTheRecordsIsRefused) {
  auto ix = sample_index(DistanceMetric::Cosine, 40, 6);
  // The current version, then the one before (its own reader).
  for (const auto& img : {*ix->serialize_to_bytes(), version_nine_image(*ix)}) {
    ASSERT_EQ(img.back(), 0u);  // no IVF block: the records end one byte before the end
    for (std::size_t cut = 0; cut + 1 < img.size(); ++cut) {
      auto r = CPIndex::deserialize_from_bytes(std::span(img).first(cut));
      ASSERT_FALSE(r.has_value()) << "cut at " << cut;
      const IoError* io = r.error().io_error();
      ASSERT_NE(io, nullptr);
      if (io->kind() == IoErrorKind::UnexpectedEof) {
        // Field reads say "Truncated {field}"; the bitset reader's own errors pass through.
        EXPECT_TRUE(io->message().rfind("Truncated ", 0) == 0 ||
                    io->message().rfind("FilterBitset: truncated", 0) == 0)
            << io->message();
      } else {
        EXPECT_EQ(io->kind(), IoErrorKind::InvalidData) << io->message();
      }
    }
    // Ending right after the records is a complete image.
    EXPECT_TRUE(CPIndex::deserialize_from_bytes(std::span(img).first(img.size() - 1)).has_value());
  }
}

// Flipped bytes anywhere: the reader refuses the image or loads something it can search,
// never crashes or allocates by a lying count.
TEST(IndexFile, RandomDamageIsRefusedOrLoadsSafely) {
  HnswConfig c = config(DistanceMetric::Euclidean);
  c.index_type = IndexType::Ivf;
  c.flat_threshold = std::nullopt;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  auto data = clustered(60, 6, 12);
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_TRUE(ix->add(i + 1, bits({i + 1}), full(data[i]), 64 * i));
  (void)ix->search_ivf(data[0], all(), 3);
  // The current version, then the one before (no IVF block).
  const std::vector<std::uint8_t> images[] = {*ix->serialize_to_bytes(), version_nine_image(*ix)};
  std::mt19937 rng(17);
  int loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    auto img = images[round % 2];
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f)
      img[rng() % img.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto r = CPIndex::deserialize_from_bytes(img);
    if (!r.has_value()) continue;
    ++loaded;
    CPIndex& x = **r;
    (void)x.search_nearest(data[3], std::nullopt, std::nullopt, all(), 5);
    (void)x.search_ivf(data[3], all(), 5);
    (void)x.validate_index();
  }
  EXPECT_GT(loaded, 0);
}

TEST(IndexFile, DamagedIvfBlockStillLoadsTheGraph) {
  HnswConfig c = config();
  c.index_type = IndexType::Ivf;
  auto ix = CPIndex::init(c, IndexBackend::in_memory());
  auto data = clustered(200, 8, 3);
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_TRUE(ix->add(i + 1, all(), full(data[i]), 0));
  auto before = ix->search_ivf(data[5], all(), 5);  // builds the IVF structure
  auto img = *ix->serialize_to_bytes();
  auto good = CPIndex::deserialize_from_bytes(img);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->search_ivf(data[5], all(), 5), before);

  // The IVF block is the tail of the image; the build is deterministic, so it can be rebuilt
  // here to find it. Garble its centroid count.
  auto ivf = IvfIndex::build(*ix, IvfParams{15, 10, DistanceMetric::Cosine}).serialize_to_bytes();
  ASSERT_GT(img.size(), ivf.size());
  const std::size_t at = img.size() - ivf.size();
  ASSERT_TRUE(std::equal(ivf.begin(), ivf.end(), img.begin() + static_cast<std::ptrdiff_t>(at)));
  le::put_u64(img.data() + at + 17, ~std::uint64_t{0});
  auto damaged = CPIndex::deserialize_from_bytes(img);
  ASSERT_TRUE(damaged.has_value()) << damaged.error().to_string();
  EXPECT_EQ((*damaged)->node_count(), 200u);
  EXPECT_EQ((*damaged)->search_ivf(data[5], all(), 5), before);  // rebuilt on demand
}

TEST(IndexFile, LoadRefusesMissingShortAndDamagedFiles) {
  TempDir dir;
  EXPECT_FALSE(CPIndex::load_from_file(dir.file(), true));
  EXPECT_FALSE(CPIndex::load_from_file(dir.file(), false));
  for (std::size_t n : {20u, 40u}) {
    write_file(dir.file(), std::vector<std::uint8_t>(n, 'T'));
    EXPECT_FALSE(CPIndex::load_from_file(dir.file(), true));
    EXPECT_FALSE(CPIndex::load_from_file(dir.file(), false));
  }
  auto ix = sample_index(DistanceMetric::Cosine, 50, 4);
  auto img = *ix->serialize_to_bytes();
  write_file(dir.file(), std::span(img).first(img.size() / 2));
  EXPECT_FALSE(CPIndex::load_from_file(dir.file(), true));
  EXPECT_FALSE(CPIndex::load_from_file(dir.file(), false));
}

TEST(IndexFile, FailedSaveLeavesNoTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir.file());  // the target is a folder: the rename fails
  auto ix = sample_index(DistanceMetric::Cosine, 10, 4);
  EXPECT_FALSE(ix->persist_to_file(dir.file()).has_value());
  EXPECT_FALSE(ix->persist_mmap(dir.file()).has_value());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"vector_index.bin"});
  EXPECT_FALSE(ix->persist_to_file(dir.path() / "missing" / "vector_index.bin").has_value());

  // A temporary file left by a killed saver is replaced, not left beside the new file.
  TempDir other;
  write_file(other.path() / "vector_index.bin.tmp", std::vector<std::uint8_t>(10, 1));
  ASSERT_TRUE(ix->persist_to_file(other.file()).has_value());
  EXPECT_EQ(other.names(), std::vector<std::string>{"vector_index.bin"});
  EXPECT_TRUE(CPIndex::load_from_file(other.file(), false));
}

TEST(IndexFile, PersistMmapAndSyncToMmap) {
  TempDir dir;
  std::vector<std::vector<float>> data;
  auto port = port_impl::wrap(sample_index(DistanceMetric::Euclidean, 300, 8, &data));
  auto mapped = port->persist_mmap(dir.file());
  ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
  EXPECT_FALSE(port->is_mmap());
  EXPECT_TRUE((*mapped)->is_mmap());
  EXPECT_EQ((*mapped)->mmap_path(), std::optional(dir.file()));
  EXPECT_EQ((*mapped)->node_count(), port->node_count());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"vector_index.bin"});
  EXPECT_EQ((*mapped)->search(data[1], all(), 5, nullptr, DistanceMetric::Euclidean),
            port->search(data[1], all(), 5, nullptr, DistanceMetric::Euclidean));

  // New nodes reach the file through sync_to_mmap.
  IndexPort& m = **mapped;
  for (std::size_t i = 0; i < 20; ++i)
    ASSERT_TRUE(m.add_node(10000 + i, all(), full(data[i]), 0).has_value());
  ASSERT_TRUE(m.sync_to_mmap().has_value());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"vector_index.bin"});
  auto back = CPIndex::load_from_file(dir.file(), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->node_count(), m.node_count());
  EXPECT_TRUE(back->contains_node(10019));
  auto res = m.mmap_resident_bytes();
  ASSERT_TRUE(res.has_value());
  EXPECT_LE(*res, fs::file_size(dir.file()) + 4096);
}

TEST(IndexFile, LevelsFromCallersAndFilesAreCapped) {
  auto ix = CPIndex::init(config(), IndexBackend::in_memory());
  ASSERT_TRUE(ix->add_with_level(1, all(), full({1, 0}), 0, std::uint64_t{1} << 40));
  EXPECT_EQ(ix->node_layers(1), kMaxLevel + 1);
  EXPECT_EQ(ix->max_layer(), kMaxLevel);
  // A header claiming a huge top layer over a one-layer graph.
  auto small = CPIndex::init(config(), IndexBackend::in_memory());
  ASSERT_TRUE(small->add_with_level(1, all(), full({1, 0}), 0, 0));
  auto img = *small->serialize_to_bytes();
  le::put_u64(img.data() + 16, ~std::uint64_t{0});
  auto back = CPIndex::deserialize_from_bytes(img);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->max_layer(), 0u);
  (*back)->set_flat_threshold(std::nullopt);
  EXPECT_EQ((*back)
                ->search_nearest(std::vector<float>{1, 0}, std::nullopt, std::nullopt, all(), 1)
                .size(),
            1u);
  // A file whose level parameter is absurd still draws bounded levels.
  le::put_u64(img.data() + 56, std::bit_cast<std::uint64_t>(1e300));
  auto wild = CPIndex::deserialize_from_bytes(img);
  ASSERT_TRUE(wild.has_value());
  EXPECT_LE((*wild)->random_level(), kMaxLevel);
}

// A child saves over and over and reports each completed save; the parent kills it at random
// moments. The file must always load and hold at least the last reported save's nodes.
TEST(IndexFile, KilledSaverNeverLeavesAnUnloadableFile) {
  int rounds = 4;
  if (const char* e = std::getenv("ZURUVER_CRASH_ROUNDS")) rounds = std::atoi(e);
  std::mt19937 rng(5);
  auto data = clustered(400, 16, 9);
  for (int round = 0; round < rounds; ++round) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto ix = CPIndex::init(config(), IndexBackend::in_memory());
      for (std::uint32_t i = 0;; ++i) {
        if (!ix->add(i + 1, all(), full(data[i % data.size()]), 0)) _exit(2);
        if (!ix->persist_to_file(dir.file())) _exit(3);
        std::uint32_t n = i + 1;
        if (::write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
      }
    }
    ::close(fds[1]);
    usleep(20000 + rng() % 80000);
    kill(pid, SIGKILL);
    std::uint32_t acked = 0, n = 0;
    while (::read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (acked == 0) continue;
    auto back = CPIndex::load_from_file(dir.file(), false);
    ASSERT_TRUE(back) << "round " << round;
    EXPECT_GE(back->node_count(), acked);
    for (std::uint32_t i = 1; i <= acked; ++i) EXPECT_TRUE(back->contains_node(i));
    auto names = dir.names();
    EXPECT_TRUE(std::find(names.begin(), names.end(), "vector_index.bin") != names.end());
  }
}

}  // namespace
}  // namespace zuruver::index
