// What the derived indexes need of an open database: point reads and prefix scans of the
// backend, single puts, atomic write batches, the text-statistics caches, and the lock that
// serialises replacements. The storage engine provides it; BackendIndexStore provides it over a
// bare backend (tests, tools).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory/list_memory.h"
#include "memory/text_index.h"
#include "storage/backend.h"

namespace zuruver::memory {

using storage::BackendPartition;
using storage::KvPair;

// The term cache ((namespace, token) -> df), the namespace cache (namespace -> doc count and
// total length) and the document cache ((namespace, key) -> node id and length), each behind
// its own locks. They hold only statistics that exist in the partition; absence is never cached.
// No call holds two locks.
//
// The document cache follows every write of the stores (they hand it the document-statistics
// operations of each batch once it is written) and is split into shards, since each lexical
// search reads one entry per candidate. A load may race with a write of the same document, so
// a loaded entry goes in only when no write touched its shard since the miss (the stamp).
class TextStatsCache {
 public:
  // About 110 bytes an entry (at most about 29 MiB). Every derived-index batch reads the counts
  // of the words it moves under the statistics' lock, so the whole vocabulary of a large load
  // should fit: 1M records of English text hold about 143,000 words, and at the old bound of
  // 100,000 each eviction of half sent a load's next batches to the tables for their misses.
  static constexpr std::size_t kMaxTermEntries = std::size_t{1} << 18;
  static constexpr std::size_t kMaxNamespaceEntries = 1'000;
  // About 80 bytes an entry: a namespace of a million records fits whole (about 80 MiB), so
  // lexical searches over it stop falling back to reading document statistics.
  static constexpr std::size_t kMaxDocEntries = std::size_t{1} << 20;
  static constexpr std::size_t kDocShards = 32;

  TextStatsCache();
  TextStatsCache(const TextStatsCache&) = delete;
  TextStatsCache& operator=(const TextStatsCache&) = delete;

  struct DocLookup {
    std::optional<TextDocStats> stats;
    u64 stamp = 0;  // hand back to insert_doc after a miss
  };
  DocLookup find_doc(std::string_view ns, std::string_view key) const;
  // find_doc of many keys of one namespace, each shard locked once; out[i] answers keys[i].
  void find_docs(std::string_view ns, std::span<const std::string_view> keys,
                 std::vector<DocLookup>& out) const;
  // Inserts a loaded entry unless a write touched the shard since `stamp`; above the bound the
  // shard drops half of its entries first.
  void insert_doc(std::string_view ns, std::string_view key, TextDocStats stats, u64 stamp);
  // Follows written document-statistics operations (others are skipped): puts update held
  // entries, deletes and undecodable values erase them; nothing is added. When the batch failed
  // (`written` false) every named entry is erased instead, to be reloaded from what is stored.
  void follow_doc_writes(const std::vector<BackendWriteOp>& ops, bool written);
  std::size_t doc_count() const;

  std::optional<TextTermStats> find_term(std::string_view ns, std::string_view token) const;
  std::optional<TextNamespaceStats> find_namespace(const std::string& ns) const;
  // The stamps of the term and namespace caches: a loader takes one before its backend read.
  // Writers refresh after their batch is stored, so a load that read the older value must not
  // put it back over the refreshed one (the next writer would add its delta to it).
  u64 term_stamp() const;
  u64 namespace_stamp() const;
  // Loads insert without evicting, unless a refresh, erase or clear came since `stamp`.
  void insert_term(std::string ns, std::string token, TextTermStats stats, u64 stamp);
  void insert_namespace(std::string ns, TextNamespaceStats stats, u64 stamp);
  // Refreshes after a write: insert, then above the bound drop half of the entries.
  void refresh_term(std::string ns, std::string token, TextTermStats stats);
  // refresh_term (erase_term where the count is 0) of many terms under one hold of the lock,
  // copying a term's strings only when it is new to the cache.
  struct TermRefresh {
    const std::pair<std::string, std::string>* term;
    u64 df;
  };
  void refresh_terms(std::span<const TermRefresh> terms);
  void refresh_namespace(std::string ns, TextNamespaceStats stats);
  void erase_term(const std::string& ns, const std::string& token);
  void erase_namespace(const std::string& ns);
  void clear();
  std::size_t term_count() const;
  std::size_t namespace_count() const;

  struct DocTable;
  // The postings of (namespace, token) as a lexical search last read them, ascending by node id,
  // each with its score contribution under the word weight and average document length of that
  // search, so repeated searches of a word skip the partition scan and the scoring arithmetic.
  // Every write that touches the text-index partition drops them all, once before it (no search
  // may use them while the write lands) and once after (a scan that raced with it is not kept);
  // a search under other weights (one that raced with a write) reads the word again.
  //
  // A list built against the namespace's length table names its records by their place in the
  // table (8 bytes a posting with the contribution, where a node id alone takes 16); one built
  // without it names them by node id.
  struct PostingList {
    static constexpr std::size_t kBlock = 64;
    std::shared_ptr<const DocTable> table;  // set: `places` name the records, else `ids`
    // In list memory (list_memory.h): a first sight fills them into fresh memory.
    ListVector<u32> places;                 // ascending places in table->ids
    ListVector<NodeId> ids;                 // ascending
    ListVector<float> contrib;              // by posting
    float idf = 0.0f;
    float avgdl = 0.0f;
    float max_contribution = 0.0f;
    // Per block of kBlock postings in list order: the largest contribution and the last record
    // (a place or an id, as the postings), so that a search passes over whole blocks that
    // cannot lift a record into its best ones.
    ListVector<float> block_max;
    ListVector<u32> block_last_place;
    ListVector<NodeId> block_last;

    std::size_t size() const { return contrib.size(); }
    // What the list holds in memory, for the cache's bound (the shared table not counted).
    std::size_t bytes() const;
  };
  // The cached lists' bound in bytes (about 8 bytes a posting by place, 20 by id). The lists of a
  // search's words are what a repeated search saves its scans on, and a common word of a namespace
  // of a million paragraphs holds over half a million postings (about 4.5 MiB). 200 queries of 8-32
  // words over such a namespace touch about 4,000 distinct words of some 120 MiB: 384 MiB holds
  // them, the common words above all, while bounding what the query process keeps.
  static constexpr std::size_t kMaxCachedPostingBytes = std::size_t{384} << 20;
  // Taken before the scans whose result is handed to insert_postings.
  u64 postings_stamp() const;
  std::shared_ptr<const PostingList> find_postings(std::string_view ns,
                                                   std::string_view token) const;
  // Kept only when no text-index write came since `stamp`; above the bound the least recently
  // found or inserted lists are dropped first, and a list larger than the bound is not kept.
  void insert_postings(std::string_view ns, std::string_view token,
                       std::shared_ptr<const PostingList> list, u64 stamp);
  void text_index_written();

  // One search's read of a word's list, which other searches that want the same list under the
  // same postings stamp wait for instead of reading it again: first sights of queries on many
  // threads share their common words, whose lists are the most of a first sight's work.
  // Move-only. The reader publishes what it read; a claim of the reader that is dropped
  // unpublished publishes none, so its waiters never wait forever.
  class PostingsClaim {
   public:
    PostingsClaim() = default;
    PostingsClaim(PostingsClaim&& other) noexcept;
    PostingsClaim& operator=(PostingsClaim&& other) noexcept;
    ~PostingsClaim();
    // True when this search is to read the list (and publish it); false when another search is
    // reading it.
    bool reads() const { return reader_; }
    // The list the reader published (null: none), once it has; only for a claim that does not
    // read. A caller must publish every claim it reads before it waits on one it does not.
    std::shared_ptr<const PostingList> wait() const;
    // Hands `list` (null: none) to the waiters and ends the claim; only for a claim that reads.
    void publish(std::shared_ptr<const PostingList> list);

   private:
    friend class TextStatsCache;
    struct Read;
    TextStatsCache* cache_ = nullptr;
    std::string key_;
    std::shared_ptr<Read> read_;
    bool reader_ = false;
  };
  // The claim of (namespace, token) for a search whose postings stamp is `stamp`: to read when
  // no search of that stamp reads it now, else to wait for the one that does.
  PostingsClaim claim_postings(std::string_view ns, std::string_view token, u64 stamp);

  std::size_t posting_list_count() const;
  std::size_t posting_bytes() const;
  // Sets the bound (kMaxCachedPostingBytes by default), dropping lists down to it.
  void set_max_posting_bytes(std::size_t bytes);

  // Every document length of one namespace, ascending by node id, as one scan of its document
  // statistics read them: a search with many candidates finds their lengths by id here, where
  // the document cache hashed every record key. Kept and dropped with the cached postings.
  struct DocTable {
    std::vector<NodeId> ids;  // ascending, distinct
    std::vector<u32> doc_len;
    // By the top `dir_bits` bits of an id, the first place whose id has at least those bits
    // (one more entry ends the last). Node ids are hashes, so each range holds a few ids and a
    // lookup touches two places where a search of the whole table missed the cache at each step.
    std::vector<u32> dir;
    int dir_bits = 0;
    // A digest of `ids`: stored lists name records by place, and are used only with the table
    // they were built against.
    u64 print = 0;
    // Fills `dir` and `print` for the current ids (empty dir: lookups search the whole table).
    void build_directory();
    // The place of `id` in `ids`, none when the namespace holds no such document.
    std::optional<u32> place_of(NodeId id) const;
    // The length of `id`, none when the namespace holds no such document.
    std::optional<u32> find(NodeId id) const;
  };
  static constexpr std::size_t kMaxDocTableEntries = std::size_t{1} << 22;
  std::shared_ptr<const DocTable> find_doc_table(std::string_view ns) const;
  // Kept only when no text-index write came since `stamp` (a postings stamp); above the bound
  // the tables are emptied first, and a table of more than half of it is not kept.
  void insert_doc_table(std::string_view ns, std::shared_ptr<const DocTable> table, u64 stamp);
  std::size_t doc_table_count() const;

 private:
  // Looked up by views as well, so that finds and refreshes of held terms copy no strings.
  using TermView = std::pair<std::string_view, std::string_view>;
  struct PairHash {
    using is_transparent = void;
    std::size_t operator()(TermView p) const {
      return std::hash<std::string_view>{}(p.first) * 31 + std::hash<std::string_view>{}(p.second);
    }
    std::size_t operator()(const std::pair<std::string, std::string>& p) const {
      return (*this)(TermView(p.first, p.second));
    }
  };
  struct PairEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::string_view(a.first) == std::string_view(b.first) &&
             std::string_view(a.second) == std::string_view(b.second);
    }
  };
  // The terms are spread over shards by (namespace, token), each with a lock of its own: first
  // sights on many threads insert the words they loaded, and every search's finds of its words
  // would queue on one lock behind them. The bound is on all shards together.
  using TermMap =
      std::unordered_map<std::pair<std::string, std::string>, TextTermStats, PairHash, PairEq>;
  static constexpr std::size_t kTermShards = 16;
  struct alignas(64) TermShard {
    mutable std::shared_mutex mu;
    TermMap terms;  // guarded by mu
  };
  TermShard& term_shard(TermView term) const;
  // Drops half of all entries (rounded down), shard by shard, when they are above the bound.
  void evict_terms_above_bound();
  const std::unique_ptr<TermShard[]> term_shards_;
  // Entries of all shards: changed under the lock of the shard that changes.
  std::atomic<std::size_t> term_total_{0};
  // One eviction at a time, so that two do not each drop half.
  std::mutex term_evict_mu_;
  // Refreshes, erases and clears; advanced before (or, for one term, under the lock of the shard)
  // the entries they change, read without a lock (a loader's stamp is checked again under its
  // shard's lock, so it never puts back a value older than a refresh of the same term).
  std::atomic<u64> term_stamp_{0};
  mutable std::shared_mutex ns_mu_;
  std::unordered_map<std::string, TextNamespaceStats> namespaces_;  // guarded by ns_mu_
  u64 ns_stamp_ = 0;                                                // guarded by ns_mu_

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // TextDocStats without the padding of its 128-bit member.
  struct PackedDoc {
    u64 id_lo = 0;
    u64 id_hi = 0;
    u32 doc_len = 0;
    static PackedDoc of(const TextDocStats& d) {
      return {static_cast<u64>(d.node_id), static_cast<u64>(d.node_id >> 64), d.doc_len};
    }
    TextDocStats stats() const { return {make_u128(id_hi, id_lo), doc_len}; }
  };
  struct alignas(64) DocShard {
    mutable std::shared_mutex mu;
    // Keyed by namespace, 00, key (neither holds 00).
    std::unordered_map<std::string, PackedDoc, StringHash, std::equal_to<>> docs;  // mu
    u64 stamp = 0;  // writes seen; guarded by mu
  };
  DocShard& doc_shard(std::string_view joined) const;
  void clear_docs();
  const std::unique_ptr<DocShard[]> doc_shards_;

  // The lists are spread over shards by key, each with a lock of its own: first sights on many
  // threads insert lists, and finds of every search's words would queue on one lock behind them.
  // postings_mu_ is held shared by an insert that fits the bound (with its shard's lock), and
  // exclusively, every shard's lock then taken in order, to evict, clear or change the bound.
  mutable std::shared_mutex postings_mu_;
  struct CachedList {
    std::shared_ptr<const PostingList> list;
    std::size_t bytes = 0;
    // The clock's reading when last found or inserted; finds set it under the shared lock.
    mutable std::atomic<u64> used{0};
  };
  // Keyed by namespace, 00, token.
  using PostingMap = std::unordered_map<std::string, CachedList, StringHash, std::equal_to<>>;
  using PostingNode = PostingMap::node_type;
  static constexpr std::size_t kPostingShards = 16;
  struct alignas(64) PostingShard {
    mutable std::shared_mutex mu;
    PostingMap lists;  // guarded by mu
  };
  PostingShard& posting_shard(std::string_view joined) const;
  // Every shard's lock, taken in order; postings_mu_ held exclusively.
  std::array<std::unique_lock<std::shared_mutex>, kPostingShards> lock_posting_shards();
  // Takes the least recently used lists out until `incoming` more bytes fit, into `dropped` (to
  // be freed once the locks are let go); postings_mu_ and every shard's lock held.
  void evict_postings(std::size_t incoming, std::vector<PostingNode>& dropped);
  const std::unique_ptr<PostingShard[]> posting_shards_;
  // Bytes of all lists: changed under postings_mu_ held shared (and the list's shard's lock) by
  // an insert that keeps them within the bound, else under postings_mu_ held exclusively.
  std::atomic<std::size_t> posting_bytes_{0};
  std::size_t max_posting_bytes_ = kMaxCachedPostingBytes;  // guarded by postings_mu_
  mutable std::atomic<u64> posting_clock_{0};
  // Keyed by namespace.
  std::unordered_map<std::string, std::shared_ptr<const DocTable>, StringHash, std::equal_to<>>
      doc_tables_;                   // guarded by postings_mu_
  std::size_t doc_table_total_ = 0;  // entries of all tables; guarded by postings_mu_
  // Text-index writes seen; changed under postings_mu_, read without it (checked again under
  // the lock where it matters).
  std::atomic<u64> postings_stamp_{0};
  // Lists being read, keyed by namespace, 00, token; an entry leaves when its reader publishes.
  std::mutex reads_mu_;
  std::unordered_map<std::string, std::shared_ptr<PostingsClaim::Read>, StringHash,
                     std::equal_to<>>
      reads_;  // guarded by reads_mu_
};

// An order-dependent digest of node ids (and their count).
u64 ids_digest(const std::vector<NodeId>& ids);

// True when any operation of the batch is on the text-index partition.
bool touches_text_index(const std::vector<BackendWriteOp>& ops);

// The document-statistics operations of a batch (copies), for TextStatsCache::follow_doc_writes
// once the batch is written.
std::vector<BackendWriteOp> doc_stats_ops(const std::vector<BackendWriteOp>& ops);

// Every write that touches the text-index partition carries, in the same batch, a fresh value
// of this "internal_metadata" key. A stored list (text_lists.h) records the value it was built
// under and is used only while that is still the current one: the journal keeps batches whole
// and in order, so an equal value proves that no text-index write came after the build. Values
// are random (never 0), so that no later write brings an old one back.
inline constexpr std::string_view kTextWriteGenerationKey = "text_write_generation";
BackendWriteOp text_write_generation_op();

// One put through `put` (a callable returning Status) with the text caches kept in step with it:
// a text-index write drops the cached postings before and after it, and a document-statistics
// entry is followed by the document cache. A text-index put goes through `write` (a callable
// taking operations) instead, with the write generation beside it.
template <typename Put, typename Write>
Status put_following_text_cache(TextStatsCache& cache, BackendPartition partition,
                                std::string_view key, std::string_view value, Put&& put,
                                Write&& write) {
  const bool text = partition == BackendPartition::TextIndex;
  if (!text) return put();
  cache.text_index_written();
  std::vector<BackendWriteOp> ops;
  ops.push_back(BackendWriteOp::put(partition, Bytes(key), Bytes(value)));
  ops.push_back(text_write_generation_op());
  Status st = write(std::move(ops));
  cache.text_index_written();
  if (key.starts_with(kDocHead)) {
    cache.follow_doc_writes({BackendWriteOp::put(partition, Bytes(key), Bytes(value))},
                            st.has_value());
  }
  return st;
}

// One batch through `write` (a callable taking the operations, returning Status) with the text
// caches kept in step with it, as put_following_text_cache, and the write generation beside any
// text-index operation.
template <typename Write>
Status batch_following_text_cache(TextStatsCache& cache, std::vector<BackendWriteOp> ops,
                                  Write&& write) {
  std::vector<BackendWriteOp> docs = doc_stats_ops(ops);
  const bool text = touches_text_index(ops);
  if (text) {
    cache.text_index_written();
    ops.push_back(text_write_generation_op());
  }
  Status st = write(std::move(ops));
  if (text) cache.text_index_written();
  cache.follow_doc_writes(docs, st.has_value());
  return st;
}

class IndexStore {
 public:
  virtual ~IndexStore() = default;

  // Point read; not refused when read-only.
  virtual Result<std::optional<Bytes>> get(BackendPartition partition, std::string_view key) = 0;
  // get without the copy where the backend can: fn(value) when the key is present (true), the
  // value valid during the call only. The default goes through get.
  virtual Result<bool> visit(BackendPartition partition, std::string_view key,
                             const std::function<void(std::string_view)>& fn);
  // Entries whose key begins with `prefix`, ascending.
  virtual Result<std::vector<KvPair>> scan_prefix(BackendPartition partition,
                                                  std::string_view prefix) = 0;
  // Refused with Validation "read_only" on a read-only database.
  virtual Status put_to_partition(BackendPartition partition, std::string_view key,
                                  std::string_view value) = 0;
  // All or nothing, in list order; the last operation on a repeated key decides. Refused like
  // put_to_partition.
  virtual Status write_backend_batch(std::vector<BackendWriteOp> ops) = 0;

  virtual TextStatsCache& text_stats_cache() = 0;
  // Held around a whole replacement: it reads statistics and state records, writes the batch
  // and rewrites the state records, and two of those must not interleave.
  virtual std::mutex& replacement_mutex() = 0;
};

// The refusal of every write on a read-only database.
Error read_only_write_rejected();

// IndexStore::visit through a backend's visit_many.
Result<bool> visit_backend(storage::StorageBackend& backend, BackendPartition partition,
                           std::string_view key, const std::function<void(std::string_view)>& fn);

class BackendIndexStore final : public IndexStore {
 public:
  explicit BackendIndexStore(std::shared_ptr<storage::StorageBackend> backend,
                             bool read_only = false)
      : backend_(std::move(backend)), read_only_(read_only) {}

  Result<std::optional<Bytes>> get(BackendPartition partition, std::string_view key) override;
  Result<bool> visit(BackendPartition partition, std::string_view key,
                     const std::function<void(std::string_view)>& fn) override;
  Result<std::vector<KvPair>> scan_prefix(BackendPartition partition,
                                          std::string_view prefix) override;
  Status put_to_partition(BackendPartition partition, std::string_view key,
                          std::string_view value) override;
  Status write_backend_batch(std::vector<BackendWriteOp> ops) override;
  TextStatsCache& text_stats_cache() override { return cache_; }
  std::mutex& replacement_mutex() override { return replace_mu_; }

  storage::StorageBackend& backend() { return *backend_; }

 private:
  const std::shared_ptr<storage::StorageBackend> backend_;
  const bool read_only_;
  TextStatsCache cache_;
  std::mutex replace_mu_;
};

}  // namespace zuruver::memory
