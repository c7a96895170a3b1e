#include "search/explain.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/counters.h"
#include "search/test_host.h"

namespace zuruver::search {
namespace {

using testing::rec;
using testing::TestHost;

MemoryRecord full(std::string key, std::string payload, std::vector<float> v, float sparse) {
  auto r = rec("n", std::move(key), std::move(payload));
  r.vector = std::move(v);
  r.sparse_vector = memory::SparseVector{{3, sparse}};
  return r;
}

void fill_explain(TestHost& host) {
  host.put(full("a", "quick brown fox", {1.0f, 0.0f}, 1.0f));
  host.put(full("b", "brown quick dog", {0.9f, 0.1f}, 2.0f));
  host.put(full("c", "nothing to see", {0.0f, 1.0f}, 3.0f));
}

TEST(Explain, Routes) {
  TestHost host;
  fill_explain(host);
  struct Case {
    bool text, vector, sparse;
    std::optional<SearchProfileMode> mode;
    std::string route;
    bool report;
  } cases[] = {
      {true, true, false, {}, "hybrid", true},
      {true, true, true, {}, "hybrid", false},
      {true, false, true, {}, "hybrid", false},
      {false, true, true, {}, "hybrid", false},
      {true, false, false, {}, "text-only", false},
      {false, true, false, {}, "vector-only", false},
      {false, false, true, {}, "sparse-only", false},
      {false, false, false, {}, "empty", false},
      {true, true, true, SearchProfileMode::Keyword, "text-only", false},
      {true, true, false, SearchProfileMode::Vector, "vector-only", false},
  };
  auto before = metrics::core::PLANNER_HYBRID_QUERIES_TOTAL.load();
  for (const auto& c : cases) {
    MemorySearchRequest r;
    r.ns = "n";
    r.top_k = 2;
    if (c.text) r.text_query = " quick ";
    if (c.vector) r.query_vector = {1.0f, 0.0f};
    if (c.sparse) r.query_sparse = memory::SparseVector{{3, 1.0f}};
    if (c.mode) r.search_profile = SearchProfileConfig{*c.mode, {}, {}};
    auto e = explain_memory_search(host, r);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->route, c.route);
    EXPECT_EQ(e->fusion_report.has_value(), c.report) << c.route;
    EXPECT_LE(e->hits.size(), 2u);
    if (c.report) {
      // Text finds a and b, the vector list all three (candidate count 32).
      EXPECT_EQ(*e->fusion_report, (FusionReport{2, 3, 3, 60.0f}));
    }
  }
  EXPECT_EQ(metrics::core::PLANNER_HYBRID_QUERIES_TOTAL.load(),
            before);  // explanations count nothing
  MemorySearchRequest zero;
  zero.ns = "n";
  zero.top_k = 0;
  zero.text_query = "quick";
  EXPECT_EQ(explain_memory_search(host, zero)->route, "empty");
  zero.ns = "";
  EXPECT_FALSE(explain_memory_search(host, zero));
}

TEST(Explain, HitDetails) {
  TestHost host;
  fill_explain(host);
  MemorySearchRequest r;
  r.ns = "n";
  r.top_k = 3;
  r.text_query = "\"quick brown\" fox zebra";
  r.query_vector = {0.0f, 1.0f};
  auto e = explain_memory_search(host, r);
  ASSERT_TRUE(e);
  std::map<std::string, SearchExplanationHit> by_key;
  for (const auto& h : e->hits) by_key[h.identity.substr(2)] = h;

  const auto& a = by_key.at("a");
  EXPECT_EQ(a.matched_tokens, (std::vector<std::string>{"brown", "fox", "quick"}));
  EXPECT_EQ(a.matched_phrases, (std::vector<std::string>{"quick brown"}));
  ASSERT_EQ(a.bm25_terms.size(), 3u);
  // N = 3, df(fox) = 1, tf = 1, dl = avgdl = 3.
  EXPECT_NEAR(a.bm25_terms[1].contribution, std::log(2.5f / 1.5f + 1.0f), 1e-6);
  EXPECT_EQ(a.bm25_terms[1].df, 1u);
  EXPECT_EQ(a.bm25_terms[1].doc_len, 3u);
  EXPECT_EQ(a.rrf_text_rank, std::optional<u64>(1));
  EXPECT_TRUE(a.snippet.has_value());

  // Words in another order are no phrase match.
  const auto& b = by_key.at("b");
  EXPECT_TRUE(b.matched_phrases.empty());
  EXPECT_EQ(b.matched_tokens, (std::vector<std::string>{"brown", "quick"}));

  // Found only by the dense generator: a vector rank, no text rank, no terms.
  const auto& c = by_key.at("c");
  EXPECT_EQ(c.rrf_vector_rank, std::optional<u64>(1));
  EXPECT_FALSE(c.rrf_text_rank);
  EXPECT_TRUE(c.bm25_terms.empty());

  auto ranks = debug::rank_map(HitList(2));
  EXPECT_EQ(ranks.size(), 1u);  // both hits share the empty identity
}

}  // namespace
}  // namespace zuruver::search
