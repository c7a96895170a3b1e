// Table writers: `table::Writer` writes one table file from entries in internal-key order;
// `table::MultiWriter` writes a run of tables, starting a new file at a target size. See
// docs/table_format.md for the file layout and the meta block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ledra/checksum.h"
#include "ledra/compression.h"
#include "ledra/error.h"
#include "ledra/file.h"
#include "ledra/internal_key.h"
#include "ledra/seqno.h"
#include "ledra/table/block_index_writer.h"
#include "ledra/table/filter.h"

namespace ledra {

using TableId = std::uint64_t;
using BlobFileId = std::uint64_t;

inline constexpr std::uint8_t kTableVersion = 3;
inline constexpr char kCrateVersion[] = "3.1.10";
inline constexpr std::uint32_t kMaxDataBlockSize = 4u * 1024 * 1024;
// Uncompressed data blocks of entries as large as a block hold up to this many (see
// Writer::keep_filling).
inline constexpr std::size_t kLargeEntriesPerBlock = 3;

// One blob file that a table's values point into (the "linked_blob_files" section).
struct LinkedFile {
  BlobFileId blob_file_id = 0;
  std::uint64_t len = 0;            // entries of the table pointing into it
  std::uint64_t bytes = 0;          // sum of their raw value sizes
  std::uint64_t on_disk_bytes = 0;  // sum of their stored sizes in the blob file
  friend bool operator==(const LinkedFile&, const LinkedFile&) = default;
};

// What a blob indirection tells the table writer about one entry's value.
struct BlobReference {
  BlobFileId blob_file_id = 0;
  std::uint64_t value_size = 0;
  std::uint64_t on_disk_size = 0;
};

namespace table {

// Statistics gathered while writing; most of them end up in the meta block.
struct Metadata {
  std::uint64_t data_block_count = 0;
  std::uint64_t item_count = 0;
  std::uint64_t tombstone_count = 0;
  std::uint64_t weak_tombstone_count = 0;
  std::uint64_t weak_tombstone_reclaimable = 0;
  std::uint64_t key_count = 0;
  std::uint64_t file_pos = 0;           // bytes of data blocks written ("file_size")
  std::uint64_t uncompressed_size = 0;  // "user_data_size"
  std::optional<UserKey> first_key;
  std::optional<UserKey> last_key;
  SeqNo lowest_seqno = ~0ull;
  SeqNo highest_seqno = 0;
};

// Writes one table file. Owned by one thread. Entries must arrive in internal-key order (not
// checked). After an error the writer must be dropped; its partial file is left for the
// tree's recovery to remove.
class Writer {
 public:
  // Creates (or truncates) the file and starts the "data" section.
  static Result<Writer> create(const std::filesystem::path& path, TableId table_id,
                               std::uint8_t initial_level);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  Writer& use_bloom_policy(BloomConstructionPolicy policy);
  // Replaces the index writer by a partitioned one (partition size 4096). Before writing.
  Writer& use_partitioned_index();
  // Replaces the filter writer by a partitioned one (partition size 4096). Before writing.
  Writer& use_partitioned_filter();
  Writer& use_index_block_compression(CompressionType compression);
  Writer& use_data_block_compression(CompressionType compression) {
    data_compression_ = compression;
    return *this;
  }
  Writer& use_data_block_size(std::uint32_t size) {
    data_block_size_ = size;
    return *this;
  }
  Writer& use_data_block_restart_interval(std::uint8_t interval);
  Writer& use_index_block_restart_interval(std::uint8_t interval) {
    index_restart_interval_ = interval;
    return *this;
  }
  Writer& use_data_block_hash_ratio(float ratio) {
    hash_ratio_ = ratio;
    return *this;
  }

  Result<void> write(InternalValue entry);

  // Records the blob files that the table's values point into.
  void link_blob_files(std::vector<LinkedFile> files) { linked_ = std::move(files); }

  // Writes index, filter, meta block and archive trailer, syncs file and folder. Returns the
  // table id and the checksum of the whole file, or nothing when no entry was written (the
  // file is then deleted). After a failed write, write() and finish() fail.
  Result<std::optional<std::pair<TableId, Checksum>>> finish() &&;

  TableId table_id() const { return table_id_; }
  const std::filesystem::path& path() const { return path_; }
  const Metadata& meta() const { return meta_; }
  // Bytes of data blocks written so far.
  std::uint64_t data_bytes_written() const { return meta_.file_pos; }

 private:
  Writer() = default;
  Result<void> write_entry(InternalValue entry);
  Result<void> spill_block();
  // True while a block at its size limit should take more entries: see write_entry.
  bool keep_filling() const;
  std::vector<std::uint8_t> meta_payload();

  std::unique_ptr<ArchiveWriter> archive_;
  TableId table_id_ = 0;
  std::filesystem::path path_;
  std::uint8_t initial_level_ = 0;

  std::vector<InternalValue> block_;
  std::uint64_t block_raw_size_ = 0;
  // Stored over raw bytes of the last compressed data block; 0 before the first.
  double stored_ratio_ = 0.0;
  std::vector<std::uint8_t> buffer_;

  std::unique_ptr<BlockIndexWriter> index_writer_;
  std::unique_ptr<FilterWriter> filter_writer_;
  BloomConstructionPolicy bloom_policy_ = BloomConstructionPolicy::bits_per_key(10.0f);
  std::vector<LinkedFile> linked_;
  Metadata meta_;
  std::size_t index_block_count_ = 0;
  std::size_t filter_block_count_ = 0;

  std::optional<UserKey> last_filter_key_;
  std::optional<UserKey> prev_key_;
  ValueType prev_type_ = ValueType::Value;

  std::uint32_t data_block_size_ = 4096;
  float hash_ratio_ = 0.0f;
  std::uint8_t data_restart_interval_ = 16;
  std::uint8_t index_restart_interval_ = 1;
  CompressionType data_compression_ = CompressionType::None;
  CompressionType index_compression_ = CompressionType::None;
  bool failed_ = false;
};

// Writes a run of tables into one folder, named by ids drawn from a shared counter. A new
// table starts when the current one's data reaches the target size, never between two
// versions of one user key. Owned by one thread.
class MultiWriter {
 public:
  static Result<MultiWriter> create(std::filesystem::path folder, SequenceNumberCounter id_counter,
                                    std::uint64_t target_size, std::uint8_t initial_level);

  MultiWriter(MultiWriter&&) noexcept = default;
  MultiWriter& operator=(MultiWriter&&) noexcept = default;

  // Options apply to the current writer at once and to every later one.
  MultiWriter& use_data_block_size(std::uint32_t size);  // at most 4 MiB
  MultiWriter& use_bloom_policy(BloomConstructionPolicy policy);
  MultiWriter& use_partitioned_index();
  MultiWriter& use_partitioned_filter();
  MultiWriter& use_index_block_compression(CompressionType compression);
  MultiWriter& use_data_block_compression(CompressionType compression);
  MultiWriter& use_data_block_restart_interval(std::uint8_t interval);
  MultiWriter& use_index_block_restart_interval(std::uint8_t interval);
  MultiWriter& use_data_block_hash_ratio(float ratio);

  Result<void> write(InternalValue entry);
  // Counts the entry just written as pointing into a blob file.
  void register_blob(const BlobReference& ref);

  // Finishes the current table; returns every table written, in order.
  Result<std::vector<std::pair<TableId, Checksum>>> finish() &&;

  const Writer& current() const { return *writer_; }

 private:
  MultiWriter() = default;
  Result<Writer> new_writer();
  Result<void> rotate();
  std::vector<LinkedFile> take_linked();

  std::optional<Writer> writer_;
  std::vector<std::pair<TableId, Checksum>> results_;
  std::uint64_t target_size_ = 0;
  SequenceNumberCounter id_counter_;
  std::filesystem::path folder_;
  std::optional<UserKey> current_key_;
  std::map<BlobFileId, LinkedFile> linked_;

  BloomConstructionPolicy bloom_policy_ = BloomConstructionPolicy::bits_per_key(10.0f);
  std::uint32_t data_block_size_ = 4096;
  float hash_ratio_ = 0.0f;
  std::uint8_t data_restart_interval_ = 16;
  std::uint8_t index_restart_interval_ = 1;
  std::uint8_t initial_level_ = 0;
  bool partitioned_index_ = false;
  bool partitioned_filter_ = false;
  CompressionType data_compression_ = CompressionType::None;
  CompressionType index_compression_ = CompressionType::None;
};

}  // namespace table
}  // namespace ledra
