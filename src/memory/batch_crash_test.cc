// Crash test of put_batch on a folder database on the Kelpo backend. A child process writes
// batches of 2 to 4 records (one chunk each, every record a vector and a payload with one word
// no other write uses) and reports over a pipe each batch before and after the call; the parent
// kills it with SIGKILL at a random moment, for power loss also cuts every file back to its
// last synced size (or zero-fills the unsynced tail), reopens and checks:
//   * every batch is there whole or not at all (in the forms with batches of several chunks:
//     a prefix of its chunks, each whole);
//   * no acknowledged batch is lost after a kill, nor after a power loss with every append
//     synced; under group commit a power loss takes at most the acknowledged batches after the
//     last sync, as a suffix (counted and printed);
//   * the deep text audit passes, and the word of every stored record finds it;
//   * the derived indexes (entries, statistics, namespace counts, state records) equal a
//     rebuild from the records, and after a plain kill the open settled the cut writes
//     without rechecking every record;
//   * put and delete of the batch keys succeed.
// Payloads all have the same number of words, so a text index left behind by the crash has the
// counts of a current one. Runs with every log append synced, with a plain kill and both
// power-loss forms, with group commit of 8 (kill, power loss), with the backend's
// checkpoint (tables written, journals retired) at every flush, and with chunks of 2 and of 1
// record (a batch's earlier chunks are synced only with its last). ZURUVER_CRASH_ROUNDS sets
// the rounds per form (default 3); each form prints its rounds and lost acknowledged batches.
//
// The child is this binary re-executed on the hidden child test below (no thread pool
// inherited through fork). fsync and fdatasync are wrapped here so the child can report what
// reached stable storage; outside the child they only pass the call on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "kelpo/kelpo_backend.h"
#include "memory/embedded.h"
#include "memory/test_util.h"
#include "memory/text_audit.h"
#include "memory/text_index.h"
#include "storage/engine/engine_test_util.h"
#include "storage/test_util.h"

namespace {
int g_sync_report_fd = -1;

void report_sync(int fd) {
  if (g_sync_report_fd < 0) return;
  // By inode: logs and journals are renamed after their last sync.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::dprintf(g_sync_report_fd, "S %llu %lld\n", static_cast<unsigned long long>(st.st_ino),
            static_cast<long long>(st.st_size));
}
}  // namespace

extern "C" int fsync(int fd) {
  const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
  if (rc == 0) report_sync(fd);
  return rc;
}

extern "C" int fdatasync(int fd) {
  const int rc = static_cast<int>(::syscall(SYS_fdatasync, fd));
  if (rc == 0) report_sync(fd);
  return rc;
}

namespace zuruver::memory {
namespace {

namespace fs = std::filesystem;

constexpr int kKeys = 6;
constexpr std::string_view kNs = "crash";

std::string key_name(int k) { return "k" + std::to_string(k); }
// The word only this write of this key carries.
std::string word_of(u64 batch, int k) {
  return "w" + std::to_string(batch) + "x" + std::to_string(k);
}
std::string payload_of(u64 batch, int k) { return "otter " + word_of(batch, k) + " river"; }
// The batch number a stored payload was written by.
u64 batch_of(std::string_view payload) {
  const auto w = payload.find(" w");
  if (w == std::string_view::npos) return 0;
  return std::stoull(std::string(payload.substr(w + 2, payload.find('x', w) - w - 2)));
}

// The i-th key of a batch written with keys of its own (a load: nothing to replace).
std::string fresh_key(u64 batch, int i) {
  return "f" + std::to_string(batch) + "_" + std::to_string(i);
}

// A batch of `count` consecutive keys (wrapping) from `first`.
std::vector<int> batch_keys(int first, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back((first + i) % kKeys);
  return out;
}

Config crash_config(const std::string& dir, std::optional<u32> threshold,
                    std::optional<u32> chunk = std::nullopt) {
  Config c = storage::testing::folder_config();
  c.storage_path = dir;
  c.flush_threshold = threshold;
  c.batch_size = chunk;
  return c;
}

std::optional<u32> u32_from_env(const char* name) {
  const char* t = std::getenv(name);
  if (t == nullptr || *t == '\0') return std::nullopt;
  return static_cast<u32>(std::atoi(t));
}

// Runs only when started by the crash test; loops until killed.
TEST(BatchCrashChild, Writer) {
  const char* dir = std::getenv("ZR_BCRASH_DIR");
  if (!dir) GTEST_SKIP() << "started by BatchCrashTest only";
  const int fd = std::atoi(std::getenv("ZR_BCRASH_FD"));
  const u64 round = std::strtoull(std::getenv("ZR_BCRASH_ROUND"), nullptr, 10);
  g_sync_report_fd = fd;
  kelpo::register_kelpo_backend();
  auto db = Embedded::open_with_config(
      crash_config(dir, u32_from_env("ZR_BCRASH_THRESHOLD"), u32_from_env("ZR_BCRASH_CHUNK")));
  if (!db) std::_Exit(3);
  // Checkpoint forms: every flush writes the backend's tables and retires its journals, and
  // flushes come four times as often.
  const bool checkpoints = std::getenv("ZR_BCRASH_CHECKPOINT") != nullptr;
  const bool fresh = std::getenv("ZR_BCRASH_FRESH") != nullptr;
  if (checkpoints) {
    auto* kb = dynamic_cast<kelpo::KelpoBackend*>((*db->engine_handle())->backend().get());
    if (kb == nullptr) std::_Exit(4);
    kb->set_checkpoint_journal_bytes(1);
  }
  ::dprintf(fd, "R\n");
  std::mt19937 rng(static_cast<unsigned>(round * 7919 + 1));
  for (u64 seq = 1; seq < 100000; ++seq) {
    const u64 batch = round * 100000 + seq;
    const int first = static_cast<int>(rng() % kKeys);
    const int count = 2 + static_cast<int>(rng() % 3);
    std::vector<MemoryInput> inputs;
    std::string keys;
    for (int k : batch_keys(first, count)) {
      MemoryInput in;
      in.ns = std::string(kNs);
      in.key = fresh ? fresh_key(batch, static_cast<int>(inputs.size())) : key_name(k);
      in.payload = payload_of(batch, k);
      in.vector = std::vector<float>{1.0f, static_cast<float>(seq), static_cast<float>(k), 2.0f};
      inputs.push_back(std::move(in));
    }
    ::dprintf(fd, "B %llu %d %d\n", static_cast<unsigned long long>(batch), first, count);
    if (!db->put_batch(std::move(inputs))) std::_Exit(5);
    ::dprintf(fd, "A %llu\n", static_cast<unsigned long long>(batch));
    if (rng() % (checkpoints ? 4 : 16) == 0 && !db->flush()) std::_Exit(6);
  }
  std::_Exit(0);
}

enum class Loss { None, CutToSynced, ZeroUnsynced };

struct FormResult {
  int rounds = 0;
  u64 acknowledged = 0;
  u64 lost = 0;      // acknowledged batches missing where nothing may be lost
  u64 unsynced = 0;  // acknowledged batches a power loss took under group commit (a suffix)
  int checked = 0;   // opens that rechecked every record
};

class BatchCrashTest : public ::testing::Test {
 protected:
  void TearDown() override { storage::testing::use_stand_in_backend(); }
};

u64 inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<u64>(st.st_ino) : 0;
}

// Sizes of every file under `dir`, by inode.
std::map<u64, u64> file_sizes(const fs::path& dir) {
  std::map<u64, u64> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[inode_of(e.path())] = e.file_size();
  }
  return out;
}

void lose_power(const fs::path& dir, const std::map<u64, u64>& synced, Loss loss) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    const u64 now = e.file_size();
    const auto it = synced.find(inode_of(e.path()));
    const u64 keep = it == synced.end() ? 0 : it->second;
    if (now <= keep) continue;
    if (loss == Loss::CutToSynced) {
      fs::resize_file(path, keep);
    } else {
      std::string f = storage::testing::read_file(path);
      std::fill(f.begin() + static_cast<std::ptrdiff_t>(keep), f.end(), '\0');
      storage::testing::write_file(path, f);
    }
  }
}

FormResult run_form(std::optional<u32> threshold, Loss loss, bool checkpoints,
                    std::optional<u32> chunk, bool fresh, int rounds, u64 seed) {
  FormResult out;
  storage::testing::TempDir tmp;
  const std::string dir = (tmp.path() / "db").string();
  std::mt19937_64 rng(seed);
  std::map<u64, u64> synced;  // last synced size of each file, by inode
  {
    // The folder is made (and closed, everything synced) before the first round.
    kelpo::register_kelpo_backend();
    auto db = Embedded::open_with_config(crash_config(dir, threshold));
    EXPECT_TRUE(db && db->close()) << (db ? "close failed" : db.error().to_string());
    synced = file_sizes(dir);
  }
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    std::vector<std::string> env{
        "ZR_BCRASH_DIR=" + dir, "ZR_BCRASH_ROUND=" + std::to_string(round),
        "ZR_BCRASH_THRESHOLD=" + (threshold ? std::to_string(*threshold) : ""),
        "ZR_BCRASH_CHUNK=" + (chunk ? std::to_string(*chunk) : "")};
    if (checkpoints) env.push_back("ZR_BCRASH_CHECKPOINT=1");
    if (fresh) env.push_back("ZR_BCRASH_FRESH=1");
    const storage::testing::TestChild child = storage::testing::spawn_test_child(
        "BatchCrashChild.Writer", "ZR_BCRASH_FD", std::move(env),
        {"ZR_BCRASH_CHECKPOINT", "ZR_BCRASH_FRESH"});
    EXPECT_GE(child.pid, 0);
    if (child.pid < 0) return out;
    const pid_t pid = child.pid;
    // Kill after a random number of acknowledged batches, a random while into the next one.
    const u64 kill_after = 1 + rng() % 30;
    const auto delay = static_cast<useconds_t>(rng() % 3000);
    std::string text, line;
    u64 acks = 0;
    bool killed = false;
    for (char c; ::read(child.reports, &c, 1) == 1;) {
      text += c;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.starts_with("A ") && ++acks == kill_after && !killed) {
        if (delay != 0) ::usleep(delay);
        ::kill(pid, SIGKILL);
        killed = true;
      }
      line.clear();
    }
    ::close(child.reports);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    if (!WIFSIGNALED(status)) return out;

    std::map<u64, std::vector<int>> batches;  // started in this round
    std::set<u64> acked;                      // in batch order, which is the order of the calls
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      std::istringstream f(l);
      std::string tag;
      f >> tag;
      if (tag == "B") {
        u64 b;
        int first, count;
        if (f >> b >> first >> count) batches[b] = batch_keys(first, count);
      } else if (tag == "A") {
        u64 b;
        if (f >> b) acked.insert(b);
      } else if (tag == "S") {
        u64 ino, size;
        if (f >> ino >> size) synced[ino] = size;
      }  // a line torn by the kill is ignored
    }
    out.acknowledged += acked.size();
    if (loss != Loss::None) lose_power(dir, synced, loss);

    kelpo::register_kelpo_backend();
    auto db = Embedded::open_with_config(crash_config(dir, threshold, chunk));
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return out;
    std::map<int, u64> stored;  // key -> batch of its stored payload
    for (int k = 0; k < kKeys; ++k) {
      auto r = db->get(kNs, key_name(k));
      EXPECT_TRUE(r) << r.error().to_string();
      if (r && *r) stored[k] = batch_of((*r)->payload);
    }
    // A kill loses nothing acknowledged. A power loss under group commit may take the
    // acknowledged batches after the last sync, as a suffix of the calls, never with a hole.
    const bool may_lose_suffix = threshold.has_value() && loss != Loss::None;
    // The batch whose payload the i-th key of batch b holds (0: none, or an earlier one).
    auto stored_batch = [&](u64 b, const std::vector<int>& keys, std::size_t i) -> u64 {
      if (!fresh) return stored.contains(keys[i]) ? stored[keys[i]] : 0;
      auto r = db->get(kNs, fresh_key(b, static_cast<int>(i)));
      EXPECT_TRUE(r) << r.error().to_string();
      return r && *r ? batch_of((*r)->payload) : 0;
    };
    std::optional<u64> first_lost;
    for (const auto& [b, keys] : batches) {
      // A batch cut by the crash keeps a prefix of its chunks, each chunk whole (keys a later
      // batch rewrote say nothing).
      const std::size_t per_chunk = chunk ? *chunk : keys.size();
      int present = 0, older = 0;
      std::optional<std::size_t> last_present, first_older;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const u64 s = stored_batch(b, keys, i);
        present += s == b;
        older += s < b;
        if (s == b) last_present = i / per_chunk;
        if (s < b && !first_older) first_older = i / per_chunk;
      }
      EXPECT_FALSE(last_present && first_older && *last_present >= *first_older)
          << "batch " << b << " is there in part: " << present << " of " << keys.size()
          << " in chunks of " << per_chunk;
      if (!acked.contains(b)) continue;
      if (older != 0) {
        if (!first_lost) first_lost = b;
        may_lose_suffix ? ++out.unsynced : ++out.lost;
      } else {
        EXPECT_FALSE(first_lost.has_value())
            << "batch " << b << " survived while the earlier acknowledged batch " << *first_lost
            << " was lost";
      }
    }
    out.checked += db->checked_at_open();
    // A kill keeps the vouch and the markers of the writes it cut: nothing asks for the check.
    if (loss == Loss::None) {
      EXPECT_FALSE(db->checked_at_open());
    }
    testing::expect_derived_equal_rebuild(*db);
    auto audit = db->audit_text_index_deep(std::nullopt);
    EXPECT_TRUE(audit) << audit.error().to_string();
    if (audit) {
      EXPECT_TRUE(audit->passed) << audit->status << ": missing " << audit->missing_entries
                                 << ", unexpected " << audit->unexpected_entries << ", state "
                                 << audit->state_status;
    }
    {
      auto engine = *db->engine_handle();
      auto store = db->index_store(engine);
      for (const auto& [k, b] : stored) {
        auto hits =
            store->scan_prefix(BackendPartition::TextIndex, posting_prefix(kNs, word_of(b, k)));
        EXPECT_TRUE(hits && hits->size() == 1 &&
                    hits->front().first == posting_key(kNs, word_of(b, k), key_name(k)))
            << "the word of " << key_name(k) << " (batch " << b << ") finds nothing";
      }
    }
    // The keys take further writes: a delete and a put each, the put leaving fresh content
    // for the next round.
    const u64 parent_batch = static_cast<u64>(round) * 100000 + 99999;
    for (int k = 0; k < kKeys; ++k) {
      if (k % 2 == 0) {
        auto removed = db->remove(kNs, key_name(k));
        EXPECT_TRUE(removed) << key_name(k) << ": " << removed.error().to_string();
      }
      MemoryInput in;
      in.ns = std::string(kNs);
      in.key = key_name(k);
      in.payload = payload_of(parent_batch, k);
      in.vector = std::vector<float>{1.0f, 0.5f, static_cast<float>(k), 2.0f};
      auto put = db->put(std::move(in));
      EXPECT_TRUE(put) << key_name(k) << ": " << put.error().to_string();
    }
    EXPECT_TRUE(db->close());
    // A clean close leaves everything synced.
    synced = file_sizes(dir);
    ++out.rounds;
    if (::testing::Test::HasFailure()) return out;
  }
  EXPECT_EQ(out.lost, 0u);
  return out;
}

TEST_F(BatchCrashTest, EveryChunkIsWholeAndIndexedAfterSigkill) {
  struct Form {
    const char* name;
    std::optional<u32> threshold;
    Loss loss;
    bool checkpoints = false;
    std::optional<u32> chunk = std::nullopt;  // records per chunk; none: a batch is one chunk
    bool fresh = false;        // every batch writes keys of its own, as a load does
  };
  const Form forms[] = {
      {"every append synced, kill", std::nullopt, Loss::None},
      {"every append synced, power loss (cut)", std::nullopt, Loss::CutToSynced},
      {"every append synced, power loss (zeros)", std::nullopt, Loss::ZeroUnsynced},
      {"group commit 8, kill", 8, Loss::None},
      {"group commit 8, power loss (cut)", 8, Loss::CutToSynced},
      {"every append synced, backend checkpoint at each flush, kill", std::nullopt, Loss::None,
       true},
      {"group commit 8, backend checkpoint at each flush, power loss (cut)", 8, Loss::CutToSynced,
       true},
      // Batches of several chunks: the chunks before the last are synced with the last (new
      // keys only: a chunk that replaces stored records syncs at once).
      {"chunks of 2, new keys, every append synced, kill", std::nullopt, Loss::None, false, 2,
       true},
      {"chunks of 2, new keys, every append synced, power loss (cut)", std::nullopt,
       Loss::CutToSynced, false, 2, true},
      {"chunks of 2, new keys, every append synced, power loss (zeros)", std::nullopt,
       Loss::ZeroUnsynced, false, 2, true},
      {"chunks of 2, every append synced, power loss (cut)", std::nullopt, Loss::CutToSynced, false,
       2},
      // Chunks of 1: up to four chunks a batch, so chunk follow-ups and deferred index inserts
      // run beside earlier chunks' ones when the kill comes.
      {"chunks of 1, new keys, every append synced, kill", std::nullopt, Loss::None, false, 1,
       true},
      {"chunks of 1, every append synced, kill", std::nullopt, Loss::None, false, 1},
  };
  const int rounds = storage::testing::crash_rounds(3);
  u64 seed = 2024;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const FormResult r =
        run_form(f.threshold, f.loss, f.checkpoints, f.chunk, f.fresh, rounds, ++seed);
    std::printf(
        "%s (seed %llu): %d rounds, %llu acknowledged batches, %llu lost, %llu unsynced "
        "dropped, %d opens rechecked every record\n",
        f.name, static_cast<unsigned long long>(seed), r.rounds,
        static_cast<unsigned long long>(r.acknowledged), static_cast<unsigned long long>(r.lost),
        static_cast<unsigned long long>(r.unsynced), r.checked);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zuruver::memory
