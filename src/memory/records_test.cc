/*
 * Exercises single-record writes, reads and deletes through a real database and then looks behind
 * it, at the audit log and at the entries left in the backend partitions. The fixture supplies the
 * readers for both, so a test can show that a delete or an expiry leaves no history or index
 * entries behind. Error texts are compared in full, which makes their wording part of what is
 * tested. Expiry is tested with ttls of 1 ms followed by short sleeps. The last test runs several
 * threads against one key and checks the end state after they join.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "memory/derived_index.h"
#include "memory/embedded.h"
#include "memory/test_util.h"
#include "memory/versions.h"
#include "storage/shred.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {

using storage::testing::read_file;
using testing::input;

constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class RecordsTest : public testing::DbTest {
 protected:
  // Turns success into "ok", so one table can hold both accepted and refused inputs. An accepted
  // input really is stored, and later steps may build on it.
  std::string put_error(MemoryInput in) {
    auto r = db().put(std::move(in));
    return r ? std::string("ok") : r.error().to_string();
  }

  // (op, key, outcome, reason) of every audit line so far.
  std::vector<std::string> audit_events() {
    // Reads the log from its start on each call, so expectations list everything since the test
    // began. A null reason is printed as "-".
    std::vector<std::string> out;
    std::istringstream lines(read_file(dir_.file("audit.log")));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      out.push_back(fmt::format("{} {} {} {}", j["op"].get<std::string>(),
                                j["key"].get<std::string>(), j["outcome"].get<std::string>(),
                                j["reason"].is_null() ? "-" : j["reason"].get<std::string>()));
    }
    return out;
  }
  // Counts the entries of all namespaces and keys together, so the expected numbers depend on what
  // else the test has stored.
  std::size_t partition_size(BackendPartition p) { return engine()->backend()->scan(p)->size(); }
  std::size_t versions_of(std::string_view ns, std::string_view key) {
    return engine()
        ->backend()
        ->scan_prefix(BackendPartition::Versions, version_prefix(ns, key))
        ->size();
  }
};

TEST_F(RecordsTest, PutGetDeleteLifecycle) {
  MemoryInput in = input("k");
  in.metadata["n"] = Value::make_int(1);
  MemoryRecord first = put(in);
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.created_at_ms, first.updated_at_ms);
  EXPECT_EQ(first.valid_at_ms, first.created_at_ms);
  EXPECT_EQ(first.node_id, memory_node_id("ns", "k"));
  EXPECT_FALSE(first.expires_at_ms);
  // Compares whole records: what put returns must equal what a later read decodes from storage.
  EXPECT_EQ(*db().get("ns", "k"), first);

  // Timestamps are in milliseconds; without a pause both writes could carry the same one and the
  // strict comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  in.valid_at_ms.reset();
  MemoryRecord second = put(in);
  EXPECT_EQ(second.version, 2u);
  EXPECT_EQ(second.created_at_ms, first.created_at_ms);
  // With no validity given, the default is the creation time, which the rewrite kept, and not the
  // time of the second write.
  EXPECT_EQ(second.valid_at_ms, first.created_at_ms);
  EXPECT_GT(second.updated_at_ms, first.updated_at_ms);
  // One history entry for the replaced version and one for the current version.
  EXPECT_EQ(versions_of("ns", "k"), 2u);
  EXPECT_EQ(partition_size(BackendPartition::NamespaceIndex), 1u);

  EXPECT_EQ(db().get("ns", "absent")->has_value(), false);
  // Deleting an absent key is an ordinary false, not an error, and it adds no line to the audit
  // log checked below.
  EXPECT_EQ(*db().remove("ns", "absent"), false);
  EXPECT_EQ(*db().remove("ns", "k"), true);
  EXPECT_FALSE(db().get("ns", "k")->has_value());
  EXPECT_EQ(versions_of("ns", "k"), 0u);
  EXPECT_EQ(partition_size(BackendPartition::NamespaceIndex), 0u);
  EXPECT_EQ(partition_size(BackendPartition::PayloadIndex), 0u);
  // The metadata n = 1 gave the record a shredded row, which the delete must take with it.
  EXPECT_FALSE(engine()
                   ->backend()
                   ->get(BackendPartition::InternalMetadata, storage::shred_key(first.node_id))
                   ->has_value());
  EXPECT_EQ(put(in).version, 1u);  // a delete restarts the versions

  EXPECT_EQ(audit_events(), (std::vector<std::string>{"put k ok -", "put k ok -",
                                                      "delete k ok memory delete", "put k ok -"}));
  // Bad input: refused before anything is read, audited under the names as given.
  EXPECT_EQ(put_error(input("")), "Validation error on key: key must not be empty")
      << "the key rule's own text";
  // The key is empty, hence the two spaces in a row.
  EXPECT_EQ(audit_events().back(), "put  err -");
}

// Plants a bare node under the id that ns and k map to. Reading and deleting treat it as absent,
// but put asks for a strict read and must refuse, or it would overwrite a node that is not a
// memory record.
TEST_F(RecordsTest, CollisionWithAForeignNode) {
  const NodeId id = memory_node_id("ns", "k");
  ASSERT_TRUE(engine()->insert(UnifiedNode(id)));
  EXPECT_FALSE(db().get("ns", "k")->has_value());
  EXPECT_EQ(db().put(input("k")).error().kind(), ErrorKind::NodeIdCollision);
  EXPECT_EQ(*db().remove("ns", "k"), false);
}

TEST_F(RecordsTest, TimeToLiveAndExpiredRecordsFreeTheirKey) {
  Config c = config();
  // The default applies to the namespace "short" alone, so the same input in "other" gets no
  // expiry.
  c.memory_default_ttl_ms["short"] = 50'000;
  open(c);
  MemoryInput zero = input("z");
  zero.ttl_ms = 0;
  MemoryRecord z = put(zero);
  // A ttl of 0 is a real value and not the same as unset: the record expires at the instant it was
  // created.
  EXPECT_EQ(z.expires_at_ms, z.created_at_ms);
  MemoryRecord d = put(input("d", "x", "short"));
  EXPECT_EQ(*d.expires_at_ms, d.created_at_ms + 50'000);
  EXPECT_FALSE(put(input("d", "x", "other")).expires_at_ms);

  // Expired records read as absent, and neither block a write nor survive a delete.
  MemoryInput e = input("e", "expiring words");
  e.ttl_ms = 1;
  e.metadata["tag"] = Value::make_string("t");
  put(e);
  // With a ttl of 1 ms this write may find the first one live or already expired; the checks below
  // hold in both cases.
  put(e);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(db().get("ns", "e")->has_value());
  // Namespace ns has no default ttl, so from here on the record has no expiry.
  e.ttl_ms.reset();
  e.payload = "fresh";
  MemoryRecord again = put(e);
  // Version 1 and a single history entry show that nothing of the expired predecessor was carried
  // over.
  EXPECT_EQ(again.version, 1u);
  EXPECT_EQ(versions_of("ns", "e"), 1u);
  EXPECT_EQ(db().list("ns", {})->records.size(), 1u);  // z has expired too

  MemoryInput gone = input("gone");
  gone.ttl_ms = 1;
  gone.metadata["tag"] = Value::make_string("t");
  put(gone);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Taken after the expiry but before the delete, because an expired record keeps its index entry
  // until something removes it.
  const auto ns_entries = partition_size(BackendPartition::NamespaceIndex);
  // The caller is told false, since the record was no longer visible, yet the node, its index
  // entry and its history must all be gone.
  EXPECT_EQ(*db().remove("ns", "gone"), false);
  EXPECT_FALSE(*engine()->get(memory_node_id("ns", "gone")));
  EXPECT_EQ(partition_size(BackendPartition::NamespaceIndex), ns_entries - 1);
  EXPECT_EQ(versions_of("ns", "gone"), 0u);
  // The fresh e still carries the tag t. A count of 2 would mean that entries of an expired record
  // were left in the index.
  EXPECT_EQ(*db().count("ns", {{{"tag", FilterOp::Eq, Value::make_string("t")}}}), 1u);
}

TEST_F(RecordsTest, VectorsAndNonFiniteValues) {
  // A vector is kept if it has at least one non-zero component. The -0.0f row is there because
  // negative zero compares equal to zero.
  struct Case {
    std::optional<std::vector<float>> vector;
    bool kept;
  } vectors[] = {
      {std::nullopt, false},
      {std::vector<float>{}, false},
      {std::vector<float>{0, -0.0f}, false},
      {std::vector<float>{0, 1}, true},
  };
  for (const auto& c : vectors) {
    MemoryInput in = input("v");
    in.vector = c.vector;
    EXPECT_EQ(put(in).vector.has_value(), c.kept);
  }

  // Each function spoils one field of an otherwise valid input, so the message can come from that
  // field alone.
  struct Bad {
    std::function<void(MemoryInput&)> set;
    std::string want;
  } bad[] = {
      {[](MemoryInput& in) { in.metadata["score"] = Value::make_float(kFloatNaN); },
       "Validation error on metadata: metadata key 'score' must be a finite number"},
      {[](MemoryInput& in) {
         // One infinite element is enough to refuse the whole list.
         in.metadata["xs"] = Value::make_list_float({1.0, -kInf});
       },
       "Validation error on metadata: metadata key 'xs' must be a finite number"},
      {[](MemoryInput& in) {
         // The first component is valid, which shows that the reported index counts from zero.
         in.vector = std::vector<float>{0.0f, kFloatNaN};
       },
       "Validation error on vector: vector component 1 must be a finite number"},
      {[](MemoryInput& in) {
         in.sparse_vector = SparseVector{{7, kInf}};
       },
       "Validation error on sparse_vector: sparse_vector weight of dimension 7 must be a finite "
       "number"},
  };
  for (const auto& b : bad) {
    MemoryInput in = input("nf");
    b.set(in);
    EXPECT_EQ(put_error(in), b.want);
  }
  // All the refused writes used this key, and none of them may have left a record.
  EXPECT_FALSE(db().get("ns", "nf")->has_value());
}

TEST_F(RecordsTest, ValidityStartAndRewriteClearsSupersession) {
  MemoryInput in = input("k");
  in.valid_at_ms = 0;
  EXPECT_EQ(put_error(in),
            "Validation error on valid_at_ms: must be greater than 0; omit the field to default "
            "to created_at_ms");
  // The smallest value accepted, one above the refused 0.
  in.valid_at_ms = 1;
  MemoryRecord r = put(in);
  EXPECT_EQ(r.valid_at_ms, 1u);

  r.superseded_by = "k2";
  r.superseded_at_ms = 5;
  r.invalid_at_ms = 5;
  r.last_validated_at_ms = 5;
  // Stores the supersession fields directly through the engine, because a put builds its record
  // afresh and would not set them.
  ASSERT_TRUE(engine()->insert(memory_record_to_node_owned(r).first));
  in.valid_at_ms.reset();
  MemoryRecord next = put(in);
  // The rewrite keeps the creation time and version count of its predecessor but none of these
  // four fields.
  EXPECT_FALSE(next.superseded_by || next.superseded_at_ms || next.invalid_at_ms ||
               next.last_validated_at_ms);
  // The earlier validity start of 1 is not inherited either; leaving the field out falls back to
  // the creation time.
  EXPECT_EQ(next.valid_at_ms, r.created_at_ms);
}

TEST_F(RecordsTest, QuarantineIsEnteredOnceAndKept) {
  MemoryInput in = input("q");
  in.quarantine = true;
  MemoryRecord r = put(in);
  ASSERT_TRUE(r.quarantined_at_ms);
  EXPECT_EQ(r.quarantine_reason, "explicit_write");
  EXPECT_EQ(r.quarantined_by, "system:put");
  // Thirty days of 86,400,000 ms are 2,592,000,000 ms, more than a 32-bit int can hold, hence the
  // ull.
  EXPECT_EQ(*r.quarantine_review_due_ms, *r.quarantined_at_ms + 30ull * 86'400'000);
  EXPECT_EQ(audit_events(),
            (std::vector<std::string>{"quarantine_enter q ok explicit_write", "put q ok -"}));

  // Makes the clock move on, so that a quarantine stamped anew would differ from the first one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Writing with the flag off must not lift the quarantine, and setting it again must not restart
  // it.
  in.quarantine = false;
  MemoryRecord kept = put(in);
  EXPECT_EQ(QuarantineState::from_record(kept), QuarantineState::from_record(r));
  in.quarantine = true;
  EXPECT_EQ(QuarantineState::from_record(put(in)), QuarantineState::from_record(r));
  // Two lines from the first write and one for each of the two rewrites.
  EXPECT_EQ(audit_events().size(), 4u);  // no second quarantine_enter

  auto stored = Embedded::existing_quarantine_fields(*engine(), r.node_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, QuarantineState::from_record(r));
  // No node has this id. This case and the plain record on the next line both give an empty result
  // and not an error.
  EXPECT_FALSE(*Embedded::existing_quarantine_fields(*engine(), 12345));
  EXPECT_FALSE(*Embedded::existing_quarantine_fields(*engine(), put(input("plain")).node_id));

  Config c = config();
  // A new path gives an empty database, so q enters quarantine again instead of inheriting the
  // earlier state.
  c.storage_path = dir_.file("db2");
  // Zero days means no review date at all, not one that is due at once.
  c.quarantine_review_default_days = 0;
  open(c);
  MemoryRecord no_deadline = put(in);
  EXPECT_TRUE(no_deadline.quarantined_at_ms);
  EXPECT_FALSE(no_deadline.quarantine_review_due_ms);
  auto fields = Embedded::existing_quarantine_fields(*engine(), no_deadline.node_id);
  EXPECT_FALSE((*fields)->quarantine_review_due_ms);
}

TEST_F(RecordsTest, ReadOnlyRefusals) {
  // Stored while the database is still writable, so the refusals below cannot come from a missing
  // record.
  put(input("k"));
  db().close();
  Config c = config();
  c.read_only = true;
  open(c);
  const std::string refused =
      "Validation error on read_only: this operation is not available when ZuruvER is opened "
      "read-only";
  EXPECT_EQ(put_error(input("k")), refused);
  EXPECT_EQ(db().remove("ns", "k").error().to_string(), refused);
  EXPECT_EQ(
      db().delete_by_filter("ns", {{"a", FilterOp::Eq, Value::make_int(1)}}).error().to_string(),
      refused);
  // A refused put is audited as err, while the refused deletes return before their audit call and
  // leave no line.
  EXPECT_EQ(audit_events(), (std::vector<std::string>{"put k ok -", "put k err -"}));
}

TEST_F(RecordsTest, ConfidenceDerivation) {
  // Leaves derived_from unset when no parents are given, so a derived record without parents is
  // tested with a missing list, not an empty one.
  auto with = [](std::string key, std::optional<float> conf, std::vector<std::string> parents = {},
                 ConfidenceClass cls = ConfidenceClass::Asserted) {
    MemoryInput in = input(std::move(key));
    in.confidence = conf;
    in.confidence_class = cls;
    if (!parents.empty()) in.derived_from = parents;
    return in;
  };
  const auto D = ConfidenceClass::Derived;
  EXPECT_EQ(put(with("a", std::nullopt)).confidence, 1.0f);
  EXPECT_EQ(put(with("p1", 0.8f)).confidence, 0.8f);
  EXPECT_EQ(put(with("p2", 0.5f)).confidence, 0.5f);
  // p2 is listed twice to show that duplicates are stored as given and do not change the score.
  // The lowest parent is 0.5, so the child gets 0.45.
  MemoryRecord child = put(with("child", std::nullopt, {"p2", "p1", "p2"}, D));
  EXPECT_EQ(child.confidence, 0.5f * 0.9f);
  EXPECT_EQ(child.confidence_class, D);
  EXPECT_EQ(child.derived_from, (std::vector<std::string>{"p2", "p1", "p2"}));

  // A parent whose own parent is gone still derives.
  put(with("orphan_parent", std::nullopt, {"child"}, D));
  // Removes a grandparent of the next record. The ancestry walk skips it, since only direct
  // parents must exist.
  ASSERT_TRUE(*db().remove("ns", "child"));
  // child had 0.45 and orphan_parent 0.405, so grandchild gets about 0.3645. The product is
  // written in the order in which the factors were applied, so that exact float comparison holds.
  EXPECT_EQ(put(with("grandchild", std::nullopt, {"orphan_parent"}, D)).confidence,
            0.5f * 0.9f * 0.9f * 0.9f);

  // A chain of 17 levels: c1 <- c2 <- ... ; the 17th ancestry level is refused even if absent.
  put(with("c1", 0.7f));
  // Each record names the one before it, so the ancestry of c16 runs from c15 at level 1 to c1 at
  // level 15.
  for (int i = 2; i <= 16; ++i) {
    put(with(fmt::format("c{}", i), std::nullopt, {fmt::format("c{}", i - 1)}, D));
  }
  // Seen from c17, c16 is level 1 and c1 is level 16, the deepest level allowed. The record is
  // really stored, and the last row of the table below needs it: derived from c17, x would have c1
  // at level 17.
  MemoryInput c16_child = with("c17", std::nullopt, {"c16"}, D);
  EXPECT_EQ(put_error(c16_child), "ok");  // ancestry levels 1..16

  // The rows run in order against one database. Some break two rules and so fix which is reported
  // first: 2.0 on a derived record fails on range, not on declaring a score. The p1 row succeeds
  // because child, the link from orphan_parent back to p1, has been deleted.
  struct Case {
    MemoryInput in;
    std::string want;
  } cases[] = {
      {with("x", 1.5f),
       "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {with("x", kFloatNaN),
       "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {with("x", 0.25f, {"p1"}),
       "Validation error on derived_from: asserted records cannot declare derived_from parents"},
      {with("x", std::nullopt, {}, D),
       "Validation error on derived_from: derived records require a non-empty derived_from parent "
       "list (V1)"},
      {with("x", 0.5f, {"p1"}, D),
       "Validation error on confidence: derived score is computed from parents; declared scores "
       "are not allowed on derived records"},
      {with("x", 2.0f, {"p1"}, D),
       "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {with("x", std::nullopt, {"x"}, D),
       "Validation error on derived_from: derivation cycle detected: 'x' is its own ancestor"},
      {with("p1", std::nullopt, {"grandchild"}, D),  // no cycle: p1 is not an ancestor
       "ok"},
      {with("x", std::nullopt, {"nope"}, D),
       "Validation error on derived_from: parent 'nope' not found in namespace 'ns'"},
      {with("x", std::nullopt, {"c17"}, D),
       "Validation error on derived_from: derivation chain exceeds MAX_DERIVATION_DEPTH (16)"},
  };
  for (auto& c : cases) EXPECT_EQ(put_error(c.in), c.want) << c.in.key;

  // A grandparent listing the record being written is a cycle.
  put(with("g", std::nullopt, {"p1"}, D));
  put(with("h", std::nullopt, {"g"}, D));
  // The walk meets h at level 1, g at level 2 and then p1 at level 3, which is the key being
  // written.
  EXPECT_EQ(put_error(with("p1", std::nullopt, {"h"}, D)),
            "Validation error on derived_from: derivation cycle detected: 'p1' is its own "
            "ancestor");

  // An expired parent does not count as present.
  MemoryInput expiring = with("exp", 0.9f);
  expiring.ttl_ms = 1;
  put(expiring);
  // Long enough for the 1 ms ttl to run out. get then reports exp as absent, and as a direct
  // parent it is refused, not skipped.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(put_error(with("y", std::nullopt, {"exp"}, D)),
            "Validation error on derived_from: parent 'exp' not found in namespace 'ns'");
}

// Needs no database, since both functions work on their arguments alone. The message for missing
// parents lacks the "(V1)" that put's own check adds, so the two texts have to be kept apart.
TEST(ConfidenceFieldsTest, ImportCheck) {
  const auto D = ConfidenceClass::Derived;
  const auto A = ConfidenceClass::Asserted;
  struct Case {
    ConfidenceClass cls;
    std::size_t parents;
    float conf;
    std::string want;
  } cases[] = {
      {A, 0, 1.0f, "ok"},
      {D, 1, 0.0f, "ok"},
      {D, 1, -0.1f, "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {D, 0, 0.5f,
       "Validation error on derived_from: derived records require a non-empty derived_from parent "
       "list"},
      {A, 2, 0.5f,
       "Validation error on derived_from: asserted records cannot declare derived_from parents"},
  };
  for (const auto& c : cases) {
    auto st = validate_confidence_fields(c.cls, c.parents, c.conf);
    EXPECT_EQ(st ? std::string("ok") : st.error().to_string(), c.want);
  }
  EXPECT_EQ(Embedded::effective_ttl_ms({{"a", 5}}, "a", std::nullopt), 5u);
  // An explicit 0 beats the default of 5.
  EXPECT_EQ(Embedded::effective_ttl_ms({{"a", 5}}, "a", 0), 0u);
  // The namespace is looked up whole: "a" is not a prefix rule that also covers "ab".
  EXPECT_EQ(Embedded::effective_ttl_ms({{"a", 5}}, "ab", std::nullopt), std::nullopt);
}

// Concurrent writers of one key: every put reads the version the previous one wrote, and the
// record, its history and its index entries end in agreement.
TEST_F(RecordsTest, WritesOfOneKeyAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kPuts = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread works on its own copy of the handle. The copies have to share the key locks, or
    // two puts could read the same version and the final number would fall short.
    threads.emplace_back([&, t, copy = db()] {
      for (int i = 0; i < kPuts; ++i) {
        MemoryInput in = input("shared", fmt::format("writer{} step{}", t, i));
        in.metadata["writer"] = Value::make_int(t);
        auto r = copy.put(in);
        EXPECT_TRUE(r) << r.error().to_string();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rec = *db().get("ns", "shared");
  ASSERT_TRUE(rec);
  // Four threads with 60 puts each make 240 versions, so a single lost update shows up here.
  EXPECT_EQ(rec->version, static_cast<u64>(kThreads * kPuts));
  // The history is trimmed as it grows: four entries remain of the 240 versions.
  EXPECT_EQ(versions_of("ns", "shared"), 4u);
  // Each put replaces the writer entry of the one before; more than one entry would mean that an
  // old value was left in the index.
  EXPECT_EQ(partition_size(BackendPartition::PayloadIndex), 1u);
  auto ids =
      db().indexed_ids_by_filter(engine(), "ns", "writer", rec->metadata["writer"], 0, false, 0);
  EXPECT_EQ(ids->ids, std::vector<NodeId>{rec->node_id});

  // Puts racing deletes: whatever wins last, the index and history agree with the node.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, copy = db()] {
      for (int i = 0; i < kPuts; ++i) {
        // Every third step deletes, which makes 20 deletes and 40 puts per thread. Adding t shifts
        // the pattern, so the threads do not all delete at the same step.
        if ((i + t) % 3 == 0) {
          // Checks that the call succeeded, not that it returned true: another thread may have
          // deleted the record first.
          EXPECT_TRUE(copy.remove("ns", "shared"));
        } else {
          MemoryInput in = input("shared", fmt::format("w{} s{}", t, i));
          in.metadata["writer"] = Value::make_int(t);
          EXPECT_TRUE(copy.put(in));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto last = *db().get("ns", "shared");
  // Which thread finishes last is open, so the expected numbers are taken from the record that is
  // left, if there is one.
  const std::size_t expect_entries = last ? 1 : 0;
  EXPECT_EQ(partition_size(BackendPartition::NamespaceIndex), expect_entries);
  EXPECT_EQ(partition_size(BackendPartition::PayloadIndex), expect_entries);
  // A delete restarts the versions, so the last record may have fewer than four: version 2 means
  // two entries, version 9 means four.
  EXPECT_EQ(versions_of("ns", "shared"), last ? std::min<u64>(last->version, 4) : 0);
  auto doc = engine()->backend()->scan_prefix(BackendPartition::TextIndex, "");
  // With the record deleted, the text index must hold nothing, as this key is the only one the
  // test writes.
  if (!last) {
    EXPECT_TRUE(doc->empty());
  }
}

}  // namespace
}  // namespace zuruver::memory
