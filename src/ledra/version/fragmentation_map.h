// Per blob file: how many of its values, and how many bytes, no table points to any more.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledra/coding.h"
#include "ledra/error.h"

namespace ledra {

struct FragmentationEntry {
  std::uint64_t len = 0;  // stored as u32
  std::uint64_t bytes = 0;
  std::uint64_t on_disk_bytes = 0;
  friend bool operator==(const FragmentationEntry&, const FragmentationEntry&) = default;
};

class FragmentationMap {
 public:
  using Map = std::unordered_map<std::uint64_t, FragmentationEntry>;

  const Map& entries() const { return map_; }
  Map& entries() { return map_; }
  bool empty() const { return map_.empty(); }

  // Adds every entry of this map into `other`, field by field.
  void merge_into(FragmentationMap& other) const;
  // Keeps only the entries whose id satisfies `listed`.
  template <class Pred>
  void prune(Pred listed) {
    for (auto it = map_.begin(); it != map_.end();) {
      it = listed(it->first) ? std::next(it) : map_.erase(it);
    }
  }

  // u32 count, then per entry id u64, len u32, bytes u64, on-disk bytes u64.
  void encode_into(std::vector<std::uint8_t>& out) const;
  // A short input is an unexpected-end-of-file error; the count is checked against the
  // remaining bytes before anything is sized from it. A repeated id keeps the later entry.
  static Result<FragmentationMap> decode_from(Cursor& in);

  friend bool operator==(const FragmentationMap&, const FragmentationMap&) = default;

 private:
  Map map_;
};

}  // namespace ledra
