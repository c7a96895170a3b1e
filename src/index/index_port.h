// IndexPort: the one interface through which the storage engine, search and queries drive the
// vector index. The order of the operations is fixed (the mapped-file operations of
// MmapBackend first); add new operations at the end, never rename or reorder.
//
// Thread-safety: every operation may be called from any thread. Searches run beside each other
// and beside writers; the live index is written by one caller at a time (the storage engine's
// insert lock), a fresh index by several at once. `sync_to_mmap` may run beside searches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "index/cp_index.h"

namespace zuruver::index {

// The operations about the index file of a memory-mapped index.
class MmapBackend {
 public:
  virtual ~MmapBackend() = default;

  // 1. True when the index lives in a mapped file (mapped already or not yet).
  virtual bool is_mmap() const = 0;
  // 2. The index file of a mapped index; none for an in-memory one.
  virtual std::optional<std::filesystem::path> mmap_path() const = 0;
  // 3. Bytes of the index file now in physical memory; none for an in-memory index or when the
  // residency cannot be read.
  virtual std::optional<std::uint64_t> mmap_resident_bytes() const = 0;
  // 4. Rewrites the index file of a mapped index durably and maps the new file; success at once
  // for an in-memory index. Io errors of the file system.
  virtual Status sync_to_mmap() = 0;
};

class IndexPort : public MmapBackend {
 public:
  // 5. An empty index with this index's parameters: in-memory when this one is (the path is
  // dropped), else mapped at `path` with nothing written yet.
  virtual std::unique_ptr<IndexPort> fresh_box(std::filesystem::path path) const = 0;
  // 6. Saves the index file at `path` durably (temporary file, sync, rename, folder sync).
  virtual Status persist_to_file(const std::filesystem::path& path) const = 0;
  // 7. Saves the index file at `path` and returns a mapped copy of this index; this index is
  // unchanged.
  virtual Result<std::unique_ptr<IndexPort>> persist_mmap(
      const std::filesystem::path& path) const = 0;
  // 8. Search under the configured metric and kind; the quantized query forms are not used.
  virtual ScoredIds search_nearest(std::span<const float> query,
                                   std::optional<std::span<const std::uint8_t>> q_1bit,
                                   std::optional<std::span<const std::uint8_t>> q_3bit,
                                   const FilterBitset& query_mask, std::uint64_t top_k,
                                   const VectorStoreRef* store) const = 0;
  // 9. Search by an explicit method, ignoring the configured kind. The IVF and quantized
  // methods refuse a metric other than the configured one (InvalidInput).
  virtual Result<ScoredIds> search_with_method(IndexType method, std::span<const float> query,
                                               const FilterBitset& filter, std::uint64_t k,
                                               DistanceMetric metric) const = 0;
  // 10. Search under the caller's metric, following the configured kind.
  virtual ScoredIds search(std::span<const float> query, const FilterBitset& filter,
                           std::uint64_t k, const VectorStoreRef* store,
                           DistanceMetric metric) const = 0;
  // 11. Drops links to ids that are no longer indexed.
  virtual OrphanRepairReport repair_orphan_links() = 0;
  // 12.
  virtual std::optional<std::uint64_t> storage_offset_of(NodeId id) const = 0;
  // The same of many ids, out[i] answering ids[i] (out as long as ids), their lookups
  // overlapped.
  virtual void storage_offsets_of(std::span<const NodeId> ids,
                                  std::span<std::optional<std::uint64_t>> out) const = 0;
  // 13. A copy of the node's vector (a mapped buffer is shared).
  virtual std::optional<VectorRepresentations> stored_vector(NodeId id) const = 0;
  // 14. The node's storage offset and a copy of its vector.
  virtual std::optional<std::pair<std::uint64_t, VectorRepresentations>> node_view(
      NodeId id) const = 0;
  // 15.
  virtual std::optional<bool> is_sq8_vector(NodeId id) const = 0;
  // 16.
  virtual bool contains_node(NodeId id) const = 0;
  // 17. Entries of the node map.
  virtual std::uint64_t node_count() const = 0;
  // 18.
  virtual bool is_empty() const = 0;
  // 19.
  virtual std::uint64_t total_nodes() const = 0;
  // 20. Lowers the total-node counter (wrapping).
  virtual void decrement_total_nodes(std::uint64_t n) = 0;
  // 21.
  virtual std::optional<NodeId> entry_point() const = 0;
  // 22. The all-ones id clears the entry point.
  virtual void set_entry_point(NodeId id) = 0;
  // 23.
  virtual std::optional<NodeId> find_new_entry_point() const = 0;
  // 24.
  virtual std::uint64_t max_layer() const = 0;
  // 25.
  virtual std::vector<NodeId> all_node_ids() const = 0;
  // 26. A copy of the adjacency list (id, layer); empty when absent.
  virtual std::vector<NodeId> layer_neighbors(NodeId id, std::uint64_t layer) const = 0;
  // 27. A copy of the node's own list for the layer; empty when absent.
  virtual std::vector<NodeId> inline_neighbors(NodeId id, std::uint64_t layer) const = 0;
  // 28. (id, storage offset, flags) per indexed node.
  virtual std::vector<CPIndex::ScanEntry> scan_entries() const = 0;
  // 29. Success, or the violation texts.
  virtual std::expected<void, std::vector<std::string>> validate_index() const = 0;
  // 30. Number of layers of the node's adjacency; 0 when absent.
  virtual std::uint64_t node_layers(NodeId id) const = 0;
  // 31.
  virtual std::uint64_t estimate_memory_bytes() const = 0;
  // 32. A level from the calling thread's generator.
  virtual std::uint64_t random_level() const = 0;
  // 33. `count` levels from a generator seeded with `seed`.
  virtual std::vector<std::uint64_t> bulk_levels_seeded(std::uint64_t seed,
                                                        std::uint64_t count) const = 0;
  // 34.
  virtual std::optional<std::uint64_t> flat_threshold() const = 0;
  // 35.
  virtual void set_flat_threshold(std::optional<std::uint64_t> t) = 0;
  // 36.
  virtual DistanceMetric distance_metric() const = 0;
  // 37.
  virtual IndexType index_kind() const = 0;
  // 38. False (nothing changed) when the id is not indexed.
  virtual bool set_storage_offset(NodeId id, std::uint64_t offset) = 0;
  // 39.
  virtual bool remove_node(NodeId id) = 0;
  // 40. InvalidInput for a zero-norm vector under Cosine.
  virtual Status add_node(NodeId id, FilterBitset bitset, VectorRepresentations vector,
                          std::uint64_t storage_offset) = 0;
  // 41. As add_node, at the given level.
  virtual Status add_node_with_level(NodeId id, FilterBitset bitset, VectorRepresentations vector,
                                     std::uint64_t storage_offset, std::uint64_t level) = 0;
  // 42. A stamp of the index's content, unique among the process's indexes and replaced by
  // every change: an equal stamp means nothing changed since it was read.
  virtual std::uint64_t revision() const = 0;
  // 43. As persist_to_file, leaving to the vector store every full float vector it holds as the
  // same floats in the record the node's storage offset names: the file keeps each one's length
  // and a check, and a load takes the floats from there (see load_port_from_file). The caller
  // keeps the store mappings in place while it runs.
  virtual Status persist_to_file_over_store(const std::filesystem::path& path,
                                            StoreFiles stores) const = 0;
  // 44. Whether the index was loaded from a file that left every node's floats to the vector
  // store, each found in the record its storage offset names, under that node's id.
  virtual bool checked_against_store() const { return false; }
  // 45. Whether searches read floats of the vector store in place through its mappings (a load
  // that left them to the store, too small to walk on codes): the store's pages are then the
  // process's anyway, and its records may be copied out of the mappings as cheaply.
  virtual bool reads_store_in_place() const { return false; }
};

namespace port_impl {

// An empty in-memory index with the default parameters.
std::unique_ptr<IndexPort> new_in_memory_port();
// An empty index with the given parameters and backend.
std::unique_ptr<IndexPort> new_port(HnswConfig config, IndexBackend backend);
// Wraps an existing index (for example one loaded from its file).
std::unique_ptr<IndexPort> wrap(std::unique_ptr<CPIndex> index);
// Loads "vector_index.bin" (mapped or read into memory), taking the floats the file leaves to
// the vector store from `stores`; none when the file is missing or unusable, or does not match
// the store, in which case the caller rebuilds.
std::unique_ptr<IndexPort> load_port_from_file(const std::filesystem::path& path, bool mapped,
                                               StoreFiles stores = {});

}  // namespace port_impl

}  // namespace zuruver::index
