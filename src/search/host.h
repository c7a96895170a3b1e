// What hybrid search needs of an open database. The database handle implements it over the
// storage engine; tests implement it over an in-memory backend. Every call may run on many
// threads at once.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/node.h"
#include "index/index_port.h"
#include "memory/index_store.h"
#include "search/codes.h"
#include "search/fusion.h"
#include "search/types.h"
#include "storage/backend.h"

namespace zuruver::search {

// One field's entry in the engine's value-cardinality statistics.
struct FieldCardinality {
  u64 distinct_keys = 0;
  u64 count = 0;  // nodes counted under the asked key, 0 when the key is not counted
};

class SearchHost {
 public:
  virtual ~SearchHost() = default;

  // Point reads, prefix scans and the text-statistics caches of the derived partitions.
  virtual memory::IndexStore& index_store() = 0;
  // Lazy prefix scan of one partition, ascending.
  virtual Result<std::unique_ptr<storage::ScanIterator>> scan_prefix_iter(
      storage::BackendPartition partition, std::string_view prefix) = 0;
  // The stored nodes among the ids (absent ids give no entry); fails only on a read error.
  virtual Result<std::vector<UnifiedNode>> get_many(const std::vector<NodeId>& ids) = 0;
  // The live, unexpired memory records of the stored nodes among the ids, one per stored id
  // (absent ids, other nodes and expired records give no entry); fails only on a read error.
  // The default converts what get_many reads.
  virtual Result<std::vector<MemoryRecord>> get_records(const std::vector<NodeId>& ids);
  virtual void record_co_access(const std::vector<NodeId>& ids) = 0;
  // Calls `fn` with the full-precision stored vector of each id that has one, in input order,
  // reading no metadata where the host can; the span lives for the call only. The default reads
  // the nodes.
  virtual Status for_each_full_vector(
      std::span<const NodeId> ids, const std::function<void(NodeId, std::span<const float>)>& fn);

  // Stamps under which what one search read may serve later ones, each replaced by every change
  // that could alter it; 0: unknown, nothing is kept. The payload index's, and that of the places
  // locate_vectors finds.
  virtual u64 payload_index_stamp() { return 0; }
  virtual u64 vector_places_stamp() { return 0; }
  // Where the stored vectors of `ids` lie (out[i] for ids[i], kNoVectorPlace when nowhere), good
  // while vector_places_stamp() is as it was before the call. The default finds none.
  static constexpr u64 kNoVectorPlace = ~u64{0};
  virtual void locate_vectors(std::span<const NodeId> ids, std::span<u64> out);
  // for_each_full_vector over ids at places locate_vectors found (each checked there, followed
  // when it moved). The default ignores the places.
  virtual Status for_each_full_vector_at(
      std::span<const NodeId> ids, std::span<const u64> places,
      const std::function<void(NodeId, std::span<const float>)>& fn) {
    (void)places;
    return for_each_full_vector(ids, fn);
  }

  // The current vector index, held by the caller for one search; null when there is none.
  virtual std::shared_ptr<const index::IndexPort> current_index() = 0;
  // The vector-store view the pure vector search reads through; null when there is none.
  virtual const index::VectorStoreRef* vector_store() = 0;
  // The statistics entry of `field` with the count of `key`; none when the field is not
  // counted. Reads under the statistics' shared lock.
  virtual std::optional<FieldCardinality> cardinality(const std::string& field,
                                                      const std::string& key) = 0;
  // The configured confidence threshold, as configured (not checked).
  virtual std::optional<float> confidence_threshold() = 0;
};

struct NodeIdHash {
  std::size_t operator()(NodeId id) const {
    return std::hash<u64>{}(static_cast<u64>(id) ^
                            (static_cast<u64>(id >> 64) * 0x9E3779B97F4A7C15ull));
  }
};
// Nodes of one batched read, looked up by id.
using NodesById = std::unordered_map<NodeId, const UnifiedNode*, NodeIdHash>;
NodesById nodes_by_id(const std::vector<UnifiedNode>& nodes);

// Hands out the nodes (or records) of one batched read by id, each once, for the caller to move
// from. A page reads a handful of them, for which a linear pass beats building a hash map; larger
// batches get one. Absent or already taken ids give null; of a repeated id, the first.
template <class T>
class ByIdTaker {
 public:
  explicit ByIdTaker(std::vector<T>& items) : items_(items), taken_(items.size()) {
    if (items.size() > kLinearMax) {
      index_.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) index_.emplace(id_of(items[i]), i);
    }
  }
  T* take(NodeId id) {
    std::size_t i = 0;
    if (items_.size() > kLinearMax) {
      auto it = index_.find(id);
      if (it == index_.end()) return nullptr;
      i = it->second;
    } else {
      while (i < items_.size() && id_of(items_[i]) != id) ++i;
      if (i == items_.size()) return nullptr;
    }
    if (taken_[i]) return nullptr;
    taken_[i] = true;
    return &items_[i];
  }

 private:
  static constexpr std::size_t kLinearMax = 32;
  static NodeId id_of(const UnifiedNode& n) { return n.id; }
  static NodeId id_of(const MemoryRecord& r) { return r.node_id; }
  std::vector<T>& items_;
  std::vector<bool> taken_;
  std::unordered_map<NodeId, std::size_t, NodeIdHash> index_;  // only above kLinearMax
};
using NodeTaker = ByIdTaker<UnifiedNode>;
using RecordTaker = ByIdTaker<MemoryRecord>;

// Node ids of the namespace's entries in the namespace index, in key order.
Result<std::vector<NodeId>> indexed_ids_by_namespace(SearchHost& host, std::string_view ns);

// Ids of the namespace's payload-index entries that can pass every equality filter, ascending
// and distinct: a superset of the records that pass (list elements and values holding a zero byte
// may add others; the records decide). None when a filter has no payload-index lookup (an empty
// list).
Result<std::optional<std::vector<NodeId>>> filter_candidate_ids(SearchHost& host,
                                                                std::string_view ns,
                                                                const Filters& filters);

struct CachedCandidates;

// The ids of a kept answer in storage order (file, then offset), with their vectors' places and
// their positions in the answer; ids without a place come last, in answer order.
struct CandidatePlaces {
  std::vector<u32> order;
  std::vector<NodeId> ids;
  std::vector<u64> places;
};

// filter_candidate_ids of one request, read at most once however many of its generators ask
// (they may ask at once: the others wait for the first read). The answer lives as long as this.
// Recent answers are kept for later requests while the payload index is unchanged (its stamp).
class FilterCandidates {
 public:
  using Ids = std::optional<std::vector<NodeId>>;
  Result<const Ids*> get(SearchHost& host, std::string_view ns, const Filters& filters);
  // host.for_each_full_vector over [from, to) of the ids of what get() returned, taken in
  // storage order when the places of a kept answer's vectors are known (found once while the
  // places' stamp holds; a scan then reads the store forwards instead of at random), else in
  // the answer's order: fn(the id's position in the answer, id, vector).
  // (A template: fn is called inside the host's one call per record, not through another.)
  template <class Fn>
  Status for_each_full_vector(SearchHost& host, std::size_t from, std::size_t to, const Fn& fn);
  // Finds the places of a kept answer's vectors if they are not current; call before lanes
  // read with for_each_full_vector. When the places were current already (the answer is being
  // reused under the same stamp), also codes its vectors of length `code_dim` (0: none) if they
  // are not coded yet.
  void locate(SearchHost& host, u32 code_dim = 0);
  // The codes of the kept answer's vectors in storage order (position i codes the i-th id
  // for_each_full_vector takes), current with the places; null when there are none.
  const CandidateCodes* codes() const { return codes_.get(); }
  // for_each_full_vector over the storage-order positions `positions` (ascending) of the codes.
  template <class Fn>
  Status for_each_coded_vector(SearchHost& host, std::span<const u32> positions, const Fn& fn);
  // The places in `table` of what get() returned, ascending (ids the table lacks left out):
  // found by `find` once per table for a kept answer, so that a repeated filter skips the
  // look-up of every candidate in the table.
  using Table = memory::TextStatsCache::DocTable;
  std::shared_ptr<const std::vector<u32>> table_places(
      const std::shared_ptr<const Table>& table, const std::function<std::vector<u32>()>& find);

 private:
  std::mutex mu_;
  std::shared_ptr<const Ids> ids_;                 // guarded by mu_; set once
  std::shared_ptr<CachedCandidates> kept_;         // guarded by mu_; null when not kept
  std::shared_ptr<const CandidatePlaces> places_;  // set by locate()
  std::shared_ptr<const CandidateCodes> codes_;    // set by locate(); of places_
};

// Test hook: the least ids of a kept answer whose vectors are coded and searched through their
// codes (0 restores the default).
void set_coded_answer_min(std::size_t n);

// host.for_each_full_vector(_at when `places` is not empty) over `ids`, distinct:
// fn(the id's position in ids, id, vector).
template <class Fn>
Status for_each_vector_of(SearchHost& host, std::span<const NodeId> ids,
                          std::span<const u64> places, const Fn& fn) {
  // The host calls back in input order, so a cursor finds each one's position.
  std::size_t at = 0;
  auto each = [&](NodeId id, std::span<const float> v) {
    while (at < ids.size() && ids[at] != id) ++at;
    if (at == ids.size()) return;
    fn(at, id, v);
    ++at;
  };
  if (places.empty()) return host.for_each_full_vector(ids, each);
  return host.for_each_full_vector_at(ids, places, each);
}

template <class Fn>
Status FilterCandidates::for_each_full_vector(SearchHost& host, std::size_t from, std::size_t to,
                                              const Fn& fn) {
  if (!places_) {
    return for_each_vector_of(
        host, std::span(**ids_).subspan(from, to - from), {},
        [&](std::size_t at, NodeId id, std::span<const float> v) { fn(from + at, id, v); });
  }
  return for_each_vector_of(host, std::span(places_->ids).subspan(from, to - from),
                            std::span(places_->places).subspan(from, to - from),
                            [&](std::size_t at, NodeId id, std::span<const float> v) {
                              fn(places_->order[from + at], id, v);
                            });
}

template <class Fn>
Status FilterCandidates::for_each_coded_vector(SearchHost& host, std::span<const u32> positions,
                                               const Fn& fn) {
  std::vector<NodeId> ids;
  std::vector<u64> places;
  ids.reserve(positions.size());
  places.reserve(positions.size());
  for (u32 p : positions) {
    ids.push_back(places_->ids[p]);
    places.push_back(places_->places[p]);
  }
  return for_each_vector_of(host, ids, places,
                            [&](std::size_t at, NodeId id, std::span<const float> v) {
                              fn(places_->order[positions[at]], id, v);
                            });
}

// Live, unexpired records of the namespace that pass the equality filters, in namespace-index
// key order.
Result<std::vector<MemoryRecord>> records_for_namespace(SearchHost& host, std::string_view ns,
                                                        const Filters& filters);

using ScoredNode = std::pair<NodeId, float>;

// The hits of scored candidates: live, unexpired records of `ns` passing `filters`, at most
// `limit` of them in the final hit order. Candidates are read best score first in batches, and
// reading stops once no unread candidate can still reach the first `limit` (equal scores are
// all read, since the key decides among them). `prefiltered`: the candidates came from the
// payload index's entries for `filters`, so the records' checks seldom drop one.
// `held` (may be null) names records of `ns` passing `filters` that the caller already holds:
// they are not read, and their hits carry only namespace, key and node id.
using HeldRecords = std::function<const MemoryRecord*(NodeId)>;
Result<HitList> read_ranked_hits(SearchHost& host, std::vector<ScoredNode> candidates,
                                 std::string_view ns, const Filters& filters, u64 limit,
                                 bool prefiltered = false, const HeldRecords* held = nullptr);

// The least candidates of the best-scored head that read_ranked_of reads first.
u64 ranked_head_size(u64 limit);

// read_ranked_hits over candidates a filter's payload-index entries named, each scored under a
// name of its own (`found` in candidate order, `to_node` giving a name's node id), read only
// from those scoring at least `floor` (every candidate left out of `found` scores below it) and
// at least the best-scored head's last (every candidate tied with it included): only these are
// named by node id and ordered. The hits are those of all candidates once these give `limit`
// (any other candidate scores below each of them); none when they give fewer.
template <class Id, class ToNode>
Result<std::optional<HitList>> read_ranked_above(SearchHost& host,
                                                 const std::vector<std::pair<Id, float>>& found,
                                                 const ToNode& to_node, std::string_view ns,
                                                 const Filters& filters, u64 limit,
                                                 std::optional<float> floor,
                                                 const HeldRecords* held = nullptr) {
  std::optional<float> least = floor;
  const u64 head = ranked_head_size(limit);
  if (found.size() / 2 > head) {
    std::vector<float> scores;
    scores.reserve(found.size());
    for (const auto& entry : found) scores.push_back(entry.second);
    const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(head - 1);
    std::nth_element(scores.begin(), nth, scores.end(),
                     [](float a, float b) { return fusion::score_before(a, b); });
    if (!least || fusion::score_before(*nth, *least)) least = *nth;
  }
  if (!least || std::isnan(*least)) return std::nullopt;
  std::vector<ScoredNode> above;
  for (const auto& [id, score] : found) {
    if (!fusion::score_before(*least, score)) above.emplace_back(to_node(id), score);
  }
  HitList hits = ZR_TRY(read_ranked_hits(host, std::move(above), ns, filters, limit, true, held));
  if (hits.size() < limit) return std::nullopt;
  return hits;
}

// read_ranked_hits over all of `found` (named as read_ranked_above names them), the best-scored
// head read first: usually a few of many are read.
template <class Id, class ToNode>
Result<HitList> read_ranked_of(SearchHost& host, const std::vector<std::pair<Id, float>>& found,
                               const ToNode& to_node, std::string_view ns, const Filters& filters,
                               u64 limit, const HeldRecords* held = nullptr) {
  if (limit == 0) return HitList{};
  if (found.size() / 2 > ranked_head_size(limit)) {
    std::optional<HitList> hits =
        ZR_TRY(read_ranked_above(host, found, to_node, ns, filters, limit, std::nullopt, held));
    if (hits) return std::move(*hits);
  }
  std::vector<ScoredNode> all;
  all.reserve(found.size());
  for (const auto& [id, score] : found) all.emplace_back(to_node(id), score);
  return read_ranked_hits(host, std::move(all), ns, filters, limit, true, held);
}

}  // namespace zuruver::search
