// Helpers for the graph tests: an open in-memory database and node builders with edges.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "memory/embedded.h"
#include "storage/engine.h"
#include "storage/test_util.h"

namespace zuruver::graph::testing {

struct EdgeSpec {
  NodeId target;
  u32 label = 0;
  bool reverse = false;
  u64 created_ms = 1;
};

inline UnifiedNode node_with_edges(NodeId id, const std::vector<EdgeSpec>& edges) {
  UnifiedNode n(id);
  for (const EdgeSpec& s : edges) {
    n.add_edge(s.target, s.label);
    n.edges.back().reverse = s.reverse;
    n.edges.back().created_ms = s.created_ms;
  }
  return n;
}

// An in-memory database; `put` stores a node with the given edges.
class GraphDb {
 public:
  explicit GraphDb(Config c = {}) {
    c.backend = BackendKind::InMemory;
    c.storage_path = dir_.file("db");
    auto db = memory::Embedded::open_with_config(std::move(c));
    if (!db) {
      ADD_FAILURE() << db.error().to_string();
      return;
    }
    db_ = std::make_unique<memory::Embedded>(*db);
    engine_ = *db_->engine_handle();
  }
  void put(NodeId id, const std::vector<EdgeSpec>& edges = {}) {
    auto s = engine_->insert(node_with_edges(id, edges));
    ASSERT_TRUE(s) << s.error().to_string();
  }
  storage::StorageEngine& engine() { return *engine_; }
  const memory::Embedded& handle() { return *db_; }

 private:
  storage::testing::TempDir dir_;
  std::unique_ptr<memory::Embedded> db_;
  std::shared_ptr<storage::StorageEngine> engine_;
};

}  // namespace zuruver::graph::testing
