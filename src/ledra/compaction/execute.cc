// Carrying out one compaction decision on a tree: moves, drops and merges, with the hidden set
// that keeps concurrent merges on disjoint tables.
#include <chrono>

#include "fmt/ranges.h"
#include "ledra/blob/blob_file.h"
#include "ledra/compaction/relocation.h"
#include "ledra/compaction/stream.h"
#include "ledra/internal/helpers.h"
#include "ledra/merge.h"
#include "ledra/range.h"
#include "ledra/table/table.h"
#include "ledra/table_source.h"
#include "ledra/tree.h"

namespace ledra {
namespace {

constexpr std::uint64_t kStopCheckInterval = 1000000;

// Counts the blob values a merge drops; the first undecodable one fails the merge.
class DiffCollector final : public DroppedKvCallback {
 public:
  void on_dropped(const InternalValue& item) override {
    // Once an error is stored, later drops are ignored, so the first cause is kept and no counting
    // goes on for a merge that will fail anyway.
    if (error) return;
    if (auto r = diff.on_dropped(item); !r) error = std::move(r.error());
  }
  FragmentationMap diff;
  // The callback returns void and can't stop the stream, so the error waits here until compact()
  // looks at it after the merge loop.
  std::optional<Error> error;
};

void warn_hidden(const CompactionStrategy& s) {
  compaction_log()->warn(
      "Compaction task created by {} contained hidden tables, declining to run it - please "
      "report this to the maintainers",
      s.get_name());
}

// Marks the dropped files deleted: they go once their last reader lets go.
void mark_deleted(const std::vector<TablePtr>& tables) {
  for (const auto& t : tables) {
    // A version table may have no open reader, or a reader with no table behind it; there is then
    // no file to mark.
    if (t->reader && t->reader->table() != nullptr) t->reader->table()->mark_as_deleted();
  }
}

// Passed to with_dropped() so it can learn which blob files a dropped table points into. A table
// without a reader and a table without references both give an empty list; a failed read is passed
// on as an error.
Result<std::vector<LinkedFile>> blob_refs_of(const VersionTable& t) {
  if (!t.reader || t.reader->table() == nullptr) return std::vector<LinkedFile>{};
  auto refs = LEDRA_TRY(t.reader->table()->list_blob_file_references());
  return refs ? std::move(*refs) : std::vector<LinkedFile>{};
}

}  // namespace

// Asks the strategy for one decision and carries it out. Moves and drops hold the state lock from
// choice to publish; a merge releases it while it rewrites data and takes it again to install the
// result. A task that is declined, or whose inputs have gone, returns success with the tree
// unchanged, so an error means a step really failed.
Result<void> Tree::compact(const CompactionStrategy& strategy, SeqNo gc_watermark) {
  // Held shared, so several compactions can run side by side, while a holder of the exclusive lock
  // waits for all of them to return.
  std::shared_lock running(inner_->compaction_lock);
  // Guards the hidden set. It has to be held from the strategy's choice until the chosen inputs
  // are hidden, or two compactions could pick the same tables.
  std::unique_lock state(inner_->compaction_state);
  const Config& c = inner_->config;
  compaction_log()->trace("Consulting compaction strategy {}", strategy.get_name());
  const auto start = std::chrono::steady_clock::now();
  // A snapshot: the choice and the input readers come from this version, while each publish below
  // checks its inputs again against the latest one.
  const Version version = current_version();
  // True when no write is waiting in memory: the active memtable is empty and none is sealed.
  const bool quiet = active_memtable()->is_empty() && sealed_memtable_count() == 0;
  const Choice choice = strategy.choose(version, c, inner_->hidden, quiet);
  compaction_log()->debug("Compaction choice: {} in {}us", choice.debug(),
                          std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());

  // The caller must hold the state lock. One hidden table is enough to reject the whole task,
  // since that table is already an input of a running merge.
  auto hidden_any = [&](const std::set<TableId>& ids) {
    for (auto id : ids) {
      if (inner_->hidden.contains(id)) return true;
    }
    return false;
  };

  switch (choice.kind) {
    case Choice::Kind::DoNothing:
      compaction_log()->trace("Compactor chose to do nothing");
      return {};

    case Choice::Kind::Move: {
      const auto& ids = choice.input.table_ids;
      if (hidden_any(ids)) {
        warn_hidden(strategy);
        return {};
      }
      // Set by the lambda to tell its own "inputs are missing" error from a real failure in
      // publish(); the first is skipped quietly, the second is returned.
      bool gone = false;
      auto r = publish(
          [&](const SuperVersion& latest) -> Result<SuperVersion> {
            if (!latest.version.contains_all(ids)) {
              gone = true;
              return std::unexpected(Error::unrecoverable());
            }
            // A move changes only the level the tables are listed under; memtables carry over and
            // no table data is rewritten.
            return SuperVersion{latest.active_memtable, latest.sealed_memtables,
                                latest.version.with_moved(ids, choice.input.dest_level), 0};
          },
          gc_watermark);
      if (!r && gone) {
        compaction_log()->debug("{} are not referenced anymore; skipping move",
                                fmt::join(ids, ", "));
        return {};
      }
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    }

    case Choice::Kind::Drop: {
      const auto& ids = choice.drop;
      if (hidden_any(ids)) {
        warn_hidden(strategy);
        return {};
      }
      compaction_log()->debug("Dropping tables: {}", fmt::join(ids, ", "));
      bool gone = false;
      std::vector<TablePtr> dropped_tables;
      std::vector<BlobFilePtr> dropped_blobs;
      auto r = publish(
          [&](const SuperVersion& latest) -> Result<SuperVersion> {
            if (!latest.version.contains_all(ids)) {
              gone = true;
              return std::unexpected(Error::unrecoverable());
            }
            // Both lists are emptied at the start of the lambda, so if it ran again for a newer
            // version they would hold just that run's tables and blob files.
            dropped_tables.clear();
            latest.version.for_each_table([&](const TablePtr& t) {
              if (ids.contains(t->id)) dropped_tables.push_back(t);
            });
            dropped_blobs.clear();
            // Dropping tables can leave blob files with no use; those come back through
            // dropped_blobs and are deleted after the publish.
            auto next = LEDRA_TRY(latest.version.with_dropped(ids, dropped_blobs, blob_refs_of));
            return SuperVersion{latest.active_memtable, latest.sealed_memtables, std::move(next),
                                0};
          },
          gc_watermark);
      if (!r && gone) {
        compaction_log()->warn(
            "Compaction task created by {} contained tables not referenced in the level "
            "manifest",
            strategy.get_name());
        return {};
      }
      if (!r) return std::unexpected(std::move(r.error()));
      // Files are marked only once the new version is published. Marking them earlier would, on a
      // failed publish, leave the current version listing files that are due to be deleted.
      mark_deleted(dropped_tables);
      for (const auto& b : dropped_blobs) {
        if (b->file) b->file->mark_as_deleted();
      }
      compaction_log()->trace("Dropped {} tables", ids.size());
      return {};
    }

    case Choice::Kind::Merge:
      break;
  }

  const CompactionInput& input = choice.input;
  const auto& ids = input.table_ids;
  // A cheap way out before any reader or writer is opened; the merge loop checks the signal again
  // as it goes.
  if (inner_->stop_signal->load()) {
    compaction_log()->debug("Stopping before compaction because of stop signal");
    return {};
  }
  if (hidden_any(ids)) {
    warn_hidden(strategy);
    return {};
  }
  if (!version.contains_all(ids)) {
    compaction_log()->warn(
        "Compaction task created by {} contained tables not referenced in the level manifest",
        strategy.get_name());
    return {};
  }

  std::vector<BoxedIter> readers;
  std::vector<TablePtr> inputs;
  // Counts the tables the readers will really cover, to be compared with the number of requested
  // ids below.
  std::size_t covered = 0;
  // Per level that gives inputs: "L<i> <runs>/<tables>/<MiB>", for the log.
  std::vector<std::string> input_shape;
  for (std::size_t li = 0; li < version.levels().size(); ++li) {
    const auto& level = version.levels()[li];
    const std::size_t inputs_before = inputs.size();
    std::size_t runs_read = 0;
    for (const auto& run : level->runs) {
      // A run of one table needs no run scanner, so the table is scanned directly.
      if (run->tables.size() < 2) {
        for (const auto& t : run->tables) {
          if (!ids.contains(t->id)) continue;
          readers.push_back(LEDRA_TRY(t->reader->scan()));
          inputs.push_back(t);
          ++covered;
          ++runs_read;
        }
        continue;
      }
      // Positions of the first and last chosen table in the run. The scanner reads everything
      // between them, so chosen tables must lie next to each other.
      std::optional<std::size_t> first, last;
      for (std::size_t k = 0; k < run->tables.size(); ++k) {
        if (!ids.contains(run->tables[k]->id)) continue;
        if (!first) first = k;
        last = k;
      }
      if (!first) continue;
      // Takes the whole span, including tables nobody asked for. With tables 1 and 3 of a run
      // chosen, the span is 1 to 3 and covered grows by 3 for 2 ids, which the check after the
      // loop catches.
      for (std::size_t k = *first; k <= *last; ++k) inputs.push_back(run->tables[k]);
      covered += *last - *first + 1;
      ++runs_read;
      readers.push_back(std::make_unique<RunScanner>(run, *first, *last));
    }
    if (inputs.size() == inputs_before) continue;
    std::uint64_t bytes = 0;
    for (std::size_t k = inputs_before; k < inputs.size(); ++k) bytes += inputs[k]->file_size;
    // For example, 12 tables of 64 MiB from 3 runs of level 0 give "L0 3/12/768.0".
    input_shape.push_back(fmt::format("L{} {}/{}/{:.1f}", li, runs_read,
                                      inputs.size() - inputs_before, bytes / 1048576.0));
  }
  // All ids are known to be in the version, so a mismatch here means a span took in extra tables.
  // Merging them would rewrite tables that are neither hidden nor removed by the publish, leaving
  // their data listed twice.
  if (covered != ids.size()) {
    compaction_log()->warn(
        "Compaction task tried to compact tables that do not exist, declining to run it");
    return {};
  }

  // Levels count from 0: with 7 levels, destination 6 is the last one.
  const bool last_level = static_cast<std::size_t>(input.dest_level) + 1 == c.level_count;
  DiffCollector diff;
  // The stream reports dropped entries to diff only when values are kept in blob files; otherwise
  // there are no blob statistics to update.
  CompactionStream stream(std::make_unique<Merger<ResultItem>>(std::move(readers)), gc_watermark,
                          last_level, false, c.kv_separation_opts ? &diff : nullptr);

  // Block, index and pinning settings are looked up by this canonical level; the filter policy and
  // the writer's target use the destination level.
  const std::size_t canon = input.canonical_level;
  const auto folder = tables_folder();
  compaction_log()->debug(
      "Compacting tables {} into L{} (canonical L{}), target_size={}, "
      "data_block_restart_interval={}, index_block_restart_interval={}, data_block_size={}, "
      "data_block_compression={}, index_block_compression={}, mvcc_gc_watermark={}",
      fmt::join(ids, ", "), input.dest_level, canon, input.target_size,
      c.data_block_restart_interval_policy.get(canon),
      c.index_block_restart_interval_policy.get(canon), c.data_block_size_policy.get(canon),
      static_cast<int>(c.data_block_compression_policy.get(canon)),
      static_cast<int>(c.index_block_compression_policy.get(canon)), gc_watermark);
  auto writer = LEDRA_TRY(table::MultiWriter::create(folder, inner_->table_id_counter,
                                                     input.target_size, input.dest_level));
  if (c.index_block_partitioning_policy.get(canon)) writer.use_partitioned_index();
  if (c.filter_block_partitioning_policy.get(canon)) writer.use_partitioned_filter();
  // The last level gets no filter when point reads are expected to hit: a filter saves work only
  // for absent keys, and below the last level there is nowhere else to look.
  writer.use_data_block_size(c.data_block_size_policy.get(canon))
      .use_data_block_restart_interval(c.data_block_restart_interval_policy.get(canon))
      .use_index_block_restart_interval(c.index_block_restart_interval_policy.get(canon))
      .use_data_block_compression(c.data_block_compression_policy.get(canon))
      .use_data_block_hash_ratio(c.data_block_hash_ratio_policy.get(canon))
      .use_index_block_compression(c.index_block_compression_policy.get(canon))
      .use_bloom_policy((last_level && c.expect_point_read_hits)
                            ? FilterPolicyEntry::none().construction_policy()
                            : c.filter_policy.get(input.dest_level).construction_policy());

  // Blob files only the inputs point into, stale enough to be worth rewriting in this merge.
  std::optional<BlobRelocator> relocator;
  if (c.kv_separation_opts) {
    auto picked = LEDRA_TRY(pick_blob_files_to_rewrite(ids, version, *c.kv_separation_opts));
    if (picked.empty()) {
      compaction_log()->debug("No blob relocation needed");
    } else {
      relocator.emplace(
          LEDRA_TRY(BlobRelocator::create(picked, inner_->blob_file_id_counter, blobs_folder(),
                                          inner_->id, c.descriptor_table, *c.kv_separation_opts)));
    }
  }

  // Hidden before the lock is released, so no other compaction can choose these tables during the
  // merge. The fallible setup above comes first, so its early returns have nothing to undo.
  inner_->hidden.insert(ids.begin(), ids.end());
  state.unlock();
  // Every way out from here returns the inputs to the free tables.
  struct Show {
    Tree* tree;
    const std::set<TableId>* ids;
    std::unique_lock<std::mutex>* state;
    // Early exits from the merge arrive without the lock, while exits after the publish step
    // already hold it, hence the check. The lock object was declared earlier and so outlives this
    // guard; its own destructor then unlocks.
    ~Show() {
      if (!state->owns_lock()) state->lock();
      for (auto id : *ids) tree->inner_->hidden.erase(id);
    }
  } show{this, &ids, &state};

  const auto merge_start = std::chrono::steady_clock::now();
  // Logs and returns an error; the guards in scope do the cleaning up.
  auto fail = [&](Error e) -> Result<void> {
    compaction_log()->error("Compaction failed: {}", e.debug());
    return std::unexpected(std::move(e));
  };
  std::uint64_t count = 0;
  // next() gives nothing at the end of the input, or else a result that may itself be an error,
  // hence the two levels of unwrapping.
  while (auto item = stream.next()) {
    if (!*item) return fail(std::move(item->error()));
    InternalValue v = std::move(**item);
    // Taken out before the item is moved into the writer, and registered only after the write
    // succeeds.
    std::optional<BlobReference> ref;
    if (v.key.value_type == ValueType::Indirection) {
      auto ind = BlobIndirection::decode_from(v.value.span());
      if (!ind) {
        compaction_log()->error("Failed to deserialize blob indirection {}: {}",
                                v.key.user_key.debug(), ind.error().debug());
        return fail(std::move(ind.error()));
      }
      // Values in files picked for rewriting are copied to a new blob file. The key, sequence
      // number and type stay the same; only the stored pointer changes.
      if (relocator && relocator->relocates(ind->vhandle.blob_file_id)) {
        auto moved = relocator->relocate(v.key.user_key, v.key.seqno, *ind);
        if (!moved) return fail(std::move(moved.error()));
        v = InternalValue::from_components(v.key.user_key, Slice(moved->encode_into_vec()),
                                           v.key.seqno, ValueType::Indirection);
        // Makes the reference below name the new blob file; otherwise the output table would be
        // recorded as pointing into a file this merge unlists.
        ind = *moved;
      }
      ref = ind->reference();
    }
    if (auto w = writer.write(std::move(v)); !w) return fail(std::move(w.error()));
    if (ref) writer.register_blob(*ref);
    // Checked after the first item and then once per million, at counts 0, 1000000, 2000000 and so
    // on, which keeps the atomic load out of most rounds.
    if (count % kStopCheckInterval == 0 && inner_->stop_signal->load()) {
      // The output covers only part of the inputs: publishing it would lose the rest.
      compaction_log()->debug("Stopping amidst compaction because of stop signal");
      return {};
    }
    ++count;
  }
  // Must come before anything is published: with an undecodable drop the blob statistics are
  // incomplete, and dead files are chosen from them.
  if (diff.error) return fail(std::move(*diff.error));

  std::vector<BlobFilePtr> new_blob_files;
  // Copies that no version comes to list are removed with their last handle.
  struct DropUnlisted {
    std::vector<BlobFilePtr>* files;
    bool listed = false;
    // Runs on each exit after this point. Until listed is set, the new blob files belong to no
    // published version, so they are marked for deletion.
    ~DropUnlisted() {
      if (listed) return;
      for (const auto& b : *files) {
        if (b->file) b->file->mark_as_deleted();
      }
    }
  } drop_unlisted{&new_blob_files};
  std::set<BlobFileId> relocated;
  if (relocator) {
    // The old file ids are collected first because finish() consumes the relocator.
    for (const auto& b : relocator->files()) relocated.insert(b->id);
    auto files = std::move(*relocator).finish();
    if (!files) return fail(std::move(files.error()));
    for (auto& f : *files) new_blob_files.push_back(make_version_blob_file(std::move(f)));
  }
  auto written = std::move(writer).finish();
  if (!written) return fail(std::move(written.error()));
  std::vector<TablePtr> outputs;
  for (const auto& [id, checksum] : *written) {
    // Each finished table is opened again from disk with the checksum the writer returned, so an
    // unreadable output fails the merge while the inputs are still listed.
    auto t = Table::recover(folder / std::to_string(id), checksum, 0, inner_->id, c.cache,
                            c.descriptor_table, c.filter_block_pinning_policy.get(canon),
                            c.index_block_pinning_policy.get(canon), c.map_compressed_tables);
    if (!t) return fail(std::move(t.error()));
    outputs.push_back(make_version_table(std::move(*t)));
  }
  std::uint64_t out_bytes = 0;
  for (const auto& t : outputs) out_bytes += t->file_size;
  // The outputs replace tables readers had mapped: first touches of a new mapping cost
  // microseconds a page on some virtual machines, and, left to the readers, the first reads
  // after the switch pay them all at once (a seek twice its cost while a merge of the whole
  // tree installs). The merge pays them instead, for as many bytes as readers had mapped of
  // its inputs (none after a write-only stretch), from the start of the outputs.
  std::uint64_t warm = 0;
  for (const auto& t : inputs) {
    if (t->reader && t->reader->table() != nullptr) warm += t->reader->table()->mapped_bytes_read();
  }
  // Worked out before the loop, for the log. With 30 MiB mapped from the inputs and 20 MiB of
  // output, it is 20 MiB.
  const std::uint64_t warm_bytes = std::min(warm, out_bytes);
  const auto warm_start = std::chrono::steady_clock::now();
  for (const auto& t : outputs) {
    // Warming only helps speed, so a stop signal ends it early and the merge still goes on to
    // install its result.
    if (warm == 0 || inner_->stop_signal->load()) break;
    if (t->reader && t->reader->table() != nullptr) t->reader->table()->prefault(warm);
  }
  compaction_log()->debug(
      "Compaction done in {}us: runs/tables/MiB in {} -> L{} {} tables, {:.1f} MiB ({:.1f} "
      "MiB of them mapped ahead of readers in {}us)",
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                            merge_start)
          .count(),
      fmt::join(input_shape, ", "), input.dest_level, outputs.size(), out_bytes / 1048576.0,
      warm_bytes / 1048576.0,
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                            warm_start)
          .count());

  // Taken again before publishing and kept until return, so the version switch and the unhiding of
  // the inputs are one step to other compactions.
  state.lock();
  bool gone = false;
  std::vector<BlobFilePtr> dropped_blobs;
  auto published = publish(
      [&](const SuperVersion& latest) -> Result<SuperVersion> {
        // The lock was free during the merge, so the latest version may differ from the snapshot.
        // If an input has left it, installing the outputs would bring removed data back.
        if (!latest.version.contains_all(ids)) {
          gone = true;
          return std::unexpected(Error::unrecoverable());
        }
        // The values this merge dropped count too: a file it leaves wholly stale is unlisted
        // now, as no later merge may come to do it once compactions settle.
        FragmentationMap stale;
        // Works on a copy: the latest version's statistics are joined with this merge's drops just
        // to find dead files. with_merge() is given the merge's own share separately.
        if (latest.version.gc_stats()) stale = *latest.version.gc_stats();
        diff.diff.merge_into(stale);
        // Relocated files start out as dead, since their live values now sit in the new blob
        // files. A file that is both relocated and wholly stale is kept once by the set.
        std::set<BlobFileId> dead = relocated;
        if (latest.version.blob_files()) {
          for (const auto& [bid, b] : *latest.version.blob_files()) {
            auto e = stale.entries().find(bid);
            if (e != stale.entries().end() && is_wholly_stale(*b, e->second)) dead.insert(bid);
          }
        }
        dropped_blobs.clear();
        if (latest.version.blob_files()) {
          for (BlobFileId bid : dead) {
            // Only files the latest version still lists are collected for deletion; an id it no
            // longer has is passed over.
            auto b = latest.version.blob_files()->find(bid);
            if (b != latest.version.blob_files()->end()) dropped_blobs.push_back(b->second);
          }
        }
        std::optional<FragmentationMap> d;
        if (!diff.diff.empty()) d = diff.diff;
        return SuperVersion{
            latest.active_memtable, latest.sealed_memtables,
            latest.version.with_merge(ids, outputs, input.dest_level, d, new_blob_files, dead), 0};
      },
      gc_watermark);
  if (!published && gone) {
    compaction_log()->debug(
        "Input table(s) are not referenced anymore; skipping result installation");
    return {};
  }
  if (!published) return fail(std::move(published.error()));
  // From here the published version lists the new blob files, so the guard must leave them alone.
  drop_unlisted.listed = true;
  // Safe to do for the whole list because the coverage check made inputs match the ids that the
  // publish just removed.
  mark_deleted(inputs);
  // Unlisted blob files go once the last reader of an older version lets go.
  for (const auto& b : dropped_blobs) {
    if (b->file) b->file->mark_as_deleted();
  }
  compaction_log()->trace("Compaction successful");
  return {};
}

}  // namespace ledra
