// Physical operators of a DOZ read: a tree pulled from the root one row at a time.
//
// Calling order: open once, then next until it yields no row (or an error), then close. Every
// operator may be opened again after close and starts afresh. Child errors come back unchanged
// from the call that met them; no operator raises an error of its own. Operators run on the
// caller's thread; a tree is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/field_value.h"
#include "core/node.h"
#include "core/vector.h"
#include "memory/text_index.h"
#include "query/ast.h"

namespace zuruver::storage {
class StorageEngine;
class ScanIterator;
}  // namespace zuruver::storage

namespace zuruver::query {

using EnginePtr = std::shared_ptr<storage::StorageEngine>;

class PhysicalOperator {
 public:
  virtual ~PhysicalOperator() = default;
  virtual Status open() = 0;
  // The next row, owned by the caller; none at the end.
  virtual Result<std::optional<UnifiedNode>> next() = 0;
  virtual Status close() = 0;
  // The tree's shape for logs and tests, e.g. "Limit(Filter[age](Scan))".
  virtual std::string describe() const = 0;
};
using OperatorPtr = std::unique_ptr<PhysicalOperator>;

// The relational comparison of filters: the row value is the left operand. Values of different
// variants never compare; NaN satisfies only Neq; Bool knows only Eq and Neq; Null only Eq
// against Null; dates and lists never pass.
bool compare_values(const FieldValue& row_value, RelOp op, const FieldValue& value);

// The field a join or subquery filter reads: the part after the last '.'.
std::string_view strip_qualifier(std::string_view field);

// The field of a memory record naming its namespace.
inline constexpr std::string_view kNamespaceField = "__tarnu_namespace";

// Whether a row belongs to an entity: "*" (every node), "word#<decimal id>" (that node alone;
// any other text with a '#' matches every node), a "type" field equal to the entity, or a
// namespace that normalises to it.
class EntityMatcher {
 public:
  explicit EntityMatcher(std::string entity);
  bool operator()(const UnifiedNode& row) const;
  // The node id of the "word#<id>" form.
  const std::optional<NodeId>& single() const { return single_; }
  // Every node matches ("*", or a '#' form that is not a single id).
  bool all() const { return match_all_; }
  const std::string& entity() const { return entity_; }

 private:
  std::string entity_;
  bool match_all_ = false;
  std::optional<NodeId> single_;
};

// Rows of one entity: "*" (every node), "word#<decimal id>" (that node alone), a "type" field
// equal to the entity, or a namespace that normalises to it. Live rows only.
//
// A named entity reads only its candidates: the nodes the engine's field index lists under
// "type" = entity and under each namespace that normalises to it, in the order of a full scan.
//
// The "default" partition is read lazily, a batch of ids at a time, so a scan stopped early
// (under a limit) reads only what it handed out.
class PhysicalScan final : public PhysicalOperator {
 public:
  // Small on purpose: the engine's batched read records co-access for every pair of ids in a
  // batch, a cost quadratic in the batch size that a scan has no use for.
  static constexpr std::size_t kBatch = 16;
  // `batch`: ids read per batched node read (tests use small ones).
  PhysicalScan(std::string entity, EnginePtr engine, std::size_t batch = kBatch);
  ~PhysicalScan() override;
  Status open() override;
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override;
  std::string describe() const override { return "Scan"; }

 private:
  Status refill();

  EntityMatcher matches_;
  EnginePtr engine_;
  std::size_t batch_;
  std::unique_ptr<storage::ScanIterator> keys_;  // null when the ids are used up
  // The candidates of an entity, from the engine's field index, in key order; read from
  // `next_id_` on.
  std::vector<NodeId> ids_;
  std::size_t next_id_ = 0;
  std::vector<UnifiedNode> buffer_;
  std::size_t cursor_ = 0;
};

// The namespace as an entity name: '/' and '-' become '_', and a leading '_' is added unless
// the text starts with '_' or an ASCII letter.
std::string normalize_namespace(std::string_view ns);

class PhysicalFilter final : public PhysicalOperator {
 public:
  PhysicalFilter(std::string field, RelOp op, FieldValue value, OperatorPtr child);
  Status open() override { return child_->open(); }
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override { return child_->close(); }
  std::string describe() const override {
    return "Filter[" + field_ + "](" + child_->describe() + ")";
  }

 private:
  std::string field_;
  RelOp op_;
  FieldValue value_;
  OperatorPtr child_;
};

// Rows whose text field holds every quoted phrase of the query (when it has any), else every
// word of it.
class PhysicalTextFilter final : public PhysicalOperator {
 public:
  PhysicalTextFilter(std::string field, std::string query, OperatorPtr child);
  Status open() override { return child_->open(); }
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override { return child_->close(); }
  std::string describe() const override {
    return "TextFilter[" + field_ + "](" + child_->describe() + ")";
  }

 private:
  bool matches(const UnifiedNode& row) const;
  std::string field_;
  std::string query_;
  memory::TextQueryPlan plan_;  // a pure function of the query, built once
  OperatorPtr child_;
};

class PhysicalProject final : public PhysicalOperator {
 public:
  PhysicalProject(std::vector<std::string> fields, OperatorPtr child);
  Status open() override { return child_->open(); }
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override { return child_->close(); }
  std::string describe() const override { return "Project(" + child_->describe() + ")"; }

 private:
  std::vector<std::string> fields_;
  OperatorPtr child_;
};

// Strict weak order of rows on one field, for a stable sort. Rows lacking the field come first
// ascending and last descending; strings, ints, floats and bools order by payload (reversed
// descending). Values that do not compare with each other get a fixed place instead of counting
// as equal to everything: NaN after every other float, and different variants by variant
// number, in both directions.
struct RowOrder {
  std::string field;
  bool desc = false;
  bool operator()(const UnifiedNode& a, const UnifiedNode& b) const;
};

class PhysicalSort final : public PhysicalOperator {
 public:
  PhysicalSort(std::string field, bool desc, OperatorPtr child);
  Status open() override;
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override;
  std::string describe() const override { return "Sort(" + child_->describe() + ")"; }

 private:
  RowOrder order_;
  OperatorPtr child_;
  std::vector<UnifiedNode> buffer_;
  std::size_t cursor_ = 0;
};

class PhysicalLimit final : public PhysicalOperator {
 public:
  PhysicalLimit(OperatorPtr child, u64 limit) : child_(std::move(child)), limit_(limit) {}
  Status open() override;
  // Never pulls the child once the limit is reached.
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override { return child_->close(); }
  std::string describe() const override { return "Limit(" + child_->describe() + ")"; }

 private:
  OperatorPtr child_;
  u64 limit_;
  u64 count_ = 0;
};

// The first row per distinct value of the field; all rows lacking it share one key. NaN keys
// never equal one another.
class PhysicalDedup final : public PhysicalOperator {
 public:
  PhysicalDedup(std::string field, OperatorPtr child);
  Status open() override;
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override;
  std::string describe() const override { return "Dedup(" + child_->describe() + ")"; }

 private:
  std::string field_;
  OperatorPtr child_;
  std::unordered_set<FieldValue, FieldValueHash> seen_;
  bool seen_absent_ = false;
};

// Inner equi-join: the right side is read whole at open; each left row is joined with its
// matching right rows, in right order. A joined row has the left id, the left fields and the
// right-only fields, and default attributes otherwise.
class PhysicalNestedLoopJoin final : public PhysicalOperator {
 public:
  PhysicalNestedLoopJoin(OperatorPtr left, OperatorPtr right, std::string left_field,
                         std::string right_field);
  Status open() override;
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override;
  std::string describe() const override {
    return "Join(" + left_->describe() + ", " + right_->describe() + ")";
  }

 private:
  OperatorPtr left_;
  OperatorPtr right_;
  std::string left_field_;
  std::string right_field_;
  std::vector<UnifiedNode> right_rows_;
  std::optional<UnifiedNode> current_;
  std::size_t pos_ = 0;
};

// Join key equality: same variant and equal payload for strings, ints, floats (NaN never) and
// bools, and Null with Null; dates and lists never join.
bool join_keys_equal(const FieldValue& a, const FieldValue& b);

// Compares rows with a scalar: the first field (by name) of the subquery's first row. Without a
// scalar every row passes; with one, rows lacking the field are skipped.
class PhysicalSubqueryFilter final : public PhysicalOperator {
 public:
  PhysicalSubqueryFilter(std::string field, RelOp op, OperatorPtr subquery, OperatorPtr child);
  // Reads only the subquery's first row: the scalar needs no more.
  Status open() override;
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override { return child_->close(); }
  std::string describe() const override {
    return "SubqueryFilter(" + child_->describe() + ", " + subquery_->describe() + ")";
  }

  const std::optional<FieldValue>& scalar() const { return scalar_; }

 private:
  std::string field_;
  RelOp op_;
  OperatorPtr subquery_;
  std::optional<FieldValue> scalar_;
  OperatorPtr child_;
};

// The live nodes of the entity among a candidate list, in candidate order (so that the rows
// do not depend on whether the index or a scan leads). The query text and minimum score are
// carried for the record; ranking is the candidate source's business.
class PhysicalVectorSearch final : public PhysicalOperator {
 public:
  PhysicalVectorSearch(std::string query_vec, std::vector<NodeId> candidates, EnginePtr engine,
                       float min_score, std::string entity = "*");
  Status open() override;
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override;
  std::string describe() const override { return "VectorSearch"; }

 private:
  std::string query_vec_;
  std::vector<NodeId> candidates_;
  EntityMatcher matches_;
  std::vector<UnifiedNode> buffer_;
  EnginePtr engine_;
  std::size_t cursor_ = 0;
  float min_score_;
};

// Child rows whose cosine similarity to the query vector is at least the minimum score; rows
// without a comparable vector are dropped. Without a query vector rows pass unchanged.
class PhysicalVectorRefine final : public PhysicalOperator {
 public:
  PhysicalVectorRefine(std::string query_vec, std::optional<VectorRepresentations> query,
                       OperatorPtr child, float min_score);
  Status open() override { return child_->open(); }
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override;
  std::string describe() const override { return "VectorRefine(" + child_->describe() + ")"; }

 private:
  std::string query_vec_;
  std::optional<VectorRepresentations> query_;
  OperatorPtr child_;
  float min_score_;
};

// Reciprocal-rank fusion: each branch row adds 1 / ((k + rank) + 1) to its id's score, in 32-bit
// floats; ids ordered by score descending, ties by ascending id. The first row seen for an id is
// the one handed out.
class PhysicalRrfFusion final : public PhysicalOperator {
 public:
  PhysicalRrfFusion(std::vector<OperatorPtr> branches, float k);
  Status open() override;
  Result<std::optional<UnifiedNode>> next() override;
  Status close() override;
  std::string describe() const override;

 private:
  std::vector<OperatorPtr> branches_;
  std::vector<UnifiedNode> buffer_;
  std::size_t cursor_ = 0;
  float k_;
};

}  // namespace zuruver::query
