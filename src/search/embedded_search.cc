/*
 * Connects the search code to an open database. EngineSearchHost answers the requests a search
 * makes for records, vectors, statistics and the index by forwarding them to one storage engine,
 * converting results where the types differ. Each entry point that takes a handle goes through
 * with_host, which obtains the engine, builds a host for that call and runs the search function of
 * the same purpose on it.
 */
#include "search/embedded_search.h"

namespace zuruver::search {

// The store must be built from the member engine_, as the parameter has been moved from by then.
// This works because engine_ is declared before store_ in the class, and members are initialized
// in declaration order.
EngineSearchHost::EngineSearchHost(const memory::Embedded& db,
                                   std::shared_ptr<storage::StorageEngine> engine)
    : db_(db), engine_(std::move(engine)), store_(db.index_store(engine_)) {}

Result<std::unique_ptr<storage::ScanIterator>> EngineSearchHost::scan_prefix_iter(
    storage::BackendPartition partition, std::string_view prefix) {
  return engine_->backend()->scan_prefix_iter(partition, prefix);
}

Result<std::vector<UnifiedNode>> EngineSearchHost::get_many(const std::vector<NodeId>& ids) {
  // Searches read candidates in batches and record only the hits they return as read together.
  return engine_->get_many(ids, /*record_co_access=*/false);
}

Result<std::vector<MemoryRecord>> EngineSearchHost::get_records(const std::vector<NodeId>& ids) {
  std::vector<MemoryRecord> out;
  out.reserve(ids.size());
  // Ids that yield no record are skipped, so the result can be shorter than the ids; match records
  // by their key or node id, not by position.
  auto keep = [&](std::optional<MemoryRecord> rec) {
    if (rec) out.push_back(std::move(*rec));
  };
  // The engine calls the first function for a record it has as a node and the second for one it
  // has as stored bytes. Both must produce equal records, or an answer would depend on where a
  // record happened to be.
  ZR_TRY(engine_->visit_many(
      ids, [&](const UnifiedNode& n) { keep(memory::memory_record_from_node_inner(n, true)); },
      [&](NodeId id, const storage::DiskNodeHeader& h, std::string_view payload,
          VectorRepresentations& vector) {
        // Null when the vector is not in full form; the record is then converted without vector
        // values.
        auto* full = vector.get_mut<VectorRepresentations::Full>();
        keep(memory::memory_record_from_stored(id, h.flags, h.confidence, payload,
                                               full ? &full->values : nullptr, true));
      }));
  return out;
}

// The counterpart of the false passed in get_many: a search reports its returned hits here, once.
void EngineSearchHost::record_co_access(const std::vector<NodeId>& ids) {
  engine_->cache_warmer().record_co_access(ids);
}

Status EngineSearchHost::for_each_full_vector(
    std::span<const NodeId> ids, const std::function<void(NodeId, std::span<const float>)>& fn) {
  return engine_->for_each_full_vector(ids, fn);
}

// Shared ownership keeps the index alive for as long as the caller holds the pointer.
std::shared_ptr<const index::IndexPort> EngineSearchHost::current_index() {
  return engine_->index();
}

std::optional<FieldCardinality> EngineSearchHost::cardinality(const std::string& field,
                                                              const std::string& key) {
  auto c = engine_->field_cardinality(field, key);
  // Having no statistics for a field stays distinct from having a count of zero.
  if (!c) return std::nullopt;
  return FieldCardinality{c->first, c->second};
}

std::optional<float> EngineSearchHost::confidence_threshold() {
  return db_.config().confidence_threshold;
}

namespace {

// Runs `fn` on a host over one engine reference of the handle.
template <typename Fn>
auto with_host(const memory::Embedded& db, Fn&& fn) -> decltype(fn(std::declval<SearchHost&>())) {
  auto engine = db.engine_handle();
  if (!engine) return std::unexpected(std::move(engine).error());
  EngineSearchHost host(db, std::move(*engine));
  return fn(static_cast<SearchHost&>(host));
}

}  // namespace

Result<MemorySearchPage> search(const memory::Embedded& db, const MemorySearchRequest& request) {
  return with_host(db, [&](SearchHost& host) { return search_page(host, request); });
}

Result<HitList> search_with_method(const memory::Embedded& db, const MemorySearchRequest& request,
                                   std::optional<index::IndexType> method) {
  // The first argument picks the overload: a SearchHost selects the search itself, whereas passing
  // db would call this function again. The entry points below rely on the same rule.
  return with_host(db, [&](SearchHost& host) { return search_with_method(host, request, method); });
}

Result<HitList> search_multi(const memory::Embedded& db, const std::vector<std::string>& namespaces,
                             const MemorySearchRequest& request) {
  return with_host(db, [&](SearchHost& host) { return search_multi(host, namespaces, request); });
}

Result<index::ScoredIds> search_vector(const memory::Embedded& db, std::span<const float> query,
                                       u64 top_k) {
  return with_host(db, [&](SearchHost& host) { return search_vector(host, query, top_k); });
}

Result<HitList> similar_to_key(const memory::Embedded& db, std::string_view ns,
                               std::string_view key, u64 top_k) {
  return with_host(db, [&](SearchHost& host) { return similar_to_key(host, ns, key, top_k); });
}

Result<SearchExplanation> explain_memory_search(const memory::Embedded& db,
                                                const MemorySearchRequest& request) {
  return with_host(db, [&](SearchHost& host) { return explain_memory_search(host, request); });
}

std::optional<std::string> generate_snippet(std::string_view payload, std::string_view text_query,
                                            bool with_highlighting) {
  return generate_snippet_with_highlighting(payload, text_query, with_highlighting);
}

}  // namespace zuruver::search
