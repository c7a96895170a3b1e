#include "ledra/memtable.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ledra/checksum.h"
#include "ledra/config.h"
#include "ledra/internal/helpers.h"
#include "ledra/test_util.h"

namespace ledra {
namespace {

using test_util::S;
InternalValue V(std::string_view k, SeqNo s, std::string_view v = "v",
                ValueType t = ValueType::Value) {
  return InternalValue{InternalKey{S(k), s, t}, S(v)};
}

std::vector<std::string> drain(ItemIterator<InternalValue>& it, bool backward = false) {
  std::vector<std::string> out;
  while (auto v = backward ? it.next_back() : it.next()) {
    out.push_back(v->key.user_key.to_string() + ":" + std::to_string(v->key.seqno));
  }
  return out;
}

TEST(Memtable, PointReadsAtSnapshots) {
  auto m = std::make_shared<Memtable>(0);
  EXPECT_FALSE(m->get(S("k"), 0));
  m->insert(V("k", 5, "x"));
  EXPECT_FALSE(m->get(S("k"), 0));
  EXPECT_FALSE(m->get(S("k"), 5));
  EXPECT_EQ(m->get(S("k"), 6)->value, "x");
  m->insert(V("k", 3, "old"));
  m->insert(V("k", 7, "new"));
  EXPECT_EQ(m->get(S("k"), 7)->key.seqno, 5u);
  EXPECT_EQ(m->get(S("k"), 8)->value, "new");
  EXPECT_EQ(m->get(S("k"), 4)->value, "old");
  // A prefix or an extension of the key is another key.
  EXPECT_FALSE(m->get(S("kk"), 100));
  EXPECT_FALSE(m->get(S("j"), 100));
  m->insert(V("k", 9, "", ValueType::Tombstone));
  auto t = m->get(S("k"), 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->key.value_type, ValueType::Tombstone);
}

// Point reads consult the key filter first: a key it wrongly rules out is a lost write. Up to
// well past the keys it is sized for, every key stays readable, and absent keys mostly never
// reach the list.
TEST(Memtable, KeyFilterNeverHidesAKey) {
  for (const int keys : {1, 3000, 400000}) {
    SCOPED_TRACE(keys);
    auto m = std::make_shared<Memtable>(0);
    auto key_of = [](int i) {
      char b[24];
      std::snprintf(b, sizeof b, "%016d", i);
      return std::string(b, 16);
    };
    for (int i = 0; i < keys; ++i) m->insert(V(key_of(2 * i), static_cast<SeqNo>(i + 1)));
    int lost = 0;
    for (int i = 0; i < keys; ++i) lost += !m->get(S(key_of(2 * i)), 1u << 30);
    EXPECT_EQ(lost, 0);
    // Odd numbers were never written.
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(m->get(S(key_of(2 * i + 1)), 1u << 30));
  }
  MemtableKeyFilter f;
  auto hash_of = [](int i) { return hash64(S("key" + std::to_string(i)).span()); };
  for (int i = 0; i < 300000; i += 2) f.add(hash_of(i));
  int maybe_present = 0;
  int maybe_absent = 0;
  for (int i = 0; i < 300000; ++i)
    (i % 2 == 0 ? maybe_present : maybe_absent) += f.may_contain(hash_of(i));
  EXPECT_EQ(maybe_present, 150000);
  EXPECT_LT(maybe_absent, 150000 / 100);  // under 1 % false hits at 150k keys
}

TEST(Memtable, SizesAndReplaceOnEqualKeyAndSeqno) {
  auto m = std::make_shared<Memtable>(3);
  EXPECT_TRUE(m->is_empty());
  EXPECT_FALSE(m->get_highest_seqno());  // none, not 0
  auto [s1, total1] = m->insert(V("key", 4, "first"));
  EXPECT_EQ(s1, 3u + 5u + 64u);
  EXPECT_EQ(total1, s1);
  auto [s2, total2] = m->insert(V("key", 4, "second!", ValueType::WeakTombstone));
  EXPECT_EQ(total2, s1 + s2);
  EXPECT_EQ(m->size(), s1 + s2);
  EXPECT_EQ(m->get_highest_seqno(), 4u);
  EXPECT_EQ(drain(*m->iter()), (std::vector<std::string>{"key:4"}));
  auto got = m->get(S("key"), 5);
  EXPECT_EQ(got->value, "second!");
  EXPECT_EQ(got->key.value_type, ValueType::WeakTombstone);
  EXPECT_EQ(m->id(), 3u);
  // The largest key is accepted.
  m->insert(V(std::string(kMaxKeyLength, 'z'), 1));
  EXPECT_TRUE(m->get(Slice(std::string(kMaxKeyLength, 'z')), 2));
}

// Keys and values live in the memtable's arena: what a read hands out must keep the arena
// alive after the memtable, its iterator and its writer's slices are gone (a sanitizer build
// reports a use after free otherwise). Short contents are copied, long ones shared.
TEST(Memtable, HandedOutEntriesOutliveTheMemtable) {
  const std::string long_key(40, 'k');
  const std::string long_value(5000, 'v');
  std::vector<InternalValue> kept;
  {
    auto m = std::make_shared<Memtable>(0);
    {
      // Borrowed bytes that die right after the insert: the memtable must have copied them.
      std::string key = long_key + "1";
      std::string value = long_value;
      m->insert(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()), 1,
                ValueType::Value);
      key.assign(key.size(), 'x');
      value.assign(value.size(), 'x');
    }
    m->insert(V(long_key + "2", 2, "short"));
    m->insert(V(long_key + "2", 3, long_value + "new"));
    m->insert(V("s", 4, long_value));
    kept.push_back(*m->get(S(long_key + "1"), 10));
    auto it = m->iter();
    while (auto v = it->next()) kept.push_back(*v);
  }
  ASSERT_EQ(kept.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {long_key + "1", long_value},
      {long_key + "1", long_value},
      {long_key + "2", long_value + "new"},
      {long_key + "2", "short"},
      {"s", long_value}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(kept[i].key.user_key, want[i].first) << i;
    EXPECT_EQ(kept[i].value, want[i].second) << i;
  }
  // The entries' copies and sub-slices share the arena too.
  const Slice tail = kept[0].value.sub(100, 200);
  kept.clear();
  EXPECT_EQ(tail, std::string(200, 'v'));
}

// The big blocks of a dropped memtable serve the next memtables with their old bytes still
// in them: each memtable reads back exactly what it was given, and an entry handed out of a
// dropped memtable keeps its bytes until it goes (its blocks are not handed on before).
// Enough bytes for the arena to move on to its big blocks, several times over.
constexpr int kKeys = 3000;

TEST(Memtable, MemtablesOnReusedBlocksReadTheirOwnEntries) {
  auto fill = [](Memtable& m, char c, std::size_t key_len, std::size_t value_len, SeqNo s) {
    for (int i = 0; i < kKeys; ++i) {
      std::string k = fmt::format("{:0{}}", i, key_len);
      std::string v(value_len + i % 7, c);
      m.insert(V(k, s, v));
    }
  };
  auto check = [](const Memtable& m, char c, std::size_t key_len, std::size_t value_len, SeqNo s) {
    int seen = 0;
    auto it = m.iter();
    while (auto v = it->next()) {
      ASSERT_EQ(v->key.user_key, fmt::format("{:0{}}", seen, key_len));
      ASSERT_EQ(v->key.seqno, s);
      ASSERT_EQ(v->value, std::string(value_len + seen % 7, c)) << seen;
      ++seen;
    }
    EXPECT_EQ(seen, kKeys);
    for (int i = 0; i < kKeys; i += 97) {
      auto got = m.get(S(fmt::format("{:0{}}", i, key_len)), s + 1);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->value, std::string(value_len + i % 7, c));
    }
  };
  std::optional<InternalValue> kept;
  {
    auto a = std::make_shared<Memtable>(0);
    fill(*a, 'a', 20, 4096, 1);
    kept = a->get(S(fmt::format("{:020}", 1500)), 2);
  }
  // Shorter keys and values, so that nodes land across the old ones' bytes.
  for (int round = 0; round < 3; ++round) {
    auto b = std::make_shared<Memtable>(1 + round);
    fill(*b, static_cast<char>('b' + round), 9 + round, 3000 - 500 * round, 5);
    check(*b, static_cast<char>('b' + round), 9 + round, 3000 - 500 * round, 5);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value, std::string(4096 + 1500 % 7, 'a'));
  }
}

// Blocks made ahead are kept as a dropped memtable's are, and the next memtables take them.
TEST(Memtable, BlocksMadeAheadServeTheNextMemtable) {
  const std::size_t before = arena_spare_blocks();
  EXPECT_EQ(stock_arena_blocks(before + 3), 3u);
  EXPECT_EQ(arena_spare_blocks(), before + 3);
  EXPECT_EQ(stock_arena_blocks(before + 3), 0u);  // there already
  const std::uint64_t taken = arena_large_blocks_taken();
  {
    auto m = std::make_shared<Memtable>(0);
    for (int i = 0; i < kKeys; ++i)
      m->insert(V(fmt::format("{:08}", i), 1, std::string(4096, 'x')));
    EXPECT_GE(arena_large_blocks_taken(), taken + 3);
    EXPECT_LT(arena_spare_blocks(), before + 3);
    int seen = 0;
    auto it = m->iter();
    while (auto v = it->next()) {
      ASSERT_EQ(v->key.user_key, fmt::format("{:08}", seen));
      ASSERT_EQ(v->value, std::string(4096, 'x'));
      ++seen;
    }
    EXPECT_EQ(seen, kKeys);
  }
  // Its blocks are kept again once it is gone.
  EXPECT_GE(arena_spare_blocks(), before + 3);
}

TEST(MemtableDeathTest, OverlongKeyIsABrokenInvariant) {
  auto m = std::make_shared<Memtable>(0);
  std::string key(kMaxKeyLength + 1, 'a');
  EXPECT_DEATH(m->get(Slice(key), 1), "keys can be 65535 bytes in length");
}

TEST(Memtable, RangesWithBoundsBothDirections) {
  auto m = std::make_shared<Memtable>(0);
  for (auto k : {"a", "b", "c", "d"}) {
    m->insert(V(k, 1));
    m->insert(V(k, 2));
  }
  struct Case {
    Bound lo, hi;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {Bound::unbounded(),
       Bound::unbounded(),
       {"a:2", "a:1", "b:2", "b:1", "c:2", "c:1", "d:2", "d:1"}},
      {Bound::excluded(S("a")), Bound::included(S("c")), {"b:2", "b:1", "c:2", "c:1"}},
      {Bound::included(S("b")), Bound::excluded(S("d")), {"b:2", "b:1", "c:2", "c:1"}},
      {Bound::included(S("bb")), Bound::unbounded(), {"c:2", "c:1", "d:2", "d:1"}},
      {Bound::excluded(S("d")), Bound::unbounded(), {}},
      {Bound::included(S("c")), Bound::excluded(S("c")), {}},
  };
  for (const auto& c : cases) {
    auto [lo, hi] = to_internal_bounds(c.lo, c.hi);
    EXPECT_EQ(drain(*m->range(lo, hi)), c.want);
    auto rev = c.want;
    std::reverse(rev.begin(), rev.end());
    EXPECT_EQ(drain(*m->range(lo, hi), true), rev);
  }
  // The snapshot filter hides entries at or above it, in both directions.
  auto [lo, hi] = to_internal_bounds(Bound::unbounded(), Bound::unbounded());
  EXPECT_EQ(drain(*m->range(lo, hi, 2)), (std::vector<std::string>{"a:1", "b:1", "c:1", "d:1"}));
  EXPECT_EQ(drain(*m->range(lo, hi, 2), true),
            (std::vector<std::string>{"d:1", "c:1", "b:1", "a:1"}));
  // Alternating ends meet in the middle and hand out every entry once.
  auto it = m->range(lo, hi);
  std::vector<std::string> seen;
  for (int i = 0;; ++i) {
    auto v = i % 2 ? it->next_back() : it->next();
    if (!v) break;
    seen.push_back(v->key.user_key.to_string() + std::to_string(v->key.seqno));
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_FALSE(it->next());
  EXPECT_FALSE(it->next_back());
}

// Writers insert concurrently while readers walk; afterwards the list holds exactly the
// model's entries in order, both directions, and every point read agrees.
TEST(Memtable, ConcurrentInsertsMatchModel) {
  auto m = std::make_shared<Memtable>(0);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto it = m->iter();
      std::optional<InternalKey> prev;
      while (auto v = it->next()) {
        if (prev) {
          ASSERT_LT(InternalKey::compare(*prev, v->key), 0);
        }
        prev = v->key;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kPerThread; ++i) {
        const SeqNo seq = static_cast<SeqNo>(t * kPerThread + i + 1);
        std::string key = "k" + std::to_string(rng() % 2000);
        m->insert(V(key, seq, std::to_string(seq)));
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  std::map<std::pair<std::string, SeqNo>, std::string, std::less<>> model;
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937 rng(t);
    for (int i = 0; i < kPerThread; ++i) {
      const SeqNo seq = static_cast<SeqNo>(t * kPerThread + i + 1);
      model[{"k" + std::to_string(rng() % 2000), ~seq}] = std::to_string(seq);
    }
  }
  auto it = m->iter();
  std::size_t n = 0;
  for (const auto& [k, v] : model) {
    auto got = it->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->key.user_key, k.first);
    EXPECT_EQ(got->key.seqno, ~k.second);
    EXPECT_EQ(got->value, v);
    ++n;
  }
  EXPECT_FALSE(it->next());
  EXPECT_EQ(n, static_cast<std::size_t>(kThreads * kPerThread));
  auto back = m->iter();
  for (auto r = model.rbegin(); r != model.rend(); ++r) {
    auto got = back->next_back();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->key.seqno, ~r->first.second);
  }
  EXPECT_EQ(m->get_highest_seqno(), static_cast<SeqNo>(kThreads * kPerThread));
}

// Inserts that continue where the thread's last insert left off start from that spot; runs
// that restart, go backwards, switch tables, replace entries or interleave with other
// threads must still land in order.
TEST(Memtable, InsertPatternsAroundTheLastInsertMatchModel) {
  struct Op {
    int key;
    SeqNo seqno;
  };
  auto key_of = [](int k) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key%06d", k);
    return std::string(buf);
  };
  std::vector<Op> ascending, descending, sawtooth, same_key_newer, replace_equal;
  for (int i = 0; i < 3000; ++i) ascending.push_back({i, 1});
  for (int i = 3000; i > 0; --i) descending.push_back({i, 1});
  for (int run = 0; run < 6; ++run) {
    for (int i = run * 250; i < run * 250 + 600; ++i) sawtooth.push_back({i, SeqNo(run + 1)});
  }
  for (int i = 0; i < 500; ++i) same_key_newer.push_back({i / 10, SeqNo(i + 1)});
  for (int i = 0; i < 500; ++i) replace_equal.push_back({i % 250, 7});
  // A filled table, then batches each applied in key order (as a large commit applies them):
  // every key lands some way past the last one, across entries of earlier batches; keys
  // repeat within a batch (one seqno: replaced) and across batches (newer seqno).
  std::vector<Op> sorted_batches;
  {
    std::mt19937 rng(5);
    std::vector<int> fill(1500);
    for (int i = 0; i < 1500; ++i) fill[i] = 4 * i;
    std::shuffle(fill.begin(), fill.end(), rng);
    for (int k : fill) sorted_batches.push_back({k, 1});
    for (int batch = 0; batch < 4; ++batch) {
      std::vector<int> keys(800);
      for (int& k : keys) k = static_cast<int>(rng() % 6000);
      std::sort(keys.begin(), keys.end());
      for (int k : keys) sorted_batches.push_back({k, SeqNo(batch + 2)});
    }
  }
  const std::vector<std::pair<const char*, std::vector<Op>>> cases = {
      {"ascending", ascending},           {"descending", descending},
      {"sawtooth", sawtooth},             {"same key newer", same_key_newer},
      {"replace equal", replace_equal},   {"sorted batches", sorted_batches},
  };
  for (const auto& [name, ops] : cases) {
    SCOPED_TRACE(name);
    // Two tables fed alternately, the first rebuilt halfway: the per-thread spot must never
    // carry over from one table to another.
    auto a = std::make_shared<Memtable>(0);
    auto b = std::make_shared<Memtable>(1);
    std::map<std::pair<std::string, SeqNo>, std::string> model_a, model_b;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (i == ops.size() / 2) {
        a = std::make_shared<Memtable>(2);
        model_a.clear();
      }
      const std::string k = key_of(ops[i].key);
      const std::string v = std::to_string(i);
      auto [m, model] = (i / 7) % 2 == 0 ? std::tie(a, model_a) : std::tie(b, model_b);
      m->insert(V(k, ops[i].seqno, v));
      model[{k, ~ops[i].seqno}] = v;
    }
    for (auto [m, model] : {std::pair{a, &model_a}, std::pair{b, &model_b}}) {
      auto it = m->iter();
      for (const auto& [k, v] : *model) {
        auto got = it->next();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->key.user_key, k.first);
        ASSERT_EQ(got->key.seqno, ~k.second);
        ASSERT_EQ(got->value, v);
      }
      EXPECT_FALSE(it->next());
    }
  }

  // Several threads each loading an ascending stride: every thread's next key lies past
  // nodes the others linked since its last insert.
  auto m = std::make_shared<Memtable>(3);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) m->insert(V(key_of(i * kThreads + t), 1));
    });
  }
  for (auto& w : writers) w.join();
  auto it = m->iter();
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    auto got = it->next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->key.user_key, key_of(i));
  }
  EXPECT_FALSE(it->next());
}

// A model check of positioning: keys of many lengths, each at many seqnos, values empty to
// large (nodes of their own block); every seek to just before, at and just after each
// entry's bound lands where an ordered map says, from the entry source, the range iterator
// at a snapshot and point reads alike.
TEST(Memtable, SeeksToEveryBoundaryMatchModel) {
  auto m = std::make_shared<Memtable>(0);
  using Key = std::pair<std::string, SeqNo>;  // seqno inverted: newest first
  std::map<Key, std::string> model;
  std::mt19937 rng(11);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    const std::size_t len = rng() % 3 == 0 ? rng() % 120 : 16;
    std::string k(len, 'a');
    for (char& c : k) c = static_cast<char>('a' + rng() % 3);
    keys.push_back(k);
  }
  SeqNo seq = 1;
  for (int i = 0; i < 3000; ++i) {
    const std::string& k = keys[rng() % keys.size()];
    const std::size_t vlen = rng() % 20 == 0 ? 70000 : rng() % 200;
    const std::string v(vlen, static_cast<char>('A' + rng() % 26));
    const SeqNo s = rng() % 8 == 0 && seq > 1 ? 1 + rng() % (seq - 1) : seq++;
    m->insert(V(k, s, v));
    model[{k, ~s}] = v;
  }
  auto describe = [](const std::string& k, SeqNo s) { return k + "@" + std::to_string(s); };
  // The model's first entry at or after (key, seqno), skipping `skip` more.
  auto model_from = [&](const std::string& k, SeqNo s, bool excluded) {
    auto it = model.lower_bound({k, ~s});
    if (excluded && it != model.end() && it->first == Key{k, ~s}) ++it;
    return it;
  };
  for (const auto& [mk, mv] : model) {
    const std::string& k = mk.first;
    const SeqNo at = ~mk.second;
    for (SeqNo s : {at + 1, at, at - 1}) {
      for (bool excluded : {false, true}) {
        SCOPED_TRACE(describe(k, s) + (excluded ? " excluded" : " included"));
        InternalBound lo{excluded ? Bound::Kind::Excluded : Bound::Kind::Included,
                         InternalKey{S(k), s, ValueType::Value}};
        auto want = model_from(k, s, excluded);
        auto src = m->entries(lo, {});
        for (int step = 0; step < 3; ++step, ++want) {
          auto r = src->step();
          ASSERT_TRUE(r);
          if (want == model.end()) {
            ASSERT_FALSE(*r);
            break;
          }
          ASSERT_TRUE(*r);
          const EntryView& e = src->entry();
          ASSERT_EQ(std::string(e.key.begin(), e.key.end()), want->first.first);
          ASSERT_EQ(e.seqno, ~want->first.second);
          ASSERT_EQ(std::string(e.value.begin(), e.value.end()), want->second);
        }
      }
      // A point read below seqno s: the newest version of k older than s.
      auto got = m->get(S(k), s);
      auto want = model.lower_bound({k, ~(s - 1)});
      if (s == 0 || want == model.end() || want->first.first != k) {
        EXPECT_FALSE(got) << describe(k, s);
      } else {
        ASSERT_TRUE(got) << describe(k, s);
        EXPECT_EQ(got->key.seqno, ~want->first.second);
        EXPECT_EQ(got->value, want->second);
      }
    }
  }
  // The range iterator at a snapshot, from both ends, sees exactly the model's older entries.
  const SeqNo snapshot = seq / 2;
  std::vector<std::string> want;
  for (const auto& [mk, mv] : model) {
    if (~mk.second < snapshot) want.push_back(describe(mk.first, ~mk.second));
  }
  for (bool backward : {false, true}) {
    auto it = m->range({}, {}, snapshot);
    std::vector<std::string> got;
    while (auto v = backward ? it->next_back() : it->next()) {
      got.push_back(describe(v->key.user_key.to_string(), v->key.seqno));
    }
    if (backward) std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

// Reads of a big list start from a sorted index of its tall nodes, built as the list grows
// and stale in between. A model check of every boundary with the index built at once and
// rebuilt along the way: keys alike far past the index's 16 bytes (equal prints), a long
// prefix shared by every key (probes before, inside and after it), short and empty keys.
TEST(SkipList, IndexedReadsMatchModel) {
  auto key_cases = std::vector<std::pair<const char*, std::function<std::string(std::mt19937&)>>>{
      {"mixed lengths",
       [](std::mt19937& rng) {
         std::string k(rng() % 3 == 0 ? rng() % 40 : 16, 'a');
         for (char& c : k) c = static_cast<char>('a' + rng() % 3);
         return k;
       }},
      {"alike past the print",
       [](std::mt19937& rng) {
         return fmt::format("{:04}/{}/{:03}", rng() % 20, std::string(30, 'x'), rng() % 50);
       }},
      {"one long shared prefix",
       [](std::mt19937& rng) {
         return "tenant-0042/items/" + fmt::format("{:016}", rng() % 100000);
       }},
  };
  for (const auto& [name, make_key] : key_cases) {
    SCOPED_TRACE(name);
    SkipList list(SkipList::IndexPolicy{.min_bytes = 0, .min_entries = 8});
    using Key = std::pair<std::string, SeqNo>;  // seqno inverted: newest first
    std::map<Key, std::string> model;
    std::mt19937 rng(5);
    std::vector<std::string> keys;
    for (int i = 0; i < 1500; ++i) keys.push_back(make_key(rng));
    SeqNo seq = 1;
    // With `grow`, now and then a value of its own block: the arena grows by half and more,
    // and the next read rebuilds the index. Without, the index stays as it was.
    auto insert = [&](int n, bool grow) {
      for (int i = 0; i < n; ++i) {
        const std::string& k = keys[rng() % keys.size()];
        const std::string v(grow && rng() % 50 == 0 ? 70000 : rng() % 40, 'v');
        list.insert(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()), seq,
                    ValueType::Value,
                    std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
        model[{k, ~seq}] = v;
        ++seq;
      }
    };
    auto check_all = [&] {
      std::vector<std::string> probes = {"", std::string(1, '\0'), "tenant", "\xff\xff"};
      for (const auto& [mk, mv] : model) {
        const std::string& k = mk.first;
        probes.push_back(k);
        probes.push_back(k + '\0');
        probes.push_back(k + '\xff');
        if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1));
        if (k.size() > 20) probes.push_back(k.substr(0, 20));
      }
      SkipList::Cursor c(&list);
      for (const std::string& p : probes) {
        for (SeqNo s : {kMaxSeqNo, seq / 2, SeqNo{0}}) {
          c.seek(InternalKey{S(p), s, ValueType::Value});
          auto want = model.lower_bound({p, ~s});
          if (want == model.end()) {
            ASSERT_FALSE(c.valid()) << p << "@" << s;
            continue;
          }
          ASSERT_TRUE(c.valid()) << p << "@" << s;
          ASSERT_EQ(std::string(c.node()->key().begin(), c.node()->key().end()), want->first.first)
              << p << "@" << s;
          ASSERT_EQ(c.node()->seqno, ~want->first.second) << p << "@" << s;
        }
      }
    };
    insert(3000, true);
    check_all();  // builds the index from the list as it is
    insert(3000, false);
    check_all();  // an index that lacks half the nodes
    insert(3000, true);
    check_all();  // rebuilt
  }
}

// Seeks racing inserts go on from an index that lacks the newest nodes: none may land past an
// entry that was in the list before the seek began.
TEST(SkipList, IndexedSeeksDuringInsertsMissNoEarlierEntry) {
  SkipList list(SkipList::IndexPolicy{.min_bytes = 0, .min_entries = 8});
  auto key_of = [](int i) { return fmt::format("k{:08}", i); };
  auto put = [&](int i) {
    const std::string k = key_of(i);
    list.insert(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()), 1,
                ValueType::Value, {});
  };
  constexpr int kKeys = 40000;
  std::vector<int> evens, odds;
  for (int i = 0; i < kKeys; i += 2) evens.push_back(i), odds.push_back(i + 1);
  std::mt19937 rng(9);
  std::shuffle(evens.begin(), evens.end(), rng);
  std::shuffle(odds.begin(), odds.end(), rng);
  for (int i : evens) put(i);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i : odds) put(i);
    done = true;
  });
  SkipList::Cursor c(&list);
  std::mt19937 probe_rng(3);
  while (!done.load()) {
    const int target = static_cast<int>(probe_rng() % (kKeys - 1));
    c.seek(InternalKey{S(key_of(target)), kMaxSeqNo, ValueType::Value});
    // The even key at or after the target was there all along: the seek lands on it or on an
    // odd key inserted since, never past it.
    const int even = target + target % 2;
    ASSERT_TRUE(c.valid()) << target;
    const std::string got(c.node()->key().begin(), c.node()->key().end());
    ASSERT_GE(got, key_of(target));
    ASSERT_LE(got, key_of(even));
  }
  writer.join();
}

TEST(Config, PerLevelPolicies) {
  EXPECT_EQ(BlockSizePolicy::all(4096).get(6), 4096u);
  const Config c = Config::defaults();
  EXPECT_TRUE(c.path.is_absolute());
  EXPECT_EQ(c.path.filename(), ".lsm.data");
  for (std::size_t level = 0; level < 7; ++level) {
    EXPECT_EQ(c.index_block_pinning_policy.get(level), level < 2) << level;
    EXPECT_EQ(c.filter_block_pinning_policy.get(level), level == 0) << level;
    EXPECT_EQ(c.index_block_partitioning_policy.get(level), level >= 3) << level;
    EXPECT_EQ(c.filter_block_partitioning_policy.get(level), level >= 3) << level;
    EXPECT_EQ(c.data_block_compression_policy.get(level),
              level == 0 ? CompressionType::None : CompressionType::Lz4);
  }
  EXPECT_EQ(c.tree_type(), TreeType::Standard);

  Config hits = c;
  hits.expect_point_read_hits = true;
  EXPECT_EQ(hits.filter_for_level(6).tag, FilterPolicyEntry::Tag::None);
  EXPECT_EQ(hits.filter_for_level(6).construction_policy().value, 0.0f);
  EXPECT_EQ(hits.filter_for_level(5).tag, FilterPolicyEntry::Tag::BitsPerKey);
  EXPECT_EQ(c.filter_for_level(6).construction_policy().value, 10.0f);

  // Copies share the counters.
  Config copy = c;
  copy.seqno_counter.next();
  EXPECT_EQ(c.seqno_counter.get(), 1u);
}

TEST(ConfigDeathTest, EmptyPolicyAndEmptyPath) {
  EXPECT_DEATH(BlockSizePolicy().get(0), "policy should not be empty");
  EXPECT_DEATH(Config::with_path("", SequenceNumberCounter(), SequenceNumberCounter()),
               "should be absolute path");
}

}  // namespace
}  // namespace ledra
