/*
 * Checks the rules of memory records from both ends: which namespaces, keys and metadata are
 * accepted, how a record maps to a node, and what each reader makes of a node. Two builders feed
 * the mapping tests: one gives a record with every optional field set, the other a node with only
 * the mandatory fields, which tests then break one field at a time. Warnings are observed through
 * a capture sink that must exist before the read it watches. The stored form is checked by
 * comparing its result with that of the node reader, so the node tests vouch for both.
 */
#include "memory/record.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>
#include <limits>

#include "core/log.h"
#include "storage/node_metadata.h"

namespace zuruver::memory {
namespace {

// Folds a Status into one string, "ok" or "field: reason", so a single comparison pins both the
// field blamed and the wording. A failure without validation info gets its own text, which matches
// none of the expected strings and so fails the test instead of dereferencing null.
std::string validation_reason(const Status& s) {
  if (s) return "ok";
  const auto* info = s.error().payload<Error::ValidationInfo>();
  if (info == nullptr) return "not a validation error";
  return info->field + ": " + info->reason;
}

TEST(ValidateTest, NamespaceRules) {
  const std::string kChars =
      "namespace: namespace may contain only A-Z, a-z, 0-9, '.', '_', '/', '-'";
  // 128 bytes is the last accepted length. The 129 spaces break both the length and the character
  // rule, and the length message shows which is checked first. The embedded NUL needs the explicit
  // length 3, because building from the bare literal would stop at "a" and pass.
  struct Case {
    std::string ns;
    std::string want;
  } cases[] = {
      {"", "namespace: namespace must not be empty"},
      {std::string(128, 'a'), "ok"},
      {std::string(129, 'a'), "namespace: namespace must be at most 128 bytes"},
      {std::string(129, ' '), "namespace: namespace must be at most 128 bytes"},
      {"Az09._/-", "ok"},
      {"a b", kChars},
      {"a:b", kChars},
      {"caf\xC3\xA9", kChars},
      {std::string("a\0b", 3), kChars},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validation_reason(validate_namespace(c.ns)), c.want) << c.ns;
}

TEST(ValidateTest, KeyRules) {
  // Breaks two rules at once, 513 bytes long with a NUL at index 7. The expected message is the
  // length one, so length is checked before NUL bytes.
  std::string long_with_nul(513, 'k');
  long_with_nul[7] = '\0';
  // Keys have no character set of their own: bytes that are not valid UTF-8, slashes and quotes
  // all pass, and only NUL is refused.
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"", "key: key must not be empty"},
      {std::string(512, 'k'), "ok"},
      {long_with_nul, "key: key must be at most 512 bytes"},
      {std::string("a\0", 2), "key: key must not contain NUL bytes"},
      {"any \xFF bytes: /\\\"", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_reason(validate_key(c.key)), c.want);
}

TEST(ValidateTest, MetadataReservedBeforeNul) {
  std::string nul_first("\x01\0x", 3);  // sorts before the reserved name
  std::string nul_last("zz\0", 3);      // sorts after it
  // Metadata is an ordered map, so a single pass stopping at the first bad name would report the
  // NUL name when it sorts first. Both orders must blame the reserved name.
  for (const auto& nul : {nul_first, nul_last}) {
    Metadata m{{nul, Value::make_int(1)}, {"__tarnu_x", Value::make_int(2)}};
    EXPECT_EQ(validation_reason(validate_metadata(m)),
              "metadata: metadata key '__tarnu_x' is reserved for ZuruvER internals");
  }
  // With no reserved name present the NUL rule is reached. The message carries the name with its
  // NUL byte intact, so the expected text is built from std::string and not from a literal.
  Metadata nul_only{{nul_last, Value::null()}};
  EXPECT_EQ(validation_reason(validate_metadata(nul_only)),
            "metadata: metadata key '" + nul_last + "' must not contain NUL bytes");
  // The bare prefix with nothing after it is already reserved.
  EXPECT_EQ(validation_reason(validate_metadata({{"__tarnu_", Value::null()}})),
            "metadata: metadata key '__tarnu_' is reserved for ZuruvER internals");
  // The prefix match is case-sensitive and includes the trailing underscore, so "__tarnu" is one
  // character short of it and passes.
  EXPECT_EQ(validation_reason(
                validate_metadata({{"__tarnu", Value::null()}, {"__TARNU_x", Value::null()}})),
            "ok");
  EXPECT_EQ(validation_reason(validate_metadata({})), "ok");
}

TEST(NodeIdTest, HashOfNamespaceZeroKey) {
  // Four bytes: 'n', 's', zero, 'k'. The hash is recomputed here with the library itself, which
  // also fixes how its halves form the id: high64 on top, low64 below.
  std::string joined("ns\0k", 4);
  XXH128_hash_t h = XXH3_128bits_withSeed(joined.data(), joined.size(), 0);
  EXPECT_EQ(memory_node_id("ns", "k"), make_u128(h.high64, h.low64));
  // Pinned values: stored ids must never change.
  EXPECT_EQ(node_id_to_string(memory_node_id("ns", "k")), "56149042414448487831425790591554898341");
  EXPECT_EQ(node_id_to_string(memory_node_id("default", "user:42")),
            "88162959430860408523453824418258704569");
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(memory_node_id("ab", "c"), memory_node_id("a", "bc"));
}

// Sets every optional field, so the node made from it holds all the reserved fields. The floats
// used are exact in binary, which lets whole records be compared with == after the trip through
// double.
MemoryRecord full_record() {
  MemoryRecord r;
  r.ns = "team/a";
  r.key = "k1";
  r.payload = "hello world";
  r.metadata = {{"tags", Value::make_list_string({"x", "y"})}, {"n", Value::make_int(-3)}};
  r.created_at_ms = 1000;
  r.updated_at_ms = 2000;
  r.version = 3;
  r.node_id = memory_node_id(r.ns, r.key);
  r.vector = std::vector<float>{0.5f, -1.0f};
  // Given out of order on purpose: the map sorts by dimension, so the node field must list 2
  // before 7.
  r.sparse_vector = SparseVector{{7, 0.5f}, {2, 1.25f}};
  // One hour ahead of the clock, since the round trip reads with the expiry filter on and a fixed
  // past time would hide the record. The past invalid_at_ms, the supersession and the quarantine
  // do not hide it.
  r.expires_at_ms = now_ms() + 3'600'000;
  r.superseded_by = "k2";
  r.superseded_at_ms = 2500;
  r.valid_at_ms = 1500;
  r.invalid_at_ms = 9000;
  r.confidence_class = ConfidenceClass::Derived;
  r.confidence = 0.25f;
  r.last_validated_at_ms = 2100;
  r.derived_from = {"p1", "p2"};
  r.quarantined_at_ms = 2200;
  r.quarantine_reason = "explicit_write";
  r.quarantined_by = "system:put";
  r.quarantine_review_due_ms = 99999;
  return r;
}

TEST(NodeMappingTest, FullRoundTrip) {
  MemoryRecord r = full_record();
  auto [node, back] = memory_record_to_node_owned(r);
  EXPECT_EQ(back, r);
  EXPECT_EQ(node.id, r.node_id);
  EXPECT_TRUE(node.flags & kFlagVectorAttached);
  EXPECT_FLOAT_EQ(node.confidence_score, 0.25f);
  EXPECT_EQ(*node.get_field("__tarnu_confidence_class")->as_string(), "Derived");
  // The sparse vector is flattened into alternating dimension and weight, in ascending dimension:
  // {2: 1.25, 7: 0.5} becomes 2, 1.25, 7, 0.5.
  EXPECT_EQ(*node.get_field("__tarnu_sparse_vector")->as_list_float(),
            (std::vector<double>{2, 1.25, 7, 0.5}));
  // 19 reserved fields plus the two metadata entries, "tags" and "n". The dense vector and the
  // confidence score are not among them; they sit in the node's own members.
  EXPECT_EQ(node.fields.size(), 19u + 2u);
  auto read = memory_record_from_node_inner(node, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, r);
}

TEST(NodeMappingTest, MinimalRecordWritesOnlyAlwaysFields) {
  MemoryRecord r;
  r.ns = "n";
  r.key = "k";
  r.created_at_ms = 5;
  r.updated_at_ms = 5;
  r.version = 1;
  r.valid_at_ms = 5;
  r.confidence = 0.75f;
  r.vector = std::vector<float>{};  // present but empty: no vector stored
  r.node_id = memory_node_id("n", "k");
  auto [node, back] = memory_record_to_node_owned(r);
  // Names come out in alphabetical order, not in the order of kReservedFields. The confidence
  // class is written even when it is the default, while unset optionals leave no field at all.
  std::vector<std::string> names;
  for (const auto& [name, v] : node.fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"__tarnu_confidence_class", "__tarnu_created_at_ms",
                                             "__tarnu_key", "__tarnu_namespace", "__tarnu_payload",
                                             "__tarnu_updated_at_ms", "__tarnu_valid_at_ms",
                                             "__tarnu_version"}));
  EXPECT_TRUE(node.vector.is_none());
  EXPECT_FALSE(node.flags & kFlagVectorAttached);
  auto read = memory_record_from_node_inner(node, true);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->vector);
  EXPECT_FALSE(read->sparse_vector);
  EXPECT_FLOAT_EQ(read->confidence, 0.75f);
  // An empty vector comes back as none, the one difference from the input, so it is cleared before
  // the whole records are compared.
  r.vector.reset();
  EXPECT_EQ(*read, r);
}

// A live node with only the mandatory fields. The three times differ (100, 200, 150) and the
// confidence is not the default 1.0, so a test can tell a stored value from a fallback. The id 42
// is not the hash of "n" and "k"; the reader takes it as given, and the expected warnings quote
// it.
UnifiedNode minimal_node() {
  MemoryRecord r;
  r.ns = "n";
  r.key = "k";
  r.created_at_ms = 100;
  r.updated_at_ms = 200;
  r.version = 2;
  r.valid_at_ms = 150;
  r.confidence = 0.5f;
  r.node_id = 42;
  return memory_record_to_node_owned(r).first;
}

TEST(NodeMappingTest, RequiredFieldsMustHaveTheirKind) {
  for (auto name : {kFieldNamespace, kFieldKey, kFieldPayload}) {
    UnifiedNode node = minimal_node();
    node.set_field(name, FieldValue::make_int(1));
    EXPECT_FALSE(memory_record_from_node_inner(node, false)) << name;
  }
  // Times and the version are unsigned in the record but signed in the field, so -1 has no valid
  // reading. A negative value and a missing one both mean there is no record.
  for (auto name : {kFieldCreatedAt, kFieldUpdatedAt, kFieldVersion}) {
    UnifiedNode node = minimal_node();
    node.set_field(name, FieldValue::make_int(-1));
    EXPECT_FALSE(memory_record_from_node_inner(node, false)) << name;
    node.fields.erase(std::string(name));
    EXPECT_FALSE(memory_record_from_node_inner(node, false)) << name;
  }
  // Liveness takes two conditions: the tombstone bit must be clear and the live bit set. Each is
  // broken alone here, and with the expiry filter off, so neither depends on the other or on
  // expiry.
  UnifiedNode tomb = minimal_node();
  tomb.flags |= kFlagTombstone;
  EXPECT_FALSE(memory_record_from_node_inner(tomb, false));
  UnifiedNode dead = minimal_node();
  dead.flags &= ~kFlagLive;
  EXPECT_FALSE(memory_record_from_node_inner(dead, false));
}

// Each optional field gets a wrong kind or a negative number. The record must still be read, with
// every such field absent or at its default.
TEST(NodeMappingTest, MalformedOptionalFieldsReadAsAbsent) {
  UnifiedNode node = minimal_node();
  // A negative expiry counts as no expiry, not as one long past: the read below has the filter on
  // and still returns the record.
  node.set_field(kFieldExpiresAt, FieldValue::make_int(-5));
  node.set_field(kFieldSupersededBy, FieldValue::make_int(1));
  node.set_field(kFieldSupersededAt, FieldValue::make_string("x"));
  node.set_field(kFieldInvalidAt, FieldValue::make_float(3.0));
  node.set_field(kFieldLastValidatedAt, FieldValue::make_int(-1));
  node.set_field(kFieldDerivedFrom, FieldValue::make_string("p"));
  node.set_field(kFieldQuarantinedAt, FieldValue::make_bool(true));
  node.set_field(kFieldQuarantineReason, FieldValue::make_int(3));
  node.set_field(kFieldQuarantinedBy, FieldValue::null());
  node.set_field(kFieldQuarantineReviewDue, FieldValue::make_int(-9));
  node.set_field(kFieldConfidenceClass, FieldValue::make_int(1));
  node.set_field(kFieldSparseVector, FieldValue::make_int(1));
  log::CaptureSink sink;
  auto r = memory_record_from_node_inner(node, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->expires_at_ms);
  EXPECT_FALSE(r->superseded_by);
  EXPECT_FALSE(r->superseded_at_ms);
  EXPECT_FALSE(r->invalid_at_ms);
  EXPECT_FALSE(r->last_validated_at_ms);
  EXPECT_TRUE(r->derived_from.empty());
  EXPECT_FALSE(r->quarantined_at_ms);
  EXPECT_FALSE(r->quarantine_reason);
  EXPECT_FALSE(r->quarantined_by);
  EXPECT_FALSE(r->quarantine_review_due_ms);
  EXPECT_EQ(r->confidence_class, ConfidenceClass::Asserted);
  EXPECT_FALSE(r->sparse_vector);
  // A reserved field that could not be read is dropped; it does not turn up among the metadata.
  EXPECT_TRUE(r->metadata.empty());
  // Wrong kinds are skipped silently. Warnings are kept for values of a readable kind with bad
  // content, such as an unknown class name or broken sparse pairs.
  EXPECT_TRUE(sink.records("zuruver::sdk::serialization").empty());
}

TEST(NodeMappingTest, ValidityAndConfidenceDefaults) {
  UnifiedNode node = minimal_node();
  // Zero counts as unset, so valid_at_ms falls back to created_at_ms, which is 100.
  node.set_field(kFieldValidAt, FieldValue::make_int(0));
  auto r = memory_record_from_node_inner(node, true);
  EXPECT_EQ(r->valid_at_ms, 100u);
  EXPECT_FLOAT_EQ(r->confidence, 0.5f);

  node.set_field(kFieldValidAt, FieldValue::make_string("odd"));  // present: score stands
  r = memory_record_from_node_inner(node, true);
  EXPECT_EQ(r->valid_at_ms, 100u);
  EXPECT_FLOAT_EQ(r->confidence, 0.5f);

  // The mere presence of the valid-at field decides whether the node's score counts. Without it
  // the stored 0.5 is ignored and confidence reads as 1.0.
  node.fields.erase(std::string(kFieldValidAt));
  r = memory_record_from_node_inner(node, true);
  EXPECT_EQ(r->valid_at_ms, 100u);
  EXPECT_FLOAT_EQ(r->confidence, 1.0f);
}

TEST(NodeMappingTest, UnknownConfidenceClassWarns) {
  UnifiedNode node = minimal_node();
  // Differs from the known name only in case. It falls back to Asserted like a wrong kind does,
  // but it is a string, so it is reported once with the node id and the value.
  node.set_field(kFieldConfidenceClass, FieldValue::make_string("asserted"));
  log::CaptureSink sink;
  auto r = memory_record_from_node_inner(node, true);
  EXPECT_EQ(r->confidence_class, ConfidenceClass::Asserted);
  auto warnings = sink.messages("zuruver::sdk::serialization", log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "unknown confidence_class value ignored during read node_id=42 value=asserted");
}

TEST(NodeMappingTest, ExpiryFilter) {
  u64 now = now_ms();
  // An expiry of 0 means the record does not expire. The future case has a minute of slack so a
  // slow run cannot cross it, while now - 1 stays in the past as the clock moves on.
  struct Case {
    u64 expires;
    bool visible;
  } cases[] = {{0, true}, {now + 60'000, true}, {now - 1, false}, {1, false}};
  for (const auto& c : cases) {
    UnifiedNode node = minimal_node();
    node.set_field(kFieldExpiresAt, FieldValue::make_int(static_cast<i64>(c.expires)));
    EXPECT_EQ(memory_record_from_node_inner(node, true).has_value(), c.visible) << c.expires;
    EXPECT_TRUE(memory_record_from_node_inner(node, false).has_value());
  }
}

TEST(NodeMappingTest, SparseVectorForms) {
  const std::string kListWarn =
      "corrupt sparse vector payload (malformed ListFloat pairs) ignored during read node_id=42";
  struct Case {
    FieldValue field;
    std::optional<SparseVector> want;
    std::string warning;  // empty: none
  };
  // A dimension may be -0.0 (read as 0) and at most 4294967295; one more, a fraction, a negative
  // or NaN rejects the whole list. For a repeated dimension the last weight wins, so {1, 2, 1, 3}
  // gives {1: 3}. Strings are read as JSON, where "null" is quietly absent and "{" is corrupt. A
  // list of ints is a wrong kind and gives no warning.
  std::vector<Case> cases = {
      {FieldValue::make_list_float({}), SparseVector{}, ""},
      {FieldValue::make_list_float({-0.0, 2.0, 3, 1.5}), SparseVector{{0, 2.0f}, {3, 1.5f}}, ""},
      {FieldValue::make_list_float({1, 2, 1, 3}), SparseVector{{1, 3.0f}}, ""},
      {FieldValue::make_list_float({1, 2, 3}), std::nullopt, kListWarn},
      {FieldValue::make_list_float({4294967296.0, 1}), std::nullopt, kListWarn},
      {FieldValue::make_list_float({4294967295.0, 1}), SparseVector{{4294967295u, 1.0f}}, ""},
      {FieldValue::make_list_float({1.5, 1}), std::nullopt, kListWarn},
      {FieldValue::make_list_float({-1, 1}), std::nullopt, kListWarn},
      {FieldValue::make_list_float({std::nan(""), 1}), std::nullopt, kListWarn},
      {FieldValue::make_string("null"), std::nullopt, ""},
      {FieldValue::make_string(R"({"7": 0.5})"), SparseVector{{7, 0.5f}}, ""},
      {FieldValue::make_string("{"), std::nullopt,
       "corrupt sparse vector payload ignored during read node_id=42 error="},
      {FieldValue::make_list_int({1, 2}), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    UnifiedNode node = minimal_node();
    node.set_field(kFieldSparseVector, c.field);
    log::CaptureSink sink;
    auto r = memory_record_from_node_inner(node, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sparse_vector, c.want) << c.field.debug_string();
    auto warnings = sink.messages("zuruver::sdk::serialization", log::Level::warn);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.field.debug_string();
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.field.debug_string();
      // Only the start is compared, because the text after "error=" comes from the parser and is
      // not pinned here.
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    }
  }
}

TEST(NodeMappingTest, OnlyFullFloatVectorsRead) {
  UnifiedNode node = minimal_node();
  // Three quantized values: the dimension count is still reported as 3, but neither conversion
  // turns them back into floats.
  node.vector = VectorRepresentations::sq8({1, 2, 3}, 1.0f);
  auto r = memory_record_from_node_inner(node, true);
  EXPECT_FALSE(r->vector);
  NodeRecord nr = unified_to_record(node, {});
  EXPECT_EQ(nr.vector_dims, 3u);
  EXPECT_FALSE(nr.vector);
}

// A node as stored (fields in the payload, flags and score in its header, floats beside them)
// reads as the same record as the node itself.
TEST(NodeMappingTest, StoredFormReadsAsTheNode) {
  // Takes the node by value and returns the edited copy, so each variant can be written inline in
  // the list below.
  auto with = [](UnifiedNode n, auto edit) {
    edit(n);
    return n;
  };
  UnifiedNode full = memory_record_to_node_owned(full_record()).first;
  UnifiedNode expired = minimal_node();
  expired.set_field(kFieldExpiresAt, FieldValue::make_int(1));
  std::vector<UnifiedNode> nodes = {
      full,
      minimal_node(),
      expired,
      with(minimal_node(), [](UnifiedNode& n) { n.flags |= kFlagTombstone; }),
      with(minimal_node(), [](UnifiedNode& n) { n.flags &= ~kFlagLive; }),
      with(minimal_node(), [](UnifiedNode& n) { n.fields.erase(std::string(kFieldPayload)); }),
      with(minimal_node(), [](UnifiedNode& n) { n.set_field(kFieldKey, FieldValue::make_int(1)); }),
      with(minimal_node(), [](UnifiedNode& n) { n.fields.erase(std::string(kFieldValidAt)); }),
      with(
          minimal_node(),
          [](UnifiedNode& n) { n.set_field(kFieldConfidenceClass, FieldValue::make_string("?")); }),
      with(minimal_node(),
           [](UnifiedNode& n) { n.set_field(kFieldSparseVector, FieldValue::make_string("{")); }),
      with(minimal_node(),
           [](UnifiedNode& n) {
             // Reserved-looking names that are not reserved stay metadata, beside the others.
             n.set_field("__tarnu_other", FieldValue::make_int(4));
             n.set_field("a", FieldValue::make_bool(true));
             n.set_field("zz", FieldValue::make_list_int({1, 2}));
           }),
      with(minimal_node(),
           [](UnifiedNode& n) { n.vector = VectorRepresentations::full(std::vector<float>{}); }),
  };
  for (const UnifiedNode& node : nodes) {
    // The payload holds fields and edges but not flags, score or floats, which is why those are
    // passed separately below.
    const std::string payload = storage::encode_node_metadata({node.fields, node.edges, 7, 9});
    for (bool filter : {true, false}) {
      const auto* full_floats = node.vector.get<VectorRepresentations::Full>();
      std::optional<std::vector<float>> floats;
      // A fresh copy for each pass, since the reader moves the floats out; sharing them would
      // leave the second pass with an emptied vector and alter the node under comparison. An empty
      // full vector still gives a non-null pointer, a case of its own.
      if (full_floats != nullptr) floats = full_floats->values;
      auto stored = memory_record_from_stored(node.id, node.flags, node.confidence_score, payload,
                                              floats ? &*floats : nullptr, filter);
      // Optionals are compared whole, so nodes that yield no record must yield none in both forms.
      EXPECT_EQ(stored, memory_record_from_node_inner(node, filter)) << node.debug_string();
    }
  }
  // A payload that does not decode gives no record.
  const std::string payload = storage::encode_node_metadata({minimal_node().fields, {}, 1, {}});
  // The intact payload must give a record first, so the failure below can only come from the two
  // bytes cut off its end.
  EXPECT_TRUE(memory_record_from_stored(42, kFlagLive, 0.5f, payload, nullptr, false));
  EXPECT_FALSE(memory_record_from_stored(42, kFlagLive, 0.5f,
                                         std::string_view(payload).substr(0, payload.size() - 2),
                                         nullptr, false));
}

TEST(UnifiedToRecordTest, DimsEdgesAndLiveness) {
  UnifiedNode node(7);
  // Binary vectors count 64 dimensions per word, so two words give 128. Further down, turbo counts
  // two per element, 3 giving 6, and a mapped vector without data counts 0.
  node.vector = VectorRepresentations::binary({0, 0});
  node.add_weighted_edge(8, 0, 0.5f);
  node.add_edge(9, 5);
  node.flags |= kFlagTombstone;
  // The table has one label, so id 0 resolves to "knows" and id 5 falls outside it. Unlike the
  // memory record reader, this conversion still returns a tombstoned node and only marks it as not
  // alive.
  NodeRecord r = unified_to_record(node, {"knows"});
  EXPECT_EQ(r.vector_dims, 128u);
  ASSERT_EQ(r.edges.size(), 2u);
  EXPECT_EQ(r.edges[0].label, "knows");
  EXPECT_EQ(r.edges[0].weight, 0.5f);
  EXPECT_EQ(r.edges[1].label, "<unknown>");
  EXPECT_FALSE(r.is_alive);
  node.vector = VectorRepresentations::turbo({1, 2, 3});
  EXPECT_EQ(unified_to_record(node, {}).vector_dims, 6u);
  node.vector = VectorRepresentations::mmap_full(std::nullopt);
  EXPECT_EQ(unified_to_record(node, {}).vector_dims, 0u);
  node.vector = VectorRepresentations::full({1, 2});
  EXPECT_EQ(unified_to_record(node, {}).vector, (std::vector<float>{1, 2}));
}

TEST(ConfidenceClassTest, WireForms) {
  EXPECT_EQ(confidence_class_from_wire_str("Asserted"), ConfidenceClass::Asserted);
  EXPECT_EQ(confidence_class_from_wire_str("Derived"), ConfidenceClass::Derived);
  EXPECT_EQ(confidence_class_from_wire_str("derived"), std::nullopt);
  EXPECT_EQ(confidence_class_name(ConfidenceClass::Derived), "Derived");
}

}  // namespace
}  // namespace zuruver::memory
