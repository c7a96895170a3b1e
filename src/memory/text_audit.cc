// Text-index audit, deep audit and repair.
#include "memory/text_audit.h"

#include <chrono>
#include <limits>

#include "core/counters.h"
#include "core/log.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/internal/helpers.h"
#include "memory/text_index.h"

namespace zuruver::memory {
namespace {

// Checks the stored text index against the entries that the current records should produce, and
// rebuilds it on request. Both audits derive the expected key-value set from the engine's nodes,
// scan the stored partition, compare the two, and judge the index state record as well. The plain
// audit looks at keys alone, while the deep one also compares values and sorts the differences by
// cause. Each fills a report that finish completes once the verdict is set. Repair does not
// consult an audit: it goes straight to a full rebuild.
spdlog::logger& search_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::search");
  return log;
}

enum class KeyKind { Posting, Doc, Term, Namespace, Unknown };

KeyKind key_kind(std::string_view key) {
  // Postings carry no head of their own, so whatever lacks the statistics head counts as a
  // posting, even a malformed key. Unknown is left for statistics keys with an unfamiliar head.
  if (!key.starts_with(kStatsHead)) return KeyKind::Posting;
  if (key.starts_with(kDocHead)) return KeyKind::Doc;
  if (key.starts_with(kTermHead)) return KeyKind::Term;
  if (key.starts_with(kNamespaceHead)) return KeyKind::Namespace;
  return KeyKind::Unknown;
}

// The namespace and record key a posting key names (ns 00 token 00 key).
std::pair<std::string_view, std::string_view> posting_record(std::string_view key) {
  // Only the first two zero bytes split the key, so a record key may hold zero bytes itself. For
  // ns 00 cat 00 k1, a is 2 and b is 6, giving "ns" and "k1". Without a second zero byte the
  // record key comes back empty.
  const std::size_t a = key.find('\0');
  if (a == std::string_view::npos) return {key, {}};
  const std::size_t b = key.find('\0', a + 1);
  return {key.substr(0, a), b == std::string_view::npos ? std::string_view{} : key.substr(b + 1)};
}

Result<TextPosting> decode_posting_at(std::string_view key, std::string_view value) {
  const auto [ns, record_key] = posting_record(key);
  return decode_posting(value, ns, record_key);
}

// Document statistics key: FF "tarnu_text_v3" 00 "doc" 00 ns 00 key.
Result<TextDocStats> decode_doc_stats_at(std::string_view key, std::string_view value) {
  // Both clamps keep substr within range, which would otherwise throw on a short key. With ns 00
  // k1 after the head, cut is 2 and the parts are "ns" and "k1"; with no zero byte, the whole rest
  // is the namespace and the record key is empty.
  const std::string_view joined = key.substr(std::min(key.size(), kDocHead.size()));
  const std::size_t cut = std::min(joined.find('\0'), joined.size());
  return decode_doc_stats(value, joined.substr(0, cut),
                          joined.substr(std::min(cut + 1, joined.size())));
}

TextIndexAuditReport base_report(std::optional<std::string_view> ns,
                                 const ExpectedTextIndexEntries& expected) {
  TextIndexAuditReport r;
  r.schema_version = kTextSchemaVersion;
  r.tokenizer = std::string(kTextTokenizer);
  r.tokenizer_version = kTextTokenizerVersion;
  r.key_format = std::string(kTextKeyFormat);
  if (ns) r.namespace_filter = std::string(*ns);
  r.namespaces_audited.assign(expected.namespaces.begin(), expected.namespaces.end());
  // A filter that matches no record still names its namespace as audited, since leftover index
  // entries there are checked too.
  if (r.namespaces_audited.empty() && ns) r.namespaces_audited.emplace_back(*ns);
  r.records_scanned = expected.records_scanned;
  r.expected_entries = expected.entries.size();
  return r;
}

// Call this last: it reads passed to choose the status text and to count failures.
void finish(TextIndexAuditReport& r, std::chrono::steady_clock::time_point start) {
  r.duration_ms = metrics::elapsed_ms(start);
  metrics::core::TEXT_CONSISTENCY_AUDITS_TOTAL.add(1);
  if (!r.passed) metrics::core::TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL.add(1);
  r.status = r.passed ? "ok" : "repair_recommended";
}

}  // namespace

Result<ExpectedTextIndexEntries> Embedded::expected_text_index_entries(
    storage::StorageEngine& engine, std::optional<std::string_view> ns) {
  ExpectedTextIndexEntries out;
  // Reads the whole store as one page, so memory use grows with the number of nodes.
  auto page = ZR_TRY(engine.scan_nodes_page("", std::numeric_limits<std::size_t>::max()));
  std::map<std::pair<std::string, std::string>, u64> df;
  std::map<std::string, std::pair<u64, u64>> ns_stats;
  for (const auto& node : page.first) {
    // Counted before the filters, so it includes nodes that are not memory records or belong to
    // another namespace; record_count below does not.
    ++out.records_scanned;
    // Expired records are kept, so their index entries count as expected rather than as leftovers.
    auto r = memory_record_from_node_inner(node, /*filter_expired=*/false);
    if (!r || (ns && r->ns != *ns)) continue;
    ++out.record_count;
    out.namespaces.insert(r->ns);
    auto terms = record_terms(r->payload);
    for (const auto& [token, tf] : terms.term_frequencies) {
      auto pos = terms.positions.find(token);
      out.entries[posting_key(r->ns, token, r->key)] =
          posting_value(r->ns, r->key, r->node_id, tf,
                        pos == terms.positions.end() ? std::vector<u32>{} : pos->second);
      ++out.posting_entries;
      // Goes up once per record and token, however often the token occurs. A token found twice in
      // one record and once in another has term frequencies 2 and 1, but a df of 2.
      df[{r->ns, token}] += 1;
    }
    out.entries[doc_stats_key(r->ns, r->key)] = doc_stats_value(r->ns, r->key, r->node_id, terms.doc_len);
    ++out.doc_stats_entries;
    // Holds the number of documents, then their total length: documents of length 3 and 5 give 1
    // and 3, then 2 and 8.
    auto& s = ns_stats[r->ns];
    s.first += 1;
    s.second += terms.doc_len;
  }
  // Term and namespace statistics are totals over records, so they can be encoded only after the
  // loop above has ended.
  for (const auto& [k, v] : df)
    out.entries[term_stats_key(k.first, k.second)] = term_stats_value(v);
  for (const auto& [k, v] : ns_stats) {
    out.entries[namespace_stats_key(k)] = namespace_stats_value(v.first, v.second);
  }
  for (const auto& [k, v] : out.entries) {
    const KeyKind kind = key_kind(k);
    if (kind == KeyKind::Term) ++out.term_stats_entries;
    if (kind == KeyKind::Namespace) ++out.namespace_stats_entries;
  }
  return out;
}

TextStateAuditStatus Embedded::text_index_state_audit_status(
    IndexStore& store, const ExpectedTextIndexEntries& expected,
    std::optional<std::string_view> ns) {
  auto loaded = load_text_index_state(store);
  // A state that cannot be loaded becomes a status, not an error, so the audit still delivers its
  // report.
  if (!loaded) return {false, "decode_error: " + loaded.error().to_string()};
  if (!*loaded) return {false, "missing"};
  const TextIndexState& s = **loaded;
  if (!text_index_state_is_current(s)) return {false, "incompatible"};
  // With a filter, expected covers one namespace while the state's counts cover the whole index,
  // so comparing them would report a false mismatch. A current state is then enough.
  if (ns ||
      (s.record_count == expected.record_count && s.posting_entries == expected.posting_entries &&
       s.doc_stats_entries == expected.doc_stats_entries &&
       s.term_stats_entries == expected.term_stats_entries &&
       s.namespace_stats_entries == expected.namespace_stats_entries)) {
    return {true, "current"};
  }
  return {false, "count_mismatch"};
}

// Tells whether the value decodes in the form its key calls for, not whether its content is right.
// Keys of unknown kind count as unreadable.
bool Embedded::text_index_value_readable(std::string_view key, std::string_view value) {
  switch (key_kind(key)) {
    case KeyKind::Posting:
      return decode_posting_at(key, value).has_value();
    case KeyKind::Doc:
      return decode_doc_stats_at(key, value).has_value();
    case KeyKind::Term:
      return decode_term_stats(value).has_value();
    case KeyKind::Namespace:
      return decode_namespace_stats(value).has_value();
    case KeyKind::Unknown:
      return false;
  }
  return false;
}

Result<TextIndexAuditReport> Embedded::audit_text_index(std::optional<std::string_view> ns) const {
  search_log().info(fmt::format("audit_text_index namespace={}", ns.value_or("")));
  // Wrapped in a lambda so that early error returns also pass through logged_to below.
  auto run = [&]() -> Result<TextIndexAuditReport> {
    auto engine = ZR_TRY(engine_handle());
    if (ns) ZR_TRY(validate_namespace(*ns));
    const auto start = std::chrono::steady_clock::now();
    auto expected = ZR_TRY(expected_text_index_entries(*engine, ns));
    auto store = index_store(engine);
    auto state = text_index_state_audit_status(*store, expected, ns);
    std::set<std::string> stored;
    for (auto& kv : ZR_TRY(engine->backend()->scan(BackendPartition::TextIndex))) {
      if (ns && !text_index_key_belongs_to_namespace(kv.first, *ns)) continue;
      stored.insert(std::move(kv.first));
    }
    TextIndexAuditReport r = base_report(ns, expected);
    // Missing and unexpected keys are counted separately because totals can hide drift: expected
    // a, b, c against stored b, c, d has three entries on both sides, yet gives 2 mismatches.
    for (const auto& [k, v] : expected.entries) r.missing_entries += stored.contains(k) ? 0 : 1;
    for (const auto& k : stored) r.unexpected_entries += expected.entries.contains(k) ? 0 : 1;
    r.actual_entries = stored.size();
    r.mismatches = r.missing_entries + r.unexpected_entries;
    r.state_valid = state.state_valid;
    r.state_status = std::move(state.state_status);
    // An invalid state fails the audit without adding to mismatches, so a failed report can show 0
    // there. The deep audit does add it.
    r.passed = r.mismatches == 0 && r.state_valid;
    finish(r, start);
    return r;
  };
  return logged_to(search_log(), "audit_text_index", run());
}

Result<TextIndexAuditReport> Embedded::audit_text_index_deep(
    std::optional<std::string_view> ns) const {
  search_log().info(fmt::format("audit_text_index_deep namespace={}", ns.value_or("")));
  auto run = [&]() -> Result<TextIndexAuditReport> {
    auto engine = ZR_TRY(engine_handle());
    if (ns) ZR_TRY(validate_namespace(*ns));
    const auto start = std::chrono::steady_clock::now();
    auto expected = ZR_TRY(expected_text_index_entries(*engine, ns));
    std::map<std::string, std::string> stored;
    for (auto& kv : ZR_TRY(engine->backend()->scan(BackendPartition::TextIndex))) {
      if (ns && !text_index_key_belongs_to_namespace(kv.first, *ns)) continue;
      stored.emplace(std::move(kv.first), std::move(kv.second));
    }
    TextIndexAuditReport r = base_report(ns, expected);
    r.deep_audit = true;
    for (const auto& [k, want] : expected.entries) {
      auto it = stored.find(k);
      if (it == stored.end()) {
        ++r.missing_entries;
        continue;
      }
      const std::string& have = it->second;
      if (have == want) continue;
      // Folders written before postings and document statistics left their node id out hold
      // the same values in the form that names it.
      if (key_kind(k) == KeyKind::Posting) {
        auto a = decode_posting_at(k, want);
        auto b = decode_posting_at(k, have);
        // Both sides must decode; an unreadable stored value falls through and is counted below.
        if (a && b && *a == *b) continue;
      }
      if (key_kind(k) == KeyKind::Doc) {
        auto a = decode_doc_stats_at(k, want);
        auto b = decode_doc_stats_at(k, have);
        if (a && b && *a == *b) continue;
      }
      // Counts the entry once, whatever the detail counters below add for it.
      ++r.value_mismatches;
      // Has to come before the switch, which dereferences the decoded stored value without
      // checking it.
      if (!text_index_value_readable(k, have)) {
        ++r.unreadable_entries;
        continue;
      }
      switch (key_kind(k)) {
        case KeyKind::Doc:
          if (decode_doc_stats_at(k, want)->doc_len != decode_doc_stats_at(k, have)->doc_len) {
            ++r.doc_len_errors;
          } else {
            // The lengths agree but the values still differ, so the difference lies in another
            // part of the entry.
            ++r.logical_corruptions;
          }
          break;
        case KeyKind::Term:
          if (decode_term_stats(want)->df != decode_term_stats(have)->df) {
            ++r.df_errors;
          } else {
            ++r.logical_corruptions;
          }
          break;
        case KeyKind::Posting: {
          auto a = *decode_posting_at(k, want);
          auto b = *decode_posting_at(k, have);
          const bool tf = a.tf != b.tf;
          const bool pos = a.positions != b.positions;
          // One posting can raise both counters: a tf of 2 against 3 with different positions adds
          // one to each, but only one to value_mismatches.
          r.tf_errors += tf ? 1 : 0;
          r.position_errors += pos ? 1 : 0;
          if (!tf && !pos) ++r.logical_corruptions;
          break;
        }
        default:
          ++r.logical_corruptions;
      }
    }
    for (const auto& [k, v] : stored) {
      if (expected.entries.contains(k)) continue;
      ++r.unexpected_entries;
      // Decoded just to fill unreadable_entries; the entry is already counted as unexpected.
      if (!text_index_value_readable(k, v)) ++r.unreadable_entries;
    }
    auto store = index_store(engine);
    auto state = text_index_state_audit_status(*store, expected, ns);
    r.actual_entries = stored.size();
    r.state_valid = state.state_valid;
    r.state_status = std::move(state.state_status);
    // Unreadable entries are not added, as each is already a value mismatch or an unexpected
    // entry. With 2 missing, 1 differing and an invalid state, the sum is 4.
    r.mismatches =
        r.missing_entries + r.value_mismatches + r.unexpected_entries + (r.state_valid ? 0 : 1);
    r.passed = r.mismatches == 0;
    finish(r, start);
    return r;
  };
  return logged_to(search_log(), "audit_text_index_deep", run());
}

Result<TextIndexRebuildReport> Embedded::repair_text_index() const {
  search_log().info("repair_text_index");
  auto run = [&]() -> Result<TextIndexRebuildReport> {
    // Comes before the counter, so a refused repair is not counted, whereas one whose rebuild
    // fails is.
    ZR_TRY(check_writable(kRepairTextIndexReadOnlyReason));
    metrics::core::TEXT_INDEX_REPAIRS_TOTAL.add(1);
    auto rep = ZR_TRY(rebuild_text_index_with_report());
    // Reached only when the rebuild returned a report, since a failed one leaves the lambda above.
    rep.success = true;
    return rep;
  };
  return logged_to(search_log(), "repair_text_index", run());
}

}  // namespace zuruver::memory
