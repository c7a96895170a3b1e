// One search page end to end: option and cursor checks, the inner search (route, generators,
// fusion), post-filters, shaping, the cursor skip with fetch-again, and the next cursor. Also
// the multi-namespace search. A search writes nothing and takes no lock of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "index/cp_index.h"
#include "search/host.h"

namespace zuruver::search {

struct MemorySearchPage {
  HitList hits;
  std::optional<std::string> next_cursor;
  bool confidence_threshold_emptied = false;
  std::optional<bool> all_candidates_quarantined;  // only when the threshold emptied the page
  EntityBoostReport boost_provenance;
};

// The paging token: a JSON object {"v":1,"fp":..,"offset":..,"key":"..","node_id":".."}.
struct CursorToken {
  u8 v = 1;
  u64 fp = 0;
  u64 offset = 0;
  std::string key;
  std::string node_id;  // decimal u128
  bool operator==(const CursorToken&) const = default;
};

std::string encode_cursor(const CursorToken& token);
// The token of a cursor text (any failure: SEARCH_CURSOR_INVALID "cursor is not a valid
// continuation token"); version and node id are checked by the page.
Result<CursorToken> parse_cursor(std::string_view text);

// SipHash-1-3 (zero keys) of every request field that changes the result set; top_k, cursor,
// grouping, MMR and the method are left out.
u64 plan_fingerprint(const MemorySearchRequest& request);

// The option checks, in their fixed order; InvalidInput "<CODE>: <reason>".
Status validate_search_options(const MemorySearchRequest& request);

// One run for the request's top_k as target, without post-filters.
Result<std::pair<HitList, EntityBoostReport>> search_impl(SearchHost& host,
                                                          const MemorySearchRequest& request,
                                                          std::optional<index::IndexType> method,
                                                          const EntityBoost* boost);

// Without `with_cursor` the page carries no continuation token.
Result<MemorySearchPage> run_search_page(SearchHost& host, const MemorySearchRequest& request,
                                         std::optional<index::IndexType> method,
                                         bool with_cursor = true);
Result<MemorySearchPage> search_page(SearchHost& host, const MemorySearchRequest& request);
Result<HitList> search_with_method(SearchHost& host, const MemorySearchRequest& request,
                                   std::optional<index::IndexType> method);

// One page per valid namespace, merged by score (stable). A cursor is refused: it can belong
// to one namespace only.
Result<HitList> search_multi(SearchHost& host, const std::vector<std::string>& namespaces,
                             const MemorySearchRequest& request);

}  // namespace zuruver::search
