// Crash test of the stored lists of common words (memory/text_lists.h) on a folder database on
// the Kelpo backend. A child process writes batches of records (rewrites of a few hundred keys,
// texts from a skewed vocabulary), deletes some, and builds the stored lists now and then,
// reporting each step over a pipe; the parent kills it with SIGKILL at a random moment (in a
// write, in a build, or just after one), reopens and checks:
//   * every stored list a search would read (current for the namespace's length table) holds
//     exactly the word's postings;
//   * searches with filters at k = 1, 10 and 50, at first sight of the words, answer the same
//     hits with the same scores as the same searches once every stored list is removed (the
//     postings alone).
// Rounds go on over the same folder. ZURUVER_CRASH_ROUNDS sets the rounds (default 6); the test
// prints how many reopens found current lists and how many lists the searches read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "kelpo/kelpo_backend.h"
#include "memory/doc_table.h"
#include "memory/embedded.h"
#include "memory/text_lists.h"
#include "search/embedded_search.h"
#include "search/test_host.h"
#include "storage/engine/engine_test_util.h"
#include "storage/test_util.h"

namespace zuruver::search {
namespace {

using memory::Embedded;
using storage::BackendPartition;

constexpr std::string_view kNs = "lists";
constexpr u64 kMinDf = 12;

Config lists_config(const std::string& dir) {
  Config c = storage::testing::folder_config();
  c.storage_path = dir;
  return c;
}

std::string skewed_text(std::mt19937_64& rng, int max_words) {
  std::string out;
  const int n = 1 + static_cast<int>(rng() % static_cast<u64>(max_words));
  for (int i = 0; i < n; ++i) out += testing::skewed_word(rng, 30, "v") + " ";
  return out;
}

// Runs only when started by the crash test; loops until killed.
TEST(TextListsCrashChild, Writer) {
  const char* dir = std::getenv("ZR_LCRASH_DIR");
  if (!dir) GTEST_SKIP() << "started by TextListsCrash only";
  const int fd = std::atoi(std::getenv("ZR_LCRASH_FD"));
  const u64 round = std::strtoull(std::getenv("ZR_LCRASH_ROUND"), nullptr, 10);
  kelpo::register_kelpo_backend();
  auto db = Embedded::open_with_config(lists_config(dir));
  if (!db) std::_Exit(3);
  std::mt19937_64 rng(round * 7919 + 1);
  ::dprintf(fd, "R\n");
  for (u64 step = 1;; ++step) {
    std::vector<memory::MemoryInput> inputs;
    const int count = 5 + static_cast<int>(rng() % 20);
    for (int i = 0; i < count; ++i) {
      memory::MemoryInput in;
      in.ns = std::string(kNs);
      in.key = "k" + std::to_string(rng() % 300);
      in.payload = skewed_text(rng, 24);
      in.metadata["b"] = Value::make_int(static_cast<i64>(rng() % 3));
      in.vector = std::vector<float>{1.0f, static_cast<float>(step), static_cast<float>(i), 2.0f};
      inputs.push_back(std::move(in));
    }
    if (!db->put_batch(std::move(inputs))) std::_Exit(4);
    if (rng() % 4 == 0 && !db->remove(kNs, "k" + std::to_string(rng() % 300))) std::_Exit(5);
    ::dprintf(fd, "A %llu\n", static_cast<unsigned long long>(step));
    if (rng() % 3 == 0) {
      auto engine = db->engine_handle();
      if (!engine) std::_Exit(6);
      auto store = db->index_store(*engine);
      if (!memory::build_text_lists(*(*engine)->backend(), *store, kMinDf)) std::_Exit(7);
      ::dprintf(fd, "L %llu\n", static_cast<unsigned long long>(step));
      // A while without writes: a kill here leaves the lists current.
      ::usleep(2000);
    }
  }
}

// The postings of every word of `ns` as a search reads them with `table`, packed, by word.
std::map<std::string, std::vector<u64>> postings_by_word(storage::StorageBackend& backend,
                                                         std::string_view ns,
                                                         const memory::TextStatsCache::DocTable& t) {
  std::map<std::string, std::vector<u64>> out;
  std::string prefix(ns);
  prefix.push_back('\0');
  auto it = *backend.scan_prefix_iter(BackendPartition::TextIndex, prefix);
  while (auto item = it->next()) {
    const auto& [key, value] = **item;
    if (!key.starts_with(prefix)) continue;
    const std::string rest = key.substr(prefix.size());
    const std::size_t cut = rest.find('\0');
    const std::string record_key = rest.substr(cut + 1);
    auto posting = memory::decode_posting(value, ns, record_key);
    EXPECT_TRUE(posting) << key;
    if (!posting) continue;
    const auto place = t.place_of(posting->node_id);
    EXPECT_TRUE(place) << "a posting's record is missing from the length table";
    if (place) out[rest.substr(0, cut)].push_back(u64{*place} << 32 | posting->tf);
  }
  for (auto& [word, packed] : out) std::sort(packed.begin(), packed.end());
  return out;
}

struct Counts {
  int current = 0;  // reopens that found the namespace's lists current
  u64 lists_checked = 0;
  u64 lists_read = 0;  // by the searches
};

void check_reopened(const std::string& dir, std::mt19937_64& rng, Counts& counts) {
  kelpo::register_kelpo_backend();
  auto db = Embedded::open_with_config(lists_config(dir));
  ASSERT_TRUE(db) << db.error().to_string();
  auto engine = *db->engine_handle();
  auto store = db->index_store(engine);
  storage::StorageBackend& backend = *engine->backend();
  {
    auto docs = *backend.scan_prefix_iter(BackendPartition::TextIndex,
                                          memory::doc_stats_key(kNs, ""));
    auto table = *memory::read_doc_table(*docs, kNs, 1000);
    ASSERT_TRUE(table);
    auto info = memory::current_text_lists(*store, kNs, *table);
    ASSERT_TRUE(info);
    if (*info) {
      ++counts.current;
      const auto want = postings_by_word(backend, kNs, *table);
      const std::string prefix = memory::text_list_key(kNs, "");
      auto lists = backend.scan_prefix(BackendPartition::InternalMetadata, prefix);
      ASSERT_TRUE(lists);
      for (const auto& [key, value] : *lists) {
        std::vector<u64> got;
        if (!memory::decode_text_list(value, (*info)->stamp, got)) continue;
        ++counts.lists_checked;
        const auto w = want.find(key.substr(prefix.size()));
        ASSERT_NE(w, want.end()) << "a current list of a word without postings";
        EXPECT_EQ(got, w->second) << "the current list of " << w->first;
      }
    }
  }
  struct Query {
    std::string text;
    Filters filters;
    u64 k;
  };
  std::vector<Query> queries;
  for (int q = 0; q < 10; ++q) {
    Filters f;
    if (q % 3 == 1) f["b"] = Value::make_int(static_cast<i64>(rng() % 3));
    queries.push_back({skewed_text(rng, 8), f, std::vector<u64>{1, 10, 50}[q % 3]});
  }
  using Hits = std::vector<std::pair<std::string, float>>;
  auto run_all = [&] {
    std::vector<Hits> out;
    for (const Query& q : queries) {
      store->text_stats_cache().clear();  // first sight
      EXPECT_TRUE(memory::load_doc_tables(backend, store->text_stats_cache()));
      MemorySearchRequest req;
      req.ns = std::string(kNs);
      req.text_query = q.text;
      req.filters = q.filters;
      req.top_k = q.k;
      auto page = search(*db, req);
      EXPECT_TRUE(page) << page.error().to_string();
      Hits hits;
      if (page) {
        for (const auto& h : page->hits) hits.emplace_back(h.record.key, h.score);
      }
      out.push_back(std::move(hits));
    }
    return out;
  };
  const u64 before = memory::TEXT_STORED_LISTS_USED_TOTAL.load();
  const std::vector<Hits> with_lists = run_all();
  counts.lists_read += memory::TEXT_STORED_LISTS_USED_TOTAL.load() - before;
  // The postings alone: every stored list removed (no text-index write).
  for (const auto& head : {memory::kTextListHead, memory::kTextListsHead}) {
    auto stored = backend.scan_prefix(BackendPartition::InternalMetadata, head);
    ASSERT_TRUE(stored);
    for (const auto& [key, value] : *stored) {
      ASSERT_TRUE(backend.remove(BackendPartition::InternalMetadata, key));
    }
  }
  const u64 after = memory::TEXT_STORED_LISTS_USED_TOTAL.load();
  const std::vector<Hits> postings = run_all();
  EXPECT_EQ(memory::TEXT_STORED_LISTS_USED_TOTAL.load(), after);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(with_lists[i], postings[i]) << queries[i].text << " k " << queries[i].k;
  }
  EXPECT_TRUE(db->close());
}

// The stored lists come from the flush that follows a bulk load: one after fewer records by
// batch than the threshold builds none, the flush after the threshold is passed builds them.
TEST(TextListsBulkLoad, TheFlushAfterABulkLoadBuildsTheLists) {
  kelpo::register_kelpo_backend();
  storage::testing::TempDir tmp;
  auto db = Embedded::open_with_config(lists_config((tmp.path() / "db").string()));
  ASSERT_TRUE(db) << db.error().to_string();
  std::mt19937_64 rng(testing::test_seed(20261219));
  constexpr u64 kHalf = Embedded::kListsAfterBatchRecords / 2;
  u64 next_key = 0;
  auto load = [&](u64 records) {
    for (u64 done = 0; done < records; done += 1000) {
      std::vector<memory::MemoryInput> inputs;
      for (int i = 0; i < 1000; ++i) {
        memory::MemoryInput in;
        in.ns = std::string(kNs);
        in.key = "k" + std::to_string(next_key++);
        in.payload = skewed_text(rng, 12);
        inputs.push_back(std::move(in));
      }
      ASSERT_TRUE(db->put_batch(std::move(inputs)));
    }
  };
  auto lists_now = [&]() -> std::size_t {
    auto engine = *db->engine_handle();
    auto store = db->index_store(engine);
    storage::StorageBackend& backend = *engine->backend();
    auto docs =
        *backend.scan_prefix_iter(BackendPartition::TextIndex, memory::doc_stats_key(kNs, ""));
    auto table = *memory::read_doc_table(*docs, kNs, next_key);
    if (!table || !*memory::current_text_lists(*store, kNs, *table)) return 0;
    return backend.scan_prefix(BackendPartition::InternalMetadata, memory::text_list_key(kNs, ""))
        ->size();
  };
  load(kHalf);
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(lists_now(), 0u) << "built before the bulk load reached the threshold";
  load(Embedded::kListsAfterBatchRecords - kHalf);
  ASSERT_TRUE(db->flush());
  // Every one of the 30 words is over the threshold's df in 20,000 texts of up to 12 words.
  EXPECT_EQ(lists_now(), 30u);
}

class TextListsCrash : public ::testing::Test {
 protected:
  void TearDown() override { storage::testing::use_stand_in_backend(); }
};

TEST_F(TextListsCrash, ListsAfterAKillAreCurrentOrUnused) {
  const char* env = std::getenv("ZURUVER_CRASH_ROUNDS");
  const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 6;
  const u64 seed = testing::test_seed(20261218);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  storage::testing::TempDir tmp;
  const std::string dir = (tmp.path() / "db").string();
  Counts counts;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const storage::testing::TestChild child = storage::testing::spawn_test_child(
        "TextListsCrashChild.Writer", "ZR_LCRASH_FD",
        {"ZR_LCRASH_DIR=" + dir, "ZR_LCRASH_ROUND=" + std::to_string(round)});
    ASSERT_GE(child.pid, 0);
    // Odd rounds are killed just after a build, the others a random while after a step.
    const bool after_build = round % 2 == 1;
    const u64 kill_after = 2 + rng() % 12;
    const auto delay = static_cast<useconds_t>(after_build ? 0 : rng() % 4000);
    bool signalled = false;
    storage::testing::read_reports_killing(
        child,
        [&](std::string_view line) {
          return after_build ? line.starts_with("L ") : line.starts_with("A ");
        },
        kill_after, delay, signalled);
    ASSERT_TRUE(signalled) << "child ended by itself";
    check_reopened(dir, rng, counts);
    if (HasFatalFailure()) return;
  }
  std::printf("reopens with current lists %d of %d, lists checked %llu, read by searches %llu\n",
              counts.current, rounds, static_cast<unsigned long long>(counts.lists_checked),
              static_cast<unsigned long long>(counts.lists_read));
  EXPECT_GT(counts.current, 0);
  EXPECT_GT(counts.lists_read, 0u);
}

}  // namespace
}  // namespace zuruver::search
