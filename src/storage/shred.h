// Shredded rows: a compact copy of a node's scalar fields (integers, floats, flags, texts) kept
// in partition "internal_metadata" under "shred::<decimal id>", so that filters can test field
// values without decoding the whole node.
//
// Row layout (little-endian), one entry per scalar field in name order: u32 name length, name,
// type byte (0 integer, 1 float, 2 flag, 3 text), value (i64, f64, one byte, or u32 length and
// UTF-8 bytes).
#pragma once

#include <map>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/field_value.h"
#include "core/filter_op.h"
#include "storage/backend.h"

namespace zuruver::storage {

struct ShreddedField {
  std::variant<std::int64_t, double, bool, std::string> v;  // Int, Float, Bool, Text
  bool operator==(const ShreddedField&) const = default;
};

using ShreddedRow = std::map<std::string, ShreddedField>;

// "shred::<decimal id>".
std::string shred_key(NodeId id);

// The row bytes of a field map; empty when it has no scalar field.
std::string encode_shredded_row(const FieldMap& fields);

// Decodes entries from the start, stopping at the first one cut short or of an unknown type;
// an invalid UTF-8 name becomes "", invalid UTF-8 text is decoded with replacement characters,
// and a later entry replaces an earlier one of the same name.
ShreddedRow decode_shredded_row(std::string_view bytes);

class ShreddedRowStore {
 public:
  // Writes the row; a map without scalar fields writes nothing (an older row stays).
  static Status put(NodeId id, const FieldMap& fields, StorageBackend& backend);
  static Status remove(NodeId id, StorageBackend& backend);
  // Writes the row of a record that may replace an earlier one: a map without scalar fields
  // deletes the earlier row, so that its fields stop matching filters.
  static Status replace(NodeId id, const FieldMap& fields, StorageBackend& backend);
  // The write of replace(), for a caller that stores many rows in one batch.
  static BackendWriteOp replace_op(NodeId id, const FieldMap& fields);
};

// Integers and floats (either kind on either side) by value under all six operators; Bool vs
// Bool and Text vs String under Eq and Neq; values of differing kinds match Neq only.
bool matches_shredded(const ShreddedField& field, FilterOp op, const Value& value);

}  // namespace zuruver::storage
