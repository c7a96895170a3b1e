// Rewriting stale blob files during a merge: the live values a merge keeps from the chosen
// blob files are copied, in stored form, into new blob files and their indirections are
// rewritten, so the old files can be dropped when the merge publishes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ledra/blob/reader.h"
#include "ledra/blob/writer.h"
#include "ledra/config.h"
#include "ledra/version/version.h"

namespace ledra {

// The blob files worth rewriting in a merge of `table_ids`: referenced by an input table, at
// least `staleness_threshold` stale but not wholly stale, among the oldest `age_cutoff` share
// of such files, and referenced by no table outside the merge. Sorted by id.
Result<std::vector<BlobFilePtr>> pick_blob_files_to_rewrite(const std::set<TableId>& table_ids,
                                                            const Version& version,
                                                            const KvSeparationOptions& opts);

// Copies values out of the files being rewritten as the merge reaches their indirections.
// Each old file is read once, front to back: a file's entries lie in the merge's order (key
// ascending, newer first), so the values the merge dropped are simply skipped. One thread.
class BlobRelocator {
 public:
  static Result<BlobRelocator> create(const std::vector<BlobFilePtr>& files,
                                      SequenceNumberCounter ids, std::filesystem::path folder,
                                      std::uint64_t tree_id,
                                      std::shared_ptr<DescriptorTable> descriptors,
                                      const KvSeparationOptions& opts);

  bool relocates(BlobFileId id) const { return scanners_.contains(id); }
  const std::vector<BlobFilePtr>& files() const { return files_; }

  // Copies the value behind `ind` (which names a file being rewritten) for the item of
  // `key`/`seqno` and returns the indirection to its copy. An entry that is missing, out of
  // order or of another key is damage, reported as an error.
  Result<BlobIndirection> relocate(const Slice& key, SeqNo seqno, const BlobIndirection& ind);

  // The new blob files, in order of creation.
  Result<std::vector<BlobFile>> finish() &&;

 private:
  struct Source {
    blob::Scanner scanner;
    std::optional<std::pair<blob::ScanEntry, std::uint64_t>> held;
  };
  BlobRelocator(std::vector<BlobFilePtr> files, std::map<BlobFileId, Source> scanners,
                blob::MultiWriter writer, std::uint64_t target)
      : files_(std::move(files)),
        scanners_(std::move(scanners)),
        writer_(std::move(writer)),
        target_(target) {}

  std::vector<BlobFilePtr> files_;
  std::map<BlobFileId, Source> scanners_;
  blob::MultiWriter writer_;
  std::uint64_t target_;
};

}  // namespace ledra
