#include "memory/index_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zuruver::memory {
namespace {

using List = TextStatsCache::PostingList;
using Claim = TextStatsCache::PostingsClaim;

// One search reads a list; another of the same stamp waits for what it publishes, one of another
// stamp or word reads its own, and once published the next claim reads again.
TEST(PostingsClaimTest, OneReaderPerWordAndStamp) {
  TextStatsCache cache;
  Claim first = cache.claim_postings("n", "alpha", 7);
  ASSERT_TRUE(first.reads());
  Claim second = cache.claim_postings("n", "alpha", 7);
  EXPECT_FALSE(second.reads());
  EXPECT_TRUE(cache.claim_postings("n", "beta", 7).reads());
  EXPECT_TRUE(cache.claim_postings("m", "alpha", 7).reads());

  auto list = std::make_shared<const List>();
  std::shared_ptr<const List> got;
  std::thread waiter([&] { got = second.wait(); });
  first.publish(list);
  waiter.join();
  EXPECT_EQ(got, list);
  EXPECT_EQ(second.wait(), list);  // and again, without waiting
  EXPECT_TRUE(cache.claim_postings("n", "alpha", 7).reads());

  // A later stamp (a write came) reads for itself, and takes the entry over: claims of that
  // stamp wait for it, while the earlier reader still reaches its own waiters.
  Claim early = cache.claim_postings("n", "gamma", 1);
  Claim early_waiter = cache.claim_postings("n", "gamma", 1);
  Claim late = cache.claim_postings("n", "gamma", 2);
  ASSERT_TRUE(late.reads());
  EXPECT_FALSE(cache.claim_postings("n", "gamma", 2).reads());
  early.publish(list);
  EXPECT_EQ(early_waiter.wait(), list);
  EXPECT_FALSE(cache.claim_postings("n", "gamma", 2).reads());
  late.publish(nullptr);
  EXPECT_TRUE(cache.claim_postings("n", "gamma", 2).reads());
}

// A reader that ends without publishing (an error sent its search back) publishes none: its
// waiters wake with no list, to read it themselves.
TEST(PostingsClaimTest, DroppedReaderReleasesItsWaiters) {
  TextStatsCache cache;
  std::vector<Claim> waiters;
  {
    Claim reader = cache.claim_postings("n", "alpha", 0);
    ASSERT_TRUE(reader.reads());
    for (int i = 0; i < 3; ++i) waiters.push_back(cache.claim_postings("n", "alpha", 0));
    Claim moved = std::move(reader);  // the claim moves with the search's vectors
    EXPECT_FALSE(reader.reads());
    EXPECT_TRUE(moved.reads());
  }
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (Claim& w : waiters) {
    ASSERT_FALSE(w.reads());
    threads.emplace_back([&] { woke += w.wait() == nullptr; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(cache.claim_postings("n", "alpha", 0).reads());
}

}  // namespace
}  // namespace zuruver::memory
