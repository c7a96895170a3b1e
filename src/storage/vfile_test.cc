#include "storage/vfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "core/log.h"
#include "pakri/map_guard.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

std::unique_ptr<File> open_rw(const std::string& path, std::uint64_t initial = 0) {
  auto f = File::open_with_mode(path, initial, false);
  EXPECT_TRUE(f.has_value()) << f.error().to_string();
  return f ? std::move(*f) : nullptr;
}

std::uint64_t stored_cursor(const std::string& path) {
  std::string b = read_file(path);
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + 16, 8);
  return v;
}

// A valid 64-byte file header of `version` with the given cursor.
std::string header_with_cursor(std::uint64_t cursor, std::uint8_t version = 2) {
  std::string h(64, '\0');
  std::memcpy(h.data(), "TFLE", 4);
  h[4] = static_cast<char>(version);
  std::memcpy(h.data() + 16, &cursor, 8);
  return h;
}

TEST(VFile, NewFileGetsAHeaderWithCursor64) {
  TempDir dir;
  const std::string path = dir.file("v.tarnu");
  {
    auto f = open_rw(path);
    EXPECT_EQ(f->size(), 64u);
    EXPECT_EQ(f->cursor(), 64u);
  }
  std::string b = read_file(path);
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(b.substr(0, 8), std::string("TFLE\x03\0\0\0", 8));
  EXPECT_EQ(stored_cursor(path), 64u);
  EXPECT_EQ(b.substr(24), std::string(40, '\0'));
  auto big = open_rw(dir.file("big.tarnu"), 1 << 20);
  EXPECT_EQ(big->size(), 1u << 20);
}

TEST(VFile, OpenRefusalsAndCursorRules) {
  TempDir dir;
  const std::string small = dir.file("small");
  write_file(small, std::string(10, 'x'));
  auto r = File::open_with_mode(small, 0, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Validation error on file_size: File " + small + " too small");

  const std::string wrong = dir.file("wrong");
  std::string content = "NOPE" + std::string(60, '\0') + std::string(128, 'r');
  write_file(wrong, content);
  for (bool ro : {true, false}) {
    auto w = File::open_with_mode(wrong, 0, ro);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), ErrorKind::IncompatibleFormat);
    EXPECT_TRUE(w.error().to_string().ends_with(
        "Hint: File: expected magic [84, 70, 76, 69], found [78, 79, 80, 69]"));
  }
  // A writable open must not re-initialise it: its records stay untouched.
  EXPECT_EQ(read_file(wrong), content);

  // A never-written (all zero) file is initialised, a short one too.
  const std::string zero = dir.file("zero");
  write_file(zero, std::string(4096, '\0'));
  EXPECT_EQ(open_rw(zero)->cursor(), 64u);
  write_file(zero, std::string(10, '\0'));
  EXPECT_EQ(open_rw(zero)->cursor(), 64u);
  // A short file with content is not ours to overwrite, read-only or writable.
  auto short_rw = File::open_with_mode(small, 0, false);
  ASSERT_FALSE(short_rw.has_value());
  EXPECT_EQ(short_rw.error().to_string(),
            "Validation error on file_size: File " + small + " too small");
  EXPECT_EQ(read_file(small), std::string(10, 'x'));

  const std::string v4 = dir.file("v4");
  write_file(v4, header_with_cursor(64, 4));
  auto nv = File::open_with_mode(v4, 0, false);
  ASSERT_FALSE(nv.has_value());
  EXPECT_TRUE(nv.error().to_string().ends_with(
      "Hint: File: file version 4 is newer than this software (max 3)"));

  // A stored cursor is rounded up to the file's record alignment: 64 up to version 2, 16 from
  // version 3 on.
  struct Case {
    std::uint8_t version;
    std::uint64_t stored;
    std::uint64_t read_only_cursor;
    std::uint64_t writable_cursor;
  } cases[] = {
      {2, 100, 128, 128},  {2, 64, 64, 64},       {2, 1000, 1024, 1024},
      {2, 1001, 64, 1024},  // beyond the 1000-byte file: writable appends at its end
      {2, 0, 64, 1024},    {1, 100, 128, 128},    {3, 100, 112, 112},
      {3, 64, 64, 64},     {3, 1000, 1008, 1008}, {3, 1001, 64, 1008},
      {3, 0, 64, 1008},
  };
  for (const auto& c : cases) {
    const std::string p = dir.file(fmt::format("c{}_{}", c.version, c.stored));
    write_file(p, header_with_cursor(c.stored, c.version) + std::string(1000 - 64, 'd'));
    auto ro = File::open_with_mode(p, 0, true);
    ASSERT_TRUE(ro.has_value());
    EXPECT_EQ((*ro)->record_align(), c.version >= 3 ? 16u : 64u);
    EXPECT_EQ((*ro)->cursor(), c.read_only_cursor) << c.version << " " << c.stored;
    EXPECT_EQ(open_rw(p)->cursor(), c.writable_cursor) << c.version << " " << c.stored;
  }
}

// Records go at the cursor, which then moves past them rounded up to the file's alignment: 16
// in the files this version creates, 64 in version 2 files, which keep their layout.
TEST(VFile, AppendLaysOutRecords) {
  struct Case {
    std::uint8_t version;  // 0: a new file
    std::uint64_t bare_at, sq_at, after_sq;
  } cases[] = {
      {0, 144, 208, 288},  // 64 + 12 -> 144; 144 + 64 -> 208; 208 + 64 + 5 + 4 -> 288
      {2, 192, 256, 384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << int{c.version});
    TempDir dir;
    const std::string path = dir.file("v");
    if (c.version != 0)
      write_file(path, header_with_cursor(64, c.version) + std::string(4032, '\0'));
    auto f = open_rw(path, 4096);
    EXPECT_EQ(read_file(path)[4], c.version == 0 ? 3 : c.version);
    auto vec = VectorRepresentations::full({1.0f, 2.0f, 3.0f});
    std::vector<std::uint64_t> bits = {0xAA, 0xBB, 0xCC};
    VStoreNode n;
    n.id = make_u128(7, 9);
    n.bitset_words = bits;
    n.flags = 1 | (0xF << 10);
    n.edge_count = 2;
    n.hot = true;
    n.vector = &vec;
    auto off = write_record_to_vstore(*f, n);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(*off, 64u);
    EXPECT_EQ(f->cursor(), c.bare_at);
    auto h = f->read_node_header(64);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->id, make_u128(7, 9));
    EXPECT_EQ(h->bitset0, 0xAAu);
    EXPECT_EQ(h->bitset1, 0xBBu);
    EXPECT_EQ(h->data_offset, 128u);
    EXPECT_EQ(h->confidence, 0.5f);
    EXPECT_EQ(h->importance, 0.1f);
    EXPECT_EQ(h->vector_len, 3u);
    EXPECT_EQ(h->form(), VStoreForm::F32);
    EXPECT_EQ(h->flags & 1u, 1u);
    EXPECT_EQ(h->edge_count, 2u);
    EXPECT_EQ(h->tier, 1u);
    float back[3];
    std::memcpy(back, f->mmap_bytes().data() + 128, 12);
    EXPECT_EQ(back[2], 3.0f);

    VStoreNode bare;
    bare.id = 1;
    EXPECT_EQ(write_record_to_vstore(*f, bare).value(), c.bare_at);
    EXPECT_EQ(f->cursor(), c.sq_at);
    EXPECT_EQ(f->read_node_header(c.bare_at)->form(), VStoreForm::None);

    auto sq = VectorRepresentations::sq8({1, -2, 3, -4, 5}, 0.25f);
    VStoreNode s;
    s.vector = &sq;
    EXPECT_EQ(write_record_to_vstore(*f, s).value(), c.sq_at);
    EXPECT_EQ(f->read_node_header(c.sq_at)->form(), VStoreForm::Sq8);
    // The index's view of the same record.
    const index::VectorStoreRef& ref = *f;
    auto raw = ref.read_header(64);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->data_offset(), 128u);
    EXPECT_EQ(raw->vector_len(), 3u);
    EXPECT_EQ(raw->vector_form(), 1u);
    EXPECT_FALSE(ref.read_header(65).has_value());
    EXPECT_EQ(ref.read_header(80).has_value(), c.version == 0);  // 16-aligned only
    EXPECT_EQ(ref.mmap_bytes().size(), f->size());
    EXPECT_EQ(f->cursor(), c.after_sq);

    std::vector<std::uint64_t> words = {1, 2};
    auto bin = VectorRepresentations::binary(words);
    auto turbo = VectorRepresentations::turbo({9, 8, 7});
    for (auto* v : {&bin, &turbo}) {
      VStoreNode x;
      x.vector = v;
      auto o = write_record_to_vstore(*f, x).value();
      EXPECT_EQ(o % f->record_align(), 0u);
      EXPECT_EQ(f->read_node_header(o)->form(), v == &bin ? VStoreForm::Binary : VStoreForm::U8);
    }
    EXPECT_EQ(stored_cursor(path), f->cursor());

    VStoreNode many;
    many.id = 42;
    many.edge_count = 65536;
    const std::uint64_t before = f->cursor();
    auto e = write_record_to_vstore(*f, many);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(),
              "node 42 has 65536 edges, exceeding the DiskNodeHeader u16 edge_count limit of "
              "65535");
    EXPECT_EQ(f->cursor(), before);
    EXPECT_FALSE(f->read_node_header(before).value().id == 42);
  }
}

TEST(VFile, NodeRecordCarriesTheNodeFields) {
  auto f = File::create_in_memory(1024);
  UnifiedNode node(make_u128(1, 2));
  node.bitset = FilterBitset::from_words({5, 6, 7}).value();
  node.confidence_score = 0.75f;
  node.importance = 0.25f;
  node.tier = NodeTier::Hot;
  node.vector = VectorRepresentations::full({1.0f, 2.0f});
  node.add_edge(9, 1);
  auto off = write_node_to_vstore(*f, node);
  ASSERT_TRUE(off.has_value());
  auto h = f->read_node_header(*off).value();
  EXPECT_EQ(h.id, node.id);
  EXPECT_EQ(h.bitset0, 5u);
  EXPECT_EQ(h.bitset1, 6u);
  EXPECT_EQ(h.confidence, 0.75f);
  EXPECT_EQ(h.importance, 0.25f);
  EXPECT_EQ(h.edge_count, 1u);
  EXPECT_EQ(h.tier, 1u);
  EXPECT_EQ(h.vector_len, 2u);
  EXPECT_EQ(h.flags & ~(0xFu << 10), node.flags & ~(0xFu << 10));
  EXPECT_EQ(h.form(), VStoreForm::F32);
}

TEST(VFile, GrowthRemapsAndRecordsSurviveReopen) {
  TempDir dir;
  const std::string path = dir.file("g");
  std::vector<std::uint64_t> offsets;
  {
    auto f = open_rw(path, 256);
    std::vector<float> values(100, 1.5f);
    auto vec = VectorRepresentations::full(values);
    for (int i = 0; i < 20; ++i) {
      VStoreNode n;
      n.id = static_cast<NodeId>(i + 1);
      n.vector = &vec;
      auto off = write_record_to_vstore(*f, n);
      ASSERT_TRUE(off.has_value());
      offsets.push_back(*off);
    }
    EXPECT_GE(f->size(), offsets.back() + 64 + 400);
    EXPECT_EQ(offsets[1] - offsets[0], 464u);  // 64 + 400, already a multiple of 16
    ASSERT_TRUE(f->sync().has_value());
  }
  auto ro = File::open_with_mode(path, 0, true);
  ASSERT_TRUE(ro.has_value());
  for (int i = 0; i < 20; ++i) {
    auto h = (*ro)->read_node_header(offsets[i]);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->id, static_cast<NodeId>(i + 1));
  }
  EXPECT_EQ(open_rw(path)->cursor(), offsets.back() + 64 + 400);
}

TEST(VFile, ReplaceBackingFileMapsTheRenamedFile) {
  TempDir dir;
  const std::string path = dir.file("L0");
  auto f = open_rw(path, 4096);
  {
    auto other = open_rw(path + ".tmp", 8192);
    VStoreNode n;
    n.id = 77;
    ASSERT_TRUE(write_record_to_vstore(*other, n).has_value());
  }
  fs::rename(path + ".tmp", path);
  ASSERT_TRUE(f->replace_backing_file(8192).has_value());
  EXPECT_EQ(f->size(), 8192u);
  EXPECT_EQ(f->read_node_header(64)->id, 77u);
}

// A failed reopen (here: a FIFO renamed over the path cannot be mapped) leaves the store on
// its old file and mapping; it does not keep the new descriptor behind the old mapping.
TEST(VFile, FailedReplaceKeepsTheOldFileAndMapping) {
  TempDir dir;
  const std::string path = dir.file("L0");
  auto f = open_rw(path, 4096);
  VStoreNode n;
  n.id = 5;
  ASSERT_TRUE(write_record_to_vstore(*f, n).has_value());
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::rename(fifo, path);
  ASSERT_FALSE(f->replace_backing_file(8192).has_value());
  EXPECT_EQ(f->read_node_header(64)->id, 5u);
  // Later growth and appends still work on the old file.
  ASSERT_TRUE(f->grow_to(16384).has_value());
  EXPECT_EQ(f->size(), 16384u);
  EXPECT_EQ(f->read_node_header(64)->id, 5u);
  n.id = 6;
  EXPECT_TRUE(write_record_to_vstore(*f, n).has_value());
}

// An index loaded over a store keeps the store's mapping (records are read in place) and reads
// the floats it left to the store from there: all of a large store's (the walk scores codes of
// them), none of a small one's (copied into the index). That mapping must outlive every change
// of the store while the index lives (growth remaps, the store closes), and bytes the store may
// still write (a record past the append cursor, which the next append overwrites) must have
// been copied: every node stays its own nearest neighbour with its own vector. Run as a small
// store and, with codes from one vector on, as a large one.
void index_reads_store_floats_across_store_changes(bool large) {
  TempDir dir;
  const std::string path = dir.file("vs");
  const std::string index_path = dir.file("ix");
  constexpr std::size_t kDim = 24;
  constexpr int kNodes = 40;
  const std::uint32_t seed = 20261215;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<std::vector<float>> want(kNodes + 1);
  auto f = open_rw(path, 4096);
  auto ix = index::CPIndex::init(index::HnswConfig{}, index::IndexBackend::in_memory());
  std::vector<std::uint64_t> offsets(kNodes + 1);
  for (int id = 1; id <= kNodes; ++id) {
    want[id].resize(kDim);
    for (float& x : want[id]) x = dist(rng);
    auto vec = VectorRepresentations::full(want[id]);
    VStoreNode n;
    n.id = static_cast<NodeId>(id);
    n.vector = &vec;
    offsets[id] = write_record_to_vstore(*f, n).value();
    ASSERT_TRUE(ix->add(n.id, FilterBitset{}, vec, offsets[id]));
  }
  const index::VectorStoreRef* stores[] = {f.get()};
  ASSERT_TRUE(ix->persist_to_file(index_path, stores));
  // The last record lies past the cursor the store appends at (as after an open whose stored
  // cursor was held before it): it is still intact, so the load accepts it.
  f->set_cursor(offsets[kNodes]);
  auto loaded = index::CPIndex::load_from_file(index_path, false, stores);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->held_store_mappings(), 1u);
  EXPECT_EQ(loaded->walks_codes(), large);

  auto each_finds_itself = [&](std::string_view step) {
    for (int id = 1; id <= kNodes; ++id) {
      auto hits =
          loaded->search_nearest(want[id], std::nullopt, std::nullopt, FilterBitset::all_set(), 1);
      ASSERT_EQ(hits.size(), 1u) << step << " node " << id;
      EXPECT_EQ(hits[0].first, static_cast<NodeId>(id)) << step;
      EXPECT_NEAR(hits[0].second, 1.0f, 1e-5) << step << " node " << id;
    }
  };
  each_finds_itself("loaded");
  // The next append overwrites the last record's bytes with another vector.
  std::vector<float> other(kDim, 0.5f);
  auto other_vec = VectorRepresentations::full(other);
  VStoreNode o;
  o.id = 999;
  o.vector = &other_vec;
  ASSERT_EQ(write_record_to_vstore(*f, o).value(), offsets[kNodes]);
  each_finds_itself("record past the cursor overwritten");
  // Growth maps the file anew; the index keeps reading the mapping it was loaded from.
  ASSERT_TRUE(f->grow_to(f->size() + (std::uint64_t{64} << 20)));
  each_finds_itself("grown");
  ASSERT_TRUE(f->close_trimmed());
  f.reset();
  each_finds_itself("store closed");
}

TEST(VFile, IndexReadsStoreFloatsInPlaceAcrossStoreChanges) {
  struct CodesFrom {
    const std::uint64_t before = index::CPIndex::traversal_codes_min();
    ~CodesFrom() { index::CPIndex::set_traversal_codes_min(before); }
  } restore;
  for (std::uint64_t from : {restore.before, std::uint64_t{1}}) {
    SCOPED_TRACE(::testing::Message() << "codes from " << from);
    index::CPIndex::set_traversal_codes_min(from);
    index_reads_store_floats_across_store_changes(from == 1);
  }
}

// A full disk: growth reserves its blocks first, so appends fail with ResourceLimit instead of
// a bus fault on the first store into a hole, and the records written before stay readable.
TEST(VFile, FullDiskIsAnErrorNotABusFault) {
  const int rc = testing::run_on_small_fs(256 * 1024, [](const std::string& root) {
    const std::string path = root + "/L0";
    // Larger than the filesystem: refused, nothing left half-created.
    auto too_big = File::open_with_mode(path, 1 << 20, false);
    if (too_big || too_big.error().kind() != ErrorKind::ResourceLimit) return 1;
    if (fs::file_size(path) != 0) return 2;
    auto f = File::open_with_mode(path, 16 * 1024, false);
    if (!f) return 3;
    VectorRepresentations vec = VectorRepresentations::full(std::vector<float>(1000, 0.5f));
    std::vector<std::uint64_t> offsets;
    for (int i = 0; i < 200; ++i) {
      VStoreNode n;
      n.id = static_cast<NodeId>(i + 1);
      n.vector = &vec;
      const std::uint64_t cursor = (*f)->cursor();
      auto off = write_record_to_vstore(**f, n);
      if (!off) {
        if (off.error().kind() != ErrorKind::ResourceLimit) return 4;
        if ((*f)->cursor() != cursor) return 5;
        break;
      }
      offsets.push_back(*off);
    }
    if (offsets.empty() || offsets.size() == 200) return 6;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      auto h = (*f)->read_node_header(offsets[i]);
      if (!h || h->id != static_cast<NodeId>(i + 1)) return 7;
    }
    return 0;
  });
  if (rc == testing::kNoSmallFs) GTEST_SKIP() << "cannot mount a small tmpfs here";
  EXPECT_EQ(rc, 0);
}

TEST(VFile, HeaderAccessBoundsAndReadOnlyRefusals) {
  TempDir dir;
  const std::string path = dir.file("h");
  auto f = open_rw(path, 1024);
  EXPECT_FALSE(f->read_node_header(65).has_value());
  EXPECT_FALSE(f->read_node_header(72).has_value());
  EXPECT_TRUE(f->read_node_header(80).has_value());
  EXPECT_FALSE(f->read_node_header(1024).has_value());
  EXPECT_FALSE(f->read_node_header(~std::uint64_t{0} & ~std::uint64_t{63}).has_value());
  EXPECT_TRUE(f->read_node_header(960).has_value());
  EXPECT_EQ(f->write_header(65, {}).error().to_string(), "IO error: misaligned");
  EXPECT_EQ(f->write_header(72, {}).error().to_string(), "IO error: misaligned");
  EXPECT_EQ(f->write_header(1024, {}).error().to_string(), "IO error: out of bounds");
  DiskNodeHeader odd;
  odd.data_offset = 130;
  ASSERT_TRUE(f->write_header(128, odd).has_value());
  EXPECT_FALSE(f->read_node_header(128).has_value());  // data offset not a multiple of 4
  f.reset();
  auto ro = File::open_with_mode(path, 0, true);
  ASSERT_TRUE(ro.has_value());
  EXPECT_EQ((*ro)->write_header(64, {}).error().to_string(),
            "Validation error on read_only: File is read-only");
  EXPECT_FALSE((*ro)->save_cursor().has_value());
  EXPECT_FALSE((*ro)->as_mut_slice().has_value());
  EXPECT_EQ((*ro)->remap_mut().error().to_string(), "Validation error on read_only: read-only");
}

// Records of every form, written before and after the store was opened, as they lie in `f`:
// their offsets.
std::vector<std::uint64_t> write_mixed_records(File& f, int rounds) {
  std::vector<std::uint64_t> at;
  for (int r = 0; r < rounds; ++r) {
    std::vector<float> floats(3 + 37 * (r % 3), 0.5f + r);
    auto full = VectorRepresentations::full(floats);
    auto sq = VectorRepresentations::sq8({1, -2, 3, -4, static_cast<std::int8_t>(r)}, 0.25f);
    auto bin = VectorRepresentations::binary({1, 2, static_cast<std::uint64_t>(r)});
    auto turbo = VectorRepresentations::turbo({9, 8, static_cast<std::uint8_t>(r)});
    const std::array<const VectorRepresentations*, 5> forms = {&full, &sq, &bin, &turbo, nullptr};
    for (const VectorRepresentations* v : forms) {
      VStoreNode n;
      n.id = static_cast<NodeId>(at.size() + 1);
      n.vector = v;
      at.push_back(write_record_to_vstore(f, n).value());
    }
  }
  return at;
}

// pread_record gives what the mapping holds: the header read_node_header reads and the bytes at
// its data offset, for records of every form, written before the open and after it (the store
// read through its descriptor while written through its mapping), the file's last record ending
// at its last byte, in-memory stores, one buffer shared by all reads, and reads joined up to
// the end of the records after them. Offsets read_node_header refuses give none.
TEST(VFile, PreadRecordReadsWhatTheMappingHolds) {
  install_sigbus_handler();  // copies out of the mapping need it
  TempDir dir;
  const std::string path = dir.file("v");
  std::vector<std::uint64_t> before;
  std::uint64_t last_end = 0;
  {
    auto f = open_rw(path, 4096);
    before = write_mixed_records(*f, 4);
    last_end = f->cursor();
    ASSERT_TRUE(f->sync());
  }
  // Cut after the last record's data (the cursor is rounded up to the alignment).
  const auto last = DiskNodeHeader::from_bytes(std::span<const std::uint8_t, 64>(
      reinterpret_cast<const std::uint8_t*>(read_file(path).data() + before.back()), 64));
  last_end = last.data_offset + last.data_bytes();
  fs::resize_file(path, last_end);
  struct Case {
    const char* name;
    std::function<std::unique_ptr<File>()> open;
    int rounds_after_open;
  } cases[] = {
      {"read-only, last record at the end",
       [&] { return std::move(File::open_with_mode(path, 0, true).value()); }, 0},
      {"writable, records written after the open", [&] { return open_rw(path); }, 3},
      {"in memory", [] { return File::create_in_memory(256); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.open();
    ASSERT_TRUE(f);
    std::vector<std::uint64_t> at = f->in_memory() ? std::vector<std::uint64_t>{} : before;
    for (std::uint64_t o : write_mixed_records(*f, c.rounds_after_open)) at.push_back(o);
    if (c.rounds_after_open == 0) {
      ASSERT_EQ(f->size(), last_end);
    }
    const auto map = f->mmap_bytes();
    RecordBuffer shared;
    for (std::size_t i = 0; i < at.size(); ++i) {
      for (int joined = 0; joined < 3; ++joined) {
        RecordBuffer fresh;
        RecordBuffer& buf = joined == 0 ? fresh : shared;
        // Joined: one read to the end of the records after it, or past the end of the file.
        const std::uint64_t to = joined == 0   ? 0
                                 : joined == 1 ? at[std::min(i + 3, at.size() - 1)]
                                               : ~std::uint64_t{0};
        auto r = f->pread_record(at[i], buf, std::min(to, f->size()));
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->header, f->read_node_header(at[i]).value());
        const DiskNodeHeader& h = (*r)->header;
        ASSERT_TRUE((*r)->data.has_value());
        const std::span<const std::uint8_t> want = map.subspan(h.data_offset, h.data_bytes());
        EXPECT_TRUE(std::ranges::equal(*(*r)->data, want)) << "record at " << at[i];
      }
    }
    RecordBuffer buf;
    for (std::uint64_t bad : {std::uint64_t{65}, std::uint64_t{72}, f->size(), f->size() - 32,
                              ~std::uint64_t{0} & ~std::uint64_t{63}}) {
      auto r = f->pread_record(bad, buf);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->has_value(), f->read_node_header(bad).has_value()) << bad;
    }
    std::array<std::uint8_t, 8> out{};
    EXPECT_FALSE(f->pread_bytes(f->size() - 4, out).value());
    EXPECT_TRUE(f->pread_bytes(f->size() - 8, out).value());

    // Batches give each offset what pread_record gives it, whether the records are read with
    // pread or copied out of the mapping, in ranges too short for them (a second read) or
    // joining many, ascending or not, among offsets refused.
    std::vector<std::uint64_t> offsets = at;
    offsets.insert(offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2),
                   {72, f->size(), at.front(), at.back()});
    offsets.push_back(~std::uint64_t{0} & ~std::uint64_t{63});
    for (const bool mapping : {false, true}) {
      if (mapping) {
        // Copied under the fault guard (a file's, not the memory's), the whole batch under one.
        install_sigbus_handler();
        ASSERT_EQ(f->copies_from_mapping(), !f->in_memory());
      }
      for (const std::uint64_t record_bytes : {64, 464, 1 << 20}) {
        SCOPED_TRACE(::testing::Message() << mapping << " " << record_bytes);
        RecordBatch batch;
        batch.copy_from_mapping(mapping);
        ASSERT_TRUE(f->pread_records(offsets, record_bytes, batch));
        ASSERT_EQ(batch.size(), offsets.size());
        for (std::size_t i = 0; i < offsets.size(); ++i) {
          RecordBuffer one;
          auto want = f->pread_record(offsets[i], one).value();
          ASSERT_EQ(batch[i].has_value(), want.has_value()) << offsets[i];
          if (!want) continue;
          EXPECT_EQ(batch[i]->header, want->header);
          ASSERT_EQ(batch[i]->data.has_value(), want->data.has_value());
          if (want->data) {
            EXPECT_TRUE(std::ranges::equal(*batch[i]->data, *want->data));
          }
        }
      }
    }
  }
}

// A record whose data runs past the end of the file reads with its header and no data (as the
// mapping's bounds check finds it); a file cut short while open is an error naming the file,
// where a read through the mapping would end the process with a bus fault; and reads leave no
// page of the store resident in the process.
TEST(VFile, PreadRecordOfACutStoreIsAnErrorAndLeavesNothingResident) {
  TempDir dir;
  const std::string path = dir.file("v");
  auto f = open_rw(path, 1 << 20);
  std::vector<std::uint64_t> at;
  std::vector<float> floats(1000, 1.5f);
  auto v = VectorRepresentations::full(floats);
  for (int i = 0; i < 200; ++i) {
    VStoreNode n;
    n.id = static_cast<NodeId>(i + 1);
    n.vector = &v;
    at.push_back(write_record_to_vstore(*f, n).value());
  }
  ASSERT_TRUE(f->sync());
  f->release_pages(0, f->size());
  const std::uint64_t resident = testing::resident_kib_of(fs::canonical(path).string());
  RecordBuffer buf;
  for (std::uint64_t o : at) {
    auto r = f->pread_record(o, buf);
    ASSERT_TRUE(r && r->has_value() && (*r)->data.has_value());
  }
  EXPECT_LE(testing::resident_kib_of(fs::canonical(path).string()), resident);

  DiskNodeHeader past = f->read_node_header(at.back()).value();
  past.vector_len = static_cast<std::uint32_t>((f->size() - past.data_offset) / 4 + 1);
  ASSERT_TRUE(f->write_header(at.back(), past));
  buf.forget();
  auto r = f->pread_record(at.back(), buf);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE((*r)->data.has_value());

  // Copies out of the mapping (where the process has the store's pages anyway) and batches
  // meet a cut store as reads do: an error, not a bus fault.
  install_sigbus_handler();
  ASSERT_TRUE(f->copies_from_mapping());
  fs::resize_file(path, at[100]);
  for (const bool mapping : {false, true}) {
    SCOPED_TRACE(mapping ? "copied from the mapping" : "read");
    buf.copy_from_mapping(mapping);
    // (The mapping shows zeros up to the end of the page the file now ends in.)
    for (std::uint64_t o : mapping ? std::vector{at[150]} : std::vector{at[100], at[150]}) {
      buf.forget();
      auto cut = f->pread_record(o, buf);
      ASSERT_FALSE(cut);
      EXPECT_NE(cut.error().to_string().find(path), std::string::npos) << cut.error().to_string();
    }
    RecordBatch batch;
    batch.copy_from_mapping(mapping);
    const std::vector<std::uint64_t> across = {at[97], at[150]};
    auto cut = f->pread_records(across, 464, batch);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().to_string().find(path), std::string::npos) << cut.error().to_string();
    // The error names the record past the cut, not the batch.
    EXPECT_NE(cut.error().to_string().find("at " + std::to_string(at[150])), std::string::npos)
        << cut.error().to_string();
    buf.forget();
    EXPECT_TRUE(f->pread_record(at[98], buf).value().has_value());
    ASSERT_TRUE(f->pread_records(std::span(across).first(1), 464, batch));
    EXPECT_TRUE(batch[0].has_value());
  }
}

// Writes through the mapping, and the header reads of the write paths, meet a store cut short
// while open as reads do: an error naming the file (none for a header), not a bus fault.
TEST(VFile, WritesToACutStoreAreErrors) {
  TempDir dir;
  const std::string path = dir.file("v");
  auto f = open_rw(path, 1 << 20);
  std::vector<std::uint64_t> at;
  auto v = VectorRepresentations::full(std::vector<float>(1000, 1.5f));
  VStoreNode n;
  n.vector = &v;
  for (int i = 0; i < 100; ++i) {
    n.id = static_cast<NodeId>(i + 1);
    at.push_back(write_record_to_vstore(*f, n).value());
  }
  install_sigbus_handler();
  ASSERT_TRUE(f->copies_from_mapping());
  fs::resize_file(path, at[50]);
  const DiskNodeHeader kept = f->read_node_header(at[10]).value();
  EXPECT_FALSE(f->read_node_header(at[90]));
  auto named = [&](const Status& st) {
    return !st && st.error().to_string().find(path) != std::string::npos;
  };
  EXPECT_TRUE(named(f->write_header(at[90], kept)));
  n.id = 1000;
  auto appended = write_record_to_vstore(*f, n);
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().to_string().find(path), std::string::npos);
  // What the file still holds stays writable.
  EXPECT_TRUE(f->write_header(at[10], kept));
  EXPECT_TRUE(f->save_cursor());
}

// Headers damaged on disk (a data offset unaligned, past the file or near the top of the range,
// a length running past the end, an unknown form) read in a batch as pread_record reads them
// one at a time: refused, or a header without data, never bytes from outside the file, beside
// sound records read in the same ranges.
TEST(VFile, PreadRecordsOfDamagedHeadersReadAsOneAtATime) {
  TempDir dir;
  auto f = open_rw(dir.file("v"), 1 << 16);
  const std::vector<std::uint64_t> at = write_mixed_records(*f, 4);
  ASSERT_GE(at.size(), 8u);
  const std::vector<std::function<void(DiskNodeHeader&)>> damage = {
      [](DiskNodeHeader& h) { h.data_offset += 2; },
      [&](DiskNodeHeader& h) { h.data_offset = f->size() + 64; },
      [](DiskNodeHeader& h) { h.data_offset = ~std::uint64_t{0} & ~std::uint64_t{3}; },
      [&](DiskNodeHeader& h) {
        h.flags = (h.flags & ~(0xFu << 10)) | (1u << 10);  // f32
        h.vector_len = static_cast<std::uint32_t>((f->size() - h.data_offset) / 4 + 1);
      },
      [](DiskNodeHeader& h) { h.vector_len = ~std::uint32_t{0}; },
      [](DiskNodeHeader& h) { h.flags |= 0xFu << 10; },
  };
  for (std::size_t d = 0; d < damage.size(); ++d) {
    DiskNodeHeader h = f->read_node_header(at[d]).value();
    damage[d](h);
    ASSERT_TRUE(f->write_header(at[d], h));
  }
  const auto map = f->mmap_bytes();
  for (const std::uint64_t record_bytes : {64, 464, 1 << 20}) {
    SCOPED_TRACE(record_bytes);
    RecordBatch batch;
    ASSERT_TRUE(f->pread_records(at, record_bytes, batch));
    for (std::size_t i = 0; i < at.size(); ++i) {
      RecordBuffer one;
      const std::optional<RecordRead> want = f->pread_record(at[i], one).value();
      ASSERT_EQ(batch[i].has_value(), want.has_value()) << i;
      if (!want) continue;
      EXPECT_EQ(batch[i]->header, want->header) << i;
      ASSERT_EQ(batch[i]->data.has_value(), want->data.has_value()) << i;
      if (!want->data) continue;
      const DiskNodeHeader& h = want->header;
      ASSERT_LE(h.data_offset + h.data_bytes(), map.size()) << i;
      EXPECT_TRUE(std::ranges::equal(*batch[i]->data, map.subspan(h.data_offset, h.data_bytes())));
    }
    // The damaged ones give no data; the sound ones theirs.
    for (std::size_t i = 0; i < damage.size(); ++i) {
      EXPECT_FALSE(batch[i].has_value() && batch[i]->data.has_value() &&
                   batch[i]->header.data_bytes() > 0)
          << i;
    }
    for (std::size_t i = damage.size(); i < at.size(); ++i) {
      EXPECT_TRUE(batch[i].has_value() && batch[i]->data.has_value()) << i;
    }
  }
}

// Growth doubles small files, adds a bounded step to large ones, always covers the request
// with a page to spare, stays page-aligned and never wraps.
TEST(VFile, GrowthTargetIsGeometricBoundedAndAligned) {
  constexpr std::uint64_t kTop = ~std::uint64_t{4095};
  struct Case {
    std::uint64_t size, required, want;
  } cases[] = {
      {65536, 65600, 131072},   // doubles
      {65536, 300000, 307200},  // a large record: request plus a page, aligned
      {64, 200, 8192},          // a tiny file
      {kVStoreMaxGrowthStep * 4, kVStoreMaxGrowthStep * 4 + 64,
       kVStoreMaxGrowthStep * 5},  // a large file grows by the step only
      {kTop - 100, kTop, kTop},    // saturates
      {~std::uint64_t{0} - 10, ~std::uint64_t{0}, kTop},
  };
  for (const Case& c : cases) {
    const std::uint64_t got = vstore_growth_target(c.size, c.required);
    EXPECT_EQ(got, c.want) << c.size << " " << c.required;
    EXPECT_EQ(got % 4096, 0u);
  }
}

TEST(VFile, InMemoryGrowKeepsBytes) {
  auto f = File::create_in_memory(10);
  EXPECT_EQ(f->size(), 64u);
  EXPECT_EQ(f->cursor(), 64u);
  EXPECT_EQ(std::memcmp(f->mmap_bytes().data(), "TFLE\x03\0\0\0", 8), 0);
  EXPECT_EQ(f->record_align(), 16u);
  EXPECT_EQ(f->grow_to(32).error().to_string(),
            "Validation error on new_size: grow_to called with new_size 32 < current size 64");
  ASSERT_TRUE(f->grow_to(256).has_value());
  EXPECT_EQ(f->size(), 256u);
  EXPECT_EQ(std::memcmp(f->mmap_bytes().data(), "TFLE", 4), 0);
  for (std::size_t i = 64; i < 256; ++i) ASSERT_EQ(f->mmap_bytes()[i], 0);
  auto vec = VectorRepresentations::full(std::vector<float>(200, 2.0f));
  VStoreNode n;
  n.vector = &vec;
  EXPECT_EQ(write_record_to_vstore(*f, n).value(), 64u);
  EXPECT_GE(f->size(), 64u + 64u + 800u);
  EXPECT_TRUE(f->remap_mut().has_value());
  auto big = aligned_zeroed(std::uint64_t{1} << 63);
  EXPECT_EQ(big.error().to_string(),
            "Validation error on alloc: in-memory vstore buffer size 9223372036854775808 overflows "
            "layout with align 4");
}

TEST(VFile, SigbusHandlerEndsTheProcessWith138) {
  EXPECT_EXIT(
      {
        install_sigbus_handler();
        install_sigbus_handler();
        ::raise(SIGBUS);
      },
      ::testing::ExitedWithCode(138), "");
}

// The vector-store exit shares the process handler with guarded table mappings: a fault of a
// guarded mapping reads zeros whether the exit was installed before or after the guard, and a
// fault anywhere else still ends the process with 138.
TEST(VFile, SigbusExitLeavesGuardedMappingsReadable) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const bool exit_first : {true, false}) {
    for (const bool touch_guarded : {true, false}) {
      SCOPED_TRACE(::testing::Message() << exit_first << touch_guarded);
      EXPECT_EXIT(
          {
            const auto path =
                std::filesystem::temp_directory_path() / fmt::format("vfile-sigbus-{}", ::getpid());
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(2 * page)) != 0) ::_exit(2);
            auto* guarded = static_cast<volatile const std::uint8_t*>(
                ::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0));
            auto* other = static_cast<volatile const std::uint8_t*>(
                ::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0));
            if (guarded == MAP_FAILED || other == MAP_FAILED) ::_exit(3);
            if (exit_first) install_sigbus_handler();
            auto guard =
                pakri::GuardedMapping::guard(const_cast<const std::uint8_t*>(guarded), 2 * page);
            if (!exit_first) install_sigbus_handler();
            ::unlink(path.c_str());
            if (!guard || ::ftruncate(fd, static_cast<off_t>(page)) != 0) ::_exit(4);
            if (touch_guarded) ::_exit(guarded[page] == 0 && guard->damaged() ? 0 : 5);
            (void)other[page];
            ::_exit(6);
          },
          ::testing::ExitedWithCode(touch_guarded ? 0 : 138), "");
    }
  }
}

}  // namespace
}  // namespace zuruver::storage
