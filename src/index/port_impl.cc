// The in-memory implementation of IndexPort over CPIndex.
#include <utility>

#include "index/index_port.h"

namespace zuruver::index {
namespace {

// Puts one CPIndex behind the IndexPort interface: the port owns the index and hands calls on to
// it, with no lock, cache or argument check of its own, so thread-safety and failure behaviour are
// those of CPIndex. fresh_box and persist_mmap do more than forward, since each wraps another
// CPIndex in a second, independent port. The class is local to this source, so other code gets a
// port from the port_impl functions at the end, which return it as an IndexPort pointer.
class CPIndexPort final : public IndexPort {
 public:
  // The pointer must not be null: the methods dereference it without a test.
  explicit CPIndexPort(std::unique_ptr<CPIndex> ix) : ix_(std::move(ix)) {}

  bool is_mmap() const override { return ix_->backend().kind == IndexBackend::Kind::Mmap; }
  // An index of any other backend kind answers nullopt, so a caller need not tell an empty path
  // from a missing one.
  std::optional<std::filesystem::path> mmap_path() const override {
    if (!is_mmap()) return std::nullopt;
    return ix_->backend().path;
  }
  std::optional<std::uint64_t> mmap_resident_bytes() const override {
    return ix_->mmap_resident_bytes();
  }
  Status sync_to_mmap() override { return ix_->sync_to_mmap(); }

  // The new port takes over this one's configuration and kind of backend, but none of its nodes
  // are passed on. The path matters only for a mapped index; for an in-memory one it is ignored.
  std::unique_ptr<IndexPort> fresh_box(std::filesystem::path path) const override {
    IndexBackend b = is_mmap() ? IndexBackend::mmap_at(std::move(path)) : IndexBackend::in_memory();
    return std::make_unique<CPIndexPort>(CPIndex::init(ix_->config(), std::move(b)));
  }
  Status persist_to_file(const std::filesystem::path& path) const override {
    return ix_->persist_to_file(path);
  }
  Status persist_to_file_over_store(const std::filesystem::path& path,
                                    StoreFiles stores) const override {
    return ix_->persist_to_file(path, stores);
  }
  // On success the caller gets a second port owning the index that CPIndex returned, while this
  // port keeps its own. On failure the error is moved out unchanged and no port is made.
  Result<std::unique_ptr<IndexPort>> persist_mmap(
      const std::filesystem::path& path) const override {
    auto r = ix_->persist_mmap(path);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::unique_ptr<IndexPort>(std::make_unique<CPIndexPort>(std::move(*r)));
  }

  ScoredIds search_nearest(std::span<const float> query,
                           std::optional<std::span<const std::uint8_t>> q_1bit,
                           std::optional<std::span<const std::uint8_t>> q_3bit,
                           const FilterBitset& query_mask, std::uint64_t top_k,
                           const VectorStoreRef* store) const override {
    return ix_->search_nearest(query, q_1bit, q_3bit, query_mask, top_k, store);
  }
  // Unlike the other two searches, this one returns a Result, so a caller can tell a failed search
  // from one that found nothing.
  Result<ScoredIds> search_with_method(IndexType method, std::span<const float> query,
                                       const FilterBitset& filter, std::uint64_t k,
                                       DistanceMetric metric) const override {
    return ix_->search_with_method(method, query, filter, k, metric);
  }
  ScoredIds search(std::span<const float> query, const FilterBitset& filter, std::uint64_t k,
                   const VectorStoreRef* store, DistanceMetric metric) const override {
    // The order differs from the port's own signature: k and the store come before the metric
    // here.
    return ix_->search_nearest_with_metric(query, filter, k, store, metric);
  }
  OrphanRepairReport repair_orphan_links() override { return ix_->repair_orphan_links(); }
  std::optional<std::uint64_t> storage_offset_of(NodeId id) const override {
    return ix_->storage_offset_of(id);
  }
  // Answers go by position, out[i] for ids[i], so out needs as many slots as there are ids.
  // Repeated ids are fine: {7, 7, 9} fills three slots, the first two alike.
  void storage_offsets_of(std::span<const NodeId> ids,
                          std::span<std::optional<std::uint64_t>> out) const override {
    ix_->storage_offsets_of(ids, out);
  }
  std::optional<VectorRepresentations> stored_vector(NodeId id) const override {
    return ix_->stored_vector(id);
  }
  std::optional<std::pair<std::uint64_t, VectorRepresentations>> node_view(
      NodeId id) const override {
    return ix_->node_view(id);
  }
  std::optional<bool> is_sq8_vector(NodeId id) const override { return ix_->is_sq8_vector(id); }
  bool contains_node(NodeId id) const override { return ix_->contains_node(id); }
  std::uint64_t node_count() const override { return ix_->node_count(); }
  bool is_empty() const override { return ix_->is_empty(); }
  std::uint64_t total_nodes() const override { return ix_->total_nodes(); }
  void decrement_total_nodes(std::uint64_t n) override { ix_->decrement_total_nodes(n); }
  std::optional<NodeId> entry_point() const override { return ix_->entry_point(); }
  void set_entry_point(NodeId id) override { ix_->set_entry_point(id); }
  std::optional<NodeId> find_new_entry_point() const override {
    return ix_->find_new_entry_point();
  }
  std::uint64_t max_layer() const override { return ix_->max_layer(); }
  std::vector<NodeId> all_node_ids() const override { return ix_->all_node_ids(); }
  std::vector<NodeId> layer_neighbors(NodeId id, std::uint64_t layer) const override {
    return ix_->layer_neighbors(id, layer);
  }
  std::vector<NodeId> inline_neighbors(NodeId id, std::uint64_t layer) const override {
    return ix_->inline_neighbors(id, layer);
  }
  std::vector<CPIndex::ScanEntry> scan_entries() const override { return ix_->scan_entries(); }
  std::expected<void, std::vector<std::string>> validate_index() const override {
    return ix_->validate_index();
  }
  std::uint64_t node_layers(NodeId id) const override { return ix_->node_layers(id); }
  std::uint64_t estimate_memory_bytes() const override { return ix_->estimate_memory_bytes(); }
  std::uint64_t random_level() const override { return ix_->random_level(); }
  std::vector<std::uint64_t> bulk_levels_seeded(std::uint64_t seed,
                                                std::uint64_t count) const override {
    return ix_->bulk_levels_seeded(seed, count);
  }
  std::optional<std::uint64_t> flat_threshold() const override { return ix_->flat_threshold(); }
  void set_flat_threshold(std::optional<std::uint64_t> t) override { ix_->set_flat_threshold(t); }
  DistanceMetric distance_metric() const override { return ix_->distance_metric(); }
  IndexType index_kind() const override { return ix_->index_kind(); }
  bool set_storage_offset(NodeId id, std::uint64_t offset) override {
    return ix_->set_storage_offset(id, offset);
  }
  bool remove_node(NodeId id) override { return ix_->remove_node(id); }
  Status add_node(NodeId id, FilterBitset bitset, VectorRepresentations vector,
                  std::uint64_t storage_offset) override {
    // Both were taken by value, so moving them on spares a second copy of the vector's data.
    return ix_->add(id, std::move(bitset), std::move(vector), storage_offset);
  }
  // The level is the node's top layer, counted from 0: level 2 gives it three layers of neighbors.
  Status add_node_with_level(NodeId id, FilterBitset bitset, VectorRepresentations vector,
                             std::uint64_t storage_offset, std::uint64_t level) override {
    return ix_->add_with_level(id, std::move(bitset), std::move(vector), storage_offset, level);
  }
  std::uint64_t revision() const override { return ix_->revision(); }
  bool checked_against_store() const override { return ix_->checked_against_store(); }
  bool reads_store_in_place() const override {
    // Both conditions must hold: with two mappings held but walks_codes() true, the answer is
    // still false.
    return ix_->held_store_mappings() > 0 && !ix_->walks_codes();
  }

 private:
  // Sole owner. A const method still reaches a mutable CPIndex through this pointer, so the
  // compiler won't object if one calls something that changes the index.
  std::unique_ptr<CPIndex> ix_;
};

}  // namespace

namespace port_impl {

std::unique_ptr<IndexPort> new_in_memory_port() {
  return new_port(HnswConfig{}, IndexBackend::in_memory());
}

std::unique_ptr<IndexPort> new_port(HnswConfig config, IndexBackend backend) {
  return std::make_unique<CPIndexPort>(CPIndex::init(std::move(config), std::move(backend)));
}

// Ownership passes to the port, and the pointer is not tested here, so callers must rule out null
// first.
std::unique_ptr<IndexPort> wrap(std::unique_ptr<CPIndex> index) {
  return std::make_unique<CPIndexPort>(std::move(index));
}

// A failed load is reported only as a null pointer, without a reason, so the result must be tested
// before use.
std::unique_ptr<IndexPort> load_port_from_file(const std::filesystem::path& path, bool mapped,
                                               StoreFiles stores) {
  auto ix = CPIndex::load_from_file(path, mapped, stores);
  // Tested before wrapping: a port around a null index would look valid to the caller and crash at
  // its first call.
  if (!ix) return nullptr;
  return wrap(std::move(ix));
}

}  // namespace port_impl
}  // namespace zuruver::index
