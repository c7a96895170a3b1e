// count() from the maintained namespace counts and the payload index, against a recount of the
// stored records: a seeded model run of every write path, folders written before the counts or
// their list family existed, the filters the entries answer alone, and a crash test (a child
// writes until SIGKILL; after reopening, the counts equal a recount). ZURUVER_CRASH_ROUNDS sets
// the crash rounds (default 4).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <map>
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

DateTime at_ns(u32 nanos) {
  return *DateTime::parse_rfc3339(fmt::format("2024-05-06T07:08:09.{:09}Z", nanos));
}

// Values of "s": strings that share a payload-index prefix up to a NUL, and null.
const std::vector<Value>& s_values() {
  static const std::vector<Value> v = {
      Value::make_string("a"), Value::make_string(std::string("a\0b", 3)),
      Value::make_string(std::string("a\0", 2)), Value()};
  return v;
}

// The filters count() is asked; those without an Eq item walk the namespace. "tags" holds a list
// in some records, "when" date-times whose index text is the same (cut to microseconds).
std::vector<Filter> filters() {
  return {
      {eq("color", Value::make_string("red"))},
      {eq("n", Value::make_int(1))},
      {eq("n", Value::make_float(1.0))},
      {eq("n", Value::make_float(0.0))},
      {eq("n", Value::make_float(-0.0))},
      {eq("n", Value::make_int(0))},
      {eq("n", Value::make_float(1.5))},
      {eq("n", Value::make_float(std::numeric_limits<double>::quiet_NaN()))},
      {eq("tags", Value::make_string("x"))},
      {eq("tags", Value::make_list_string({"x", "y"}))},
      {eq("flag", Value::make_bool(true))},
      {eq("when", Value::make_datetime(at_ns(1000)))},
      {eq("s", s_values()[0])},
      {eq("s", s_values()[1])},
      {eq("s", s_values()[3])},
      {eq("color", Value::make_string("red")), {"n", FilterOp::Gt, Value::make_int(0)}},
      {eq("color", Value::make_string("red")), eq("color", Value::make_string("red"))},
      {eq("color", Value::make_string("red")), eq("n", Value::make_int(1))},
      {eq("flag", Value::make_bool(false)), eq("n", Value::make_float(0.0)),
       eq("s", s_values()[0])},
      {eq("color", Value::make_string("blue")), eq("tags", Value::make_string("x"))},
      {eq("color", Value::make_string("blue")), eq("s", s_values()[1])},
      {eq("s", s_values()[0]), eq("s", s_values()[0])},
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

// The count, expiry and list entries stored equal those of the namespace-index entries, each
// judged by the record it names.
void expect_count_entries_current(Embedded& db, const std::string& where) {
  auto engine = *db.engine_handle();
  auto nodes = engine->scan_nodes();
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  std::map<NodeId, MemoryRecord> records;
  for (const auto& node : *nodes) {
    if (auto r = memory_record_from_node_inner(node, /*filter_expired=*/false)) {
      records.emplace(r->node_id, std::move(*r));
    }
  }
  auto entries = engine->backend()->scan(BackendPartition::NamespaceIndex);
  ASSERT_TRUE(entries) << entries.error().to_string();
  std::vector<IndexedRecordRef> indexed;
  for (const auto& [k, v] : *entries) {
    const auto zero = k.find('\0');
    ASSERT_NE(zero, std::string::npos);
    const std::string_view ns = std::string_view(k).substr(0, zero);
    const std::string_view key = std::string_view(k).substr(zero + 1);
    auto it = records.find(memory_node_id(ns, key));
    ASSERT_NE(it, records.end()) << where << ": an entry names no record";
    indexed.push_back({ns, key, it->second.expires_at_ms.value_or(0), &it->second.metadata});
  }
  auto current = namespace_counts_current(*db.index_store(engine), indexed);
  ASSERT_TRUE(current) << current.error().to_string();
  EXPECT_TRUE(*current) << where << ": stored count, expiry or list entries differ";
}

// Compares count(), and the stored counts themselves, with the recount of every namespace.
void expect_counts_match(Embedded& db, const std::string& where) {
  expect_count_entries_current(db, where);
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

// The operations come from a fixed seed, or ZURUVER_TEST_SEED to try others.
TEST_F(CountModelTest, RandomWritesDeletesAndExpiryMatchARecount) {
  const char* env = std::getenv("ZURUVER_TEST_SEED");
  const u64 seed = env ? std::strtoull(env, nullptr, 10) : 20261218;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("CountModelTest seed %llu (ZURUVER_TEST_SEED)\n",
              static_cast<unsigned long long>(seed));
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
    // Lists of "tags" come and go, so the namespace's list count rises and falls to zero.
    if (pick(3) == 0) {
      const u64 t = pick(16);
      in.metadata["tags"] = t == 0   ? Value::make_list_string({"x", "y"})
                            : t == 1 ? Value::make_list_string({"x"})
                                     : Value::make_string("x");
    }
    if (pick(3) == 0) in.metadata["flag"] = Value::make_bool(pick(2) == 0);
    if (pick(3) == 0) in.metadata["when"] = Value::make_datetime(at_ns(1000 + pick(2)));
    if (pick(3) == 0) in.metadata["s"] = s_values()[pick(s_values().size())];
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

// Deletes the internal-metadata keys that begin with `prefix`, as a folder written before they
// existed lacks them; how many were there (0 when the scan or the write fails).
std::size_t drop_metadata_keys(storage::StorageEngine& engine, std::string_view prefix) {
  std::vector<BackendWriteOp> ops;
  const auto meta = engine.backend()->scan(BackendPartition::InternalMetadata);
  EXPECT_TRUE(meta);
  if (!meta) return 0;
  for (const auto& kv : *meta) {
    if (kv.first.starts_with(prefix)) {
      ops.push_back(BackendWriteOp::del(BackendPartition::InternalMetadata, kv.first));
    }
  }
  const std::size_t n = ops.size();
  const bool written = static_cast<bool>(engine.write_backend_batch(std::move(ops)));
  EXPECT_TRUE(written);
  return written ? n : 0;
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
    // The count of "a", and the two markers.
    ASSERT_EQ(drop_metadata_keys(*engine, "ns_"), 3u);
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

// A folder from before the list family: counts and their marker, no list entries nor their
// marker, and a clean close. The open counts the list family; until then no filter is answered
// from the entries alone.
TEST(CountUpgradeTest, FolderWithoutListCountsGetsThemAtOpen) {
  storage::testing::TempDir tmp;
  Config c = storage::testing::folder_config();
  c.storage_path = (tmp.path() / "db").string();
  kelpo::register_kelpo_backend();
  const Filter tag_x{eq("tags", Value::make_string("x"))};
  {
    auto db = Embedded::open_with_config(c);
    ASSERT_TRUE(db) << db.error().to_string();
    for (int i = 0; i < 6; ++i) {
      MemoryInput in = input("k" + std::to_string(i), "t", i < 4 ? "a" : "b");
      in.metadata["tags"] = i % 2 ? Value::make_list_string({"x", "y"}) : Value::make_string("x");
      ASSERT_TRUE(db->put(std::move(in)));
    }
    auto engine = *db->engine_handle();
    // The list counts of "a" and "b", and the marker.
    ASSERT_EQ(drop_metadata_keys(*engine, "ns_lists"), 3u);
    EXPECT_EQ(*db->count("a", tag_x), 2u);
    engine.reset();
    ASSERT_TRUE(db->close());
  }
  auto db = Embedded::open_with_config(c);
  ASSERT_TRUE(db) << db.error().to_string();
  expect_count_entries_current(*db, "after the upgrade");
  EXPECT_EQ(*db->count("a", tag_x), 2u);
  EXPECT_EQ(*db->count("b", tag_x), 1u);
  storage::testing::use_stand_in_backend();
}

// Which filters the payload-index entries answer alone: a record whose node is removed behind
// the derived indexes' back still has its entries, so an answer from the entries counts it and
// one from the records does not.
TEST_F(CountModelTest, EntriesAloneAnswerOnlyWhereTheyAreExact) {
  MemoryInput gone = input("gone", "t", "a");
  gone.metadata = {{"color", Value::make_string("red")},
                   {"n", Value::make_int(1)},
                   {"tags", Value::make_string("x")},
                   {"when", Value::make_datetime(at_ns(1000))}};
  const MemoryRecord stored = put(gone);
  MemoryInput listed = input("listed", "t", "a");
  listed.metadata = {{"color", Value::make_string("blue")},
                     {"tags", Value::make_list_string({"x"})}};
  put(listed);
  MemoryInput other = input("other", "t", "b");
  other.metadata = {{"tags", Value::make_list_string({"x"})}};
  put(other);
  ASSERT_TRUE(engine()->remove(stored.node_id, "test"));

  struct Case {
    Filter filter;
    u64 want;  // 1: answered from the entries
  };
  const std::vector<Case> cases = {
      {{eq("color", Value::make_string("red"))}, 1},
      {{eq("n", Value::make_int(1))}, 1},
      {{eq("n", Value::make_float(1.0))}, 1},
      // "tags" holds a list in a record of "a": the records are read.
      {{eq("tags", Value::make_string("x"))}, 0},
      // Date-time texts are cut to microseconds.
      {{eq("when", Value::make_datetime(at_ns(1000)))}, 0},
      // Several Eq items, each exact.
      {{eq("color", Value::make_string("red")), eq("n", Value::make_int(1))}, 1},
      // An item that is not.
      {{eq("color", Value::make_string("red")), eq("tags", Value::make_string("x"))}, 0},
      {{eq("color", Value::make_string("red")), {"n", FilterOp::Gte, Value::make_int(1)}}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto n = db().count("a", cases[i].filter);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, cases[i].want) << "case " << i;
  }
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
    if (rng() % 8 == 0) in.metadata["tags"] = Value::make_list_string({"x"});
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
