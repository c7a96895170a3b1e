/*
 * Exercises the logging facade through its public functions: logger identity, capturing, level
 * handling, the two output formats and concurrent use. Loggers, output sink and levels are shared
 * by the whole process, so a test that changes them has to put them back for the tests that
 * follow.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace zuruver::log {
namespace {

TEST(LogTest, SameTargetGivesSameLogger) {
  auto& a = logger("zuruver::test_a");
  auto& b = logger("zuruver::test_a");
  auto& c = logger("zuruver::test_c");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  EXPECT_EQ(a.name(), "zuruver::test_a");
}

TEST(LogTest, CaptureRecordsEveryLevelInOrderAcrossTargets) {
  CaptureSink capture;
  logger("zuruver::x").debug("first {}", 1);
  logger("zuruver::y").warn("second");
  logger("zuruver::x").warn("third");
  // Trace lies below the default output threshold; it arrives because the live capture has lowered
  // this logger's level.
  logger("zuruver::x").trace("fourth");
  std::vector<Record> want = {{Level::debug, "zuruver::x", "first 1"},
                              {Level::warn, "zuruver::y", "second"},
                              {Level::warn, "zuruver::x", "third"},
                              {Level::trace, "zuruver::x", "fourth"}};
  EXPECT_EQ(capture.records(), want);
  EXPECT_EQ(capture.messages("zuruver::x", Level::warn), std::vector<std::string>{"third"});
  EXPECT_EQ(capture.records("zuruver::y").size(), 1u);
  EXPECT_TRUE(capture.contains("fourth"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LogTest, CaptureStopsWhenDestroyedAndLevelIsRestored) {
  // Sets the level explicitly, since the expectations after the block depend on process-wide
  // state.
  set_level(Level::warn);
  {
    CaptureSink capture;
    EXPECT_TRUE(logger("zuruver::z").should_log(Level::debug));
  }
  EXPECT_FALSE(logger("zuruver::z").should_log(Level::debug));
  EXPECT_TRUE(logger("zuruver::z").should_log(Level::warn));
  // The logger already exists and is back at warn, so the info event below is recorded only if a
  // new capture lowers existing loggers again.
  CaptureSink later;
  logger("zuruver::z").info("after");
  EXPECT_EQ(later.records().size(), 1u);
}

TEST(LogTest, OutputFormatsPlainAndJson) {
  auto out = std::make_shared<std::ostringstream>();
  // The sink keeps a reference to the stream, so out must outlive its use as the output sink.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
  set_output_sink(sink);
  set_level(Level::info);

  set_format(Format::Plain);
  logger("zuruver::fmt").info("hello \"plain\"");
  EXPECT_NE(out->str().find("INFO zuruver::fmt: hello \"plain\""), std::string::npos) << out->str();
  // Emptying the stream matters before the JSON part: parse expects one document and would fail on
  // a leftover plain line.
  out->str("");

  set_format(Format::Json);
  // 0xff cannot occur in valid UTF-8, so this line parses only if the formatter replaces it. The
  // check below compares the four characters before that byte.
  logger("zuruver::fmt").warn("bad \xff byte \"q\"");
  auto j = nlohmann::json::parse(out->str());
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["target"], "zuruver::fmt");
  EXPECT_EQ(j["message"].get<std::string>().substr(0, 4), "bad ");
  EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));
  out->str("");

  logger("zuruver::fmt").debug("below the output level");
  EXPECT_EQ(out->str(), "");

  // Restores the defaults used elsewhere; the null sink also detaches the one that refers to the
  // local stream before that stream is destroyed.
  set_format(Format::Plain);
  set_level(Level::warn);
  set_output_sink(nullptr);
}

TEST(LogTest, ConcurrentLoggingIsCapturedCompletely) {
  CaptureSink capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Looking the logger up in each iteration mixes table access with logging. The total is 4 *
      // 250 = 1000; the order between threads is left open.
      for (int i = 0; i < 250; ++i) logger(fmt::format("zuruver::t{}", t)).debug("m{}", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.records().size(), 1000u);
}

TEST(LogTest, WithFieldAppendsKeyValue) {
  EXPECT_EQ(with_field("ZURUVER_PORT", "val", "8080"), "ZURUVER_PORT val=8080");
}

}  // namespace
}  // namespace zuruver::log
