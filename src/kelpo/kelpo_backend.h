// The storage engine's folder backend: one Kelpo database with ten keyspaces, one per
// partition, named after the partitions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/config.h"
#include "kelpo/database.h"
#include "storage/backend.h"

namespace kelpo {

// Data-block sizes of new text-index and record keyspaces (the others keep the default 4 KiB).
inline constexpr std::uint32_t kTextDataBlockSize = 32768;
inline constexpr std::uint32_t kRecordDataBlockSize = 8192;

class KelpoBackend final : public zuruver::storage::StorageBackend {
 public:
  using Partition = zuruver::storage::BackendPartition;

  // Opens (or creates) the database in `path` with default settings.
  static zuruver::Result<std::shared_ptr<KelpoBackend>> open(const std::string& path);
  // Opens with `config` (its path is the folder).
  static zuruver::Result<std::shared_ptr<KelpoBackend>> open(Config config);

  zuruver::Result<std::vector<zuruver::storage::KvPair>> scan(Partition partition) override;
  zuruver::Result<std::unique_ptr<zuruver::storage::ScanIterator>> scan_prefix_iter(
      Partition partition, std::string_view prefix) override;
  zuruver::Status put(Partition partition, std::string_view key, std::string_view value) override;
  zuruver::Result<std::optional<zuruver::storage::Bytes>> get(Partition partition,
                                                              std::string_view key) override;
  zuruver::Result<std::vector<zuruver::storage::KvPair>> get_many(
      Partition partition, const std::vector<zuruver::storage::Bytes>& keys) override;
  zuruver::Status visit_many(Partition partition, std::span<const std::string_view> keys,
                             const std::function<void(std::size_t, std::string_view)>& fn) override;
  zuruver::Status remove(Partition partition, std::string_view key) override;
  zuruver::Status write_batch(std::vector<zuruver::storage::BackendWriteOp> ops) override;
  zuruver::Status flush() override;
  // The journals are written to tables once they hold kCheckpointJournalBytes (or what tests
  // set): an open after a crash then replays less than that instead of whole memtables.
  zuruver::Status checkpoint() override;
  static constexpr std::uint64_t kCheckpointJournalBytes = 16ull << 20;
  void set_checkpoint_journal_bytes(std::uint64_t n) { checkpoint_bytes_.store(n); }
  std::uint32_t capabilities() const override;

  const std::shared_ptr<Database>& database() const { return db_; }

 private:
  KelpoBackend(std::shared_ptr<Database> db, std::array<Keyspace, 10> keyspaces)
      : db_(std::move(db)), keyspaces_(std::move(keyspaces)) {}
  zuruver::Result<const Keyspace*> keyspace(Partition p) const;

  std::shared_ptr<Database> db_;
  std::array<Keyspace, 10> keyspaces_;
  std::atomic<std::uint64_t> checkpoint_bytes_{kCheckpointJournalBytes};
};

// The Kelpo kind's factory: (path, engine configuration) -> backend. Uses only the path.
zuruver::Result<std::shared_ptr<zuruver::storage::StorageBackend>> kelpo_factory(
    const std::string& path, const zuruver::Config& config);

// Registers kelpo_factory for the Kelpo kind in every later default registry.
void register_kelpo_backend();

// The engine error form of a Kelpo error: Io of kind other, "KelpoError: " + debug form.
zuruver::Error to_engine_error(const Error& e);

}  // namespace kelpo
