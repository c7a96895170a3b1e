// The edge-label table: its stored form, reads after a reopen, and a SIGKILL crash test.
//
// Crash test: a child process adds nodes whose edge carries a label, new or already used, on a
// folder database on the Kelpo backend, and reports each node once it was acknowledged; the
// parent kills it with SIGKILL at a random moment, reopens and checks that every acknowledged
// node's edge reads back with its label's text. ZURUVER_CRASH_ROUNDS sets the number of rounds
// (default 12). The child is this test binary re-executed on the hidden child test below.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "kelpo/kelpo_backend.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_test_util.h"
#include "storage/test_util.h"

namespace zuruver::storage {
namespace {

using testing::backend_slot;
using testing::folder_config;
using testing::make_node;
using testing::TempDir;

std::string label_bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(LabelTable, EncodingRoundTripsAndDamageIsRefused) {
  const std::vector<std::string> names = {"works_for", "", "friend_of", "\xc3\xa9t\xc3\xa9"};
  const std::string bytes = encode_label_table(names);
  EXPECT_EQ(encode_label_table({}), std::string(1, '\0'));
  EXPECT_EQ(encode_label_table({"ab"}), label_bytes({0x01, 0x02, 'a', 'b'}));
  auto table = decode_label_table(bytes);
  ASSERT_TRUE(table) << table.error().to_string();
  EXPECT_EQ(table->names(), names);

  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {bytes.substr(0, bytes.size() - 1), "cut short"},
      {bytes + "x", "trailing byte"},
      {label_bytes({0x02, 0x01, 'a', 0x01, 'a'}), "repeated text"},
      {label_bytes({0x01, 0x02, 0xff, 0xfe}), "not UTF-8"},
      {label_bytes({0xff, 0xff, 0xff, 0xff, 0x0f, 0x01, 'a'}), "count larger than the input"},
      {label_bytes({0x01, 0xff, 0xff, 0xff, 0xff, 0x0f, 'a'}), "length larger than the input"},
  };
  for (const auto& c : cases) {
    auto r = decode_label_table(c.bytes);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), ErrorKind::Generic) << c.why;
    EXPECT_NE(r.error().to_string().find("edge label table"), std::string::npos) << c.why;
  }
}

class LabelEngineTest : public testing::EngineFixture {
 protected:
  static std::string label_of(StorageEngine& e, std::uint32_t id) {
    std::lock_guard g(e.labels_mutex());
    const std::string* s = e.labels().name(id);
    return s ? *s : "<unknown>";
  }
};

// Ids keep their texts through reopens; a new label is made durable before its id is handed
// out, a known one costs no write.
TEST_F(LabelEngineTest, TableReadsBackAfterReopen) {
  auto& backend = *backend_slot().backend;
  {
    auto e = open();
    const int flushes = backend.flushes;
    EXPECT_EQ(*e->intern_label("works_for"), 0u);
    EXPECT_EQ(backend.flushes, flushes + 1);
    EXPECT_EQ(*e->intern_label("friend_of"), 1u);
    EXPECT_EQ(*e->intern_label("works_for"), 0u);
    EXPECT_EQ(backend.flushes, flushes + 2);
    auto stored = backend.inner.get(BackendPartition::InternalMetadata, kEdgeLabelsKey);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, encode_label_table({"works_for", "friend_of"}));
  }
  {
    auto e = open();
    EXPECT_EQ(label_of(*e, 0), "works_for");
    EXPECT_EQ(label_of(*e, 1), "friend_of");
    EXPECT_EQ(*e->intern_label("friend_of"), 1u);
    EXPECT_EQ(*e->intern_label("likes"), 2u);
  }
  // Read-only: the table reads back, a new label is refused and nothing is added.
  Config ro = folder_config();
  ro.read_only = true;
  auto e = open(ro);
  EXPECT_EQ(label_of(*e, 2), "likes");
  EXPECT_EQ(*e->intern_label("likes"), 2u);
  EXPECT_FALSE(e->intern_label("new"));
  EXPECT_EQ(e->labels().size(), 3u);
}

// A folder from before the table was stored opens with an empty table; a damaged table stops
// the open with an error instead of handing out wrong texts.
TEST_F(LabelEngineTest, MissingTableStartsEmptyDamagedTableRefused) {
  {
    auto e = open();
    ASSERT_TRUE(e->insert(make_node(1, {1.0f})));
  }
  {
    auto e = open();
    EXPECT_EQ(e->labels().size(), 0u);
    EXPECT_EQ(*e->intern_label("first"), 0u);
  }
  ASSERT_TRUE(backend_slot().backend->inner.put(BackendPartition::InternalMetadata, kEdgeLabelsKey,
                                                "\x05"));
  auto e = StorageEngine::open_with_config(dir_.path().string(), folder_config());
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().to_string().find("edge label table"), std::string::npos)
      << e.error().to_string();
}

struct LabelReport {
  std::uint8_t ack;     // 0: about to run, 1: done
  std::uint8_t shared;  // 1: label "s<n>" used across rounds, 0: label "n<n>" new here
  std::uint32_t id;
  std::uint32_t n;
};

std::string label_name(const LabelReport& r) {
  return (r.shared ? "s" : "n") + std::to_string(r.n);
}

bool write_label_report(int fd, const LabelReport& r) {
  return ::write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

constexpr NodeId kLabelHub = 1;

// The node of one write, and the number of its label when the label is new.
std::uint32_t label_node(std::uint32_t round, std::uint32_t seq) { return round * 100000 + seq; }

// Runs only when started by the crash test; loops until killed.
TEST(LabelCrashChild, Writer) {
  const char* dir = std::getenv("ZR_LABEL_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "started by LabelCrashTest only";
  const int fd = std::atoi(std::getenv("ZR_LABEL_CRASH_FD"));
  const auto round = static_cast<std::uint32_t>(std::atoi(std::getenv("ZR_LABEL_CRASH_ROUND")));
  kelpo::register_kelpo_backend();
  auto e = StorageEngine::open_with_config(dir, folder_config());
  if (!e) std::_Exit(3);
  if (!(*e)->insert(make_node(kLabelHub, {1.0f}))) std::_Exit(5);
  std::mt19937 rng(round * 7919 + 1);
  for (std::uint32_t seq = 1; seq < 100000; ++seq) {
    const bool shared = rng() % 2 == 0;
    LabelReport r{0, static_cast<std::uint8_t>(shared), label_node(round, seq),
                  shared ? static_cast<std::uint32_t>(rng() % 6) : label_node(round, seq)};
    if (!write_label_report(fd, r)) std::_Exit(4);
    auto label = (*e)->intern_label(label_name(r));
    if (!label) std::_Exit(5);
    UnifiedNode n = make_node(r.id, {1.0f, static_cast<float>(seq)});
    n.edges.push_back(Edge{kLabelHub, *label, 1.0f, false, 0});
    if (!(*e)->insert(n)) std::_Exit(5);
    r.ack = 1;
    if (!write_label_report(fd, r)) std::_Exit(4);
  }
  std::_Exit(0);
}

TEST(LabelCrashTest, AcknowledgedEdgeLabelsSurviveSigkill) {
  std::uint32_t rounds = 12;
  if (const char* s = std::getenv("ZURUVER_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(s));
  TempDir dir;
  const std::string path = dir.path().string();
  std::map<NodeId, std::string> model;  // acknowledged node -> its edge's label text
  const std::uint32_t seed = 4242;
  std::mt19937 rng(seed);
  kelpo::register_kelpo_backend();
  struct Restore {
    ~Restore() { testing::use_stand_in_backend(); }
  } restore;

  for (std::uint32_t round = 1; round <= rounds; ++round) {
    const testing::TestChild child = testing::spawn_test_child(
        "LabelCrashChild.Writer", "ZR_LABEL_CRASH_FD",
        {"ZR_LABEL_CRASH_DIR=" + path, "ZR_LABEL_CRASH_ROUND=" + std::to_string(round)});
    ASSERT_GE(child.pid, 0);
    const std::uint32_t kill_after = 1 + rng() % 60;
    std::optional<LabelReport> in_flight;
    std::uint32_t acks = 0;
    bool killed = false;
    LabelReport r;
    while (::read(child.reports, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
      if (!r.ack) {
        in_flight = r;
        continue;
      }
      in_flight.reset();
      model[r.id] = label_name(r);
      if (++acks == kill_after && !killed) {
        ::kill(child.pid, SIGKILL);
        killed = true;
      }
    }
    ::close(child.reports);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;

    auto opened = StorageEngine::open_with_config(path, folder_config());
    ASSERT_TRUE(opened) << "seed " << seed << " round " << round << ": "
                        << opened.error().to_string();
    StorageEngine& e = **opened;
    auto label_of = [&](NodeId id) -> std::optional<std::string> {
      auto got = e.get(id);
      EXPECT_TRUE(got) << got.error().to_string();
      if (!got || !*got) return std::nullopt;
      EXPECT_EQ((*got)->edges.size(), 1u);
      if ((*got)->edges.empty()) return "<no edge>";
      std::lock_guard g(e.labels_mutex());
      const std::string* s = e.labels().name((*got)->edges[0].label);
      return s ? *s : "<unknown>";
    };
    // The node cut short may or may not be stored; when it is, its label reads right too.
    if (in_flight) {
      if (auto got = label_of(in_flight->id)) {
        EXPECT_EQ(*got, label_name(*in_flight)) << "seed " << seed << " round " << round;
        model[in_flight->id] = label_name(*in_flight);
      }
    }
    for (const auto& [id, want] : model) {
      auto got = label_of(id);
      ASSERT_TRUE(got) << "seed " << seed << " round " << round << ": node "
                       << node_id_to_string(id) << " lost";
      EXPECT_EQ(*got, want) << "seed " << seed << " round " << round << ": node "
                            << node_id_to_string(id);
    }
  }
}

}  // namespace
}  // namespace zuruver::storage
