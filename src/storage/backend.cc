/*
 * Gives the storage interfaces their shared default behaviour, so a backend has to implement only
 * the copying calls. next_view() is built on next(), visit_many() on get_many() and scan_prefix()
 * on scan_prefix_iter(). Errors from the underlying call are passed on to the caller, and the
 * calls that return Status or Result signal success only when the whole walk is finished.
 */
#include "storage/backend.h"

namespace zuruver::storage {

std::string_view partition_name(BackendPartition p) {
  switch (p) {
    case BackendPartition::Default:
      return "default";
    case BackendPartition::TombstoneStorage:
      return "tombstone_storage";
    case BackendPartition::CompressedArchive:
      return "compressed_archive";
    case BackendPartition::Tombstones:
      return "tombstones";
    case BackendPartition::NamespaceIndex:
      return "namespace_index";
    case BackendPartition::PayloadIndex:
      return "payload_index";
    case BackendPartition::TextIndex:
      return "text_index";
    case BackendPartition::SparseIndex:
      return "sparse_index";
    case BackendPartition::InternalMetadata:
      return "internal_metadata";
    case BackendPartition::Versions:
      return "versions";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "unknown";
}

std::optional<Result<KvView>> ScanIterator::next_view() {
  auto item = next();
  if (!item) return std::nullopt;
  if (!*item) return Result<KvView>(std::unexpected(std::move(*item).error()));
  // held_ owns the bytes behind the returned views, so the next call of this default overwrites
  // them.
  held_ = std::move(**item);
  return Result<KvView>(KvView{held_.first, held_.second});
}

Status StorageBackend::visit_many(BackendPartition partition,
                                  std::span<const std::string_view> keys,
                                  const std::function<void(std::size_t, std::string_view)>& fn) {
  std::vector<Bytes> copies(keys.begin(), keys.end());
  auto pairs = ZR_TRY(get_many(partition, copies));
  // Present keys come back in key order, so a cursor finds each one's place.
  std::size_t at = 0;
  // For keys {A, B, A} with B absent, pairs holds A twice: the cursor calls fn(0), steps over B
  // and calls fn(2). Moving past each match is what gives a repeated key its own index.
  for (const auto& [key, value] : pairs) {
    while (at < keys.size() && keys[at] != key) ++at;
    if (at == keys.size()) break;
    fn(at++, value);
  }
  return {};
}

Result<std::vector<KvPair>> Scannable::scan_prefix(BackendPartition partition,
                                                   std::string_view prefix) {
  auto it = ZR_TRY(scan_prefix_iter(partition, prefix));
  std::vector<KvPair> out;
  while (auto item = it->next()) {
    // Pairs collected so far are dropped, so a caller never takes a partial list for a full one.
    if (!*item) return std::unexpected(std::move(*item).error());
    out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace zuruver::storage
