/*
 * Runs a query as a tree of row operators: the consumer opens the root, calls next() until it
 * yields an empty optional, then closes it, and operators with a child pull rows from it in the
 * same way. Scan and vector search are the leaves; they read nodes through the storage engine and
 * skip tombstoned ones. Sort, fusion and the right side of a join are read in full during open(),
 * so their memory grows with the input, while filters, projection and limit handle one row at a
 * time. Errors travel up as values through ZR_TRY, so a failing child ends the whole pull.
 */
#include "query/operator.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>

#include "search/lexical.h"
#include "storage/backend.h"
#include "storage/engine/engine.h"
#include "storage/node_metadata.h"
#include "storage/side_hash.h"

namespace zuruver::query {
namespace {

using storage::BackendPartition;
using RowResult = Result<std::optional<UnifiedNode>>;

template <class T>
bool ordered(const T& a, RelOp op, const T& b) {
  switch (op) {
    case RelOp::Eq:
      return a == b;
    case RelOp::Neq:
      return a != b;
    case RelOp::Gt:
      return a > b;
    case RelOp::Lt:
      return a < b;
    case RelOp::Gte:
      return a >= b;
    case RelOp::Lte:
      return a <= b;
  }
  // An operator not listed above matches nothing.
  return false;
}

// True when the node has an entry in the "tombstones" partition.
Result<bool> tombstoned(storage::StorageEngine& engine, NodeId id) {
  // Only the presence of the entry counts; its stored value is not looked at.
  auto v = ZR_TRY(engine.backend()->get(BackendPartition::Tombstones, storage::node_key(id)));
  return v.has_value();
}

// "+digits" or "digits" as a 128-bit id.
std::optional<NodeId> parse_entity_id(std::string_view text) {
  // Just one plus is dropped: "+12" is parsed as "12", while "++12" reaches the parser with a plus
  // still in front.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_node_id(text);
}

}  // namespace

// Kinds must agree before the operator is looked at, and numbers are not converted: Int 1 against
// Float 1.0 is false for Eq and for Neq as well.
bool compare_values(const FieldValue& row_value, RelOp op, const FieldValue& value) {
  if (row_value.kind() != value.kind()) return false;
  switch (row_value.kind()) {
    case ValueKind::String:
      return ordered(*row_value.as_string(), op, *value.as_string());
    case ValueKind::Int:
      return ordered(*row_value.as_int(), op, *value.as_int());
    case ValueKind::Float: {
      const double a = *row_value.as_float(), b = *value.as_float();
      // NaN differs from every number and from itself, so Neq holds and all other operators fail.
      if (std::isnan(a) || std::isnan(b)) return op == RelOp::Neq;
      return ordered(a, op, b);
    }
    case ValueKind::Bool:
      // Booleans have no order here: true > false is rejected instead of being answered as 1 > 0.
      if (op != RelOp::Eq && op != RelOp::Neq) return false;
      return ordered(*row_value.as_bool(), op, *value.as_bool());
    case ValueKind::Null:
      // Two nulls match for Eq alone; Gte and Lte give false.
      return op == RelOp::Eq;
    default:
      return false;
  }
}

// Cuts after the last dot, so "a.b.name" gives "name". The result is a view into the argument and
// must not outlive the text behind it.
std::string_view strip_qualifier(std::string_view field) {
  const auto dot = field.rfind('.');
  return dot == std::string_view::npos ? field : field.substr(dot + 1);
}

// "team/a-b" becomes "team_a_b", "9x" becomes "_9x" and an empty name becomes "_". Different names
// can end up equal, such as "a/b" and "a-b", so one entity may select several namespaces.
std::string normalize_namespace(std::string_view ns) {
  std::string out(ns);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '-', '_');
  // The ranges are plain ASCII, independent of the locale; a name starting with any other byte
  // gets the underscore.
  const bool ok_start = !out.empty() && (out[0] == '_' || (out[0] >= 'A' && out[0] <= 'Z') ||
                                         (out[0] >= 'a' && out[0] <= 'z'));
  if (!ok_start) out.insert(out.begin(), '_');
  return out;
}

// ---- scan ---------------------------------------------------------------------------------

EntityMatcher::EntityMatcher(std::string entity) : entity_(std::move(entity)) {
  // A single '#' followed by a parsable id selects that node, whatever stands before it: "user#7"
  // means id 7. If the part after it does not parse, or there is a second '#', single_ stays empty
  // and match_all_ lets every row through.
  const auto hash = entity_.find('#');
  match_all_ = entity_ == "*" || hash != std::string::npos;
  if (hash != std::string::npos && entity_.find('#', hash + 1) == std::string::npos) {
    single_ = parse_entity_id(std::string_view(entity_).substr(hash + 1));
  }
}

bool EntityMatcher::operator()(const UnifiedNode& row) const {
  // The id has to be tested first, because match_all_ is also true for an entity with an id; in
  // the other order "user#7" would accept every row.
  if (single_) return row.id == *single_;
  if (match_all_) return true;
  // The type is compared as written but the namespace after normalisation, so entity "team_a" also
  // finds rows of namespace "team/a".
  if (const FieldValue* t = row.get_field("type"); t && t->as_string()) {
    if (*t->as_string() == entity_) return true;
  }
  if (const FieldValue* ns = row.get_field(kNamespaceField); ns && ns->as_string()) {
    return normalize_namespace(*ns->as_string()) == entity_;
  }
  return false;
}

// A batch size of 0 is raised to 1. With 0, refill() would take no ids while next() still saw some
// pending, and the loop there would never end.
PhysicalScan::PhysicalScan(std::string entity, EnginePtr engine, std::size_t batch)
    : matches_(std::move(entity)),
      engine_(std::move(engine)),
      batch_(std::max<std::size_t>(batch, 1)) {}

PhysicalScan::~PhysicalScan() = default;

// Picks one of three sources: a single id is read straight into buffer_, a plain entity name gets
// its id list from the scalar index, and match-all gets a key iterator. next() treats them alike,
// draining buffer_ and refilling while ids_ or keys_ has more.
Status PhysicalScan::open() {
  buffer_.clear();
  cursor_ = 0;
  keys_.reset();
  if (matches_.single()) {
    buffer_ = ZR_TRY(engine_->get_many({*matches_.single()}));
    return {};
  }
  ids_.clear();
  next_id_ = 0;
  if (!matches_.all()) {
    // This local has to stay alive for as long as the reference taken from it below is used.
    const auto index = engine_->scalar_index();
    const storage::ScalarIndex& fields = *index;
    auto take = [&](std::string_view field, const Value& value) {
      if (auto ids = fields.ids(field, value)) ids_.insert(ids_.end(), ids->begin(), ids->end());
    };
    take("type", Value::make_string(matches_.entity()));
    // The index is asked by exact value, but the entity is a normalised name, so each distinct
    // namespace value is normalised and compared first.
    for (const Value& ns : fields.values(kNamespaceField)) {
      if (ns.as_string() && normalize_namespace(*ns.as_string()) == matches_.entity()) {
        take(kNamespaceField, ns);
      }
    }
    // The order of the full scan: node keys ascending.
    std::vector<std::pair<std::string, NodeId>> keyed;
    keyed.reserve(ids_.size());
    for (NodeId id : ids_) keyed.emplace_back(storage::node_key(id), id);
    std::sort(keyed.begin(), keyed.end());
    // A node found under both type and namespace is listed twice. Sorting puts the copies side by
    // side, and removing one keeps the row from being returned twice.
    keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
    ids_.clear();
    for (const auto& k : keyed) ids_.push_back(k.second);
    return {};
  }
  // refill() uses just the keys of this iterator and reads the nodes through the engine.
  keys_ = ZR_TRY(engine_->backend()->scan_prefix_iter(BackendPartition::Default, ""));
  return {};
}

// Reads the next batch of node ids and their nodes, kept in key order.
Status PhysicalScan::refill() {
  buffer_.clear();
  cursor_ = 0;
  std::vector<NodeId> ids;
  while (next_id_ < ids_.size() && ids.size() < batch_) ids.push_back(ids_[next_id_++]);
  // Dropping the iterator, at its end or on an error, is what tells next() that this source is
  // used up. A key that does not decode to a node id is skipped and does not count towards the
  // batch.
  while (keys_ && ids.size() < batch_) {
    auto item = keys_->next();
    if (!item) {
      keys_.reset();
      break;
    }
    if (!*item) {
      keys_.reset();
      return std::unexpected(std::move(*item).error());
    }
    if (auto id = storage::node_id_from_key((*item)->first)) ids.push_back(*id);
  }
  // The iterator ran out without another id; buffer_ stays empty and next() then finds both
  // sources exhausted.
  if (ids.empty()) return {};
  auto nodes = ZR_TRY(engine_->get_many(ids));
  // The batched read returns cache hits first; restore key order so results do not depend on
  // what happens to be cached.
  std::unordered_map<NodeId, std::size_t, storage::NodeIdHash> pos;
  for (std::size_t i = 0; i < ids.size(); ++i) pos.emplace(ids[i], i);
  std::stable_sort(nodes.begin(), nodes.end(), [&](const UnifiedNode& a, const UnifiedNode& b) {
    return pos[a.id] < pos[b.id];
  });
  buffer_ = std::move(nodes);
  return {};
}

// Loops because a whole batch may be filtered out or come back empty. The end is reported only
// once the buffer, the id list and the iterator are all used up.
Result<std::optional<UnifiedNode>> PhysicalScan::next() {
  for (;;) {
    if (cursor_ >= buffer_.size()) {
      if (!keys_ && next_id_ >= ids_.size()) return std::nullopt;
      ZR_TRY(refill());
      continue;
    }
    UnifiedNode& row = buffer_[cursor_++];
    // Matching first spares the tombstone lookup of rows of other entities.
    if (!matches_(row)) continue;
    if (ZR_TRY(tombstoned(*engine_, row.id))) continue;
    return std::optional<UnifiedNode>(std::move(row));
  }
}

Status PhysicalScan::close() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  cursor_ = 0;
  keys_.reset();
  ids_.clear();
  ids_.shrink_to_fit();
  next_id_ = 0;
  return {};
}

// ---- filters and reshaping ----------------------------------------------------------------

PhysicalFilter::PhysicalFilter(std::string field, RelOp op, FieldValue value, OperatorPtr child)
    : field_(std::move(field)), op_(op), value_(std::move(value)), child_(std::move(child)) {}

RowResult PhysicalFilter::next() {
  for (;;) {
    auto row = ZR_TRY(child_->next());
    if (!row) return row;
    const FieldValue* v = row->get_field(field_);
    // A row lacking the field passes for Neq alone, but a value of another kind fails even then:
    // for age != 5 a row without age is kept and one with the string "5" is dropped.
    if (v ? compare_values(*v, op_, value_) : op_ == RelOp::Neq) return row;
  }
}

PhysicalTextFilter::PhysicalTextFilter(std::string field, std::string query, OperatorPtr child)
    : field_(std::move(field)),
      query_(std::move(query)),
      plan_(memory::literal_query_plan(query_)),
      child_(std::move(child)) {}

// Phrases take precedence: once the plan has one, all phrases must match and the single terms are
// not consulted. Without phrases every term must occur, in any order. An empty plan accepts each
// row whose field is a string; a missing or non-string field fails before that.
bool PhysicalTextFilter::matches(const UnifiedNode& row) const {
  const FieldValue* v = row.get_field(field_);
  if (!v || !v->as_string()) return false;
  if (!plan_.phrases.empty()) {
    const auto positions = memory::literal_token_positions(*v->as_string());
    for (const auto& phrase : plan_.phrases) {
      if (!search::text_positions_match_phrase(positions, phrase)) return false;
    }
    return true;
  }
  if (plan_.terms.empty()) return true;
  const auto positions = memory::literal_token_positions(*v->as_string());
  for (const auto& t : plan_.terms) {
    if (!positions.contains(t)) return false;
  }
  return true;
}

RowResult PhysicalTextFilter::next() {
  for (;;) {
    auto row = ZR_TRY(child_->next());
    if (!row || matches(*row)) return row;
  }
}

PhysicalProject::PhysicalProject(std::vector<std::string> fields, OperatorPtr child)
    : fields_(std::move(fields)), child_(std::move(child)) {}

RowResult PhysicalProject::next() {
  auto row = ZR_TRY(child_->next());
  if (!row) return row;
  FieldMap kept;
  for (const std::string& name : fields_) {
    auto it = row->fields.find(name);
    // Names the row lacks are left out, not filled with null. For a name listed twice the first
    // entry stays, so the moved-from value does not replace it.
    if (it != row->fields.end()) kept.emplace(name, std::move(it->second));
  }
  row->fields = std::move(kept);
  return row;
}

// ---- sort, limit, dedup -------------------------------------------------------------------

namespace {

// Where a value sorts among the values of other variants, and within its own variant.
struct SortKey {
  int group;  // variant number; NaN floats get a group of their own right after the floats
  const FieldValue* value;
};

SortKey sort_key(const FieldValue& v) {
  // Doubling the kind leaves a free odd number after each one, which NaN takes. If Float were kind
  // 3, numbers would be in group 6, NaN in 7 and the next kind in 8.
  int group = static_cast<int>(v.kind()) * 2;
  if (v.kind() == ValueKind::Float && std::isnan(*v.as_float())) ++group;
  return {group, &v};
}

// Orders two values of the same group by payload; values of kinds without an order are equal.
std::weak_ordering payload_order(const FieldValue& a, const FieldValue& b) {
  switch (a.kind()) {
    case ValueKind::String:
      return *a.as_string() <=> *b.as_string();
    case ValueKind::Int:
      return *a.as_int() <=> *b.as_int();
    case ValueKind::Float: {
      const double x = *a.as_float(), y = *b.as_float();
      // RowOrder compares payloads only within one group, so from there both values are NaN;
      // calling them equivalent keeps the ordering valid for the sort.
      if (std::isnan(x) || std::isnan(y)) return std::weak_ordering::equivalent;
      return x < y ? std::weak_ordering::less
                   : (y < x ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
    case ValueKind::Bool:
      return *a.as_bool() <=> *b.as_bool();
    default:
      return std::weak_ordering::equivalent;
  }
}

}  // namespace

bool RowOrder::operator()(const UnifiedNode& a, const UnifiedNode& b) const {
  const FieldValue* va = a.get_field(field);
  const FieldValue* vb = b.get_field(field);
  if (!va || !vb) {
    // Two rows without the field must compare equal both ways, since std::stable_sort needs a
    // strict weak ordering.
    if (!va && !vb) return false;
    // Rows lacking the field lead ascending and trail descending.
    return desc ? va != nullptr : va == nullptr;
  }
  const SortKey ka = sort_key(*va), kb = sort_key(*vb);
  // Group order ignores desc; only values within a group are reversed. So 1, 2, NaN ascending
  // becomes 2, 1, NaN descending.
  if (ka.group != kb.group) return ka.group < kb.group;
  const auto c = payload_order(*va, *vb);
  return desc ? c > 0 : c < 0;
}

PhysicalSort::PhysicalSort(std::string field, bool desc, OperatorPtr child)
    : order_{std::move(field), desc}, child_(std::move(child)) {}

// Drains the child before returning, as the row that sorts first may be the last one read. The
// stable sort keeps rows with equal keys in the child's order.
Status PhysicalSort::open() {
  ZR_TRY(child_->open());
  buffer_.clear();
  cursor_ = 0;
  for (;;) {
    auto row = ZR_TRY(child_->next());
    if (!row) break;
    buffer_.push_back(std::move(*row));
  }
  std::stable_sort(buffer_.begin(), buffer_.end(), order_);
  return {};
}

RowResult PhysicalSort::next() {
  if (cursor_ >= buffer_.size()) return std::nullopt;
  // Each buffered row is handed out once, so it can move.
  return std::optional<UnifiedNode>(std::move(buffer_[cursor_++]));
}

Status PhysicalSort::close() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  cursor_ = 0;
  return child_->close();
}

Status PhysicalLimit::open() {
  ZR_TRY(child_->open());
  count_ = 0;
  return {};
}

RowResult PhysicalLimit::next() {
  // Tested before pulling, so the child does no further work once the limit is reached, and a
  // limit of 0 pulls no row.
  if (count_ >= limit_) return std::nullopt;
  auto row = ZR_TRY(child_->next());
  if (row) ++count_;
  return row;
}

PhysicalDedup::PhysicalDedup(std::string field, OperatorPtr child)
    : field_(std::move(field)), child_(std::move(child)) {}

Status PhysicalDedup::open() {
  ZR_TRY(child_->open());
  seen_.clear();
  seen_absent_ = false;
  return {};
}

// Passes on the first row for each field value. Rows without the field share one slot of their
// own, separate from rows that hold an explicit null.
RowResult PhysicalDedup::next() {
  for (;;) {
    auto row = ZR_TRY(child_->next());
    if (!row) return row;
    const FieldValue* v = row->get_field(field_);
    if (!v) {
      if (seen_absent_) continue;
      seen_absent_ = true;
      return row;
    }
    // operator== keeps NaN unequal to itself, so every NaN key counts as new.
    if (seen_.insert(*v).second) return row;
  }
}

Status PhysicalDedup::close() {
  seen_.clear();
  seen_absent_ = false;
  return child_->close();
}

// ---- join and subquery --------------------------------------------------------------------

bool join_keys_equal(const FieldValue& a, const FieldValue& b) {
  // Int 1 finds no partner in Float 1.0, and kinds not listed below do not join even when their
  // values are equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::String:
    case ValueKind::Int:
    case ValueKind::Float:  // IEEE equality: NaN never joins
    case ValueKind::Bool:
    case ValueKind::Null:
      return a == b;
    default:
      return false;
  }
}

PhysicalNestedLoopJoin::PhysicalNestedLoopJoin(OperatorPtr left, OperatorPtr right,
                                               std::string left_field, std::string right_field)
    : left_(std::move(left)),
      right_(std::move(right)),
      left_field_(strip_qualifier(left_field)),
      right_field_(strip_qualifier(right_field)) {}

// The right side is read once into memory and closed here, because it is walked again for each
// left row; the left side stays open and streams. That is why close() only closes left_.
Status PhysicalNestedLoopJoin::open() {
  ZR_TRY(left_->open());
  ZR_TRY(right_->open());
  right_rows_.clear();
  for (;;) {
    auto row = ZR_TRY(right_->next());
    if (!row) break;
    right_rows_.push_back(std::move(*row));
  }
  ZR_TRY(right_->close());
  pos_ = 0;
  current_.reset();
  return {};
}

// current_ and pos_ carry the position between calls: one left row may match several right rows,
// and each call resumes after the previous match. Without an index, 3 left and 4 right rows can
// take 12 comparisons.
RowResult PhysicalNestedLoopJoin::next() {
  for (;;) {
    if (!current_) {
      auto row = ZR_TRY(left_->next());
      if (!row) return std::nullopt;
      current_ = std::move(row);
      pos_ = 0;
    }
    const FieldValue* lk = current_->get_field(left_field_);
    // A left row without the join field skips this loop and produces nothing, as does one without
    // a partner.
    while (lk && pos_ < right_rows_.size()) {
      const UnifiedNode& r = right_rows_[pos_++];
      const FieldValue* rk = r.get_field(right_field_);
      if (!rk || !join_keys_equal(*lk, *rk)) continue;
      UnifiedNode joined(current_->id);
      joined.fields = current_->fields;
      // emplace does not overwrite, so the left value wins on a shared name: {id: 1, name: a}
      // joined with {name: b, age: 3} gives {id: 1, name: a, age: 3}.
      for (const auto& [name, value] : r.fields) joined.fields.emplace(name, value);
      return std::optional<UnifiedNode>(std::move(joined));
    }
    current_.reset();
  }
}

Status PhysicalNestedLoopJoin::close() {
  // The status is held back so that the buffered rows are released even if closing the left side
  // fails.
  Status st = left_->close();
  right_rows_.clear();
  right_rows_.shrink_to_fit();
  current_.reset();
  return st;
}

PhysicalSubqueryFilter::PhysicalSubqueryFilter(std::string field, RelOp op, OperatorPtr subquery,
                                               OperatorPtr child)
    : field_(strip_qualifier(field)),
      op_(op),
      subquery_(std::move(subquery)),
      child_(std::move(child)) {}

// Evaluates the subquery once, before the child is opened, and keeps a single value: the first
// field, in map order, of the first row. Later rows are not read, and no row or no fields leaves
// scalar_ empty.
Status PhysicalSubqueryFilter::open() {
  scalar_.reset();
  ZR_TRY(subquery_->open());
  // Not wrapped in ZR_TRY, so that the subquery can be closed before the error is passed up.
  auto first = subquery_->next();
  if (!first) {
    (void)subquery_->close();
    return std::unexpected(std::move(first).error());
  }
  ZR_TRY(subquery_->close());
  if (*first && !(*first)->fields.empty()) scalar_ = (*first)->fields.begin()->second;
  return child_->open();
}

RowResult PhysicalSubqueryFilter::next() {
  for (;;) {
    auto row = ZR_TRY(child_->next());
    // Without a scalar there is nothing to compare with, and every row passes.
    if (!row || !scalar_) return row;
    const FieldValue* v = row->get_field(field_);
    // Unlike in PhysicalFilter, a row lacking the field is dropped for Neq too.
    if (v && compare_values(*v, op_, *scalar_)) return row;
  }
}

// ---- vector operators and fusion ----------------------------------------------------------

PhysicalVectorSearch::PhysicalVectorSearch(std::string query_vec, std::vector<NodeId> candidates,
                                           EnginePtr engine, float min_score, std::string entity)
    : query_vec_(std::move(query_vec)),
      candidates_(std::move(candidates)),
      matches_(std::move(entity)),
      engine_(std::move(engine)),
      min_score_(min_score) {}

Status PhysicalVectorSearch::open() {
  buffer_.clear();
  cursor_ = 0;
  auto nodes = ZR_TRY(engine_->get_many(candidates_));
  // Candidate order is the ranking; the batched read may return cache hits first.
  std::unordered_map<NodeId, std::size_t, storage::NodeIdHash> pos;
  // emplace keeps the first position of a repeated id, so it ranks at its best place.
  for (std::size_t i = 0; i < candidates_.size(); ++i) pos.emplace(candidates_[i], i);
  std::stable_sort(nodes.begin(), nodes.end(), [&](const UnifiedNode& a, const UnifiedNode& b) {
    return pos[a.id] < pos[b.id];
  });
  buffer_ = std::move(nodes);
  return {};
}

RowResult PhysicalVectorSearch::next() {
  while (cursor_ < buffer_.size()) {
    const UnifiedNode& row = buffer_[cursor_++];
    // Entity and tombstone checks run after the candidates were chosen and nothing is fetched in
    // their place, so fewer rows than candidates may come out.
    if (!matches_(row)) continue;
    if (ZR_TRY(tombstoned(*engine_, row.id))) continue;
    return std::optional<UnifiedNode>(row);
  }
  return std::nullopt;
}

Status PhysicalVectorSearch::close() {
  buffer_.clear();
  // The candidate list goes too, so a later open() would have nothing to look up.
  candidates_.clear();
  cursor_ = 0;
  return {};
}

PhysicalVectorRefine::PhysicalVectorRefine(std::string query_vec,
                                           std::optional<VectorRepresentations> query,
                                           OperatorPtr child, float min_score)
    : query_vec_(std::move(query_vec)),
      query_(std::move(query)),
      child_(std::move(child)),
      min_score_(min_score) {}

RowResult PhysicalVectorRefine::next() {
  for (;;) {
    auto row = ZR_TRY(child_->next());
    if (!row || !query_) return row;
    // Rows are dropped when no similarity can be computed or when it lies below the inclusive
    // threshold. The child's order is kept; nothing is sorted again by the new value.
    const std::optional<float> sim = row->vector.cosine_similarity(*query_);
    if (sim && *sim >= min_score_) return row;  // NaN fails the comparison
  }
}

Status PhysicalVectorRefine::close() {
  query_.reset();
  return child_->close();
}

PhysicalRrfFusion::PhysicalRrfFusion(std::vector<OperatorPtr> branches, float k)
    : branches_(std::move(branches)), k_(k) {}

// Each branch adds 1 / (k + rank + 1) to a row's score, with ranks from 0. With k = 60, a row
// ranked first in one branch and third in another gets 1/61 + 1/63, about 0.032, and beats a row
// that is first in one branch only, about 0.016.
Status PhysicalRrfFusion::open() {
  buffer_.clear();
  cursor_ = 0;
  std::unordered_map<NodeId, float, storage::NodeIdHash> scores;
  std::unordered_map<NodeId, UnifiedNode, storage::NodeIdHash> rows;
  for (OperatorPtr& branch : branches_) {
    ZR_TRY(branch->open());
    u64 rank = 0;
    for (;;) {
      auto row = branch->next();
      if (!row) {
        (void)branch->close();
        return std::unexpected(std::move(row).error());
      }
      if (!*row) break;
      const float r = static_cast<float>(rank++);
      scores[(*row)->id] += 1.0f / ((k_ + r) + 1.0f);
      // The first branch to deliver an id supplies the row; later ones only raise its score, as
      // try_emplace leaves an existing entry alone.
      rows.try_emplace((*row)->id, std::move(**row));
    }
    ZR_TRY(branch->close());
  }
  // Sorting pairs spares moving whole rows about. The map is walked in no fixed order, so the id
  // tie-break below is what makes equal scores come out the same each time.
  std::vector<std::pair<float, NodeId>> order;
  order.reserve(scores.size());
  for (const auto& [id, s] : scores) order.emplace_back(s, id);
  // Score descending, a NaN score after every number, then ascending id: a strict weak order.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const bool na = std::isnan(a.first), nb = std::isnan(b.first);
    if (na != nb) return nb;
    if (!na && a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  buffer_.reserve(order.size());
  // Scores and rows gain their entries together, so at() finds every id, and each id occurs once,
  // so its row can be moved out.
  for (const auto& [s, id] : order) buffer_.push_back(std::move(rows.at(id)));
  return {};
}

RowResult PhysicalRrfFusion::next() {
  if (cursor_ >= buffer_.size()) return std::nullopt;
  return std::optional<UnifiedNode>(std::move(buffer_[cursor_++]));
}

std::string PhysicalRrfFusion::describe() const {
  std::string out = "RrfFusion(";
  for (std::size_t i = 0; i < branches_.size(); ++i) {
    out += (i ? ", " : "") + branches_[i]->describe();
  }
  return out + ")";
}

// The branches were already closed one by one in open(), so only the buffer is left to release.
Status PhysicalRrfFusion::close() {
  buffer_.clear();
  cursor_ = 0;
  return {};
}

}  // namespace zuruver::query
