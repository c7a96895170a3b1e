// Dense-vector search: the dense candidate generator of hybrid search (routed by filter
// selectivity), the pure nearest-neighbour search, and the records most similar to a stored one.
#pragma once

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>

#include "index/adaptive_ef.h"
#include "index/cp_index.h"
#include "index/kernels.h"
#include "search/host.h"

namespace zuruver::search {

// The generator tunes the graph index's adaptive breadth.
using index::ADAPTIVE_EF;
using index::ADAPTIVE_EF_HITS;

enum class DenseRoute : u8 { Exact, Restricted, PassAll };

// The route a selectivity product takes: below 0.01 exact, below 0.1 restricted, else pass-all.
DenseRoute dense_route_for(float selectivity);
// Over-fetch counts: max(k, min(10k, 500)) and max(k, min(15k, 750)), saturating.
u64 pass_all_fetch(u64 k);
u64 restricted_fetch(u64 k);

// Exact score of a record vector against the query; none when it has no comparable vector.
// Euclidean scores are negative squared distances here (see finish_euclidean).
std::optional<float> exact_score(std::span<const float> query, const MemoryRecord& record,
                                 DistanceMetric metric);
// The same over a vector.
std::optional<float> exact_vector_score(std::span<const float> query, std::span<const float> v,
                                        DistanceMetric metric);
// exact_vector_score of one query against many vectors, the query's norm taken once.
class VectorScorer {
 public:
  VectorScorer(std::span<const float> query, DistanceMetric metric);
  // Inline: a filtered scan calls it once a candidate.
  std::optional<float> operator()(std::span<const float> v) const {
    if (v.size() != query_.size() || query_.empty()) return std::nullopt;
    switch (metric_) {
      case DistanceMetric::SparseDot:
        return 0.0f;
      case DistanceMetric::Euclidean:
        return -index::l2sq(query_, v);
      case DistanceMetric::Cosine:
      case DistanceMetric::Keyword:
        break;
    }
    index::DotNorm dn = index::dot_norm(query_, v);
    float nv = std::sqrt(dn.norm_b_sq);
    if (query_norm_ < index::kEpsilon || nv < index::kEpsilon) return 0.0f;
    return dn.dot / (query_norm_ * nv);
  }

 private:
  std::span<const float> query_;
  DistanceMetric metric_;
  float query_norm_;
};

// What the caller of an unfiltered search knows that saves reads of the index's results.
// `done` is asked between the batched reads once there are hits: true returns them as they are
// (the first hits of the whole answer), when the caller knows the unread results cannot change
// what it does with them; `next`: results [0, next) are read. `held` names the live records of
// the namespace the caller already holds: their hits are not read and carry only namespace, key
// and node id. `batch`: the results a read after the first takes. A filtered search takes only
// `held`, in its exact scan of the filters' candidates: the records it names must pass the
// filters too.
struct VectorReadStop {
  std::size_t first_batch = 16;
  std::size_t batch = 8;
  std::function<bool(const HitList& hits, const index::ScoredIds& results, std::size_t next)> done;
  std::function<const MemoryRecord*(NodeId)> held;
};

// Records of `ns` nearest to the query, best first, at most k. Equality filters always hold on
// what is returned. The filters' candidates are read through `shared` when given.
Result<HitList> vector_memory_search(SearchHost& host, std::string_view ns,
                                     std::span<const float> query, const Filters& filters, u64 k,
                                     DistanceMetric metric, std::optional<index::IndexType> method,
                                     FilterCandidates* shared = nullptr,
                                     const VectorReadStop* stop = nullptr);

inline constexpr std::string_view kZeroNormCosine =
    "zero-norm cosine query vector is undefined; use a non-zero vector or the euclidean distance "
    "metric (AUDREP-55, ERR-028)";

// Nearest nodes of the whole index by its configured metric, as the index returns them.
Result<index::ScoredIds> search_vector(SearchHost& host, std::span<const float> query, u64 top_k);

// Records of `ns` nearest to the stored record (which is never returned); score 1 - index score.
Result<HitList> similar_to_key(SearchHost& host, std::string_view ns, std::string_view key,
                               u64 top_k);

}  // namespace zuruver::search
