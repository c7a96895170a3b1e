// Crash tests: a child process writes to a folder database on the Kelpo backend and reports
// each operation before and after it runs, with whether the log holds every record appended so
// far synced, and every sync of a log file with the size it synced. The parent kills it with
// SIGKILL (a random moment, or a scripted one: the child kills itself), reopens and checks the
// nodes against the acknowledged operations.
//
// With group commit (ZURUVER_FLUSH_THRESHOLD above 1) acknowledged writes after the last sync of
// the log may be lost, but only as a whole suffix: the recovered nodes must equal the state after
// some prefix of the operations that holds every operation acknowledged as durable. Anything
// else (a durable write lost, a hole, a node half old and half new) fails the round.
//
// The power-loss variants also cut each log file back to its last synced size, or overwrite its
// unsynced tail with zeros or garbage, before reopening.
//
// The random rounds insert, update (also of flushed nodes), delete, write batches (leaving the
// index inserts of new ids running into the next step), flush,
// close and reopen, compact the log, rewrite tier L0 and rebuild the vector index, growing tier
// L0 as they go. The sync rounds kill the child at each file sync (log, store, index, backend
// journal) of one flush or close in turn, so every step of emptying the log is cut once.
// ZURUVER_CRASH_ROUNDS sets the rounds per variant (default 4), ZURUVER_CRASH_SEED the kill
// moments of the random rounds (default 12345); ZR_CRASH_TRACE prints every report.
//
// The child is this test binary re-executed on the hidden child test below, so that it starts
// with a clean process (no thread pool inherited through fork).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "kelpo/journal/writer.h"
#include "kelpo/kelpo_backend.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_test_util.h"
#include "storage/fs_util.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

namespace fs = std::filesystem;
using testing::folder_config;
using testing::make_node;

constexpr std::uint32_t kIds = 48;
constexpr std::uint32_t kBatch = 3;  // a batch writes ids id .. id + kBatch - 1 (wrapping)

std::uint32_t batch_id(std::uint32_t id, std::uint32_t k) { return 1 + (id - 1 + k) % kIds; }

// 1 KiB vectors: tier L0 starts small, so the rounds also kill the child while it grows and
// remaps the file (and after a re-layout shrank it). The version sits in the vector and in a
// field, so a node mixing two versions is caught.
UnifiedNode crash_node(std::uint32_t id, std::uint32_t version) {
  std::vector<float> v(256, 0.5f);
  v[0] = static_cast<float>(version);
  UnifiedNode n = make_node(id, std::move(v));
  n.fields["v"] = FieldValue::make_int(version);
  return n;
}

enum Op : std::uint8_t {
  kInsert = 0,
  kDelete = 1,
  kFlush = 2,
  kCompactLog = 3,
  kBatchOp = 4,
  kRelayout = 5,
  kRebuild = 6,
  kClose = 7,  // flush, drop the engine, open it again
};

struct Report {
  std::uint8_t kind;     // 0: about to run, 1: done, 2: a log file synced
  std::uint8_t op;       // Op
  std::uint8_t durable;  // done: every log record appended so far is synced
  std::uint32_t id;
  std::uint32_t version;
  std::uint64_t size;  // synced: the file's size
  char file[40];       // synced: the file's name
};

int g_report_fd = -1;
// Sync rounds: the child kills itself at this sync of a flush or close (0: never).
int g_kill_at_sync = 0;
bool g_in_flush = false;

void count_flush_sync() {
  if (g_in_flush && g_kill_at_sync > 0 && --g_kill_at_sync == 0) ::kill(::getpid(), SIGKILL);
}

void count_journal_sync(const fs::path&, std::uint64_t) { count_flush_sync(); }

bool write_report(const Report& r) {
  return ::write(g_report_fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

// Reports every sync of a log file of the database.
void report_log_sync(int fd) {
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  struct stat st {};
  if (n <= 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    count_flush_sync();  // a folder
    return;
  }
  const std::string name = fs::path(std::string(path, static_cast<std::size_t>(n))).filename();
  if (!name.ends_with(".wal") || name.size() >= sizeof(Report::file)) {
    count_flush_sync();
    return;
  }
  Report r{};
  r.kind = 2;
  r.size = static_cast<std::uint64_t>(st.st_size);
  std::memcpy(r.file, name.data(), name.size());
  (void)write_report(r);
  count_flush_sync();
}

template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

Config child_config() {
  Config c = folder_config();
  if (const char* g = std::getenv("ZURUVER_FLUSH_THRESHOLD"))
    c.flush_threshold = static_cast<std::uint32_t>(std::atoi(g));
  return c;
}

struct Step {
  Op op;
  std::uint32_t id;
  std::uint32_t version;
};

// Scripted rounds: the child runs the steps, then kills itself.
const std::map<std::string, std::vector<Step>>& scripts() {
  static const std::vector<Step> close_between_writes = {
      {kBatchOp, 1, 1}, {kInsert, 2, 2}, {kDelete, 3, 3},
      {kClose, 0, 0},   {kInsert, 4, 4}, {kDelete, 1, 5}};
  static const std::map<std::string, std::vector<Step>> s = {
      // The reported case: a batch, a flush, then an update of a flushed node.
      {"update-after-flush", {{kBatchOp, 1, 1}, {kBatchOp, 4, 1}, {kFlush, 0, 0}, {kInsert, 3, 2}}},
      // A delete after an unsynced insert: the delete may not outlive the insert.
      {"delete-after-insert",
       {{kBatchOp, 1, 1}, {kFlush, 0, 0}, {kInsert, 7, 2}, {kDelete, 2, 3}, {kInsert, 8, 4}}},
      // A batch rewriting flushed nodes after an unsynced insert.
      {"batch-update-after-flush",
       {{kBatchOp, 1, 1}, {kBatchOp, 4, 1}, {kFlush, 0, 0}, {kInsert, 9, 2}, {kBatchOp, 2, 3}}},
      // Writes and a delete, a close, then writes that must land after the emptied log.
      {"writes-close-writes", close_between_writes},
      // The same, with every node read and then idle long enough that the close's flush
      // quantizes them and saves the index again.
      {"writes-quantizing-close-writes", close_between_writes},
  };
  return s;
}

// Runs only when started by a crash test; loops until killed.
TEST(EngineCrashChild, Writer) {
  const char* dir = std::getenv("ZR_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "started by EngineCrashTest only";
  g_report_fd = std::atoi(std::getenv("ZR_CRASH_FD"));
  const std::uint32_t round = static_cast<std::uint32_t>(std::atoi(std::getenv("ZR_CRASH_ROUND")));
  const char* script = std::getenv("ZR_CRASH_SCRIPT");
  if (const char* k = std::getenv("ZR_CRASH_KILL_AT_SYNC")) g_kill_at_sync = std::atoi(k);
  kelpo::register_kelpo_backend();
  set_sync_observer(report_log_sync);
  kelpo::journal::set_sync_observer(count_journal_sync);
  auto opened = StorageEngine::open_with_config(dir, child_config());
  if (!opened) std::_Exit(3);
  std::shared_ptr<StorageEngine> e = std::move(*opened);
  std::mt19937 rng(round * 7919 + 1);
  auto pick_step = [&](std::uint32_t seq) {
    const std::uint32_t pick = rng() % 32;
    const Op op = pick < 8     ? kDelete
                  : pick == 8  ? kFlush
                  : pick == 9  ? kCompactLog
                  : pick < 14  ? kBatchOp
                  : pick < 16  ? kRelayout
                  : pick == 16 ? kRebuild
                  : pick == 17 ? kClose
                               : kInsert;
    return Step{op, static_cast<std::uint32_t>(1 + rng() % kIds), round * 10000 + seq};
  };
  const std::vector<Step>* steps = script ? &scripts().at(script) : nullptr;
  for (std::uint32_t seq = 1; seq < 10000; ++seq) {
    if (steps && seq > steps->size()) ::kill(::getpid(), SIGKILL);
    const Step s = steps ? (*steps)[seq - 1] : pick_step(seq);
    Report r{};
    r.op = s.op;
    r.id = s.id;
    r.version = s.version;
    if (!write_report(r)) std::_Exit(4);
    const bool quantizing =
        script && std::string_view(script) == "writes-quantizing-close-writes";
    if (s.op == kClose && quantizing) {
      for (std::uint32_t id = 1; id <= kIds; ++id) (void)e->get(id);
      auto& gov = e->quantization_governor();
      for (int t = 0; t <= 100; ++t) gov.advance_tick();
    }
    g_in_flush = s.op == kFlush || s.op == kClose;
    if (s.op == kClose) {
      if (!e->flush()) std::_Exit(5);
      e.reset();
      auto again = StorageEngine::open_with_config(dir, child_config());
      if (!again) std::_Exit(3);
      e = std::move(*again);
      // The close saved the quantized codes (node 2 is live: written, then rewritten).
      if (quantizing && e->index()->is_sq8_vector(2) != true) std::_Exit(6);
    }
    StorageEngine& en = *e;
    Status st = s.op == kDelete       ? en.remove(s.id, "crash test")
                : s.op == kFlush      ? en.flush()
                : s.op == kClose      ? Status{}
                : s.op == kCompactLog ? en.compact_wal()
                : s.op == kRelayout   ? status_of(en.compact_layout_bfs())
                : s.op == kRebuild    ? status_of(en.rebuild_vector_index())
                : s.op == kBatchOp    ? [&] {
                    std::vector<UnifiedNode> batch;
                    for (std::uint32_t k = 0; k < kBatch; ++k)
                      batch.push_back(crash_node(batch_id(s.id, k), s.version));
                    // The index inserts of new ids go on beside the steps that follow.
                    BatchInsertOptions o;
                    o.defer_index = true;
                    return en.batch_insert_with_opts(batch, o);
                  }()
                                      : en.insert(crash_node(s.id, s.version));
    if (!st) std::_Exit(5);
    g_in_flush = false;
    r.kind = 1;
    r.durable = en.wal()->unsynced_records() == 0;
    if (!write_report(r)) std::_Exit(4);
  }
  std::_Exit(0);
}

enum class Loss { None, CutToSynced, ZeroUnsynced, GarbageUnsynced };

using Model = std::map<std::uint32_t, std::uint32_t>;  // id -> version of its live write

// One log record: a node write or delete (a batch logs one record per node, in batch order).
struct Rec {
  bool del;
  std::uint32_t id;
  std::uint32_t version;
};

void add_records(std::vector<Rec>& out, const Report& x) {
  if (x.op == kBatchOp) {
    for (std::uint32_t k = 0; k < kBatch; ++k) out.push_back({false, batch_id(x.id, k), x.version});
  } else if (x.op == kDelete || x.op == kInsert) {
    out.push_back({x.op == kDelete, x.id, x.version});
  }
}

void apply_op(Model& m, const Rec& r) {
  if (r.del) {
    m.erase(r.id);
  } else {
    m[r.id] = r.version;
  }
}

std::string show(const Model& m) {
  std::string s;
  for (const auto& [id, v] : m) s += std::to_string(id) + ":" + std::to_string(v) + " ";
  return s;
}

struct Totals {
  std::uint32_t rounds = 0;
  std::uint64_t acked_writes = 0;      // acknowledged node writes and deletes (log records)
  std::uint64_t unsynced_dropped = 0;  // acknowledged after the last sync, lost as a suffix
  std::uint64_t durable_lost = 0;      // must stay 0
};

class CrashRun {
 public:
  CrashRun(std::optional<std::uint32_t> group, Loss loss) : group_(group), loss_(loss) {
    kelpo::register_kelpo_backend();
  }
  ~CrashRun() { testing::use_stand_in_backend(); }

  // One round: start the child (random steps, or `script`; with `kill_at_sync`, killed at that
  // sync of a flush or close), kill it, damage the log as the loss mode says, reopen and check.
  // Fatal failures end the round with a test failure.
  void round(std::uint32_t round, const char* script, std::mt19937& rng, int kill_at_sync = 0) {
    const std::string path = dir_.path().string();
    // What the files hold now was left by the last checking open: the baseline a power loss
    // during the child's run falls back to.
    synced_.clear();
    if (fs::exists(dir_.path() / kDataDirName)) {
      for (const auto& f : fs::directory_iterator(dir_.path() / kDataDirName)) {
        const std::string name = f.path().filename();
        if (name.ends_with(".wal")) synced_[name] = fs::file_size(f.path());
      }
    }
    std::vector<std::string> env = {"ZR_CRASH_DIR=" + path,
                                    "ZR_CRASH_ROUND=" + std::to_string(round)};
    if (script) env.push_back(std::string("ZR_CRASH_SCRIPT=") + script);
    if (kill_at_sync > 0) env.push_back("ZR_CRASH_KILL_AT_SYNC=" + std::to_string(kill_at_sync));
    if (group_) env.push_back("ZURUVER_FLUSH_THRESHOLD=" + std::to_string(*group_));
    const testing::TestChild child = testing::spawn_test_child(
        "EngineCrashChild.Writer", "ZR_CRASH_FD", std::move(env), {"ZURUVER_FLUSH_THRESHOLD"});
    ASSERT_GE(child.pid, 0);
    const pid_t pid = child.pid;
    const int report_fd = child.reports;
    // Kill after a random number of acknowledgements: the child is somewhere inside its next
    // operation by then.
    const std::uint32_t kill_after = 1 + rng() % 40;
    std::vector<Report> reports;
    std::uint32_t acks = 0;
    bool killed = script != nullptr;
    Report r;
    while (::read(report_fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
      reports.push_back(r);
      if (r.kind == 1 && ++acks == kill_after && !killed) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    ::close(report_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;

    // The log records of the node operations in order; `durable` of them were acknowledged as
    // synced, `acked` acknowledged; the records of one more operation may have been written.
    // Recovery keeps a prefix of the records, so a batch cut by the crash may come back in part
    // (a prefix of its nodes).
    std::vector<Rec> ops;
    std::size_t durable = 0, acked = 0;
    bool in_flight = false;
    for (const Report& x : reports) {
      if (std::getenv("ZR_CRASH_TRACE")) {
        fprintf(stderr, "TRACE round %u kind %u op %u id %u v %u durable %u file %s size %llu\n",
                round, x.kind, x.op, x.id, x.version, x.durable, x.file,
                static_cast<unsigned long long>(x.size));
      }
      if (x.kind == 2) {
        synced_[x.file] = x.size;
        continue;
      }
      const bool node_op = x.op == kInsert || x.op == kDelete || x.op == kBatchOp;
      if (x.kind == 0) {
        add_records(ops, x);
        in_flight = node_op;
        continue;
      }
      in_flight = false;
      if (x.op == kFlush || x.op == kClose) ++flushes_done_;
      if (node_op) acked = ops.size();
      if (x.durable) durable = ops.size();
    }
    totals_.acked_writes += acked;
    if (loss_ != Loss::None) damage_unsynced_log_tails(round, rng);

    auto e = StorageEngine::open_with_config(path, folder_config());
    ASSERT_TRUE(e) << "round " << round << ": " << e.error().to_string();
    Model got;
    for (std::uint32_t id = 1; id <= kIds; ++id) {
      auto n = (*e)->get(id);
      ASSERT_TRUE(n) << n.error().to_string();
      if (!*n) continue;
      auto* f = (*n)->vector.get<VectorRepresentations::Full>();
      ASSERT_TRUE(f) << "round " << round << ": node " << id;
      const auto version = static_cast<std::uint32_t>(f->values[0]);
      auto it = (*n)->fields.find("v");
      ASSERT_TRUE(it != (*n)->fields.end() && it->second.as_int() == version)
          << "round " << round << ": node " << id << " mixes versions (vector " << version << ")";
      got[id] = version;
    }
    EXPECT_EQ((*e)->scan_nodes()->size(), got.size()) << "round " << round;
    // Nothing stored beyond what reads show, and the statistics count each live node once,
    // whether the open read every node or trusted a clean close.
    auto stored = (*e)->backend()->scan(BackendPartition::Default);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), got.size()) << "round " << round;
    std::uint64_t counted = 0;
    const CardinalityStats stats = (*e)->cardinality_snapshot();
    if (auto it = stats.find("v"); it != stats.end()) {
      for (const auto& [key, n] : it->second) counted += n;
    }
    EXPECT_EQ(counted, got.size()) << "round " << round;

    // The longest prefix whose state recovery shows.
    const std::size_t upto = in_flight ? ops.size() : acked;
    Model m = model_;
    std::optional<std::size_t> match;
    for (std::size_t p = 0; p <= upto; ++p) {
      if (p > 0) apply_op(m, ops[p - 1]);
      if (m == got) match = p;
    }
    ++totals_.rounds;
    if (!match || *match < durable) {
      ++totals_.durable_lost;
      Model at_durable = model_;
      for (std::size_t p = 0; p < durable; ++p) apply_op(at_durable, ops[p]);
      ADD_FAILURE() << "round " << round << (script ? std::string(" (") + script + ")" : "")
                    << ": recovery matches no prefix of the operations from the " << durable
                    << " acknowledged as durable up to the " << upto
                    << " run\n  recovered: " << show(got) << "\n  durable:   " << show(at_durable);
      model_ = got;  // go on from what recovery shows
      return;
    }
    if (*match < acked) totals_.unsynced_dropped += acked - *match;
    model_ = got;
  }

  const Totals& totals() const { return totals_; }
  // Flushes and closes the children acknowledged.
  std::uint32_t flushes_done() const { return flushes_done_; }

 private:
  void damage_unsynced_log_tails(std::uint32_t round, std::mt19937& rng) {
    for (const auto& f : fs::directory_iterator(dir_.path() / kDataDirName)) {
      const std::string name = f.path().filename();
      if (!name.ends_with(".wal")) continue;
      const auto it = synced_.find(name);
      const std::uint64_t keep = it == synced_.end() ? 0 : it->second;
      const std::uint64_t size = fs::file_size(f.path());
      if (size <= keep) continue;
      if (loss_ == Loss::CutToSynced) {
        fs::resize_file(f.path(), keep);
        continue;
      }
      std::string bytes = testing::read_file(f.path());
      for (std::size_t i = keep; i < bytes.size(); ++i)
        bytes[i] = loss_ == Loss::ZeroUnsynced ? '\0' : static_cast<char>(rng());
      testing::write_file(f.path(), bytes);
    }
    (void)round;
  }

  testing::TempDir dir_;
  std::optional<std::uint32_t> group_;
  Loss loss_;
  Model model_;
  std::map<std::string, std::uint64_t> synced_;  // log file name -> last synced size
  Totals totals_;
  std::uint32_t flushes_done_ = 0;
};

std::uint32_t crash_rounds() {
  if (const char* s = std::getenv("ZURUVER_CRASH_ROUNDS"))
    return static_cast<std::uint32_t>(std::max(1, std::atoi(s)));
  return 4;
}

struct Variant {
  const char* name;
  std::optional<std::uint32_t> group;  // ZURUVER_FLUSH_THRESHOLD
  Loss loss;
};

const Variant kVariants[] = {
    {"sync every append, kill", std::nullopt, Loss::None},
    {"group of 8, kill", 8, Loss::None},
    {"sync every append, cut to synced", std::nullopt, Loss::CutToSynced},
    {"group of 8, cut to synced", 8, Loss::CutToSynced},
    {"group of 8, zeroed tail", 8, Loss::ZeroUnsynced},
    {"group of 3, garbage tail", 3, Loss::GarbageUnsynced},
};

void report(const Variant& v, const Totals& t) {
  fprintf(stderr,
          "crash [%s]: %u rounds, %llu acknowledged writes, %llu unsynced dropped as a suffix, "
          "%llu acknowledged durable writes lost\n",
          v.name, t.rounds, static_cast<unsigned long long>(t.acked_writes),
          static_cast<unsigned long long>(t.unsynced_dropped),
          static_cast<unsigned long long>(t.durable_lost));
}

TEST(EngineCrashTest, AcknowledgedWritesSurviveSigkill) {
  const std::uint32_t rounds = crash_rounds();
  // Parallel copies of a long run each want their own kill moments.
  const char* seed_text = std::getenv("ZURUVER_CRASH_SEED");
  const std::uint32_t seed = seed_text ? static_cast<std::uint32_t>(std::atoi(seed_text)) : 12345;
  fprintf(stderr, "crash seed %u (ZURUVER_CRASH_SEED)\n", seed);
  std::mt19937 rng(seed);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    CrashRun run(v.group, v.loss);
    for (std::uint32_t round = 1; round <= rounds; ++round) {
      run.round(round, nullptr, rng);
      if (::testing::Test::HasFatalFailure()) break;
    }
    report(v, run.totals());
    EXPECT_EQ(run.totals().durable_lost, 0u);
  }
}

// Each script against a fresh database, with and without group commit, killed after its last
// step (with power loss as well).
TEST(EngineCrashTest, ScriptedKillKeepsFlushedVersions) {
  std::mt19937 rng(777);
  for (const auto& [name, steps] : scripts()) {
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(name + " / " + v.name);
      CrashRun run(v.group, v.loss);
      run.round(1, name.c_str(), rng);
      EXPECT_EQ(run.totals().durable_lost, 0u);
    }
  }
}

// Each script holding a flush or close, killed at its first, second, ... file sync until the
// flush or close completes: the checkpoint stores, the cuts of the log files and the open after
// them are each interrupted once.
TEST(EngineCrashTest, KillAtEachSyncOfAFlushOrClose) {
  std::mt19937 rng(4242);
  const Variant variants[] = {kVariants[0], kVariants[3]};
  for (const char* script :
       {"update-after-flush", "writes-close-writes", "writes-quantizing-close-writes"}) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(script) + " / " + v.name);
      int k = 1;
      for (; k <= 64; ++k) {
        CrashRun run(v.group, v.loss);
        run.round(1, script, rng, k);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(run.totals().durable_lost, 0u) << "killed at sync " << k;
        if (run.flushes_done() > 0) break;
      }
      EXPECT_GT(k, 2) << "the flush synced too little to be cut";
      EXPECT_LE(k, 64) << "the flush never completed";
    }
  }
}

}  // namespace
}  // namespace zuruver::storage
