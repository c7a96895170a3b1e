/*
 * Takes a statement from text to rows or a write summary. execute_hybrid trims and parses,
 * execute_statement dispatches on the kind, and both read kinds become a LogicalPlan whose
 * compiled operators execute_plan pulls row by row. Plans running at the same time share the
 * counter behind allocated_bytes(), which a Reservation raises before compilation and lowers on
 * destruction. The role, summary and validity filters act on rows the operators have already
 * produced, so a result can be shorter than a Limit in the plan allowed.
 */
#include "query/executor.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/env_text.h"
#include "core/log.h"
#include "index/index_port.h"
#include "query/parser.h"
#include "query/planner.h"
#include "query/writes.h"
#include "storage/engine/engine.h"

namespace zuruver::query {
namespace {

constexpr std::string_view kExecutorTarget = "zuruver::executor";

// Saturates because converting a double outside the range of u64 is undefined behaviour. The bound
// is 2^64 itself: the largest u64 has no exact double and would round up to it.
u64 to_bytes(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 18446744073709551616.0) return std::numeric_limits<u64>::max();
  return static_cast<u64>(v);
}

// Holds a reservation in allocated_bytes() and gives it back however the plan ends.
class Reservation {
 public:
  // Tests and adds against the same value of cur, so two plans cannot both claim the same free
  // bytes. Subtracting from the limit, rather than adding to cur, avoids wraparound, and the first
  // test keeps that subtraction from underflowing. With cur at the limit, a request for 0 bytes
  // passes and one for 1 byte is refused.
  static Result<Reservation> take(u64 bytes) {
    auto& counter = allocated_bytes();
    u64 cur = counter.load(std::memory_order_acquire);
    for (;;) {
      if (cur > kSoftMemoryLimit || bytes > kSoftMemoryLimit - cur)
        return std::unexpected(Error::resource_limit(std::string(kOomMessage)));
      // A failed exchange reloads cur, so the next round repeats the limit test on the current
      // value.
      if (counter.compare_exchange_weak(cur, cur + bytes, std::memory_order_acq_rel)) break;
    }
    return Reservation(bytes);
  }
  // Disarms the source, so the bytes are subtracted once however often the reservation is moved.
  Reservation(Reservation&& o) noexcept : bytes_(o.bytes_), held_(o.held_) { o.held_ = false; }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation() {
    if (held_) allocated_bytes().fetch_sub(bytes_, std::memory_order_acq_rel);
  }

 private:
  explicit Reservation(u64 bytes) : bytes_(bytes) {}
  u64 bytes_ = 0;
  bool held_ = true;
};

// A string never counts as a number here: a timestamp stored as "10" is treated like a missing
// field.
std::optional<i64> int_field(const UnifiedNode& n, const char* name) {
  auto it = n.fields.find(name);
  if (it == n.fields.end()) return std::nullopt;
  if (it->second.as_string() != nullptr) return std::nullopt;
  return it->second.as_int();
}

// A row whose _owner_role is missing or not a string matches no role by value, so it passes only
// without a role or with "admin".
bool role_keeps(const UnifiedNode& row, const std::optional<std::string>& role) {
  // A convenience filter chosen by the query text itself, not access control: the text may
  // name any role, "admin" included.
  if (!role) return true;
  auto it = row.fields.find("_owner_role");
  if (it != row.fields.end()) {
    const std::string* s = it->second.as_string();
    if (s != nullptr && *s == *role) return true;
  }
  return *role == "admin";
}

// The bound is strict: a summary at exactly 0.4 stays. execute_query applies this filter; the
// SELECT path does not, so SELECT still returns these rows.
std::vector<UnifiedNode> filter_low_confidence_summaries(std::vector<UnifiedNode> rows) {
  std::vector<UnifiedNode> kept;
  kept.reserve(rows.size());
  for (auto& row : rows) {
    auto it = row.fields.find("type");
    const std::string* t = it == row.fields.end() ? nullptr : it->second.as_string();
    if (t != nullptr && *t == "SemanticSummary" && row.confidence_score < 0.4f) {
      log::logger(kExecutorTarget)
          .warn("[Executor] Supervised mode: Low-confidence summary detected (ID {}). Skipping.",
                node_id_to_string(row.id));
      continue;
    }
    kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace

// Other kinds are rendered in full, so an error kind that quotes query text needs its own case
// here.
std::string error_for_log(const Error& e) {
  if (const auto* info = e.payload<Error::DozParseInfo>())
    return fmt::format("DOZ parse error at line {}, col {}", info->line, info->col);
  return e.to_string();
}

// A function-local static gives every caller the same counter, and the language makes its first
// initialisation thread-safe.
std::atomic<u64>& allocated_bytes() {
  static std::atomic<u64> counter{0};
  return counter;
}

// A row without a usable start is kept whatever its invalid-at says. With valid-at 10 and
// invalid-at 20, the row is kept for times 10 to 19 and dropped at 20.
std::vector<UnifiedNode> filter_valid_at(std::vector<UnifiedNode> rows,
                                         std::optional<u64> as_of_ms) {
  if (!as_of_ms) return rows;
  const u64 t = *as_of_ms;
  std::vector<UnifiedNode> kept;
  kept.reserve(rows.size());
  for (auto& row : rows) {
    std::optional<i64> start;
    // Valid-at 0 counts as unset and falls through to created-at, where 0 is accepted. Both tests
    // rule out negatives, which the cast to u64 below would turn into huge times.
    if (auto v = int_field(row, "__tarnu_valid_at_ms"); v && *v > 0) {
      start = v;
    } else if (auto c = int_field(row, "__tarnu_created_at_ms"); c && *c >= 0) {
      start = c;
    }
    if (start) {
      if (static_cast<u64>(*start) > t) continue;
      auto inv = int_field(row, "__tarnu_invalid_at_ms");
      if (inv && *inv >= 0 && static_cast<u64>(*inv) <= t) continue;
    }
    kept.push_back(std::move(row));
  }
  return kept;
}

// Carries r, the estimated row count, from operator to operator and returns the largest step, not
// the sum. With 1000 nodes, a scan gives 1,024,000 bytes; a traversal of depth 2 then raises r to
// 4000 and gives 4,096,000, which is the result. The scan counts the whole index, whatever its
// entity.
u64 estimate_plan_bytes(const LogicalPlan& plan, const EnginePtr& engine) {
  auto index = engine->index();
  const double count = index ? static_cast<double>(index->node_count()) : 0.0;
  EngineSelectivity selectivity(engine);
  double r = 0;
  u64 best = 0;
  for (const auto& op : plan.operators) {
    u64 b = 0;
    if (std::holds_alternative<LogicalOperator::Scan>(op.v)) {
      r = count;
      b = to_bytes(std::max(r, 1.0) * 1024);
    } else if (auto* t = std::get_if<LogicalOperator::Traverse>(&op.v)) {
      const double d = t->max_depth;
      r = r * d * d;
      b = to_bytes(r * 1024);
    } else if (auto* f = std::get_if<LogicalOperator::FilterRelational>(&op.v)) {
      r = r * static_cast<double>(selectivity.selectivity(f->field, f->op, f->value));
      b = to_bytes(r * 1024);
    } else if (std::holds_alternative<LogicalOperator::VectorSearch>(op.v)) {
      // Replaces r instead of scaling it: at most 100 rows, hence at most 51,200 bytes.
      r = std::min(count, 100.0);
      b = to_bytes(r * 512);
    } else if (std::holds_alternative<LogicalOperator::TextFilter>(op.v)) {
      r = r * 0.1;
      b = to_bytes(r * 1024);
    } else if (auto* l = std::get_if<LogicalOperator::Limit>(&op.v)) {
      r = std::min(r, static_cast<double>(l->top_k));
      b = to_bytes(r * 1024);
    } else {
      b = to_bytes(r * 1024);
    }
    best = std::max(best, b);
  }
  return best;
}

Result<ExecutionResult> Executor::execute_hybrid(std::string_view text) {
  // Lengths only at info: query texts may hold user content.
  log::logger(kExecutorTarget).info("execute_hybrid: query of {} bytes", text.size());
  log::logger(kExecutorTarget).debug("execute_hybrid: {}", text);
  // Leading white space is any Unicode white space; what follows the statement is the
  // parser's to judge, so only the front is cut.
  text.remove_prefix(static_cast<std::size_t>(env_text::trim(text).data() - text.data()));
  // Tested before parsing so that parenthesised text gets this message rather than a parse error.
  if (!text.empty() && text.front() == '(')
    return std::unexpected(Error::doz(std::string(kLispMessage)));
  auto statement = parse_doz(text);
  if (!statement) {
    // A parse error quotes the query text: only its kind and position above debug.
    log::logger(kExecutorTarget)
        .error("execute_hybrid failed: {}", error_for_log(statement.error()));
    log::logger(kExecutorTarget).debug("execute_hybrid failed: {}", statement.error().to_string());
    return std::unexpected(statement.error());
  }
  // Taken before the statement is moved away, because the error log below still names the kind.
  const StatementKind kind = statement_kind(*statement);
  auto result = execute_statement(std::move(*statement));
  if (!result)
    log::logger(kExecutorTarget)
        .error("{}", log::with_field(fmt::format("execute_hybrid {}", statement_kind_name(kind)),
                                     "error", result.error().to_string()));
  return result;
}

Result<ExecutionResult> Executor::execute_statement(Statement statement) {
  // An early refusal for reads and writes alike. A counter exactly at the limit passes, which
  // leaves the decision on a read to Reservation::take.
  if (allocated_bytes().load(std::memory_order_acquire) > kSoftMemoryLimit)
    return std::unexpected(Error::resource_limit(std::string(kOomMessage)));
  if (auto* q = std::get_if<Query>(&statement)) return execute_query(std::move(*q));
  if (auto* s = std::get_if<SelectStatement>(&statement)) {
    // Copied out before the statement is moved into the plan, since the filter needs it after the
    // run.
    auto as_of = s->as_of_ms;
    auto rows = execute_plan(into_logical_plan(std::move(*s)));
    if (!rows) return std::unexpected(rows.error());
    return ExecutionResult{ReadResult{filter_valid_at(std::move(*rows), as_of)}};
  }
  return execute_write(std::move(statement));
}

// The switch has no default, so compilers that warn about unhandled enumerators will point out a
// new kind. Read kinds end in the error below; execute_statement does not send them here, but
// other callers of this public method could.
Result<ExecutionResult> Executor::execute_write(Statement statement) {
  auto wrap = [](Result<WriteResult> r) -> Result<ExecutionResult> {
    if (!r) return std::unexpected(std::move(r.error()));
    return ExecutionResult{std::move(*r)};
  };
  storage::StorageEngine& e = *engine_;
  switch (statement_kind(statement)) {
    case StatementKind::Insert:
      return wrap(execute_insert(e, std::get<InsertStatement>(std::move(statement))));
    case StatementKind::Update:
      return wrap(execute_update(e, std::get<UpdateStatement>(std::move(statement))));
    case StatementKind::Delete:
      return wrap(execute_delete(e, std::get<DeleteStatement>(statement)));
    case StatementKind::Relate:
      return wrap(execute_relate(e, std::get<RelateStatement>(statement)));
    case StatementKind::InsertMessage:
      return wrap(
          execute_insert_message(e, std::get<InsertMessageStatement>(std::move(statement))));
    case StatementKind::Query:
    case StatementKind::Select:
      break;
  }
  return std::unexpected(Error::doz("not a write statement"));
}

// The summary filter runs first, so its warning also appears for rows that the validity filter
// would have dropped.
Result<ExecutionResult> Executor::execute_query(Query query) {
  auto as_of = query.as_of_ms;
  auto rows = execute_plan(into_logical_plan(std::move(query)));
  if (!rows) return std::unexpected(rows.error());
  auto kept = filter_low_confidence_summaries(std::move(*rows));
  return ExecutionResult{ReadResult{filter_valid_at(std::move(kept), as_of)}};
}

Result<std::vector<UnifiedNode>> Executor::execute_plan(LogicalPlan plan) {
  // Must precede the estimate, so that the reservation reflects the capped depth: a depth of 2000
  // becomes 3 and multiplies the rows by 9 instead of 4,000,000.
  if (plan.temperature > 0.8f) {
    for (auto& op : plan.operators)
      if (auto* t = std::get_if<LogicalOperator::Traverse>(&op.v); t && t->max_depth >= 4)
        t->max_depth = 3;
  }
  const u64 estimate = estimate_plan_bytes(plan, engine_);
  auto reservation = Reservation::take(estimate);
  if (!reservation) return std::unexpected(reservation.error());
  // Comes after the reservation, so an exhausted budget is reported in preference to this error.
  // The prefix match is case-sensitive.
  for (const auto& op : plan.operators)
    if (auto* s = std::get_if<LogicalOperator::Scan>(&op.v);
        s && std::string_view(s->entity).starts_with("Conflict#"))
      return std::unexpected(Error::doz(std::string(kConflictMessage)));
  auto root = optimize_and_compile(plan, engine_);
  if (!root) return std::unexpected(root.error());
  PhysicalOperator& op = **root;
  if (auto st = op.open(); !st) return std::unexpected(st.error());
  std::vector<UnifiedNode> rows;
  for (;;) {
    auto row = op.next();
    // next() yields an error, an empty optional at the end, or a row. After an error the operators
    // are still closed, but the result of close() is dropped so that the caller sees the first
    // failure.
    if (!row) {
      (void)op.close();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    if (role_keeps(**row, plan.enforce_role)) rows.push_back(std::move(**row));
  }
  // A failed close fails the whole plan, and the rows collected so far are discarded.
  if (auto st = op.close(); !st) return std::unexpected(st.error());
  return rows;
}

}  // namespace zuruver::query
