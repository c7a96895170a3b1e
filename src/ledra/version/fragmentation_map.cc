/*
 * Adds up, writes and reads the counters kept per blob file; encode_into and decode_from must
 * agree on field order and widths, 4 bytes of count and then 28 per entry.
 */
#include "ledra/version/fragmentation_map.h"

namespace ledra {

void FragmentationMap::merge_into(FragmentationMap& other) const {
  for (const auto& [id, e] : map_) {
    auto& t = other.map_[id];
    t.len += e.len;
    t.bytes += e.bytes;
    t.on_disk_bytes += e.on_disk_bytes;
  }
}

void FragmentationMap::encode_into(std::vector<std::uint8_t>& out) const {
  put_fixed(out, static_cast<std::uint32_t>(map_.size()));
  // The map is unordered, so equal maps may give different bytes.
  for (const auto& [id, e] : map_) {
    put_fixed(out, id);
    put_fixed(out, static_cast<std::uint32_t>(e.len));
    put_fixed(out, e.bytes);
    put_fixed(out, e.on_disk_bytes);
  }
}

Result<FragmentationMap> FragmentationMap::decode_from(Cursor& in) {
  const std::uint32_t n = LEDRA_TRY(in.read_fixed<std::uint32_t>());
  FragmentationMap m;
  constexpr std::size_t kEntrySize = 28;
  // With 280 bytes left only 10 entries fit, so a count of 1000 reserves nothing and the loop ends
  // in a read error.
  if (in.remaining() / kEntrySize >= n) m.map_.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto id = LEDRA_TRY(in.read_fixed<std::uint64_t>());
    FragmentationEntry e;
    e.len = LEDRA_TRY(in.read_fixed<std::uint32_t>());
    e.bytes = LEDRA_TRY(in.read_fixed<std::uint64_t>());
    e.on_disk_bytes = LEDRA_TRY(in.read_fixed<std::uint64_t>());
    m.map_[id] = e;
  }
  return m;
}

}  // namespace ledra
