// Blob file writers: one file (`blob::Writer`), and a rolling writer (`blob::MultiWriter`)
// that starts a new file at a target size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ledra/blob/blob_file.h"
#include "ledra/file.h"
#include "ledra/seqno.h"

namespace ledra::blob {

inline constexpr std::uint64_t kDefaultTargetSize = 64ull * 1024 * 1024;

// Writes one blob file. Owned by one thread; after an error it must be dropped (its partial
// file is left for tree recovery, which treats it as an orphan).
class Writer {
 public:
  static Result<Writer> create(const std::filesystem::path& path, BlobFileId id,
                               std::uint64_t tree_id);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Appends one entry; `value` is raw, or already in stored form under passthrough. Returns
  // the stored length. Keys must be 1 to 65535 bytes and values shorter than 4 GiB.
  Result<std::uint32_t> write_raw(std::span<const std::uint8_t> key, SeqNo seqno,
                                  std::span<const std::uint8_t> value,
                                  std::uint32_t uncompressed_len);

  Writer& use_compression(CompressionType c) {
    compression_ = c;
    return *this;
  }
  Writer& use_passthrough_compression(bool on) {
    passthrough_ = on;
    return *this;
  }

  BlobFileId id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t item_count() const { return item_count_; }

 private:
  friend class MultiWriter;
  Writer() = default;
  Result<std::uint32_t> append(std::span<const std::uint8_t> key, SeqNo seqno,
                               std::span<const std::uint8_t> value, std::uint32_t uncompressed_len);

  std::unique_ptr<pakri::Writer<pakri::ChecksummedWriter<FileWriter>>> archive_;
  std::uint64_t tree_id_ = 0;
  BlobFileId id_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t item_count_ = 0;
  std::uint64_t stored_bytes_ = 0;
  std::uint64_t uncompressed_bytes_ = 0;
  std::filesystem::path path_;
  std::optional<Slice> first_key_;
  std::optional<Slice> last_key_;
  bool passthrough_ = false;
  CompressionType compression_ = CompressionType::None;
  std::vector<std::uint8_t> scratch_;
  bool failed_ = false;
};

// Writes blob files into one folder, named by ids from a shared counter. One thread.
class MultiWriter {
 public:
  static Result<MultiWriter> create(SequenceNumberCounter ids, std::filesystem::path folder,
                                    std::uint64_t tree_id,
                                    std::shared_ptr<DescriptorTable> descriptors);

  MultiWriter(MultiWriter&&) noexcept = default;
  MultiWriter& operator=(MultiWriter&&) noexcept = default;

  MultiWriter& use_target_size(std::uint64_t bytes) {
    target_size_ = bytes;
    return *this;
  }
  MultiWriter& use_compression(CompressionType c);
  MultiWriter& use_passthrough_compression(bool on);

  // Appends one value; rotates when the file reaches the target size.
  Result<ValueHandle> write(std::span<const std::uint8_t> key, SeqNo seqno,
                            std::span<const std::uint8_t> value);
  // Finishes the current file and starts the next. On failure the current file stays.
  Result<void> rotate();
  // Finishes the last file; returns every blob file with entries, in order of creation.
  Result<std::vector<BlobFile>> finish() &&;

  Writer& current() { return *writer_; }

  // Finishes one writer: none when it holds no entry (its file is deleted).
  Result<std::optional<BlobFile>> consume_writer(Writer writer);

 private:
  MultiWriter() = default;
  Result<Writer> new_writer();

  std::optional<Writer> writer_;
  std::filesystem::path folder_;
  std::vector<BlobFile> finished_;
  SequenceNumberCounter ids_;
  std::uint64_t target_size_ = kDefaultTargetSize;
  std::uint64_t tree_id_ = 0;
  std::shared_ptr<DescriptorTable> descriptors_;
  bool passthrough_ = false;
  CompressionType compression_ = CompressionType::None;
};

}  // namespace ledra::blob
