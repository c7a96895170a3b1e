// Blob files hold values separated from the tree: "BLOB" entries back to back in "data", then
// "META" and a meta block in "meta". A table stores a blob indirection in place of such a
// value. See docs/blob_format.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ledra/cache.h"
#include "ledra/checksum.h"
#include "ledra/compression.h"
#include "ledra/error.h"
#include "ledra/key_range.h"
#include "ledra/table/table.h"

namespace ledra {

inline constexpr std::uint8_t kBlobEntryMagic[4] = {'B', 'L', 'O', 'B'};
inline constexpr std::uint8_t kBlobMetaMagic[4] = {'M', 'E', 'T', 'A'};
inline constexpr std::size_t kBlobEntryHeaderSize = 38;
inline constexpr std::uint8_t kBlobFileVersion = 3;

// Locates one stored value.
struct ValueHandle {
  BlobFileId blob_file_id = 0;
  std::uint64_t offset = 0;  // of the entry's "BLOB" marker
  std::uint32_t on_disk_size = 0;
  // "ValueHandle { blob_file_id: N, offset: N, on_disk_size: N }"
  std::string debug() const;
  friend bool operator==(const ValueHandle&, const ValueHandle&) = default;
};

// What a table stores in place of a separated value.
struct BlobIndirection {
  ValueHandle vhandle;
  std::uint32_t size = 0;  // uncompressed value length

  // Four varints: offset, blob file id, on-disk size, size.
  void encode_into(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> encode_into_vec() const;
  // A truncated encoding is an UnexpectedEof I/O error ("could not read byte").
  static Result<BlobIndirection> decode_from(std::span<const std::uint8_t> bytes);
  std::string debug() const;
  friend bool operator==(const BlobIndirection&, const BlobIndirection&) = default;

  BlobReference reference() const { return {vhandle.blob_file_id, size, vhandle.on_disk_size}; }
};

struct BlobFileMeta {
  BlobFileId id = 0;
  u128 created_at = 0;
  std::uint64_t item_count = 0;
  std::uint64_t file_size = 0;  // stored value bytes
  std::uint64_t uncompressed_size = 0;
  CompressionType compression = CompressionType::None;
  KeyRange key_range;
};

// A shared handle to one finished blob file. Immutable apart from the deleted mark; the file
// is removed when the last handle of a deleted blob file goes.
class BlobFile {
 public:
  BlobFile(FileAccessor accessor, BlobFileMeta meta, Checksum checksum, std::filesystem::path path,
           std::uint64_t tree_id);

  BlobFileId id() const { return inner_->meta.id; }
  std::uint64_t tree_id() const { return inner_->tree_id; }
  const BlobFileMeta& meta() const { return inner_->meta; }
  Checksum checksum() const { return inner_->checksum; }
  const std::filesystem::path& path() const { return inner_->path; }
  const FileAccessor& accessor() const { return inner_->accessor; }

  void mark_as_deleted() const { inner_->deleted.store(true, std::memory_order_release); }
  bool is_deleted() const { return inner_->deleted.load(std::memory_order_acquire); }

  friend bool operator==(const BlobFile& a, const BlobFile& b) { return a.inner_ == b.inner_; }

 private:
  struct Inner {
    Inner(FileAccessor a, BlobFileMeta m, Checksum c, std::filesystem::path p, std::uint64_t t)
        : accessor(std::move(a)), meta(std::move(m)), checksum(c), path(std::move(p)), tree_id(t) {}
    ~Inner();
    FileAccessor accessor;
    BlobFileMeta meta;
    Checksum checksum;
    std::filesystem::path path;
    std::uint64_t tree_id = 0;
    std::atomic<bool> deleted{false};
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace ledra
