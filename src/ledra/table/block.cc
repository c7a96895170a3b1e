/*
 * Turns payloads into stored blocks and back. On the way out, prepare optionally compresses the
 * payload and encodes a header with its type, lengths and checksums; write_into appends both to a
 * byte vector. On the way in, from_file reads the stored bytes and passes them through
 * check_stored, which verifies header and payload, before any decompression. The header does not
 * record the compression, so a reader must name the one the block was written with.
 * from_verified_bytes is the short way in, for uncompressed blocks whose payload needs no second
 * check.
 */
#include "ledra/table/block.h"

#include <lz4.h>

#include <cstring>

#include "ledra/coding.h"
#include "ledra/internal/helpers.h"

namespace ledra {

// The range is checked before the cast, so a damaged byte of 4 or more becomes an error and never
// a BlockType.
Result<BlockType> block_type_from_byte(std::uint8_t b) {
  if (b > 3) return std::unexpected(Error::invalid_tag("BlockType", b));
  return static_cast<BlockType>(b);
}

std::string_view block_type_name(BlockType t) {
  switch (t) {
    case BlockType::Data:
      return "Data";
    case BlockType::Index:
      return "Index";
    case BlockType::Filter:
      return "Filter";
    case BlockType::Meta:
      return "Meta";
  }
  return "?";
}

// Layout: magic at 0, type at 4, payload checksum at 5, stored length at 21, uncompressed length
// at 25, header sum at 29. Integers are little-endian whatever the host: a length of 300 (0x12C)
// is written as 2C 01 00 00.
void Header::encode_into(std::uint8_t out[kSize]) const {
  std::memcpy(out, kBlockMagic, 4);
  out[4] = static_cast<std::uint8_t>(block_type);
  checksum.encode_le(out + 5);
  for (int i = 0; i < 4; ++i) out[21 + i] = static_cast<std::uint8_t>(data_length >> (8 * i));
  for (int i = 0; i < 4; ++i) {
    out[25 + i] = static_cast<std::uint8_t>(uncompressed_length >> (8 * i));
  }
  // Hashes bytes already placed in `out`, so it must follow the fields above. Only the low 32 bits
  // of the hash are kept.
  const auto header_sum =
      static_cast<std::uint32_t>(hash128(std::span<const std::uint8_t>(out, kHashedSize)));
  for (int i = 0; i < 4; ++i) out[29 + i] = static_cast<std::uint8_t>(header_sum >> (8 * i));
}

// Checks go from the front, so the error names the first thing wrong. Ten bytes with a foreign
// magic give invalid_header, with a bad type byte invalid_tag, and only with both in order
// unexpected_eof. Success guarantees that `bytes` holds at least kSize bytes, which the callers'
// subspan and size arithmetic rely on.
Result<Header> Header::decode_from(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4)
    return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  if (std::memcmp(bytes.data(), kBlockMagic, 4) != 0) {
    return std::unexpected(Error::invalid_header("Block"));
  }
  if (bytes.size() < 5)
    return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  Header h;
  h.block_type = LEDRA_TRY(block_type_from_byte(bytes[4]));
  if (bytes.size() < kSize) {
    return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  }
  h.checksum = Checksum::decode_le(bytes.data() + 5);
  h.data_length = get_fixed<std::uint32_t>(bytes.data() + 21);
  h.uncompressed_length = get_fixed<std::uint32_t>(bytes.data() + 25);
  const std::uint32_t stored = get_fixed<std::uint32_t>(bytes.data() + 29);
  const auto computed = static_cast<std::uint32_t>(hash128(bytes.first(kHashedSize)));
  if (computed != stored) {
    block_log()->error("Block header checksum mismatch, got={}, expected={}", computed, stored);
    return std::unexpected(Error::checksum_mismatch(Checksum(computed), Checksum(stored)));
  }
  return h;
}

// On success `stored` points into either `payload` or `scratch`, so both must stay alive and
// unchanged until the caller has written the bytes out.
Result<Header> Block::prepare(std::span<const std::uint8_t> payload, BlockType block_type,
                              CompressionType compression, std::vector<std::uint8_t>& scratch,
                              std::uint8_t header_out[Header::kSize],
                              std::span<const std::uint8_t>& stored) {
  if (payload.size() > 0xFFFFFFFFull) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "block payload too large"});
  }
  stored = payload;
  if (compression == CompressionType::Lz4) {
    if (payload.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
      return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "block payload too large"});
    }
    const int bound = LZ4_compressBound(static_cast<int>(payload.size()));
    // Sized for the worst case, so the compressor cannot run out of room, then trimmed to the real
    // length. A 4096-byte payload gets 4128 bytes here; if it compresses to 1500, `stored` spans
    // 1500. The result is used even when it is larger than the payload, as the header has no way
    // to say a block was left uncompressed.
    scratch.resize(static_cast<std::size_t>(bound));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                       reinterpret_cast<char*>(scratch.data()),
                                       static_cast<int>(payload.size()), bound);
    if (n <= 0) return std::unexpected(Error::decompress(CompressionType::Lz4));
    scratch.resize(static_cast<std::size_t>(n));
    stored = scratch;
  }
  Header h;
  h.block_type = block_type;
  // Covers the bytes as stored, so a reader can detect damage before handing them to the
  // decompressor.
  h.checksum = Checksum(hash128(stored));
  h.data_length = static_cast<std::uint32_t>(stored.size());
  h.uncompressed_length = static_cast<std::uint32_t>(payload.size());
  h.encode_into(header_out);
  block_log()->trace("Writing block with size {}B (compressed: {}B) (excluding header of {}B)",
                     payload.size(), stored.size(), Header::kSize);
  return h;
}

Result<Header> Block::write_into(std::vector<std::uint8_t>& sink,
                                 std::span<const std::uint8_t> payload, BlockType block_type,
                                 CompressionType compression) {
  std::vector<std::uint8_t> scratch;
  std::uint8_t head[Header::kSize];
  std::span<const std::uint8_t> stored;
  auto header = prepare(payload, block_type, compression, scratch, head, stored);
  if (!header) return header;
  // Nothing is appended until prepare has succeeded, so a failure leaves the sink as it was.
  // `payload` must not lie inside `sink`: this insert may move its storage.
  sink.insert(sink.end(), head, head + Header::kSize);
  sink.insert(sink.end(), stored.begin(), stored.end());
  return header;
}

namespace {

// Stored blocks up to this size are read into one buffer per thread when they are copied
// out anyway (decompressed): a block cache miss then costs no allocation for the stored bytes.
constexpr std::size_t kReadScratchLimit = 256 * 1024;

// The header of the stored block `raw`, with the payload checksum verified.
Result<Header> check_stored(std::span<const std::uint8_t> raw, BlockHandle handle_for_log) {
  Header header = LEDRA_TRY(Header::decode_from(raw));
  // Hashes everything after the header without consulting data_length, so `raw` must be exactly
  // one block; extra trailing bytes would fail the check.
  const Checksum got(hash128(raw.subspan(Header::kSize)));
  if (!(got == header.checksum)) {
    block_log()->error("Checksum mismatch for block {}, got={}, expected={}",
                       handle_for_log.debug(), got.debug(), header.checksum.debug());
    return std::unexpected(Error::checksum_mismatch(got, header.checksum));
  }
  return header;
}

// The LZ4 payload of a checked block, decompressed into a buffer of its own.
Result<Slice> decompress_lz4(const Header& header, std::span<const std::uint8_t> stored,
                             BlockHandle handle_for_log) {
  const std::size_t stored_len = stored.size();
  // LZ4 cannot expand input by more than 255 to 1: a larger claim is a damaged header, and
  // must not size an allocation.
  const std::uint64_t limit = static_cast<std::uint64_t>(stored_len) * 255 + 64;
  // With 100 stored bytes the limit is 100 * 255 + 64 = 25564. The INT32_MAX tests keep the casts
  // to int below from going negative.
  if (header.uncompressed_length > limit || header.uncompressed_length > INT32_MAX ||
      stored_len > static_cast<std::size_t>(INT32_MAX)) {
    block_log()->error("Block {} claims {}B uncompressed from {}B", handle_for_log.debug(),
                       header.uncompressed_length, stored_len);
    return std::unexpected(Error::decompress(CompressionType::Lz4));
  }
  auto builder = Slice::builder_recycled(header.uncompressed_length);
  const int n = LZ4_decompress_safe(
      reinterpret_cast<const char*>(stored.data()), reinterpret_cast<char*>(builder.data()),
      static_cast<int>(stored_len), static_cast<int>(header.uncompressed_length));
  // A short result would leave part of the buffer undefined: refuse it too.
  if (n < 0 || static_cast<std::uint32_t>(n) != header.uncompressed_length) {
    block_log()->error("Could not decompress block {}", handle_for_log.debug());
    return std::unexpected(Error::decompress(CompressionType::Lz4));
  }
  return std::move(builder).build();
}

}  // namespace

Result<Block> Block::from_file(const File& file, BlockHandle handle, CompressionType compression) {
  // Only LZ4 blocks may use the scratch: their result is a separate decompressed buffer, whereas
  // an uncompressed Block keeps referring to the bytes that were read.
  if (compression == CompressionType::Lz4 && handle.size <= kReadScratchLimit) {
    // Never shared: nothing below reads another block while this one is being decoded.
    thread_local std::vector<std::uint8_t> scratch;
    // The scratch only grows, so after a 64 KiB block a 4 KiB one finds old bytes behind its own.
    // The span is cut to handle.size to keep those out of the checksum.
    if (scratch.size() < handle.size) scratch.resize(handle.size);
    const std::span<std::uint8_t> raw(scratch.data(), handle.size);
    LEDRA_TRY(read_exact_into(file, handle.offset, raw));
    return from_lz4_bytes(raw, handle);
  }
  Slice raw = LEDRA_TRY(read_exact(file, handle.offset, handle.size));
  return from_bytes(raw, compression, handle);
}

// `raw` is needed only during the call, which is what lets from_file reuse its scratch for the
// next block.
Result<Block> Block::from_lz4_bytes(std::span<const std::uint8_t> raw,
                                   BlockHandle handle_for_log) {
  const Header header = LEDRA_TRY(check_stored(raw, handle_for_log));
  Slice data = LEDRA_TRY(decompress_lz4(header, raw.subspan(Header::kSize), handle_for_log));
  return Block{header, std::move(data)};
}

// Verifies the header alone. The caller must already have checked the payload and must pass an
// uncompressed block, since the bytes are handed on as they are.
Result<Block> Block::from_verified_bytes(const Slice& raw) {
  Header header = LEDRA_TRY(Header::decode_from(raw.span()));
  return Block{header, raw.sub(Header::kSize, raw.size() - Header::kSize)};
}

Result<Block> Block::from_bytes(const Slice& raw, CompressionType compression,
                                BlockHandle handle_for_log) {
  Header header = LEDRA_TRY(check_stored(raw.span(), handle_for_log));
  const auto stored = raw.span().subspan(Header::kSize);
  if (compression == CompressionType::Lz4) {
    Slice data = LEDRA_TRY(decompress_lz4(header, stored, handle_for_log));
    return Block{header, std::move(data)};
  }
  // A payload over 20 bytes shares the buffer of `raw`, so the Block keeps the whole stored block
  // alive, header included; a shorter one is copied inline.
  return Block{header, raw.sub(Header::kSize, stored.size())};
}

}  // namespace ledra
