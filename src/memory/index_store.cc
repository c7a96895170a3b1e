/*
 * Keeps in-memory copies of text-index data (term and namespace stats, document stats, posting
 * lists and document tables) and wraps a storage backend as an index store. Term, document and
 * posting maps are split into shards, each with its own lock. A loader takes a stamp, reads the
 * store, then offers its result with that stamp; the insert is refused if a write has advanced the
 * stamp meanwhile, so a slow load cannot bring back old data. Posting lists also have a byte
 * budget with least-recently-used eviction, and claims that let one thread read a list while
 * others wait for it.
 */
#include "memory/index_store.h"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <limits>
#include <random>
#include <tuple>

#include "core/le.h"

namespace zuruver::memory {
namespace {

// Drops half of the entries (rounded down) in the map's own order.
template <class Map>
void evict_half(Map& map) {
  // Rounding down means a map of one entry loses nothing, and a map of five loses two.
  std::size_t drop = map.size() / 2;
  for (auto it = map.begin(); drop > 0 && it != map.end(); --drop) it = map.erase(it);
}

}  // namespace

TextStatsCache::TermShard& TextStatsCache::term_shard(TermView term) const {
  // The top bits pick the shard; the map buckets use the low ones.
  return term_shards_[(PairHash{}(term) >> 40) % kTermShards];
}

std::optional<TextTermStats> TextStatsCache::find_term(std::string_view ns,
                                                       std::string_view token) const {
  const TermView term(ns, token);
  const TermShard& shard = term_shard(term);
  std::shared_lock lock(shard.mu);
  auto it = shard.terms.find(term);
  if (it == shard.terms.end()) return std::nullopt;
  return it->second;
}

std::optional<TextNamespaceStats> TextStatsCache::find_namespace(const std::string& ns) const {
  std::shared_lock lock(ns_mu_);
  auto it = namespaces_.find(ns);
  if (it == namespaces_.end()) return std::nullopt;
  return it->second;
}

// Must be taken before the stats are read from the store and handed back to insert_term. Taken
// after the read, it could already include a write that the read missed, and the old value would
// be accepted.
u64 TextStatsCache::term_stamp() const { return term_stamp_.load(); }

u64 TextStatsCache::namespace_stamp() const {
  std::shared_lock lock(ns_mu_);
  return ns_stamp_;
}

// Adds stats loaded from the store, provided no term has been refreshed or erased since stamp was
// taken. The one stamp covers all term shards, so a write to an unrelated term also turns the
// insert away; that costs a reload later, not correctness.
void TextStatsCache::insert_term(std::string ns, std::string token, TextTermStats stats,
                                 u64 stamp) {
  // A cheap early exit that saves building the entry. The check that counts is the one repeated
  // under the shard lock, since the stamp can move between the two.
  if (term_stamp_.load() != stamp) return;
  // The entry is made (and a lost race's freed) outside the lock: first sights of words on
  // many threads insert at once, and finds wait on nothing but the linking.
  TermMap fresh;
  fresh.emplace(std::pair(std::move(ns), std::move(token)), stats);
  auto node = fresh.extract(fresh.begin());
  TermShard& shard = term_shard(TermView(node.key().first, node.key().second));
  std::unique_lock lock(shard.mu);
  // A refresh advances the stamp before it changes this shard. If the old stamp is still seen
  // here, under the lock, that refresh has yet to lock the shard and will overwrite what is linked
  // now.
  if (term_stamp_.load() != stamp) return;
  auto placed = shard.terms.insert(std::move(node));
  if (placed.inserted) {
    term_total_.fetch_add(1, std::memory_order_relaxed);
  } else {
    placed.position->second = stats;
    // On a duplicate the map hands the unused node back inside placed, which is destroyed while
    // the lock is still held. Moving it to node, declared before the lock, delays the free until
    // after the unlock.
    node = std::move(placed.node);
  }
}

void TextStatsCache::insert_namespace(std::string ns, TextNamespaceStats stats, u64 stamp) {
  std::unique_lock lock(ns_mu_);
  if (ns_stamp_ != stamp) return;
  namespaces_[std::move(ns)] = stats;
}

// Sets the stats of a term that has just been written, whatever the stamp, and advances the stamp
// so that loads in progress are refused. Eviction runs after the inner block because it locks the
// shards itself, this one included.
void TextStatsCache::refresh_term(std::string ns, std::string token, TextTermStats stats) {
  {
    TermShard& shard = term_shard(TermView(ns, token));
    std::unique_lock lock(shard.mu);
    ++term_stamp_;
    auto [it, fresh] = shard.terms.insert_or_assign({std::move(ns), std::move(token)}, stats);
    if (fresh) term_total_.fetch_add(1, std::memory_order_relaxed);
  }
  evict_terms_above_bound();
}

// Applies a batch of new term counts, locking each affected shard once. A counting sort groups the
// batch by shard: per_shard ends up holding where each shard's run starts in order, and order
// holds indexes into terms.
void TextStatsCache::refresh_terms(std::span<const TermRefresh> terms) {
  if (terms.empty()) return;
  // Advanced before any shard changes: a load of any of these terms that checks its stamp
  // after the change of its shard sees it.
  ++term_stamp_;
  // Grouped by shard, so that each shard is locked once.
  std::array<u32, kTermShards + 1> per_shard{};
  std::vector<u32> shard_of(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const TermView v(terms[i].term->first, terms[i].term->second);
    shard_of[i] = static_cast<u32>(&term_shard(v) - term_shards_.get());
    ++per_shard[shard_of[i] + 1];
  }
  // Turns counts into start offsets. For terms falling in shards 3, 1, 3 the counts sit at [2]=1
  // and [4]=2; after summing, shard 1 owns order[0..1) and shard 3 owns order[1..3), so order
  // becomes 1, 0, 2.
  for (std::size_t s = 0; s < kTermShards; ++s) per_shard[s + 1] += per_shard[s];
  std::vector<u32> order(terms.size());
  {
    std::array<u32, kTermShards> fill;
    // The cursors are a copy because placing the indexes moves them, while per_shard must keep the
    // run bounds for the loop below.
    std::copy(per_shard.begin(), per_shard.end() - 1, fill.begin());
    for (u32 i = 0; i < terms.size(); ++i) order[fill[shard_of[i]]++] = i;
  }
  for (std::size_t s = 0; s < kTermShards; ++s) {
    if (per_shard[s] == per_shard[s + 1]) continue;
    TermShard& shard = term_shards_[s];
    std::unique_lock lock(shard.mu);
    // Terms are refreshed in batch order within a shard: the last of a repeated term decides.
    for (u32 j = per_shard[s]; j < per_shard[s + 1]; ++j) {
      const TermRefresh& t = terms[order[j]];
      const TermView v(t.term->first, t.term->second);
      auto it = shard.terms.find(v);
      // A count of zero means no document holds the term any more, so the entry is removed and a
      // later find_term misses instead of reporting zero.
      if (t.df == 0) {
        if (it != shard.terms.end()) {
          shard.terms.erase(it);
          term_total_.fetch_sub(1, std::memory_order_relaxed);
        }
      } else if (it != shard.terms.end()) {
        it->second = TextTermStats{t.df};
      } else {
        shard.terms.emplace(*t.term, TextTermStats{t.df});
        term_total_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  evict_terms_above_bound();
}

// Brings the term count back to the bound by dropping about half of all entries per round. The
// caller must hold no term shard lock, since each shard is locked here in turn; finds in the other
// shards go on meanwhile. term_evict_mu_ keeps two threads from both halving the cache for the
// same overflow, which is why the total is read again once it is held.
void TextStatsCache::evict_terms_above_bound() {
  if (term_total_.load(std::memory_order_relaxed) <= kMaxTermEntries) return;
  std::lock_guard evicting(term_evict_mu_);
  // A batch may add more than the bound at once.
  while (term_total_.load(std::memory_order_relaxed) > kMaxTermEntries) {
    std::size_t drop = term_total_.load(std::memory_order_relaxed) / 2;
    // Half of each shard, then single entries until half of the whole is gone.
    for (int pass = 0; pass < 2 && drop > 0; ++pass) {
      for (std::size_t s = 0; s < kTermShards && drop > 0; ++s) {
        TermShard& shard = term_shards_[s];
        std::unique_lock lock(shard.mu);
        std::size_t n = std::min(drop, pass == 0 ? shard.terms.size() / 2 : 1);
        const std::size_t dropped = n;
        for (auto it = shard.terms.begin(); n > 0 && it != shard.terms.end(); --n) {
          it = shard.terms.erase(it);
        }
        // n is what could not be dropped, so an empty shard in the second pass, where n stays 1,
        // subtracts nothing.
        term_total_.fetch_sub(dropped - n, std::memory_order_relaxed);
        drop -= dropped - n;
      }
    }
  }
}

void TextStatsCache::refresh_namespace(std::string ns, TextNamespaceStats stats) {
  std::unique_lock lock(ns_mu_);
  ++ns_stamp_;
  namespaces_[std::move(ns)] = stats;
  // The map's order decides what goes, so the entry just written may be among those dropped; a
  // later find then simply misses.
  if (namespaces_.size() > kMaxNamespaceEntries) evict_half(namespaces_);
}

void TextStatsCache::erase_term(const std::string& ns, const std::string& token) {
  const TermView term(ns, token);
  TermShard& shard = term_shard(term);
  std::unique_lock lock(shard.mu);
  // Advanced even when the term is not held: a load may have read it from the store before the
  // erase and be about to insert it.
  ++term_stamp_;
  if (auto it = shard.terms.find(term); it != shard.terms.end()) {
    shard.terms.erase(it);
    term_total_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void TextStatsCache::erase_namespace(const std::string& ns) {
  std::unique_lock lock(ns_mu_);
  ++ns_stamp_;
  namespaces_.erase(ns);
}

// Empties every part of the cache, one lock at a time, so other threads can see some parts cleared
// and others not yet. The stamps still refuse loads begun before their part was cleared.
void TextStatsCache::clear() {
  ++term_stamp_;
  for (std::size_t s = 0; s < kTermShards; ++s) {
    std::unique_lock lock(term_shards_[s].mu);
    // Subtracts this shard's size rather than storing zero at the end, because other threads may
    // add entries to shards already cleared while the loop goes on.
    term_total_.fetch_sub(term_shards_[s].terms.size(), std::memory_order_relaxed);
    term_shards_[s].terms.clear();
  }
  {
    std::unique_lock lock(ns_mu_);
    ++ns_stamp_;
    namespaces_.clear();
  }
  clear_docs();
  text_index_written();
}

namespace {

// The document cache's key, built in a per-thread buffer: lookups allocate nothing.
std::string_view joined_doc_key(std::string_view ns, std::string_view key) {
  thread_local std::string buf;
  buf.assign(ns);
  buf.push_back('\0');
  buf.append(key);
  return buf;
}

}  // namespace

TextStatsCache::TextStatsCache()
    : term_shards_(std::make_unique<TermShard[]>(kTermShards)),
      doc_shards_(std::make_unique<DocShard[]>(kDocShards)),
      posting_shards_(std::make_unique<PostingShard[]>(kPostingShards)) {}

TextStatsCache::DocShard& TextStatsCache::doc_shard(std::string_view joined) const {
  // The top bits pick the shard; the map buckets use the low ones.
  const std::size_t h = StringHash{}(joined);
  return doc_shards_[(h >> 40) % kDocShards];
}

// Returns the shard's stamp along with the stats, also on a miss. Both are read under one lock, so
// a caller that misses can load the document and pass the stamp to insert_doc.
TextStatsCache::DocLookup TextStatsCache::find_doc(std::string_view ns,
                                                   std::string_view key) const {
  std::string_view joined = joined_doc_key(ns, key);
  DocShard& s = doc_shard(joined);
  std::shared_lock lock(s.mu);
  DocLookup out;
  out.stamp = s.stamp;
  if (auto it = s.docs.find(joined); it != s.docs.end()) out.stats = it->second.stats();
  return out;
}

// Looks up many documents at once; out[i] answers keys[i], whatever order the shards are visited
// in. Grouping is the same counting sort as in refresh_terms.
void TextStatsCache::find_docs(std::string_view ns, std::span<const std::string_view> keys,
                               std::vector<DocLookup>& out) const {
  out.assign(keys.size(), DocLookup{});
  // All joined keys in one buffer, grouped by shard so that each shard is locked once.
  std::string buf;
  std::vector<std::size_t> ends(keys.size());
  std::vector<u32> shard_of(keys.size());
  std::vector<u32> per_shard(kDocShards + 1, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t begin = buf.size();
    buf.append(ns);
    buf.push_back('\0');
    buf.append(keys[i]);
    // Offsets are kept instead of views because buf may reallocate as it grows. Key i spans from
    // ends[i - 1], or 0 for the first, to ends[i].
    ends[i] = buf.size();
    const std::size_t h = StringHash{}(std::string_view(buf).substr(begin));
    // Must pick the same shard as doc_shard, or these lookups would miss entries stored by
    // insert_doc.
    shard_of[i] = static_cast<u32>((h >> 40) % kDocShards);
    ++per_shard[shard_of[i] + 1];
  }
  for (std::size_t s = 0; s < kDocShards; ++s) per_shard[s + 1] += per_shard[s];
  std::vector<u32> order(keys.size());
  {
    std::vector<u32> fill(per_shard.begin(), per_shard.end() - 1);
    for (u32 i = 0; i < keys.size(); ++i) order[fill[shard_of[i]]++] = i;
  }
  for (std::size_t s = 0; s < kDocShards; ++s) {
    if (per_shard[s] == per_shard[s + 1]) continue;
    const DocShard& shard = doc_shards_[s];
    std::shared_lock lock(shard.mu);
    for (u32 j = per_shard[s]; j < per_shard[s + 1]; ++j) {
      const u32 i = order[j];
      const std::size_t begin = i == 0 ? 0 : ends[i - 1];
      out[i].stamp = shard.stamp;
      auto it = shard.docs.find(std::string_view(buf).substr(begin, ends[i] - begin));
      if (it != shard.docs.end()) out[i].stats = it->second.stats();
    }
  }
}

void TextStatsCache::insert_doc(std::string_view ns, std::string_view key, TextDocStats stats,
                                u64 stamp) {
  std::string_view joined = joined_doc_key(ns, key);
  DocShard& s = doc_shard(joined);
  std::unique_lock lock(s.mu);
  // Document stamps are kept per shard, so a write refuses pending loads of its own shard alone
  // and leaves the others valid.
  if (s.stamp != stamp) return;
  if (s.docs.size() >= kMaxDocEntries / kDocShards) evict_half(s.docs);
  s.docs.insert_or_assign(std::string(joined), PackedDoc::of(stats));
}

// Carries a backend batch over to the document cache, in op order, so the last write of a key
// decides. Other partitions and keys without kDocHead are skipped. With written false, or for a
// delete or a value that does not decode, the held entry is dropped and the next lookup has to
// load it again.
void TextStatsCache::follow_doc_writes(const std::vector<BackendWriteOp>& ops, bool written) {
  for (const auto& op : ops) {
    if (op.partition != BackendPartition::TextIndex || !op.key.starts_with(kDocHead)) continue;
    // What follows kDocHead in the stored key has the form joined_doc_key builds, namespace, zero
    // byte, key, so it serves as the cache key with no rebuilding.
    std::string_view joined = std::string_view(op.key).substr(kDocHead.size());
    DocShard& s = doc_shard(joined);
    std::optional<TextDocStats> stats;
    if (written && op.kind == BackendWriteOp::Kind::Put) {
      const std::size_t cut = joined.find('\0');
      if (cut != std::string_view::npos) {
        auto d = decode_doc_stats(op.value, joined.substr(0, cut), joined.substr(cut + 1));
        if (d) stats = *d;
      }
    }
    std::unique_lock lock(s.mu);
    // Advanced whether or not the entry is held: a load that read the old value must be refused
    // even for a document the cache has never seen.
    ++s.stamp;
    // Only entries already held move: writes alone never grow the cache.
    auto it = s.docs.find(joined);
    if (it == s.docs.end()) continue;
    if (stats) {
      it->second = PackedDoc::of(*stats);
    } else {
      s.docs.erase(it);
    }
  }
}

void TextStatsCache::clear_docs() {
  for (std::size_t i = 0; i < kDocShards; ++i) {
    std::unique_lock lock(doc_shards_[i].mu);
    ++doc_shards_[i].stamp;
    doc_shards_[i].docs.clear();
  }
}

// Shards are locked one after another, so under concurrent writes the sum may match no single
// moment.
std::size_t TextStatsCache::doc_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kDocShards; ++i) {
    std::shared_lock lock(doc_shards_[i].mu);
    n += doc_shards_[i].docs.size();
  }
  return n;
}

u64 TextStatsCache::postings_stamp() const { return postings_stamp_.load(); }

// Counts vector capacity, not size, as that is the memory actually held against the posting
// budget.
std::size_t TextStatsCache::PostingList::bytes() const {
  return sizeof(PostingList) + places.capacity() * sizeof(u32) + ids.capacity() * sizeof(NodeId) +
         contrib.capacity() * sizeof(float) + block_max.capacity() * sizeof(float) +
         block_last_place.capacity() * sizeof(u32) + block_last.capacity() * sizeof(NodeId);
}

TextStatsCache::PostingShard& TextStatsCache::posting_shard(std::string_view joined) const {
  // The top bits pick the shard; the map buckets use the low ones.
  const std::size_t h = StringHash{}(joined);
  return posting_shards_[(h >> 40) % kPostingShards];
}

// Takes every posting shard in ascending order. Its callers hold postings_mu_ exclusively first,
// so two threads never gather these locks at once, and the other paths hold one shard at a time.
std::array<std::unique_lock<std::shared_mutex>, TextStatsCache::kPostingShards>
TextStatsCache::lock_posting_shards() {
  std::array<std::unique_lock<std::shared_mutex>, kPostingShards> locks;
  for (std::size_t s = 0; s < kPostingShards; ++s) {
    locks[s] = std::unique_lock(posting_shards_[s].mu);
  }
  return locks;
}

// Finds a list and marks it as just used. The shared pointer keeps the list alive for the caller
// even if it is evicted right after.
std::shared_ptr<const TextStatsCache::PostingList> TextStatsCache::find_postings(
    std::string_view ns, std::string_view token) const {
  std::string_view joined = joined_doc_key(ns, token);
  const PostingShard& shard = posting_shard(joined);
  std::shared_lock lock(shard.mu);
  auto it = shard.lists.find(joined);
  if (it == shard.lists.end()) return nullptr;
  // used is atomic because many finds may stamp the same entry while holding the shard lock merely
  // shared.
  it->second.used.store(posting_clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  return it->second.list;
}

// Drops the least recently used lists until incoming more bytes fit. Needs every posting shard
// locked exclusively, as it walks and changes them all. With a limit of 100, 90 held and 30
// incoming, it goes on until at most 70 are held. The caller adds incoming to the total itself.
void TextStatsCache::evict_postings(std::size_t incoming, std::vector<PostingNode>& dropped) {
  std::size_t held = posting_bytes_.load(std::memory_order_relaxed);
  if (held + incoming <= max_posting_bytes_) return;
  std::vector<std::tuple<u64, PostingMap*, PostingMap::iterator>> by_use;
  for (std::size_t s = 0; s < kPostingShards; ++s) {
    PostingMap& lists = posting_shards_[s].lists;
    for (auto it = lists.begin(); it != lists.end(); ++it) {
      by_use.emplace_back(it->second.used.load(std::memory_order_relaxed), &lists, it);
    }
  }
  std::sort(by_use.begin(), by_use.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  for (auto& [used, lists, it] : by_use) {
    if (held + incoming <= max_posting_bytes_) break;
    held -= it->second.bytes;
    // Extracting a node leaves iterators to other entries valid, so by_use stays usable. The nodes
    // go to the caller, who frees them after its locks are released.
    dropped.push_back(lists->extract(it));
  }
  posting_bytes_.store(held, std::memory_order_relaxed);
}

// Caches a loaded list if no text-index write has happened since stamp and the list alone fits the
// budget. The usual path locks one shard and reserves bytes atomically; when the budget is full,
// the slow path locks everything and evicts. node and dropped are declared before the locks so
// that they are destroyed after them.
void TextStatsCache::insert_postings(std::string_view ns, std::string_view token,
                                     std::shared_ptr<const PostingList> list, u64 stamp) {
  if (!list) return;
  const std::size_t bytes = list->bytes() + ns.size() + token.size() + 64;
  if (postings_stamp_.load() != stamp) return;
  // The entry is made, and what it replaces or evicts freed, outside the locks: first sights of
  // words on many threads insert at once, and finds wait on nothing but the linking.
  decltype(PostingShard::lists) fresh;
  {
    CachedList& entry = fresh[std::string(joined_doc_key(ns, token))];
    entry.list = std::move(list);
    entry.bytes = bytes;
  }
  PostingNode node = fresh.extract(fresh.begin());
  PostingShard& shard = posting_shard(node.key());
  std::vector<PostingNode> dropped;
  // Within the bound, only the list's shard is locked.
  {
    // Held shared, this keeps postings_stamp_ and max_posting_bytes_ still until the list is
    // linked, since both change under the exclusive lock. Inserts into different shards can still
    // run side by side.
    std::shared_lock all(postings_mu_);
    if (postings_stamp_.load() != stamp || bytes > max_posting_bytes_) return;
    std::unique_lock lock(shard.mu);
    auto it = shard.lists.find(node.key());
    const std::size_t replaced = it == shard.lists.end() ? 0 : it->second.bytes;
    std::size_t held = posting_bytes_.load(std::memory_order_relaxed);
    // Reserves the space before linking, as other shards draw on the same total. With a limit of
    // 100, 90 held, 20 replaced and 30 new, the result is exactly 100 and fits. A failed exchange
    // reloads held, so the bound is tested again with the new total.
    while (held - replaced + bytes <= max_posting_bytes_) {
      if (!posting_bytes_.compare_exchange_weak(held, held - replaced + bytes,
                                                std::memory_order_relaxed)) {
        continue;
      }
      if (it != shard.lists.end()) dropped.push_back(shard.lists.extract(it));
      node.mapped().used.store(posting_clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
      shard.lists.insert(std::move(node));
      return;
    }
  }
  // Past the bound: the least recently used lists of every shard make room.
  std::unique_lock all(postings_mu_);
  // The shared lock was let go in between, so the stamp, the limit and any entry under this key
  // must all be looked at again.
  if (postings_stamp_.load() != stamp || bytes > max_posting_bytes_) return;
  const auto locks = lock_posting_shards();
  if (auto it = shard.lists.find(node.key()); it != shard.lists.end()) {
    // The replaced list leaves the total before evict_postings reads it; otherwise other lists
    // would be evicted to make room for bytes already freed.
    posting_bytes_.fetch_sub(it->second.bytes, std::memory_order_relaxed);
    dropped.push_back(shard.lists.extract(it));
  }
  evict_postings(bytes, dropped);
  node.mapped().used.store(posting_clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
  shard.lists.insert(std::move(node));
  posting_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

// State shared by the claims on one read of a list. Each claim holds it by shared pointer, so
// waiters can still use it after the reader's claim is gone and the entry has left reads_.
struct TextStatsCache::PostingsClaim::Read {
  explicit Read(u64 s) : stamp(s) {}
  const u64 stamp;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;                        // guarded by mu
  std::shared_ptr<const PostingList> list;  // guarded by mu
};

TextStatsCache::PostingsClaim::PostingsClaim(PostingsClaim&& other) noexcept
    : cache_(other.cache_),
      key_(std::move(other.key_)),
      read_(std::move(other.read_)),
      reader_(std::exchange(other.reader_, false)) {}

TextStatsCache::PostingsClaim& TextStatsCache::PostingsClaim::operator=(
    PostingsClaim&& other) noexcept {
  if (this != &other) {
    // The read being given up must be finished before it is overwritten, or its waiters would
    // sleep forever.
    if (reader_) publish(nullptr);
    cache_ = other.cache_;
    key_ = std::move(other.key_);
    read_ = std::move(other.read_);
    reader_ = std::exchange(other.reader_, false);
  }
  return *this;
}

TextStatsCache::PostingsClaim::~PostingsClaim() {
  // A reader that leaves early, by an error or an exception, still wakes its waiters, who then get
  // null. The cache must outlive the claim, since publish uses cache_.
  if (reader_) publish(nullptr);
}

// Blocks until the reader publishes. Returns null at once for the reader itself, which would
// otherwise wait on its own work, and for a claim with no read. Null after waiting means the
// reader published no list.
std::shared_ptr<const TextStatsCache::PostingList> TextStatsCache::PostingsClaim::wait() const {
  if (!read_ || reader_) return nullptr;
  std::unique_lock lock(read_->mu);
  read_->done_cv.wait(lock, [&] { return read_->done; });
  return read_->list;
}

// Ends the read and hands the list to the waiters; it does not put it in the cache, which is the
// job of insert_postings. A second call does nothing. The entry leaves reads_ first, so a claim
// arriving from then on starts a new read instead of joining a finished one.
void TextStatsCache::PostingsClaim::publish(std::shared_ptr<const PostingList> list) {
  if (!reader_) return;
  reader_ = false;
  {
    std::lock_guard lock(cache_->reads_mu_);
    // A claim of a later stamp may have taken the entry over.
    if (auto it = cache_->reads_.find(key_); it != cache_->reads_.end() && it->second == read_) {
      cache_->reads_.erase(it);
    }
  }
  {
    std::lock_guard lock(read_->mu);
    read_->list = std::move(list);
    read_->done = true;
  }
  read_->done_cv.notify_all();
}

// The first caller for a key and stamp becomes the reader and owes a publish; later callers with
// the same stamp share its read. A different stamp starts a read of its own and takes over the
// entry, because the earlier one may miss a write. Those already waiting on the earlier read keep
// it through their own pointer.
TextStatsCache::PostingsClaim TextStatsCache::claim_postings(std::string_view ns,
                                                             std::string_view token, u64 stamp) {
  PostingsClaim claim;
  claim.cache_ = this;
  claim.key_ = std::string(joined_doc_key(ns, token));
  std::lock_guard lock(reads_mu_);
  auto it = reads_.find(claim.key_);
  if (it != reads_.end() && it->second->stamp == stamp) {
    claim.read_ = it->second;
    return claim;
  }
  claim.read_ = std::make_shared<PostingsClaim::Read>(stamp);
  claim.reader_ = true;
  if (it != reads_.end()) {
    it->second = claim.read_;
  } else {
    reads_.emplace(claim.key_, claim.read_);
  }
  return claim;
}

// Changes the byte budget and evicts down to it at once. dropped is declared before the locks, so
// the lists are freed after they are released.
void TextStatsCache::set_max_posting_bytes(std::size_t bytes) {
  std::vector<PostingNode> dropped;
  std::unique_lock all(postings_mu_);
  const auto locks = lock_posting_shards();
  max_posting_bytes_ = bytes;
  evict_postings(0, dropped);
}

std::size_t TextStatsCache::posting_bytes() const {
  return posting_bytes_.load(std::memory_order_relaxed);
}

// Any write to the text index voids all posting lists and document tables. Both locks are needed:
// postings_mu_ holds off inserts and table lookups, while find_postings takes just its shard's
// lock.
void TextStatsCache::text_index_written() {
  std::unique_lock all(postings_mu_);
  const auto locks = lock_posting_shards();
  ++postings_stamp_;
  for (std::size_t s = 0; s < kPostingShards; ++s) posting_shards_[s].lists.clear();
  posting_bytes_.store(0, std::memory_order_relaxed);
  doc_tables_.clear();
  doc_table_total_ = 0;
}

// Builds an index over the leading bits of the ids: after the sums, dir[b] is the number of ids in
// ranges below b, so range b spans dir[b] to dir[b + 1]. place_of needs ids in ascending order.
// For 100 ids, bit_width(50) is 6, giving 64 ranges and 65 entries.
void TextStatsCache::DocTable::build_directory() {
  print = ids_digest(ids);
  dir.clear();
  dir_bits = 0;
  // One or two ids a range; tables of a few ids are searched whole.
  if (ids.size() < 64 || ids.size() > std::numeric_limits<u32>::max()) return;
  dir_bits = std::min(24, static_cast<int>(std::bit_width(ids.size() / 2)));
  const int shift = 128 - dir_bits;
  dir.assign((std::size_t{1} << dir_bits) + 1, 0);
  for (NodeId id : ids) ++dir[static_cast<std::size_t>(id >> shift) + 1];
  for (std::size_t b = 1; b < dir.size(); ++b) dir[b] += dir[b - 1];
}

// Binary search for an id, narrowed by the directory when there is one. The empty check also
// avoids a shift by the full 128 bits, which dir_bits of zero would cause.
std::optional<u32> TextStatsCache::DocTable::place_of(NodeId id) const {
  std::size_t from = 0, to = ids.size();
  if (!dir.empty()) {
    const auto b = static_cast<std::size_t>(id >> (128 - dir_bits));
    from = dir[b];
    to = dir[b + 1];
  }
  auto it = std::lower_bound(ids.begin() + from, ids.begin() + to, id);
  if (it == ids.begin() + to || *it != id) return std::nullopt;
  return static_cast<u32>(it - ids.begin());
}

std::optional<u32> TextStatsCache::DocTable::find(NodeId id) const {
  const std::optional<u32> place = place_of(id);
  if (!place) return std::nullopt;
  return doc_len[*place];
}

std::shared_ptr<const TextStatsCache::DocTable> TextStatsCache::find_doc_table(
    std::string_view ns) const {
  std::shared_lock lock(postings_mu_);
  auto it = doc_tables_.find(ns);
  return it == doc_tables_.end() ? nullptr : it->second;
}

// Keeps a table if the stamp still holds. The total counts ids, not bytes. When the new table
// would pass the bound, all tables go at once; as no table may exceed half the bound, the new one
// then fits.
void TextStatsCache::insert_doc_table(std::string_view ns, std::shared_ptr<const DocTable> table,
                                      u64 stamp) {
  if (!table || table->ids.size() > kMaxDocTableEntries / 2) return;
  std::unique_lock lock(postings_mu_);
  if (postings_stamp_ != stamp) return;
  if (doc_table_total_ + table->ids.size() > kMaxDocTableEntries) {
    doc_tables_.clear();
    doc_table_total_ = 0;
  }
  auto [it, fresh] = doc_tables_.try_emplace(std::string(ns), nullptr);
  // A replaced table leaves the count before its pointer is overwritten. A fresh slot holds null
  // and has no ids to subtract.
  if (!fresh) doc_table_total_ -= it->second->ids.size();
  doc_table_total_ += table->ids.size();
  it->second = std::move(table);
}

std::size_t TextStatsCache::doc_table_count() const {
  std::shared_lock lock(postings_mu_);
  return doc_tables_.size();
}

std::size_t TextStatsCache::posting_list_count() const {
  std::size_t n = 0;
  for (std::size_t s = 0; s < kPostingShards; ++s) {
    std::shared_lock lock(posting_shards_[s].mu);
    n += posting_shards_[s].lists.size();
  }
  return n;
}

BackendWriteOp text_write_generation_op() {
  // SplitMix64 over a per-process random start: distinct values in a process, and unrelated
  // ones across processes.
  static std::atomic<u64> next{(u64{std::random_device{}()} << 32) ^ std::random_device{}()};
  // fetch_add returns the value before the addition, so the step is added again to get this call's
  // own state. The step is odd, so the counter passes through all 64-bit values before it repeats.
  u64 z = next.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // Zero is never written as a generation; it is mapped to one.
  if (z == 0) z = 1;
  Bytes value(8, '\0');
  le::put_u64(reinterpret_cast<u8*>(value.data()), z);
  return BackendWriteOp::put(BackendPartition::InternalMetadata, Bytes(kTextWriteGenerationKey),
                             std::move(value));
}

// Hashes a list of 128-bit ids with its length. The order of the ids matters, so the same set in
// another order normally gives another digest. Equal digests suggest equal lists but do not prove
// it.
u64 ids_digest(const std::vector<NodeId>& ids) {
  u64 h = 0x243F6A8885A308D3ull ^ ids.size();
  for (NodeId id : ids) {
    // Folds an id to 64 bits. The high half is multiplied first, since a plain xor would turn
    // every id with equal halves into zero.
    u64 x = static_cast<u64>(id) ^ (static_cast<u64>(id >> 64) * 0x9E3779B97F4A7C15ull);
    h = (h ^ x) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
  }
  return h;
}

bool touches_text_index(const std::vector<BackendWriteOp>& ops) {
  return std::any_of(ops.begin(), ops.end(), [](const BackendWriteOp& op) {
    return op.partition == BackendPartition::TextIndex;
  });
}

// Copies out just the ops that follow_doc_writes would act on, using the same test. The two
// filters must change together.
std::vector<BackendWriteOp> doc_stats_ops(const std::vector<BackendWriteOp>& ops) {
  std::vector<BackendWriteOp> out;
  for (const auto& op : ops) {
    if (op.partition == BackendPartition::TextIndex && op.key.starts_with(kDocHead)) {
      out.push_back(op);
    }
  }
  return out;
}

std::size_t TextStatsCache::term_count() const {
  return term_total_.load(std::memory_order_relaxed);
}

std::size_t TextStatsCache::namespace_count() const {
  std::shared_lock lock(ns_mu_);
  return namespaces_.size();
}

Error read_only_write_rejected() {
  return Error::validation("read_only", "StorageEngine is read-only; write operation rejected");
}

// Default built on get, which makes a full copy of the value. fn's view points into that local
// copy and must not be kept after fn returns. False means the key is absent and fn was not called.
Result<bool> IndexStore::visit(BackendPartition partition, std::string_view key,
                               const std::function<void(std::string_view)>& fn) {
  auto value = ZR_TRY(get(partition, key));
  if (!value) return false;
  fn(*value);
  return true;
}

// Reads one key through the backend's visit_many. found is set from inside the callback, so a key
// the backend never reports gives false.
Result<bool> visit_backend(storage::StorageBackend& backend, BackendPartition partition,
                           std::string_view key, const std::function<void(std::string_view)>& fn) {
  bool found = false;
  const std::string_view keys[] = {key};
  ZR_TRY(backend.visit_many(partition, keys, [&](std::size_t, std::string_view value) {
    found = true;
    fn(value);
  }));
  return found;
}

Result<std::optional<Bytes>> BackendIndexStore::get(BackendPartition partition,
                                                    std::string_view key) {
  return backend_->get(partition, key);
}

Result<bool> BackendIndexStore::visit(BackendPartition partition, std::string_view key,
                                      const std::function<void(std::string_view)>& fn) {
  return visit_backend(*backend_, partition, key, fn);
}

Result<std::vector<KvPair>> BackendIndexStore::scan_prefix(BackendPartition partition,
                                                           std::string_view prefix) {
  return backend_->scan_prefix(partition, prefix);
}

Status BackendIndexStore::put_to_partition(BackendPartition partition, std::string_view key,
                                           std::string_view value) {
  // Refused before the cache or the backend is touched, so a read-only store changes neither.
  if (read_only_) return std::unexpected(read_only_write_rejected());
  return put_following_text_cache(
      cache_, partition, key, value, [&] { return backend_->put(partition, key, value); },
      [&](std::vector<BackendWriteOp> o) { return backend_->write_batch(std::move(o)); });
}

Status BackendIndexStore::write_backend_batch(std::vector<BackendWriteOp> ops) {
  if (read_only_) return std::unexpected(read_only_write_rejected());
  return batch_following_text_cache(cache_, std::move(ops), [&](std::vector<BackendWriteOp> o) {
    return backend_->write_batch(std::move(o));
  });
}

}  // namespace zuruver::memory
