// The document-length tables the open reads beside the vector-index load.
#include "memory/doc_table.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zuruver::memory
