// Result ordering shared by every search: higher score first, NaN after every number, equal
// scores by ascending node id. Scores compare by their total order (-0 below +0). A strict weak
// order, safe for std::sort and heaps.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/types.h"

namespace zuruver::index {

inline std::int32_t score_key(float s) {
  if (std::isnan(s)) return INT32_MIN;
  auto i = std::bit_cast<std::int32_t>(s);
  return i >= 0 ? i : (i ^ 0x7fffffff);
}

inline bool better(float sa, u128 ia, float sb, u128 ib) {
  std::int32_t ka = score_key(sa), kb = score_key(sb);
  if (ka != kb) return ka > kb;
  return ia < ib;
}

struct BetterPair {
  bool operator()(const std::pair<u128, float>& a, const std::pair<u128, float>& b) const {
    return better(a.second, a.first, b.second, b.first);
  }
};

}  // namespace zuruver::index
