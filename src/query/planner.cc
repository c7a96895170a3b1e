/*
 * Compiles a logical plan into nested physical operators, working from the row source outwards.
 * The operators are first sorted into slots, so the order in which a plan lists different kinds of
 * operators does not shape the tree. The search profile then trims the slots, the vector condition
 * is resolved or refused, and the relational filters are rated, pruned and sorted before a source
 * is picked. Join sides and subqueries go through the same function recursively with the same
 * options, and the first error ends the whole compilation.
 */
#include "query/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "index/index_port.h"
#include "query/registry.h"
#include "storage/engine/engine.h"

namespace zuruver::query {
namespace {

spdlog::logger& log() {
  static spdlog::logger& l = log::logger("zuruver::planner");
  return l;
}

using L = LogicalOperator;

// The plan's operators sorted into slots; a repeated single slot keeps the last one.
struct Slots {
  // Entity handed to the row sources when the plan has no Scan operator.
  std::string entity = "*";
  bool traversal = false;
  // This and the other pointers refer into the plan passed to collect(), which must outlive the
  // slots.
  std::vector<const L::FilterRelational*> filters;
  std::optional<L::VectorSearch> vector;
  std::vector<const L::TextFilter*> text_filters;
  const L::Project* project = nullptr;
  const L::Sort* sort = nullptr;
  const L::Limit* limit = nullptr;
  // Whole operators rather than their payloads, because the registry looks up its entry by the
  // operator itself.
  std::vector<const LogicalOperator*> extensions;
  const L::Join* join = nullptr;
  std::vector<const L::SubqueryFilter*> subqueries;
};

// Plan order still matters within a slot: filters and subqueries keep their relative order, and
// for single slots a later operator overwrites an earlier one.
Slots collect(const LogicalPlan& plan) {
  Slots s;
  for (const LogicalOperator& op : plan.operators) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, L::Scan>) {
            s.entity = x.entity;
          } else if constexpr (std::is_same_v<T, L::Traverse>) {
            s.traversal = true;
          } else if constexpr (std::is_same_v<T, L::FilterRelational>) {
            s.filters.push_back(&x);
          } else if constexpr (std::is_same_v<T, L::VectorSearch>) {
            s.vector = x;
          } else if constexpr (std::is_same_v<T, L::TextFilter>) {
            s.text_filters.push_back(&x);
          } else if constexpr (std::is_same_v<T, L::Project>) {
            s.project = &x;
          } else if constexpr (std::is_same_v<T, L::Sort>) {
            s.sort = &x;
          } else if constexpr (std::is_same_v<T, L::Limit>) {
            s.limit = &x;
          } else if constexpr (std::is_same_v<T, L::Dedup>) {
            s.extensions.push_back(&op);
          } else if constexpr (std::is_same_v<T, L::Join>) {
            s.join = &x;
          } else {
            // Takes the subquery filters. An operator type added to the variant without its own
            // branch fails to compile here, as its pointer does not fit this vector.
            s.subqueries.push_back(&x);
          }
        },
        op.v);
  }
  return s;
}

Error vector_refused(const L::VectorSearch& v, std::string_view why) {
  return Error::unsupported_operation("vector condition",
                                      fmt::format("the condition on field '{}' {}", v.field, why));
}

}  // namespace

// Equality is estimated as count / total and inequality as its complement. With 4 nodes of which
// one holds the value, Eq gives 0.25 and Neq gives 0.75. Other comparisons get fixed guesses,
// since the counts are looked up by a single key and say nothing about ranges.
float EngineSelectivity::selectivity(const std::string& field, RelOp op, const Value& value) {
  if (!loaded_) {
    // Read once per estimator, so all filters of one plan are rated against the same counts and
    // later writes do not show.
    auto ix = engine_->index();
    total_ = ix ? ix->node_count() : 0;
    stats_ = engine_->cardinality_snapshot();
    loaded_ = true;
  }
  std::vector<std::string> keys = value.to_cardinality_keys();
  // Only the first key stands for the value; a value without keys is looked up as "null".
  const std::string key = keys.empty() ? std::string("null") : std::move(keys.front());
  const bool eq = op == RelOp::Eq;
  const bool neq = op == RelOp::Neq;
  auto f = stats_.find(field);
  u64 count = 0;
  if (f != stats_.end()) {
    auto k = f->second.find(key);
    if (k != f->second.end()) count = k->second;
  }
  if (total_ == 0) {
    if (f == stats_.end()) return 1.0f;
    if (count > 0) return eq ? 1.0f : neq ? 0.0f : 0.5f;
    return eq ? 0.0f : neq ? 1.0f : 0.5f;
  }
  if (f == stats_.end()) return eq ? 0.0f : neq ? 1.0f : 0.5f;
  if (!eq && !neq) return 0.33f;
  const float total = static_cast<float>(total_);
  if (count > 0) {
    const float r = static_cast<float>(count) / total;
    return eq ? r : 1.0f - r;
  }
  // An uncounted value of a field whose key list may have been cut counts as one node.
  if (f->second.size() >= kDistinctBound) {
    // With 200 nodes Eq gives 0.005 and Neq gives 0.995. Staying below 1 matters for Neq, as the
    // planner drops filters estimated at 1 or more.
    const float r = 1.0f / total;
    return eq ? r : 1.0f - r;
  }
  return eq ? 0.0f : 1.0f;
}

Result<OperatorPtr> optimize_and_compile(const LogicalPlan& plan, const EnginePtr& engine,
                                         const PlannerOptions& options) {
  Slots s = collect(plan);

  // A traversal changes which rows a query means; without a traverser its rows cannot be given.
  if (s.traversal) {
    return std::unexpected(Error::unsupported_operation(
        "SIGUE traversal", "traversal clauses are not supported by the query planner"));
  }

  if (plan.search_profile) {
    // This must run before the vector check below: a Keyword profile removes the condition, so
    // such a plan compiles even without a vector source.
    switch (plan.search_profile->mode) {
      case SearchProfileMode::Keyword:
        s.vector.reset();
        break;
      case SearchProfileMode::Vector:
        s.text_filters.clear();
        break;
      case SearchProfileMode::Hybrid:
        break;
    }
  }

  // A vector condition that selects nothing through the index and filters nothing through a
  // scan would make the answer depend on the route; refuse it unless something resolves it.
  std::optional<VectorInput> vector_input;
  if (s.vector) {
    if (s.join) return std::unexpected(vector_refused(*s.vector, "cannot apply to a join"));
    if (!options.vectors) {
      return std::unexpected(vector_refused(*s.vector, "has no query vector or candidate source"));
    }
    // Resolved once, before a route is chosen, so that the index-led, scan-led and fused trees all
    // use the same query vector.
    vector_input = ZR_TRY(options.vectors->resolve(*s.vector));
  }

  // Order the relational filters by estimate; drop the ones expected to keep every row.
  std::optional<EngineSelectivity> engine_estimator;
  SelectivityEstimator* estimator = options.estimator;
  // The optional is declared outside this statement so that the estimator outlives the loop that
  // uses it. It is not built for a plan without relational filters.
  if (!estimator && !s.filters.empty()) estimator = &engine_estimator.emplace(engine);
  std::vector<std::pair<float, const L::FilterRelational*>> rated;
  for (const auto* f : s.filters) {
    rated.emplace_back(estimator->selectivity(f->field, f->op, f->value), f);
  }
  // NaN estimates sort after every number (a fixed place keeps the order strict weak).
  std::stable_sort(rated.begin(), rated.end(), [](const auto& a, const auto& b) {
    const bool na = std::isnan(a.first), nb = std::isnan(b.first);
    if (na != nb) return nb;
    return a.first < b.first;
  });
  std::vector<const L::FilterRelational*> kept;
  // Multiplying treats the filters as independent: 0.2 and 0.4 combine to 0.08.
  float combined = 1.0f;
  for (const auto& [est, f] : rated) {
    // False for NaN, so a filter with an unusable estimate is kept and turns the product into NaN.
    if (est >= 1.0f) {
      log().debug("#CBO: eliminated identity filter on {}", f->field);
      continue;
    }
    kept.push_back(f);
    combined *= est;
  }
  // Wraps the child once per kept filter, so the first and most selective one ends up innermost
  // and sees the rows first.
  auto stack_filters = [&](OperatorPtr child) {
    for (const auto* f : kept) {
      child = std::make_unique<PhysicalFilter>(f->field, f->op, f->value, std::move(child));
    }
    return child;
  };
  // The index-led source also checks similarity, so both routes pass the same rows.
  auto vector_source = [&]() -> OperatorPtr {
    OperatorPtr src = std::make_unique<PhysicalVectorSearch>(
        s.vector->query_vec, vector_input->candidates, engine, s.vector->min_score, s.entity);
    return std::make_unique<PhysicalVectorRefine>(s.vector->query_vec, vector_input->query,
                                                  std::move(src), s.vector->min_score);
  };

  OperatorPtr tree;
  bool text_used = false;
  if (s.join) {
    // Each side collects its own slots; settings such as a search profile are read from the side's
    // plan, not from this one.
    OperatorPtr left = ZR_TRY(optimize_and_compile(*s.join->left_plan, engine, options));
    OperatorPtr right = ZR_TRY(optimize_and_compile(*s.join->right_plan, engine, options));
    tree = stack_filters(std::make_unique<PhysicalNestedLoopJoin>(
        std::move(left), std::move(right), s.join->left_field, s.join->right_field));
  } else if (!s.vector) {
    tree = stack_filters(std::make_unique<PhysicalScan>(s.entity, engine));
  } else if (!plan.search_profile || s.text_filters.empty()) {
    // Written as a negated comparison so that a NaN product falls to the index. A product of 0.08
    // is below the 0.1 threshold and leads to a scan, 0.2 to the index.
    const bool index_led = kept.empty() || !(combined < kScanLedThreshold);
    if (index_led) {
      tree = stack_filters(vector_source());
    } else {
      // The refinement sits above the filters, so similarity is checked just for rows that passed
      // them.
      tree = std::make_unique<PhysicalVectorRefine>(
          s.vector->query_vec, vector_input->query,
          stack_filters(std::make_unique<PhysicalScan>(s.entity, engine)), s.vector->min_score);
    }
  } else {
    // Reached only under a Hybrid profile, because the other two modes have emptied either the
    // vector or the text slot by now.
    std::vector<OperatorPtr> branches;
    branches.push_back(vector_source());
    OperatorPtr text = std::make_unique<PhysicalScan>(s.entity, engine);
    for (const auto* t : s.text_filters) {
      text = std::make_unique<PhysicalTextFilter>(t->field, t->query, std::move(text));
    }
    branches.push_back(std::move(text));
    const float k =
        plan.search_profile->rrf_k ? static_cast<float>(*plan.search_profile->rrf_k) : 60.0f;
    // The relational filters go above the fusion, so both branches are ranked before those filters
    // remove rows.
    tree = stack_filters(std::make_unique<PhysicalRrfFusion>(std::move(branches), k));
    text_used = true;
  }

  for (const auto* sq : s.subqueries) {
    OperatorPtr sub = ZR_TRY(optimize_and_compile(*sq->subquery_plan, engine, options));
    tree = std::make_unique<PhysicalSubqueryFilter>(sq->field, sq->op, std::move(sub),
                                                    std::move(tree));
  }
  if (!text_used) {
    for (const auto* t : s.text_filters) {
      tree = std::make_unique<PhysicalTextFilter>(t->field, t->query, std::move(tree));
    }
  }
  // Sorting comes before projection so that a query can rank by a field it does not return. The
  // limit comes after both and therefore keeps the first rows of the sorted order.
  if (s.sort) tree = std::make_unique<PhysicalSort>(s.sort->field, s.sort->desc, std::move(tree));
  if (s.project) tree = std::make_unique<PhysicalProject>(s.project->fields, std::move(tree));
  if (s.limit) tree = std::make_unique<PhysicalLimit>(std::move(tree), s.limit->top_k);
  if (!s.extensions.empty()) {
    OperatorRegistry registry;
    for (const LogicalOperator* op : s.extensions) {
      // Extensions wrap the finished tree, so a Dedup sees the rows the limit let through and may
      // return fewer than top_k.
      tree = ZR_TRY(registry.compile(*op, std::move(tree)));
    }
  }
  return tree;
}

}  // namespace zuruver::query
