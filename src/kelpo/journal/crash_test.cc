// Crash test of the journal: a child appends batches and reports each one after handing it to
// the operating system; the parent kills it at a random moment, damages the unacknowledged
// tail in some rounds, reads the journal back and checks that every acknowledged batch is
// there, in order and whole, and nothing but at most the one batch in flight follows. Rounds
// either continue one journal through an appending writer (compressing large values), or
// each fill a new preallocated journal uncompressed (large values written from the caller's
// memory, zeros written ahead of synced batches). A third form kills a child that seals its
// journal every few batches and continues in a file it made ahead of time.
// KELPO_CRASH_ROUNDS sets the number of rounds (default 12).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "kelpo/journal/journal.h"
#include "kelpo/journal/reader.h"
#include "kelpo/journal/recovery.h"
#include "kelpo/journal/writer.h"
#include "ledra/file.h"
#include "pakri/test_util.h"

namespace kelpo::journal {
namespace {

using pakri::testing::fork_reporting;
using pakri::testing::TempDir;

std::string key_of(std::uint64_t seqno, std::size_t j) {
  return "key-" + std::to_string(seqno) + "-" + std::to_string(j);
}

// Deterministic contents: 1 to 4 items, every 7th batch with a value large enough to be
// compressed.
std::size_t items_of(std::uint64_t seqno) { return 1 + seqno % 4; }
std::string value_of(std::uint64_t seqno, std::size_t j) {
  const std::size_t len = seqno % 7 == 0 && j == 0 ? 6000 : 1 + (seqno * 31 + j) % 300;
  std::string v(len, ' ');
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<char>('a' + (seqno + i / 64) % 26);
  return v;
}

struct Ack {
  std::uint64_t seqno;
  std::uint64_t pos;  // journal length after the batch
};

int crash_rounds() {
  const char* env = std::getenv("KELPO_CRASH_ROUNDS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 12;
}

// Batch `s`: its items refer to `keys` and `values`, which it fills.
std::vector<ItemRef> items_for(std::uint64_t s, std::vector<std::string>& keys,
                               std::vector<std::string>& values) {
  keys.clear();
  values.clear();
  for (std::size_t j = 0; j < items_of(s); ++j) {
    keys.push_back(key_of(s, j));
    values.push_back(value_of(s, j));
  }
  std::vector<ItemRef> items;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    items.push_back({s % 3, pakri::testing::as_bytes(keys[j]), pakri::testing::as_bytes(values[j]),
                     j % 3 == 2 ? ledra::ValueType::Tombstone : ledra::ValueType::Value});
    if (j % 3 == 2) items.back().value = {};
  }
  return items;
}

// A new journal at `path`, cut as recovery does before appending (no preallocated zeros).
void start_empty_journal(const std::filesystem::path& path) {
  ASSERT_TRUE(Writer::create_new(path));
  auto reader = JournalBatchReader::open(path);
  ASSERT_TRUE(reader);
  ASSERT_FALSE(reader->next());
  ASSERT_TRUE(settle_journal_end(*reader, true, std::nullopt));
}

std::mt19937_64 seeded_rng(const char* test, PersistMode mode) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("%s (%s): seed %llu\n", test, persist_mode_name(mode).data(),
              static_cast<unsigned long long>(seed));
  return std::mt19937_64(seed);
}

// Kills the child after a random moment; it must not have ended by itself.
void kill_soon(pid_t pid, std::mt19937_64& rng) {
  std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

// `fresh`: a writer of a new journal, else the journal at `path` is appended to.
[[noreturn]] void child_main(std::optional<Writer> fresh, const std::filesystem::path& path,
                             std::uint64_t first, int ack_fd, PersistMode mode) {
  auto w = fresh ? Result<Writer>(std::move(*fresh)) : Writer::open_append(path);
  if (!w) _exit(2);
  if (!fresh) w->set_compression(ledra::CompressionType::Lz4, 4096);
  std::vector<std::string> keys, values;
  for (std::uint64_t s = first;; ++s) {
    if (!w->write_batch(s, items_for(s, keys, values)) || !w->persist(mode)) _exit(3);
    const Ack ack{s, w->pos()};
    if (::write(ack_fd, &ack, sizeof(ack)) != sizeof(ack)) _exit(4);
  }
}

enum class Files { Append, FreshPerRound };

// Where a round's durable bytes end before its child writes: a new journal holds none.
std::uint64_t fresh_start(const std::filesystem::path& path, Files files) {
  return files == Files::Append ? std::filesystem::file_size(path) : 0;
}

// Buffer: a process crash keeps what reached the operating system; bytes after the file's end
// may be garbage. SyncData: a power loss keeps only synced bytes; everything after the last
// synced batch may be cut or replaced with garbage, or sectors of it may miss their last
// write-back while later ones have theirs.
void run_rounds(PersistMode mode, Files files = Files::Append) {
  const int rounds = crash_rounds();
  TempDir dir;
  auto path = dir / "0.jnl";
  ASSERT_NO_FATAL_FAILURE(start_empty_journal(path));
  std::mt19937_64 rng = seeded_rng("journal crash test", mode);
  std::uint64_t next = 0;  // sequence number of the first batch not yet in the journal
  std::uint64_t acked_total = 0;
  std::uint64_t lost = 0;

  for (int round = 0; round < rounds; ++round) {
    std::optional<Writer> fresh;
    if (files == Files::FreshPerRound) {
      path = dir / (std::to_string(round + 1) + ".jnl");
      auto w = Writer::create_new(path);
      ASSERT_TRUE(w);
      fresh.emplace(std::move(*w));
    }
    const auto [pid, ack_fd] =
        fork_reporting([&](int fd) { child_main(std::move(fresh), path, next, fd, mode); });
    ASSERT_GE(pid, 0);
    fresh.reset();
    std::uint64_t acked = next;  // one past the last acknowledged batch
    std::uint64_t durable_pos = fresh_start(path, files);
    Ack ack{};
    // Mostly let the child get going first (a slow start, e.g. under sanitizers, must not
    // make every round kill it before it wrote anything); sometimes kill it early.
    if (rng() % 4 != 0 && ::read(ack_fd, &ack, sizeof(ack)) == sizeof(ack)) {
      acked = ack.seqno + 1;
      durable_pos = ack.pos;
    }
    ASSERT_NO_FATAL_FAILURE(kill_soon(pid, rng));
    while (::read(ack_fd, &ack, sizeof(ack)) == sizeof(ack)) {
      acked = ack.seqno + 1;
      durable_pos = ack.pos;
    }
    ::close(ack_fd);

    const auto size = std::filesystem::file_size(path);
    ASSERT_GE(size, durable_pos);
    // Where the bytes that are not promised start: the file's end after a process crash,
    // the last synced batch after a power loss.
    // (In a preallocated journal, within the first MiB after the durable bytes.)
    const std::uint64_t span = std::min<std::uint64_t>(size - durable_pos, 1u << 20);
    const std::uint64_t loose =
        mode == PersistMode::Buffer ? size : durable_pos + rng() % (span + 1);
    if (mode != PersistMode::Buffer && round % 2 == 0) {
      std::filesystem::resize_file(path, loose);
    } else if (mode != PersistMode::Buffer && round % 4 == 3) {
      // Write-back out of order: the sectors from `loose` on hold what they held at an earlier
      // write-back (zeros from `loose` to a sector boundary), the later ones what was written.
      constexpr std::uint64_t kSector = 512;
      const std::uint64_t gap_end =
          std::min<std::uint64_t>(size, (loose / kSector + 1 + rng() % 2) * kSector);
      const std::vector<std::uint8_t> zeros(gap_end - loose, 0);
      std::FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fseek(f, static_cast<long>(loose), SEEK_SET);
      std::fwrite(zeros.data(), 1, zeros.size(), f);
      std::fclose(f);
    } else if (round % 3 == 1 || mode != PersistMode::Buffer) {
      // Everything from `loose` on is garbage (it runs past the old end).
      std::vector<std::uint8_t> garbage(size - loose + 1 + rng() % 500);
      for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());
      std::FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fseek(f, static_cast<long>(loose), SEEK_SET);
      std::fwrite(garbage.data(), 1, garbage.size(), f);
      std::fclose(f);
    }

    auto reader = JournalBatchReader::open(path);
    ASSERT_TRUE(reader);
    std::uint64_t expect = files == Files::Append ? 0 : next;
    std::optional<Error> damage;
    while (auto b = reader->next()) {
      if (!*b) {
        // Only the torn batch in flight may be damaged: settling below checks that.
        damage = b->error();
        break;
      }
      const ReadBatch& batch = **b;
      ASSERT_EQ(batch.seqno, expect) << "round " << round;
      ASSERT_EQ(batch.items.size(), items_of(expect));
      for (std::size_t j = 0; j < batch.items.size(); ++j) {
        EXPECT_EQ(batch.items[j].key, std::string_view(key_of(expect, j)));
        EXPECT_EQ(batch.items[j].keyspace_id, expect % 3);
        if (j % 3 == 2) {
          EXPECT_EQ(batch.items[j].value_type, ledra::ValueType::Tombstone);
        } else {
          EXPECT_EQ(batch.items[j].value, std::string_view(value_of(expect, j)));
        }
      }
      ++expect;
    }
    auto settled = settle_journal_end(*reader, true, damage);
    ASSERT_TRUE(settled) << "round " << round << ": " << settled.error().debug();
    acked_total = acked;
    lost += acked > expect ? acked - expect : 0;
    // Every acknowledged batch, plus at most the one that was written but not yet reported.
    ASSERT_GE(expect, acked) << "round " << round;
    ASSERT_LE(expect, acked + 1) << "round " << round;
    EXPECT_EQ(std::filesystem::file_size(path), reader->last_valid_pos());
    next = expect;
  }
  std::printf("journal crash test (%s): %d rounds, %llu acknowledged batches, %llu lost\n",
              persist_mode_name(mode).data(), rounds,
              static_cast<unsigned long long>(acked_total), static_cast<unsigned long long>(lost));
  EXPECT_GT(next, 0u);
}

struct SealAck {
  std::uint64_t seqno;
  std::uint64_t journal;  // number of the journal the batch went to
  std::uint64_t synced;   // length of that journal synced, after the batch
};

// Writes batches from `first`, syncing each with `mode`; every 5th batch seals the journal the
// way the database does (sync it, rename the spare made ahead into the next number, sync the
// folder) and makes the next spare.
[[noreturn]] void sealing_child(const std::filesystem::path& dir, std::uint64_t number,
                                std::uint64_t first, int ack_fd, PersistMode mode) {
  auto w = Writer::open_append(dir / (std::to_string(number) + ".jnl"));
  if (!w || !w->refresh_pos()) _exit(2);
  Journal journal(std::move(*w));
  std::uint64_t synced = 0;
  std::vector<std::string> keys, values;
  for (std::uint64_t s = first;; ++s) {
    {
      auto guard = journal.get_writer();
      if (!guard || !(*guard)->write_batch(s, items_for(s, keys, values))) _exit(3);
      if (!(*guard)->persist(mode)) _exit(3);
      if (mode != PersistMode::Buffer) synced = (*guard)->pos();
      if (s % 5 == 4) {
        if (!(*guard)->persist(PersistMode::SyncData)) _exit(4);
        const auto next = dir / (std::to_string(number + 1) + ".jnl");
        std::optional<Writer> spare = journal.take_spare(next);
        if (!spare) {
          auto made = Writer::create_new(next);
          if (!made) _exit(5);
          spare.emplace(std::move(*made));
        }
        (void)guard->replace(std::move(*spare));
        if (!ledra::fsync_directory(dir)) _exit(6);
        ++number;
        synced = 0;
      }
    }
    if (s % 5 == 4 && !journal.prepare_spare()) _exit(7);
    const SealAck ack{s, number, synced};
    if (::write(ack_fd, &ack, sizeof(ack)) != sizeof(ack)) _exit(8);
  }
}

// Kills the sealing child at random moments, also between a seal and its next spare. A power
// loss (SyncData) also damages the newest journal after its synced length. Recovery must drop
// the unused spare, find every sealed journal whole, and read back every acknowledged batch
// in order, plus at most the one in flight.
void run_sealing_rounds(PersistMode mode) {
  const int rounds = crash_rounds();
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_empty_journal(dir / "1.jnl"));
  std::mt19937_64 rng = seeded_rng("journal sealing crash test", mode);
  std::uint64_t next = 0;
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t number = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (auto n = parse_journal_file_name(e.path().filename().string()))
        number = std::max(number, *n);
    // What the last round left (cut to its last batch) was synced.
    const std::filesystem::path start = dir / (std::to_string(number) + ".jnl");
    const std::uint64_t start_len = std::filesystem::file_size(start);
    const auto [pid, ack_fd] =
        fork_reporting([&](int fd) { sealing_child(dir.path(), number, next, fd, mode); });
    ASSERT_GE(pid, 0);
    std::uint64_t acked = next;
    SealAck ack{0, number, 0};
    std::uint64_t synced = 0;
    bool heard = false;
    // Mostly let the child get going first (its syncs are slow); sometimes kill it early.
    if (rng() % 4 != 0 && ::read(ack_fd, &ack, sizeof(ack)) == sizeof(ack)) {
      acked = ack.seqno + 1;
      heard = true;
    }
    ASSERT_NO_FATAL_FAILURE(kill_soon(pid, rng));
    while (::read(ack_fd, &ack, sizeof(ack)) == sizeof(ack)) {
      acked = ack.seqno + 1;
      heard = true;
    }
    ::close(ack_fd);

    auto found = recover_journals(dir.path(), ledra::CompressionType::Lz4, 4096);
    ASSERT_TRUE(found) << found.error().debug();
    EXPECT_FALSE(std::filesystem::exists(dir / kSpareJournalName));
    const std::filesystem::path active = found->active->path().value();
    found->active.reset();
    if (mode != PersistMode::Buffer) {
      // Only what was synced of the newest journal is kept; a seal synced the ones before.
      if (heard && active.filename() == std::to_string(ack.journal) + ".jnl") {
        synced = ack.synced;
      } else if (active == start) {
        synced = start_len;
      }
      const auto size = std::filesystem::file_size(active);
      if (size > synced) std::filesystem::resize_file(active, synced + rng() % (size - synced));
    }
    std::uint64_t expect = 0;
    auto read_journal = [&](const std::filesystem::path& path, bool is_active) {
      auto reader = JournalBatchReader::open(path);
      ASSERT_TRUE(reader);
      std::optional<Error> damage;
      while (auto b = reader->next()) {
        if (!*b) {
          damage = b->error();
          break;
        }
        ASSERT_EQ((**b).seqno, expect) << path;
        ASSERT_EQ((**b).items.size(), items_of(expect));
        ++expect;
      }
      auto settled = settle_journal_end(*reader, is_active, damage);
      ASSERT_TRUE(settled) << path << ": " << settled.error().debug();
    };
    for (const auto& [n, path] : found->sealed) read_journal(path, false);
    read_journal(active, true);
    // Every batch was acknowledged after its persist: a power loss keeps it too.
    ASSERT_GE(expect, acked) << "round " << round;
    ASSERT_LE(expect, acked + 1) << "round " << round;
    next = expect;
  }
  EXPECT_GT(next, 0u);
}

TEST(JournalCrash, AcknowledgedBatchesSurviveKillsAcrossSealsIntoSpares) {
  run_sealing_rounds(PersistMode::Buffer);
}

TEST(JournalCrash, SyncedBatchesSurvivePowerLossAcrossSealsIntoSpares) {
  run_sealing_rounds(PersistMode::SyncData);
}

TEST(JournalCrash, AcknowledgedBatchesSurviveKills) { run_rounds(PersistMode::Buffer); }

TEST(JournalCrash, SyncedBatchesSurvivePowerLoss) { run_rounds(PersistMode::SyncData); }

TEST(JournalCrash, AcknowledgedBatchesOfNewJournalsSurviveKills) {
  run_rounds(PersistMode::Buffer, Files::FreshPerRound);
}

TEST(JournalCrash, SyncedBatchesOfNewJournalsSurvivePowerLoss) {
  run_rounds(PersistMode::SyncData, Files::FreshPerRound);
}

}  // namespace
}  // namespace kelpo::journal
