/*
 * Collects the handles of finished data blocks and turns them into the table's index. Nothing
 * reaches the archive until finish(). The full writer then encodes its handles as one block. The
 * partitioned writer has by then encoded partitions in memory, one each time its size estimate was
 * reached, at offsets relative to the first; finish() makes those absolute.
 */
#include "ledra/table/block_index_writer.h"

#include "ledra/fatal.h"
#include "ledra/internal/helpers.h"
#include "ledra/table/block.h"
#include "ledra/table/index_block.h"

namespace ledra {

namespace {

void log_register(const KeyedBlockHandle& h) {
  if (!block_index_log()->should_log(spdlog::level::trace)) return;
  block_index_log()->trace("Registering block at {} with size {} [end_key={}]", h.handle.offset,
                           h.handle.size, h.end_key.debug());
}
}  // namespace

Result<void> FullIndexWriter::register_data_block(KeyedBlockHandle handle) {
  log_register(handle);
  handles_.push_back(std::move(handle));
  return {};
}

Result<std::size_t> FullIndexWriter::finish(ArchiveWriter& archive) {
  LEDRA_TRY(archive.start("tli"));
  std::vector<std::uint8_t> payload;
  IndexBlock::encode_into(payload, handles_);
  const Header h = LEDRA_TRY(Block::write_into(archive, payload, BlockType::Index, compression_));
  block_index_log()->trace("Written top level index, with {} pointers ({}B)", handles_.size(),
                           Header::kSize + h.data_length);
  return 1;
}

Result<void> PartitionedIndexWriter::register_data_block(KeyedBlockHandle handle) {
  log_register(handle);
  // Estimates the size before compression, with 48 bytes on top of each key. With 16-byte keys a
  // handle counts 64, so the default 4096 cuts after 64 handles.
  approx_size_ += static_cast<std::uint32_t>(handle.end_key.size() + 48);
  current_.push_back(std::move(handle));
  if (approx_size_ >= partition_size_) return cut_partition();
  return {};
}

Result<void> PartitionedIndexWriter::cut_partition() {
  if (current_.empty()) fatal("Chunk should not be empty");
  scratch_.clear();
  std::vector<std::uint8_t> payload;
  IndexBlock::encode_into(payload, current_);
  const Header h = LEDRA_TRY(Block::write_into(scratch_, payload, BlockType::Index, compression_));
  const auto size = static_cast<std::uint32_t>(Header::kSize + h.data_length);
  const KeyedBlockHandle& last = current_.back();
  // The partition is filed under its last handle's key. `last` refers into current_, so it must be
  // used before the clear() below.
  tli_.push_back(KeyedBlockHandle{last.end_key, last.seqno, BlockHandle{relative_offset_, size}});
  block_index_log()->trace("Built index partition ({}B) [end_key={}] at {}", size,
                           last.end_key.debug(), relative_offset_);
  blocks_.insert(blocks_.end(), scratch_.begin(), scratch_.end());
  relative_offset_ += size;
  ++partition_count_;
  current_.clear();
  approx_size_ = 0;
  return {};
}

Result<std::size_t> PartitionedIndexWriter::finish(ArchiveWriter& archive) {
  // Zero means nothing is pending: a handle adds at least 48 and a cut resets the sum, so a finish
  // right after a cut adds no partition.
  if (approx_size_ != 0) LEDRA_TRY(cut_partition());
  const std::uint64_t base = LEDRA_TRY(archive.position());
  LEDRA_TRY(archive.start("index"));
  LEDRA_TRY(archive.write(blocks_));
  block_index_log()->trace("Concatted index partitions onto blocks file");
  LEDRA_TRY(archive.start("tli"));
  // With base 10000, a relative offset of 300 becomes 10300. This edits tli_ in place, so a second
  // finish() would shift it again.
  for (auto& h : tli_) h.handle.offset += base;
  std::vector<std::uint8_t> payload;
  IndexBlock::encode_into(payload, tli_);
  const Header h = LEDRA_TRY(Block::write_into(archive, payload, BlockType::Index, compression_));
  block_index_log()->trace("Written top level index, with {} pointers ({} bytes)", tli_.size(),
                           Header::kSize + h.data_length);
  return partition_count_;
}

}  // namespace ledra
