#include "search/host.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <iterator>
#include <unordered_map>

#include "memory/derived_index.h"
#include "search/fusion.h"
#include "search/lanes.h"

namespace zuruver::search {

namespace {
std::string ns_prefix(std::string_view ns) {
  std::string p(ns);
  p.push_back('\0');
  return p;
}
}  // namespace

NodesById nodes_by_id(const std::vector<UnifiedNode>& nodes) {
  NodesById out;
  for (const auto& n : nodes) out.emplace(n.id, &n);
  return out;
}

Result<std::vector<MemoryRecord>> SearchHost::get_records(const std::vector<NodeId>& ids) {
  std::vector<UnifiedNode> nodes = ZR_TRY(get_many(ids));
  std::vector<MemoryRecord> out;
  out.reserve(nodes.size());
  for (UnifiedNode& n : nodes) {
    if (auto rec = memory::memory_record_from_node_inner(std::move(n), true)) {
      out.push_back(std::move(*rec));
    }
  }
  return out;
}

Status SearchHost::for_each_full_vector(
    std::span<const NodeId> ids, const std::function<void(NodeId, std::span<const float>)>& fn) {
  constexpr std::size_t kChunk = 1024;
  for (std::size_t at = 0; at < ids.size(); at += kChunk) {
    std::vector<NodeId> chunk(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kChunk)));
    std::vector<UnifiedNode> nodes = ZR_TRY(get_many(chunk));
    NodeTaker taker(nodes);
    for (NodeId id : chunk) {
      const UnifiedNode* n = taker.take(id);
      if (n == nullptr) continue;
      const auto* full = n->vector.get<VectorRepresentations::Full>();
      if (full != nullptr && !full->values.empty()) fn(id, full->values);
    }
  }
  return {};
}

namespace {
NodeId id_from_le(std::string_view value) {
  u64 lo = 0, hi = 0;
  for (int i = 7; i >= 0; --i) lo = (lo << 8) | static_cast<u8>(value[i]);
  for (int i = 15; i >= 8; --i) hi = (hi << 8) | static_cast<u8>(value[i]);
  return make_u128(hi, lo);
}

// The payload-index prefixes whose entries hold every record with a scalar equal to `value`:
// equal floats differ in bits only as 0.0 and -0.0; NaN equals nothing.
Result<std::vector<storage::Bytes>> equal_value_prefixes(std::string_view ns,
                                                         std::string_view field,
                                                         const Value& value) {
  std::vector<storage::Bytes> out;
  if (value.kind() == ValueKind::Float) {
    const double d = *value.as_float();
    if (std::isnan(d)) return out;
    if (d == 0.0) {
      out.push_back(ZR_TRY(memory::payload_index_prefix(ns, field, Value::make_float(0.0))));
      out.push_back(ZR_TRY(memory::payload_index_prefix(ns, field, Value::make_float(-0.0))));
      return out;
    }
  }
  out.push_back(ZR_TRY(memory::payload_index_prefix(ns, field, value)));
  return out;
}

// Ids filed under a scalar equal to `value`, ascending and distinct.
Result<std::vector<NodeId>> ids_filed_under(SearchHost& host, std::string_view ns,
                                            std::string_view field, const Value& value) {
  std::vector<NodeId> ids;
  for (const storage::Bytes& prefix : ZR_TRY(equal_value_prefixes(ns, field, value))) {
    auto it = ZR_TRY(host.scan_prefix_iter(storage::BackendPartition::PayloadIndex, prefix));
    while (auto item = it->next_view()) {
      if (!*item) return std::unexpected(std::move(*item).error());
      // A damaged entry is skipped; the records themselves stay authoritative.
      if ((*item)->value.size() == 16) ids.push_back(id_from_le((*item)->value));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void intersect_into(std::optional<std::vector<NodeId>>& acc, std::vector<NodeId> ids) {
  if (!acc) {
    acc = std::move(ids);
    return;
  }
  std::vector<NodeId> both;
  std::set_intersection(acc->begin(), acc->end(), ids.begin(), ids.end(), std::back_inserter(both));
  *acc = std::move(both);
}
}  // namespace

Result<std::optional<std::vector<NodeId>>> filter_candidate_ids(SearchHost& host,
                                                                std::string_view ns,
                                                                const Filters& filters) {
  std::optional<std::vector<NodeId>> out;
  for (const auto& [name, value] : filters) {
    // A record equal to a list is filed under each of its elements.
    std::vector<Value> scalars = memory::to_index_values(value);
    if (scalars.empty()) return std::optional<std::vector<NodeId>>{};
    for (const Value& scalar : scalars) {
      intersect_into(out, ZR_TRY(ids_filed_under(host, ns, name, scalar)));
      if (out->empty()) return out;
    }
  }
  if (!out) out.emplace();
  return out;
}

void SearchHost::locate_vectors(std::span<const NodeId> ids, std::span<u64> out) {
  (void)ids;
  std::fill(out.begin(), out.end(), kNoVectorPlace);
}

// A kept answer of filter_candidate_ids, good while the payload index's stamp is the one it was
// read under, with the places of its records' vectors, good while theirs is.
struct CachedCandidates {
  u64 payload_stamp = 0;
  std::string ns;
  Filters filters;
  std::shared_ptr<const FilterCandidates::Ids> ids;
  std::mutex mu;
  u64 places_stamp = 0;                           // guarded by mu
  std::shared_ptr<const CandidatePlaces> places;  // guarded by mu
  std::shared_ptr<const CandidateCodes> codes;    // guarded by mu; of `places`
  // The ids' places in one length table (weak: a replaced table is not kept alive).
  std::weak_ptr<const FilterCandidates::Table> text_table;  // guarded by mu
  std::shared_ptr<const std::vector<u32>> text_places;      // guarded by mu
};

namespace {

// The answers of recent filters, most recently used last. A selective filter of a large
// namespace costs a scan of tens of thousands of payload-index entries and a sort, and its
// vectors as many index look-ups, each time it is asked; kept, a repeated filter costs neither.
class CandidateCache {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  // Ids of all answers (44 bytes each with their places in storage order): about 44 MiB. Their
  // vectors' codes are bounded on their own (CandidateCodes::room_for).
  static constexpr std::size_t kMaxIds = std::size_t{1} << 20;

  std::shared_ptr<CachedCandidates> find(u64 stamp, std::string_view ns, const Filters& filters) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const CachedCandidates& e = *entries_[i];
      if (e.payload_stamp != stamp || e.ns != ns || e.filters != filters) continue;
      std::shared_ptr<CachedCandidates> hit = entries_[i];
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      entries_.push_back(hit);
      return hit;
    }
    return nullptr;
  }

  std::shared_ptr<CachedCandidates> insert(u64 stamp, std::string_view ns, const Filters& filters,
                                           std::shared_ptr<const FilterCandidates::Ids> ids) {
    const std::size_t n = size_of(*ids);
    if (n > kMaxIds / 2) return nullptr;
    auto e = std::make_shared<CachedCandidates>();
    e->payload_stamp = stamp;
    e->ns = std::string(ns);
    e->filters = filters;
    e->ids = std::move(ids);
    std::lock_guard lock(mu_);
    // An answer of the same filters under another stamp is out of date (or of another
    // database, which the newer one displaces).
    std::erase_if(entries_, [&](const std::shared_ptr<CachedCandidates>& old) {
      if (old->ns != ns || old->filters != filters) return false;
      held_ -= size_of(*old->ids);
      return true;
    });
    while (!entries_.empty() && (entries_.size() >= kMaxEntries || held_ + n > kMaxIds)) {
      held_ -= size_of(*entries_.front()->ids);
      entries_.erase(entries_.begin());
    }
    entries_.push_back(e);
    held_ += n;
    return e;
  }

 private:
  static std::size_t size_of(const FilterCandidates::Ids& ids) { return ids ? ids->size() : 0; }
  std::mutex mu_;
  std::vector<std::shared_ptr<CachedCandidates>> entries_;  // guarded by mu_
  std::size_t held_ = 0;                                    // guarded by mu_
};

CandidateCache& candidate_cache() {
  static CandidateCache cache;
  return cache;
}

// The least ids a lane of a places look-up takes.
constexpr std::size_t kLocateLaneMin = 4096;

std::shared_ptr<const CandidatePlaces> places_in_storage_order(SearchHost& host,
                                                               const std::vector<NodeId>& ids) {
  std::vector<u64> found(ids.size());
  const std::size_t lanes = search_lanes(ids.size(), kLocateLaneMin);
  run_lanes(lanes, [&](std::size_t lane) {
    const auto [from, to] = lane_range(ids.size(), lanes, lane);
    host.locate_vectors(std::span(ids).subspan(from, to - from),
                        std::span(found).subspan(from, to - from));
  });
  // Sorted by file, then offset: a storage offset keeps its file's number in the low bits.
  auto key = [&](u32 i) {
    const u64 p = found[i];
    constexpr int kFileBits = std::countr_one(index::kStoreFileMask);
    return p == SearchHost::kNoVectorPlace ? p : std::rotr(p, kFileBits);
  };
  auto out = std::make_shared<CandidatePlaces>();
  out->order.resize(ids.size());
  for (u32 i = 0; i < out->order.size(); ++i) out->order[i] = i;
  std::stable_sort(out->order.begin(), out->order.end(),
                   [&](u32 a, u32 b) { return key(a) < key(b); });
  out->ids.reserve(ids.size());
  out->places.reserve(ids.size());
  for (u32 i : out->order) {
    out->ids.push_back(ids[i]);
    out->places.push_back(found[i]);
  }
  return out;
}

// The least ids of an answer worth coding: a scan of fewer floats costs little anyway. A scan
// of a few thousand already costs most of a filtered search (each candidate's record copied out
// of the store, about 0.12 us each for 100 floats), and its memory traffic is shared by every
// search running at once, so that it grows with the callers where the codes' stays small.
constexpr std::size_t kCodedMin = 2048;
std::atomic<std::size_t> coded_min{kCodedMin};
// The least ids a lane of the coding takes.
constexpr std::size_t kCodeBuildLaneMin = 4096;

// Codes of the vectors at `p`, in its order; null when a read failed or they do not fit.
std::shared_ptr<const CandidateCodes> code_vectors(SearchHost& host, const CandidatePlaces& p,
                                                   u32 dim) {
  if (!CandidateCodes::room_for(p.ids.size(), dim)) return nullptr;
  auto codes = std::make_shared<CandidateCodes>(p.ids.size(), dim);
  const std::size_t lanes = search_lanes(p.ids.size(), kCodeBuildLaneMin);
  std::vector<Status> status(lanes);
  run_lanes(lanes, [&](std::size_t lane) {
    const auto [from, to] = lane_range(p.ids.size(), lanes, lane);
    status[lane] = for_each_vector_of(
        host, std::span(p.ids).subspan(from, to - from),
        std::span(p.places).subspan(from, to - from),
        [&](std::size_t at, NodeId, std::span<const float> v) { codes->set(from + at, v); });
  });
  for (const Status& st : status) {
    if (!st) return nullptr;
  }
  return codes;
}

}  // namespace

Result<const FilterCandidates::Ids*> FilterCandidates::get(SearchHost& host, std::string_view ns,
                                                           const Filters& filters) {
  std::lock_guard lock(mu_);
  if (ids_) return ids_.get();
  // Taken before the read: an answer read across a write is kept under a stamp no longer current.
  const u64 stamp = host.payload_index_stamp();
  if (stamp != 0) kept_ = candidate_cache().find(stamp, ns, filters);
  if (kept_) {
    ids_ = kept_->ids;
  } else {
    auto ids = std::make_shared<const Ids>(ZR_TRY(filter_candidate_ids(host, ns, filters)));
    ids_ = ids;
    if (stamp != 0) kept_ = candidate_cache().insert(stamp, ns, filters, std::move(ids));
  }
  return ids_.get();
}

void FilterCandidates::locate(SearchHost& host, u32 code_dim) {
  std::lock_guard lock(mu_);
  if (places_ || !kept_ || !ids_ || !*ids_) return;
  std::lock_guard kept_lock(kept_->mu);
  // Taken before the look-up, as the payload stamp before its read. Every change of a stored
  // vector moves it to a new place, so the codes of the vectors read under it stay exact as
  // long as the places do.
  const u64 stamp = host.vector_places_stamp();
  if (stamp == 0) return;
  if (!kept_->places || kept_->places_stamp != stamp) {
    kept_->places = places_in_storage_order(host, **ids_);
    kept_->places_stamp = stamp;
    kept_->codes.reset();
  } else if (code_dim != 0 &&
             kept_->places->ids.size() >= coded_min.load(std::memory_order_relaxed) &&
             (!kept_->codes || kept_->codes->dim() != code_dim)) {
    // Coded only once the answer is asked again under the same stamp: under a stream of
    // writes the places change between searches and the codes would never be used.
    kept_->codes = code_vectors(host, *kept_->places, code_dim);
  }
  places_ = kept_->places;
  if (places_->ids.size() >= coded_min.load(std::memory_order_relaxed)) codes_ = kept_->codes;
}

void set_coded_answer_min(std::size_t n) {
  coded_min.store(n == 0 ? kCodedMin : n, std::memory_order_relaxed);
}

std::shared_ptr<const std::vector<u32>> FilterCandidates::table_places(
    const std::shared_ptr<const Table>& table, const std::function<std::vector<u32>()>& find) {
  std::shared_ptr<CachedCandidates> kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (!kept || !table) return std::make_shared<const std::vector<u32>>(find());
  std::lock_guard kept_lock(kept->mu);
  // Owner-equal and alive is the same table: the weak reference keeps its identity taken.
  const std::weak_ptr<const Table>& held = kept->text_table;
  const bool same = !held.expired() && !held.owner_before(table) && !table.owner_before(held);
  if (!same || !kept->text_places) {
    kept->text_places = std::make_shared<const std::vector<u32>>(find());
    kept->text_table = table;
  }
  return kept->text_places;
}

Result<std::vector<NodeId>> indexed_ids_by_namespace(SearchHost& host, std::string_view ns) {
  auto entries = ZR_TRY(
      host.index_store().scan_prefix(storage::BackendPartition::NamespaceIndex, ns_prefix(ns)));
  std::vector<NodeId> ids;
  ids.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    // A damaged entry is skipped; the records themselves stay authoritative.
    if (value.size() != 16) continue;
    ids.push_back(id_from_le(value));
  }
  return ids;
}

Result<std::vector<MemoryRecord>> records_for_namespace(SearchHost& host, std::string_view ns,
                                                        const Filters& filters) {
  std::vector<NodeId> ids = ZR_TRY(indexed_ids_by_namespace(host, ns));
  std::vector<MemoryRecord> records = ZR_TRY(host.get_records(ids));
  std::unordered_map<NodeId, const MemoryRecord*, NodeIdHash> by_id;
  by_id.reserve(records.size());
  for (const MemoryRecord& r : records) by_id.emplace(r.node_id, &r);
  std::vector<MemoryRecord> out;
  for (NodeId id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    const MemoryRecord& rec = *it->second;
    if (rec.ns != ns || !matches_memory_filters(rec.metadata, filters)) continue;
    out.push_back(rec);
  }
  return out;
}

u64 ranked_head_size(u64 limit) { return std::min<u64>(limit, u64{1} << 32) * 2 + 16; }

Result<HitList> read_ranked_hits(SearchHost& host, std::vector<ScoredNode> candidates,
                                 std::string_view ns, const Filters& filters, u64 limit,
                                 bool prefiltered, const HeldRecords* held) {
  if (held != nullptr && !*held) held = nullptr;
  HitList hits;
  if (limit == 0) return hits;
  // One allocation for the usual page of hits, where growing by doubling took several a search
  // (each at the top of a heap that cached entries keep growing: a call that takes the memory
  // map lock every page fault of every thread waits on).
  hits.reserve(static_cast<std::size_t>(std::min<u64>({limit, candidates.size(), 256})));
  // Best score first, ties in candidate order (a stable sort's order). Reading usually stops
  // within the first `limit` and a few, so only a head is ordered up front, and the rest only
  // when the reads run past it.
  std::vector<u32> order(candidates.size());
  for (u32 i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](u32 a, u32 b) {
    if (fusion::score_before(candidates[a].second, candidates[b].second)) return true;
    if (fusion::score_before(candidates[b].second, candidates[a].second)) return false;
    return a < b;
  };
  std::size_t sorted = static_cast<std::size_t>(
      std::min<u64>(candidates.size(), ranked_head_size(std::min<u64>(limit, candidates.size()))));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end(),
                    before);
  auto at = [&](std::size_t i) -> const ScoredNode& {
    if (i >= sorted) {
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end(), before);
      sorted = order.size();
    }
    return candidates[order[i]];
  };
  std::size_t pos = 0;
  while (pos < candidates.size()) {
    // Hits arrive in score order, so hits[limit - 1] holds the score a newcomer must tie.
    if (hits.size() >= limit &&
        fusion::score_before(hits[static_cast<std::size_t>(limit - 1)].score, at(pos).second)) {
      break;
    }
    const u64 want = hits.size() < limit ? limit - hits.size() : 1;
    // Without filters, or with candidates the filters' index entries named, nearly every
    // candidate becomes a hit, so reading half as many again only adds reads that are thrown
    // away; otherwise the margin saves rounds.
    const u64 ask = filters.empty() || prefiltered ? want : want + want / 2;
    const std::size_t batch =
        static_cast<std::size_t>(std::min<u64>(std::max<u64>(ask, 8), candidates.size() - pos));
    std::vector<NodeId> ids;
    ids.reserve(batch);
    for (std::size_t i = pos; i < pos + batch; ++i) {
      if (held == nullptr || (*held)(at(i).first) == nullptr) ids.push_back(at(i).first);
    }
    std::vector<MemoryRecord> records;
    if (!ids.empty()) records = ZR_TRY(host.get_records(ids));
    RecordTaker taker(records);
    for (std::size_t i = pos; i < pos + batch; ++i) {
      const ScoredNode& c = at(i);
      if (held != nullptr) {
        if (const MemoryRecord* h = (*held)(c.first)) {
          MemoryRecord identity;
          identity.ns = h->ns;
          identity.key = h->key;
          identity.node_id = h->node_id;
          hits.push_back(MemorySearchHit{std::move(identity), std::nullopt, c.second});
          continue;
        }
      }
      MemoryRecord* rec = taker.take(c.first);
      if (rec == nullptr || rec->ns != ns || !matches_memory_filters(rec->metadata, filters)) {
        continue;
      }
      hits.push_back(MemorySearchHit{std::move(*rec), std::nullopt, c.second});
    }
    pos += batch;
  }
  fusion::sort_hits(hits);
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

}  // namespace zuruver::search
