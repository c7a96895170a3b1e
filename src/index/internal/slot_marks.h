// A set of slots cleared in O(1) by bumping an epoch; grows on demand. Used for per-thread
// membership tests while building and pruning neighbour lists.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zuruver::index {

struct SlotMarks {
  std::vector<std::uint32_t> stamp;
  std::uint32_t epoch = 0;

  // Empties the set.
  void next() {
    if (++epoch == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
  }
  void set(std::uint32_t s) {
    if (s >= stamp.size()) stamp.resize(std::size_t{s} + s / 2 + 64, 0);
    stamp[s] = epoch;
  }
  bool has(std::uint32_t s) const { return s < stamp.size() && stamp[s] == epoch; }
};

}  // namespace zuruver::index
