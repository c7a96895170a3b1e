#include "memory/doc_table.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "memory/text_index.h"

namespace zuruver::memory {

using DocTable = TextStatsCache::DocTable;

Result<std::shared_ptr<const DocTable>> read_doc_table(storage::ScanIterator& docs,
                                                       std::string_view ns, u64 expected) {
  const std::string prefix = doc_stats_key(ns, "");
  std::vector<std::pair<NodeId, u32>> found;
  found.reserve(static_cast<std::size_t>(std::min<u64>(expected, u64{1} << 22)));
  while (auto item = docs.next_view()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto [key, value] = **item;
    if (key.size() < prefix.size()) continue;
    auto stats = decode_doc_stats(value, ns, std::string_view(key).substr(prefix.size()));
    if (!stats) return std::shared_ptr<const DocTable>();
    found.emplace_back(stats->node_id, stats->doc_len);
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto table = std::make_shared<DocTable>();
  table->ids.reserve(found.size());
  table->doc_len.reserve(found.size());
  for (const auto& [id, len] : found) {
    if (!table->ids.empty() && table->ids.back() == id) return std::shared_ptr<const DocTable>();
    table->ids.push_back(id);
    table->doc_len.push_back(len);
  }
  return std::shared_ptr<const DocTable>(std::move(table));
}

Status load_doc_tables(storage::StorageBackend& backend, TextStatsCache& cache) {
  std::vector<std::pair<std::string, u64>> namespaces;
  {
    auto it = ZR_TRY(backend.scan_prefix_iter(BackendPartition::TextIndex, kNamespaceHead));
    while (auto item = it->next_view()) {
      if (!*item) return std::unexpected(std::move(*item).error());
      const auto [key, value] = **item;
      auto stats = decode_namespace_stats(value);
      if (!stats || stats->doc_count == 0) continue;
      namespaces.emplace_back(std::string(key.substr(kNamespaceHead.size())), stats->doc_count);
    }
  }
  u64 total = 0;
  for (const auto& [ns, count] : namespaces) {
    // What the cache would not keep is not read.
    if (count > TextStatsCache::kMaxDocTableEntries / 2 ||
        total + count > TextStatsCache::kMaxDocTableEntries)
      continue;
    const u64 stamp = cache.postings_stamp();
    auto docs = ZR_TRY(backend.scan_prefix_iter(BackendPartition::TextIndex, doc_stats_key(ns, "")));
    auto table = ZR_TRY(read_doc_table(*docs, ns, count));
    if (!table) continue;
    total += table->ids.size();
    cache.insert_doc_table(ns, std::move(table), stamp);
  }
  return {};
}

}  // namespace zuruver::memory
