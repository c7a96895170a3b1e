/*
 * Drives the database through its backend interface, mostly by writing into a temporary folder,
 * dropping the backend, altering the files on disk and opening again. The checks then look at what
 * the new open returns: the stored values, or an error whose text names the cause. Shared helpers
 * open the folder, read a key, damage a journal and push one keyspace's memtable into a table. A
 * backend holds the folder's lock while it lives, so a test has to let go of the old one before it
 * opens the folder again. Where a test needs the journals to outlast the close, it opens with the
 * flush at close turned off.
 */
#include "kelpo/kelpo_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kelpo/test_util.h"
#include "ledra/table/block.h"
#include "pakri/test_util.h"
#include "storage/backend_conformance.h"
#include "storage/backend_registry.h"

namespace zuruver::storage {

// Runs the shared conformance suite on this backend. The parameter carries a name, the capability
// word expected of the backend and a function that opens a backend in a given folder.
INSTANTIATE_TEST_SUITE_P(Kelpo, BackendConformance,
                         ::testing::Values(BackendConformanceParam{
                             "kelpo", 0x00010000u, [](const std::string& dir) {
                               auto b = kelpo::KelpoBackend::open(dir);
                               // The suite takes a plain pointer, so a failed open arrives there
                               // as null.
                               return b ? std::shared_ptr<StorageBackend>(*b) : nullptr;
                             }}));

}  // namespace zuruver::storage

namespace kelpo {
namespace {

namespace fs = std::filesystem;
using P = zuruver::storage::BackendPartition;
using pakri::testing::TempDir;
using test_util::MergeAll;
using zuruver::storage::BackendWriteOp;

std::shared_ptr<KelpoBackend> open_ok(const fs::path& p) {
  // EXPECT rather than ASSERT: a fatal assertion can only be used in a function returning void,
  // and this one has to hand back a pointer, null after a failure.
  auto b = KelpoBackend::open(p.string());
  EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
  return b ? *b : nullptr;
}

std::optional<std::string> get(KelpoBackend& b, P p, const std::string& k) {
  auto r = b.get(p, k);
  // An error and a missing key both come back as nullopt. This check marks the test failed in the
  // first case, so an error cannot pass for an expected miss.
  EXPECT_TRUE(r);
  return r ? *r : std::nullopt;
}

TEST(KelpoBackend, NewFolderLayoutAndOwnerOnlyPermissions) {
  TempDir dir;
  const fs::path db = dir / "db";
  { auto b = open_ok(db); }
  std::ifstream v(db / "version", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(v)), {});
  // The explicit length makes this an exact match on four bytes: three letters and the format
  // byte, with nothing after them.
  EXPECT_EQ(bytes, std::string("KLP\x03", 4));
  EXPECT_TRUE(fs::exists(db / "lock"));
  EXPECT_TRUE(fs::exists(db / "0.jnl"));
  // Eleven folders for ten partitions: id 0 is the meta keyspace, and the partitions follow as 1
  // to 10.
  for (int id = 0; id <= 10; ++id) EXPECT_TRUE(fs::exists(db / "keyspaces" / std::to_string(id)));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The folder's mode is compared in full, while the files below are only checked for having no
  // group or other bits, whatever the owner's bits are.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((db / "version").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat((db / "0.jnl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(KelpoBackend, SecondOpenIsLockedAndFirstKeepsWorking) {
  TempDir dir;
  auto a = open_ok(dir / "db");
  auto b = KelpoBackend::open((dir / "db").string());
  ASSERT_FALSE(b);
  // The cause has to survive the conversion to the engine's error type, which keeps only the text.
  EXPECT_NE(b.error().to_string().find("KelpoError: Locked"), std::string::npos)
      << b.error().to_string();
  // The refused open must not have released the lock or touched the files of the backend that
  // holds them.
  ASSERT_TRUE(a->put(P::Default, "k", "v"));
  EXPECT_EQ(get(*a, P::Default, "k"), "v");
}

TEST(KelpoBackend, ReopenReplaysJournalAcrossPartitions) {
  TempDir dir;
  {
    auto b = open_ok(dir / "db");
    ASSERT_TRUE(b->put(P::Default, "a", "1"));
    // The same key as in the default partition, which the batch below deletes there: this one has
    // to survive, so replay must keep the keyspaces apart.
    ASSERT_TRUE(b->put(P::Versions, "a", "other partition"));
    ASSERT_TRUE(b->put(P::Default, "gone", "x"));
    ASSERT_TRUE(b->remove(P::Default, "gone"));
    // One batch over three partitions. The 9000-byte value is above Writer::kBorrowMin (1024), so
    // the journal writer takes it from the caller's memory instead of its buffer, and replay has
    // to read that form back as well.
    ASSERT_TRUE(b->write_batch({BackendWriteOp::put(P::TextIndex, "t1", std::string(9000, 'z')),
                                BackendWriteOp::put(P::PayloadIndex, "p", "q"),
                                BackendWriteOp::del(P::Default, "a")}));
  }
  // The second round opens a database that was already replayed once and then written to, so
  // replay has to give the same state when it is repeated.
  for (int round = 0; round < 2; ++round) {
    auto b = open_ok(dir / "db");
    EXPECT_EQ(get(*b, P::Default, "a"), std::nullopt);
    EXPECT_EQ(get(*b, P::Versions, "a"), "other partition");
    EXPECT_EQ(get(*b, P::Default, "gone"), std::nullopt);
    EXPECT_EQ(get(*b, P::TextIndex, "t1"), std::string(9000, 'z'));
    EXPECT_EQ(get(*b, P::PayloadIndex, "p"), "q");
    // New writes continue above the replayed sequence numbers, so they win.
    ASSERT_TRUE(b->put(P::Versions, "r", "round" + std::to_string(round)));
    EXPECT_EQ(get(*b, P::Versions, "r"), "round" + std::to_string(round));
  }
  auto b = open_ok(dir / "db");
  // Both rounds wrote this key. "round0" here would mean that the second round's write got a
  // sequence number that did not beat the first one's.
  EXPECT_EQ(get(*b, P::Versions, "r"), "round1");
}

TEST(KelpoBackend, BadKeysAreRefusedBeforeTheJournal) {
  TempDir dir;
  auto b = open_ok(dir / "db");
  const auto before = fs::file_size(dir / "db" / "0.jnl");
  ASSERT_TRUE(b->flush());
  // The two lengths just outside the allowed range, 0 and 65536. The longest allowed key, 65535
  // bytes, is written further down and must be accepted.
  for (const std::string& k : {std::string(), std::string(65536, 'k')}) {
    auto r = b->put(P::Default, k, "v");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("KelpoError: "), std::string::npos);
    EXPECT_FALSE(b->remove(P::Default, k));
    // The valid entry comes first on purpose. write_batch checks keys while it collects the items
    // and commits after the loop, so a bad second key must keep the first one out too.
    EXPECT_FALSE(b->write_batch(
        {BackendWriteOp::put(P::Default, "ok", "v"), BackendWriteOp::put(P::Default, k, "v")}));
  }
  EXPECT_EQ(get(*b, P::Default, "ok"), std::nullopt);
  ASSERT_TRUE(b->put(P::Default, std::string(65535, 'k'), "max"));
  // The lock goes with the backend, so it has to be dropped before the next open.
  b.reset();
  auto again = open_ok(dir / "db");
  // Asked again after a reopen: had the refused batch reached the journal, replay would bring "ok"
  // back here.
  EXPECT_EQ(get(*again, P::Default, "ok"), std::nullopt);
  EXPECT_EQ(get(*again, P::Default, std::string(65535, 'k')), "max");
  (void)before;
}

TEST(KelpoBackend, FolderWithoutVersionIsCreatedAfresh) {
  TempDir dir;
  const fs::path db = dir / "db";
  { auto b = open_ok(db); }
  // A crash before "version" was written: leftovers of creation (a cut "version" under its
  // temporary name among them), no acknowledged write.
  fs::remove(db / "version");
  std::ofstream(db / "version.tmp") << "KL";
  // Without "version" the folder counts as never finished, so the open creates it anew instead of
  // failing. An existing but empty "version" is refused, as the version test below shows.
  auto b = open_ok(db);
  EXPECT_TRUE(fs::exists(db / "version"));
  EXPECT_FALSE(fs::exists(db / "version.tmp"));
  ASSERT_TRUE(b->put(P::Default, "k", "v"));
  // Needed before the assignment below: its right side opens the folder first, while the old
  // backend would still hold the lock.
  b.reset();
  b = open_ok(db);
  EXPECT_EQ(get(*b, P::Default, "k"), "v");
}

// A folder the meta keyspace does not name is what a crash between creating a keyspace and
// naming it leaves: it is moved aside (never deleted) and its id is not handed out again. A
// named keyspace that lost its tree pointer is damage: the open fails and deletes nothing.
TEST(KelpoBackend, KeyspaceFoldersWithoutTreeAreQuarantinedOrRefusedNeverDeleted) {
  struct Case {
    const char* folder;
    // Whether the meta keyspace has a name for this folder's id.
    bool named;
  };
  // Ids 1 to 10 belong to the partitions, so "5" is a named keyspace and "11" is the first id that
  // nothing refers to.
  for (const Case& c : {Case{"11", false}, Case{"5", true}}) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    const fs::path db = dir / "db";
    {
      auto b = open_ok(db);
      ASSERT_TRUE(b->put(P::Versions, "k", "v"));
    }
    const fs::path folder = db / "keyspaces" / c.folder;
    // The folder is rebuilt with one stray file and no "current", the tree pointer. The stray file
    // then shows where the folder went, or that it stayed.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "stray") << "keep me";
    auto opened = KelpoBackend::open(db.string());
    if (c.named) {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().to_string().find("Unrecoverable"), std::string::npos);
      EXPECT_TRUE(fs::exists(folder / "stray"));
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto& b = *opened;
    EXPECT_EQ(get(*b, P::Versions, "k"), "v");
    // Looks for the stray file in each quarantine entry, so the test does not depend on the name
    // the moved folder is given. Exactly one entry may hold it.
    int found = 0;
    for (const auto& e : fs::directory_iterator(db / "quarantine")) {
      found += fs::exists(e.path() / "stray");
    }
    EXPECT_EQ(found, 1);
    auto extra = b->database()->create_keyspaces({"extra"});
    ASSERT_TRUE(extra) << extra.error().debug();
    // 12 and not 11: the id of the quarantined folder stays used up, although no keyspace ever had
    // it.
    EXPECT_EQ((*extra)[0]->id(), 12u);
  }
}

TEST(KelpoBackend, LostMetaPointerIsUnrecoverableAndDeletesNothing) {
  TempDir dir;
  const fs::path db = dir / "db";
  {
    auto b = open_ok(db);
    ASSERT_TRUE(b->put(P::Default, "k", "v"));
  }
  // Keyspace 0 maps names to ids. Without its pointer the open cannot tell which folders are in
  // use, so it must not clean up anything.
  fs::remove(db / "keyspaces" / "0" / "current");
  auto journals = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(db)) {
      if (e.path().extension() == ".jnl") out.push_back(e.path().filename().string());
    }
    return out;
  };
  const auto before = journals();
  // Keeps the comparison below from passing on two empty lists.
  ASSERT_FALSE(before.empty());
  auto b = KelpoBackend::open(db.string());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().to_string().find("Unrecoverable"), std::string::npos);
  EXPECT_EQ(journals(), before);
  EXPECT_TRUE(fs::exists(db / "keyspaces" / "1" / "current"));
}

TEST(KelpoBackend, VersionFileIsCheckedByPrefixAndFormatByteOnly) {
  struct Case {
    std::string bytes;
    const char* error;  // null: opens
  };
  // The lengths are given because some of the strings contain a zero byte, which would end a plain
  // literal early. Bytes after the fourth are ignored. A known older format is named in the error
  // (V2), while an unknown format byte, a short file and a wrong prefix all give None.
  for (const Case& c : {Case{std::string("KLP\x03", 4), nullptr},
                        Case{std::string("KLP\x03\x00", 5), nullptr},  // a trailing byte
                        Case{std::string("KLP\x03xyz", 7), nullptr},
                        Case{std::string("KLP\x02", 4), "InvalidVersion(Some(V2))"},
                        Case{std::string("KLP\x09\x00", 5), "InvalidVersion(None)"},
                        Case{std::string("KLP", 3), "InvalidVersion(None)"},
                        Case{std::string(), "InvalidVersion(None)"},
                        Case{std::string("KLQ\x03", 4), "InvalidVersion(None)"}}) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    TempDir dir;
    const fs::path db = dir / "db";
    {
      auto b = open_ok(db);
      // A stored value shows that a folder which opens is still the same database and was not
      // created afresh.
      ASSERT_TRUE(b->put(P::Default, "k", "v"));
    }
    std::ofstream(db / "version", std::ios::binary | std::ios::trunc) << c.bytes;
    auto b = KelpoBackend::open(db.string());
    if (c.error == nullptr) {
      ASSERT_TRUE(b) << b.error().to_string();
      EXPECT_EQ(get(**b, P::Default, "k"), "v");
    } else {
      ASSERT_FALSE(b);
      EXPECT_NE(b.error().to_string().find(c.error), std::string::npos) << b.error().to_string();
    }
  }
}

TEST(KelpoBackend, CapabilitiesAndFactoryRegistration) {
  TempDir dir;
  // Has to run before default_registry() is called: the registration only counts for default
  // registries made after it.
  register_kelpo_backend();
  zuruver::Config cfg;
  auto r = zuruver::storage::BackendRegistry::default_registry().create(zuruver::BackendKind::Kelpo,
                                                                        (dir / "db").string(), cfg);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->capabilities(), 0x00010000u);
  EXPECT_TRUE((*r)->as_compactable() == nullptr);
}

}  // namespace
}  // namespace kelpo

namespace kelpo {
namespace {

// Flips one byte inside the first occurrence of `marker` in the file.
void damage(const std::filesystem::path& file, const std::string& marker) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto at = bytes.find(marker);
  // A fatal assertion leaves only the function it stands in, here the helper, which is why the
  // helper returns void.
  ASSERT_NE(at, std::string::npos);
  // Opening for both reading and writing keeps the contents. Opening for output alone would empty
  // the file.
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  // The middle of the marker: for 40 letters that is 20 bytes in, well inside the value. The
  // lengths around it stay intact, so the checksum is what has to notice.
  out.seekp(static_cast<std::streamoff>(at + marker.size() / 2));
  out.put(static_cast<char>(bytes[at + marker.size() / 2] ^ 0x5a));
}

// Open with the journals kept at close, as a crash leaves them.
std::shared_ptr<KelpoBackend> open_crashing(const fs::path& p) {
  Config config = Config::make_new(p);
  // A crash gets no chance to write the memtables out, so the close must not do it either.
  config.flush_on_close = false;
  auto b = KelpoBackend::open(std::move(config));
  EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
  return b ? *b : nullptr;
}

// Three puts left in the journal "0.jnl" only.
void write_three(const std::filesystem::path& db) {
  auto b = open_crashing(db);
  ASSERT_TRUE(b);
  // Each value is a run of its own letter, which lets damage() pick the first, middle or last
  // batch by searching for that run.
  ASSERT_TRUE(b->put(P::Default, "a", std::string(40, 'A')));
  ASSERT_TRUE(b->put(P::Default, "b", std::string(40, 'B')));
  ASSERT_TRUE(b->put(P::Default, "c", std::string(40, 'C')));
}

TEST(KelpoRecovery, DamagedLastBatchOfActiveJournalIsCutAsTail) {
  TempDir dir;
  const auto db = dir / "db";
  write_three(db);
  // Damage at the very end of the newest journal looks the same as a write cut short by a crash,
  // so the open drops this batch and goes on.
  damage(db / "0.jnl", std::string(40, 'C'));
  auto b = KelpoBackend::open(db.string());
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(*(*b)->get(P::Default, "b"), std::string(40, 'B'));
  EXPECT_EQ(*(*b)->get(P::Default, "c"), std::nullopt);
  // Appending continues after the good data.
  ASSERT_TRUE((*b)->put(P::Default, "d", "x"));
  // Resets the shared pointer inside the Result, which closes the backend and frees the lock for
  // the next open.
  b->reset();
  auto again = KelpoBackend::open(db.string());
  ASSERT_TRUE(again) << again.error().to_string();
  // Found only if the new batch was written right after "b" and not behind the remains of the
  // damaged one.
  EXPECT_EQ(*(*again)->get(P::Default, "d"), "x");
}

TEST(KelpoRecovery, DamageBeforeGoodBatchesIsReportedNotDiscarded) {
  struct Case {
    const char* name;
    char marker;
    bool seal;   // move the writes into a sealed journal first
    bool flush;  // the tables hold the writes already: replay checks them but skips them
  };
  // None of these can be a torn last write. Good batches follow the damaged one, or the journal is
  // sealed, where even the last batch must be complete. The flushed case fails too, although the
  // tables already hold the value.
  for (const Case& c : {Case{"active, middle batch", 'B', false, false},
                        Case{"sealed, middle batch", 'B', true, false},
                        Case{"sealed, last batch", 'C', true, false},
                        Case{"active, flushed middle batch", 'B', false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir / "db";
    write_three(db);
    if (c.flush) {
      // Again without the flush at close, so that "0.jnl" is still there to be damaged.
      auto b = open_crashing(db);
      Keyspace ks = b->database()->keyspace("default");
      // flush() writes out sealed memtables, so the active one is rotated first. The flush lock is
      // held during the call.
      ASSERT_TRUE(ks->tree().rotate_memtable());
      auto lock = ks->tree().get_flush_lock();
      auto flushed = ks->tree().flush(0);
      ASSERT_TRUE(flushed && *flushed);
    }
    // Journals are ordered by number: once "1.jnl" exists, "0.jnl" counts as sealed.
    if (c.seal) std::ofstream(db / "1.jnl", std::ios::binary);  // an empty newer journal
    damage(db / "0.jnl", std::string(40, c.marker));
    const auto size = std::filesystem::file_size(db / "0.jnl");
    auto b = KelpoBackend::open(db.string());
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().to_string().find("ChecksumMismatch"), std::string::npos)
        << b.error().to_string();
    // Nothing was cut: the good batches are still there for a repair.
    EXPECT_EQ(std::filesystem::file_size(db / "0.jnl"), size);
  }
}

TEST(KelpoRecovery, SealedJournalIsReplayedBeforeTheActiveOne) {
  TempDir dir;
  const auto db = dir / "db";
  write_three(db);
  std::ofstream(db / "1.jnl", std::ios::binary);
  {
    auto b = open_ok(db);
    EXPECT_EQ(*b->get(P::Default, "c"), std::string(40, 'C'));
    // "a" already has an older value from "0.jnl". The next open must let this later write win.
    ASSERT_TRUE(b->put(P::Default, "a", "newer"));
  }
  auto b = open_ok(db);
  EXPECT_EQ(*b->get(P::Default, "a"), "newer");
  EXPECT_EQ(*b->get(P::Default, "b"), std::string(40, 'B'));
}

// A checkpoint over its journal bound writes the memtables out and retires the journals: a
// crash after it replays only the later writes. Under the bound it only syncs, and the open
// replays everything. Either way every write is there after the crash.
TEST(KelpoRecovery, CheckpointLeavesOnlyLaterWritesToReplay) {
  struct Case {
    const char* name;
    std::uint64_t bound;
    std::uint64_t replayed;  // journal items the open after the crash applies
  };
  // The loop makes 20 puts in each of two partitions, 40 items, and two more writes follow the
  // checkpoint. Over the bound only those 2 are replayed; under it, 40 + 2 = 42.
  for (const Case c : {Case{"journals over the bound", 1, 2}, Case{"under it", 1ull << 40, 42}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir / "db";
    {
      auto b = open_crashing(db);
      ASSERT_TRUE(b);
      b->set_checkpoint_journal_bytes(c.bound);
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(b->put(P::Default, "k" + std::to_string(i), std::string(100, 'a' + i % 26)));
        ASSERT_TRUE(b->put(P::TextIndex, "t" + std::to_string(i), "x"));
      }
      ASSERT_TRUE(b->checkpoint());
      ASSERT_TRUE(b->put(P::Default, "k3", "later"));
      ASSERT_TRUE(b->remove(P::TextIndex, "t4"));
      // This flush() syncs the journal and writes no tables, so the two later writes still have to
      // come from replay.
      ASSERT_TRUE(b->flush());
    }
    auto b = open_ok(db);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->database()->replayed_items(), c.replayed);
    EXPECT_EQ(get(*b, P::Default, "k3"), "later");
    EXPECT_EQ(get(*b, P::Default, "k19"), std::string(100, 'a' + 19));
    // When the checkpoint wrote tables, the value of "t4" lies in one of them, and only the
    // replayed tombstone hides it.
    EXPECT_EQ(get(*b, P::TextIndex, "t4"), std::nullopt);
    EXPECT_EQ(get(*b, P::TextIndex, "t5"), "x");
  }
}

TEST(KelpoRecovery, SequenceNumbersContinueAboveFlushedDataWithoutJournal) {
  TempDir dir;
  const auto db = dir / "db";
  {
    auto b = open_ok(db);
    // Five versions of one key use up five sequence numbers, so numbering that restarted too low
    // after the reopen would leave "old4" on top.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->put(P::Default, "k", "old" + std::to_string(i)));
    Keyspace ks = b->database()->keyspace("default");
    ASSERT_TRUE(ks->tree().rotate_memtable());
    auto lock = ks->tree().get_flush_lock();
    auto flushed = ks->tree().flush(0);
    ASSERT_TRUE(flushed) << flushed.error().debug();
    ASSERT_TRUE(*flushed);
  }
  {
    // The journal still holds the flushed writes: they are not inserted a second time.
    auto b = open_ok(db);
    EXPECT_EQ(get(*b, P::Default, "k"), "old4");
    // The reads above would look right even after a second insert. The empty memtable is what
    // shows that replay skipped the items.
    EXPECT_TRUE(b->database()->keyspace("default")->tree().active_memtable()->is_empty());
  }
  // Every journal gone (all of it was flushed): only the tables know how far numbering got.
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().extension() == ".jnl") fs::remove(e.path());
  }
  {
    auto b = open_ok(db);
    EXPECT_EQ(get(*b, P::Default, "k"), "old4");
    // Its number must lie above the highest one in the tables, otherwise the read below would
    // still find "old4".
    ASSERT_TRUE(b->put(P::Default, "k", "new"));
    EXPECT_EQ(get(*b, P::Default, "k"), "new");
  }
  auto b = open_ok(db);
  EXPECT_EQ(get(*b, P::Default, "k"), "new");
}

constexpr P kAllPartitions[] = {P::Default,    P::TombstoneStorage, P::CompressedArchive,
                                P::Tombstones, P::NamespaceIndex,   P::PayloadIndex,
                                P::TextIndex,  P::SparseIndex,      P::InternalMetadata,
                                P::Versions};

std::string ks_name(P p) { return std::string(zuruver::storage::partition_name(p)); }

// Compressible and telling its partition, key and round apart from every other value.
std::string value_of(P p, int i, int round) {
  // The prefix makes each value unique, so a read from the wrong partition, key or round shows up.
  // The repeated filler, up to at least 300 bytes, gives LZ4 something to shrink.
  std::string v = ks_name(p) + "/" + std::to_string(i) + "/" + std::to_string(round) + ":";
  while (v.size() < 300) v += "the quick brown fox " + std::to_string(i % 7) + " ";
  return v;
}

std::string key_of(int i) {
  char k[16];
  // Padded with zeros so that byte order is number order (key000002 before key000010): the scan
  // check below expects entry i to be key i.
  std::snprintf(k, sizeof k, "key%06d", i);
  return k;
}

void flush_keyspace(KelpoBackend& b, P p) {
  Keyspace ks = b.database()->keyspace(ks_name(p));
  ASSERT_TRUE(ks->tree().rotate_memtable());
  auto lock = ks->tree().get_flush_lock();
  auto flushed = ks->tree().flush(0);
  ASSERT_TRUE(flushed) << flushed.error().debug();
}

// The data-block compression of every table of the keyspace.
std::set<ledra::CompressionType> table_compressions(KelpoBackend& b, P p) {
  std::set<ledra::CompressionType> out;
  b.database()
      ->keyspace(ks_name(p))
      ->tree()
      .current_version()
      .for_each_table([&](const ledra::TablePtr& t) {
        // Tables without an opened reader are passed over, so callers compare the whole set and an
        // empty one fails.
        if (t->reader && t->reader->table()) {
          out.insert(t->reader->table()->metadata().data_block_compression);
        }
      });
  return out;
}

bool compressed_partition(P p) {
  // Kept apart from the backend's own list on purpose: a partition that changes sides there fails
  // the test until it is changed here too.
  return p != P::TombstoneStorage && p != P::CompressedArchive && p != P::Tombstones;
}

constexpr int kKeys = 400;

// Two rounds of writes, each flushed; the first is merged into the last level, so the reads
// after the reopen go through level-0 and last-level tables, both written with the options.
void write_compacted_and_flushed(const fs::path& db) {
  auto b = open_ok(db);
  for (int round = 0; round < 2; ++round) {
    std::vector<BackendWriteOp> ops;
    for (P p : kAllPartitions) {
      // Round 0 writes keys 0 to 399 and round 1 only 200 to 399. Afterwards keys below 200 hold
      // round 0 and the rest round 1.
      for (int i = round * kKeys / 2; i < kKeys; ++i) {
        ops.push_back(BackendWriteOp::put(p, key_of(i), value_of(p, i, round)));
      }
    }
    ASSERT_TRUE(b->write_batch(std::move(ops)));
    for (P p : kAllPartitions) {
      flush_keyspace(*b, p);
      // Only the first round is merged down. The second round's tables stay at level 0, where they
      // must hide the older values beneath them.
      if (round == 0) {
        ASSERT_TRUE(b->database()->keyspace(ks_name(p))->tree().compact(MergeAll(), 0));
      }
    }
  }
}

// Whether each table on the last level carries a filter (in level order).
std::vector<bool> last_level_filters(KelpoBackend& b, P p) {
  std::vector<bool> out;
  const auto version = b.database()->keyspace(ks_name(p))->tree().current_version();
  for (const auto& run : version.level(version.levels().size() - 1).runs) {
    for (const auto& t : run->tables) {
      if (t->reader && t->reader->table()) {
        out.push_back(t->reader->table()->regions().filter.has_value());
      }
    }
  }
  return out;
}

TEST(KelpoBackend, NewDatabaseCompressesChosenPartitionsAndReadsBackAfterFlushAndCompaction) {
  TempDir dir;
  const fs::path db = dir / "db";
  write_compacted_and_flushed(db);
  auto b = open_ok(db);
  for (P p : kAllPartitions) {
    SCOPED_TRACE(ks_name(p));
    const CreateOptions& options = b->database()->keyspace(ks_name(p))->options();
    const auto& policy = options.data_block_compression_policy;
    if (compressed_partition(p)) {
      EXPECT_EQ(policy, ledra::CompressionPolicy::all(ledra::CompressionType::Lz4));
      // The set must hold Lz4 and nothing else, which covers the flushed table as well as the
      // compacted one.
      EXPECT_EQ(table_compressions(*b, p), std::set{ledra::CompressionType::Lz4});
    } else {
      EXPECT_EQ(policy, CreateOptions{}.data_block_compression_policy);
    }
    // Only the text index, read by prefix scans and by point reads that mostly hit, goes
    // without last-level filters; it and the records get larger blocks.
    const bool text = p == P::TextIndex;
    EXPECT_EQ(options.expect_point_read_hits, text);
    // A vector with one element also demands that the merge left exactly one table on the last
    // level.
    EXPECT_EQ(last_level_filters(*b, p), std::vector<bool>{!text});
    EXPECT_EQ(options.data_block_size_policy, text ? ledra::BlockSizePolicy{kTextDataBlockSize}
                                              : p == P::Default
                                                  ? ledra::BlockSizePolicy{kRecordDataBlockSize}
                                                  : CreateOptions{}.data_block_size_policy);
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_EQ(get(*b, p, key_of(i)), value_of(p, i, i < kKeys / 2 ? 0 : 1)) << i;
      // Misses, with and without a filter, find nothing.
      ASSERT_EQ(get(*b, p, key_of(i) + "~"), std::nullopt) << i;
    }
    auto all = b->scan(p);
    ASSERT_TRUE(all);
    // 400 entries although 600 were written: an overwritten key must appear once, with its newer
    // value.
    ASSERT_EQ(all->size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ((*all)[i],
                (zuruver::storage::KvPair{key_of(i), value_of(p, i, i < kKeys / 2 ? 0 : 1)}));
    }
  }
}

TEST(KelpoBackend, OlderDatabaseKeepsItsStoredKeyspaceOptions) {
  TempDir dir;
  const fs::path db = dir / "db";
  std::vector<std::string> names;
  for (P p : kAllPartitions) names.push_back(ks_name(p));
  {
    // A database of the earlier backend: every keyspace with the default options.
    auto old = Database::open(Config::make_new(db), names);
    ASSERT_TRUE(old);
    Keyspace ks = (*old)->keyspace("text_index");
    ASSERT_TRUE(
        ks->insert(ledra::Slice(std::string_view("k")), ledra::Slice(std::string_view("old"))));
    ASSERT_TRUE(ks->tree().rotate_memtable());
    auto lock = ks->tree().get_flush_lock();
    ASSERT_TRUE(ks->tree().flush(0));
  }
  auto b = open_ok(db);
  EXPECT_EQ(get(*b, P::TextIndex, "k"), "old");
  for (P p : kAllPartitions) {
    const CreateOptions& options = b->database()->keyspace(ks_name(p))->options();
    EXPECT_EQ(options.data_block_compression_policy, CreateOptions{}.data_block_compression_policy)
        << ks_name(p);
    EXPECT_FALSE(options.expect_point_read_hits) << ks_name(p);
    EXPECT_EQ(options.data_block_size_policy, CreateOptions{}.data_block_size_policy) << ks_name(p);
  }
  ASSERT_TRUE(b->put(P::TextIndex, "k2", "new"));
  flush_keyspace(*b, P::TextIndex);
  // Covers the table from before the reopen and the one just flushed. The new one must follow the
  // stored options too, not those the backend would give a new keyspace.
  EXPECT_EQ(table_compressions(*b, P::TextIndex), std::set{ledra::CompressionType::None});
}

TEST(KelpoBackend, DamagedCompressedBlockIsAnErrorNeverAnotherValue) {
  struct Case {
    const char* name;
    // Changes the stored block (its 33-byte header and LZ4 bytes) in place.
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // Takes the header by value, so a case can change its fields first; the new checksum covers the
  // data_length bytes after the header, and both go back into the block.
  const auto reseal = [](std::vector<std::uint8_t>& blk, ledra::Header h) {
    // A checksum that matches the damage, so the decoder itself must refuse it.
    h.checksum = ledra::Checksum(ledra::hash128(
        std::span<const std::uint8_t>(blk).subspan(ledra::Header::kSize, h.data_length)));
    h.encode_into(blk.data());
  };
  const Case cases[] = {
      {"flipped bit",
       [](std::vector<std::uint8_t>& blk) { blk[ledra::Header::kSize + 5] ^= 0x10; }},
      {"longer size claimed",
       [&](std::vector<std::uint8_t>& blk) {
         auto h = *ledra::Header::decode_from(blk);
         // One byte more than the stream really yields: the decoder has to compare what it
         // produced with the size claimed.
         h.uncompressed_length += 1;
         reseal(blk, h);
       }},
      {"garbled stream",
       [&](std::vector<std::uint8_t>& blk) {
         auto h = *ledra::Header::decode_from(blk);
         for (std::size_t i = 0; i < 16; ++i)
           blk[ledra::Header::kSize + h.data_length - 16 + i] = 0xF0;
         reseal(blk, h);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "db";
    {
      auto b = open_ok(db);
      for (int i = 0; i < kKeys; ++i)
        ASSERT_TRUE(b->put(P::TextIndex, key_of(i), value_of(P::TextIndex, i, 0)));
      flush_keyspace(*b, P::TextIndex);
      ASSERT_EQ(table_compressions(*b, P::TextIndex), std::set{ledra::CompressionType::Lz4});
    }
    // Partition keyspaces are created in partition order after the meta keyspace 0, so the id is
    // the partition's number plus one.
    const std::uint64_t id = static_cast<std::uint64_t>(P::TextIndex) + 1;
    fs::path table;
    for (const auto& e : fs::directory_iterator(keyspace_folder(db, id) / "tables"))
      table = e.path();
    ASSERT_FALSE(table.empty());
    {
      // The first data block sits at offset 0.
      std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
      // The header is read alone first, because only its data_length tells how long the block is.
      // The whole block is then read again from the start.
      std::vector<std::uint8_t> head(ledra::Header::kSize);
      f.read(reinterpret_cast<char*>(head.data()), head.size());
      auto h = ledra::Header::decode_from(head);
      ASSERT_TRUE(h);
      std::vector<std::uint8_t> blk(ledra::Header::kSize + h->data_length);
      f.seekg(0);
      f.read(reinterpret_cast<char*>(blk.data()), blk.size());
      c.damage(blk);
      // The block goes back with its old length, so whatever follows it in the file keeps its
      // offset.
      f.seekp(0);
      f.write(reinterpret_cast<const char*>(blk.data()), blk.size());
    }
    auto b = KelpoBackend::open(db.string());
    if (!b) continue;  // refused at open: an error value too
    int errors = 0;
    for (int i = 0; i < kKeys; ++i) {
      auto r = (*b)->get(P::TextIndex, key_of(i));
      if (!r) {
        ++errors;
        continue;
      }
      // Keys in undamaged blocks must still read correctly. A damaged block may give an error but
      // no other value, and no miss either.
      ASSERT_EQ(*r, value_of(P::TextIndex, i, 0)) << i;
    }
    EXPECT_GT(errors, 0);
    // A scan of the partition has to pass through the first block, so it must report the error
    // instead of returning the remaining entries.
    EXPECT_FALSE((*b)->scan(P::TextIndex));
  }
}

}  // namespace
}  // namespace kelpo
