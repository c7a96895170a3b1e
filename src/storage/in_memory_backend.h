// Backend that keeps every partition in an ordered map in memory; nothing survives the process.
// One reader-writer lock guards all partitions: reads take it shared, writes exclusive, and a
// write batch holds it for the whole batch, which makes the batch atomic.
// Prefix iterators copy lazily, a growing chunk at a time, yet still see the partition as it was
// when they were made: every change first hands each unfinished iterator a copy of the rest of
// its range (and so does the destructor), so paging through a long prefix costs the pages read,
// not the whole prefix per page.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "storage/backend.h"

namespace zuruver::storage {

class InMemoryBackend final : public StorageBackend {
 public:
  InMemoryBackend() = default;
  ~InMemoryBackend() override;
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
  struct LazyScan;
  class PrefixIterator;
  // Out-of-range partition bytes (not produced by the engine) get a map of their own.
  Map* find(BackendPartition p);
  Map& find_or_create(BackendPartition p);

  mutable std::shared_mutex mu_;
  std::array<Map, kPartitionCount> parts_;   // guarded by mu_
  std::map<std::uint8_t, Map> extra_parts_;  // guarded by mu_
  // Unfinished prefix iterators; added under the shared lock of mu_ plus scans_mu_, detached
  // under the exclusive lock of mu_ before any change.
  void detach_scans_locked();
  std::mutex scans_mu_;
  std::vector<std::weak_ptr<LazyScan>> scans_;  // guarded by scans_mu_
  std::size_t prune_at_ = 64;                   // guarded by scans_mu_
};

}  // namespace zuruver::storage
