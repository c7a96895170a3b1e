/*
 * Pins down three layers of the version store. In memory, edits are chained from Version::create,
 * each giving a new version with the next id, and the run layout is compared as nested lists of
 * table ids. SuperVersions is then checked for which state a snapshot reads and which states and
 * version files maintenance may drop. Last comes the disk form: persist_version writes a "v<id>"
 * archive and the "current" file, which are compared byte for byte, read back through
 * recover_version and Version::from_recovery, and damaged to see which reader reports what.
 */
#include "ledra/version/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "ledra/version/super_version.h"
#include "ledra/version/version_file.h"
#include "pakri/archive.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using pakri::testing::read_file;
using pakri::testing::TempDir;

// The checksum is derived from the id, so a recovered table can be matched to its source: id 10
// gives 10 * 1000 + 7 = 10007, the value the round-trip test expects.
TablePtr T(TableId id, std::string_view min, std::string_view max, SeqNo highest = 0) {
  auto t = std::make_shared<VersionTable>();
  t->id = id;
  t->key_range = KeyRange{Slice(min), Slice(max)};
  t->checksum = Checksum(static_cast<u128>(id) * 1000 + 7);
  t->highest_seqno = highest;
  return t;
}

// Keeps the tables in the order given, without sorting, which lets a test pass an unsorted run on
// purpose.
RunPtr R(std::vector<TablePtr> tables) {
  auto r = std::make_shared<Run>();
  r->tables = std::move(tables);
  return r;
}

// Reduces a level to its shape: the outer list follows run order, which is newest first in level
// 0, and each inner list follows the order of tables inside a run.
std::vector<std::vector<TableId>> ids(const std::vector<RunPtr>& runs) {
  std::vector<std::vector<TableId>> out;
  for (const auto& r : runs) {
    auto& v = out.emplace_back();
    for (const auto& t : r->tables) v.push_back(t->id);
  }
  return out;
}

// Run order carries age, so a table may join an earlier run only if it overlaps nothing in the
// runs it passes. In the first example C (e-f) overlaps neither B (b-d) nor A (a-c) and moves up
// beside A. In the last one table 3 (y-z) is clear of table 1 but overlaps table 2 (a-z), so it
// has to stay behind it.
TEST(OptimizeRuns, Examples) {
  using Ids = std::vector<std::vector<TableId>>;
  // A:a-c, B:b-d, C:e-f -> [[A, C], [B]]
  EXPECT_EQ(ids(optimize_runs({R({T(1, "a", "c")}), R({T(2, "b", "d")}), R({T(3, "e", "f")})})),
            (Ids{{1, 3}, {2}}));
  // Disjoint runs collapse into one.
  EXPECT_EQ(ids(optimize_runs({R({T(1, "a", "c")}), R({T(2, "d", "f")})})), (Ids{{1, 2}}));
  // Touching ranges overlap.
  EXPECT_EQ(ids(optimize_runs({R({T(1, "a", "k")}), R({T(2, "k", "z")})})), (Ids{{1}, {2}}));
  // Zero or one run comes back unchanged, even unsorted.
  EXPECT_EQ(ids(optimize_runs({})), Ids{});
  EXPECT_EQ(ids(optimize_runs({R({T(2, "d", "f"), T(1, "a", "c")})})), (Ids{{2, 1}}));
  // A table lands after every run holding data overlapping it.
  EXPECT_EQ(ids(optimize_runs({R({T(1, "a", "b")}), R({T(2, "a", "z")}), R({T(3, "y", "z")})})),
            (Ids{{1}, {2}, {3}}));
}

TEST(Run, OverlapIndexesAndKeyLookup) {
  // The three tables leave gaps between "c" and "d" and between "f" and "g", which the lookups
  // below aim at.
  ledra::Run run{{T(1, "a", "c"), T(2, "d", "f"), T(3, "g", "i")}};
  using P = std::pair<std::size_t, std::size_t>;
  // The result is an inclusive pair of table indexes: b..e reaches into a-c at index 0 and d-f at
  // index 1.
  EXPECT_EQ(run.range_overlap_indexes(Slice("b"), Slice("e")), P(0, 1));
  // Both bounds count as part of the range: "c" is the last key of table 0 and "d" the first key
  // of table 1, so both match.
  EXPECT_EQ(run.range_overlap_indexes(Slice("c"), Slice("d")), P(0, 1));
  EXPECT_EQ(run.range_overlap_indexes(Slice("a"), Slice("z")), P(0, 2));
  EXPECT_EQ(run.range_overlap_indexes(Slice("j"), Slice("z")), std::nullopt);
  // cc..cd sorts after "c" and before "d", so it lies between two tables and matches none,
  // although it is inside the run's overall span.
  EXPECT_EQ(run.range_overlap_indexes(Slice("cc"), Slice("cd")), std::nullopt);
  EXPECT_EQ(ledra::Run{}.range_overlap_indexes(Slice("a"), Slice("z")), std::nullopt);
  EXPECT_EQ(run.table_for_key(Slice("e"))->id, 2u);
  // A key in a gap gives null rather than the nearest table: "cz" is past the end of a-c and
  // before the start of d-f.
  EXPECT_EQ(run.table_for_key(Slice("cz")), nullptr);
  EXPECT_EQ(run.table_for_key(Slice("z")), nullptr);

  // The level's smallest and largest keys both sit in the second run, so the aggregate range has
  // to look at every run, not just the first.
  Level level{{R({T(1, "c", "d")}), R({T(2, "a", "b"), T(3, "x", "y")})}};
  EXPECT_EQ(level.aggregate_key_range(), (KeyRange{Slice("a"), Slice("y")}));
  EXPECT_EQ(Level{}.aggregate_key_range(), (KeyRange{}));
  EXPECT_EQ(level.list_ids(), (std::set<TableId>{1, 2, 3}));
}

TEST(Version, EditsShareWhatTheyKeep) {
  const Version v0 = Version::create(0, TreeType::Standard);
  EXPECT_EQ(v0.levels().size(), 7u);
  // The tables are handed over out of key order; the new run comes out sorted as 1, 2.
  const Version v1 = v0.with_new_l0_run({T(2, "d", "f"), T(1, "a", "c")});
  EXPECT_EQ(v1.id(), 1u);
  EXPECT_EQ(ids(v1.level(0).runs), (std::vector<std::vector<TableId>>{{1, 2}}));
  EXPECT_EQ(v1.levels()[3], v0.levels()[3]);  // untouched levels are shared
  EXPECT_EQ(v1.blob_files(), v0.blob_files());
  EXPECT_EQ(v0.level(0).runs.size(), 0u);  // the old version is untouched

  // Table 3 (b-e) overlaps both a-c and d-f, so it can't be folded into the older run and stays in
  // front of it. Its sequence number 9 becomes the version's highest, as the other tables have 0.
  const Version v2 = v1.with_new_l0_run({T(3, "b", "e", 9)});
  EXPECT_EQ(ids(v2.level(0).runs), (std::vector<std::vector<TableId>>{{3}, {1, 2}}));
  EXPECT_EQ(v2.highest_persisted_seqno(), 9u);
  // An empty flush still makes a new version with level 0 regrouped.
  const Version v3 = v2.with_new_l0_run({});
  EXPECT_EQ(v3.id(), 3u);

  // The inputs come from two different runs of level 0 and all leave it; the single output goes to
  // level 1.
  const Version v4 = v3.with_merge({1, 2, 3}, {T(4, "a", "f")}, 1);
  EXPECT_TRUE(v4.level(0).runs.empty());
  EXPECT_EQ(ids(v4.level(1).runs), (std::vector<std::vector<TableId>>{{4}}));
  // One missing id is enough for a false answer: table 4 is present, but table 1 was consumed by
  // the merge.
  EXPECT_TRUE(v4.contains_all({4}));
  EXPECT_FALSE(v4.contains_all({4, 1}));

  // A move relocates the same table without rewriting it, so no blob reference changes and both
  // blob structures carry over from v4.
  const Version v5 = v4.with_moved({4}, 2);
  EXPECT_TRUE(v5.level(1).runs.empty());
  EXPECT_EQ(ids(v5.level(2).runs), (std::vector<std::vector<TableId>>{{4}}));
  EXPECT_EQ(v5.blob_files(), v4.blob_files());
  EXPECT_EQ(v5.gc_stats(), v4.gc_stats());

  // No reference reader is passed here; the tree is of the standard type and has no blob files
  // whose references would need counting.
  std::vector<BlobFilePtr> dropped;
  auto v6 = v5.with_dropped({4}, dropped, nullptr);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->table_count(), 0u);
  EXPECT_EQ(v6->id(), 6u);
}

// A merge's output takes the place of the newest run it replaces in its level: a run flushed
// while older level-0 runs merged among themselves stays in front of their output, where a
// point read meets it first. Without inputs in the level the output goes first.
TEST(Version, MergeOutputTakesThePlaceOfItsNewestInputRun) {
  using Ids = std::vector<std::vector<TableId>>;
  // All three tables cover a-z, so no two runs can be collapsed into one and the position of each
  // run stays visible in the results.
  const Version v = Version::create(0, TreeType::Standard)
                        .with_new_l0_run({T(1, "a", "z")})
                        .with_new_l0_run({T(2, "a", "z")})
                        .with_new_l0_run({T(3, "a", "z")});
  ASSERT_EQ(ids(v.level(0).runs), (Ids{{3}, {2}, {1}}));
  // level0 is the expected layout of level 0 after the merge and dest_runs that of the destination
  // level. When dest is 0 both describe the same level and must be equal.
  struct Case {
    const char* name;
    std::set<TableId> inputs;
    std::size_t dest;
    Ids level0, dest_runs;
  };
  const std::vector<Case> cases = {
      {"the older two: behind the newest", {1, 2}, 0, {{3}, {9}}, {{3}, {9}}},
      {"the newer two: in front", {2, 3}, 0, {{9}, {1}}, {{9}, {1}}},
      {"the middle one", {2}, 0, {{3}, {9}, {1}}, {{3}, {9}, {1}}},
      {"all of them", {1, 2, 3}, 0, {{9}}, {{9}}},
      {"into an empty level: first there", {1}, 1, {{3}, {2}}, {{9}}},
  };
  // Every case starts from the same v, which works because an edit returns a new version and
  // leaves its source as it was.
  for (const auto& c : cases) {
    const Version w = v.with_merge(c.inputs, {T(9, "a", "z")}, c.dest);
    EXPECT_EQ(ids(w.level(0).runs), c.level0) << c.name;
    EXPECT_EQ(ids(w.level(c.dest).runs), c.dest_runs) << c.name;
  }
}

// An unknown id ends the process with a message instead of returning an error, so callers must
// check the ids first, for example with contains_all. Id 1 exists here; 99 alone triggers the
// abort.
TEST(VersionDeathTest, MovingUnknownTableIsABrokenInvariant) {
  const Version v = Version::create(0, TreeType::Standard).with_new_l0_run({T(1, "a", "b")});
  EXPECT_DEATH(v.with_moved({1, 99}, 1), "invalid table IDs");
}

TEST(Version, DroppingTablesHandsBackDeadBlobFiles) {
  auto blob = [](BlobFileId id, std::uint64_t total) {
    auto b = std::make_shared<VersionBlobFile>();
    b->id = id;
    b->total_uncompressed_bytes = total;
    return BlobFilePtr(b);
  };
  // Blob file 7 holds 100 uncompressed bytes and file 8 holds 50; these totals decide below which
  // file is dead.
  const Version v = Version::create(0, TreeType::Blob)
                        .with_new_l0_run({T(1, "a", "b"), T(2, "c", "d")},
                                         std::vector<BlobFilePtr>{blob(7, 100), blob(8, 50)});
  // Stands in for reading a table's blob references. It knows table 1 and fails for any other id,
  // which the last check uses by dropping table 2.
  auto refs = [](const VersionTable& t) -> Result<std::vector<LinkedFile>> {
    // Table 1 refers to 3 items of 100 bytes in file 7 and 1 item of 10 bytes in file 8. Dropping
    // it makes all 100 of file 7's bytes stale, so that file is dead, while file 8 has 10 of 50
    // stale and stays.
    if (t.id == 1) return std::vector<LinkedFile>{{7, 3, 100, 60}, {8, 1, 10, 10}};
    return std::unexpected(Error::unrecoverable());
  };
  std::vector<BlobFilePtr> dropped;
  auto v2 = v.with_dropped({1}, dropped, refs);
  ASSERT_TRUE(v2);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]->id, 7u);
  EXPECT_EQ(v2->blob_files()->count(7), 0u);
  EXPECT_EQ(v2->blob_files()->count(8), 1u);
  // The statistics keep the dead file's entry until a later prune.
  EXPECT_EQ(v2->gc_stats()->map().at(7), (FragmentationEntry{3, 100, 60}));
  EXPECT_EQ(v2->tree_type(), TreeType::Blob);
  // A failing reference read builds nothing.
  EXPECT_FALSE(v.with_dropped({2}, dropped, refs));
}

// Uses one number for both the memtable and the version, so a test can tell from the version id
// which state it was given.
SuperVersion sv_at(std::uint64_t version_id, SeqNo seqno) {
  return SuperVersion{std::make_shared<Memtable>(version_id),
                      std::make_shared<const std::vector<MemtablePtr>>(),
                      Version::create(version_id, TreeType::Standard), seqno};
}

// A snapshot reads the newest state whose sequence number is strictly below its own. With states
// at 10 and 20, snapshot 15 gets version 1, but snapshot 10 still gets version 0 because 10 is not
// below 10. Snapshot 0 has nothing below it and is given version 0 as well.
TEST(SuperVersions, SnapshotSelectionAndMaintenance) {
  SuperVersions h(Version::create(0, TreeType::Standard));
  h.append(sv_at(1, 10));
  h.append(sv_at(2, 20));
  EXPECT_EQ(h.get_version_for_snapshot(0).version.id(), 0u);
  EXPECT_EQ(h.get_version_for_snapshot(15).version.id(), 1u);
  EXPECT_EQ(h.get_version_for_snapshot(10).version.id(), 0u);
  EXPECT_EQ(h.get_version_for_snapshot(21).version.id(), 2u);
  EXPECT_EQ(h.get_version_for_snapshot(1).version.id(), 0u);

  // Maintenance removes version files along with the states it drops, so each version needs a real
  // file first.
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(persist_version(dir.path(), Version::create(i, TreeType::Standard)));
  }
  // With a threshold of 0 no state may go, since a snapshot that old could still need the first
  // one.
  ASSERT_TRUE(h.maintenance(dir.path(), 0));
  EXPECT_EQ(h.size(), 3u);
  // At 15 the state from sequence 10 is the one a snapshot would read, so it must be kept; only
  // version 0 before it, with its file, can go.
  ASSERT_TRUE(h.maintenance(dir.path(), 15));
  EXPECT_EQ(h.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "v0"));
  EXPECT_TRUE(std::filesystem::exists(dir / "v1"));
  EXPECT_EQ(h.get_version_for_snapshot(15).version.id(), 1u);
  // 1000 is above every sequence number, so just the newest state is still reachable.
  ASSERT_TRUE(h.maintenance(dir.path(), 1000));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.latest_version().id(), 2u);
  ASSERT_TRUE(h.maintenance(dir.path(), 1000));  // a single state stays
  EXPECT_EQ(h.size(), 1u);

  // A state published again with the same version keeps the file the newer one needs.
  SuperVersion again = h.latest_copy();
  // 30 is above the existing state's 20, so the older of the two states sharing version 2 becomes
  // removable.
  again.seqno = 30;
  h.append(again);
  ASSERT_TRUE(h.maintenance(dir.path(), 1000));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "v2"));
}

// Cuts the raw bytes out of the whole file by the position and length in the table of contents, so
// tests compare the encoding itself and not a decoded value. The named section has to exist in the
// file.
std::vector<std::uint8_t> section(const std::filesystem::path& path, std::string_view name) {
  auto r = pakri::Reader::open(path);
  EXPECT_TRUE(r);
  auto e = r->toc().section(name);
  EXPECT_TRUE(e) << name;
  auto bytes = read_file(path);
  return {bytes.begin() + e->pos, bytes.begin() + e->pos + e->len};
}

TEST(VersionFile, NewTreeV0IsByteExact) {
  TempDir dir;
  ASSERT_TRUE(persist_version(dir.path(), Version::create(0, TreeType::Standard)));
  const auto path = dir / "v0";
  auto reader = pakri::Reader::open(path);
  ASSERT_TRUE(reader);
  std::vector<std::string> names;
  for (const auto& e : reader->toc().entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"format_version", "crate_version", "tree_type",
                                             "level_count", "filter_hash_type", "tables",
                                             "blob_files", "blob_gc_stats"}));
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(section(path, "format_version"), B{3});
  EXPECT_EQ(section(path, "crate_version"), (B{'3', '.', '1', '.', '1', '0'}));
  EXPECT_EQ(section(path, "tree_type"), B{0});
  EXPECT_EQ(section(path, "level_count"), B{7});
  EXPECT_EQ(section(path, "filter_hash_type"), B{0});
  // The first byte is the number of levels, followed by one run count per level, all zero for a
  // new tree.
  EXPECT_EQ(section(path, "tables"), (B{7, 0, 0, 0, 0, 0, 0, 0}));
  // An empty list is a four-byte count of zero with nothing after it.
  EXPECT_EQ(section(path, "blob_files"), (B{0, 0, 0, 0}));
  EXPECT_EQ(section(path, "blob_gc_stats"), (B{0, 0, 0, 0}));
  // Sections lie back to back from offset 0.
  std::uint64_t pos = 0;
  for (const auto& e : reader->toc().entries()) {
    EXPECT_EQ(e.pos, pos);
    pos += e.len;
  }
  const auto file = read_file(path);
  // The bytes on disk are exactly what encode_version returns, which lets other tests compare
  // versions by their encoding.
  EXPECT_EQ(file, encode_version(Version::create(0, TreeType::Standard)));

  const auto current = read_file(dir / "current");
  ASSERT_EQ(current.size(), kCurrentFileSize);
  // The "current" file is 8 bytes of version id, 16 bytes of the version file's checksum in
  // little-endian order and one closing zero byte: 8 + 16 + 1 = 25. The hash covers the complete
  // version file, so that file's content has to be final before "current" is built.
  B want(8, 0);
  std::uint8_t sum[16];
  Checksum(hash128(file)).encode_le(sum);
  want.insert(want.end(), sum, sum + 16);
  want.push_back(0);
  EXPECT_EQ(current, want);
  EXPECT_EQ(*read_current_version_id(dir.path()), 0u);
  EXPECT_EQ(*check_version_header(dir.path(), 0), 3);
}

TEST(VersionFile, RoundTripWithTablesAndBlobFiles) {
  TempDir dir;
  auto b = std::make_shared<VersionBlobFile>();
  b->id = 5;
  b->checksum = Checksum(55);
  FragmentationMap diff(FragmentationMap::Map{{5, {1, 2, 3}}});
  // Three edits follow version 41, two here and one below, so the version that gets written is 44.
  // The merge has no inputs and merely places table 9 in level 3.
  auto v = Version::create(41, TreeType::Blob)
               .with_new_l0_run({T(1, "a", "c"), T(2, "d", "f")}, std::vector<BlobFilePtr>{b}, diff)
               .with_merge({}, {T(9, "a", "z")}, 3);
  // T has no parameter for the global sequence number, so the table is copied to set it; 77 has to
  // survive the round trip, and tables without one come back with 0.
  auto gs = std::make_shared<VersionTable>(*T(10, "b", "b"));
  gs->global_seqno = 77;
  v = v.with_new_l0_run({gs});
  ASSERT_TRUE(persist_version(dir.path(), v));
  EXPECT_EQ(*read_current_version_id(dir.path()), 44u);

  // Level 0 regroups to [[10, 2], [1]]: 10 (b..b) overlaps 1 (a..c) but not 2 (d..f).
  const auto tables = section(dir / "v44", "tables");
  EXPECT_EQ(tables[0], 7);
  EXPECT_EQ(tables[1], 2);  // runs of level 0
  // One level count, seven run counts, a 4-byte table count for each of 3 runs and 33 bytes for
  // each of 4 tables: 1 + 7 + 12 + 132 = 152. A table's 33 bytes are id 8, checksum type 1,
  // checksum 16 and global sequence number 8.
  EXPECT_EQ(tables.size(), 1u + 7u + 3 * 4u + 4 * 33u);

  auto rec = recover_version(dir.path(), 44);
  ASSERT_TRUE(rec) << rec.error().debug();
  EXPECT_EQ(rec->version_id, 44u);
  EXPECT_EQ(rec->tree_type, TreeType::Blob);
  ASSERT_EQ(rec->levels.size(), 7u);
  ASSERT_EQ(rec->levels[0].size(), 2u);
  EXPECT_EQ(rec->levels[0][0],
            (std::vector<RecoveredTable>{{10, Checksum(10007), 77}, {2, Checksum(2007), 0}}));
  EXPECT_EQ(rec->levels[0][1], (std::vector<RecoveredTable>{{1, Checksum(1007), 0}}));
  EXPECT_EQ(rec->levels[3][0][0].id, 9u);
  EXPECT_EQ(rec->blob_files, (std::vector<std::pair<BlobFileId, Checksum>>{{5, Checksum(55)}}));
  EXPECT_EQ(rec->gc_stats.map().at(5), (FragmentationEntry{1, 2, 3}));

  // Recovery takes the layout from the file but the tables from this map, so every id in the file
  // must have been opened beforehand.
  std::unordered_map<TableId, TablePtr> opened;
  v.for_each_table([&](const TablePtr& t) { opened[t->id] = t; });
  auto back = Version::from_recovery(*rec, opened, {b});
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_version(*back), encode_version(v));
  // Table 9 is still named in the recovered levels; without its opened counterpart recovery has to
  // fail rather than leave out data.
  opened.erase(9);
  auto missing = Version::from_recovery(*rec, opened, {b});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Unrecoverable);
}

// Writes a version file from hand-made sections.
void write_archive(const std::filesystem::path& path,
                   const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& sections) {
  // The container itself is well formed whatever the section bytes are, so a test reaches the
  // version decoder and not just the archive reader.
  pakri::Writer<pakri::VecSink> w{pakri::VecSink()};
  for (const auto& [name, bytes] : sections) {
    ASSERT_TRUE(w.start(name));
    ASSERT_TRUE(w.write(bytes));
  }
  auto sink = std::move(w).into_inner();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(sink->bytes().data()), sink->bytes().size());
}

TEST(VersionFile, RefusesDamagedOrForeignFiles) {
  TempDir dir;
  using Secs = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
  // The same sections as a new tree's version 0; each case departs from them in one section.
  const Secs good = {
      {"format_version", {3}},      {"crate_version", {'3', '.', '1', '.', '1', '0'}},
      {"tree_type", {0}},           {"level_count", {7}},
      {"filter_hash_type", {0}},    {"tables", {7, 0, 0, 0, 0, 0, 0, 0}},
      {"blob_files", {0, 0, 0, 0}}, {"blob_gc_stats", {0, 0, 0, 0}}};
  // Replaces one section in place, or leaves it out when bytes is empty. The order of the others
  // is kept, which the format check below needs when it reads sections[0].
  auto with = [&](std::string_view name, std::optional<std::vector<std::uint8_t>> bytes) {
    Secs s;
    for (const auto& e : good) {
      if (e.first != name) {
        s.push_back(e);
      } else if (bytes) {
        s.emplace_back(e.first, *bytes);
      }
    }
    return s;
  };
  // The two readers divide the work: recover_version accepts a foreign format number, level count
  // or hash type, while check_version_header doesn't notice missing or damaged tables. An empty
  // header_kind therefore means that the header check must pass.
  struct Case {
    const char* what;
    Secs sections;
    bool recover_fails;
    std::optional<Error::Kind> recover_kind;
    std::optional<Error::Kind> header_kind;
  };
  using K = Error::Kind;
  // In the checksum type case the table bytes read as 7 levels, 1 run, a table count of 1 in four
  // bytes, id 1 in eight bytes and then type 1, which is refused. The truncated case claims
  // 0xFFFFFFFF tables and ends there, so the count must not be relied on before the data is read.
  const std::vector<Case> cases = {
      {"no blob_files", with("blob_files", std::nullopt), true, K::Unrecoverable, {}},
      {"no tables", with("tables", std::nullopt), true, K::Unrecoverable, {}},
      {"tree type 2", with("tree_type", std::vector<std::uint8_t>{2}), true, K::InvalidHeader,
       K::InvalidTag},
      {"format 2",
       with("format_version", std::vector<std::uint8_t>{2}),
       false,
       {},
       K::InvalidVersion},
      {"format 9",
       with("format_version", std::vector<std::uint8_t>{9}),
       false,
       {},
       K::InvalidVersion},
      {"6 levels", with("level_count", std::vector<std::uint8_t>{6}), false, {}, K::Io},
      {"bad hash type",
       with("filter_hash_type", std::vector<std::uint8_t>{0, 0}),
       false,
       {},
       K::Io},
      {"no level_count", with("level_count", std::nullopt), false, {}, K::Io},
      {"checksum type 1",
       with("tables", std::vector<std::uint8_t>({7, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1})),
       true,
       K::InvalidTag,
       {}},
      {"truncated tables",
       with("tables", std::vector<std::uint8_t>({7, 1, 0xFF, 0xFF, 0xFF, 0xFF})),
       true,
       K::Io,
       {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The case index serves as version id, so each case has its own file.
    write_archive(dir / ("v" + std::to_string(i)), c.sections);
    auto rec = recover_version(dir.path(), i);
    EXPECT_EQ(!rec, c.recover_fails) << c.what;
    if (!rec && c.recover_kind) {
      EXPECT_EQ(rec.error().kind(), *c.recover_kind) << c.what;
    }
    auto hdr = check_version_header(dir.path(), i);
    EXPECT_EQ(!hdr, c.header_kind.has_value()) << c.what;
    if (!hdr && c.header_kind) {
      EXPECT_EQ(hdr.error().kind(), *c.header_kind) << c.what << " " << hdr.error().debug();
      if (*c.header_kind == K::InvalidVersion) {
        // The error carries the format number that was found, here 2 or 9.
        EXPECT_EQ(hdr.error().byte(), c.sections[0].second[0]);
      }
    }
  }

  // "current" naming a missing version, or a folder where the version file should be.
  auto missing = recover_version(dir.path(), 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::Io);
  std::filesystem::create_directories(dir / "v98");
  EXPECT_FALSE(recover_version(dir.path(), 98));
  EXPECT_FALSE(check_version_header(dir.path(), 98));
  EXPECT_FALSE(read_current_version_id(dir.path()));  // no "current" at all

  // A "current" of 7 bytes.
  std::ofstream(dir / "current", std::ios::binary).write("\0\0\0\0\0\0\0", 7);
  auto cur = read_current_version_id(dir.path());
  ASSERT_FALSE(cur);
  EXPECT_EQ(cur.error().io().kind, IoErrorKind::UnexpectedEof);
}

// Flipped bytes and cut tails anywhere in a version file give errors or a parse, never an
// abort.
TEST(VersionFile, DamageNeverAborts) {
  TempDir dir;
  auto v = Version::create(0, TreeType::Standard)
               .with_new_l0_run({T(1, "a", "c"), T(2, "d", "f")})
               .with_new_l0_run({T(3, "b", "e")});
  const auto good = encode_version(v);
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    auto bytes = good;
    if (round % 2 == 0) {
      // The mask is between 1 and 255, so the chosen byte really changes; a mask of 0 would test
      // the intact file.
      bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    } else {
      // The new size is between 0 and size - 1, so at least one byte is cut and an empty file is
      // possible.
      bytes.resize(rng() % bytes.size());
    }
    std::ofstream(dir / "v7", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    (void)recover_version(dir.path(), 7);
    (void)check_version_header(dir.path(), 7);
  }
}

}  // namespace
}  // namespace ledra
