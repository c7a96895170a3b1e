// Flush of sealed memtables into level-0 tables and their registration in a new version.
#include <chrono>

#include "fmt/ranges.h"
#include "ledra/blob/writer.h"
#include "ledra/compaction/stream.h"
#include "ledra/internal/helpers.h"
#include "ledra/merge.h"
#include "ledra/table/table.h"
#include "ledra/table_source.h"
#include "ledra/tree.h"

namespace ledra {
namespace {

// Adapts a memtable iterator, which yields plain values, to the ResultItem stream that the merger
// reads, so a memtable source never produces an error item itself. Both directions go through
// lift.
class MemtableResults final : public ItemIterator<ResultItem> {
 public:
  explicit MemtableResults(std::unique_ptr<ItemIterator<InternalValue>> inner)
      : inner_(std::move(inner)) {}
  std::optional<ResultItem> next() override { return lift(inner_->next()); }
  std::optional<ResultItem> next_back() override { return lift(inner_->next_back()); }

 private:
  // An empty optional marks the end of the stream and must stay empty; wrapping it would turn the
  // end into an item.
  static std::optional<ResultItem> lift(std::optional<InternalValue> v) {
    if (!v) return std::nullopt;
    return ResultItem(std::move(*v));
  }
  std::unique_ptr<ItemIterator<InternalValue>> inner_;
};

// Error raised inside a publication edit to back out without publishing.
bool is_decline(const Error& e) { return e.kind() == Error::Kind::Unrecoverable; }

}  // namespace

// Merges the sealed memtables with ids under below_memtable_id into level-0 tables, then has
// register_tables swap them in. With 3, 4 and 5 sealed and a bound of 5, memtables 3 and 4 are
// flushed. Yields nullopt when none qualifies; otherwise the summed size() of the memtables taken,
// which is not the number of bytes written.
Result<std::optional<std::uint64_t>> Tree::flush(SeqNo threshold, FlushValues values,
                                                 std::uint64_t below_memtable_id) {
  SealedMemtables sealed;
  {
    // The lock covers only the copy of the list pointer. register_tables builds a new list instead
    // of editing this one, so the merge below can walk it unlocked.
    std::unique_lock lock(inner_->history_lock);
    sealed = inner_->history.latest().sealed_memtables;
  }

  std::vector<std::uint64_t> ids;
  std::uint64_t total = 0;
  std::vector<BoxedIter> sources;
  for (const auto& m : *sealed) {
    if (m->id() >= below_memtable_id) continue;
    ids.push_back(m->id());
    total += m->size();
    sources.push_back(std::make_unique<MemtableResults>(m->iter()));
  }
  // Leaves before a writer is created, so an idle flush takes no table id and creates no file.
  if (ids.empty()) return std::nullopt;
  tree_log()->debug("Flushing sealed memtables {} to table(s)", fmt::join(ids, ", "));

  // Tombstones are kept because older tables may still hold values of the same keys, which would
  // reappear if the deletion were dropped here. A threshold of 0 keeps every version of a key.
  CompactionStream stream(std::make_unique<Merger<ResultItem>>(std::move(sources)), threshold,
                          /*evict_tombstones=*/false);

  const auto start = std::chrono::steady_clock::now();
  const Config& c = inner_->config;
  const auto folder = tables_folder();
  auto writer =
      LEDRA_TRY(table::MultiWriter::create(folder, inner_->table_id_counter, kTargetTableSize, 0));
  writer.use_data_block_restart_interval(c.data_block_restart_interval_policy.get(0))
      .use_index_block_restart_interval(c.index_block_restart_interval_policy.get(0))
      .use_data_block_size(c.data_block_size_policy.get(0))
      .use_data_block_compression(c.data_block_compression_policy.get(0))
      .use_index_block_compression(c.index_block_compression_policy.get(0))
      .use_data_block_hash_ratio(c.data_block_hash_ratio_policy.get(0))
      .use_bloom_policy(c.filter_policy.get(0).construction_policy());
  if (c.index_block_partitioning_policy.get(0)) writer.use_partitioned_index();
  if (c.filter_block_partitioning_policy.get(0)) writer.use_partitioned_filter();
  tree_log()->debug(
      "Flushing memtable(s) to {}, data_block_restart_interval={}, "
      "index_block_restart_interval={}, data_block_size={}, data_block_compression={}, "
      "index_block_compression={}",
      folder.string(), c.data_block_restart_interval_policy.get(0),
      c.index_block_restart_interval_policy.get(0), c.data_block_size_policy.get(0),
      static_cast<int>(c.data_block_compression_policy.get(0)),
      static_cast<int>(c.index_block_compression_policy.get(0)));

  const std::optional<KvSeparationOptions>& kv = c.kv_separation_opts;
  std::optional<blob::MultiWriter> blob_writer;
  // Without a blob writer every value is stored inline, whether the tree has no separation options
  // or the caller asked for something other than AsConfigured.
  if (kv && values == FlushValues::AsConfigured) {
    tree_log()->debug("=> to blob file(s) at {}", blobs_folder().string());
    blob_writer.emplace(LEDRA_TRY(blob::MultiWriter::create(
        inner_->blob_file_id_counter, blobs_folder(), inner_->id, c.descriptor_table)));
    blob_writer->use_target_size(kv->file_target_size).use_compression(kv->compression);
  }

  while (auto item = stream.next()) {
    // Any failure up to registration returns with the memtables still sealed and readable, so
    // their data can be flushed again.
    if (!*item) return std::unexpected(std::move(item->error()));
    InternalValue v = std::move(**item);
    // Tombstones stay inline whatever their size. With a separation threshold of 1024, a value of
    // 1023 bytes stays inline and one of 1024 goes to a blob file.
    if (!blob_writer || v.is_tombstone() || v.value.size() < kv->separation_threshold) {
      LEDRA_TRY(writer.write(std::move(v)));
      continue;
    }
    // The blob goes first because the table entry has to carry the handle this write returns.
    const ValueHandle vh =
        LEDRA_TRY(blob_writer->write(v.key.user_key.span(), v.key.seqno, v.value.span()));
    const BlobIndirection ind{vh, static_cast<std::uint32_t>(v.value.size())};
    // Key and seqno are unchanged, so the entry keeps its place in the sort order; only the value
    // and its type are replaced.
    LEDRA_TRY(writer.write(InternalValue::from_components(
        v.key.user_key, Slice(ind.encode_into_vec()), v.key.seqno, ValueType::Indirection)));
    writer.register_blob(ind.reference());
  }
  std::optional<std::vector<BlobFilePtr>> blob_files;
  if (blob_writer) {
    auto files = LEDRA_TRY(std::move(*blob_writer).finish());
    blob_files.emplace();
    for (auto& f : files) blob_files->push_back(make_version_blob_file(std::move(f)));
  }
  auto written = LEDRA_TRY(std::move(writer).finish());
  tree_log()->debug("Flushed memtable(s) in {}us",
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());

  std::vector<TablePtr> tables;
  for (const auto& [id, checksum] : written) {
    // Reopens each finished file for reading, with the pinning policies of level 0. The 0 after
    // the checksum is the global seqno: these entries already carry their own.
    Table t = LEDRA_TRY(Table::recover(
        folder / std::to_string(id), checksum, 0, inner_->id, c.cache, c.descriptor_table,
        c.filter_block_pinning_policy.get(0), c.index_block_pinning_policy.get(0),
        c.map_compressed_tables));
    tables.push_back(make_version_table(std::move(t)));
  }
  LEDRA_TRY(
      register_tables(std::move(tables), std::move(blob_files), std::nullopt, ids, threshold));
  return total;
}

// Publishes the tables and drops the memtables they came from in a single new version, so a reader
// finds the data in one place or the other. If any listed memtable is no longer sealed, nothing
// changes and the call still succeeds.
Result<void> Tree::register_tables(std::vector<TablePtr> tables,
                                   std::optional<std::vector<BlobFilePtr>> blob_files,
                                   std::optional<FragmentationMap> diff,
                                   const std::vector<std::uint64_t>& memtable_ids,
                                   SeqNo gc_watermark) {
  tree_log()->trace("Registering {} tables, {} blob files", tables.size(),
                    blob_files ? blob_files->size() : 0);
  // Held until return, across both checks and the publication, and taken before history_lock.
  std::lock_guard state(inner_->compaction_state);
  if (diff && diff->empty()) diff.reset();

  // All or nothing: ids {3, 4} against sealed {4, 5} fail because 3 is gone. An empty id list
  // passes.
  auto all_sealed = [&](const SuperVersion& latest) {
    for (auto id : memtable_ids) {
      bool found = false;
      for (const auto& m : *latest.sealed_memtables) found = found || m->id() == id;
      if (!found) return false;
    }
    return true;
  };
  auto decline = [] {
    tree_log()->debug(
        "Not registering tables because flush task processed some sealed memtables which do "
        "not exist (anymore)");
  };
  {
    // Checked before a sequence number is drawn, so a declined registration draws none.
    std::shared_lock lock(inner_->history_lock);
    if (!all_sealed(inner_->history.latest())) {
      decline();
      return {};
    }
  }
  bool declined = false;
  auto published = publish(
      [&](const SuperVersion& latest) -> Result<SuperVersion> {
        // Repeated because history_lock was released after the first check; this one tests the
        // very version the edit builds on.
        if (!all_sealed(latest)) {
          declined = true;
          return std::unexpected(Error::unrecoverable());
        }
        // A fresh list, since others may still be iterating the old one. Memtables sealed since
        // the flush began are carried over in order.
        auto sealed = std::make_shared<std::vector<MemtablePtr>>();
        for (const auto& m : *latest.sealed_memtables) {
          if (std::find(memtable_ids.begin(), memtable_ids.end(), m->id()) != memtable_ids.end()) {
            tree_log()->trace("releasing sealed memtable #{}", m->id());
          } else {
            sealed->push_back(m);
          }
        }
        // The tables are moved out here, after the check that can decline, so the edit can supply
        // them only once.
        return SuperVersion{latest.active_memtable, std::move(sealed),
                            latest.version.with_new_l0_run(std::move(tables), blob_files, diff), 0};
      },
      gc_watermark);
  if (!published) {
    // The flag separates our own refusal from an unrecoverable error raised elsewhere in publish,
    // which must reach the caller.
    if (declined && is_decline(published.error())) {
      decline();
      return {};
    }
    return std::unexpected(std::move(published.error()));
  }
  return {};
}

}  // namespace ledra
