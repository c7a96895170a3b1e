#include "storage/log/wal_sharded.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "core/log.h"
#include "storage/log/wal_test_util.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

using testing::FileSizeLimit;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using Counts = std::vector<std::uint64_t>;

using testing::bytes;
using testing::kAnyPayload;
using testing::str;

std::unique_ptr<ShardedWal> open_log(const std::string& path, std::uint64_t shards = 4,
                                     ShardedWalOptions o = {}) {
  o.validator = kAnyPayload;
  auto w = ShardedWal::open(path, shards, std::move(o));
  EXPECT_TRUE(w.has_value()) << w.error().to_string();
  return w ? std::move(*w) : nullptr;
}

void append_n(ShardedWal& w, int from, int to) {
  for (int i = from; i < to; ++i) ASSERT_TRUE(w.append(bytes("r" + std::to_string(i))).has_value());
}

// (seq, payload) pairs recovered after `checkpoint`.
std::vector<std::pair<std::uint64_t, std::string>> replay(const std::string& path,
                                                          std::uint64_t checkpoint = 0) {
  auto r = read_sharded_wal_for_replay(path, 4, checkpoint, kAnyPayload);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<std::pair<std::uint64_t, std::string>> out;
  if (r) {
    for (auto& t : r->records) out.emplace_back(t.seq, str(t.payload));
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::string>> seq_range(int from, int to) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (int i = from; i < to; ++i) out.emplace_back(i, "r" + std::to_string(i));
  return out;
}

// Keeps the first `keep` records of a shard file, as a crash that lost its unsynced tail would.
void cut_shard(const std::string& file, std::uint64_t keep) {
  WalWriterOptions o;
  o.validator = kAnyPayload;
  auto w = WalWriter::open(file, o);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->truncate_to_records(keep).has_value());
  w->reset();
  for (const auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
    if (e.path().string().starts_with(file + ".corrupt")) fs::remove(e.path());
  }
}

TEST(ShardNames, PathsDetectionAndMetaFile) {
  EXPECT_EQ(shard_path("/d/tarnu.wal", 2, 4), "/d/tarnu.shard2.wal");
  EXPECT_EQ(shard_path("/d/tarnu.wal", 0, 1), "/d/tarnu.wal");
  EXPECT_EQ(shard_path("/d/log", 1, 3), "/d/log.shard1");
  EXPECT_EQ(shard_path("/d/.hidden", 0, 2), "/d/.hidden.shard0");
  EXPECT_EQ(shard_meta_path("/d/tarnu.wal"), "/d/tarnu.wal.shards");

  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  EXPECT_EQ(detect_shard_count(log), std::nullopt);
  write_file(dir.file("tarnu.shard0.wal"), "");
  write_file(dir.file("tarnu.shard3.wal"), "");    // gaps are not noticed
  write_file(dir.file("tarnu.shard+5x.wal"), "");  // not a number
  write_file(dir.file("tarnu.shard-7.wal"), "");
  write_file(dir.file("tarnu.shard+.wal"), "");
  write_file(dir.file("tarnu.shard9.log"), "");
  EXPECT_EQ(detect_shard_count(log), 4u);
  write_file(dir.file("tarnu.shard+4.wal"), "");
  EXPECT_EQ(detect_shard_count(log), 5u);
  write_file(log, "");
  EXPECT_EQ(detect_shard_count(log), 1u);  // an existing unsharded log wins

  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  } cases[] = {{" 6 \n", 6},
               {"6", 6},
               {"+6", 6},
               {"letters", std::nullopt},
               {"", std::nullopt},
               {"0", 0},
               {"-1", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    write_file(shard_meta_path(log), c.text);
    EXPECT_EQ(read_shard_meta(log), c.want) << "'" << c.text << "'";
  }
}

TEST(ShardCounts, StrictCheckMessages) {
  for (Counts ok : {Counts{5, 5, 4, 4}, Counts{0, 0, 0, 0}, Counts{1, 0, 0, 0}, Counts{}}) {
    EXPECT_EQ(verify_shard_counts(ok), std::nullopt);
  }
  EXPECT_EQ(verify_shard_counts(Counts{5, 3, 5, 5}),
            "WAL shard 1 is truncated: 3 durable records, but round-robin requires at least 4; "
            "aborting recovery instead of silently dropping data");
  EXPECT_EQ(verify_shard_counts(Counts{4, 5, 4, 4}),
            "WAL shard 1 has 5 records, more than the 4 in shard 0; round-robin order broken "
            "(truncated tail); aborting recovery instead of silently dropping data");
}

TEST(ShardCounts, RecoveryPlanKeepsTheGapFreePrefix) {
  struct Case {
    Counts counts;
    std::uint64_t checkpoint;
    std::uint64_t prefix;
    Counts keep;
    std::uint64_t dropped;
  } cases[] = {
      {{3, 3, 2, 2}, 0, 10, {3, 3, 2, 2}, 0},
      {{3, 2, 2, 1}, 0, 7, {2, 2, 2, 1}, 1},  // shard 3's second record never synced
      {{5, 3, 5, 5}, 0, 13, {4, 3, 3, 3}, 5},
      {{0, 4, 4, 4}, 0, 0, {0, 0, 0, 0}, 12},
      {{4, 5, 4, 4}, 16, 16, {4, 4, 4, 4}, 1},
      {{7}, 3, 7, {7}, 0},
      {{2, 2}, 4, 4, {2, 2}, 0},
  };
  for (const auto& c : cases) {
    auto p = plan_shard_recovery(c.counts, c.checkpoint);
    ASSERT_TRUE(p.has_value()) << ::testing::PrintToString(c.counts);
    EXPECT_EQ(p->prefix, c.prefix) << ::testing::PrintToString(c.counts);
    EXPECT_EQ(p->keep, c.keep) << ::testing::PrintToString(c.counts);
    EXPECT_EQ(p->dropped, c.dropped) << ::testing::PrintToString(c.counts);
  }
  // Records the checkpoint covers were durable: losing them is refused.
  auto bad = plan_shard_recovery(Counts{5, 3, 5, 5}, 20);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "WAL shard 1 is truncated: 3 durable records, but round-robin requires at least 5; "
            "aborting recovery instead of silently dropping data");
  EXPECT_FALSE(plan_shard_recovery(Counts{3, 1, 2, 2}, 8).has_value());
}

TEST(ShardedWal, FreshFolderAndExistingLayouts) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  {
    auto w = open_log(log);
    EXPECT_EQ(w->shard_count(), 4u);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fs::file_size(dir.file("tarnu.shard" + std::to_string(i) + ".wal")), 20u);
  }
  EXPECT_EQ(read_file(log + ".shards"), "4");
  EXPECT_EQ(open_log(log, 2)->shard_count(), 4u);  // files win over the setting

  TempDir single;
  const std::string one = single.file("tarnu.wal");
  write_file(one, "");
  {
    auto w = open_log(one, 4);
    EXPECT_EQ(w->shard_count(), 1u);
    EXPECT_EQ(w->shard_paths(), std::vector<std::string>{one});
  }
  EXPECT_EQ(read_file(one + ".shards"), "1");

  TempDir eight;
  for (int i = 0; i < 8; ++i)
    write_file(eight.file("tarnu.shard" + std::to_string(i) + ".wal"), "");
  EXPECT_EQ(open_log(eight.file("tarnu.wal"), 2)->shard_count(), 8u);

  TempDir meta;
  write_file(meta.file("tarnu.wal.shards"), " 6 \n");
  EXPECT_EQ(open_log(meta.file("tarnu.wal"), 2)->shard_count(), 6u);
  TempDir junk;
  write_file(junk.file("tarnu.wal.shards"), "letters");
  EXPECT_EQ(open_log(junk.file("tarnu.wal"), 3)->shard_count(), 3u);
}

// A file name alone never sets the count: a stray number must agree with the shard-count file
// and with the files that exist, or the log is refused with a clear error.
TEST(ShardedWal, StrayShardFileCannotSetTheCount) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  {
    auto w = open_log(log);
    append_n(*w, 0, 8);
  }
  const std::string stray = dir.file("tarnu.shard1099511627776.wal");
  write_file(stray, "");
  auto files = [&] { return std::distance(fs::directory_iterator(dir.path()), {}); };
  const auto before = files();
  auto r = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("implausible"), std::string::npos) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("tarnu.shard1099511627776.wal"), std::string::npos);
  auto w = ShardedWal::open(log, 4, {});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(files(), before);  // nothing created
  // Without the shard-count file the names must be backed by files that exist.
  fs::remove(log + ".shards");
  EXPECT_FALSE(choose_shard_count(log, 4).has_value());
  fs::remove(stray);
  write_file(dir.file("tarnu.shard12.wal"), "");
  EXPECT_FALSE(choose_shard_count(log, 4).has_value());
  fs::remove(dir.file("tarnu.shard12.wal"));
  EXPECT_EQ(choose_shard_count(log, 4).value(), 4u);
  fs::remove(dir.file("tarnu.shard1.wal"));
  fs::remove(dir.file("tarnu.shard2.wal"));
  EXPECT_EQ(choose_shard_count(log, 2).value(), 4u);  // shards 0 and 3 still imply four
  // An implausible configured or recorded count is refused as well.
  TempDir fresh;
  EXPECT_FALSE(choose_shard_count(fresh.file("tarnu.wal"), kWalMaxShards + 1).has_value());
  write_file(fresh.file("tarnu.wal.shards"), "1099511627776");
  EXPECT_FALSE(ShardedWal::open(fresh.file("tarnu.wal"), 4, {}).has_value());
}

// Shard files lost: the shard-count file still says how records are dealt; a lone shard 0 is
// read as shard 0 of a sharded log (never as the unsharded log), so nothing lands at a wrong
// position.
TEST(ShardedWal, MissingShardFilesKeepTheRecordedCount) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  {
    auto w = open_log(log);
    append_n(*w, 0, 8);
  }
  for (int i = 1; i < 4; ++i) fs::remove(dir.file("tarnu.shard" + std::to_string(i) + ".wal"));
  for (bool with_meta : {true, false}) {
    if (!with_meta) fs::remove(log + ".shards");
    log::CaptureSink cap;
    auto r = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->present);
    EXPECT_EQ(r->shard_count, 4u);
    ASSERT_EQ(r->records.size(), 1u);
    EXPECT_EQ(str(r->records[0].payload), "r0");
    if (!with_meta) {
      EXPECT_TRUE(cap.contains("reading it as shard 0 of 4"));
    }
    EXPECT_FALSE(read_sharded_wal_for_replay(log, 4, 4, kAnyPayload).has_value());
  }
  {
    auto w = open_log(log);
    EXPECT_EQ(w->shard_count(), 4u);
    EXPECT_EQ(w->next_record(), 1u);
    append_n(*w, 1, 6);
  }
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(replay(log), seq_range(0, 6));
}

TEST(ShardedWal, RoundRobinContinuesWhereTheFilesEnd) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  {
    auto w = open_log(log);
    append_n(*w, 0, 10);
    EXPECT_EQ(w->record_counts(), (Counts{3, 3, 2, 2}));
  }
  auto w = open_log(log);
  EXPECT_EQ(w->next_record() % 4, 2u);
  append_n(*w, 10, 11);
  EXPECT_EQ(w->record_counts(), (Counts{3, 3, 3, 2}));
  w.reset();
  EXPECT_EQ(replay(log), seq_range(0, 11));
}

// Recovery has just read every shard to its end, so the writer takes what the read found
// instead of scanning again (its validator never runs); a file changed since the read is
// scanned afresh. Either way appends continue each file's records and hash chain, and a torn
// tail the read stopped at is cut.
TEST(ShardedWal, WriterTakesTheRecoveryScanOfAnUnchangedFile) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  {
    auto w = open_log(log);
    append_n(*w, 0, 10);
    ASSERT_TRUE(w->sync_all().has_value());
  }
  const std::string shard1 = shard_path(log, 1, 4);
  write_file(shard1, read_file(shard1) + std::string("\x40\0\0\0torn", 8));
  int checks = 0;
  auto counting = [&](std::span<const std::uint8_t> p) {
    ++checks;
    return !p.empty();
  };
  auto open_counting = [&](std::vector<WalFileScan> known) {
    ShardedWalOptions o;
    o.validator = counting;
    o.known_scans = std::move(known);
    auto w = ShardedWal::open(log, 4, std::move(o));
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    return w ? std::move(*w) : nullptr;
  };
  auto read = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->scans.size(), 4u);
  {
    auto w = open_counting(read->scans);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(w->next_record(), 10u);
    EXPECT_EQ(w->record_counts(), (Counts{3, 3, 2, 2}));
    append_n(*w, 10, 14);
    ASSERT_TRUE(w->sync_all().has_value());
  }
  EXPECT_EQ(replay(log), seq_range(0, 14));

  auto stale = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
  ASSERT_TRUE(stale.has_value());
  {
    auto w = open_log(log);
    append_n(*w, 14, 17);
    ASSERT_TRUE(w->sync_all().has_value());
  }
  {
    auto w = open_counting(stale->scans);
    // Records 14 to 16 went to shards 2, 3 and 0, which are scanned again (4 + 4 + 5 records);
    // shard 1 is unchanged.
    EXPECT_EQ(checks, 13);
    EXPECT_EQ(w->next_record(), 17u);
    append_n(*w, 17, 20);
    ASSERT_TRUE(w->sync_all().has_value());
  }
  EXPECT_EQ(replay(log), seq_range(0, 20));
}

TEST(ShardedWal, BatchIsDealtFromTheCounter) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  auto w = open_log(log);
  append_n(*w, 0, 2);
  std::vector<Payload> batch;
  for (int i = 2; i < 8; ++i) batch.push_back(bytes("r" + std::to_string(i)));
  ASSERT_TRUE(w->batch_append(batch).has_value());
  EXPECT_EQ(w->next_record(), 8u);
  EXPECT_EQ(w->record_counts(), (Counts{2, 2, 2, 2}));
  ASSERT_TRUE(w->batch_append({}).has_value());
  EXPECT_EQ(w->next_record(), 8u);
  w.reset();
  EXPECT_EQ(replay(log), seq_range(0, 8));
  // Shard 2 got list items 0 and 4, shard 3 items 1 and 5.
  auto rd = WalReader::open(dir.file("tarnu.shard2.wal"), kAnyPayload);
  ASSERT_TRUE(rd.has_value());
  std::vector<std::string> got;
  while (auto r = (*rd)->next_record().value()) got.push_back(str(*r));
  EXPECT_EQ(got, (std::vector<std::string>{"r2", "r6"}));
}

TEST(ShardedWal, CheckpointSkipsPerShard) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  {
    auto w = open_log(log);
    append_n(*w, 0, 10);
  }
  EXPECT_TRUE(replay(log, 10).empty());
  EXPECT_EQ(replay(log, 9), seq_range(9, 10));
  EXPECT_EQ(replay(log, 0), seq_range(0, 10));
  TempDir empty;
  auto none = read_sharded_wal_for_replay(empty.file("tarnu.wal"), 4, 0, kAnyPayload);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->present);
}

// A crash with group commit loses a different number of unsynced records per shard. The log
// must still open, keep everything before the first gap and continue in order.
TEST(ShardedWal, UnevenUnsyncedTailsStillOpen) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  ShardedWalOptions o;
  o.sync_mode = WalSyncMode::GroupCommit;
  o.group_size = 4;
  {
    auto w = open_log(log, 4, o);
    append_n(*w, 0, 14);  // synced after record 11; records 12, 13 written, not synced
    ASSERT_TRUE(w->sync_all().has_value());
  }
  // Shards end 4, 4, 3, 3. The crash loses record 13 (shard 1) but not 12 (shard 0).
  cut_shard(dir.file("tarnu.shard1.wal"), 3);
  log::CaptureSink cap;
  EXPECT_EQ(replay(log, 8), seq_range(8, 13));
  {
    auto w = open_log(log);
    EXPECT_EQ(w->record_counts(), (Counts{4, 3, 3, 3}));
    EXPECT_EQ(w->next_record(), 13u);
    append_n(*w, 13, 16);
  }
  EXPECT_EQ(replay(log), seq_range(0, 16));

  // Uneven the other way: a later shard kept a record whose predecessor was lost.
  cut_shard(dir.file("tarnu.shard0.wal"), 3);  // loses seq 12; seq 13, 14, 15 follow the gap
  {
    auto w = open_log(log);
    EXPECT_EQ(w->record_counts(), (Counts{3, 3, 3, 3}));
    EXPECT_EQ(w->next_record(), 12u);
    EXPECT_TRUE(cap.contains("follow a gap in the round-robin order"));
    append_n(*w, 12, 14);
  }
  EXPECT_EQ(replay(log), seq_range(0, 14));
  // The dropped records were kept aside.
  EXPECT_TRUE(fs::exists(dir.file("tarnu.shard1.wal.corrupt")));
}

// Crash simulation: after a sync point each shard file keeps an arbitrary prefix of what was
// written after it (possibly ending inside a record). Every open must succeed, keep every
// record up to the sync point, and continue the global order without a hole.
TEST(ShardedWal, RandomCrashesAfterASyncPointKeepEveryDurableRecord) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const std::string log = dir.file("tarnu.wal");
    ShardedWalOptions o;
    o.sync_mode = WalSyncMode::GroupCommit;
    o.group_size = 1000;  // no sync inside the unsynced stretch
    o.buffer_size = 1024;
    const int durable = 5 + static_cast<int>(rng() % 20);
    const int extra = static_cast<int>(rng() % 30);
    std::vector<std::uint64_t> synced_len;
    std::vector<std::string> paths;
    {
      auto w = open_log(log, 4, o);
      append_n(*w, 0, durable);
      ASSERT_TRUE(w->sync_all().has_value());
      paths = w->shard_paths();
      for (const auto& p : paths) synced_len.push_back(fs::file_size(p));
      for (int i = durable; i < durable + extra; ++i) {
        // Larger records so that buffers spill to the files unevenly.
        ASSERT_TRUE(
            w->append(bytes("r" + std::to_string(i) + std::string(rng() % 600, '.'))).has_value());
      }
      ASSERT_TRUE(w->sync_all().has_value());  // what the OS might have written, at most
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::uint64_t full = fs::file_size(paths[i]);
      const std::uint64_t keep = synced_len[i] + rng() % (full - synced_len[i] + 1);
      fs::resize_file(paths[i], keep);
    }
    auto r = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_GE(r->records.size(), static_cast<std::size_t>(durable)) << "round " << round;
    for (std::size_t k = 0; k < r->records.size(); ++k) {
      ASSERT_EQ(r->records[k].seq, k);
      EXPECT_TRUE(str(r->records[k].payload).starts_with("r" + std::to_string(k)));
    }
    const std::uint64_t recovered = r->records.size();
    {
      auto w = open_log(log, 4, o);
      EXPECT_EQ(w->next_record(), recovered);
      ASSERT_TRUE(w->append(bytes("r" + std::to_string(recovered))).has_value());
    }
    auto again = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->records.size(), recovered + 1);
    EXPECT_EQ(str(again->records.back().payload), "r" + std::to_string(recovered));
  }
}

// Flips one payload byte of record `k` (0-based) of a shard holding records "r<seq>".
void damage_record(const std::string& file, std::uint64_t k) {
  std::string f = read_file(file);
  std::uint64_t off = 20;
  for (std::uint64_t i = 0; i < k; ++i) {
    std::uint32_t len = 0;
    std::memcpy(&len, f.data() + off, 4);
    off += 8 + len + 64;
  }
  f[off + 5] ^= 0x01;
  write_file(file, f);
}

// A record damaged in the middle of one shard is a gap at its global position: nothing after
// it may be replayed at a shifted position, and the writer continues at the gap.
TEST(ShardedWal, DamagedRecordInsideAShardIsAGapAtItsPosition) {
  for (std::uint64_t shards : {4u, 1u}) {
    TempDir dir;
    const std::string log = dir.file("tarnu.wal");
    {
      auto w = open_log(log, shards);
      append_n(*w, 0, 20);
    }
    // Record 1 of shard 1 is seq 5 with four shards; record 1 of the single file is seq 1.
    const std::uint64_t gap = shards == 4 ? 5 : 1;
    damage_record(shard_path(log, 1 % shards, shards), 1);
    log::CaptureSink cap;
    EXPECT_EQ(replay(log), seq_range(0, static_cast<int>(gap))) << shards;
    EXPECT_TRUE(cap.contains("cannot be placed in the log order")) << shards;
    // A checkpoint past the gap covers records whose positions are now unknown.
    auto refused = read_sharded_wal_for_replay(log, 4, gap + 1, kAnyPayload);
    EXPECT_FALSE(refused.has_value()) << shards;
    {
      auto w = open_log(log, shards);
      EXPECT_EQ(w->next_record(), gap) << shards;
      EXPECT_EQ(w->total_records(), gap) << shards;
      append_n(*w, static_cast<int>(gap), static_cast<int>(gap) + 3);
    }
    EXPECT_EQ(replay(log), seq_range(0, static_cast<int>(gap) + 3)) << shards;
  }
}

// ---------------------------------------------------------------------------------------------
// Process crashes and power loss. A child appends records "r<k>" (every append synced, some of
// them as batches) and reports over a pipe each record it was told is durable ("A k") and each
// completed fsync ("S <path> <size>"). The parent kills it at a random moment; for power loss
// it also cuts every file back to its last synced size or zero-fills the unsynced tail, and
// may drop the (never synced) shard-count file. Recovery must hold every acknowledged record,
// in order, and nothing else; the next round continues the same log.

int g_wal_report_fd = -1;

void report_sync(int fd) {
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  struct stat st {};
  if (n <= 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::dprintf(g_wal_report_fd, "S %.*s %lld\n", static_cast<int>(n), path,
            static_cast<long long>(st.st_size));
}

[[noreturn]] void crash_child(const std::string& log, int report_fd, std::uint64_t seed) {
  g_wal_report_fd = report_fd;
  set_sync_observer(report_sync);
  ShardedWalOptions o;
  o.validator = kAnyPayload;
  o.buffer_size = 1024;
  auto w = ShardedWal::open(log, 4, o);
  if (!w) ::_exit(3);
  ::dprintf(report_fd, "R\n");
  std::mt19937_64 rng(seed);
  auto rec = [&](std::uint64_t k) {
    return bytes("r" + std::to_string(k) + std::string(rng() % 400, '.'));
  };
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t k = (*w)->next_record();
    // Now and then a batch large enough to fill the shards side by side.
    const std::uint64_t n = rng() % 32 == 0  ? 400 + rng() % 200
                            : rng() % 4 == 0 ? 1 + rng() % 6
                                             : 1;
    bool ok;
    if (n == 1) {
      ok = (*w)->append(rec(k)).has_value();
    } else {
      std::vector<Payload> batch;
      for (std::uint64_t j = 0; j < n; ++j) batch.push_back(rec(k + j));
      ok = (*w)->batch_append(batch).has_value();
    }
    if (!ok) ::_exit(4);
    for (std::uint64_t j = 0; j < n; ++j)
      ::dprintf(report_fd, "A %llu\n", static_cast<unsigned long long>(k + j));
  }
  ::_exit(0);
}

enum class WalLoss { None, CutToSynced, ZeroUnsynced };

void run_crash_rounds(WalLoss loss, int rounds) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  std::mt19937_64 rng(loss == WalLoss::None ? 7 : loss == WalLoss::CutToSynced ? 11 : 13);
  std::uint64_t durable = 0;  // every record below this was acknowledged in some round
  std::map<std::string, std::uint64_t> synced;  // last synced size of each file, over all rounds
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      crash_child(log, fds[1], rng());
    }
    ::close(fds[1]);
    // Wait until the log is open, then let the child run for a random while.
    std::string text, line;
    for (char c; line != "R" && ::read(fds[0], &c, 1) == 1;) {
      text += c;
      line = c == '\n' ? std::string() : line + c;
    }
    // Mostly wait for the first acknowledged record, so a slow start (sanitizers, a loaded
    // machine) cannot make every round kill the child before it wrote anything.
    if (line == "R" && rng() % 4 != 0) {
      std::string current;
      for (char c; ::read(fds[0], &c, 1) == 1;) {
        text += c;
        if (c != '\n') {
          current += c;
          continue;
        }
        if (current.starts_with("A ")) break;
        current.clear();
      }
    }
    if (line == "R") ::usleep(static_cast<useconds_t>(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("A ")) {
        durable = std::max<std::uint64_t>(durable, std::stoull(line.substr(2)) + 1);
      } else if (line.starts_with("S ")) {
        const auto sp = line.rfind(' ');
        synced[line.substr(2, sp - 2)] = std::stoull(line.substr(sp + 1));
      }  // a line torn by the kill is ignored
    }
    if (loss != WalLoss::None) {
      // Every log file loses what was not synced; a file never synced at all keeps nothing.
      for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string path = fs::canonical(e.path()).string();
        if (!path.ends_with(".wal")) continue;
        const auto it = synced.find(path);
        const std::uint64_t size = it == synced.end() ? 0 : it->second;
        std::error_code ec;
        const std::uint64_t now = fs::file_size(path, ec);
        if (ec || now <= size) continue;
        if (loss == WalLoss::CutToSynced) {
          fs::resize_file(path, size);
        } else {
          std::string f = read_file(path);
          std::fill(f.begin() + static_cast<std::ptrdiff_t>(size), f.end(), '\0');
          write_file(path, f);
        }
      }
      if (rng() % 2 == 0) fs::remove(log + ".shards");  // never synced
    }
    auto r = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
    ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error().to_string();
    ASSERT_GE(r->records.size(), durable) << "round " << round;
    for (std::size_t k = 0; k < r->records.size(); ++k) {
      ASSERT_EQ(r->records[k].seq, k) << "round " << round;
      ASSERT_TRUE(str(r->records[k].payload).starts_with("r" + std::to_string(k)))
          << "round " << round << " seq " << k;
      const char next = str(r->records[k].payload)[1 + std::to_string(k).size()];
      ASSERT_TRUE(str(r->records[k].payload).size() == 1 + std::to_string(k).size() || next == '.');
    }
    // Records recovered beyond the acknowledged ones are kept from now on.
    durable = r->records.size();
  }
  EXPECT_GT(durable, static_cast<std::uint64_t>(rounds));  // the rounds did write something
}

TEST(ShardedWal, ProcessKilledAtRandomKeepsEveryAcknowledgedRecord) {
  run_crash_rounds(WalLoss::None, testing::crash_rounds(8));
}

TEST(ShardedWal, PowerLossKeepsEverySyncedRecord) {
  run_crash_rounds(WalLoss::CutToSynced, testing::crash_rounds(8));
  run_crash_rounds(WalLoss::ZeroUnsynced, testing::crash_rounds(8));
}

TEST(ShardedWal, TruncatedMiddleBelowTheCheckpointIsRefused) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  {
    auto w = open_log(log);
    append_n(*w, 0, 20);
    EXPECT_EQ(w->sync_and_count().value(), 20u);
  }
  cut_shard(dir.file("tarnu.shard1.wal"), 3);
  auto r = read_sharded_wal_for_replay(log, 4, 20, kAnyPayload);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "WAL error: WAL shard 1 is truncated: 3 durable records, but round-robin requires at "
            "least 5; aborting recovery instead of silently dropping data");
}

TEST(ShardedWal, ShardsRotateTogetherAtACheckpoint) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  ShardedWalOptions o;
  o.rotation_threshold = 20 + 3 * 75;
  auto w = open_log(log, 4, o);
  append_n(*w, 0, 10);
  EXPECT_FALSE(w->rotation_due());  // no shard rotates on its own
  append_n(*w, 10, 13);
  EXPECT_TRUE(w->rotation_due());
  EXPECT_EQ(w->record_counts(), (Counts{4, 3, 3, 3}));
  ASSERT_EQ(w->sync_and_count().value(), 13u);
  bool persisted = false;
  auto rotated = w->rotate_at_checkpoint([&]() -> Status {
    // The zero checkpoint is stored while the old files are still in place.
    EXPECT_GT(fs::file_size(dir.file("tarnu.shard0.wal")), 20u);
    persisted = true;
    return {};
  });
  ASSERT_TRUE(rotated.has_value());
  EXPECT_TRUE(*rotated);
  EXPECT_TRUE(persisted);
  EXPECT_EQ(w->record_counts(), (Counts{0, 0, 0, 0}));
  int old_files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().find(".wal.") != std::string::npos &&
        !e.path().string().ends_with(".shards")) {
      ++old_files;
    }
  }
  EXPECT_EQ(old_files, 4);
  append_n(*w, 0, 5);
  w.reset();
  EXPECT_EQ(replay(log, 0), seq_range(0, 5));
  // Not due: nothing happens and the callback is not called.
  auto again = open_log(log, 4, o);
  auto r = again->rotate_at_checkpoint([]() -> Status {
    ADD_FAILURE() << "called";
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

// Emptying cuts every shard to its header and restarts at shard 0 before the zero checkpoint is
// stored; when storing it fails, the log refuses appends (the next open would skip them).
TEST(ShardedWal, EmptyAtCheckpointCutsEveryShard) {
  for (bool persist_fails : {false, true}) {
    SCOPED_TRACE(persist_fails ? "zero checkpoint fails" : "zero checkpoint stored");
    TempDir dir;
    const std::string log = dir.file("tarnu.wal");
    auto w = open_log(log, 4, ShardedWalOptions{});
    append_n(*w, 0, 7);
    ASSERT_EQ(w->sync_and_count().value(), 7u);
    auto st = w->empty_at_checkpoint([&]() -> Status {
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(fs::file_size(dir.file(fmt::format("tarnu.shard{}.wal", i))), 20u);
      if (persist_fails) return std::unexpected(Error::backend("injected"));
      return {};
    });
    EXPECT_EQ(st.has_value(), !persist_fails);
    EXPECT_EQ(w->record_counts(), (Counts{0, 0, 0, 0}));
    EXPECT_EQ(w->append(bytes("r0")).has_value(), !persist_fails);
    if (persist_fails) continue;
    append_n(*w, 1, 3);
    w.reset();
    EXPECT_EQ(replay(log, 0), seq_range(0, 3));
  }
}

TEST(ShardedWal, FailedAppendOrBatchLeavesNoGap) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  ShardedWalOptions o;
  o.buffer_size = 1024;
  auto w = open_log(log, 4, o);
  append_n(*w, 0, 6);
  const std::string big(3000, 'x');
  {
    FileSizeLimit limit(2000);
    ASSERT_FALSE(w->append(bytes(big)).has_value());  // shard 2 cannot take it
    EXPECT_EQ(w->next_record(), 6u);
    // A batch whose third record fails: the two before it are withdrawn from shards 2 and 3.
    std::vector<Payload> batch{bytes("r6"), bytes("r7"), bytes(big)};
    ASSERT_FALSE(w->batch_append(batch).has_value());
    EXPECT_EQ(w->next_record(), 6u);
    EXPECT_EQ(w->record_counts(), (Counts{2, 2, 1, 1}));
    // The same from a batch large enough to fill its shards side by side: shard 0 fails, and
    // shards 1 to 3 give their part back.
    std::vector<Payload> wide{bytes("r6"), bytes("r7"), bytes(std::string(70000, 'y')),
                              bytes("r9")};
    ASSERT_FALSE(w->batch_append(wide).has_value());
    EXPECT_EQ(w->next_record(), 6u);
    EXPECT_EQ(w->record_counts(), (Counts{2, 2, 1, 1}));
  }
  append_n(*w, 6, 9);
  w.reset();
  EXPECT_EQ(replay(log), seq_range(0, 9));
}

// Shard writers only buffer, so a small record first reaches its file in the sync step. A
// write failing there must withdraw the record and keep the round-robin position.
TEST(ShardedWal, WriteFailingInsideTheSyncIsUndone) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  auto w = open_log(log);  // syncs every append
  append_n(*w, 0, 6);
  std::uint64_t largest = 0;
  for (const auto& p : w->shard_paths())
    largest = std::max<std::uint64_t>(largest, fs::file_size(p));
  {
    FileSizeLimit limit(largest);
    ASSERT_FALSE(w->append(bytes("doomed")).has_value());
    std::vector<Payload> batch{bytes("doomed-a"), bytes("doomed-b")};
    ASSERT_FALSE(w->batch_append(batch).has_value());
  }
  EXPECT_EQ(w->next_record(), 6u);
  EXPECT_EQ(w->record_counts(), (Counts{2, 2, 1, 1}));
  append_n(*w, 6, 11);
  w.reset();
  EXPECT_EQ(replay(log), seq_range(0, 11));
}

// Unsynced appends are in the files when append returns: a process that dies right after
// (no destructor runs) loses none of them, in either mode that leaves appends unsynced.
TEST(ShardedWal, UnsyncedAppendsReachTheFilesBeforeReturning) {
  for (WalSyncMode mode : {WalSyncMode::GroupCommit, WalSyncMode::Never}) {
    TempDir dir;
    const std::string log = dir.file("tarnu.wal");
    ShardedWalOptions o;
    o.sync_mode = mode;
    o.group_size = 8;
    auto w = open_log(log, 4, o);
    append_n(*w, 0, 3);
    ASSERT_TRUE(w->batch_append({bytes("r3"), bytes("r4")}).has_value());
    EXPECT_GT(w->unsynced_records(), 0u);
    // Read while the writer is still open, as the next open after a kill would.
    EXPECT_EQ(replay(log), seq_range(0, 5)) << static_cast<int>(mode);
  }
}

// Deferred appends reach the files unsynced in every mode; the next append that syncs syncs
// every shard holding them, not only the shards it touched: a synced record behind an unsynced
// one of another shard would be cut off at the gap.
TEST(ShardedWal, DeferredAppendsAreSyncedByTheNextSyncingAppend) {
  using D = ShardedWal::Durability;
  struct Case {
    WalSyncMode mode;
    D then;
    std::uint64_t unsynced_after;
  };
  const Case cases[] = {
      {WalSyncMode::EveryAppend, D::ByMode, 0},
      {WalSyncMode::GroupCommit, D::ByMode, 0},  // a group of one
      {WalSyncMode::Never, D::ByMode, 4},
      {WalSyncMode::Never, D::Synced, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TempDir dir;
    const std::string log = dir.file("tarnu.wal");
    ShardedWalOptions o;
    o.sync_mode = c.mode;
    auto w = open_log(log, 4, o);
    ASSERT_TRUE(w->batch_append({bytes("r0"), bytes("r1"), bytes("r2")}, D::Deferred));
    EXPECT_EQ(w->unsynced_records(), 3u);
    EXPECT_EQ(replay(log), seq_range(0, 3));
    ASSERT_TRUE(w->append(bytes("r3"), c.then));
    EXPECT_EQ(w->unsynced_records(), c.unsynced_after);
    EXPECT_EQ(replay(log), seq_range(0, 4));
  }
}

// With group commit a failed write withdraws only its own append: the records of earlier
// appends are already in the files, so the log carries on in order.
TEST(ShardedWal, GroupCommitFailedWriteWithdrawsOnlyItsOwnAppend) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  ShardedWalOptions o;
  o.group_size = 4;
  auto w = open_log(log, 4, o);
  append_n(*w, 0, 3);  // written to shards 0..2, not synced
  {
    FileSizeLimit limit(20);
    EXPECT_FALSE(w->append(bytes("r3")).has_value());
  }
  EXPECT_EQ(w->next_record(), 3u);
  append_n(*w, 3, 5);
  ASSERT_TRUE(w->sync_all().has_value());
  w.reset();
  EXPECT_EQ(replay(log), seq_range(0, 5));
  auto again = open_log(log, 4, o);
  EXPECT_EQ(again->next_record(), 5u);
}

// A real full disk: appends fail with ENOSPC until space is freed; what is replayed is exactly
// what was acknowledged, in order.
TEST(ShardedWal, FullDiskLosesNothingAcknowledged) {
  const int rc = testing::run_on_small_fs(64 * 1024, [](const std::string& root) {
    const std::string log = root + "/tarnu.wal";
    const std::string filler = root + "/filler";
    ShardedWalOptions o;
    o.validator = kAnyPayload;
    auto w = ShardedWal::open(log, 4, o);
    if (!w) return 1;
    // Leave a few pages free.
    {
      auto fd = open_file(filler, O_WRONLY | O_CREAT, 0666);
      std::string page(4096, 'f');
      for (int i = 0; i < 11; ++i) {
        if (!fd || !write_all(fd->get(), page.data(), page.size())) break;
      }
    }
    int acked = 0, failures = 0;
    std::string pad(700, '.');
    for (int i = 0; i < 200 && failures < 5; ++i) {
      if ((*w)->append(bytes("r" + std::to_string(acked) + pad)).has_value()) {
        ++acked;
      } else {
        ++failures;
        if ((*w)->next_record() != static_cast<std::uint64_t>(acked)) return 2;
      }
    }
    if (failures == 0) return 3;
    fs::remove(filler);
    for (int i = 0; i < 3; ++i) {
      if ((*w)->append(bytes("r" + std::to_string(acked) + pad)).has_value()) ++acked;
    }
    w->reset();
    auto r = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
    if (!r || r->records.size() != static_cast<std::size_t>(acked)) return 4;
    for (int k = 0; k < acked; ++k) {
      if (!str(r->records[k].payload).starts_with("r" + std::to_string(k) + ".")) return 5;
    }
    return 0;
  });
  if (rc == testing::kNoSmallFs) GTEST_SKIP() << "cannot mount a small tmpfs here";
  EXPECT_EQ(rc, 0);
}

// Shard files created but never synced: a crash leaves them short or zero-filled.
TEST(ShardedWal, BlankShardFilesCountAsEmpty) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  { auto w = open_log(log); }
  write_file(dir.file("tarnu.shard1.wal"), "TW");
  write_file(dir.file("tarnu.shard2.wal"), std::string(20, '\0'));
  write_file(dir.file("tarnu.shard3.wal"), "");
  auto r = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->counts, (Counts{0, 0, 0, 0}));
  {
    auto w = open_log(log);
    ASSERT_TRUE(w);
    append_n(*w, 0, 6);
  }
  EXPECT_EQ(replay(log), seq_range(0, 6));
}

TEST(ShardedWal, ReopenAllKeepsRecordsAndChain) {
  TempDir dir;
  const std::string log = dir.file("tarnu.wal");
  auto w = open_log(log, 2);
  append_n(*w, 0, 3);
  ASSERT_TRUE(w->reopen_all().has_value());
  EXPECT_EQ(w->record_counts(), (Counts{2, 1}));
  append_n(*w, 3, 5);
  w.reset();
  auto r = read_sharded_wal_for_replay(log, 4, 0, kAnyPayload);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->records.size(), 5u);
}

}  // namespace
}  // namespace zuruver::storage
