// Crash test of the whole database through the storage backend: a child runs mixed puts,
// deletes and batches across keyspaces and reports each write once it returned (a returned
// write has reached the operating system, so a process crash keeps it); it also persists
// every few writes, and checkpoints (tables written, journals retired) as often. The parent kills
// it at a random moment, reopens, and checks that the state is exactly the acknowledged writes,
// plus at most the one in flight, never part of a batch; every 48 steps it closes and reopens the
// database. KELPO_DB_CRASH_ROUNDS sets the number of rounds (default 6). A second test runs the
// same check on a database with tiny memtables and journals, so that kills land while the workers
// seal, flush, compact, rotate journals and delete them. A third kills the creation of a new
// folder, and a fourth writers committing side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "kelpo/batch.h"
#include "kelpo/database.h"
#include "kelpo/journal/recovery.h"
#include "kelpo/journal/writer.h"
#include "kelpo/kelpo_backend.h"
#include "pakri/test_util.h"

namespace kelpo {
namespace {

using P = zuruver::storage::BackendPartition;
using pakri::testing::fork_reporting;
using pakri::testing::TempDir;
using zuruver::storage::BackendWriteOp;
using Model = std::map<std::pair<int, std::string>, std::string>;

constexpr P kParts[] = {P::Default, P::TextIndex, P::Versions};

std::string key(std::uint64_t n) { return "key-" + std::to_string(n % 40); }
std::string value(std::uint64_t s) {
  std::string v = "v" + std::to_string(s) + "-";
  v.resize(s % 11 == 0 ? 5000 : 20 + s % 50, static_cast<char>('a' + s % 26));
  return v;
}

// The operations of step `s`, deterministic so the parent can replay the model.
std::vector<BackendWriteOp> ops_of(std::uint64_t s) {
  switch (s % 4) {
    case 0:
      return {BackendWriteOp::put(P::Default, key(s), value(s)),
              BackendWriteOp::put(P::Versions, key(s * 7), value(s)),
              BackendWriteOp::del(P::TextIndex, key(s * 3)),
              BackendWriteOp::put(P::TextIndex, key(s + 1), value(s))};
    case 1:
      return {BackendWriteOp::put(P::Default, key(s * 5), value(s))};
    case 2:
      return {BackendWriteOp::del(P::Versions, key(s * 13))};
    default:
      return {BackendWriteOp::put(P::TextIndex, key(s * 17), value(s))};
  }
}

void apply(Model& m, std::uint64_t s) {
  for (const auto& op : ops_of(s)) {
    const auto k = std::make_pair(static_cast<int>(op.partition), op.key);
    if (op.kind == BackendWriteOp::Kind::Put) {
      m[k] = op.value;
    } else {
      m.erase(k);
    }
  }
}

[[noreturn]] void child_main(const std::string& path, std::uint64_t first, int ack_fd) {
  auto b = KelpoBackend::open(path);
  if (!b) _exit(2);
  for (std::uint64_t s = first;; ++s) {
    auto ops = ops_of(s);
    zuruver::Status r;
    if (s % 4 == 0) {
      r = (*b)->write_batch(std::move(ops));
    } else if (ops[0].kind == BackendWriteOp::Kind::Put) {
      r = (*b)->put(ops[0].partition, ops[0].key, ops[0].value);
    } else {
      r = (*b)->remove(ops[0].partition, ops[0].key);
    }
    if (!r) _exit(3);
    if (s % 16 == 0 && !(*b)->flush()) _exit(4);
    // A checkpoint writes every memtable to tables and deletes the journals beside the workers.
    if (s % 16 == 8) {
      (*b)->set_checkpoint_journal_bytes(1);
      if (!(*b)->checkpoint()) _exit(7);
    }
    if (::write(ack_fd, &s, sizeof(s)) != sizeof(s)) _exit(5);
    // A clean close flushes the memtables and deletes journals: kills land there too.
    if (s % 48 == 47) {
      b->reset();
      b = KelpoBackend::open(path);
      if (!b) _exit(6);
    }
  }
}

// The kill moments come from this seed, set by KELPO_CRASH_SEED; it is printed before the
// rounds start, so a failing run names the seed that repeats it.
std::uint64_t crash_seed() {
  std::uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("KELPO_CRASH_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::fprintf(stderr, "crash seed %llu (KELPO_CRASH_SEED repeats it)\n",
               static_cast<unsigned long long>(seed));
  return seed;
}

int crash_rounds() {
  int rounds = 6;
  if (const char* env = std::getenv("KELPO_DB_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  return rounds;
}

Model read_all(KelpoBackend& b) {
  Model m;
  for (P p : kParts) {
    auto all = b.scan(p);
    EXPECT_TRUE(all);
    if (!all) continue;
    for (auto& [k, v] : *all) m[{static_cast<int>(p), k}] = v;
  }
  return m;
}

TEST(DatabaseCrash, AcknowledgedWritesSurviveKills) {
  const int rounds = crash_rounds();
  TempDir dir;
  const std::string path = (dir / "db").string();
  { ASSERT_TRUE(KelpoBackend::open(path)); }
  const std::uint64_t seed = crash_seed();
  std::mt19937_64 rng(seed);
  std::uint64_t next = 0;
  Model model;  // the state after steps [0, next)
  std::uint64_t acked_total = 0;

  for (int round = 0; round < rounds; ++round) {
    const auto [pid, ack] = fork_reporting([&](int fd) { child_main(path, next, fd); });
    ASSERT_GE(pid, 0);
    std::uint64_t acked = next;  // one past the last acknowledged step
    std::uint64_t s = 0;
    // Usually wait for the child to get going (slow starts under sanitizers); sometimes not.
    // The last round waits when no step was acknowledged yet: the kills must have found
    // something to lose, whatever the seed drew.
    const bool wait = rng() % 4 != 0 || (round == rounds - 1 && next == 0);
    if (wait && ::read(ack, &s, sizeof(s)) == sizeof(s)) acked = s + 1;
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    while (::read(ack, &s, sizeof(s)) == sizeof(s)) acked = s + 1;
    ::close(ack);

    for (std::uint64_t i = next; i < acked; ++i) apply(model, i);
    Model in_flight = model;
    apply(in_flight, acked);

    acked_total = acked;
    auto b = KelpoBackend::open(path);
    ASSERT_TRUE(b) << b.error().to_string();
    const Model got = read_all(**b);
    if (got == model) {
      next = acked;
    } else {
      // Only the one unreported step may have made it, and only whole.
      ASSERT_TRUE(got == in_flight) << "round " << round << ": state is neither " << acked
                                    << " nor " << acked + 1 << " steps";
      model = std::move(in_flight);
      next = acked + 1;
    }
    // Point reads agree with the scan.
    for (const auto& [k, v] : model) {
      auto r = (*b)->get(static_cast<P>(k.first), k.second);
      ASSERT_TRUE(r && *r == v);
    }
  }
  // Any lost acknowledged step failed an assertion above.
  std::printf(
      "kelpo backend crash test (process kill): seed %llu, %d rounds, %llu acknowledged "
      "steps, 0 lost\n",
      static_cast<unsigned long long>(seed), rounds, static_cast<unsigned long long>(acked_total));
  EXPECT_GT(next, 0u);
}

// Creation syncs everything at once before it writes "version": a kill at any moment of it
// leaves a folder that opens (as a new database, when "version" is missing) with every
// keyspace, and a write acknowledged after the creation survives.
TEST(DatabaseCrash, KilledCreationLeavesAFolderThatOpens) {
  const int rounds = crash_rounds();
  TempDir dir;
  const std::uint64_t seed = crash_seed();
  std::mt19937_64 rng(seed);
  // Kills spread over one and a half times what a creation takes on this machine now.
  const auto start = std::chrono::steady_clock::now();
  {
    auto b = KelpoBackend::open((dir / "probe").string());
    ASSERT_TRUE(b && (*b)->put(P::Versions, "k", "v") && (*b)->flush());
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const std::uint64_t span = static_cast<std::uint64_t>(took.count()) * 3 / 2 + 1;
  int acked_rounds = 0;
  for (int round = 0; round < rounds * 2; ++round) {
    const std::string path = (dir / ("db" + std::to_string(round))).string();
    const auto [pid, ack] = fork_reporting([&](int fd) {
      auto b = KelpoBackend::open(path);
      if (!b) _exit(2);
      if (!(*b)->put(P::Versions, "k", "v") || !(*b)->flush()) _exit(3);
      const char ok = 1;
      if (::write(fd, &ok, 1) != 1) _exit(4);
      for (;;) ::pause();
    });
    ASSERT_GE(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    char ok = 0;
    const bool acked = ::read(ack, &ok, 1) == 1;
    ::close(ack);
    acked_rounds += acked;
    auto b = KelpoBackend::open(path);
    ASSERT_TRUE(b) << "round " << round << ": " << b.error().to_string();
    EXPECT_TRUE((*b)->database()->keyspace("versions"));
    auto v = (*b)->get(P::Versions, "k");
    ASSERT_TRUE(v);
    if (acked) {
      EXPECT_EQ(*v, std::optional<std::string>("v")) << "round " << round;
    }
    ASSERT_TRUE((*b)->put(P::Default, "after", "x"));
  }
  std::printf("kelpo creation crash test: seed %llu, %d rounds, %d acknowledged\n",
              static_cast<unsigned long long>(seed), rounds * 2, acked_rounds);
}

// --- with busy workers -----------------------------------------------------------------------

constexpr const char* kSpaces[] = {"a", "b", "c"};

struct Op {
  int space;
  std::string key;
  std::optional<std::string> value;  // none: delete
};

// Step `s`: a batch across keyspaces every third step, else one put or delete.
std::vector<Op> busy_ops_of(std::uint64_t s) {
  auto k = [](std::uint64_t n) { return "k" + std::to_string(n % 150); };
  switch (s % 3) {
    case 0:
      return {{0, k(s), value(s)},
              {1, k(s * 7), value(s + 1)},
              {2, k(s * 3), std::nullopt},
              {2, k(s + 5), value(s + 2)}};
    case 1:
      return {{static_cast<int>(s % 2), k(s * 11), value(s)}};
    default:
      return {{static_cast<int>(s % 3), k(s * 13), std::nullopt}};
  }
}

void busy_apply(Model& m, std::uint64_t s) {
  for (const Op& op : busy_ops_of(s)) {
    if (op.value) {
      m[{op.space, op.key}] = *op.value;
    } else {
      m.erase({op.space, op.key});
    }
  }
}

// Separated keyspaces keep the 5000-byte values and about half of the small ones in small
// blob files, so kills land while blob files are written and relocated. With `bounded` the
// memtables are sealed by the database's bound on all of them together, never by their own size.
std::shared_ptr<Database> open_busy(const std::string& path, bool separated,
                                    std::size_t workers = 4, bool bounded = false) {
  Config c = Config::make_new(path);
  c.worker_thread_count = workers;
  c.journal_rotation_threshold = 32 * 1024;
  CreateOptions o;
  o.max_memtable_size = 8 * 1024;
  if (bounded) {
    o.max_memtable_size = 64 * 1024 * 1024;
    c.max_write_buffer_size = 12 * 1024;
  }
  if (separated) {
    ledra::KvSeparationOptions kv;
    kv.separation_threshold = 45;
    kv.file_target_size = 16 * 1024;
    kv.staleness_threshold = 0.3f;
    kv.age_cutoff = 1.0f;
    o.kv_separation_opts = kv;
  }
  // The second keyspace compresses its table blocks, as the backend's index keyspaces do.
  CreateOptions lz4 = o;
  lz4.data_block_compression_policy = ledra::CompressionPolicy::all(ledra::CompressionType::Lz4);
  auto db =
      Database::open_with_options_per_name(c, {kSpaces[0], kSpaces[1], kSpaces[2]}, {o, lz4, o});
  return db ? *db : nullptr;
}

// What the busy child tells the parent, one record per write(2) (atomic on a pipe).
struct Msg {
  enum Kind : std::uint64_t { Ack, Synced, Durable } kind;
  std::uint64_t a;  // Ack: step; Synced: journal number; Durable: every step up to a is synced
  std::uint64_t b;  // Synced: length of the journal synced
};

int g_msg_fd = -1;

void send(const Msg& m) {
  if (::write(g_msg_fd, &m, sizeof(m)) != sizeof(m)) _exit(7);
}

// Called on the thread that synced, before it goes on: a table flushed after a journal sync
// is always announced after that sync.
void report_sync(const std::filesystem::path& path, std::uint64_t len) {
  if (auto n = journal::parse_journal_file_name(path.filename().string())) {
    send({Msg::Synced, *n, len});
  }
}

// With `stop_after` > 0 the child stops writing after that many steps and stays idle, so
// that the workers flush and fold the idle keyspaces while the kill comes.
[[noreturn]] void busy_child(const std::string& path, std::uint64_t first, int ack_fd,
                             std::uint64_t sync_every, bool separated, bool bounded,
                             std::size_t workers, std::uint64_t stop_after = 0) {
  g_msg_fd = ack_fd;
  journal::set_sync_observer(report_sync);
  auto db = open_busy(path, separated, workers, bounded);
  if (!db) _exit(2);
  Keyspace ks[3] = {db->keyspace("a"), db->keyspace("b"), db->keyspace("c")};
  for (std::uint64_t s = first;; ++s) {
    auto ops = busy_ops_of(s);
    Result<void> r;
    if (ops.size() > 1) {
      WriteBatch batch(db->supervisor(), PersistMode::Buffer);
      for (const Op& op : ops) {
        auto added = op.value
                         ? batch.insert(ks[op.space], ledra::Slice(op.key), ledra::Slice(*op.value))
                         : batch.remove(ks[op.space], ledra::Slice(op.key));
        if (!added) _exit(3);
      }
      r = std::move(batch).commit();
    } else if (ops[0].value) {
      r = ks[ops[0].space]->insert(ledra::Slice(ops[0].key), ledra::Slice(*ops[0].value));
    } else {
      r = ks[ops[0].space]->remove(ledra::Slice(ops[0].key));
    }
    if (!r) _exit(4);
    if (s % sync_every == 0) {
      if (!db->persist(PersistMode::SyncAll)) _exit(5);
      send({Msg::Durable, s, 0});
    }
    send({Msg::Ack, s, 0});
    if (stop_after > 0 && s + 1 - first >= stop_after) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
}

Model busy_read_all(Database& db) {
  Model m;
  for (int i = 0; i < 3; ++i) {
    auto it = db.keyspace(kSpaces[i])->prefix(ledra::Slice(std::string_view()));
    while (auto item = it->next()) {
      EXPECT_TRUE(*item);
      if (!*item) break;
      m[{i, (*item)->first.to_string()}] = (*item)->second.to_string();
    }
  }
  return m;
}

// What the parent learned from the child in one round.
struct Heard {
  std::uint64_t acked;                            // one past the last acknowledged step
  std::uint64_t durable;                          // one past the last step known synced
  std::map<std::uint64_t, std::uint64_t> synced;  // journal number -> longest synced length
  bool take(const Msg& m) {
    switch (m.kind) {
      case Msg::Ack:
        acked = m.a + 1;
        return true;
      case Msg::Durable:
        durable = m.a + 1;
        return false;
      case Msg::Synced:
        synced[m.a] = std::max(synced[m.a], m.b);
        return false;
    }
    return false;
  }
};

// The newest journal: its number, path and bytes.
struct NewestJournal {
  std::uint64_t number = 0;
  std::filesystem::path path;
  std::vector<std::uint8_t> bytes;
  // Just after the last non-zero byte.
  std::uint64_t data_end() const {
    std::uint64_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    return end;
  }
};

NewestJournal newest_journal_of(const std::filesystem::path& db) {
  NewestJournal j;
  for (const auto& e : std::filesystem::directory_iterator(db)) {
    if (auto n = journal::parse_journal_file_name(e.path().filename().string())) {
      j.number = std::max(j.number, *n);
    }
  }
  j.path = db / (std::to_string(j.number) + ".jnl");
  j.bytes = pakri::testing::read_file(j.path);
  return j;
}

// A power loss: the newest journal keeps only what was synced of it; after that its bytes are
// cut, replaced with garbage, or left as zeros (pages never written). Older journals were
// synced when the next one was created, and tables and versions are synced when written.
void lose_power(const std::filesystem::path& db, const Heard& heard, std::mt19937_64& rng,
                int round) {
  const NewestJournal j = newest_journal_of(db);
  const auto it = heard.synced.find(j.number);
  const std::uint64_t durable = it == heard.synced.end() ? 0 : it->second;
  const std::uint64_t data_end = j.data_end();
  if (data_end <= durable) return;
  // Every other round loses all that was not synced, the harshest case.
  const std::uint64_t from = round % 2 == 0 ? durable : durable + rng() % (data_end - durable + 1);
  if (round % 3 == 0) {
    std::filesystem::resize_file(j.path, from);
    return;
  }
  std::vector<std::uint8_t> fill(data_end - from + (round % 3 == 1 ? rng() % 500 : 0));
  if (round % 3 == 1) {
    for (auto& b : fill) b = static_cast<std::uint8_t>(rng());
  }
  std::fstream f(j.path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(from));
  f.write(reinterpret_cast<const char*>(fill.data()), static_cast<std::streamsize>(fill.size()));
}

// Kills the busy child at random moments; with `power_loss` the unsynced journal tail is
// damaged too, and only synced steps are promised. The state after reopening must be the
// model after some whole number of steps: every promised one, at most all acknowledged ones
// plus the one in flight, never part of a batch. With `idle` the child stops writing before
// the kill and the kill comes up to 1.5 s later: while the workers flush the memtables of
// keyspaces that stopped taking writes and fold their levels into one. With fewer `workers`
// they are in merges most of the time, and the writers seal the memtables themselves; with
// none the writers flush them too.
void run_busy_rounds(bool power_loss, bool separated = false, bool bounded = false,
                     bool idle = false, std::size_t workers = 4) {
  const int rounds = crash_rounds();
  TempDir dir;
  const std::string path = (dir / "db").string();
  { ASSERT_TRUE(open_busy(path, separated, workers, bounded)); }
  const std::uint64_t seed = crash_seed();
  std::mt19937_64 rng(seed);
  std::uint64_t next = 0;
  Model model;
  bool flushed = false;
  std::uint64_t newest_journal = 0;
  std::uint64_t promised_total = 0, lost = 0, unsynced_lost = 0;
  bool blob_files_seen = false;

  // Rounds go on past `rounds` (up to five times as many, each letting the child write longer)
  // until the workers have been seen flushing and rotating before a kill: on a loaded machine
  // they can lag behind the writer for the first rounds.
  int ran = 0;
  for (int round = 0; round < rounds || (!(flushed && newest_journal > 0) && round < 5 * rounds);
       ++round, ++ran) {
    const bool extra = round >= rounds;
    // The last open closed the database, which synced its journal: all of it is durable.
    const NewestJournal baseline = newest_journal_of(path);
    const std::uint64_t until = next + (power_loss ? 1000 : 150) * (extra ? 4 : 1);
    // Rare syncs under power loss leave the workers time to flush unsynced writes.
    const auto [pid, ack] = fork_reporting([&](int fd) {
      busy_child(path, next, fd, power_loss ? 400 : 32, separated, bounded, workers,
                 idle ? until - next : 0);
    });
    ASSERT_GE(pid, 0);
    Heard heard{next, next, {}};
    heard.synced[baseline.number] = baseline.data_end();
    Msg m{};
    // Mostly let the child write enough to keep the workers busy before the kill; sometimes
    // kill it early, during recovery.
    if (idle || extra || rng() % 4 != 0) {
      while (heard.acked < until && ::read(ack, &m, sizeof(m)) == sizeof(m)) {
        heard.take(m);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (idle ? 1500000 : 50000)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    while (::read(ack, &m, sizeof(m)) == sizeof(m)) heard.take(m);
    ::close(ack);
    if (power_loss) lose_power(path, heard, rng, round);

    // Steps [next, promised) must be there; [promised, acked] may be.
    const std::uint64_t promised = power_loss ? heard.durable : heard.acked;
    // Without workers when separated: a worker flushing the replayed memtables writes blob
    // files that are listed only once published, so the folder check below would race it.
    auto db = open_busy(path, separated, separated ? 0 : workers, bounded);
    ASSERT_TRUE(db) << "round " << round;
    if (separated) {
      // Blob files a crashed writer left behind are gone: the folder holds what is listed.
      for (const char* name : kSpaces) {
        const ledra::Tree& t = db->keyspace(name)->tree();
        std::set<std::string> listed, on_disk;
        if (const auto list = t.current_version().blob_files()) {
          for (const auto& [id, b] : *list) listed.insert(std::to_string(id));
        }
        for (const auto& e : std::filesystem::directory_iterator(t.blobs_folder())) {
          on_disk.insert(e.path().filename().string());
        }
        ASSERT_EQ(on_disk, listed) << "round " << round << ", keyspace " << name;
        blob_files_seen = blob_files_seen || !listed.empty();
      }
    }
    const Model got = busy_read_all(*db);
    Model candidate = model;
    std::optional<std::uint64_t> steps;
    for (std::uint64_t k = next; k <= heard.acked + 1; ++k) {
      if (got == candidate) steps = k;  // later matches win: a step may change nothing
      busy_apply(candidate, k);
    }
    ASSERT_TRUE(steps) << "round " << round << ": the state is no prefix of steps " << next << ".."
                       << heard.acked + 1;
    promised_total = std::max(promised_total, promised);
    if (*steps < promised) lost += promised - *steps;
    if (*steps < heard.acked) unsynced_lost += heard.acked - std::max(*steps, promised);
    ASSERT_GE(*steps, promised) << "round " << round << ": promised steps lost";
    for (std::uint64_t k = next; k < *steps; ++k) busy_apply(model, k);
    next = *steps;
    ASSERT_TRUE(got == model);
    for (const auto& [k, v] : model) {
      auto r = db->keyspace(kSpaces[k.first])->get(ledra::Slice(k.second));
      ASSERT_TRUE(r && *r && (*r)->view() == v);
    }
    for (const char* name : kSpaces) {
      flushed = flushed || db->keyspace(name)->tree().get_highest_persisted_seqno().has_value();
    }
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      if (auto n = journal::parse_journal_file_name(e.path().filename().string())) {
        newest_journal = std::max(newest_journal, *n);
      }
    }
  }
  std::printf(
      "kelpo busy crash test (%s%s%s%s): seed %llu, %d rounds, %llu promised steps, %llu lost, "
      "%llu acknowledged but unsynced steps dropped\n",
      power_loss ? "power loss" : "process kill", separated ? ", separated" : "",
      bounded ? ", write buffer bound" : "",
      workers == 0   ? ", no workers"
      : workers == 1 ? ", one worker"
                     : "",
      static_cast<unsigned long long>(seed), ran, static_cast<unsigned long long>(promised_total),
      static_cast<unsigned long long>(lost), static_cast<unsigned long long>(unsynced_lost));
  EXPECT_GT(next, 0u);
  // The workers wrote tables and rotated journals before some kill.
  EXPECT_TRUE(flushed);
  EXPECT_GT(newest_journal, 0u);
  if (separated) {
    EXPECT_TRUE(blob_files_seen);
  }
}

TEST(DatabaseCrash, AcknowledgedWritesSurviveKillsWhileWorkersFlushAndRotate) {
  run_busy_rounds(false);
}

TEST(DatabaseCrash, SyncedWritesSurvivePowerLossWhileWorkersFlushAndRotate) {
  run_busy_rounds(true);
}

// Memtables sealed by the bound on all of them together, from whichever keyspace holds most.
TEST(DatabaseCrash, AcknowledgedWritesSurviveKillsWhileTheWriteBufferBoundSealsMemtables) {
  run_busy_rounds(false, false, true);
}

// One worker, inside a merge much of the time: the writers seal most memtables themselves, by
// their own size and by the bound on all of them together.
TEST(DatabaseCrash, AcknowledgedWritesSurviveKillsWhileWritersSealMemtables) {
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "write buffer bound" : "memtable limit");
    run_busy_rounds(false, false, bounded, false, 1);
  }
}

// No workers: the writers seal and flush every memtable themselves, by their own size and by
// the bound on all of them together, each flush after a journal sync, and delete the journals
// the tables hold. Kills land in those flushes; a power loss keeps every synced step.
TEST(DatabaseCrash, WritesSurviveKillsAndPowerLossWhileWritersFlushWithoutWorkers) {
  struct Case {
    const char* name;
    bool power_loss;
    bool bounded;
  };
  for (const Case& c : {Case{"kill, write buffer bound", false, true},
                        Case{"power loss, memtable limit", true, false}}) {
    SCOPED_TRACE(c.name);
    run_busy_rounds(c.power_loss, false, c.bounded, false, 0);
  }
}

TEST(DatabaseCrash, AcknowledgedWritesSurviveKillsWhileIdleKeyspacesSettle) {
  run_busy_rounds(false, false, false, true);
}

TEST(DatabaseCrash, SeparatedKeyspacesKeepAcknowledgedWritesThroughKills) {
  run_busy_rounds(false, true);
}

TEST(DatabaseCrash, SeparatedKeyspacesKeepSyncedWritesThroughPowerLoss) {
  run_busy_rounds(true, true);
}

// --- concurrent writers -----------------------------------------------------------------------

// Writer w's step i is one batch: its counter ("w{w}" = i in keyspaces a and c), a record of
// its own ("w{w}/{i:06}" in b, holding the counter of writer w+1 it read just before
// committing) and, for writer 0 every 16th step, 9000 keys "big/..." = i in c: a batch large
// enough that its apply to the memtables takes a while. Each writer reports a step once its
// commit returned and it read its own counter back.
constexpr int kWriters = 4;
constexpr int kBigKeys = 9000;

bool big_step(int w, std::uint64_t i) { return w == 0 && i % 16 == 15; }

std::string step_key(int w, std::uint64_t i) {
  char k[32];
  std::snprintf(k, sizeof k, "w%d/%06llu", w, static_cast<unsigned long long>(i));
  return k;
}

std::string big_key(int k) {
  char b[16];
  std::snprintf(b, sizeof b, "big/%05d", k);
  return b;
}

std::shared_ptr<Database> open_concurrent(const std::string& path) {
  Config c = Config::make_new(path);
  c.worker_thread_count = 4;
  c.journal_rotation_threshold = 256 * 1024;
  CreateOptions o;
  o.max_memtable_size = 64 * 1024;
  auto db =
      Database::open_with_options_per_name(c, {kSpaces[0], kSpaces[1], kSpaces[2]}, {o, o, o});
  return db ? *db : nullptr;
}

// The counter of writer w as the database holds it (-1: none yet).
std::int64_t counter_of(const Keyspace& a, int w) {
  auto v = a->get(ledra::Slice("w" + std::to_string(w)));
  if (!v || !*v) return -1;
  return std::stoll(std::string((*v)->view()));
}

struct WriterAck {
  std::uint64_t writer;
  std::uint64_t step;
};

[[noreturn]] void concurrent_child(const std::string& path, int ack_fd) {
  auto db = open_concurrent(path);
  if (!db) _exit(2);
  const Keyspace ks[3] = {db->keyspace("a"), db->keyspace("b"), db->keyspace("c")};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint64_t i = static_cast<std::uint64_t>(counter_of(ks[0], w) + 1);; ++i) {
        const std::string seen = std::to_string(counter_of(ks[0], (w + 1) % kWriters));
        WriteBatch batch(db->supervisor(), PersistMode::Buffer);
        bool ok = batch.insert(ks[0], ledra::Slice("w" + std::to_string(w)),
                               ledra::Slice(std::to_string(i))) &&
                  batch.insert(ks[1], ledra::Slice(step_key(w, i)), ledra::Slice(seen)) &&
                  batch.insert(ks[2], ledra::Slice("w" + std::to_string(w)),
                               ledra::Slice(std::to_string(i)));
        if (big_step(w, i)) {
          for (int k = 0; k < kBigKeys && ok; ++k) {
            ok = static_cast<bool>(
                batch.insert(ks[2], ledra::Slice(big_key(k)), ledra::Slice(std::to_string(i))));
          }
        }
        if (!ok || !std::move(batch).commit()) _exit(3);
        // Read-your-writes: the returned commit is visible to its writer.
        if (counter_of(ks[0], w) != static_cast<std::int64_t>(i)) _exit(8);
        const WriterAck m{static_cast<std::uint64_t>(w), i};
        if (::write(ack_fd, &m, sizeof(m)) != sizeof(m)) _exit(5);
      }
    });
  }
  // A reader sees each large batch whole or not at all.
  threads.emplace_back([&] {
    for (;;) {
      std::optional<std::string> first;
      int count = 0;
      auto it = ks[2]->prefix(ledra::Slice(std::string_view("big/")));
      while (auto item = it->next()) {
        if (!*item) _exit(9);
        const std::string v = (*item)->second.to_string();
        if (first && *first != v) _exit(10);
        first = v;
        ++count;
      }
      if (count != 0 && count != kBigKeys) _exit(11);
    }
  });
  for (auto& t : threads) t.join();
  _exit(6);
}

// Writers commit side by side while the child is killed at random moments. After each reopen,
// per writer: every acknowledged step is there, at most the one in flight more, each step
// whole (its record, and for the large ones every key); and the state is a prefix of the
// commit order: a step that survived finds every step of the next writer it had seen.
TEST(DatabaseCrash, ConcurrentWritersKeepAPrefixOfTheCommitOrder) {
  const int rounds = crash_rounds();
  TempDir dir;
  const std::string path = (dir / "db").string();
  { ASSERT_TRUE(open_concurrent(path)); }
  const std::uint64_t seed = crash_seed();
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> acked(kWriters, -1);  // last acknowledged step per writer
  std::uint64_t acked_total = 0;
  bool big_seen = false;
  for (int round = 0; round < rounds; ++round) {
    const auto [pid, ack] = fork_reporting([&](int fd) { concurrent_child(path, fd); });
    ASSERT_GE(pid, 0);
    WriterAck m{};
    auto take = [&] {
      ASSERT_LT(m.writer, static_cast<std::uint64_t>(kWriters));
      acked[m.writer] = std::max(acked[m.writer], static_cast<std::int64_t>(m.step));
      ++acked_total;
    };
    // Mostly let the writers get going (and rotate) first, writer 0 past a large step;
    // sometimes kill during recovery. The last round waits when no large step survived yet,
    // whatever the seed drew.
    if (rng() % 4 != 0 || (round == rounds - 1 && !big_seen)) {
      const std::uint64_t until = acked_total + 100 + rng() % 400;
      const std::int64_t big_until = acked[0] + 17;
      while ((acked_total < until || acked[0] < big_until) &&
             ::read(ack, &m, sizeof(m)) == sizeof(m)) {
        take();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    while (::read(ack, &m, sizeof(m)) == sizeof(m)) take();
    ::close(ack);

    auto db = open_concurrent(path);
    ASSERT_TRUE(db) << "round " << round;
    const Keyspace a = db->keyspace("a"), b = db->keyspace("b"), c = db->keyspace("c");
    std::vector<std::int64_t> counter(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      counter[w] = counter_of(a, w);
      ASSERT_GE(counter[w], acked[w]) << "round " << round << ": writer " << w << " lost steps";
      ASSERT_LE(counter[w], acked[w] + 1) << "round " << round << ": writer " << w;
    }
    for (int w = 0; w < kWriters; ++w) {
      // Exactly the records of steps 0..counter, each whole with its counter.
      std::int64_t n = 0;
      auto it = b->prefix(ledra::Slice("w" + std::to_string(w) + "/"));
      while (auto item = it->next()) {
        ASSERT_TRUE(*item);
        ASSERT_EQ((*item)->first.to_string(), step_key(w, static_cast<std::uint64_t>(n)))
            << "round " << round;
        const std::int64_t seen = std::stoll((*item)->second.to_string());
        ASSERT_LE(seen, counter[(w + 1) % kWriters])
            << "round " << round << ": writer " << w << " step " << n
            << " survived without a step it had seen";
        ++n;
      }
      ASSERT_EQ(n, counter[w] + 1) << "round " << round << ": writer " << w;
    }
    // The third keyspace holds each writer's counter too (it shares its memtables, seals and
    // flushes with the large steps).
    for (int w = 0; w < kWriters; ++w) {
      const std::int64_t again = counter_of(c, w);
      ASSERT_EQ(again, counter[w]) << "round " << round << ": writer " << w << " step split";
    }
    // The large keys hold the last large step of writer 0, all of them.
    std::optional<std::string> want;
    for (std::int64_t i = counter[0]; i >= 0 && !want; --i) {
      if (big_step(0, static_cast<std::uint64_t>(i))) want = std::to_string(i);
    }
    int count = 0;
    auto it = c->prefix(ledra::Slice(std::string_view("big/")));
    while (auto item = it->next()) {
      ASSERT_TRUE(*item);
      ASSERT_TRUE(want && (*item)->second.to_string() == *want) << "round " << round;
      ++count;
    }
    ASSERT_EQ(count, want ? kBigKeys : 0) << "round " << round;
    big_seen = big_seen || want.has_value();
    for (int w = 0; w < kWriters; ++w) acked[w] = counter[w];
  }
  std::printf(
      "kelpo concurrent writers crash test: seed %llu, %d rounds, %llu acknowledged "
      "steps, 0 lost\n",
      static_cast<unsigned long long>(seed), rounds, static_cast<unsigned long long>(acked_total));
  EXPECT_TRUE(big_seen);
}

// A file-size limit makes journal writes fail with EFBIG: writes are then refused as
// Poisoned while reads keep working, and a reopen without the limit recovers everything
// acknowledged.
TEST(DatabaseCrash, WriteFailurePoisonsWritesButNotReads) {
  TempDir dir;
  const std::string path = (dir / "db").string();
  { ASSERT_TRUE(KelpoBackend::open(path)); }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto b = KelpoBackend::open(path);
    if (!b) _exit(2);
    if (!(*b)->put(P::Default, "before", "ok") || !(*b)->flush()) _exit(3);
    ::signal(SIGXFSZ, SIG_IGN);
    const auto jnl = std::filesystem::path(path) / "0.jnl";
    const rlimit lim{static_cast<rlim_t>(std::filesystem::file_size(jnl)),
                     static_cast<rlim_t>(std::filesystem::file_size(jnl))};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(4);
    // Each write hands the bytes to the system at once, so the first one fails.
    auto r = (*b)->put(P::Default, "big", std::string(20000, 'x'));
    if (r) _exit(5);
    auto again = (*b)->put(P::Default, "later", "x");
    if (again || again.error().to_string().find("KelpoError: Poisoned") == std::string::npos) {
      _exit(6);
    }
    if ((*b)->flush()) _exit(7);
    auto read = (*b)->get(P::Default, "before");
    if (!read || *read != "ok") _exit(8);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto b = KelpoBackend::open(path);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(*(*b)->get(P::Default, "before"), "ok");
  EXPECT_EQ(*(*b)->get(P::Default, "big"), std::nullopt);
  ASSERT_TRUE((*b)->put(P::Default, "after", "fine"));
}

}  // namespace
}  // namespace kelpo
