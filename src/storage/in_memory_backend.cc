#include "storage/in_memory_backend.h"

#include <mutex>

namespace zuruver::storage {

InMemoryBackend::Map* InMemoryBackend::find(BackendPartition p) {
  auto i = static_cast<std::uint8_t>(p);
  if (i < kPartitionCount) return &parts_[i];
  auto it = extra_parts_.find(i);
  return it == extra_parts_.end() ? nullptr : &it->second;
}

InMemoryBackend::Map& InMemoryBackend::find_or_create(BackendPartition p) {
  auto i = static_cast<std::uint8_t>(p);
  if (i < kPartitionCount) return parts_[i];
  return extra_parts_[i];
}

Result<std::vector<KvPair>> InMemoryBackend::scan(BackendPartition partition) {
  std::shared_lock lock(mu_);
  std::vector<KvPair> out;
  if (Map* m = find(partition)) {
    out.reserve(m->size());
    for (const auto& [k, v] : *m) out.emplace_back(k, v);
  }
  return out;
}

Result<std::unique_ptr<ScanIterator>> InMemoryBackend::scan_prefix_iter(BackendPartition partition,
                                                                        std::string_view prefix) {
  std::vector<KvPair> items;
  {
    std::shared_lock lock(mu_);
    if (Map* m = find(partition)) {
      for (auto it = m->lower_bound(prefix); it != m->end(); ++it) {
        if (!it->first.starts_with(prefix)) break;
        items.emplace_back(it->first, it->second);
      }
    }
  }
  return std::unique_ptr<ScanIterator>(new VectorScanIterator(std::move(items)));
}

Status InMemoryBackend::put(BackendPartition partition, std::string_view key,
                            std::string_view value) {
  std::unique_lock lock(mu_);
  Map& m = find_or_create(partition);
  m.insert_or_assign(Bytes(key), Bytes(value));
  return {};
}

Result<std::optional<Bytes>> InMemoryBackend::get(BackendPartition partition,
                                                  std::string_view key) {
  std::shared_lock lock(mu_);
  Map* m = find(partition);
  if (!m) return std::optional<Bytes>{};
  auto it = m->find(key);
  if (it == m->end()) return std::optional<Bytes>{};
  return std::optional<Bytes>{it->second};
}

Result<std::vector<KvPair>> InMemoryBackend::get_many(BackendPartition partition,
                                                      const std::vector<Bytes>& keys) {
  std::shared_lock lock(mu_);
  std::vector<KvPair> out;
  Map* m = find(partition);
  if (!m) return out;
  for (const auto& k : keys) {
    auto it = m->find(k);
    if (it != m->end()) out.emplace_back(k, it->second);
  }
  return out;
}

Status InMemoryBackend::remove(BackendPartition partition, std::string_view key) {
  std::unique_lock lock(mu_);
  if (Map* m = find(partition)) {
    auto it = m->find(key);
    if (it != m->end()) m->erase(it);
  }
  return {};
}

Status InMemoryBackend::write_batch(std::vector<BackendWriteOp> ops) {
  std::unique_lock lock(mu_);
  for (auto& op : ops) {
    if (op.kind == BackendWriteOp::Kind::Put) {
      find_or_create(op.partition).insert_or_assign(std::move(op.key), std::move(op.value));
    } else if (Map* m = find(op.partition)) {
      auto it = m->find(op.key);
      if (it != m->end()) m->erase(it);
    }
  }
  return {};
}

}  // namespace zuruver::storage
