/*
 * Builds new versions of a tree's table layout and answers lookups in it. A version has levels, a
 * level has runs with the newest first, and a run has tables sorted by key that do not overlap.
 * The with_ functions leave their own version as it is: they collect the remaining runs, add the
 * new one, pass changed levels through optimize_runs and end in from_levels with the id raised by
 * one. Unchanged tables, runs and maps are shared through pointers. The blob file list is settled
 * before the statistics that are pruned against it.
 */
#include "ledra/version/version.h"

#include <algorithm>

#include "ledra/fatal.h"
#include "ledra/version/version_file.h"
#include "pakri/log.h"

namespace ledra {
namespace {

// The statistics of the blob files `list` still names.
FragmentationMap pruned(const FragmentationMap& stats, const BlobFileList& list) {
  FragmentationMap::Map kept;
  for (const auto& [id, e] : stats.map()) {
    if (list.count(id) > 0) kept.emplace(id, e);
  }
  return FragmentationMap(std::move(kept));
}

// Both ends count as part of a range, so b..d and d..f overlap on the key d.
bool overlaps(const VersionTable& a, const VersionTable& b) {
  return Slice::compare(a.key_range.max, b.key_range.min) >= 0 &&
         Slice::compare(a.key_range.min, b.key_range.max) <= 0;
}

bool by_min_key(const TablePtr& a, const TablePtr& b) {
  return Slice::compare(a->key_range.min, b->key_range.min) < 0;
}

RunPtr make_run(std::vector<TablePtr> tables) {
  auto r = std::make_shared<Run>();
  r->tables = std::move(tables);
  return r;
}

LevelPtr make_level(std::vector<RunPtr> runs) {
  auto l = std::make_shared<Level>();
  l->runs = std::move(runs);
  return l;
}

}  // namespace

// Returns the first and last index, both inclusive, of the tables that touch low..high. Since the
// run is sorted and disjoint, its max keys and min keys both ascend, which the two binary searches
// rely on. With tables a..c, e..g and i..k, the range d..f gives lo 1 and hi 2, so the result is
// (1, 1).
std::optional<std::pair<std::size_t, std::size_t>> Run::range_overlap_indexes(
    const Slice& low, const Slice& high) const {
  auto lo = std::partition_point(tables.begin(), tables.end(), [&](const TablePtr& t) {
    return Slice::compare(t->key_range.max, low) < 0;
  });
  auto hi = std::partition_point(lo, tables.end(), [&](const TablePtr& t) {
    return Slice::compare(t->key_range.min, high) <= 0;
  });
  // Happens when the range falls into a gap or outside the run: for d..d in the example above both
  // searches stop at 1.
  if (lo == hi) return std::nullopt;
  return std::pair<std::size_t, std::size_t>(lo - tables.begin(), hi - tables.begin() - 1);
}

// Finds the one table whose range may hold the key, or null. With a..c and e..g, the key d leads
// to e..g by its max, and the check of the min then rejects it. The pointer is owned by the run
// and must not outlive it.
const VersionTable* Run::table_for_key(const Slice& key) const {
  auto it = std::partition_point(tables.begin(), tables.end(), [&](const TablePtr& t) {
    return Slice::compare(t->key_range.max, key) < 0;
  });
  if (it == tables.end() || Slice::compare((*it)->key_range.min, key) > 0) return nullptr;
  return it->get();
}

KeyRange Level::aggregate_key_range() const {
  // A level without runs has no real range, so callers must tell this default value apart from one
  // that covers keys.
  if (runs.empty()) return KeyRange{};
  KeyRange out;
  bool first = true;
  for (const auto& r : runs) {
    if (r->tables.empty()) fatal("run should never be empty");
    const Slice& lo = r->tables.front()->key_range.min;
    const Slice& hi = r->tables.back()->key_range.max;
    // Within a sorted run the first min and the last max span all its tables. `first` is needed
    // because a default key would compare below any real one and stay as the minimum.
    if (first || Slice::compare(lo, out.min) < 0) out.min = lo;
    if (first || Slice::compare(hi, out.max) > 0) out.max = hi;
    first = false;
  }
  return out;
}

std::set<TableId> Level::list_ids() const {
  std::set<TableId> ids;
  for (const auto& r : runs) {
    for (const auto& t : r->tables) ids.insert(t->id);
  }
  return ids;
}

std::size_t Level::table_count() const {
  std::size_t n = 0;
  for (const auto& r : runs) n += r->tables.size();
  return n;
}

// Packs tables into as few runs as this greedy pass finds, without moving a table ahead of a newer
// one it overlaps. Input runs must come newest first. From a..c with m..p, then b..d, then x..z,
// the table b..d overlaps run 0 and opens run 1, while x..z overlaps nothing and joins run 0.
std::vector<RunPtr> optimize_runs(std::vector<RunPtr> runs) {
  if (runs.size() <= 1) return runs;
  std::vector<std::vector<TablePtr>> result;
  for (const auto& run : runs) {
    for (const auto& t : run->tables) {
      // The newest-indexed run that overlaps t: t must land after it.
      std::optional<std::size_t> found;
      // Searching from the back finds the last overlap, so no run behind it overlaps t and the run
      // right after it can take t and stay disjoint.
      for (std::size_t i = result.size(); i-- > 0 && !found;) {
        for (const auto& l : result[i]) {
          if (overlaps(*t, *l)) {
            found = i;
            break;
          }
        }
      }
      std::size_t target = 0;
      if (!found) {
        if (result.empty()) result.emplace_back();
      } else if (*found + 1 == result.size()) {
        result.emplace_back();
        target = result.size() - 1;
      } else {
        target = *found + 1;
      }
      result[target].push_back(t);
      // Keeps the run sorted after each insertion, since a table from a later input run may belong
      // before those already placed.
      std::stable_sort(result[target].begin(), result[target].end(), by_min_key);
    }
  }
  std::vector<RunPtr> out;
  out.reserve(result.size());
  for (auto& r : result) out.push_back(make_run(std::move(r)));
  return out;
}

Version Version::create(std::uint64_t id, TreeType type) {
  std::vector<LevelPtr> levels;
  for (std::size_t i = 0; i < kLevelCount; ++i) levels.push_back(make_level({}));
  return from_levels(id, type, std::move(levels), std::make_shared<BlobFileList>(),
                     std::make_shared<FragmentationMap>());
}

// The other builders here all end in this one. It stores what it is given without checking it, so
// callers must already have sorted, disjoint runs.
Version Version::from_levels(std::uint64_t id, TreeType type, std::vector<LevelPtr> levels,
                             std::shared_ptr<const BlobFileList> blob_files,
                             std::shared_ptr<const FragmentationMap> gc_stats) {
  auto inner = std::make_shared<Inner>();
  inner->levels = std::move(levels);
  inner->blob_files = std::move(blob_files);
  inner->gc_stats = std::move(gc_stats);
  inner->id = id;
  inner->tree_type = type;
  return Version(std::move(inner));
}

Result<Version> Version::from_recovery(const Recovery& recovery,
                                       const std::unordered_map<TableId, TablePtr>& tables,
                                       const std::vector<BlobFilePtr>& blob_files) {
  static const auto log = pakri::named_logger("ledra::version");
  if (recovery.levels.size() != kLevelCount) {
    log->error("version #{} lists {} levels", recovery.version_id, recovery.levels.size());
    return std::unexpected(Error::unrecoverable());
  }
  std::vector<LevelPtr> levels;
  for (const auto& level : recovery.levels) {
    std::vector<RunPtr> runs;
    for (const auto& run : level) {
      std::vector<TablePtr> ts;
      for (const auto& rt : run) {
        auto it = tables.find(rt.id);
        if (it == tables.end()) {
          log->error("table {} of version #{} was not recovered", rt.id, recovery.version_id);
          return std::unexpected(Error::unrecoverable());
        }
        // A run must be sorted and disjoint; a damaged list would give wrong reads.
        if (!ts.empty() &&
            Slice::compare(ts.back()->key_range.max, it->second->key_range.min) >= 0) {
          log->error("run of version #{} is not sorted at table {}", recovery.version_id, rt.id);
          return std::unexpected(Error::unrecoverable());
        }
        ts.push_back(it->second);
      }
      if (ts.empty()) {
        log->error("version #{} lists an empty run", recovery.version_id);
        return std::unexpected(Error::unrecoverable());
      }
      runs.push_back(make_run(std::move(ts)));
    }
    levels.push_back(make_level(std::move(runs)));
  }
  auto list = std::make_shared<BlobFileList>();
  for (const auto& b : blob_files) (*list)[b->id] = b;
  return from_levels(recovery.version_id, recovery.tree_type, std::move(levels), std::move(list),
                     std::make_shared<FragmentationMap>(recovery.gc_stats));
}

void Version::for_each_table(const std::function<void(const TablePtr&)>& f) const {
  for (const auto& level : inner_->levels) {
    for (const auto& run : level->runs) {
      for (const auto& t : run->tables) f(t);
    }
  }
}

std::size_t Version::table_count() const {
  std::size_t n = 0;
  for (const auto& level : inner_->levels) n += level->table_count();
  return n;
}

// Empty when the version has no tables, which is different from a highest number of 0.
std::optional<SeqNo> Version::highest_persisted_seqno() const {
  std::optional<SeqNo> out;
  for_each_table([&](const TablePtr& t) {
    if (!out || t->highest_seqno > *out) out = t->highest_seqno;
  });
  return out;
}

// True for an empty set of ids.
bool Version::contains_all(const std::set<TableId>& ids) const {
  std::set<TableId> present;
  for_each_table([&](const TablePtr& t) { present.insert(t->id); });
  return std::all_of(ids.begin(), ids.end(), [&](TableId id) { return present.count(id) > 0; });
}

// Copies the layout without the tables that `drop` selects, still one entry per level. Dropped
// tables are appended to `removed`, if given, in order of level, run and position.
std::vector<std::vector<RunPtr>> Version::levels_without(const std::function<bool(TableId)>& drop,
                                                         std::vector<TablePtr>* removed) const {
  std::vector<std::vector<RunPtr>> out;
  for (const auto& level : inner_->levels) {
    std::vector<RunPtr> runs;
    for (const auto& run : level->runs) {
      std::vector<TablePtr> keep;
      for (const auto& t : run->tables) {
        if (drop(t->id)) {
          if (removed != nullptr) removed->push_back(t);
        } else {
          keep.push_back(t);
        }
      }
      // An untouched run is shared rather than rebuilt. A run that lost all its tables vanishes,
      // which shifts the index of the runs behind it.
      if (keep.size() == run->tables.size()) {
        runs.push_back(run);
      } else if (!keep.empty()) {
        runs.push_back(make_run(std::move(keep)));
      }
    }
    out.push_back(std::move(runs));
  }
  return out;
}

// Puts the new tables in front of level 0 as its newest run. They must not overlap one another:
// sorting orders them by min key but does not check that. With no tables, the level keeps its runs
// and only the blob list or statistics may change.
Version Version::with_new_l0_run(std::vector<TablePtr> tables,
                                 const std::optional<std::vector<BlobFilePtr>>& blob_files,
                                 const std::optional<FragmentationMap>& diff) const {
  if (inner_->levels.empty()) fatal("L0 should always exist");
  std::vector<RunPtr> runs;
  if (!tables.empty()) {
    std::stable_sort(tables.begin(), tables.end(), by_min_key);
    runs.push_back(make_run(std::move(tables)));
  }
  for (const auto& r : inner_->levels[0]->runs) runs.push_back(r);
  std::vector<LevelPtr> levels = inner_->levels;
  levels[0] = make_level(optimize_runs(std::move(runs)));

  std::shared_ptr<const BlobFileList> list = inner_->blob_files;
  if (blob_files) {
    // Older versions share the list, so the new files go into a copy.
    auto copy = std::make_shared<BlobFileList>(*inner_->blob_files);
    for (const auto& b : *blob_files) (*copy)[b->id] = b;
    list = std::move(copy);
  }
  std::shared_ptr<const FragmentationMap> stats = inner_->gc_stats;
  if (diff) {
    FragmentationMap merged = *inner_->gc_stats;
    FragmentationMap(*diff).merge_into(merged);
    // Pruning uses the list with the new files already in it; the other way round, counters for a
    // file added here would be lost.
    stats = std::make_shared<FragmentationMap>(pruned(merged, *list));
  }
  return from_levels(inner_->id + 1, inner_->tree_type, std::move(levels), std::move(list),
                     std::move(stats));
}

Version Version::with_merge(const std::set<TableId>& old_ids, std::vector<TablePtr> new_tables,
                            std::size_t destination, const std::optional<FragmentationMap>& diff,
                            const std::vector<BlobFilePtr>& new_blob_files,
                            const std::set<BlobFileId>& drop_blob_files) const {
  if (destination >= inner_->levels.size()) fatal("destination level should exist");
  // The output takes the place of the newest run it replaces in the destination level: runs
  // newer than that one (a flush that overtook a merge within level 0, or a run a merge into a
  // level of several left out) stay in front of it, as a point read takes the first run that
  // has the key. Without inputs there, it goes first.
  std::size_t place = 0;
  {
    const auto& runs = inner_->levels[destination]->runs;
    // If run 0 is a newer flush and runs 1 and 2 are inputs, place is 1. Removing the inputs
    // leaves only run 0, and the output goes in at index 1, behind it.
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const bool input = std::any_of(runs[r]->tables.begin(), runs[r]->tables.end(),
                                     [&](const TablePtr& t) { return old_ids.count(t->id) > 0; });
      if (input) {
        place = r;
        break;
      }
    }
  }
  auto rebuilt = levels_without([&](TableId id) { return old_ids.count(id) > 0; }, nullptr);
  // A merge may leave nothing to write, and an empty run must not be made, as aggregate_key_range
  // ends the process on one.
  if (!new_tables.empty()) {
    std::stable_sort(new_tables.begin(), new_tables.end(), by_min_key);
    auto& dest = rebuilt[destination];
    // Runs before `place` hold no input, so none of them is gone.
    dest.insert(dest.begin() + static_cast<std::ptrdiff_t>(place), make_run(std::move(new_tables)));
  }
  std::vector<LevelPtr> levels;
  for (auto& runs : rebuilt) levels.push_back(make_level(optimize_runs(std::move(runs))));

  std::shared_ptr<const BlobFileList> list = inner_->blob_files;
  if (diff || !new_blob_files.empty() || !drop_blob_files.empty()) {
    auto copy = std::make_shared<BlobFileList>(*inner_->blob_files);
    for (const auto& b : new_blob_files) (*copy)[b->id] = b;
    // Erasing comes after adding, so an id given in both sets ends up dropped.
    for (BlobFileId id : drop_blob_files) copy->erase(id);
    list = std::move(copy);
  }
  std::shared_ptr<const FragmentationMap> stats = inner_->gc_stats;
  // Dropping files calls for new statistics even without a diff, so that no counters stay behind
  // for ids the list no longer has.
  if (diff || !drop_blob_files.empty()) {
    FragmentationMap merged = *inner_->gc_stats;
    if (diff) FragmentationMap(*diff).merge_into(merged);
    stats = std::make_shared<FragmentationMap>(pruned(merged, *list));
  }
  return from_levels(inner_->id + 1, inner_->tree_type, std::move(levels), std::move(list),
                     std::move(stats));
}

Version Version::with_moved(const std::set<TableId>& ids, std::size_t destination) const {
  std::vector<TablePtr> moved;
  auto rebuilt = levels_without([&](TableId id) { return ids.count(id) > 0; }, &moved);
  // An id that is not found leaves moved shorter than ids. It ends the process, since the version
  // would otherwise not match what the caller believes it moved.
  if (moved.size() != ids.size()) fatal("invalid table IDs");
  if (destination >= rebuilt.size()) fatal("destination level should exist");
  auto& dest = rebuilt[destination];
  // Goes in front, so its tables take precedence over those already in the destination when
  // optimize_runs finds an overlap.
  dest.insert(dest.begin(), make_run(std::move(moved)));
  std::vector<LevelPtr> levels;
  for (auto& runs : rebuilt) levels.push_back(make_level(optimize_runs(std::move(runs))));
  // Moving a table changes none of its references to blob files, so the list and the statistics
  // are passed on as they are.
  return from_levels(inner_->id + 1, inner_->tree_type, std::move(levels), inner_->blob_files,
                     inner_->gc_stats);
}

// Removes tables outright and counts the blob values they pointed to as stale. Files that become
// wholly stale leave the list and are added to `dropped`. Unlike with_moved, it ignores ids that
// are not present.
Result<Version> Version::with_dropped(const std::set<TableId>& ids,
                                      std::vector<BlobFilePtr>& dropped,
                                      const BlobRefReader& blob_refs) const {
  std::vector<TablePtr> removed;
  auto rebuilt = levels_without([&](TableId id) { return ids.count(id) > 0; }, &removed);
  std::vector<LevelPtr> levels;
  for (auto& runs : rebuilt) levels.push_back(make_level(optimize_runs(std::move(runs))));
  // Nothing was removed, so no blob value became stale; the result still gets a new id.
  if (removed.empty()) {
    return from_levels(inner_->id + 1, inner_->tree_type, std::move(levels), inner_->blob_files,
                       inner_->gc_stats);
  }
  FragmentationMap::Map added;
  for (const auto& t : removed) {
    std::vector<LinkedFile> refs;
    // A failed read returns here, before `dropped` has been touched. Without a reader, tables
    // count as having no blob references.
    if (blob_refs) refs = LEDRA_TRY(blob_refs(*t));
    for (const auto& r : refs) {
      // Several removed tables may point into the same blob file, so their counts are summed under
      // its id.
      auto& e = added[r.blob_file_id];
      e.len += r.len;
      e.bytes += r.bytes;
      e.on_disk_bytes += r.on_disk_bytes;
    }
  }
  auto stats = std::make_shared<FragmentationMap>(*inner_->gc_stats);
  FragmentationMap(std::move(added)).merge_into(*stats);
  auto list = std::make_shared<BlobFileList>(*inner_->blob_files);
  // Must follow the merge above: a file may be wholly stale only once the references just removed
  // are counted.
  for (auto& b : prune_dead(*list, *stats)) dropped.push_back(std::move(b));
  return from_levels(inner_->id + 1, inner_->tree_type, std::move(levels), std::move(list),
                     std::move(stats));
}

// Decides whether no value of the file is still in use. The byte total must match exactly.
bool is_wholly_stale(const VersionBlobFile& file, const FragmentationEntry& stale) {
  if (stale.bytes != file.total_uncompressed_bytes) return false;
  // Bytes alone cannot show that an empty value is still in use. In a file with values of 5 and 0
  // bytes, losing the first makes 5 of 5 bytes stale, but 1 of 2 items, so the file stays. Without
  // an open file there is no item count, and the bytes decide.
  return !file.file || stale.len >= file.file->meta().item_count;
}

// Takes the wholly stale files out of `list` and returns them. A file without an entry in `stats`
// has nothing stale and stays.
std::vector<BlobFilePtr> prune_dead(BlobFileList& list, const FragmentationMap& stats) {
  std::vector<BlobFilePtr> dead;
  for (auto it = list.begin(); it != list.end();) {
    auto e = stats.map().find(it->first);
    if (e != stats.map().end() && is_wholly_stale(*it->second, e->second)) {
      // The pointer is copied before the erase, which destroys the one held by the list.
      dead.push_back(it->second);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  return dead;
}

}  // namespace ledra
