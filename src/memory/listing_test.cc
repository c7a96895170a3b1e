/*
 * Checks the comparison rules of metadata filters, then how a test database lists, counts and
 * deletes records under those filters and under the other listing options. The filter tests call
 * the matchers directly. The ListingTest cases write records through put, read them back through
 * keys, and use store_raw when records and indexes have to disagree. Which read path ran is judged
 * by global counters, read before and after a call and compared as differences, so work done by
 * earlier tests does not matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "core/counters.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/test_util.h"
#include "storage/shred.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {

using storage::testing::read_file;

// NaN compares unequal to itself and is neither above nor below another number, which is what the
// unordered rows of the operator table rely on.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row reads as stored, operator, operand and expected answer. The large integer row is 2^53 +
// 1 against the float 2^53: turning the integer into a double would round it to 2^53 and make Gt
// false, so the comparison has to be exact. A string "5" against the integer 5 shows the other
// side: no parsing takes place, so Eq, Gt and Lt all fail and only Neq holds.
TEST(FilterTest, OperatorsAcrossKinds) {
  const Value i5 = Value::make_int(5);
  const Value f15 = Value::make_float(1.5);
  const Value f5 = Value::make_float(5.0);
  const Value s = Value::make_string("5");
  const Value nan = Value::make_float(kNaN);
  struct Case {
    Value stored;
    FilterOp op;
    Value operand;
    bool want;
  } cases[] = {
      // Integers and floats compare by value.
      {f15, FilterOp::Gt, i5, false},
      {f5, FilterOp::Lt, Value::make_int(10), true},
      {f5, FilterOp::Eq, i5, true},
      {f5, FilterOp::Gte, i5, true},
      {i5, FilterOp::Lte, f15, false},
      {Value::make_int(9007199254740993), FilterOp::Gt, Value::make_float(9007199254740992.0),
       true},
      // Other differing kinds never match, except Neq.
      {s, FilterOp::Eq, i5, false},
      {s, FilterOp::Gt, i5, false},
      {s, FilterOp::Lt, i5, false},
      {s, FilterOp::Neq, i5, true},
      {Value::make_bool(true), FilterOp::Gte, i5, false},
      {Value::null(), FilterOp::Lte, i5, false},
      {Value::make_list_int({5}), FilterOp::Eq, Value::make_list_float({5.0}), false},
      // Within one kind, Value order; NaN is unordered.
      {s, FilterOp::Gt, Value::make_string("4"), true},
      {Value::make_list_int({1, 2}), FilterOp::Lt, Value::make_list_int({1, 3}), true},
      {nan, FilterOp::Gt, f15, false},
      {nan, FilterOp::Lte, f15, false},
      {nan, FilterOp::Gte, i5, false},
      {nan, FilterOp::Neq, nan, true},
  };
  for (const auto& c : cases) {
    // The streamed text rebuilds the failing row as an expression, because a bare true/false
    // mismatch inside a loop would not tell which row broke.
    EXPECT_EQ(filter_op_matches(c.stored, c.op, c.operand), c.want)
        << c.stored.debug_string() << " " << debug_name(c.op) << " " << c.operand.debug_string();
  }
}

TEST(FilterTest, RecordLevelRules) {
  Metadata m{{"a", Value::make_int(1)}, {"tags", Value::make_list_string({"x", "y"})}};
  EXPECT_TRUE(matches_memory_filters(m, {}));
  EXPECT_TRUE(matches_memory_filters(m, {{"tags", Value::make_list_string({"x", "y"})}}));
  EXPECT_FALSE(matches_memory_filters(m, {{"a", Value::make_float(1.0)}}));  // equality is exact
  EXPECT_FALSE(matches_memory_filters(m, {{"b", Value::make_int(1)}}));
  EXPECT_TRUE(matches_advanced_filters({}, {}));
  // A missing field fails the item even for Neq; absence does not count as being different.
  EXPECT_FALSE(matches_advanced_filters({}, {{"a", FilterOp::Neq, Value::make_int(2)}}));
  EXPECT_FALSE(matches_advanced_filters(m, {{"b", FilterOp::Neq, Value::make_int(2)}}));
  // With a = 1 the Gte 1 item passes and the Gt 1 item fails, so the false result shows that items
  // are joined by "and", also when two of them name the same field.
  EXPECT_FALSE(matches_advanced_filters(
      m, {{"a", FilterOp::Gte, Value::make_int(1)}, {"a", FilterOp::Gt, Value::make_int(1)}}));
  EXPECT_EQ(debug_string(MemoryFilterItem{"a", FilterOp::Gt, Value::make_int(1)}),
            "MemoryFilterItem { field: \"a\", op: Gt, value: Int(1) }");
}

// Fixture with short helpers for writing and listing. put goes through the normal write path and
// so maintains the indexes; store_raw does not, which lets a test change a record's fields behind
// them.
class ListingTest : public testing::DbTest {
 protected:
  // Returns the stored record, whose node_id and other filled-in fields later steps reuse. A
  // failed write is reported as a test failure and gives back an empty record, so the calling test
  // keeps running.
  MemoryRecord put(std::string key, Metadata md = {}, std::string ns = "ns",
                   std::function<void(MemoryInput&)> more = {}) {
    MemoryInput in;
    in.ns = std::move(ns);
    in.key = std::move(key);
    in.payload = "text";
    in.metadata = std::move(md);
    // Runs last, so the callback can override what the helper has just set; an empty std::function
    // tests false and is skipped.
    if (more) more(in);
    auto r = db().put(std::move(in));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : MemoryRecord{};
  }
  // Returns the keys of a single page in the order list gave them. They are not sorted here, so
  // comparing with a literal list also checks the order, and next_cursor is ignored.
  std::vector<std::string> keys(const MemoryListOptions& o, std::string_view ns = "ns") {
    auto page = db().list(ns, o);
    EXPECT_TRUE(page) << page.error().to_string();
    std::vector<std::string> out;
    if (page) {
      for (const auto& r : page->records) out.push_back(r.key);
    }
    return out;
  }
  // Stores a record node as is, bypassing put (and so the derived indexes).
  void store_raw(const MemoryRecord& r) {
    // ASSERT returns from this helper only; the calling test goes on after a failure.
    ASSERT_TRUE(engine()->insert(memory_record_to_node_owned(r).first));
  }
};

using Keys = std::vector<std::string>;

// Walks one options object through many filters over four records whose n is 1, 1.5, 7 and 5.0.
// Settings carry over from step to step, and some of the expectations depend on that.
TEST_F(ListingTest, FiltersPickCandidatesAndTestRecords) {
  put("a", {{"n", Value::make_int(1)}, {"tags", Value::make_list_string({"x"})}});
  put("b", {{"n", Value::make_float(1.5)}, {"tags", Value::make_list_string({"x", "y"})}});
  put("c", {{"n", Value::make_int(7)}, {"s", Value::make_string("q")}});
  put("d", {{"n", Value::make_float(5.0)}});
  // Same field and value as record a but in another namespace, so it would show up below if a
  // lookup by value were not bound to the namespace.
  put("z", {{"n", Value::make_int(1)}}, "other");

  MemoryListOptions o;
  EXPECT_EQ(keys(o), (Keys{"a", "b", "c", "d"}));
  o.filters = {{"n", Value::make_int(1)}};
  EXPECT_EQ(keys(o), (Keys{"a"}));
  // A list value has no payload key: candidates come from the namespace, equality still holds.
  o.filters = {{"tags", Value::make_list_string({"x", "y"})}};
  EXPECT_EQ(keys(o), (Keys{"b"}));
  auto rfn = db().records_for_namespace("ns", o.filters);
  ASSERT_TRUE(rfn) << rfn.error().to_string();
  ASSERT_EQ(rfn->size(), 1u);
  EXPECT_EQ((*rfn)[0].key, "b");

  // With filter_ops, filters play no part.
  o.filter_ops = std::vector<MemoryFilterItem>{{"n", FilterOp::Gt, Value::make_int(5)}};
  // o.filters still asks for tags {x, y}, which c does not have. Getting c back therefore shows
  // that filters were ignored.
  EXPECT_EQ(keys(o), (Keys{"c"}));
  o.filter_ops = std::vector<MemoryFilterItem>{{"n", FilterOp::Lt, Value::make_int(10)}};
  EXPECT_EQ(keys(o), (Keys{"a", "b", "c", "d"}));
  o.filter_ops = std::vector<MemoryFilterItem>{{"n", FilterOp::Eq, Value::make_float(5.0)},
                                               {"n", FilterOp::Gte, Value::make_int(5)}};
  // d holds 5.0, which equals the float and also satisfies Gte against the integer 5; c with 7
  // passes only the second item.
  EXPECT_EQ(keys(o), (Keys{"d"}));
  // A numeric Eq finds the other numeric kind too, so it cannot take one payload key's list.
  o.filter_ops = std::vector<MemoryFilterItem>{{"n", FilterOp::Eq, Value::make_int(5)}};
  EXPECT_EQ(keys(o), (Keys{"d"}));
  o.filter_ops = std::vector<MemoryFilterItem>{{"n", FilterOp::Eq, Value::make_float(7.0)}};
  EXPECT_EQ(keys(o), (Keys{"c"}));
  o.filter_ops = std::vector<MemoryFilterItem>{{"s", FilterOp::Neq, Value::make_int(1)}};
  EXPECT_EQ(keys(o), (Keys{"c"}));  // records without "s" fail, a String differs from an Int
  // An empty list that is present differs from an unset one: it still switches filters off.
  // Otherwise the leftover tags filter would narrow the result to b.
  o.filter_ops = std::vector<MemoryFilterItem>{};
  EXPECT_EQ(keys(o), (Keys{"a", "b", "c", "d"}));
  o.filter_ops =
      std::vector<MemoryFilterItem>{{"tags", FilterOp::Eq, Value::make_list_string({"x"})}};
  // Lists are compared whole: b contains x too, but {x, y} is not equal to {x}.
  EXPECT_EQ(keys(o), (Keys{"a"}));

  auto all = db().records_for_namespace("ns", {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& x, const auto& y) { return x.key < y.key; }));
  EXPECT_EQ(*db().list_namespaces(), (Keys{"ns", "other"}));
}

// Seven records, k0 to k6, show that the cursor is an offset into the namespace listing: a page of
// three from the start hands out 3 as the place to go on from.
TEST_F(ListingTest, OptionChecksAndPaging) {
  for (int i = 0; i < 7; ++i) put(fmt::format("k{}", i));
  MemoryListOptions o;
  o.limit = 3;
  auto p1 = *db().list("ns", o);
  EXPECT_EQ(p1.records.size(), 3u);
  EXPECT_EQ(p1.next_cursor, 3u);
  // Offset 6 leaves one record, fewer than the limit of 3, so the listing knows it has ended and
  // gives no cursor.
  o.cursor = 6;
  auto p3 = *db().list("ns", o);
  EXPECT_EQ(p3.records.size(), 1u);
  EXPECT_FALSE(p3.next_cursor);
  // k4 to k6 fill the page exactly, so a cursor of 7 comes back although nothing follows. A caller
  // must accept an empty last page.
  o.cursor = 4;
  o.limit = 3;
  EXPECT_EQ(db().list("ns", o)->next_cursor, 7u);
  // Adding the limit of 3 to this cursor would wrap a u64 round to 1 and list records from the
  // start again; the page has to be empty instead.
  o.cursor = std::numeric_limits<u64>::max() - 1;
  EXPECT_EQ(db().list("ns", o)->records.size(), 0u);

  // One invalid setting and the error text it must give. An empty want asks only that the call
  // fails, without fixing the wording.
  struct Bad {
    std::function<void(MemoryListOptions&)> set;
    std::string want;
  } bad[] = {
      {[](auto& o) {
         // The window's end is exclusive, so equal bounds would describe an empty window and are
         // refused rather than listed as no records.
         o.valid_window = ValidWindow{5, 5};
       },
       "Invalid input: valid_window.from_ms (5) must be < valid_window.to_ms (5)"},
      {[](auto& o) { o.min_confidence = std::nanf(""); },
       "Invalid input: SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]"},
      {[](auto& o) { o.min_confidence = 1.01f; },
       "Invalid input: SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]"},
      {[](auto& o) { o.filters["__tarnu_key"] = Value::make_int(1); }, ""},
  };
  for (const auto& b : bad) {
    // Fresh options for each case, so that an error can come only from the setting under test.
    MemoryListOptions o2;
    b.set(o2);
    auto r = db().list("ns", o2);
    ASSERT_FALSE(r);
    if (!b.want.empty()) {
      EXPECT_EQ(r.error().to_string(), b.want);
    }
  }
  // Both ends of the confidence range are accepted. Records written without a confidence still
  // pass a minimum of 1.0, since all seven are returned.
  MemoryListOptions edges;
  edges.min_confidence = 0.0f;
  EXPECT_EQ(keys(edges).size(), 7u);
  edges.min_confidence = 1.0f;
  EXPECT_EQ(keys(edges).size(), 7u);
  // A limit of zero gives no cursor either, so a loop that follows cursors stops instead of asking
  // for the same place again.
  edges.limit = 0;
  auto empty = *db().list("ns", edges);
  EXPECT_TRUE(empty.records.empty());
  EXPECT_FALSE(empty.next_cursor);
  // Must stay last: the database is unusable afterwards, and list reports that as an error.
  db().close();
  EXPECT_EQ(db().list("ns", edges).error().to_string(), "Engine not initialized");
}

// Builds six records that differ in validity, quarantine, confidence or supersession, then turns
// on one option at a time and resets it before the next, so each expected list shows the effect of
// one option.
TEST_F(ListingTest, RecordOptions) {
  const u64 now = now_ms();
  put("plain", {}, "ns", [](MemoryInput& in) { in.valid_at_ms = 100; });
  put("late", {}, "ns", [](MemoryInput& in) { in.valid_at_ms = 500; });
  put("quarantined", {}, "ns", [](MemoryInput& in) { in.quarantine = true; });
  put("weak", {}, "ns", [](MemoryInput& in) { in.confidence = 0.2f; });
  // Written through put first so that its index entries exist, then overwritten raw with the
  // validity fields the test needs. Without the first step the listing, which starts from the
  // namespace index, would have no entry for it.
  MemoryRecord ended = put("ended");
  ended.valid_at_ms = 100;
  ended.invalid_at_ms = 300;
  store_raw(ended);
  MemoryRecord superseded = put("superseded");
  superseded.superseded_by = "plain";
  // Starts in the future, which keeps this record out of the as_of and window results below.
  superseded.valid_at_ms = now + 1'000'000;
  store_raw(superseded);

  MemoryListOptions o;
  EXPECT_EQ(keys(o), (Keys{"ended", "late", "plain", "superseded", "weak"}))
      << "namespace index order is key order";
  o.include_quarantined = true;
  EXPECT_EQ(keys(o).size(), 6u);
  o.include_quarantined = false;
  o.exclude_superseded = true;
  // Drops ended as well as superseded: it names no successor, but its validity stopped at 300,
  // long ago.
  EXPECT_EQ(keys(o), (Keys{"late", "plain", "weak"}));
  o.exclude_superseded = false;
  // At 200 only the two records that start at 100 are valid; late begins at 500.
  o.as_of_ms = 200;
  EXPECT_EQ(keys(o), (Keys{"ended", "plain"}));
  // invalid_at_ms is exclusive: ended is valid up to 299 and already gone at 300.
  o.as_of_ms = 300;
  EXPECT_EQ(keys(o), (Keys{"plain"}));
  o.as_of_ms.reset();
  // A record is kept when its validity overlaps the window [from, to). Here late starts at 500,
  // just inside 501, while ended stops at 300 and misses the window.
  o.valid_window = ValidWindow{300, 501};
  EXPECT_EQ(keys(o), (Keys{"late", "plain"}));
  // Moving both bounds down by one swaps the two: ended still covers 299, and late starts at the
  // excluded end, 500.
  o.valid_window = ValidWindow{299, 500};
  EXPECT_EQ(keys(o), (Keys{"ended", "plain"}));
  o.valid_window.reset();
  o.min_confidence = 0.5f;
  EXPECT_EQ(keys(o), (Keys{"ended", "late", "plain", "superseded"}));

  // A page thinned by the options still carries its cursor.
  o.limit = 2;
  auto page = *db().list("ns", o);
  EXPECT_EQ(page.next_cursor, 2u);
}

TEST_F(ListingTest, CountAndDeleteByFilterGoThroughEveryPage) {
  // Zero padding makes key order equal to number order. The values 7, 8 and 9 out of each ten
  // exceed 6.5, which gives 450 of the 1500 records.
  for (int i = 0; i < 1500; ++i) put(fmt::format("k{:04}", i), {{"n", Value::make_int(i % 10)}});
  std::vector<MemoryFilterItem> gt{{"n", FilterOp::Gt, Value::make_float(6.5)}};
  EXPECT_EQ(*db().count("ns", std::nullopt), 1500u);
  EXPECT_EQ(*db().count("ns", gt), 450u);

  // An empty filter would match the whole namespace, so the call is refused before it deletes; the
  // counts further down rely on nothing being lost here.
  EXPECT_EQ(db().delete_by_filter("ns", {}).error().to_string(),
            "Invalid input: delete_by_filter requires at least one filter item to prevent "
            "accidental full-namespace deletion. Use delete() to remove individual records.");
  EXPECT_EQ(*db().delete_by_filter("ns", gt), 450u);
  EXPECT_EQ(*db().count("ns", std::nullopt), 1050u);
  // Repeating the delete is not an error. It finds nothing, and still leaves an audit entry of its
  // own.
  EXPECT_EQ(*db().delete_by_filter("ns", gt), 0u);

  std::istringstream lines(read_file(dir_.file("audit.log")));
  std::vector<std::string> summary;
  int deletes = 0;
  // The audit log holds one JSON object per line. Every removed record has its own delete line,
  // and each accepted call adds one summary line; the refused call added none, which is why
  // exactly two summaries are expected.
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["op"] == "delete") ++deletes;
    if (j["op"] == "delete_by_filter") {
      summary.push_back(j["key"].get<std::string>() + " " + j["reason"].get<std::string>());
    }
  }
  EXPECT_EQ(deletes, 450);
  EXPECT_EQ(summary, (Keys{"N/A 450 records", "N/A 0 records"}));
}

// Counts without a filter come from the namespace index while it is in step with the records,
// and equal what paging through the records counts, across writes, rewrites, deletes,
// quarantined and expiring records; a write that bypasses the indexes turns it off.
TEST_F(ListingTest, CountWithoutFilterReadsOnlyTheNamespaceIndex) {
  // Reference count made by walking the pages. The small limit forces many cursor steps, and
  // quarantined records are included because the plain count includes them. The loop ends on a
  // missing cursor, not on an empty page.
  auto paged_count = [&](std::string_view ns) {
    MemoryListOptions o;
    o.limit = 7;
    o.include_quarantined = true;
    u64 n = 0;
    while (true) {
      auto page = db().list(ns, o);
      // EXPECT plus an explicit return, because ASSERT cannot be used in a lambda that returns a
      // value.
      EXPECT_TRUE(page);
      if (!page) return n;
      n += page->records.size();
      if (!page->next_cursor) return n;
      o.cursor = page->next_cursor;
    }
  };
  // The seed is fixed and printed, so a failing sequence of steps can be replayed.
  const u64 seed = 7;
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  // Each shorter name is a prefix of a longer one, so a count that matched on the bare name would
  // take in the neighbours' entries.
  const std::string names[] = {"ns", "ns2", "n"};
  for (int step = 0; step < 120; ++step) {
    const std::string& ns = names[rng() % 3];
    // Only 40 keys per namespace, so draws repeat and turn into rewrites and removals of existing
    // records. A removal may also hit a key that was not stored, and has to succeed then too.
    const std::string key = "k" + std::to_string(rng() % 40);
    switch (rng() % 4) {
      case 0:
        ASSERT_TRUE(db().remove(ns, key));
        break;
      case 1:
        put(key, {{"n", Value::make_int(static_cast<i64>(rng() % 3))}}, ns, [](MemoryInput& in) {
          in.quarantine = true;
          // One hour, far longer than the test runs: the records carry an expiry but do not reach
          // it.
          in.ttl_ms = 3'600'000;
        });
        break;
      // Two of the four draws land here, so plain writes outnumber removals and the namespaces
      // fill up.
      default:
        put(key, {}, ns);
    }
    if (step % 10 != 0) continue;
    for (const auto& name : names) {
      const u64 scans = metrics::core::DERIVED_PREFIX_SCANS_TOTAL.load();
      auto n = db().count(name, std::nullopt);
      ASSERT_TRUE(n) << n.error().to_string();
      EXPECT_EQ(metrics::core::DERIVED_PREFIX_SCANS_TOTAL.load(), scans);  // no record listed
      // Placed after the counter check, so that whatever this call reads cannot disturb that
      // comparison.
      EXPECT_EQ(*n, *db().count(name, std::vector<MemoryFilterItem>{}));
      EXPECT_EQ(*n, paged_count(name)) << name << " at step " << step;
    }
  }
  // A record node stored without its index entries: counting pages through the records again.
  MemoryRecord raw;
  raw.ns = "ns";
  raw.key = "raw";
  // With put bypassed, the test has to derive the id from namespace and key itself.
  raw.node_id = memory_node_id("ns", "raw");
  raw.version = 1;
  store_raw(raw);
  const u64 scans = metrics::core::DERIVED_PREFIX_SCANS_TOTAL.load();
  EXPECT_EQ(*db().count("ns", std::nullopt), paged_count("ns"));
  EXPECT_GT(metrics::core::DERIVED_PREFIX_SCANS_TOTAL.load(), scans);
}

// Rewriting a record without metadata has to delete the row derived from the earlier metadata. If
// the row stayed, the old n = 3 could still answer a filter.
TEST_F(ListingTest, EmptyMetadataDropsTheShreddedRow) {
  MemoryRecord r = put("k", {{"n", Value::make_int(3)}});
  // Reads the backend anew on each call. The outer result says whether the read worked, the inner
  // optional whether the row exists; the id stays the same across the rewrite because namespace
  // and key do.
  auto row = [&] {
    return engine()->backend()->get(BackendPartition::InternalMetadata,
                                    storage::shred_key(r.node_id));
  };
  ASSERT_TRUE(row()->has_value());
  put("k", {});
  EXPECT_FALSE(row()->has_value());
  MemoryListOptions o;
  o.filter_ops = std::vector<MemoryFilterItem>{{"n", FilterOp::Eq, Value::make_int(3)}};
  EXPECT_TRUE(keys(o).empty());
}

// Takes one unindexed record through two situations: without a state record the reads fall back to
// scanning, and with one the index is believed even though it is empty.
TEST_F(ListingTest, ScanFallbackOnlyWithoutState) {
  MemoryRecord r;
  r.ns = "raw";
  r.key = "k";
  r.node_id = memory_node_id("raw", "k");
  r.version = 1;
  store_raw(r);  // no index entries
  // The open wrote a fresh state for the empty database; take it away again.
  ASSERT_TRUE(engine()->write_backend_batch(
      {BackendWriteOp::del(BackendPartition::InternalMetadata, Bytes(kDerivedIndexStateKey))}));
  const u64 before = metrics::core::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load();
  EXPECT_EQ(keys({}, "raw"), (Keys{"k"}));
  EXPECT_EQ(db().records_for_namespace("raw", {})->size(), 1u);
  // One fallback each for list and records_for_namespace. The check comes before list_namespaces,
  // so that call's own scan plays no part in the sum.
  EXPECT_EQ(metrics::core::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load(), before + 2);
  EXPECT_EQ(*db().list_namespaces(), (Keys{"raw"}));  // index empty: scans the nodes

  auto store = db().index_store(engine());
  // A state of all zero counts is enough to end the fallback: the record still exists but is no
  // longer listed, because the index has no entry for it.
  ASSERT_TRUE(write_derived_index_state(*store, DerivedIndexState{}));
  EXPECT_TRUE(keys({}, "raw").empty());

  put("k2", {}, "indexed");
  EXPECT_EQ(*db().list_namespaces(), (Keys{"indexed"}));  // only the index speaks now
}

}  // namespace
}  // namespace zuruver::memory
