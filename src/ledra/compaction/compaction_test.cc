#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "ledra/compaction/strategy.h"
#include "ledra/test_util.h"
#include "ledra/tree.h"
#include "ledra/version/version_file.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using pakri::testing::TempDir;

using test_util::S;

// Always the same decision (drives execution tests).
class FixedChoice final : public CompactionStrategy {
 public:
  explicit FixedChoice(Choice c) : c_(std::move(c)) {}
  std::string get_name() const override { return "Fixed"; }
  std::vector<std::pair<Slice, Slice>> get_config() const override { return {}; }
  Choice choose(const Version&, const Config&, const HiddenSet&, bool) const override { return c_; }

 private:
  Choice c_;
};

// Merges every level-0 run but the newest within level 0 once there are three, as a merge
// within level 0 that a flush overtook publishes; otherwise leaves the choice to `fallback`.
class OlderRunsWithinLevel0 final : public CompactionStrategy {
 public:
  explicit OlderRunsWithinLevel0(const CompactionStrategy& fallback) : fallback_(fallback) {}
  std::string get_name() const override { return "OlderRunsWithinLevel0"; }
  std::vector<std::pair<Slice, Slice>> get_config() const override { return {}; }
  Choice choose(const Version& v, const Config& c, const HiddenSet& hidden,
                bool quiet) const override {
    const Level& l0 = v.level(0);
    if (l0.runs.size() < 3 || !hidden.empty()) return fallback_.choose(v, c, hidden, quiet);
    std::set<TableId> ids;
    for (std::size_t r = 1; r < l0.runs.size(); ++r) {
      for (const auto& t : l0.runs[r]->tables) ids.insert(t->id);
    }
    return Choice::merge({std::move(ids), 0, 0, 4096});
  }

 private:
  const CompactionStrategy& fallback_;
};

struct Db {
  TempDir dir;
  SequenceNumberCounter seqno;
  SequenceNumberCounter visible;
  Config config() const { return Config::with_path(dir / "tree", seqno, visible); }
  Tree open() {
    auto t = Tree::open(config());
    EXPECT_TRUE(t) << (t ? "" : t.error().debug());
    return std::move(*t);
  }
  // Draws a seqno, inserts and makes it visible under the write-order lock.
  void put(Tree& t, const std::string& k, const std::optional<std::string>& v) {
    std::lock_guard order(*t.config().write_order_lock);
    const SeqNo s = seqno.next();
    if (v) {
      t.insert(S(k), S(*v), s);
    } else {
      t.remove(S(k), s);
    }
    visible.fetch_max(s + 1);
  }
  void flush(Tree& t, SeqNo wm = 0) {
    t.rotate_memtable();
    auto lock = t.get_flush_lock();
    auto r = t.flush(wm);
    ASSERT_TRUE(r) << r.error().debug();
  }
  std::map<std::string, std::string> scan(const Tree& t, SeqNo s) {
    std::map<std::string, std::string> out;
    auto it = t.range(Bound::unbounded(), Bound::unbounded(), s);
    while (auto r = it->next()) {
      EXPECT_TRUE(*r);
      if (!*r) break;
      out[(*r)->first.to_string()] = (*r)->second.to_string();
    }
    return out;
  }
};

TEST(Compaction, MergeIntoLastLevelDropsTombstonesAndElsewhereKeepsThem) {
  for (const std::uint8_t dest : {std::uint8_t{1}, std::uint8_t{6}}) {
    Db db;
    Tree t = db.open();
    db.put(t, "a", "1");
    db.put(t, "b", "2");
    db.flush(t);
    db.put(t, "a", std::nullopt);
    db.flush(t);
    const auto ids = t.current_version().level(0).list_ids();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(t.compact(FixedChoice(Choice::merge({ids, dest, 1, 1 << 20})), db.visible.get()));
    const Version v = t.current_version();
    EXPECT_EQ(v.level(0).table_count(), 0u);
    ASSERT_EQ(v.level(dest).table_count(), 1u);
    std::uint64_t tombstones = 0;
    v.for_each_table(
        [&](const TablePtr& p) { tombstones += p->reader->table()->metadata().tombstone_count; });
    EXPECT_EQ(tombstones, dest == 6 ? 0u : 1u) << int(dest);
    EXPECT_EQ(db.scan(t, db.visible.get()), (std::map<std::string, std::string>{{"b", "2"}}));
    EXPECT_TRUE(t.hidden_tables().empty());
  }
}

// A merge maps its outputs ahead of their readers for as many bytes as readers had mapped of
// its inputs: none after writes alone, all of them once a scan read every input. What the
// outputs hold is the same either way.
TEST(Compaction, MergeMapsItsOutputsAsFarAsReadersHadMappedItsInputs) {
  Db db;
  Config config = db.config();
  config.data_block_compression_policy = CompressionPolicy::disabled();  // mapped tables
  auto opened = Tree::open(config);
  ASSERT_TRUE(opened) << opened.error().debug();
  Tree t = std::move(*opened);
  const std::string value(100, 'v');
  auto write_flush = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      db.put(t, fmt::format("key{:06}", i), value + std::to_string(i));
    db.flush(t);
  };
  // Bytes the tables of `level` have mapped, and their file sizes.
  auto mapped_of = [&](std::size_t level) {
    std::pair<std::uint64_t, std::uint64_t> out{0, 0};
    for (const auto& run : t.current_version().level(level).runs) {
      for (const auto& p : run->tables) {
        out.first += p->reader->table()->mapped_bytes_read();
        out.second += std::filesystem::file_size(p->reader->table()->path());
      }
    }
    return out;
  };
  auto merge_all = [&] {
    std::set<TableId> ids;
    t.current_version().for_each_table([&](const TablePtr& p) { ids.insert(p->id); });
    ASSERT_TRUE(t.compact(FixedChoice(Choice::merge({ids, 6, 1, 1 << 20})), db.visible.get()));
  };
  write_flush(0, 20000);
  write_flush(10000, 30000);
  merge_all();
  const auto cold = mapped_of(6);
  EXPECT_EQ(cold.first, 0u);
  EXPECT_GT(cold.second, 3u << 20);  // several outputs

  write_flush(25000, 26000);
  const auto before = db.scan(t, db.visible.get());
  ASSERT_EQ(before.size(), 30000u);
  const std::uint64_t read = mapped_of(0).first + mapped_of(6).first;
  EXPECT_GT(read, cold.second / 2);  // the scan mapped most of every table
  merge_all();
  const auto warm = mapped_of(6);
  EXPECT_GE(warm.first, std::min(read, warm.second));
  EXPECT_EQ(db.scan(t, db.visible.get()), before);
}

// Uncompressed tables above a compressed last level that they outweigh stay while writes go
// on, and fold into the last level, compressed, once the memtables are empty: overwrites and
// deletes in the upper levels win, and nothing is left above.
TEST(Compaction, QuietTreeFoldsUncompressedLevelsIntoTheLastLevel) {
  Db db;
  Config config = db.config();
  config.data_block_compression_policy = {CompressionType::None, CompressionType::None,
                                          CompressionType::Lz4};
  auto opened = Tree::open(config);
  ASSERT_TRUE(opened) << opened.error().debug();
  Tree t = std::move(*opened);
  std::map<std::string, std::string> model;
  auto fill = [&](int from, int to, char c) {
    for (int i = from; i < to; ++i) {
      const std::string k = fmt::format("k{:04}", i);
      model[k] = std::string(2000, c) + k;
      db.put(t, k, model[k]);
    }
  };
  auto merge_level0 = [&](std::uint8_t dest, std::uint8_t canonical) {
    const auto ids = t.current_version().level(0).list_ids();
    ASSERT_TRUE(t.compact(FixedChoice(Choice::merge({ids, dest, canonical, 64 << 20})), 0));
  };
  fill(0, 300, 'a');
  db.flush(t);
  merge_level0(6, 2);  // compressed: a small fraction of its bytes
  fill(100, 200, 'b');
  db.put(t, "k0250", std::nullopt);
  model.erase("k0250");
  db.flush(t);
  merge_level0(5, 1);
  fill(150, 160, 'c');
  db.flush(t);
  db.put(t, "k9999", "x");  // a write on its way: not quiet
  model["k9999"] = "x";

  auto settle = [&] {
    LeveledStrategy s;
    for (int i = 0; i < 20; ++i) {
      const auto before = t.current_version().id();
      ASSERT_TRUE(t.compact(s, db.visible.get()));
      if (t.current_version().id() == before) return;
    }
    FAIL() << "compactions did not settle";
  };
  settle();
  EXPECT_EQ(t.current_version().level(0).table_count(), 1u);
  EXPECT_EQ(t.current_version().level(5).table_count(), 1u);

  db.flush(t);
  settle();
  const Version v = t.current_version();
  for (std::size_t l = 0; l < 6; ++l) EXPECT_EQ(v.level(l).table_count(), 0u) << "L" << l;
  ASSERT_GT(v.level(6).table_count(), 0u);
  std::uint64_t tombstones = 0;
  v.for_each_table([&](const TablePtr& p) {
    EXPECT_EQ(p->reader->table()->metadata().data_block_compression, CompressionType::Lz4);
    tombstones += p->reader->table()->metadata().tombstone_count;
  });
  EXPECT_EQ(tombstones, 0u);
  EXPECT_EQ(db.scan(t, db.visible.get()), model);
}

TEST(Compaction, DeclinedDecisionsChangeNothing) {
  Db db;
  Tree t = db.open();
  db.put(t, "a", "1");
  db.flush(t);
  const auto id = t.current_version().id();
  const TableId tid = *t.current_version().level(0).list_ids().begin();
  for (const Choice& c : {Choice::nothing(), Choice::move({{tid, 999}, 3, 1, 1 << 20}),
                          Choice::dropping({tid, 999}), Choice::merge({{999}, 3, 1, 1 << 20})}) {
    ASSERT_TRUE(t.compact(FixedChoice(c), 0)) << c.debug();
    EXPECT_EQ(t.current_version().id(), id) << c.debug();
  }
  // A drop of a real table unlists it.
  ASSERT_TRUE(t.compact(FixedChoice(Choice::dropping({tid})), 0));
  EXPECT_EQ(t.current_version().table_count(), 0u);
}

TEST(Compaction, FailedCleanupOfOldVersionsAfterPublishIsOnlyAWarning) {
  Db db;
  Tree t = db.open();
  db.put(t, "a", "1");
  db.flush(t);
  db.put(t, "b", "2");
  db.flush(t);
  // An old version file that cannot be deleted (a non-empty folder in its place).
  const auto v1 = version_file_path(db.dir / "tree", 1);
  std::filesystem::remove(v1);
  std::filesystem::create_directories(v1 / "x");
  const auto ids = t.current_version().level(0).list_ids();
  auto r = t.compact(FixedChoice(Choice::merge({ids, 6, 1, 1 << 20})), db.visible.get());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(t.current_version().level(6).table_count(), 1u);
  EXPECT_EQ(db.scan(t, db.visible.get()).size(), 2u);
}

// A reader whose scan raises the stop signal, as if the tree were released mid-merge.
class StoppingReader final : public TableReader {
 public:
  StoppingReader(std::shared_ptr<std::atomic<bool>> stop, std::vector<InternalValue> items)
      : stop_(std::move(stop)), items_(std::move(items)) {}
  Result<std::optional<InternalValue>> get(const Slice&, SeqNo, std::uint64_t) const override {
    return std::nullopt;
  }
  BoxedIter range(const Bound&, const Bound&) const override {
    stop_->store(true);
    return std::make_unique<Vec>(items_);
  }

 private:
  class Vec final : public ItemIterator<ResultItem> {
   public:
    explicit Vec(std::vector<InternalValue> v) : v_(std::move(v)) {}
    std::optional<ResultItem> next() override {
      if (i_ >= v_.size()) return std::nullopt;
      return v_[i_++];
    }
    std::optional<ResultItem> next_back() override { return std::nullopt; }

   private:
    std::vector<InternalValue> v_;
    std::size_t i_ = 0;
  };
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<InternalValue> items_;
};

TEST(Compaction, MergeEndedByTheStopSignalPublishesNothing) {
  Db db;
  Tree t = db.open();
  auto fake = std::make_shared<VersionTable>();
  fake->id = 500;
  fake->key_range = KeyRange{S("a"), S("c")};
  fake->reader = std::make_shared<StoppingReader>(
      t.stop_signal(), std::vector<InternalValue>{InternalValue::new_value(S("a"), S("1"), 1),
                                                  InternalValue::new_value(S("b"), S("2"), 1),
                                                  InternalValue::new_value(S("c"), S("3"), 1)});
  ASSERT_TRUE(t.publish([&](const SuperVersion& l) -> Result<SuperVersion> {
    return SuperVersion{l.active_memtable, l.sealed_memtables, l.version.with_new_l0_run({fake}),
                        0};
  }));
  const auto id = t.current_version().id();
  ASSERT_TRUE(t.compact(FixedChoice(Choice::merge({{500}, 1, 1, 1 << 20})), 0));
  EXPECT_EQ(t.current_version().id(), id);
  EXPECT_EQ(t.current_version().level(0).table_count(), 1u);
  EXPECT_TRUE(t.hidden_tables().empty());
}

// Older level-0 runs merged among themselves stay behind the newest run, before and after a
// reopen: a point read meets the newest value first.
TEST(Compaction, MergeWithinLevel0KeepsNewerRunsInFront) {
  Db db;
  {
    Tree t = db.open();
    for (const char* v : {"v1", "v2", "v3"}) {
      db.put(t, "k", std::string(v));
      db.put(t, std::string("only-") + v, std::string(v));
      db.flush(t);
    }
    const Version before = t.current_version();
    ASSERT_EQ(before.level(0).runs.size(), 3u);
    const TableId newest = before.level(0).runs[0]->tables[0]->id;
    const FixedChoice nothing(Choice::nothing());
    ASSERT_TRUE(t.compact(OlderRunsWithinLevel0(nothing), 0));
    const Version after = t.current_version();
    ASSERT_EQ(after.level(0).runs.size(), 2u);
    EXPECT_EQ(after.level(0).runs[0]->tables[0]->id, newest);
    EXPECT_EQ(after.table_count(), 2u);
  }
  Tree t = db.open();
  ASSERT_EQ(t.current_version().level(0).runs.size(), 2u);
  auto got = t.get(S("k"), ~0ull >> 1);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->to_string(), "v3");
  EXPECT_EQ(db.scan(t, ~0ull >> 1),
            (std::map<std::string, std::string>{
                {"k", "v3"}, {"only-v1", "v1"}, {"only-v2", "v2"}, {"only-v3", "v3"}}));
}

// Writers, a background flusher-compactor and snapshot readers against an ordered model.
TEST(Compaction, RandomizedModelWithBackgroundFlushAndCompaction) {
  Db db;
  Tree t = db.open();
  LeveledStrategy strategy;
  strategy.target_size = 8 * 1024;
  strategy.l0_threshold = 2;
  std::atomic<SeqNo> watermark{0};
  std::atomic<bool> done{false};
  std::atomic<int> compactions{0};
  std::thread background([&] {
    while (!done.load()) {
      t.rotate_memtable();
      {
        auto lock = t.get_flush_lock();
        auto r = t.flush(watermark.load());
        ASSERT_TRUE(r) << r.error().debug();
      }
      auto c = t.compact(strategy, watermark.load());
      ASSERT_TRUE(c) << c.error().debug();
      ++compactions;
    }
  });

  // key -> versions (seqno, value or none), oldest first.
  std::map<std::string, std::vector<std::pair<SeqNo, std::optional<std::string>>>> model;
  auto model_at = [&](SeqNo s) {
    std::map<std::string, std::string> out;
    for (const auto& [k, vs] : model) {
      std::optional<std::string> v;
      for (const auto& [q, val] : vs) {
        if (q < s) v = val;
      }
      if (v) out[k] = *v;
    }
    return out;
  };
  std::mt19937_64 rng(42);
  const int ops = 4000;
  for (int i = 0; i < ops; ++i) {
    const std::string key = "k" + std::to_string(rng() % 300);
    std::optional<std::string> value;
    if (rng() % 5 != 0) value = "v" + std::to_string(i) + std::string(rng() % 40, 'x');
    {
      std::lock_guard order(*t.config().write_order_lock);
      const SeqNo s = db.seqno.next();
      if (value) {
        t.insert(S(key), S(*value), s);
      } else {
        t.remove(S(key), s);
      }
      model[key].push_back({s, value});
      db.visible.fetch_max(s + 1);
    }
    if (i % 200 == 199) {
      // Let the background finish a round so flushes and merges interleave with the writes.
      const int seen = compactions.load();
      while (compactions.load() < seen + 2) std::this_thread::yield();
    }
    if (i % 400 == 399) {
      const SeqNo lo = watermark.load() + 1;
      const SeqNo hi = db.visible.get();
      for (SeqNo s : {lo, lo + (hi - lo) / 2, hi}) {
        ASSERT_EQ(db.scan(t, s), model_at(s)) << "snapshot " << s;
      }
      // Older snapshots are released: the background may now drop what only they needed.
      watermark.store(lo + (hi - lo) / 2 - 1);
    }
  }
  done.store(true);
  background.join();
  EXPECT_GT(compactions.load(), 20);
  db.flush(t, watermark.load());
  ASSERT_TRUE(t.compact(strategy, watermark.load()));
  const SeqNo top = db.visible.get();
  EXPECT_EQ(db.scan(t, top), model_at(top));
  EXPECT_EQ(db.scan(t, watermark.load() + 1), model_at(watermark.load() + 1));
  EXPECT_GT(t.current_version().table_count(), 0u);
}

// A child writes, flushes and compacts, deleting replaced tables as it goes, reporting every
// flushed prefix over a pipe; the parent kills it and checks that the reopened tree is some
// flushed prefix no shorter than the last reported, with only the current tables on disk.
TEST(Compaction, ReopenAfterKillEqualsTheLastFlushedState) {
  const int rounds =
      std::getenv("LEDRA_CRASH_ROUNDS") ? std::atoi(std::getenv("LEDRA_CRASH_ROUNDS")) : 3;
  constexpr int kPerFlush = 50;
  auto value_of = [](int i) { return "value" + std::to_string(i); };
  // Odd rounds write fewer keys, so that the runs in level 0 share keys and a run out of
  // order shows in point reads.
  int keys = 400;
  auto key_of = [&keys](int i) { return "key" + std::to_string((i * 7919) % keys); };
  auto model_of = [&](int n) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < n; ++i) m[key_of(i)] = value_of(i);
    return m;
  };
  std::mt19937 rng(7);
  // Odd rounds also merge older level-0 runs within level 0 behind the newest.
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool within_level0 = round % 2 == 1;
    keys = within_level0 ? 60 : 400;
    Db db;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // Every other pair of rounds writes uncompressed tables, which reads map: merges then
      // map their outputs ahead of readers too.
      Config config = db.config();
      if (round % 4 >= 2) config.data_block_compression_policy = CompressionPolicy::disabled();
      auto opened = Tree::open(config);
      if (!opened) _exit(2);
      Tree t = std::move(*opened);
      LeveledStrategy strategy;
      strategy.target_size = 4096;
      strategy.l0_threshold = 2;
      const FixedChoice idle_choice(Choice::nothing());
      const OlderRunsWithinLevel0 within(idle_choice);
      for (int i = 0;; ++i) {
        db.put(t, key_of(i), value_of(i));
        if ((i + 1) % kPerFlush == 0) {
          t.rotate_memtable();
          {
            auto lock = t.get_flush_lock();
            if (!t.flush(0)) _exit(3);
          }
          const int n = i + 1;
          if (write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
          // A scan maps the tables it reads: the merge then maps its outputs ahead of
          // readers before it publishes them, and kills land there too.
          if (n % (2 * kPerFlush) == 0 && db.scan(t, ~0ull >> 1).empty()) _exit(6);
          // Cleanup at an idle database's watermark deletes the replaced tables at once, so
          // kills also land between a publication and those deletions.
          const SeqNo idle = db.visible.get();
          // Level 0 gathers runs over five flushes, merging within itself; the sixth sends
          // it down.
          const bool within_now = within_level0 && (n / kPerFlush) % 6 != 0;
          if (!t.compact(within_now ? static_cast<const CompactionStrategy&>(within) : strategy,
                         idle) ||
              !t.maintenance(idle)) {
            _exit(5);
          }
        }
      }
    }
    close(fds[1]);
    int acked = 0;
    const int want = 2 + static_cast<int>(rng() % 20);
    for (int got = 0; got < want;) {
      int n = 0;
      if (read(fds[0], &n, sizeof n) != sizeof n) break;
      acked = n;
      ++got;
    }
    usleep(rng() % 20000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Drain reports sent before the kill.
    for (int n = 0; read(fds[0], &n, sizeof n) == sizeof n;) acked = n;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    Tree t = db.open();
    const auto got = db.scan(t, ~0ull >> 1);
    // The tree holds a flushed prefix: the acknowledged one or the flush right after it.
    EXPECT_TRUE(got == model_of(acked) || got == model_of(acked + kPerFlush))
        << "round " << round << " acked " << acked;
    // Point reads take the first run holding a key: they see run order, which scans do not.
    for (const auto& [k, v] : got) {
      auto one = t.get(S(k), ~0ull >> 1);
      ASSERT_TRUE(one && *one) << k;
      EXPECT_EQ((*one)->to_string(), v) << "round " << round << " key " << k;
    }
    // Only the current version's tables and version file remain; counters past them.
    const Version v = t.current_version();
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(db.dir / "tree" / "tables")) {
      files.insert(e.path().filename().string());
    }
    std::set<std::string> listed;
    TableId max_id = 0;
    v.for_each_table([&](const TablePtr& p) {
      listed.insert(std::to_string(p->id));
      max_id = std::max(max_id, p->id);
    });
    EXPECT_EQ(files, listed) << "round " << round;
    EXPECT_GT(t.table_id_counter().get(), max_id);
    int version_files = 0;
    for (const auto& e : std::filesystem::directory_iterator(db.dir / "tree")) {
      const auto name = e.path().filename().string();
      if (name[0] == 'v' && e.is_regular_file()) ++version_files;
    }
    EXPECT_EQ(version_files, 1);
  }
}

}  // namespace
}  // namespace ledra
