#include "kelpo/keyspace.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "kelpo/backpressure.h"
#include "kelpo/batch.h"
#include "kelpo/test_util.h"
#include "kelpo/worker_pool.h"
#include "pakri/test_util.h"

namespace kelpo {
namespace {

using pakri::testing::TempDir;

using test_util::S;

struct Db {
  TempDir dir;
  KeyspaceDeps deps;

  Db() {
    auto w = journal::Writer::create_new(dir / "0.jnl");
    EXPECT_TRUE(w);
    deps.supervisor = std::make_shared<SupervisorInner>(Config::make_new(dir.path()),
                                                        std::make_shared<Journal>(std::move(*w)));
    deps.worker_sender = std::make_shared<WorkerChannel>();
  }

  // Keyspaces hold the supervisor, and the map and the queued flushes hold keyspaces:
  // shutdown breaks the cycles.
  ~Db() {
    deps.worker_sender->close();
    deps.supervisor->flush_manager.clear();
    std::unique_lock lock(deps.supervisor->keyspaces_lock);
    deps.supervisor->keyspaces.clear();
  }

  Keyspace create(std::uint64_t id, std::string name, CreateOptions o = {}) {
    auto ks = KeyspaceInner::create_new(id, deps, std::move(name), std::move(o));
    EXPECT_TRUE(ks) << (ks ? "" : ks.error().debug());
    std::unique_lock lock(deps.supervisor->keyspaces_lock);
    deps.supervisor->keyspaces[(*ks)->name()] = *ks;
    return *ks;
  }
};

TEST(Keyspace, CreateNewMakesItsFolderAndTreeFromTheOptions) {
  Db db;
  CreateOptions o;
  o.data_block_size_policy = ledra::BlockSizePolicy{8192};
  o.expect_point_read_hits = true;
  auto ks = db.create(7, "items", o);
  EXPECT_EQ(ks->id(), 7u);
  EXPECT_EQ(ks->name(), "items");
  const auto folder = db.dir / "keyspaces" / "7";
  EXPECT_TRUE(std::filesystem::exists(folder / "current"));
  const ledra::Config& c = ks->tree().config();
  EXPECT_EQ(c.path, folder);
  EXPECT_EQ(c.data_block_size_policy, o.data_block_size_policy);
  EXPECT_TRUE(c.expect_point_read_hits);
  EXPECT_EQ(c.cache, db.deps.supervisor->config.cache);
  EXPECT_EQ(c.write_order_lock, db.deps.supervisor->journal->write_order_lock());
  EXPECT_FALSE(ks->highest_persisted_seqno());

  // A folder without a tree is fine; a folder holding one is never written over.
  std::filesystem::create_directories(db.dir / "keyspaces" / "8");
  EXPECT_TRUE(KeyspaceInner::create_new(8, db.deps, "empty", {}));
  auto again = KeyspaceInner::create_new(7, db.deps, "items", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io().kind, IoErrorKind::AlreadyExists);
}

TEST(Keyspace, RotationRequestsNeverWait) {
  Db db;
  auto ks = db.create(1, "a");
  ks->request_rotation();
  ks->request_rotation();  // a second writer asks for the same memtable
  ASSERT_EQ(db.deps.worker_sender->len(), 2u);
  auto m = db.deps.worker_sender->try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WorkerMessage::Kind::Rotate);
  EXPECT_EQ(m->keyspace, ks);
  EXPECT_EQ(m->memtable_id, ks->tree().active_memtable()->id());

  while (db.deps.worker_sender->try_send({WorkerMessage::Kind::Rotate, nullptr, 0})) {
  }
  EXPECT_EQ(db.deps.worker_sender->len(), WorkerChannel::kCapacity);
  ks->request_rotation();  // full: dropped at once
  EXPECT_EQ(db.deps.worker_sender->len(), WorkerChannel::kCapacity);
  db.deps.worker_sender->close();
  ks->request_rotation();
  EXPECT_EQ(db.deps.worker_sender->len(), 0u);
}

constexpr std::uint64_t kSealLimit = 16 * 1024;
// Memtable bytes of one write below: key, value and the entry's fixed 64.
constexpr std::uint64_t kSealItem = 5 + 1000 + 64;

std::string seal_key(int i) { return fmt::format("k{:04}", i); }

// A keyspace whose memtables are bounded by its own limit, or by the database's bound on all
// memtables together.
Keyspace create_bounded(Db& db, bool write_buffer) {
  CreateOptions o;
  o.max_memtable_size = write_buffer ? 64 * 1024 * 1024 : kSealLimit;
  if (write_buffer) db.deps.supervisor->config.max_write_buffer_size = kSealLimit;
  return db.create(1, "a", o);
}

void expect_all_read_back(const Keyspace& ks, int count) {
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(ks->get(S(seal_key(i))).value(), std::optional(S(std::string(1000, 'v'))))
        << seal_key(i);
  }
}

// No worker is free (here: none runs), so a writer that fills the memtable seals it itself,
// whole batches only, and queues its flush: the active memtable stays within its limit however
// long the workers are away, and the flushes are done once one takes them. (Memtables sealed at
// the write buffer bound soon fill the sealed ones' share of it: a second would halt the writer.)
TEST(Keyspace, WriterSealsTheFullMemtableWhenNoWorkerIsFree) {
  for (const bool write_buffer : {false, true}) {
    SCOPED_TRACE(write_buffer ? "write buffer bound" : "memtable limit");
    Db db;
    auto ks = create_bounded(db, write_buffer);
    const std::size_t seals = write_buffer ? 1 : 3;
    const std::string value(1000, 'v');
    int written = 0;
    while (ks->tree().sealed_memtable_count() < seals) {
      ASSERT_TRUE(ks->insert(S(seal_key(written)), S(value)));
      ++written;
      ASSERT_LE(ks->active_memtable_size(), kSealLimit + kSealItem) << written;
    }
    EXPECT_LE(written, static_cast<int>(seals * (kSealLimit / kSealItem + 1) + 1));
    EXPECT_EQ(db.deps.supervisor->flush_manager.len(), seals);
    std::vector<WorkerMessage> flushes;
    while (auto m = db.deps.worker_sender->try_recv()) {
      EXPECT_NE(m->kind, WorkerMessage::Kind::Rotate);
      if (m->kind == WorkerMessage::Kind::Flush) flushes.push_back(std::move(*m));
    }
    ASSERT_EQ(flushes.size(), seals);

    const WorkerContext ctx{db.deps.supervisor, db.deps.worker_sender,
                            std::make_shared<CompactionCounters>(), 1, 0};
    for (WorkerMessage& m : flushes) {
      ASSERT_TRUE(handle_worker_message(ctx, std::move(m)));
    }
    EXPECT_EQ(ks->tree().sealed_memtable_count(), 0u);
    ASSERT_TRUE(ks->highest_persisted_seqno());
    expect_all_read_back(ks, written);
  }
}

// The writer halts on the memtables it sealed until their flushes catch up: with no worker it
// waits at the fourth, and goes on once workers start.
TEST(Keyspace, WriterWaitsForTheFlushesOfTheMemtablesItSealed) {
  Db db;
  auto ks = create_bounded(db, false);
  constexpr int kWrites = 8 * kSealLimit / kSealItem;
  std::atomic<bool> done{false};
  std::size_t most_sealed = 0;
  std::thread writer([&] {
    const std::string value(1000, 'v');
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(ks->insert(S(seal_key(i)), S(value)));
      most_sealed = std::max(most_sealed, ks->tree().sealed_memtable_count());
    }
    done = true;
  });
  while (!done && ks->tree().sealed_memtable_count() < kSealedMemtableHalt) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(done);
  EXPECT_EQ(ks->tree().sealed_memtable_count(), kSealedMemtableHalt);

  WorkerPool pool(db.deps.supervisor, db.deps.worker_sender);
  ASSERT_TRUE(pool.start(2));
  writer.join();
  EXPECT_LT(most_sealed, kSealedMemtableHalt);
  expect_all_read_back(ks, kWrites);
  pool.stop();
}

// Several writers fill twenty keyspaces side by side while no worker runs, so every memtable
// they seal waits for its flush. What all memtables together hold stays within a bound set by
// the database's write buffer, not one that grows with the number of keyspaces: the active ones
// within their own limit each, the sealed ones within twice the write buffer, plus what each
// writer sealed on its way past that. Once every writer halted, workers start, the writers
// stop, and every key written reads back.
TEST(Keyspace, MemtablesOfAllKeyspacesStayWithinTheWriteBuffer) {
  constexpr int kKeyspaces = 20;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 2000;
  constexpr std::uint64_t kWriteBuffer = 32 * 1024;
  // Sealed at their own limit, or by the write buffer bound once they hold an eighth of it.
  constexpr std::uint64_t kMemtable = kWriteBuffer / 8;
  // Key "k0000", a 100-byte value and the entry's fixed 64.
  constexpr std::uint64_t kItem = 5 + 100 + 64;
  constexpr std::uint64_t kBound =
      kKeyspaces * (kMemtable + kItem) + 2 * kWriteBuffer + kWriters * (kMemtable + kItem);
  // Each keyspace on its own would hold four sealed memtables and an active one before its
  // writers halt: far past the bound, and the writes below could fill that twice over.
  static_assert(kKeyspaces * 5 * kMemtable > 2 * kBound);
  static_assert(kWriters * kPerWriter * kItem > 2 * kKeyspaces * 5 * (kMemtable + kItem));

  Db db;
  db.deps.supervisor->config.max_write_buffer_size = kWriteBuffer;
  std::vector<Keyspace> spaces;
  CreateOptions o;
  o.max_memtable_size = kMemtable;
  for (int k = 0; k < kKeyspaces; ++k) spaces.push_back(db.create(k + 1, fmt::format("s{}", k), o));
  const auto space_of = [&](int i) { return spaces[i % kKeyspaces]; };
  const auto key_of = [](int w, int n) { return seal_key(n * kWriters + w); };

  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<int> written(kWriters, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string value(100, 'v');
      for (int n = 0; n < kPerWriter && !stop; ++n) {
        EXPECT_TRUE(space_of(n * kWriters + w)->insert(S(key_of(w, n)), S(value)));
        written[w] = n + 1;
      }
      ++done;
    });
  }
  // Nothing flushes: the sealed memtables only grow, so every writer halts in the end.
  const auto& sup = *db.deps.supervisor;
  while (sup.halted_writers.load() + done.load() < static_cast<std::size_t>(kWriters)) {
    std::this_thread::yield();
  }
  EXPECT_EQ(done.load(), 0);
  EXPECT_LE(sup.write_buffer.get(), kBound);
  EXPECT_LE(sealed_memtable_bytes(sup), 2 * kWriteBuffer + kWriters * (kMemtable + kItem));

  stop = true;
  WorkerPool pool(db.deps.supervisor, db.deps.worker_sender);
  ASSERT_TRUE(pool.start(2));
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < written[w]; ++n) {
      ASSERT_EQ(space_of(n * kWriters + w)->get(S(key_of(w, n))).value(),
                std::optional(S(std::string(100, 'v'))))
          << key_of(w, n);
    }
  }
  pool.stop();
}

TEST(Keyspace, BatchAppliesToTreesAndFillsTheSeqnoMap) {
  Db db;
  auto a = db.create(1, "a");
  auto b = db.create(2, "b");
  auto c = db.create(3, "c");
  WriteBatch batch(db.deps.supervisor);
  ASSERT_TRUE(batch.insert(a, S("k"), S("1")));
  ASSERT_TRUE(batch.insert(b, S("k"), S("2")));
  ASSERT_TRUE(batch.remove(b, S("k")));  // same seqno: the later item wins
  ASSERT_TRUE(std::move(batch).commit());
  const auto visible = db.deps.supervisor->visible_seqno().get();
  EXPECT_EQ(visible, 1u);
  EXPECT_EQ(a->tree().get(S("k"), visible).value(), std::optional(S("1")));
  EXPECT_FALSE(b->tree().get(S("k"), visible).value());
  EXPECT_FALSE(a->tree().get(S("k"), 0).value());
  EXPECT_GT(db.deps.supervisor->write_buffer.get(), 0u);

  auto map = build_seqno_map(*db.deps.supervisor);
  ASSERT_EQ(map.size(), 2u);  // c holds nothing
  for (const auto& w : map) {
    EXPECT_EQ(w.seqno, 0u);
    EXPECT_NE(w.keyspace->name(), "c");
  }
  (void)c;
}

TEST(Keyspace, SingleWritesGoThroughTheJournalAndReadBack) {
  Db db;
  auto ks = db.create(1, "a");
  CreateOptions manual;
  manual.manual_journal_persist = true;
  auto quiet = db.create(2, "b", manual);
  ASSERT_TRUE(ks->insert(S("k"), S("v")));
  ASSERT_TRUE(ks->insert(S("k2"), S("v2")));
  ASSERT_TRUE(ks->remove(S("k2")));
  EXPECT_EQ(ks->get(S("k")).value(), std::optional(S("v")));
  EXPECT_FALSE(ks->get(S("k2")).value());
  auto bad = ks->insert(S(""), S("v"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().io().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(db.deps.supervisor->seqno.get(), 3u);  // the refused write took no number

  // Default keyspaces hand every write to the operating system: it is in the file already.
  auto batches_in_file = [&] {
    auto reader = journal::JournalBatchReader::open(db.dir / "0.jnl");
    EXPECT_TRUE(reader);
    int batches = 0;
    while (auto b = reader->next()) {
      EXPECT_TRUE(*b);
      ++batches;
    }
    return batches;
  };
  EXPECT_EQ(batches_in_file(), 3);
  // A manually persisted write waits in the buffer.
  ASSERT_TRUE(quiet->insert(S("x"), S("y")));
  EXPECT_EQ(batches_in_file(), 3);
  ASSERT_TRUE(db.deps.supervisor->journal->persist(PersistMode::Buffer));
  EXPECT_EQ(batches_in_file(), 4);

  auto it = ks->prefix(S("k"));
  std::vector<std::string> keys;
  while (auto kv = it->next()) {
    ASSERT_TRUE(*kv);
    keys.push_back((*kv)->first.to_string());
  }
  EXPECT_EQ(keys, std::vector<std::string>{"k"});
}

// Prefix reads use the shared block cache as their options say: a read that must not fill
// leaves it as it was, and every form reads the same items.
TEST(Keyspace, PrefixReadsFillTheBlockCacheAsAsked) {
  Db db;
  // Compressed blocks: uncompressed ones are views of the mapped table and never cached.
  CreateOptions o;
  o.data_block_compression_policy = ledra::CompressionPolicy{ledra::CompressionType::Lz4};
  auto ks = db.create(1, "a", o);
  const auto& cache = db.deps.supervisor->config.cache;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(
        ks->insert(ledra::Slice(fmt::format("k{:05}", i)), ledra::Slice(std::string(64, 'v'))));
  }
  ASSERT_TRUE(ks->tree().rotate_memtable());
  {
    auto lock = ks->tree().get_flush_lock();
    auto flushed = ks->tree().flush(0);
    ASSERT_TRUE(flushed && *flushed);
  }
  // Pairs read k00000 to k00999, views k01000 to k01999 (blocks the pairs did not cache).
  auto count = [&](ledra::ReadOptions o, bool views) {
    int n = 0;
    if (views) {
      auto it = ks->prefix_views(S("k01"), o);
      while (auto kv = it->next()) {
        EXPECT_TRUE(*kv && (*kv)->key_view().starts_with("k01"));
        ++n;
      }
      return n;
    }
    auto it = ks->prefix(S("k00"), o);
    while (auto kv = it->next()) {
      EXPECT_TRUE(*kv);
      ++n;
    }
    return n;
  };
  for (const bool views : {false, true}) {
    SCOPED_TRACE(views ? "views" : "pairs");
    const std::size_t before = cache->len();
    EXPECT_EQ(count({ledra::CacheFill::Never}, views), 1000);
    EXPECT_EQ(cache->len(), before);
    EXPECT_EQ(count({ledra::CacheFill::Always}, views), 1000);
    EXPECT_GT(cache->len(), before);
    EXPECT_EQ(count({}, views), 1000);
  }
}

// Batches across three keyspaces, with a tree publishing versions of its own meanwhile: no
// snapshot ever sees part of a batch.
TEST(Keyspace, BatchesAreAtomicUnderConcurrentReadersAndPublication) {
  Db db;
  auto a = db.create(1, "a");
  auto b = db.create(2, "b");
  auto c = db.create(3, "c");
  auto& sup = *db.deps.supervisor;
  constexpr int kBatches = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> publications{0};

  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      const std::string key = "k" + std::to_string(w);
      // On a busy machine the publisher may not be scheduled before the writers finish: halfway
      // through, each writer waits for a publication made while it was writing.
      const int seen = publications.load();
      for (int i = 1; i <= kBatches; ++i) {
        if (i == kBatches / 2) {
          while (publications.load() <= seen) std::this_thread::yield();
        }
        WriteBatch batch(db.deps.supervisor);
        const std::string value = std::to_string(i);
        EXPECT_TRUE(batch.insert(a, S(key), S(value)));
        EXPECT_TRUE(batch.insert(b, S(key), S(value)));
        EXPECT_TRUE(batch.insert(c, S(key), S(value)));
        EXPECT_TRUE(std::move(batch).commit());
      }
    });
  }
  std::vector<std::thread> others;
  others.emplace_back([&] {
    // What flush registration does: publish a version at a sequence number of the tree's own.
    while (!done) {
      auto s = b->tree().publish(
          [](const ledra::SuperVersion& latest) -> ledra::Result<ledra::SuperVersion> {
            // Every publication carries a version of its own; this tree has no tables yet.
            ledra::SuperVersion next = latest;
            next.version =
                ledra::Version::create(latest.version.id() + 1, latest.version.tree_type());
            return next;
          });
      EXPECT_TRUE(s);
      ++publications;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int r = 0; r < 3; ++r) {
    others.emplace_back([&] {
      while (!done) {
        auto snap = sup.snapshot_tracker.open();
        const auto s = snap.snapshot_seqno();
        for (const char* key : {"k0", "k1"}) {
          const auto va = a->tree().get(S(key), s);
          const auto vb = b->tree().get(S(key), s);
          const auto vc = c->tree().get(S(key), s);
          if (!va || !vb || !vc || *va != *vb || *vb != *vc) ++torn;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : others) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(publications, 0);
  const auto last = sup.visible_seqno().get();
  EXPECT_EQ(a->tree().get(S("k1"), last).value(), std::optional(S(std::to_string(kBatches))));
}

}  // namespace
}  // namespace kelpo
