// A tree that keeps large values in blob files. Writes land in the memtable as in a plain
// tree; flushes and bulk ingestion move every value at or above the separation threshold into
// blob files and leave an indirection in the table; reads resolve indirections through the
// blob files of the version they read; compaction rewrites stale blob files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "ledra/blob/writer.h"
#include "ledra/table/writer.h"
#include "ledra/tree.h"

namespace ledra {

// What a blob guard needs to resolve its item: the version it was read from keeps that
// version's blob files readable.
struct BlobReadContext {
  Version version;
  std::shared_ptr<Cache> cache;
  std::filesystem::path blobs_folder;
  std::uint64_t tree_id = 0;

  // The item's key and real value; other items than indirections come back as they are.
  Result<KvPair> resolve(const InternalValue& item) const;
};

// One item of a blob tree range read; the value is read from its blob file only on
// into_inner.
class BlobGuard {
 public:
  BlobGuard(InternalValue item, std::shared_ptr<const BlobReadContext> ctx)
      : item_(std::move(item)), ctx_(std::move(ctx)) {}
  const UserKey& key() const { return item_.key.user_key; }
  bool is_separated() const { return item_.key.value_type == ValueType::Indirection; }
  Result<KvPair> into_inner() const { return ctx_->resolve(item_); }

 private:
  InternalValue item_;
  std::shared_ptr<const BlobReadContext> ctx_;
};
using BlobGuardIter = std::unique_ptr<ItemIterator<Result<BlobGuard>>>;

class BlobTree {
 public:
  // Opens or creates the tree in `config.path`, which must carry key-value separation
  // options, with its "blobs" folder. The blob file id counter continues past every blob file
  // the current version lists.
  static Result<BlobTree> open(Config config);
  // Reopens an existing blob tree as Tree::recover does (the folder must hold "current").
  static Result<BlobTree> recover(Config config);

  // Writes go to the index tree's memtable, values whole.
  std::pair<std::uint64_t, std::uint64_t> insert(const Slice& key, const Slice& value,
                                                 SeqNo seqno) {
    return index_.insert(key, value, seqno);
  }
  std::pair<std::uint64_t, std::uint64_t> remove(const Slice& key, SeqNo seqno) {
    return index_.remove(key, seqno);
  }
  std::pair<std::uint64_t, std::uint64_t> remove_weak(const Slice& key, SeqNo seqno) {
    return index_.remove_weak(key, seqno);
  }

  // The value of `key` at snapshot `seqno`, read from its blob file when separated. A blob
  // file that is damaged or missing is an error.
  Result<std::optional<UserValue>> get(const Slice& key, SeqNo seqno) const;
  // Range reads with values resolved item by item, from either end.
  KvIter range(const Bound& lo, const Bound& hi, SeqNo seqno, ReadOptions options = {}) const;
  KvIter prefix(const Slice& prefix, SeqNo seqno, ReadOptions options = {}) const;
  // Range reads whose values are read only when a guard is opened.
  BlobGuardIter guard_range(const Bound& lo, const Bound& hi, SeqNo seqno,
                            ReadOptions options = {}) const;

  // Flushes sealed memtables, separating large values. The caller holds the flush lock.
  Result<std::optional<std::uint64_t>> flush(SeqNo threshold) { return index_.flush(threshold); }
  // One compaction; merges relocate the live values of stale blob files.
  Result<void> compact(const CompactionStrategy& strategy, SeqNo gc_watermark) {
    return index_.compact(strategy, gc_watermark);
  }
  Result<void> clear() { return index_.clear(); }
  MemtablePtr rotate_memtable() { return index_.rotate_memtable(); }

  Tree& index() { return index_; }
  const Tree& index() const { return index_; }
  std::filesystem::path blobs_folder() const { return index_.blobs_folder(); }

 private:
  explicit BlobTree(Tree index) : index_(std::move(index)) {}
  // Makes the "blobs" folder of an opened index tree durable and wraps the tree.
  static Result<BlobTree> finish_open(Tree index);
  std::shared_ptr<const BlobReadContext> context(Version v) const;

  Tree index_;
};

// Bulk loading into a blob tree: values at or above the threshold go to blob files, the rest
// into the tables. The pairs read as written at one sequence number drawn by finish.
class BlobIngestion {
 public:
  static Result<BlobIngestion> create(BlobTree tree);

  // Keys must be strictly increasing and 1 to 65535 bytes. A key not above the previous one
  // is refused (InvalidInput I/O error) and written nowhere.
  Result<void> write(const Slice& key, const Slice& value);
  // Flushes what the memtables hold (values inline), then publishes the written tables and
  // blob files as the newest level-0 run. Dropping the ingestion unfinished publishes
  // nothing; its files are orphans the next open deletes.
  Result<void> finish() &&;

 private:
  BlobIngestion(BlobTree tree, table::MultiWriter tables, blob::MultiWriter blobs,
                std::uint32_t threshold)
      : tree_(std::move(tree)),
        tables_(std::move(tables)),
        blobs_(std::move(blobs)),
        threshold_(threshold) {}

  BlobTree tree_;
  table::MultiWriter tables_;
  blob::MultiWriter blobs_;
  std::uint32_t threshold_;
  std::optional<UserKey> last_key_;
};

}  // namespace ledra
