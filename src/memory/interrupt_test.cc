// A stop requested through the calling thread's cancel check ends a long call at a chunk
// boundary: the chunks before it stay whole, with their index entries, and nothing after it is
// written. The check stops at a chosen call, so the tests need no signal and no timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "memory/bulk_import.h"
#include "memory/embedded.h"
#include "memory/export.h"
#include "memory/test_util.h"

namespace zuruver::memory {
namespace {

using testing::input;

// A check that asks to stop at its `stop_at`-th call.
cancel::Scope stop_at_call(int stop_at, int& calls) {
  return cancel::Scope([stop_at, &calls] { return ++calls >= stop_at; });
}

bool is_interrupted(const auto& r) {
  return !r && r.error().to_string() == cancel::interrupted_error().to_string();
}

class InterruptTest : public testing::DbTest {
 protected:
  void reopen_with_chunks(u32 n) {
    db().close();
    auto c = config();
    c.batch_size = n;
    c.bulk_commit_interval = n;
    open(c);
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto records = db().records_for_namespace("ns", {});
    EXPECT_TRUE(records);
    if (records) {
      for (const auto& r : *records) out.push_back(r.key);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The derived and text partitions as written must be what a full rebuild derives.
  void expect_indexes_in_step() {
    auto before = std::vector{partition(BackendPartition::NamespaceIndex),
                              partition(BackendPartition::PayloadIndex),
                              partition(BackendPartition::TextIndex)};
    ASSERT_TRUE(db().rebuild_derived_indexes_with_report());
    ASSERT_TRUE(db().rebuild_text_index_with_report());
    auto after = std::vector{partition(BackendPartition::NamespaceIndex),
                             partition(BackendPartition::PayloadIndex),
                             partition(BackendPartition::TextIndex)};
    EXPECT_EQ(before, after);
  }
};

std::vector<std::string> key_range(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("k" + std::to_string(i));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(InterruptTest, PutBatchKeepsTheChunksBeforeTheStop) {
  reopen_with_chunks(10);
  std::vector<MemoryInput> in;
  for (int i = 0; i < 100; ++i) {
    auto r = input("k" + std::to_string(i), "word" + std::to_string(i % 7));
    r.metadata["tag"] = Value::make_int(i % 3);
    in.push_back(std::move(r));
  }
  int calls = 0;
  {
    auto scope = stop_at_call(4, calls);
    EXPECT_TRUE(is_interrupted(db().put_batch(std::move(in))));
  }
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(keys(), key_range(30));
  expect_indexes_in_step();
}

TEST_F(InterruptTest, BulkImportIndexesTheChunksBeforeTheStop) {
  reopen_with_chunks(10);
  std::string body = "[";
  for (int i = 0; i < 50; ++i) {
    if (i) body += ",";
    body += R"({"namespace":"ns","key":"k)" + std::to_string(i) + R"(","payload":"text )" +
            std::to_string(i) + R"(","metadata":{}})";
  }
  body += "]";
  std::string stream = "TDBJSON\n\x01";
  for (int b = 0; b < 8; ++b) stream.push_back(static_cast<char>(b == 0 ? 50 : 0));
  stream += body;
  int calls = 0;
  {
    auto scope = stop_at_call(3, calls);
    EXPECT_TRUE(is_interrupted(bulk_import_stream(db(), stream)));
  }
  EXPECT_EQ(keys(), key_range(20));
  expect_indexes_in_step();
}

TEST_F(InterruptTest, ExportStoppedLeavesNoFile) {
  std::vector<MemoryInput> in;
  for (int i = 0; i < 400; ++i) in.push_back(input("k" + std::to_string(i), std::string(80, 'x')));
  ASSERT_TRUE(db().put_batch(std::move(in)));
  const std::string path = dir_.file("out.jsonl");
  int calls = 0;
  {
    auto scope = stop_at_call(2, calls);  // after the first buffered write
    EXPECT_TRUE(is_interrupted(export_namespace(db(), "ns", path)));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The temporary file is gone too.
  for (const auto& e : std::filesystem::directory_iterator(dir_.file(""))) {
    EXPECT_EQ(e.path().filename().string().find(".out.jsonl."), std::string::npos);
  }
}

TEST_F(InterruptTest, RebuildIndexStoppedBeforeItStartsChangesNothing) {
  put(input("a", "alpha"));
  const auto text = partition(BackendPartition::TextIndex);
  int calls = 0;
  {
    auto scope = stop_at_call(1, calls);
    EXPECT_TRUE(is_interrupted(db().rebuild_index()));
  }
  EXPECT_EQ(partition(BackendPartition::TextIndex), text);
  // Without a check, nothing stops.
  EXPECT_TRUE(db().rebuild_index());
}

}  // namespace
}  // namespace zuruver::memory
