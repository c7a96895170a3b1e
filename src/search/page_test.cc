/*
 * Runs the page search, its cursor text, the request fingerprint and the multi-namespace search
 * against an in-memory test host, and pins exact keys, errors and counters. A typical test puts
 * records with equal text, so that scores tie and key order decides the ranking, then sends a
 * request through run_search_page and reads back hits and cursor. The cursor tests feed
 * next_cursor into the following request or build a token by hand, which must carry the
 * plan_fingerprint of the very request it is sent with. The hybrid tests also count what the host
 * was asked to read, and so check the saved work as well as the result.
 */
#include "search/page.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "core/counters.h"
#include "search/dense.h"
#include "search/explain.h"
#include "search/lanes.h"
#include "search/lexical.h"
#include "search/siphash.h"
#include "search/test_host.h"

namespace zuruver::search {
namespace {

using testing::hit_keys;
using testing::rec;
using testing::TestHost;

// The number is padded to two digits so that text order is number order up to k99; without it
// "k10" would sort before "k2" and the expected pages would change. From 100 on this no longer
// holds: "k100" sorts between "k10" and "k11".
std::string key_of(int i) { return fmt::format("k{:02}", i); }

// `n` records with the same text, so equal scores put them in key order.
void fill(TestHost& host, int n, std::string ns = "n") {
  for (int i = 0; i < n; ++i) host.put(rec(ns, key_of(i), "apple pie"));
}

// The namespace is fixed to "n", the default of fill, so a record put elsewhere is out of reach
// until a test changes ns itself.
MemorySearchRequest text_request(std::string text, u64 k) {
  MemorySearchRequest r;
  r.ns = "n";
  r.text_query = std::move(text);
  r.top_k = k;
  return r;
}

TEST(SipHash, KnownValues) {
  // The interpreter's bytes hash with a zero secret is SipHash-1-3 with zero keys.
  EXPECT_EQ(siphash13(0, 0, "abc"), 13851880170939887858ull);
  // SipHash takes its input in 8-byte words plus a tail. The three inputs cover the shapes: "abc"
  // is a tail alone, these 64 bytes are eight whole words with nothing left over, and the
  // 29-character text is three words and a tail of five.
  std::string b;
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash13(0, 0, b), 8493894268803903686ull);
  EXPECT_EQ(siphash13(0, 0, "hello world, this is fifteen+"), 18188016536982840344ull);
}

// Pins the text of the option errors and also their order, which callers can observe when a
// request breaks several rules at once. The table is therefore sorted by check order, and a new
// check belongs at the place where validation reaches it.
TEST(Page, OptionErrorsInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::function<void(MemorySearchRequest&)> set;
    // Holds the code and the reason without the "Invalid input: " prefix, which the error's
    // to_string adds and the comparison puts in front.
    std::string error;
  } cases[] = {
      {[&](auto& r) {
         r.range = ScoreRange{nan, 0.5f};
       },
       "SEARCH_OPTIONS_INVALID: range.min_score must be finite"},
      {[&](auto& r) {
         r.range = ScoreRange{0.1f, inf};
       },
       "SEARCH_OPTIONS_INVALID: range.max_score must be finite"},
      {[&](auto& r) {
         r.range = ScoreRange{0.75f, 0.5f};
       },
       "SEARCH_OPTIONS_INVALID: range.min_score (0.75) must be <= range.max_score (0.5)"},
      {[&](auto& r) {
         // Breaks two rules at once, a field of nothing but white space and a group size of 0; the
         // field is reported first.
         r.group_by = GroupBy{" \t ", 0};
       },
       "SEARCH_OPTIONS_INVALID: group_by.field must not be empty"},
      {[&](auto& r) {
         r.group_by = GroupBy{"f", 0};
       },
       "SEARCH_OPTIONS_INVALID: group_by.group_size must be >= 1"},
      {[&](auto& r) {
         // The window excludes its end, so equal bounds would contain no instant and are refused,
         // unlike the equal score bounds accepted further down.
         r.valid_window = ValidWindow{5, 5};
       },
       "SEARCH_OPTIONS_INVALID: valid_window.from_ms (5) must be < valid_window.to_ms (5)"},
      {[&](auto& r) { r.min_confidence = 1.5f; },
       "SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]"},
      {[&](auto& r) {
         r.mmr = MmrOptions{nan, {}};
       },
       "SEARCH_OPTIONS_INVALID: mmr.lambda must be within [0, 1]"},
      {[&](auto& r) {
         r.mmr = MmrOptions{0.5f, 0};
       },
       "SEARCH_OPTIONS_INVALID: mmr.fetch_k must be >= 1"},
      {[&](auto& r) {
         r.mmr = MmrOptions{0.5f, {}};
         // One above the limit, so that an off-by-one in the bound shows.
         r.top_k = 16385;
       },
       "SEARCH_OPTIONS_INVALID: mmr requires top_k <= 16384"},
      {[&](auto& r) {
         // With mmr, group_by and a cursor in one request, the mmr refusal has to win over the
         // group_by one that the last case expects.
         r.mmr = MmrOptions{0.5f, {}};
         r.group_by = GroupBy{"f", 1};
         r.cursor = "x";
       },
       "SEARCH_CURSOR_INVALID: cursor pagination is not supported with mmr"},
      {[&](auto& r) {
         r.group_by = GroupBy{"f", 1};
         r.cursor = "x";
       },
       "SEARCH_CURSOR_INVALID: cursor pagination is not supported with group_by"},
  };
  // Stays empty on purpose: the failures come from the request alone, with no record to search.
  TestHost host;
  // Each case alone, then each together with every later case: the earlier one is reported.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    MemorySearchRequest r = text_request("apple", 5);
    // Runs from the last case down to case i because several cases write the same field and the
    // last writer wins. For i = 0 the range is set by cases 2, 1 and 0 in turn and ends with the
    // NaN minimum, while the later cases leave their bad group_by, mmr, top_k and cursor in place.
    for (std::size_t j = std::size(cases); j-- > i;) cases[j].set(r);
    auto page = run_search_page(host, r, std::nullopt);
    ASSERT_FALSE(page) << i;
    EXPECT_EQ(page.error().to_string(), "Invalid input: " + cases[i].error) << i;
  }
  // Bounds that are allowed.
  MemorySearchRequest ok = text_request("apple", 5);
  // A range of a single score is valid, and so are both ends of the confidence interval, tried one
  // after the other below.
  ok.range = ScoreRange{0.5f, 0.5f};
  ok.min_confidence = 0.0f;
  EXPECT_TRUE(run_search_page(host, ok, std::nullopt));
  ok.min_confidence = 1.0f;
  EXPECT_TRUE(run_search_page(host, ok, std::nullopt));
}

TEST(Page, EmptyPages) {
  TestHost host;
  fill(host, 3);
  MemorySearchRequest r = text_request("apple", 0);
  // With top_k 0 the page returns before the cursor is parsed; otherwise this text would give
  // SEARCH_CURSOR_INVALID instead of an empty page.
  r.cursor = "{not json";
  auto page = run_search_page(host, r, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->hits.empty());
  EXPECT_FALSE(page->next_cursor);

  // A query of blanks leaves nothing to look for. That is an empty result, not an error.
  MemorySearchRequest none = text_request("   ", 5);
  EXPECT_TRUE(run_search_page(host, none, std::nullopt)->hits.empty());
  MemorySearchRequest keyword_vector;
  keyword_vector.ns = "n";
  keyword_vector.query_vector = {1.0f, 0.0f};
  // The keyword profile drops the vector and the request has no text, so no source of candidates
  // remains and the page is empty although a vector was given.
  keyword_vector.search_profile = SearchProfileConfig{SearchProfileMode::Keyword, {}, {}};
  EXPECT_TRUE(run_search_page(host, keyword_vector, std::nullopt)->hits.empty());
  // The zero-norm check looks at the request's vector, even when the profile drops it.
  keyword_vector.query_vector = {0.0f, 0.0f};
  auto zero = run_search_page(host, keyword_vector, std::nullopt);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidInput);
  // A zero vector has no direction for a cosine but has plain distances, so the same request
  // passes once the metric is Euclidean.
  keyword_vector.distance_metric = DistanceMetric::Euclidean;
  EXPECT_TRUE(run_search_page(host, keyword_vector, std::nullopt));
}

TEST(Page, CursorRoundTrip) {
  TestHost host;
  fill(host, 25);
  MemorySearchRequest r = text_request("apple", 10);
  std::vector<std::string> seen;
  int pages = 0;
  // Follows the cursors until a page comes without one, and collects the keys in the order served,
  // so a repeated or skipped record shows up in the comparison with the full list.
  while (true) {
    auto page = run_search_page(host, r, std::nullopt);
    ASSERT_TRUE(page) << page.error().to_string();
    for (auto& k : hit_keys(page->hits)) seen.push_back(k);
    ++pages;
    if (!page->next_cursor) break;
    r.cursor = page->next_cursor;
    r.top_k = pages == 1 ? 5 : 10;  // another page size keeps the cursor valid
  }
  std::vector<std::string> want;
  for (int i = 0; i < 25; ++i) want.push_back(key_of(i));
  EXPECT_EQ(seen, want);
  EXPECT_EQ(pages, 4);  // 10, 5, 10 (full: it carries a cursor), then an empty page

  // The anchor record is gone: the page starts after `offset` hits instead.
  MemorySearchRequest first = text_request("apple", 10);
  auto p1 = run_search_page(host, first, std::nullopt);
  auto token = parse_cursor(*p1->next_cursor);
  ASSERT_TRUE(token);
  // The token names the last hit served and counts the hits served so far, here k00 to k09.
  EXPECT_EQ(token->key, "k09");
  EXPECT_EQ(token->offset, 10u);
  // With k09 gone the ranking is k00 to k08, then k10, k11 and so on. The anchor is not found, so
  // ten hits are skipped by count: the nine before it and k10. The page then starts at k11.
  host.drop_node(memory::memory_node_id("n", "k09"));
  first.cursor = p1->next_cursor;
  auto p2 = run_search_page(host, first, std::nullopt);
  ASSERT_TRUE(p2);
  EXPECT_EQ(hit_keys(p2->hits).front(), "k11");
}

TEST(Page, CursorChecks) {
  TestHost host;
  fill(host, 5);
  fill(host, 5, "other");
  MemorySearchRequest r = text_request("apple", 2);
  // Can be taken before a cursor is set, since the fingerprint leaves the cursor out; the
  // hand-built tokens below use it to pass the plan check.
  const u64 fp = plan_fingerprint(r);
  // Sends the text as the cursor of an otherwise valid request and returns "ok" or the full error
  // text, so one comparison covers both outcomes.
  auto cursor = [&](std::string body) {
    MemorySearchRequest c = r;
    c.cursor = std::move(body);
    auto page = run_search_page(host, c, std::nullopt);
    return page ? std::string("ok") : page.error().to_string();
  };
  const std::string bad =
      "Invalid input: SEARCH_CURSOR_INVALID: cursor is not a valid continuation token";
  // Builds a token that stands after the second hit, k01 at offset 2, and leaves open the parts
  // under test: the fingerprint, the node id and extra JSON members.
  auto obj = [&](std::string fp_text, std::string node, std::string extra = "") {
    return fmt::format(R"({{"v":1,"fp":{},"offset":2,"key":"k01","node_id":"{}"{}}})", fp_text,
                       node, extra);
  };
  const std::string id = node_id_to_string(memory::memory_node_id("n", "k01"));
  EXPECT_EQ(cursor(obj(std::to_string(fp), id)), "ok");
  // White space around the object and members it does not know are tolerated, so an extra field
  // alone does not invalidate a cursor.
  EXPECT_EQ(cursor(" " + obj(std::to_string(fp), id, R"(,"extra":[1])") + "\n"), "ok");
  EXPECT_EQ(cursor(obj(std::to_string(fp), "+" + id)), "ok");
  // The array form is accepted too, with the values in the order in which CursorToken declares its
  // fields.
  EXPECT_EQ(cursor(fmt::format(R"([1,{},2,"k01","{}"])", fp, id)), "ok");
  EXPECT_EQ(cursor(obj(std::to_string(fp), "-" + id)),
            "Invalid input: SEARCH_CURSOR_INVALID: cursor carries an invalid node id");
  EXPECT_EQ(cursor(obj(std::to_string(fp), "")),
            "Invalid input: SEARCH_CURSOR_INVALID: cursor carries an invalid node id");
  EXPECT_EQ(cursor(obj(std::to_string(fp), "+")),
            "Invalid input: SEARCH_CURSOR_INVALID: cursor carries an invalid node id");
  // A u128 has at most 39 decimal digits, so forty nines are well-formed digits that overflow. The
  // text parses as a token, and the page then refuses the node id with its own message.
  EXPECT_EQ(cursor(obj(std::to_string(fp), std::string(40, '9'))),
            "Invalid input: SEARCH_CURSOR_INVALID: cursor carries an invalid node id");
  EXPECT_EQ(cursor(fmt::format(R"({{"v":2,"fp":{},"offset":2,"key":"k","node_id":"1"}})", fp)),
            "Invalid input: SEARCH_CURSOR_INVALID: unsupported cursor version 2");
  EXPECT_EQ(cursor(obj(std::to_string(fp + 1), id)),
            "Invalid input: SEARCH_CURSOR_INVALID: cursor does not belong to this search request "
            "(plan fingerprint mismatch)");
  // These fail while parsing and share one message: cut-off JSON, text after the object, a missing
  // member, a repeated one, a negative offset, a version past u8, a fraction, a key that is no
  // string, and a fingerprint of 2^64, one past u64. Version 256 differs from version 2 above,
  // which fits its field and so reaches the version check.
  for (std::string broken : {
           std::string("{"),
           obj(std::to_string(fp), id) + "x",
           std::string(R"({"v":1,"fp":1,"offset":2,"key":"k"})"),
           fmt::format(R"({{"v":1,"v":1,"fp":{},"offset":2,"key":"k","node_id":"1"}})", fp),
           fmt::format(R"({{"v":1,"fp":{},"offset":-2,"key":"k","node_id":"1"}})", fp),
           fmt::format(R"({{"v":256,"fp":{},"offset":2,"key":"k","node_id":"1"}})", fp),
           fmt::format(R"({{"v":1,"fp":{},"offset":2.5,"key":"k","node_id":"1"}})", fp),
           fmt::format(R"({{"v":1,"fp":{},"offset":2,"key":7,"node_id":"1"}})", fp),
           std::string(R"({"v":1,"fp":18446744073709551616,"offset":2,"key":"k","node_id":"1"})"),
       }) {
    EXPECT_EQ(cursor(broken), bad) << broken;
  }

  // What the fingerprint covers and what it leaves out.
  auto changed = [&](std::function<void(MemorySearchRequest&)> f) {
    // Works on a copy, so the changes do not add up and each call tests its own field against the
    // same base.
    MemorySearchRequest c = r;
    f(c);
    return plan_fingerprint(c) != fp;
  };
  EXPECT_TRUE(changed([](auto& c) { c.ns = "other"; }));
  // The trailing blank counts: the query text is hashed as given, without trimming.
  EXPECT_TRUE(changed([](auto& c) { c.text_query = "apple "; }));
  EXPECT_TRUE(changed([](auto& c) { c.filters["a"] = Value::make_int(1); }));
  EXPECT_TRUE(changed([](auto& c) { c.distance_metric = DistanceMetric::Euclidean; }));
  // Setting an optional field matters even when its content is all defaults, here and for the
  // empty ScoreRange below: absent and present hash differently.
  EXPECT_TRUE(changed([](auto& c) { c.search_profile = SearchProfileConfig{}; }));
  EXPECT_TRUE(changed([](auto& c) { c.range = ScoreRange{}; }));
  EXPECT_TRUE(changed([](auto& c) { c.exclude_superseded = true; }));
  EXPECT_FALSE(changed([](auto& c) {
    c.top_k = 99;
    c.cursor = "x";
    c.mmr = MmrOptions{};
    c.group_by = GroupBy{"g", 1};
  }));
  EXPECT_EQ(profile_debug_string(SearchProfileConfig{SearchProfileMode::Vector, 60, {}}),
            "SearchProfileConfig { mode: Vector, rrf_k: Some(60), candidate_k: None }");
}

TEST(Page, DamagedCursorsNeverAbort) {
  // The seed is fixed, so a failing edit sequence comes back on the next run.
  std::mt19937_64 rng(3);
  const std::string good =
      encode_cursor(CursorToken{1, 42, 7, "k\"ey\\", node_id_to_string(kU128Max)});
  auto round = parse_cursor(good);
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, (CursorToken{1, 42, 7, "k\"ey\\", node_id_to_string(kU128Max)}));
  for (int i = 0; i < 3000; ++i) {
    std::string s = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The extra position is the end of the text, valid for an insert or a cut but not for an
      // overwrite, hence the check in the first case. It also keeps the divisor above zero when an
      // earlier edit has cut the text to nothing.
      std::size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.insert(at, 1, static_cast<char>(rng()));
          break;
        default:
          s.resize(at);
      }
    }
    auto t = parse_cursor(s);  // either a token or the fixed error, never an abort
    // Success is not an error here: an edit may change a digit or a letter of the key and leave a
    // well-formed token behind.
    if (!t) {
      EXPECT_EQ(t.error().to_string(),
                "Invalid input: SEARCH_CURSOR_INVALID: cursor is not a valid continuation token");
    }
  }
}

TEST(Page, ForgedOffsetAndCandidateCountAreCapped) {
  TestHost host;
  fill(host, 30);
  MemorySearchRequest r = text_request("apple", 3);
  // This has to be set before the fingerprint is taken, because the profile is part of it. The
  // huge candidate count must be capped, not used as a size.
  r.search_profile = SearchProfileConfig{SearchProfileMode::Hybrid, {}, ~u64{0}};
  CursorToken t;
  t.fp = plan_fingerprint(r);
  // The largest offset, together with an anchor that matches no record, forces the skip by count.
  // A plain offset + top_k would wrap around to 2 here; the expected outcome is a page past the
  // end, empty and without a cursor.
  t.offset = ~u64{0};
  t.key = "nowhere";
  t.node_id = "1";
  r.cursor = encode_cursor(t);
  auto page = run_search_page(host, r, std::nullopt);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_TRUE(page->hits.empty());
  EXPECT_FALSE(page->next_cursor);
  EXPECT_EQ(fused_candidate_count(5, SearchProfileConfig{SearchProfileMode::Hybrid, {}, ~u64{0}}),
            kCandidateCap);
  // Without a profile the count depends on the page size. It exceeds small pages, to leave fusion
  // some choice, and for 1000 it equals the page, so a full page can still be made.
  EXPECT_EQ(fused_candidate_count(5, std::nullopt), 32u);
  EXPECT_EQ(fused_candidate_count(100, std::nullopt), 256u);
  EXPECT_EQ(fused_candidate_count(1000, std::nullopt), 1000u);
}

TEST(Page, PostFiltersAndFetchAgain) {
  TestHost host;
  // The best-ranked records (by key) are all dropped by one filter or another.
  for (int i = 0; i < 40; ++i) {
    auto r = rec("n", key_of(i), "apple pie");
    // The key ranges by fate: k00 to k11 are quarantined, k12 to k23 superseded, k24 and k25 ended
    // at 1, k26 and k27 have low confidence, and k28 onwards pass every filter used here.
    r.valid_at_ms = 100;
    if (i < 12)
      r.quarantined_at_ms = 5;
    else if (i < 24)
      r.superseded_by = "newer";
    else if (i < 26)
      r.invalid_at_ms = 1;
    else if (i < 28)
      r.confidence = 0.1f;
    host.put(r);
  }
  MemorySearchRequest r = text_request("apple", 3);
  // The three best records are quarantined, so a run for three hits leaves nothing after filtering
  // and the search has to fetch more. k24 and k25 fall out as well without a time option, since
  // their validity is already over.
  r.exclude_superseded = true;
  auto page = run_search_page(host, r, std::nullopt);
  ASSERT_TRUE(page);
  // Grown past the 24 dropped records: a full page and a cursor.
  EXPECT_EQ(hit_keys(page->hits), (std::vector<std::string>{"k26", "k27", "k28"}));
  EXPECT_TRUE(page->next_cursor);
  // Now k26 and k27 go too. The records from k28 on never had a confidence set and pass with their
  // default.
  r.min_confidence = 0.5f;
  EXPECT_EQ(hit_keys(run_search_page(host, r, std::nullopt)->hits),
            (std::vector<std::string>{"k28", "k29", "k30"}));

  MemorySearchRequest q = text_request("apple", 2);
  q.include_quarantined = true;
  EXPECT_EQ(hit_keys(run_search_page(host, q, std::nullopt)->hits),
            (std::vector<std::string>{"k00", "k01"}));
  q.as_of_ms = 50;  // before every valid_at
  EXPECT_TRUE(run_search_page(host, q, std::nullopt)->hits.empty());
  q.as_of_ms.reset();
  q.valid_window = ValidWindow{0, 100};  // ends where the records become valid
  EXPECT_TRUE(run_search_page(host, q, std::nullopt)->hits.empty());
  // The records become valid at 100 and the window excludes its end, so 101 is the smallest end
  // that still meets them.
  q.valid_window = ValidWindow{0, 101};
  EXPECT_EQ(hit_keys(run_search_page(host, q, std::nullopt)->hits),
            (std::vector<std::string>{"k00", "k01"}));
  q.valid_window = ValidWindow{1, 101};  // k24, k25 ended at 1
  q.include_quarantined = false;
  q.exclude_superseded = false;
  // Large enough to reach the records in question: k12 to k23 fill twelve places, and the next two
  // would be k24 and k25 if they were still let through.
  q.top_k = 14;
  auto w = hit_keys(run_search_page(host, q, std::nullopt)->hits);
  EXPECT_EQ(w.front(), "k12");
  EXPECT_EQ(std::count(w.begin(), w.end(), "k24"), 0);

  // The configured threshold: emptied pages say whether quarantine alone did it.
  TestHost h2;
  auto qr = rec("n", "q", "apple");
  qr.quarantined_at_ms = 1;
  h2.put(qr);
  // This threshold comes from the host's configuration, not from the request, and the page reports
  // separately when it leaves no hit.
  h2.threshold = 0.5f;
  auto emptied = run_search_page(h2, text_request("apple", 3), std::nullopt);
  EXPECT_TRUE(emptied->confidence_threshold_emptied);
  EXPECT_EQ(emptied->all_candidates_quarantined, std::optional<bool>(true));
  // A second record that fails for its confidence and not for quarantine: the page is still
  // emptied, but quarantine is no longer the sole cause.
  auto low = rec("n", "low", "apple");
  low.confidence = 0.2f;
  h2.put(low);
  auto emptied2 = run_search_page(h2, text_request("apple", 3), std::nullopt);
  EXPECT_TRUE(emptied2->confidence_threshold_emptied);
  EXPECT_EQ(emptied2->all_candidates_quarantined, std::optional<bool>(false));
  h2.threshold = std::numeric_limits<float>::quiet_NaN();  // not in force
  auto off = run_search_page(h2, text_request("apple", 3), std::nullopt);
  EXPECT_FALSE(off->confidence_threshold_emptied);
  EXPECT_EQ(hit_keys(off->hits), (std::vector<std::string>{"low"}));
}

TEST(Page, ShapingOnThePage) {
  TestHost host;
  for (int i = 0; i < 6; ++i) {
    auto r = rec("n", key_of(i), "apple");
    r.metadata["g"] = Value::make_int(i % 2);
    r.vector = std::vector<float>{1.0f, static_cast<float>(i % 2)};
    host.put(r);
  }
  MemorySearchRequest r = text_request("apple", 3);
  // The parity in "g" makes two groups, and one hit from each gives two hits although three were
  // asked for. No cursor follows, as a grouped request would refuse it.
  r.group_by = GroupBy{"g", 1};
  auto grouped = run_search_page(host, r, std::nullopt);
  EXPECT_EQ(hit_keys(grouped->hits), (std::vector<std::string>{"k00", "k01"}));
  EXPECT_FALSE(grouped->next_cursor);
  r.group_by.reset();
  // The wider candidate set of six must not enlarge the page, which stays at three hits. It
  // carries no cursor, because the option checks reject one together with mmr.
  r.mmr = MmrOptions{0.0f, 6};
  auto mmr = run_search_page(host, r, std::nullopt);
  EXPECT_EQ(hit_keys(mmr->hits), (std::vector<std::string>{"k00", "k01", "k02"}));
  EXPECT_FALSE(mmr->next_cursor);
  r.mmr.reset();
  // The matches score above zero, so an upper bound of 0 removes them all.
  r.range = ScoreRange{std::nullopt, 0.0f};
  EXPECT_TRUE(run_search_page(host, r, std::nullopt)->hits.empty());
}

TEST(Page, RoutesCountersAndExplanations) {
  TestHost host;
  for (int i = 0; i < 5; ++i) {
    auto r = rec("n", key_of(i), i % 2 ? "apple pie" : "pear tart");
    r.vector = std::vector<float>{1.0f, static_cast<float>(i)};
    r.sparse_vector = memory::SparseVector{{1, static_cast<float>(i)}};
    host.put(r);
  }
  MemorySearchRequest r = text_request("apple", 3);
  r.query_vector = {1.0f, 4.0f};
  auto hybrid_before = metrics::core::PLANNER_HYBRID_QUERIES_TOTAL.load();
  auto fused_before = metrics::core::HYBRID_CANDIDATES_FUSED_TOTAL.load();
  auto page = run_search_page(host, r, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->hits.size(), 3u);
  // By text k01 and k03 tie and key order puts k03 second; by vector k04 is first and k03 second.
  // With the rank constant 60, k03 gets 1/62 + 1/62 = 0.0323, k01 gets 1/61 + 1/64 = 0.0320 and
  // k04 just 1/61 = 0.0164.
  EXPECT_EQ(hit_keys(page->hits)[0], "k03");  // second in text, second in vector
  EXPECT_FALSE(page->hits[0].explanation);
  EXPECT_EQ(metrics::core::PLANNER_HYBRID_QUERIES_TOTAL.load(), hybrid_before + 1);
  // Counts distinct records: the two text hits are also among the five vector hits, so the sum is
  // 5 and not 7.
  EXPECT_EQ(metrics::core::HYBRID_CANDIDATES_FUSED_TOTAL.load(), fused_before + 5);

  r.explain = true;
  auto explained = run_search_page(host, r, std::nullopt);
  ASSERT_TRUE(explained);
  // An explained search leaves the planner counter alone, so it still stands one above the start.
  EXPECT_EQ(metrics::core::PLANNER_HYBRID_QUERIES_TOTAL.load(), hybrid_before + 1);
  const auto& e = *explained->hits[0].explanation;
  // The identity is the namespace, a NUL byte and the key. The length is passed because a plain C
  // string would end at the NUL.
  EXPECT_EQ(e.identity, std::string("n\0k03", 5));
  EXPECT_EQ(e.rrf_text_rank, std::optional<u64>(2));
  EXPECT_EQ(e.rrf_vector_rank, std::optional<u64>(2));
  EXPECT_EQ(e.matched_tokens, (std::vector<std::string>{"apple"}));
  EXPECT_EQ(e.snippet, std::optional<std::string>("apple pie"));

  auto sparse_before = metrics::core::PLANNER_SPARSE_ONLY_QUERIES_TOTAL.load();
  MemorySearchRequest s;
  s.ns = "n";
  s.top_k = 2;
  s.query_sparse = memory::SparseVector{{1, 1.0f}};
  // With a query weight of 1 the sparse score is the record's own weight, its index, so k04 with 4
  // comes before k03 with 3.
  EXPECT_EQ(hit_keys(run_search_page(host, s, std::nullopt)->hits),
            (std::vector<std::string>{"k04", "k03"}));
  EXPECT_EQ(metrics::core::PLANNER_SPARSE_ONLY_QUERIES_TOTAL.load(), sparse_before + 1);
}

// A hybrid request with a selective filter reads the filter's payload-index entries once, for
// both its text and its vector candidates.
TEST(Page, HybridReadsFilterCandidatesOnce) {
  TestHost host;
  for (int i = 0; i < 200; ++i) {
    auto r = rec("n", key_of(i), i % 3 ? "apple pie" : "apple tart tart");
    r.vector = std::vector<float>{1.0f, static_cast<float>(i % 7)};
    // Every 25th record is red, 8 of 200, while the word "apple" occurs in all of them: the filter
    // does the narrowing, not the text.
    r.metadata["tag"] = Value::make_string(i % 25 == 0 ? "red" : "blue");
    host.put(std::move(r));
  }
  MemorySearchRequest r = text_request("apple tart", 4);
  r.query_vector = {1.0f, 3.0f};
  r.filters["tag"] = Value::make_string("red");
  for (const bool explain : {false, true}) {
    r.explain = explain;
    // Reset for each round, since the explained search has to manage with a single scan of its
    // own.
    host.payload_scans = 0;
    auto page = run_search_page(host, r, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(host.payload_scans, 1u) << explain;
    ASSERT_EQ(page->hits.size(), 4u);
    for (const auto& h : page->hits) EXPECT_EQ(h.record.metadata.at("tag"), r.filters["tag"]);
  }
}

// A hybrid search whose vector list is read after the text one stops reading once the unread
// results cannot change the page. Every page must still be the fusion of the two whole lists,
// records included: over missing, expired and other-namespace results (the index still holds
// them), ties of text scores, small and large pages, and pages after a cursor.
TEST(Page, HybridStopsReadingOnlyWhenThePageIsSettled) {
  std::mt19937_64 rng(testing::test_seed(20261216));
  TestHost host;
  std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
  auto vec = [&] { return std::vector<float>{coord(rng), coord(rng), coord(rng)}; };
  std::vector<NodeId> dropped;
  for (int i = 0; i < 160; ++i) {
    // Few words and lengths: many equal text scores, ordered by key.
    std::string text = testing::skewed_word(rng, 6, "w") + " " + testing::skewed_word(rng, 6, "w");
    const bool other = i % 9 == 0;
    auto r = rec(other ? "o" : "n", key_of(i), text);
    r.vector = vec();
    if (i % 11 == 0) r.expires_at_ms = 1;  // long expired: skipped on read, still indexed
    auto stored = host.put(std::move(r));
    // The id is noted now and the record dropped after the loop.
    if (i % 13 == 0) dropped.push_back(stored.node_id);
  }
  for (NodeId id : dropped) host.drop_node(id);  // its postings and index entry stay

  // The reference result: both lists read in full with the candidate count a page of this size
  // uses, fused with the constant 60 and cut to top_k. It must follow the page search's defaults,
  // or the comparison would fail for reasons unrelated to early stopping.
  auto whole_lists = [&](const MemorySearchRequest& r) {
    const u64 each = fused_candidate_count(r.top_k, std::nullopt);
    auto text = lexical_search(host, r.ns, *r.text_query, {}, each);
    auto vector = vector_memory_search(host, r.ns, r.query_vector, {}, each, DistanceMetric::Cosine,
                                       std::nullopt);
    EXPECT_TRUE(text && vector);
    std::vector<HitList> lists;
    lists.push_back(std::move(*text));
    lists.push_back(std::move(*vector));
    HitList fused = fusion::fuse_rrf_many(std::move(lists), 60.0f);
    if (fused.size() > r.top_k) fused.resize(r.top_k);
    return fused;
  };
  auto same = [](const HitList& got, const HitList& want, const std::string& what) {
    // A failed ASSERT leaves just this lambda, which protects the indexing below; the calling test
    // carries on with its next comparison.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].record.key, want[i].record.key) << what << " #" << i;
      // Compares the bits, so even a rounding difference in the last place counts as a mismatch.
      EXPECT_EQ(std::bit_cast<u32>(got[i].score), std::bit_cast<u32>(want[i].score))
          << what << " #" << i;
      EXPECT_TRUE(got[i].record == want[i].record) << what << " #" << i;
    }
  };

  std::size_t stopped_reads = 0, whole_reads = 0;
  set_search_lane_limits(1, 0);  // one lane: the text list first, then the vector one
  for (int q = 0; q < 40; ++q) {
    // Words the records lack too: pages mostly of vector hits, whose scores lie close to what
    // an unread result could make.
    MemorySearchRequest r = text_request(testing::skewed_word(rng, 12, "w"), 1);
    if (q % 2) *r.text_query += " " + testing::skewed_word(rng, 12, "w");
    r.query_vector = vec();
    std::uniform_int_distribution<u64> larger(11, 30);
    for (const u64 k : {u64{1}, u64{3}, u64{10}, larger(rng), larger(rng), larger(rng)}) {
      r.top_k = k;
      const std::string what = fmt::format("query {} top_k {}", q, k);
      // Cleared before each of the two measured runs, so the totals set one page search against
      // one reading of the whole lists. Reads by the later pages are wiped here on the next round
      // and enter neither total.
      host.read_ids.clear();
      auto page = run_search_page(host, r, std::nullopt);
      ASSERT_TRUE(page) << what;
      stopped_reads += host.read_ids.size();
      host.read_ids.clear();
      HitList want = whole_lists(r);
      whole_reads += host.read_ids.size();
      same(page->hits, want, what);

      // The next pages, against the same pages of a search that reads its lists whole (an
      // explained one does).
      MemorySearchRequest next = r, whole = r;
      whole.explain = true;
      // Fetched for its cursor: each of the two requests follows its own chain of tokens, so
      // neither depends on the other's being accepted.
      auto whole_page = run_search_page(host, whole, std::nullopt);
      ASSERT_TRUE(whole_page) << what;
      for (int p = 1; p <= 2 && page->next_cursor && whole_page->next_cursor; ++p) {
        next.cursor = page->next_cursor;
        whole.cursor = whole_page->next_cursor;
        page = run_search_page(host, next, std::nullopt);
        whole_page = run_search_page(host, whole, std::nullopt);
        ASSERT_TRUE(page && whole_page) << what;
        same(page->hits, whole_page->hits, what + fmt::format(" page {}", p + 1));
        // Without this check a chain that ended too early would just end the loop and go
        // unnoticed.
        EXPECT_EQ(page->next_cursor.has_value(), whole_page->next_cursor.has_value()) << what;
      }
    }
  }
  // The lane limits live outside the host, so the one-lane setting is replaced here and not left
  // to the tests that follow.
  set_search_lane_limits(0, 0);
  // The stop must have saved reads (the whole lists read all they rank), or the comparison
  // above checked nothing new.
  EXPECT_LT(stopped_reads, whole_reads);
}

TEST(Page, SearchMulti) {
  TestHost host;
  fill(host, 3, "a");
  fill(host, 2, "b");
  MemorySearchRequest r = text_request("apple", 4);
  // The name in the middle is not valid UTF-8. It is passed over without failing the call, and the
  // two valid namespaces hold five matches, of which top_k keeps four.
  auto hits = search_multi(host, {"b", "bad\xff", "a"}, r);
  ASSERT_TRUE(hits) << hits.error().to_string();
  // Scores differ per namespace (statistics are per namespace); equal scores keep the order.
  EXPECT_EQ(hits->size(), 4u);
  for (std::size_t i = 1; i < hits->size(); ++i) {
    EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);
  }
  EXPECT_TRUE(search_multi(host, {}, r)->empty());
  // Would also fail as a token, but the error is the options one: the cursor is refused for being
  // there, before anyone parses it.
  r.cursor = "{}";
  auto refused = search_multi(host, {"a", "b"}, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Invalid input: SEARCH_OPTIONS_INVALID: cursor pagination is not supported with "
            "search_multi");
}

}  // namespace
}  // namespace zuruver::search
