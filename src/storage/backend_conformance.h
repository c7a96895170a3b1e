// Conformance suite every StorageBackend must pass. A backend's test includes this header in
// exactly one .cc of its test binary and instantiates it with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(Kelpo, BackendConformance, ::testing::Values(BackendConformanceParam{
//       "kelpo", 0x00010000u, [](const std::string& dir) { return open_kelpo(dir); }}));
//
// The factory receives a fresh, empty folder per test (removed afterwards) and returns an open
// backend (null fails the test).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/backend.h"

namespace zuruver::storage {

// What one instantiation runs with: capabilities is the exact word the backend must report, and
// factory is called once per test.
struct BackendConformanceParam {
  std::string name;
  std::uint32_t capabilities = 0;
  std::function<std::shared_ptr<StorageBackend>(const std::string& dir)> factory;
};

// GoogleTest prints the parameter through this operator, so a failure shows the backend's name
// rather than the bytes of the struct.
inline std::ostream& operator<<(std::ostream& os, const BackendConformanceParam& p) {
  return os << p.name;
}

class BackendConformance : public ::testing::TestWithParam<BackendConformanceParam> {
 protected:
  using P = BackendPartition;
  using KeyList = std::vector<std::string>;

  // Each test gets its own folder and backend. A fatal failure here makes GoogleTest skip the test
  // body, so the bodies use backend_ without a null check.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zr_backend_XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the mutable buffer; dir_ can take the name
    // only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    backend_ = GetParam().factory(dir_.string());
    ASSERT_NE(backend_, nullptr);
  }
  void TearDown() override {
    // The fixture lets go of the backend first, so that it can close while its folder still
    // exists.
    backend_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing; the outcome does not affect
    // the test.
    std::filesystem::remove_all(dir_, ec);
  }

  // ASSERT_TRUE returns from this helper only: after a failed write the test counts as failed, but
  // its body goes on.
  void put(BackendPartition p, const std::string& k, const std::string& v) {
    ASSERT_TRUE(backend_->put(p, k, v).has_value());
  }
  // A failed read marks the test as failed and then yields nullopt, the same result as an absent
  // key.
  std::optional<Bytes> get(BackendPartition p, const std::string& k) {
    auto r = backend_->get(p, k);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  static std::vector<std::string> keys_of(const std::vector<KvPair>& pairs) {
    std::vector<std::string> out;
    for (const auto& kv : pairs) out.push_back(kv.first);
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<StorageBackend> backend_;
};

TEST_P(BackendConformance, PutGetReplaceAndAbsent) {
  EXPECT_EQ(get(P::Default, "k"), std::nullopt);
  put(P::Default, "k", "v1");
  EXPECT_EQ(get(P::Default, "k"), "v1");
  put(P::Default, "k", "v2");
  EXPECT_EQ(get(P::Default, "k"), "v2");
  // Values are bytes: embedded NULs and high bytes survive; an empty value is a value.
  const std::string bin("\x00\xff\x01", 3);
  put(P::Default, "bin", bin);
  EXPECT_EQ(get(P::Default, "bin"), bin);
  put(P::Default, "empty", "");
  // Compared with an engaged optional, so a backend that reports an empty value as absent fails.
  EXPECT_EQ(get(P::Default, "empty"), std::optional<Bytes>(""));
}

TEST_P(BackendConformance, PartitionsAreIsolated) {
  put(P::Default, "same", "d");
  put(P::Versions, "same", "v");
  EXPECT_EQ(get(P::Default, "same"), "d");
  EXPECT_EQ(get(P::Versions, "same"), "v");
  // Partitions 1 to 8 are those other than Default (0) and Versions (9), which were just written.
  for (int p = 1; p < 9; ++p) EXPECT_EQ(get(static_cast<P>(p), "same"), std::nullopt) << p;
  // Removal must stay inside its partition as well: the equal key in Default survives.
  ASSERT_TRUE(backend_->remove(P::Versions, "same").has_value());
  EXPECT_EQ(get(P::Default, "same"), "d");
  // Scanning a partition that holds nothing is a success with an empty list, not an error.
  auto all = backend_->scan(P::InternalMetadata);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

TEST_P(BackendConformance, ScansAreBytewiseOrderedAndPrefixBounded) {
  // Inserted out of order; 0xFF sorts after every ASCII byte, a proper prefix first.
  for (const char* k : {"b", "ab", "a", "a\xff", "c", "a\x01"}) put(P::TextIndex, k, k);
  auto all = backend_->scan(P::TextIndex);
  ASSERT_TRUE(all.has_value());
  // Bytes must compare as unsigned: as a signed char 0xFF is -1, which would put "a\xff" ahead of
  // "a\x01".
  EXPECT_EQ(keys_of(*all), (KeyList{"a", "a\x01", "ab", "a\xff", "b", "c"}));
  for (const auto& kv : *all) EXPECT_EQ(kv.first, kv.second);

  // The prefix ending in 0xFF catches a scan that finds its upper bound by adding one to the last
  // byte: that byte has no successor, so the bound must carry over to "b". A prefix without
  // matches gives an empty list, and the empty prefix gives the whole partition.
  struct Case {
    std::string prefix;
    KeyList want;
  } cases[] = {
      {"", {"a", "a\x01", "ab", "a\xff", "b", "c"}},
      {"a", {"a", "a\x01", "ab", "a\xff"}},
      {"ab", {"ab"}},
      {"a\xff", {"a\xff"}},
      {"b", {"b"}},
      {"zz", {}},
  };
  for (const auto& c : cases) {
    auto got = backend_->scan_prefix(P::TextIndex, c.prefix);
    ASSERT_TRUE(got.has_value()) << c.prefix;
    EXPECT_EQ(keys_of(*got), c.want) << "prefix '" << c.prefix << "'";
  }
}

TEST_P(BackendConformance, PrefixIteratorIsASnapshotOfTheCall) {
  put(P::NamespaceIndex, "n/1", "x");
  put(P::NamespaceIndex, "n/2", "y");
  put(P::NamespaceIndex, "o/1", "z");
  // The contents are fixed by this call, before the first next(), so a backend that reads lazily
  // must hold on to the state it saw here.
  auto it = backend_->scan_prefix_iter(P::NamespaceIndex, "n/");
  ASSERT_TRUE(it.has_value());
  // Writes after the call neither block on nor show up in the iterator.
  put(P::NamespaceIndex, "n/3", "late");
  KeyList seen;
  while (auto item = (*it)->next()) {
    ASSERT_TRUE(item->has_value());
    seen.push_back((*item)->first);
  }
  EXPECT_EQ(seen, (KeyList{"n/1", "n/2"}));
}

// Views hand out what copies do, in the same order, also when the two are mixed on one
// iterator; long values included (engines keep short and long bytes apart).
TEST_P(BackendConformance, PrefixIteratorViewsMatchCopies) {
  std::vector<KvPair> stored;
  // Starting at 100 keeps every number at three digits, so bytewise key order equals insertion
  // order and stored can be compared as it is. Value lengths run from 0 to 39 * 7 = 273 bytes.
  for (int i = 0; i < 40; ++i) {
    std::string key = "v/" + std::to_string(100 + i);
    std::string value(static_cast<std::size_t>(i * 7), static_cast<char>('a' + i % 26));
    put(P::TextIndex, key, value);
    stored.emplace_back(key, value);
  }
  // Sorts after all the "v/" keys, so the scan has to stop at the prefix and not at the end of the
  // partition.
  put(P::TextIndex, "w/1", "outside");
  // Mix 0 uses next() alone and mix 1 next_view() alone. Mix 2 takes items 0, 3, 6 and so on as
  // views and the rest as copies, so both calls must advance one common position.
  for (int mix = 0; mix < 3; ++mix) {
    auto it = backend_->scan_prefix_iter(P::TextIndex, "v/");
    ASSERT_TRUE(it.has_value());
    std::vector<KvPair> seen;
    for (std::size_t i = 0;; ++i) {
      if (mix == 1 || (mix == 2 && i % 3 == 0)) {
        auto item = (*it)->next_view();
        if (!item) break;
        ASSERT_TRUE(item->has_value());
        // Copied at once, because the following call on the iterator ends the views.
        seen.emplace_back(std::string((*item)->key), std::string((*item)->value));
      } else {
        auto item = (*it)->next();
        if (!item) break;
        ASSERT_TRUE(item->has_value());
        seen.push_back(**item);
      }
    }
    EXPECT_EQ(seen, stored) << "mix " << mix;
    EXPECT_FALSE((*it)->next_view()) << "mix " << mix;  // stays at its end
  }
}

TEST_P(BackendConformance, GetManyKeepsOrderRepeatsAndSkipsAbsent) {
  put(P::Default, "A", "X");
  put(P::Default, "C", "Z");
  auto r = backend_->get_many(P::Default, {"A", "B", "A"});
  ASSERT_TRUE(r.has_value());
  // The absent B leaves no gap or placeholder, and A is answered twice.
  EXPECT_EQ(*r, (std::vector<KvPair>{{"A", "X"}, {"A", "X"}}));
  r = backend_->get_many(P::Default, {"C", "missing", "A"});
  ASSERT_TRUE(r.has_value());
  // Results follow the request and not key order, so C comes before A.
  EXPECT_EQ(*r, (std::vector<KvPair>{{"C", "Z"}, {"A", "X"}}));
  r = backend_->get_many(P::Default, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST_P(BackendConformance, VisitManyNamesEachPresentKeyByPlace) {
  put(P::Default, "A", "X");
  put(P::Default, "C", "Z");
  // Collects what the callback receives; the value is copied because its view ends with the
  // callback.
  auto visit = [&](std::vector<std::string_view> keys) {
    std::vector<std::pair<std::size_t, std::string>> seen;
    auto st = backend_->visit_many(P::Default, keys, [&](std::size_t i, std::string_view v) {
      seen.emplace_back(i, std::string(v));
    });
    EXPECT_TRUE(st.has_value());
    return seen;
  };
  using Seen = std::vector<std::pair<std::size_t, std::string>>;
  // The index is the place in the request: B uses up 1 although it is absent, so the second A is
  // reported as 2.
  EXPECT_EQ(visit({"A", "B", "A"}), (Seen{{0, "X"}, {2, "X"}}));
  EXPECT_EQ(visit({"C", "missing", "A"}), (Seen{{0, "Z"}, {2, "X"}}));
  EXPECT_EQ(visit({}), Seen{});
}

TEST_P(BackendConformance, DeleteOfAbsentKeySucceeds) {
  EXPECT_TRUE(backend_->remove(P::Default, "never").has_value());
  EXPECT_EQ(get(P::Default, "never"), std::nullopt);
  put(P::Default, "k", "v");
  EXPECT_TRUE(backend_->remove(P::Default, "k").has_value());
  EXPECT_EQ(get(P::Default, "k"), std::nullopt);
  // The same holds for a key that once existed: removing it a second time succeeds too.
  EXPECT_TRUE(backend_->remove(P::Default, "k").has_value());
}

TEST_P(BackendConformance, WriteBatchAppliesInOrderAcrossPartitions) {
  put(P::Default, "gone", "old");
  std::vector<BackendWriteOp> ops;
  ops.push_back(BackendWriteOp::put(P::Default, "K", "first"));
  ops.push_back(BackendWriteOp::del(P::Default, "K"));  // put then delete: absent
  ops.push_back(BackendWriteOp::del(P::Versions, "L"));
  ops.push_back(BackendWriteOp::put(P::Versions, "L", "Y"));  // delete then put: Y
  ops.push_back(BackendWriteOp::put(P::TextIndex, "M", "1"));
  ops.push_back(BackendWriteOp::put(P::TextIndex, "M", "2"));  // later put wins
  ops.push_back(BackendWriteOp::del(P::Default, "gone"));
  // A delete that finds nothing must not make the batch fail, or the other operations would be
  // lost with it.
  ops.push_back(BackendWriteOp::del(P::Default, "never-there"));
  ASSERT_TRUE(backend_->write_batch(std::move(ops)).has_value());
  EXPECT_EQ(get(P::Default, "K"), std::nullopt);
  EXPECT_EQ(get(P::Versions, "L"), "Y");
  EXPECT_EQ(get(P::TextIndex, "M"), "2");
  EXPECT_EQ(get(P::Default, "gone"), std::nullopt);
  // An empty batch is valid and succeeds.
  EXPECT_TRUE(backend_->write_batch({}).has_value());
}

// Each round writes one number to all eight keys in a single batch, so the values are equal in
// every state between batches. A read that finds two different values, or only some of the keys,
// has seen a batch halfway. This also requires get_many to read all its keys from one state.
TEST_P(BackendConformance, ReadersNeverSeePartOfABatch) {
  constexpr int kKeys = 8;
  constexpr int kRounds = 200;
  std::vector<Bytes> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("key" + std::to_string(i));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto r = backend_->get_many(P::PayloadIndex, keys);
      // A failed read shows nothing about atomicity, so it is not counted.
      if (!r) continue;
      for (const auto& kv : *r) {
        if (kv.second != r->front().second) torn++;
      }
      // An empty result is fine, as the reader may run before the first batch. Keys are never
      // deleted here, so any other count below eight is a partial batch.
      if (!r->empty() && r->size() != keys.size()) torn++;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    std::vector<BackendWriteOp> ops;
    for (const auto& k : keys) {
      ops.push_back(BackendWriteOp::put(P::PayloadIndex, k, std::to_string(round)));
    }
    ASSERT_TRUE(backend_->write_batch(std::move(ops)).has_value());
  }
  // Must come before join(), since the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_P(BackendConformance, FlushAndCapabilities) {
  put(P::Default, "k", "v");
  EXPECT_TRUE(backend_->flush().has_value());
  EXPECT_EQ(get(P::Default, "k"), "v");
  EXPECT_EQ(backend_->capabilities(), GetParam().capabilities);
  // Checked apart from the expected word, so bits outside 16 to 23 fail even when the parameter
  // has them too; 0x00010000 passes.
  EXPECT_EQ(backend_->capabilities() & ~0x00FF0000u, 0u);
  EXPECT_EQ(backend_->as_compactable(), nullptr);
  EXPECT_EQ(backend_->as_extension(), nullptr);
}

}  // namespace zuruver::storage
