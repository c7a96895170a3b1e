/*
 * Builds the keys and values of a record's version history, and writes, resolves, trims and
 * deletes its entries. Everything rests on encode_snapshot: its bytes are either stored whole or
 * hashed by reference_of into a short reference. When read_history meets a reference, it encodes
 * the stored record again and compares hashes, so the encoding must give the same bytes for the
 * same record each time. keep_replaced_ops has to run while the old record is still at hand,
 * because a reference alone cannot bring back its contents.
 */
#include "memory/versions.h"

#include <xxhash.h>

#include "core/codec.h"
#include "storage/engine/engine.h"

namespace zuruver::memory {
namespace {

void put_u32_le(Bytes& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_opt_u64(Encoder& enc, const std::optional<u64>& v) {
  enc.put_option_tag(v.has_value());
  if (v) enc.put_u64(*v);
}

void put_opt_str(Encoder& enc, const std::optional<std::string>& v) {
  enc.put_option_tag(v.has_value());
  if (v) enc.put_str(*v);
}

// The tag is the numeric value of the kind, so renumbering ValueKind changes the bytes and with
// them the hashes that stored references are compared to. Null is the tag alone.
void put_value(Encoder& enc, const Value& v) {
  enc.put_enum_tag(static_cast<u32>(v.kind()));
  switch (v.kind()) {
    case ValueKind::String:
      enc.put_str(*v.as_string());
      break;
    case ValueKind::Int:
      enc.put_i64(*v.as_int());
      break;
    case ValueKind::Float:
      enc.put_f64(*v.as_float());
      break;
    case ValueKind::Bool:
      enc.put_bool(*v.as_bool());
      break;
    case ValueKind::DateTime:
      enc.put_str(v.as_datetime()->to_rfc3339());
      break;
    case ValueKind::ListString:
      enc.put_len(v.as_list_string()->size());
      for (const auto& s : *v.as_list_string()) enc.put_str(s);
      break;
    case ValueKind::ListInt:
      enc.put_len(v.as_list_int()->size());
      for (i64 x : *v.as_list_int()) enc.put_i64(x);
      break;
    case ValueKind::ListFloat:
      enc.put_len(v.as_list_float()->size());
      for (double x : *v.as_list_float()) enc.put_f64(x);
      break;
    case ValueKind::ListBool:
      enc.put_len(v.as_list_bool()->size());
      for (bool x : *v.as_list_bool()) enc.put_bool(x);
      break;
    case ValueKind::ListDateTime:
      enc.put_len(v.as_list_datetime()->size());
      for (const auto& x : *v.as_list_datetime()) enc.put_str(x.to_rfc3339());
      break;
    case ValueKind::Null:
      break;
  }
}

Result<std::vector<KvPair>> history(IndexStore& store, std::string_view ns, std::string_view key) {
  return store.scan_prefix(BackendPartition::Versions, version_prefix(ns, key));
}

}  // namespace

Bytes version_prefix(std::string_view ns, std::string_view key) {
  Bytes out;
  // The 16 spare bytes are the two 4-byte lengths and the 8-byte version that version_key appends,
  // so the key is built without growing the buffer.
  out.reserve(ns.size() + key.size() + 16);
  put_u32_le(out, static_cast<u32>(ns.size()));
  out.append(ns);
  put_u32_le(out, static_cast<u32>(key.size()));
  out.append(key);
  return out;
}

Bytes version_key(std::string_view ns, std::string_view key, u64 version) {
  Bytes out = version_prefix(ns, key);
  // Highest byte first, so that byte order is numeric order: version 258 ends in 01 02 and sorts
  // after version 255, which ends in 00 FF.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  return out;
}

// Changing the order, set or format of these fields changes the hash of every record. References
// already stored would then match nothing, and read_history would leave those versions out.
Result<Bytes> encode_snapshot(const MemoryRecord& r) {
  Bytes out;
  Encoder enc(out);
  enc.put_str(r.ns);
  enc.put_str(r.key);
  enc.put_str(r.payload);
  enc.put_len(r.metadata.size());
  for (const auto& [name, value] : r.metadata) {
    enc.put_str(name);
    put_value(enc, value);
  }
  enc.put_u64(r.created_at_ms);
  enc.put_u64(r.updated_at_ms);
  // With the version among the hashed bytes, two versions of otherwise equal content still get
  // different references.
  enc.put_u64(r.version);
  enc.put_str(node_id_to_string(r.node_id));
  // The tag keeps a missing vector distinct from an empty one, which is written as present with
  // length 0.
  enc.put_option_tag(r.vector.has_value());
  if (r.vector) {
    enc.put_len(r.vector->size());
    enc.put_f32s(*r.vector);
  }
  enc.put_option_tag(r.sparse_vector.has_value());
  if (r.sparse_vector) {
    enc.put_len(r.sparse_vector->size());
    for (const auto& [dim, weight] : *r.sparse_vector) {
      enc.put_u32(dim);
      enc.put_f32(weight);
    }
  }
  put_opt_u64(enc, r.expires_at_ms);
  put_opt_str(enc, r.superseded_by);
  put_opt_u64(enc, r.superseded_at_ms);
  enc.put_u64(r.valid_at_ms);
  put_opt_u64(enc, r.invalid_at_ms);
  enc.put_enum_tag(static_cast<u32>(r.confidence_class));
  enc.put_f32(r.confidence);
  put_opt_u64(enc, r.last_validated_at_ms);
  enc.put_len(r.derived_from.size());
  for (const auto& p : r.derived_from) enc.put_str(p);
  put_opt_u64(enc, r.quarantined_at_ms);
  put_opt_str(enc, r.quarantine_reason);
  put_opt_str(enc, r.quarantined_by);
  put_opt_u64(enc, r.quarantine_review_due_ms);
  return out;
}

namespace {

constexpr std::size_t kReferenceSize = 8;

// The bytes are taken out by shifts, so the stored reference is the same whatever the byte order
// of the machine.
Bytes reference_of(std::string_view snapshot) {
  const u64 h = XXH3_64bits(snapshot.data(), snapshot.size());
  Bytes out(kReferenceSize, '\0');
  for (std::size_t i = 0; i < kReferenceSize; ++i) out[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
  return out;
}

// Reads back the big-endian version that version_key put last. The key must have at least 8 bytes,
// or the start index would wrap around.
u64 version_of_key(std::string_view k) {
  u64 v = 0;
  for (std::size_t i = k.size() - 8; i < k.size(); ++i) v = (v << 8) | static_cast<u8>(k[i]);
  return v;
}

}  // namespace

bool is_snapshot_reference(std::string_view value) { return value.size() == kReferenceSize; }

Result<BackendWriteOp> history_put(const MemoryRecord& record, bool current) {
  Bytes snapshot = ZR_TRY(encode_snapshot(record));
  // Only the chosen branch is evaluated, so the snapshot is either hashed or moved out, never
  // both.
  return BackendWriteOp::put(BackendPartition::Versions,
                             version_key(record.ns, record.key, record.version),
                             current ? reference_of(snapshot) : std::move(snapshot));
}

Status write_snapshot(IndexStore& store, const MemoryRecord& record, std::optional<u64> limit) {
  const Bytes value = reference_of(ZR_TRY(encode_snapshot(record)));
  // The put comes before the trim, so the new entry counts towards the limit.
  ZR_TRY(store.put_to_partition(BackendPartition::Versions,
                                version_key(record.ns, record.key, record.version), value));
  return evict_overflow(store, record.ns, record.key, limit);
}

// Each pointer must lead to the record as it is stored now: its encoding replaces the reference
// without being compared to the hash. Null pointers are skipped. Nothing is written here; the
// caller has to put the returned operations in its batch.
Result<std::vector<BackendWriteOp>> keep_replaced_ops(
    IndexStore& store, std::span<const MemoryRecord* const> stored) {
  std::vector<BackendWriteOp> ops;
  for (const MemoryRecord* r : stored) {
    if (r == nullptr) continue;
    auto held = ZR_TRY(store.get(BackendPartition::Versions, version_key(r->ns, r->key, r->version)));
    if (!held || !is_snapshot_reference(*held)) continue;
    ops.push_back(ZR_TRY(history_put(*r, /*current=*/false)));
  }
  return ops;
}

Result<std::vector<HistoryEntry>> read_history(storage::StorageEngine& engine, std::string_view ns,
                                               std::string_view key) {
  auto entries =
      ZR_TRY(engine.backend()->scan_prefix(BackendPartition::Versions, version_prefix(ns, key)));
  std::vector<HistoryEntry> out;
  out.reserve(entries.size());
  std::optional<Bytes> current;  // the stored record's snapshot, read at the first reference
  // Kept apart from `current`, so that a missing or unusable node is looked up once and not again
  // at each further reference.
  bool read = false;
  for (auto& [k, v] : entries) {
    if (k.size() < 8) continue;
    if (!is_snapshot_reference(v)) {
      out.push_back({version_of_key(k), std::move(v)});
      continue;
    }
    if (!read) {
      read = true;
      auto node = ZR_TRY(engine.get(memory_node_id(ns, key)));
      if (node) {
        // Expired records are let through, so the current version of a record that has expired but
        // is still stored can be resolved.
        auto rec = memory_record_from_node_inner(std::move(*node), /*filter_expired=*/false);
        // The node is found by an id made from namespace and key; comparing both makes sure it
        // holds this very record.
        if (rec && rec->ns == ns && rec->key == key) current = ZR_TRY(encode_snapshot(*rec));
      }
    }
    // Copied, not moved, because later references are compared with it too. If the node holds
    // version 7 and there are references for 7 and 8, only 7 matches and 8 is dropped.
    if (current && reference_of(*current) == v) out.push_back({version_of_key(k), *current});
  }
  return out;
}

// Counts entries, not version numbers, so entries newer than the stored record use up room as
// well. A limit of 0 deletes them all, including one that write_snapshot has just put.
Status evict_overflow(IndexStore& store, std::string_view ns, std::string_view key,
                      std::optional<u64> limit) {
  if (!limit) return {};
  auto entries = ZR_TRY(history(store, ns, key));
  if (entries.size() <= *limit) return {};
  std::vector<BackendWriteOp> ops;
  // Cannot go below zero after the check above. The scan is oldest first, so the front goes: with
  // versions 1 to 7 and a limit of 5, drop is 2 and versions 1 and 2 are deleted.
  std::size_t drop = entries.size() - static_cast<std::size_t>(*limit);
  for (std::size_t i = 0; i < drop; ++i) {
    ops.push_back(BackendWriteOp::del(BackendPartition::Versions, std::move(entries[i].first)));
  }
  return store.write_backend_batch(std::move(ops));
}

// Touches the history entries alone; removing the record itself is left to the caller.
Status purge_key(IndexStore& store, std::string_view ns, std::string_view key) {
  auto entries = ZR_TRY(history(store, ns, key));
  if (entries.empty()) return {};
  std::vector<BackendWriteOp> ops;
  for (auto& [k, v] : entries) {
    ops.push_back(BackendWriteOp::del(BackendPartition::Versions, std::move(k)));
  }
  return store.write_backend_batch(std::move(ops));
}

}  // namespace zuruver::memory
