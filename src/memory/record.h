// Memory records and how they live in stored nodes: a record is one node whose id is derived
// from namespace and key, whose lifecycle attributes sit in reserved "__tarnu_" fields and whose
// other fields are the record's metadata. Everything here is a pure function of its inputs and
// the clock.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/field_value.h"
#include "core/node.h"
#include "core/types.h"

namespace zuruver::memory {

enum class ConfidenceClass : u8 { Asserted = 0, Derived = 1 };

// "Asserted" / "Derived".
std::string_view confidence_class_name(ConfidenceClass c);
// Exactly "Asserted" or "Derived" (case-sensitive); anything else is unknown.
std::optional<ConfidenceClass> confidence_class_from_wire_str(std::string_view text);

using Metadata = std::map<std::string, Value>;
// Dimension -> weight, ascending dimension.
using SparseVector = std::map<u32, float>;

struct MemoryRecord {
  std::string ns;  // the record's namespace
  std::string key;
  std::string payload;
  Metadata metadata;
  u64 created_at_ms = 0;
  u64 updated_at_ms = 0;
  u64 version = 0;
  NodeId node_id = 0;
  std::optional<std::vector<float>> vector;
  std::optional<SparseVector> sparse_vector;
  std::optional<u64> expires_at_ms;
  std::optional<std::string> superseded_by;
  std::optional<u64> superseded_at_ms;
  u64 valid_at_ms = 0;
  std::optional<u64> invalid_at_ms;
  ConfidenceClass confidence_class = ConfidenceClass::Asserted;
  float confidence = 1.0f;
  std::optional<u64> last_validated_at_ms;
  std::vector<std::string> derived_from;
  std::optional<u64> quarantined_at_ms;
  std::optional<std::string> quarantine_reason;
  std::optional<std::string> quarantined_by;
  std::optional<u64> quarantine_review_due_ms;

  bool operator==(const MemoryRecord&) const = default;
};

// One record to be written; each writer applies the optional fields by its own rules.
struct MemoryInput {
  std::string ns;
  std::string key;
  std::string payload;
  Metadata metadata;
  std::optional<std::vector<float>> vector;
  std::optional<SparseVector> sparse_vector;
  std::optional<u64> ttl_ms;
  std::optional<u64> valid_at_ms;
  std::optional<ConfidenceClass> confidence_class;  // none: Asserted
  std::optional<float> confidence;
  std::optional<std::vector<std::string>> derived_from;  // none: empty
  bool quarantine = false;

  bool operator==(const MemoryInput&) const = default;
};

// Reserved field names, in the order the node mapping writes them.
inline constexpr std::string_view kReservedPrefix = "__tarnu_";
inline constexpr std::string_view kFieldNamespace = "__tarnu_namespace";
inline constexpr std::string_view kFieldKey = "__tarnu_key";
inline constexpr std::string_view kFieldPayload = "__tarnu_payload";
inline constexpr std::string_view kFieldCreatedAt = "__tarnu_created_at_ms";
inline constexpr std::string_view kFieldUpdatedAt = "__tarnu_updated_at_ms";
inline constexpr std::string_view kFieldVersion = "__tarnu_version";
inline constexpr std::string_view kFieldExpiresAt = "__tarnu_expires_at_ms";
inline constexpr std::string_view kFieldSupersededBy = "__tarnu_superseded_by";
inline constexpr std::string_view kFieldSupersededAt = "__tarnu_superseded_at_ms";
inline constexpr std::string_view kFieldValidAt = "__tarnu_valid_at_ms";
inline constexpr std::string_view kFieldInvalidAt = "__tarnu_invalid_at_ms";
inline constexpr std::string_view kFieldConfidenceClass = "__tarnu_confidence_class";
inline constexpr std::string_view kFieldLastValidatedAt = "__tarnu_last_validated_at_ms";
inline constexpr std::string_view kFieldDerivedFrom = "__tarnu_derived_from";
inline constexpr std::string_view kFieldQuarantinedAt = "__tarnu_quarantined_at_ms";
inline constexpr std::string_view kFieldQuarantineReason = "__tarnu_quarantine_reason";
inline constexpr std::string_view kFieldQuarantinedBy = "__tarnu_quarantined_by";
inline constexpr std::string_view kFieldQuarantineReviewDue = "__tarnu_quarantine_review_due_ms";
inline constexpr std::string_view kFieldSparseVector = "__tarnu_sparse_vector";

inline constexpr std::array<std::string_view, 19> kReservedFields = {
    kFieldNamespace,        kFieldKey,           kFieldPayload,
    kFieldCreatedAt,        kFieldUpdatedAt,     kFieldVersion,
    kFieldExpiresAt,        kFieldSupersededBy,  kFieldSupersededAt,
    kFieldValidAt,          kFieldInvalidAt,     kFieldConfidenceClass,
    kFieldLastValidatedAt,  kFieldDerivedFrom,   kFieldQuarantinedAt,
    kFieldQuarantineReason, kFieldQuarantinedBy, kFieldQuarantineReviewDue,
    kFieldSparseVector,
};

// Flag bit of a node that carries an attached vector.
inline constexpr u32 kFlagVectorAttached = 1u << 4;

// Input rules of every write path. Each fails with Validation on "namespace", "key" or
// "metadata", checking in a fixed order and stopping at the first failure.
Status validate_namespace(std::string_view ns);
Status validate_key(std::string_view key);
// Reserved-prefix names are reported before names holding a NUL, wherever they sort.
Status validate_metadata(const Metadata& metadata);

// XXH3-128 (seed 0) of namespace, one zero byte, key.
NodeId memory_node_id(std::string_view ns, std::string_view key);

// Wall clock in ms since the Unix epoch; 0 before the epoch.
u64 now_ms();

// Builds the stored node of a record; hands the record back unchanged.
std::pair<UnifiedNode, MemoryRecord> memory_record_to_node_owned(MemoryRecord record);

// The record a node stores, or none when the node is not a live memory record or (with
// `filter_expired`) has expired. Malformed optional fields read as absent; never fails.
std::optional<MemoryRecord> memory_record_from_node_inner(const UnifiedNode& node,
                                                          bool filter_expired);
// The same, taking the node's fields and floats instead of copying them.
std::optional<MemoryRecord> memory_record_from_node_inner(UnifiedNode&& node, bool filter_expired);
// The same for a node as stored: `flags` and `confidence` of its vector-store header, `payload`
// its partition-"default" value (see storage/node_metadata.h) and `vector` its full floats (none
// when it has none; moved from). Decodes straight into the record, building no node: none also
// when the payload does not decode.
std::optional<MemoryRecord> memory_record_from_stored(NodeId id, u32 flags, float confidence,
                                                      std::string_view payload,
                                                      std::vector<float>* vector,
                                                      bool filter_expired);

// Field readers of the conversion.
std::optional<u64> get_u64_field(const FieldMap& fields, std::string_view name);
std::optional<std::string> get_string_field(const FieldMap& fields, std::string_view name);
std::optional<std::vector<std::string>> get_string_list_field(const FieldMap& fields);
// Pairs (dimension, weight); none when the count is odd or a dimension is not a whole number in
// [0, 2^32 - 1].
std::optional<SparseVector> sparse_vector_from_field(const std::vector<double>& values);

// ---------------------------------------------------------------------------------------------
// Node-level graph records.

struct NodeInput {
  NodeId id = 0;
  std::optional<std::string> content;
  std::optional<std::vector<float>> vector;
  Metadata fields;
  bool operator==(const NodeInput&) const = default;
};

struct EdgeRecord {
  NodeId target = 0;
  std::string label;  // "<unknown>" when the label id is outside the table
  float weight = 0.0f;
  u8 flags = 0;
  u64 created_at_ms = 0;
  bool operator==(const EdgeRecord&) const = default;
};

using StorageTier = NodeTier;

struct NodeRecord {
  NodeId id = 0;
  Metadata fields;
  std::optional<std::vector<float>> vector;
  std::vector<EdgeRecord> edges;
  u64 vector_dims = 0;
  u64 last_accessed = 0;
  float confidence_score = 0.0f;
  float importance = 0.0f;
  u32 hits = 0;
  u32 epoch = 0;
  StorageTier tier = StorageTier::Hot;
  bool is_alive = false;
  bool operator==(const NodeRecord&) const = default;
};

// `labels` is the engine's label table indexed by label id; the caller holds its lock.
NodeRecord unified_to_record(const UnifiedNode& node, const std::vector<std::string>& labels);

}  // namespace zuruver::memory
