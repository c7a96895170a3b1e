// Backend that keeps every partition in an ordered map in memory; nothing survives the process.
// One reader-writer lock guards all partitions: reads take it shared, writes exclusive, and a
// write batch holds it for the whole batch, which makes the batch atomic.
#pragma once

#include <array>
#include <map>
#include <shared_mutex>

#include "storage/backend.h"

namespace zuruver::storage {

class InMemoryBackend final : public StorageBackend {
 public:
  InMemoryBackend() = default;
  InMemoryBackend(const InMemoryBackend&) = delete;
  InMemoryBackend& operator=(const InMemoryBackend&) = delete;

  Result<std::vector<KvPair>> scan(BackendPartition partition) override;
  Result<std::unique_ptr<ScanIterator>> scan_prefix_iter(BackendPartition partition,
                                                         std::string_view prefix) override;
  Status put(BackendPartition partition, std::string_view key, std::string_view value) override;
  Result<std::optional<Bytes>> get(BackendPartition partition, std::string_view key) override;
  Result<std::vector<KvPair>> get_many(BackendPartition partition,
                                       const std::vector<Bytes>& keys) override;
  Status remove(BackendPartition partition, std::string_view key) override;
  Status write_batch(std::vector<BackendWriteOp> ops) override;
  std::uint32_t capabilities() const override { return capability_word(BackendKind::InMemory); }

 private:
  using Map = std::map<Bytes, Bytes, std::less<>>;
  // Out-of-range partition bytes (not produced by the engine) get a map of their own.
  Map* find(BackendPartition p);
  Map& find_or_create(BackendPartition p);

  mutable std::shared_mutex mu_;
  std::array<Map, kPartitionCount> parts_;   // guarded by mu_
  std::map<std::uint8_t, Map> extra_parts_;  // guarded by mu_
};

}  // namespace zuruver::storage
