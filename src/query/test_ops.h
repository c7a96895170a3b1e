// Test helpers: an operator over fixed rows that counts its calls, row builders, an in-memory
// engine, and draining a tree.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/operator.h"
#include "storage/backend_registry.h"
#include "storage/engine/engine.h"
#include "storage/in_memory_backend.h"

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

// Forwards to an in-memory backend. While `fail_tombstone_reads` is set, reads of the
// "tombstones" partition fail; while `fail_key` is non-empty, writes of that key fail.
class FaultyBackend final : public storage::StorageBackend {
 public:
  std::atomic<bool> fail_tombstone_reads{false};
  std::string fail_key;  // set before the writers start
  storage::InMemoryBackend inner;

  Result<std::vector<storage::KvPair>> scan(storage::BackendPartition p) override {
    return inner.scan(p);
  }
  Result<std::unique_ptr<storage::ScanIterator>> scan_prefix_iter(
      storage::BackendPartition p, std::string_view prefix) override {
    return inner.scan_prefix_iter(p, prefix);
  }
  Status put(storage::BackendPartition p, std::string_view k, std::string_view v) override {
    if (!fail_key.empty() && k == fail_key)
      return std::unexpected(Error::backend("injected write failure"));
    return inner.put(p, k, v);
  }
  Result<std::optional<storage::Bytes>> get(storage::BackendPartition p,
                                            std::string_view k) override {
    if (fail_tombstone_reads && p == storage::BackendPartition::Tombstones)
      return std::unexpected(Error::backend("injected read failure"));
    return inner.get(p, k);
  }
  Result<std::vector<storage::KvPair>> get_many(storage::BackendPartition p,
                                                const std::vector<storage::Bytes>& k) override {
    return inner.get_many(p, k);
  }
  Status remove(storage::BackendPartition p, std::string_view k) override {
    return inner.remove(p, k);
  }
  Status write_batch(std::vector<storage::BackendWriteOp> ops) override {
    for (const auto& op : ops)
      if (!fail_key.empty() && op.key == fail_key)
        return std::unexpected(Error::backend("injected write failure"));
    return inner.write_batch(std::move(ops));
  }
  std::uint32_t capabilities() const override {
    return storage::capability_word(BackendKind::Kelpo);
  }
};

// Makes every later open of the Kelpo kind use `backend`.
inline void use_backend(std::shared_ptr<storage::StorageBackend> backend) {
  storage::BackendRegistry::register_default_factory(
      BackendKind::Kelpo,
      [backend](const std::string&, const Config&)
          -> Result<std::shared_ptr<storage::StorageBackend>> { return backend; });
}

inline Config kelpo_config() {
  Config c;
  c.backend = BackendKind::Kelpo;
  c.file_lock_timeout_ms = 0;
  return c;
}

}  // namespace zuruver::query::testing
