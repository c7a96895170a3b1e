/*
 * Exercises single-node inserts, reads, deletes and edge additions through an Embedded handle,
 * together with query statements that touch the same nodes. Most tests open a fresh in-memory
 * handle, write through the calls and compare what get_node gives back. The tests that need a
 * failing write or a reopen install a shared FaultyBackend with use_backend before opening the
 * handle, and keep their own pointer to it for steering the fault. The last two feed randomly
 * damaged statements to the query entry and add edges from several threads at once.
 */
#include "query/node_calls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "core/log.h"
#include "memory/embedded.h"
#include "query/entry.h"
#include "query/test_ops.h"
#include "storage/engine/engine.h"
#include "storage/node_metadata.h"
#include "storage/test_util.h"

namespace zuruver::query {
namespace {

using memory::Embedded;
using memory::NodeInput;
using V = Value;

Embedded open_db(bool read_only = false) {
  Config c;
  c.backend = BackendKind::InMemory;
  c.read_only = read_only;
  auto db = Embedded::open_with_config(c);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

// The default vector has a non-zero component, so insert_node stores it; pass std::nullopt for a
// node without a vector.
NodeInput input(NodeId id, std::optional<std::vector<float>> vec = std::vector<float>{1.0f}) {
  NodeInput in;
  in.id = id;
  in.vector = std::move(vec);
  return in;
}

// Checks both layers: the outer Result for a read error, the inner optional for an absent node. On
// either it records a failure and returns an empty record instead of dereferencing, so the
// caller's later checks still run.
memory::NodeRecord must_get(const Embedded& db, NodeId id) {
  auto r = get_node(db, id);
  EXPECT_TRUE(r && *r) << node_id_to_string(id);
  return (r && *r) ? **r : memory::NodeRecord{};
}

// Four vectors go to ids 10 to 13. Three zeros, an empty vector and no vector at all must read
// back as none; {0.0, 0.5} is kept, because a single non-zero component is enough.
TEST(NodeCalls, InsertNodeContentFieldsAndVectors) {
  Embedded db = open_db();
  struct Case {
    std::optional<std::vector<float>> vector;
    std::optional<std::vector<float>> stored;
  } cases[] = {
      {std::vector<float>{0.0f, 0.0f, 0.0f}, std::nullopt},
      {std::vector<float>{}, std::nullopt},
      {std::nullopt, std::nullopt},
      {std::vector<float>{0.0f, 0.5f}, std::vector<float>{0.0f, 0.5f}},
  };
  NodeId id = 10;
  for (const auto& c : cases) {
    NodeInput in = input(id, c.vector);
    in.content = "from content";
    ASSERT_TRUE(insert_node(db, in));
    memory::NodeRecord r = must_get(db, id);
    EXPECT_EQ(r.vector, c.stored) << node_id_to_string(id);
    // The dimension count has to follow the stored vector, not the given one: the three-zero input
    // reports 0, the last case 2.
    EXPECT_EQ(r.vector_dims, c.stored ? c.stored->size() : 0u) << node_id_to_string(id);
    EXPECT_EQ(r.fields.at("content"), V::make_string("from content"));
    ++id;
  }
  // A "content" field wins over the content argument.
  NodeInput in = input(20);
  in.content = "arg";
  in.fields["content"] = V::make_string("field");
  in.fields["n"] = V::make_int(4);
  ASSERT_TRUE(insert_node(db, in));
  memory::NodeRecord r = must_get(db, 20);
  EXPECT_EQ(r.fields.at("content"), V::make_string("field"));
  EXPECT_EQ(r.fields.at("n"), V::make_int(4));
  // Nodes written by insert_node come back Cold, whereas the INSERT statement in
  // QueryResultsPassThrough gives a Hot one.
  EXPECT_EQ(r.tier, memory::StorageTier::Cold);
  EXPECT_TRUE(r.is_alive);

  // An unknown id is a successful read holding an empty optional, not an error, so the two levels
  // are asserted separately.
  auto absent = get_node(db, 999);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(delete_node(db, 20, "manual deletion"));
  EXPECT_FALSE(*get_node(db, 20));
}

TEST(NodeCalls, AddEdgeStoresForwardAndReverse) {
  Embedded db = open_db();
  ASSERT_TRUE(insert_node(db, input(1)));
  ASSERT_TRUE(insert_node(db, input(2)));
  // Taken before the call to bound the default timestamp from below; the check uses >= because
  // both readings can fall in the same millisecond.
  const u64 before = now_millis();
  ASSERT_TRUE(add_edge(db, 1, 2, "knows", std::nullopt, std::nullopt));
  ASSERT_TRUE(add_edge(db, 1, 1, "self", 0.25f, 42));
  memory::NodeRecord a = must_get(db, 1), b = must_get(db, 2);
  // Edges are kept in the order they were added: the forward edge to node 2, then the forward and
  // reverse halves of the self-edge.
  ASSERT_EQ(a.edges.size(), 3u);
  EXPECT_EQ(a.edges[0].target, 2u);
  EXPECT_EQ(a.edges[0].label, "knows");
  EXPECT_EQ(a.edges[0].weight, 1.0f);
  EXPECT_EQ(a.edges[0].flags, 0);
  EXPECT_GE(a.edges[0].created_at_ms, before);
  // A self-edge stores both directions on the one node.
  EXPECT_EQ(a.edges[1].flags, 0);
  // A flags value of 1 marks the reverse half. The explicit weight and time must reach this half
  // too, not just the forward one.
  EXPECT_EQ(a.edges[2].flags, 1);
  EXPECT_EQ(a.edges[2].created_at_ms, 42u);
  EXPECT_EQ(a.edges[2].weight, 0.25f);
  ASSERT_EQ(b.edges.size(), 1u);
  EXPECT_EQ(b.edges[0].target, 1u);
  EXPECT_EQ(b.edges[0].flags, 1);
  // Both halves of one edge share a timestamp, even when it was defaulted.
  EXPECT_EQ(b.edges[0].created_at_ms, a.edges[0].created_at_ms);
}

// Node 1 exists and node 7 does not, so the two cases put the missing end first at the target and
// then at the source.
TEST(NodeCalls, AddEdgeWithMissingEndWritesNothing) {
  Embedded db = open_db();
  ASSERT_TRUE(insert_node(db, input(1)));
  struct Case {
    NodeId source, target;
    const char* shown;
  } cases[] = {{1, 7, "Node not found: 7"}, {7, 1, "Node not found: 7"}};
  for (const auto& c : cases) {
    auto st = add_edge(db, c.source, c.target, "x", std::nullopt, std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::NodeNotFound);
    EXPECT_EQ(st.error().to_string(), c.shown);
  }
  EXPECT_TRUE(must_get(db, 1).edges.empty());  // no dangling half-edge
}

// The target's write fails after the source's succeeded: the source is put back as it was.
TEST(NodeCalls, AddEdgeTakesBackForwardEdgeWhenTargetWriteFails) {
  auto backend = std::make_shared<testing::FaultyBackend>();
  testing::use_backend(backend);
  storage::testing::TempDir dir;
  Config c = testing::kelpo_config();
  c.storage_path = dir.file("db");
  auto opened = Embedded::open_with_config(c);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Embedded db = *opened;
  ASSERT_TRUE(insert_node(db, input(1)));
  ASSERT_TRUE(insert_node(db, input(2)));
  // Set only after both inserts, since they write this same key. Node 1's key stays writable, so
  // the source can be written and then restored.
  backend->fail_key = storage::node_key(2);
  auto st = add_edge(db, 1, 2, "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Backend) << st.error().to_string();
  backend->fail_key.clear();
  EXPECT_TRUE(must_get(db, 1).edges.empty());
  EXPECT_TRUE(must_get(db, 2).edges.empty());
  ASSERT_TRUE(db.close());
}

// Edge labels are stored by id: the label table must read back as it was after every reopen,
// whichever call (add_edge or RELATE) added the label.
TEST(NodeCalls, EdgeLabelsReadBackAfterReopen) {
  auto backend = std::make_shared<testing::FaultyBackend>();
  testing::use_backend(backend);
  storage::testing::TempDir dir;
  Config c = testing::kelpo_config();
  c.storage_path = dir.file("db");
  auto open = [&] {
    auto opened = Embedded::open_with_config(c);
    EXPECT_TRUE(opened) << opened.error().to_string();
    return *opened;
  };
  using Edges = std::vector<std::pair<NodeId, std::string>>;
  // Reduces a node's edges to target and label in stored order, forward and reverse alike, so the
  // expected lists below can be exact.
  auto edges = [&](const Embedded& db, NodeId id) {
    Edges out;
    for (const auto& e : must_get(db, id).edges) out.emplace_back(e.target, e.label);
    return out;
  };
  {
    Embedded db = open();
    for (NodeId id = 1; id <= 4; ++id) ASSERT_TRUE(insert_node(db, input(id)));
    ASSERT_TRUE(add_edge(db, 1, 2, "works_for", std::nullopt, std::nullopt));
    ASSERT_TRUE(query(db, "RELATE NODE#1 --\"friend_of\"--> NODE#3"));
    ASSERT_TRUE(db.close());
  }
  {
    Embedded db = open();
    EXPECT_EQ(edges(db, 1), (Edges{{2, "works_for"}, {3, "friend_of"}}));
    // Reuses a label that came from the store, then adds a new one. If the reloaded table gave
    // "likes" an id already in use, the labels checked below would change.
    ASSERT_TRUE(add_edge(db, 3, 4, "friend_of", std::nullopt, std::nullopt));
    ASSERT_TRUE(add_edge(db, 4, 2, "likes", std::nullopt, std::nullopt));
    EXPECT_EQ(edges(db, 1), (Edges{{2, "works_for"}, {3, "friend_of"}}));
    ASSERT_TRUE(db.close());
  }
  Embedded db = open();
  EXPECT_EQ(edges(db, 1), (Edges{{2, "works_for"}, {3, "friend_of"}}));
  EXPECT_EQ(edges(db, 2), (Edges{{1, "works_for"}, {4, "likes"}}));
  EXPECT_EQ(edges(db, 3), (Edges{{4, "friend_of"}}));
  // Node 4 holds the reverse half of 3 to 4 first and its own forward edge to 2 second.
  EXPECT_EQ(edges(db, 4), (Edges{{3, "friend_of"}, {2, "likes"}}));
  ASSERT_TRUE(db.close());
}

TEST(NodeCalls, ReadOnlyAndClosedHandles) {
  Embedded ro = open_db(true);
  const std::string refused =
      "Validation error on read_only: this operation is not available when ZuruvER is opened "
      "read-only";
  EXPECT_EQ(insert_node(ro, input(1)).error().to_string(), refused);
  EXPECT_EQ(delete_node(ro, 1, "r").error().to_string(), refused);
  // Neither node was ever stored, yet the answer is the read-only refusal and not NodeNotFound, so
  // the refusal has to come before the lookup.
  EXPECT_EQ(add_edge(ro, 1, 2, "x", std::nullopt, std::nullopt).error().to_string(), refused);
  // Only success is checked for the reads; the database is empty, so there is nothing to find.
  EXPECT_TRUE(get_node(ro, 1));
  EXPECT_TRUE(query(ro, "SELECT * FROM users"));

  Embedded db = open_db();
  ASSERT_TRUE(db.close());
  EXPECT_EQ(get_node(db, 1).error().kind(), ErrorKind::NotInitialized);
  EXPECT_EQ(query(db, "FROM x").error().kind(), ErrorKind::NotInitialized);
}

TEST(NodeCalls, QueryResultsPassThrough) {
  Embedded db = open_db();
  auto w = query(db, "INSERT NODE#5 TYPE user {a: 1} VECTOR [1.0, 0.0]");
  ASSERT_TRUE(w) << w.error().to_string();
  // A write statement answers with the WriteResult alternative and a read with ReadRecords;
  // std::get throws if the result holds another one.
  const auto& write = std::get<WriteResult>(*w);
  EXPECT_EQ(write.message, "Node 5 inserted.");
  EXPECT_EQ(write.affected_nodes, 1u);
  ASSERT_TRUE(add_edge(db, 5, 5, "loop", std::nullopt, std::nullopt));
  auto r = query(db, "FROM user");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& records = std::get<ReadRecords>(*r).records;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 5u);
  EXPECT_EQ(records[0].tier, memory::StorageTier::Hot);
  ASSERT_EQ(records[0].edges.size(), 2u);
  EXPECT_EQ(records[0].edges[0].label, "loop");
}

// Info and above carry ids and lengths; the texts themselves only at debug.
TEST(NodeCalls, ContentsStayOutOfInfoLogs) {
  Embedded db = open_db();
  log::CaptureSink sink;
  // Every text handed in carries the same marker, so one substring search covers content, fields,
  // labels, messages and statements.
  NodeInput in = input(1);
  in.content = "SECRET-content";
  in.fields["f"] = V::make_string("SECRET-field");
  ASSERT_TRUE(insert_node(db, in));
  ASSERT_TRUE(insert_node(db, input(2)));
  ASSERT_TRUE(add_edge(db, 1, 2, "SECRET-label", std::nullopt, std::nullopt));
  // Failing calls are included because an error message could quote the label or the statement it
  // is about.
  EXPECT_FALSE(add_edge(db, 1, 9, "SECRET-label", std::nullopt, std::nullopt));
  ASSERT_TRUE(query(db, "INSERT MESSAGE USER \"SECRET-message\" TO THREAD#1"));
  ASSERT_TRUE(query(db, "UPDATE NODE#1 SET note = \"SECRET-update\""));
  EXPECT_FALSE(query(db, "FROM \"SECRET-bad"));
  EXPECT_FALSE(query(db, "UPDATE NODE#77 SET note = \"SECRET-missing\""));
  // Guards against an empty pass: with no graph record captured at info or above, the loop would
  // prove nothing about the node calls.
  bool saw_info = false;
  for (const auto& r : sink.records()) {
    if (r.level < log::Level::info) continue;
    saw_info = saw_info || r.target == "zuruver::sdk::api::graph";
    EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.target << ": " << r.message;
  }
  EXPECT_TRUE(saw_info);
}

// Mutated reads and writes through the handle's entry: errors are values, no reservation stays.
TEST(NodeCalls, MutatedStatementsThroughEntry) {
  Embedded db = open_db();
  ASSERT_TRUE(insert_node(db, input(1)));
  ASSERT_TRUE(insert_node(db, input(2)));
  const char* seeds[] = {
      "INSERT NODE#3 TYPE user {a: 1, b: \"x\"} VECTOR [1.0, 2.0]",
      "UPDATE NODE#1 SET a = 2, c = true",
      "UPDATE NODE#2 SET VECTOR [0.5]",
      "DELETE NODE#3",
      "RELATE NODE#1 --\"knows\"--> NODE#2 WEIGHT 0.5",
      "INSERT MESSAGE ASSISTANT \"hi\" TO THREAD#9",
      "FROM user WHERE a > 0 FETCH a",
      "SELECT * FROM user AS OF 5 WHERE a = 1",
  };
  const char alphabet[] = "()\"#~=<>!.,*0123456789 \n-[]{}:ASOFNODE#TYPEaz@\\";
  // Setting ZURUVER_LONG_FUZZ to any value, even an empty one, selects the long run.
  const int rounds = std::getenv("ZURUVER_LONG_FUZZ") ? 50000 : 2000;
  // The fixed seed makes every run produce the same statements, and the failing one is printed by
  // the assertion below.
  std::mt19937 rng(99);
  for (int i = 0; i < rounds; ++i) {
    std::string s = seeds[rng() % std::size(seeds)];
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
      // The position may equal the length, so an insertion can append; an overwrite at that
      // position is skipped.
      const std::size_t pos = rng() % (s.size() + 1);
      // sizeof counts the terminating NUL, so one is subtracted to keep it out of the choice.
      const char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      if (rng() % 2 == 0) {
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c);
      } else if (pos < s.size()) {
        s[pos] = c;
      }
    }
    (void)query(db, s);
    // Whether the statement succeeded is irrelevant, as a mutation may leave it valid. The byte
    // count must be back at zero after each round, so a leak is pinned to the statement that
    // caused it.
    ASSERT_EQ(allocated_bytes().load(), 0u) << s;
  }
}

// Concurrent add_edge calls into one hub node (and out of it) keep every edge on both ends.
TEST(NodeCalls, ConcurrentAddEdgeLosesNoEdge) {
  Embedded db = open_db();
  constexpr int kThreads = 4, kEach = 60;
  ASSERT_TRUE(insert_node(db, input(1)));
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(insert_node(db, input(100 + t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const NodeId other = 100 + t;
        // Alternate directions so the pair locks are taken in both orders.
        auto st = (i % 2) ? add_edge(db, 1, other, "l", std::nullopt, std::nullopt)
                          : add_edge(db, other, 1, "l", std::nullopt, std::nullopt);
        EXPECT_TRUE(st);
      }
    });
  for (auto& th : threads) th.join();
  // Each call leaves one entry on the hub, forward or reverse, so 4 threads with 60 calls give 240
  // there and 60 on each outer node.
  EXPECT_EQ(must_get(db, 1).edges.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(must_get(db, 100 + t).edges.size(), static_cast<std::size_t>(kEach));
}

}  // namespace
}  // namespace zuruver::query
