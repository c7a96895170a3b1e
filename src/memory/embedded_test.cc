/*
 * Exercises an open database handle at its edges: a close seen by every copy, the read-only
 * refusals, an audit log that opens or only warns, the process-wide prefetch mode, operations
 * racing a close, and an open whose backend is not registered. The tests start from the fixture's
 * in-memory Config, change what they need and open through open_with_config. Many expectations
 * compare whole error or log texts, so rewording a message breaks them. Where a failure is only
 * logged, a CaptureSink must be alive before the call that logs it.
 */
#include "memory/embedded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/prefetch.h"
#include "memory/derived_index.h"
#include "memory/index_state.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {

using storage::testing::read_file;
using storage::testing::TempDir;
using storage::testing::write_file;

// Holds the temporary folder that the configured paths lie in, so the folder outlives the handles
// a test body opens.
class EmbeddedTest : public ::testing::Test {
 protected:
  // Tests that open a second database replace storage_path, as this path is the same on each call.
  Config config() const {
    Config c;
    c.backend = BackendKind::InMemory;
    c.storage_path = dir_.file("db");
    return c;
  }
  TempDir dir_;
};

TEST_F(EmbeddedTest, CloseThroughOneCopyClosesAll) {
  auto db = Embedded::open_with_config(config());
  ASSERT_TRUE(db) << db.error().to_string();
  Embedded copy = *db;
  auto engine = copy.engine_handle();
  ASSERT_TRUE(engine);
  // Goes straight to the engine, so node 5 can be read back after the close through the reference
  // taken above.
  ASSERT_TRUE((*engine)->insert(UnifiedNode(5)));
  ASSERT_TRUE(db->flush());

  log::CaptureSink sink;
  ASSERT_TRUE(db->close());
  auto after = copy.engine_handle();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "Engine not initialized");
  EXPECT_EQ(copy.flush().error().to_string(), "Engine not initialized");
  // An operation that took the engine before the close finishes on it.
  EXPECT_TRUE((*(*engine)->get(5)).has_value());
  EXPECT_EQ(copy.capabilities(), (Capabilities{true, true, true, false}));

  // Drops what the first close logged, so the count below covers the second close alone.
  sink.clear();
  ASSERT_TRUE(copy.close());  // a second close succeeds and only warns
  auto warnings = sink.messages("zuruver::sdk::builder", log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "flush failed: Engine not initialized");
}

TEST_F(EmbeddedTest, ReadOnlyGuardTexts) {
  Config c = config();
  c.read_only = true;
  auto db = Embedded::open_with_config(c);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(db->capabilities().read_only);
  struct Case {
    std::string_view reason;
    std::string want;
  } cases[] = {
      {kReadOnlyOperationReason,
       "Validation error on read_only: this operation is not available when ZuruvER is opened "
       "read-only"},
      {kImportFileReadOnlyReason,
       "Validation error on read_only: import_file is not available when ZuruvER is opened "
       "read-only"},
      {kRepairTextIndexReadOnlyReason,
       "Validation error on read_only: repair_text_index is not available when ZuruvER is opened "
       "read-only"},
  };
  for (const auto& cs : cases)
    EXPECT_EQ(db->check_writable(cs.reason).error().to_string(), cs.want);
  // flush refuses with the default reason, which is why the first case's text serves here and in
  // the close warning below.
  EXPECT_EQ(db->flush().error().to_string(), cases[0].want);

  // Derived-index writes through a read-only engine are refused by the engine.
  auto store = db->index_store(*db->engine_handle());
  MemoryRecord r;
  r.ns = "ns";
  r.key = "k";
  EXPECT_EQ(replace_derived_indexes(*store, nullptr, &r).error().to_string(),
            "Validation error on read_only: StorageEngine is read-only; write operation rejected");

  log::CaptureSink sink;
  ASSERT_TRUE(db->close());
  auto warnings = sink.messages("zuruver::sdk::builder", log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "flush failed: " + cases[0].want);
}

TEST_F(EmbeddedTest, AuditLogOpensOrOnlyWarns) {
  Config c = config();
  c.audit_log_path = dir_.file("logs/deep/audit.log");
  // Limits of 0 are raised to 1, as the logger's getters show below.
  c.audit_max_bytes = 0;
  c.audit_max_files = 0;
  auto db = Embedded::open_with_config(c);
  ASSERT_TRUE(db);
  ASSERT_NE(db->audit_logger(), nullptr);
  EXPECT_EQ(db->audit_logger()->max_bytes(), 1u);
  EXPECT_EQ(db->audit_logger()->max_files(), 1u);
  db->audit(AuditEvent::make("put", "ns", "k", "ok", std::nullopt));
  // Matches the line from the op field to its end; whatever precedes op is left unchecked.
  std::string line = read_file(*c.audit_log_path);
  EXPECT_TRUE(line.find("\"op\":\"put\",\"namespace\":\"ns\",\"key\":\"k\",\"outcome\":\"ok\","
                        "\"reason\":null}\n") != std::string::npos)
      << line;
  db->close();

  // A plain file stands where the log's folder would have to be, so the log cannot be opened while
  // the database itself can.
  write_file(dir_.file("plain"), "x");
  Config bad = config();
  bad.storage_path = dir_.file("db2");
  bad.audit_log_path = dir_.file("plain/audit.log");
  log::CaptureSink sink;
  auto db2 = Embedded::open_with_config(bad);
  ASSERT_TRUE(db2);
  EXPECT_EQ(db2->audit_logger(), nullptr);
  EXPECT_TRUE(sink.contains("audit log disabled: could not open audit_log_path"));
  db2->audit(AuditEvent::make("put", "ns", "k", "ok", std::nullopt));  // dropped silently
  EXPECT_FALSE(std::filesystem::exists(dir_.file("plain/audit.log")));
}

TEST_F(EmbeddedTest, FirstOpenFixesPrefetchMode) {
  Config a = config();
  a.prefetch = PrefetchMode::Disabled;
  auto db = Embedded::open_with_config(a);
  ASSERT_TRUE(db);
  auto first = stored_process_prefetch_mode();
  ASSERT_TRUE(first.has_value());
  Config b = config();
  b.storage_path = dir_.file("other");
  // Another test in this process may have fixed the mode already, so the second open asks for the
  // opposite of what is stored, not of what the first config asked for.
  b.prefetch = *first == PrefetchMode::Disabled ? PrefetchMode::Enabled : PrefetchMode::Disabled;
  auto db2 = Embedded::open_with_config(b);
  ASSERT_TRUE(db2);
  EXPECT_EQ(stored_process_prefetch_mode(), first);
}

TEST_F(EmbeddedTest, ConcurrentOperationsAndClose) {
  auto db = Embedded::open_with_config(config());
  ASSERT_TRUE(db);
  std::atomic<int> ok{0};
  std::atomic<int> closed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the handle, and all copies share the slot that the main thread
    // empties.
    threads.emplace_back([&, t, copy = *db] {
      for (int i = 0; i < 200; ++i) {
        auto engine = copy.engine_handle();
        if (!engine) {
          EXPECT_EQ(engine.error().kind(), ErrorKind::NotInitialized);
          closed.fetch_add(1);
          continue;
        }
        auto store = copy.index_store(*engine);
        MemoryRecord r;
        r.ns = "ns";
        r.key = fmt::format("t{}-{}", t, i);
        r.payload = "shared words";
        r.node_id = memory_node_id(r.ns, r.key);
        if (replace_derived_indexes(*store, nullptr, &r)) ok.fetch_add(1);
      }
    });
  }
  // Only gives the threads a chance to start; any split between finished and refused operations is
  // accepted.
  std::this_thread::yield();
  db->close();
  for (auto& th : threads) th.join();
  // 4 threads times 200 rounds is 800. A round adds to exactly one counter unless its index write
  // fails, so a failure on an engine taken before the close shows up as a shortfall.
  EXPECT_EQ(ok.load() + closed.load(), 800);
}

TEST_F(EmbeddedTest, MissingBackendFailsTheOpen) {
  Config c = config();
  c.backend = BackendKind::Kelpo;  // no Kelpo factory in this binary
  log::CaptureSink sink;
  auto db = Embedded::open_with_config(c);
  // With a factory registered the open may succeed, and then there is no failure to check.
  if (db) GTEST_SKIP() << "a Kelpo backend is registered";
  EXPECT_FALSE(sink.messages("zuruver::sdk::builder", log::Level::err).empty());
}

}  // namespace
}  // namespace zuruver::memory
