/*
 * Streams ascending pairs into new table files and makes them all readable in one version change
 * at the end. Entries go to disk with sequence number 0; the number drawn at publication is passed
 * to Table::recover when finish() opens the written tables. last_key_ serves both as the order
 * check between writes and as the sign that there is something to publish.
 */
#include "ledra/ingestion.h"

#include "ledra/internal/helpers.h"
#include "ledra/table/table.h"
#include "ledra/table_source.h"

namespace ledra {
namespace {

// Goes to the writer only: the finished tables still enter the version as a level-0 run.
constexpr std::uint8_t kIngestedLevel = 6;

}  // namespace

Result<table::MultiWriter> ingestion_table_writer(const Tree& tree) {
  const auto folder = tree.tables_folder();
  ingest_log()->debug("Ingesting into tables in {}", folder.string());
  const Config& c = tree.config();
  auto writer = LEDRA_TRY(table::MultiWriter::create(folder, tree.table_id_counter(),
                                                     kTargetTableSize, kIngestedLevel));
  // When point reads are expected to hit, no bloom filter is built, since a filter saves work only
  // for absent keys.
  writer.use_data_block_restart_interval(c.data_block_restart_interval_policy.get(1))
      .use_index_block_restart_interval(c.index_block_restart_interval_policy.get(1))
      .use_data_block_size(c.data_block_size_policy.get(1))
      .use_data_block_compression(c.data_block_compression_policy.get(1))
      .use_index_block_compression(c.index_block_compression_policy.get(1))
      .use_data_block_hash_ratio(c.data_block_hash_ratio_policy.get(1))
      .use_bloom_policy(c.expect_point_read_hits ? FilterPolicyEntry::none().construction_policy()
                                                 : c.filter_policy.get(1).construction_policy());
  if (c.index_block_partitioning_policy.get(1)) writer.use_partitioned_index();
  if (c.filter_block_partitioning_policy.get(1)) writer.use_partitioned_filter();
  return writer;
}

Result<Ingestion> Ingestion::create(Tree tree) {
  auto writer = LEDRA_TRY(ingestion_table_writer(tree));
  return Ingestion(std::move(tree), std::move(writer));
}

Result<void> Ingestion::write(const Slice& key, const Slice& value) {
  // Equal keys are refused too: with every entry at sequence number 0, two of them would compare
  // equal as internal keys.
  if (last_key_ && !(Slice::compare(key, *last_key_) > 0)) {
    return std::unexpected(Error(IoError{IoErrorKind::InvalidInput, 0,
                                         "next key in ingestion must be greater than last key"}));
  }
  // An empty or overlong key does not come back as an error: from_components ends in fatal().
  LEDRA_TRY(writer_.write(InternalValue::from_components(key, value, 0, ValueType::Value)));
  // Set only after the write succeeded, so a refused or failed pair does not raise the bound.
  last_key_ = UserKey(key);
  return {};
}

Result<void> Ingestion::finish() && {
  // Returns before the rotation, so an empty ingestion leaves the memtables alone.
  if (!last_key_) {
    ingest_log()->trace("No data written to Ingestion, returning early");
    return {};
  }
  auto flush_lock = tree_.get_flush_lock();
  // Everything written before the ingestion must sit in older tables than the ingested ones.
  tree_.rotate_memtable();
  LEDRA_TRY(tree_.flush(0));

  auto written = LEDRA_TRY(std::move(writer_).finish());
  ingest_log()->info("Finished ingestion writer");

  auto state = tree_.lock_compaction_state();
  const Config& c = tree_.config();
  const auto folder = tree_.tables_folder();
  // A table that fails to open ends the callback with its error, which is returned below.
  auto published =
      tree_.publish_with_seqno([&](const SuperVersion& latest, SeqNo s) -> Result<SuperVersion> {
        std::vector<TablePtr> tables;
        for (const auto& [id, checksum] : written) {
          Table t = LEDRA_TRY(Table::recover(folder / std::to_string(id), checksum, s, tree_.id(),
                                             c.cache, c.descriptor_table, false, false,
                                             c.map_compressed_tables));
          tables.push_back(make_version_table(std::move(t)));
        }
        // The memtables carry over from the latest state; only the table version changes.
        return SuperVersion{latest.active_memtable, latest.sealed_memtables,
                            latest.version.with_new_l0_run(std::move(tables)), 0};
      });
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

}  // namespace ledra
