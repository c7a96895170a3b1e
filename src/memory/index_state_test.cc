#include "memory/index_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "core/log.h"
#include "memory/derived_index.h"
#include "memory/test_util.h"

namespace zuruver::memory {
namespace {

using testing::hex;
using testing::TestStore;

using testing::error_text;

TEST(IndexStateTest, StoredBytes) {
  TextIndexState t = fresh_text_index_state(2, 5, 2, 4, 1);
  EXPECT_GT(t.built_at_ms, 0u);
  t.built_at_ms = 1;
  EXPECT_EQ(encode_text_index_state(t), std::string("\x03\x15lowercase-ascii-alnum\x01\x15") +
                                            "namespace\\0token\\0key" + "\x01\x02\x05\x02\x04\x01");
  EXPECT_EQ(hex(encode_derived_index_state({})), "0100000000");
  EXPECT_EQ(hex(encode_sparse_index_state({1, 300, 2, 3})), "01ac020203");
  EXPECT_EQ(*decode_text_index_state(encode_text_index_state(t)), t);
  EXPECT_EQ(*decode_sparse_index_state(encode_sparse_index_state({1, 300, 2, 3}) + "x"),
            (SparseIndexState{1, 300, 2, 3}));
  EXPECT_TRUE(text_index_state_is_current(t));
  TextIndexState zeros = t;
  zeros.key_format = std::string("namespace\0token\0key", 19);
  EXPECT_FALSE(text_index_state_is_current(zeros));
  TextIndexState old = t;
  old.schema_version = 2;
  EXPECT_FALSE(text_index_state_is_current(old));
}

TEST(IndexStateTest, DecodeErrorTexts) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {error_text(decode_derived_index_state("")),
       "Serialization error: Hit the end of buffer, expected more data"},
      {error_text(decode_derived_index_state("\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f")),
       "Serialization error: Found a varint that didn't terminate. Is the usize too big for this "
       "platform?"},
      {error_text(decode_text_index_state("\x03\x02\xff\xfe")),
       "Serialization error: Tried to parse invalid utf-8"},
      {error_text(decode_text_index_state("\x03\x20short")),
       "Serialization error: Hit the end of buffer, expected more data"},
      {error_text(decode_sparse_index_state("\x01\x00\x00")),
       "Serialization error: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(IndexStateTest, LoadAndWrite) {
  TestStore store;
  EXPECT_EQ(*load_derived_index_state(store), std::nullopt);
  ASSERT_TRUE(write_derived_index_state(store, {1, 5, 6, 7, 8}));
  EXPECT_EQ(**load_derived_index_state(store), (DerivedIndexState{1, 5, 6, 7, 8}));
  ASSERT_TRUE(store.backend().put(BackendPartition::InternalMetadata, "sparse_index_state", ""));
  EXPECT_EQ(error_text(load_sparse_index_state(store)),
            "Serialization error: Hit the end of buffer, expected more data");

  TestStore ro(true);
  EXPECT_EQ(error_text(write_text_index_state(ro, fresh_text_index_state(0, 0, 0, 0, 0))),
            "Validation error on read_only: StorageEngine is read-only; write operation rejected");
}

MemoryRecord state_rec(std::string payload, std::optional<SparseVector> sparse = std::nullopt) {
  MemoryRecord r;
  r.ns = "ns";
  r.key = "k";
  r.payload = std::move(payload);
  r.sparse_vector = std::move(sparse);
  return r;
}

TEST(IndexStateTest, AdjustTextState) {
  TestStore store;
  MemoryRecord a = state_rec("a b b c");  // 3 distinct tokens
  MemoryRecord b = state_rec("d");
  // No state: nothing written.
  ASSERT_TRUE(adjust_text_index_state_after_replace(store, nullptr, &a, 1, 3, 1));
  EXPECT_EQ(*load_text_index_state(store), std::nullopt);

  TextIndexState base = fresh_text_index_state(0, 0, 0, 0, 0);
  ASSERT_TRUE(write_text_index_state(store, base));
  ASSERT_TRUE(adjust_text_index_state_after_replace(store, nullptr, &a, 1, 3, 1));
  TextIndexState s = **load_text_index_state(store);
  EXPECT_EQ(s.built_at_ms, base.built_at_ms);
  EXPECT_EQ((std::array<u64, 5>{s.record_count, s.posting_entries, s.doc_stats_entries,
                                s.term_stats_entries, s.namespace_stats_entries}),
            (std::array<u64, 5>{1, 3, 1, 3, 1}));
  // Same tokens: unchanged.
  ASSERT_TRUE(adjust_text_index_state_after_replace(store, &a, &a, 0, 0, 0));
  EXPECT_EQ(**load_text_index_state(store), s);
  ASSERT_TRUE(adjust_text_index_state_after_replace(store, &a, &b, 0, -2, 0));
  s = **load_text_index_state(store);
  EXPECT_EQ(s.posting_entries, 1u);
  EXPECT_EQ(s.term_stats_entries, 1u);
  // Deletes stop at 0.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(adjust_text_index_state_after_replace(store, &a, nullptr, -1, -5, -1));
  }
  s = **load_text_index_state(store);
  EXPECT_EQ((std::array<u64, 5>{s.record_count, s.posting_entries, s.doc_stats_entries,
                                s.term_stats_entries, s.namespace_stats_entries}),
            (std::array<u64, 5>{0, 0, 0, 0, 0}));
  // Saturates at the top.
  s.term_stats_entries = std::numeric_limits<u64>::max() - 1;
  ASSERT_TRUE(write_text_index_state(store, s));
  ASSERT_TRUE(adjust_text_index_state_after_replace(store, nullptr, nullptr, 0, 5, 0));
  EXPECT_EQ((*load_text_index_state(store))->term_stats_entries, std::numeric_limits<u64>::max());
  // A foreign format is left alone.
  TextIndexState foreign = base;
  foreign.tokenizer = "other";
  ASSERT_TRUE(write_text_index_state(store, foreign));
  ASSERT_TRUE(adjust_text_index_state_after_replace(store, nullptr, &a, 1, 3, 1));
  EXPECT_EQ(**load_text_index_state(store), foreign);
}

TEST(IndexStateTest, AdjustSparseState) {
  TestStore store;
  ASSERT_TRUE(write_sparse_index_state(store, {1, 9, 0, 0}));
  MemoryRecord none = state_rec("x");
  MemoryRecord two = state_rec("x", SparseVector{{1, 1.0f}, {2, 2.0f}});
  ASSERT_TRUE(adjust_sparse_index_state_after_replace(store, nullptr, &none));
  ASSERT_TRUE(adjust_sparse_index_state_after_replace(store, nullptr, &two));
  EXPECT_EQ(**load_sparse_index_state(store), (SparseIndexState{1, 9, 2, 2}));
  ASSERT_TRUE(adjust_sparse_index_state_after_replace(store, &two, &none));
  EXPECT_EQ(**load_sparse_index_state(store), (SparseIndexState{1, 9, 2, 0}));
  ASSERT_TRUE(write_sparse_index_state(store, {2, 9, 0, 0}));
  ASSERT_TRUE(adjust_sparse_index_state_after_replace(store, nullptr, &two));
  EXPECT_EQ(**load_sparse_index_state(store), (SparseIndexState{2, 9, 0, 0}));
}

TEST(TextStatsTest, LoadersAndCaches) {
  TestStore store;
  // Absence is never cached: both calls read the backend.
  EXPECT_EQ(*load_text_term_stats(store, "ns", "t"), std::nullopt);
  EXPECT_EQ(*load_text_term_stats(store, "ns", "t"), std::nullopt);
  EXPECT_EQ(store.gets.load(), 2);

  ASSERT_TRUE(store.backend().put(BackendPartition::TextIndex, term_stats_key("ns", "t"),
                                  term_stats_value(4)));
  EXPECT_EQ((*load_text_term_stats(store, "ns", "t"))->df, 4u);
  int reads = store.gets.load();
  EXPECT_EQ((*load_text_term_stats(store, "ns", "t"))->df, 4u);
  EXPECT_EQ(store.gets.load(), reads);  // served by the cache

  ASSERT_TRUE(store.backend().put(BackendPartition::TextIndex, namespace_stats_key("ns"),
                                  namespace_stats_value(2, 7)));
  EXPECT_EQ(**load_text_namespace_stats(store, "ns"), (TextNamespaceStats{2, 7}));
  EXPECT_EQ(store.text_stats_cache().namespace_count(), 1u);

  ASSERT_TRUE(store.backend().put(BackendPartition::TextIndex, doc_stats_key("ns", "k"),
                                  doc_stats_value(9, 3)));
  EXPECT_EQ(**load_text_doc_stats(store, "ns", "k"), (TextDocStats{9, 3}));

  ASSERT_TRUE(store.backend().put(BackendPartition::TextIndex, term_stats_key("ns", "bad"), ""));
  EXPECT_EQ(error_text(load_text_term_stats(store, "ns", "bad")),
            "Serialization error: Serialization error: text term stats decode error: Hit the end "
            "of buffer, expected more data");
  EXPECT_EQ(store.text_stats_cache().term_count(), 1u);
}

// The document cache: loads fill it, the store's writes move or drop what it holds (and a
// failed batch drops), and a load that raced with a write of its shard is not kept.
TEST(TextStatsTest, DocCacheFollowsStoreWrites) {
  TestStore store;
  TextStatsCache& cache = store.text_stats_cache();
  auto put_doc = [&](std::string_view key, NodeId id, u32 len) {
    return store.write_backend_batch({BackendWriteOp::put(
        BackendPartition::TextIndex, doc_stats_key("ns", key), doc_stats_value(id, len))});
  };
  ASSERT_TRUE(put_doc("k", 9, 3));
  EXPECT_EQ(cache.doc_count(), 0u);  // writes alone add nothing
  EXPECT_EQ(**load_text_doc_stats(store, "ns", "k"), (TextDocStats{9, 3}));
  int reads = store.gets.load();
  EXPECT_EQ(**load_text_doc_stats(store, "ns", "k"), (TextDocStats{9, 3}));
  EXPECT_EQ(store.gets.load(), reads);  // served by the cache

  struct Step {
    const char* what;
    std::function<Status()> write;
    std::optional<TextDocStats> cached;  // what the cache holds after it
  };
  const Step steps[] = {
      {"put moves the entry", [&] { return put_doc("k", 9, 5); }, TextDocStats{9, 5}},
      {"other keys leave it", [&] { return put_doc("k2", 10, 1); }, TextDocStats{9, 5}},
      {"single put moves it",
       [&] {
         return store.put_to_partition(BackendPartition::TextIndex, doc_stats_key("ns", "k"),
                                       doc_stats_value(9, 6));
       },
       TextDocStats{9, 6}},
      {"delete drops it",
       [&] {
         return store.write_backend_batch(
             {BackendWriteOp::del(BackendPartition::TextIndex, doc_stats_key("ns", "k"))});
       },
       std::nullopt},
  };
  for (const Step& step : steps) {
    (void)load_text_doc_stats(store, "ns", "k");  // make sure the entry is held when stored
    ASSERT_TRUE(step.write()) << step.what;
    EXPECT_EQ(cache.find_doc("ns", "k").stats, step.cached) << step.what;
  }

  // A failed batch drops the entries it names: they are reloaded from what is stored.
  ASSERT_TRUE(put_doc("k", 9, 7));
  EXPECT_EQ((*load_text_doc_stats(store, "ns", "k"))->doc_len, 7u);
  cache.follow_doc_writes({BackendWriteOp::put(BackendPartition::TextIndex,
                                               doc_stats_key("ns", "k"), doc_stats_value(9, 8))},
                          /*written=*/false);
  EXPECT_FALSE(cache.find_doc("ns", "k").stats);
  EXPECT_EQ((*load_text_doc_stats(store, "ns", "k"))->doc_len, 7u);

  // A load racing with a write: the miss's stamp is stale by the time it inserts.
  cache.clear();
  auto miss = cache.find_doc("ns", "k");
  ASSERT_FALSE(miss.stats);
  ASSERT_TRUE(put_doc("k", 9, 9));
  cache.insert_doc("ns", "k", {9, 7}, miss.stamp);
  EXPECT_FALSE(cache.find_doc("ns", "k").stats);
  EXPECT_EQ((*load_text_doc_stats(store, "ns", "k"))->doc_len, 9u);
  // clear() is a write of every shard.
  miss = cache.find_doc("ns", "other");
  cache.clear();
  cache.insert_doc("ns", "other", {1, 1}, miss.stamp);
  EXPECT_EQ(cache.doc_count(), 0u);
}

// A load that read a statistic before a write stored a new one must not put the old value back
// after the writer refreshed the cache: the next write would add its delta to the old value and
// store a wrong df or doc_count.
TEST(TextStatsTest, RacingLoadNeverRestoresAReplacedStatistic) {
  TestStore store;
  auto record = [](std::string key, std::string payload) {
    MemoryRecord r;
    r.ns = "ns";
    r.key = std::move(key);
    r.payload = std::move(payload);
    r.node_id = memory_node_id(r.ns, r.key);
    return r;
  };
  const MemoryRecord a = record("a", "alpha"), b = record("b", "alpha beta"),
                     c = record("c", "alpha");
  ASSERT_TRUE(replace_derived_indexes(store, nullptr, &a));
  TextStatsCache& cache = store.text_stats_cache();

  struct Case {
    const char* what;
    std::function<u64()> load;    // the statistic as the loader returns it
    std::function<u64()> stored;  // the statistic in the partition
  };
  const Case cases[] = {
      {"term", [&] { return (*load_text_term_stats(store, "ns", "alpha"))->df; },
       [&] {
         return decode_term_stats(
                    **store.get(BackendPartition::TextIndex, term_stats_key("ns", "alpha")))
             ->df;
       }},
      {"namespace", [&] { return (*load_text_namespace_stats(store, "ns"))->doc_count; },
       [&] {
         return decode_namespace_stats(
                    **store.get(BackendPartition::TextIndex, namespace_stats_key("ns")))
             ->doc_count;
       }},
  };
  u64 docs = 1;
  for (const Case& tc : cases) {
    cache.clear();
    // The write lands between the loader's read and its insert.
    const MemoryRecord& next = docs == 1 ? b : c;
    store.after_get = [&] { ASSERT_TRUE(replace_derived_indexes(store, nullptr, &next)); };
    EXPECT_EQ(tc.load(), docs) << tc.what;  // the value read before the write
    ++docs;
    EXPECT_EQ(tc.load(), docs) << tc.what;  // not the stale one
    EXPECT_EQ(tc.stored(), docs) << tc.what;
  }
  // Every later write builds on the right value.
  ASSERT_TRUE(replace_derived_indexes(store, &c, nullptr));
  EXPECT_EQ(cases[0].stored(), 2u);
  EXPECT_EQ(cases[1].stored(), 2u);
}

// The batched lookup answers each key as a single lookup would, stamps included, so a miss of
// either kind guards its insert the same way.
TEST(TextStatsTest, BatchedDocLookupsMatchSingleOnes) {
  TextStatsCache cache;
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    keys.push_back("k" + std::to_string(i));
    if (i % 3 != 0) cache.insert_doc("ns", keys.back(), {NodeId(i), u32(i)}, 0);
  }
  keys.push_back("");
  cache.insert_doc("other", "k0", {1, 1}, 0);  // k0 of another namespace is not ns's k0
  // Some shards have seen writes: their stamps differ from the others'.
  cache.follow_doc_writes(
      {BackendWriteOp::del(BackendPartition::TextIndex, doc_stats_key("ns", "k5")),
       BackendWriteOp::del(BackendPartition::TextIndex, doc_stats_key("ns", "k77"))},
      true);
  std::vector<std::string_view> views(keys.begin(), keys.end());
  std::vector<TextStatsCache::DocLookup> got;
  cache.find_docs("ns", views, got);
  ASSERT_EQ(got.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto one = cache.find_doc("ns", keys[i]);
    EXPECT_EQ(got[i].stats, one.stats) << keys[i];
    EXPECT_EQ(got[i].stamp, one.stamp) << keys[i];
  }
  EXPECT_FALSE(got[0].stats);                     // only held for "other"
  EXPECT_EQ(got[1].stats, (TextDocStats{1, 1}));  // held
  EXPECT_FALSE(got[5].stats);                     // deleted by a write
  EXPECT_FALSE(got.back().stats);
  cache.find_docs("ns", {}, got);
  EXPECT_TRUE(got.empty());
}

// A batch refresh leaves the cache as one refresh or erase per term would: new terms in,
// held ones updated, a count of 0 gone, and a load that missed before it kept out.
TEST(TextStatsTest, BatchRefreshActsAsOneRefreshPerTerm) {
  TextStatsCache cache;
  cache.refresh_term("ns", "held", {3});
  cache.refresh_term("ns", "gone", {1});
  cache.refresh_term("other", "held", {7});
  const u64 before = cache.term_stamp();
  const std::pair<std::string, std::string> held{"ns", "held"}, gone{"ns", "gone"},
      fresh{"ns", "fresh"}, absent{"ns", "absent"};
  const TextStatsCache::TermRefresh batch[] = {{&held, 4}, {&gone, 0}, {&fresh, 2}, {&absent, 0}};
  cache.refresh_terms(batch);
  EXPECT_EQ(cache.find_term("ns", "held")->df, 4u);
  EXPECT_FALSE(cache.find_term("ns", "gone"));
  EXPECT_EQ(cache.find_term("ns", "fresh")->df, 2u);
  EXPECT_FALSE(cache.find_term("ns", "absent"));
  EXPECT_EQ(cache.find_term("other", "held")->df, 7u);
  EXPECT_EQ(cache.term_count(), 3u);
  cache.insert_term("ns", "late", {9}, before);
  EXPECT_FALSE(cache.find_term("ns", "late"));
  // A batch of more new terms than the bound leaves the cache within it.
  std::vector<std::pair<std::string, std::string>> many;
  for (std::size_t i = 0; i < 3 * TextStatsCache::kMaxTermEntries; ++i)
    many.emplace_back("ns", std::to_string(i));
  std::vector<TextStatsCache::TermRefresh> refresh;
  for (const auto& t : many) refresh.push_back({&t, 1});
  cache.refresh_terms(refresh);
  EXPECT_LE(cache.term_count(), TextStatsCache::kMaxTermEntries);
}

TEST(TextStatsTest, CacheEvictsHalfAboveBound) {
  TextStatsCache cache;
  for (std::size_t i = 0; i <= TextStatsCache::kMaxTermEntries; ++i) {
    cache.refresh_term("ns", std::to_string(i), {1});
  }
  EXPECT_EQ(cache.term_count(),
            TextStatsCache::kMaxTermEntries + 1 - (TextStatsCache::kMaxTermEntries + 1) / 2);
  for (std::size_t i = 0; i <= TextStatsCache::kMaxNamespaceEntries; ++i) {
    cache.refresh_namespace(std::to_string(i), {1, 1});
  }
  EXPECT_EQ(cache.namespace_count(), 501u);
  // Loads never evict.
  TextStatsCache loads;
  for (std::size_t i = 0; i <= TextStatsCache::kMaxNamespaceEntries; ++i) {
    loads.insert_namespace(std::to_string(i), {1, 1}, loads.namespace_stamp());
  }
  EXPECT_EQ(loads.namespace_count(), 1001u);
}

// The posting cache is bounded by bytes and drops the least recently used lists to fit a new
// one: lists a search keeps finding stay, however large, and a common word's list of the size a
// namespace of a million records holds is kept.
TEST(TextStatsTest, PostingCacheDropsLeastRecentlyUsedLists) {
  auto list_of = [](std::size_t n) {
    auto list = std::make_shared<TextStatsCache::PostingList>();
    list->ids.resize(n);
    list->contrib.resize(n);
    return list;
  };
  auto held = [](TextStatsCache& cache, const std::string& words) {
    std::string out;
    for (char w : words) {
      if (cache.find_postings("ns", std::string(1, w))) out.push_back(w);
    }
    return out;
  };
  {
    TextStatsCache cache;
    cache.insert_postings("ns", "the", list_of(900'000), cache.postings_stamp());
    EXPECT_NE(cache.find_postings("ns", "the"), nullptr);
    EXPECT_LE(cache.posting_bytes(), TextStatsCache::kMaxCachedPostingBytes);
  }
  const std::size_t one = list_of(1000)->bytes() + 100;  // one list and its key
  struct Case {
    const char* steps;  // i<w>: insert w, f<w>: find w, b<k>: bound of k lists
    const char* held;   // among "abcde" afterwards
  } cases[] = {
      {"b3 ia ib ic id", "bcd"},
      {"b3 ia ib ic fa id", "acd"},
      {"b3 ia ib ic fa fb id ie", "bde"},
      {"b3 ia ib ia ic id", "acd"},  // reinserting counts as a use
      {"b3 ia ib ic b1", "c"},
      {"b0 ia", ""},  // larger than the bound: not kept
      {"b3 ia ib ic ix", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    TextStatsCache cache;
    std::string steps = c.steps;
    for (std::size_t i = 0; i + 1 < steps.size(); i += 3) {
      const std::string w(1, steps[i + 1]);
      if (steps[i] == 'b') {
        cache.set_max_posting_bytes(static_cast<std::size_t>(std::stoi(w)) * one);
      }
      // "x" is too large for any bound of the table.
      if (steps[i] == 'i') {
        cache.insert_postings("ns", w, list_of(w == "x" ? 5000 : 1000), cache.postings_stamp());
      }
      if (steps[i] == 'f') {
        EXPECT_NE(cache.find_postings("ns", w), nullptr) << w;
      }
      EXPECT_LE(cache.posting_bytes(), 3 * one);
    }
    EXPECT_EQ(held(cache, "abcde"), c.held);
    EXPECT_EQ(cache.posting_list_count(), std::string(c.held).size());
    cache.text_index_written();
    EXPECT_EQ(cache.posting_list_count(), 0u);
    EXPECT_EQ(cache.posting_bytes(), 0u);
  }
}

// Lists inserted, replaced, found and evicted from many threads at once: the bytes held never
// pass the bound and, once the threads are done, are those of the lists the cache holds.
TEST(TextStatsTest, PostingCacheKeepsItsBoundUnderConcurrentInserts) {
  const std::size_t bound = 40 * (sizeof(TextStatsCache::PostingList) + 1000 * 12 + 80);
  TextStatsCache cache;
  cache.set_max_posting_bytes(bound);
  constexpr int kWords = 64;
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 2000; ++i) {
        const std::string w = "w" + std::to_string(rng() % kWords);
        if (rng() % 3 == 0) {
          (void)cache.find_postings("ns", w);
        } else {
          auto list = std::make_shared<TextStatsCache::PostingList>();
          list->ids.resize(500 + rng() % 1000);
          list->contrib.resize(list->ids.size());
          cache.insert_postings("ns", w, std::move(list), cache.postings_stamp());
        }
        if (cache.posting_bytes() > bound) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  std::size_t held = 0, lists = 0;
  for (int i = 0; i < kWords; ++i) {
    const std::string w = "w" + std::to_string(i);
    if (auto list = cache.find_postings("ns", w)) {
      held += list->bytes() + 2 + w.size() + 64;
      ++lists;
    }
  }
  EXPECT_GT(lists, 0u);
  EXPECT_EQ(cache.posting_list_count(), lists);
  EXPECT_EQ(cache.posting_bytes(), held);
}

// Loads, refreshes (single and batched) and finds of terms spread over the shards, on many
// threads: once a refresh of a term is done no load puts back an older count, the cache ends
// with every term's stored count, and the entry total stays exact through evictions of half of
// the whole.
TEST(TextStatsTest, ShardedTermsKeepRefreshOrderAndTheirBoundUnderConcurrency) {
  TextStatsCache cache;
  constexpr int kTerms = 256;
  constexpr u64 kRounds = 300;
  std::vector<std::atomic<u64>> stored(kTerms);     // the counts as the partition holds them
  std::vector<std::atomic<u64>> refreshed(kTerms);  // the last count whose refresh is done
  auto name = [](int i) { return "t" + std::to_string(i); };
  std::atomic<bool> regressed{false};
  std::vector<std::thread> threads;
  // Writers own terms by residue; each round stores a larger count, then refreshes.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (u64 round = 1; round <= kRounds; ++round) {
        std::vector<std::pair<std::string, std::string>> batch;
        for (int i = w; i < kTerms; i += 2) {
          stored[i].store(round);
          if (round % 2 == 0 && i % 4 == w) {
            cache.refresh_term("ns", name(i), {round});
            refreshed[i].store(round);
          } else {
            batch.emplace_back("ns", name(i));
          }
        }
        std::vector<TextStatsCache::TermRefresh> refresh;
        for (const auto& t : batch) refresh.push_back({&t, round});
        cache.refresh_terms(refresh);
        for (int i = w; i < kTerms; i += 2) refreshed[i].store(round);
      }
    });
  }
  // Loaders read the partition between their stamp and their insert, as load_text_term_stats.
  for (int l = 0; l < 4; ++l) {
    threads.emplace_back([&, l] {
      std::mt19937 rng(static_cast<unsigned>(l));
      for (int k = 0; k < 20000; ++k) {
        const int i = static_cast<int>(rng() % kTerms);
        const u64 done = refreshed[i].load();
        const u64 stamp = cache.term_stamp();
        if (auto hit = cache.find_term("ns", name(i))) {
          if (hit->df < done) regressed = true;
          continue;
        }
        const u64 df = stored[i].load();
        if (df != 0) cache.insert_term("ns", name(i), {df}, stamp);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(regressed.load());
  std::size_t held = 0;
  for (int i = 0; i < kTerms; ++i) {
    if (auto hit = cache.find_term("ns", name(i))) {
      EXPECT_EQ(hit->df, kRounds) << name(i);
      ++held;
    }
  }
  EXPECT_EQ(cache.term_count(), held);

  // Batches on several threads that together pass the bound: the total stays exact and ends
  // within the bound.
  threads.clear();
  constexpr std::size_t kPerThread = TextStatsCache::kMaxTermEntries / 3;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      std::vector<std::pair<std::string, std::string>> terms;
      for (std::size_t i = 0; i < kPerThread; ++i) {
        terms.emplace_back("big", std::to_string(w) + "." + std::to_string(i));
      }
      for (std::size_t from = 0; from < terms.size(); from += 4096) {
        std::vector<TextStatsCache::TermRefresh> refresh;
        for (std::size_t i = from; i < std::min(terms.size(), from + 4096); ++i) {
          refresh.push_back({&terms[i], 1});
        }
        cache.refresh_terms(refresh);
        (void)cache.find_term("big", terms[from].second);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.term_count(), TextStatsCache::kMaxTermEntries);
  held = 0;
  for (int w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < kPerThread; ++i) {
      held += cache.find_term("big", std::to_string(w) + "." + std::to_string(i)) ? 1 : 0;
    }
  }
  for (int i = 0; i < kTerms; ++i) held += cache.find_term("ns", name(i)) ? 1 : 0;
  EXPECT_EQ(cache.term_count(), held);
}

TEST(TextStatsTest, ParseStatsKeys) {
  EXPECT_EQ(parse_term_stats_key(term_stats_key("ns", "tok")),
            (std::pair<std::string, std::string>("ns", "tok")));
  EXPECT_EQ(parse_term_stats_key(kTermHead), std::nullopt);
  EXPECT_EQ(parse_term_stats_key(std::string(kTermHead) + "nozero"), std::nullopt);
  EXPECT_EQ(parse_namespace_stats_key(namespace_stats_key("ns1")), "ns1");
  EXPECT_EQ(parse_namespace_stats_key(kNamespaceHead), "");
  EXPECT_EQ(parse_namespace_stats_key(doc_stats_key("ns", "k")), std::nullopt);

  log::CaptureSink sink;
  EXPECT_EQ(parse_term_stats_key(std::string(kTermHead) + "\xff" + std::string(1, '\0') + "t"),
            std::nullopt);
  EXPECT_EQ(parse_term_stats_key(std::string(kTermHead) + "ns" + std::string(1, '\0') + "\xfe"),
            std::nullopt);
  EXPECT_EQ(parse_namespace_stats_key(std::string(kNamespaceHead) + "\xc3"), std::nullopt);
  auto warnings = sink.messages("zuruver::sdk::serialization::impl_text_index", log::Level::warn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].starts_with("Invalid UTF-8 namespace in term stats key e="));
  EXPECT_TRUE(warnings[1].starts_with("Invalid UTF-8 token in term stats key e="));
  EXPECT_TRUE(warnings[2].starts_with("Invalid UTF-8 in namespace stats key e="));
}

TEST(TextStatsTest, CheckedStatsValue) {
  i128 max = static_cast<i128>(std::numeric_limits<u64>::max());
  EXPECT_EQ(error_text(checked_stats_value(max + 1, "df")),
            "Validation error on stats: text index df exceeds supported range");
  EXPECT_EQ(error_text(checked_stats_value(-1, "doc_count")),
            "Validation error on stats: text index doc_count would go negative");
  EXPECT_EQ(*checked_stats_value(0, "df"), 0u);
  EXPECT_EQ(*checked_stats_value(max, "total_doc_len"), std::numeric_limits<u64>::max());
}

}  // namespace
}  // namespace zuruver::memory

namespace zuruver::memory {
namespace {

// Damaged stored values: every decoder returns a value or an error, never aborts, and sizes
// nothing from a count it has not verified.
TEST(DamagedValuesTest, DecodersNeverAbort) {
  std::mt19937 rng(7);
  std::vector<std::string> seeds = {
      posting_value(kU128Max, 3, {1, 2, 3}),
      doc_stats_value(99, 5),
      term_stats_value(~u64{0}),
      namespace_stats_value(3, 4),
      encode_text_index_state(fresh_text_index_state(1, 2, 3, 4, 5)),
      encode_derived_index_state({1, 2, 3, 4, 5}),
      encode_sparse_index_state({1, 2, 3, 4}),
  };
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string v = seeds[rng() % seeds.size()];
    switch (rng() % 3) {
      case 0:
        v.resize(rng() % (v.size() + 1));
        break;
      case 1:
        if (!v.empty()) v[rng() % v.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      default:
        v = std::string(rng() % 24, '\0');
        for (auto& c : v) c = static_cast<char>(rng());
    }
    decoded += decode_posting(v, "ns", "k").has_value();
    decoded += decode_doc_stats(v, "ns", "k").has_value();
    decoded += decode_term_stats(v).has_value();
    decoded += decode_namespace_stats(v).has_value();
    decoded += decode_text_index_state(v).has_value();
    decoded += decode_derived_index_state(v).has_value();
    decoded += decode_sparse_index_state(v).has_value();
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace zuruver::memory
