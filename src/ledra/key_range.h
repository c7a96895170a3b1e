#pragma once

#include <optional>

#include "ledra/slice.h"

namespace ledra {

// One end of a range: inclusive at a key, exclusive at a key, or unbounded.
struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  Slice key;

  static Bound included(Slice k) { return {Kind::Included, std::move(k)}; }
  static Bound excluded(Slice k) { return {Kind::Excluded, std::move(k)}; }
  static Bound unbounded() { return {}; }
};

// Two user keys, both inclusive, min <= max.
struct KeyRange {
  Slice min;
  Slice max;

  bool overlaps_with_bounds(const Bound& lo, const Bound& hi) const;
  friend bool operator==(const KeyRange&, const KeyRange&) = default;
};

}  // namespace ledra
