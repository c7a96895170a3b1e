#include "search/fusion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace zuruver::search::fusion {
namespace {

MemorySearchHit hit(std::string ns, std::string key, float score = 0.0f, NodeId id = 0) {
  MemorySearchHit h;
  h.record.ns = std::move(ns);
  h.record.key = std::move(key);
  h.record.node_id = id;
  h.score = score;
  return h;
}

TEST(Fusion, RrfValuesAndFirstListCopyWins) {
  HitList text{hit("n", "a", 9.0f), hit("n", "b", 8.0f), hit("n", "c", 7.0f)};
  text[0].record.payload = "from text";
  text[0].explanation = SearchExplanationHit{};
  HitList vec{hit("n", "a", 0.5f)};
  vec[0].record.payload = "from vector";
  auto [hits, report, boosts] = fuse_rrf_impl(text, vec, nullptr, 60.0f);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].record.key, "a");
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f / 61.0f + 1.0f / 61.0f);
  EXPECT_EQ(hits[0].record.payload, "from text");
  EXPECT_FALSE(hits[0].explanation.has_value());
  EXPECT_EQ(hits[2].record.key, "c");
  EXPECT_EQ(hits[2].score, 1.0f / ((60.0f + 2.0f) + 1.0f));
  EXPECT_EQ(report, (FusionReport{3, 1, 3, 60.0f}));
  EXPECT_TRUE(boosts.empty());

  auto [empty, r0, b0] = fuse_rrf_impl({}, {}, nullptr, 60.0f);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(r0, (FusionReport{0, 0, 0, 60.0f}));
}

TEST(Fusion, ManyListsSumContributions) {
  HitList a{hit("n", "x"), hit("n", "y")};
  HitList b{hit("n", "y")};
  HitList c{hit("n", "z"), hit("n", "y")};
  HitList fused = fuse_rrf_many({a, b, c}, 60.0f);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].record.key, "y");
  EXPECT_FLOAT_EQ(fused[0].score, 1.0f / 62.0f + 1.0f / 61.0f + 1.0f / 62.0f);
  // x and z tie at 1/61: key order decides.
  EXPECT_EQ(fused[1].record.key, "x");
  EXPECT_EQ(fused[2].record.key, "z");
}

TEST(Fusion, HitOrderTiesAndNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  HitList hits{hit("b", "k", 1.0f, 9), hit("a", "k", 1.0f, 3),  hit("a", "j", 1.0f, 50),
               hit("a", "z", nan, 1),  hit("a", "m", 2.0f, 7),  hit("a", "ka", 1.0f, 0),
               hit("a", "a", nan, 2),  hit("a", "k", -0.0f, 4), hit("a", "k", 0.0f, 2)};
  sort_hits(hits);
  std::vector<std::string> got;
  for (const auto& h : hits)
    got.push_back(h.record.key + ":" + std::to_string((u64)h.record.node_id));
  // Same key in two namespaces: node id decides; a proper prefix sorts first; -0 ties 0; NaN
  // sorts last, by key among themselves.
  EXPECT_EQ(got, (std::vector<std::string>{"m:7", "j:50", "k:3", "k:9", "ka:0", "k:2", "k:4", "a:2",
                                           "z:1"}));
  // Many hits exercise the merge path as well; the result must be a consistent order.
  HitList many;
  for (int i = 0; i < 100; ++i)
    many.push_back(hit("n", std::to_string(i % 7), i % 3 ? 1.0f : nan, i));
  sort_hits(many);
  for (std::size_t i = 1; i < many.size(); ++i) EXPECT_FALSE(hit_before(many[i], many[i - 1]));
}

TEST(Fusion, EntityBoost) {
  EntityBoost boost;
  boost.weight = 1.0f;
  boost.links = {{{"n", "a"}, "c1"}, {{"n", "b"}, "c1"}, {{"n", "c"}, "c1"}, {{"n", "d"}, "c2"}};
  HitList hits{hit("n", "a", 0.1f), hit("n", "b", 0.2f), hit("n", "c", 0.3f), hit("n", "d", 0.4f)};
  EntityBoostReport rep = apply_entity_boost(hits, &boost, 60.0f);
  const float b = (1.0f / 61.0f) * (1.0f * 2.0f);
  EXPECT_EQ(hits[0].score, 0.1f + b);
  EXPECT_EQ(hits[3].score, 0.4f);  // a cluster of one is not boosted
  ASSERT_EQ(rep.size(), 3u);
  const auto& p = rep.at({"n", "b"});
  EXPECT_EQ(p.cluster, "c1");
  EXPECT_EQ(p.members, (std::vector<std::string>{std::string("n\0a", 3), std::string("n\0c", 3)}));
  EXPECT_EQ(p.score_before_boost, 0.2f);
  EXPECT_EQ(p.boost, b);

  for (float w : {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    EntityBoost off = boost;
    off.weight = w;
    HitList h2{hit("n", "a", 0.1f), hit("n", "b", 0.2f)};
    EXPECT_TRUE(apply_entity_boost(h2, &off, 60.0f).empty());
    EXPECT_EQ(h2[0].score, 0.1f);
  }
  HitList h3{hit("n", "a", 0.1f), hit("n", "b", 0.2f)};
  EXPECT_TRUE(apply_entity_boost(h3, &boost, -1.0f).empty());
  EXPECT_TRUE(apply_entity_boost(h3, nullptr, 60.0f).empty());

  // Inside fusion the boost runs before the final sort.
  auto [fused, report, boosts] =
      fuse_rrf_impl({hit("n", "d"), hit("n", "a"), hit("n", "b")}, {}, &boost, 60.0f);
  EXPECT_EQ(fused[0].record.key, "a");
  EXPECT_EQ(boosts.size(), 2u);
}

// The two-list fusion keeps only the first hits of its order without moving every record; its
// hits, scores, copies and count must be those of the general fusion over a map: with a record
// twice in one list, equal keys in two namespaces (equal scores order them by namespace), and
// any number kept.
TEST(Fusion, TwoListsKeepTheGeneralOrder) {
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<int> key(0, 14), len(0, 12), ns(0, 1);
  for (int round = 0; round < 300; ++round) {
    auto list = [&](const char* from) {
      HitList l;
      for (int n = len(rng); n > 0; --n) {
        l.push_back(hit(ns(rng) ? "m" : "n", std::string(1, static_cast<char>('a' + key(rng)))));
        l.back().record.payload = from;
      }
      return l;
    };
    HitList text = list("text"), vec = list("vector");
    auto want = fuse_rrf_many({text, vec}, 60.0f);
    const u64 keep = std::uniform_int_distribution<u64>(0, want.size() + 1)(rng);
    auto [got, report, boosts] = fuse_rrf_impl(text, vec, nullptr, 60.0f, keep);
    EXPECT_EQ(report.fused_candidates, want.size());
    ASSERT_EQ(got.size(), std::min<u64>(keep, want.size())) << round;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].record.ns, want[i].record.ns) << round << " #" << i;
      EXPECT_EQ(got[i].record.key, want[i].record.key) << round << " #" << i;
      EXPECT_EQ(got[i].record.payload, want[i].record.payload) << round << " #" << i;
      EXPECT_EQ(std::bit_cast<u32>(got[i].score), std::bit_cast<u32>(want[i].score)) << round;
    }
  }
}

}  // namespace
}  // namespace zuruver::search::fusion
