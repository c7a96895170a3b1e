#include "kelpo/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "kelpo/backpressure.h"
#include "kelpo/batch.h"
#include "kelpo/journal/entry.h"
#include "kelpo/journal/reader.h"
#include "kelpo/test_util.h"
#include "kelpo/worker_pool.h"
#include "ledra/compaction/strategy.h"
#include "pakri/test_util.h"

// Every fsync, fdatasync and syncfs of this test program is counted: these definitions take
// the place of the C library's.
namespace {
std::atomic<int> g_syncs{0};
}  // namespace

extern "C" int fsync(int fd) {
  g_syncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  g_syncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
extern "C" int syncfs(int fd) noexcept {
  g_syncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

namespace kelpo {
namespace {

namespace fs = std::filesystem;
using pakri::testing::TempDir;

using test_util::open_db;
using test_util::S;

std::string get(Database& db, const std::string& ks, std::string_view key) {
  Keyspace k = db.keyspace(ks);
  if (!k) return "<no keyspace>";
  auto v = k->get(S(key));
  if (!v) return "<error>";
  return *v ? (*v)->to_string() : "<none>";
}

// Keyspaces are named in the meta keyspace with their options: a reopen finds them by name
// whatever names (if any) the caller passes, with the options they were created with.
TEST(Database, KeyspaceNamesAndOptionsAreStoredInTheMetaKeyspace) {
  TempDir dir;
  const fs::path path = dir / "db";
  CreateOptions small;
  small.max_memtable_size = 12345;
  {
    auto db = open_db(path, {"a", "b"}, small);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->keyspace("a")->id(), 1u);
    EXPECT_EQ(db->keyspace("b")->id(), 2u);
    ASSERT_TRUE(db->keyspace("a")->insert(S("k"), S("in a")));
    ASSERT_TRUE(db->keyspace("b")->insert(S("k"), S("in b")));
    // Lookup-or-create: known names keep their keyspace, a new one takes the next id.
    auto more = db->create_keyspaces({"b", "c", "c"});
    ASSERT_TRUE(more);
    EXPECT_EQ((*more)[0], db->keyspace("b"));
    EXPECT_EQ((*more)[1]->id(), 3u);
    EXPECT_EQ((*more)[1], (*more)[2]);
    ASSERT_TRUE((*more)[1]->insert(S("k"), S("in c")));
  }
  struct Case {
    const char* label;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"no names", {}}, Case{"other order", {"c", "b", "a"}}}) {
    SCOPED_TRACE(c.label);
    auto db = open_db(path, c.names);
    ASSERT_TRUE(db);
    EXPECT_EQ(get(*db, "a", "k"), "in a");
    EXPECT_EQ(get(*db, "b", "k"), "in b");
    EXPECT_EQ(get(*db, "c", "k"), "in c");
    EXPECT_EQ(db->keyspace("c")->id(), 3u);
    EXPECT_EQ(db->keyspace("a")->options().max_memtable_size, 12345u);
    EXPECT_EQ(db->keyspace("c")->options().max_memtable_size, CreateOptions{}.max_memtable_size);
  }
}

// A database of the first layout named no keyspace: its keyspaces are adopted in the order
// the caller names them, and named from then on.
TEST(Database, FirstLayoutKeyspacesAreAdoptedByPosition) {
  TempDir dir;
  const fs::path path = dir / "db";
  {
    auto db = open_db(path, {"a", "b"});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->keyspace("b")->insert(S("k"), S("in b")));
  }
  {
    // A meta keyspace without names, as the first layout left it.
    auto empty = open_db(dir / "empty", {});
    ASSERT_TRUE(empty);
  }
  fs::remove_all(path / "keyspaces" / "0");
  fs::copy(dir / "empty" / "keyspaces" / "0", path / "keyspaces" / "0",
           fs::copy_options::recursive);
  {
    auto db = open_db(path, {"a", "b"});
    ASSERT_TRUE(db);
    EXPECT_EQ(get(*db, "b", "k"), "in b");
  }
  auto db = open_db(path, {});
  ASSERT_TRUE(db);
  EXPECT_EQ(get(*db, "b", "k"), "in b");
  EXPECT_FALSE(fs::exists(path / "quarantine"));
}

// The database holds user data: whatever the umask, everything it creates is the owner's
// alone, through writes, flushes, compaction, journal rotation and reopening.
TEST(Database, EveryFolderAndFileIsOwnerOnly) {
  pakri::testing::ScopedUmask mask(022);
  TempDir dir;
  const fs::path path = dir / "db";
  for (int round = 0; round < 2; ++round) {
    Config c = Config::make_new(path);
    c.worker_thread_count = 1;
    c.journal_rotation_threshold = 1;
    auto opened = Database::open(c, {"a", "b"}, {});
    ASSERT_TRUE(opened) << opened.error().debug();
    auto db = *opened;
    Keyspace a = db->keyspace("a");
    for (int flush = 0; flush < 3; ++flush) {
      for (int i = 0; i < 20; ++i) {
        const std::string k = "k" + std::to_string(i);
        ASSERT_TRUE(a->insert(S(k), S(std::string(100, static_cast<char>('a' + flush)))));
      }
      ASSERT_TRUE(a->tree().rotate_memtable());
      auto lock = a->tree().get_flush_lock();
      auto flushed = a->tree().flush(0);
      ASSERT_TRUE(flushed && *flushed);
    }
    ledra::LeveledStrategy merge_l0;
    merge_l0.l0_threshold = 2;
    const auto tables_before = a->tree().current_version().table_count();
    ASSERT_TRUE(a->tree().compact(merge_l0, 0));
    EXPECT_LT(a->tree().current_version().table_count(), tables_before);
    ASSERT_TRUE(db->persist(PersistMode::SyncAll));
  }
  EXPECT_EQ(pakri::testing::not_owner_only(path), std::vector<std::string>{});
}

// Creating a folder syncs everything at once before "version" is written, instead of each
// keyspace's files and folders one by one; the folder then opens with every keyspace.
TEST(Database, CreatingAFolderTakesAHandfulOfSyncs) {
  TempDir dir;
  const fs::path path = dir / "db";
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  {
    const int before = g_syncs.load();
    auto db = open_db(path, names);
    ASSERT_TRUE(db);
    EXPECT_LE(g_syncs.load() - before, 4);
    ASSERT_TRUE(db->keyspace("j")->insert(S("k"), S("v")));
  }
  auto db = open_db(path, {});
  ASSERT_TRUE(db);
  for (const auto& n : names) EXPECT_TRUE(db->keyspace(n)) << n;
  EXPECT_EQ(get(*db, "j", "k"), "v");
}

// --- clean close ------------------------------------------------------------------------------

// Batches left in the folder's journals, oldest journal first.
std::size_t journal_batches(const fs::path& db) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().extension() != ".jnl") continue;
    auto reader = journal::JournalBatchReader::open(e.path());
    EXPECT_TRUE(reader);
    if (!reader) continue;
    while (auto b = reader->next()) {
      EXPECT_TRUE(*b) << e.path();
      ++n;
    }
  }
  return n;
}

// A clean close flushes every memtable and deletes the journals the tables hold: the next
// open replays nothing and still finds every value, whether the data came from writes of
// this session (some in sealed journals) or from a replay of what a crash left.
TEST(Database, CleanCloseLeavesNoJournalToReplay) {
  struct Case {
    const char* name;
    bool crash_first;  // a session ended as a crash would, then one that replays it
  };
  for (const Case& c : {Case{"written this session", false}, Case{"replayed at open", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "db";
    Config config = Config::make_new(path);
    config.worker_thread_count = 1;
    // Small journals: some writes end up in sealed journals, some in the active one.
    config.journal_rotation_threshold = 20000;
    CreateOptions small;
    small.max_memtable_size = 64 * 1024;
    std::map<std::string, std::string> want_a, want_b;
    {
      Config first = config;
      first.flush_on_close = !c.crash_first;
      auto opened = Database::open(first, {"a", "b"}, small);
      ASSERT_TRUE(opened) << opened.error().debug();
      Keyspace a = (*opened)->keyspace("a");
      Keyspace b = (*opened)->keyspace("b");
      for (int i = 0; i < 3000; ++i) {
        const std::string k = "k" + std::to_string(i % 1000);
        const std::string v = std::to_string(i) + std::string(40, 'v');
        ASSERT_TRUE(a->insert(S(k), S(v)));
        want_a[k] = v;
        if (i % 3 == 0) {
          ASSERT_TRUE(b->insert(S(k), S(v)));
          want_b[k] = v;
        } else if (i % 7 == 0) {
          ASSERT_TRUE(b->remove(S(k)));
          want_b.erase(k);
        }
      }
      ASSERT_TRUE((*opened)->persist(PersistMode::SyncAll));
    }
    if (c.crash_first) {
      auto opened = Database::open(config, {"a", "b"}, small);
      ASSERT_TRUE(opened) << opened.error().debug();
      EXPECT_GT((*opened)->replayed_items(), 0u);
    }
    EXPECT_EQ(journal_batches(path), 0u);
    auto opened = Database::open(config, {"a", "b"}, small);
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_EQ((*opened)->replayed_items(), 0u);
    for (const auto& [k, v] : want_a) ASSERT_EQ(get(**opened, "a", k), v) << k;
    for (int i = 0; i < 1000; ++i) {
      const std::string k = "k" + std::to_string(i);
      const auto it = want_b.find(k);
      ASSERT_EQ(get(**opened, "b", k), it == want_b.end() ? "<none>" : it->second) << k;
    }
  }
}

// The active memtables of all keyspaces together stay below the database's bound: past it, the
// largest is sealed and flushed, unless every one is below an eighth of the bound (sealing one
// would only make a small table). The keyspaces' own memtable limit is far away throughout.
TEST(Database, WriteBufferBoundSealsTheLargestMemtable) {
  constexpr std::uint64_t kBound = 64 * 1024;
  const std::string value(1000, 'v');
  // Memtable bytes of one item: key, value and the entry's fixed 64.
  constexpr std::uint64_t kItem = 3 + 1000 + 64;
  struct Case {
    const char* name;
    std::vector<int> items;  // per keyspace "k0", "k1", ... in write order
    std::set<int> sealed;
  };
  static_assert(48 * kItem + 19 * kItem > kBound && 30 * kItem + 20 * kItem < kBound);
  static_assert(7 * kItem < kBound / 8 && 10 * 7 * kItem > kBound);
  const Case cases[] = {
      {"below the bound", {20, 30}, {}},
      {"over the bound: the largest", {19, 48}, {1}},
      {"over the bound, spread thin", std::vector<int>(10, 7), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config config = Config::make_new(dir / "db");
    config.worker_thread_count = 1;
    config.max_write_buffer_size = kBound;
    CreateOptions options;
    options.max_memtable_size = 64 * 1024 * 1024;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < c.items.size(); ++k) names.push_back("k" + std::to_string(k));
    names.push_back("last");
    auto opened = Database::open(config, names, options);
    ASSERT_TRUE(opened) << opened.error().debug();
    Database& db = **opened;
    for (std::size_t k = 0; k < c.items.size(); ++k) {
      for (int i = 0; i < c.items[k]; ++i) {
        ASSERT_TRUE(db.keyspace(names[k])->insert(S(fmt::format("{:03}", i)), S(value)));
      }
    }
    // One worker takes the requests in order: once the last keyspace's rotation has been
    // flushed, every rotation the writes asked for has been flushed too.
    Keyspace last = db.keyspace("last");
    ASSERT_TRUE(last->insert(S("x"), S("y")));
    last->request_rotation();
    for (int i = 0; i < 60000 && !last->highest_persisted_seqno(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(last->highest_persisted_seqno());
    for (std::size_t k = 0; k < c.items.size(); ++k) {
      const bool flushed = db.keyspace(names[k])->highest_persisted_seqno().has_value();
      EXPECT_EQ(flushed, c.sealed.contains(static_cast<int>(k))) << names[k];
    }
  }
}

// A database without workers keeps its memtables bounded all the same: the writer that fills
// one seals it and flushes it itself, the journal synced first, and journals whose writes are
// all in tables go. Nothing compacts without workers, so the level-0 runs pile up past the
// counts at which writers wait for compaction, and the writer goes on. Everything reads back,
// also after a reopen that replays what the journals still hold.
TEST(Database, WithoutWorkersTheWriterFlushesWhatItFills) {
  constexpr std::uint64_t kLimit = 16 * 1024;
  constexpr int kItems = 3500;
  // Key "00000", a 100-byte value and the entry's fixed 64.
  constexpr std::uint64_t kItem = 5 + 100 + 64;
  static_assert(kItems * kItem > (kL0HaltRuns + 5) * kLimit);
  struct Case {
    const char* name;
    bool write_buffer;  // sealed by the bound on all memtables, else by the memtable limit
    int items;
  };
  for (const Case& c :
       {Case{"memtable limit", false, kItems}, Case{"write buffer bound", true, kItems / 4}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "db";
    Config config = Config::make_new(path);
    config.worker_thread_count = 0;
    config.journal_rotation_threshold = 16 * 1024;
    config.flush_on_close = false;  // the reopen replays what a crash would leave
    CreateOptions options;
    options.max_memtable_size = kLimit;
    if (c.write_buffer) {
      options.max_memtable_size = 64 * 1024 * 1024;
      config.max_write_buffer_size = kLimit;
    }
    // Two keyspaces written in turn: the bound seals whichever holds more.
    const std::vector<std::string> names =
        c.write_buffer ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"};
    const auto name_of = [&](int i) { return names[i % names.size()]; };
    const std::string value(100, 'v');
    {
      auto opened = Database::open(config, names, options);
      ASSERT_TRUE(opened) << opened.error().debug();
      Database& db = **opened;
      for (int i = 0; i < c.items; ++i) {
        // Keys out of order: each table overlaps the ones before and makes a level-0 run.
        const std::string key = fmt::format("{:05}", i * 7919 % kItems);
        ASSERT_TRUE(db.keyspace(name_of(i))->insert(S(key), S(value)));
        ASSERT_LE(db.supervisor()->write_buffer.get(), kLimit + kItem) << i;
        for (const auto& n : names) {
          ASSERT_EQ(db.keyspace(n)->tree().sealed_memtable_count(), 0u) << i;
        }
      }
      if (!c.write_buffer) {
        EXPECT_GT(db.keyspace("a")->tree().l0_run_count(), kL0HaltRuns);
      }
      for (int i = 0; i < c.items; ++i) {
        ASSERT_EQ(get(db, name_of(i), fmt::format("{:05}", i * 7919 % kItems)), value) << i;
      }
    }
    EXPECT_LT(journal_batches(path), static_cast<std::size_t>(c.items / 2));
    auto opened = Database::open(config, names, options);
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_LT((*opened)->replayed_items(), static_cast<std::uint64_t>(c.items / 2));
    for (int i = 0; i < c.items; ++i) {
      ASSERT_EQ(get(**opened, name_of(i), fmt::format("{:05}", i * 7919 % kItems)), value) << i;
    }
  }
}

// A database reopened before its first write hands that write sequence number 0. Once a close
// has flushed it and emptied the journal, the tables are all the next open has to go on: it
// must still count 0 as used, or the write turns invisible and the next one takes 0 again.
TEST(DatabaseRecovery, WritesAtSequenceNumberZeroStayVisibleAfterTheJournalIsGone) {
  struct Case {
    const char* name;
    int writes;  // before the first close, each to its own key; then "k0" is overwritten
  };
  for (const Case& c : {Case{"one write", 1}, Case{"a batch-sized handful", 3}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "db";
    { ASSERT_TRUE(open_db(path, {"a"})); }
    {
      auto db = open_db(path, {"a"});
      ASSERT_TRUE(db);
      // One batch: every item shares sequence number 0.
      WriteBatch batch(db->supervisor(), PersistMode::Buffer);
      for (int i = 0; i < c.writes; ++i) {
        ASSERT_TRUE(batch.insert(db->keyspace("a"), S("k" + std::to_string(i)), S("first")));
      }
      ASSERT_TRUE(std::move(batch).commit());
    }
    EXPECT_EQ(journal_batches(path), 0u);
    {
      auto db = open_db(path, {"a"});
      ASSERT_TRUE(db);
      for (int i = 0; i < c.writes; ++i) EXPECT_EQ(get(*db, "a", "k" + std::to_string(i)), "first");
      ASSERT_TRUE(db->keyspace("a")->insert(S("k0"), S("second")));
      EXPECT_EQ(get(*db, "a", "k0"), "second");
    }
    auto db = open_db(path, {"a"});
    ASSERT_TRUE(db);
    EXPECT_EQ(get(*db, "a", "k0"), "second");
    for (int i = 1; i < c.writes; ++i) EXPECT_EQ(get(*db, "a", "k" + std::to_string(i)), "first");
  }
}

// --- journal damage ---------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// One journal batch of a single entry (`body`: one encoded item or clear).
Bytes one_entry_batch(ledra::SeqNo seqno, const Bytes& body) {
  Bytes out;
  journal::encode_start(out, 1, seqno);
  out.insert(out.end(), body.begin(), body.end());
  journal::encode_end(out, XXH3_64bits(body.data(), body.size()));
  return out;
}

// One journal batch of a single put into keyspace 1 ("a").
Bytes put_batch(ledra::SeqNo seqno, std::string_view key, std::string_view value) {
  Bytes body;
  journal::encode_item(body, {1, pakri::testing::as_bytes(key), pakri::testing::as_bytes(value),
                              ledra::ValueType::Value},
                       ledra::CompressionType::None, 0);
  return one_entry_batch(seqno, body);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A closed database with keyspace "a" and no journal data: the test writes the journals.
fs::path empty_db(const TempDir& dir) {
  const fs::path path = dir / "db";
  { EXPECT_TRUE(open_db(path, {"a"})); }
  for (const auto& e : fs::directory_iterator(path)) {
    if (e.path().extension() == ".jnl") fs::remove(e.path());
  }
  return path;
}

std::vector<std::string> corrupt_copies(const fs::path& db) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().filename().string().find(".corrupt") != std::string::npos) {
      out.push_back(e.path().filename().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Damage in a sealed journal, or followed by a good batch, fails the open as corruption
// naming the file, and the file stays exactly as it was. Only the active journal's damaged
// last batch (a write torn by a crash) is cut, and its bytes are copied aside first.
TEST(DatabaseRecovery, JournalDamageIsCorruptUnlessItIsTheActiveJournalsLastBatch) {
  const Bytes b1 = put_batch(1, "a", "1");
  const Bytes b3 = put_batch(3, "c", "3");
  const Bytes half3(b3.begin(), b3.begin() + 30);
  const Bytes garbage = {0x09, 0xff, 0x01, 0x02, 0x7e, 0x00, 0x13};
  struct Case {
    const char* name;
    Bytes file;
    bool sealed;      // 0.jnl is sealed: an empty 1.jnl is the active journal
    bool opens;       // else Corrupt
    Bytes copied;     // opens: what is copied aside (empty: no copy)
  };
  const Case cases[] = {
      {"stray byte between batches, sealed", cat({b1, {0x09}, b3}), true, false, {}},
      {"stray byte between batches, active", cat({b1, {0x09}, b3}), false, false, {}},
      {"garbage before a good batch, active", cat({b1, garbage, b3}), false, false, {}},
      {"torn last batch, sealed", cat({b1, half3}), true, false, {}},
      {"garbage tail, sealed", cat({b1, garbage}), true, false, {}},
      {"torn last batch, active", cat({b1, half3}), false, true, half3},
      {"torn last batch and zeros, active", cat({b1, half3, Bytes(5000, 0)}), false, true, half3},
      {"garbage tail, active", cat({b1, garbage}), false, true, garbage},
      {"zeros after the last batch, sealed", cat({b1, Bytes(100, 0)}), true, true, {}},
      {"zeros after the last batch, active", cat({b1, Bytes(100, 0)}), false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = empty_db(dir);
    pakri::testing::write_file(db / "0.jnl", c.file);
    if (c.sealed) std::ofstream(db / "1.jnl", std::ios::binary);
    Config config = Config::make_new(db);
    config.worker_thread_count = 1;
    {
      auto opened = Database::open(config, {"a"}, {});
      if (!c.opens) {
        ASSERT_FALSE(opened);
        const std::string why = opened.error().debug();
        EXPECT_NE(why.find("Corrupt journal"), std::string::npos) << why;
        EXPECT_NE(why.find((db / "0.jnl").string()), std::string::npos) << why;
        EXPECT_EQ(pakri::testing::read_file(db / "0.jnl"), c.file);
        EXPECT_EQ(corrupt_copies(db), std::vector<std::string>{});
        continue;
      }
      ASSERT_TRUE(opened) << opened.error().debug();
      EXPECT_EQ(get(**opened, "a", "a"), "1");
      EXPECT_EQ(get(**opened, "a", "c"), "<none>");
      if (c.copied.empty()) {
        EXPECT_EQ(corrupt_copies(db), std::vector<std::string>{});
      } else {
        EXPECT_EQ(corrupt_copies(db), std::vector<std::string>{"0.jnl.corrupt"});
        // Up to the last non-zero byte: zeros after it are the preallocated length.
        Bytes want = c.copied;
        while (!want.empty() && want.back() == 0) want.pop_back();
        EXPECT_EQ(pakri::testing::read_file(db / "0.jnl.corrupt"), want);
      }
      if (!c.sealed) {
        EXPECT_EQ(fs::file_size(db / "0.jnl"), b1.size());
        // Writing continues right after the last good batch.
        ASSERT_TRUE((*opened)->keyspace("a")->insert(S("d"), S("4")));
      }
    }
    auto again = Database::open(config, {"a"}, {});
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(get(**again, "a", "a"), "1");
    if (!c.sealed) {
      EXPECT_EQ(get(**again, "a", "d"), "4");
    }
  }
}

// A power loss can keep a later unsynced batch while an earlier unsynced sector was never
// written back: that sector still holds what it held at its last write-back, the bytes written
// by then and zeros after them. Such a tail of the active journal (damage ending in zeros up
// to a sector boundary, then good batches) is cut after the last good batch like a torn last
// batch. Bytes no write could have left there (garbage up to the boundary, or zeros that stop
// short of it) before a good batch are damage, and the open reports them.
TEST(DatabaseRecovery, UnsyncedSectorLeftOutBeforeALaterBatchIsATornTail) {
  const Bytes b1 = put_batch(1, "a", "1");
  const Bytes b2 = put_batch(2, "b", std::string(300, 'v'));
  const Bytes b3 = put_batch(3, "c", "3");
  constexpr std::size_t kSector = 512;
  // b1, then b2 as far as `kept` of it, `fill` up to the next sector boundary, then b3.
  auto file = [&](std::size_t kept, std::uint8_t fill, std::size_t short_by) {
    Bytes out = cat({b1, Bytes(b2.begin(), b2.begin() + static_cast<std::ptrdiff_t>(kept))});
    out.resize(kSector - short_by, fill);
    out.resize(kSector, 0x5a);
    return cat({out, b3, Bytes(700, 0)});
  };
  struct Case {
    const char* name;
    Bytes file;
    bool opens;  // else Corrupt
  };
  const Case cases[] = {
      {"sector left out after the batch start", file(40, 0, 0), true},
      {"sector left out from the last good batch", file(0, 0, 0), true},
      {"whole sector left out", cat({b1, Bytes(2 * kSector - b1.size(), 0), b3}), true},
      {"garbage up to the boundary", file(40, 0x5a, 0), false},
      {"zeros stopping short of the boundary", file(40, 0, 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = empty_db(dir);
    pakri::testing::write_file(db / "0.jnl", c.file);
    Config config = Config::make_new(db);
    config.worker_thread_count = 1;
    {
      auto opened = Database::open(config, {"a"}, {});
      if (!c.opens) {
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().debug().find("Corrupt journal"), std::string::npos);
        EXPECT_EQ(pakri::testing::read_file(db / "0.jnl"), c.file);
        continue;
      }
      ASSERT_TRUE(opened) << opened.error().debug();
      EXPECT_EQ(get(**opened, "a", "a"), "1");
      // Nothing after the gap comes back: the batches after it were never synced either.
      EXPECT_EQ(get(**opened, "a", "b"), "<none>");
      EXPECT_EQ(get(**opened, "a", "c"), "<none>");
      EXPECT_EQ(fs::file_size(db / "0.jnl"), b1.size());
      // The cut bytes, the later batch among them, are kept aside.
      Bytes want(c.file.begin() + static_cast<std::ptrdiff_t>(b1.size()), c.file.end());
      while (!want.empty() && want.back() == 0) want.pop_back();
      EXPECT_EQ(pakri::testing::read_file(db / "0.jnl.corrupt"), want);
      ASSERT_TRUE((*opened)->keyspace("a")->insert(S("d"), S("4")));
    }
    auto again = Database::open(config, {"a"}, {});
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(get(**again, "a", "a"), "1");
    EXPECT_EQ(get(**again, "a", "d"), "4");
  }
}

// A batch that clears a keyspace drops what the journal had put in its memtable before it: the
// cleared writes do not come back, and their bytes no longer count against the write buffer.
TEST(DatabaseRecovery, AReplayedClearDropsTheKeyspacesMemtableAndItsBytes) {
  TempDir dir;
  const fs::path db = empty_db(dir);
  Bytes clear;
  journal::encode_clear(clear, 1);
  const std::string big(200'000, 'v');
  pakri::testing::write_file(db / "0.jnl", cat({put_batch(1, "a", big), one_entry_batch(2, clear),
                                                 put_batch(3, "c", "3")}));
  Config config = Config::make_new(db);
  config.worker_thread_count = 1;
  auto opened = Database::open(config, {"a"}, {});
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(get(**opened, "a", "a"), "<none>");
  EXPECT_EQ(get(**opened, "a", "c"), "3");
  EXPECT_LT((*opened)->supervisor()->write_buffer.get(), 1000u);
}

// A journal file made ahead of time for a seal that never came is not a journal: whatever it
// holds (a batch that would replay, garbage), the open removes it and reads none of it.
TEST(DatabaseRecovery, AnUnusedSpareJournalIsRemovedAtOpen) {
  for (const Bytes& spare : {put_batch(2, "b", "2"), Bytes{0x09, 0xff, 0x01}, Bytes(4096, 0)}) {
    TempDir dir;
    const fs::path db = empty_db(dir);
    pakri::testing::write_file(db / "0.jnl", put_batch(1, "a", "1"));
    pakri::testing::write_file(db / journal::kSpareJournalName, spare);
    Config config = Config::make_new(db);
    config.worker_thread_count = 1;
    auto opened = Database::open(config, {"a"}, {});
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_FALSE(fs::exists(db / journal::kSpareJournalName));
    EXPECT_EQ(get(**opened, "a", "a"), "1");
    EXPECT_EQ(get(**opened, "a", "b"), "<none>");
  }
}

// Journals are sealed whole: the seal syncs every byte before the next journal exists, and
// journals go oldest first, each only once every write it holds is in a table. So a sealed
// journal that ends inside a batch or holds no batch at all, a journal missing after one whose
// writes no table holds yet, or batches whose sequence numbers do not grow from journal to
// journal are damage to synced data: replaying the later journals after them would open with
// acknowledged writes missing from the middle of the history. The open fails naming the file
// and the offset, and leaves every file as found. A torn last batch of the newest journal is a
// crash's and is still cut.
TEST(DatabaseRecovery, DamageBeforeALaterJournalIsCorrupt) {
  const Bytes b1 = put_batch(1, "a", "1");
  const Bytes b2 = put_batch(2, "b", "2");
  const Bytes b3 = put_batch(3, "c", "3");
  const Bytes b4 = put_batch(4, "d", "4");
  const Bytes b5 = put_batch(5, "e", "5");
  const Bytes half3(b3.begin(), b3.begin() + 30);
  const Bytes half5(b5.begin(), b5.begin() + 30);
  const Bytes zeros(4096, 0);
  const std::string end2 = std::to_string(b1.size() + b2.size());
  struct Case {
    const char* name;
    std::map<std::string, Bytes> journals;  // the highest number is the active journal
    // Empty: the open succeeds and finds a, b and d. Else the error names this journal and
    // holds every one of `words`.
    std::string corrupt;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"sealed journal cut inside its last batch",
       {{"0.jnl", cat({b1, b2, half3})}, {"1.jnl", b4}},
       "0.jnl",
       {"offset " + end2}},
      {"sealed journal cut inside its last batch, zeros after it",
       {{"0.jnl", cat({b1, b2, half3, zeros})}, {"1.jnl", b4}},
       "0.jnl",
       {"offset " + end2}},
      {"sealed journal cut to nothing",
       {{"0.jnl", cat({b1, b2})}, {"1.jnl", {}}, {"2.jnl", b4}},
       "1.jnl",
       {"offset 0", "no batch"}},
      {"sealed journal of zeros only",
       {{"0.jnl", cat({b1, b2})}, {"1.jnl", zeros}, {"2.jnl", b4}},
       "1.jnl",
       {"offset 0", "no batch"}},
      {"journal missing after one holding writes no table has",
       {{"0.jnl", cat({b1, b2})}, {"2.jnl", b4}},
       "0.jnl",
       {"1.jnl", "missing", "offset " + end2}},
      {"later journal's batch not after the batches before it",
       {{"0.jnl", cat({b1, b2, b3})}, {"1.jnl", cat({put_batch(3, "d", "4")})}},
       "1.jnl",
       {"offset 0", "sequence number 3"}},
      {"batch within a journal not after the one before it",
       {{"0.jnl", cat({b1, b2, put_batch(2, "c", "3")})}, {"1.jnl", b4}},
       "0.jnl",
       {"offset " + end2, "sequence number 2"}},
      {"torn last batch of the newest journal",
       {{"0.jnl", cat({b1, b2})}, {"1.jnl", cat({b4, half5})}},
       "",
       {}},
      {"whole journals, the newest ending in zeros",
       {{"0.jnl", cat({b1, b2, zeros})}, {"1.jnl", cat({b4, zeros})}},
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = empty_db(dir);
    for (const auto& [name, bytes] : c.journals) pakri::testing::write_file(db / name, bytes);
    Config config = Config::make_new(db);
    config.worker_thread_count = 1;
    auto opened = Database::open(config, {"a"}, {});
    if (c.corrupt.empty()) {
      ASSERT_TRUE(opened) << opened.error().debug();
      EXPECT_EQ(get(**opened, "a", "a"), "1");
      EXPECT_EQ(get(**opened, "a", "b"), "2");
      EXPECT_EQ(get(**opened, "a", "d"), "4");
      EXPECT_EQ(get(**opened, "a", "e"), "<none>");
      continue;
    }
    if (opened) {
      ADD_FAILURE() << "opened: c=" << get(**opened, "a", "c") << " d=" << get(**opened, "a", "d");
      continue;
    }
    const std::string why = opened.error().debug();
    EXPECT_NE(why.find("Corrupt journal " + (db / c.corrupt).string()), std::string::npos) << why;
    for (const std::string& w : c.words) EXPECT_NE(why.find(w), std::string::npos) << why;
    for (const auto& [name, bytes] : c.journals) {
      EXPECT_EQ(pakri::testing::read_file(db / name), bytes) << name;
    }
    EXPECT_EQ(corrupt_copies(db), std::vector<std::string>{});
  }
}

// The same damage to journals the database wrote and sealed itself: a, b in the first (the
// journal an open cut and appended to), c in the second (preallocated, zeros after its batch),
// d in the active one.
TEST(DatabaseRecovery, DamageToRealSealedJournalsIsCorrupt) {
  struct Case {
    const char* name;
    // Given the sealed journals (oldest first) and the end of their batches.
    std::function<void(const std::vector<fs::path>&, const std::vector<std::uint64_t>&)> damage;
    std::size_t corrupt;  // the sealed journal the error names
    std::string words;
  };
  const Case cases[] = {
      {"first sealed journal cut inside its last batch",
       [](const auto& sealed, const auto& ends) { fs::resize_file(sealed[0], ends[0] - 5); }, 0,
       "offset"},
      {"second sealed journal cut inside its only batch",
       [](const auto& sealed, const auto& ends) { fs::resize_file(sealed[1], ends[1] - 5); }, 1,
       "offset 0"},
      {"second sealed journal cut to nothing",
       [](const auto& sealed, const auto&) { fs::resize_file(sealed[1], 0); }, 1, "no batch"},
      {"second sealed journal gone", [](const auto& sealed, const auto&) { fs::remove(sealed[1]); },
       0, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "db";
    { ASSERT_TRUE(open_db(path, {"a"})); }
    Config config = Config::make_new(path);
    config.worker_thread_count = 1;
    std::vector<fs::path> sealed;
    std::vector<std::uint64_t> ends;
    {
      Config crashing = config;
      crashing.flush_on_close = false;
      auto opened = Database::open(crashing, {"a"}, {});
      ASSERT_TRUE(opened) << opened.error().debug();
      Database& db = **opened;
      auto seal = [&] {
        ASSERT_TRUE(db.persist(PersistMode::SyncAll));
        auto guard = db.supervisor()->journal->get_writer();
        ASSERT_TRUE(guard);
        sealed.push_back((*guard)->path());
        ends.push_back((*guard)->pos());
        ASSERT_TRUE(rotate_journal(*db.supervisor(), *guard));
      };
      ASSERT_TRUE(db.keyspace("a")->insert(S("a"), S("1")));
      ASSERT_TRUE(db.keyspace("a")->insert(S("b"), S("2")));
      seal();
      ASSERT_TRUE(db.keyspace("a")->insert(S("c"), S("3")));
      seal();
      ASSERT_TRUE(db.keyspace("a")->insert(S("d"), S("4")));
      ASSERT_TRUE(db.persist(PersistMode::SyncAll));
    }
    ASSERT_EQ(sealed.size(), 2u);
    c.damage(sealed, ends);
    auto opened = Database::open(config, {"a"}, {});
    if (opened) {
      ADD_FAILURE() << "opened: b=" << get(**opened, "a", "b") << " c=" << get(**opened, "a", "c");
      continue;
    }
    const std::string why = opened.error().debug();
    EXPECT_NE(why.find("Corrupt journal " + sealed[c.corrupt].string()), std::string::npos) << why;
    EXPECT_NE(why.find(c.words), std::string::npos) << why;
  }
}

// A journal goes only after every older one has, but the folder's entries may reach the disk in
// another order than they were removed: a gap after a journal whose writes are all in tables
// could be such a removal, and the open goes on.
TEST(DatabaseRecovery, GapAfterAJournalWhoseWritesAreAllInTablesOpens) {
  TempDir dir;
  const fs::path db = dir / "db";
  ledra::SeqNo persisted = 0;
  {
    auto opened = open_db(db, {"a"});
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->keyspace("a")->insert(S("z"), S("in a table")));
    ASSERT_TRUE(opened->checkpoint(0));
    const auto p = opened->keyspace("a")->tree().get_highest_persisted_seqno();
    ASSERT_TRUE(p);
    persisted = *p;
  }
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().extension() == ".jnl") fs::remove(e.path());
  }
  // The journal before the gap holds only the write the table has.
  pakri::testing::write_file(db / "5.jnl", put_batch(persisted, "z", "in a table"));
  pakri::testing::write_file(db / "7.jnl", put_batch(persisted + 10, "d", "4"));
  Config config = Config::make_new(db);
  config.worker_thread_count = 1;
  auto opened = Database::open(config, {"a"}, {});
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(get(**opened, "a", "z"), "in a table");
  EXPECT_EQ(get(**opened, "a", "d"), "4");
}

// After a failed sync the kernel may have dropped dirty pages of the journal, and a later sync
// that succeeds says nothing about them. A poisoned database (here by a background worker's
// failure, which its journal writer never saw) closes without syncing its journal or reporting
// it synced; the bytes it buffered still go to the file, so a reopen finds them.
std::atomic<int> g_journal_syncs{0};

TEST(DatabaseRecovery, APoisonedDatabaseDoesNotSyncItsJournalAtClose) {
  TempDir dir;
  const fs::path path = dir / "db";
  { ASSERT_TRUE(open_db(path, {"a"})); }
  {
    auto db = open_db(path, {"a"});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->keyspace("a")->insert(S("k"), S("buffered")));
    db->supervisor()->record_worker_failure(Error(IoError{IoErrorKind::Other, 5, "failed sync"}));
    EXPECT_FALSE(db->persist(PersistMode::SyncAll));
    g_journal_syncs = 0;
    journal::set_sync_observer(
        [](const fs::path&, std::uint64_t) { g_journal_syncs.fetch_add(1); });
  }
  journal::set_sync_observer(nullptr);
  EXPECT_EQ(g_journal_syncs.load(), 0);
  auto db = open_db(path, {"a"});
  ASSERT_TRUE(db);
  EXPECT_EQ(get(*db, "a", "k"), "buffered");
}

// Journals written by the database itself: a flipped byte in a sealed journal (its first
// byte, or a tag in its middle) must never make the open drop synced writes or bring older
// values back.
TEST(DatabaseRecovery, FlippedByteInARealSealedJournalIsCorrupt) {
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{49 * 3}}) {
    SCOPED_TRACE(at);
    TempDir dir;
    const fs::path path = dir / "db";
    {
      // Closed as a crash would: the writes stay in the journal.
      Config crashing = Config::make_new(path);
      crashing.worker_thread_count = 1;
      crashing.flush_on_close = false;
      auto opened = Database::open(crashing, {"a"}, {});
      ASSERT_TRUE(opened);
      auto db = *opened;
      for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(db->keyspace("a")->insert(S(i < 3 ? "x" : "y"), S(std::to_string(i))));
      }
      ASSERT_TRUE(db->persist(PersistMode::SyncAll));
    }
    std::ofstream(path / "1.jnl", std::ios::binary);
    {
      std::fstream f(path / "0.jnl", std::ios::binary | std::ios::in | std::ios::out);
      f.seekg(static_cast<std::streamoff>(at));
      const char byte = static_cast<char>(f.get());
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>(byte ^ 0x40));
    }
    const auto before = pakri::testing::read_file(path / "0.jnl");
    Config config = Config::make_new(path);
    config.worker_thread_count = 1;
    auto opened = Database::open(config, {"a"}, {});
    ASSERT_FALSE(opened) << "x=" << get(**opened, "a", "x") << " y=" << get(**opened, "a", "y");
    EXPECT_NE(opened.error().debug().find("Corrupt journal"), std::string::npos)
        << opened.error().debug();
    EXPECT_EQ(pakri::testing::read_file(path / "0.jnl"), before);
  }
}

}  // namespace
}  // namespace kelpo
