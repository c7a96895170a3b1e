/*
 * Builds tables that pair node ids with document lengths, read from the statistics stored under a
 * namespace's key prefix and sorted by id for lookup. The load lists the namespaces with their
 * counts, scans each one that fits the cache's limit, and hands the finished table to the cache. A
 * null table is a successful result meaning no table could be made, so callers test it separately
 * from a storage error.
 */
#include "memory/doc_table.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "memory/text_index.h"

namespace zuruver::memory {

using DocTable = TextStatsCache::DocTable;

namespace {

// Sorts `ids` ascending and `lens` with them, in place: fresh memory costs more to touch than
// the sort. One pass puts each entry in the bucket of its top byte (node ids are hashes, so the
// buckets come out about even), then each bucket is sorted through a small buffer.
void sort_by_id(std::vector<NodeId>& ids, std::vector<u32>& lens) {
  auto bucket = [](NodeId id) { return static_cast<std::size_t>(id >> 120); };
  std::array<std::size_t, 257> start{};
  // Counts go one slot up so that the running sum turns start[b] into the bucket's first index and
  // start[b + 1] into its end: top bytes 0, 0, 2 give 0, 2, 2, 3.
  for (NodeId id : ids) ++start[bucket(id) + 1];
  for (std::size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
  std::array<std::size_t, 256> next;
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (std::size_t b = 0; b < 256; ++b) {
    while (next[b] < start[b + 1]) {
      const std::size_t i = next[b];
      const std::size_t to = bucket(ids[i]);
      if (to == b) {
        ++next[b];
        continue;
      }
      // Each swap settles one entry in its own bucket, but i stays put because the entry swapped
      // in has not been looked at yet.
      std::swap(ids[i], ids[next[to]]);
      std::swap(lens[i], lens[next[to]]);
      ++next[to];
    }
  }
  std::vector<std::pair<NodeId, u32>> buf;
  for (std::size_t b = 0; b < 256; ++b) {
    buf.clear();
    for (std::size_t i = start[b]; i < start[b + 1]; ++i) buf.emplace_back(ids[i], lens[i]);
    std::sort(buf.begin(), buf.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = start[b]; i < start[b + 1]; ++i) {
      ids[i] = buf[i - start[b]].first;
      lens[i] = buf[i - start[b]].second;
    }
  }
}

}  // namespace

Result<std::shared_ptr<const DocTable>> read_doc_table(storage::ScanIterator& docs,
                                                       std::string_view ns, u64 expected) {
  const std::string prefix = doc_stats_key(ns, "");
  auto table = std::make_shared<DocTable>();
  // The count is only a hint, so the reservation stops at 4194304 entries; a longer table still
  // loads by growing.
  const auto room = static_cast<std::size_t>(std::min<u64>(expected, u64{1} << 22));
  table->ids.reserve(room);
  table->doc_len.reserve(room);
  while (auto item = docs.next_view()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto [key, value] = **item;
    // substr below throws when the prefix is longer than the key.
    if (key.size() < prefix.size()) continue;
    auto stats = decode_doc_stats(value, ns, std::string_view(key).substr(prefix.size()));
    if (!stats) return std::shared_ptr<const DocTable>();
    table->ids.push_back(stats->node_id);
    table->doc_len.push_back(stats->doc_len);
  }
  sort_by_id(table->ids, table->doc_len);
  // Equal ids are neighbours only after the sort.
  if (std::adjacent_find(table->ids.begin(), table->ids.end()) != table->ids.end())
    return std::shared_ptr<const DocTable>();
  table->build_directory();
  return std::shared_ptr<const DocTable>(std::move(table));
}

Result<std::vector<std::pair<std::string, u64>>> text_namespaces(
    storage::StorageBackend& backend) {
  std::vector<std::pair<std::string, u64>> namespaces;
  auto it = ZR_TRY(backend.scan_prefix_iter(BackendPartition::TextIndex, kNamespaceHead));
  while (auto item = it->next_view()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto [key, value] = **item;
    auto stats = decode_namespace_stats(value);
    if (!stats || stats->doc_count == 0) continue;
    namespaces.emplace_back(std::string(key.substr(kNamespaceHead.size())), stats->doc_count);
  }
  return namespaces;
}

Status load_doc_tables(storage::StorageBackend& backend, TextStatsCache& cache) {
  const auto namespaces = ZR_TRY(text_namespaces(backend));
  u64 total = 0;
  // A namespace that does not fit is passed over without ending the loop: with a limit of 100,
  // counts 60, 40, 30, 35, 20 would load 40, 30 and 20.
  for (const auto& [ns, count] : namespaces) {
    // What the cache would not keep is not read.
    if (count > TextStatsCache::kMaxDocTableEntries / 2 ||
        total + count > TextStatsCache::kMaxDocTableEntries)
      continue;
    const u64 stamp = cache.postings_stamp();
    auto docs =
        ZR_TRY(backend.scan_prefix_iter(BackendPartition::TextIndex, doc_stats_key(ns, "")));
    // An error here ends the load, but tables inserted earlier stay in the cache.
    auto table = ZR_TRY(read_doc_table(*docs, ns, count));
    if (!table) continue;
    // Adds the entries really read, which may differ from the stored count.
    total += table->ids.size();
    cache.insert_doc_table(ns, std::move(table), stamp);
  }
  return {};
}

}  // namespace zuruver::memory
