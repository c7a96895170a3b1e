/*
 * Checks which compaction the leveled and FIFO strategies choose for small trees built by hand,
 * with no compaction run. Tables carry only metadata (id, key range, size, creation time), which
 * make_version arranges into runs and levels. The tests then compare the whole Choice a strategy
 * returns with the expected one, mostly over lists of named cases. Sizes, key overlap, hidden ids
 * and the quiet or idle state are what the cases vary, so many differ from a neighbour in one
 * input.
 */
#include "ledra/compaction/strategy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledra {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// "id:min-max:size" per table; runs separated by '|', levels given as a list.
TablePtr table(TableId id, const std::string& lo, const std::string& hi, std::uint64_t size,
               u128 created = 0) {
  // Only these four fields are set, so a case that needs another property of a table must set it
  // here first.
  auto t = std::make_shared<VersionTable>();
  t->id = id;
  t->key_range = KeyRange{Slice(lo), Slice(hi)};
  t->file_size = size;
  t->created_at = created;
  return t;
}

using RunSpec = std::vector<TablePtr>;
using LevelSpec = std::vector<RunSpec>;

// Nesting is level, then run, then table: two tables in one inner list share a run, while two
// inner lists make two runs, which may overlap.
Version make_version(std::vector<LevelSpec> levels) {
  // Cases may list just their upper levels, since the missing ones up to level 6 become empty. An
  // eighth level would be cut off silently.
  levels.resize(7);
  std::vector<LevelPtr> out;
  for (auto& l : levels) {
    auto level = std::make_shared<Level>();
    for (auto& r : l) level->runs.push_back(std::make_shared<Run>(Run{r}));
    out.push_back(level);
  }
  return Version::from_levels(1, TreeType::Standard, std::move(out),
                              std::make_shared<const BlobFileList>(),
                              std::make_shared<const FragmentationMap>());
}

// In an expected move or merge the braces hold the table ids, the destination level, the canonical
// level and the target size. The canonical level counts from the shallowest level in use, so it
// can be smaller than the destination: {{1}, 6, 1, T} goes to level 6, treated as level 1.
struct Case {
  const char* name;
  Version version;
  HiddenSet hidden;
  Choice want;
  bool quiet = false;  // memtables empty
};

TEST(LeveledStrategy, DecisionTable) {
  LeveledStrategy s;
  // Taken from the strategy rather than written out, so the expected choices follow its default.
  const std::uint64_t T = s.target_size;
  // Puts all its tables into one run. Cases with overlapping level-0 tables spell out one run per
  // table instead.
  auto l0 = [](std::initializer_list<TablePtr> ts) { return LevelSpec{RunSpec(ts)}; };
  // Some results follow from sums. In the minimal window case level 5 holds 600 MiB against a
  // target of 256, and table 11 wins because it drags along only the 5 MiB of table 21, where
  // table 10 would drag along the 10 MiB of table 20. In the first quiet case the levels above
  // hold 1 + 3 = 4 MiB and the last level 1 + 1 = 2, so they fold; with table 3 at 5 MiB the last
  // level holds 6 and nothing happens. Table 4 (x to z) overlaps nothing above and stays out of
  // the merge.
  const std::vector<Case> cases = {
      {"empty tree", make_version({}), {}, Choice::nothing()},
      {"only level 0 goes to the last level",
       make_version({l0({table(1, "a", "c", MiB)})}),
       {},
       Choice::move({{1}, 6, 1, T})},
      {"level 6 above level 0 still moves",
       make_version(
           {l0({table(1, "a", "c", MiB)}), {}, {}, {}, {}, {}, {{table(2, "x", "z", MiB)}}}),
       {},
       Choice::move({{1}, 6, 1, T})},
      {"overlapping level 6 and three level-0 tables: nothing",
       make_version(
           {{{table(1, "a", "c", MiB)}, {table(3, "b", "d", MiB)}, {table(4, "a", "z", MiB)}},
            {},
            {},
            {},
            {},
            {},
            {{table(2, "b", "z", MiB)}}}),
       {},
       Choice::nothing()},
      {"four level-0 tables merge into the shallowest level",
       make_version({{{table(1, "a", "c", MiB)},
                      {table(3, "b", "d", MiB)},
                      {table(4, "a", "z", MiB)},
                      {table(5, "c", "e", MiB)}},
                     {},
                     {},
                     {},
                     {},
                     {},
                     {{table(2, "b", "k", MiB), table(6, "m", "p", MiB)}}}),
       {},
       Choice::merge({{1, 2, 3, 4, 5, 6}, 6, 1, T})},
      {"hidden level-0 table blocks the merge",
       make_version({{{table(1, "a", "c", MiB)},
                      {table(3, "b", "d", MiB)},
                      {table(4, "a", "z", MiB)},
                      {table(5, "c", "e", MiB)}},
                     {},
                     {},
                     {},
                     {},
                     {},
                     {{table(2, "b", "k", MiB)}}}),
       {3},
       Choice::nothing()},
      {"disjoint single level-0 run moves trivially",
       make_version({l0({table(1, "a", "c", MiB)}),
                     {},
                     {},
                     {},
                     {},
                     {{table(2, "m", "z", MiB)}},
                     {{table(7, "a", "z", MiB)}}}),
       {},
       Choice::move({{1}, 5, 1, T})},
      {"overfull level above an empty one scores 99.99",
       make_version(
           {{}, {{table(1, "a", "c", 300 * MiB)}}, {}, {}, {}, {}, {{table(2, "a", "b", MiB)}}}),
       {},
       Choice::move({{1}, 2, 2, T})},
      {"minimal window wins",
       make_version({{},
                     {},
                     {},
                     {},
                     {},
                     {{table(10, "b", "c", 300 * MiB), table(11, "m", "n", 300 * MiB)}},
                     {{table(20, "a", "d", 10 * MiB), table(21, "k", "p", 5 * MiB)}}}),
       {},
       Choice::merge({{11, 21}, 6, 2, T})},
      // Tables without a file count as uncompressed; the last level's policy (canonical
      // level 2 here) asks for compression.
      {"quiet: levels above outweighing the last fold into it with the tables they overlap",
       make_version({l0({table(1, "a", "c", MiB)}),
                     {},
                     {},
                     {},
                     {},
                     {{table(2, "a", "m", 3 * MiB)}},
                     {{table(3, "a", "f", MiB), table(4, "x", "z", MiB)}}}),
       {},
       Choice::merge({{1, 2, 3}, 6, 2, T}),
       true},
      {"the same while writes go on: nothing",
       make_version({l0({table(1, "a", "c", MiB)}),
                     {},
                     {},
                     {},
                     {},
                     {{table(2, "a", "m", 3 * MiB)}},
                     {{table(3, "a", "f", MiB), table(4, "x", "z", MiB)}}}),
       {},
       Choice::nothing()},
      {"quiet, the last level outweighs the levels above: nothing",
       make_version({l0({table(1, "a", "c", MiB)}),
                     {},
                     {},
                     {},
                     {},
                     {{table(2, "a", "m", 3 * MiB)}},
                     {{table(3, "a", "f", 5 * MiB), table(4, "x", "z", MiB)}}}),
       {},
       Choice::nothing(),
       true},
      {"quiet, a merge holds a table of the last level: nothing",
       make_version({l0({table(1, "a", "c", MiB)}),
                     {},
                     {},
                     {},
                     {},
                     {{table(2, "a", "m", 3 * MiB)}},
                     {{table(3, "a", "f", MiB), table(4, "x", "z", MiB)}}}),
       {4},
       Choice::nothing(),
       true},
  };
  for (const auto& c : cases) {
    // The streamed part is evaluated only when the comparison fails, so choose runs a second time
    // just for the message.
    EXPECT_EQ(s.choose(c.version, Config(), c.hidden, c.quiet), c.want)
        << c.name << ": got " << s.choose(c.version, Config(), c.hidden, c.quiet).debug();
  }
  // A last level its policy leaves uncompressed gains nothing from a fold.
  Config plain;
  plain.data_block_compression_policy = CompressionPolicy::disabled();
  // Counts from the end to reach the first quiet case, the one that folds under the default
  // Config. Adding or removing cases after it shifts this index, and the check could then pass on
  // a case that gives nothing anyway.
  EXPECT_EQ(s.choose(cases[cases.size() - 4].version, plain, {}, true), Choice::nothing());
}

// An idle check folds the levels above the last into it when the last level's overlapping
// bytes are at most kIdleFoldCost times theirs, compressed or not; a check while writes go on
// never does, nor one that would rewrite more or meet a running merge.
TEST(LeveledStrategy, IdleFoldsUpperLevelsIntoTheLastWhenCheap) {
  const std::uint64_t T = LeveledStrategy().target_size;
  // The levels above hold 1 + 3 = 4 MiB, so the limit of 2.5 times is 10 MiB: a table 3 of 10 MiB
  // still folds and one of 11 MiB does not. Table 4 starts at x, beyond both upper tables, so its
  // 50 MiB count neither as cost nor as input.
  auto shape = [](std::uint64_t last_bytes) {
    return make_version({{{table(1, "a", "c", MiB)}},
                         {},
                         {},
                         {},
                         {},
                         {{table(2, "a", "m", 3 * MiB)}},
                         {{table(3, "a", "f", last_bytes), table(4, "x", "z", 50 * MiB)}}});
  };
  Config plain;
  plain.data_block_compression_policy = CompressionPolicy::disabled();
  struct IdleCase {
    const char* name;
    Version version;
    HiddenSet hidden;
    bool idle;
    Choice want;
  };
  // The cases that expect nothing for a hidden table or for two runs in level 5 are cheap enough
  // to fold by size, so only the condition in their name can stop them.
  const std::vector<IdleCase> cases = {
      {"idle: the tables above and the last-level tables they overlap",
       shape(10 * MiB),
       {},
       true,
       Choice::merge({{1, 2, 3}, 6, 2, T})},
      {"writes go on: nothing", shape(10 * MiB), {}, false, Choice::nothing()},
      {"idle, over 2.5 times the bytes above to rewrite: nothing",
       shape(11 * MiB),
       {},
       true,
       Choice::nothing()},
      {"idle, a merge holds a table above: nothing", shape(MiB), {2}, true, Choice::nothing()},
      {"idle, level 5 of two runs: nothing",
       make_version({{},
                     {},
                     {},
                     {},
                     {},
                     {{table(1, "a", "c", MiB)}, {table(2, "b", "d", MiB)}},
                     {{table(3, "a", "f", MiB)}}}),
       {},
       true,
       Choice::nothing()},
      {"idle, everything in the last level: nothing",
       make_version({{}, {}, {}, {}, {}, {}, {{table(3, "a", "f", MiB)}}}),
       {},
       true,
       Choice::nothing()},
  };
  for (const auto& c : cases) {
    LeveledStrategy s;
    // Idleness is a field of the strategy, not an argument of choose, so it must be set before the
    // call.
    s.idle = c.idle;
    // Both configs must give the same choice. This sets the idle fold apart from the quiet one
    // above, which does nothing when the last level stays uncompressed.
    for (const Config& config : {plain, Config()}) {
      EXPECT_EQ(s.choose(c.version, config, c.hidden), c.want)
          << c.name << ": got " << s.choose(c.version, config, c.hidden).debug();
    }
  }
}

TEST(LeveledStrategy, TargetSizesAndConfig) {
  LeveledStrategy s;
  // Each canonical level may hold ten times the one before it: 256 MiB, then 2560 MiB.
  EXPECT_EQ(s.level_target_size(1), 256 * MiB);
  EXPECT_EQ(s.level_target_size(2), 2560 * MiB);
  auto cfg = s.get_config();
  // An assertion that ends the test, because the lines below index into cfg.
  ASSERT_EQ(cfg.size(), 3u);
  EXPECT_EQ(cfg[0].first, Slice("leveled_l0_threshold"));
  EXPECT_EQ(cfg[0].second.size(), 1u);
  EXPECT_EQ(cfg[2].second.size(), 5u);
}

TEST(FifoStrategy, DropsOldestBySizeAndByAge) {
  // Creation times and the clock are in nanoseconds, while the ttl given to FifoStrategy is in
  // seconds.
  const u128 sec = 1000000000;
  const u128 now = 1000 * sec;
  auto run = [&] {
    return make_version({{{table(1, "a", "b", 60, 10 * sec), table(2, "c", "d", 60, 20 * sec),
                           table(3, "e", "f", 60, 30 * sec)}}});
  };
  struct FifoCase {
    const char* name;
    FifoStrategy s;
    Choice want;
  };
  // Three tables of 60 bytes make 180. With a limit of 100, dropping table 1 leaves 120, still too
  // much, and dropping table 2 leaves 60. At 1000 s the tables are 990, 980 and 970 s old, so a
  // ttl of 975 takes the first two.
  const std::vector<FifoCase> cases = {
      {"over the limit drops the two oldest", FifoStrategy(100, std::nullopt),
       Choice::dropping({1, 2})},
      {"under the limit keeps all", FifoStrategy(1000, std::nullopt), Choice::nothing()},
      {"ttl drops old tables under the limit", FifoStrategy(1000, 975), Choice::dropping({1, 2})},
      {"ttl 0 means none", FifoStrategy(1000, 0), Choice::nothing()},
  };
  for (const auto& c : cases) {
    // The time is passed in, so the ages do not depend on when the test runs.
    EXPECT_EQ(c.s.choose_at(run(), {}, now), c.want)
        << c.name << ": got " << c.s.choose_at(run(), {}, now).debug();
  }
  // Overlapping level-0 runs are one list by age; no stop.
  auto two_runs =
      make_version({{{table(1, "a", "z", 60, 30 * sec)}, {table(2, "a", "z", 60, 10 * sec)}}});
  // The total is 120 against a limit of 70. Table 2 goes although it sits in the second run,
  // because it was created at 10 s and table 1 at 30 s.
  EXPECT_EQ(FifoStrategy(70, std::nullopt).choose_at(two_runs, {}, now), Choice::dropping({2}));
}

}  // namespace
}  // namespace ledra
