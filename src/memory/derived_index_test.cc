/*
 * Checks the derived-index operations on their own, then drives whole replacements through a
 * TestStore. The early tests compare index texts, keys and values with literal expectations. The
 * replacement tests pass old and new records to replace_derived_indexes, then inspect the batch
 * handed over, the stored rows, the statistics caches and the state records, which have to agree
 * with each other. Batches are compared as short printed strings, so both content and order count.
 * The last test runs several writers at once and recounts each statistic from the surviving
 * records.
 */
#include "memory/derived_index.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "memory/index_state.h"
#include "memory/test_util.h"

namespace zuruver::memory {
namespace {

using testing::hex;
using testing::TestStore;

// "P4 ns|k" for a put in partition 4 with key ns\0k; 0xFF shows as '~'.
std::string show(const BackendWriteOp& op) {
  // Zero bytes inside a sparse dimension become '|' as well as the separators do: dimension 3 is
  // stored as 03 00 00 00 and prints as \x03 followed by three bars, then one more bar for the
  // separator.
  std::string key;
  for (char c : op.key) key.push_back(c == '\0' ? '|' : c == '\xFF' ? '~' : c);
  return fmt::format("{}{} {}", op.kind == BackendWriteOp::Kind::Put ? 'P' : 'D',
                     static_cast<int>(op.partition), key);
}

// Keeps list order, so an expectation also pins down the sort order and, for equal keys, whether
// the delete precedes the put.
std::vector<std::string> show(const std::vector<BackendWriteOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(show(op));
  return out;
}

// Builds a record as a caller would hand it over. Only the node id is derived; the rest is taken
// as given.
MemoryRecord make(std::string key, std::string payload, Metadata meta = {},
                  std::optional<SparseVector> sparse = std::nullopt, std::string ns = "ns") {
  MemoryRecord r;
  r.ns = std::move(ns);
  r.key = std::move(key);
  r.payload = std::move(payload);
  r.metadata = std::move(meta);
  r.sparse_vector = std::move(sparse);
  // Reads the record's own fields, because the parameters ns and key were moved from above.
  r.node_id = memory_node_id(r.ns, r.key);
  return r;
}

// A replacement moves the derived state only if a record with version 1 is already stored, so
// tests that check the state counts call this first. The ASSERT macros leave only this helper on
// failure, not the calling test.
void write_fresh_states(TestStore& store) {
  ASSERT_TRUE(write_derived_index_state(store, {}));
  ASSERT_TRUE(write_text_index_state(store, fresh_text_index_state(0, 0, 0, 0, 0)));
  ASSERT_TRUE(write_sparse_index_state(store, {}));
}

// Returns the error's text on refusal, so encodable values and refused lists fit in one table of
// cases.
std::string text_of(const Value& v) {
  auto t = payload_index_text(v);
  return t ? *t : t.error().to_string();
}

// The cases mark the edges of the encoding. Floats are written as their bit pattern, so 0.0 and
// -0.0 get different texts. Fractions are cut, not rounded: 123456789 ns gives .123456 and 999 ns
// gives .000000. Years outside 0 to 9999 carry a sign, and the year -1 date also exercises the
// rounding down to whole days before 1970. Strings with an inner zero byte need an explicit
// length, or the literal would end there.
TEST(PayloadIndexTest, IndexTexts) {
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {Value::make_string(std::string("a\0b", 3)), std::string("s:a\0b", 5)},
      {Value::make_int(-42), "i:-42"},
      {Value::make_int(0), "i:0"},
      {Value::make_float(1.0), "f:3ff0000000000000"},
      {Value::make_float(0.0), "f:0000000000000000"},
      {Value::make_float(-0.0), "f:8000000000000000"},
      {Value::make_bool(true), "b:1"},
      {Value::make_bool(false), "b:0"},
      {Value::null(), "n:"},
      {Value::make_datetime(*DateTime::from_unix(1769846709, 123456789)),
       "d:2026-01-31T08:05:09.123456Z"},
      {Value::make_datetime(*DateTime::from_unix(0, 0)), "d:1970-01-01T00:00:00.000000Z"},
      {Value::make_datetime(*DateTime::from_civil(12000, 1, 2, 3, 4, 5, 0)),
       "d:+12000-01-02T03:04:05.000000Z"},
      {Value::make_datetime(*DateTime::from_civil(-1, 12, 31, 23, 59, 59, 999)),
       "d:-0001-12-31T23:59:59.000000Z"},
      {Value::make_list_int({1}),
       "Validation error on value: Cannot encode list value as scalar index key"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.want) << c.value.debug_string();
  // Nine bytes: "ns", 00, "f", 00, "i:1", 00. The closing zero keeps the prefix for 1 from also
  // matching entries for 10.
  EXPECT_EQ(*payload_index_prefix("ns", "f", Value::make_int(1)), std::string("ns\0f\0i:1\0", 9));
  EXPECT_FALSE(payload_index_prefix("ns", "f", Value::make_list_string({"a"})));
}

// Null still gets one entry, while an empty list gets none, so field "e" is absent from the
// operations. The repeated "a" yields two puts with the same key, and fields appear in ascending
// name order, not in the order written here.
TEST(PayloadIndexTest, IndexValuesAndOps) {
  EXPECT_EQ(to_index_values(Value::make_list_string({"a", "a", "b"})).size(), 3u);
  EXPECT_TRUE(to_index_values(Value::make_list_bool({})).empty());
  EXPECT_EQ(to_index_values(Value::null()), std::vector<Value>{Value::null()});
  MemoryRecord r = make("k", "",
                        {{"tags", Value::make_list_string({"a", "a", "b"})},
                         {"e", Value::make_list_int({})},
                         {"n", Value::null()}});
  // Replaces the derived id with 1, so the expected value below can be written out: 01 first, then
  // fifteen zero bytes.
  r.node_id = 1;
  auto ops = derived_put_ops(r);
  EXPECT_EQ(show(ops), (std::vector<std::string>{"P4 ns|k", "P5 ns|n|n:|k", "P5 ns|tags|s:a|k",
                                                 "P5 ns|tags|s:a|k", "P5 ns|tags|s:b|k"}));
  EXPECT_EQ(hex(ops[0].value), "01000000000000000000000000000000");
  // Deletes are made from the same list as the puts. If the two ever differed in a key, a rewrite
  // or delete would leave stale entries behind.
  auto dels = derived_delete_ops(r);
  ASSERT_EQ(dels.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(dels[i].kind, BackendWriteOp::Kind::Delete);
    EXPECT_EQ(dels[i].key, ops[i].key);
  }
}

// The dimension is stored low byte first, so 0x01020304 becomes 04 03 02 01. The value is the id 5
// as a one-byte varint followed by 1.0f (0x3f800000) as 00 00 80 3f. Dimensions given as 9 then 2
// come out ascending.
TEST(SparseIndexTest, KeysAndValues) {
  EXPECT_EQ(sparse_posting_key("ns", 0x01020304, "k"),
            std::string("v1\0ns\0\x04\x03\x02\x01\0k", 12));
  EXPECT_EQ(hex(sparse_posting_value(5, 1.0f)), "050000803f");
  MemoryRecord r = make("k", "", {}, SparseVector{{9, 1.0f}, {2, 0.5f}});
  EXPECT_EQ(show(sparse_put_ops(r)),
            (std::vector<std::string>{std::string("P7 v1|ns|\x02|||") + "|k",
                                      std::string("P7 v1|ns|\x09|||") + "|k"}));
  EXPECT_TRUE(sparse_put_ops(make("k", "")).empty());
}

// Payload "b a b" has three tokens but two distinct ones, and the tag list has three elements but
// two distinct values. That separates counts of operations, of distinct keys and of total length,
// which would otherwise look alike.
TEST(ReplaceTest, FirstWriteIntoEmptyDatabase) {
  TestStore store;
  write_fresh_states(store);
  MemoryRecord r = make("k", "b a b", {{"tags", Value::make_list_string({"x", "x", "y"})}},
                        SparseVector{{3, 1.0f}});
  // The counter is shared by the whole process, so only its growth can be checked.
  u64 before = metrics::core::TEXT_POSTINGS_WRITTEN_TOTAL.load();
  ASSERT_TRUE(replace_derived_indexes(store, nullptr, &r));
  // In the backend's order: the entries by partition and key, the term statistics, then the
  // rest by partition and key.
  EXPECT_EQ(show(store.last_batch),
            (std::vector<std::string>{"P4 ns|k", "P5 ns|tags|s:x|k", "P5 ns|tags|s:x|k",
                                      "P5 ns|tags|s:y|k", "P6 ns|a|k", "P6 ns|b|k",
                                      "P6 ~tarnu_text_v3|doc|ns|k",
                                      std::string("P7 v1|ns|\x03|||") + "|k",
                                      "P6 ~tarnu_text_v3|term|ns|a",
                                      "P6 ~tarnu_text_v3|term|ns|b", "P6 ~tarnu_text_v3|ns|ns",
                                      // The state records ride in the batch they count.
                                      "P8 derived_index_state", "P8 ns_count|ns",
                                      "P8 ns_lists|ns|tags", "P8 sparse_index_state",
                                      "P8 text_index_state"}));
  // Two postings, one per distinct token; the second "b" raises that token's frequency, not the
  // number of postings.
  EXPECT_EQ(metrics::core::TEXT_POSTINGS_WRITTEN_TOTAL.load(), before + 2);
  // One document of length 3, since repeated tokens count towards the length. Term "b" still has
  // df 1 below, as df moves by one per record.
  EXPECT_EQ(**load_text_namespace_stats(store, "ns"), (TextNamespaceStats{1, 3}));
  EXPECT_EQ((*load_text_term_stats(store, "ns", "b"))->df, 1u);
  DerivedIndexState d = **load_derived_index_state(store);
  // Three payload puts went into the batch, but the two for "x" share a key, so two entries are
  // counted.
  EXPECT_EQ((std::array<u64, 3>{d.record_count, d.namespace_entries, d.payload_entries}),
            (std::array<u64, 3>{1, 1, 2}));
  TextIndexState t = **load_text_index_state(store);
  EXPECT_EQ((std::array<u64, 5>{t.record_count, t.posting_entries, t.doc_stats_entries,
                                t.term_stats_entries, t.namespace_stats_entries}),
            (std::array<u64, 5>{1, 2, 1, 2, 1}));
  EXPECT_EQ(**load_sparse_index_state(store), (SparseIndexState{1, 0, 1, 1}));
  // Both statistics caches hold what the batch wrote.
  EXPECT_EQ(store.text_stats_cache().term_count(), 2u);
  EXPECT_EQ(store.text_stats_cache().find_namespace("ns"), (TextNamespaceStats{1, 3}));
}

// A term's delta is summed over the old and new record. For an unchanged token it is -1 + 1 = 0,
// and such terms are dropped before any statistic is read or written.
TEST(ReplaceTest, RewritesKeepStatisticsMoving) {
  TestStore store;
  write_fresh_states(store);
  MemoryRecord r = make("k", "one two");
  ASSERT_TRUE(replace_derived_indexes(store, nullptr, &r));

  // Identical payload: postings and doc stats deleted and put again (each key's delete before
  // its put), no statistics operation.
  ASSERT_TRUE(replace_derived_indexes(store, &r, &r));
  EXPECT_EQ(show(store.last_batch),
            (std::vector<std::string>{"D4 ns|k", "P4 ns|k", "D6 ns|one|k", "P6 ns|one|k",
                                      "D6 ns|two|k", "P6 ns|two|k", "D6 ~tarnu_text_v3|doc|ns|k",
                                      "P6 ~tarnu_text_v3|doc|ns|k", "P8 derived_index_state",
                                      "P8 sparse_index_state", "P8 text_index_state"}));
  // Kept to show that the next rewrite overwrites rows without adding or losing any.
  auto after_identical = store.all(BackendPartition::TextIndex);

  // Same tokens, another length: only the namespace total moves.
  MemoryRecord longer = make("k", "one two two");
  // The length goes from 2 to 3 while the token set stays {one, two}, so the namespace total
  // becomes 2 - 2 + 3 = 3 and the document count stays 1.
  ASSERT_TRUE(replace_derived_indexes(store, &r, &longer));
  const auto shown = show(store.last_batch);
  // Three state records sort last in partition 8, which puts the namespace statistics fourth from
  // the end.
  EXPECT_EQ(shown[shown.size() - 4], "P6 ~tarnu_text_v3|ns|ns");
  EXPECT_EQ(**load_text_namespace_stats(store, "ns"), (TextNamespaceStats{1, 3}));
  EXPECT_EQ(after_identical.size(), store.all(BackendPartition::TextIndex).size());
  TextIndexState t = **load_text_index_state(store);
  EXPECT_EQ(t.posting_entries, 2u);
  EXPECT_EQ(t.record_count, 1u);
}

// "shared" goes from df 2 to 1 when a is deleted and its row stays; "only" goes from 1 to 0 and
// its row is deleted, as is its cache entry. Deleting b then takes the remaining term and the
// namespace to zero.
TEST(ReplaceTest, DeletingLastRecordDropsStatistics) {
  TestStore store;
  write_fresh_states(store);
  MemoryRecord a = make("a", "shared only", {{"f", Value::make_int(1)}}, SparseVector{{1, 1.0f}});
  MemoryRecord b = make("b", "shared");
  ASSERT_TRUE(replace_derived_indexes(store, nullptr, &a));
  ASSERT_TRUE(replace_derived_indexes(store, nullptr, &b));
  ASSERT_TRUE(replace_derived_indexes(store, &a, nullptr));
  EXPECT_EQ((*load_text_term_stats(store, "ns", "shared"))->df, 1u);
  EXPECT_EQ(store.text_stats_cache().find_term("ns", "only"), std::nullopt);
  ASSERT_TRUE(replace_derived_indexes(store, &b, nullptr));
  // The three state records are put again with zero counts, while the statistics rows and the
  // namespace count are deleted once they reach zero.
  EXPECT_EQ(
      show(store.last_batch),
      (std::vector<std::string>{"D4 ns|b", "D6 ns|shared|b", "D6 ~tarnu_text_v3|doc|ns|b",
                                "D6 ~tarnu_text_v3|term|ns|shared", "D6 ~tarnu_text_v3|ns|ns",
                                "P8 derived_index_state", "D8 ns_count|ns",
                                "P8 sparse_index_state", "P8 text_index_state"}));
  // InternalMetadata is left out, because the state records remain there.
  for (auto p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                 BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    EXPECT_TRUE(store.all(p).empty()) << static_cast<int>(p);
  }
  EXPECT_EQ(store.text_stats_cache().term_count(), 0u);
  EXPECT_EQ(store.text_stats_cache().namespace_count(), 0u);
  EXPECT_EQ(**load_derived_index_state(store), (DerivedIndexState{}));
  TextIndexState t = **load_text_index_state(store);
  EXPECT_EQ((std::array<u64, 5>{t.record_count, t.posting_entries, t.doc_stats_entries,
                                t.term_stats_entries, t.namespace_stats_entries}),
            (std::array<u64, 5>{0, 0, 0, 0, 0}));
  EXPECT_EQ(**load_sparse_index_state(store), (SparseIndexState{}));
}

// The first delete takes the damaged df from 1 to 0 and removes the row. The second finds no row,
// reads that as 0 and gets 0 - 1 = -1, which is refused. The check runs before the batch is handed
// over, so nothing of the second delete may reach the store.
TEST(ReplaceTest, NegativeDocumentFrequencyIsRefused) {
  TestStore store;
  MemoryRecord a = make("a", "tok");
  MemoryRecord b = make("b", "tok");
  ASSERT_TRUE(replace_derived_indexes(store, nullptr, &a));
  ASSERT_TRUE(replace_derived_indexes(store, nullptr, &b));
  // Damage: df 1 although two records hold the token.
  ASSERT_TRUE(store.backend().put(BackendPartition::TextIndex, term_stats_key("ns", "tok"),
                                  term_stats_value(1)));
  // The direct put above went past the cache refresh, so a cached df of 2 could still answer the
  // next lookup and hide the damage.
  store.text_stats_cache().clear();
  ASSERT_TRUE(replace_derived_indexes(store, &a, nullptr));
  auto before = store.all(BackendPartition::TextIndex);
  // Counting batches as well as comparing rows shows that no write was even attempted.
  int batches = store.batches.load();
  auto st = replace_derived_indexes(store, &b, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "Validation error on stats: text index df would go negative");
  EXPECT_EQ(store.batches.load(), batches);
  EXPECT_EQ(store.all(BackendPartition::TextIndex), before);
}

// Caches are refreshed only after the batch has been written, so a failed write has to leave "x"
// at df 1 and "y" unknown. The state records travel in the same batch and stay as they were.
TEST(ReplaceTest, RefusedBatchLeavesCachesAndStates) {
  TestStore store;
  write_fresh_states(store);
  MemoryRecord a = make("a", "x");
  ASSERT_TRUE(replace_derived_indexes(store, nullptr, &a));
  auto states = store.all(BackendPartition::InternalMetadata);
  store.fail_writes = true;
  MemoryRecord a2 = make("a", "y");
  EXPECT_FALSE(replace_derived_indexes(store, &a, &a2));
  EXPECT_EQ(store.text_stats_cache().find_term("ns", "y"), std::nullopt);
  EXPECT_EQ((store.text_stats_cache().find_term("ns", "x"))->df, 1u);
  EXPECT_EQ(store.all(BackendPartition::InternalMetadata), states);
  // Succeeds although writes still fail, since two null records return before the store is
  // touched.
  EXPECT_TRUE(replace_derived_indexes(store, nullptr, nullptr));  // nothing to do
}

TEST(ReplaceTest, ConcurrentWritersKeepStatisticsExact) {
  // Each thread owns its keys (a caller serialises writes of one key), but every record shares
  // tokens and the namespace with the others, and all move the same state records.
  TestStore store;
  write_fresh_states(store);
  constexpr int kThreads = 6;
  constexpr int kKeysPerThread = 4;
  constexpr int kRounds = 150;
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps"};
  // Sized in full before the threads start and never resized. Each thread touches only its own
  // row, so no lock is needed here.
  std::vector<std::vector<std::optional<MemoryRecord>>> current(
      kThreads, std::vector<std::optional<MemoryRecord>>(kKeysPerThread));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread number repeats each thread's choices on every run; only the
      // interleaving differs.
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        int k = static_cast<int>(rng() % kKeysPerThread);
        auto& slot = current[t][k];
        std::optional<MemoryRecord> next;
        // About one round in four leaves next empty: a delete if the slot holds a record,
        // otherwise a call with nothing to do.
        if (rng() % 4 != 0) {
          std::string payload;
          for (int w = 0, n = 1 + static_cast<int>(rng() % 4); w < n; ++w) {
            payload += words[rng() % words.size()] + " ";
          }
          next = make(fmt::format("t{}k{}", t, k), payload,
                      {{"w", Value::make_string(words[rng() % words.size()])}},
                      SparseVector{{static_cast<u32>(rng() % 3), 1.0f}});
        }
        // Both pointers refer to slot and next, so slot may be overwritten only after the call
        // returns.
        const MemoryRecord* old_p = slot ? &*slot : nullptr;
        const MemoryRecord* new_p = next ? &*next : nullptr;
        if (!replace_derived_indexes(store, old_p, new_p)) failures.fetch_add(1);
        slot = std::move(next);
      }
    });
  }
  for (auto& th : threads) th.join();
  // A slot advances even when its call failed, so the recount below means something only if there
  // were no failures.
  ASSERT_EQ(failures.load(), 0);

  // Recount from the final records.
  std::map<std::string, u64> df;
  u64 docs = 0, total = 0, records = 0, postings = 0, payload = 0, sparse = 0;
  for (const auto& per_thread : current) {
    for (const auto& r : per_thread) {
      if (!r) continue;
      ++records;
      auto terms = record_terms(r->payload);
      // Counts each record once per distinct token, however often the token occurs in it, matching
      // how the deltas are formed.
      for (const auto& [tok, tf] : terms.term_frequencies) ++df[tok];
      ++docs;
      total += terms.doc_len;
      postings += terms.term_frequencies.size();
      // Each record made above has a single scalar field, hence one payload key.
      payload += 1;
      sparse += r->sparse_vector->size();
    }
  }
  // Makes the lookups below read the stored rows instead of values the caches were given.
  store.text_stats_cache().clear();
  for (const auto& w : words) {
    auto stored = *load_text_term_stats(store, "ns", w);
    // A missing row stands for 0. The contains test keeps df[w] from inserting unused words, which
    // would inflate df.size() in the check further down.
    EXPECT_EQ(stored ? stored->df : 0, df.contains(w) ? df[w] : 0) << w;
  }
  auto ns_stats = *load_text_namespace_stats(store, "ns");
  ASSERT_TRUE(ns_stats);
  EXPECT_EQ(*ns_stats, (TextNamespaceStats{docs, total}));
  DerivedIndexState d = **load_derived_index_state(store);
  EXPECT_EQ((std::array<u64, 3>{d.record_count, d.namespace_entries, d.payload_entries}),
            (std::array<u64, 3>{records, records, payload}));
  TextIndexState t = **load_text_index_state(store);
  EXPECT_EQ((std::array<u64, 5>{t.record_count, t.posting_entries, t.doc_stats_entries,
                                t.term_stats_entries, t.namespace_stats_entries}),
            (std::array<u64, 5>{records, postings, docs, df.size(), 1}));
  SparseIndexState s = **load_sparse_index_state(store);
  EXPECT_EQ(s.record_count, records);
  EXPECT_EQ(s.posting_entries, sparse);
  // Dimensions change between rounds, and each dimension has its own key, so a row left over from
  // an earlier version would show up here as a surplus.
  EXPECT_EQ(store.all(BackendPartition::SparseIndex).size(), sparse);
  EXPECT_EQ(store.all(BackendPartition::NamespaceIndex).size(), records);
}

}  // namespace
}  // namespace zuruver::memory
