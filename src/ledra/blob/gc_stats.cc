/*
 * Keeps a running total of stale values per blob file, in memory and as bytes. Counts come in
 * through on_dropped, join other maps through merge_into, and shrink when blob files leave the
 * version. encode_into and decode_from must agree on field order and widths, since the bytes carry
 * no tags.
 */
#include "ledra/blob/gc_stats.h"

#include <fmt/format.h>

#include "ledra/coding.h"
#include "ledra/internal/helpers.h"

namespace ledra {

std::string FragmentationEntry::debug() const {
  return fmt::format("FragmentationEntry {{ len: {}, bytes: {}, on_disk_bytes: {} }}", len, bytes,
                     on_disk_bytes);
}

void FragmentationMap::encode_into(std::vector<std::uint8_t>& out) const {
  // The count comes first because nothing marks the end. Each entry takes 8 + 4 + 8 + 8 = 28
  // bytes, so two entries encode to 4 + 56 = 60.
  put_fixed(out, static_cast<std::uint32_t>(map_.size()));
  for (const auto& [id, e] : map_) {
    put_fixed(out, id);
    put_fixed(out, static_cast<std::uint32_t>(e.len));
    put_fixed(out, e.bytes);
    put_fixed(out, e.on_disk_bytes);
  }
}

Result<FragmentationMap> FragmentationMap::decode_from(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  return decode_from(c);
}

Result<FragmentationMap> FragmentationMap::decode_from(Cursor& c) {
  const std::uint32_t n = LEDRA_TRY(c.read_fixed<std::uint32_t>());
  FragmentationMap m;
  // The count sizes no allocation: a damaged one runs into a failing read instead.
  for (std::uint32_t i = 0; i < n; ++i) {
    const BlobFileId id = LEDRA_TRY(c.read_fixed<std::uint64_t>());
    FragmentationEntry e;
    e.len = LEDRA_TRY(c.read_fixed<std::uint32_t>());
    e.bytes = LEDRA_TRY(c.read_fixed<std::uint64_t>());
    e.on_disk_bytes = LEDRA_TRY(c.read_fixed<std::uint64_t>());
    m.map_[id] = e;
  }
  return m;
}

void FragmentationMap::merge_into(FragmentationMap& other) const& {
  for (const auto& [id, e] : map_) {
    // An id that `other` lacks starts as a zeroed entry, so adding is right in both cases.
    auto& t = other.map_[id];
    t.len += e.len;
    t.bytes += e.bytes;
    t.on_disk_bytes += e.on_disk_bytes;
  }
}

void FragmentationMap::merge_into(FragmentationMap& other) && {
  static_cast<const FragmentationMap&>(*this).merge_into(other);
  // Emptied so the same counts cannot be added a second time.
  map_.clear();
}

FragmentationMap FragmentationMap::prune(const std::map<BlobFileId, BlobFile>& blob_files) && {
  std::erase_if(map_, [&](const auto& kv) { return !blob_files.contains(kv.first); });
  return std::move(*this);
}

Result<void> FragmentationMap::on_dropped(const InternalValue& item) {
  if (item.key.value_type != ValueType::Indirection) return {};
  auto ind = BlobIndirection::decode_from(item.value.span());
  if (!ind) {
    blob_gc_log()->error("should parse BlobIndirection: {}: {}", item.key.debug(),
                         ind.error().debug());
    return std::unexpected(Error::unrecoverable());
  }
  // Reached only after a successful parse, so a damaged item leaves the totals as they were.
  auto& e = map_[ind->vhandle.blob_file_id];
  e.len += 1;
  e.bytes += ind->size;
  e.on_disk_bytes += ind->vhandle.on_disk_size;
  return {};
}

std::string FragmentationMap::debug() const {
  std::string out = "FragmentationMap({";
  bool first = true;
  for (const auto& [id, e] : map_) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", id, e.debug());
    first = false;
  }
  return out + "})";
}

}  // namespace ledra
