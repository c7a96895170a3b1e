// count() from the maintained namespace counts and the payload index, against a recount of the
// stored records: a seeded model run of every write path, a folder written before the counts
// existed, and a crash test (a child writes until SIGKILL; after reopening, the counts equal a
// recount). ZURUVER_CRASH_ROUNDS sets the crash rounds (default 4).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "kelpo/kelpo_backend.h"
#include "memory/namespace_counts.h"
#include "memory/test_util.h"
#include "storage/engine/engine_test_util.h"

namespace zuruver::memory {
namespace {

using testing::input;
using Filter = std::vector<MemoryFilterItem>;

const std::vector<std::string> kNamespaces = {"a", "b/c", "b-c"};

MemoryFilterItem eq(std::string field, Value v) { return {std::move(field), FilterOp::Eq, v}; }

// The filters count() is asked; those without an Eq item walk the namespace.
std::vector<Filter> filters() {
  return {
      {eq("color", Value::make_string("red"))},
      {eq("n", Value::make_int(1))},
      {eq("n", Value::make_float(1.0))},
      {eq("n", Value::make_float(0.0))},
      {eq("n", Value::make_int(0))},
      {eq("tags", Value::make_string("x"))},
      {eq("flag", Value::make_bool(true))},
      {eq("color", Value::make_string("red")), {"n", FilterOp::Gt, Value::make_int(0)}},
      {{"color", FilterOp::Neq, Value::make_string("red")}},
  };
}

// 1 ms (past expiry before the next check), an hour, or none.
std::optional<u64> ttl_of(u64 choice) {
  if (choice == 0) return 1;
  if (choice == 1) return 3'600'000;
  return std::nullopt;
}

// The truth: every stored record, judged as reads judge it.
u64 recount(Embedded& db, std::string_view ns, const Filter* f) {
  auto engine = *db.engine_handle();
  auto nodes = engine->scan_nodes();
  EXPECT_TRUE(nodes) << nodes.error().to_string();
  if (!nodes) return 0;
  u64 n = 0;
  for (const auto& node : *nodes) {
    auto r = memory_record_from_node_inner(node, /*filter_expired=*/true);
    if (r && r->ns == ns && (!f || matches_advanced_filters(r->metadata, *f))) ++n;
  }
  return n;
}

// Compares count(), and the stored counts themselves, with the recount of every namespace.
void expect_counts_match(Embedded& db, const std::string& where) {
  auto engine = *db.engine_handle();
  for (const auto& ns : kNamespaces) {
    const u64 want = recount(db, ns, nullptr);
    auto got = db.count(ns, std::nullopt);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, want) << where << " namespace " << ns;
    auto stored = maintained_namespace_count(*engine->backend(), ns, now_ms());
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(*stored, want) << where << " stored count of " << ns;
    int i = 0;
    for (const auto& f : filters()) {
      auto fc = db.count(ns, f);
      ASSERT_TRUE(fc) << fc.error().to_string();
      EXPECT_EQ(*fc, recount(db, ns, &f)) << where << " namespace " << ns << " filter " << i;
      ++i;
    }
  }
}

class CountModelTest : public testing::DbTest {};

TEST_F(CountModelTest, RandomWritesDeletesAndExpiryMatchARecount) {
  const u64 seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("CountModelTest seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](u64 n) { return rng() % n; };
  const std::vector<Value> colors = {Value::make_string("red"), Value::make_string("blue")};
  const std::vector<Value> numbers = {Value::make_int(0), Value::make_int(1),
                                      Value::make_float(1.0), Value::make_float(-0.0),
                                      Value::make_float(1.5)};
  // The latest expiry of a record written with a 1 ms time to live, bounded once its write
  // returns.
  u64 short_expiry = 0;
  bool made_short = false;
  auto make = [&]() {
    MemoryInput in = input("k" + std::to_string(pick(24)), "word " + std::to_string(pick(5)),
                           kNamespaces[pick(kNamespaces.size())]);
    in.metadata["color"] = colors[pick(colors.size())];
    if (pick(4) != 0) in.metadata["n"] = numbers[pick(numbers.size())];
    if (pick(3) == 0) {
      in.metadata["tags"] = pick(2) ? Value::make_list_string({"x", "y"}) : Value::make_string("x");
    }
    if (pick(3) == 0) in.metadata["flag"] = Value::make_bool(pick(2) == 0);
    in.ttl_ms = ttl_of(pick(3));
    made_short = made_short || in.ttl_ms == 1;
    return in;
  };
  for (int step = 0; step < 400; ++step) {
    const u64 op = pick(100);
    const std::string ns = kNamespaces[pick(kNamespaces.size())];
    const std::string key = "k" + std::to_string(pick(24));
    if (op < 35) {
      ASSERT_TRUE(db().put(make()));
    } else if (op < 50) {
      std::vector<MemoryInput> batch;
      for (u64 i = 0, n = 1 + pick(6); i < n; ++i) batch.push_back(make());
      ASSERT_TRUE(db().put_batch(std::move(batch)));
    } else if (op < 65) {
      ASSERT_TRUE(db().remove(ns, key));
    } else if (op < 70) {
      ASSERT_TRUE(db().delete_by_filter(ns, {eq("color", colors[pick(2)])}));
    } else if (op < 76) {
      (void)db().supersede(ns, key, "k" + std::to_string(pick(24)));  // may name no record
    } else if (op < 81) {
      ASSERT_TRUE(db().purge_expired());
    } else if (op < 84) {
      ASSERT_TRUE(db().rebuild_derived_indexes_with_report());
    } else if (op < 86) {
      ASSERT_TRUE(db().rebuild_index());
    }
    if (std::exchange(made_short, false)) short_expiry = now_ms() + 1;
    if (step % 10 == 9) {
      // Records of a 1 ms time to live are past expiry before both counts are taken, so the
      // two judge the same records expired.
      while (now_ms() <= short_expiry) {
      }
      expect_counts_match(db(), "step " + std::to_string(step));
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

// A folder from before the counts: no counts, no marker, and a clean close that lets the next
// open skip its check. The open rebuilds them.
TEST(CountUpgradeTest, FolderWithoutCountsGetsThemAtOpen) {
  storage::testing::TempDir tmp;
  Config c = storage::testing::folder_config();
  c.storage_path = (tmp.path() / "db").string();
  kelpo::register_kelpo_backend();
  {
    auto db = Embedded::open_with_config(c);
    ASSERT_TRUE(db) << db.error().to_string();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->put(input("k" + std::to_string(i), "t", "a")));
    auto engine = *db->engine_handle();
    std::vector<BackendWriteOp> ops;
    const auto meta = engine->backend()->scan(BackendPartition::InternalMetadata);
    ASSERT_TRUE(meta);
    for (const auto& kv : *meta) {
      if (kv.first.starts_with("ns_")) {
        ops.push_back(BackendWriteOp::del(BackendPartition::InternalMetadata, kv.first));
      }
    }
    ASSERT_EQ(ops.size(), 2u);  // the count of "a", and the marker
    ASSERT_TRUE(engine->write_backend_batch(std::move(ops)));
    engine.reset();
    ASSERT_TRUE(db->close());
  }
  auto db = Embedded::open_with_config(c);
  ASSERT_TRUE(db) << db.error().to_string();
  auto engine = *db->engine_handle();
  EXPECT_TRUE(*namespace_counts_present(*db->index_store(engine)));
  EXPECT_EQ(*maintained_namespace_count(*engine->backend(), "a", now_ms()), 5u);
  EXPECT_EQ(*db->count("a", std::nullopt), 5u);
  storage::testing::use_stand_in_backend();
}

// ---- crash --------------------------------------------------------------------------------

Config crash_config(const std::string& dir) {
  Config c = storage::testing::folder_config();
  c.storage_path = dir;
  return c;
}

// Runs only when started by the crash test; writes until killed, reporting each acknowledged
// operation.
TEST(CountCrashChild, Writer) {
  const char* dir = std::getenv("ZR_CCRASH_DIR");
  if (!dir) GTEST_SKIP() << "started by CountCrashTest only";
  const int fd = std::atoi(std::getenv("ZR_CCRASH_FD"));
  const u64 round = std::strtoull(std::getenv("ZR_CCRASH_ROUND"), nullptr, 10);
  kelpo::register_kelpo_backend();
  auto db = Embedded::open_with_config(crash_config(dir));
  if (!db) std::_Exit(3);
  std::mt19937_64 rng(round * 7919 + 1);
  auto make = [&](u64 seq) {
    MemoryInput in = input("k" + std::to_string(rng() % 40), "w" + std::to_string(seq),
                           kNamespaces[rng() % kNamespaces.size()]);
    in.metadata["color"] = Value::make_string(rng() % 2 ? "red" : "blue");
    in.ttl_ms = ttl_of(rng() % 3);
    return in;
  };
  for (u64 seq = 1;; ++seq) {
    const u64 op = rng() % 10;
    bool ok = true;
    if (op < 4) {
      ok = db->put(make(seq)).has_value();
    } else if (op < 6) {
      std::vector<MemoryInput> batch;
      for (u64 i = 0, n = 1 + rng() % 5; i < n; ++i) batch.push_back(make(seq));
      ok = db->put_batch(std::move(batch)).has_value();
    } else if (op < 8) {
      ok = db->remove(kNamespaces[rng() % kNamespaces.size()], "k" + std::to_string(rng() % 40))
               .has_value();
    } else if (op < 9) {
      ok = db->purge_expired().has_value();
    } else {
      ok = db->flush().has_value();
    }
    if (!ok) std::_Exit(5);
    ::dprintf(fd, "A %llu\n", static_cast<unsigned long long>(seq));
  }
}

TEST(CountCrashTest, CountsEqualARecountAfterSigkill) {
  const char* env = std::getenv("ZURUVER_CRASH_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 4;
  const u64 seed = std::random_device{}();
  std::printf("CountCrashTest seed %llu rounds %d\n", static_cast<unsigned long long>(seed),
              rounds);
  std::mt19937_64 rng(seed);
  storage::testing::TempDir tmp;
  const std::string dir = (tmp.path() / "db").string();
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const auto child = storage::testing::spawn_test_child(
        "CountCrashChild.Writer", "ZR_CCRASH_FD",
        {"ZR_CCRASH_DIR=" + dir, "ZR_CCRASH_ROUND=" + std::to_string(round)});
    ASSERT_GE(child.pid, 0);
    const u64 kill_after = 5 + rng() % 200;
    const auto delay = static_cast<useconds_t>(rng() % 2000);
    u64 acks = 0;
    u64 killed_at = 0;
    for (char c; ::read(child.reports, &c, 1) == 1;) {
      if (c == '\n' && ++acks == kill_after && killed_at == 0) {
        if (delay != 0) ::usleep(delay);
        ::kill(child.pid, SIGKILL);
        killed_at = now_ms();
      }
    }
    ::close(child.reports);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

    kelpo::register_kelpo_backend();
    auto db = Embedded::open_with_config(crash_config(dir));
    ASSERT_TRUE(db) << db.error().to_string();
    // Records of a 1 ms time to live are all past expiry (the reopen alone takes longer), so
    // the recount and the counts judge the same ones expired.
    while (now_ms() <= killed_at + 1) {
    }
    expect_counts_match(*db, "after kill");
    ASSERT_TRUE(db->close());
  }
  storage::testing::use_stand_in_backend();
}

}  // namespace
}  // namespace zuruver::memory
