#include "search/lexical.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/codec.h"
#include "core/counters.h"
#include "memory/doc_table.h"
#include "memory/index_state.h"
#include "memory/text_lists.h"
#include "search/fusion.h"
#include "search/lanes.h"
#include "search/selectivity.h"

namespace zuruver::search {

using memory::TextQueryPlan;

TextQueryPlan lexical_query_plan(std::string_view query) {
  TextQueryPlan raw = memory::query_plan(query);
  TextQueryPlan out;
  for (const auto& phrase : raw.phrases) {
    std::vector<std::string> tokens;
    for (const auto& word : phrase) {
      for (auto& t : memory::tokenize(word)) tokens.push_back(std::move(t));
    }
    if (tokens.empty()) continue;
    for (const auto& t : tokens) out.terms.insert(t);
    out.phrases.push_back(std::move(tokens));
  }
  for (const auto& word : raw.terms) {
    for (auto& t : memory::tokenize(word)) out.terms.insert(std::move(t));
  }
  return out;
}

const std::vector<u32>* find_positions(const PositionsMap& positions, std::string_view word) {
  auto it = positions.find(std::string(word));
  return it == positions.end() ? nullptr : &it->second;
}

bool text_positions_match_phrase(const PositionsMap& positions,
                                 const std::vector<std::string>& phrase) {
  if (phrase.empty()) return true;
  const std::vector<u32>* first = find_positions(positions, phrase[0]);
  if (first == nullptr) return false;
  if (phrase.size() == 1) return !first->empty();
  constexpr u32 kMax = std::numeric_limits<u32>::max();
  for (u32 p : *first) {
    bool ok = true;
    for (std::size_t i = 1; i < phrase.size() && ok; ++i) {
      const std::vector<u32>* next = find_positions(positions, phrase[i]);
      if (next == nullptr) {
        ok = false;
        break;
      }
      u64 want64 = static_cast<u64>(p) + i;
      u32 want = want64 > kMax ? kMax : static_cast<u32>(want64);
      bool found = false;
      for (u32 q : *next) {
        if (q == want) {
          found = true;
          break;
        }
      }
      ok = found;
    }
    if (ok) return true;
  }
  return false;
}

float bm25_idf(float n, float df) { return std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f); }

namespace {
// Inline where lists are filled: a common word's first sight computes one per posting.
inline float bm25_inline(float idf, float tf, float dl, float avgdl) {
  float norm = dl / avgdl;
  norm = norm * 0.75f;
  norm = norm + 0.25f;
  norm = norm * 1.2f;
  norm = tf + norm;
  float num = tf * 2.2f;
  return idf * (num / norm);
}
}  // namespace

float bm25_contribution(float idf, float tf, float dl, float avgdl) {
  return bm25_inline(idf, tf, dl, avgdl);
}


namespace {

// One candidate record of a phrase search: the key its postings name, its length once read,
// and its positions per query word.
struct Candidate {
  std::string key;
  NodeId node_id = 0;
  u32 doc_len = 0;
  PositionsMap positions;
};

struct ScoredPosting {
  u32 slot = 0;
  u32 tf = 0;
};

// Node id -> candidate slot, open addressing with linear probing: one probe per posting, where
// a node-based map allocated per candidate.
class SlotMap {
 public:
  explicit SlotMap(std::size_t expect) {
    grow(std::bit_ceil(std::max<std::size_t>(16, expect * 2)));
  }
  // The slot of `id`, entered as `next` when absent; `fresh` tells which.
  u32 find_or_add(NodeId id, u32 next, bool& fresh) {
    if ((used_ + 1) * 2 > keys_.size()) grow(keys_.size() * 2);
    std::size_t i = place(id);
    fresh = vals_[i] == kFree;
    if (fresh) {
      keys_[i] = id;
      vals_[i] = next;
      ++used_;
    }
    return vals_[i];
  }

 private:
  static constexpr u32 kFree = ~u32{0};
  std::size_t place(NodeId id) const {
    const std::size_t mask = keys_.size() - 1;
    u64 h = (static_cast<u64>(id) ^ (static_cast<u64>(id >> 64) * 0x9E3779B97F4A7C15ull)) *
            0xD6E8FEB86659FD93ull;
    for (std::size_t i = (h ^ (h >> 32)) & mask;; i = (i + 1) & mask) {
      if (vals_[i] == kFree || keys_[i] == id) return i;
    }
  }
  void grow(std::size_t capacity) {
    std::vector<NodeId> keys = std::exchange(keys_, std::vector<NodeId>(capacity));
    std::vector<u32> vals = std::exchange(vals_, std::vector<u32>(capacity, kFree));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (vals[i] == kFree) continue;
      std::size_t j = place(keys[i]);
      keys_[j] = keys[i];
      vals_[j] = vals[i];
    }
  }
  std::vector<NodeId> keys_;
  std::vector<u32> vals_;
  std::size_t used_ = 0;
};

Error doc_stats_missing() { return Error::not_found("document_stats", "unknown"); }
Error doc_stats_mismatch() {
  return Error::search(
      ChainedError::msg("text_query found posting/doc stats mismatch; run rebuild_index"));
}

// A record whose length is to be read: its key and node id, and where the length goes.
struct LenTarget {
  std::string_view key;
  NodeId node_id = 0;
  u32* doc_len = nullptr;
};

Status set_doc_len(const LenTarget& t, const memory::TextDocStats& stats) {
  if (stats.node_id != t.node_id) return std::unexpected(doc_stats_mismatch());
  *t.doc_len = stats.doc_len;
  return {};
}

// Document lengths by one ascending scan of the namespace's document statistics, merged with
// the targets (ascending by key); the scan stops after the last target.
Status read_doc_lens_by_scan(SearchHost& host, std::string_view ns,
                             const std::vector<LenTarget>& targets) {
  const std::string prefix = memory::doc_stats_key(ns, "");
  auto iter = ZR_TRY(host.scan_prefix_iter(storage::BackendPartition::TextIndex, prefix));
  std::size_t pos = 0;
  while (pos < targets.size()) {
    auto item = iter->next_view();
    if (!item) break;
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto [key, value] = **item;
    if (key.size() < prefix.size()) continue;
    std::string_view record_key = std::string_view(key).substr(prefix.size());
    const LenTarget& t = targets[pos];
    int cmp = t.key.compare(record_key);
    if (cmp < 0) return std::unexpected(doc_stats_missing());
    if (cmp > 0) continue;
    auto stats = memory::decode_doc_stats(value, ns, record_key);
    if (!stats) {
      // The point loader words the damage as every other statistics read does.
      auto loaded = ZR_TRY(memory::load_text_doc_stats(host.index_store(), ns, t.key));
      if (!loaded) return std::unexpected(doc_stats_missing());
      stats = *loaded;
    }
    ZR_TRY(set_doc_len(t, *stats));
    ++pos;
  }
  if (pos < targets.size()) return std::unexpected(doc_stats_missing());
  return {};
}

Status read_doc_lens_by_point(SearchHost& host, std::string_view ns,
                              const std::vector<LenTarget>& targets) {
  for (const LenTarget& t : targets) {
    auto loaded = ZR_TRY(memory::load_text_doc_stats(host.index_store(), ns, t.key));
    if (!loaded) return std::unexpected(doc_stats_missing());
    ZR_TRY(set_doc_len(t, *loaded));
  }
  return {};
}

using DocTable = memory::TextStatsCache::DocTable;

// The namespace's cached length table, read now when `candidates` records would be read by a
// scan anyway; null when lengths are to be read key by key.
Result<std::shared_ptr<const DocTable>> doc_table_for(SearchHost& host, std::string_view ns,
                                                      u64 candidates, u64 doc_count,
                                                      DocStatsRead doc_read) {
  if (doc_read != DocStatsRead::Auto) return std::shared_ptr<const DocTable>();
  memory::TextStatsCache& cache = host.index_store().text_stats_cache();
  if (auto table = cache.find_doc_table(ns)) return table;
  if (!doc_stats_by_scan(candidates, doc_count)) return std::shared_ptr<const DocTable>();
  // Taken before the scan: a table read across a text-index write is not kept.
  const u64 stamp = cache.postings_stamp();
  const std::string prefix = memory::doc_stats_key(ns, "");
  auto docs = ZR_TRY(host.scan_prefix_iter(storage::BackendPartition::TextIndex, prefix));
  auto table = ZR_TRY(memory::read_doc_table(*docs, ns, doc_count));
  if (table) cache.insert_doc_table(ns, table, stamp);
  return table;
}

// Fills the targets' lengths (targets ascending by key): from the namespace's length table or
// the document cache where they hold them, the rest read (and cached) in one pass in key order.
Status read_doc_lens(SearchHost& host, std::string_view ns,
                     const std::vector<LenTarget>& all_targets, u64 doc_count,
                     DocStatsRead doc_read) {
  memory::TextStatsCache& cache = host.index_store().text_stats_cache();
  auto table = ZR_TRY(doc_table_for(host, ns, all_targets.size(), doc_count, doc_read));
  std::vector<LenTarget> rest;
  if (table) {
    for (const LenTarget& t : all_targets) {
      if (auto len = table->find(t.node_id)) {
        *t.doc_len = *len;
      } else {
        rest.push_back(t);
      }
    }
    if (rest.empty()) return {};
  }
  const std::vector<LenTarget>& targets = table ? rest : all_targets;
  std::vector<std::string_view> keys;
  keys.reserve(targets.size());
  for (const LenTarget& t : targets) keys.push_back(t.key);
  std::vector<memory::TextStatsCache::DocLookup> found;
  cache.find_docs(ns, keys, found);
  std::vector<LenTarget> missing;
  std::vector<u64> stamps;
  missing.reserve(targets.size());
  stamps.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (found[i].stats) {
      ZR_TRY(set_doc_len(targets[i], *found[i].stats));
    } else {
      missing.push_back(targets[i]);
      stamps.push_back(found[i].stamp);
    }
  }
  if (missing.empty()) return {};
  const bool scan =
      doc_read == DocStatsRead::Scan ||
      (doc_read == DocStatsRead::Auto && doc_stats_by_scan(missing.size(), doc_count));
  if (scan) {
    ZR_TRY(read_doc_lens_by_scan(host, ns, missing));
  } else {
    ZR_TRY(read_doc_lens_by_point(host, ns, missing));
  }
  for (std::size_t i = 0; i < missing.size(); ++i) {
    cache.insert_doc(ns, missing[i].key, {missing[i].node_id, *missing[i].doc_len}, stamps[i]);
  }
  return {};
}

// Reads the best candidates' records, records their co-access and counts the query.
HitList finish_hits(SearchHost& host, HitList hits, std::chrono::steady_clock::time_point start,
                    u64 postings_scored) {
  if (hits.size() >= 2) {
    std::vector<NodeId> ids;
    ids.reserve(hits.size());
    for (const auto& h : hits) ids.push_back(h.record.node_id);
    host.record_co_access(ids);
  }
  metrics::core::LAST_TEXT_LEXICAL_QUERY_MS.record(metrics::elapsed_ms(start));
  metrics::core::TEXT_LEXICAL_QUERIES_TOTAL.add(1);
  metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.add(postings_scored);
  return hits;
}

Result<HitList> finish_lexical(SearchHost& host, std::vector<ScoredNode> candidates,
                               std::string_view ns, const Filters& filters, u64 limit,
                               std::chrono::steady_clock::time_point start, u64 postings_scored,
                               bool prefiltered = false) {
  HitList hits =
      ZR_TRY(read_ranked_hits(host, std::move(candidates), ns, filters, limit, prefiltered));
  return finish_hits(host, std::move(hits), start, postings_scored);
}

// The first index at or after `from` whose id is at least `id`, in ids ascending by index
// (galloping, then halving).
template <class Id, class IdAt>
std::size_t gallop(std::size_t from, std::size_t size, Id id, const IdAt& id_at) {
  if (from >= size || id_at(from) >= id) return from;
  std::size_t step = 1, lo = from, hi = from + 1;
  while (hi < size && id_at(hi) < id) {
    lo = hi;
    step *= 2;
    hi = std::min(size, hi + step);
  }
  while (lo + 1 < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (id_at(mid) < id) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

using PostingList = memory::TextStatsCache::PostingList;

// A cached list's arrays with the records named one way for every word of a search: by their
// places in one length table (Id u32) or by node id.
template <class Id>
struct ListView {
  const Id* ids = nullptr;
  const Id* block_last = nullptr;
  const PostingList* list = nullptr;
};

// One query word's cached postings, ascending by record, with a bound on any one posting's
// contribution and bounds per block of postings. The list's arrays are held flat: the pruning
// loop reads them for every record.
template <class Id>
struct SortedTerm {
  static constexpr std::size_t kBlock = PostingList::kBlock;

  SortedTerm(std::size_t word_at, const ListView<Id>& view, float idf)
      : word(word_at),
        ids(view.ids),
        contrib(view.list->contrib.data()),
        block_max(view.list->block_max.data()),
        block_last(view.block_last),
        size(view.list->size()),
        blocks_n(view.list->block_max.size()),
        // A positive weight makes every contribution finite and non-negative, so that maxima
        // bound sums; under any other no record is passed over.
        blocks(idf > 0.0f),
        bound(idf > 0.0f ? view.list->max_contribution : std::numeric_limits<float>::infinity()) {}

  std::size_t word;  // place in query-word order
  const Id* ids;
  const float* contrib;
  const float* block_max;
  const Id* block_last;
  std::size_t size;
  std::size_t blocks_n;
  bool blocks;  // the block maxima may bound records (else `bound` does, unbounded)
  float bound;
  std::size_t pos = 0;

  bool done() const { return pos >= size; }
  Id id() const { return ids[pos]; }
  // A bound on the contributions of the current block's postings.
  float block_bound() const { return blocks ? block_max[pos / kBlock] : bound; }
  Id last_of_block() const { return block_last[pos / kBlock]; }
  std::size_t block_end() const { return std::min(size, (pos / kBlock + 1) * kBlock); }
  // Moves past the current block's postings up to `last`.
  void skip_through(Id last) {
    pos = static_cast<std::size_t>(std::upper_bound(ids + pos, ids + block_end(), last) - ids);
  }
  // Moves to the first block whose last id is at least `target` (ids only grow); none: done.
  void seek_block(Id target) {
    if (done() || block_last[pos / kBlock] >= target) return;
    const std::size_t b =
        gallop(pos / kBlock, blocks_n, target, [this](std::size_t i) { return block_last[i]; });
    pos = b == blocks_n ? size : b * kBlock;
  }
  // Adds to each sub[s], s in [0, (hi - lo) >> shift], a bound on the contributions of
  // postings in [lo + (s << shift), lo + ((s + 1) << shift)) and in [lo, hi] (lo at least the ids
  // passed): the largest maximum of the blocks over it, nothing where no block is.
  void add_sub_bounds(Id lo, Id hi, int shift, float* sub) {
    seek_block(lo);
    if (!blocks) {
      for (std::size_t s = 0; s <= static_cast<std::size_t>((hi - lo) >> shift); ++s) {
        sub[s] += bound;
      }
      return;
    }
    std::size_t s = 0;
    float m = 0.0f;
    for (std::size_t b = pos / kBlock; b < blocks_n && !done(); ++b) {
      const Id first = std::max(ids[b * kBlock], lo);
      if (first > hi) break;
      const auto s0 = static_cast<std::size_t>((first - lo) >> shift);
      const auto s1 = static_cast<std::size_t>((std::min(block_last[b], hi) - lo) >> shift);
      if (s0 > s) {
        sub[s] += m;
        s = s0;
        m = 0.0f;
      }
      m = std::max(m, block_max[b]);
      for (; s < s1; ++s, m = block_max[b]) sub[s] += m;
      if (block_last[b] >= hi) break;
    }
    sub[s] += m;
  }
  // Moves to the first posting at or after `target` (ids only grow): the block by its last id,
  // then the posting within it.
  void seek(Id target) {
    if (done() || id() >= target) return;
    seek_block(target);
    if (done()) return;
    pos = static_cast<std::size_t>(std::lower_bound(ids + pos, ids + block_end(), target) - ids);
  }
};

// Above any sum of bounds computed in f32: the pruning test must never drop a record whose
// exact sum reaches the threshold.
float padded(float bound_sum) { return bound_sum * 1.001f + 1e-6f; }

// The best `keep` scores offered so far and the records that may still be among them.
template <class Id>
class TopKeeper {
 public:
  // `floor`: a score the `keep`-th best reaches (-inf: none known).
  TopKeeper(std::size_t keep, float floor)
      : keep_(keep), theta_(floor), floored_(floor > -std::numeric_limits<float>::infinity()) {}
  // Whether theta() bounds the records kept: records below it may be passed over.
  bool bounded() const { return floored_ || heap_.size() == keep_; }
  float theta() const { return theta_; }
  // Offers a record's exact score; true when the threshold rose.
  bool offer(Id d, float score, bool& complete) {
    if (bounded() && fusion::score_before(theta_, score)) {
      complete = false;
      return false;
    }
    kept_.emplace_back(d, score);
    heap_.push_back(score);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    if (heap_.size() > keep_) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.pop_back();
    }
    if (heap_.size() == keep_ && heap_.front() > theta_) {
      theta_ = heap_.front();
      return true;
    }
    return false;
  }
  // The offered records at or above the final threshold.
  std::vector<std::pair<Id, float>> take(bool& complete) {
    const std::size_t before = kept_.size();
    std::erase_if(kept_, [&](const auto& c) { return fusion::score_before(theta_, c.second); });
    if (kept_.size() != before) complete = false;
    return std::move(kept_);
  }

 private:
  std::size_t keep_;
  std::vector<float> heap_;  // min-heap of the best `keep_` scores
  std::vector<std::pair<Id, float>> kept_;
  float theta_;
  bool floored_;
};

// What one record's scoring holds: each word's contribution by query-word place, and the
// looked-up words' bounds at the record.
struct RecordScratch {
  explicit RecordScratch(std::size_t words)
      : contrib(words), has(words), looked(words + 1, 0.0f), may_hold(words) {}
  std::vector<float> contrib;
  std::vector<u8> has;
  std::vector<float> looked;   // block bounds of the looked-up words at the record, summed
  std::vector<u8> may_hold;    // whether their current block may hold the record

  void add(std::size_t word, float c) {
    contrib.data()[word] = c;
    has.data()[word] = 1;
  }
  // The exact score: term by term in query-word order, as the exhaustive pass sums it.
  float score() const {
    float s = 0.0f;
    bool first = true;
    const float* c = contrib.data();
    const u8* h = has.data();
    for (std::size_t w = 0, n = has.size(); w < n; ++w) {
      if (!h[w]) continue;
      s = first ? c[w] : s + c[w];
      first = false;
    }
    return s;
  }
};

// Adds the looked-up words' (terms[0, non_essential)) postings at `d` to `r`, highest bound
// first, while the record can still reach `theta`; false when it cannot. `partial` sums what `r`
// holds so far.
template <class Id>
bool look_up(std::vector<SortedTerm<Id>>& terms, std::size_t non_essential, Id d, float partial,
             float theta, RecordScratch& r, u64& postings_scored) {
  // The looked-up words' bounds at d: their current blocks' maxima, or nothing when d falls
  // before a block's first posting (between blocks, or past the list).
  // Raw arrays: this runs for every record in reach, a step per looked-up word.
  SortedTerm<Id>* ts = terms.data();
  float* looked = r.looked.data();
  u8* may_hold = r.may_hold.data();
  for (std::size_t j = 0; j < non_essential; ++j) {
    SortedTerm<Id>& t = ts[j];
    t.seek_block(d);
    may_hold[j] = !t.done() && t.id() <= d;
    looked[j + 1] = may_hold[j] ? looked[j] + t.block_bound() : looked[j];
  }
  for (std::size_t j = non_essential; j-- > 0;) {
    if (padded(partial + looked[j + 1]) < theta) return false;
    if (!may_hold[j]) continue;
    SortedTerm<Id>& t = ts[j];
    t.seek(d);
    if (t.done() || t.id() != d) continue;
    r.add(t.word, t.contrib[t.pos]);
    ++postings_scored;
    partial += t.contrib[t.pos];
    ++t.pos;
  }
  return true;
}

// Essential words, the highest bounds, are scanned for candidates; the others, lowest bounds
// first, are only looked up, and only while the record can still reach the threshold. Sorts the
// terms so and returns the sums of the lowest i bounds.
template <class Id>
std::vector<float> order_by_bound(std::vector<SortedTerm<Id>>& terms) {
  std::stable_sort(
      terms.begin(), terms.end(),
      [](const SortedTerm<Id>& a, const SortedTerm<Id>& b) { return a.bound < b.bound; });
  std::vector<float> bound_prefix(terms.size() + 1, 0.0f);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    bound_prefix[i + 1] = bound_prefix[i] + terms[i].bound;
  }
  return bound_prefix;
}

// The number of lowest-bound words that together cannot lift a record to `theta`, at least
// `from`.
std::size_t non_essential_below(const std::vector<float>& bound_prefix, std::size_t from,
                                float theta) {
  while (from + 1 < bound_prefix.size() && padded(bound_prefix[from + 1]) < theta) ++from;
  return from;
}

// The least current id of terms[from, end) into `id`; false when all are done.
template <class Id>
bool first_id(const std::vector<SortedTerm<Id>>& terms, std::size_t from, Id& id) {
  bool any = false;
  for (std::size_t j = from; j < terms.size(); ++j) {
    const SortedTerm<Id>& t = terms[j];
    if (t.done()) continue;
    if (!any || t.id() < id) id = t.id();
    any = true;
  }
  return any;
}

// Records a search scores ahead of its pass, per record it keeps.
constexpr std::size_t kPrimedPerKept = 8;

// A score the `keep`-th best reaches, for the pass to start from: the `keep`-th best exact score
// (summed as the pass sums it) of the records of the highest-bound words' best blocks, which
// hold the likeliest of the best records. A threshold raised only by the records met in list
// order stays low over the first part of the lists, where every word, the common ones too, is
// scanned; from this one the common words are only looked up from the first record. -inf when
// fewer than `keep` records were scored or a word gives no bound.
template <class Id>
float primed_threshold(const std::vector<SortedTerm<Id>>& terms, std::size_t keep) {
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  constexpr std::size_t kBlock = SortedTerm<Id>::kBlock;
  if (terms.size() < 2 || keep == 0) return kNone;
  for (const SortedTerm<Id>& t : terms) {
    if (!t.blocks) return kNone;
  }
  std::vector<std::size_t> by_bound(terms.size());
  std::iota(by_bound.begin(), by_bound.end(), std::size_t{0});
  std::stable_sort(by_bound.begin(), by_bound.end(),
                   [&](std::size_t a, std::size_t b) { return terms[a].bound > terms[b].bound; });
  const std::size_t budget = keep * kPrimedPerKept;
  std::vector<Id> probe;
  std::vector<u32> blocks;
  for (std::size_t i : by_bound) {
    const SortedTerm<Id>& t = terms[i];
    if (probe.size() + t.size <= budget) {
      probe.insert(probe.end(), t.ids, t.ids + t.size);
      continue;
    }
    // Its best blocks, as many as the budget leaves room for.
    blocks.resize(t.blocks_n);
    std::iota(blocks.begin(), blocks.end(), u32{0});
    const std::size_t room = (budget - probe.size() + kBlock - 1) / kBlock;
    const std::size_t take = std::min(room, blocks.size());
    std::partial_sort(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(take),
                      blocks.end(), [&](u32 a, u32 b) { return t.block_max[a] > t.block_max[b]; });
    for (std::size_t b = 0; b < take; ++b) {
      const std::size_t from = std::size_t{blocks[b]} * kBlock;
      probe.insert(probe.end(), t.ids + from, t.ids + std::min(t.size, from + kBlock));
    }
    break;
  }
  std::sort(probe.begin(), probe.end());
  probe.erase(std::unique(probe.begin(), probe.end()), probe.end());
  if (probe.size() < keep) return kNone;
  // Cursors of their own, in query-word order.
  std::vector<SortedTerm<Id>> at(terms);
  std::stable_sort(at.begin(), at.end(), [](const SortedTerm<Id>& a, const SortedTerm<Id>& b) {
    return a.word < b.word;
  });
  for (SortedTerm<Id>& t : at) t.pos = 0;
  std::vector<float> scores;
  scores.reserve(probe.size());
  for (const Id d : probe) {
    float s = 0.0f;
    bool first = true;
    for (SortedTerm<Id>& t : at) {
      t.seek(d);
      if (t.done() || t.id() != d) continue;
      s = first ? t.contrib[t.pos] : s + t.contrib[t.pos];
      first = false;
    }
    scores.push_back(s);
  }
  const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(keep - 1);
  std::nth_element(scores.begin(), nth, scores.end(), std::greater<>());
  return *nth;
}

// The records whose score is at least the `keep`-th best score (ties included), each scored
// exactly as the exhaustive sum (term by term in query-word order), by a document-at-a-time
// pass over id-sorted lists. Words whose bounds together cannot lift a record into the first
// `keep` are only looked up (max-score pruning), and block maxima pass over whole runs of
// postings: ranges of ids where the current blocks of the scanned words cannot reach the
// threshold, and looked-up words whose block at the record cannot lift it. `complete` tells
// whether every record was kept.
template <class Id>
std::vector<std::pair<Id, float>> pruned_top(std::vector<SortedTerm<Id>> terms, std::size_t keep,
                                             u64& postings_scored, bool& complete) {
  const std::size_t t_count = terms.size();
  TopKeeper<Id> top(keep, primed_threshold(terms, keep));
  const std::vector<float> bound_prefix = order_by_bound(terms);
  // terms[0, non_essential) are looked up only
  std::size_t non_essential = non_essential_below(bound_prefix, 0, top.theta());
  RecordScratch r(t_count);
  constexpr Id kLast = std::numeric_limits<Id>::max();
  complete = true;
  while (true) {
    Id d = 0;
    if (!first_id(terms, non_essential, d)) break;
    const float theta = top.theta();
    if (top.bounded()) {
      // Every id up to the first end of the scanned words' current blocks is bounded by their
      // block maxima: when those cannot reach the threshold, the range is passed over.
      float ub = bound_prefix[non_essential];
      Id last = kLast;
      for (std::size_t j = non_essential; j < t_count; ++j) {
        const SortedTerm<Id>& t = terms[j];
        if (t.done()) continue;
        ub += t.block_bound();
        last = std::min(last, t.last_of_block());
      }
      if (padded(ub) < theta) {
        complete = false;
        for (std::size_t j = non_essential; j < t_count; ++j) {
          if (!terms[j].done()) terms[j].skip_through(last);
        }
        continue;
      }
      // Ids from d up to the next posting of the words not at d are bounded by the blocks of
      // the words at d alone.
      ub = bound_prefix[non_essential];
      last = kLast;
      for (std::size_t j = non_essential; j < t_count; ++j) {
        const SortedTerm<Id>& t = terms[j];
        if (t.done()) continue;
        if (t.id() == d) {
          ub += t.block_bound();
          last = std::min(last, t.last_of_block());
        } else {
          last = std::min(last, t.id() - 1);
        }
      }
      if (padded(ub) < theta) {
        complete = false;
        for (std::size_t j = non_essential; j < t_count; ++j) {
          SortedTerm<Id>& t = terms[j];
          if (!t.done() && t.id() == d) t.skip_through(last);
        }
        continue;
      }
    }
    std::fill(r.has.begin(), r.has.end(), 0);
    float partial = 0.0f;
    for (std::size_t j = non_essential; j < t_count; ++j) {
      SortedTerm<Id>& t = terms[j];
      if (t.done() || t.id() != d) continue;
      r.add(t.word, t.contrib[t.pos]);
      ++postings_scored;
      partial += t.contrib[t.pos];
      ++t.pos;
    }
    if (!look_up(terms, non_essential, d, partial, theta, r, postings_scored)) {
      complete = false;
      continue;
    }
    if (top.offer(d, r.score(), complete)) {
      non_essential = non_essential_below(bound_prefix, non_essential, top.theta());
    }
  }
  return top.take(complete);
}

// The records pruned_top keeps, by a window-at-a-time pass over lists of places: each window of
// places, which ends where the first of the scanned words' current blocks does, is passed over
// when those blocks' maxima cannot reach the threshold, else the scanned words' postings in it
// are summed into one slot per place, a list at a time. Only the places whose sum and the
// looked-up words' bounds can reach the threshold are then looked up and scored exactly. Where a
// record at a time compared every scanned word at every record, this reads each posting once.
std::vector<std::pair<u32, float>> windowed_top(std::vector<SortedTerm<u32>> terms,
                                                std::size_t keep, u64& postings_scored,
                                                bool& complete) {
  // Places of one window; its sums, and which scanned words (the first 31 one bit each, the
  // rest bit 31) have a posting at each place.
  constexpr u32 kWindow = 2048;
  constexpr std::size_t kMaskWords = 31;
  const std::size_t t_count = terms.size();
  TopKeeper<u32> top(keep, primed_threshold(terms, keep));
  const std::vector<float> bound_prefix = order_by_bound(terms);
  std::size_t non_essential = non_essential_below(bound_prefix, 0, top.theta());
  RecordScratch r(t_count);
  std::vector<float> sum(kWindow, 0.0f);
  std::vector<u32> words_at(kWindow, 0);
  std::array<u64, kWindow / 64> touched{};
  constexpr int kSubShift = 7;
  std::array<float, (kWindow >> kSubShift)> sub_rest{};
  std::vector<std::size_t> from(t_count);  // the scanned words' places at the window's start
  float* sum_at = sum.data();
  u32* words_at_p = words_at.data();
  std::size_t* from_at = from.data();
  // Adds scanned word j's posting at d, if any, to the record's sums: it lies between the
  // window's start and the word's place.
  auto add_exact = [&](std::size_t j, u32 d, float& exact_partial) {
    SortedTerm<u32>& t = terms[j];
    std::size_t& p = from_at[j];
    while (p < t.pos && t.ids[p] < d) ++p;
    if (p == t.pos || t.ids[p] != d) return;
    r.add(t.word, t.contrib[p]);
    exact_partial += t.contrib[p];
  };
  complete = true;
  while (true) {
    u32 lo = 0;
    if (!first_id(terms, non_essential, lo)) break;
    u32 hi = lo + std::min<u32>(kWindow - 1, std::numeric_limits<u32>::max() - lo);
    for (std::size_t j = non_essential; j < t_count; ++j) {
      const SortedTerm<u32>& t = terms[j];
      if (!t.done()) hi = std::min(hi, t.last_of_block());
    }
    // What the looked-up words can add at a place of the window: their bounds, which often pass
    // the window over without a look at their blocks, else per run of 2^kSubShift places their
    // blocks over the run. A window is as wide as the scanned words' blocks allow, where a common
    // word's blocks span a few runs: its bound at a place is its blocks' there, not over the
    // window.
    const std::size_t subs = ((hi - lo) >> kSubShift) + 1;
    auto tight_rest = [&] {
      std::fill_n(sub_rest.begin(), subs, 0.0f);
      for (std::size_t j = 0; j < non_essential; ++j) {
        terms[j].add_sub_bounds(lo, hi, kSubShift, sub_rest.data());
      }
      return *std::max_element(sub_rest.begin(), sub_rest.begin() + subs);
    };
    float rest = 0.0f;
    // Every scanned word's postings in [lo, hi] lie in its current block.
    const float theta = top.theta();
    if (top.bounded()) {
      float ub = 0.0f;
      for (std::size_t j = non_essential; j < t_count; ++j) {
        const SortedTerm<u32>& t = terms[j];
        if (!t.done() && t.id() <= hi) ub += t.block_bound();
      }
      const bool out_of_reach = padded(ub + bound_prefix[non_essential]) < theta ||
                                padded(ub + (rest = tight_rest())) < theta;
      if (out_of_reach) {
        complete = false;
        for (std::size_t j = non_essential; j < t_count; ++j) {
          if (!terms[j].done()) terms[j].skip_through(hi);
        }
        continue;
      }
    } else {
      rest = tight_rest();
    }
    for (std::size_t j = non_essential; j < t_count; ++j) {
      SortedTerm<u32>& t = terms[j];
      from_at[j] = t.pos;
      if (t.done()) continue;
      const u32 bit = u32{1} << std::min(j - non_essential, kMaskWords);
      const std::size_t end = t.block_end();
      std::size_t p = t.pos;
      const u32* ids = t.ids;
      const float* contrib = t.contrib;
      for (; p < end && ids[p] <= hi; ++p) {
        const u32 at = ids[p] - lo;
        sum_at[at] += contrib[p];
        words_at_p[at] |= bit;
        touched[at / 64] |= u64{1} << (at % 64);
      }
      postings_scored += p - t.pos;
      t.pos = p;
    }
    for (std::size_t w = 0; w <= (hi - lo) / 64; ++w) {
      for (u64 bits = std::exchange(touched[w], 0); bits != 0; bits &= bits - 1) {
        const u32 at = static_cast<u32>(w * 64 + std::countr_zero(bits));
        const float partial = std::exchange(sum_at[at], 0.0f);
        const u32 mask = std::exchange(words_at_p[at], 0);
        if (top.bounded() && padded(partial + sub_rest[at >> kSubShift]) < top.theta()) {
          complete = false;
          continue;
        }
        const u32 d = lo + at;
        std::fill(r.has.begin(), r.has.end(), 0);
        float exact_partial = 0.0f;
        // The scanned words whose bit is set: the first 31 by their bits, and every later one
        // when bit 31 is.
        const u32 one_each = mask & ~(u32{1} << kMaskWords);
        const std::size_t shared_from =
            mask >> kMaskWords ? non_essential + kMaskWords : t_count;
        for (u32 m = one_each; m != 0;) {
          const std::size_t j = non_essential + static_cast<std::size_t>(std::countr_zero(m));
          m &= m - 1;
          add_exact(j, d, exact_partial);
        }
        for (std::size_t j = shared_from; j < t_count; ++j) add_exact(j, d, exact_partial);
        if (!look_up(terms, non_essential, d, exact_partial, top.theta(), r, postings_scored)) {
          complete = false;
          continue;
        }
        top.offer(d, r.score(), complete);
      }
    }
    non_essential = non_essential_below(bound_prefix, non_essential, top.theta());
  }
  return top.take(complete);
}

using IdfList = std::pair<float, const PostingList*>;

// The least allowed records a lane of their scoring takes.
constexpr std::size_t kScoreLaneMin = 8192;

// Places of allowed records as a bitmap with the count of set bits before each word: a posting's
// place is tested with one load, and an allowed one's position found with a popcount.
class AllowedBits {
 public:
  explicit AllowedBits(const std::vector<u32>& allowed) {
    if (allowed.empty()) return;
    bits_.assign(allowed.back() / 64 + 1, 0);
    for (u32 p : allowed) bits_[p / 64] |= u64{1} << (p % 64);
    before_.resize(bits_.size());
    u32 n = 0;
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      before_[w] = n;
      n += static_cast<u32>(std::popcount(bits_[w]));
    }
  }
  // fn(i, position among the allowed places) for each places[i], i in [from, to), that is an
  // allowed place; every place at most the last allowed one. The build targets any x86-64, where
  // a popcount is a library call: the loop is built twice, the copy with the instruction taken
  // where the processor has it.
  template <class Fn>
  void for_each_allowed(const u32* places, std::size_t from, std::size_t to, const Fn& fn) const {
#if defined(__x86_64__) && !defined(__POPCNT__)
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    if (popcnt) {
      walk_popcnt(places, from, to, fn);
      return;
    }
#endif
    walk(places, from, to, fn);
  }

 private:
  template <class Fn>
  [[gnu::always_inline]] inline void walk(const u32* places, std::size_t from, std::size_t to,
                                          const Fn& fn) const {
    const u64* bits = bits_.data();
    const u32* before = before_.data();
    for (std::size_t i = from; i < to; ++i) {
      const u32 place = places[i];
      const u64 word = bits[place / 64];
      if (((word >> (place % 64)) & 1) == 0) continue;
      const u64 below = word & ((u64{1} << (place % 64)) - 1);
      fn(i, before[place / 64] + static_cast<std::size_t>(__builtin_popcountll(below)));
    }
  }
#if defined(__x86_64__) && !defined(__POPCNT__)
  template <class Fn>
  [[gnu::target("popcnt")]] void walk_popcnt(const u32* places, std::size_t from, std::size_t to,
                                              const Fn& fn) const {
    walk(places, from, to, fn);
  }
#endif

  std::vector<u64> bits_;
  std::vector<u32> before_;
};

// Calls add(j, contribution) for each posting of `list` at allowed[j], j in [first, last), in
// list order; `i` is a posting at or before the first of them. `bits` (the allowed places, null
// for ids) tests places where the list is not much shorter than the allowed run it meets: one
// step per posting beats a merge's branchy steps there.
template <class Id, class Add>
void add_allowed_postings(const ListView<Id>& list, const std::vector<Id>& allowed,
                          const AllowedBits* bits, std::size_t first, std::size_t last,
                          std::size_t i, const Add& add) {
  if (first == last) return;
  const std::size_t size = list.list->size();
  const float* contrib = list.list->contrib.data();
  auto list_at = [&](std::size_t at) { return list.ids[at]; };
  auto allowed_at = [&](std::size_t j) { return allowed[j]; };
  if constexpr (std::is_same_v<Id, u32>) {
    // The postings within the run's places.
    const std::size_t end = static_cast<std::size_t>(
        std::upper_bound(list.ids + i, list.ids + size, allowed[last - 1]) - list.ids);
    if (bits != nullptr && (end - i) * 4 >= last - first) {
      bits->for_each_allowed(list.ids, i, end,
                             [&](std::size_t at, std::size_t j) { add(j, contrib[at]); });
      return;
    }
  }
  std::size_t j = first;
  while (i < size && j < last) {
    const Id a = list_at(i), b = allowed[j];
    if (a < b) {
      i = gallop(i, size, b, list_at);
    } else if (b < a) {
      j = gallop(j, last, a, allowed_at);
    } else {
      add(j, contrib[i]);
      ++i;
      ++j;
    }
  }
}

// The records among `allowed` (ascending, distinct) that hold a query word, each scored as the
// exhaustive pass scores it (term by term in query-word order): only their postings are scored.
template <class Id>
std::vector<std::pair<Id, float>> allowed_scores(const std::vector<ListView<Id>>& terms,
                                                 const std::vector<Id>& allowed,
                                                 const AllowedBits* bits, u64& postings_scored) {
  std::vector<float> score(allowed.size(), 0.0f);
  std::vector<u8> seen(allowed.size(), 0);
  // Lanes take consecutive runs of the allowed records, each scoring its own records term by
  // term as one pass would.
  const std::size_t lanes = search_lanes(allowed.size(), kScoreLaneMin);
  std::vector<u64> scored(lanes, 0);
  run_lanes(lanes, [&](std::size_t lane) {
    const auto [first, last] = lane_range(allowed.size(), lanes, lane);
    if (first == last) return;
    u64 added = 0;  // counted here: the lanes' counts share a cache line
    auto add = [&](std::size_t j, float c) {
      score[j] = seen[j] ? score[j] + c : c;
      seen[j] = 1;
      ++added;
    };
    for (const ListView<Id>& list : terms) {
      auto list_at = [&](std::size_t i) { return list.ids[i]; };
      const std::size_t i = lane == 0 ? 0 : gallop(0, list.list->size(), allowed[first], list_at);
      add_allowed_postings(list, allowed, bits, first, last, i, add);
    }
    scored[lane] = added;
  });
  for (u64 n : scored) postings_scored += n;
  std::vector<std::pair<Id, float>> out;
  for (std::size_t j = 0; j < allowed.size(); ++j) {
    if (seen[j]) out.emplace_back(allowed[j], score[j]);
  }
  return out;
}

// Calls fn(s, contribution) for each allowed[at[s]] that `list` holds, `at` ascending: a gallop
// per record, for a few records beside a long list.
template <class Id, class Fn>
void postings_at(const ListView<Id>& list, const std::vector<Id>& allowed,
                 const std::vector<u32>& at, const Fn& fn) {
  const std::size_t size = list.list->size();
  auto list_at = [&](std::size_t i) { return list.ids[i]; };
  std::size_t i = 0;
  for (std::size_t s = 0; s < at.size(); ++s) {
    const Id id = allowed[at[s]];
    i = gallop(i, size, id, list_at);
    if (i == size) return;
    if (list.ids[i] == id) fn(s, list.list->contrib[i]);
  }
}

// The least allowed records per wanted hit for pruned scoring of them: fewer are all scored.
constexpr std::size_t kPruneRatio = 8;
// Relative slack of the bounds: partial sums are added in another order than the scores.
constexpr double kBoundSlack = 1e-4;
// A word's postings are looked up at the records still in reach while its list is this many times
// longer (a look-up costs a few misses where a walk costs a step a posting).
constexpr std::size_t kLookupRatio = 8;

template <class Id>
struct PrunedScores {
  std::vector<std::pair<Id, float>> found;  // in allowed order, scored as allowed_scores does
  std::optional<float> floor;               // every other allowed record scores below it
};

// The allowed records that may still reach the first `limit`, scored as allowed_scores scores
// them, with a score every other one stays below; none where the words' weights give no bounds.
// Words are taken shortest list first, each over every allowed record, until the words left
// could not lift a record none has named yet to the limit-th best partial score. Then only the
// records named so far whose partial score and the words left's bound still reach it are
// scored, word by word in query-word order: a common word's long list is then looked up at
// those few rather than walked.
template <class Id>
std::optional<PrunedScores<Id>> pruned_allowed_scores(const std::vector<ListView<Id>>& terms,
                                                      const std::vector<float>& idfs,
                                                      const std::vector<Id>& allowed,
                                                      const AllowedBits* bits, u64 limit,
                                                      u64& postings_scored) {
  if (terms.size() < 2 || limit == 0 || limit > allowed.size() / kPruneRatio) return std::nullopt;
  // A positive weight makes every contribution finite and non-negative, so that maxima bound
  // sums.
  for (std::size_t w = 0; w < terms.size(); ++w) {
    const float bound = terms[w].list->max_contribution;
    if (!(idfs[w] > 0.0f) || !std::isfinite(bound) || bound < 0.0f) return std::nullopt;
  }
  std::vector<std::size_t> order(terms.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return terms[a].list->size() < terms[b].list->size();
  });
  // rest[k]: the most the words after the first k of `order` add to a record.
  std::vector<double> rest(terms.size() + 1, 0.0);
  for (std::size_t k = terms.size(); k-- > 0;) {
    rest[k] = rest[k + 1] + terms[order[k]].list->max_contribution;
  }
  std::vector<float> partial(allowed.size(), 0.0f);
  std::vector<u8> named(allowed.size(), 0);
  std::vector<u32> hit;  // positions named so far
  u64 added = 0;
  auto add = [&](std::size_t j, float c) {
    if (!named[j]) {
      named[j] = 1;
      hit.push_back(static_cast<u32>(j));
    }
    partial[j] += c;
    ++added;
  };
  // The limit-th best partial score among `among` (at least `limit`): the limit-th best score
  // is at least it.
  std::vector<float> best;
  auto limit_th = [&](const std::vector<u32>& among) {
    best.clear();
    for (u32 j : among) best.push_back(partial[j]);
    const auto nth = best.begin() + static_cast<std::ptrdiff_t>(limit - 1);
    std::nth_element(best.begin(), nth, best.end(), std::greater<>());
    return static_cast<double>(*nth);
  };
  std::optional<double> theta;
  // Whether a record that scores at most `most` stays below the limit-th best (with slack).
  auto below_bar = [&](double most) {
    return most * (1.0 + kBoundSlack) < *theta * (1.0 - kBoundSlack);
  };
  std::size_t k = 0;
  while (k < terms.size()) {
    add_allowed_postings(terms[order[k]], allowed, bits, 0, allowed.size(), 0, add);
    ++k;
    // Worth a look only before a list a merge would not pass over quickly.
    const bool long_next = k < terms.size() && terms[order[k]].list->size() * 4 >= allowed.size();
    if (hit.size() < limit || (k < terms.size() && !long_next)) continue;
    theta = limit_th(hit);
    if (below_bar(rest[k])) break;
  }
  PrunedScores<Id> out;
  std::vector<u32> keep = hit;
  std::sort(keep.begin(), keep.end());  // erasing keeps the order
  if (theta) {
    std::erase_if(keep, [&](u32 j) { return below_bar(partial[j] + rest[k]); });
    // The words left narrow them further, each looked up at them while they are few beside its
    // list (else its list walked), the bar raised as their partial scores grow.
    for (; k < terms.size(); ++k) {
      const ListView<Id>& list = terms[order[k]];
      const std::size_t size = list.list->size();
      if (keep.size() * kLookupRatio < size) {
        postings_at(list, allowed, keep, [&](std::size_t s, float c) {
          partial[keep[s]] += c;
          ++added;
        });
      } else {
        add_allowed_postings(list, allowed, bits, 0, allowed.size(), 0,
                             [&](std::size_t j, float c) {
                               partial[j] += c;
                               ++added;
                             });
      }
      if (keep.size() >= limit) theta = std::max(*theta, limit_th(keep));
      std::erase_if(keep, [&](u32 j) { return below_bar(partial[j] + rest[k + 1]); });
    }
    out.floor = static_cast<float>(*theta * (1.0 - kBoundSlack));
  }
  std::vector<float> score(keep.size(), 0.0f);
  std::vector<u8> seen(keep.size(), 0);
  for (const ListView<Id>& list : terms) {
    postings_at(list, allowed, keep, [&](std::size_t s, float c) {
      score[s] = seen[s] ? score[s] + c : c;
      seen[s] = 1;
      ++added;
    });
  }
  postings_scored += added;
  out.found.reserve(keep.size());
  for (std::size_t s = 0; s < keep.size(); ++s) {
    if (seen[s]) out.found.emplace_back(allowed[keep[s]], score[s]);
  }
  return out;
}

// Whether the filters are selective enough for their payload-index entries to be read as the
// candidate set: reading the entries costs one step per match, and the counts are known.
bool filters_selective(SearchHost& host, const Filters& filters, u64 doc_count) {
  for (const auto& [name, value] : filters) {
    std::vector<std::string> keys = value.to_cardinality_keys();
    const std::string key = keys.empty() ? std::string("null") : std::move(keys.front());
    const std::optional<FieldCardinality> f = host.cardinality(name, key);
    if (!f) continue;
    // Uncounted under a field with few keys: nothing holds it.
    if (f->count == 0 && f->distinct_keys < CostEstimator::kDistinctBound) return true;
    if (f->count > 0 && f->count * kFilterCandidateRatio < doc_count) return true;
  }
  return false;
}

// The hits of the query words' sorted lists (`to_node` names a record by node id): only the
// allowed records' postings scored when a filter names them, else the first `limit` and a margin
// by max-score pruning, widened while the records' checks reject too many of them (every record
// once nothing was left out).
template <class Id, class ToNode>
Result<HitList> search_views(SearchHost& host, const std::vector<ListView<Id>>& views,
                             const std::vector<float>& idfs,
                             const std::vector<Id>* allowed, const ToNode& to_node,
                             std::string_view ns, const Filters& filters, u64 limit,
                             std::chrono::steady_clock::time_point start, u64& postings_scored) {
  auto nodes = [&](std::vector<std::pair<Id, float>> found) {
    std::vector<ScoredNode> out;
    out.reserve(found.size());
    for (const auto& [id, score] : found) out.emplace_back(to_node(id), score);
    return out;
  };
  if (allowed) {
    std::optional<AllowedBits> bits;
    if constexpr (std::is_same_v<Id, u32>) bits.emplace(*allowed);
    const AllowedBits* bits_at = bits ? &*bits : nullptr;
    // Scored before the count is passed on. Pruned, the records left out score below the hits
    // unless the records' checks drop too many of the rest: then every one is scored. Without
    // a floor none was left out.
    if (auto pruned =
            pruned_allowed_scores(views, idfs, *allowed, bits_at, limit, postings_scored)) {
      if (!pruned->floor) {
        HitList hits = ZR_TRY(read_ranked_of(host, pruned->found, to_node, ns, filters, limit));
        return finish_hits(host, std::move(hits), start, postings_scored);
      }
      std::optional<HitList> hits = ZR_TRY(
          read_ranked_above(host, pruned->found, to_node, ns, filters, limit, pruned->floor));
      if (hits) return finish_hits(host, std::move(*hits), start, postings_scored);
    }
    const std::vector<std::pair<Id, float>> found =
        allowed_scores(views, *allowed, bits_at, postings_scored);
    HitList hits = ZR_TRY(read_ranked_of(host, found, to_node, ns, filters, limit));
    return finish_hits(host, std::move(hits), start, postings_scored);
  }
  std::vector<SortedTerm<Id>> terms;
  for (std::size_t w = 0; w < views.size(); ++w) terms.emplace_back(w, views[w], idfs[w]);
  std::size_t keep = static_cast<std::size_t>(std::min<u64>(limit, 1u << 20)) + 16;
  if (!filters.empty()) keep *= 4;  // the first round seldom settles when records are dropped
  while (true) {
    bool complete = false;
    std::vector<ScoredNode> candidates;
    if constexpr (std::is_same_v<Id, u32>) {
      candidates = nodes(windowed_top(terms, keep, postings_scored, complete));
    } else {
      candidates = nodes(pruned_top(terms, keep, postings_scored, complete));
    }
    if (complete) {
      return finish_lexical(host, std::move(candidates), ns, filters, limit, start,
                            postings_scored);
    }
    HitList hits = ZR_TRY(read_ranked_hits(host, std::move(candidates), ns, filters, limit));
    if (hits.size() >= limit) return finish_hits(host, std::move(hits), start, postings_scored);
    keep = keep > (std::numeric_limits<std::size_t>::max() / 4) ? keep : keep * 4;
  }
}

// The hits of the query words' lists: by places when every list names its records in one
// length table, else by node id (the lists of a table given ids for this search).
Result<HitList> search_lists(SearchHost& host, const std::vector<IdfList>& lists,
                             const std::optional<std::vector<NodeId>>& allowed,
                             FilterCandidates& allowed_source, std::string_view ns,
                             const Filters& filters, u64 limit,
                             std::chrono::steady_clock::time_point start, u64& postings_scored) {
  std::vector<float> idfs;
  for (const auto& [idf, list] : lists) idfs.push_back(idf);
  const DocTable* table = lists.empty() ? nullptr : lists.front().second->table.get();
  for (const auto& [idf, list] : lists) {
    if (list->table.get() != table) table = nullptr;
  }
  if (table != nullptr) {
    std::vector<ListView<u32>> views;
    for (const auto& [idf, list] : lists) {
      views.push_back({list->places.data(), list->block_last_place.data(), list});
    }
    // The allowed records as places; one the table misses holds no posting of these lists.
    std::shared_ptr<const std::vector<u32>> places;
    if (allowed) {
      places = allowed_source.table_places(lists.front().second->table, [&] {
        std::vector<u32> out;
        const std::size_t size = table->ids.size();
        auto id_at = [&](std::size_t i) { return table->ids[i]; };
        std::size_t j = 0;
        for (NodeId id : *allowed) {
          j = gallop(j, size, id, id_at);
          if (j == size) break;
          if (table->ids[j] == id) out.push_back(static_cast<u32>(j));
        }
        return out;
      });
    }
    auto to_node = [table](u32 place) { return table->ids[place]; };
    return search_views(host, views, idfs, places.get(), to_node, ns, filters, limit, start,
                        postings_scored);
  }
  // Lists of a table (or of different tables) beside lists by id: ids for all, for this search.
  std::vector<std::vector<NodeId>> held;
  held.reserve(2 * lists.size());  // the views point into them
  std::vector<ListView<NodeId>> views;
  for (const auto& [idf, list] : lists) {
    if (!list->table) {
      views.push_back({list->ids.data(), list->block_last.data(), list});
      continue;
    }
    std::vector<NodeId>& ids = held.emplace_back();
    std::vector<NodeId>& last = held.emplace_back();
    ids.reserve(list->size());
    for (u32 place : list->places) ids.push_back(list->table->ids[place]);
    for (u32 place : list->block_last_place) last.push_back(list->table->ids[place]);
    views.push_back({ids.data(), last.data(), list});
  }
  auto to_node = [](NodeId id) { return id; };
  return search_views(host, views, idfs, allowed ? &*allowed : nullptr, to_node, ns, filters,
                      limit, start, postings_scored);
}

// Calls fn(record key, head, positions) for each posting of `word`, ascending by record key.
// Positions are decoded only when asked for.
template <class Fn>
Status scan_word_postings(SearchHost& host, std::string_view ns, std::string_view word,
                          bool need_positions, const Fn& fn) {
  const std::string prefix = memory::posting_prefix(ns, word);
  auto iter = ZR_TRY(host.scan_prefix_iter(storage::BackendPartition::TextIndex, prefix));
  while (auto item = iter->next_view()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto [key, value] = **item;
    if (key.size() >= memory::kStatsHead.size() &&
        std::string_view(key).substr(0, memory::kStatsHead.size()) == memory::kStatsHead) {
      continue;
    }
    const std::string_view record_key =
        std::string_view(key).substr(std::min(prefix.size(), key.size()));
    memory::PostingHead head;
    memory::TextPosting full;
    if (need_positions || !memory::read_posting_head(value, ns, record_key, head)) {
      // The full decoder gives the positions, and the exact error of a damaged posting.
      auto posting = memory::decode_posting(value, ns, record_key);
      if (!posting) {
        return std::unexpected(Error::search(
            ChainedError::msg("text_query found an unreadable posting; run rebuild_index: " +
                              posting.error().to_string())));
      }
      full = std::move(*posting);
      head.node_id = full.node_id;
      head.tf = full.tf;
    }
    if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    if (!is_valid_utf8(record_key)) continue;
    fn(record_key, head, full.positions);
  }
  return {};
}

// One query word's postings as its scan yields them, ascending by record key.
struct ScannedWord {
  struct Entry {
    NodeId node_id = 0;
    u32 tf = 0;
    u32 slot = 0;             // the record's place among the query's records, in key order
    std::size_t key_end = 0;  // in `keys`
  };
  std::size_t term = 0;  // place in query-word order
  std::string keys;      // the records' keys back to back
  std::vector<Entry> entries;

  std::string_view key(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : entries[i - 1].key_end;
    return std::string_view(keys).substr(from, entries[i].key_end - from);
  }
};

// Gives every distinct record of the words' postings a slot, in key order, by merging the
// key-ordered scans (no hashing, every list read front to back); returns the records' keys and
// node ids by slot.
void merge_by_key(std::vector<ScannedWord>& words, std::size_t expect,
                  std::vector<std::string_view>& keys, std::vector<NodeId>& ids) {
  keys.reserve(expect);
  ids.reserve(expect);
  std::vector<std::size_t> pos(words.size(), 0);
  auto key_at = [&](std::size_t w) { return words[w].key(pos[w]); };
  // A min-heap on (key, word).
  auto later = [&](std::size_t a, std::size_t b) {
    const int c = key_at(a).compare(key_at(b));
    return c > 0 || (c == 0 && a > b);
  };
  std::vector<std::size_t> heap;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (!words[w].entries.empty()) heap.push_back(w);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::size_t w = heap.back();
    const std::string_view k = key_at(w);
    ScannedWord::Entry& e = words[w].entries[pos[w]];
    if (keys.empty() || keys.back() != k) {
      keys.push_back(k);
      ids.push_back(e.node_id);
    }
    e.slot = static_cast<u32>(keys.size() - 1);
    if (++pos[w] < words[w].entries.size()) {
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
}

// A posting on its way into the cache.
struct RawPosting {
  NodeId node_id = 0;
  u32 tf = 0;
  u32 doc_len = 0;
};

// What the sorts keep between the lists of one search: a common word's list is sorted through
// buffers of its size, which cost as much to clear as the sort when fresh for every list.
struct SortScratch {
  std::vector<RawPosting> out;
  std::vector<u64> packed_out;
  std::vector<u32> start;
  std::vector<u32> fill;
};

// One counting pass on `bucket(x)` (below 2^bits), then a sort of each bucket's few elements
// (a common word's list is sorted at first sight of it, and a comparison sort of a million
// postings took longer than reading them). `out` is kept between lists.
template <class T, class Bucket, class Less>
void bucket_sort(std::vector<T>& v, std::vector<T>& out, SortScratch& s, int bits,
                 const Bucket& bucket, const Less& less) {
  const std::size_t n = v.size();
  s.start.assign((std::size_t{1} << bits) + 1, 0);
  for (const T& x : v) ++s.start[bucket(x) + 1];
  for (std::size_t b = 1; b < s.start.size(); ++b) s.start[b] += s.start[b - 1];
  // Every place is written below: a buffer kept from an earlier list is not cleared.
  if (out.size() < n) out.resize(n);
  s.fill.assign(s.start.begin(), s.start.end() - 1);
  for (const T& x : v) out[s.fill[bucket(x)]++] = x;
  for (std::size_t b = 0; b + 1 < s.start.size(); ++b) {
    if (s.start[b + 1] - s.start[b] > 1) {
      std::sort(out.begin() + s.start[b], out.begin() + s.start[b + 1], less);
    }
  }
  out.resize(n);
  v.swap(out);
}

// Buckets of a few elements each for a list of n.
int sort_bits(std::size_t n) { return std::min(20, static_cast<int>(std::bit_width(n / 8))); }

// By node id: searches walk all words' lists side by side. Node ids are hashes, spread evenly,
// so their top bits make even buckets.
void sort_by_id(std::vector<RawPosting>& raw, SortScratch& s) {
  auto by_id = [](const RawPosting& x, const RawPosting& y) { return x.node_id < y.node_id; };
  const std::size_t n = raw.size();
  if (n < 1024) {
    std::sort(raw.begin(), raw.end(), by_id);
    return;
  }
  const int shift = 128 - sort_bits(n);
  bucket_sort(
      raw, s.out, s, sort_bits(n),
      [shift](const RawPosting& p) { return static_cast<std::size_t>(p.node_id >> shift); },
      by_id);
}

// Appends postings to a list under (idf, avgdl): each one's contribution, and the bounds of the
// list and of its blocks. Filled a block at a time: sizing the vectors first would clear them
// all before they are written.
class ListFill {
 public:
  static constexpr std::size_t kBlock = PostingList::kBlock;
  ListFill(PostingList& list, std::size_t n, float idf, float avgdl)
      : list_(list), idf_(idf), avgdl_(avgdl) {
    list.idf = idf;
    list.avgdl = avgdl;
    list.contrib.reserve(n);
    list.block_max.reserve((n + kBlock - 1) / kBlock);
  }
  void add(u32 tf, u32 doc_len) {
    const float c = bm25_inline(idf_, static_cast<float>(tf), static_cast<float>(doc_len), avgdl_);
    block_[held_++] = c;
    max_ = std::max(max_, c);
    if (held_ == kBlock) flush();
  }
  // add() for n postings (their tfs and record lengths side by side): a block's contributions
  // in one loop the compiler vectorises, each evaluated as add() evaluates it.
  void add_run(const u32* tfs, const u32* doc_lens, std::size_t n) {
    for (std::size_t from = 0; from < n;) {
      const std::size_t k = std::min(kBlock - held_, n - from);
      float* out = block_.data() + held_;
      const u32* tf = tfs + from;
      const u32* len = doc_lens + from;
      for (std::size_t i = 0; i < k; ++i) {
        out[i] = bm25_inline(idf_, static_cast<float>(tf[i]), static_cast<float>(len[i]), avgdl_);
      }
      // The maximum in eight lanes: a maximum is exact in any order, but the compiler keeps
      // the order of a single one and takes a step a posting.
      std::array<float, 8> lane{};
      std::size_t i = 0;
      for (; i + 8 <= k; i += 8) {
        for (std::size_t l = 0; l < 8; ++l) lane[l] = std::max(lane[l], out[i + l]);
      }
      for (; i < k; ++i) lane[0] = std::max(lane[0], out[i]);
      for (float m : lane) max_ = std::max(max_, m);
      held_ += k;
      from += k;
      if (held_ == kBlock) flush();
    }
  }
  void finish() {
    if (held_ > 0) flush();
  }

 private:
  void flush() {
    list_.contrib.insert(list_.contrib.end(), block_.begin(), block_.begin() + held_);
    list_.block_max.push_back(max_);
    list_.max_contribution = std::max(list_.max_contribution, max_);
    max_ = 0.0f;
    held_ = 0;
  }
  PostingList& list_;
  float idf_, avgdl_;
  std::array<float, kBlock> block_{};
  std::size_t held_ = 0;
  float max_ = 0.0f;
};

// The cache's form of sorted postings under (idf, avgdl). `record_at(i)` names the i-th
// posting's record (its place in the list's length table, or its node id), `add` keeps it.
template <class TfLen, class Add>
void fill_list(PostingList& list, std::size_t n, float idf, float avgdl, const TfLen& tf_len,
               const Add& add) {
  ListFill fill(list, n, idf, avgdl);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [tf, doc_len] = tf_len(i);
    add(i);
    fill.add(tf, doc_len);
  }
  fill.finish();
}

// The list of id-sorted postings, naming its records by node id.
std::shared_ptr<PostingList> make_list(const std::vector<RawPosting>& raw, float idf, float avgdl) {
  auto list = std::make_shared<PostingList>();
  const std::size_t n = raw.size();
  list->ids.reserve(n);
  fill_list(
      *list, n, idf, avgdl, [&](std::size_t i) { return std::pair(raw[i].tf, raw[i].doc_len); },
      [&](std::size_t i) { list->ids.push_back(raw[i].node_id); });
  for (std::size_t last = PostingList::kBlock - 1; last < n + PostingList::kBlock - 1;
       last += PostingList::kBlock) {
    list->block_last.push_back(raw[std::min(last, n - 1)].node_id);
  }
  return list;
}

// A posting named by its place in a length table: place << 32 | tf.
u32 packed_place(u64 p) { return static_cast<u32>(p >> 32); }
u32 packed_tf(u64 p) { return static_cast<u32>(p); }

// Packed postings (place << 32 | tf) by place, for a table of `places` records: the places of a
// list are spread over the table, so their top bits make even buckets.
void sort_places(std::vector<u64>& packed, std::size_t places, SortScratch& s) {
  const std::size_t n = packed.size();
  if (n < 1024) {
    std::sort(packed.begin(), packed.end());
    return;
  }
  const int bits = sort_bits(n);
  const int shift = std::max(0, static_cast<int>(std::bit_width(places)) - bits);
  bucket_sort(
      packed, s.packed_out, s, bits,
      [shift](u64 p) { return static_cast<std::size_t>(packed_place(p) >> shift); },
      std::less<u64>());
}

// The places in `table` of postings as a scan yields them, packed, in scan order. Each is looked
// up some postings after it came, its directory entry and then its ids fetched ahead meanwhile,
// so that the misses of a list's postings (each on other cache lines) overlap.
class PlaceFinder {
 public:
  PlaceFinder(const DocTable& table, std::vector<u64>& packed)
      : table_(table), packed_(packed), ahead_(!table.dir.empty()) {}

  void add(NodeId id, u32 tf) {
    if (ahead_) {
      __builtin_prefetch(&table_.dir[range_of(id)]);
      if (added_ >= kAhead) {
        __builtin_prefetch(&table_.ids[table_.dir[range_of(ring_[(added_ - kAhead) % kRing].id)]]);
      }
    }
    // The oldest waiting posting leaves the ring for this one.
    if (added_ >= kRing) resolve(ring_[added_ % kRing]);
    ring_[added_ % kRing] = {id, tf};
    ++added_;
  }
  // Looks up the postings still waiting; false when a record was missing from the table.
  bool finish() {
    for (std::size_t i = added_ > kRing ? added_ - kRing : 0; i < added_; ++i) {
      resolve(ring_[i % kRing]);
    }
    return ok_;
  }

 private:
  static constexpr std::size_t kRing = 16;
  static constexpr std::size_t kAhead = 8;
  struct Waiting {
    NodeId id = 0;
    u32 tf = 0;
  };
  std::size_t range_of(NodeId id) const {
    return static_cast<std::size_t>(id >> (128 - table_.dir_bits));
  }
  void resolve(const Waiting& w) {
    const std::optional<u32> place = table_.place_of(w.id);
    if (!place) {
      ok_ = false;
      return;
    }
    packed_.push_back(u64{*place} << 32 | w.tf);
  }

  const DocTable& table_;
  std::vector<u64>& packed_;
  const bool ahead_;
  std::array<Waiting, kRing> ring_{};
  std::size_t added_ = 0;
  bool ok_ = true;
};

// The last place of each block of a list by place.
void set_block_last_places(PostingList& list) {
  const std::size_t n = list.places.size();
  list.block_last_place.reserve((n + PostingList::kBlock - 1) / PostingList::kBlock);
  for (std::size_t last = PostingList::kBlock - 1; last < n + PostingList::kBlock - 1;
       last += PostingList::kBlock) {
    list.block_last_place.push_back(list.places[std::min(last, n - 1)]);
  }
}

// The list of place-sorted packed postings of `table`, naming its records by place.
std::shared_ptr<PostingList> make_list(const std::vector<u64>& packed, float idf, float avgdl,
                                       std::shared_ptr<const DocTable> table) {
  auto list = std::make_shared<PostingList>();
  const std::size_t n = packed.size();
  list->places.reserve(n);
  const std::vector<u32>& lens = table->doc_len;
  fill_list(
      *list, n, idf, avgdl,
      [&](std::size_t i) {
        // Fetched ahead, as the places of a sparse list are far apart.
        if (i + 16 < n) __builtin_prefetch(&lens[packed_place(packed[i + 16])]);
        return std::pair(packed_tf(packed[i]), lens[packed_place(packed[i])]);
      },
      [&](std::size_t i) { list->places.push_back(packed_place(packed[i])); });
  set_block_last_places(*list);
  list->table = std::move(table);
  return list;
}

// A stored list in the cache's form, its postings taken as they are decoded, the contributions
// from the table's lengths; null when the value is damaged, of another stamp, or does not hold
// `df` postings.
std::shared_ptr<PostingList> read_stored_list(std::string_view bytes,
                                              const memory::TextListStamp& stamp, u64 df,
                                              float idf, float avgdl,
                                              std::shared_ptr<const DocTable> table) {
  auto list = std::make_shared<PostingList>();
  // Sized by the statistics, but never past the table (they may be damaged).
  const std::size_t n = static_cast<std::size_t>(std::min<u64>(df, table->ids.size()));
  list->places.reserve(n);
  const u32* lens = table->doc_len.data();
  ListFill fill(*list, n, idf, avgdl);
  memory::list_memory_fault_in(list->places.data(), list->places.capacity() * sizeof(u32));
  memory::list_memory_fault_in(list->contrib.data(), list->contrib.capacity() * sizeof(float));
  auto block = [&](const u32* places, const u32* tfs, std::size_t k) {
    // The places of a sparse list are far apart: their lengths are fetched ahead.
    constexpr std::size_t kAhead = 16;
    std::array<u32, memory::kTextListBlock> len;
    for (std::size_t i = 0; i < std::min(k, kAhead); ++i) __builtin_prefetch(&lens[places[i]]);
    std::size_t i = 0;
    for (; i + kAhead < k; ++i) {
      __builtin_prefetch(&lens[places[i + kAhead]]);
      len[i] = lens[places[i]];
    }
    for (; i < k; ++i) len[i] = lens[places[i]];
    fill.add_run(tfs, len.data(), k);
    list->places.insert(list->places.end(), places, places + k);
  };
  if (!memory::decode_text_list(bytes, stamp, block) || list->places.size() != df) return nullptr;
  fill.finish();
  set_block_last_places(*list);
  list->table = std::move(table);
  return list;
}

// The id-sorted list of a scanned word under (idf, avgdl), as the cache keeps it.
std::shared_ptr<PostingList> build_list(const ScannedWord& w, float idf, float avgdl,
                                        const std::vector<u32>& lens, SortScratch& scratch) {
  std::vector<RawPosting> raw;
  raw.reserve(w.entries.size());
  for (const ScannedWord::Entry& e : w.entries) raw.push_back({e.node_id, e.tf, lens[e.slot]});
  sort_by_id(raw, scratch);
  return make_list(raw, idf, avgdl);
}

// A query word whose stored list may be read, and where its list goes.
struct StoredWord {
  const std::string* word = nullptr;
  u64 df = 0;
  float idf = 0.0f;
  std::shared_ptr<PostingList>* out = nullptr;
};

// The least postings a lane of stored-list decoding takes.
constexpr std::size_t kListLaneMin = std::size_t{1} << 16;

// Reads the stored lists of `want` (lists of `info`, for `table`) into the cache's form, each
// into its `out` (then read(its index in `want`), on the lane that read it); a word whose list is missing, damaged or not of its statistics is left as it
// was (to its postings). Each lane reads a value and decodes it, largest first: a first sight of
// several common words decodes millions of postings, and while one lane waits on a value that
// is not in memory yet the others read and decode theirs.
void read_stored_lists(memory::IndexStore& store, std::string_view ns,
                       const memory::TextListsInfo& info, const std::vector<StoredWord>& want,
                       float avgdl, const std::shared_ptr<const DocTable>& table,
                       const std::function<void(std::size_t)>& read) {
  std::vector<const StoredWord*> order;
  std::size_t postings = 0;
  for (const StoredWord& w : want) {
    if (w.df < info.min_df) continue;
    postings += static_cast<std::size_t>(std::min<u64>(w.df, u64{1} << 32));
    order.push_back(&w);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const StoredWord* a, const StoredWord* b) { return a->df > b->df; });
  std::atomic<std::size_t> next{0};
  run_lanes(search_lanes(postings, kListLaneMin), [&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
      const StoredWord& w = *order[i];
      // Decoded where the value lies: a common word's value is megabytes, which a copy would
      // take in fresh memory first.
      std::shared_ptr<PostingList> list;
      auto found = store.visit(storage::BackendPartition::InternalMetadata,
                               memory::text_list_key(ns, *w.word), [&](std::string_view bytes) {
                                 list =
                                     read_stored_list(bytes, info.stamp, w.df, w.idf, avgdl, table);
                               });
      if (found && !*found) continue;
      if (found && list) {
        memory::TEXT_STORED_LISTS_USED_TOTAL.add(1);
        *w.out = std::move(list);
        read(static_cast<std::size_t>(order[i] - want.data()));
      } else {
        memory::TEXT_STORED_LISTS_REJECTED_TOTAL.add(1);
      }
    }
  });
}

}  // namespace

bool doc_stats_by_scan(u64 candidates, u64 doc_count) {
  // A point read walks the whole text partition; a scan step is one entry of it.
  return candidates > 0 && candidates * kDocStatsScanRatio >= doc_count;
}

Result<HitList> lexical_search(SearchHost& host, std::string_view ns, std::string_view text_query,
                               const Filters& filters, u64 limit, DocStatsRead doc_read,
                               FilterCandidates* shared) {
  auto start = std::chrono::steady_clock::now();
  memory::IndexStore& store = host.index_store();

  auto state = memory::load_text_index_state(store);
  if (!state) return std::unexpected(Error::not_found("text_index_state", "bm25"));
  if (!state->has_value()) return std::unexpected(Error::not_found("text_index", "bm25"));
  if (!memory::text_index_state_is_current(**state)) {
    return std::unexpected(Error::validation(
        "text_index_schema",
        "text_query requires text_index schema v3; reopen writable or run rebuild_index"));
  }

  TextQueryPlan plan = lexical_query_plan(text_query);
  if (plan.terms.empty()) {
    metrics::core::TEXT_LEXICAL_QUERIES_TOTAL.add(1);
    return HitList{};
  }

  auto ns_stats = ZR_TRY(memory::load_text_namespace_stats(store, ns));
  if (!ns_stats || ns_stats->doc_count == 0) {
    metrics::core::LAST_TEXT_LEXICAL_QUERY_MS.record(metrics::elapsed_ms(start));
    metrics::core::TEXT_LEXICAL_QUERIES_TOTAL.add(1);
    return HitList{};
  }
  const float n = static_cast<float>(ns_stats->doc_count);
  const float avgdl =
      ns_stats->total_doc_len == 0 ? 1.0f : static_cast<float>(ns_stats->total_doc_len) / n;
  const bool need_positions = !plan.phrases.empty();
  memory::TextStatsCache& cache = store.text_stats_cache();
  // Taken before any posting is read: lists read across a text-index write are not kept.
  const u64 postings_stamp = cache.postings_stamp();
  u64 postings_scored = 0;

  // Candidates of a selective filter, ascending; none: every record may pass.
  static const FilterCandidates::Ids kNoCandidates;
  FilterCandidates own;
  const FilterCandidates::Ids* found = &kNoCandidates;
  if (!filters.empty() && filters_selective(host, filters, ns_stats->doc_count)) {
    found = ZR_TRY((shared ? *shared : own).get(host, ns, filters));
  }
  const FilterCandidates::Ids& allowed = *found;
  if (allowed && allowed->empty()) return finish_hits(host, HitList{}, start, 0);

  // The words that occur, in query-word order (the order the scores are summed in).
  struct Word {
    const std::string* word = nullptr;
    float idf = 0.0f;
    u64 df = 0;
  };
  std::vector<Word> words;
  u64 df_sum = 0;
  for (const std::string& word : plan.terms) {
    auto term = ZR_TRY(memory::load_text_term_stats(store, ns, word));
    if (!term || term->df == 0) continue;
    words.push_back(Word{&word, bm25_idf(n, static_cast<float>(term->df)), term->df});
    df_sum += term->df;
  }
  // Candidates are distinct records, so never more than the namespace holds; df is what the
  // term's scan yields when the statistics are sound, and capped, since they may not be.
  const std::size_t expect =
      static_cast<std::size_t>(std::min<u64>({df_sum, ns_stats->doc_count, u64{1} << 20}));

  if (!need_positions) {
    // Words the cache holds are scored from there; the others are scanned, their records'
    // lengths read once each, and their lists cached. Phrases need positions, which the
    // cache does not keep.
    std::vector<std::shared_ptr<const PostingList>> lists(words.size());
    bool one_table = true;  // every held list names its records in one length table
    const DocTable* held_table = nullptr;
    for (std::size_t t = 0; t < words.size(); ++t) {
      lists[t] = cache.find_postings(ns, *words[t].word);
      // Contributions under other weights are of a search that raced with a write.
      if (lists[t] && (lists[t]->idf != words[t].idf || lists[t]->avgdl != avgdl)) {
        lists[t] = nullptr;
      }
      if (!lists[t]) continue;
      if (held_table == nullptr) held_table = lists[t]->table.get();
      if (!lists[t]->table || lists[t]->table.get() != held_table) one_table = false;
    }
    auto missing = [&] {
      std::vector<std::size_t> out;
      for (std::size_t t = 0; t < words.size(); ++t) {
        if (!lists[t]) out.push_back(t);
      }
      return out;
    };
    std::vector<std::size_t> unlisted = missing();
    // With the namespace's length table the lists are built by node id alone, and name their
    // records by place in it: a held list of another table, or by id, is read again into the
    // compact form. A record the table misses (a write since, or damage) sends every word the
    // key-by-key way.
    std::shared_ptr<const DocTable> table;
    if (!unlisted.empty() || !one_table) {
      table = ZR_TRY(doc_table_for(host, ns, expect, ns_stats->doc_count, doc_read));
    }
    if (table) {
      for (auto& list : lists) {
        if (list && list->table != table) list = nullptr;
      }
      unlisted = missing();
      // Builds the lists of words `ts` against the table, into `lists` and the cache; false
      // (none kept but stored lists) when a record the table misses sends the words the
      // key-by-key way. A stored list is current for the table whatever the other words find:
      // it goes to the cache, and to the claim of its word (`claims`, by ts, if any), as soon
      // as it is read, so that searches waiting on a common word wait for it alone, not for
      // every list this search reads.
      auto build = [&](const std::vector<std::size_t>& ts,
                       std::vector<memory::TextStatsCache::PostingsClaim>* claims) -> Result<bool> {
        std::vector<std::shared_ptr<PostingList>> built(ts.size());
        std::vector<u8> cached(ts.size(), 0);
        // A common word's stored list, when current for this table, is read in one value. They
        // are derived data: a list that cannot be read (or is damaged) leaves the word to its
        // postings.
        if (!ts.empty()) {
          auto held = memory::current_text_lists(store, ns, *table);
          // The statistics agree with the lists too: a check beyond the generation, which a
          // writer that does not know it would leave as it was.
          if (held && *held && (*held)->stamp.table_size == ns_stats->doc_count) {
            std::vector<StoredWord> want;
            for (std::size_t i = 0; i < ts.size(); ++i) {
              const Word& w = words[ts[i]];
              want.push_back({w.word, w.df, w.idf, &built[i]});
            }
            read_stored_lists(store, ns, **held, want, avgdl, table, [&](std::size_t i) {
              cache.insert_postings(ns, *words[ts[i]].word, built[i], postings_stamp);
              cached[i] = 1;
              if (claims) (*claims)[i].publish(built[i]);
            });
          }
        }
        std::vector<u64> packed;
        SortScratch scratch;
        for (std::size_t i = 0; i < ts.size(); ++i) {
          if (built[i]) continue;
          const std::size_t t = ts[i];
          packed.clear();
          // Read straight into places (8 bytes a posting): what a common word's first sight
          // touches of fresh memory is most of its cost.
          packed.reserve(static_cast<std::size_t>(std::min<u64>(words[t].df, u64{1} << 20)));
          PlaceFinder finder(*table, packed);
          ZR_TRY(scan_word_postings(host, ns, *words[t].word, false,
                                    [&](std::string_view, const memory::PostingHead& head, auto&) {
                                      finder.add(head.node_id, head.tf);
                                    }));
          if (!finder.finish()) return false;
          sort_places(packed, table->ids.size(), scratch);
          built[i] = make_list(packed, words[t].idf, avgdl, table);
        }
        for (std::size_t i = 0; i < ts.size(); ++i) {
          lists[ts[i]] = built[i];
          if (!cached[i]) {
            cache.insert_postings(ns, *words[ts[i]].word, std::move(built[i]), postings_stamp);
          }
        }
        return true;
      };
      // A word another search is reading now is waited for rather than read again. Every claim
      // this search reads is published before it waits on another's, so no two wait on each other.
      auto usable = [&](const std::shared_ptr<const PostingList>& list, std::size_t t) {
        return list && list->table == table && list->idf == words[t].idf && list->avgdl == avgdl;
      };
      std::vector<std::size_t> mine, theirs;
      std::vector<memory::TextStatsCache::PostingsClaim> reading, waiting;
      for (std::size_t t : unlisted) {
        auto claim = cache.claim_postings(ns, *words[t].word, postings_stamp);
        if (!claim.reads()) {
          theirs.push_back(t);
          waiting.push_back(std::move(claim));
          continue;
        }
        // A reader that published since this search looked left its list in the cache.
        if (auto held = cache.find_postings(ns, *words[t].word); usable(held, t)) {
          lists[t] = held;
          claim.publish(std::move(held));
          continue;
        }
        mine.push_back(t);
        reading.push_back(std::move(claim));
      }
      bool whole = ZR_TRY(build(mine, &reading));
      for (std::size_t i = 0; i < mine.size(); ++i) {
        reading[i].publish(whole ? lists[mine[i]] : nullptr);
      }
      if (whole) {
        for (std::size_t i = 0; i < theirs.size(); ++i) {
          auto list = waiting[i].wait();
          if (usable(list, theirs[i])) lists[theirs[i]] = std::move(list);
        }
        // Those whose reader read none (or under other weights) are read here.
        unlisted = missing();
        if (!unlisted.empty()) whole = ZR_TRY(build(unlisted, nullptr));
      }
      if (whole) unlisted.clear();
    }
    std::vector<ScannedWord> scanned;
    for (std::size_t t : unlisted) {
      ScannedWord& sw = scanned.emplace_back();
      sw.term = t;
      sw.entries.reserve(static_cast<std::size_t>(std::min<u64>(words[t].df, u64{1} << 20)));
      ZR_TRY(scan_word_postings(host, ns, *words[t].word, false,
                                [&](std::string_view key, const memory::PostingHead& head, auto&) {
                                  sw.keys.append(key);
                                  sw.entries.push_back({head.node_id, head.tf, 0, sw.keys.size()});
                                }));
    }
    if (!scanned.empty()) {
      std::vector<std::string_view> keys;
      std::vector<NodeId> ids;
      merge_by_key(scanned, expect, keys, ids);
      std::vector<u32> lens(keys.size(), 0);
      std::vector<LenTarget> targets;
      targets.reserve(keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) targets.push_back({keys[i], ids[i], &lens[i]});
      ZR_TRY(read_doc_lens(host, ns, targets, ns_stats->doc_count, doc_read));
      SortScratch scratch;
      for (const ScannedWord& sw : scanned) {
        auto list = build_list(sw, words[sw.term].idf, avgdl, lens, scratch);
        lists[sw.term] = list;
        cache.insert_postings(ns, *words[sw.term].word, std::move(list), postings_stamp);
      }
    }
    std::vector<IdfList> idf_lists;
    for (std::size_t t = 0; t < words.size(); ++t) {
      idf_lists.emplace_back(words[t].idf, lists[t].get());
    }
    return search_lists(host, idf_lists, allowed, shared ? *shared : own, ns, filters, limit, start,
                        postings_scored);
  }

  // With phrases: every posting is gathered with its positions, the records' lengths read once
  // each, and every record holding all phrases scored.
  std::vector<Candidate> cands;
  cands.reserve(expect);
  SlotMap slot_of(expect);
  std::vector<std::vector<ScoredPosting>> per_term(words.size());
  for (std::size_t t = 0; t < words.size(); ++t) {
    const std::string& word = *words[t].word;
    std::vector<ScoredPosting>& postings = per_term[t];
    postings.reserve(static_cast<std::size_t>(std::min<u64>(words[t].df, u64{1} << 20)));
    ZR_TRY(scan_word_postings(
        host, ns, word, true,
        [&](std::string_view record_key, const memory::PostingHead& head, std::vector<u32>& positions) {
          // A record the filters rule out is not a candidate.
          if (allowed && !std::binary_search(allowed->begin(), allowed->end(), head.node_id)) {
            return;
          }
          bool fresh = false;
          const u32 slot = slot_of.find_or_add(head.node_id, static_cast<u32>(cands.size()), fresh);
          if (fresh) {
            Candidate& c = cands.emplace_back();
            c.key.assign(record_key);
            c.node_id = head.node_id;
          }
          postings.push_back(ScoredPosting{slot, head.tf});
          cands[slot].positions[word] = std::move(positions);
          ++postings_scored;
        }));
  }

  {
    std::vector<u32> order(cands.size());
    for (u32 i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](u32 a, u32 b) { return cands[a].key < cands[b].key; });
    std::vector<LenTarget> targets;
    targets.reserve(order.size());
    for (u32 slot : order)
      targets.push_back({cands[slot].key, cands[slot].node_id, &cands[slot].doc_len});
    ZR_TRY(read_doc_lens(host, ns, targets, ns_stats->doc_count, doc_read));
  }

  // Summed term by term in query-word order, as one posting at a time would.
  std::vector<float> scores(cands.size(), 0.0f);
  std::vector<u8> seen(cands.size(), 0);
  for (std::size_t t = 0; t < words.size(); ++t) {
    for (const ScoredPosting& p : per_term[t]) {
      float c = bm25_contribution(words[t].idf, static_cast<float>(p.tf),
                                  static_cast<float>(cands[p.slot].doc_len), avgdl);
      if (seen[p.slot]) {
        scores[p.slot] += c;
      } else {
        scores[p.slot] = c;
        seen[p.slot] = 1;
      }
    }
  }

  std::vector<ScoredNode> candidates;
  candidates.reserve(cands.size());
  for (u32 slot = 0; slot < cands.size(); ++slot) {
    bool all = true;
    for (const auto& phrase : plan.phrases) {
      if (!text_positions_match_phrase(cands[slot].positions, phrase)) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    candidates.emplace_back(cands[slot].node_id, scores[slot]);
  }
  return finish_lexical(host, std::move(candidates), ns, filters, limit, start, postings_scored,
                        allowed.has_value());
}

}  // namespace zuruver::search
