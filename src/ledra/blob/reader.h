// Reading blob files: sequential scans (and a merge of scans in key order) for relocation,
// the point read of one value through an indirection, and recovery of a tree's blob folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "ledra/blob/blob_file.h"
#include "ledra/cache.h"
#include "ledra/internal_key.h"
#include "pakri/file.h"

namespace ledra::blob {

struct ScanEntry {
  UserKey key;
  SeqNo seqno = 0;
  Slice value;  // as stored (compressed when the file is)
  std::uint32_t uncompressed_len = 0;
};

// Reads the entries of one blob file in order, up to "META". One thread.
class Scanner {
 public:
  static Result<Scanner> open(const std::filesystem::path& path, BlobFileId id);

  // The next entry with its offset; nothing at the end of the data section. After an error
  // nothing more.
  std::optional<Result<std::pair<ScanEntry, std::uint64_t>>> next();
  BlobFileId id() const { return id_; }

 private:
  Scanner(pakri::FileReader r, BlobFileId id) : reader_(std::move(r)), id_(id) {}
  Result<std::optional<std::pair<ScanEntry, std::uint64_t>>> read_entry();

  pakri::FileReader reader_;
  BlobFileId id_;
  std::uint64_t pos_ = 0;
  bool done_ = false;
};

struct MergedEntry {
  ScanEntry entry;
  std::uint64_t offset = 0;
  BlobFileId blob_file_id = 0;
};

// The entries of several scanners in key order, newest version first for equal keys.
class MergeScanner {
 public:
  explicit MergeScanner(std::vector<Scanner> scanners) : scanners_(std::move(scanners)) {}
  std::optional<Result<MergedEntry>> next();

 private:
  struct Queued {
    std::size_t scanner = 0;
    MergedEntry item;
  };
  struct Later {
    bool operator()(const Queued& a, const Queued& b) const;
  };
  Result<void> advance_reader(std::size_t i);

  std::vector<Scanner> scanners_;
  std::priority_queue<Queued, std::vector<Queued>, Later> heap_;
  bool started_ = false;
  bool done_ = false;
};

// A version's blob files by id.
using BlobFileList = std::map<BlobFileId, BlobFile>;

// The item's key with its real value: an indirection is read from its blob file through the
// cache; other items come back as they are. An indirection to a blob file the version does not
// list is damage (Unrecoverable), not a crash. A failed read leaves nothing in the cache.
Result<std::pair<UserKey, UserValue>> resolve_value_handle(
    std::uint64_t tree_id, const std::filesystem::path& blobs_folder, Cache& cache,
    const BlobFileList& blob_files, std::uint64_t version_id, const InternalValue& item);
// The same, finding the blob file with `find_file` (null when the version does not list it).
Result<std::pair<UserKey, UserValue>> resolve_value_handle_with(
    std::uint64_t tree_id, const std::filesystem::path& blobs_folder, Cache& cache,
    const std::function<const BlobFile*(BlobFileId)>& find_file, std::uint64_t version_id,
    const InternalValue& item);

struct RecoveredBlobFiles {
  std::vector<BlobFile> files;
  std::vector<std::filesystem::path> orphans;  // files no version names; the caller decides
  std::vector<BlobFileId> missing;             // named by the version, not in the folder
};

// Opens the blob files a version names from its folder. Reports orphans and missing files;
// deletes nothing.
Result<RecoveredBlobFiles> scan_blob_folder(
    const std::filesystem::path& folder,
    const std::vector<std::pair<BlobFileId, Checksum>>& expected, std::uint64_t tree_id,
    std::shared_ptr<DescriptorTable> descriptors);

// As scan_blob_folder, but a missing blob file fails the recovery (Unrecoverable), after each
// missing id was logged.
Result<std::pair<std::vector<BlobFile>, std::vector<std::filesystem::path>>> recover_blob_files(
    const std::filesystem::path& folder,
    const std::vector<std::pair<BlobFileId, Checksum>>& expected, std::uint64_t tree_id,
    std::shared_ptr<DescriptorTable> descriptors);

}  // namespace ledra::blob
