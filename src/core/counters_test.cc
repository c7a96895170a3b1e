/*
 * Tests the counter and gauge types, the two metric lists and the millisecond helper. The cells in
 * core are shared by the whole process and keep their values from one test to the next, so checks
 * on them use differences, lower bounds or a value chosen to exceed earlier ones. Gauges local to
 * a test start at zero and can be compared exactly.
 */
#include "core/counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zuruver::metrics {
namespace {

TEST(CountersTest, ConcurrentAddsFromSeveralThreadsAddUp) {
  uint64_t before = core::EVICTIONS_TOTAL.load();
  uint64_t bytes_before = core::EVICTION_BYTES_TOTAL.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20000; ++i) {
        core::EVICTIONS_TOTAL.add(1);
        core::EVICTION_BYTES_TOTAL.add(3);
      }
    });
  }
  // Joining makes every add in the threads happen before the loads below; without it the relaxed
  // loads could miss some.
  for (auto& t : threads) t.join();
  // 4 threads times 20000 adds give 80000, and 3 bytes each give 240000. Subtracting the earlier
  // readings removes what other tests added.
  EXPECT_EQ(core::EVICTIONS_TOTAL.load() - before, 80000u);
  EXPECT_EQ(core::EVICTION_BYTES_TOTAL.load() - bytes_before, 240000u);
}

TEST(CountersTest, HighWaterGaugeKeepsTheMaximum) {
  // A second, faster open does not lower the startup figure.
  HighWaterGauge startup;
  startup.record(120);
  startup.record(40);
  EXPECT_EQ(startup.load(), 120u);
  core::LAST_STARTUP_MS.record(120);
  core::LAST_STARTUP_MS.record(40);
  // Only a lower bound holds here, because the shared cell may already contain a larger maximum,
  // such as the one the export test records.
  EXPECT_GE(core::LAST_STARTUP_MS.load(), 120u);

  HighWaterGauge g;
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&g, t] {
      // The modulus makes the values climb and fall back instead of arriving sorted: i = 12 gives
      // 95028, while i = 13 gives 102947, which wraps to 2944. The offset t has the threads record
      // neighbouring values, so they compete for the maximum.
      for (uint64_t i = 0; i < 10000; ++i) g.record((i * 7919 + t) % 100003);
    });
  }
  for (auto& t : threads) t.join();
  uint64_t want = 0;
  // Repeats the same sequence on one thread to find the maximum without using the gauge.
  for (uint64_t t = 0; t < 4; ++t)
    for (uint64_t i = 0; i < 10000; ++i) want = std::max(want, (i * 7919 + t) % 100003);
  EXPECT_EQ(g.load(), want);
}

TEST(CountersTest, LevelGaugeWrapsBelowZero) {
  LevelGauge g;
  g.add(+1);
  g.add(-1);
  g.add(-1);
  g.add(-1);
  // The cell goes 1, 0, 2^64 - 1, 2^64 - 2.
  EXPECT_EQ(g.load(), UINT64_MAX - 1);  // quantizations minus promotions, modulo 2^64
  // Wrapping loses nothing: adding 2 to 2^64 - 2 comes back to exactly 0.
  g.add(+2);
  EXPECT_EQ(g.load(), 0u);
}

TEST(CountersTest, SnapshotHasEveryCellButSparseOnly) {
  auto snap = snapshot();
  ASSERT_EQ(snap.size(), 40u);
  EXPECT_EQ(snap.front().name, "LAST_STARTUP_MS");
  EXPECT_EQ(snap.back().name, "LAST_OFFLOAD_LATENCY_MS");
  for (auto& m : snap) EXPECT_NE(m.name, "PLANNER_SPARSE_ONLY_QUERIES_TOTAL");

  // Comparing whole snapshots works only while no other thread updates a cell, since any change
  // between the two calls would make them differ.
  auto before = snapshot();
  core::PLANNER_SPARSE_ONLY_QUERIES_TOTAL.add(5);
  // The cell is never reset, so a repeated run in the same process finds more than 5.
  EXPECT_EQ(core::PLANNER_SPARSE_ONLY_QUERIES_TOTAL.load() >= 5, true);
  EXPECT_EQ(snapshot(), before);  // sparse-only queries show in no snapshot
}

TEST(CountersTest, ExportListsKeysInOrderAndReadsTheRightCells) {
  // Keys, bump functions and exported rows are matched by index, so a new metric must go into the
  // same position in all three.
  const std::vector<std::string> keys = {"startup_ms",
                                         "wal_replay_ms",
                                         "wal_records_replayed",
                                         "ann_rebuild_ms",
                                         "ann_rebuild_scanned_nodes",
                                         "derived_rebuild_ms",
                                         "text_index_rebuild_ms",
                                         "text_postings_written",
                                         "text_index_repairs",
                                         "text_lexical_queries",
                                         "text_lexical_query_ms",
                                         "text_candidates_scored",
                                         "text_consistency_audits",
                                         "text_consistency_audit_failures",
                                         "hybrid_query_ms",
                                         "hybrid_candidates_fused",
                                         "planner_hybrid_queries",
                                         "planner_text_only_queries",
                                         "planner_vector_only_queries",
                                         "records_exported",
                                         "records_imported",
                                         "import_errors",
                                         "derived_prefix_scans",
                                         "derived_full_scan_fallbacks"};

  // Bump each exported cell by a distinct amount (gauges: to a distinct new maximum).
  using namespace core;
  // Gauges ignore values below their maximum, so the base must exceed anything recorded earlier in
  // the process; the tests above record at most 120 in shared gauges. Adding the index gives each
  // cell its own amount, so a key wired to the wrong cell shows a wrong number.
  const uint64_t base = 1'000'000'000;
  std::vector<std::function<void(uint64_t)>> bump = {
      [](uint64_t v) { LAST_STARTUP_MS.record(v); },
      [](uint64_t v) { LAST_WAL_REPLAY_MS.record(v); },
      [](uint64_t v) { LAST_WAL_RECORDS_REPLAYED.record(v); },
      [](uint64_t v) { LAST_ANN_REBUILD_MS.record(v); },
      [](uint64_t v) { LAST_ANN_REBUILD_SCANNED_NODES.record(v); },
      [](uint64_t v) { LAST_DERIVED_REBUILD_MS.record(v); },
      [](uint64_t v) { LAST_TEXT_INDEX_REBUILD_MS.record(v); },
      [](uint64_t v) { TEXT_POSTINGS_WRITTEN_TOTAL.add(v); },
      [](uint64_t v) { TEXT_INDEX_REPAIRS_TOTAL.add(v); },
      [](uint64_t v) { TEXT_LEXICAL_QUERIES_TOTAL.add(v); },
      [](uint64_t v) { LAST_TEXT_LEXICAL_QUERY_MS.record(v); },
      [](uint64_t v) { TEXT_CANDIDATES_SCORED_TOTAL.add(v); },
      [](uint64_t v) { TEXT_CONSISTENCY_AUDITS_TOTAL.add(v); },
      [](uint64_t v) { TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL.add(v); },
      [](uint64_t v) { LAST_HYBRID_QUERY_MS.record(v); },
      [](uint64_t v) { HYBRID_CANDIDATES_FUSED_TOTAL.add(v); },
      [](uint64_t v) { PLANNER_HYBRID_QUERIES_TOTAL.add(v); },
      [](uint64_t v) { PLANNER_TEXT_ONLY_QUERIES_TOTAL.add(v); },
      [](uint64_t v) { PLANNER_VECTOR_ONLY_QUERIES_TOTAL.add(v); },
      [](uint64_t v) { RECORDS_EXPORTED_TOTAL.add(v); },
      [](uint64_t v) { RECORDS_IMPORTED_TOTAL.add(v); },
      [](uint64_t v) { IMPORT_ERRORS_TOTAL.add(v); },
      [](uint64_t v) { DERIVED_PREFIX_SCANS_TOTAL.add(v); },
      [](uint64_t v) { DERIVED_FULL_SCAN_FALLBACKS_TOTAL.add(v); },
  };
  ASSERT_EQ(bump.size(), keys.size());

  // Read before the bumps because the counters may already hold amounts from other tests.
  auto before = exported_metrics();
  ASSERT_EQ(before.size(), keys.size());
  for (size_t i = 0; i < bump.size(); ++i) bump[i](base + i);
  auto after = exported_metrics();
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(after[i].name, keys[i]);
    // Gauges are recognised by key, and these two do not end in "_ms". A new gauge with another
    // kind of name must be added here, or it would be checked as a counter: one that stood at 120
    // would show a growth of 999999880 instead of 1000000000.
    bool gauge = keys[i].ends_with("_ms") || keys[i] == "wal_records_replayed" ||
                 keys[i] == "ann_rebuild_scanned_nodes";
    if (gauge) {
      EXPECT_EQ(after[i].value, base + i);
    } else {
      EXPECT_EQ(after[i].value - before[i].value, base + i);
    }
  }
}

TEST(CountersTest, ElapsedMsIsWholeMilliseconds) {
  auto now = std::chrono::steady_clock::now();
  // A start one hour ahead makes the difference negative.
  EXPECT_EQ(elapsed_ms(now + std::chrono::hours(1)), 0u);  // cannot be computed: 0
  // This is 2999.999 ms, which must round down to 2999 or more, as time passes before the helper
  // reads the clock. The upper bound leaves about one second for a slow machine.
  uint64_t ms = elapsed_ms(now - std::chrono::microseconds(2'999'999));
  EXPECT_GE(ms, 2999u);
  EXPECT_LT(ms, 4000u);
}

}  // namespace
}  // namespace zuruver::metrics
