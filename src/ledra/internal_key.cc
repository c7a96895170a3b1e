/*
 * Validates, builds and prints internal keys and values. The header's new_value and
 * new_indirection go through the length checks of from_components, while from_raw skips them.
 */
#include "ledra/internal_key.h"

#include <fmt/format.h>

#include "ledra/fatal.h"

namespace ledra {

Result<ValueType> value_type_from_byte(std::uint8_t b) {
  // Checked before the cast because the codes have a gap: 2 and 4 pass, 3 is an error.
  if (!is_valid_value_type(b)) return std::unexpected(Error::invalid_tag("ValueType", b));
  return static_cast<ValueType>(b);
}

const char* value_type_short(ValueType t) {
  switch (t) {
    case ValueType::Value:
      return "V";
    case ValueType::Tombstone:
      return "T";
    case ValueType::WeakTombstone:
      return "W";
    case ValueType::Indirection:
      return "Vb";
  }
  // Reached only by a value outside the enumerators, such as an unchecked cast of 3.
  return "?";
}

std::string InternalKey::debug() const {
  return fmt::format("{}:{}:{}", user_key.debug(), seqno, value_type_short(value_type));
}

InternalValue InternalValue::from_components(UserKey user_key, UserValue value, SeqNo seqno,
                                             ValueType value_type) {
  // Both checks must precede the return, which moves user_key away.
  if (user_key.size() > kMaxKeyLength) fatal("keys can be 65535 bytes in length");
  if (user_key.empty()) fatal("key may not be empty");
  return InternalValue{InternalKey{std::move(user_key), seqno, value_type}, std::move(value)};
}

InternalValue InternalValue::from_raw(std::string_view key, std::span<const std::uint8_t> value) {
  return InternalValue{InternalKey{Slice(key), 0, ValueType::Value}, Slice(value)};
}

std::string InternalValue::debug() const {
  if (value.size() < 100) return fmt::format("{} => \"{}\"", key.debug(), value.debug());
  return fmt::format("{} => \"[ ... {} bytes ]\"", key.debug(), value.size());
}

}  // namespace ledra
