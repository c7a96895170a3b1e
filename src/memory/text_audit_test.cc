/*
 * Puts records in through the database, changes index entries or the index state behind its back,
 * and checks what the shallow and deep audits report. Record writes keep records and index in
 * step, while raw backend writes let them disagree, which is what an audit has to notice. The
 * shallow audit still passes when a key is present with a wrong value; the deep one fails. Repairs
 * return the index to agreement between damages, and metric counters are compared with an earlier
 * reading rather than with fixed numbers.
 */
#include <gtest/gtest.h>

#include "core/counters.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "memory/test_util.h"
#include "memory/text_index.h"
#include "storage/test_util.h"

namespace zuruver::memory {
namespace {


class TextAuditTest : public testing::DbTest {
 protected:
  // The assertion returns from this helper alone, so after a failed put the calling test goes on,
  // already marked as failed.
  void put(std::string ns, std::string key, std::string payload) {
    MemoryInput in;
    in.ns = std::move(ns);
    in.key = std::move(key);
    in.payload = std::move(payload);
    ASSERT_TRUE(db().put(std::move(in)));
  }
  // Writes one operation straight to the backend, past the record layer, so no record changes with
  // it.
  void raw(BackendWriteOp op) { ASSERT_TRUE(engine()->write_backend_batch({std::move(op)})); }
  // A failed audit yields a default report, whose passed is false, so the caller's checks can
  // still run.
  TextIndexAuditReport audit(bool deep, std::optional<std::string_view> ns = {}) {
    auto r = deep ? db().audit_text_index_deep(ns) : db().audit_text_index(ns);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : TextIndexAuditReport{};
  }
};

TEST_F(TextAuditTest, CleanIndexPasses) {
  for (bool deep : {false, true}) {
    auto r = audit(deep);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.state_status, "current");
    EXPECT_EQ(r.expected_entries, 0u);
  }
  put("a", "k1", "alpha beta alpha");
  put("b", "k2", "gamma");
  for (bool deep : {false, true}) {
    auto r = audit(deep);
    EXPECT_TRUE(r.passed) << r.state_status;
    EXPECT_EQ(r.expected_entries, r.actual_entries);
    EXPECT_EQ(r.records_scanned, 2u);
    EXPECT_EQ(r.namespaces_audited, (std::vector<std::string>{"a", "b"}));
  }
}

// Postings and document statistics in the form that names the node id (as folders written
// before the id was left out hold them) pass both audits; rewriting their record replaces them
// without leftovers.
TEST_F(TextAuditTest, ValuesNamingTheirIdPass) {
  put("a", "k1", "alpha beta alpha");
  put("b", "k2", "gamma");
  const auto entries = engine()->backend()->scan(BackendPartition::TextIndex);
  ASSERT_TRUE(entries);
  for (const auto& [key, value] : *entries) {
    // Document statistics must start in the short form here, or the rewrite below would change
    // nothing and prove nothing.
    ASSERT_TRUE(value.starts_with(kDerivedIdHead) || !key.starts_with(kDocHead));
    if (key.starts_with(kDocHead)) {
      // Both namespaces are one byte long, so one byte after the head is the namespace. Keys hold
      // no 00, so the record key is what follows the last one.
      const std::string ns = key.substr(kDocHead.size(), 1), record_key = key.substr(key.rfind('\0') + 1);
      auto d = decode_doc_stats(value, ns, record_key);
      ASSERT_TRUE(d);
      // The overload without namespace and key writes the node id out even when it could be
      // derived.
      raw(BackendWriteOp::put(BackendPartition::TextIndex, key,
                              doc_stats_value(d->node_id, d->doc_len)));
    }
    // Term and namespace statistics carry no node id, and document statistics were handled above,
    // so from here on the key is a posting's.
    if (key.starts_with(kStatsHead)) continue;
    const std::string ns = key.substr(0, 1), record_key = key.substr(key.rfind('\0') + 1);
    auto p = decode_posting(value, ns, record_key);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->node_id, memory_node_id(ns, record_key));
    raw(BackendWriteOp::put(BackendPartition::TextIndex, key,
                            posting_value(p->node_id, p->tf, p->positions)));
  }
  for (bool deep : {false, true}) EXPECT_TRUE(audit(deep).passed) << deep;
  // The new text drops alpha, keeps beta at another position and adds delta. A stale alpha posting
  // would show as an actual entry beyond the expected ones.
  put("a", "k1", "beta delta");
  for (bool deep : {false, true}) {
    auto r = audit(deep);
    EXPECT_TRUE(r.passed) << deep;
    EXPECT_EQ(r.actual_entries, r.expected_entries);
  }
}

// Hand-made damage to one entry, as each audit sees it.
TEST_F(TextAuditTest, HandDamagedEntries) {
  struct Case {
    const char* name;
    std::function<BackendWriteOp()> damage;
    u64 missing, value_mismatches, unreadable, position, tf, logical;
    bool shallow_passes;
  };
  const NodeId id = memory_node_id("a", "k1");
  // In "alpha beta alpha" this token stands at positions 0 and 2, so the intact posting has tf 2
  // and positions {0, 2}. Each damage below departs from that in one respect.
  const Bytes key = posting_key("a", "alpha", "k1");
  std::vector<Case> cases = {
      {"deleted posting", [&] { return BackendWriteOp::del(BackendPartition::TextIndex, key); }, 1,
       0, 0, 0, 0, 0, false},
      {"undecodable posting",
       [&] { return BackendWriteOp::put(BackendPartition::TextIndex, key, "\xff"); }, 0, 1, 1, 0, 0,
       0, true},
      {"position changed",
       [&] {
         // The tf still equals the number of positions, so this counts as a position error and not
         // as a tf error.
         return BackendWriteOp::put(BackendPartition::TextIndex, key, posting_value(id, 2, {0, 3}));
       },
       0, 1, 0, 1, 0, 0, true},
      {"node id only",
       [&] {
         // Frequency and positions are right and the id alone is off by one, which is counted as a
         // logical corruption.
         return BackendWriteOp::put(BackendPartition::TextIndex, key,
                                    posting_value(id + 1, 2, {0, 2}));
       },
       0, 1, 0, 0, 0, 1, true},
  };
  put("a", "k1", "alpha beta alpha");
  put("b", "k2", "gamma");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's damage, so that each case is counted against an intact index.
    ASSERT_TRUE(db().repair_text_index());
    raw(c.damage());
    const u64 failures = metrics::core::TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL.load();
    auto shallow = audit(false);
    EXPECT_EQ(shallow.passed, c.shallow_passes);
    EXPECT_EQ(shallow.missing_entries, c.missing);
    EXPECT_EQ(shallow.state_status, "current");
    auto deep = audit(true);
    EXPECT_FALSE(deep.passed);
    EXPECT_EQ(deep.status, "repair_recommended");
    EXPECT_EQ(deep.missing_entries, c.missing);
    EXPECT_EQ(deep.value_mismatches, c.value_mismatches);
    EXPECT_EQ(deep.unreadable_entries, c.unreadable);
    EXPECT_EQ(deep.position_errors, c.position);
    EXPECT_EQ(deep.tf_errors, c.tf);
    EXPECT_EQ(deep.logical_corruptions, c.logical);
    // An unreadable entry is already among the value mismatches, so adding it again would count it
    // twice: the undecodable posting gives 0 + 1 = 1.
    EXPECT_EQ(deep.mismatches, c.missing + c.value_mismatches);
    // The deep audit fails in each case and adds one. The shallow audit adds another only for the
    // deleted posting, the one damage that changes the set of keys.
    EXPECT_EQ(metrics::core::TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL.load(),
              failures + (c.shallow_passes ? 1 : 2));
  }
  // The repair mends the last damage.
  auto rep = db().repair_text_index();
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->success);
  EXPECT_TRUE(audit(true).passed);
}

TEST_F(TextAuditTest, StateAndNamespaceFilter) {
  put("a", "k1", "alpha");
  put("b", "k2", "beta");
  auto s = db().index_store(engine());
  auto st = **load_text_index_state(*s);
  // Only the stored state is altered and the entries stay correct, so the shallow audit fails with
  // no mismatches while the deep audit counts one.
  st.tokenizer_version = 2;
  ASSERT_TRUE(write_text_index_state(*s, st));
  auto shallow = audit(false);
  EXPECT_EQ(shallow.state_status, "incompatible");
  EXPECT_FALSE(shallow.passed);
  EXPECT_EQ(shallow.mismatches, 0u);
  EXPECT_EQ(audit(true).mismatches, 1u);

  ASSERT_TRUE(db().repair_text_index());
  auto only_a = audit(false, "a");
  EXPECT_TRUE(only_a.passed);
  // The filter narrows the entries compared, not the records read: both records are scanned
  // although only namespace a is audited.
  EXPECT_EQ(only_a.records_scanned, 2u);
  EXPECT_EQ(only_a.namespaces_audited, std::vector<std::string>{"a"});
  EXPECT_EQ(only_a.expected_entries, 4u);  // posting, doc, term and namespace statistics
  // A namespace without records is still listed as audited when the filter names it.
  EXPECT_EQ(audit(false, "empty").namespaces_audited, std::vector<std::string>{"empty"});

  const u64 audits = metrics::core::TEXT_CONSISTENCY_AUDITS_TOTAL.load();
  // An empty namespace is refused before the audit is counted, so the counter must stand still.
  EXPECT_FALSE(db().audit_text_index(std::string_view("")));
  EXPECT_EQ(metrics::core::TEXT_CONSISTENCY_AUDITS_TOTAL.load(), audits);
}

TEST_F(TextAuditTest, RepairRefusedReadOnly) {
  db().close();
  auto c = config();
  c.read_only = true;
  open(c);
  // Read after the reopening, so that only the refused repair could move the counter.
  const u64 repairs = metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load();
  auto r = db().repair_text_index();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find(kRepairTextIndexReadOnlyReason), std::string::npos);
  EXPECT_EQ(metrics::core::TEXT_INDEX_REPAIRS_TOTAL.load(), repairs);
}

}  // namespace
}  // namespace zuruver::memory
