/*
 * Chooses blob files worth rewriting during a merge, then copies their surviving values into new
 * files. The picker weighs the garbage statistics against the references held by input tables,
 * cuts the result by age and drops files that other tables share. The relocator opens a scanner
 * per chosen file. Each relocation moves that file's scanner forward to the wanted offset, checks
 * the entry, and appends it to the shared writer. Calls must therefore arrive in ascending offset
 * order within a file, and finishing consumes the relocator.
 */
#include "ledra/compaction/relocation.h"

#include <algorithm>

#include "fmt/ranges.h"
#include "ledra/fatal.h"
#include "ledra/internal/helpers.h"
#include "ledra/table/table.h"

namespace ledra {
namespace {

Result<std::vector<LinkedFile>> refs_of(const VersionTable& t) {
  // A table with no open file counts as referencing nothing, just like one whose reference list is
  // absent.
  if (!t.reader || t.reader->table() == nullptr) return std::vector<LinkedFile>{};
  auto refs = LEDRA_TRY(t.reader->table()->list_blob_file_references());
  return refs ? std::move(*refs) : std::vector<LinkedFile>{};
}

// The key, seqno and reason go to the log because the returned error is built without them.
Error mismatch(const Slice& key, SeqNo seqno, const BlobIndirection& ind, const char* what) {
  relocation_log()->error("{}:{} => indirection {} not matched with blob: {}", key.debug(), seqno,
                          ind.debug(), what);
  return Error::unrecoverable();
}

}  // namespace

Result<std::vector<BlobFilePtr>> pick_blob_files_to_rewrite(const std::set<TableId>& table_ids,
                                                            const Version& version,
                                                            const KvSeparationOptions& opts) {
  const BlobFileList* list = version.blob_files().get();
  const FragmentationMap* stats = version.gc_stats().get();
  if (list == nullptr || stats == nullptr || stats->empty()) return std::vector<BlobFilePtr>{};

  std::map<BlobFileId, BlobFilePtr> candidates;
  std::vector<TablePtr> outside;
  Result<void> failed;
  version.for_each_table([&](const TablePtr& t) {
    if (!table_ids.contains(t->id)) {
      outside.push_back(t);
      return;
    }
    // A fresh Result<void> holds success, so `!failed` means an earlier input table's references
    // could not be read. The callback cannot return that error itself, so it is kept here and
    // returned after the walk.
    if (!failed) return;
    auto refs = refs_of(*t);
    if (!refs) {
      failed = std::unexpected(std::move(refs.error()));
      return;
    }
    for (const auto& r : *refs) {
      auto b = list->find(r.blob_file_id);
      if (b == list->end()) {
        // Its values were all counted stale and the file dropped; nothing to copy.
        relocation_log()->warn("Blob file {} referenced by table {} is not listed", r.blob_file_id,
                               t->id);
        continue;
      }
      auto e = stats->entries().find(r.blob_file_id);
      if (e == stats->entries().end()) continue;
      const std::uint64_t total = b->second->total_uncompressed_bytes;
      if (is_wholly_stale(*b->second, e->second)) continue;  // the merge drops it
      // A file of empty values has no bytes to weigh; its stale share is by count.
      const std::uint64_t items = b->second->file ? b->second->file->meta().item_count : 0;
      const float staleness =
          total > 0   ? static_cast<float>(e->second.bytes) / static_cast<float>(total)
          : items > 0 ? static_cast<float>(e->second.len) / static_cast<float>(items)
                      : 0.0f;
      // A file exactly at the threshold qualifies: 250 stale bytes of 1000 give 0.25, which passes
      // a threshold of 0.25.
      if (staleness < opts.staleness_threshold) continue;
      // Several input tables may reference one file; emplace ignores the repeats, so the file
      // counts once in the age cut.
      candidates.emplace(r.blob_file_id, b->second);
    }
  });
  if (!failed) return std::unexpected(std::move(failed.error()));

  // The map is ordered by id, so lower ids count as older. The product is truncated: 5 candidates
  // at a cutoff of 0.5 keep 2, and 1 candidate keeps none.
  const auto keep = static_cast<std::size_t>(static_cast<float>(candidates.size()) *
                                             std::clamp(opts.age_cutoff, 0.0f, 1.0f));
  std::vector<BlobFilePtr> picked;
  for (const auto& [id, b] : candidates) {
    if (picked.size() >= keep) break;
    picked.push_back(b);
  }
  if (picked.empty()) return picked;

  // A file some other table still points into must stay.
  std::set<BlobFileId> shared;
  for (const auto& t : outside) {
    for (const auto& r : LEDRA_TRY(refs_of(*t))) shared.insert(r.blob_file_id);
  }
  // This runs after the age cut, so a shared file removed here is not replaced by the next
  // candidate.
  std::erase_if(picked, [&](const BlobFilePtr& b) { return shared.contains(b->id); });
  return picked;
}

Result<BlobRelocator> BlobRelocator::create(const std::vector<BlobFilePtr>& files,
                                            SequenceNumberCounter ids, std::filesystem::path folder,
                                            std::uint64_t tree_id,
                                            std::shared_ptr<DescriptorTable> descriptors,
                                            const KvSeparationOptions& opts) {
  std::vector<BlobFileId> listed;
  std::map<BlobFileId, Source> scanners;
  for (const auto& b : files) {
    listed.push_back(b->id);
    auto s = LEDRA_TRY(blob::Scanner::open(folder / std::to_string(b->id), b->id));
    scanners.emplace(b->id, Source{std::move(s), std::nullopt});
  }
  relocation_log()->debug("Relocate blob files: {}", fmt::join(listed, ", "));
  auto writer = LEDRA_TRY(blob::MultiWriter::create(std::move(ids), std::move(folder), tree_id,
                                                    std::move(descriptors)));
  // Values are copied as stored: never decompressed and compressed again.
  writer.use_target_size(opts.file_target_size)
      .use_compression(opts.compression)
      .use_passthrough_compression(true);
  return BlobRelocator(files, std::move(scanners), std::move(writer), opts.file_target_size);
}

Result<BlobIndirection> BlobRelocator::relocate(const Slice& key, SeqNo seqno,
                                                const BlobIndirection& ind) {
  auto src = scanners_.find(ind.vhandle.blob_file_id);
  // Callers must check relocates() first; an id outside the chosen files ends in fatal.
  if (src == scanners_.end()) fatal("blob file should be relocated");
  Source& s = src->second;
  const std::uint64_t want = ind.vhandle.offset;
  for (;;) {
    if (!s.held) {
      auto next = s.scanner.next();
      // The outer level is empty at the end of the file, while the inner one carries a read error,
      // which is passed on unchanged.
      if (!next) return std::unexpected(mismatch(key, seqno, ind, "blob file exhausted"));
      if (!*next) return std::unexpected(std::move(next->error()));
      s.held = std::move(**next);
    }
    // With entries at 0, 120 and 300 and a wanted offset of 300, the first two are discarded.
    // Asking for 120 afterwards fails, since the scanner does not go back.
    if (s.held->second < want) {
      // A version the merge dropped.
      s.held.reset();
      continue;
    }
    break;
  }
  if (s.held->second != want) {
    return std::unexpected(mismatch(key, seqno, ind, "offset passed"));
  }
  auto [entry, offset] = std::move(*s.held);
  s.held.reset();
  // The entry's own seqno is not compared; the copy is written under the caller's.
  if (!(entry.key == key) || entry.value.size() != ind.vhandle.on_disk_size) {
    return std::unexpected(mismatch(key, seqno, ind, "different key or size"));
  }
  relocation_log()->trace("=> use blob: {}:{} offset: {} from BF {}", entry.key.debug(),
                          entry.seqno, offset, ind.vhandle.blob_file_id);

  blob::Writer& w = writer_.current();
  // Id and offset are taken before the write, because they must name where this entry starts, and
  // before a rotation can change the current writer.
  const BlobFileId new_id = w.id();
  const std::uint64_t new_offset = w.bytes_written();
  const std::uint32_t stored =
      LEDRA_TRY(w.write_raw(key.span(), seqno, entry.value.span(), entry.uncompressed_len));
  // The check follows the write, so a file may pass the target by its last entry.
  if (w.bytes_written() >= target_) LEDRA_TRY(writer_.rotate());
  // The handle is new, but `size` carries over because the value itself is unchanged.
  const BlobIndirection out{ValueHandle{new_id, new_offset, stored}, ind.size};
  relocation_log()->trace("RELOCATE to {}", out.debug());
  return out;
}

Result<std::vector<BlobFile>> BlobRelocator::finish() && { return std::move(writer_).finish(); }

}  // namespace ledra
