// Internal keys and values: a user key with its sequence number and value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ledra/error.h"
#include "ledra/slice.h"

namespace ledra {

using UserKey = Slice;
using UserValue = Slice;
using SeqNo = std::uint64_t;

inline constexpr std::size_t kMaxKeyLength = 65535;

enum class ValueType : std::uint8_t {
  Value = 0,
  Tombstone = 1,
  WeakTombstone = 2,
  Indirection = 4,  // the value is an encoded blob indirection
};

// Codes 0, 1, 2 and 4; anything else is InvalidTag("ValueType", byte).
Result<ValueType> value_type_from_byte(std::uint8_t b);
inline bool is_valid_value_type(std::uint8_t b) { return b <= 2 || b == 4; }
inline bool is_tombstone(ValueType t) {
  return t == ValueType::Tombstone || t == ValueType::WeakTombstone;
}
// "V", "T", "W", "Vb".
const char* value_type_short(ValueType t);

// Ordered by user key ascending, then seqno descending (newest first); the value type does
// not take part.
struct InternalKey {
  UserKey user_key;
  SeqNo seqno = 0;
  ValueType value_type = ValueType::Value;

  // "<user key>:<seqno>:<short type>"
  std::string debug() const;

  // Inline: the merge of a scan compares keys several times per item.
  static int compare(const InternalKey& a, const InternalKey& b) {
    if (int c = Slice::compare(a.user_key, b.user_key); c != 0) return c;
    if (a.seqno == b.seqno) return 0;
    return a.seqno > b.seqno ? -1 : 1;
  }
  friend bool operator==(const InternalKey& a, const InternalKey& b) { return compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const InternalKey& a, const InternalKey& b) {
    return compare(a, b) <=> 0;
  }
};

struct InternalValue {
  InternalKey key;
  UserValue value;

  // The user key must be 1 to 65535 bytes (a broken invariant otherwise).
  static InternalValue from_components(UserKey user_key, UserValue value, SeqNo seqno,
                                       ValueType value_type);
  static InternalValue new_value(UserKey user_key, UserValue value, SeqNo seqno) {
    return from_components(std::move(user_key), std::move(value), seqno, ValueType::Value);
  }
  static InternalValue new_indirection(UserKey user_key, UserValue encoded, SeqNo seqno) {
    return from_components(std::move(user_key), std::move(encoded), seqno, ValueType::Indirection);
  }
  // Constant keys (meta block items): seqno 0, Value, no length check.
  static InternalValue from_raw(std::string_view key, std::span<const std::uint8_t> value);

  bool is_tombstone() const { return ledra::is_tombstone(key.value_type); }

  // `<key debug> => "<value>"`; values of 100 bytes or more as "[ ... N bytes ]".
  std::string debug() const;
};

}  // namespace ledra
