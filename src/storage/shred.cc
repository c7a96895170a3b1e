/*
 * Stores a node's scalar fields as one compact row and evaluates filters against the decoded
 * values. The encoder writes the fields one after another, and the decoder reads them back,
 * keeping what it has when the bytes run out. The store functions put rows in the internal
 * metadata partition under a key made from the node id, and an empty row is not stored. Filters
 * work on one decoded field at a time.
 */
#include "storage/shred.h"

#include <cstring>

#include "core/codec.h"
#include "core/le.h"

namespace zuruver::storage {

std::string shred_key(NodeId id) { return "shred::" + node_id_to_string(id); }

namespace {

void append_u32(std::string& out, std::uint32_t v) {
  std::uint8_t b[4];
  le::put_u32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

void append_u64(std::string& out, std::uint64_t v) {
  std::uint8_t b[8];
  le::put_u64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view s) {
  // Valid text, the usual case, is copied whole without the scan below.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t best = 0;
    // A UTF-8 character takes 1 to 4 bytes, so the shortest valid piece starting at i is exactly
    // one character.
    for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
      if (is_valid_utf8(s.substr(i, len))) {
        best = len;
        break;
      }
    }
    if (best) {
      out.append(s.substr(i, best));
      i += best;
    } else {
      // Moves on by a single byte, so an incomplete character such as E2 82 gives two replacement
      // characters.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

// Each field is a u32 name length, the name, a type byte and the value: 8 bytes for numbers, 1 for
// a bool, a u32 length plus text for a string. An integer field "a" takes 4 + 1 + 1 + 8 = 14
// bytes. The type numbers are stored, so they must stay in step with decode_shredded_row.
std::string encode_shredded_row(const FieldMap& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    std::uint8_t type;
    switch (value.kind()) {
      case ValueKind::Int:
        type = 0;
        break;
      case ValueKind::Float:
        type = 1;
        break;
      case ValueKind::Bool:
        type = 2;
        break;
      case ValueKind::String:
        type = 3;
        break;
      default:
        // Continues the loop over the fields: other kinds leave no trace in the row, and a node
        // with nothing else encodes to an empty string.
        continue;
    }
    append_u32(out, static_cast<std::uint32_t>(name.size()));
    out += name;
    out.push_back(static_cast<char>(type));
    switch (type) {
      case 0:
        append_u64(out, static_cast<std::uint64_t>(*value.as_int()));
        break;
      case 1: {
        double d = *value.as_float();
        std::uint64_t bits;
        // Copies the bit pattern, so negative zero and NaN come back unchanged.
        std::memcpy(&bits, &d, 8);
        append_u64(out, bits);
        break;
      }
      case 2:
        out.push_back(*value.as_bool() ? 1 : 0);
        break;
      default:
        append_u32(out, static_cast<std::uint32_t>(value.as_string()->size()));
        out += *value.as_string();
    }
  }
  return out;
}

ShreddedRow decode_shredded_row(std::string_view bytes) {
  ShreddedRow row;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t pos = 0, n = bytes.size();
  // pos never passes n, so the subtraction cannot wrap, while pos + k could overflow for a huge
  // length.
  auto have = [&](std::size_t k) { return n - pos >= k; };
  while (pos < n) {
    // Here and below, running out of bytes ends the loop without an error, and the fields
    // completed so far are returned.
    if (!have(4)) break;
    std::uint32_t name_len = le::load<std::uint32_t>(p + pos);
    pos += 4;
    if (!have(name_len)) break;
    std::string_view name = bytes.substr(pos, name_len);
    pos += name_len;
    if (!have(1)) break;
    std::uint8_t type = p[pos++];
    ShreddedField f;
    if (type == 0 || type == 1) {
      if (!have(8)) break;
      std::uint64_t bits = le::load<std::uint64_t>(p + pos);
      pos += 8;
      if (type == 0) {
        f.v = static_cast<std::int64_t>(bits);
      } else {
        double d;
        std::memcpy(&d, &bits, 8);
        f.v = d;
      }
    } else if (type == 2) {
      if (!have(1)) break;
      f.v = p[pos++] != 0;
    } else if (type == 3) {
      if (!have(4)) break;
      std::uint32_t len = le::load<std::uint32_t>(p + pos);
      pos += 4;
      if (!have(len)) break;
      f.v = lossy_utf8(bytes.substr(pos, len));
      pos += len;
    } else {
      // The size of an unknown type's value is not known, so the next field cannot be found.
      break;
    }
    // A name that is not valid UTF-8 becomes the empty key. Several of them share it and the last
    // one wins, as with any repeated name.
    std::string key = is_valid_utf8(name) ? std::string(name) : std::string();
    row.insert_or_assign(std::move(key), std::move(f));
  }
  return row;
}

Status ShreddedRowStore::put(NodeId id, const FieldMap& fields, StorageBackend& backend) {
  std::string row = encode_shredded_row(fields);
  // Nothing is written and a row already stored stays; replace is the call that deletes it.
  if (row.empty()) return {};
  return backend.put(BackendPartition::InternalMetadata, shred_key(id), row);
}

Status ShreddedRowStore::remove(NodeId id, StorageBackend& backend) {
  return backend.remove(BackendPartition::InternalMetadata, shred_key(id));
}

// Deletes the stored row when no scalar field is left, so that filters do not see old values.
Status ShreddedRowStore::replace(NodeId id, const FieldMap& fields, StorageBackend& backend) {
  std::string row = encode_shredded_row(fields);
  if (row.empty()) return remove(id, backend);
  return backend.put(BackendPartition::InternalMetadata, shred_key(id), row);
}

// Makes the same choice as replace, but returns the operation for the caller to apply.
BackendWriteOp ShreddedRowStore::replace_op(NodeId id, const FieldMap& fields) {
  std::string row = encode_shredded_row(fields);
  if (row.empty()) return BackendWriteOp::del(BackendPartition::InternalMetadata, shred_key(id));
  return BackendWriteOp::put(BackendPartition::InternalMetadata, shred_key(id), std::move(row));
}

namespace {
template <class T>
bool compare(const T& a, FilterOp op, const T& b) {
  switch (op) {
    case FilterOp::Eq:
      return a == b;
    case FilterOp::Neq:
      return a != b;
    case FilterOp::Gt:
      return a > b;
    case FilterOp::Lt:
      return a < b;
    case FilterOp::Gte:
      return a >= b;
    case FilterOp::Lte:
      return a <= b;
  }
  return false;
}
}  // namespace

// Greater and less apply to numbers only: for two strings or two bools they give false, as for
// mixed kinds. Between differing kinds Neq is true and Eq false, so the string "5" does not equal
// the integer 5.
bool matches_shredded(const ShreddedField& field, FilterOp op, const Value& value) {
  // Integers and floats compare by value across the two kinds (exactly: long double holds
  // every i64 and double); NaN is unordered and equals nothing.
  const bool field_numeric =
      std::holds_alternative<std::int64_t>(field.v) || std::holds_alternative<double>(field.v);
  const bool value_numeric = value.kind() == ValueKind::Int || value.kind() == ValueKind::Float;
  if (field_numeric && value_numeric) {
    if (auto* i = std::get_if<std::int64_t>(&field.v); i && value.kind() == ValueKind::Int) {
      // Two integers are compared directly, with no conversion.
      return compare(*i, op, *value.as_int());
    }
    auto as_long = [](auto x) { return static_cast<long double>(x); };
    long double a = std::visit(
        [&](const auto& x) -> long double {
          if constexpr (std::is_arithmetic_v<std::decay_t<decltype(x)>>) return as_long(x);
          // Needed so that the visitor compiles for strings; the numeric check above keeps it from
          // being reached.
          return 0;
        },
        field.v);
    long double b =
        value.kind() == ValueKind::Int ? as_long(*value.as_int()) : as_long(*value.as_float());
    return compare(a, op, b);
  }
  // Values of differing kinds are never equal and never ordered.
  if (op != FilterOp::Eq && op != FilterOp::Neq) return false;
  if (auto* b = std::get_if<bool>(&field.v)) {
    if (value.kind() != ValueKind::Bool) return op == FilterOp::Neq;
    return compare(*b, op, *value.as_bool());
  }
  // The value is not numeric here, since that pair returned above, so the kinds differ.
  if (field_numeric) return op == FilterOp::Neq;
  const auto& s = std::get<std::string>(field.v);
  if (value.kind() != ValueKind::String) return op == FilterOp::Neq;
  return compare(s, op, *value.as_string());
}

}  // namespace zuruver::storage
