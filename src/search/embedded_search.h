// Hybrid search on an open database handle: the search host over the handle's storage engine and
// the entry points the bindings call. Each call takes one engine reference for its whole run, so
// a concurrent close never pulls the engine from under it; after close every call fails with the
// handle's NotInitialized error.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/embedded.h"
#include "search/dense.h"
#include "search/explain.h"
#include "search/host.h"
#include "search/page.h"
#include "search/snippet.h"

namespace zuruver::search {

// SearchHost over one engine reference of a handle. Lives for one search.
class EngineSearchHost final : public SearchHost {
 public:
  EngineSearchHost(const memory::Embedded& db, std::shared_ptr<storage::StorageEngine> engine);

  memory::IndexStore& index_store() override { return *store_; }
  Result<std::unique_ptr<storage::ScanIterator>> scan_prefix_iter(
      storage::BackendPartition partition, std::string_view prefix) override;
  Result<std::vector<UnifiedNode>> get_many(const std::vector<NodeId>& ids) override;
  // Decoded straight from the stored bytes, building no nodes.
  Result<std::vector<MemoryRecord>> get_records(const std::vector<NodeId>& ids) override;
  void record_co_access(const std::vector<NodeId>& ids) override;
  // From the vector-store files, one segment lock per vector.
  Status for_each_full_vector(
      std::span<const NodeId> ids,
      const std::function<void(NodeId, std::span<const float>)>& fn) override;
  u64 payload_index_stamp() override { return engine_->payload_index_stamp(); }
  u64 vector_places_stamp() override { return engine_->vector_places_stamp(); }
  void locate_vectors(std::span<const NodeId> ids, std::span<u64> out) override {
    engine_->locate_vectors(ids, out);
  }
  Status for_each_full_vector_at(
      std::span<const NodeId> ids, std::span<const u64> places,
      const std::function<void(NodeId, std::span<const float>)>& fn) override {
    return engine_->for_each_full_vector_at(ids, places, fn);
  }
  std::shared_ptr<const index::IndexPort> current_index() override;
  // Vectors are read through the index's own copies: the segment files need their lock per
  // read, which a whole search must not hold.
  const index::VectorStoreRef* vector_store() override { return nullptr; }
  std::optional<FieldCardinality> cardinality(const std::string& field,
                                              const std::string& key) override;
  std::optional<float> confidence_threshold() override;

 private:
  const memory::Embedded& db_;
  std::shared_ptr<storage::StorageEngine> engine_;
  std::unique_ptr<memory::IndexStore> store_;
};

// One search page (options, cursor, generators, fusion, post-filters, shaping).
Result<MemorySearchPage> search(const memory::Embedded& db, const MemorySearchRequest& request);
// The page's hits with a forced index method (none: the index's own choice).
Result<HitList> search_with_method(const memory::Embedded& db, const MemorySearchRequest& request,
                                   std::optional<index::IndexType> method);
// One page per namespace merged by score; a cursor is refused.
Result<HitList> search_multi(const memory::Embedded& db, const std::vector<std::string>& namespaces,
                             const MemorySearchRequest& request);
// Nearest nodes of the whole index.
Result<index::ScoredIds> search_vector(const memory::Embedded& db, std::span<const float> query,
                                       u64 top_k);
// Records of `ns` nearest to the stored record under `key`.
Result<HitList> similar_to_key(const memory::Embedded& db, std::string_view ns,
                               std::string_view key, u64 top_k);
// What the search would do and why each fused hit ranked where it did.
Result<SearchExplanation> explain_memory_search(const memory::Embedded& db,
                                                const MemorySearchRequest& request);
// The snippet of a payload for a text query (pure; needs no open database).
std::optional<std::string> generate_snippet(std::string_view payload, std::string_view text_query,
                                            bool with_highlighting);

}  // namespace zuruver::search
