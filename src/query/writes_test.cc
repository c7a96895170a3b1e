/*
 * Checks the write statements end to end: statement text goes through Executor, and the tests then
 * read the nodes back from the engine to see what was stored. Most cases use a fixture with its
 * own in-memory engine, while the storage failure and read-only cases open theirs separately.
 * Beyond results and error wording, the tests cover what must not change, such as relate targets,
 * thread nodes and nodes already stored under a message id. Two of them run statements from
 * several threads to check that ids stay distinct and no update is lost.
 */
#include "query/writes.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/log.h"
#include "query/test_ops.h"
#include "storage/engine/engine.h"
#include "storage/node_metadata.h"
#include "storage/test_util.h"

namespace zuruver::query {
namespace {

using testing::memory_engine;
using testing::stored;
using V = Value;

// GoogleTest builds a new fixture object for each test, so node ids can be reused between tests
// without clashing.
class WriteStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = memory_engine();
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use engine_
    // without checking it.
    ASSERT_TRUE(engine_);
  }
  Result<ExecutionResult> run(std::string_view text) {
    return Executor(engine_).execute_hybrid(text);
  }
  // For statements expected to succeed. A failure is recorded without stopping the test, and the
  // empty result returned then fails the caller's own checks. Tests that expect an error call
  // run() instead.
  WriteResult write(std::string_view text) {
    auto r = run(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    if (!r) return {};
    return std::get<WriteResult>(*r);
  }
  // A read error and a missing node both count as failures. The default node returned then keeps
  // the dereference valid, so the caller can go on.
  UnifiedNode node(NodeId id) {
    auto n = engine_->get(id);
    EXPECT_TRUE(n && *n) << node_id_to_string(id);
    return (n && *n) ? **n : UnifiedNode{};
  }
  std::string label_of(u32 id) {
    // The label table is shared with statements that intern labels, so the lock is held until the
    // name has been copied into the returned string.
    std::lock_guard lk(engine_->labels_mutex());
    const std::string* s = engine_->labels().name(id);
    return s ? *s : "";
  }
  EnginePtr engine_;
};

TEST_F(WriteStatementTest, ResultsOfEachStatement) {
  // Node 2 has to exist before the cases run, since RELATE refuses a missing target.
  ASSERT_TRUE(engine_->insert(stored(2, {{"type", V::make_string("T")}})));
  // The cases build on each other and must keep this order: node 1 is inserted, then updated, then
  // related to node 2, which is deleted last. The long id is 2^128 - 1, the largest NodeId, and
  // must survive both parsing and printing.
  struct Case {
    const char* text;
    NodeId node_id;
    const char* message;
  } cases[] = {
      {"INSERT NODE#1 TYPE Person {name: \"ann\"} VECTOR [1.0, 0.5]", 1, "Node 1 inserted."},
      {"UPDATE NODE#1 SET age = 3", 1, "Node 1 updated."},
      {"RELATE NODE#1 --\"knows\"--> NODE#2", 1, "Edge related from 1 to 2."},
      {"INSERT NODE#340282366920938463463374607431768211455 TYPE Big {} VECTOR [1.0]", ~NodeId{0},
       "Node 340282366920938463463374607431768211455 inserted."},
      {"DELETE NODE#2", 2, "Node 2 deleted."},
  };
  for (const auto& c : cases) {
    WriteResult w = write(c.text);
    EXPECT_EQ(w.node_id, std::optional<NodeId>(c.node_id)) << c.text;
    EXPECT_EQ(w.message, c.message) << c.text;
    EXPECT_EQ(w.affected_nodes, 1u) << c.text;
  }
  UnifiedNode n = node(1);
  EXPECT_EQ(n.tier, NodeTier::Hot);
  EXPECT_EQ(n.fields.at("type"), V::make_string("Person"));
  EXPECT_EQ(n.fields.at("name"), V::make_string("ann"));  // kept by UPDATE
  EXPECT_EQ(n.fields.at("age"), V::make_int(3));
  ASSERT_NE(n.vector.get<VectorRepresentations::Full>(), nullptr);
  EXPECT_EQ(n.vector.get<VectorRepresentations::Full>()->values, (std::vector<float>{1.0f, 0.5f}));
  // The flag has to be set along with the vector; set_full_vector does both.
  EXPECT_NE(n.flags & kFlagKeepVectorOnEvict, 0u);
  // Read after node 2 was deleted: the edge stays in its source, because the delete does not touch
  // node 1. With no WEIGHT given, the weight is 1.
  ASSERT_EQ(n.edges.size(), 1u);
  EXPECT_EQ(n.edges[0].target, 2u);
  EXPECT_EQ(n.edges[0].weight, 1.0f);
  EXPECT_FALSE(n.edges[0].reverse);
  EXPECT_EQ(label_of(n.edges[0].label), "knows");
  // The read itself succeeds and holds no node.
  EXPECT_FALSE(*engine_->get(2));
}

TEST_F(WriteStatementTest, InsertNodeFieldsAndReplacement) {
  write("INSERT NODE#5 TYPE Doc {type: \"Override\", a: 1, b: 2} VECTOR [1.0]");
  EXPECT_EQ(node(5).fields.at("type"), V::make_string("Override"));
  // A second insert replaces the node whole: "b" is gone.
  write("INSERT NODE#5 TYPE Doc {a: 7} VECTOR [1.0]");
  UnifiedNode n = node(5);
  // Two fields: "a" and the "type" that the insert adds itself.
  EXPECT_EQ(n.fields.size(), 2u);
  EXPECT_EQ(n.fields.at("a"), V::make_int(7));
  EXPECT_EQ(n.fields.at("type"), V::make_string("Doc"));
  // A vector-only UPDATE replaces the vector and keeps the fields.
  write("UPDATE NODE#5 SET VECTOR [0.25, 0.75]");
  n = node(5);
  EXPECT_EQ(n.vector.get<VectorRepresentations::Full>()->values,
            (std::vector<float>{0.25f, 0.75f}));
  EXPECT_EQ(n.fields.at("a"), V::make_int(7));
}

TEST_F(WriteStatementTest, TextWithoutVectorWarnsOnce) {
  struct Case {
    const char* text;
    std::size_t warnings;
    bool has_vector;
  } cases[] = {
      {"INSERT NODE#1 TYPE Doc {text: \"t\"}", 1, false},
      {"INSERT NODE#2 TYPE Doc {text: \"t\"} VECTOR [1.0]", 0, true},
      {"INSERT NODE#3 TYPE Doc {other: \"t\"}", 0, false},
  };
  // The cases use ids 1, 2 and 3 in order, so the counter follows the case being checked.
  NodeId id = 1;
  for (const auto& c : cases) {
    // A new sink for each case, so a warning from one case is not counted in the next.
    log::CaptureSink sink;
    write(c.text);
    const auto warnings = sink.messages("zuruver::executor", log::Level::warn);
    ASSERT_EQ(warnings.size(), c.warnings) << c.text;
    if (c.warnings) {
      EXPECT_EQ(warnings[0], std::string(kAutoEmbedWarning) + " step=auto_embed_insert");
    }
    // The node is stored in all three cases; the warning does not stop the insert.
    EXPECT_EQ(node(id).vector.is_none(), !c.has_vector) << c.text;
    ++id;
  }
}

TEST_F(WriteStatementTest, MissingNodesNamedByKind) {
  // Node 1 stays stored and node 3 is removed, while 4 and 9 are never stored, which gives one id
  // for each kind of error.
  ASSERT_TRUE(engine_->insert(stored(1, {})));
  ASSERT_TRUE(engine_->insert(stored(3, {})));
  ASSERT_TRUE(engine_->remove(3, "gone"));
  // Written directly, so the case does not depend on what the engine's own remove records.
  ASSERT_TRUE(
      engine_->backend()->put(storage::BackendPartition::Tombstones, storage::node_key(3), "x"));
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"UPDATE NODE#9 SET a = 1", "node not found: 9"},
      {"RELATE NODE#9 --\"x\"--> NODE#3", "source_node not found: 9"},  // source first
      {"RELATE NODE#1 --\"x\"--> NODE#3", "tombstone_node not found: 3"},
      {"RELATE NODE#1 --\"x\"--> NODE#4", "target_node not found: 4"},
  };
  for (const auto& c : cases) {
    auto r = run(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound) << c.text;
    EXPECT_EQ(r.error().to_string(), c.shown) << c.text;
  }
  // Both refused RELATEs from node 1 stopped before their insert, so no edge was added.
  EXPECT_TRUE(node(1).edges.empty());
}

// A failed read is reported as itself, never as a missing node.
TEST(RelateErrors, StorageErrorPropagatedUnchanged) {
  auto backend = std::make_shared<testing::FaultyBackend>();
  // Must come before the open, which is when the engine gets its backend from the registry.
  testing::use_backend(backend);
  // Declared before the engine, so the directory is destroyed after it.
  storage::testing::TempDir dir;
  auto engine = storage::StorageEngine::open_with_config(dir.file("db"), testing::kelpo_config());
  ASSERT_TRUE(engine) << engine.error().to_string();
  ASSERT_TRUE((*engine)->insert(stored(1, {})));
  // Node 2 was never stored, so RELATE goes on to look for its tombstone, and that read now fails.
  // The error must stay a backend one and not turn into "target_node not found".
  backend->fail_tombstone_reads = true;
  auto r = Executor(*engine).execute_hybrid("RELATE NODE#1 --\"x\"--> NODE#2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(r.error().to_string().find("not found"), std::string::npos);
  backend->fail_tombstone_reads = false;
  EXPECT_TRUE((**engine).get(1).value()->edges.empty());
}

TEST_F(WriteStatementTest, RelateWeightAndTargetUntouched) {
  ASSERT_TRUE(engine_->insert(stored(1, {})));
  ASSERT_TRUE(engine_->insert(stored(2, {})));
  write("RELATE NODE#1 --\"w\"--> NODE#2 WEIGHT 0.5");
  EXPECT_EQ(node(1).edges.at(0).weight, 0.5f);
  // The edge is kept on the source alone; no reverse edge is written to the target.
  EXPECT_TRUE(node(2).edges.empty());
}

TEST_F(WriteStatementTest, ReadOnlyEngineRefusesWritesUnchanged) {
  Config c;
  c.backend = BackendKind::InMemory;
  c.read_only = true;
  auto ro = storage::StorageEngine::open_with_config("/nonexistent/zuruver-query-ro", c);
  ASSERT_TRUE(ro) << ro.error().to_string();
  // Uses the local read-only engine, not the fixture's. The refusal comes from the engine and
  // passes through execute_insert as it is.
  auto r = Executor(*ro).execute_hybrid("INSERT NODE#1 TYPE T {}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("read-only"), std::string::npos) << r.error().to_string();
}

TEST_F(WriteStatementTest, MessagesGetDistinctIdsAndLinkToThread) {
  constexpr int kThreads = 4, kEach = 50;
  // One list per thread, sized before the threads start, so each thread appends to its own list
  // without a lock.
  std::vector<std::vector<WriteResult>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = Executor(engine_).execute_hybrid("INSERT MESSAGE USER \"hi\" TO THREAD#77");
        // A failed insert is skipped here and shows up later as a missing id in the count.
        if (r) got[t].push_back(std::get<WriteResult>(*r));
      }
    });
  for (auto& th : threads) th.join();
  std::set<NodeId> ids;
  for (const auto& list : got)
    for (const auto& w : list) {
      ASSERT_TRUE(w.node_id);
      ids.insert(*w.node_id);
      EXPECT_EQ(w.affected_nodes, 1u);  // one node is written
      EXPECT_EQ(w.message,
                "Message " + node_id_to_string(*w.node_id) + " inserted and linked to Thread 77.");
    }
  // 4 threads with 50 messages each must give 200 ids. The set merges duplicates, so a repeated id
  // would lower the count just as a failed insert would.
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  for (NodeId id : ids) {
    UnifiedNode n = node(id);
    // The statement says USER, but the role is stored in lower case.
    EXPECT_EQ(n.fields.at("role"), V::make_string("user"));
    EXPECT_EQ(n.fields.at("content"), V::make_string("hi"));
    ASSERT_EQ(n.edges.size(), 1u);
    EXPECT_EQ(n.edges[0].target, 77u);
    EXPECT_EQ(label_of(n.edges[0].label), "belongs_to_thread");
  }
  EXPECT_FALSE(*engine_->get(77));  // the thread is neither read nor created
}

TEST_F(WriteStatementTest, MessageIdSkipsStoredNode) {
  // A node already under the next id (e.g. from an earlier run) is never replaced. Drawing ids
  // faster than the clock moves puts the counter well ahead of it, so the next ids are known.
  NodeId last = 0;
  for (int i = 0; i < 200000; ++i) last = next_message_id();
  const NodeId taken = last + 1;
  ASSERT_TRUE(engine_->insert(stored(taken, {{"keep", V::make_int(1)}})));
  // Two ids in a row are taken, so the insert has to retry more than once. If the last id drawn
  // was L and the clock is still behind, L + 1 and L + 2 are found stored and the message gets L +
  // 3.
  ASSERT_TRUE(engine_->insert(stored(taken + 1, {{"keep", V::make_int(2)}})));
  for (int i = 0; i < 3; ++i) {
    WriteResult w = write("INSERT MESSAGE SYSTEM \"s\" TO THREAD#1");
    ASSERT_TRUE(w.node_id);
    EXPECT_NE(*w.node_id, taken);
    EXPECT_NE(*w.node_id, taken + 1);
  }
  // The marker fields show that neither node was overwritten.
  EXPECT_EQ(node(taken).fields.at("keep"), V::make_int(1));
  EXPECT_EQ(node(taken + 1).fields.at("keep"), V::make_int(2));
}

// Concurrent UPDATE and RELATE of one node: every field and edge survives.
TEST_F(WriteStatementTest, ConcurrentReadModifyWriteLosesNothing) {
  // Starts with no fields and no edges, so the final counts come from the threads alone.
  ASSERT_TRUE(engine_->insert(stored(1, {})));
  ASSERT_TRUE(engine_->insert(stored(2, {})));
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Executor ex(engine_);
        // Thread and step make each field name unique, from f0_0 to f3_24, so an overwritten
        // update shows as a missing field.
        EXPECT_TRUE(ex.execute_hybrid("UPDATE NODE#1 SET f" + std::to_string(t) + "_" +
                                      std::to_string(i) + " = 1"));
        EXPECT_TRUE(ex.execute_hybrid("RELATE NODE#1 --\"r\"--> NODE#2"));
      }
    });
  for (auto& th : threads) th.join();
  UnifiedNode n = node(1);
  // 4 threads with 25 rounds each leave 100 fields and 100 edges. The edges all share one target
  // and label, so the count also relies on repeated edges being kept. Without the stripe held from
  // read to insert, two threads could start from the same node and the later insert would drop the
  // other's change.
  EXPECT_EQ(n.fields.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(n.edges.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zuruver::query
