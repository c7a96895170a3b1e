#include "core/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace zuruver::cancel {
namespace {

TEST(CancelTest, ChecksOnlyTheInstallingThreadAndStopsForGood) {
  EXPECT_FALSE(requested());
  EXPECT_TRUE(checkpoint().has_value());
  int asked = 0;
  bool stop = false;
  {
    Scope scope([&] {
      ++asked;
      return stop;
    });
    EXPECT_FALSE(requested());
    bool other_thread = true;
    std::thread([&] { other_thread = requested(); }).join();
    EXPECT_FALSE(other_thread);
    EXPECT_EQ(asked, 1);
    stop = true;
    auto st = checkpoint();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(), interrupted_error().to_string());
    stop = false;  // a stop is not taken back
    EXPECT_TRUE(requested());
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(scope.stopped());
  }
  EXPECT_FALSE(requested());
}

TEST(CancelTest, NestedScopesAndSuspendRestoreTheOuterCheck) {
  Scope outer([] { return true; });
  {
    Scope inner([] { return false; });
    EXPECT_FALSE(requested());
  }
  {
    Suspend hidden;
    EXPECT_FALSE(requested());
  }
  EXPECT_TRUE(requested());
}

}  // namespace
}  // namespace zuruver::cancel
