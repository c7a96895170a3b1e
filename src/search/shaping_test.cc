#include "search/shaping.h"

#include <gtest/gtest.h>

#include <limits>

#include "search/test_host.h"

namespace zuruver::search {
namespace {

using testing::hit_keys;

MemorySearchHit hit(std::string key, float score, std::optional<std::vector<float>> v = {}) {
  MemorySearchHit h;
  h.record.key = std::move(key);
  h.record.vector = std::move(v);
  h.score = score;
  return h;
}

TEST(Shaping, ScoreRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  HitList hits{hit("a", 0.9f), hit("b", 0.5f), hit("c", nan), hit("d", 0.1f)};
  EXPECT_EQ(hit_keys(apply_score_range(hits, {0.5f, std::nullopt})),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hit_keys(apply_score_range(hits, {std::nullopt, 0.5f})),
            (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(hit_keys(apply_score_range(hits, {0.5f, 0.5f})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(hit_keys(apply_score_range(hits, {})).size(), 4u);  // no bound: NaN stays
}

TEST(Shaping, Mmr) {
  // a and b point the same way, c is orthogonal.
  HitList hits{hit("a", 1.0f, std::vector<float>{1, 0}), hit("b", 0.9f, std::vector<float>{1, 0}),
               hit("c", 0.5f, std::vector<float>{0, 1}), hit("d", 0.1f)};
  EXPECT_EQ(hit_keys(apply_mmr(hits, {1.0f, {}}, 3)), (std::vector<std::string>{"a", "b", "c"}));
  // Half relevance, half diversity: c and even the vector-less d beat the near-copy b.
  EXPECT_EQ(hit_keys(apply_mmr(hits, {0.5f, {}}, 3)), (std::vector<std::string>{"a", "c", "d"}));
  // lambda 0: the first pick is the first candidate, then the least similar (ties: earliest).
  EXPECT_EQ(hit_keys(apply_mmr(hits, {0.0f, {}}, 4)),
            (std::vector<std::string>{"a", "c", "d", "b"}));
  // Equal scores: relevance 1 for all; lambda 1 keeps the input order; fewer than k: all.
  HitList flat{hit("x", 0.3f), hit("y", 0.3f), hit("z", 0.3f)};
  EXPECT_EQ(hit_keys(apply_mmr(flat, {1.0f, {}}, 2)), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(hit_keys(apply_mmr(flat, {0.2f, {}}, 10)), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(apply_mmr(flat, {0.5f, {}}, 0).empty());
  EXPECT_FLOAT_EQ(mmr_cosine(std::vector<float>{0, 0}, std::vector<float>{1, 0}), 0.0f);
}

TEST(Shaping, GroupBy) {
  auto with = [](std::string key, std::optional<Value> v) {
    auto h = hit(std::move(key), 1.0f);
    if (v) h.record.metadata["g"] = *v;
    return h;
  };
  HitList hits{with("a", Value::make_string("1")),
               with("b", Value::make_int(1)),
               with("c", Value::make_string("1")),
               with("d", std::nullopt),
               with("e", std::nullopt),
               with("f", Value::make_int(2))};
  EXPECT_EQ(hit_keys(apply_group_by(hits, {"g", 1}, 10)),
            (std::vector<std::string>{"a", "b", "d", "f"}));
  EXPECT_EQ(hit_keys(apply_group_by(hits, {"g", 2}, 10)),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(hit_keys(apply_group_by(hits, {"g", 1}, 2)), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zuruver::search
