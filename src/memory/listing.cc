// Listing, counting and filtered deletes of many records, namespaces, and the candidate
// lookups in the namespace and payload indexes.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>

#include "core/codec.h"
#include "core/counters.h"
#include "core/log.h"
#include "memory/derived_index.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/internal/helpers.h"
#include "memory/namespace_counts.h"

namespace zuruver::memory {
namespace {

constexpr u64 kCountPageSize = 1000;
constexpr u64 kDeletePageSize = 500;

spdlog::logger& ns_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::api::namespaces");
  return log;
}

NodeId node_id_from_le(std::string_view b) {
  NodeId id = 0;
  for (int i = 15; i >= 0; --i) id = (id << 8) | static_cast<u8>(b[i]);
  return id;
}

bool is_numeric(const Value& v) {
  return v.kind() == ValueKind::Int || v.kind() == ValueKind::Float;
}

// The equality item that picks candidates: the first Eq item of filter_ops, or the first
// equality filter by name; none means the whole namespace.
std::optional<std::pair<std::string, Value>> candidate_filter(const MemoryListOptions& o) {
  if (o.filter_ops) {
    for (const auto& item : *o.filter_ops) {
      if (item.op != FilterOp::Eq) continue;
      // An operator Eq on a number also matches the other numeric kind, which the payload
      // index files under another key: only the namespace holds every candidate.
      if (is_numeric(item.value)) return std::nullopt;
      return std::pair{item.field, item.value};
    }
    return std::nullopt;
  }
  if (o.filters.empty()) return std::nullopt;
  return std::pair{o.filters.begin()->first, o.filters.begin()->second};
}

bool passes(const MemoryRecord& r, const MemoryListOptions& o) {
  return o.filter_ops ? matches_advanced_filters(r.metadata, *o.filter_ops)
                      : matches_memory_filters(r.metadata, o.filters);
}

}  // namespace

Result<IndexedIds> Embedded::indexed_ids(const std::shared_ptr<storage::StorageEngine>& engine,
                                         std::string_view prefix,
                                         storage::BackendPartition partition, u64 offset,
                                         bool paged, u64 limit) const {
  auto it = ZR_TRY(engine->backend()->scan_prefix_iter(partition, prefix));
  auto store = index_store(engine);
  auto state = ZR_TRY(load_derived_index_state(*store));
  IndexedIds out;
  out.state_present = state.has_value();
  metrics::core::DERIVED_PREFIX_SCANS_TOTAL.add(1);
  u64 skipped = 0;
  while (!(paged && out.ids.size() >= limit)) {
    auto item = it->next();
    if (!item) break;
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto& value = (*item)->second;
    if (value.size() != 16) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    out.ids.push_back(node_id_from_le(value));
  }
  return out;
}

Result<IndexedIds> Embedded::indexed_ids_by_namespace(
    const std::shared_ptr<storage::StorageEngine>& engine, std::string_view ns, u64 offset,
    bool paged, u64 limit) const {
  Bytes prefix(ns);
  prefix.push_back('\0');
  return indexed_ids(engine, prefix, BackendPartition::NamespaceIndex, offset, paged, limit);
}

Result<IndexedIds> Embedded::indexed_ids_by_filter(
    const std::shared_ptr<storage::StorageEngine>& engine, std::string_view ns,
    std::string_view field, const Value& value, u64 offset, bool paged, u64 limit) const {
  auto prefix = ZR_TRY(payload_index_prefix(ns, field, value));
  return indexed_ids(engine, prefix, BackendPartition::PayloadIndex, offset, paged, limit);
}

Result<MemoryListPage> Embedded::list(std::string_view ns, const MemoryListOptions& o) const {
  ns_log().info(fmt::format("list namespace={} options={}", ns, debug_string(o)));
  auto run = [&]() -> Result<MemoryListPage> {
    ZR_TRY(validate_namespace(ns));
    ZR_TRY(validate_metadata(o.filters));
    if (o.valid_window && o.valid_window->from_ms >= o.valid_window->to_ms) {
      return std::unexpected(
          Error::invalid_input(fmt::format("valid_window.from_ms ({}) must be < valid_window.to_ms "
                                           "({})",
                                           o.valid_window->from_ms, o.valid_window->to_ms)));
    }
    if (o.min_confidence && (!std::isfinite(*o.min_confidence) || *o.min_confidence < 0.0f ||
                             *o.min_confidence > 1.0f)) {
      return std::unexpected(Error::invalid_input(
          "SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]"));
    }
    auto engine = ZR_TRY(engine_handle());
    const u64 offset = o.cursor.value_or(0);
    MemoryListPage page;
    if (o.limit == 0) return page;

    // A list value has no payload-index key; its candidates come from the namespace.
    auto by = candidate_filter(o);
    IndexedIds found = (by && !is_list_value(by->second))
                           ? ZR_TRY(indexed_ids_by_filter(engine, ns, by->first, by->second, offset,
                                                          true, o.limit))
                           : ZR_TRY(indexed_ids_by_namespace(engine, ns, offset, true, o.limit));

    auto nodes = ZR_TRY(engine->get_many(found.ids));
    for (const auto& node : nodes) {
      auto r = memory_record_from_node_inner(node, /*filter_expired=*/true);
      if (r && r->ns == ns && passes(*r, o)) page.records.push_back(std::move(*r));
    }
    if (page.records.empty() && !found.state_present) {
      metrics::core::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.add(1);
      auto all = ZR_TRY(engine->scan_nodes());
      u64 passed = 0;
      for (const auto& node : all) {
        if (page.records.size() >= o.limit) break;
        auto r = memory_record_from_node_inner(node, /*filter_expired=*/true);
        if (!r || r->ns != ns || !passes(*r, o)) continue;
        if (passed++ < offset) continue;
        page.records.push_back(std::move(*r));
      }
    }

    const u64 now = now_ms();
    std::erase_if(page.records, [&](const MemoryRecord& r) {
      if (o.exclude_superseded && (r.superseded_by || (r.invalid_at_ms && *r.invalid_at_ms <= now)))
        return true;
      if (o.as_of_ms &&
          (r.valid_at_ms > *o.as_of_ms || (r.invalid_at_ms && *r.invalid_at_ms <= *o.as_of_ms)))
        return true;
      if (o.valid_window && (r.valid_at_ms >= o.valid_window->to_ms ||
                             (r.invalid_at_ms && *r.invalid_at_ms <= o.valid_window->from_ms)))
        return true;
      if (!o.include_quarantined && r.quarantined_at_ms) return true;
      if (o.min_confidence && !(r.confidence >= *o.min_confidence)) return true;
      return false;
    });

    if (found.ids.size() == o.limit) {
      page.next_cursor = offset > kU64Max - o.limit ? kU64Max : offset + o.limit;
    }
    return page;
  };
  return logged_to(ns_log(), "list", run());
}

namespace {

// The payload-index prefixes (each with the value it files) that hold every record an Eq item
// can match, or none when the item cannot pick candidates (a list operand). A number also
// matches the other numeric kind, and a zero the other zero, which the index files under other
// keys.
std::optional<std::vector<std::pair<Value, Bytes>>> eq_candidate_prefixes(
    std::string_view ns, const MemoryFilterItem& item) {
  std::vector<Value> values{item.value};
  if (const auto i = item.value.as_int()) {
    const double d = static_cast<double>(*i);
    if (compare_filter_values(item.value, Value::make_float(d)) ==
        std::partial_ordering::equivalent) {
      values.push_back(Value::make_float(d));
      if (d == 0.0) values.push_back(Value::make_float(-0.0));
    }
  } else if (const auto f = item.value.as_float()) {
    const double d = *f;
    if (d == 0.0) values.push_back(Value::make_float(-d));
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      values.push_back(Value::make_int(static_cast<i64>(d)));
    }
  }
  std::vector<std::pair<Value, Bytes>> out;
  for (auto& v : values) {
    auto prefix = payload_index_prefix(ns, item.field, v);
    if (!prefix) return std::nullopt;
    out.emplace_back(std::move(v), std::move(*prefix));
  }
  return out;
}

// Kinds whose index text names one value: an entry filed under such a value's prefix, its key
// directly after, belongs to a record holding exactly that value (a date-time's text is cut to
// microseconds, so it is not one of them).
bool index_text_is_exact(const Value& v) {
  switch (v.kind()) {
    case ValueKind::String:
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Bool:
    case ValueKind::Null:
      return true;
    default:
      return false;
  }
}

// Calls fn(rest, id) for each record's entry under `prefix`, `rest` being its key after the
// prefix and `id` the record's id; false when fn stopped the walk by answering false.
template <class Fn>
Result<bool> for_each_entry_under(storage::StorageBackend& backend, const Bytes& prefix, Fn&& fn) {
  auto it = ZR_TRY(backend.scan_prefix_iter(BackendPartition::PayloadIndex, prefix));
  metrics::core::DERIVED_PREFIX_SCANS_TOTAL.add(1);
  while (auto entry = it->next()) {
    if (!*entry) return std::unexpected(std::move(*entry).error());
    const auto& [key, id] = **entry;
    if (id.size() != 16) continue;
    if (!fn(std::string_view(key).substr(prefix.size()), std::string_view(id))) return false;
  }
  return true;
}

// The keys of the records of `ns` an Eq item matches, ascending, from the item's payload-index
// entries alone (see count_by_candidates), leaving out those in `expired` (ascending); none when
// the entries are not exact for it.
Result<std::optional<std::vector<std::string>>> exact_matching_keys(
    storage::StorageBackend& backend, std::string_view ns, const MemoryFilterItem& item,
    const std::vector<std::string>& expired) {
  using Keys = std::optional<std::vector<std::string>>;
  if (item.op != FilterOp::Eq || !index_text_is_exact(item.value)) return Keys{};
  auto prefixes = eq_candidate_prefixes(ns, item);
  if (!prefixes || !ZR_TRY(namespace_field_holds_no_list(backend, ns, item.field))) return Keys{};
  std::vector<std::string> keys;
  for (const auto& [value, prefix] : *prefixes) {
    if (!filter_op_matches(value, FilterOp::Eq, item.value)) continue;
    const bool whole =
        ZR_TRY(for_each_entry_under(backend, prefix, [&](std::string_view rest, std::string_view) {
          if (rest.find('\0') != std::string_view::npos) return false;
          if (!std::binary_search(expired.begin(), expired.end(), rest)) keys.emplace_back(rest);
          return true;
        }));
    if (!whole) return Keys{};
  }
  std::sort(keys.begin(), keys.end());
  return Keys{std::move(keys)};
}

}  // namespace

Result<u64> Embedded::count_records(const std::shared_ptr<storage::StorageEngine>& engine,
                                    std::string_view ns,
                                    const std::vector<MemoryFilterItem>& filter_ops,
                                    const std::vector<NodeId>& ids) const {
  u64 n = 0;
  auto judge = [&](std::optional<MemoryRecord> r) {
    if (r && r->ns == ns && matches_advanced_filters(r->metadata, filter_ops)) ++n;
  };
  std::vector<NodeId> page;
  for (std::size_t at = 0; at < ids.size(); at += kCountPageSize) {
    const std::size_t end = std::min<std::size_t>(ids.size(), at + kCountPageSize);
    page.assign(ids.begin() + static_cast<std::ptrdiff_t>(at),
                ids.begin() + static_cast<std::ptrdiff_t>(end));
    // The records as stored, their vectors left out; not counted as read together.
    ZR_TRY(engine->visit_many(
        page,
        [&](const UnifiedNode& node) {
          judge(memory_record_from_node_inner(node, /*filter_expired=*/true));
        },
        [&](NodeId id, const storage::DiskNodeHeader& h, std::string_view payload,
            VectorRepresentations&) {
          judge(memory_record_from_stored(id, h.flags, h.confidence, payload, nullptr,
                                          /*filter_expired=*/true));
        }));
  }
  return n;
}

Result<std::optional<u64>> Embedded::count_by_candidates(
    const std::shared_ptr<storage::StorageEngine>& engine, std::string_view ns,
    const std::vector<MemoryFilterItem>& filter_ops) const {
  std::optional<std::vector<std::pair<Value, Bytes>>> prefixes;
  const MemoryFilterItem* by = nullptr;
  for (const auto& item : filter_ops) {
    if (item.op != FilterOp::Eq) continue;
    prefixes = eq_candidate_prefixes(ns, item);
    by = &item;
    if (prefixes) break;
  }
  if (!prefixes) return std::optional<u64>{};
  auto& backend = *engine->backend();
  // The candidates under each prefix; with `exact`, those named right after the prefix are
  // counted without reading their records, unless their keys are among `expired`.
  auto count_candidates = [&](bool exact, const std::vector<std::string>& expired) -> Result<u64> {
    u64 n = 0;
    std::vector<NodeId> ids;
    for (const auto& [value, prefix] : *prefixes) {
      if (exact && !filter_op_matches(value, FilterOp::Eq, by->value)) continue;
      ZR_TRY(for_each_entry_under(backend, prefix, [&](std::string_view rest, std::string_view id) {
        // Keys hold no NUL: a NUL after the prefix means a longer value, whose record is read.
        if (exact && rest.find('\0') == std::string_view::npos) {
          if (!std::binary_search(expired.begin(), expired.end(), rest)) ++n;
        } else {
          ids.push_back(node_id_from_le(id));
        }
        return true;
      }));
    }
    if (prefixes->size() > 1) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    return n + ZR_TRY(count_records(engine, ns, filter_ops, ids));
  };
  // The entries alone answer a single Eq item when every record under a prefix holds exactly the
  // prefix's value: the value's text names one value and no record of the namespace holds a
  // list in the field (a list files an entry under each element). Expired records keep their
  // entries until purged: their keys are left out. Anything else reads the records.
  if (filter_ops.size() == 1 && index_text_is_exact(by->value)) {
    // Entries, list counts and expiry entries change together, in batches that move the stamp:
    // an answer read across one may mix two states and is read again from the records.
    const u64 stamp = engine->payload_index_stamp();
    if (ZR_TRY(namespace_field_holds_no_list(backend, ns, by->field))) {
      std::vector<std::string> expired;
      ZR_TRY(expired_namespace_keys(backend, ns, now_ms(), expired));
      std::sort(expired.begin(), expired.end());
      const u64 n = ZR_TRY(count_candidates(true, expired));
      if (engine->payload_index_stamp() == stamp) return std::optional<u64>{n};
    }
  }
  if (filter_ops.size() > 1) {
    // Several Eq items each answered exactly: the records all of them name.
    const u64 stamp = engine->payload_index_stamp();
    std::vector<std::string> expired;
    ZR_TRY(expired_namespace_keys(backend, ns, now_ms(), expired));
    std::sort(expired.begin(), expired.end());
    std::optional<std::vector<std::string>> keys;
    for (const auto& item : filter_ops) {
      auto next = ZR_TRY(exact_matching_keys(backend, ns, item, expired));
      if (!next) {
        keys.reset();
        break;
      }
      if (!keys) {
        keys = std::move(next);
        continue;
      }
      std::vector<std::string> both;
      std::set_intersection(keys->begin(), keys->end(), next->begin(), next->end(),
                            std::back_inserter(both));
      *keys = std::move(both);
    }
    if (keys && engine->payload_index_stamp() == stamp) return std::optional<u64>{keys->size()};
  }
  return std::optional<u64>{ZR_TRY(count_candidates(false, {}))};
}

Result<u64> Embedded::count(std::string_view ns,
                            const std::optional<std::vector<MemoryFilterItem>>& filter_ops) const {
  ns_log().info(fmt::format("count namespace={}", ns));
  auto run = [&]() -> Result<u64> {
    ZR_TRY(validate_namespace(ns));
    // The maintained counts and the payload index answer exactly what a walk of the namespace
    // index would, as long as the two agree with the records.
    if (derived_->counts_trusted.load() && derived_->counts_in_flight.load() == 0) {
      auto engine = ZR_TRY(engine_handle());
      if (!filter_ops || filter_ops->empty()) {
        return maintained_namespace_count(*engine->backend(), ns, now_ms());
      }
      if (auto n = ZR_TRY(count_by_candidates(engine, ns, *filter_ops))) return *n;
    }
    MemoryListOptions o;
    o.filter_ops = filter_ops;
    o.limit = kCountPageSize;
    o.include_quarantined = true;
    u64 total = 0;
    while (true) {
      auto page = ZR_TRY(list(ns, o));
      total += page.records.size();
      if (!page.next_cursor) break;
      o.cursor = page.next_cursor;
    }
    return total;
  };
  return logged_to(ns_log(), "count", run());
}

Result<u64> Embedded::delete_by_filter(std::string_view ns,
                                       const std::vector<MemoryFilterItem>& filters) const {
  ns_log().info(fmt::format("delete_by_filter namespace={}", ns));
  auto run = [&]() -> Result<u64> {
    ZR_TRY(check_writable());
    ZR_TRY(validate_namespace(ns));
    if (filters.empty()) {
      return std::unexpected(Error::invalid_input(
          "delete_by_filter requires at least one filter item to prevent accidental "
          "full-namespace deletion. Use delete() to remove individual records."));
    }
    // Every page is read before anything is deleted, so deletions cannot shift the offsets.
    MemoryListOptions o;
    o.filter_ops = filters;
    o.limit = kDeletePageSize;
    o.include_quarantined = true;
    std::vector<std::string> keys;
    while (true) {
      auto page = ZR_TRY(list(ns, o));
      for (auto& r : page.records) keys.push_back(std::move(r.key));
      if (!page.next_cursor) break;
      o.cursor = page.next_cursor;
    }
    u64 deleted = 0;
    for (const auto& key : keys) {
      if (!ZR_TRY(remove(ns, key))) continue;
      ++deleted;
      if (deleted % 1000 == 0) {
        ns_log().info(fmt::format("delete_by_filter: progress checkpoint namespace={} deleted={}",
                                  ns, deleted));
      }
    }
    audit(
        AuditEvent::make("delete_by_filter", ns, "N/A", "ok", fmt::format("{} records", deleted)));
    return deleted;
  };
  return logged_to(ns_log(), "delete_by_filter", run());
}

Result<std::vector<std::string>> Embedded::list_namespaces() const {
  ns_log().info("list_namespaces");
  auto run = [&]() -> Result<std::vector<std::string>> {
    auto engine = ZR_TRY(engine_handle());
    auto entries = ZR_TRY(engine->backend()->scan(BackendPartition::NamespaceIndex));
    std::set<std::string> names;
    for (const auto& [key, value] : entries) {
      auto zero = key.find('\0');
      if (zero == std::string::npos) continue;
      std::string ns = key.substr(0, zero);
      if (!is_valid_utf8(ns)) continue;
      names.insert(std::move(ns));
    }
    if (entries.empty()) {
      auto page = ZR_TRY(engine->scan_nodes_page("", std::numeric_limits<std::size_t>::max()));
      for (const auto& node : page.first) {
        if (auto r = memory_record_from_node_inner(node, /*filter_expired=*/true)) {
          names.insert(std::move(r->ns));
        }
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  };
  return logged_to(ns_log(), "list_namespaces", run());
}

Result<std::vector<MemoryRecord>> Embedded::records_for_namespace(std::string_view ns,
                                                                  const Metadata& filters) const {
  auto engine = ZR_TRY(engine_handle());
  // As in list: a list-valued first filter reads the namespace and filters afterwards.
  const bool by_filter = !filters.empty() && !is_list_value(filters.begin()->second);
  IndexedIds found = by_filter ? ZR_TRY(indexed_ids_by_filter(engine, ns, filters.begin()->first,
                                                              filters.begin()->second, 0, false, 0))
                               : ZR_TRY(indexed_ids_by_namespace(engine, ns, 0, false, 0));
  std::vector<MemoryRecord> out;
  auto keep = [&](const std::vector<UnifiedNode>& nodes) {
    for (const auto& node : nodes) {
      auto r = memory_record_from_node_inner(node, /*filter_expired=*/true);
      if (r && r->ns == ns && matches_memory_filters(r->metadata, filters)) {
        out.push_back(std::move(*r));
      }
    }
  };
  keep(ZR_TRY(engine->get_many(found.ids)));
  if (out.empty() && !found.state_present) {
    metrics::core::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.add(1);
    auto page = ZR_TRY(engine->scan_nodes_page("", std::numeric_limits<std::size_t>::max()));
    keep(page.first);
  }
  std::stable_sort(out.begin(), out.end(), [](const MemoryRecord& a, const MemoryRecord& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.node_id < b.node_id;
  });
  return out;
}

}  // namespace zuruver::memory
