// Keyspaces created with key-value separation options: large values live in blob files, and
// every read (newest state, old snapshot, after flushes, merges, relocation and a reopen)
// sees the values written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "kelpo/database.h"
#include "kelpo/test_util.h"
#include "kelpo/worker_pool.h"
#include "ledra/compaction/strategy.h"
#include "pakri/archive.h"
#include "pakri/test_util.h"

namespace kelpo::separated_test {
namespace {

namespace fs = std::filesystem;
using pakri::testing::TempDir;
using test_util::open_db;
using test_util::MergeAll;
using test_util::S;

constexpr std::uint32_t kThreshold = 256;

CreateOptions separated_options() {
  CreateOptions o;
  ledra::KvSeparationOptions kv;
  kv.separation_threshold = kThreshold;
  kv.file_target_size = 64 * 1024;
  kv.staleness_threshold = 0.25f;
  kv.age_cutoff = 1.0f;
  o.kv_separation_opts = kv;
  return o;
}

// A value that tells its key and version apart from every other.
std::string value_of(const std::string& key, int version, std::size_t len) {
  std::string v = key + "#" + std::to_string(version) + ":";
  while (v.size() < len) v += static_cast<char>('a' + (v.size() * 7 + version) % 26);
  v.resize(len);
  return v;
}

using Model = std::map<std::string, std::string>;

void flush(KeyspaceInner& ks) {
  ks.tree().rotate_memtable();
  auto lock = ks.tree().get_flush_lock();
  auto r = ks.tree().flush(0);
  ASSERT_TRUE(r) << r.error().debug();
}

void merge_all(KeyspaceInner& ks) {
  auto r = ks.tree().compact(MergeAll(), 0);
  ASSERT_TRUE(r) << r.error().debug();
}

// Every key of `model` by point read and the whole keyspace by prefix read, at `seqno`.
void expect_reads(const KeyspaceInner& ks, const Model& model, ledra::SeqNo seqno,
                  const std::string& label) {
  SCOPED_TRACE(label);
  for (const auto& [k, v] : model) {
    auto got = ks.get_at(S(k), seqno);
    ASSERT_TRUE(got) << k << ": " << got.error().debug();
    ASSERT_TRUE(*got) << k;
    ASSERT_EQ((*got)->to_string(), v) << k;
  }
  Model seen;
  auto it = ks.prefix_at(S(""), seqno);
  while (auto kv = it->next()) {
    ASSERT_TRUE(*kv) << kv->error().debug();
    seen.emplace((*kv)->first.to_string(), (*kv)->second.to_string());
  }
  EXPECT_EQ(seen, model);
}

std::size_t blob_files_listed(const KeyspaceInner& ks) {
  const auto list = ks.tree().current_version().blob_files();
  return list ? list->size() : 0;
}

TEST(SeparatedKeyspace, ValuesOnBothSidesOfTheThresholdReadBackThroughFlushMergeAndReopen) {
  TempDir dir;
  const fs::path path = dir / "db";
  Model newest;
  {
    auto db = open_db(path, {});
    ASSERT_TRUE(db);
    auto created = db->create_keyspaces({"blobs"}, separated_options());
    ASSERT_TRUE(created) << created.error().debug();
    Keyspace ks = (*created)[0];
    ASSERT_TRUE(ks->is_separated());
    EXPECT_TRUE(fs::is_directory(ks->tree().blobs_folder()));

    // Even keys hold large values, odd keys small ones; the threshold itself separates.
    auto write_round = [&](int version) {
      for (int i = 0; i < 120; ++i) {
        const std::string k = fmt::format("k{:04}", i);
        const std::size_t len = i % 2 == 0 ? kThreshold + (i % 5) * 300 : kThreshold - 1 - i;
        newest[k] = value_of(k, version, i == 0 ? kThreshold : len);
        ASSERT_TRUE(ks->insert(S(k), S(newest[k])));
      }
    };
    write_round(0);
    expect_reads(*ks, newest, db->supervisor()->visible_seqno().get(), "memtable");
    flush(*ks);
    EXPECT_GT(blob_files_listed(*ks), 0u);
    expect_reads(*ks, newest, db->supervisor()->visible_seqno().get(), "after flush");

    // An old snapshot keeps reading the first round through overwrites, deletes and merges.
    std::optional<SnapshotNonce> snap = db->supervisor()->snapshot_tracker.open();
    const Model first = newest;
    write_round(1);
    for (int i = 0; i < 120; i += 7) {
      const std::string k = fmt::format("k{:04}", i);
      newest.erase(k);
      ASSERT_TRUE(ks->remove(S(k)));
    }
    flush(*ks);
    const auto now = [&] { return db->supervisor()->visible_seqno().get(); };
    expect_reads(*ks, newest, now(), "second flush");
    expect_reads(*ks, first, snap->snapshot_seqno(), "snapshot after second flush");
    merge_all(*ks);
    expect_reads(*ks, newest, now(), "merged");
    expect_reads(*ks, first, snap->snapshot_seqno(), "snapshot after merge");

    snap.reset();
    // With the snapshot gone, merges count the first round stale and relocate what lives.
    const auto listed_before = ks->tree().current_version().blob_files();
    ASSERT_TRUE(listed_before);
    std::set<ledra::BlobFileId> before;
    for (const auto& [id, b] : *listed_before) before.insert(id);
    write_round(2);
    flush(*ks);
    {
      auto r = ks->tree().compact(MergeAll(), now());
      ASSERT_TRUE(r) << r.error().debug();
      r = ks->tree().compact(MergeAll(), now());
      ASSERT_TRUE(r) << r.error().debug();
    }
    std::set<ledra::BlobFileId> after;
    for (const auto& [id, b] : *ks->tree().current_version().blob_files()) after.insert(id);
    for (auto id : before) EXPECT_FALSE(after.contains(id)) << "blob file " << id << " kept";
    expect_reads(*ks, newest, now(), "relocated");
    for (int i = 0; i < 120; i += 3) {  // some writes stay in the journal only
      const std::string k = fmt::format("k{:04}", i);
      newest[k] = value_of(k, 3, i % 2 == 0 ? 2000 : 10);
      ASSERT_TRUE(ks->insert(S(k), S(newest[k])));
    }
  }
  auto db = open_db(path, {});
  ASSERT_TRUE(db);
  Keyspace ks = db->keyspace("blobs");
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->is_separated());
  EXPECT_EQ(ks->options().kv_separation_opts, separated_options().kv_separation_opts);
  expect_reads(*ks, newest, db->supervisor()->visible_seqno().get(), "reopened");
  flush(*ks);
  merge_all(*ks);
  expect_reads(*ks, newest, db->supervisor()->visible_seqno().get(), "reopened and merged");
  EXPECT_FALSE(db->worker_failure());
}

// Random writes, removes, flushes, merges and snapshots on a separated keyspace and a plain
// one side by side: both always read the same, at the newest state and at every open
// snapshot, and again after a reopen. The operations come from a fixed seed, or
// KELPO_SEPARATED_SEED to try others.
TEST(SeparatedKeyspace, ReadsLikeAPlainKeyspaceUnderRandomOperations) {
  const char* env = std::getenv("KELPO_SEPARATED_SEED");
  const std::uint64_t seed = env ? std::strtoull(env, nullptr, 10) : 20261218;
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  TempDir dir;
  const fs::path path = dir / "db";
  auto read_all = [](const KeyspaceInner& ks, ledra::SeqNo s) {
    Model m;
    auto it = ks.prefix_at(S(""), s);
    while (auto kv = it->next()) {
      EXPECT_TRUE(*kv) << kv->error().debug();
      if (!*kv) break;
      m.emplace((*kv)->first.to_string(), (*kv)->second.to_string());
    }
    return m;
  };
  for (int life = 0; life < 2; ++life) {
    auto db = open_db(path, {"plain"});
    ASSERT_TRUE(db);
    auto sep = db->create_keyspaces({"sep"}, separated_options());
    ASSERT_TRUE(sep) << sep.error().debug();
    Keyspace blob = (*sep)[0];
    Keyspace plain = db->keyspace("plain");
    ASSERT_TRUE(blob->is_separated());
    ASSERT_FALSE(plain->is_separated());
    std::vector<std::unique_ptr<SnapshotNonce>> snaps;
    for (int op = 0; op < 600; ++op) {
      const std::string k = fmt::format("k{:03}", rng() % 200);
      const unsigned pick = rng() % 100;
      if (pick < 60) {
        const std::size_t len = rng() % 3 == 0 ? kThreshold + rng() % 4000 : rng() % kThreshold;
        const std::string v = value_of(k, op, len);
        ASSERT_TRUE(blob->insert(S(k), S(v)));
        ASSERT_TRUE(plain->insert(S(k), S(v)));
      } else if (pick < 80) {
        ASSERT_TRUE(blob->remove(S(k)));
        ASSERT_TRUE(plain->remove(S(k)));
      } else if (pick < 88) {
        const ledra::SeqNo s = db->supervisor()->visible_seqno().get();
        auto a = blob->get_at(S(k), s);
        auto b = plain->get_at(S(k), s);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(*a, *b) << k;
      } else if (pick < 93) {
        flush(*blob);
        flush(*plain);
      } else if (pick < 96) {
        const ledra::SeqNo wm = db->supervisor()->snapshot_tracker.get_seqno_safe_to_gc();
        ASSERT_TRUE(blob->tree().compact(MergeAll(), wm));
        ASSERT_TRUE(plain->tree().compact(MergeAll(), wm));
      } else if (pick < 98) {
        snaps.push_back(std::make_unique<SnapshotNonce>(db->supervisor()->snapshot_tracker.open()));
      } else if (!snaps.empty()) {
        snaps.erase(snaps.begin() + static_cast<std::ptrdiff_t>(rng() % snaps.size()));
      }
    }
    const ledra::SeqNo now = db->supervisor()->visible_seqno().get();
    ASSERT_EQ(read_all(*blob, now), read_all(*plain, now));
    for (const auto& s : snaps) {
      ASSERT_EQ(read_all(*blob, s->snapshot_seqno()), read_all(*plain, s->snapshot_seqno()))
          << "snapshot " << s->snapshot_seqno();
    }
    EXPECT_FALSE(db->worker_failure());
  }
}

// Damaged blob files of a closed database: reopening and reading either fail with an error
// value or return the value written, never another key's value and never an abort.
TEST(SeparatedKeyspace, DamagedOrMissingBlobFilesAreErrorsAtOpenOrRead) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& blobs);
  };
  auto flip = [](const fs::path& p, std::uint64_t at) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x20));
  };
  static decltype(flip) flip_at = flip;
  const Case cases[] = {
      {"flipped byte in the middle",
       [](const fs::path& b) { flip_at(b / "0", fs::file_size(b / "0") / 2); }},
      {"flipped checksum byte at the end",
       [](const fs::path& b) {
         flip_at(b / "0", fs::file_size(b / "0") - pakri::kTrailerSize + 6);
       }},
      {"cut in half",
       [](const fs::path& b) { fs::resize_file(b / "0", fs::file_size(b / "0") / 2); }},
      {"cut to nothing", [](const fs::path& b) { fs::resize_file(b / "0", 0); }},
      {"missing", [](const fs::path& b) { fs::remove(b / "0"); }},
      {"another file in its place",
       [](const fs::path& b) {
         fs::copy_file(b / "1", b / "0", fs::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "db";
    Model written;
    fs::path blobs;
    {
      auto db = open_db(path, {});
      ASSERT_TRUE(db);
      auto created = db->create_keyspaces({"blobs"}, separated_options());
      ASSERT_TRUE(created) << created.error().debug();
      Keyspace ks = (*created)[0];
      blobs = ks->tree().blobs_folder();
      // Two flushes, two blob files (0 and 1) of the same size with different keys.
      for (int file = 0; file < 2; ++file) {
        for (int i = 0; i < 40; ++i) {
          const std::string k = fmt::format("f{}k{:03}", file, i);
          written[k] = value_of(k, file, i % 2 == 0 ? 1000 : 20);
          ASSERT_TRUE(ks->insert(S(k), S(written[k])));
        }
        flush(*ks);
      }
      ASSERT_EQ(blob_files_listed(*ks), 2u);
    }
    c.damage(blobs);

    Config config = Config::make_new(path);
    config.worker_thread_count = 1;
    auto db = Database::open(config, {});
    if (!db) continue;  // refused at open: an error value
    Keyspace ks = (*db)->keyspace("blobs");
    ASSERT_TRUE(ks);
    const ledra::SeqNo now = (*db)->supervisor()->visible_seqno().get();
    int errors = 0;
    for (const auto& [k, v] : written) {
      auto got = ks->get_at(S(k), now);
      if (!got) {
        ++errors;
        continue;
      }
      ASSERT_TRUE(*got) << k;
      EXPECT_EQ((*got)->to_string(), v) << k;
    }
    auto it = ks->prefix_at(S(""), now);
    while (auto kv = it->next()) {
      if (!*kv) {
        ++errors;
        break;
      }
      EXPECT_EQ((*kv)->second.to_string(), written.at((*kv)->first.to_string()));
    }
    EXPECT_GT(errors, 0) << "damage that a read passes over unnoticed";
    // Values in the tables and in the other blob file read as ever.
    EXPECT_EQ((*ks->get_at(S("f0k001"), now))->to_string(), written["f0k001"]);
    EXPECT_EQ((*ks->get_at(S("f1k000"), now))->to_string(), written["f1k000"]);
  }
}

std::set<std::string> blob_files_on_disk(const KeyspaceInner& ks) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(ks.tree().blobs_folder())) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::set<std::string> blob_file_names_listed(const KeyspaceInner& ks) {
  std::set<std::string> out;
  if (const auto list = ks.tree().current_version().blob_files()) {
    for (const auto& [id, b] : *list) out.insert(std::to_string(id));
  }
  return out;
}

// The blob files some table of the current version points into.
std::set<std::string> blob_files_referenced(const KeyspaceInner& ks) {
  std::set<std::string> out;
  ks.tree().current_version().for_each_table([&](const ledra::TablePtr& t) {
    auto refs = t->reader->table()->list_blob_file_references();
    EXPECT_TRUE(refs) << refs.error().debug();
    if (!refs || !*refs) return;
    for (const auto& r : **refs) out.insert(std::to_string(r.blob_file_id));
  });
  return out;
}

// Does for `ks` what the workers do once its memtable is full: the rotation, the flush it
// queues and the compaction checks, repeated until a check leaves the version as it was.
// Returns how many blob files the compactions wrote (relocated values).
std::size_t rotate_and_settle(Database& db, const Keyspace& ks) {
  const WorkerContext ctx{db.supervisor(), std::make_shared<WorkerChannel>(),
                          std::make_shared<CompactionCounters>(), 1, 0};
  auto handle = [&](WorkerMessage m) {
    auto r = handle_worker_message(ctx, std::move(m));
    EXPECT_TRUE(r) << r.error().debug();
  };
  handle(WorkerMessage{WorkerMessage::Kind::Rotate, ks, ks->tree().active_memtable()->id()});
  while (auto m = ctx.channel->try_recv()) {
    if (m->kind != WorkerMessage::Kind::Compact) handle(std::move(*m));
  }
  const std::set<std::string> flushed = blob_file_names_listed(*ks);
  for (;;) {
    const std::uint64_t before = ks->tree().current_version().id();
    handle(WorkerMessage::compact(ks));
    if (ks->tree().current_version().id() == before) break;
  }
  std::size_t relocated = 0;
  for (const auto& f : blob_file_names_listed(*ks)) relocated += !flushed.contains(f);
  return relocated;
}

// Overwrites of large values through the workers' own steps: once the compactions settle,
// the current version lists exactly the blob files its tables point into and the folder
// holds exactly those, without waiting for a later rotation or merge.
TEST(SeparatedKeyspace, OnlyBlobFilesTheCurrentVersionNeedsStayOnceCompactionsSettle) {
  TempDir dir;
  auto db = open_db(dir / "db", {});
  ASSERT_TRUE(db);
  CreateOptions options = separated_options();
  options.compaction_strategy = LeveledStrategy{2, 64 * 1024, {4.0f}};
  auto created = db->create_keyspaces({"blobs"}, options);
  ASSERT_TRUE(created) << created.error().debug();
  Keyspace ks = (*created)[0];
  Model newest;
  std::size_t relocated = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Every key first, then a third of them each round; a third is never written again, so
    // the first files go partly stale and their live values are relocated.
    for (int i = 0; i < 60; ++i) {
      if (round != 0 && i % 3 != 1 + round % 2) continue;
      const std::string k = fmt::format("k{:03}", i);
      newest[k] = value_of(k, round, 1500 + (i % 4) * 500);
      ASSERT_TRUE(ks->insert(S(k), S(newest[k])));
    }
    relocated += rotate_and_settle(*db, ks);
    const std::set<std::string> listed = blob_file_names_listed(*ks);
    EXPECT_EQ(listed, blob_files_referenced(*ks));
    EXPECT_EQ(blob_files_on_disk(*ks), listed);
    expect_reads(*ks, newest, db->supervisor()->visible_seqno().get(), "newest");
  }
  EXPECT_GT(relocated, 0u) << "no merge relocated values";
  EXPECT_FALSE(db->worker_failure());
}

// A snapshot, and a reader that holds no snapshot but an older state, keep reading the blob
// files a merge unlisted; the files leave the disk once the snapshot is released (at the
// next worker step) or the reader is dropped.
TEST(SeparatedKeyspace, ASnapshotOrAnOpenReaderKeepsTheBlobFilesItReads) {
  TempDir dir;
  auto db = open_db(dir / "db", {});
  ASSERT_TRUE(db);
  CreateOptions options = separated_options();
  options.compaction_strategy = LeveledStrategy{1, 64ull << 20, {10.0f}};
  auto created = db->create_keyspaces({"blobs"}, options);
  ASSERT_TRUE(created) << created.error().debug();
  Keyspace ks = (*created)[0];
  SupervisorInner& sup = *db->supervisor();
  // Every key again, then the workers' steps: each round's merge leaves the files of the
  // round before wholly stale unless something still reads them.
  auto round = [&](int version) {
    Model m;
    for (int i = 0; i < 40; ++i) {
      const std::string k = fmt::format("k{:03}", i);
      m[k] = value_of(k, version, 1000);
      EXPECT_TRUE(ks->insert(S(k), S(m[k])));
    }
    rotate_and_settle(*db, ks);
    return m;
  };
  auto on_disk = [&](const std::set<std::string>& files) {
    const auto disk = blob_files_on_disk(*ks);
    return std::all_of(files.begin(), files.end(), [&](const auto& f) { return disk.contains(f); });
  };
  auto none_on_disk = [&](const std::set<std::string>& files) {
    const auto disk = blob_files_on_disk(*ks);
    return std::none_of(files.begin(), files.end(),
                        [&](const auto& f) { return disk.contains(f); });
  };

  const Model first = round(0);
  const std::set<std::string> first_files = blob_file_names_listed(*ks);
  ASSERT_FALSE(first_files.empty());
  auto snap = std::make_unique<SnapshotNonce>(sup.snapshot_tracker.open());
  round(1);
  expect_reads(*ks, first, snap->snapshot_seqno(), "snapshot after the merge");
  EXPECT_TRUE(on_disk(first_files));
  snap.reset();
  const Model third = round(2);
  EXPECT_TRUE(none_on_disk(first_files));
  EXPECT_EQ(blob_files_on_disk(*ks), blob_file_names_listed(*ks));

  // A reader that took one item before the merge reads the rest from the unlisted files.
  const std::set<std::string> third_files = blob_file_names_listed(*ks);
  auto it = ks->prefix(S(""));
  Model seen;
  auto take = [&] {
    auto kv = it->next();
    ASSERT_TRUE(kv && *kv);
    seen.emplace((*kv)->first.to_string(), (*kv)->second.to_string());
  };
  take();
  const Model fourth = round(3);
  for (const auto& f : third_files) EXPECT_FALSE(blob_file_names_listed(*ks).contains(f)) << f;
  EXPECT_TRUE(on_disk(third_files));
  while (seen.size() < third.size()) take();
  EXPECT_EQ(seen, third);
  it.reset();
  EXPECT_TRUE(none_on_disk(third_files));
  EXPECT_EQ(blob_files_on_disk(*ks), blob_file_names_listed(*ks));
  expect_reads(*ks, fourth, sup.visible_seqno().get(), "newest");
  Model viewed;
  auto views = ks->prefix_views(S(""));
  while (auto kv = views->next()) {
    ASSERT_TRUE(*kv) << kv->error().debug();
    viewed.emplace((*kv)->key_view(), (*kv)->value_view());
  }
  EXPECT_EQ(viewed, fourth);
  EXPECT_FALSE(db->worker_failure());
}

}  // namespace
}  // namespace kelpo::separated_test
