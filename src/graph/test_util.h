// Helpers for the graph tests: an open in-memory database and node builders with edges.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "memory/embedded.h"
#include "storage/backend_registry.h"
#include "storage/engine/engine.h"
#include "storage/in_memory_backend.h"
#include "storage/test_util.h"

namespace zuruver::graph::testing {

// Field order matters because tests fill this by position: `{3, 7, false, 500}` is a forward edge
// to 3 with label 7 created at 500, and `{3}` alone is a forward edge with label 0 created at 1.
struct EdgeSpec {
  NodeId target;
  u32 label = 0;
  bool reverse = false;
  u64 created_ms = 1;
};

// Edges keep the order of `edges`, repeats included, and depth-first and topological tests depend
// on that order.
inline UnifiedNode node_with_edges(NodeId id, const std::vector<EdgeSpec>& edges) {
  UnifiedNode n(id);
  for (const EdgeSpec& s : edges) {
    n.add_edge(s.target, s.label);
    // add_edge takes only target and label, so the other two fields are set on the edge it has
    // just appended.
    n.edges.back().reverse = s.reverse;
    n.edges.back().created_ms = s.created_ms;
  }
  return n;
}

// Forwards to an in-memory backend; batched reads fail while `fail_reads` is set.
class FailingReadBackend final : public storage::StorageBackend {
 public:
  // Atomic, so a test can switch it while an engine is open on this backend; tests insert their
  // nodes first and set it afterwards.
  std::atomic<bool> fail_reads{false};
  storage::InMemoryBackend inner;

  Result<std::vector<storage::KvPair>> scan(storage::BackendPartition p) override {
    return inner.scan(p);
  }
  Result<std::unique_ptr<storage::ScanIterator>> scan_prefix_iter(
      storage::BackendPartition p, std::string_view prefix) override {
    return inner.scan_prefix_iter(p, prefix);
  }
  Status put(storage::BackendPartition p, std::string_view k, std::string_view v) override {
    return inner.put(p, k, v);
  }
  Result<std::optional<storage::Bytes>> get(storage::BackendPartition p,
                                            std::string_view k) override {
    return inner.get(p, k);
  }
  Result<std::vector<storage::KvPair>> get_many(storage::BackendPartition p,
                                                const std::vector<storage::Bytes>& k) override {
    // Only this call fails. It is the read path the traverser's get_many depends on, while single
    // reads, scans and writes still reach `inner`.
    if (fail_reads) return std::unexpected(Error::backend("injected read failure"));
    return inner.get_many(p, k);
  }
  Status remove(storage::BackendPartition p, std::string_view k) override {
    return inner.remove(p, k);
  }
  Status write_batch(std::vector<storage::BackendWriteOp> ops) override {
    return inner.write_batch(std::move(ops));
  }
  // Reports the word of the kind that use_backend registers it under, not that of the in-memory
  // backend it wraps.
  std::uint32_t capabilities() const override {
    return storage::capability_word(BackendKind::Kelpo);
  }
};

// Makes every later open of the Kelpo kind use `backend`, which outlives those opens (a durable
// backend).
inline void use_backend(std::shared_ptr<storage::StorageBackend> backend) {
  // The factory ignores path and config and hands out the same object each time; its captured
  // shared_ptr keeps the backend and its data alive between opens.
  storage::BackendRegistry::register_default_factory(
      BackendKind::Kelpo,
      [backend](const std::string&, const Config&)
          -> Result<std::shared_ptr<storage::StorageBackend>> { return backend; });
}

// An in-memory database; `put` stores a node with the given edges.
class GraphDb {
 public:
  // Backend and path in `c` are overwritten; the other settings, such as a memory limit, stay as
  // the caller gave them.
  explicit GraphDb(Config c = {}) {
    c.backend = BackendKind::InMemory;
    c.storage_path = dir_.file("db");
    auto db = memory::Embedded::open_with_config(std::move(c));
    if (!db) {
      // ASSERT macros cannot be used in a constructor, so the failure is recorded and both
      // pointers stay null.
      ADD_FAILURE() << db.error().to_string();
      return;
    }
    db_ = std::make_unique<memory::Embedded>(*db);
    engine_ = *db_->engine_handle();
  }
  void put(NodeId id, const std::vector<EdgeSpec>& edges = {}) {
    auto s = engine_->insert(node_with_edges(id, edges));
    // A failed ASSERT leaves only put; the calling test goes on, marked as failed.
    ASSERT_TRUE(s) << s.error().to_string();
  }
  storage::StorageEngine& engine() { return *engine_; }
  const memory::Embedded& handle() { return *db_; }

 private:
  // Declared first and so destroyed last: the directory outlasts the handle and engine that use
  // it.
  storage::testing::TempDir dir_;
  std::unique_ptr<memory::Embedded> db_;
  std::shared_ptr<storage::StorageEngine> engine_;
};

}  // namespace zuruver::graph::testing
