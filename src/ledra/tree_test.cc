#include "ledra/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "ledra/cache.h"
#include "ledra/compaction/strategy.h"
#include "ledra/table/writer.h"
#include "ledra/table_source.h"
#include "ledra/test_util.h"
#include "ledra/version/version_file.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using pakri::testing::TempDir;

using test_util::S;

// An in-memory table: sorted entries; counts the range readers it hands out.
class MemTableReader final : public TableReader {
 public:
  explicit MemTableReader(std::vector<InternalValue> items) : items_(std::move(items)) {
    std::sort(items_.begin(), items_.end(),
              [](const auto& a, const auto& b) { return InternalKey::compare(a.key, b.key) < 0; });
  }
  Result<std::optional<InternalValue>> get(const Slice& key, SeqNo seqno,
                                           std::uint64_t) const override {
    for (const auto& e : items_) {
      if (e.key.user_key == key && e.key.seqno < seqno) return e;
    }
    return std::nullopt;
  }
  BoxedIter range(const Bound& lo, const Bound& hi) const override {
    ++ranges_opened;
    std::vector<InternalValue> in;
    for (const auto& e : items_) {
      if (KeyRange{e.key.user_key, e.key.user_key}.overlaps_with_bounds(lo, hi)) in.push_back(e);
    }
    return std::make_unique<Vec>(std::move(in));
  }
  KeyRange key_range() const { return {items_.front().key.user_key, items_.back().key.user_key}; }
  mutable int ranges_opened = 0;

 private:
  class Vec final : public ItemIterator<ResultItem> {
   public:
    explicit Vec(std::vector<InternalValue> v) : v_(std::move(v)), hi_(v_.size()) {}
    std::optional<ResultItem> next() override {
      if (lo_ >= hi_) return std::nullopt;
      return v_[lo_++];
    }
    std::optional<ResultItem> next_back() override {
      if (lo_ >= hi_) return std::nullopt;
      return v_[--hi_];
    }

   private:
    std::vector<InternalValue> v_;
    std::size_t lo_ = 0, hi_;
  };
  std::vector<InternalValue> items_;
};

InternalValue entry(std::string_view k, SeqNo s, std::string_view v = "v",
                    ValueType t = ValueType::Value) {
  return InternalValue{InternalKey{S(k), s, t}, S(v)};
}

std::pair<TablePtr, std::shared_ptr<MemTableReader>> fake_table(TableId id,
                                                                std::vector<InternalValue> items) {
  auto reader = std::make_shared<MemTableReader>(std::move(items));
  auto t = std::make_shared<VersionTable>();
  t->id = id;
  t->key_range = reader->key_range();
  t->reader = reader;
  return {t, reader};
}

// Publishes `runs` (newest first) as level 0, dropping the sealed memtables.
void publish_l0(Tree& tree, std::vector<std::vector<TablePtr>> runs, bool drop_sealed = true) {
  auto r = tree.publish([&](const SuperVersion& latest) -> Result<SuperVersion> {
    Version v = latest.version;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) v = v.with_new_l0_run(*it);
    return SuperVersion{
        latest.active_memtable,
        drop_sealed ? std::make_shared<const std::vector<MemtablePtr>>() : latest.sealed_memtables,
        v, 0};
  });
  ASSERT_TRUE(r) << r.error().debug();
}

struct TreeFixture : ::testing::Test {
  TempDir dir;
  Tree tree = make();
  Tree make() {
    Config c = Config::with_path(dir / "tree", SequenceNumberCounter(), SequenceNumberCounter());
    auto t = Tree::create_new(std::move(c));
    EXPECT_TRUE(t);
    return std::move(*t);
  }
  std::vector<std::string> keys(KvIter it, bool backward = false) {
    std::vector<std::string> out;
    while (auto r = backward ? it->next_back() : it->next()) {
      EXPECT_TRUE(*r);
      if (!*r) break;
      out.push_back((*r)->first.to_string() + "=" + (*r)->second.to_string());
    }
    return out;
  }
  std::string get(std::string_view k, SeqNo s) {
    auto r = tree.get(S(k), s);
    EXPECT_TRUE(r);
    return r && *r ? (*r)->to_string() : "<none>";
  }
};

TEST_F(TreeFixture, PointReadsAcrossMemtablesAndTables) {
  auto [t_old, r_old] =
      fake_table(1, {entry("a", 1, "a-table"), entry("b", 1, "b-old"), entry("w", 1, "w")});
  auto [t_new, r_new] = fake_table(2, {entry("b", 2, "b-new")});
  publish_l0(tree, {{t_new}, {t_old}});
  ASSERT_EQ(tree.l0_run_count(), 2u);
  // A key in two runs of level 0 is read from the first.
  EXPECT_EQ(get("b", 100), "b-new");
  EXPECT_EQ(get("b", 2), "b-old");

  tree.insert(S("a"), S("sealed"), 10);
  tree.insert(S("w"), S("w2"), 10);
  ASSERT_TRUE(tree.rotate_memtable());
  tree.remove(S("a"), 11);
  tree.remove_weak(S("w"), 12);
  tree.insert(S("k"), S("x"), 20);
  // A snapshot at s sees s - 1, not s.
  EXPECT_EQ(get("k", 20), "<none>");
  EXPECT_EQ(get("k", 21), "x");
  // Tombstones in the active memtable hide older values in sealed memtables and tables.
  EXPECT_EQ(get("a", 100), "<none>");
  EXPECT_EQ(get("a", 11), "sealed");
  EXPECT_EQ(get("a", 10), "a-table");
  EXPECT_EQ(get("w", 100), "<none>");
  EXPECT_EQ(get("zz", 100), "<none>");

  EXPECT_EQ(tree.get_highest_memtable_seqno(), 20u);
  EXPECT_EQ(tree.get_highest_persisted_seqno(), 0u);
  EXPECT_EQ(tree.get_highest_seqno(), 20u);
}

TEST_F(TreeFixture, RotationAndClearing) {
  EXPECT_EQ(tree.rotate_memtable(), nullptr);
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_FALSE(tree.get_highest_seqno());
  tree.insert(S("k"), S("v"), 1);
  const SeqNo seqno_before = tree.get_version_for_snapshot(1000).seqno;
  auto sealed = tree.rotate_memtable();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->id(), 0u);
  EXPECT_EQ(tree.active_memtable()->id(), 1u);
  EXPECT_EQ(tree.sealed_memtable_count(), 1u);
  EXPECT_EQ(tree.get_version_for_snapshot(1000).seqno, seqno_before);

  // Clearing: the newest snapshot sees nothing, a super version copied before keeps its view.
  SequenceNumberCounter(tree.config().seqno_counter).fetch_max(5);
  const SuperVersion before = tree.get_version_for_snapshot(5);
  ASSERT_TRUE(tree.clear());
  const SeqNo visible = tree.config().visible_seqno.get();
  EXPECT_EQ(visible, 6u);
  EXPECT_EQ(get("k", visible), "<none>");
  EXPECT_EQ(tree.current_version().id(), 1u);
  EXPECT_EQ(*read_current_version_id(dir / "tree"), 1u);
  auto old = Tree::get_internal_entry_from_version(before, S("k"), 5);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->value, "v");
  EXPECT_EQ(get("k", 5), "v");  // a snapshot before the clear still reads the old state

  // A clear that cannot write its version file publishes nothing.
  tree.insert(S("n"), S("1"), 7);
  std::filesystem::remove_all(dir / "tree");
  EXPECT_FALSE(tree.clear());
  EXPECT_EQ(tree.current_version().id(), 1u);
  EXPECT_EQ(get("n", 100), "1");

  {
    auto held = tree.get_version_history_lock();
    EXPECT_EQ(tree.latest_super_version(held).active_memtable->id(), 2u);
  }
  EXPECT_GT(tree.clear_active_memtable(), 0u);
  EXPECT_EQ(get("n", 100), "<none>");
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_EQ(tree.clear_active_memtable(), 0u);  // nothing left to drop

  // A sealed memtable goes too, even when the active one is empty, and its bytes are returned.
  tree.insert(S("s"), S(std::string(1000, 'x')), 101);
  ASSERT_TRUE(tree.rotate_memtable());
  ASSERT_TRUE(tree.active_memtable()->is_empty());
  EXPECT_GE(tree.clear_active_memtable(), 1000u);
  EXPECT_EQ(get("s", 200), "<none>");
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);

  // A publication with a watermark drops the states below it; a failed version-file delete
  // does not fail the publication.
  std::filesystem::create_directories(dir / "tree" / "v0" / "busy");
  auto next = [](const SuperVersion& l) -> Result<SuperVersion> {
    return SuperVersion{l.active_memtable, l.sealed_memtables, l.version.with_new_l0_run({}), 0};
  };
  ASSERT_TRUE(tree.publish(next, 1000));
  EXPECT_EQ(tree.get_version_for_snapshot(0).version.id(), 0u);  // its file could not go
  std::filesystem::remove_all(dir / "tree" / "v0");
  ASSERT_TRUE(tree.maintenance(1000));
  EXPECT_EQ(tree.get_version_for_snapshot(0).version.id(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "tree" / "v1"));
  EXPECT_TRUE(std::filesystem::exists(dir / "tree" / "v2"));
}

TEST_F(TreeFixture, RangeReadsAtSnapshots) {
  // k at 5 (x), 9 (tombstone), 12 (y), spread over a table, a sealed and the active memtable.
  auto [t, r] = fake_table(1, {entry("k", 5, "x"), entry("a", 1, "a")});
  publish_l0(tree, {{t}});
  tree.remove(S("k"), 9);
  tree.rotate_memtable();
  tree.insert(S("k"), S("y"), 12);
  tree.insert(S("m"), S("m"), 3);
  tree.remove_weak(S("a"), 13);
  using L = std::vector<std::string>;
  EXPECT_EQ(keys(tree.range(Bound::unbounded(), Bound::unbounded(), 10)), (L{"a=a", "m=m"}));
  EXPECT_EQ(keys(tree.range(Bound::unbounded(), Bound::unbounded(), 13)), (L{"a=a", "k=y", "m=m"}));
  EXPECT_EQ(keys(tree.range(Bound::unbounded(), Bound::unbounded(), 6)), (L{"a=a", "k=x", "m=m"}));
  // A weak tombstone hides its key like a tombstone.
  EXPECT_EQ(keys(tree.range(Bound::unbounded(), Bound::unbounded(), 100)), (L{"k=y", "m=m"}));
  EXPECT_EQ(keys(tree.range(Bound::unbounded(), Bound::unbounded(), 100), true), (L{"m=m", "k=y"}));
  // A start excluded at k leaves out every version of k; an end included takes them all in.
  EXPECT_EQ(keys(tree.range(Bound::excluded(S("k")), Bound::unbounded(), 100)), (L{"m=m"}));
  EXPECT_EQ(keys(tree.range(Bound::unbounded(), Bound::included(S("k")), 6)), (L{"a=a", "k=x"}));
  EXPECT_EQ(keys(tree.prefix(S("k"), 100)), (L{"k=y"}));
  EXPECT_EQ(keys(tree.prefix(S(""), 100)), (L{"k=y", "m=m"}));
}

TEST(PrefixBounds, EndIsTheNextPrefix) {
  auto [lo, hi] = prefix_bounds(S("ab\xff"));
  EXPECT_EQ(hi.kind, Bound::Kind::Excluded);
  EXPECT_EQ(hi.key, "ac");
  auto [lo2, hi2] = prefix_bounds(S("\xff\xff"));
  EXPECT_EQ(hi2.kind, Bound::Kind::Unbounded);
}

TEST_F(TreeFixture, RunReaderOpensOnlyOverlappingTables) {
  auto [t1, r1] = fake_table(1, {entry("a", 1), entry("b", 1), entry("c", 1)});
  auto [t2, r2] = fake_table(2, {entry("d", 1), entry("e", 1), entry("f", 1)});
  auto [t3, r3] = fake_table(3, {entry("g", 1), entry("h", 1), entry("i", 1)});
  publish_l0(tree, {{t1, t2, t3}});
  using L = std::vector<std::string>;
  EXPECT_EQ(keys(tree.range(Bound::included(S("b")), Bound::included(S("e")), 100)),
            (L{"b=v", "c=v", "d=v", "e=v"}));
  EXPECT_EQ(r3->ranges_opened, 0);
  EXPECT_EQ(keys(tree.range(Bound::included(S("b")), Bound::included(S("e")), 100), true),
            (L{"e=v", "d=v", "c=v", "b=v"}));
  EXPECT_EQ(r3->ranges_opened, 0);
  // The middle table is opened whole once a reader reaches it; both ends meet there.
  auto it = tree.range(Bound::included(S("b")), Bound::included(S("h")), 100);
  std::vector<std::string> seen;
  for (int i = 0;; ++i) {
    auto r = i % 2 ? it->next_back() : it->next();
    if (!r) break;
    seen.push_back((*r)->first.to_string());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (L{"b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(keys(tree.range(Bound::excluded(S("i")), Bound::unbounded(), 100)), L{});
  EXPECT_EQ(keys(tree.range(Bound::unbounded(), Bound::excluded(S("a")), 100)), L{});
}

TEST_F(TreeFixture, ReadsRealTableFiles) {
  const auto path = dir / "t1";
  auto w = table::Writer::create(path, 1, 0);
  ASSERT_TRUE(w);
  for (int i = 0; i < 500; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "key%05d", i);
    ASSERT_TRUE(w->write(entry(k, 1, std::to_string(i))));
  }
  auto done = std::move(*w).finish();
  ASSERT_TRUE(done && *done);
  auto table = Table::recover(path, (*done)->second, 0, tree.id(), tree.config().cache,
                              tree.config().descriptor_table, true, true);
  ASSERT_TRUE(table) << table.error().debug();
  publish_l0(tree, {{make_version_table(std::move(*table))}});
  EXPECT_EQ(*read_current_version_id(dir / "tree"), 1u);
  tree.insert(S("key00007"), S("mem"), 5);
  tree.remove(S("key00008"), 5);
  EXPECT_EQ(get("key00007", 100), "mem");
  EXPECT_EQ(get("key00007", 5), "7");
  EXPECT_EQ(get("key00008", 100), "<none>");
  EXPECT_EQ(get("key00499", 100), "499");
  auto all = keys(tree.range(Bound::unbounded(), Bound::unbounded(), 100));
  EXPECT_EQ(all.size(), 499u);
  auto rev = keys(tree.range(Bound::unbounded(), Bound::unbounded(), 100), true);
  std::reverse(rev.begin(), rev.end());
  EXPECT_EQ(all, rev);
  EXPECT_EQ(keys(tree.prefix(S("key0049"), 100)).size(), 10u);
}

TEST_F(TreeFixture, RunScannerReadsTablesInOrderAndStopsAtAFailedOpen) {
  std::vector<TablePtr> tables;
  for (TableId id = 1; id <= 3; ++id) {
    const auto path = dir / std::to_string(id);
    auto w = table::Writer::create(path, id, 0);
    ASSERT_TRUE(w);
    for (int i = 0; i < 50; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "%c%03d", static_cast<char>('a' + id), i);
      ASSERT_TRUE(w->write(entry(k, id, "x")));
    }
    auto done = std::move(*w).finish();
    ASSERT_TRUE(done && *done);
    auto t = Table::recover(path, (*done)->second, 0, tree.id(), tree.config().cache, nullptr,
                            false, false);
    ASSERT_TRUE(t);
    tables.push_back(make_version_table(std::move(*t)));
  }
  auto run = std::make_shared<ledra::Run>();
  run->tables = tables;
  RunScanner all(run, 0, 2);
  std::vector<std::string> keys;
  while (auto r = all.next()) {
    ASSERT_TRUE(*r);
    keys.push_back((*r)->key.user_key.to_string());
  }
  ASSERT_EQ(keys.size(), 150u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "b000");
  EXPECT_EQ(keys.back(), "d049");

  std::filesystem::remove(dir / "2");
  RunScanner broken(run, 1, 2);
  auto first = broken.next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_FALSE(broken.next());
}

// One write of a model workload: a value, or a removal when none.
struct LoggedOp {
  SeqNo seqno;
  std::string key;
  std::optional<std::string> value;
};

// What a snapshot at `snap` sees of the writes in `log`.
std::map<std::string, std::string> model_at(const std::vector<LoggedOp>& log, SeqNo snap) {
  std::map<std::string, std::string> model;
  for (const auto& op : log) {
    if (op.seqno >= snap) continue;
    if (op.value) {
      model[op.key] = *op.value;
    } else {
      model.erase(op.key);
    }
  }
  return model;
}

// Range reads over the active and sealed memtables, level-0 tables and a level-1 run of
// several tables (small blocks, so reads cross many blocks and restart points), with
// removals and overwrites, checked at old and new snapshots against an ordered map: full
// scans from either end, a seek followed by ten steps, and bounded ranges read from both
// ends in a random mix. Seeded: the seed is in the failure message. Once with the default
// compression (level 1 compressed, read through the file) and once with none, where every
// table is mapped and a seek opens and places the first blocks of all its sources before
// any of them steps.
TEST(TreeRangeModel, SeeksAndScansAcrossMemtablesTablesAndRunsAtSnapshots) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    const bool compressed = seed % 2 == 1;
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    Config cfg = Config::with_path(dir / "tree", SequenceNumberCounter(), SequenceNumberCounter());
    if (!compressed) cfg.data_block_compression_policy = CompressionPolicy::disabled();
    cfg.data_block_size_policy = BlockSizePolicy{256};
    cfg.data_block_restart_interval_policy = RestartIntervalPolicy{4};
    auto created = Tree::open(std::move(cfg));
    ASSERT_TRUE(created);
    Tree tree = std::move(*created);
    const Config& c = tree.config();
    SequenceNumberCounter seqno = c.seqno_counter;
    SequenceNumberCounter visible = c.visible_seqno;

    std::mt19937 rng(seed);
    std::vector<LoggedOp> log;
    std::vector<SeqNo> snapshots;
    auto key_of = [](unsigned i) {
      char k[16];
      std::snprintf(k, sizeof k, "k%04u", i);
      return std::string(k);
    };
    auto write_some = [&](int n) {
      for (int i = 0; i < n; ++i) {
        std::string key = key_of(rng() % 500);
        const SeqNo s = seqno.next();
        if (rng() % 5 == 0) {
          tree.remove(S(key), s);
          log.push_back({s, key, std::nullopt});
        } else {
          // Some values are longer than a block.
          std::string value = "v" + std::to_string(s) + std::string(rng() % 8 == 0 ? 300 : 0, 'x');
          tree.insert(S(key), S(value), s);
          log.push_back({s, key, value});
        }
        visible.fetch_max(s + 1);
      }
      snapshots.push_back(visible.get());
    };
    auto flush = [&] {
      tree.rotate_memtable();
      auto lock = tree.get_flush_lock();
      auto flushed = tree.flush(snapshots.front());
      ASSERT_TRUE(flushed) << flushed.error().debug();
    };
    LeveledStrategy strategy;
    strategy.l0_threshold = 2;
    strategy.target_size = 8 * 1024;  // a run of several tables
    // Tables at level 1 and level 0, a sealed memtable and the active memtable, each holding
    // versions that the newer ones overwrite or remove.
    write_some(700);
    flush();
    write_some(700);
    flush();
    ASSERT_TRUE(tree.compact(strategy, snapshots.front()));
    write_some(500);
    flush();
    write_some(400);
    tree.rotate_memtable();
    write_some(300);
    std::size_t longest_run = 0;
    for (const auto& level : tree.current_version().levels()) {
      for (const auto& run : level->runs) longest_run = std::max(longest_run, run->tables.size());
    }
    ASSERT_GT(longest_run, 1u);
    ASSERT_FALSE(tree.current_version().level(0).runs.empty());

    for (const SeqNo snap : snapshots) {
      SCOPED_TRACE("snapshot " + std::to_string(snap));
      const std::map<std::string, std::string> model = model_at(log, snap);
      using Kv = std::pair<std::string, std::string>;
      auto take = [](std::optional<Result<KvPair>> r) -> std::optional<Kv> {
        if (!r) return std::nullopt;
        EXPECT_TRUE(*r);
        if (!*r) return std::nullopt;
        return Kv{(*r)->first.to_string(), (*r)->second.to_string()};
      };
      const std::vector<Kv> want(model.begin(), model.end());
      std::vector<Kv> fwd, bwd;
      auto all = tree.range(Bound::unbounded(), Bound::unbounded(), snap);
      while (auto kv = take(all->next())) fwd.push_back(*kv);
      auto back = tree.range(Bound::unbounded(), Bound::unbounded(), snap);
      while (auto kv = take(back->next_back())) bwd.push_back(*kv);
      std::reverse(bwd.begin(), bwd.end());
      ASSERT_EQ(fwd, want);
      ASSERT_EQ(bwd, want);
      // The same reads as views, copied before the next step. Blocks read around the cache
      // are held by the reader alone, so a view that outlived its block would be a read of
      // freed memory.
      const ReadOptions uncached{CacheFill::Never};
      auto take_view = [](std::optional<Result<KvView>> r) -> std::optional<Kv> {
        if (!r) return std::nullopt;
        EXPECT_TRUE(*r);
        if (!*r) return std::nullopt;
        return Kv{std::string((*r)->key_view()), std::string((*r)->value_view())};
      };
      std::vector<Kv> viewed;
      auto views = tree.range_views(Bound::unbounded(), Bound::unbounded(), snap, uncached);
      while (auto kv = take_view(views->next())) viewed.push_back(*kv);
      ASSERT_EQ(viewed, want);

      for (int probe = 0; probe < 60; ++probe) {
        // A seek to a key that may or may not be present, then ten steps.
        const std::string from = key_of(rng() % 520);
        std::vector<Kv> got, expect;
        auto it = tree.range(Bound::included(S(from)), Bound::unbounded(), snap);
        for (int i = 0; i <= 10; ++i) {
          auto kv = take(it->next());
          if (!kv) break;
          got.push_back(*kv);
        }
        for (auto m = model.lower_bound(from); m != model.end() && expect.size() <= 10; ++m)
          expect.push_back(*m);
        ASSERT_EQ(got, expect) << "seek " << from;
        got.clear();
        auto seek_views = tree.range_views(Bound::included(S(from)), Bound::unbounded(), snap,
                                           probe % 2 ? uncached : ReadOptions{});
        for (int i = 0; i <= 10; ++i) {
          auto kv = take_view(seek_views->next());
          if (!kv) break;
          got.push_back(*kv);
        }
        ASSERT_EQ(got, expect) << "seek as views " << from;

        // A bounded range read from both ends in a random mix.
        std::string a = key_of(rng() % 520), b = key_of(rng() % 520);
        if (b < a) std::swap(a, b);
        const bool lo_incl = rng() % 2, hi_incl = rng() % 2;
        std::vector<Kv> in;
        for (const auto& kv : want) {
          if ((lo_incl ? kv.first >= a : kv.first > a) && (hi_incl ? kv.first <= b : kv.first < b))
            in.push_back(kv);
        }
        auto r = tree.range(lo_incl ? Bound::included(S(a)) : Bound::excluded(S(a)),
                            hi_incl ? Bound::included(S(b)) : Bound::excluded(S(b)), snap);
        std::vector<Kv> front, rear;
        for (;;) {
          const bool f = rng() % 2;
          auto kv = take(f ? r->next() : r->next_back());
          if (!kv) break;
          (f ? front : rear).push_back(*kv);
        }
        front.insert(front.end(), rear.rbegin(), rear.rend());
        ASSERT_EQ(front, in) << "[" << a << ", " << b << "] " << lo_incl << hi_incl;
        auto rv = tree.range_views(lo_incl ? Bound::included(S(a)) : Bound::excluded(S(a)),
                                   hi_incl ? Bound::included(S(b)) : Bound::excluded(S(b)), snap,
                                   uncached);
        front.clear();
        while (auto kv = take_view(rv->next())) front.push_back(*kv);
        ASSERT_EQ(front, in) << "views [" << a << ", " << b << "] " << lo_incl << hi_incl;
      }
    }
  }
}

// The merge of many sources at once: level-0 tables and sealed memtables in several shapes
// (the heap of sources a few levels deep, or one source alone), keys shared by every source,
// removals and overwrites, checked at each snapshot against an ordered map: full scans and
// seeks as views (forward) and through the double-ended reader from both ends.
TEST(TreeRangeModel, ManySourcesMergeAtSnapshots) {
  struct Shape {
    int tables;     // level-0 tables, each flushed on its own
    int memtables;  // sealed memtables, then the active one
  };
  for (const Shape shape : {Shape{6, 4}, Shape{0, 9}, Shape{3, 0}, Shape{1, 0}}) {
    SCOPED_TRACE("tables " + std::to_string(shape.tables) + ", memtables " +
                 std::to_string(shape.memtables));
    TempDir dir;
    Config cfg = Config::with_path(dir / "tree", SequenceNumberCounter(), SequenceNumberCounter());
    cfg.data_block_size_policy = BlockSizePolicy{256};
    auto created = Tree::open(std::move(cfg));
    ASSERT_TRUE(created);
    Tree tree = std::move(*created);
    SequenceNumberCounter seqno = tree.config().seqno_counter;
    SequenceNumberCounter visible = tree.config().visible_seqno;
    std::mt19937 rng(7 + shape.tables * 16 + shape.memtables);
    std::vector<LoggedOp> log;
    std::vector<SeqNo> snapshots;
    auto key_of = [](unsigned i) {
      char k[16];
      std::snprintf(k, sizeof k, "k%03u", i);
      return std::string(k);
    };
    // Runs of neighbouring keys as well as scattered ones, so that a source stays on top for
    // a while and hands over often.
    auto write_some = [&](int n) {
      const unsigned base = rng() % 200;
      for (int i = 0; i < n; ++i) {
        const std::string key = key_of(i % 3 == 0 ? rng() % 240 : (base + i) % 240);
        const SeqNo s = seqno.next();
        if (rng() % 4 == 0) {
          tree.remove(S(key), s);
          log.push_back({s, key, std::nullopt});
        } else {
          const std::string value = "v" + std::to_string(s);
          tree.insert(S(key), S(value), s);
          log.push_back({s, key, value});
        }
        visible.fetch_max(s + 1);
        if (rng() % 40 == 0) snapshots.push_back(visible.get());
      }
      snapshots.push_back(visible.get());
    };
    for (int t = 0; t < shape.tables; ++t) {
      write_some(150);
      tree.rotate_memtable();
      auto lock = tree.get_flush_lock();
      auto flushed = tree.flush(snapshots.front());
      ASSERT_TRUE(flushed) << flushed.error().debug();
    }
    for (int m = 0; m < shape.memtables; ++m) {
      write_some(120);
      tree.rotate_memtable();
    }
    if (shape.memtables > 0) write_some(100);
    ASSERT_EQ(tree.current_version().level(0).runs.size(), static_cast<std::size_t>(shape.tables));

    using Kv = std::pair<std::string, std::string>;
    auto take_view = [](std::optional<Result<KvView>> r) -> std::optional<Kv> {
      if (!r) return std::nullopt;
      EXPECT_TRUE(*r);
      if (!*r) return std::nullopt;
      return Kv{std::string((*r)->key_view()), std::string((*r)->value_view())};
    };
    auto take = [](std::optional<Result<KvPair>> r) -> std::optional<Kv> {
      if (!r) return std::nullopt;
      EXPECT_TRUE(*r);
      if (!*r) return std::nullopt;
      return Kv{(*r)->first.to_string(), (*r)->second.to_string()};
    };
    for (const SeqNo snap : snapshots) {
      SCOPED_TRACE("snapshot " + std::to_string(snap));
      const std::map<std::string, std::string> model = model_at(log, snap);
      const std::vector<Kv> want(model.begin(), model.end());
      std::vector<Kv> viewed, fwd, bwd;
      auto views = tree.range_views(Bound::unbounded(), Bound::unbounded(), snap);
      while (auto kv = take_view(views->next())) viewed.push_back(*kv);
      ASSERT_EQ(viewed, want);
      auto both = tree.range(Bound::unbounded(), Bound::unbounded(), snap);
      while (auto kv = take(both->next())) fwd.push_back(*kv);
      auto back = tree.range(Bound::unbounded(), Bound::unbounded(), snap);
      while (auto kv = take(back->next_back())) bwd.push_back(*kv);
      std::reverse(bwd.begin(), bwd.end());
      ASSERT_EQ(fwd, want);
      ASSERT_EQ(bwd, want);
      for (int probe = 0; probe < 8; ++probe) {
        const std::string from = key_of(rng() % 250);
        const bool excluded = rng() % 2;
        std::vector<Kv> got, expect;
        auto m = excluded ? model.upper_bound(from) : model.lower_bound(from);
        for (; m != model.end() && expect.size() <= 10; ++m) expect.push_back(*m);
        auto it = tree.range_views(excluded ? Bound::excluded(S(from)) : Bound::included(S(from)),
                                   Bound::unbounded(), snap);
        for (int i = 0; i <= 10; ++i) {
          auto kv = take_view(it->next());
          if (!kv) break;
          got.push_back(*kv);
        }
        ASSERT_EQ(got, expect) << "seek " << from << (excluded ? " excluded" : "");
      }
    }
  }
}

// Concurrent writers (each write drawn, applied and made visible under the write-order lock,
// as the database does), rotations and flushes into in-memory tables, while readers check
// every snapshot against an ordered map, in both directions and by point reads.
TEST_F(TreeFixture, RandomizedModelWithConcurrentWritersAndSnapshots) {
  std::mutex log_mu;
  std::vector<LoggedOp> log;
  const Config& cfg = tree.config();
  SequenceNumberCounter seq = cfg.seqno_counter;
  SequenceNumberCounter vis = cfg.visible_seqno;
  constexpr int kWriters = 2;
  constexpr int kOpsPerWriter = 1500;
  std::atomic<int> writers_left{kWriters};
  std::atomic<TableId> next_table{100};

  auto writer = [&](int w) {
    std::mt19937 rng(w + 1);
    for (int i = 0; i < kOpsPerWriter; ++i) {
      std::string key = "k" + std::to_string(rng() % 200);
      const bool remove = rng() % 4 == 0;
      std::lock_guard order(*cfg.write_order_lock);
      const SeqNo s = seq.next();
      std::optional<std::string> value;
      if (remove) {
        if (rng() % 2) {
          tree.remove(S(key), s);
        } else {
          tree.remove_weak(S(key), s);
        }
      } else {
        value = "v" + std::to_string(s);
        tree.insert(S(key), S(*value), s);
      }
      {
        std::lock_guard l(log_mu);
        log.push_back({s, key, value});
      }
      vis.fetch_max(s + 1);
      // Kelpo seals full memtables under the same lock.
      if (i % 250 == 249) tree.rotate_memtable();
    }
    --writers_left;
  };
  // Seals the memtable now and then, and turns sealed memtables into a level-0 table.
  auto flusher = [&] {
    for (int round = 0; writers_left.load() > 0 || round < 6; ++round) {
      tree.rotate_memtable();
      if (round % 2 == 0) {
        auto r = tree.publish([&](const SuperVersion& latest) -> Result<SuperVersion> {
          if (latest.sealed_memtables->empty()) {
            return SuperVersion{latest.active_memtable, latest.sealed_memtables,
                                latest.version.with_new_l0_run({}), 0};
          }
          std::vector<InternalValue> items;
          for (const auto& m : *latest.sealed_memtables) {
            auto it = m->iter();
            while (auto v = it->next()) items.push_back(*v);
          }
          auto [t, reader] = fake_table(next_table++, std::move(items));
          return SuperVersion{latest.active_memtable,
                              std::make_shared<const std::vector<MemtablePtr>>(),
                              latest.version.with_new_l0_run({t}), 0};
        });
        ASSERT_TRUE(r);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };
  std::atomic<int> checks{0};
  auto reader = [&](int id) {
    std::mt19937 rng(1000 + id);
    while (writers_left.load() > 0 || checks.load() < 20) {
      const SeqNo snap = vis.get();
      std::map<std::string, std::string> model;
      {
        std::lock_guard l(log_mu);
        model = model_at(log, snap);
      }
      std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
      std::vector<std::pair<std::string, std::string>> fwd, bwd;
      auto it = tree.range(Bound::unbounded(), Bound::unbounded(), snap);
      while (auto r = it->next())
        fwd.emplace_back((*r)->first.to_string(), (*r)->second.to_string());
      auto back = tree.range(Bound::unbounded(), Bound::unbounded(), snap);
      while (auto r = back->next_back()) {
        bwd.emplace_back((*r)->first.to_string(), (*r)->second.to_string());
      }
      std::reverse(bwd.begin(), bwd.end());
      ASSERT_EQ(fwd, want) << "snapshot " << snap;
      ASSERT_EQ(bwd, want) << "snapshot " << snap;
      // A random bounded range, read with both ends in a random mix.
      {
        std::string a = "k" + std::to_string(rng() % 200), b = "k" + std::to_string(rng() % 200);
        if (b < a) std::swap(a, b);
        const bool lo_incl = rng() % 2, hi_incl = rng() % 2;
        std::vector<std::pair<std::string, std::string>> in;
        for (const auto& kv : want) {
          if ((lo_incl ? kv.first >= a : kv.first > a) &&
              (hi_incl ? kv.first <= b : kv.first < b)) {
            in.push_back(kv);
          }
        }
        auto it = tree.range(lo_incl ? Bound::included(S(a)) : Bound::excluded(S(a)),
                             hi_incl ? Bound::included(S(b)) : Bound::excluded(S(b)), snap);
        std::vector<std::pair<std::string, std::string>> front, back;
        for (;;) {
          const bool f = rng() % 2;
          auto r = f ? it->next() : it->next_back();
          if (!r) break;
          ASSERT_TRUE(*r);
          (f ? front : back).emplace_back((*r)->first.to_string(), (*r)->second.to_string());
        }
        front.insert(front.end(), back.rbegin(), back.rend());
        ASSERT_EQ(front, in) << "snapshot " << snap << " [" << a << ", " << b << "]";
      }
      for (int i = 0; i < 20; ++i) {
        std::string key = "k" + std::to_string(rng() % 200);
        auto got = tree.get(S(key), snap);
        ASSERT_TRUE(got);
        auto m = model.find(key);
        if (m == model.end()) {
          ASSERT_FALSE(*got) << key << " at " << snap;
        } else {
          ASSERT_TRUE(*got) << key << " at " << snap;
          ASSERT_EQ((*got)->to_string(), m->second);
        }
      }
      ++checks;
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  threads.emplace_back(flusher);
  for (int r = 0; r < 2; ++r) threads.emplace_back(reader, r);
  for (auto& t : threads) t.join();
  EXPECT_GE(checks.load(), 20);
  EXPECT_GT(tree.current_version().id(), 0u);
}

// A batch writes several keys under one sequence number, then makes it visible. Clears
// running meanwhile publish at sequence numbers of their own: no snapshot may see a batch
// in part.
// A publication writes its version before it takes the write-order lock, which writers wait
// on; a memtable sealed meanwhile must outlive the append of a state built before the seal.
TEST_F(TreeFixture, MemtablesSealedWhileAVersionIsWrittenStaySealed) {
  tree.insert(S("a"), S("1"), 1);
  ASSERT_TRUE(tree.rotate_memtable());
  tree.insert(S("b"), S("2"), 2);
  auto [t, r] = fake_table(1, {entry("a", 1, "a-table")});
  const auto before = read_current_version_id(dir / "tree");
  ASSERT_TRUE(before);

  std::unique_lock order(*tree.config().write_order_lock);
  std::thread publisher([&, t = t] { publish_l0(tree, {{t}}); });
  bool written = false;
  for (int i = 0; i < 5000 && !written; ++i) {
    const auto now = read_current_version_id(dir / "tree");
    written = now && *now != *before;
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(written) << "the version was not written while the write-order lock was held";
  ASSERT_TRUE(tree.rotate_memtable());  // seals "b" between the edit and the append
  order.unlock();
  publisher.join();

  EXPECT_EQ(tree.sealed_memtable_count(), 1u);
  EXPECT_EQ(tree.l0_run_count(), 1u);
  EXPECT_EQ(get("b", 10), "2");
  EXPECT_EQ(get("a", 10), "a-table");
}

TEST_F(TreeFixture, PublicationNeverShowsHalfABatch) {
  const Config& cfg = tree.config();
  SequenceNumberCounter seq = cfg.seqno_counter;
  SequenceNumberCounter vis = cfg.visible_seqno;
  constexpr int kBatchKeys = 8;
  std::atomic<bool> stop{false};
  std::thread batcher([&] {
    for (int b = 0; b < 600; ++b) {
      std::lock_guard order(*cfg.write_order_lock);
      const SeqNo s = seq.next();
      for (int i = 0; i < kBatchKeys; ++i) {
        tree.insert(S("key" + std::to_string(i)), S(std::to_string(s)), s);
        if (i == kBatchKeys / 2) std::this_thread::yield();
      }
      vis.fetch_max(s + 1);
    }
    stop = true;
  });
  std::thread clearer([&] {
    while (!stop.load()) {
      ASSERT_TRUE(tree.clear());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int snapshots = 0;
  int partial = 0;
  while (!stop.load() || snapshots < 10) {
    const SeqNo snap = vis.get();
    std::map<std::string, std::string> seen;
    auto it = tree.range(Bound::unbounded(), Bound::unbounded(), snap);
    while (auto r = it->next()) seen[(*r)->first.to_string()] = (*r)->second.to_string();
    const bool whole = std::all_of(seen.begin(), seen.end(), [&](const auto& kv) {
      return kv.second == seen.begin()->second;
    });
    if (!(seen.empty() || seen.size() == kBatchKeys) || !whole) ++partial;
    ++snapshots;
  }
  batcher.join();
  clearer.join();
  EXPECT_EQ(partial, 0) << "of " << snapshots << " snapshots";
}

// Tables a merge replaced leave the folder as soon as no kept state and no reader lists them:
// after cleanup at the visible number (no snapshot open) the folder holds exactly the
// current version's tables. A reader that held no snapshot and took its number before the
// cleanup reads the newest state instead of failing.
TEST_F(TreeFixture, ReplacedTablesLeaveTheFolderOnceNoStateOrReaderHoldsThem) {
  auto opened = Tree::open(
      Config::with_path(dir / "opened", SequenceNumberCounter(), SequenceNumberCounter()));
  ASSERT_TRUE(opened);
  tree = std::move(*opened);
  const Config& c = tree.config();
  SequenceNumberCounter seqno = c.seqno_counter;  // copies share the count
  SequenceNumberCounter visible = c.visible_seqno;
  auto put_round = [&](int round) {
    for (int i = 0; i < 300; ++i) {
      std::lock_guard order(*c.write_order_lock);
      const SeqNo s = seqno.next();
      char k[16];
      std::snprintf(k, sizeof k, "key%05d", i * 7 % 300);
      tree.insert(S(k), S(std::to_string(round)), s);
      visible.fetch_max(s + 1);
    }
    tree.rotate_memtable();
    auto lock = tree.get_flush_lock();
    ASSERT_TRUE(tree.flush(c.visible_seqno.get() - 1));
  };
  auto idle_watermark = [&] { return c.visible_seqno.get(); };
  auto files = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tree.tables_folder())) {
      out.insert(e.path().filename().string());
    }
    return out;
  };
  auto listed = [&] {
    std::set<std::string> out;
    tree.current_version().for_each_table(
        [&](const TablePtr& t) { out.insert(std::to_string(t->id)); });
    return out;
  };
  LeveledStrategy strategy;
  strategy.l0_threshold = 1;

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    put_round(round);
    const SeqNo before = c.visible_seqno.get();
    // This thread's point reads keep a copy of the newest state: the merge must not leave
    // the replaced tables on disk through it.
    EXPECT_EQ(get("key00007", before), std::to_string(round));
    // A range read open across the merge keeps the replaced tables on disk until it ends.
    KvIter reader =
        round == 2 ? tree.range(Bound::unbounded(), Bound::unbounded(), before) : nullptr;
    ASSERT_TRUE(tree.compact(strategy, idle_watermark()));
    ASSERT_TRUE(tree.maintenance(idle_watermark()));
    if (!reader) {
      EXPECT_EQ(files(), listed());
    }
    EXPECT_EQ(get("key00007", before), std::to_string(round));
    if (reader) {
      EXPECT_NE(files(), listed());
      EXPECT_EQ(keys(std::move(reader)).size(), 300u);
    }
    EXPECT_EQ(files(), listed());
  }
  EXPECT_EQ(get("key00299", c.visible_seqno.get()), "3");
}

TEST_F(TreeFixture, CreatingOverAnExistingTreeIsRefused) {
  auto again = Tree::create_new(
      Config::with_path(dir / "tree", SequenceNumberCounter(), SequenceNumberCounter()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(*read_current_version_id(dir / "tree"), 0u);
}

TEST(TreeDeathTest, KeysOutsideOneTo65535BytesAreBrokenInvariants) {
  TempDir dir;
  auto tree = Tree::create_new(
      Config::with_path(dir / "t", SequenceNumberCounter(), SequenceNumberCounter()));
  ASSERT_TRUE(tree);
  EXPECT_DEATH(tree->insert(S(""), S("v"), 1), "key may not be empty");
  EXPECT_DEATH(tree->insert(Slice(std::string(kMaxKeyLength + 1, 'k')), S("v"), 1),
               "keys can be 65535 bytes in length");
  tree->insert(Slice(std::string(kMaxKeyLength, 'k')), S("v"), 1);
}

}  // namespace
}  // namespace ledra
