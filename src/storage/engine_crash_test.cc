// Crash test: a child process inserts and deletes nodes in a folder database on the Kelpo
// backend (every log append synced), flushes and compacts the log, rewrites tier L0 and rebuilds
// the vector index, growing tier L0 as it goes, and reports each operation
// before and after it runs; the parent kills it with SIGKILL at a random moment, reopens (the log,
// tier L0 and the backend's own journal restore the state) and checks that every acknowledged
// write is present and every
// acknowledged delete absent. ZURUVER_CRASH_ROUNDS sets the number of rounds (default 12);
// ZR_CRASH_TRACE prints every report of each round.
//
// The child is this test binary re-executed on the hidden child test below, so that it starts
// with a clean process (no thread pool inherited through fork).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "kelpo/kelpo_backend.h"
#include "storage/engine.h"
#include "storage/engine_test_util.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

using testing::backend_slot;
using testing::folder_config;
using testing::make_node;

constexpr std::uint32_t kIds = 48;
constexpr std::uint32_t kBatch = 3;  // a batch writes ids id .. id + kBatch - 1 (wrapping)

std::uint32_t batch_id(std::uint32_t id, std::uint32_t k) { return 1 + (id - 1 + k) % kIds; }

// 1 KiB vectors: tier L0 starts small, so the rounds also kill the child while it grows and
// remaps the file (and after a re-layout shrank it).
UnifiedNode crash_node(std::uint32_t id, std::uint32_t version) {
  std::vector<float> v(256, 0.5f);
  v[0] = static_cast<float>(version);
  return make_node(id, std::move(v));
}

struct Report {
  std::uint8_t ack;  // 0: about to run, 1: done
  // 0: insert, 1: delete, 2: flush, 3: log compaction, 4: batch of kBatch, 5: re-layout,
  // 6: index rebuild
  std::uint8_t del;
  std::uint32_t id;
  std::uint32_t version;
};

template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

bool write_report(int fd, const Report& r) {
  return ::write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

// Runs only when started by the crash test; loops until killed.
TEST(EngineCrashChild, Writer) {
  const char* dir = std::getenv("ZR_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "started by EngineCrashTest only";
  const int fd = std::atoi(std::getenv("ZR_CRASH_FD"));
  const std::uint32_t round = static_cast<std::uint32_t>(std::atoi(std::getenv("ZR_CRASH_ROUND")));
  kelpo::register_kelpo_backend();
  auto e = StorageEngine::open_with_config(dir, folder_config());
  if (!e) std::_Exit(3);
  std::mt19937 rng(round * 7919 + 1);
  for (std::uint32_t seq = 1; seq < 10000; ++seq) {
    const std::uint32_t pick = rng() % 32;
    const std::uint8_t op = pick < 8     ? 1
                            : pick == 8  ? 2
                            : pick == 9  ? 3
                            : pick < 14  ? 4
                            : pick < 16  ? 5
                            : pick == 16 ? 6
                                         : 0;
    Report r{0, op, static_cast<std::uint32_t>(1 + rng() % kIds), round * 10000 + seq};
    if (!write_report(fd, r)) std::_Exit(4);
    Status st = op == 1   ? (*e)->remove(r.id, "crash test")
                : op == 2 ? (*e)->flush()
                : op == 3 ? (*e)->compact_wal()
                : op == 5 ? status_of((*e)->compact_layout_bfs())
                : op == 6 ? status_of((*e)->rebuild_vector_index())
                : op == 4 ? [&] {
                    std::vector<UnifiedNode> batch;
                    for (std::uint32_t k = 0; k < kBatch; ++k)
                      batch.push_back(crash_node(batch_id(r.id, k), r.version));
                    return (*e)->batch_insert_with_opts(batch, BatchInsertOptions{});
                  }()
                          : (*e)->insert(crash_node(r.id, r.version));
    if (!st) std::_Exit(5);
    r.ack = 1;
    if (!write_report(fd, r)) std::_Exit(4);
  }
  std::_Exit(0);
}

TEST(EngineCrashTest, AcknowledgedWritesSurviveSigkill) {
  std::uint32_t rounds = 12;
  if (const char* s = std::getenv("ZURUVER_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(s));
  testing::TempDir dir;
  const std::string path = dir.path().string();
  std::map<std::uint32_t, std::uint32_t> model;  // id -> version of its live write
  std::mt19937 rng(12345);
  kelpo::register_kelpo_backend();
  struct Restore {
    ~Restore() { testing::use_stand_in_backend(); }
  } restore;

  for (std::uint32_t round = 1; round <= rounds; ++round) {
    const testing::TestChild child = testing::spawn_test_child(
        "EngineCrashChild.Writer", "ZR_CRASH_FD",
        {"ZR_CRASH_DIR=" + path, "ZR_CRASH_ROUND=" + std::to_string(round)});
    ASSERT_GE(child.pid, 0);
    const pid_t pid = child.pid;
    // Kill after a random number of acknowledgements: the child is somewhere inside its next
    // operation by then.
    const std::uint32_t kill_after = 1 + rng() % 40;
    std::vector<Report> reports;
    std::uint32_t acks = 0;
    bool killed = false;
    Report r;
    while (::read(child.reports, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
      reports.push_back(r);
      if (r.ack && ++acks == kill_after && !killed) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    ::close(child.reports);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;

    std::optional<Report> in_flight;
    if (std::getenv("ZR_CRASH_TRACE")) {
      for (const Report& x : reports)
        fprintf(stderr, "TRACE round %u ack %u op %u id %u v %u\n", round, x.ack, x.del, x.id,
                x.version);
    }
    for (const Report& x : reports) {
      if (x.del == 2 || x.del == 3 || x.del >= 5) continue;  // maintenance changes no node
      if (!x.ack) {
        in_flight = x;
        continue;
      }
      in_flight.reset();
      if (x.del == 4) {
        for (std::uint32_t k = 0; k < kBatch; ++k) model[batch_id(x.id, k)] = x.version;
      } else if (x.del) {
        model.erase(x.id);
      } else {
        model[x.id] = x.version;
      }
    }

    auto e = StorageEngine::open_with_config(path, folder_config());
    ASSERT_TRUE(e) << "round " << round << ": " << e.error().to_string();
    // The operation cut short may or may not have become durable; take what recovery shows.
    if (in_flight && in_flight->del == 4) {
      for (std::uint32_t k = 0; k < kBatch; ++k) {
        auto got = (*e)->get(batch_id(in_flight->id, k));
        ASSERT_TRUE(got);
        if (*got && (*got)->vector.get<VectorRepresentations::Full>()->values[0] ==
                        static_cast<float>(in_flight->version))
          model[batch_id(in_flight->id, k)] = in_flight->version;
      }
    } else if (in_flight) {
      auto got = (*e)->get(in_flight->id);
      ASSERT_TRUE(got);
      if (in_flight->del && !*got) model.erase(in_flight->id);
      if (!in_flight->del && *got &&
          (*got)->vector.get<VectorRepresentations::Full>()->values[0] ==
              static_cast<float>(in_flight->version)) {
        model[in_flight->id] = in_flight->version;
      }
    }
    for (std::uint32_t id = 1; id <= kIds; ++id) {
      auto got = (*e)->get(id);
      ASSERT_TRUE(got) << got.error().to_string();
      auto it = model.find(id);
      if (it == model.end()) {
        EXPECT_FALSE(*got) << "round " << round << ": deleted node " << id << " came back";
        continue;
      }
      ASSERT_TRUE(*got) << "round " << round << ": acknowledged node " << id << " lost";
      auto* f = (*got)->vector.get<VectorRepresentations::Full>();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->values[0], static_cast<float>(it->second))
          << "round " << round << ": node " << id;
    }
    EXPECT_EQ((*e)->scan_nodes()->size(), model.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace zuruver::storage
