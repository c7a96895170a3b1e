// The document-length tables the open reads beside the vector-index load.
#include "memory/doc_table.h"

#include <gtest/gtest.h>

#include <random>

#include "kelpo/kelpo_backend.h"
#include "memory/index_state.h"
#include "memory/test_util.h"
#include "storage/engine/engine_test_util.h"

namespace zuruver::memory {
namespace {

using testing::input;

// Before any search the cache holds the table of each namespace with text, each length the
// stored one, on a writable open and a read-only one alike; a write then drops them, as it
// drops a table a search read.
TEST(DocTableAtOpen, TablesHoldTheStoredLengths) {
  storage::testing::TempDir tmp;
  Config c = storage::testing::folder_config();
  c.storage_path = (tmp.path() / "db").string();
  kelpo::register_kelpo_backend();
  const std::map<std::string, int> records = {{"a", 40}, {"b/c", 3}};
  {
    auto db = Embedded::open_with_config(c);
    ASSERT_TRUE(db) << db.error().to_string();
    for (const auto& [ns, n] : records) {
      for (int i = 0; i < n; ++i) {
        std::string text = "w";
        for (int j = 0; j < i % 9; ++j) text += " x" + std::to_string(j);
        ASSERT_TRUE(db->put(input("k" + std::to_string(i), text, ns)));
      }
    }
    ASSERT_TRUE(db->close());
  }
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    Config rc = c;
    rc.read_only = read_only;
    auto db = Embedded::open_with_config(rc);
    ASSERT_TRUE(db) << db.error().to_string();
    auto engine = *db->engine_handle();
    auto store = db->index_store(engine);
    TextStatsCache& cache = store->text_stats_cache();
    EXPECT_EQ(cache.doc_table_count(), records.size());
    for (const auto& [ns, n] : records) {
      auto table = cache.find_doc_table(ns);
      ASSERT_NE(table, nullptr) << ns;
      EXPECT_EQ(table->ids.size(), static_cast<std::size_t>(n)) << ns;
      for (int i = 0; i < n; ++i) {
        auto stats = load_text_doc_stats(*store, ns, "k" + std::to_string(i));
        ASSERT_TRUE(stats && *stats) << ns << " k" << i;
        EXPECT_EQ(table->find((*stats)->node_id), std::optional<u32>((*stats)->doc_len))
            << ns << " k" << i;
      }
    }
    if (!read_only) {
      ASSERT_TRUE(db->put(input("k0", "longer text now", "a")));
      EXPECT_EQ(cache.doc_table_count(), 0u);
    }
    engine.reset();
    ASSERT_TRUE(db->close());
  }
  storage::testing::use_stand_in_backend();
}

// The table comes out ascending by node id with each length beside its id, whatever the key
// order, and finds each id's place and length (through its directory, or by a search of the
// whole table when small, or with ids sharing their top bits); a repeated id or an unreadable
// value gives none.
TEST(DocTableRead, SortedByIdOrNone) {
  const std::uint64_t seed = 20261216;
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(seed);
  struct Case {
    const char* what;
    std::size_t n;
    bool repeat, damage, want;
  };
  for (const Case c : {Case{"many", 5000, false, false, true}, Case{"few", 63, false, false, true},
                       Case{"one", 1, false, false, true}, Case{"none", 0, false, false, true},
                       Case{"repeated id", 300, true, false, false},
                       Case{"unreadable value", 300, false, true, false}}) {
    SCOPED_TRACE(c.what);
    storage::InMemoryBackend backend;
    std::map<NodeId, u32> want;
    NodeId last = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      // Some ids share their top bits: ranges of the directory holding many.
      NodeId id = make_u128(i % 7 == 0 ? 0x5A5A000000000000ull : rng(), rng());
      if (c.repeat && i == c.n / 2) id = last;
      last = id;
      const auto len = static_cast<u32>(rng() % 1000);
      want[id] = len;
      const std::string key = "k" + std::to_string(i);
      const Bytes value = c.damage && i == c.n / 3 ? Bytes("\x01") : doc_stats_value(id, len);
      ASSERT_TRUE(backend.put(BackendPartition::TextIndex, doc_stats_key("n", key), value));
      ASSERT_TRUE(backend.put(BackendPartition::TextIndex, doc_stats_key("n2", key), value));
    }
    auto docs = backend.scan_prefix_iter(BackendPartition::TextIndex, doc_stats_key("n", ""));
    ASSERT_TRUE(docs);
    auto table = read_doc_table(**docs, "n", c.n);
    ASSERT_TRUE(table) << table.error().to_string();
    if (!c.want) {
      EXPECT_EQ(*table, nullptr);
      continue;
    }
    ASSERT_NE(*table, nullptr);
    const auto& t = **table;
    ASSERT_EQ(t.ids.size(), want.size());
    ASSERT_EQ(t.doc_len.size(), want.size());
    EXPECT_EQ(t.dir.empty(), c.n < 64);
    std::size_t i = 0;
    for (const auto& [id, len] : want) {
      EXPECT_EQ(t.ids[i], id);
      EXPECT_EQ(t.doc_len[i], len);
      EXPECT_EQ(t.place_of(id), std::optional<u32>(static_cast<u32>(i)));
      EXPECT_EQ(t.find(id), std::optional<u32>(len));
      // Ids beside a held one, and at the ends of the id space, are absent.
      for (const NodeId other : {id + 1, id - 1, NodeId{0}, ~NodeId{0}}) {
        if (!want.contains(other)) {
          EXPECT_EQ(t.place_of(other), std::nullopt);
        }
      }
      ++i;
    }
  }
}

}  // namespace
}  // namespace zuruver::memory
