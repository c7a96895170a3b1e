/*
 * Checks classification with fixed inputs, detection on the real machine, and the version override
 * through a MapEnv instead of the process environment. Detection is compared with values taken
 * from its own report, so the test holds on different hardware.
 */
#include "core/hardware.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/log.h"

namespace zuruver {
namespace {

constexpr uint64_t GiB = 1ull << 30;

// The second and third rows sit on either side of the 4 GiB threshold. One byte less changes the
// profile and also costs a whole GiB in the score: 3 * 2 + 2 + 5 = 13 against 15. In the last row
// 2^62 >> 30 is 2^32, so the sum is 2^33 + 6 and the stored score is 6.
TEST(HardwareTest, ClassificationTable) {
  struct {
    std::optional<uint64_t> cores, memory;
    uint64_t want_cores, want_memory;
    HardwareProfile profile;
    uint32_t score;
  } cases[] = {
      {8, 16 * GiB, 8, 16 * GiB, HardwareProfile::Performance, 45},
      {2, 4 * GiB, 2, 4 * GiB, HardwareProfile::Performance, 15},
      {2, 4 * GiB - 1, 2, 4 * GiB - 1, HardwareProfile::LowResource, 13},
      {4, std::nullopt, 4, GiB, HardwareProfile::LowResource, 11},  // memory query failed
      {std::nullopt, 2 * GiB, 1, 2 * GiB, HardwareProfile::LowResource, 10},
      {0, 2 * GiB, 1, 2 * GiB, HardwareProfile::LowResource, 10},
      // The score keeps the low 32 bits.
      {1, (uint64_t{1} << 62), 1, (uint64_t{1} << 62), HardwareProfile::Performance,
       static_cast<uint32_t>((uint64_t{1} << 33) + 6)},
  };
  for (auto& tc : cases) {
    HardwareReport r = HardwareScout::from_measurements(tc.cores, tc.memory);
    EXPECT_EQ(r.logical_cores, tc.want_cores);
    EXPECT_EQ(r.total_memory_bytes, tc.want_memory);
    EXPECT_EQ(r.profile, tc.profile);
    EXPECT_EQ(r.score, tc.score);
    EXPECT_EQ(r.kernel_class, 2);
  }
}

TEST(HardwareTest, DetectLogsSummaryAndCellIsStable) {
  // The capture has to exist before detect runs: the summary is an info event, which the default
  // warn level would filter out.
  log::CaptureSink capture;
  HardwareReport r = HardwareScout::detect();
  EXPECT_GE(r.logical_cores, 1u);
  EXPECT_GT(r.total_memory_bytes, 0u);
  auto msgs = capture.messages("zuruver::hardware", log::Level::info);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], fmt::format("Hardware Profile: {} | Cores: {} | RAM: {}GB | Score: {}",
                                 debug_name(r.profile), r.logical_cores, r.total_memory_bytes >> 30,
                                 r.score));

  // Drops the line logged by the direct detect call, so the count below covers hardware_report
  // alone.
  capture.clear();
  std::vector<const HardwareReport*> seen(4);
  std::vector<std::thread> threads;
  // The threads write to different elements, so the vector needs no lock; i is captured by value
  // because the loop goes on changing it.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &hardware_report(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // At most one rather than exactly one: if the report was already built earlier in the process,
  // nothing is logged here.
  EXPECT_LE(capture.messages("zuruver::hardware", log::Level::info).size(), 1u);
  EXPECT_EQ(hardware_report(), *seen[0]);
}

TEST(HardwareTest, ReportedVersion) {
  struct {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "0.8.0"}, {"  1.2.3-dev \t", "1.2.3-dev"}, {"   ", "0.8.0"}, {"", "0.8.0"},
      {"9.9\xff", "0.8.0"},
  };
  for (auto& tc : cases) {
    MapEnv env;
    if (tc.value) env.set("ZURUVER_REPORTED_VERSION", *tc.value);
    EXPECT_EQ(reported_version(env), tc.want);
  }
}

}  // namespace
}  // namespace zuruver
