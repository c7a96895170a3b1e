#include "memory/index_store.h"

namespace zuruver::memory {
namespace {

// Drops half of the entries (rounded down) in the map's own order.
template <class Map>
void evict_half(Map& map) {
  std::size_t drop = map.size() / 2;
  for (auto it = map.begin(); drop > 0 && it != map.end(); --drop) it = map.erase(it);
}

}  // namespace

std::optional<TextTermStats> TextStatsCache::find_term(const std::string& ns,
                                                       const std::string& token) const {
  std::shared_lock lock(term_mu_);
  auto it = terms_.find({ns, token});
  if (it == terms_.end()) return std::nullopt;
  return it->second;
}

std::optional<TextNamespaceStats> TextStatsCache::find_namespace(const std::string& ns) const {
  std::shared_lock lock(ns_mu_);
  auto it = namespaces_.find(ns);
  if (it == namespaces_.end()) return std::nullopt;
  return it->second;
}

void TextStatsCache::insert_term(std::string ns, std::string token, TextTermStats stats) {
  std::unique_lock lock(term_mu_);
  terms_[{std::move(ns), std::move(token)}] = stats;
}

void TextStatsCache::insert_namespace(std::string ns, TextNamespaceStats stats) {
  std::unique_lock lock(ns_mu_);
  namespaces_[std::move(ns)] = stats;
}

void TextStatsCache::refresh_term(std::string ns, std::string token, TextTermStats stats) {
  std::unique_lock lock(term_mu_);
  terms_[{std::move(ns), std::move(token)}] = stats;
  if (terms_.size() > kMaxTermEntries) evict_half(terms_);
}

void TextStatsCache::refresh_namespace(std::string ns, TextNamespaceStats stats) {
  std::unique_lock lock(ns_mu_);
  namespaces_[std::move(ns)] = stats;
  if (namespaces_.size() > kMaxNamespaceEntries) evict_half(namespaces_);
}

void TextStatsCache::erase_term(const std::string& ns, const std::string& token) {
  std::unique_lock lock(term_mu_);
  terms_.erase({ns, token});
}

void TextStatsCache::erase_namespace(const std::string& ns) {
  std::unique_lock lock(ns_mu_);
  namespaces_.erase(ns);
}

void TextStatsCache::clear() {
  {
    std::unique_lock lock(term_mu_);
    terms_.clear();
  }
  std::unique_lock lock(ns_mu_);
  namespaces_.clear();
}

std::size_t TextStatsCache::term_count() const {
  std::shared_lock lock(term_mu_);
  return terms_.size();
}

std::size_t TextStatsCache::namespace_count() const {
  std::shared_lock lock(ns_mu_);
  return namespaces_.size();
}

Error read_only_write_rejected() {
  return Error::validation("read_only", "StorageEngine is read-only; write operation rejected");
}

Result<std::optional<Bytes>> BackendIndexStore::get(BackendPartition partition,
                                                    std::string_view key) {
  return backend_->get(partition, key);
}

Result<std::vector<KvPair>> BackendIndexStore::scan_prefix(BackendPartition partition,
                                                           std::string_view prefix) {
  return backend_->scan_prefix(partition, prefix);
}

Status BackendIndexStore::put_to_partition(BackendPartition partition, std::string_view key,
                                           std::string_view value) {
  if (read_only_) return std::unexpected(read_only_write_rejected());
  return backend_->put(partition, key, value);
}

Status BackendIndexStore::write_backend_batch(std::vector<BackendWriteOp> ops) {
  if (read_only_) return std::unexpected(read_only_write_rejected());
  return backend_->write_batch(std::move(ops));
}

}  // namespace zuruver::memory
