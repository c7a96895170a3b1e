#include "core/prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/filter_op.h"
#include "core/log.h"

namespace zuruver {
namespace {

// The cell is process-wide and set once, so every assertion about it lives in this one test.
TEST(PrefetchTest, FirstStoreWinsAcrossThreads) {
  ASSERT_FALSE(stored_process_prefetch_mode().has_value());

  // Before any open the mode comes from a fresh environment configuration, with its events.
  {
    log::CaptureSink capture;
    process_prefetch_mode();
    EXPECT_FALSE(capture.messages("zuruver::config", log::Level::debug).empty());
  }

  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      PrefetchMode m = i % 2 ? PrefetchMode::Enabled : PrefetchMode::Auto;
      if (store_process_prefetch_mode(m)) winners.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  auto stored = stored_process_prefetch_mode();
  ASSERT_TRUE(stored.has_value());

  EXPECT_FALSE(store_process_prefetch_mode(PrefetchMode::Disabled));
  EXPECT_EQ(stored_process_prefetch_mode(), stored);

  // Once stored, reading builds no configuration.
  log::CaptureSink capture;
  EXPECT_EQ(process_prefetch_mode(), *stored);
  EXPECT_TRUE(capture.records().empty());
}

TEST(FilterOpTest, SixVariantsInOrder) {
  const FilterOp all[] = {FilterOp::Eq, FilterOp::Neq, FilterOp::Gt,
                          FilterOp::Lt, FilterOp::Gte, FilterOp::Lte};
  const char* names[] = {"Eq", "Neq", "Gt", "Lt", "Gte", "Lte"};
  static_assert(sizeof(FilterOp) == 1);
  for (uint8_t i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(all[i]), i);
    EXPECT_EQ(debug_name(all[i]), names[i]);
    EXPECT_EQ(filter_op_from_u8(i), all[i]);
  }
  EXPECT_FALSE(filter_op_from_u8(6).has_value());
}

}  // namespace
}  // namespace zuruver
