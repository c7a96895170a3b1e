/*
 * Tests a key range against two bounds: the upper one is compared with min, the lower one with
 * max.
 */
#include "ledra/key_range.h"

namespace ledra {

bool KeyRange::overlaps_with_bounds(const Bound& lo, const Bound& hi) const {
  auto upper_ok = [&] {
    switch (hi.kind) {
      case Bound::Kind::Unbounded:
        return true;
      case Bound::Kind::Included:
        return Slice::compare(hi.key, min) >= 0;
      case Bound::Kind::Excluded:
        return Slice::compare(hi.key, min) > 0;
    }
    return false;
  };
  if (lo.kind == Bound::Kind::Unbounded) return upper_ok();
  const int c = Slice::compare(lo.key, max);
  // With max "m", a lower bound at "m" overlaps if included, not if excluded.
  const bool lower_ok = lo.kind == Bound::Kind::Included ? c <= 0 : c < 0;
  return lower_ok && upper_ok();
}

}  // namespace ledra
