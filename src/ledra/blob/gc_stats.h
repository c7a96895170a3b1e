// Per blob file counts of stale values: what compaction dropped that pointed into the file.
// Stored in version files; compaction picks blob files worth rewriting from them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ledra/blob/blob_file.h"
#include "ledra/coding.h"
#include "ledra/error.h"
#include "ledra/internal_key.h"

namespace ledra {

struct FragmentationEntry {
  std::uint64_t len = 0;  // stale values (encoded as u32)
  std::uint64_t bytes = 0;
  std::uint64_t on_disk_bytes = 0;
  // "FragmentationEntry { len: N, bytes: N, on_disk_bytes: N }"
  std::string debug() const;
  friend bool operator==(const FragmentationEntry&, const FragmentationEntry&) = default;
};

class FragmentationMap {
 public:
  using Map = std::map<BlobFileId, FragmentationEntry>;

  FragmentationMap() = default;
  explicit FragmentationMap(Map m) : map_(std::move(m)) {}

  // u32 count, then per entry: id u64, len u32, bytes u64, on_disk_bytes u64.
  void encode_into(std::vector<std::uint8_t>& out) const;
  // A short buffer is an UnexpectedEof I/O error; an id given twice keeps the later entry.
  static Result<FragmentationMap> decode_from(std::span<const std::uint8_t> bytes);
  // The same, reading from (and advancing) a cursor over a larger buffer.
  static Result<FragmentationMap> decode_from(Cursor& in);

  // Adds every entry into `other`.
  void merge_into(FragmentationMap& other) &&;
  void merge_into(FragmentationMap& other) const&;
  // Keeps only entries of the given blob files (all go when the list is empty).
  FragmentationMap prune(const std::map<BlobFileId, BlobFile>& blob_files) &&;

  // Records an item that compaction dropped. Only indirections count; one that does not
  // parse is reported as damage (Unrecoverable), not a crash.
  Result<void> on_dropped(const InternalValue& item);

  // Keeps only the entries whose id satisfies `listed`.
  template <class Pred>
  void prune(Pred listed) {
    std::erase_if(map_, [&](const auto& kv) { return !listed(kv.first); });
  }

  const Map& map() const { return map_; }
  const Map& entries() const { return map_; }
  Map& entries() { return map_; }
  bool empty() const { return map_.empty(); }
  std::string debug() const;
  friend bool operator==(const FragmentationMap&, const FragmentationMap&) = default;

 private:
  Map map_;
};

}  // namespace ledra
