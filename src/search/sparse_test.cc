/*
 * Runs the sparse search against the in-memory host, whose put writes the same derived postings
 * the search scans. The cases cover hand-computed scores and their order, a limit that falls
 * inside a large tie, and failures while scanning or decoding. Each test builds its own host, so
 * no records carry over between them.
 */
#include "search/sparse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "search/test_host.h"

namespace zuruver::search {
namespace {

using testing::rec;
using testing::TestHost;

MemoryRecord sparse_rec(std::string key, SparseVector v, std::string ns = "n") {
  auto r = rec(std::move(ns), std::move(key), "p");
  r.sparse_vector = std::move(v);
  return r;
}

TEST(Sparse, DotProductsOrderAndChecks) {
  TestHost host;
  host.put(sparse_rec("b", {{7, 4.0f}, {8, 1.0f}}));  // 4 * 0.5 = 2
  host.put(sparse_rec("a", {{9, 1.0f}}));             // 1 * 2 = 2
  host.put(sparse_rec("c", {{7, 1.0f}, {9, 1.5f}}));  // 0.5 + 3 = 3.5
  host.put(sparse_rec("neg", {{9, -1.0f}}));          // -2
  host.put(sparse_rec("zero", {{7, 0.0f}}));          // 0
  host.put(sparse_rec("none", {{1, 5.0f}}));          // shares nothing
  // Would score 100 * 0.5 = 50 and lead the list if the scan strayed outside namespace "n".
  host.put(sparse_rec("other", {{7, 100.0f}}, "m"));
  auto exp = sparse_rec("exp", {{7, 100.0f}});
  // One millisecond after the epoch is long past, so this record is expired although its posting
  // still scores 50.
  exp.expires_at_ms = 1;
  host.put(exp);
  auto tagged = sparse_rec("tagged", {{9, 10.0f}});
  tagged.metadata["t"] = Value::make_int(1);
  host.put(tagged);

  // Dimension 8 of "b" is not in the query and adds nothing. "a" and "b" tie at 2 although "b" was
  // stored first, so the key decides their order.
  SparseVector q{{7, 0.5f}, {9, 2.0f}};
  auto hits = sparse_memory_search(host, "n", q, {}, 100);
  ASSERT_TRUE(hits) << hits.error().to_string();
  std::vector<std::pair<std::string, float>> got;
  for (const auto& h : *hits) got.emplace_back(h.record.key, h.score);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, float>>{{"tagged", 20.0f},
                                                             {"c", 3.5f},
                                                             {"a", 2.0f},
                                                             {"b", 2.0f},
                                                             {"zero", 0.0f},
                                                             {"neg", -2.0f}}));
  // "tagged" is the only record with this metadata field; the others share dimensions with the
  // query but must be filtered out.
  auto filtered = sparse_memory_search(host, "n", q, {{"t", Value::make_int(1)}}, 100);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0].record.key, "tagged");
  EXPECT_EQ(sparse_memory_search(host, "n", q, {}, 2)->size(), 2u);
  EXPECT_TRUE(sparse_memory_search(host, "n", q, {}, 0)->empty());
  EXPECT_TRUE(sparse_memory_search(host, "n", {}, {}, 10)->empty());
}

TEST(Sparse, BatchedReadsKeepTheFinalOrder) {
  TestHost host;
  // 200 records; a third tie at the best score, so the cut falls inside a tie that the key must
  // decide, and every hidden record (expired) ranks above them.
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    // 37 and 200 share no factor, so each key from k000 to k199 appears once, in scrambled order:
    // i = 1 gives k037, i = 6 gives k022. Insertion order therefore cannot pass for key order.
    std::string key = fmt::format("k{:03}", (i * 37) % 200);
    auto r = sparse_rec(key, {{1, static_cast<float>(i % 3)}});
    if (i % 3 == 2) want.push_back(key);
    host.put(r);
  }
  // These 80 expired records score 9 against a best live score of 2, so taking just the top 5
  // candidates before checking expiry would return nothing.
  for (int i = 0; i < 80; ++i) {
    auto r = sparse_rec(fmt::format("x{:03}", i), {{1, 9.0f}});
    r.expires_at_ms = 1;
    host.put(r);
  }
  // The 66 records scoring 2 tie, so the expected hits are the five smallest keys among them.
  std::sort(want.begin(), want.end());
  want.resize(5);
  auto hits = sparse_memory_search(host, "n", {{1, 1.0f}}, {}, 5);
  ASSERT_TRUE(hits);
  std::vector<std::string> got;
  for (const auto& h : *hits) got.push_back(h.record.key);
  EXPECT_EQ(got, want);
}

TEST(Sparse, DamagedPostingFailsTheCall) {
  TestHost host;
  auto r = host.put(sparse_rec("a", {{7, 1.0f}}));
  std::string cut = memory::sparse_posting_value(r.node_id, 1.0f);
  // The weight is the last four bytes of the value, so the id still decodes and the failure comes
  // from reading the float. The put below overwrites the good posting under the same key.
  cut.resize(cut.size() - 4);  // the weight is missing
  ASSERT_TRUE(host.backend().put(storage::BackendPartition::SparseIndex,
                                 memory::sparse_posting_key("n", 7, "a"), cut));
  auto hits = sparse_memory_search(host, "n", {{7, 1.0f}}, {}, 10);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(hits.error().to_string(),
            "Serialization error: sparse posting decode error: Hit the end of buffer, expected "
            "more data");
  // The damaged posting is still stored, but the scan now fails before anything is decoded, so the
  // error kind changes from Serialization to Backend.
  host.fail_scans = true;
  EXPECT_EQ(sparse_memory_search(host, "n", {{7, 1.0f}}, {}, 10).error().kind(),
            ErrorKind::Backend);
}

}  // namespace
}  // namespace zuruver::search
