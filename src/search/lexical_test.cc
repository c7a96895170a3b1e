#include "search/lexical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/counters.h"
#include "core/le.h"
#include "memory/index_state.h"
#include "memory/doc_table.h"
#include "memory/text_lists.h"
#include "search/fusion.h"
#include "search/lanes.h"
#include "search/test_host.h"
#include "storage/crc32c.h"

namespace zuruver::search {
namespace {

using testing::hit_keys;
using testing::rec;
using testing::TestHost;

TEST(LexicalPlan, QueryWordsUseTheIndexTokenizer) {
  auto plan = lexical_query_plan("Hello, world! \"Quick-Brown fox\" pizza!");
  EXPECT_EQ(plan.terms,
            (std::set<std::string>{"brown", "fox", "hello", "pizza", "quick", "world"}));
  ASSERT_EQ(plan.phrases.size(), 1u);
  EXPECT_EQ(plan.phrases[0], (std::vector<std::string>{"quick", "brown", "fox"}));
  EXPECT_TRUE(lexical_query_plan("  \"\" ... ").terms.empty());
}

TEST(LexicalPhrase, Matching) {
  const u32 max = std::numeric_limits<u32>::max();
  PositionsMap m{{"a", {1, 5}}, {"b", {6}}, {"c", {2}}, {"x", {max}}, {"y", {max}}, {"e", {}}};
  struct Case {
    std::vector<std::string> phrase;
    bool match;
  } cases[] = {
      {{}, true},          {{"a"}, true},        {{"e"}, false},
      {{"zz"}, false},     {{"a", "b"}, true},   {{"a", "c"}, true},
      {{"b", "a"}, false}, {{"a", "zz"}, false}, {{"a", "c", "b"}, false},
      {{"x", "y"}, true},  // p + 1 saturates instead of wrapping to 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_positions_match_phrase(m, c.phrase), c.match)
        << ::testing::PrintToString(c.phrase);
  }
}

// Ten records of four tokens each; "alpha" in two of them.
void fill_ten(TestHost& host) {
  for (int i = 0; i < 10; ++i) {
    std::string payload = i < 2 ? "alpha beta gamma delta" : "one two three four";
    host.put(rec("n", "k" + std::to_string(i), payload));
  }
}

TEST(Lexical, HandComputedBm25AndPunctuation) {
  TestHost host;
  fill_ten(host);
  // N = 10, df = 2, tf = 1, dl = avgdl: ln(8.5 / 2.5 + 1) = ln 4.4.
  for (const char* q : {"alpha", "alpha,", "ALPHA!", "(alpha)"}) {
    auto hits = lexical_search(host, "n", q, {}, 10);
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(hit_keys(*hits), (std::vector<std::string>{"k0", "k1"})) << q;
    EXPECT_NEAR((*hits)[0].score, std::log(4.4), 1e-5);
    EXPECT_EQ((*hits)[0].score, (*hits)[1].score);
    EXPECT_FALSE((*hits)[0].explanation.has_value());
  }
  EXPECT_EQ(bm25_contribution(bm25_idf(10.0f, 2.0f), 1.0f, 4.0f, 4.0f), bm25_idf(10.0f, 2.0f));
  EXPECT_EQ(host.co_access.back().size(), 2u);
  // limit cuts and records no co-access below two hits.
  host.co_access.clear();
  EXPECT_EQ(lexical_search(host, "n", "alpha", {}, 1)->size(), 1u);
  EXPECT_EQ(lexical_search(host, "n", "alpha", {}, 0)->size(), 0u);
  EXPECT_TRUE(host.co_access.empty());
}

TEST(Lexical, PhrasesMustOccurConsecutively) {
  TestHost host;
  host.put(rec("n", "a", "the quick brown fox"));
  host.put(rec("n", "b", "brown and quick fox"));
  host.put(rec("n", "c", "quick brown dogs, lazy fox jumps"));
  auto q = [&](std::string text) { return hit_keys(*lexical_search(host, "n", text, {}, 10)); };
  EXPECT_EQ(q("\"quick brown\""), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(q("\"quick, brown\" fox"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(q("\"quick brown\" \"lazy fox\""), (std::vector<std::string>{"c"}));
  EXPECT_EQ(q("\"brown quick\""), (std::vector<std::string>{}));
  EXPECT_EQ(q("\"quick zebra\""), (std::vector<std::string>{}));
  EXPECT_EQ(q("\"dogs lazy\""), (std::vector<std::string>{"c"}));  // the comma is no token
}

TEST(Lexical, RecordChecksAndOrder) {
  TestHost host;
  auto a = rec("n", "b-key", "apple");
  a.metadata["tag"] = Value::make_string("x");
  host.put(a);
  auto b = rec("n", "a-key", "apple");
  b.metadata["tag"] = Value::make_string("y");
  host.put(b);
  auto expired = rec("n", "c-key", "apple");
  expired.expires_at_ms = 1;
  host.put(expired);
  host.put(rec("other", "d-key", "apple"));
  auto gone = host.put(rec("n", "e-key", "apple"));
  host.drop_node(gone.node_id);

  auto all = lexical_search(host, "n", "apple", {}, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(hit_keys(*all),
            (std::vector<std::string>{"a-key", "b-key"}));  // equal scores: key order
  auto filtered = lexical_search(host, "n", "apple", {{"tag", Value::make_string("x")}}, 10);
  EXPECT_EQ(hit_keys(*filtered), (std::vector<std::string>{"b-key"}));
  auto missing = lexical_search(host, "n", "apple", {{"nope", Value::make_int(1)}}, 10);
  EXPECT_TRUE(missing->empty());
}

// Both ways of reading document lengths score alike, with candidates interleaved with
// non-candidates in key order (the scan must skip those) and records of a namespace whose name
// extends this one's.
TEST(Lexical, DocLengthReadsAgree) {
  TestHost host;
  for (int i = 0; i < 60; ++i) {
    std::string payload =
        i % 3 == 0 ? "apple pie" : (i % 3 == 1 ? "pear tart apple apple" : "plum");
    for (int j = 0; j < i % 7; ++j) payload += " filler";
    host.put(rec("n", "k" + std::to_string(i), payload));
    host.put(rec("n2", "k" + std::to_string(i), payload));
  }
  host.put(rec("n", "\xff-last", "plum"));
  EXPECT_TRUE(doc_stats_by_scan(1, kDocStatsScanRatio));
  EXPECT_FALSE(doc_stats_by_scan(1, kDocStatsScanRatio + 1));
  EXPECT_FALSE(doc_stats_by_scan(0, 0));
  auto& cache = host.index_store().text_stats_cache();
  for (const char* q : {"apple", "pear apple", "\"apple pie\"", "tart filler"}) {
    cache.clear();  // each way reads every length itself
    auto point = lexical_search(host, "n", q, {}, 100, DocStatsRead::Point);
    cache.clear();
    auto scan = lexical_search(host, "n", q, {}, 100, DocStatsRead::Scan);
    // A third run takes every length from the cache the scan filled.
    EXPECT_GT(cache.doc_count(), 0u);
    auto cached = lexical_search(host, "n", q, {}, 100, DocStatsRead::Scan);
    // Most records are candidates: the namespace's length table is read and kept, and a
    // second run finds the lengths there.
    cache.clear();
    auto table = lexical_search(host, "n", q, {}, 100);
    EXPECT_EQ(cache.doc_table_count(), 1u) << q;
    cache.text_index_written();  // drops the lists (and the table)
    EXPECT_EQ(cache.doc_table_count(), 0u) << q;
    ASSERT_TRUE(lexical_search(host, "n", "apple pear tart filler plum", {}, 1));
    EXPECT_EQ(cache.doc_table_count(), 1u) << q;
    auto kept = lexical_search(host, "n", q, {}, 100);
    for (const auto* other : {&cached, &table, &kept}) {
      ASSERT_TRUE(*other) << q;
      ASSERT_EQ(hit_keys(*point), hit_keys(**other)) << q;
    }
    ASSERT_TRUE(point && scan) << q;
    ASSERT_FALSE(point->empty()) << q;
    ASSERT_EQ(hit_keys(*point), hit_keys(*scan)) << q;
    for (std::size_t i = 0; i < point->size(); ++i) {
      EXPECT_EQ((*point)[i].score, (*scan)[i].score) << q;
      EXPECT_EQ((*point)[i].score, (*cached)[i].score) << q;
      EXPECT_EQ((*point)[i].score, (*table)[i].score) << q;
      EXPECT_EQ((*point)[i].score, (*kept)[i].score) << q;
    }
  }
  // A table read across a write is not kept.
  cache.clear();
  const u64 stamp = cache.postings_stamp();
  cache.text_index_written();
  auto one = std::make_shared<memory::TextStatsCache::DocTable>();
  const NodeId top = ~NodeId{0}, mid = NodeId{1} << 127;
  one->ids = {NodeId{4}, NodeId{5}, mid, mid + 1, top};
  one->doc_len = {1, 2, 3, 4, 5};
  cache.insert_doc_table("n", one, stamp);
  EXPECT_EQ(cache.find_doc_table("n"), nullptr);
  cache.insert_doc_table("n", one, cache.postings_stamp());
  ASSERT_NE(cache.find_doc_table("n"), nullptr);
  for (u32 i = 0; i < one->ids.size(); ++i) {
    EXPECT_EQ(cache.find_doc_table("n")->find(one->ids[i]), std::optional<u32>(i + 1));
  }
  for (NodeId absent : {NodeId{0}, NodeId{6}, mid - 1, mid + 2, top - 1}) {
    EXPECT_EQ(cache.find_doc_table("n")->find(absent), std::nullopt);
  }
  EXPECT_EQ(cache.find_doc_table("n2"), nullptr);
}

// Repeated searches score from the cached postings: the same hits, scores and counters as a
// search that reads the partition, and every write through the store is seen at once.
TEST(Lexical, CachedPostingsMatchTheIndex) {
  TestHost host;
  for (int i = 0; i < 40; ++i) {
    std::string payload = i % 2 == 0 ? "apple pie" : "pear apple tart";
    for (int j = 0; j < i % 5; ++j) payload += " filler";
    host.put(rec("n", "k" + std::to_string(i), payload));
  }
  auto& cache = host.index_store().text_stats_cache();
  auto check = [&](const char* q, const char* when) -> HitList {
    cache.clear();
    auto scored = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
    auto cold = lexical_search(host, "n", q, {}, 100);
    auto cold_scored = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - scored;
    EXPECT_GT(cache.posting_list_count(), 0u) << q << when;
    scored = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
    auto warm = lexical_search(host, "n", q, {}, 100);
    EXPECT_EQ(metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - scored, cold_scored)
        << q << when;
    EXPECT_TRUE(cold && warm) << q << when;
    if (!cold || !warm) return {};
    EXPECT_EQ(hit_keys(*cold), hit_keys(*warm)) << q << when;
    if (cold->size() != warm->size()) return {};
    for (std::size_t i = 0; i < cold->size(); ++i) {
      EXPECT_EQ((*cold)[i].score, (*warm)[i].score) << q << when;
    }
    return *warm;
  };
  for (const char* q : {"apple", "pear apple", "tart filler zebra"}) check(q, "");

  // Some words cached, others read: the same as reading them all.
  cache.clear();
  auto cold = lexical_search(host, "n", "pear apple tart", {}, 100);
  cache.clear();
  ASSERT_TRUE(lexical_search(host, "n", "apple", {}, 100));
  EXPECT_EQ(cache.posting_list_count(), 1u);
  auto mixed = lexical_search(host, "n", "pear apple tart", {}, 100);
  EXPECT_EQ(cache.posting_list_count(), 3u);
  ASSERT_TRUE(cold && mixed);
  ASSERT_EQ(hit_keys(*cold), hit_keys(*mixed));
  for (std::size_t i = 0; i < cold->size(); ++i) EXPECT_EQ((*cold)[i].score, (*mixed)[i].score);

  // Warm the cache, then write through the store: added, lengthened and removed records.
  ASSERT_TRUE(lexical_search(host, "n", "pear apple", {}, 100));
  host.put(rec("n", "new", "pear pear pear"));
  host.put(rec("n", "k1", "apple"));  // was "pear apple tart": shorter, no pear
  auto hits = lexical_search(host, "n", "pear apple", {}, 100);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->front().record.key, "new");
  auto warm = check("pear apple", " after writes");
  EXPECT_EQ(hit_keys(*hits), hit_keys(warm));
  for (std::size_t i = 0; i < hits->size(); ++i) EXPECT_EQ((*hits)[i].score, warm[i].score);
  auto pear = hit_keys(*lexical_search(host, "n", "pear", {}, 100));
  EXPECT_EQ(std::count(pear.begin(), pear.end(), "k1"), 0);

  // A list read across a write is not kept.
  cache.clear();
  const u64 stamp = cache.postings_stamp();
  cache.text_index_written();
  cache.insert_postings("n", "apple", std::make_shared<memory::TextStatsCache::PostingList>(),
                        stamp);
  EXPECT_EQ(cache.find_postings("n", "apple"), nullptr);
  cache.insert_postings("n", "apple", std::make_shared<memory::TextStatsCache::PostingList>(),
                        cache.postings_stamp());
  EXPECT_NE(cache.find_postings("n", "apple"), nullptr);
  EXPECT_EQ(cache.find_postings("n2", "apple"), nullptr);
}

// The exhaustive answer, from the index entries themselves: every posting of every query word
// scored (term by term in query-word order), every record holding one read and checked.
HitList exhaustive_search(TestHost& host, std::string_view ns, std::string_view query,
                          const Filters& filters, u64 limit, u64* scored = nullptr) {
  memory::IndexStore& store = host.index_store();
  const memory::TextQueryPlan plan = lexical_query_plan(query);
  auto ns_stats = *memory::load_text_namespace_stats(store, ns);
  if (!ns_stats || ns_stats->doc_count == 0) return {};
  const float n = static_cast<float>(ns_stats->doc_count);
  const float avgdl =
      ns_stats->total_doc_len == 0 ? 1.0f : static_cast<float>(ns_stats->total_doc_len) / n;
  std::map<NodeId, float> scores;
  std::map<NodeId, PositionsMap> positions;
  for (const std::string& word : plan.terms) {
    auto term = *memory::load_text_term_stats(store, ns, word);
    if (!term || term->df == 0) continue;
    const float idf = bm25_idf(n, static_cast<float>(term->df));
    const std::string prefix = memory::posting_prefix(ns, word);
    auto it = *host.scan_prefix_iter(storage::BackendPartition::TextIndex, prefix);
    while (auto item = it->next()) {
      const auto& [key, value] = **item;
      if (key.starts_with(memory::kStatsHead)) continue;
      auto posting = *memory::decode_posting(value, ns, key.substr(prefix.size()));
      auto stats = *memory::load_text_doc_stats(store, ns, key.substr(prefix.size()));
      const float c = bm25_contribution(idf, static_cast<float>(posting.tf),
                                        static_cast<float>(stats->doc_len), avgdl);
      if (scored) ++*scored;
      auto [at, fresh] = scores.emplace(posting.node_id, c);
      if (!fresh) at->second += c;
      positions[posting.node_id][word] = posting.positions;
    }
  }
  std::vector<NodeId> ids;
  for (const auto& [id, score] : scores) ids.push_back(id);
  HitList hits;
  std::vector<UnifiedNode> nodes = host.get_many(ids).value();
  for (UnifiedNode& node : nodes) {
    auto r = memory::memory_record_from_node_inner(std::move(node), true);
    if (!r || r->ns != ns || !matches_memory_filters(r->metadata, filters)) continue;
    bool phrases = true;
    for (const auto& phrase : plan.phrases) {
      phrases = phrases && text_positions_match_phrase(positions[r->node_id], phrase);
    }
    if (!phrases) continue;
    const float score = scores[r->node_id];
    hits.push_back(MemorySearchHit{std::move(*r), std::nullopt, score});
  }
  fusion::sort_hits(hits);
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

std::string random_word(std::mt19937_64& rng) { return testing::skewed_word(rng, 60, "w"); }

// `records` records of 1-12 random words in namespaces "n" and "m" (keys may repeat: rewrites),
// with "b" below `buckets` and "half" below 2, then 8 nodes dropped with their postings left
// behind. With `texts`, the records' texts (of 1-40 words) are drawn from that many, so that many
// records score alike. Returns the records' ids by their "b" as filed.
std::map<i64, std::set<NodeId>> random_corpus(TestHost& host, std::mt19937_64& rng, i64 buckets,
                                              int records = 2000, int texts = 0) {
  std::vector<std::string> pool;
  auto random_text = [&](int max_len) {
    std::string payload;
    const int len = 1 + static_cast<int>(rng() % static_cast<u64>(max_len));
    for (int j = 0; j < len; ++j) payload += random_word(rng) + " ";
    return payload;
  };
  for (int i = 0; i < texts; ++i) pool.push_back(random_text(40));
  std::vector<NodeId> ids;
  std::map<i64, std::set<NodeId>> by_bucket;
  for (int i = 0; i < records; ++i) {
    const std::string payload = pool.empty() ? random_text(12) : pool[rng() % pool.size()];
    auto r = rec(i % 9 == 0 ? "m" : "n", "k" + std::to_string(rng() % (records * 5 / 2)), payload);
    const i64 b = static_cast<i64>(rng() % static_cast<u64>(buckets));
    r.metadata["b"] = Value::make_int(b);
    r.metadata["half"] = Value::make_int(static_cast<i64>(rng() % 2));
    ids.push_back(host.put(std::move(r)).node_id);
    by_bucket[b].insert(ids.back());
  }
  for (int i = 0; i < 8; ++i) host.drop_node(ids[rng() % ids.size()]);
  return by_bucket;
}

// The same hits in the same order, with bit-equal scores.
void expect_hits(const Result<HitList>& got, const HitList& want, std::string_view round) {
  ASSERT_TRUE(got) << round;
  ASSERT_EQ(hit_keys(*got), hit_keys(want)) << round;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ((*got)[i].score, want[i].score) << round << " hit " << i;
  }
}

// A seeded random_corpus of `records` records whose texts come from a pool of `texts`.
struct PooledCorpus {
  PooledCorpus(u64 default_seed, int records, int texts)
      : seed(testing::test_seed(default_seed)), rng(seed) {
    random_corpus(host, rng, 4, records, texts);
  }
  u64 seed;
  std::mt19937_64 rng;
  TestHost host;
};

// Searches walk the id-sorted lists with max-score pruning, at first sight of the words, with
// some of them cached, and repeated: on random corpora with a skewed vocabulary, filters and
// postings left behind by dropped records they answer exactly what the exhaustive search answers,
// scoring fewer postings.
TEST(Lexical, PrunedSearchesMatchTheExhaustiveSearch) {
  const u64 seed = testing::test_seed(20240612);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  u64 exhaustive_scored = 0, first_scored = 0, pruned_scored = 0;
  u64 by_place = 0, mixed = 0;  // searches that left every list by place, or both forms
  for (int corpus = 0; corpus < 3; ++corpus) {
    TestHost host;
    random_corpus(host, rng, 4);
    auto& cache = host.index_store().text_stats_cache();
    for (int q = 0; q < 40; ++q) {
      std::string query;
      const int words = 1 + static_cast<int>(rng() % 6);  // one word: no other to prune by
      for (int j = 0; j < words; ++j) query += random_word(rng) + " ";
      Filters filters;
      if (rng() % 3 == 0) filters["b"] = Value::make_int(static_cast<i64>(rng() % 4));
      const u64 limit = 1 + rng() % 15;
      SCOPED_TRACE(query + " limit " + std::to_string(limit));
      const HitList want = exhaustive_search(host, "n", query, filters, limit, &exhaustive_scored);
      // Nothing cached: every list is read first; now and then no record's length either.
      if (rng() % 3 == 0) {
        cache.clear();
      } else {
        cache.text_index_written();
      }
      // Cached lists name their records by place in the length table, or by node id when read
      // without it: "ids, then table" caches some words by id before a search that reads the
      // table, "places beside ids" some by place before a search that reads lengths by key.
      for (const char* round :
           {"first sight", "repeated", "partly cached", "ids, then table", "places beside ids"}) {
        DocStatsRead read = DocStatsRead::Auto;
        if (round[0] == 'p' || round[0] == 'i') {
          // Some words' lists cached by an earlier search, the others read.
          cache.text_index_written();
          std::string some;
          for (const std::string& w : lexical_query_plan(query).terms) {
            if (rng() % 2 == 0) some += w + " ";
          }
          const bool by_id = round[0] == 'i';
          if (!some.empty()) {
            ASSERT_TRUE(lexical_search(host, "n", some, {}, 1,
                                       by_id ? DocStatsRead::Point : DocStatsRead::Auto));
          }
          if (round[1] == 'l') read = DocStatsRead::Point;
        }
        const u64 before = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
        auto got = lexical_search(host, "n", query, filters, limit, read);
        std::set<bool> forms;  // of the query words' cached lists, by place or not
        for (const std::string& w : lexical_query_plan(query).terms) {
          if (auto list = cache.find_postings("n", w)) forms.insert(list->table != nullptr);
        }
        // With the table at hand every list is read into places; without, both may meet.
        if (read == DocStatsRead::Auto && cache.doc_table_count() > 0) {
          EXPECT_EQ(forms, std::set<bool>{true}) << round;
          by_place += 1;
        }
        if (forms.size() == 2) mixed += 1;
        const u64 scored = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - before;
        if (round[0] == 'f') first_scored += scored;
        if (round[0] == 'r') pruned_scored += scored;
        ASSERT_TRUE(got) << round;
        ASSERT_EQ(hit_keys(*got), hit_keys(want)) << round;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ((*got)[i].score, want[i].score) << round;
        }
      }
    }
  }
  EXPECT_GT(by_place, 0u);
  EXPECT_GT(mixed, 0u);
  // A third fewer at least, at first sight as well as repeated.
  EXPECT_LT(first_scored * 3, exhaustive_scored * 2);
  EXPECT_LT(pruned_scored * 3, exhaustive_scored * 2);
  std::printf("postings scored: exhaustive %llu, first sight %llu, repeated %llu\n",
              static_cast<unsigned long long>(exhaustive_scored),
              static_cast<unsigned long long>(first_scored),
              static_cast<unsigned long long>(pruned_scored));
}

u64 lists_used() { return memory::TEXT_STORED_LISTS_USED_TOTAL.load(); }
u64 lists_rejected() { return memory::TEXT_STORED_LISTS_REJECTED_TOTAL.load(); }

memory::TextListsBuildReport build_lists(TestHost& host, u64 min_df) {
  auto built = memory::build_text_lists(host.backend(), host.index_store(), min_df);
  if (!built) ADD_FAILURE() << built.error().to_string();
  return built.value_or(memory::TextListsBuildReport{});
}

std::string random_query(std::mt19937_64& rng) {
  std::string query;
  const int words = 2 + static_cast<int>(rng() % 7);
  for (int j = 0; j < words; ++j) query += random_word(rng) + " ";
  return query;
}

Filters random_filters(std::mt19937_64& rng) {
  Filters filters;
  const u64 f = rng() % 3;
  if (f == 1) filters["b"] = Value::make_int(static_cast<i64>(rng() % 4));
  if (f == 2) filters["half"] = Value::make_int(static_cast<i64>(rng() % 2));
  return filters;
}

// Rewrites the namespace's stored lists in `form`, as a build of that form would have written
// them; returns how many.
u64 rewrite_lists_in(TestHost& host, memory::TextListForm form) {
  auto info = memory::decode_text_lists_info(**host.backend().get(
      storage::BackendPartition::InternalMetadata, memory::text_lists_key("n")));
  if (!info) return 0;
  const std::string prefix = memory::text_list_key("n", "");
  auto lists = host.backend().scan_prefix(storage::BackendPartition::InternalMetadata, prefix);
  if (!lists) return 0;
  u64 n = 0;
  for (const auto& [key, value] : *lists) {
    std::vector<u64> packed;
    if (!memory::decode_text_list(value, info->stamp, packed)) continue;
    EXPECT_TRUE(host.backend().put(storage::BackendPartition::InternalMetadata, key,
                                   memory::encode_text_list(info->stamp, packed, form)));
    ++n;
  }
  return n;
}

// Stored lists of common words (memory/text_lists.h) answer the first sight of the words as the
// postings do, and are read only while current. Between phases the corpus takes new records,
// rewrites of records' texts (the length table unchanged, only the generation tells), and
// deletes; the lists are rebuilt now and then, and once rewritten in the older form (a folder of
// an older build). At first sight, with and without filters, at k = 1, 10 and 50, the lists read
// in one lane or spread over several, every answer is the exhaustive one; stale lists are never
// read, current ones are.
TEST(Lexical, StoredListsMatchTheExhaustiveSearch) {
  PooledCorpus corpus(20261216, 3000, 0);
  SCOPED_TRACE("seed " + std::to_string(corpus.seed));
  std::mt19937_64& rng = corpus.rng;
  TestHost& host = corpus.host;
  auto& cache = host.index_store().text_stats_cache();
  constexpr u64 kMinDf = 40;
  u64 read_current = 0;
  auto check = [&](const std::string& phase, bool current) {
    for (int q = 0; q < 12; ++q) {
      const std::string query = random_query(rng);
      const Filters filters = random_filters(rng);
      for (u64 limit : {1, 10, 50}) {
        SCOPED_TRACE(phase + ": " + query + " limit " + std::to_string(limit));
        const HitList want = exhaustive_search(host, "n", query, filters, limit);
        // First sight; the length table read again, by the search or as an open does.
        cache.clear();
        if (rng() % 2 == 0) {
          ASSERT_TRUE(memory::load_doc_tables(host.backend(), cache));
        }
        const u64 used = lists_used(), rejected = lists_rejected();
        if (q % 2 == 1) set_search_lane_limits(3, 1);
        expect_hits(lexical_search(host, "n", query, filters, limit), want, phase);
        set_search_lane_limits(0, 0);
        EXPECT_EQ(lists_rejected(), rejected);
        if (current) {
          read_current += lists_used() - used;
        } else {
          EXPECT_EQ(lists_used(), used) << "a stale list was read";
        }
      }
    }
  };
  auto rewrite = [&](int count, bool fresh_keys) {
    const std::vector<NodeId> ids = host.node_ids();
    for (int i = 0; i < count; ++i) {
      const NodeId id = ids[rng() % ids.size()];
      auto got = host.get_many({id});
      if (!got || got->empty()) continue;
      auto r = *memory::memory_record_from_node_inner(std::move(got->front()), true);
      if (fresh_keys) r.key += "x" + std::to_string(i);
      r.payload = random_query(rng) + random_query(rng);
      host.put(std::move(r));
    }
  };
  EXPECT_GT(build_lists(host, kMinDf).lists, 0u);
  EXPECT_EQ(build_lists(host, kMinDf).namespaces, 0u);  // current: left as they are
  check("built", true);
  rewrite(40, true);
  check("records added", false);
  EXPECT_EQ(build_lists(host, kMinDf).namespaces, 2u);
  check("rebuilt", true);
  rewrite(30, false);
  check("texts rewritten", false);
  build_lists(host, kMinDf);
  check("rebuilt again", true);
  const std::vector<NodeId> ids = host.node_ids();
  for (int i = 0; i < 30; ++i) host.remove(ids[rng() % ids.size()]);
  check("records deleted", false);
  build_lists(host, kMinDf * 2);
  check("rebuilt with fewer lists", true);
  EXPECT_GT(rewrite_lists_in(host, memory::TextListForm::Varints), 0u);
  const u64 before_older = read_current;
  check("lists of the older form", true);
  EXPECT_GT(read_current, before_older);
  EXPECT_GT(read_current, 0u);
}

// Sets byte `at` of a sealed value to `to` and seals it again, as a writer that lies would.
void reseal(storage::Bytes& b, std::size_t at, u8 to) {
  b[at] = static_cast<char>(to);
  b.resize(b.size() - 4);
  u8 crc[4];
  le::put_u32(crc, storage::crc32c(b.data(), b.size()));
  b.append(reinterpret_cast<const char*>(crc), 4);
}

// A damaged stored list (or namespace entry) is detected and not read: the search reads the
// word's postings and answers as they do.
TEST(Lexical, DamagedStoredListsAreNotUsed) {
  PooledCorpus corpus(20261217, 3000, 0);
  SCOPED_TRACE("seed " + std::to_string(corpus.seed));
  std::mt19937_64& rng = corpus.rng;
  TestHost& host = corpus.host;
  auto& cache = host.index_store().text_stats_cache();
  ASSERT_GT(build_lists(host, 40).lists, 0u);
  const std::string list_prefix = memory::text_list_key("n", "");
  std::vector<storage::KvPair> lists;
  auto meta = host.backend().scan(storage::BackendPartition::InternalMetadata);
  ASSERT_TRUE(meta);
  for (auto& kv : *meta) {
    if (kv.first.starts_with(list_prefix)) lists.push_back(std::move(kv));
  }
  ASSERT_FALSE(lists.empty());
  const storage::KvPair info = {memory::text_lists_key("n"),
                       **host.backend().get(storage::BackendPartition::InternalMetadata,
                                            memory::text_lists_key("n"))};
  auto search_word = [&](std::string_view word, const std::string& name, bool rejects) {
    const std::string query = std::string(word) + " " + random_word(rng);
    SCOPED_TRACE(name + ": " + query);
    cache.clear();
    const HitList want = exhaustive_search(host, "n", query, {}, 10);
    EXPECT_TRUE(memory::load_doc_tables(host.backend(), cache));  // as an open does
    const u64 used = lists_used(), rejected = lists_rejected();
    expect_hits(lexical_search(host, "n", query, {}, 10), want, name);
    if (rejects) {
      EXPECT_GT(lists_rejected(), rejected);
    }
    return lists_used() - used;
  };
  const std::vector<std::pair<std::string, std::function<void(storage::Bytes&)>>> damage = {
      {"flipped posting byte", [](storage::Bytes& b) { b[b.size() / 2] ^= 0x04; }},
      {"flipped stamp byte", [](storage::Bytes& b) { b[3] ^= 0x01; }},
      {"flipped checksum", [](storage::Bytes& b) { b.back() ^= 0x80; }},
      {"cut short", [](storage::Bytes& b) { b.resize(b.size() - 9); }},
      {"empty", [](storage::Bytes& b) { b.clear(); }},
      {"a form of a later build", [](storage::Bytes& b) { reseal(b, 0, 3); }},
      {"the first block's delta width past 32", [](storage::Bytes& b) { reseal(b, 29, 40); }},
      {"the first block's tf width past 32", [](storage::Bytes& b) { reseal(b, 30, 33); }},
      {"the first block's delta width 31", [](storage::Bytes& b) { reseal(b, 29, 31); }},
  };
  for (std::size_t i = 0; i < damage.size(); ++i) {
    const storage::KvPair& list = lists[i % lists.size()];
    const std::string word = list.first.substr(list_prefix.size());
    storage::Bytes bad = list.second;
    damage[i].second(bad);
    ASSERT_TRUE(host.backend().put(storage::BackendPartition::InternalMetadata, list.first, bad));
    search_word(word, damage[i].first, true);
    ASSERT_TRUE(
        host.backend().put(storage::BackendPartition::InternalMetadata, list.first, list.second));
    EXPECT_GT(search_word(word, damage[i].first + ", repaired", false), 0u);
  }
  // A damaged namespace entry: none of its lists is read.
  storage::Bytes bad = info.second;
  bad[10] ^= 0x20;
  ASSERT_TRUE(host.backend().put(storage::BackendPartition::InternalMetadata, info.first, bad));
  const std::string word = lists.front().first.substr(list_prefix.size());
  EXPECT_EQ(search_word(word, "damaged namespace entry", false), 0u);
  ASSERT_TRUE(host.backend().put(storage::BackendPartition::InternalMetadata, info.first,
                                 info.second));
  // A writer that leaves the generation as it was (an older build) adds a posting of a listed
  // word to a record without it, and counts it: the list no longer agrees with the word's
  // statistics and is not read.
  const std::string docs_prefix = memory::doc_stats_key("n", "");
  auto docs = host.backend().scan_prefix(storage::BackendPartition::TextIndex, docs_prefix);
  ASSERT_TRUE(docs);
  std::string key;
  for (const auto& [k, v] : *docs) {
    const std::string record_key = k.substr(docs_prefix.size());
    auto held = host.backend().get(storage::BackendPartition::TextIndex,
                                   memory::posting_key("n", word, record_key));
    if (held && !*held) {
      key = record_key;
      break;
    }
  }
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(host.backend().put(
      storage::BackendPartition::TextIndex, memory::posting_key("n", word, key),
      memory::posting_value("n", key, memory::memory_node_id("n", key), 1, {0})));
  const auto df = *memory::decode_term_stats(**host.backend().get(
      storage::BackendPartition::TextIndex, memory::term_stats_key("n", word)));
  ASSERT_TRUE(host.backend().put(storage::BackendPartition::TextIndex,
                                 memory::term_stats_key("n", word),
                                 memory::term_stats_value(df.df + 1)));
  search_word(word, "written without the generation", true);
}

// Searches at first sight of the same words on many threads at once read each stored list once:
// the others wait for the reader's list (it is most of a first sight's work). Every answer is
// the exhaustive one, with the lists read in one lane or several.
TEST(Lexical, ConcurrentFirstSightsReadEachStoredListOnce) {
  PooledCorpus corpus(20261218, 3000, 0);
  SCOPED_TRACE("seed " + std::to_string(corpus.seed));
  TestHost& host = corpus.host;
  auto& cache = host.index_store().text_stats_cache();
  ASSERT_GT(build_lists(host, 40).lists, 0u);
  constexpr int kThreads = 8;
  u64 read_alone = 0;
  for (int q = 0; q < 8; ++q) {
    const std::string query = random_query(corpus.rng);
    SCOPED_TRACE(query);
    const HitList want = exhaustive_search(host, "n", query, {}, 10);
    auto first_sight = [&] {
      cache.clear();
      ASSERT_TRUE(memory::load_doc_tables(host.backend(), cache));  // as an open does
    };
    first_sight();
    u64 used = lists_used();
    expect_hits(lexical_search(host, "n", query, {}, 10), want, "alone");
    const u64 alone = lists_used() - used;
    read_alone += alone;
    first_sight();
    if (q % 2 == 1) set_search_lane_limits(3, 1);
    used = lists_used();
    std::latch start(kThreads);
    std::vector<Result<HitList>> got(kThreads, HitList{});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = lexical_search(host, "n", query, {}, 10);
      });
    }
    for (auto& th : threads) th.join();
    set_search_lane_limits(0, 0);
    for (const auto& g : got) expect_hits(g, want, "together");
    EXPECT_EQ(lists_used() - used, alone);
  }
  EXPECT_GT(read_alone, 0u);
}

// Folders written before postings and document statistics left their node id out hold every
// one in the form that names it, and a folder written since holds both once older records are
// rewritten: searches (words and phrases, first sight and repeated, document lengths read by
// point, by scan and whole) answer the same hits with the same scores.
TEST(Lexical, ValuesNamingTheirIdReadTheSame) {
  const u64 seed = testing::test_seed(20261215);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TestHost host;
  random_corpus(host, rng, 4);
  std::vector<std::string> queries;
  for (int q = 0; q < 30; ++q) {
    std::string query;
    const int words = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < words; ++j) query += random_word(rng) + " ";
    if (q % 3 == 0) query = "\"" + random_word(rng) + " " + random_word(rng) + "\" " + query;
    queries.push_back(std::move(query));
  }
  auto& cache = host.index_store().text_stats_cache();
  auto run_all = [&](DocStatsRead mode) {
    std::vector<HitList> out;
    for (const auto& q : queries) {
      auto got = lexical_search(host, "n", q, {}, 10, mode);
      EXPECT_TRUE(got) << q;
      out.push_back(got ? std::move(*got) : HitList{});
    }
    return out;
  };
  const std::vector<HitList> want = run_all(DocStatsRead::Auto);
  // Every posting (all: an older folder) or every other one (mixed) rewritten naming its id.
  for (const u64 every : {u64{1}, u64{2}}) {
    SCOPED_TRACE("every " + std::to_string(every));
    auto& be = host.backend();
    u64 i = 0, rewritten = 0;
    const auto entries = be.scan(storage::BackendPartition::TextIndex);
    ASSERT_TRUE(entries);
    for (const auto& [key, value] : *entries) {
      if (key.starts_with(memory::kDocHead) && i++ % every == 0) {
        const std::string_view joined = std::string_view(key).substr(memory::kDocHead.size());
        const std::size_t cut = joined.find('\0');
        auto d = memory::decode_doc_stats(value, joined.substr(0, cut), joined.substr(cut + 1));
        ASSERT_TRUE(d);
        ASSERT_TRUE(be.put(storage::BackendPartition::TextIndex, key,
                           memory::doc_stats_value(d->node_id, d->doc_len)));
      }
      if (key.starts_with(memory::kStatsHead) || i++ % every != 0) continue;
      const std::size_t a = key.find('\0'), b = key.find('\0', a + 1);
      const std::string_view ns = std::string_view(key).substr(0, a);
      const std::string_view record_key = std::string_view(key).substr(b + 1);
      auto p = memory::decode_posting(value, ns, record_key);
      ASSERT_TRUE(p);
      ASSERT_TRUE(value.starts_with(memory::kDerivedIdHead) || every == 2);
      ASSERT_TRUE(be.put(storage::BackendPartition::TextIndex, key,
                         memory::posting_value(p->node_id, p->tf, p->positions)));
      ++rewritten;
    }
    ASSERT_GT(rewritten, 1000u);
    // First sight, repeated, then lengths read by point and by scan.
    const DocStatsRead modes[] = {DocStatsRead::Auto, DocStatsRead::Auto, DocStatsRead::Point,
                                  DocStatsRead::Scan};
    for (std::size_t round = 0; round < std::size(modes); ++round) {
      const DocStatsRead mode = modes[round];
      if (round != 1) cache.clear();
      const std::vector<HitList> got = run_all(mode);
      for (std::size_t q = 0; q < queries.size(); ++q) {
        ASSERT_EQ(hit_keys(got[q]), hit_keys(want[q])) << queries[q];
        for (std::size_t h = 0; h < want[q].size(); ++h) {
          EXPECT_EQ(got[q][h].score, want[q][h].score) << queries[q];
        }
      }
    }
  }
}

// Block maxima at work: lists of tens of blocks, many records scoring alike across blocks, k of
// one up to every record, first sight and repeated, with and without a filter the lists cannot
// see. Every answer is the exhaustive one, and at small k most postings go unscored.
TEST(Lexical, BlockSkippingMatchesTheExhaustiveSearch) {
  PooledCorpus corpus(20261216, 5000, 1000);
  SCOPED_TRACE("seed " + std::to_string(corpus.seed));
  std::mt19937_64& rng = corpus.rng;
  TestHost& host = corpus.host;
  auto& cache = host.index_store().text_stats_cache();
  u64 exhaustive_scored = 0, small_k_scored = 0;
  for (int q = 0; q < 16; ++q) {
    std::string query;
    const int words = 2 + static_cast<int>(rng() % 7);
    for (int j = 0; j < words; ++j) query += random_word(rng) + " ";
    Filters filters;
    if (q % 3 == 0) filters["half"] = Value::make_int(static_cast<i64>(rng() % 2));
    SCOPED_TRACE(query + (filters.empty() ? "" : " filtered"));
    u64 scored_all = 0;
    const HitList all = exhaustive_search(host, "n", query, filters, 100'000, &scored_all);
    cache.text_index_written();
    for (u64 limit : {1, 3, 10, 100, 1000, 100'000}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      const HitList want(all.begin(), all.begin() + std::min<std::size_t>(all.size(), limit));
      for (const char* round : {"first", "repeated"}) {
        const u64 before = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
        auto got = lexical_search(host, "n", query, filters, limit);
        if (limit <= 10 && round[0] == 'r') {
          small_k_scored += metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - before;
          exhaustive_scored += scored_all;
        }
        ASSERT_NO_FATAL_FAILURE(expect_hits(got, want, round));
        if (round[0] == 'f' && limit == 1) cache.text_index_written();
      }
    }
  }
  std::printf("postings scored at k <= 10: exhaustive %llu, repeated %llu\n",
              static_cast<unsigned long long>(exhaustive_scored),
              static_cast<unsigned long long>(small_k_scored));
  EXPECT_LT(small_k_scored * 3, exhaustive_scored);
}

// Queries of many words over lists of fifty blocks and more (a few words in most records),
// the shape where most of a query's words are scanned: windows of places summed list by list,
// passed over by block maxima, and records looked up and scored exactly. Records score alike
// (texts drawn from a pool), and rewrites and drops come between rounds. First sight and
// repeated, by place and by id, every answer is the exhaustive one, and at small k many
// postings go unscored.
TEST(Lexical, ManyWordQueriesOverLongListsMatchTheExhaustiveSearch) {
  PooledCorpus corpus(20261217, 8000, 2000);
  SCOPED_TRACE("seed " + std::to_string(corpus.seed));
  TestHost& host = corpus.host;
  auto& cache = host.index_store().text_stats_cache();
  u64 exhaustive_scored = 0, small_k_scored = 0, long_lists = 0;
  for (int phase = 0; phase < 3; ++phase) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    if (phase > 0) {
      // Rewrites (some records gain or lose words, so lists and lengths change) and drops.
      for (int i = 0; i < 300; ++i) {
        std::string payload;
        const int len = 1 + static_cast<int>(corpus.rng() % 40);
        for (int j = 0; j < len; ++j) payload += random_word(corpus.rng) + " ";
        auto r = rec("n", "k" + std::to_string(corpus.rng() % 20000), payload);
        r.metadata["half"] = Value::make_int(static_cast<i64>(corpus.rng() % 2));
        const NodeId id = host.put(std::move(r)).node_id;
        if (i % 10 == 0) host.drop_node(id);
      }
    }
    for (int q = 0; q < 8; ++q) {
      std::string query;
      const int words = 8 + static_cast<int>(corpus.rng() % 23);
      for (int j = 0; j < words; ++j) query += random_word(corpus.rng) + " ";
      // More distinct words than a record's word mask tells apart.
      if (q % 4 == 1) {
        for (int j = 0, n = 32 + static_cast<int>(corpus.rng() % 20); j < n; ++j) {
          query += "w" + std::to_string(j) + " ";
        }
      }
      Filters filters;
      if (q % 4 == 3) filters["half"] = Value::make_int(static_cast<i64>(corpus.rng() % 2));
      SCOPED_TRACE(query + (filters.empty() ? "" : " filtered"));
      u64 scored_all = 0;
      const HitList all = exhaustive_search(host, "n", query, filters, 1000, &scored_all);
      for (u64 limit : {1, 10, 50}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const HitList want(all.begin(), all.begin() + std::min<std::size_t>(all.size(), limit));
        for (const char* round : {"first", "repeated", "by id"}) {
          if (round[0] != 'r') cache.clear();
          const DocStatsRead read = round[0] == 'b' ? DocStatsRead::Point : DocStatsRead::Auto;
          const u64 before = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
          auto got = lexical_search(host, "n", query, filters, limit, read);
          if (limit <= 10 && round[0] == 'r' && filters.empty()) {
            small_k_scored += metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - before;
            exhaustive_scored += scored_all;
          }
          ASSERT_NO_FATAL_FAILURE(expect_hits(got, want, round));
        }
      }
      for (const std::string& w : lexical_query_plan(query).terms) {
        auto list = cache.find_postings("n", w);
        if (list && list->size() > 50 * memory::TextStatsCache::PostingList::kBlock) {
          ++long_lists;
        }
      }
    }
  }
  EXPECT_GT(long_lists, 10u);
  std::printf("postings scored at k <= 10: exhaustive %llu, repeated %llu\n",
              static_cast<unsigned long long>(exhaustive_scored),
              static_cast<unsigned long long>(small_k_scored));
  EXPECT_LT(small_k_scored * 3, exhaustive_scored * 2);
}

// Text searches with a selective filter score and read only the records the payload index files
// under the filter's values, first sight and repeated (lists named by place in the length table,
// or some by place beside others by id), with and without phrases, and answer what the
// exhaustive search answers on random corpora.
TEST(Lexical, FilteredSearchReadsOnlyCandidates) {
  const u64 seed = testing::test_seed(20261215);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  u64 scored_filtered = 0, scored_plain = 0;
  u64 by_place = 0, mixed = 0;  // searches over lists all by place, or of both forms
  for (int corpus = 0; corpus < 3; ++corpus) {
    TestHost host;
    std::map<i64, std::set<NodeId>> by_bucket = random_corpus(host, rng, 40);
    auto& cache = host.index_store().text_stats_cache();
    for (int q = 0; q < 40; ++q) {
      std::string query;
      const int words = 1 + static_cast<int>(rng() % 3);
      for (int j = 0; j < words; ++j) query += random_word(rng) + " ";
      if (rng() % 4 == 0) query += "\"" + random_word(rng) + " " + random_word(rng) + "\"";
      const i64 b = static_cast<i64>(rng() % 41);  // 40: no record
      Filters filters{{"b", Value::make_int(b)}};
      if (rng() % 3 == 0) filters["half"] = Value::make_int(static_cast<i64>(rng() % 2));
      const u64 limit = 1 + rng() % 15;
      SCOPED_TRACE(query + " b " + std::to_string(b) + " limit " + std::to_string(limit));
      const HitList want = exhaustive_search(host, "n", query, filters, limit);
      if (rng() % 2 == 0) cache.text_index_written();
      // First sight or cached, then cached with the scoring spread over lanes of a few records,
      // then some words cached by place and the others read by key.
      for (int round = 0; round < 3; ++round) {
        if (round == 2) {
          cache.text_index_written();
          std::string some;
          for (const std::string& w : lexical_query_plan(query).terms) {
            if (rng() % 2 == 0) some += w + " ";
          }
          if (!some.empty()) {
            ASSERT_TRUE(lexical_search(host, "n", some, {}, 1));
          }
        }
        host.read_ids.clear();
        const u64 before = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
        if (round == 1) set_search_lane_limits(3, 2);
        auto got = lexical_search(host, "n", query, filters, limit,
                                  round == 2 ? DocStatsRead::Point : DocStatsRead::Auto);
        set_search_lane_limits(0, 0);
        std::set<bool> forms;
        for (const std::string& w : lexical_query_plan(query).terms) {
          if (auto list = cache.find_postings("n", w)) forms.insert(list->table != nullptr);
        }
        if (forms == std::set<bool>{true}) by_place += 1;
        if (forms.size() == 2) mixed += 1;
        scored_filtered += metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - before;
        ASSERT_TRUE(got);
        ASSERT_EQ(hit_keys(*got), hit_keys(want)) << "round " << round;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ((*got)[i].score, want[i].score);
        }
        for (NodeId id : host.read_ids) {
          ASSERT_TRUE(by_bucket[b].contains(id)) << "read a record outside the filter";
        }
      }
      const u64 before = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
      ASSERT_TRUE(lexical_search(host, "n", query, {}, limit));
      scored_plain += 2 * (metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - before);
    }
  }
  EXPECT_GT(by_place, 0u);
  EXPECT_GT(mixed, 0u);
  std::printf("postings scored: filtered %llu, unfiltered %llu\n",
              static_cast<unsigned long long>(scored_filtered),
              static_cast<unsigned long long>(scored_plain));
}

// Filtered text searches wanting few hits score the candidates' postings of the rarer words
// first and look up the other words' postings only at the candidates that can still reach the
// first `limit`: on a corpus with a skewed vocabulary the answers are the exhaustive ones (bit-
// equal scores), first sight and repeated, with fewer postings scored than when every candidate
// is; also when the best candidates' records are gone, so that the ones left out are wanted.
TEST(Lexical, FilteredPruningMatchesTheExhaustiveSearch) {
  const u64 seed = testing::test_seed(20261216);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TestHost host;
  random_corpus(host, rng, 20, 8000);
  auto& cache = host.index_store().text_stats_cache();
  u64 pruned = 0, whole = 0;
  for (int q = 0; q < 40; ++q) {
    const std::string query = random_query(rng);
    const Filters filters{{"b", Value::make_int(static_cast<i64>(rng() % 20))}};
    if (q % 8 == 7) {
      for (const auto& h : exhaustive_search(host, "n", query, filters, 30)) {
        host.drop_node(h.record.node_id);
      }
    }
    SCOPED_TRACE(query);
    cache.text_index_written();
    for (const char* round : {"first sight", "repeated"}) {
      for (u64 limit : {1, 10, 40}) {
        const HitList want = exhaustive_search(host, "n", query, filters, limit);
        const u64 before = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
        expect_hits(lexical_search(host, "n", query, filters, limit), want,
                    std::string(round) + " limit " + std::to_string(limit));
        if (limit <= 10) pruned += metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - before;
      }
    }
    // Wanting more than a few of the candidates scores every one of them.
    const u64 before = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
    ASSERT_TRUE(lexical_search(host, "n", query, filters, 1000));
    whole += 4 * (metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - before);
  }
  EXPECT_LT(pruned * 3, whole * 2);
  std::printf("postings scored: pruned %llu, every candidate %llu\n",
              static_cast<unsigned long long>(pruned), static_cast<unsigned long long>(whole));
}

// Reading runs past the candidates ordered up front when filters drop the best ones: the
// hits are still the best matching records, in the final order.
TEST(Lexical, FilteredReadsPastTheOrderedHead) {
  TestHost host;
  for (int i = 0; i < 80; ++i) {
    auto r = rec("n", "k" + std::to_string(100 + i), i % 2 == 0 ? "apple pie" : "apple tart tart");
    r.metadata["tag"] = Value::make_string(i >= 70 ? "late" : "early");
    host.put(r);
  }
  auto all = lexical_search(host, "n", "apple", {}, 100);
  ASSERT_TRUE(all);
  std::vector<std::string> late;
  for (const auto& h : *all) {
    if (std::stoi(h.record.key.substr(1)) >= 170) late.push_back(h.record.key);
  }
  ASSERT_EQ(late.size(), 10u);
  for (u64 limit : {1, 3, 10}) {
    auto hits = lexical_search(host, "n", "apple", {{"tag", Value::make_string("late")}}, limit);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hit_keys(*hits), std::vector<std::string>(late.begin(), late.begin() + limit));
  }
}

TEST(Lexical, CountersAndEmptyCases) {
  TestHost host;
  auto before = metrics::core::TEXT_LEXICAL_QUERIES_TOTAL.load();
  EXPECT_TRUE(lexical_search(host, "n", "  \"\"  ", {}, 10)->empty());
  EXPECT_TRUE(lexical_search(host, "n", "anything", {}, 10)->empty());  // no namespace stats
  host.put(rec("n", "a", "apple"));
  EXPECT_TRUE(lexical_search(host, "n", "pear", {}, 10)->empty());  // no term statistics
  auto scored = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
  EXPECT_EQ(lexical_search(host, "n", "apple apple", {}, 10)->size(), 1u);
  EXPECT_EQ(metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load(), scored + 1);
  EXPECT_EQ(metrics::core::TEXT_LEXICAL_QUERIES_TOTAL.load(), before + 4);
}

TEST(Lexical, StateGateAndDamage) {
  struct Case {
    std::optional<std::string> state;  // none: no state record
    std::string error;
  };
  memory::TextIndexState foreign = memory::fresh_text_index_state(0, 0, 0, 0, 0);
  foreign.key_format = std::string("namespace\0token\0key", 19);
  Case cases[] = {
      {std::nullopt, "text_index not found: bm25"},
      {std::string("\xff\xff\xff", 3), "text_index_state not found: bm25"},
      {memory::encode_text_index_state(foreign),
       "Validation error on text_index_schema: text_query requires text_index schema v3; reopen "
       "writable or run rebuild_index"},
  };
  for (const auto& c : cases) {
    TestHost host;
    host.put(rec("n", "a", "apple"));
    auto& be = host.backend();
    ASSERT_TRUE(be.remove(storage::BackendPartition::InternalMetadata, memory::kTextIndexStateKey));
    if (c.state) {
      ASSERT_TRUE(be.put(storage::BackendPartition::InternalMetadata, memory::kTextIndexStateKey,
                         *c.state));
    }
    auto r = lexical_search(host, "n", "apple", {}, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }

  TestHost host;
  auto a = host.put(rec("n", "a", "apple"));
  auto& be = host.backend();
  ASSERT_TRUE(
      be.put(storage::BackendPartition::TextIndex, memory::posting_key("n", "apple", "a"), "\x80"));
  auto bad = lexical_search(host, "n", "apple", {}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Search);
  EXPECT_EQ(
      bad.error().to_string().rfind("Search error: text_query found an unreadable posting; run "
                                    "rebuild_index: ",
                                    0),
      0u);

  ASSERT_TRUE(be.put(storage::BackendPartition::TextIndex, memory::posting_key("n", "apple", "a"),
                     memory::posting_value(a.node_id + 1, 1, {0})));
  auto mismatch = lexical_search(host, "n", "apple", {}, 10);
  EXPECT_EQ(mismatch.error().to_string(),
            "Search error: text_query found posting/doc stats mismatch; run rebuild_index");

  for (DocStatsRead mode : {DocStatsRead::Point, DocStatsRead::Scan}) {
    auto m = lexical_search(host, "n", "apple", {}, 10, mode);
    EXPECT_EQ(m.error().to_string(),
              "Search error: text_query found posting/doc stats mismatch; run rebuild_index");
  }
  ASSERT_TRUE(be.put(storage::BackendPartition::TextIndex, memory::posting_key("n", "apple", "a"),
                     memory::posting_value(a.node_id, 1, {0})));
  ASSERT_TRUE(
      be.put(storage::BackendPartition::TextIndex, memory::doc_stats_key("n", "a"), "\x01"));
  // The damage bypasses the store, so the document cache cannot see it.
  auto& cache = host.index_store().text_stats_cache();
  for (DocStatsRead mode : {DocStatsRead::Auto, DocStatsRead::Point, DocStatsRead::Scan}) {
    cache.clear();
    auto damaged = lexical_search(host, "n", "apple", {}, 10, mode);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), ErrorKind::Serialization);
  }

  ASSERT_TRUE(be.remove(storage::BackendPartition::TextIndex, memory::doc_stats_key("n", "a")));
  for (DocStatsRead mode : {DocStatsRead::Auto, DocStatsRead::Point, DocStatsRead::Scan}) {
    cache.clear();
    auto no_doc = lexical_search(host, "n", "apple", {}, 10, mode);
    EXPECT_EQ(no_doc.error().to_string(), "document_stats not found: unknown");
  }

  host.fail_scans = true;
  EXPECT_EQ(lexical_search(host, "n", "apple", {}, 10).error().kind(), ErrorKind::Backend);
}

}  // namespace
}  // namespace zuruver::search
