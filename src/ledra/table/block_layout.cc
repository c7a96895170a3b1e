/*
 * Writes and checks the tail of an item block, meaning the binary index and the trailer, and turns
 * parse failures into logged errors. The trailer has a fixed size and sits at the very end, so
 * parse() finds it from the payload's length alone. It checks the offsets and counts that the
 * decoder later uses to locate items and restart points.
 */
#include "ledra/table/block_layout.h"

#include "ledra/internal/helpers.h"

namespace ledra {

Error corrupt_block(const char* what, std::size_t offset) {
  block_log()->error("Damaged block: {} at payload offset {}", what, offset);
  return Error::unrecoverable();
}

// Only a bad value type reports the byte that was read; other outcomes become a plain malformed
// item.
Error parse_error(const ParseOutcome& o, std::size_t offset) {
  if (o.status == ParseOutcome::Status::BadValueType) {
    block_log()->error("Damaged block: invalid value type {} at payload offset {}", o.byte, offset);
    return Error::invalid_tag("ValueType", o.byte);
  }
  return corrupt_block("malformed item", offset);
}

void BlockTrailer::encode_into(std::vector<std::uint8_t>& out) const {
  out.push_back(restart_interval);
  out.push_back(index_width);
  put_fixed(out, restart_count);
  put_fixed(out, index_offset);
  put_fixed(out, hash_bucket_count);
  put_fixed(out, hash_offset);
  // Nine constant bytes fill trailer offsets 18 to 26, which puts the item count at 27, where
  // parse() reads it.
  out.push_back(1);
  out.push_back(0);
  put_fixed<std::uint16_t>(out, 0);
  out.push_back(0);
  put_fixed<std::uint32_t>(out, 0);
  put_fixed(out, item_count);
}

Result<BlockTrailer> BlockTrailer::parse(std::span<const std::uint8_t> payload) {
  // At least the end marker must precede the trailer, so 31 bytes alone are refused.
  if (payload.size() < kSize + 1) return std::unexpected(corrupt_block("payload too short", 0));
  const std::size_t at = payload.size() - kSize;
  const std::uint8_t* p = payload.data() + at;
  BlockTrailer t;
  t.restart_interval = p[0];
  t.index_width = p[1];
  t.restart_count = get_fixed<std::uint32_t>(p + 2);
  t.index_offset = get_fixed<std::uint32_t>(p + 6);
  t.hash_bucket_count = get_fixed<std::uint32_t>(p + 10);
  t.hash_offset = get_fixed<std::uint32_t>(p + 14);
  t.item_count = get_fixed<std::uint32_t>(p + 27);

  if (t.restart_interval == 0) return std::unexpected(corrupt_block("restart interval 0", at));
  if (t.index_width != 2 && t.index_width != 4) {
    return std::unexpected(corrupt_block("binary index width", at + 1));
  }
  if (t.restart_count == 0) return std::unexpected(corrupt_block("no restart points", at + 2));
  // Items, then the end marker right before the binary index.
  if (t.index_offset == 0 || t.index_offset > at || payload[t.index_offset - 1] != kEndMarker) {
    return std::unexpected(corrupt_block("binary index offset", at + 6));
  }
  // Computed in 64 bits: 0x80000000 restarts of width 2 would wrap to 0 in 32 bits and pass the
  // check.
  const std::uint64_t index_end =
      static_cast<std::uint64_t>(t.index_offset) + std::uint64_t{t.restart_count} * t.index_width;
  if (index_end > at) return std::unexpected(corrupt_block("binary index overruns", at + 2));
  // With no buckets the hash offset is ignored; otherwise the buckets must lie between the binary
  // index and the trailer.
  if (t.hash_bucket_count != 0) {
    const std::uint64_t hash_end = static_cast<std::uint64_t>(t.hash_offset) + t.hash_bucket_count;
    if (t.hash_offset < index_end || hash_end > at) {
      return std::unexpected(corrupt_block("hash index overruns", at + 10));
    }
  }
  return t;
}

std::pair<std::uint8_t, std::uint32_t> write_binary_index(std::vector<std::uint8_t>& out,
                                                          std::span<const std::uint32_t> offsets) {
  if (offsets.empty()) fatal("should not be empty");
  // Restart offsets ascend, so the last one decides for all: up to 0xFFFF they take 2 bytes each,
  // while 0x10000 makes each entry 4.
  if (offsets.back() > 0xFFFF) {
    for (std::uint32_t o : offsets) put_fixed(out, o);
    return {4, static_cast<std::uint32_t>(offsets.size())};
  }
  for (std::uint32_t o : offsets) put_fixed(out, static_cast<std::uint16_t>(o));
  return {2, static_cast<std::uint32_t>(offsets.size())};
}

}  // namespace ledra
