// Engine maintenance: quantization of idle index vectors, the tier-L0 re-layout, the live index
// rebuild, archived-node recovery and the automatic flush.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/le.h"
#include "core/node_codec.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_test_util.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

namespace fs = std::filesystem;
using testing::backend_slot;
using testing::folder_config;
using testing::make_node;
using testing::TempDir;
using VR = VectorRepresentations;

std::vector<float> vec_of(NodeId id, float version = 0) {
  const float x = static_cast<float>(id);
  return {1.0f + version, x, std::sin(x), std::cos(x * 0.5f)};
}

class EngineMaintenanceTest : public testing::EngineFixture {
 protected:
  fs::path data(const char* name) const { return dir_.path() / "data" / name; }
  // Every expected node reads back with the expected vector, and nothing else is stored.
  static void expect_nodes(StorageEngine& e, const std::map<NodeId, std::vector<float>>& want) {
    for (const auto& [id, v] : want) {
      auto got = e.get(id);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_TRUE(*got) << "node " << node_id_to_string(id) << " unreadable";
      const auto* f = (*got)->vector.get<VR::Full>();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->values, v) << "node " << node_id_to_string(id);
    }
    EXPECT_EQ(e.scan_nodes()->size(), want.size());
  }
};

TEST(QuantizeSq8Test, CodesAndScales) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> in;
    std::vector<std::int8_t> codes;
    float scale;
  } cases[] = {
      {{0.5f, -1.0f, 0.25f}, {64, -127, 32}, 1.0f},  // 63.5 -> 64, 31.75 -> 32
      {{0, 0, 0}, {0, 0, 0}, 1.0f},
      {{}, {}, 1.0f},
      {{2.0f, nan, -1.0f}, {127, 0, -64}, 2.0f},  // NaN ignored for the scale, coded 0
      {{1e-8f, -1e-8f}, {0, 0}, 1.0f},            // below 2^-23: scale 1
  };
  for (const Case& c : cases) {
    auto q = quantize_sq8(c.in);
    const auto* s = q.get<VR::Sq8>();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->codes, c.codes);
    EXPECT_EQ(s->scale, c.scale);
  }
  auto back = dequantize_sq8(VR::Sq8{{127, -64}, 2.0f});
  ASSERT_EQ(back.size(), 2u);
  EXPECT_FLOAT_EQ(back[0], 2.0f);
  EXPECT_NEAR(back[1], -1.0078740f, 1e-6);
}

TEST_F(EngineMaintenanceTest, IdleNodesAreQuantizedAndBusyOnesPromoted) {
  auto e = open();
  auto& gov = e->quantization_governor();
  ASSERT_TRUE(e->insert(make_node(1, {0.5f, -1.0f, 0.25f})));
  ASSERT_TRUE(e->insert(make_node(2, {1.0f, 2.0f, 3.0f})));
  auto r0 = e->run_quantization_maintenance();  // tick 1, nothing read yet
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->candidates, 0u);

  while (gov.tick() < 5) gov.advance_tick();
  ASSERT_TRUE(*e->get(1));  // last read at tick 5
  while (gov.tick() < 50) gov.advance_tick();
  ASSERT_TRUE(*e->get(2));  // recently read: stays full
  while (gov.tick() < 104) gov.advance_tick();
  auto r1 = e->run_quantization_maintenance();  // tick 105: idle 100, not more
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->quantized, 0u);
  auto r2 = e->run_quantization_maintenance();  // tick 106
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->candidates, 1u);
  EXPECT_EQ(r2->quantized, 1u);
  EXPECT_EQ(e->index()->is_sq8_vector(1), true);
  EXPECT_EQ(e->index()->is_sq8_vector(2), false);
  auto sv = e->index()->stored_vector(1);
  ASSERT_TRUE(sv && sv->get<VR::Sq8>());
  EXPECT_EQ(sv->get<VR::Sq8>()->codes, (std::vector<std::int8_t>{64, -127, 32}));
  EXPECT_FALSE(gov.access(1));

  // The store keeps the floats: reads are unchanged.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(*e->get(1));
  auto r3 = e->run_quantization_maintenance();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->promoted, 0u);  // read 4 times
  ASSERT_TRUE(*e->get(1));
  auto r4 = e->run_quantization_maintenance();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->promoted, 1u);
  sv = e->index()->stored_vector(1);
  ASSERT_TRUE(sv && sv->get<VR::Full>());
  EXPECT_EQ(sv->get<VR::Full>()->values, (std::vector<float>{0.5f, -1.0f, 0.25f}));
}

TEST_F(EngineMaintenanceTest, ReLayoutKeepsEveryNodeAndEveryLiveRecord) {
  std::map<NodeId, std::vector<float>> want;
  std::uint64_t cursor_after = 0;
  {
    auto e = open();
    for (NodeId id = 1; id <= 40; ++id) {
      ASSERT_TRUE(e->insert(make_node(id, vec_of(id))));
      want[id] = vec_of(id);
    }
    for (NodeId id = 1; id <= 10; ++id) {  // rewritten: the superseded records go
      ASSERT_TRUE(e->insert(make_node(id, vec_of(id, 1))));
      want[id] = vec_of(id, 1);
    }
    for (NodeId id = 11; id <= 15; ++id) {
      ASSERT_TRUE(e->remove(id, "test"));
      want.erase(id);
    }
    // A batch stored without indexing: unreadable until a rebuild, which must still find it.
    std::vector<UnifiedNode> staged;
    for (NodeId id = 100; id < 105; ++id) staged.push_back(make_node(id, vec_of(id)));
    BatchInsertOptions o;
    o.insert_mode = InsertMode::Rebuild;
    ASSERT_TRUE(e->batch_insert_with_opts(staged, o));

    const std::uint64_t before = e->vstore0()->file().cursor();
    auto placed = e->compact_layout_bfs();
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(*placed, 35u);
    {
      auto g = e->vstore0();
      cursor_after = g->file().cursor();
      EXPECT_LT(cursor_after, before);
      EXPECT_EQ(g->file().size(), (cursor_after + 4095) / 4096 * 4096);
      EXPECT_EQ(std::memcmp(g->file().mmap_bytes().data(), "TFLE", 4), 0);
      // The indexed records come first, gap-free, from 64 on (64-byte headers, 16 vector bytes).
      std::set<std::uint64_t> offs;
      for (NodeId id : e->index()->all_node_ids()) offs.insert(*e->index()->storage_offset_of(id));
      EXPECT_EQ(*offs.begin(), 64u);
      EXPECT_EQ(*offs.rbegin(), 64u + 34 * 80);
    }
    expect_nodes(*e, want);
    EXPECT_FALSE(fs::exists(data("vstore_L0.tarnu.tmp")));
  }
  auto e = open();
  EXPECT_EQ(e->vstore0()->file().cursor(), cursor_after);
  expect_nodes(*e, want);
  ASSERT_TRUE(e->rebuild_vector_index());
  for (NodeId id = 100; id < 105; ++id) want[id] = vec_of(id);
  expect_nodes(*e, want);
}

// The records of a tier file laid out again as version 2 files hold them: at multiples of 64.
void rewrite_as_version2(const fs::path& path) {
  const std::string in = testing::read_file(path.string());
  std::string out = in.substr(0, 64);
  out[4] = 2;
  const std::uint64_t cursor = le::get_u64(reinterpret_cast<const std::uint8_t*>(in.data()) + 16);
  for (std::uint64_t r = 64; r < cursor;) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(in.data()) + r;
    const std::uint64_t len = le::get_u32(h + 52);
    std::uint64_t bytes = 4 * len;  // forms 0 and 1
    switch ((le::get_u32(h + 56) >> 10) & 0xF) {
      case 2:
        bytes = 8 * len;
        break;
      case 3:
        bytes = len;
        break;
      case 4:
        bytes = len + 4;
        break;
      default:
        break;
    }
    std::string rec = in.substr(r, 64 + bytes);
    le::put_u64(reinterpret_cast<std::uint8_t*>(rec.data()) + 32, out.size() + 64);
    out += rec;
    out.resize((out.size() + 63) / 64 * 64, '\0');
    r += 64 + (bytes + 15) / 16 * 16;
  }
  le::put_u64(reinterpret_cast<std::uint8_t*>(out.data()) + 16, out.size());
  testing::write_file(path.string(), out);
}

// Folders written before records moved to 16-byte steps have version 2 tier files. They open,
// keep their 64-byte layout for new records and through a re-layout, and read back every node.
TEST_F(EngineMaintenanceTest, Version2TierFileKeepsItsLayout) {
  std::map<NodeId, std::vector<float>> want;
  {
    auto e = open();
    for (NodeId id = 1; id <= 20; ++id) {
      ASSERT_TRUE(e->insert(make_node(id, vec_of(id))));
      want[id] = vec_of(id);
    }
    EXPECT_EQ(e->vstore0()->file().record_align(), 16u);
  }
  // The index file names the offsets of the new layout: without it the open rebuilds the index
  // from the store.
  rewrite_as_version2(data("vstore_L0.tarnu"));
  fs::remove(data(kIndexFileName));
  auto expect_version2 = [](StorageEngine& e) {
    auto g = e.vstore0();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->file().mmap_bytes()[4], 2u);
    EXPECT_EQ(g->file().record_align(), 64u);
    for (NodeId id : e.index()->all_node_ids())
      EXPECT_EQ(*e.index()->storage_offset_of(id) % 64, 0u) << node_id_to_string(id);
  };
  {
    auto e = open();
    EXPECT_TRUE(e->open_scanned_records());
    expect_version2(*e);
    expect_nodes(*e, want);
    for (NodeId id = 21; id <= 25; ++id) {
      ASSERT_TRUE(e->insert(make_node(id, vec_of(id))));
      want[id] = vec_of(id);
    }
    for (NodeId id = 1; id <= 3; ++id) {
      ASSERT_TRUE(e->insert(make_node(id, vec_of(id, 1))));
      want[id] = vec_of(id, 1);
    }
    ASSERT_TRUE(e->remove(4, "test"));
    want.erase(4);
    expect_version2(*e);
    expect_nodes(*e, want);
    auto placed = e->compact_layout_bfs();
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(*placed, want.size());
    expect_version2(*e);
    expect_nodes(*e, want);
  }
  auto e = open();
  expect_version2(*e);
  expect_nodes(*e, want);
  ASSERT_TRUE(e->rebuild_vector_index());
  expect_nodes(*e, want);
}

TEST_F(EngineMaintenanceTest, TraverseGraphVisitsEachIndexedNodeOnceFromTheEntry) {
  auto e = open();
  for (NodeId id = 1; id <= 30; ++id) ASSERT_TRUE(e->insert(make_node(id, vec_of(id))));
  auto ix = e->index();
  auto order = archive::traverse_graph(*ix, *ix->entry_point());
  ASSERT_EQ(order.size(), 30u);
  EXPECT_EQ(order.front(), *ix->entry_point());
  EXPECT_EQ(std::set<NodeId>(order.begin(), order.end()).size(), 30u);
  // Neighbours of the entry follow it directly, in list order.
  auto nb = ix->layer_neighbors(order.front(), 0);
  ASSERT_FALSE(nb.empty());
  EXPECT_EQ(std::vector<NodeId>(order.begin() + 1, order.begin() + 1 + nb.size()), nb);
}

// A crash between the rename of the rewritten tier and the index save leaves an index file
// with the old offsets; the open notices and rebuilds the index from the store.
TEST_F(EngineMaintenanceTest, IndexFileOfTheOldLayoutIsRebuiltAtOpen) {
  std::map<NodeId, std::vector<float>> want;
  const fs::path saved = dir_.path() / "old_index.bin";
  {
    auto e = open();
    for (NodeId id = 1; id <= 20; ++id) ASSERT_TRUE(e->insert(make_node(id, vec_of(id))));
    for (NodeId id = 1; id <= 20; id += 2) ASSERT_TRUE(e->insert(make_node(id, vec_of(id, 2))));
    for (NodeId id = 1; id <= 20; ++id) want[id] = vec_of(id, id % 2 ? 2 : 0);
    ASSERT_TRUE(e->flush());
    fs::copy_file(data(kIndexFileName), saved);
    ASSERT_TRUE(e->compact_layout_bfs());
  }
  fs::copy_file(saved, data(kIndexFileName), fs::copy_options::overwrite_existing);
  auto e = open();
  expect_nodes(*e, want);
}

TEST_F(EngineMaintenanceTest, ReLayoutEdgeCases) {
  {  // empty index: nothing written
    auto e = open();
    auto n = e->compact_layout_bfs();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  {  // a record claiming more bytes than the file holds
    auto e = open();
    ASSERT_TRUE(e->insert(make_node(1, vec_of(1))));
    ASSERT_TRUE(e->insert(make_node(2, vec_of(2))));
    const std::uint64_t off = *e->index()->storage_offset_of(2);
    std::vector<std::uint8_t> before;
    {
      auto g = e->vstore0();
      auto h = *g->file().read_node_header(off);
      h.vector_len = 1u << 30;
      ASSERT_TRUE(g->file().write_header(off, h));
      auto b = g->file().mmap_bytes();
      before.assign(b.begin(), b.begin() + g->file().cursor());
    }
    auto n = e->compact_layout_bfs();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), ErrorKind::Io);
    EXPECT_NE(n.error().to_string().find("vstore truncated: node at offset"), std::string::npos)
        << n.error().to_string();
    auto g = e->vstore0();
    auto b = g->file().mmap_bytes();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), b.begin()));
    EXPECT_EQ(*e->index()->storage_offset_of(2), off);
  }
  // A fresh folder: the re-layout flushed (emptying the log), so the old nodes live only in the
  // backend the next case starts without.
  backend_slot().lose();
  fs::remove_all(dir_.path());
  {  // lock deadline
    Config c = folder_config();
    c.insert_lock_timeout_ms = 0;
    auto e = open(c);
    ASSERT_TRUE(e->insert(make_node(1, vec_of(1))));
    // The opening flush is the first step to meet the held lock.
    e->insert_lock().lock();
    auto n = e->compact_layout_bfs();
    auto r = e->rebuild_vector_index();
    e->insert_lock().unlock();
    ASSERT_FALSE(n);
    ASSERT_FALSE(r);
    EXPECT_EQ(n.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  }
  {  // read-only
    Config ro = folder_config();
    ro.read_only = true;
    auto e = open(ro);
    auto n = e->compact_layout_bfs();
    auto r = e->rebuild_vector_index();
    ASSERT_FALSE(n);
    ASSERT_FALSE(r);
    EXPECT_EQ(n.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
  }
}

// An engine without a folder rewrites nothing and writes no file anywhere, not even in the
// working folder.
TEST_F(EngineMaintenanceTest, InMemoryEngineWritesNoFile) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  Config mem;
  mem.backend = BackendKind::InMemory;
  {
    auto e = StorageEngine::open_with_config((dir_.path() / "never").string(), mem);
    ASSERT_TRUE(e);
    for (NodeId id = 1; id <= 5; ++id) ASSERT_TRUE((*e)->insert(make_node(id, vec_of(id))));
    const auto off = *(*e)->index()->storage_offset_of(3);
    auto n = (*e)->compact_layout_bfs();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(*(*e)->index()->storage_offset_of(3), off);
    auto r = (*e)->rebuild_vector_index();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->indexed_vectors, 5u);
    EXPECT_EQ((*e)->index()->node_count(), 5u);
    for (NodeId id = 1; id <= 5; ++id) EXPECT_TRUE(*(*e)->get(id));
  }
  std::vector<fs::path> files;
  for (auto& ent : fs::directory_iterator(dir_.path())) files.push_back(ent.path());
  fs::current_path(cwd);
  EXPECT_TRUE(files.empty()) << files.front();
}

TEST_F(EngineMaintenanceTest, RebuildOfAnEmptyStoreInstallsAnEmptyIndex) {
  auto e = open();
  auto r = e->rebuild_vector_index();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->scanned_nodes, 0u);
  EXPECT_EQ(r->indexed_vectors, 0u);
  EXPECT_EQ(e->index()->node_count(), 0u);
}

// Searches keep running on the index they loaded while the rebuild swaps in a new one; none
// sees a half-built index.
TEST_F(EngineMaintenanceTest, SearchesContinueThroughARebuild) {
  auto e = open();
  constexpr NodeId kN = 300;
  for (NodeId id = 1; id <= kN; ++id) ASSERT_TRUE(e->insert(make_node(id, vec_of(id))));
  const auto old_index = e->index();
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0}, short_results{0};
  std::thread searcher([&] {
    const std::vector<float> q = vec_of(7);
    const auto mask = FilterBitset::all_set();
    while (!stop.load()) {
      auto ix = e->index();
      auto res = ix->search_nearest(q, std::nullopt, std::nullopt, mask, 10, nullptr);
      if (res.size() != 10 || ix->node_count() != kN) ++short_results;
      ++searches;
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto r = e->rebuild_vector_index();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->indexed_vectors, kN);
  }
  while (searches.load() < 20) std::this_thread::yield();
  stop = true;
  searcher.join();
  EXPECT_EQ(short_results.load(), 0);
  EXPECT_NE(e->index(), old_index);
  EXPECT_EQ(old_index->node_count(), kN);  // the old index is intact for its last users
  for (NodeId id = 1; id <= kN; id += 37) EXPECT_TRUE(*e->get(id));
}

TEST_F(EngineMaintenanceTest, ArchivedNodesOfTheSummaryAreRecovered) {
  auto e = open();
  constexpr NodeId kSummary = 900;
  auto r0 = e->recover_archived_nodes(kSummary);
  ASSERT_TRUE(r0);
  EXPECT_TRUE(r0->empty());
  std::uint32_t belongs;
  {
    std::lock_guard g(e->labels_mutex());
    ASSERT_TRUE(e->labels().lookup(kBelongedToLabel));
    belongs = *e->labels().lookup(kBelongedToLabel);
  }
  const std::uint32_t other = *e->intern_label("mentions");
  auto archived = [&](NodeId id, NodeId target, std::uint32_t label) {
    UnifiedNode n = make_node(id, vec_of(id));
    n.flags = 0;
    n.tier = NodeTier::Cold;
    n.edges.push_back(Edge{target, label, 1.0f, false, 0});
    return encode_node(n);
  };
  ASSERT_TRUE(
      e->put_to_partition(BackendPartition::TombstoneStorage, "a", archived(1, kSummary, belongs)));
  ASSERT_TRUE(
      e->put_to_partition(BackendPartition::TombstoneStorage, "b", archived(2, 901, belongs)));
  ASSERT_TRUE(
      e->put_to_partition(BackendPartition::TombstoneStorage, "c", archived(3, kSummary, other)));
  ASSERT_TRUE(e->put_to_partition(BackendPartition::TombstoneStorage, "d", "not a node"));
  ASSERT_TRUE(
      e->put_to_partition(BackendPartition::TombstoneStorage, "e", archived(4, kSummary, belongs)));

  for (int round = 0; round < 2;
       ++round) {  // the archived copies stay: a second call recovers again
    auto r = e->recover_archived_nodes(kSummary);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, 1u);
    EXPECT_EQ((*r)[1].id, 4u);
    for (const auto& n : *r) {
      EXPECT_EQ(n.flags & 129u, 129u);
      EXPECT_EQ(n.tier, NodeTier::Hot);
      EXPECT_TRUE(e->cache_contains(n.id));
      auto got = e->get(n.id);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->vector.get<VR::Full>()->values, vec_of(n.id));
    }
  }
  EXPECT_FALSE(*e->get(2));
  EXPECT_FALSE(*e->get(3));

  Config ro = folder_config();
  e.reset();
  ro.read_only = true;
  auto r = open(ro)->recover_archived_nodes(kSummary);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
}

// The automatic flush waits for the threshold and for as many writes as the index has nodes
// (a flush rewrites the whole index), and runs after the write released the insert lock.
TEST_F(EngineMaintenanceTest, AutomaticFlushAfterThresholdWrites) {
  Config c = folder_config();
  c.flush_threshold = 4;
  auto e = open(c);
  auto checkpoint = [] {
    return *backend_slot().backend->get(BackendPartition::InternalMetadata, kCheckpointKey);
  };
  // A flush empties the log: its record count tells whether one ran.
  for (NodeId id = 1; id <= 3; ++id) ASSERT_TRUE(e->insert(make_node(id, vec_of(id))));
  EXPECT_FALSE(checkpoint());
  EXPECT_EQ(e->wal()->total_records(), 3u);
  ASSERT_TRUE(e->remove(2, "test"));  // the fourth write
  EXPECT_EQ(checkpoint(), Bytes(encode_checkpoint(0)));
  EXPECT_EQ(e->wal()->total_records(), 0u);
  std::vector<UnifiedNode> batch;
  for (NodeId id = 10; id < 13; ++id) batch.push_back(make_node(id, vec_of(id)));
  ASSERT_TRUE(e->batch_insert_with_opts(batch, BatchInsertOptions{}));
  ASSERT_TRUE(e->insert(make_node(1, vec_of(1, 1))));
  EXPECT_EQ(e->wal()->total_records(), 6u);  // 4 writes, 5 nodes; the batch logs begin, commit
  ASSERT_TRUE(e->insert(make_node(1, vec_of(1, 2))));
  EXPECT_EQ(e->wal()->total_records(), 0u);
}

}  // namespace
}  // namespace zuruver::storage
