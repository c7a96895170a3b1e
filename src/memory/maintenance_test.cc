/*
 * Checks the upkeep of the derived, text and sparse indexes: what a rebuild reports, which damage
 * makes ensure_indexes_current rebuild which family, and when opening a folder may skip that
 * check. MaintenanceTest damages an open database through raw backend writes and compares the
 * stored state records before and after the check. CleanCloseTest keeps one backend alive across
 * several opens and follows the clean_close marker, called the vouch here: while it is present an
 * open normally trusts the indexes, and without it the open checks them and stores a new one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/counters.h"
#include "memory/derived_index.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/test_util.h"
#include "memory/text_index.h"
#include "memory/versions.h"
#include "storage/backend_registry.h"
#include "storage/in_memory_backend.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {

using testing::input;

// raw is public because the damage callbacks reach it through a MaintenanceTest reference, which
// protected access would refuse inside a test body.
class MaintenanceTest : public testing::DbTest {
 public:
  // Gives the stored bytes undecoded, or nothing when the key is absent, so damaged, missing and
  // valid states can all be compared in the same way.
  std::optional<Bytes> state_bytes(std::string_view key) {
    return *engine()->backend()->get(BackendPartition::InternalMetadata, key);
  }
  // Writes to the partitions directly, without the index and state updates that a record write
  // brings along.
  void raw(std::vector<BackendWriteOp> ops) {
    ASSERT_TRUE(engine()->write_backend_batch(std::move(ops)));
  }
};

TEST_F(MaintenanceTest, EmptyDatabaseGetsThreeZeroStatesAndNoRepair) {
  auto s = store();
  auto derived = *load_derived_index_state(*s);
  auto text = *load_text_index_state(*s);
  auto sparse = *load_sparse_index_state(*s);
  // Each load gives an optional inside a result; a missing state would be an empty optional, so
  // this line demands that all three exist before they are read.
  ASSERT_TRUE(derived && text && sparse);
  EXPECT_EQ(derived->record_count + derived->namespace_entries + derived->payload_entries, 0u);
  EXPECT_TRUE(text_index_state_is_current(*text));
  EXPECT_EQ(text->record_count + text->posting_entries + text->term_stats_entries, 0u);
  EXPECT_EQ(sparse->record_count + sparse->posting_entries, 0u);

  const u64 repairs = metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load();
  auto before = partition(BackendPartition::InternalMetadata);
  // Lets the millisecond clock move on, so that a state written again with a new time would not
  // compare equal to the snapshot.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(db().ensure_indexes_current());
  EXPECT_EQ(partition(BackendPartition::InternalMetadata), before);  // nothing rewritten
  EXPECT_EQ(metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load(), repairs);
}

// Two records in ns and one in other give small totals that can be checked by hand, first as
// reported and then against what ordinary writes had already stored.
TEST_F(MaintenanceTest, RebuildsCountWhatTheyWrite) {
  auto in = input("a", "Hello hello world");
  in.metadata["tags"] = Value::make_list_string({"x", "y", "x"});
  in.metadata["n"] = Value::make_int(7);
  in.sparse_vector = SparseVector{{1, 0.5f}, {9, 0.25f}};
  put(in);
  put(input("b", ""));
  put(input("c", "world", "other"));

  auto d = *db().rebuild_derived_indexes_with_report();
  EXPECT_EQ(d.record_count, 3u);
  EXPECT_EQ(d.namespace_entries, 3u);
  EXPECT_EQ(d.payload_entries, 3u);  // x, y and 7; the repeated x counts once
  // Compares the report with the partition itself, so a rebuild that counted entries without
  // writing them, or left old ones behind, would be noticed.
  EXPECT_EQ(partition(BackendPartition::PayloadIndex).size(), 3u);

  // Hello and hello fold into one term, so record a has two postings and c has one. Term
  // statistics are kept per namespace: world counts once for ns and once for other, which together
  // with hello makes three.
  auto t = *db().rebuild_text_index_with_report();
  EXPECT_EQ(t.record_count, 3u);
  EXPECT_EQ(t.posting_entries, 3u);    // hello, world; world
  EXPECT_EQ(t.doc_stats_entries, 3u);  // the empty payload has one too
  EXPECT_EQ(t.term_stats_entries, 3u);
  EXPECT_EQ(t.namespace_stats_entries, 2u);

  auto sp = *db().rebuild_sparse_index_with_report();
  // Records without a sparse vector are counted as well; the two postings are the two dimensions
  // of record a.
  EXPECT_EQ(sp.record_count, 3u);
  EXPECT_EQ(sp.posting_entries, 2u);

  // Incremental writes and the rebuilds agree: nothing is stale afterwards.
  const u64 repairs = metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load();
  auto states = partition(BackendPartition::InternalMetadata);
  ASSERT_TRUE(db().ensure_indexes_current());
  EXPECT_EQ(partition(BackendPartition::InternalMetadata), states);
  EXPECT_EQ(metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load(), repairs);
}

// Each kind of damage makes the check rebuild exactly the family it belongs to.
TEST_F(MaintenanceTest, CheckRebuildsOnlyTheDamagedFamily) {
  // One kind of damage, the state key whose bytes must change, and whether the text repair counter
  // must go up.
  struct Case {
    const char* name;
    std::function<void(MaintenanceTest&)> damage;
    std::string_view rebuilt;  // state key expected to change
    bool text_repair;
  };
  // Begins like a statistics key but continues with bytes that belong to no record, so only a
  // rebuild of the text index gets rid of it.
  const Bytes stray_stats = Bytes(kStatsHead) + "zzz";
  std::vector<Case> cases = {
      {"lost namespace entry",
       [](MaintenanceTest& t) {
         t.raw({BackendWriteOp::del(BackendPartition::NamespaceIndex,
                                    namespace_index_key("ns", "a"))});
       },
       kDerivedIndexStateKey, false},
      {"bad derived state",
       [](MaintenanceTest& t) {
         // A state that cannot be decoded counts as a reason to rebuild, not as an error that
         // stops the check.
         t.raw({BackendWriteOp::put(BackendPartition::InternalMetadata,
                                    Bytes(kDerivedIndexStateKey), "\xff")});
       },
       kDerivedIndexStateKey, false},
      {"unknown statistics key",
       [stray_stats](MaintenanceTest& t) {
         t.raw({BackendWriteOp::put(BackendPartition::TextIndex, stray_stats, "x")});
       },
       kTextIndexStateKey, true},
      {"old tokenizer version",
       [](MaintenanceTest& t) {
         auto s = t.store();
         // Starts from the valid stored state and changes only the version, so that the version
         // alone has to trigger the rebuild.
         auto st = **load_text_index_state(*s);
         st.tokenizer_version = 2;
         ASSERT_TRUE(write_text_index_state(*s, st));
       },
       kTextIndexStateKey, true},
      {"stray sparse posting",
       [](MaintenanceTest& t) {
         // A posting for key zz, which has no record: the index holds one entry more than its
         // state accounts for.
         t.raw(
             {BackendWriteOp::put(BackendPartition::SparseIndex, sparse_posting_key("ns", 3, "zz"),
                                  sparse_posting_value(1, 1.0f))});
       },
       kSparseIndexStateKey, false},
      {"missing sparse state",
       [](MaintenanceTest& t) {
         t.raw({BackendWriteOp::del(BackendPartition::InternalMetadata,
                                    Bytes(kSparseIndexStateKey))});
       },
       kSparseIndexStateKey, false},
  };
  // Two records, one of them with a single sparse dimension. This fixes the sizes expected after
  // each repair: two namespace entries and one sparse posting.
  auto in = input("a", "alpha beta");
  in.sparse_vector = SparseVector{{1, 1.0f}};
  put(in);
  put(input("b", "beta"));
  ASSERT_TRUE(db().ensure_indexes_current());

  // The cases share one database, so each relies on the previous one having been repaired
  // completely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(*this);
    std::map<std::string_view, std::optional<Bytes>> before;
    for (auto k : {kDerivedIndexStateKey, kTextIndexStateKey, kSparseIndexStateKey}) {
      // Taken after the damage, so a change to a state record made by the damage itself is not
      // mistaken for a rebuild.
      before[k] = state_bytes(k);
    }
    const u64 repairs = metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load();
    // Some damage leaves the right counts unchanged, so a rebuilt state may differ only in
    // something like its time of writing; the pause makes such a time move on.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_TRUE(db().ensure_indexes_current());
    for (auto k : {kDerivedIndexStateKey, kTextIndexStateKey, kSparseIndexStateKey}) {
      if (k == c.rebuilt) {
        EXPECT_NE(state_bytes(k), before[k]) << k;
      } else {
        EXPECT_EQ(state_bytes(k), before[k]) << k;
      }
    }
    EXPECT_EQ(metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load(), repairs + (c.text_repair ? 1 : 0));
    // Repaired: listing sees both records, and a second check changes nothing.
    EXPECT_EQ(partition(BackendPartition::NamespaceIndex).size(), 2u);
    // One entry means that the stray posting is gone and the real one of record a has survived.
    EXPECT_EQ(partition(BackendPartition::SparseIndex).size(), 1u);
    EXPECT_FALSE(*engine()->backend()->get(BackendPartition::TextIndex, stray_stats));
    auto states = partition(BackendPartition::InternalMetadata);
    ASSERT_TRUE(db().ensure_indexes_current());
    EXPECT_EQ(partition(BackendPartition::InternalMetadata), states);
  }
}

// An expired record is left out of the namespace and sparse indexes when they are rebuilt, but the
// text index still covers it. It is inserted as a node, so all its entries have to come from the
// check.
TEST_F(MaintenanceTest, ExpiredRecordKeepsOnlyTextEntriesAfterRebuild) {
  MemoryRecord r;
  r.ns = "ns";
  r.key = "old";
  r.payload = "gone soon";
  r.node_id = memory_node_id("ns", "old");
  r.version = 1;
  r.created_at_ms = 1;
  r.valid_at_ms = 1;
  r.expires_at_ms = 2;  // long past
  r.sparse_vector = SparseVector{{4, 1.0f}};
  ASSERT_TRUE(engine()->insert(memory_record_to_node_owned(r).first));
  ASSERT_TRUE(db().ensure_indexes_current());
  EXPECT_TRUE(partition(BackendPartition::NamespaceIndex).empty());
  EXPECT_TRUE(partition(BackendPartition::SparseIndex).empty());
  EXPECT_TRUE(*engine()->backend()->get(BackendPartition::TextIndex, doc_stats_key("ns", "old")));
  EXPECT_EQ((*load_text_index_state(*store()))->record_count, 1u);
}

// A writable open of an empty database stores three state records. A read-only one must leave the
// partition empty and must not fail because the states are missing.
TEST_F(MaintenanceTest, ReadOnlyOpenChecksNothing) {
  db().close();
  auto c = config();
  c.read_only = true;
  open(c);
  EXPECT_TRUE(partition(BackendPartition::InternalMetadata).empty());
  EXPECT_FALSE(db().rebuild_derived_indexes_with_report());  // refused at the first write
}

// A folder database whose backend outlives each open (a stand-in for the Kelpo backend), to
// look at what a close leaves for the next open.
class CleanCloseTest : public testing::DbTest {
 public:
  // The backend has to exist before open, since the factory returns an error while kept() is
  // empty. The factory looks it up on each call, so every open within a test gets the same backend
  // and the next test gets a new one.
  void SetUp() override {
    kept() = std::make_shared<storage::InMemoryBackend>();
    storage::BackendRegistry::register_default_factory(
        BackendKind::Kelpo,
        [](const std::string&, const Config&) -> Result<std::shared_ptr<storage::StorageBackend>> {
          if (!kept()) return std::unexpected(Error::backend("no Kelpo backend in this binary"));
          return std::shared_ptr<storage::StorageBackend>(kept());
        });
    open(folder());
  }
  // Drops the database first, then the shared backend, so no data passes to the next test and the
  // registered factory goes back to refusing.
  void TearDown() override {
    db_.reset();
    kept().reset();
  }
  // Static because the factory lambda captures nothing and cannot reach the fixture. It is
  // returned by reference so that SetUp and TearDown can replace the pointer.
  static std::shared_ptr<storage::InMemoryBackend>& kept() {
    static std::shared_ptr<storage::InMemoryBackend> b;
    return b;
  }
  Config folder() const {
    Config c = config();
    c.backend = BackendKind::Kelpo;
    c.storage_path = dir_.file("folder");
    return c;
  }
  // Asks the backend directly, so it also works while no database is open. Only the marker's
  // presence is tested, not its content.
  bool marker() {
    return kept()->get(BackendPartition::InternalMetadata, "clean_close")->has_value();
  }
  // Keys start at k0 on each call, so a second call rewrites the same records rather than adding
  // new ones.
  void put_n(int n, std::optional<u64> ttl = {}) {
    for (int i = 0; i < n; ++i) {
      auto in = input("k" + std::to_string(i), "alpha beta " + std::to_string(i));
      in.ttl_ms = ttl;
      ASSERT_TRUE(db().put(in));
    }
  }
  // Drifts the namespace index behind the state record's back.
  void drop_namespace_entries() {
    // Collects the pairs before removing them, so nothing is deleted in the middle of a scan.
    // Going to the backend past the engine leaves the marker untouched.
    auto pairs = *kept()->scan(BackendPartition::NamespaceIndex);
    for (const auto& kv : pairs)
      ASSERT_TRUE(kept()->remove(BackendPartition::NamespaceIndex, kv.first));
  }
};

TEST_F(CleanCloseTest, TheVouchLetsOpensSkipTheCheckAfterACloseOrACrash) {
  put_n(3);
  // Leaves k0 and k2, the two entries expected once the index has been repaired.
  ASSERT_TRUE(db().remove("ns", "k1"));
  db().close();
  ASSERT_TRUE(marker());
  // Drift behind the vouch's back stays: the opens trust it, after a close and after a crash
  // (the handle dropped without a close).
  drop_namespace_entries();
  open(folder());
  EXPECT_FALSE(db().checked_at_open());
  EXPECT_TRUE(marker());
  db_.reset();
  open(folder());
  EXPECT_FALSE(db().checked_at_open());
  // Still empty after two opens, which shows that neither of them looked at the records.
  EXPECT_TRUE(partition(BackendPartition::NamespaceIndex).empty());
  // A write the vouch cannot follow removes it at once: the open after a crash checks.
  ASSERT_TRUE(engine()->insert(UnifiedNode(77)));
  EXPECT_FALSE(marker());
  db_.reset();
  open(folder());
  EXPECT_TRUE(db().checked_at_open());
  EXPECT_TRUE(marker());
  EXPECT_EQ(partition(BackendPartition::NamespaceIndex).size(), 2u);
  EXPECT_TRUE(*db().get("ns", "k2"));
}

// A pending-write marker whose bytes are damaged names nothing the open can trust: the open
// checks every record instead of settling, and the derived indexes come back whole.
TEST_F(CleanCloseTest, DamagedPendingMarkerFallsBackToTheFullCheck) {
  // The lengths are given explicitly because some values contain a zero byte, at which a plain C
  // string would end.
  const std::vector<std::pair<const char*, std::string>> values = {
      {"unknown format", std::string("\x07\x01", 2)},
      {"count cut", std::string("\x01", 1)},
      {"record cut", std::string("\x01\x01\x02ns", 4)},
      {"garbage tail", std::string("\x01\x00\xff\xff", 4)},
  };
  put_n(2);
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    // The handle is dropped without a close, and the damage is planted while no database is open.
    // The emptied namespace index makes the fallback visible: two entries afterwards can only come
    // from a rebuild.
    db_.reset();
    drop_namespace_entries();
    // The length 16 counts the 15 letters and the zero byte that ends the prefix; sixteen more
    // bytes complete the key.
    const std::string key = std::string("derived_pending\0", 16) + std::string(16, '\x01');
    ASSERT_TRUE(kept()->put(BackendPartition::InternalMetadata, key, value));
    open(folder());
    EXPECT_TRUE(db().checked_at_open());
    EXPECT_EQ(partition(BackendPartition::NamespaceIndex).size(), 2u);
    EXPECT_TRUE(*db().get("ns", "k1"));
  }
}

TEST_F(CleanCloseTest, FolderWithoutTheVouchIsCheckedOnceThenVouchedFor) {
  put_n(2);
  db().close();
  // As an older version leaves a folder after a crash: no vouch, derived indexes behind.
  ASSERT_TRUE(kept()->remove(BackendPartition::InternalMetadata, "clean_close"));
  drop_namespace_entries();
  open(folder());
  EXPECT_TRUE(db().checked_at_open());
  EXPECT_EQ(partition(BackendPartition::NamespaceIndex).size(), 2u);
  // No close here: the vouch stored by the checking open must be enough for the next one.
  db_.reset();
  open(folder());
  EXPECT_FALSE(db().checked_at_open());
}

TEST_F(CleanCloseTest, OnlyWritesTheVouchFollowsKeepIt) {
  // marker is what must hold right after the session. Its opposite says whether the next open has
  // to check.
  struct Case {
    const char* name;
    std::function<void(CleanCloseTest&)> session;
    bool marker;
  };
  const std::vector<Case> cases = {
      {"puts and deletes",
       [](CleanCloseTest& t) {
         t.put_n(2);
         ASSERT_TRUE(t.db().remove("ns", "k0"));
       },
       true},
      {"batch put",
       [](CleanCloseTest& t) {
         ASSERT_TRUE(t.db().put_batch({input("b1"), input("b2")}));
       },
       true},
      {"nothing", [](CleanCloseTest&) {}, true},
      {"node write past the records",
       [](CleanCloseTest& t) { ASSERT_TRUE(t.engine()->insert(UnifiedNode(77))); }, false},
      {"rebuild",
       [](CleanCloseTest& t) { ASSERT_TRUE(t.db().rebuild_derived_indexes_with_report()); }, false},
      {"purge", [](CleanCloseTest& t) { ASSERT_TRUE(t.db().purge_expired()); }, false},
  };
  // The cases run in sequence on one folder. Each ends with an open that leaves a vouch in place,
  // so the next session starts from the same position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.session(*this);
    // What a crash here would leave.
    EXPECT_EQ(marker(), c.marker);
    db().close();
    open(folder());  // checks when there is no vouch, and stores one
    EXPECT_EQ(db().checked_at_open(), !c.marker);
    EXPECT_TRUE(marker());
  }
}

// The vouch covers the indexes only up to the earliest expiry written. After that moment an index
// entry could belong to an expired record, so the open has to check even with the marker in place.
TEST_F(CleanCloseTest, AnExpiryAfterTheCloseMakesTheOpenCheck) {
  put_n(1, 1500);
  put_n(1);  // k0 again, now without expiry: the bound keeps the earlier write's expiry
  db().close();
  ASSERT_TRUE(marker());
  // Makes the outcome visible: an open that trusted the vouch would find no entries, a checking
  // one restores the entry of k0, which no longer expires.
  drop_namespace_entries();
  // 1600 ms is past the 1500 ms lifetime of the first write, so the bound has been passed when the
  // folder opens again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  open(folder());
  EXPECT_EQ(partition(BackendPartition::NamespaceIndex).size(), 1u);  // checked and repaired
}

}  // namespace
}  // namespace zuruver::memory
