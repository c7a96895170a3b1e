#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "ledra/cache.h"
#include "ledra/ingestion.h"
#include "ledra/test_util.h"
#include "ledra/tree.h"
#include "ledra/version/version_file.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using pakri::testing::TempDir;

using test_util::S;

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

struct OpenFixture : ::testing::Test {
  TempDir dir;
  SequenceNumberCounter seqno;
  SequenceNumberCounter visible;
  std::filesystem::path path() const { return dir / "tree"; }
  Config config() const { return Config::with_path(path(), seqno, visible); }
  Tree open() {
    auto t = Tree::open(config());
    EXPECT_TRUE(t) << (t ? "" : t.error().debug());
    return std::move(*t);
  }
  // Writes `n` keys with the prefix at fresh seqnos, then rotates and flushes.
  void write_and_flush(Tree& t, const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      t.insert(S(prefix + std::to_string(i)), S("v" + std::to_string(i)), seqno.next());
    }
    visible.fetch_max(seqno.get());
    t.rotate_memtable();
    auto lock = t.get_flush_lock();
    auto r = t.flush(0);
    ASSERT_TRUE(r) << r.error().debug();
  }
  std::string get(const Tree& t, std::string_view k) {
    auto r = t.get(S(k), visible.get());
    EXPECT_TRUE(r);
    return r && *r ? (*r)->to_string() : "<none>";
  }
};

TEST_F(OpenFixture, NewFolderOpensEmptyAndFirstTableIsZero) {
  Tree t = open();
  EXPECT_TRUE(std::filesystem::exists(path() / "current"));
  EXPECT_TRUE(std::filesystem::exists(path() / "v0"));
  EXPECT_TRUE(std::filesystem::is_directory(path() / "tables"));
  write_and_flush(t, "k", 3);
  EXPECT_TRUE(std::filesystem::exists(path() / "tables" / "0"));
  EXPECT_EQ(t.l0_run_count(), 1u);
  EXPECT_EQ(t.sealed_memtable_count(), 0u);
}

TEST_F(OpenFixture, ReopenRestoresTablesCountersAndRemovesOrphans) {
  {
    Tree t = open();
    write_and_flush(t, "a", 10);
    write_and_flush(t, "b", 10);
  }
  // Leftovers of an interrupted flush and a version that never became current.
  touch(path() / "tables" / "12");
  touch(path() / "tables" / ".DS_Store");
  touch(path() / "tables" / "._x");
  touch(path() / "v99");
  touch(path() / "vacation.txt");
  std::filesystem::create_directories(path() / "v5");

  Tree t = open();
  EXPECT_EQ(get(t, "a3"), "v3");
  EXPECT_EQ(get(t, "b9"), "v9");
  EXPECT_FALSE(std::filesystem::exists(path() / "tables" / "12"));
  EXPECT_FALSE(std::filesystem::exists(path() / "v99"));
  // Files this tree never wrote are reported, not deleted.
  EXPECT_TRUE(std::filesystem::exists(path() / "vacation.txt"));
  EXPECT_TRUE(std::filesystem::exists(path() / "tables" / ".DS_Store"));
  EXPECT_TRUE(std::filesystem::is_directory(path() / "v5"));
  // Tables 0 and 1 exist: the next one is 2.
  EXPECT_EQ(t.table_id_counter().get(), 2u);
  EXPECT_EQ(t.config().level_count, 7);
}

TEST_F(OpenFixture, EmptyRecoveredVersionStartsTableIdsAtOne) {
  { open(); }
  Tree t = open();
  EXPECT_EQ(t.table_id_counter().get(), 1u);
}

TEST_F(OpenFixture, RefusalsLeaveTheFolderAlone) {
  {
    Tree t = open();
    write_and_flush(t, "a", 3);
  }
  struct Refusal {
    const char* name;
    std::function<void()> damage;
    std::function<void()> undo;
    Error::Kind kind;
  };
  const auto tables = path() / "tables";
  const std::vector<Refusal> cases = {
      {"bad table name", [&] { touch(tables / "abc"); },
       [&] { std::filesystem::remove(tables / "abc"); }, Error::Kind::Unrecoverable},
      {"folder among tables", [&] { std::filesystem::create_directories(tables / "7"); },
       [&] { std::filesystem::remove(tables / "7"); }, Error::Kind::Unrecoverable},
      {"missing table", [&] { std::filesystem::rename(tables / "0", dir / "0"); },
       [&] { std::filesystem::rename(dir / "0", tables / "0"); }, Error::Kind::Unrecoverable},
      {"old format marker", [&] { touch(path() / "version"); },
       [&] { std::filesystem::remove(path() / "version"); }, Error::Kind::InvalidVersion},
  };
  for (const auto& c : cases) {
    touch(tables / "55");  // an orphan that a refused open must not get to
    c.damage();
    auto t = Tree::open(config());
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(std::filesystem::exists(tables / "55")) << c.name;
    c.undo();
  }
  Tree t = open();
  EXPECT_EQ(get(t, "a1"), "v1");
}

// The open reads its newest table once ahead of the first get; damage there does not stop
// the open, and the read of the damaged key reports it.
TEST_F(OpenFixture, DamagedNewestTableOpensAndItsReadReportsTheDamage) {
  {
    Tree t = open();
    write_and_flush(t, "a", 3);
  }
  {
    std::fstream f(path() / "tables" / "0", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekg(8);
    char c = 0;
    f.read(&c, 1);
    f.seekp(8);
    c = static_cast<char>(c ^ 0x5a);
    f.write(&c, 1);
  }
  auto t = Tree::open(config());
  ASSERT_TRUE(t) << t.error().debug();
  EXPECT_FALSE(t->get(S("a0"), visible.get()));
}

TEST_F(OpenFixture, TreeTypeMismatchIsRefused) {
  { open(); }
  Config c = config();
  c.kv_separation_opts = KvSeparationOptions{};
  auto t = Tree::open(std::move(c));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), Error::Kind::Unrecoverable);
}

TEST_F(OpenFixture, FlushWritesEveryVersionAtThresholdZero) {
  Tree t = open();
  {
    auto lock = t.get_flush_lock();
    auto none = t.flush(0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  t.insert(S("k"), S("1"), seqno.next());
  t.insert(S("k"), S("2"), seqno.next());
  t.remove(S("k"), seqno.next());
  t.insert(S("k"), S("4"), seqno.next());
  visible.fetch_max(seqno.get());
  t.rotate_memtable();
  auto lock = t.get_flush_lock();
  auto size = t.flush(0);
  ASSERT_TRUE(size && *size);
  EXPECT_GT(**size, 0u);
  // Every snapshot still reads its own version.
  const std::vector<std::string> want = {"<none>", "1", "2", "<none>", "4"};
  for (SeqNo s = 0; s <= 4; ++s) {
    auto r = t.get(S("k"), s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r ? (*r)->to_string() : "<none>", want[s]) << s;
  }
  EXPECT_EQ(t.current_version().table_count(), 1u);
}

TEST_F(OpenFixture, FlushOfTwoMemtablesReleasesBothAndStaleRegistrationDeclines) {
  Tree t = open();
  t.insert(S("a"), S("1"), seqno.next());
  auto m1 = t.rotate_memtable();
  t.insert(S("b"), S("2"), seqno.next());
  t.rotate_memtable();
  visible.fetch_max(seqno.get());
  EXPECT_EQ(t.sealed_memtable_count(), 2u);
  auto lock = t.get_flush_lock();
  ASSERT_TRUE(t.flush(0));
  EXPECT_EQ(t.sealed_memtable_count(), 0u);
  EXPECT_EQ(get(t, "a"), "1");
  EXPECT_EQ(get(t, "b"), "2");
  const auto id = t.current_version().id();
  // m1 is no longer sealed: nothing changes.
  ASSERT_TRUE(t.register_tables({}, std::nullopt, std::nullopt, {m1->id()}, 0));
  EXPECT_EQ(t.current_version().id(), id);
}

TEST_F(OpenFixture, IngestionLandsAboveEarlierWritesAtOneSeqno) {
  Tree t = open();
  t.insert(S("b"), S("old"), seqno.next());
  t.insert(S("z"), S("mem"), seqno.next());
  visible.fetch_max(seqno.get());
  const SeqNo before = visible.get();
  {
    auto ing = Ingestion::create(t);
    ASSERT_TRUE(ing);
    ASSERT_TRUE(ing->write(S("a"), S("1")));
    ASSERT_TRUE(ing->write(S("b"), S("2")));
    auto bad = ing->write(S("b"), S("3"));
    ASSERT_FALSE(bad);
    ASSERT_TRUE(ing->write(S("c"), S("3")));
    ASSERT_TRUE(std::move(*ing).finish());
  }
  EXPECT_EQ(get(t, "b"), "2");
  EXPECT_EQ(get(t, "z"), "mem");
  auto old = t.get(S("b"), before);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->to_string(), "old");
  EXPECT_EQ(t.sealed_memtable_count(), 0u);
  EXPECT_TRUE(t.active_memtable()->is_empty());

  // An ingestion without writes publishes nothing.
  const auto id = t.current_version().id();
  auto empty = Ingestion::create(t);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(std::move(*empty).finish());
  EXPECT_EQ(t.current_version().id(), id);

  Tree reopened = [&] {
    Tree tmp = std::move(t);
    (void)tmp;
    return open();
  }();
  EXPECT_EQ(get(reopened, "a"), "1");
  EXPECT_EQ(get(reopened, "z"), "mem");
}

// An open loads the filter and block index that are not pinned, and keeps the table file it
// opened, so the first lookup after it reads only its data block.
TEST_F(OpenFixture, OpenWarmsFiltersIndexesAndFilesOfTables) {
  auto unpinned = [&] {
    Config c = config();
    c.index_block_pinning_policy = PinningPolicy{false};
    c.filter_block_pinning_policy = PinningPolicy{false};
    return c;
  };
  {
    auto t = Tree::open(unpinned());
    ASSERT_TRUE(t);
    write_and_flush(*t, "k", 500);
  }
  auto t = Tree::open(unpinned());
  ASSERT_TRUE(t);
  const Cache& cache = *t->config().cache;
  EXPECT_EQ(cache.len(), 2u);  // the filter and the index of table 0
  EXPECT_TRUE(t->config().descriptor_table->get(FileKind::Table, t->id(), 0));
  EXPECT_EQ(get(*t, "k77"), "v77");
  EXPECT_EQ(cache.len(), 2u);  // its uncompressed data block is read from the mapping
}

// An open warms the filter and block index of every table while half of the cache lasts,
// filters first: the first lookup in any table then reads its data block alone (from the
// mapping or the file: an uncompressed one never enters the cache). Shown with a cache whose
// half holds them all but whose quarter does not.
TEST_F(OpenFixture, OpenWarmsEveryTableWithinHalfTheCache) {
  auto unpinned = [&](std::shared_ptr<Cache> cache) {
    Config c = config();
    c.index_block_pinning_policy = PinningPolicy{false};
    c.filter_block_pinning_policy = PinningPolicy{false};
    if (cache) c.cache = std::move(cache);
    return c;
  };
  const std::vector<std::string> prefixes = {"a", "b", "c", "d", "e"};
  {
    auto t = Tree::open(unpinned(nullptr));
    ASSERT_TRUE(t);
    for (const auto& p : prefixes) write_and_flush(*t, p, 300);
  }
  std::uint64_t total = 0;
  {
    auto t = Tree::open(unpinned(nullptr));
    ASSERT_TRUE(t);
    t->current_version().for_each_table([&](const TablePtr& v) {
      const Table* table = v->reader->table();
      ASSERT_NE(table, nullptr);
      ASSERT_TRUE(table->regions().filter.has_value());
      total += table->regions().filter->size + table->regions().tli.size;
    });
  }
  // One shard (no processors given), so that every block is light for it.
  auto cache = std::make_shared<Cache>(total * 5 / 2, 0);
  ASSERT_LT(cache->capacity() / 4, total);
  auto t = Tree::open(unpinned(cache));
  ASSERT_TRUE(t);
  std::size_t tables = 0;
  t->current_version().for_each_table([&](const TablePtr& v) {
    const Table* table = v->reader->table();
    ++tables;
    for (BlockHandle h : {*table->regions().filter, table->regions().tli}) {
      EXPECT_TRUE(cache->get_block(t->id(), table->id(), h.offset)) << table->id();
    }
  });
  EXPECT_EQ(tables, prefixes.size());
  EXPECT_EQ(cache->len(), 2 * prefixes.size());
  for (const auto& p : prefixes) EXPECT_EQ(get(*t, p + "7"), "v7") << p;
  EXPECT_EQ(cache->len(), 2 * prefixes.size());
}

}  // namespace
}  // namespace ledra
