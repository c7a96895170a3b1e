#include "kelpo/worker_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "kelpo/batch.h"
#include "kelpo/database.h"
#include "kelpo/flush.h"
#include "kelpo/journal/recovery.h"
#include "kelpo/test_util.h"
#include "pakri/test_util.h"

// A namespace of its own: the unity build shares a translation unit with other tests' helpers.
namespace kelpo::worker_pool_test {
namespace {

namespace fs = std::filesystem;
using pakri::testing::TempDir;

using test_util::S;

// Small memtables and journals, so a few hundred writes keep the workers busy.
Config small_config(const fs::path& path, std::size_t workers) {
  Config c = Config::make_new(path);
  c.worker_thread_count = workers;
  c.journal_rotation_threshold = 16 * 1024;
  return c;
}
CreateOptions small_options() {
  CreateOptions o;
  o.max_memtable_size = 4 * 1024;
  return o;
}

std::shared_ptr<Database> open_db(const fs::path& path, std::size_t workers = 2) {
  auto db = Database::open(small_config(path, workers), {"a", "b"}, small_options());
  EXPECT_TRUE(db) << (db ? "" : db.error().debug());
  return db ? *db : nullptr;
}

std::string key_of(int i) { return "key-" + std::to_string(i); }
std::string value_of(int i, int round) {
  return std::string(60 + i % 40, static_cast<char>('a' + (i + round) % 26));
}

// Writes `n` keys to "a" (single writes) and "b" (two-item batches with a delete).
void write_many(Database& db, int n, int round) {
  Keyspace a = db.keyspace("a");
  Keyspace b = db.keyspace("b");
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(a->insert(S(key_of(i)), S(value_of(i, round))));
    WriteBatch batch(db.supervisor());
    ASSERT_TRUE(batch.insert(b, S(key_of(i)), S(value_of(i, round))));
    ASSERT_TRUE(batch.remove(b, S(key_of(i - 1))));
    ASSERT_TRUE(std::move(batch).commit());
  }
}

void expect_contents(Database& db, int n, int round) {
  Keyspace a = db.keyspace("a");
  Keyspace b = db.keyspace("b");
  for (int i = 0; i < n; ++i) {
    auto va = a->get(S(key_of(i)));
    ASSERT_TRUE(va && *va) << "a/" << key_of(i);
    ASSERT_EQ((*va)->view(), value_of(i, round));
    auto vb = b->get(S(key_of(i)));
    ASSERT_TRUE(vb);
    if (i == n - 1) {
      ASSERT_TRUE(*vb && (*vb)->view() == value_of(i, round));
    } else {
      ASSERT_FALSE(*vb) << "b/" << key_of(i) << " was deleted";
    }
  }
}

std::vector<std::uint64_t> journal_numbers(const fs::path& db) {
  std::vector<std::uint64_t> out;
  for (const auto& e : fs::directory_iterator(db)) {
    if (auto n = journal::parse_journal_file_name(e.path().filename().string())) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits for background work; the bound only turns a hang into a failure.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(WorkerPool, WorkersFlushRotateAndDeleteFlushedJournals) {
  for (std::size_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    TempDir dir;
    const fs::path path = dir / "db";
    constexpr int kKeys = 100;
    int round = 0;
    {
      auto db = open_db(path, workers);
      ASSERT_TRUE(db);
      EXPECT_EQ(db->worker_pool().active_workers(), workers);
      Keyspace a = db->keyspace("a");
      Keyspace b = db->keyspace("b");
      // Each round writes more than a journal holds before rotation; the writer may outrun
      // the workers within a round (on a loaded machine for many rounds), so rounds go on until the
      // journal has rotated a few times. The bound is on time, like eventually()'s: it only turns a
      // hang into a failure.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (; std::chrono::steady_clock::now() < until && journal_numbers(path).back() < 3;
           ++round) {
        write_many(*db, kKeys, round);
        ASSERT_TRUE(eventually([&] {
          return a->tree().sealed_memtable_count() == 0 && b->tree().sealed_memtable_count() == 0;
        }));
      }
      --round;
      EXPECT_GE(journal_numbers(path).back(), 3u);
      // Memtables were sealed and written as tables, in both keyspaces.
      EXPECT_TRUE(a->tree().get_highest_persisted_seqno());
      EXPECT_TRUE(b->tree().get_highest_persisted_seqno());
      // The oldest journals, flushed by every keyspace, were deleted.
      ASSERT_TRUE(eventually([&] { return journal_numbers(path).front() > 0; }));
      expect_contents(*db, kKeys, round);
      EXPECT_FALSE(db->is_poisoned());
      EXPECT_FALSE(db->worker_failure());
    }
    auto db = open_db(path, workers);
    ASSERT_TRUE(db);
    expect_contents(*db, kKeys, round);
    // Writes go on after the reopen, into the newest journal.
    write_many(*db, 50, 1);
    expect_contents(*db, 50, 1);
  }
}

// A sealed journal found at open is replayed into memtables that are sealed again; the
// workers flush them and delete the journal.
TEST(WorkerPool, RecoveryQueuesFlushesOfSealedJournals) {
  TempDir dir;
  const fs::path path = dir / "db";
  {
    // Large memtables: everything stays in the journal.
    auto db = Database::open(small_config(path, 1), {"a", "b"});
    ASSERT_TRUE(db);
    write_many(**db, 40, 0);
  }
  { std::ofstream(path / "1.jnl", std::ios::binary); }  // a newer, empty journal seals 0.jnl
  auto db = open_db(path, 2);
  ASSERT_TRUE(db);
  ASSERT_TRUE(eventually([&] { return !fs::exists(path / "0.jnl"); }));
  EXPECT_TRUE(db->keyspace("a")->tree().get_highest_persisted_seqno());
  EXPECT_EQ(db->keyspace("a")->tree().sealed_memtable_count(), 0u);
  expect_contents(*db, 40, 0);
  db.reset();
  db = open_db(path, 2);
  expect_contents(*db, 40, 0);
}

// A large memtable replayed from the active journal is sealed at open and written out by the
// workers; a small one stays active. Reopening again skips what the tables hold and keeps
// later overwrites on top.
TEST(WorkerPool, LargeReplayedMemtableIsSealedAndFlushed) {
  TempDir dir;
  const fs::path path = dir / "db";
  CreateOptions options;
  options.max_memtable_size = 256 * 1024;  // the writes below stay in the active journal
  auto open = [&] {
    // Every session ends as a crash would: what it wrote is left to the next replay.
    Config config = small_config(path, 2);
    config.flush_on_close = false;
    auto db = Database::open(config, {"a", "b"}, options);
    EXPECT_TRUE(db) << (db ? "" : db.error().debug());
    return db ? *db : nullptr;
  };
  constexpr int kBig = 600;  // well above an eighth of the limit
  constexpr int kSmall = 5;
  auto expect = [&](Database& db, int overwritten) {
    for (int i = 0; i < kBig; ++i) {
      auto v = db.keyspace("a")->get(S(key_of(i)));
      ASSERT_TRUE(v && *v) << key_of(i);
      ASSERT_EQ((*v)->view(), value_of(i, i < overwritten ? 1 : 0)) << key_of(i);
    }
    for (int i = 0; i < kSmall; ++i) {
      auto v = db.keyspace("b")->get(S(key_of(i)));
      ASSERT_TRUE(v && *v) << key_of(i);
      ASSERT_EQ((*v)->view(), value_of(i, 0));
    }
  };
  {
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 0; i < kBig; ++i) {
      ASSERT_TRUE(db->keyspace("a")->insert(S(key_of(i)), S(value_of(i, 0))));
    }
    for (int i = 0; i < kSmall; ++i) {
      ASSERT_TRUE(db->keyspace("b")->insert(S(key_of(i)), S(value_of(i, 0))));
    }
    EXPECT_FALSE(db->keyspace("a")->tree().get_highest_persisted_seqno());
  }
  {
    auto db = open();
    ASSERT_TRUE(db);
    Keyspace a = db->keyspace("a");
    ASSERT_TRUE(eventually([&] {
      return a->tree().get_highest_persisted_seqno() && a->tree().sealed_memtable_count() == 0;
    }));
    EXPECT_FALSE(db->keyspace("b")->tree().get_highest_persisted_seqno());
    EXPECT_GT(db->keyspace("b")->active_memtable_size(), 0u);
    expect(*db, 0);
    for (int i = 0; i < kBig / 3; ++i) {
      ASSERT_TRUE(a->insert(S(key_of(i)), S(value_of(i, 1))));
    }
    expect(*db, kBig / 3);
  }
  for (int round = 0; round < 2; ++round) {
    auto db = open();
    ASSERT_TRUE(db);
    expect(*db, kBig / 3);
    EXPECT_FALSE(db->is_poisoned());
    EXPECT_FALSE(db->worker_failure());
  }
}

// Replay applies entries out of file order (sorted by key); what a reader sees must not
// change: later versions win, a key written twice in one batch keeps the later value, and
// deletes stay deletes, across keyspaces.
TEST(WorkerPool, ReplayKeepsTheLatestVersionOfEveryKey) {
  TempDir dir;
  const fs::path path = dir / "db";
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> expected;
  {
    auto db = Database::open(small_config(path, 1), {"a", "b"});
    ASSERT_TRUE(db);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 300; ++i) {
        const std::string ks = i % 2 ? "a" : "b";
        const std::string k = key_of((i * 37 + round * 11) % 150);
        WriteBatch batch((*db)->supervisor());
        if ((i + round) % 7 == 0) {
          ASSERT_TRUE(batch.remove((*db)->keyspace(ks), S(k)));
          expected[{ks, k}] = std::nullopt;
        } else {
          // Written twice at one sequence number: the second one counts.
          ASSERT_TRUE(batch.insert((*db)->keyspace(ks), S(k), S("first")));
          ASSERT_TRUE(batch.insert((*db)->keyspace(ks), S(k), S(value_of(i, round))));
          expected[{ks, k}] = value_of(i, round);
        }
        ASSERT_TRUE(std::move(batch).commit());
      }
    }
  }
  for (int reopen = 0; reopen < 2; ++reopen) {
    auto db = Database::open(small_config(path, 1), {"a", "b"});
    ASSERT_TRUE(db);
    for (const auto& [where, value] : expected) {
      auto v = (*db)->keyspace(where.first)->get(S(where.second));
      ASSERT_TRUE(v);
      ASSERT_EQ(v->has_value(), value.has_value()) << where.first << "/" << where.second;
      if (value) {
        EXPECT_EQ((**v).view(), *value) << where.first << "/" << where.second;
      }
    }
  }
}

// Dropping the database while messages and flush tasks wait ends promptly; what was written
// is recovered from the journals.
TEST(WorkerPool, ShutdownWithQueuedWorkEndsAndLosesNothing) {
  TempDir dir;
  const fs::path path = dir / "db";
  for (int round = 0; round < 3; ++round) {
    auto db = open_db(path, 1 + round);
    ASSERT_TRUE(db);
    write_many(*db, 300, round);
    // Queue more than the workers can have taken yet.
    for (int i = 0; i < 50; ++i) {
      (void)db->supervisor()->flush_manager.try_enqueue(db->keyspace("a"));
      db->keyspace("b")->request_rotation();
    }
    db.reset();
    auto again = open_db(path, 2);
    ASSERT_TRUE(again);
    expect_contents(*again, 300, round);
  }
}

// A flush that cannot write its table poisons the database: the failure is kept and
// reported, writes fail as Poisoned, reads go on, no journal is deleted for the failed
// flush, and a reopen recovers every write.
TEST(WorkerPool, FailedFlushPoisonsAndIsReported) {
  TempDir dir;
  const fs::path path = dir / "db";
  const fs::path tables = path / "keyspaces" / "1" / "tables";
  {
    auto db = open_db(path, 2);
    ASSERT_TRUE(db);
    // The tables folder becomes a plain file: creating a table in it fails.
    fs::rename(tables, path / "tables-aside");
    { std::ofstream(tables) << "not a folder"; }
    Keyspace a = db->keyspace("a");
    for (int i = 0; i < 400 && !db->is_poisoned(); ++i) {
      (void)a->insert(S(key_of(i)), S(value_of(i, 0)));
    }
    ASSERT_TRUE(eventually([&] { return db->is_poisoned(); }));
    const auto failure = db->worker_failure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->debug().find("tables"), std::string::npos) << failure->debug();
    auto refused = a->insert(S("after"), S("x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Poisoned);
    EXPECT_FALSE(a->tree().get_highest_persisted_seqno());
    EXPECT_TRUE(fs::exists(path / "0.jnl"));
    auto v = a->get(S(key_of(0)));
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->view(), value_of(0, 0));
  }
  fs::remove(tables);
  fs::rename(path / "tables-aside", tables);
  auto db = open_db(path, 2);
  ASSERT_TRUE(db);
  for (int i = 0; i < 10; ++i) {
    auto v = db->keyspace("a")->get(S(key_of(i)));
    ASSERT_TRUE(v && *v);
  }
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->keyspace("a")->insert(S(key_of(i)), S("again")));
  ASSERT_TRUE(eventually([&] { return db->keyspace("a")->tree().get_highest_persisted_seqno(); }));
  EXPECT_FALSE(db->is_poisoned());
}

// The Flush handler seals the journal only once its position is above the threshold, and
// continues in the next number (the next seal in a file made ahead of time); a journal whose name
// is not a number cannot be rotated and the handler fails (the worker's crash path poisons the
// database).
TEST(WorkerPool, FlushRotatesJournalAboveThresholdOnly) {
  struct Case {
    const char* journal;
    std::int64_t threshold_delta;  // threshold = journal position + delta
    const char* next;              // expected next journal; none: not rotated
    bool fails;
  };
  for (const Case& c : {Case{"12.jnl", -1, "13.jnl", false}, Case{"12.jnl", 0, nullptr, false},
                        Case{"a.jnl", -1, nullptr, true}}) {
    SCOPED_TRACE(std::string(c.journal) + " " + std::to_string(c.threshold_delta));
    TempDir dir;
    auto writer = journal::Writer::create_new(dir / c.journal);
    ASSERT_TRUE(writer);
    auto sup = std::make_shared<SupervisorInner>(Config::make_new(dir.path()),
                                                 std::make_shared<Journal>(std::move(*writer)));
    auto channel = std::make_shared<WorkerChannel>();
    auto ks = KeyspaceInner::create_new(1, KeyspaceDeps{sup, channel, nullptr}, "a", {});
    ASSERT_TRUE(ks);
    sup->keyspaces.emplace("a", *ks);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE((*ks)->insert(S(key_of(i)), S(value_of(i, 0))));
    const std::uint64_t pos = (*sup->journal->get_writer())->pos();
    sup->config.journal_rotation_threshold = pos + c.threshold_delta;
    ASSERT_TRUE((*ks)->tree().rotate_memtable());
    ASSERT_TRUE(sup->flush_manager.try_enqueue(*ks));

    const WorkerContext ctx{sup, channel, std::make_shared<CompactionCounters>(), 2, 1};
    auto r = handle_worker_message(ctx, WorkerMessage::flush());
    EXPECT_EQ(r.has_value(), !c.fails);
    EXPECT_EQ(sup->journal_manager.sealed_journal_count(), 0u);
    int journals = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      journals += e.path().extension() == ".jnl";
    EXPECT_EQ(journals, 1);
    if (!c.next) {
      EXPECT_TRUE(fs::exists(dir / c.journal));
    }
    if (c.next) {
      EXPECT_TRUE(fs::exists(dir / c.next));
      EXPECT_EQ((*sup->journal->path()).filename(), c.next);
      // The flush went on: the sealed journal was deleted once the keyspace had flushed it,
      // and a compaction check was queued per worker.
      EXPECT_FALSE(fs::exists(dir / c.journal));
      EXPECT_EQ(channel->len(), 2u);
      // The next seal's file was made ahead; that seal renames it into place.
      const fs::path spare = dir / journal::kSpareJournalName;
      ASSERT_TRUE(fs::exists(spare));
      struct stat made {};
      ASSERT_EQ(::stat(spare.c_str(), &made), 0);
      for (int i = 0; i < 20; ++i) ASSERT_TRUE((*ks)->insert(S(key_of(i)), S(value_of(i, 1))));
      ASSERT_TRUE((*ks)->tree().rotate_memtable());
      ASSERT_TRUE(sup->flush_manager.try_enqueue(*ks));
      ASSERT_TRUE(handle_worker_message(ctx, WorkerMessage::flush()));
      const fs::path third = dir / "14.jnl";
      struct stat used {};
      ASSERT_EQ(::stat(third.c_str(), &used), 0);
      EXPECT_EQ(used.st_ino, made.st_ino);
      EXPECT_EQ((*sup->journal->path()), third);
      EXPECT_TRUE(fs::exists(spare));
      for (int i = 0; i < 20; ++i) {
        auto v = (*ks)->get(S(key_of(i)));
        ASSERT_TRUE(v && *v);
        EXPECT_EQ((*v)->view(), value_of(i, 1));
      }
    } else {
      EXPECT_FALSE(fs::exists(dir / journal::kSpareJournalName));
    }
    if (!c.fails) {
      EXPECT_TRUE((*ks)->tree().get_highest_persisted_seqno());
    }
    channel->close();
    sup->flush_manager.clear();
    sup->keyspaces.clear();
  }
}

// A supervisor, channel and keyspaces without a database or running workers, so one
// handler call can be checked at a time.
struct Bare {
  TempDir dir;
  Supervisor sup;
  std::shared_ptr<WorkerChannel> channel = std::make_shared<WorkerChannel>();
  std::vector<Keyspace> ks;

  explicit Bare(std::size_t keyspaces, const CreateOptions& options = {}) {
    auto writer = journal::Writer::create_new(dir / "0.jnl");
    EXPECT_TRUE(writer);
    sup = std::make_shared<SupervisorInner>(Config::make_new(dir.path()),
                                            std::make_shared<Journal>(std::move(*writer)));
    for (std::size_t i = 0; i < keyspaces; ++i) {
      const std::string name(1, static_cast<char>('a' + i));
      auto k = KeyspaceInner::create_new(i + 1, KeyspaceDeps{sup, channel, nullptr}, name, options);
      EXPECT_TRUE(k);
      ks.push_back(*k);
      sup->keyspaces.emplace(name, *k);
    }
  }
  ~Bare() {
    channel->close();
    sup->flush_manager.clear();
    sup->keyspaces.clear();
    sup->journal_manager = JournalManager();
  }
  Result<void> handle(WorkerMessage m) {
    const WorkerContext ctx{sup, channel, std::make_shared<CompactionCounters>(), 1, 0};
    return handle_worker_message(ctx, std::move(m));
  }
};

TEST(WorkerPool, RotateSealsOnlyTheActiveMemtableItNames) {
  struct Case {
    const char* label;
    bool write;
    bool stale_id;
    bool sealed;
  };
  for (const Case& c : {Case{"full memtable", true, false, true},
                        Case{"already sealed by an earlier Rotate", true, true, false},
                        Case{"empty memtable", false, false, false}}) {
    SCOPED_TRACE(c.label);
    Bare b(1);
    if (c.write) {
      ASSERT_TRUE(b.ks[0]->insert(S("k"), S("v")));
    }
    const std::uint64_t id = b.ks[0]->tree().active_memtable()->id() + (c.stale_id ? 1 : 0);
    ASSERT_TRUE(b.handle(WorkerMessage{WorkerMessage::Kind::Rotate, b.ks[0], id}));
    EXPECT_EQ(b.ks[0]->tree().sealed_memtable_count(), c.sealed ? 1u : 0u);
    // A seal queues one flush task and one Flush message; otherwise nothing is queued.
    EXPECT_EQ(b.sup->flush_manager.len(), c.sealed ? 1u : 0u);
    EXPECT_EQ(b.channel->len(), c.sealed ? 1u : 0u);
  }
}

// A Flush syncs the journal and then flushes: a memtable sealed in between holds writes the
// sync did not cover, and must wait for the next Flush. Were it written now, a power loss
// would keep its table but cut the journal, losing earlier writes of other keyspaces.
std::promise<void>* g_flush_synced = nullptr;

TEST(WorkerPool, FlushWritesOnlyWhatItsJournalSyncCovered) {
  Bare b(2);
  Keyspace& a = b.ks[0];
  ASSERT_TRUE(a->insert(S("k1"), S("synced")));
  const ledra::SeqNo synced = *a->tree().get_highest_memtable_seqno();
  ASSERT_TRUE(
      b.handle(WorkerMessage{WorkerMessage::Kind::Rotate, a, a->tree().active_memtable()->id()}));
  ASSERT_EQ(b.channel->len(), 1u);
  std::promise<void> on_sync;
  g_flush_synced = &on_sync;
  journal::set_sync_observer([](const fs::path&, std::uint64_t) {
    if (auto* p = std::exchange(g_flush_synced, nullptr)) p->set_value();
  });
  // The flush waits for this lock after its sync; the writes below wait for its journal sync.
  auto flush_lock = a->tree().get_flush_lock();
  std::thread worker([&] { EXPECT_TRUE(b.handle(*b.channel->try_recv())); });
  on_sync.get_future().wait();
  journal::set_sync_observer(nullptr);
  // Not ASSERT while the worker runs: it must be joined.
  EXPECT_TRUE(b.ks[1]->insert(S("k2"), S("unsynced")));
  EXPECT_TRUE(a->insert(S("k3"), S("unsynced")));
  EXPECT_TRUE(
      b.handle(WorkerMessage{WorkerMessage::Kind::Rotate, a, a->tree().active_memtable()->id()}));
  flush_lock.unlock();
  worker.join();
  EXPECT_EQ(a->tree().get_highest_persisted_seqno(), std::optional(synced));
  EXPECT_EQ(a->tree().sealed_memtable_count(), 1u);
  // The Flush the second seal queued syncs again and writes the rest.
  while (auto m = b.channel->try_recv()) ASSERT_TRUE(b.handle(std::move(*m)));
  EXPECT_EQ(a->tree().sealed_memtable_count(), 0u);
  EXPECT_EQ(a->tree().get_highest_persisted_seqno(), a->tree().get_highest_seqno());
}

// A flushed memtable is let go when its Flush ends, so the arena blocks it held serve the
// memtable filling meanwhile; but not while a snapshot may still read the state listing it.
TEST(WorkerPool, FlushedMemtableGoesWithItsFlushUnlessASnapshotNeedsIt) {
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "snapshot open" : "no snapshot");
    Bare b(1);
    Keyspace& a = b.ks[0];
    ASSERT_TRUE(a->insert(S("k1"), S("v1")));
    const std::weak_ptr<ledra::Memtable> sealed = a->tree().active_memtable();
    std::optional<SnapshotNonce> held;
    if (snapshot) held.emplace(b.sup->snapshot_tracker.open());
    ASSERT_TRUE(b.handle(WorkerMessage{WorkerMessage::Kind::Rotate, a, sealed.lock()->id()}));
    ASSERT_TRUE(a->insert(S("k2"), S("v2")));
    ASSERT_FALSE(sealed.expired());
    // The Flush the seal queued; the compaction checks it asks for after it are left alone.
    auto flush = b.channel->try_recv();
    ASSERT_TRUE(flush);
    ASSERT_EQ(flush->kind, WorkerMessage::Kind::Flush);
    ASSERT_TRUE(b.handle(std::move(*flush)));
    EXPECT_EQ(a->tree().sealed_memtable_count(), 0u);
    EXPECT_EQ(sealed.expired(), !snapshot);
    // Both writes read back, from the table and from the active memtable.
    for (const char* k : {"k1", "k2"}) {
      auto v = a->get(S(k));
      ASSERT_TRUE(v && *v) << k;
    }
  }
}

// Writes that make a memtable take large arena blocks ask a worker, once at a time, to make
// blocks ahead; writes that take none ask nothing.
TEST(WorkerPool, WritesTakingArenaBlocksAskForMoreAhead) {
  Bare b(1);
  Keyspace& a = b.ks[0];
  const std::string value(4000, 'v');
  int key = 0;
  // Writes until the memtable has taken a large block, taking the Stock requests as they come.
  auto write_until_a_block_is_taken = [&] {
    const std::uint64_t taken = ledra::arena_large_blocks_taken();
    while (ledra::arena_large_blocks_taken() == taken) {
      ASSERT_TRUE(a->insert(S(fmt::format("{:08}", key++)), S(value)));
    }
  };
  write_until_a_block_is_taken();
  // The write that took it queued one request; further writes queue none while it waits,
  // even when they take blocks too.
  ASSERT_EQ(b.channel->len(), 1u);
  write_until_a_block_is_taken();
  ASSERT_TRUE(a->insert(S("late"), S("v")));
  ASSERT_EQ(b.channel->len(), 1u);
  auto m = b.channel->try_recv();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->kind, WorkerMessage::Kind::StockArena);
  ASSERT_TRUE(b.handle(std::move(*m)));
  EXPECT_GE(ledra::arena_spare_blocks(), 4u);
  // Served now: a write that takes no block asks nothing; the next one that takes a block asks.
  ASSERT_TRUE(a->insert(S("small"), S("v")));
  EXPECT_EQ(b.channel->len(), 0u);
  write_until_a_block_is_taken();
  EXPECT_EQ(b.channel->len(), 1u);
  for (int i = 0; i < key; i += 50) {
    auto v = a->get(S(fmt::format("{:08}", i)));
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->view(), value);
  }
}

// Once the workers' flushes and merges are done, the keyspace folder holds only the tables
// the current version lists: a merge's inputs do not wait for the next rotation to go.
TEST(WorkerPool, MergedTablesLeaveTheFolderWhenTheWorkIsDone) {
  Bare b(1);
  Keyspace& ks = b.ks[0];
  for (int round = 0; round < 9; ++round) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(ks->insert(S(key_of(i * 7 % 50)), S(value_of(i, round))));
    }
    const std::uint64_t id = ks->tree().active_memtable()->id();
    ASSERT_TRUE(b.handle(WorkerMessage{WorkerMessage::Kind::Rotate, ks, id}));
    while (auto m = b.channel->try_recv()) ASSERT_TRUE(b.handle(std::move(*m)));
  }
  std::set<std::string> listed;
  ks->tree().current_version().for_each_table(
      [&](const ledra::TablePtr& t) { listed.insert(std::to_string(t->id)); });
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(ks->tree().tables_folder())) {
    files.insert(e.path().filename().string());
  }
  EXPECT_LT(listed.size(), 9u);  // merges ran
  EXPECT_EQ(files, listed);
  for (int i = 0; i < 50; ++i) {
    auto v = ks->get(S(key_of(i)));
    ASSERT_TRUE(v && *v);
  }
}

// Compactions are asked for by flushes, one per worker, which does not keep up with merges
// down the levels. After the last flush the workers still go on until the levels fit their
// targets and level 0 its threshold, and tables written
// uncompressed where flushes entered are rewritten compressed once their level lies deeper:
// the settled folder of very compressible values is a fraction of their bytes, not all of
// them left uncompressed in level 0 or the last level.
TEST(WorkerPool, SettledTablesOfCompressibleValuesTakeAFractionOfTheirBytes) {
  CreateOptions options;
  options.max_memtable_size = 64 * 1024;
  options.compaction_strategy = LeveledStrategy{4, 16 * 1024, {10.0f}};
  Bare b(1, options);
  Keyspace& ks = b.ks[0];
  std::vector<int> order(3000);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::uint64_t live = 0;
  for (int i : order) {
    std::string v(1000, 'v');
    v.replace(0, key_of(i).size(), key_of(i));
    ASSERT_TRUE(ks->insert(S(key_of(i)), S(v)));
    live += key_of(i).size() + v.size();
    while (auto m = b.channel->try_recv()) ASSERT_TRUE(b.handle(std::move(*m)));
  }
  const std::uint64_t id = ks->tree().active_memtable()->id();
  ASSERT_TRUE(b.handle(WorkerMessage{WorkerMessage::Kind::Rotate, ks, id}));
  while (auto m = b.channel->try_recv()) ASSERT_TRUE(b.handle(std::move(*m)));

  const ledra::Version v = ks->tree().current_version();
  EXPECT_LT(v.level(0).table_count(), 4u);
  std::uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(ks->tree().tables_folder())) bytes += e.file_size();
  EXPECT_LT(static_cast<double>(bytes), 0.3 * static_cast<double>(live))
      << bytes << " bytes of tables for " << live << " bytes written";
  // Below the level flushed data enters, every table is compressed.
  std::size_t entry = 1;
  while (entry < 6 && v.level(entry).runs.empty()) ++entry;
  for (std::size_t l = entry + 1; l < 7; ++l) {
    for (const auto& run : v.level(l).runs) {
      for (const auto& t : run->tables) {
        EXPECT_NE(t->reader->table()->metadata().data_block_compression,
                  ledra::CompressionType::None)
            << "L" << l << " table " << t->id;
      }
    }
  }
  for (int i = 0; i < 3000; i += 7) {
    auto got = ks->get(S(key_of(i)));
    ASSERT_TRUE(got && *got) << key_of(i);
    EXPECT_EQ((**got).view().substr(0, key_of(i).size()), key_of(i));
  }
}

// A keyspace that stopped taking writes: at the second tick that finds it unchanged its
// memtable (over an eighth of its limit) is flushed; once that has settled, one idle check
// folds the levels into the last, so that a range read opens one table. Each is asked for
// once; a keyspace written between ticks is left alone. Nothing is lost on the way.
TEST(WorkerPool, IdleKeyspaceIsFlushedAndFoldedIntoOneLevel) {
  CreateOptions options;
  options.max_memtable_size = 64 * 1024;
  options.compaction_strategy = LeveledStrategy{4, 32 * 1024, {10.0f}};
  options.data_block_compression_policy = ledra::CompressionPolicy::disabled();
  Bare b(2, options);
  Keyspace& ks = b.ks[0];
  Keyspace& busy = b.ks[1];
  auto drain = [&] {
    while (auto m = b.channel->try_recv()) ASSERT_TRUE(b.handle(std::move(*m)));
  };
  std::vector<int> order(3000);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::mt19937 bytes(11);
  auto value_for = [&](int i) {
    std::string v(100, ' ');
    for (char& c : v) c = static_cast<char>('!' + bytes() % 90);
    return key_of(i) + v;
  };
  std::map<std::string, std::string> want;
  for (std::size_t j = 0; j < order.size(); ++j) {
    const std::string k = key_of(order[j]), v = value_for(order[j]);
    ASSERT_TRUE(ks->insert(S(k), S(v)));
    want[k] = v;
    drain();
  }
  // Overwrites, until the memtable holds an eighth of its limit.
  for (int i = 0; ks->tree().active_memtable()->size() < options.max_memtable_size / 8; ++i) {
    const std::string k = key_of(order[i]), v = value_for(order[i]);
    ASSERT_TRUE(ks->insert(S(k), S(v)));
    want[k] = v;
    drain();
  }
  const auto levels_in_use = [](const ledra::Version& v) {
    std::size_t n = 0;
    for (std::size_t l = 0; l < 7; ++l) n += v.level(l).runs.empty() ? 0 : 1;
    return n;
  };
  ASSERT_GE(levels_in_use(ks->tree().current_version()), 2u);
  ASSERT_GE(ks->tree().active_memtable()->size(), options.max_memtable_size / 8);

  ASSERT_TRUE(busy->insert(S("big"), S(std::string(20000, 'b'))));
  IdleWatch watch;
  std::vector<std::string> asked;  // what the ticks asked for, by keyspace
  int written = 0;
  auto tick = [&] {
    // "b" takes a write between any two ticks.
    ASSERT_TRUE(busy->insert(S(key_of(written++)), S("b")));
    watch.tick(*b.sup, *b.channel);
    while (auto m = b.channel->try_recv()) {
      const bool rotate = m->kind == WorkerMessage::Kind::Rotate;
      asked.push_back(m->keyspace->name() + (rotate ? " flush" : m->idle ? " idle" : " compact"));
      ASSERT_TRUE(b.handle(std::move(*m)));
      drain();
    }
  };
  tick();  // first sight
  EXPECT_TRUE(asked.empty());
  tick();  // unchanged: the memtable goes
  EXPECT_EQ(asked, std::vector<std::string>{"a flush"});
  EXPECT_TRUE(ks->tree().active_memtable()->is_empty());
  EXPECT_EQ(ks->tree().sealed_memtable_count(), 0u);
  for (int i = 0; i < 6; ++i) tick();
  const ledra::Version v = ks->tree().current_version();
  EXPECT_EQ(levels_in_use(v), 1u);
  EXPECT_FALSE(v.level(6).runs.empty());
  // The flush changed the version (a tick to see it settle), the fold changed it again, and
  // the check after the fold found nothing more.
  EXPECT_EQ(asked, (std::vector<std::string>{"a flush", "a idle", "a idle"}));
  EXPECT_EQ(busy->tree().sealed_memtable_count(), 0u);
  EXPECT_GT(busy->tree().active_memtable()->size(), 20000u);
  for (const auto& [k, val] : want) {
    auto got = ks->get(S(k));
    ASSERT_TRUE(got && *got) << k;
    EXPECT_EQ((**got).view(), val);
  }
}

// Once the sealed journals reach the size limit, every keyspace that holds the oldest one
// back is asked to rotate; a keyspace that has flushed past it is not.
TEST(WorkerPool, JournalPressureAsksLaggingKeyspacesToRotate) {
  Bare b(3);
  b.sup->config.journal_size_limit = 1;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.ks[i]->insert(S("k"), S("v")));
  // "c" has flushed everything it holds.
  ASSERT_TRUE(b.ks[2]->tree().rotate_memtable());
  ASSERT_TRUE(flush::run(*b.ks[2], b.sup->write_buffer, b.sup->snapshot_tracker));
  {
    auto guard = b.sup->journal->get_writer();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(rotate_journal(*b.sup, *guard));
  }
  EXPECT_TRUE(fs::exists(b.dir / "1.jnl"));
  EXPECT_EQ(b.sup->journal_manager.sealed_journal_count(), 1u);
  std::set<std::string> asked;
  while (auto m = b.channel->try_recv()) {
    EXPECT_EQ(m->kind, WorkerMessage::Kind::Rotate);
    asked.insert(m->keyspace->name());
  }
  EXPECT_EQ(asked, (std::set<std::string>{"a", "b"}));
}

TEST(WorkerChannel, BoundedNonBlockingAndClosedForGood) {
  WorkerChannel ch;
  for (std::size_t i = 0; i < WorkerChannel::kCapacity; ++i) ASSERT_TRUE(ch.try_send({}));
  EXPECT_FALSE(ch.try_send(WorkerMessage::flush()));
  EXPECT_EQ(ch.len(), WorkerChannel::kCapacity);
  ch.drain();
  EXPECT_EQ(ch.len(), 0u);
  ASSERT_TRUE(ch.try_send(WorkerMessage::close()));
  EXPECT_EQ(ch.recv()->kind, WorkerMessage::Kind::Close);
  // A receiver waiting on an empty channel is woken by close.
  std::thread waiter([&] { EXPECT_FALSE(ch.recv()); });
  ASSERT_TRUE(eventually([&] { return ch.idle_receivers() == 1; }));
  ch.close();
  waiter.join();
  EXPECT_FALSE(ch.try_send(WorkerMessage::flush()));
  EXPECT_FALSE(ch.try_recv());
}

// Seals and flushes bound the memtables, so they are never queued behind compaction checks,
// which may each start a merge of seconds: a full queue of checks neither delays nor drops
// them, and the receiver kept for them takes nothing else.
TEST(WorkerChannel, SealsAndFlushesGoAheadOfCompactionChecks) {
  WorkerChannel ch;
  for (std::size_t i = 0; i < WorkerChannel::kCapacity; ++i)
    ASSERT_TRUE(ch.try_send(WorkerMessage::compact(nullptr)));
  EXPECT_FALSE(ch.try_send(WorkerMessage::compact(nullptr)));
  ASSERT_TRUE(ch.try_send(WorkerMessage{WorkerMessage::Kind::Rotate, nullptr, 7}));
  ASSERT_TRUE(ch.try_send(WorkerMessage::flush()));
  EXPECT_EQ(ch.len(), WorkerChannel::kCapacity + 2);
  const auto first = ch.recv(WorkerChannel::Take::SealsAndFlushes);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, WorkerMessage::Kind::Rotate);
  EXPECT_EQ(first->memtable_id, 7u);
  EXPECT_EQ(ch.try_recv()->kind, WorkerMessage::Kind::Flush);
  EXPECT_EQ(ch.try_recv()->kind, WorkerMessage::Kind::Compact);
  // With only checks queued, the kept receiver waits; a flush sent later wakes it.
  std::thread kept([&] {
    const auto m = ch.recv(WorkerChannel::Take::SealsAndFlushes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, WorkerMessage::Kind::Flush);
  });
  ASSERT_TRUE(eventually([&] { return ch.idle_receivers() == 1; }));
  ASSERT_TRUE(ch.try_send(WorkerMessage::flush()));
  kept.join();
  EXPECT_EQ(ch.len(), WorkerChannel::kCapacity - 1);
  EXPECT_EQ(ch.recv()->kind, WorkerMessage::Kind::Compact);
  // A request for arena blocks waits behind seals and flushes as a check does.
  ASSERT_TRUE(ch.try_send(WorkerMessage::stock_arena()));
  ASSERT_TRUE(ch.try_send(WorkerMessage::flush()));
  EXPECT_EQ(ch.try_recv()->kind, WorkerMessage::Kind::Flush);
  while (ch.len() > 1) EXPECT_EQ(ch.try_recv()->kind, WorkerMessage::Kind::Compact);
  EXPECT_EQ(ch.try_recv()->kind, WorkerMessage::Kind::StockArena);
}

}  // namespace
}  // namespace kelpo::worker_pool_test
