// Versions: the immutable list of a tree's tables (seven levels of runs) and blob files.
// Every change builds a new version by a copy-on-write edit that shares what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "ledra/blob/blob_file.h"
#include "ledra/blob/gc_stats.h"
#include "ledra/checksum.h"
#include "ledra/config.h"
#include "ledra/error.h"
#include "ledra/internal_key.h"
#include "ledra/iter.h"
#include "ledra/key_range.h"
#include "ledra/read_options.h"
#include "ledra/table/writer.h"

namespace ledra {

class Table;
struct Recovery;

// Reads of one table as the tree needs them. Implemented over an open table file; tests
// implement it in memory.
class TableReader {
 public:
  virtual ~TableReader() = default;
  // The newest version of `key` below `seqno` (tombstones included), if the table has one.
  virtual Result<std::optional<InternalValue>> get(const Slice& key, SeqNo seqno,
                                                   std::uint64_t key_hash) const = 0;
  // Every version of every key within the user-key bounds, from both ends.
  virtual BoxedIter range(const Bound& lo, const Bound& hi) const = 0;
  // The same, with the cache use of `options`; readers without a cache ignore them.
  virtual BoxedIter range_with(const Bound& lo, const Bound& hi, const ReadOptions&) const {
    return range(lo, hi);
  }
  // Every item front to back, for compaction: a buffered read of the whole file.
  virtual Result<BoxedIter> scan() const { return range(Bound::unbounded(), Bound::unbounded()); }
  // The open table file behind this reader, if any.
  virtual const Table* table() const { return nullptr; }
};

// What a version knows of one table: where it belongs, what the version file records of it,
// and the open reader when there is one.
struct VersionTable {
  TableId id = 0;
  KeyRange key_range;
  Checksum checksum;
  SeqNo global_seqno = 0;
  SeqNo highest_seqno = 0;      // global seqno included
  std::uint64_t file_size = 0;  // bytes of data blocks, as the meta block records them
  u128 created_at = 0;          // nanoseconds since the Unix epoch
  std::shared_ptr<const TableReader> reader;
};
using TablePtr = std::shared_ptr<const VersionTable>;

struct VersionBlobFile {
  BlobFileId id = 0;
  Checksum checksum;
  std::uint64_t total_uncompressed_bytes = 0;  // every raw value byte in the file
  std::optional<BlobFile> file;
};
using BlobFilePtr = std::shared_ptr<const VersionBlobFile>;
using BlobFileList = std::unordered_map<BlobFileId, BlobFilePtr>;

// Tables sorted by minimum key with disjoint key ranges; never empty.
struct Run {
  std::vector<TablePtr> tables;

  // Inclusive index range of the tables overlapping [low, high].
  std::optional<std::pair<std::size_t, std::size_t>> range_overlap_indexes(const Slice& low,
                                                                           const Slice& high) const;
  // The table that can hold `key`: the first whose maximum is at or after it, if its
  // minimum is at or before it.
  const VersionTable* table_for_key(const Slice& key) const;
};
using RunPtr = std::shared_ptr<const Run>;

// Runs newest first: where two runs hold the same key, the lower index has the newer data.
struct Level {
  std::vector<RunPtr> runs;

  KeyRange aggregate_key_range() const;
  std::set<TableId> list_ids() const;
  std::size_t table_count() const;
};
using LevelPtr = std::shared_ptr<const Level>;

// Regroups the tables of one level into disjoint runs, keeping newer data in earlier runs.
std::vector<RunPtr> optimize_runs(std::vector<RunPtr> runs);

class Version {
 public:
  static constexpr std::size_t kLevelCount = 7;

  // Seven empty levels, no blob files, empty statistics.
  static Version create(std::uint64_t id, TreeType type);
  static Version from_levels(std::uint64_t id, TreeType type, std::vector<LevelPtr> levels,
                             std::shared_ptr<const BlobFileList> blob_files,
                             std::shared_ptr<const FragmentationMap> gc_stats);
  // The version a recovery describes, from the tables and blob files opened for it. A table
  // id the recovery lists but `tables` lacks is Unrecoverable.
  static Result<Version> from_recovery(const Recovery& recovery,
                                       const std::unordered_map<TableId, TablePtr>& tables,
                                       const std::vector<BlobFilePtr>& blob_files);

  std::uint64_t id() const { return inner_->id; }
  TreeType tree_type() const { return inner_->tree_type; }
  const std::vector<LevelPtr>& levels() const { return inner_->levels; }
  const Level& level(std::size_t i) const { return *inner_->levels[i]; }
  const std::shared_ptr<const BlobFileList>& blob_files() const { return inner_->blob_files; }
  const std::shared_ptr<const FragmentationMap>& gc_stats() const { return inner_->gc_stats; }

  // Every table, level 0 first, runs and tables in order.
  void for_each_table(const std::function<void(const TablePtr&)>& f) const;
  std::size_t table_count() const;
  std::optional<SeqNo> highest_persisted_seqno() const;
  // True when every id names a table of this version.
  bool contains_all(const std::set<TableId>& ids) const;

  // Edits. Each returns a version with the next id and the same tree type.
  Version with_new_l0_run(std::vector<TablePtr> tables,
                          const std::optional<std::vector<BlobFilePtr>>& blob_files = {},
                          const std::optional<FragmentationMap>& diff = {}) const;
  Version with_merge(const std::set<TableId>& old_ids, std::vector<TablePtr> new_tables,
                     std::size_t destination, const std::optional<FragmentationMap>& diff = {},
                     const std::vector<BlobFilePtr>& new_blob_files = {},
                     const std::set<BlobFileId>& drop_blob_files = {}) const;
  // The ids must all name tables of this version (a broken invariant otherwise).
  Version with_moved(const std::set<TableId>& ids, std::size_t destination) const;
  // Blob files whose every value becomes stale are appended to `dropped` and unlisted.
  // `blob_refs` reads a removed table's references into blob files.
  using BlobRefReader = std::function<Result<std::vector<LinkedFile>>(const VersionTable&)>;
  Result<Version> with_dropped(const std::set<TableId>& ids, std::vector<BlobFilePtr>& dropped,
                               const BlobRefReader& blob_refs) const;

 private:
  struct Inner {
    std::vector<LevelPtr> levels;
    std::shared_ptr<const BlobFileList> blob_files;
    std::shared_ptr<const FragmentationMap> gc_stats;
    std::uint64_t id = 0;
    TreeType tree_type = TreeType::Standard;
  };
  explicit Version(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  // Every level rebuilt without the tables `drop` selects; removed tables go to `removed`.
  std::vector<std::vector<RunPtr>> levels_without(const std::function<bool(TableId)>& drop,
                                                  std::vector<TablePtr>* removed) const;

  std::shared_ptr<const Inner> inner_;
};

// True when every value of the file is stale. Bytes alone cannot tell: empty values add no
// bytes, so the stale count must cover the file's entries too.
bool is_wholly_stale(const VersionBlobFile& file, const FragmentationEntry& stale);

// Dead blob files (every value stale) leave `list` and are returned.
std::vector<BlobFilePtr> prune_dead(BlobFileList& list, const FragmentationMap& stats);

}  // namespace ledra
