// Block index writers: every finished data block of a table is registered here, and the
// table's block index is written at the end, as one index block ("tli") or as index
// partitions ("index") under a top-level index block ("tli").
#pragma once

#include <cstdint>
#include <vector>

#include "ledra/compression.h"
#include "ledra/error.h"
#include "ledra/file.h"
#include "ledra/table/block_handle.h"

namespace ledra {

// Owned by one table writer; fed handles in key order, consumed by finish() once.
class BlockIndexWriter {
 public:
  virtual ~BlockIndexWriter() = default;
  virtual Result<void> register_data_block(KeyedBlockHandle handle) = 0;
  // Writes the index into the archive; returns the number of index blocks written.
  virtual Result<std::size_t> finish(ArchiveWriter& archive) = 0;
  virtual BlockIndexWriter& use_compression(CompressionType compression) = 0;
  virtual BlockIndexWriter& use_partition_size(std::uint32_t size) = 0;
};

// One index block with a handle per data block, in the section "tli".
class FullIndexWriter final : public BlockIndexWriter {
 public:
  Result<void> register_data_block(KeyedBlockHandle handle) override;
  Result<std::size_t> finish(ArchiveWriter& archive) override;
  BlockIndexWriter& use_compression(CompressionType compression) override {
    compression_ = compression;
    return *this;
  }
  BlockIndexWriter& use_partition_size(std::uint32_t) override { return *this; }

 private:
  std::vector<KeyedBlockHandle> handles_;
  CompressionType compression_ = CompressionType::None;
};

// Index partitions of about `partition_size` bytes in "index", and a top-level index block of
// their handles (absolute offsets) in "tli".
class PartitionedIndexWriter final : public BlockIndexWriter {
 public:
  Result<void> register_data_block(KeyedBlockHandle handle) override;
  Result<std::size_t> finish(ArchiveWriter& archive) override;
  BlockIndexWriter& use_compression(CompressionType compression) override {
    compression_ = compression;
    return *this;
  }
  BlockIndexWriter& use_partition_size(std::uint32_t size) override {
    partition_size_ = size;
    return *this;
  }

 private:
  Result<void> cut_partition();

  std::vector<KeyedBlockHandle> current_;
  std::uint32_t approx_size_ = 0;
  std::uint32_t partition_size_ = 4096;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> blocks_;
  std::vector<KeyedBlockHandle> tli_;
  std::uint64_t relative_offset_ = 0;
  std::size_t partition_count_ = 0;
  CompressionType compression_ = CompressionType::None;
};

}  // namespace ledra
