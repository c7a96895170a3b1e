// The sparse-vector candidate generator: dot products of the query with the records' sparse
// vectors, read from the sparse-index partition without reading the records first.
#pragma once

#include "search/host.h"

namespace zuruver::search {

// The prefix of one dimension's postings: "v1" 00 ns 00 <dimension u32 LE> 00.
std::string sparse_dimension_prefix(std::string_view ns, u32 dimension);

// Records of `ns` sharing a dimension with the query, best first (final hit order), at most
// `limit`; scores may be zero or negative. Live, unexpired records passing `filters` only.
Result<HitList> sparse_memory_search(SearchHost& host, std::string_view ns,
                                     const SparseVector& query, const Filters& filters, u64 limit);

}  // namespace zuruver::search
