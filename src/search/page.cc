/*
 * Answers a memory search request with one page of ranked hits. `run_search_page` checks the
 * options and any continuation token, then loops: `search_impl` fetches `t` candidates, the
 * filters and shaping steps thin them, and a short page leads to a new fetch with `t` doubled.
 * Each fetch runs a text, vector and sparse generator as the request asks, and fuses their lists
 * by reciprocal rank when there are two or more. A token ties the next page to the same query by a
 * fingerprint and to a place in the ranking by the last hit shown. The remaining entry points wrap
 * this path for one method or for several namespaces.
 */
#include "search/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "core/counters.h"
#include "core/log.h"
#include "index/kernels.h"
#include "memory/unicode.h"
#include "search/dense.h"
#include "search/explain.h"
#include "search/fusion.h"
#include "search/lanes.h"
#include "search/lexical.h"
#include "search/shaping.h"
#include "search/siphash.h"
#include "search/sparse.h"
#include "storage/parallel.h"

namespace zuruver::search {

namespace {

spdlog::logger& search_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::search");
  return log;
}

// Both helpers build the same kind of error, so the code put before the reason is what tells a bad
// option from a bad cursor.
Error options_invalid(std::string reason) {
  return Error::invalid_input("SEARCH_OPTIONS_INVALID: " + reason);
}
Error cursor_invalid(std::string reason) {
  return Error::invalid_input("SEARCH_CURSOR_INVALID: " + reason);
}

// Stops at the largest u64 instead of wrapping. A token may carry any offset, and a wrapped sum
// would turn a huge one into a small fetch size.
u64 sat_add(u64 a, u64 b) {
  u64 r;
  return __builtin_add_overflow(a, b, &r) ? ~u64{0} : r;
}

// The low byte goes first by shifts, not by copying memory, so the bytes hashed for a fingerprint
// do not depend on the machine's byte order.
void put_u64(std::string& out, u64 v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u32(std::string& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Hashes the bit pattern, not the value: 0.0 and -0.0 compare equal but give different bytes.
void put_f32(std::string& out, float f) {
  u32 bits;
  std::memcpy(&bits, &f, 4);
  put_u32(out, bits);
}
// The flag goes first so that an absent value and a present 0.0 give different bytes.
void put_opt_f32(std::string& out, const std::optional<float>& f) {
  put_u64(out, f ? 1 : 0);
  if (f) put_f32(out, *f);
}

std::string format_float(float f) { return fmt::format("{}", f); }

}  // namespace

// An ordered object keeps the members in the order written here, which is also the order
// `parse_cursor` expects of the array form. Invalid UTF-8 in a key is replaced rather than thrown
// on; such a key no longer equals the record's, so the next page is placed by `offset` instead.
std::string encode_cursor(const CursorToken& t) {
  nlohmann::ordered_json j;
  j["v"] = t.v;
  j["fp"] = t.fp;
  j["offset"] = t.offset;
  j["key"] = t.key;
  j["node_id"] = t.node_id;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes an object with the five named members or an array of the five values in order. Unknown
// members of an object are ignored, a missing or mistyped one is refused, and each failure gives
// the same error. Whether the version is supported and the token fits the request is left to
// `run_search_page`.
Result<CursorToken> parse_cursor(std::string_view text) {
  const Error bad = cursor_invalid("cursor is not a valid continuation token");
  bool duplicate = false;
  std::set<std::string> seen;
  // The parser would silently keep one of two equal keys, so repeats are caught while it runs.
  // Depth 1 is the outer object; keys nested deeper are not compared.
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  // The last argument turns exceptions off: malformed text comes back as a discarded value, tested
  // next.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || duplicate) return std::unexpected(bad);

  const nlohmann::json *v = nullptr, *fp = nullptr, *offset = nullptr, *key = nullptr,
                       *node = nullptr;
  if (j.is_object()) {
    auto member = [&](const char* name) -> const nlohmann::json* {
      auto it = j.find(name);
      return it == j.end() ? nullptr : &*it;
    };
    v = member("v");
    fp = member("fp");
    offset = member("offset");
    key = member("key");
    node = member("node_id");
  } else if (j.is_array() && j.size() == 5) {
    v = &j[0];
    fp = &j[1];
    offset = &j[2];
    key = &j[3];
    node = &j[4];
  } else {
    return std::unexpected(bad);
  }
  if (!v || !fp || !offset || !key || !node) return std::unexpected(bad);
  // The unsigned test also refuses -1, 1.0 and integers too large for u64, which the parser stores
  // as floating point. The `get` calls below therefore convert without loss.
  if (!v->is_number_unsigned() || !fp->is_number_unsigned() || !offset->is_number_unsigned() ||
      !key->is_string() || !node->is_string()) {
    return std::unexpected(bad);
  }
  u64 version = v->get<u64>();
  // Must come before the narrowing: 257 cast to u8 would be 1 and pass for the supported version.
  if (version > 255) return std::unexpected(bad);
  CursorToken t;
  t.v = static_cast<u8>(version);
  t.fp = fp->get<u64>();
  t.offset = offset->get<u64>();
  t.key = key->get<std::string>();
  t.node_id = node->get<std::string>();
  return t;
}

namespace {
// One leading '+' is accepted and dropped, so "+7" reaches the parser as "7".
std::optional<NodeId> cursor_node_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_node_id(text);
}
}  // namespace

// Writes the fields that define the query and its filters into one byte string and hashes it.
// `top_k` is left out, so a later page may have another size, and so is `cursor`, so the request
// that carries a token hashes like the one that produced it. Changing the order or the encoding of
// a field changes the hash, and tokens already handed out are then refused.
u64 plan_fingerprint(const MemorySearchRequest& r) {
  std::string b;
  b.append(r.ns);
  // The byte 0xFF does not occur in valid UTF-8, so it marks where a text ends: without it "ab"
  // then "c" would give the same bytes as "a" then "bc".
  b.push_back('\xFF');
  put_u64(b, r.text_query ? 1 : 0);
  if (r.text_query) {
    b.append(*r.text_query);
    b.push_back('\xFF');
  }
  for (float f : r.query_vector) put_f32(b, f);
  if (r.query_sparse) {
    for (const auto& [dim, w] : *r.query_sparse) {
      put_u32(b, dim);
      put_f32(b, w);
    }
  }
  for (const auto& [name, value] : r.filters) {
    b.append(name);
    b.push_back('\xFF');
    b.append(value.debug_string());
    b.push_back('\xFF');
  }
  b.append(distance_metric_name(r.distance_metric));
  b.push_back('\xFF');
  b.push_back(r.explain ? 1 : 0);
  b.push_back(r.exclude_superseded ? 1 : 0);
  b.push_back(r.include_quarantined ? 1 : 0);
  put_opt_f32(b, r.min_confidence);
  put_u64(b, r.as_of_ms ? 1 : 0);
  if (r.as_of_ms) put_u64(b, *r.as_of_ms);
  if (r.valid_window) {
    put_u64(b, r.valid_window->from_ms);
    put_u64(b, r.valid_window->to_ms);
  }
  if (r.search_profile) {
    b.append(profile_debug_string(*r.search_profile));
    b.push_back('\xFF');
  }
  if (r.range) {
    put_opt_f32(b, r.range->min_score);
    put_opt_f32(b, r.range->max_score);
  }
  return siphash13(0, 0, b);
}

// Returns the first problem found. `run_search_page` calls it before anything else, and later
// steps lean on it: the MMR clamp needs `top_k` within the pool cap.
Status validate_search_options(const MemorySearchRequest& r) {
  if (r.range && r.range->min_score && !std::isfinite(*r.range->min_score)) {
    return std::unexpected(options_invalid("range.min_score must be finite"));
  }
  if (r.range && r.range->max_score && !std::isfinite(*r.range->max_score)) {
    return std::unexpected(options_invalid("range.max_score must be finite"));
  }
  // Equal bounds are accepted. Both are known to be finite here, so the comparison cannot be upset
  // by a NaN.
  if (r.range && r.range->min_score && r.range->max_score &&
      *r.range->min_score > *r.range->max_score) {
    return std::unexpected(options_invalid(
        fmt::format("range.min_score ({}) must be <= range.max_score ({})",
                    format_float(*r.range->min_score), format_float(*r.range->max_score))));
  }
  if (r.group_by) {
    // A field made up of Unicode white space counts as empty, hence the walk over code points
    // rather than bytes. `next_utf8` moves `pos` forward.
    bool blank = true;
    std::string_view f = r.group_by->field;
    for (std::size_t pos = 0; pos < f.size();) {
      if (!memory::is_white_space(memory::next_utf8(f, pos))) blank = false;
    }
    if (blank) return std::unexpected(options_invalid("group_by.field must not be empty"));
    if (r.group_by->group_size == 0) {
      return std::unexpected(options_invalid("group_by.group_size must be >= 1"));
    }
  }
  // The window includes its start and not its end, so equal ends would hold no instant at all.
  if (r.valid_window && r.valid_window->from_ms >= r.valid_window->to_ms) {
    return std::unexpected(
        options_invalid(fmt::format("valid_window.from_ms ({}) must be < valid_window.to_ms ({})",
                                    r.valid_window->from_ms, r.valid_window->to_ms)));
  }
  if (r.min_confidence &&
      (!std::isfinite(*r.min_confidence) || *r.min_confidence < 0.0f || *r.min_confidence > 1.0f)) {
    return std::unexpected(options_invalid("min_confidence must be finite and within [0, 1]"));
  }
  if (r.mmr) {
    // Written as a negated range test so that NaN is refused too: each comparison with NaN is
    // false.
    if (!(r.mmr->lambda >= 0.0f && r.mmr->lambda <= 1.0f)) {
      return std::unexpected(options_invalid("mmr.lambda must be within [0, 1]"));
    }
    if (r.mmr->fetch_k && *r.mmr->fetch_k == 0) {
      return std::unexpected(options_invalid("mmr.fetch_k must be >= 1"));
    }
    // The pool is [top_k, 16384]; a larger top_k would leave it without a valid size.
    if (r.top_k > kMmrPoolCap) {
      return std::unexpected(options_invalid(fmt::format("mmr requires top_k <= {}", kMmrPoolCap)));
    }
    if (r.cursor) {
      return std::unexpected(cursor_invalid("cursor pagination is not supported with mmr"));
    }
  }
  // A cursor with mmr has been turned down above, so this is left with grouping alone.
  // `run_search_page` likewise issues no token for either kind of request.
  if (!r.mmr && r.group_by && r.cursor) {
    return std::unexpected(cursor_invalid("cursor pagination is not supported with group_by"));
  }
  return {};
}

namespace {

// A host whose reads go to `inner` but which records no co-access: the generators of a request
// with several of them each read more candidates than the request returns, and only the
// returned hits count as read together, once.
class NoCoAccessHost final : public SearchHost {
 public:
  explicit NoCoAccessHost(SearchHost& inner) : inner_(inner) {}
  memory::IndexStore& index_store() override { return inner_.index_store(); }
  Result<std::unique_ptr<storage::ScanIterator>> scan_prefix_iter(
      storage::BackendPartition partition, std::string_view prefix) override {
    return inner_.scan_prefix_iter(partition, prefix);
  }
  Result<std::vector<UnifiedNode>> get_many(const std::vector<NodeId>& ids) override {
    return inner_.get_many(ids);
  }
  Result<std::vector<MemoryRecord>> get_records(const std::vector<NodeId>& ids) override {
    return inner_.get_records(ids);
  }
  void record_co_access(const std::vector<NodeId>&) override {}
  Status for_each_full_vector(
      std::span<const NodeId> ids,
      const std::function<void(NodeId, std::span<const float>)>& fn) override {
    return inner_.for_each_full_vector(ids, fn);
  }
  u64 payload_index_stamp() override { return inner_.payload_index_stamp(); }
  u64 vector_places_stamp() override { return inner_.vector_places_stamp(); }
  void locate_vectors(std::span<const NodeId> ids, std::span<u64> out) override {
    inner_.locate_vectors(ids, out);
  }
  Status for_each_full_vector_at(
      std::span<const NodeId> ids, std::span<const u64> places,
      const std::function<void(NodeId, std::span<const float>)>& fn) override {
    return inner_.for_each_full_vector_at(ids, places, fn);
  }
  std::shared_ptr<const index::IndexPort> current_index() override {
    return inner_.current_index();
  }
  const index::VectorStoreRef* vector_store() override { return inner_.vector_store(); }
  std::optional<FieldCardinality> cardinality(const std::string& field,
                                              const std::string& key) override {
    return inner_.cardinality(field, key);
  }
  std::optional<float> confidence_threshold() override { return inner_.confidence_threshold(); }

 private:
  // Borrowed, not owned: the wrapped host must outlive this object.
  SearchHost& inner_;
};

// Whether the vector generator of a hybrid search that runs after the text one may stop
// reading: the first `t` fused hits are settled once every fused score an unread index result
// could still make or raise stays below the t-th settled score. A contribution never grows with
// the position, and an unread result can land no higher than the hits read so far, so each
// unread one is bounded by the contribution at hits.size(). Reading then skips the records of
// results that could not reach the page. (Unread results are of unknown validity, so a text hit
// deep among them keeps the page open: the stop pays off mostly when the lists share little.)
class FusedTopSettled {
 public:
  // Sorting the (id, position) pairs lets `text_of` use a binary search, and puts the best
  // position first should an id come twice. The text list is kept by reference, so it must stay in
  // place and unchanged while this object is in use.
  FusedTopSettled(const HitList& text, u64 t, float k) : text_(text), t_(t), k_(k) {
    by_id_.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) by_id_.emplace_back(text[i].record.node_id, i);
    std::sort(by_id_.begin(), by_id_.end());
  }

  // The text hit's record of `id`, if any: fusion keeps the text list's copy of a record in both
  // lists, so the vector list needs only its identity and position.
  const MemoryRecord* held(NodeId id) const {
    // The pointer reaches into the text list and is good only while that list stays as it is;
    // fusion takes the list over afterwards.
    const std::size_t i = text_of(id);
    return i != kNowhere ? &text_[i].record : nullptr;
  }

  // Answers whether reading may stop. `hits` are the vector hits kept so far, `results` the
  // index's whole ranking, and `next` the first result not yet read. Fused scores are split into
  // those that can no longer change, gathered in `scores_`, and upper bounds for the rest, of
  // which the best is enough.
  bool operator()(const HitList& hits, const index::ScoredIds& results, std::size_t next) {
    // The places are worked out on the first call and reused, so one object serves one vector
    // search with one result list.
    if (!seen_) see(results);
    if (repeated_) return false;
    const float bound = fusion::rrf_contribution(k_, hits.size());
    scores_.clear();
    bool unsettled = false;
    float top_unsettled = 0.0f;
    // Keeps the best of the bounds under the same ordering that ranks fused hits. `top_unsettled`
    // means nothing until `unsettled` is set.
    auto raise = [&](float s) {
      if (!unsettled || fusion::score_before(s, top_unsettled)) top_unsettled = s;
      unsettled = true;
    };
    std::size_t text_unread = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      float s = fusion::rrf_contribution(k_, i);
      // A text hit falls into one of three cases. Absent from the results, its text part is final.
      // Unread, it could still gain up to `bound`, so it counts as unsettled and stays out of
      // `scores_`. Read, it gains the contribution of its place among the vector hits, or nothing
      // if it was not kept there.
      const std::size_t at = text_at_[i];
      if (at != kNowhere && at >= next) {
        ++text_unread;
        raise(s + bound);
        continue;
      }
      if (at != kNowhere) {
        const std::size_t j = position_in(hits, text_[i].record.node_id);
        if (j != kNowhere) s = s + fusion::rrf_contribution(k_, j);
      }
      scores_.push_back(s);
    }
    // Vector hits that are text hits too were scored in the loop above; counting them again would
    // make the list of settled scores look longer than it is.
    for (std::size_t j = 0; j < hits.size(); ++j) {
      if (!in_text(hits[j].record.node_id)) scores_.push_back(fusion::rrf_contribution(k_, j));
    }
    // With 10 results, `next` at 4 and one unread text hit, 6 are unread and 5 of them belong to
    // no text hit. The best any of those can make is the bare bound.
    if (results.size() - next > text_unread) raise(bound);  // unread results of no text hit
    if (scores_.size() < t_) return false;
    // Brings the t-th best score to index t - 1 without a full sort; `scores_` is rebuilt on each
    // call, so its order may be lost. `t_` must be at least 1, which `search_impl_inner` ensures
    // by returning early on 0.
    if (unsettled) {
      const auto nth = scores_.begin() + static_cast<std::ptrdiff_t>(t_ - 1);
      std::nth_element(scores_.begin(), nth, scores_.end(),
                       [](float a, float b) { return fusion::score_before(a, b); });
      // With t = 2, settled scores 0.030, 0.025 and 0.020 and a best bound of 0.024, reading may
      // stop. A bound of 0.025 would be a tie, and reading goes on because the unread hit might
      // take the place.
      if (!fusion::score_before(*nth, top_unsettled)) return false;
    }
    return distinct(results);
  }

 private:
  static constexpr std::size_t kNowhere = ~std::size_t{0};

  // Where each text hit is among the results.
  void see(const index::ScoredIds& results) {
    seen_ = true;
    text_at_.assign(text_.size(), kNowhere);
    for (std::size_t r = 0; r < results.size(); ++r) {
      const std::size_t i = text_of(results[r].first);
      if (i == kNowhere) continue;
      // Both copies of a repeated id lead to the same text hit, so a place that is already filled
      // reveals the repeat. From then on the stop is refused.
      if (text_at_[i] != kNowhere) repeated_ = true;
      text_at_[i] = r;
    }
  }
  // Whether no result is repeated (one would add to a settled score); asked only before a stop,
  // which seldom comes: a sort of the results costs more than the check of one batch.
  bool distinct(const index::ScoredIds& results) {
    // Worked out once and kept. A repeat found here also sets `repeated_`, so later calls give up
    // before scoring anything.
    if (!distinct_) {
      std::vector<NodeId> ids;
      ids.reserve(results.size());
      for (const auto& r : results) ids.push_back(r.first);
      std::sort(ids.begin(), ids.end());
      distinct_ = std::adjacent_find(ids.begin(), ids.end()) == ids.end();
      repeated_ = !*distinct_;
    }
    return *distinct_;
  }
  // Gives the position in the list of kept hits, which is what fusion ranks by, not the place
  // among the raw index results.
  static std::size_t position_in(const HitList& hits, NodeId id) {
    for (std::size_t j = 0; j < hits.size(); ++j) {
      if (hits[j].record.node_id == id) return j;
    }
    return kNowhere;
  }
  // The text hit of `id` (the first, were one repeated), or kNowhere.
  std::size_t text_of(NodeId id) const {
    auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                               [](const auto& e, NodeId want) { return e.first < want; });
    return it != by_id_.end() && it->first == id ? it->second : kNowhere;
  }
  bool in_text(NodeId id) const {
    const std::size_t i = text_of(id);
    return i != kNowhere && text_at_[i] != kNowhere;
  }

  const HitList& text_;
  const u64 t_;
  const float k_;
  bool seen_ = false;
  bool repeated_ = false;  // a result is known to come twice
  std::optional<bool> distinct_;
  std::vector<std::pair<NodeId, std::size_t>> by_id_;  // text hits by node id
  std::vector<std::size_t> text_at_;  // a text hit's place among the results, or kNowhere
  std::vector<float> scores_;         // settled fused scores, per call
};

// Whether the vector list may name the text list's records without reading them: fusion keeps
// the text list's copy of a record both lists hold.
bool may_share_text_records(const MemorySearchRequest& request, const QueryParts& parts,
                            const EntityBoost* boost) {
  // Limited to plain two-list fusion: a sparse part sends the lists through `fuse_rrf_many_impl`,
  // and explain ranks the vector list in its own right.
  return parts.text && parts.vector && !parts.sparse && !request.explain && boost == nullptr;
}

// The reads may stop early only where the fused page is all that is kept of the lists.
bool may_settle_early(const MemorySearchRequest& request, const QueryParts& parts,
                      const EntityBoost* boost) {
  // The stop relies on a contribution that does not grow with the position. A negative constant
  // could bring the reciprocal's denominator to zero or below and break that.
  return may_share_text_records(request, parts, boost) && request.filters.empty() &&
         std::isfinite(parts.rrf_k) && parts.rrf_k >= 0.0f;
}

// Runs one search for `top_k` hits: checks, generators, fusion, cut, then explanations. It ignores
// the cursor and the filters on time, confidence and quarantine, which `run_search_page` applies
// to the result.
Result<std::pair<HitList, EntityBoostReport>> search_impl_inner(
    SearchHost& host, const MemorySearchRequest& request, std::optional<index::IndexType> method,
    const EntityBoost* boost) {
  ZR_TRY(memory::validate_namespace(request.ns));
  ZR_TRY(memory::validate_metadata(request.filters));
  QueryParts parts = query_parts(request);
  const u64 t = request.top_k;
  if (t == 0) return std::pair<HitList, EntityBoostReport>{};
  // A vector of zero length has no direction, so its cosine is undefined; it is refused before a
  // generator runs. Taking the product of `q` with itself yields its squared length: for (3, 4)
  // that is 25, and `n` is 5.
  if (!request.query_vector.empty() && request.distance_metric == DistanceMetric::Cosine) {
    std::span<const float> q = request.query_vector;
    float n = std::sqrt(index::dot_norm(q, q).norm_b_sq);
    if (n < index::kEpsilon) {
      return std::unexpected(Error::invalid_input(std::string(kZeroNormCosine)));
    }
  }
  const RunningSearch running;
  const u64 n = fused_candidate_count(t, request.search_profile);
  const int count = (parts.text ? 1 : 0) + (parts.vector ? 1 : 0) + (parts.sparse ? 1 : 0);
  // Lists to be fused are read deeper than the page, because a hit placed low in both can beat one
  // placed high in a single list. A lone list is the page itself, so `t` is enough.
  const u64 each = count >= 2 ? n : t;
  auto start = std::chrono::steady_clock::now();

  std::optional<HitList> text_list, vector_list, sparse_list;
  FilterCandidates filter_ids;  // read once for both generators
  NoCoAccessHost quiet(host);
  // A lone generator gets the real host, because `record_co_access` is called below for fused
  // pages alone.
  SearchHost& gen = count >= 2 ? static_cast<SearchHost&>(quiet) : host;
  auto text_search = [&] {
    return lexical_search(gen, request.ns, *parts.text, request.filters, each, DocStatsRead::Auto,
                          &filter_ids);
  };
  auto vector_search = [&](const VectorReadStop* stop) {
    return vector_memory_search(gen, request.ns, request.query_vector, request.filters, each,
                                request.distance_metric, method, &filter_ids, stop);
  };
  if (parts.text && parts.vector && search_lanes(2, 1) >= 2) {
    // The generators are independent: an idle worker runs the vector one beside this thread.
    // (The text one stays here: the lists it builds for the cache are allocated by this thread,
    // not spread over the workers' heaps.)
    std::optional<Result<HitList>> vector_result;
    storage::PoolTask vector_task([&] { vector_result.emplace(vector_search(nullptr)); });
    Result<HitList> text_result = text_search();
    // Wait before looking at either result: returning early on a text error would destroy
    // `vector_result` while the task may still be writing to it.
    vector_task.wait();
    text_list = ZR_TRY(std::move(text_result));
    vector_list = ZR_TRY(std::move(*vector_result));
  } else {
    if (parts.text) text_list = ZR_TRY(text_search());
    const bool settle = may_settle_early(request, parts, boost);
    if (settle || (!request.filters.empty() && may_share_text_records(request, parts, boost))) {
      // After the text list, the vector one never reads a record the text list holds: a
      // filtered list reads every record it keeps, and lists of the same filters share many.
      // Unfiltered, it also reads only while unread results could still change the first t
      // fused hits (a hit read only to be cut off costs a record read).
      FusedTopSettled settled(*text_list, t, parts.rrf_k);
      VectorReadStop stop;
      // Passed by reference so that the places and flags gathered in one call are there for the
      // next, and are the same object `held` uses. Left unset for a filtered request, which then
      // shares records but reads to the end.
      if (settle) stop.done = std::ref(settled);
      stop.held = [&settled](NodeId id) { return settled.held(id); };
      vector_list = ZR_TRY(vector_search(&stop));
    } else if (parts.vector) {
      vector_list = ZR_TRY(vector_search(nullptr));
    }
  }
  if (parts.sparse) {
    sparse_list =
        ZR_TRY(sparse_memory_search(gen, request.ns, *request.query_sparse, request.filters, each));
  }
  // Taken now because fusion moves the lists away. They keep each hit's rank in its own list for
  // the explanations.
  std::optional<debug::RankMap> text_ranks, vector_ranks;
  if (request.explain) {
    if (text_list) text_ranks = debug::rank_map(*text_list);
    if (vector_list) vector_ranks = debug::rank_map(*vector_list);
  }

  HitList hits;
  EntityBoostReport boosts;
  if (count >= 2) {
    u64 fused_len = 0;
    if (text_list && vector_list && !sparse_list) {
      auto [fused, report, b] = fusion::fuse_rrf_impl(
          std::move(*text_list), std::move(*vector_list), boost, parts.rrf_k, t);
      hits = std::move(fused);
      boosts = std::move(b);
      fused_len = report.fused_candidates;
    } else {
      std::vector<HitList> lists;
      for (auto* l : {&text_list, &vector_list, &sparse_list}) {
        if (*l) lists.push_back(std::move(**l));
      }
      auto [fused, b] = fusion::fuse_rrf_many_impl(std::move(lists), boost, parts.rrf_k);
      hits = std::move(fused);
      boosts = std::move(b);
      // Read before the cut to `t`, so the metric counts every fused candidate and not just those
      // returned.
      fused_len = hits.size();
    }
    if (hits.size() > t) hits.resize(t);
    // Being read together takes at least two hits. The call goes to `host`, since the wrapper
    // given to the generators drops it.
    if (hits.size() >= 2) {
      std::vector<NodeId> ids;
      ids.reserve(hits.size());
      for (const auto& h : hits) ids.push_back(h.record.node_id);
      host.record_co_access(ids);
    }
    // Explained requests stay out of the query counters. The time and the number of fused
    // candidates are recorded just for searches with both a text and a vector part.
    if (!request.explain) {
      metrics::core::PLANNER_HYBRID_QUERIES_TOTAL.add(1);
      if (parts.text && parts.vector) {
        metrics::core::LAST_HYBRID_QUERY_MS.record(metrics::elapsed_ms(start));
        metrics::core::HYBRID_CANDIDATES_FUSED_TOTAL.add(fused_len);
      }
    }
  } else if (text_list) {
    hits = std::move(*text_list);
    if (!request.explain) metrics::core::PLANNER_TEXT_ONLY_QUERIES_TOTAL.add(1);
  } else if (vector_list) {
    hits = std::move(*vector_list);
    if (!request.explain) metrics::core::PLANNER_VECTOR_ONLY_QUERIES_TOTAL.add(1);
  } else if (sparse_list) {
    hits = std::move(*sparse_list);
    if (!request.explain) metrics::core::PLANNER_SPARSE_ONLY_QUERIES_TOTAL.add(1);
  }

  // Runs after the cut, so no explanation is built for a hit that is not returned. One failure
  // fails the whole search. A generator that did not run passes a null rank map.
  if (request.explain) {
    for (auto& h : hits) {
      h.explanation =
          ZR_TRY(debug::explain_hit(host, parts.text, h, text_ranks ? &*text_ranks : nullptr,
                                    vector_ranks ? &*vector_ranks : nullptr));
    }
  }
  return std::pair<HitList, EntityBoostReport>{std::move(hits), std::move(boosts)};
}

// Tells whether something after the search may remove hits. If nothing can, a short page means
// that the search has no more to give, and fetching again would be wasted. A cursor counts because
// the hits of earlier pages are dropped.
bool has_post_filter(const MemorySearchRequest& r, bool threshold_in_force) {
  // Superseded removal thins a page like the other filters, so it may fetch again too.
  return r.cursor || r.range || r.group_by || r.as_of_ms || r.valid_window || r.min_confidence ||
         !r.include_quarantined || threshold_in_force || r.exclude_superseded;
}

// Keeps the order of the remaining hits, which is their rank.
template <class Pred>
void drop_if(HitList& hits, Pred pred) {
  std::erase_if(hits, pred);
}

}  // namespace

Result<std::pair<HitList, EntityBoostReport>> search_impl(SearchHost& host,
                                                          const MemorySearchRequest& request,
                                                          std::optional<index::IndexType> method,
                                                          const EntityBoost* boost) {
  auto r = search_impl_inner(host, request, method, boost);
  if (!r) search_log().error("search_impl failed: error={}", r.error().to_string());
  return r;
}

// Here `k` is the page size and `t` the number of candidates to fetch, which starts at `k` or
// above and grows when the filters leave too few. A token is checked in full before the first
// search.
Result<MemorySearchPage> run_search_page(SearchHost& host, const MemorySearchRequest& request,
                                         std::optional<index::IndexType> method, bool with_cursor) {
  ZR_TRY(validate_search_options(request));
  MemorySearchPage page;
  const u64 k = request.top_k;
  if (k == 0) return page;

  std::optional<CursorToken> token;
  std::optional<NodeId> anchor_id;
  if (request.cursor) {
    token = ZR_TRY(parse_cursor(*request.cursor));
    if (token->v != 1) {
      return std::unexpected(
          cursor_invalid(fmt::format("unsupported cursor version {}", token->v)));
    }
    anchor_id = cursor_node_id(token->node_id);
    if (!anchor_id) return std::unexpected(cursor_invalid("cursor carries an invalid node id"));
    // An offset and an anchor hit mean something only in the ranking they came from, so a token is
    // refused once the query or a hashed filter differs.
    if (token->fp != plan_fingerprint(request)) {
      return std::unexpected(cursor_invalid(
          "cursor does not belong to this search request (plan fingerprint mismatch)"));
    }
  }

  u64 t = k;
  // The default pool is five times `k`: 50 for a `k` of 10. A `fetch_k` of 3 would be raised to
  // 10, and a `k` of 5000 is held to 16384. The clamp needs its lower bound not to exceed the
  // upper one, which the validation has ensured.
  if (request.mmr) {
    t = std::clamp(request.mmr->fetch_k.value_or(sat_add(k, sat_add(k, sat_add(k, sat_add(k, k))))),
                   k, kMmrPoolCap);
  }
  // The earlier pages are fetched again along with the new one: offset 20 and `k` 10 ask for 30,
  // unless the cap is lower.
  if (token) {
    // The offset comes from outside: it may ask for earlier pages up to the growth cap only.
    t = std::max(t, std::min(sat_add(token->offset, k), std::max(kCandidateCap, k)));
  }

  // The configured threshold is in force only when it is a valid confidence.
  const std::optional<float> configured = host.confidence_threshold();
  // A missing threshold becomes -1, which fails the range test below just as NaN does, so both
  // leave the filter off.
  const float threshold_value = configured.value_or(-1.0f);
  const bool threshold_on =
      std::isfinite(threshold_value) && threshold_value >= 0.0f && threshold_value <= 1.0f;
  // Read once, so that each round of the loop judges expiry by the same instant.
  const u64 now = request.exclude_superseded ? memory::now_ms() : 0;
  const bool may_refetch = has_post_filter(request, threshold_on);

  HitList list;
  bool all_quarantined = false;
  // Each round starts over from the request with a larger `t` and replaces the previous list, so
  // nothing is merged and no hit is doubled between rounds.
  while (true) {
    MemorySearchRequest run = request;
    run.top_k = t;
    run.cursor.reset();
    auto [hits, boosts] = ZR_TRY(search_impl(host, run, method, nullptr));
    page.boost_provenance = std::move(boosts);
    // Counted before the filters: fewer than `t` means the search itself ran out, and a larger `t`
    // would bring nothing more.
    const u64 r = hits.size();

    // Goes first so that `all_quarantined` reflects quarantine alone: true when the search found
    // hits and this step removed them all.
    if (!request.include_quarantined) {
      bool had = !hits.empty();
      drop_if(hits,
              [](const MemorySearchHit& h) { return h.record.quarantined_at_ms.has_value(); });
      all_quarantined = had && hits.empty();
    } else {
      all_quarantined = false;
    }
    if (request.exclude_superseded) {
      drop_if(hits, [now](const MemorySearchHit& h) {
        return h.record.superseded_by.has_value() ||
               (h.record.invalid_at_ms && *h.record.invalid_at_ms <= now);
      });
    }
    // A record holds from `valid_at_ms` up to but not including `invalid_at_ms`. For 100, one that
    // becomes valid at 100 stays and one that ends at 100 goes.
    if (request.as_of_ms) {
      const u64 a = *request.as_of_ms;
      drop_if(hits, [a](const MemorySearchHit& h) {
        return h.record.valid_at_ms > a || (h.record.invalid_at_ms && *h.record.invalid_at_ms <= a);
      });
    }
    // Keeps records whose validity overlaps the window. For 100 to 200, one starting at 200 or
    // ending at 100 goes, while one valid from 50 to 101 stays.
    if (request.valid_window) {
      const ValidWindow w = *request.valid_window;
      drop_if(hits, [w](const MemorySearchHit& h) {
        return h.record.valid_at_ms >= w.to_ms ||
               (h.record.invalid_at_ms && *h.record.invalid_at_ms <= w.from_ms);
      });
    }
    if (request.min_confidence) {
      const float m = *request.min_confidence;
      drop_if(hits, [m](const MemorySearchHit& h) { return h.record.confidence < m; });
    }
    // Applied on top of `min_confidence`, so the higher of the two decides. A confidence equal to
    // the limit is kept.
    if (threshold_on) {
      const float m = threshold_value;
      drop_if(hits, [m](const MemorySearchHit& h) { return h.record.confidence < m; });
    }

    // The order matters: the range judges the scores the search gave, MMR chooses from what is
    // left, and grouping sees just what MMR returned.
    if (request.range) hits = apply_score_range(std::move(hits), *request.range);
    if (request.mmr) hits = apply_mmr(std::move(hits), *request.mmr, k);
    if (request.group_by) hits = apply_group_by(std::move(hits), *request.group_by, k);

    if (token) {
      auto it = std::find_if(hits.begin(), hits.end(), [&](const MemorySearchHit& h) {
        return h.record.node_id == *anchor_id && h.record.key == token->key;
      });
      // Resumes after the last hit already shown, wherever it ranks now: found at index 9, it
      // drops 10 hits. If it is gone, the count of hits shown is dropped instead, held to the
      // list's size. This comes after the filters because the offset counts hits that passed them.
      std::size_t drop = it != hits.end()
                             ? static_cast<std::size_t>(it - hits.begin()) + 1
                             : static_cast<std::size_t>(std::min<u64>(token->offset, hits.size()));
      hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    list = std::move(hits);
    const u64 c = list.size();
    // Fetches again only if the page is short, `t` can still grow, the search filled its quota and
    // a filter may have caused the gap. Doubling, as in 10, 20, 40, reaches the cap in few rounds,
    // and the cap ends the loop.
    if (c < k && t < kCandidateCap && r >= t && may_refetch) {
      t = std::min(sat_add(t, t), kCandidateCap);
      continue;
    }
    break;
  }

  // Set for an empty page while a threshold is in force, whichever step removed the last hit.
  page.confidence_threshold_emptied = threshold_on && list.empty();
  if (page.confidence_threshold_emptied) page.all_candidates_quarantined = all_quarantined;
  // A full page gets a token even when nothing follows, so the next page may turn out empty.
  if (with_cursor && list.size() >= k && !request.mmr && !request.group_by) {
    CursorToken next;
    next.fp = plan_fingerprint(request);
    // The running total of hits handed out: 10, 20, 30 for pages of 10.
    next.offset = token ? sat_add(token->offset, k) : k;
    // The anchor is the last hit of this page, not of the list, which may be longer; the cut comes
    // below.
    const MemorySearchHit& last = list[static_cast<std::size_t>(k - 1)];
    next.key = last.record.key;
    next.node_id = node_id_to_string(last.record.node_id);
    page.next_cursor = encode_cursor(next);
  }
  if (list.size() > k) list.resize(static_cast<std::size_t>(k));
  page.hits = std::move(list);
  return page;
}

Result<MemorySearchPage> search_page(SearchHost& host, const MemorySearchRequest& request) {
  auto page = ZR_TRY(run_search_page(host, request, std::nullopt));
  page.boost_provenance.clear();
  return page;
}

// Hands `method` on to the vector generator and returns bare hits, without the page's flags.
Result<HitList> search_with_method(SearchHost& host, const MemorySearchRequest& request,
                                   std::optional<index::IndexType> method) {
  // Only the hits are returned: the continuation token (a fingerprint and a JSON text) is not made.
  auto page = ZR_TRY(run_search_page(host, request, method, /*with_cursor=*/false));
  return std::move(page.hits);
}

// Asks each namespace for a full `top_k`, since the best hits may all lie in one of them, then
// merges by score. A namespace with an invalid name is skipped, but a search that fails ends the
// whole call with its error.
Result<HitList> search_multi(SearchHost& host, const std::vector<std::string>& namespaces,
                             const MemorySearchRequest& request) {
  if (namespaces.empty() || request.top_k == 0) return HitList{};
  if (request.cursor) {
    return std::unexpected(options_invalid("cursor pagination is not supported with search_multi"));
  }
  HitList all;
  for (const auto& ns : namespaces) {
    if (!memory::validate_namespace(ns)) continue;
    MemorySearchRequest copy = request;
    copy.ns = ns;
    auto page = ZR_TRY(search_page(host, copy));
    for (auto& h : page.hits) all.push_back(std::move(h));
  }
  // A stable sort leaves equal scores in the order of `namespaces`, and within one namespace in
  // page order.
  std::stable_sort(all.begin(), all.end(), [](const MemorySearchHit& a, const MemorySearchHit& b) {
    return fusion::score_before(a.score, b.score);
  });
  if (all.size() > request.top_k) all.resize(static_cast<std::size_t>(request.top_k));
  return all;
}

}  // namespace zuruver::search
