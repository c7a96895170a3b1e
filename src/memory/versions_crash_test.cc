// Crash test of the version history on a folder database on the Kelpo backend. A child process
// rewrites a few keys with single puts and with batches that name keys more than once and cross
// chunks, and reports each write it was told succeeded; the parent kills it with SIGKILL at a
// random moment, reopens and checks every key's history: each version at most once, oldest
// first, without a gap, every snapshot the one of its version, holding the newest `limit`
// versions up to the stored one. Four kills per ZURUVER_CRASH_ROUNDS (default 3).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "kelpo/kelpo_backend.h"
#include "memory/embedded.h"
#include "memory/versions.h"
#include "storage/engine/engine_test_util.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {

constexpr int kHistKeys = 3;
constexpr u32 kLimit = 5;
constexpr std::string_view kHistNs = "hist";

std::string hist_key_name(int k) { return "k" + std::to_string(k); }
// Names the version: a snapshot holding it is the snapshot of that version.
std::string payload_of(int k, u64 version) {
  return "<" + hist_key_name(k) + ":" + std::to_string(version) + ">";
}

// The folder database, opened (Kelpo registered first): a small history limit and chunks of two,
// so that trims and batches crossing chunks come often.
Result<Embedded> open_db(const std::string& dir) {
  kelpo::register_kelpo_backend();
  Config c = storage::testing::folder_config();
  c.storage_path = dir;
  c.version_history_limit = kLimit;
  c.batch_size = 2;
  return Embedded::open_with_config(c);
}

// Runs only when started by the crash test (which sets the folder, the seed and the report
// pipe); loops until killed.
TEST(VersionsCrashChild, Writer) {
  if (std::getenv("ZR_VCRASH_DIR") == nullptr) GTEST_SKIP() << "started by the crash test";
  auto db = open_db(std::getenv("ZR_VCRASH_DIR"));
  if (!db) std::_Exit(3);
  const int fd = std::atoi(std::getenv("ZR_VCRASH_FD"));
  std::mt19937_64 rng(std::strtoull(std::getenv("ZR_VCRASH_SEED"), nullptr, 10));
  std::map<int, u64> version;  // the stored version of each key
  for (int k = 0; k < kHistKeys; ++k) {
    auto r = db->get(kHistNs, hist_key_name(k));
    if (!r) std::_Exit(4);
    version[k] = *r ? (*r)->version : 0;
  }
  ::dprintf(fd, "R\n");
  for (;;) {
    std::vector<int> keys;
    const bool single = rng() % 3 == 0;
    const int count = single ? 1 : 2 + static_cast<int>(rng() % 4);
    for (int i = 0; i < count; ++i) keys.push_back(static_cast<int>(rng() % kHistKeys));
    std::vector<MemoryInput> inputs;
    std::map<int, u64> next = version;
    for (int k : keys) {
      MemoryInput in;
      in.ns = std::string(kHistNs);
      in.key = hist_key_name(k);
      in.payload = payload_of(k, ++next[k]);
      in.vector = std::vector<float>{1.0f, static_cast<float>(next[k]), 0.5f};
      inputs.push_back(std::move(in));
    }
    if (single) {
      if (!db->put(std::move(inputs.front()))) std::_Exit(5);
    } else if (!db->put_batch(std::move(inputs))) {
      std::_Exit(6);
    }
    version = next;
    for (int k : keys) {
      ::dprintf(fd, "A %d %llu\n", k, static_cast<unsigned long long>(version[k]));
    }
  }
}

class VersionsCrashTest : public ::testing::Test {
 protected:
  void TearDown() override { storage::testing::use_stand_in_backend(); }
};

TEST_F(VersionsCrashTest, HistoryIsCompleteWithoutDuplicatesAfterSigkill) {
  storage::testing::TempDir tmp;
  const std::string dir = (tmp.path() / "db").string();
  const u64 seed = 4242;
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  std::map<int, u64> acked;  // the newest version of each key a write reported
  const int rounds = storage::testing::crash_rounds(3) * 4;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const storage::testing::TestChild child = storage::testing::spawn_test_child(
        "VersionsCrashChild.Writer", "ZR_VCRASH_FD",
        {"ZR_VCRASH_DIR=" + dir, "ZR_VCRASH_SEED=" + std::to_string(seed + round)});
    ASSERT_GE(child.pid, 0);
    const u64 kill_after = 1 + rng() % 40;
    const auto delay = static_cast<useconds_t>(rng() % 2000);
    std::string line;
    u64 acks = 0;
    bool killed = false;
    for (char c; ::read(child.reports, &c, 1) == 1;) {
      if (c != '\n') {
        line += c;
        continue;
      }
      std::istringstream f(line);
      std::string tag;
      int k;
      unsigned long long v;
      if (f >> tag >> k >> v && tag == "A") {
        acked[k] = v;
        if (++acks == kill_after && !killed) {
          if (delay != 0) ::usleep(delay);
          ::kill(child.pid, SIGKILL);
          killed = true;
        }
      }
      line.clear();
    }
    ::close(child.reports);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

    auto db = open_db(dir);
    ASSERT_TRUE(db) << db.error().to_string();
    auto engine = *db->engine_handle();
    for (int k = 0; k < kHistKeys; ++k) {
      SCOPED_TRACE(hist_key_name(k));
      auto rec = db->get(kHistNs, hist_key_name(k));
      ASSERT_TRUE(rec);
      const u64 stored = *rec ? (*rec)->version : 0;
      ASSERT_GE(stored, acked[k]) << "an acknowledged write was lost";
      if (stored == 0) continue;
      EXPECT_EQ((*rec)->payload, payload_of(k, stored));
      auto history = read_history(*engine, kHistNs, hist_key_name(k));
      ASSERT_TRUE(history) << history.error().to_string();
      ASSERT_FALSE(history->empty());
      std::string listed;
      for (const auto& e : *history) listed += std::to_string(e.version) + " ";
      listed += "(stored entries:";
      u64 ahead = 0;  // entries newer than the stored version
      auto raw = engine->backend()->scan_prefix(BackendPartition::Versions,
                                                 version_prefix(kHistNs, hist_key_name(k)));
      ASSERT_TRUE(raw);
      for (const auto& [key, value] : *raw) {
        u64 v = 0;
        for (std::size_t i = key.size() - 8; i < key.size(); ++i) v = (v << 8) | static_cast<u8>(key[i]);
        listed += " " + std::to_string(v) + "/" + std::to_string(value.size());
        ahead += v > stored;
      }
      listed += ") ";
      SCOPED_TRACE("history " + listed + "stored " + std::to_string(stored) + " acknowledged " +
                   std::to_string(acked[k]));
      for (std::size_t i = 0; i < history->size(); ++i) {
        const HistoryEntry& e = (*history)[i];
        if (i > 0) {
          EXPECT_EQ(e.version, (*history)[i - 1].version + 1) << "a gap or a duplicate";
        }
        EXPECT_NE(e.snapshot.find(payload_of(k, e.version)), std::string::npos)
            << "version " << e.version << " holds another version's snapshot";
      }
      // Every version up to the stored one is there, as far back as the limit. A batch cut
      // short before its chunk reached the engine may have left entries of versions newer than
      // the stored one (the snapshot of a version it replaced within the chunk, a reference
      // that stands for nothing); the key's next writes overwrite them, and until then they
      // count towards the limit.
      const u64 first = history->front().version;
      const u64 last = history->back().version;
      EXPECT_LE(first, stored + ahead >= kLimit ? stored + ahead - kLimit + 1 : 1);
      EXPECT_GE(last, stored);
    }
    acked.clear();
    for (int k = 0; k < kHistKeys; ++k) {
      auto rec = db->get(kHistNs, hist_key_name(k));
      if (rec && *rec) acked[k] = (*rec)->version;
    }
    ASSERT_TRUE(db->close());
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zuruver::memory
