/*
 * Converts memory records to storage nodes and back, validates their names and metadata, and
 * derives the id a record is stored under. On the way out, memory_record_to_node_owned spreads a
 * record over reserved fields, then its metadata, then its vector. On the way back, a node or a
 * stored payload is first split into reserved values and metadata, and record_from_reserved builds
 * the record from the two for both routes. Missing required fields make a node no record at all,
 * while a bad optional field is dropped and the record kept. unified_to_record is separate: it
 * flattens a node with its edges for callers that want the node itself.
 */
#include "memory/record.h"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "storage/node_metadata.h"

namespace zuruver::memory {
namespace {

// The logger is looked up on the first call and the reference kept, so later warnings skip the
// lookup.
spdlog::logger& serialization_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::serialization");
  return log;
}

// Takes an unsigned byte so that UTF-8 bytes above 127 compare as large values and are refused.
// NUL is outside the set too, which memory_node_id relies on.
bool is_namespace_byte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' ||
         b == '_' || b == '/' || b == '-';
}

// Values of 2^63 and above turn negative here, and get_u64_field and ReservedFields::u64_of report
// a negative integer as absent. Times and versions therefore have to stay below 2^63 to survive a
// round trip.
i64 as_stored_int(u64 v) { return static_cast<i64>(v); }

void set_int(UnifiedNode& node, std::string_view name, u64 v) {
  node.set_field(name, FieldValue::make_int(as_stored_int(v)));
}

// An unset option writes no field at all, so reading the node back gives an unset option again
// rather than a zero.
void set_opt_int(UnifiedNode& node, std::string_view name, const std::optional<u64>& v) {
  if (v) set_int(node, name, *v);
}

void set_opt_string(UnifiedNode& node, std::string_view name, const std::optional<std::string>& v) {
  if (v) node.set_field(name, FieldValue::make_string(*v));
}

// The JSON text form of a sparse vector: null, or {"<dimension>": weight, ...}.
std::expected<std::optional<SparseVector>, std::string> parse_sparse_json(const std::string& text) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before any other use of j.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (j.is_null()) return std::optional<SparseVector>();
  if (!j.is_object()) return std::unexpected(std::string("expected an object or null"));
  SparseVector out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    u32 dim = 0;
    // from_chars accepts neither a sign nor leading spaces and reports values above 4294967295
    // through ec. The check on end refuses trailing text: "12" gives dimension 12, while "12a"
    // stops after two characters and is an error.
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), dim);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size()) {
      return std::unexpected("invalid dimension '" + name + "'");
    }
    if (!it.value().is_number()) {
      return std::unexpected("weight of dimension " + name + " is not a number");
    }
    out[dim] = it.value().get<float>();
  }
  return std::optional<SparseVector>(std::move(out));
}

}  // namespace

// These texts are stored in the node, and confidence_class_from_wire_str has to know each of them.
// A changed spelling would make stored records read back as Asserted with a warning.
std::string_view confidence_class_name(ConfidenceClass c) {
  return c == ConfidenceClass::Derived ? "Derived" : "Asserted";
}

// The match is exact and case-sensitive. Unknown text gives nullopt, leaving the caller to choose
// between an error and a default.
std::optional<ConfidenceClass> confidence_class_from_wire_str(std::string_view text) {
  if (text == "Asserted") return ConfidenceClass::Asserted;
  if (text == "Derived") return ConfidenceClass::Derived;
  return std::nullopt;
}

// Since no accepted namespace contains NUL, the first NUL in a joined "namespace NUL key" string
// ends the namespace. ensure_indexes_current splits the namespace index keys at that point.
Status validate_namespace(std::string_view ns) {
  if (ns.empty())
    return std::unexpected(Error::validation("namespace", "namespace must not be empty"));
  if (ns.size() > 128) {
    return std::unexpected(Error::validation("namespace", "namespace must be at most 128 bytes"));
  }
  for (char c : ns) {
    if (!is_namespace_byte(static_cast<unsigned char>(c))) {
      return std::unexpected(Error::validation(
          "namespace", "namespace may contain only A-Z, a-z, 0-9, '.', '_', '/', '-'"));
    }
  }
  return {};
}

// Keys are limited by length and NUL only, so spaces, slashes and any other bytes pass. The limit
// counts bytes, not characters: 512 one-byte letters fit, but only 256 two-byte ones.
Status validate_key(std::string_view key) {
  if (key.empty()) return std::unexpected(Error::validation("key", "key must not be empty"));
  if (key.size() > 512) {
    return std::unexpected(Error::validation("key", "key must be at most 512 bytes"));
  }
  if (key.find('\0') != std::string_view::npos) {
    return std::unexpected(Error::validation("key", "key must not contain NUL bytes"));
  }
  return {};
}

// Two passes fix which error wins: a reserved name anywhere in the map is reported before a NUL in
// any other name.
Status validate_metadata(const Metadata& metadata) {
  for (const auto& [name, value] : metadata) {
    if (name.starts_with(kReservedPrefix)) {
      return std::unexpected(Error::validation(
          "metadata", fmt::format("metadata key '{}' is reserved for ZuruvER internals", name)));
    }
  }
  for (const auto& [name, value] : metadata) {
    if (name.find('\0') != std::string::npos) {
      return std::unexpected(Error::validation(
          "metadata", fmt::format("metadata key '{}' must not contain NUL bytes", name)));
    }
  }
  return {};
}

// The id is the 128-bit XXH3 hash of namespace, NUL, key. The separator keeps ("ab", "c") and
// ("a", "bc") apart. Stored nodes are looked up by this value, so a different separator, seed or
// order of the two halves would leave existing records unreachable.
NodeId memory_node_id(std::string_view ns, std::string_view key) {
  // Text searches hash every posting they read: bounded names are joined on the stack.
  char buf[1024];
  std::string heap;
  char* joined = buf;
  const std::size_t len = ns.size() + key.size() + 1;
  // Names within the validated limits need at most 128 + 1 + 512 = 641 bytes and stay on the
  // stack. The heap path serves longer input, since this function does not validate its arguments.
  if (len > sizeof(buf)) {
    heap.resize(len);
    joined = heap.data();
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!ns.empty()) std::memcpy(joined, ns.data(), ns.size());
  joined[ns.size()] = '\0';
  if (!key.empty()) std::memcpy(joined + ns.size() + 1, key.data(), key.size());
  XXH128_hash_t h = XXH3_128bits_withSeed(joined, len, 0);
  return make_u128(h.high64, h.low64);
}

u64 now_ms() { return now_millis(); }

// A missing field, a value that is not an integer and a negative integer all give nullopt, so
// callers cannot tell them apart.
std::optional<u64> get_u64_field(const FieldMap& fields, std::string_view name) {
  auto it = fields.find(std::string(name));
  if (it == fields.end()) return std::nullopt;
  auto v = it->second.as_int();
  if (!v || *v < 0) return std::nullopt;
  return static_cast<u64>(*v);
}

std::optional<std::string> get_string_field(const FieldMap& fields, std::string_view name) {
  auto it = fields.find(std::string(name));
  if (it == fields.end()) return std::nullopt;
  const std::string* s = it->second.as_string();
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Takes no field name: it reads kFieldDerivedFrom and nothing else.
std::optional<std::vector<std::string>> get_string_list_field(const FieldMap& fields) {
  auto it = fields.find(std::string(kFieldDerivedFrom));
  if (it == fields.end()) return std::nullopt;
  const auto* l = it->second.as_list_string();
  if (l == nullptr) return std::nullopt;
  return *l;
}

// Reads a flat list of dimension, weight pairs: {3, 0.5, 7, 1.25} becomes 3 -> 0.5 and 7 -> 1.25.
// An odd length or one bad dimension rejects the whole list, and a repeated dimension keeps its
// last weight. An empty list gives an empty vector, not nullopt.
std::optional<SparseVector> sparse_vector_from_field(const std::vector<double>& values) {
  if (values.size() % 2 != 0) return std::nullopt;
  SparseVector out;
  for (std::size_t i = 0; i < values.size(); i += 2) {
    double d = values[i];
    // -0.0 compares equal to 0 and passes as dimension 0.
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d > 4294967295.0) return std::nullopt;
    out[static_cast<u32>(d)] = static_cast<float>(values[i + 1]);
  }
  return out;
}

// Takes the record by value and hands it back beside the node, so the strings are copied into the
// fields rather than moved. The id is taken from r.node_id as it stands, so the caller must have
// set it.
std::pair<UnifiedNode, MemoryRecord> memory_record_to_node_owned(MemoryRecord r) {
  UnifiedNode node(r.node_id);
  node.set_field(kFieldNamespace, FieldValue::make_string(r.ns));
  node.set_field(kFieldKey, FieldValue::make_string(r.key));
  node.set_field(kFieldPayload, FieldValue::make_string(r.payload));
  set_int(node, kFieldCreatedAt, r.created_at_ms);
  set_int(node, kFieldUpdatedAt, r.updated_at_ms);
  set_int(node, kFieldVersion, r.version);
  set_opt_int(node, kFieldExpiresAt, r.expires_at_ms);
  set_opt_string(node, kFieldSupersededBy, r.superseded_by);
  set_opt_int(node, kFieldSupersededAt, r.superseded_at_ms);
  // Written for every record, even when zero: record_from_reserved takes the presence of this
  // field as the sign that the node's confidence score is meaningful.
  set_int(node, kFieldValidAt, r.valid_at_ms);
  set_opt_int(node, kFieldInvalidAt, r.invalid_at_ms);
  node.set_field(kFieldConfidenceClass,
                 FieldValue::make_string(std::string(confidence_class_name(r.confidence_class))));
  // The score lives on the node itself, not in a field, which is why the readers receive it as a
  // separate argument.
  node.confidence_score = r.confidence;
  set_opt_int(node, kFieldLastValidatedAt, r.last_validated_at_ms);
  if (!r.derived_from.empty()) {
    node.set_field(kFieldDerivedFrom, FieldValue::make_list_string(r.derived_from));
  }
  set_opt_int(node, kFieldQuarantinedAt, r.quarantined_at_ms);
  set_opt_string(node, kFieldQuarantineReason, r.quarantine_reason);
  set_opt_string(node, kFieldQuarantinedBy, r.quarantined_by);
  set_opt_int(node, kFieldQuarantineReviewDue, r.quarantine_review_due_ms);
  // After the reserved fields: writers keep reserved names out of metadata.
  for (const auto& [name, value] : r.metadata) node.set_field(name, value);
  // An empty vector is treated like none: no representation is attached and the flag stays clear,
  // so it reads back as unset.
  if (r.vector && !r.vector->empty()) {
    node.vector = VectorRepresentations::full(*r.vector);
    node.flags |= kFlagVectorAttached;
  }
  // A present but empty sparse vector still writes an empty list, which keeps it distinct from an
  // unset one. A double holds every 32-bit dimension and every float weight exactly, so the pairs
  // come back unchanged.
  if (r.sparse_vector) {
    std::vector<double> pairs;
    pairs.reserve(r.sparse_vector->size() * 2);
    for (const auto& [dim, weight] : *r.sparse_vector) {
      pairs.push_back(static_cast<double>(dim));
      pairs.push_back(static_cast<double>(weight));
    }
    node.set_field(kFieldSparseVector, FieldValue::make_list_float(std::move(pairs)));
  }
  return {std::move(node), std::move(r)};
}

namespace {

// The conversion over fields the caller hands over; `vector`, when given, is moved from instead
// of copying the node's own floats.
// Every reserved name starts with this, so they sit together in the sorted field map.
constexpr std::string_view kReservedPrefix = "__tarnu_";
// A reserved name without the prefix would be missed by the range scan and refused by slot_of, and
// would end up in the metadata. This stops the build instead.
static_assert(std::all_of(kReservedFields.begin(), kReservedFields.end(),
                          [](std::string_view f) { return f.starts_with(kReservedPrefix); }));

// The values of the reserved fields by slot (the index of the name in kReservedFields), found in
// one pass over their range: a lookup per name built a key string each time, for every record a
// search reads.
class ReservedFields {
 public:
  // Holds pointers only, never values. Whatever they point into, the field map or a caller's
  // array, has to stay in place for as long as this object is used.
  ReservedFields() { at_.fill(nullptr); }
  explicit ReservedFields(FieldMap& fields) : ReservedFields() {
    // The map is sorted, so the scan starts at the first name with the prefix and ends at the
    // first one without it, leaving the other metadata untouched.
    for (auto it = fields.lower_bound(std::string(kReservedPrefix));
         it != fields.end() && std::string_view(it->first).starts_with(kReservedPrefix); ++it) {
      // A name that has the prefix but is not in the table gets no slot and remains ordinary
      // metadata.
      if (auto i = slot_of(it->first)) at_[*i] = &it->second;
    }
  }
  // The slot of a reserved name; none for any other name.
  static std::optional<std::size_t> slot_of(std::string_view name) {
    if (!name.starts_with(kReservedPrefix)) return std::nullopt;
    for (std::size_t i = 0; i < kReservedFields.size(); ++i) {
      if (kReservedFields[i] == name) return i;
    }
    return std::nullopt;
  }
  void set(std::size_t slot, FieldValue* value) { at_[slot] = value; }
  const FieldValue* find(std::string_view name) const { return at_[slot(name)]; }
  FieldValue* find_mut(std::string_view name) { return at_[slot(name)]; }
  // Follows the same rules as get_u64_field: absent, not an integer and negative all give nullopt.
  std::optional<u64> u64_of(std::string_view name) const {
    const FieldValue* v = find(name);
    if (v == nullptr) return std::nullopt;
    auto i = v->as_int();
    if (!i || *i < 0) return std::nullopt;
    return static_cast<u64>(*i);
  }
  // Moves the string out: the reserved entries are dropped afterwards anyway.
  std::optional<std::string> take_string(std::string_view name) {
    // The slot still points at the emptied string afterwards, so each name can be taken only once.
    // A value of another type is left as it was.
    FieldValue* v = find_mut(name);
    std::string* s = v == nullptr ? nullptr : v->as_string_mut();
    if (s == nullptr) return std::nullopt;
    return std::move(*s);
  }

 private:
  static std::size_t slot(std::string_view name) {
    for (std::size_t i = 0; i < kReservedFields.size(); ++i) {
      // The pointer comparison is a shortcut for callers passing the table's own constants; equal
      // text at another address still matches through the second test.
      if (kReservedFields[i].data() == name.data() || kReservedFields[i] == name) return i;
    }
    std::abort();  // only reserved names are asked for
  }
  std::array<FieldValue*, kReservedFields.size()> at_;
};

// The record of node `id` from its reserved fields and its metadata (every other field).
// `vector`, when given, is moved from; else `copy`, when given, is copied once the record is
// known to be kept.
std::optional<MemoryRecord> record_from_reserved(NodeId id, float confidence,
                                                 ReservedFields& reserved, Metadata metadata,
                                                 std::vector<float>* vector,
                                                 const std::vector<float>* copy,
                                                 bool filter_expired) {
  MemoryRecord r;
  auto ns = reserved.take_string(kFieldNamespace);
  auto key = reserved.take_string(kFieldKey);
  auto payload = reserved.take_string(kFieldPayload);
  auto created = reserved.u64_of(kFieldCreatedAt);
  auto updated = reserved.u64_of(kFieldUpdatedAt);
  auto version = reserved.u64_of(kFieldVersion);
  // These six make a node a record. If one is missing or has the wrong type the node is skipped
  // without a warning, which lets a scan over all nodes pass by those that are not records. The
  // strings have already been moved out by then, so the reserved values cannot be reused after a
  // failure.
  if (!ns || !key || !payload || !created || !updated || !version) return std::nullopt;
  r.ns = std::move(*ns);
  r.key = std::move(*key);
  r.payload = std::move(*payload);
  r.created_at_ms = *created;
  r.updated_at_ms = *updated;
  r.version = *version;

  r.expires_at_ms = reserved.u64_of(kFieldExpiresAt);
  r.superseded_by = reserved.take_string(kFieldSupersededBy);
  r.superseded_at_ms = reserved.u64_of(kFieldSupersededAt);
  // Tests presence rather than a usable value: a stored 0 still counts here, although the next
  // lines replace it with the creation time.
  bool has_valid_at = reserved.find(kFieldValidAt) != nullptr;
  auto valid_at = reserved.u64_of(kFieldValidAt);
  r.valid_at_ms = (valid_at && *valid_at != 0) ? *valid_at : r.created_at_ms;
  r.invalid_at_ms = reserved.u64_of(kFieldInvalidAt);
  if (auto cls = reserved.take_string(kFieldConfidenceClass)) {
    // An unknown class costs only a warning and falls back to Asserted, so one unfamiliar text
    // does not make the record unreadable.
    if (auto known = confidence_class_from_wire_str(*cls)) {
      r.confidence_class = *known;
    } else {
      serialization_log().warn(
          log::with_field(log::with_field("unknown confidence_class value ignored during read",
                                          "node_id", node_id_to_string(id)),
                          "value", *cls));
      r.confidence_class = ConfidenceClass::Asserted;
    }
  }
  // Records written before validity windows existed carry no score of their own.
  r.confidence = has_valid_at ? confidence : 1.0f;
  {
    const FieldValue* derived = reserved.find(kFieldDerivedFrom);
    const auto* list = derived == nullptr ? nullptr : derived->as_list_string();
    if (list != nullptr) r.derived_from = *list;
  }
  r.last_validated_at_ms = reserved.u64_of(kFieldLastValidatedAt);
  r.quarantined_at_ms = reserved.u64_of(kFieldQuarantinedAt);
  r.quarantine_reason = reserved.take_string(kFieldQuarantineReason);
  r.quarantined_by = reserved.take_string(kFieldQuarantinedBy);
  r.quarantine_review_due_ms = reserved.u64_of(kFieldQuarantineReviewDue);

  // Moved out here but decoded only after the expiry check, so a filtered record does not pay for
  // building its sparse vector.
  std::optional<FieldValue> sparse_field;
  if (FieldValue* v = reserved.find_mut(kFieldSparseVector)) sparse_field = std::move(*v);
  r.metadata = std::move(metadata);

  // The comparison is strict: with an expiry of 1000 the record is still returned at 1000 and
  // dropped at 1001. An expiry of 0 means none.
  if (filter_expired && r.expires_at_ms && *r.expires_at_ms != 0 && now_ms() > *r.expires_at_ms) {
    return std::nullopt;
  }
  // Placed after the expiry check so that a dropped record neither copies its floats nor empties
  // the caller's vector.
  if (vector != nullptr) {
    r.vector = std::move(*vector);
  } else if (copy != nullptr) {
    r.vector = *copy;
  }

  // Two stored forms are read: the float list that memory_record_to_node_owned writes, and JSON
  // text. A malformed value of either form leaves the sparse vector unset with a warning and keeps
  // the record. Any other type is ignored silently.
  if (sparse_field) {
    if (const auto* list = sparse_field->as_list_float()) {
      r.sparse_vector = sparse_vector_from_field(*list);
      if (!r.sparse_vector) {
        serialization_log().warn(log::with_field(
            "corrupt sparse vector payload (malformed ListFloat pairs) ignored during read",
            "node_id", node_id_to_string(id)));
      }
    } else if (const auto* text = sparse_field->as_string()) {
      auto parsed = parse_sparse_json(*text);
      if (parsed) {
        r.sparse_vector = std::move(*parsed);
      } else {
        serialization_log().warn(
            log::with_field(log::with_field("corrupt sparse vector payload ignored during read",
                                            "node_id", node_id_to_string(id)),
                            "error", parsed.error()));
      }
    }
  }
  // The id is the one the node was stored under; it is not recomputed from the namespace and key.
  r.node_id = id;
  return r;
}

// The conversion over fields the caller hands over; `vector`, when given, is moved from instead
// of copying the node's own floats.
std::optional<MemoryRecord> record_from_fields(const UnifiedNode& node, FieldMap fields,
                                               std::vector<float>* vector, bool filter_expired) {
  // Points into the local copy of the fields, so the values must be moved to the array and the
  // slots redirected before the entries are erased. Erasing first would leave the slots dangling.
  ReservedFields reserved(fields);
  // The reserved values leave the map before it becomes the metadata.
  std::array<FieldValue, kReservedFields.size()> values;
  for (std::size_t i = 0; i < kReservedFields.size(); ++i) {
    if (FieldValue* v = reserved.find_mut(kReservedFields[i])) {
      values[i] = std::move(*v);
      reserved.set(i, &values[i]);
    }
  }
  for (auto it = fields.lower_bound(std::string(kReservedPrefix));
       it != fields.end() && std::string_view(it->first).starts_with(kReservedPrefix);) {
    // Erasing invalidates only the erased entry and returns the next one. Unlisted names under the
    // prefix are stepped over and stay in the metadata.
    it = ReservedFields::slot_of(it->first) ? fields.erase(it) : std::next(it);
  }
  const auto* full = node.vector.get<VectorRepresentations::Full>();
  return record_from_reserved(node.id, node.confidence_score, reserved, std::move(fields), vector,
                              vector == nullptr && full != nullptr ? &full->values : nullptr,
                              filter_expired);
}

}  // namespace

// Builds the record straight from the encoded payload, without a node or field map in between. The
// caller supplies what the payload lacks: id, flags, confidence and, if wanted, the vector, which
// is moved from only when a record is returned.
std::optional<MemoryRecord> memory_record_from_stored(NodeId id, u32 flags, float confidence,
                                                      std::string_view payload,
                                                      std::vector<float>* vector,
                                                      bool filter_expired) {
  // The live bit must be set and the tombstone bit clear; a node carrying both is treated as
  // deleted.
  if ((flags & (kFlagLive | kFlagTombstone)) != kFlagLive) return std::nullopt;
  ReservedFields reserved;
  // Owns the reserved values while the slots point into it, so it has to outlive the call to
  // record_from_reserved below.
  std::array<FieldValue, kReservedFields.size()> values;
  Metadata metadata;
  auto visited = storage::visit_node_payload(payload, [&](std::string_view name, FieldValue&& v) {
    if (auto i = ReservedFields::slot_of(name)) {
      // A repeated name keeps the last, as in the field map.
      values[*i] = std::move(v);
      reserved.set(*i, &values[*i]);
      return;
    }
    // Names are stored in order: the end hint makes each insert constant time.
    metadata.insert_or_assign(metadata.end(), std::string(name), std::move(v));
  });
  // A payload that fails part way is given up whole, since the fields gathered so far could look
  // like a complete record.
  if (!visited) return std::nullopt;
  return record_from_reserved(id, confidence, reserved, std::move(metadata), vector, nullptr,
                              filter_expired);
}

// Copies the fields, and the vector too if the record is kept, leaving the node intact. Callers
// done with the node should pass an rvalue to reach the overload below.
std::optional<MemoryRecord> memory_record_from_node_inner(const UnifiedNode& node,
                                                          bool filter_expired) {
  if (!node.is_alive()) return std::nullopt;
  return record_from_fields(node, node.fields, nullptr, filter_expired);
}

// Takes the node apart: its fields are gone afterwards even when no record results, while its
// vector is moved only if the record is kept.
std::optional<MemoryRecord> memory_record_from_node_inner(UnifiedNode&& node, bool filter_expired) {
  if (!node.is_alive()) return std::nullopt;
  FieldMap fields = std::move(node.fields);
  // A moved-from map is valid but its content is unspecified; clearing it leaves the node with
  // definitely no fields.
  node.fields.clear();
  auto* full = node.vector.get_mut<VectorRepresentations::Full>();
  return record_from_fields(node, std::move(fields), full ? &full->values : nullptr,
                            filter_expired);
}

// Only the full form copies its floats. The other forms report just a dimension count worked out
// from their storage size, and a node without a vector leaves both at their defaults.
NodeRecord unified_to_record(const UnifiedNode& node, const std::vector<std::string>& labels) {
  NodeRecord rec;
  const auto& v = node.vector;
  switch (v.form()) {
    case VectorForm::Full:
      rec.vector = v.get<VectorRepresentations::Full>()->values;
      rec.vector_dims = rec.vector->size();
      break;
    case VectorForm::Binary:
      // Each word holds 64 one-bit dimensions, so the count is a multiple of 64: 12 words give
      // 768.
      rec.vector_dims = v.get<VectorRepresentations::Binary>()->words.size() * 64;
      break;
    case VectorForm::Turbo:
      // Two dimensions share a byte, so 384 bytes give 768 and the result is always even.
      rec.vector_dims = v.get<VectorRepresentations::Turbo>()->bytes.size() * 2;
      break;
    case VectorForm::Sq8:
      rec.vector_dims = v.get<VectorRepresentations::Sq8>()->codes.size();
      break;
    case VectorForm::MmapFull: {
      const auto& buf = v.get<VectorRepresentations::MmapFull>()->buffer;
      // The buffer is measured in bytes at four per float: 3072 bytes give 768. A missing buffer
      // counts as 0.
      rec.vector_dims = buf ? buf->size() / 4 : 0;
      break;
    }
    case VectorForm::None:
      break;
  }
  rec.fields = node.fields;
  rec.edges.reserve(node.edges.size());
  for (const Edge& e : node.edges) {
    EdgeRecord er;
    er.target = e.target;
    // Edges store an index into labels. One beyond the table gets a placeholder, so a label list
    // shorter than the edges expect does not cause a read past its end.
    er.label = e.label < labels.size() ? labels[e.label] : std::string("<unknown>");
    er.weight = e.weight;
    er.flags = e.reverse ? 1 : 0;
    er.created_at_ms = e.created_ms;
    rec.edges.push_back(std::move(er));
  }
  rec.id = node.id;
  rec.last_accessed = node.last_accessed;
  rec.confidence_score = node.confidence_score;
  rec.importance = node.importance;
  rec.hits = node.hits;
  rec.epoch = node.epoch;
  rec.tier = node.tier;
  rec.is_alive = node.is_alive();
  return rec;
}

}  // namespace zuruver::memory
