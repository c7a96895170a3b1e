// Blocks: a 33-byte header ("LSM" 3, type, payload checksum, lengths, header checksum)
// followed by the payload as stored, optionally LZ4-compressed. See docs/block_format.md.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ledra/checksum.h"
#include "ledra/compression.h"
#include "ledra/error.h"
#include "ledra/file.h"
#include "ledra/slice.h"
#include "ledra/table/block_handle.h"

namespace ledra {

enum class BlockType : std::uint8_t { Data = 0, Index = 1, Filter = 2, Meta = 3 };

// Any byte other than 0..3 is InvalidTag("BlockType", byte).
Result<BlockType> block_type_from_byte(std::uint8_t b);
std::string_view block_type_name(BlockType t);

inline constexpr std::uint8_t kBlockMagic[4] = {'L', 'S', 'M', 3};

struct Header {
  static constexpr std::size_t kSize = 33;
  // Bytes covered by the header checksum.
  static constexpr std::size_t kHashedSize = 29;

  BlockType block_type = BlockType::Data;
  Checksum checksum;  // of the payload as stored
  std::uint32_t data_length = 0;
  std::uint32_t uncompressed_length = 0;

  void encode_into(std::uint8_t out[kSize]) const;
  // Decodes and verifies the first 33 bytes of `bytes`.
  static Result<Header> decode_from(std::span<const std::uint8_t> bytes);
  // Same, reading 33 bytes from a stream (read_exact(span) -> IoResult<void>).
  template <class R>
  static Result<Header> decode_from_reader(R& reader) {
    std::uint8_t buf[kSize];
    if (auto r = reader.read_exact(std::span(buf, kSize)); !r) return std::unexpected(r.error());
    return decode_from(buf);
  }
};

struct Block {
  Header header;
  Slice data;  // the payload, decompressed when it was stored compressed

  // Encodes header and stored payload into `header_out` and `stored` (the payload itself,
  // or its compressed form placed in `scratch`).
  static Result<Header> prepare(std::span<const std::uint8_t> payload, BlockType block_type,
                                CompressionType compression, std::vector<std::uint8_t>& scratch,
                                std::uint8_t header_out[Header::kSize],
                                std::span<const std::uint8_t>& stored);

  // Writes header and stored payload to a sink (the archive or an in-memory vector).
  template <pakri::ByteSink W>
  static Result<Header> write_into(W& sink, std::span<const std::uint8_t> payload,
                                   BlockType block_type, CompressionType compression) {
    std::vector<std::uint8_t> scratch;
    std::uint8_t head[Header::kSize];
    std::span<const std::uint8_t> stored;
    auto header = prepare(payload, block_type, compression, scratch, head, stored);
    if (!header) return header;
    if (auto r = sink.write(std::span<const std::uint8_t>(head, Header::kSize)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = sink.write(stored); !r) return std::unexpected(r.error());
    return header;
  }
  static Result<Header> write_into(std::vector<std::uint8_t>& sink,
                                   std::span<const std::uint8_t> payload, BlockType block_type,
                                   CompressionType compression);

  // Reads one block with one positioned read and verifies magic, type and both checksums.
  // The caller checks the block type.
  static Result<Block> from_file(const File& file, BlockHandle handle, CompressionType compression);
  // Same checks over the on-disk bytes of one block (header + stored payload).
  static Result<Block> from_bytes(const Slice& raw, CompressionType compression,
                                  BlockHandle handle_for_log = {});
  // from_bytes() of an LZ4 block whose stored bytes are only borrowed: the payload is
  // decompressed into a buffer of its own before this returns.
  static Result<Block> from_lz4_bytes(std::span<const std::uint8_t> raw,
                                      BlockHandle handle_for_log = {});
  // An uncompressed block whose payload checksum was verified at these same bytes before (a
  // read-only mapping): only the header is decoded and checked.
  static Result<Block> from_verified_bytes(const Slice& raw);
};

}  // namespace ledra
