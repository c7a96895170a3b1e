// Test helpers: an operator over fixed rows that counts its calls, row builders, an in-memory
// engine, and draining a tree.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/operator.h"
#include "storage/engine.h"

namespace zuruver::query::testing {

struct Calls {
  int opens = 0;
  int pulls = 0;
  int closes = 0;
};

// Yields its rows in order; fails the pull at `fail_at` when set.
class RowsOp final : public PhysicalOperator {
 public:
  explicit RowsOp(std::vector<UnifiedNode> rows, std::shared_ptr<Calls> calls = nullptr,
                  std::optional<std::size_t> fail_at = std::nullopt)
      : rows_(std::move(rows)),
        calls_(calls ? std::move(calls) : std::make_shared<Calls>()),
        fail_at_(fail_at) {}
  Status open() override {
    ++calls_->opens;
    pos_ = 0;
    return {};
  }
  Result<std::optional<UnifiedNode>> next() override {
    ++calls_->pulls;
    if (fail_at_ && pos_ == *fail_at_) return std::unexpected(Error::backend("injected"));
    if (pos_ >= rows_.size()) return std::nullopt;
    return std::optional<UnifiedNode>(rows_[pos_++]);
  }
  Status close() override {
    ++calls_->closes;
    return {};
  }
  std::string describe() const override { return "Rows"; }

 private:
  std::vector<UnifiedNode> rows_;
  std::shared_ptr<Calls> calls_;
  std::optional<std::size_t> fail_at_;
  std::size_t pos_ = 0;
};

inline UnifiedNode row(NodeId id,
                       std::initializer_list<std::pair<std::string, Value>> fields = {}) {
  UnifiedNode n(id);
  for (const auto& [k, v] : fields) n.fields[k] = v;
  return n;
}

inline OperatorPtr rows_op(std::vector<UnifiedNode> rows, std::shared_ptr<Calls> calls = nullptr) {
  return std::make_unique<RowsOp>(std::move(rows), std::move(calls));
}

// Opens, pulls to the end and closes; fails the test on an error.
inline std::vector<UnifiedNode> drain(PhysicalOperator& op) {
  std::vector<UnifiedNode> out;
  auto st = op.open();
  EXPECT_TRUE(st) << st.error().to_string();
  if (!st) return out;
  for (;;) {
    auto r = op.next();
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r || !*r) break;
    out.push_back(std::move(**r));
  }
  EXPECT_TRUE(op.close());
  return out;
}

inline std::vector<NodeId> ids(const std::vector<UnifiedNode>& rows) {
  std::vector<NodeId> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// An engine over the in-memory backend; touches no file.
inline std::shared_ptr<storage::StorageEngine> memory_engine() {
  Config c;
  c.backend = BackendKind::InMemory;
  auto e = storage::StorageEngine::open_with_config("/nonexistent/zuruver-query-test", c);
  EXPECT_TRUE(e) << e.error().to_string();
  return e ? *e : nullptr;
}

// A stored node with a 2-dimensional vector and the given fields.
inline UnifiedNode stored(NodeId id, std::initializer_list<std::pair<std::string, Value>> fields,
                          std::vector<float> vec = {1.0f, 0.0f}) {
  UnifiedNode n = row(id, fields);
  n.vector = VectorRepresentations::full(std::move(vec));
  return n;
}

}  // namespace zuruver::query::testing
