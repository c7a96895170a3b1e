// CPIndex: the layered neighbour-graph index over node vectors, keyed by 128-bit node id, with
// an exact route below a node-count threshold and an IVF route built on demand.
//
// Concurrency: searches take no lock and may run beside one another and beside writers. The
// live index is changed by one writer at a time (the storage engine's insert lock); a fresh
// index may be filled by several writers at once. Node records are immutable once published
// (an update publishes a new one), lists are read through sequence counters, and per-node
// writes hold the node's stripe lock, so readers see partial states but never torn data.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "index/chacha.h"
#include "index/internal/vector_compat.h"
#include "index/neighbor_index.h"

namespace zuruver::index {

class IvfIndex;
class ScannIndex;
class TraversalCodes;

// Search method of the dense route. Values from 4 up take the quantized route.
enum class IndexType : std::uint8_t { Hnsw = 0, Ivf = 1, Flat = 2, DiskAnn = 3, Scann = 4 };
std::optional<IndexType> parse_index_type(std::string_view text);
std::string_view index_type_name(IndexType t);

struct HnswConfig {
  std::uint64_t m = 32;
  std::uint64_t m_max0 = 64;
  std::uint64_t ef_construction = 100;
  std::uint64_t ef_search = 100;
  double ml = 0.28853900817779266;  // 1 / ln 32
  DistanceMetric distance_metric = DistanceMetric::Cosine;
  std::optional<std::uint64_t> flat_threshold = 10000;
  IndexType index_type = IndexType::Hnsw;
  // Link choice when there are more candidates than room: false keeps the best-scored ones;
  // true keeps, best first, only candidates closer to the base node than to every link kept
  // before them. Best-scored lists leave well-separated clusters unreachable from each other
  // (recall@10 about 0.75 on clustered data at the defaults); the diverse choice keeps them
  // connected with shorter lists. Not stored in the index file.
  bool diverse_links = true;
  // Search with at least the process-wide adaptive breadth (index/adaptive_ef.h). Not stored in
  // the index file.
  bool adaptive_ef = false;
};

// A copy of one indexed node (the index keeps its own compact form).
struct HnswNode {
  NodeId id = 0;
  FilterBitset bitset;
  std::uint64_t storage_offset = 0;
  VectorRepresentations vector;
  std::vector<std::vector<NodeId>> neighbors;  // the node's own copy of its lists
  float inv_norm = 0.0f;
  float norm_sq = 0.0f;
  std::uint32_t flags = 0;
};

// The 64-byte header of a vector-store record, as the search reads it.
struct DiskNodeHeader {
  std::array<std::uint8_t, 64> bytes{};
  std::uint64_t data_offset() const { return load_u64(32); }
  std::uint32_t vector_len() const { return load_u32(52); }
  std::uint32_t flags() const { return load_u32(56); }
  bool deleted() const { return (flags() & 8u) != 0; }
  std::uint32_t vector_form() const { return (flags() >> 10) & 0xfu; }

 private:
  std::uint64_t load_u64(std::size_t at) const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
  }
  std::uint32_t load_u32(std::size_t at) const {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
  }
};

// Read access to one memory-mapped vector-store file; implemented by the vector store.
class VectorStoreRef {
 public:
  virtual ~VectorStoreRef() = default;
  // None when the offset is not a multiple of the file's record alignment, the header passes
  // the end of the file, or its data offset is not a multiple of 4.
  virtual std::optional<DiskNodeHeader> read_header(std::uint64_t offset) const = 0;
  virtual std::span<const std::uint8_t> mmap_bytes() const = 0;

  // A hold on the bytes mmap_bytes() gives now: they stay mapped at the same addresses while
  // `keep` lives, whatever later happens to the store (growth, a file renamed over it, close),
  // and the vector bytes of records below `stable` are never rewritten (an append goes past
  // it; only record headers change). Empty `keep` when the store cannot promise that: the
  // caller copies what it wants to keep.
  struct Hold {
    std::shared_ptr<const void> keep;
    std::uint64_t stable = 0;
  };
  virtual Hold hold_mapping() const { return {}; }
  // Unmaps the whole pages of [from, from + len) from the process where the store is a mapped
  // file (a later read maps them again from it); a store in memory keeps them.
  virtual void release_pages(std::uint64_t from, std::uint64_t len) const {
    (void)from;
    (void)len;
  }
  // The descriptor of the file mmap_bytes() maps, valid while the store maps it; -1 for a store
  // in memory. The index reads through it what it must not leave mapped in the process.
  virtual int file_descriptor() const { return -1; }
  // Records start at multiples of this (read_header refuses other offsets).
  virtual std::uint64_t record_align() const { return 16; }
};

// A storage offset is a record's offset in its vector-store file with the file's number in the
// low 4 bits (records start at multiples of 16 or 64, so those bits are free).
inline constexpr std::uint64_t kStoreFileMask = 15;
inline std::size_t store_file_of(std::uint64_t storage_offset) {
  return static_cast<std::size_t>(storage_offset & kStoreFileMask);
}
inline std::uint64_t store_record_of(std::uint64_t storage_offset) {
  return storage_offset & ~kStoreFileMask;
}

// The vector-store files a load may read floats from, by store_file_of() of a storage offset
// (a null or missing entry: no such file).
using StoreFiles = std::span<const VectorStoreRef* const>;

// Where the index lives. The mapped form is filled in by the index file code.
struct IndexBackend {
  enum class Kind : std::uint8_t { InMemory, Mmap };
  Kind kind = Kind::InMemory;
  std::filesystem::path path;
  static IndexBackend in_memory() { return {}; }
  static IndexBackend mmap_at(std::filesystem::path p) { return {Kind::Mmap, std::move(p)}; }

  // Bytes of the index file now in physical memory: none for an in-memory index, or when the
  // file cannot be opened or mapped (the file is mapped and unmapped for the count).
  std::optional<std::uint64_t> mmap_resident_bytes() const;
};

// Resident bytes of a mapped range (page granular); none when the query fails.
std::optional<std::uint64_t> resident_bytes(const void* addr, std::size_t len);
// Resident pages of the pages covering [start, start + len) times the page size; 0 for a null
// start or an empty range, none when the residency query fails. Queries 65,536 pages at a time.
std::optional<std::uint64_t> get_resident_bytes_impl(const void* start, std::size_t len);

struct OrphanRepairReport {
  std::uint64_t nodes_scanned = 0;
  std::uint64_t lists_scanned = 0;
  std::uint64_t links_removed = 0;
  std::uint64_t elapsed_ms = 0;
  bool completed = false;
};

using ScoredIds = std::vector<std::pair<NodeId, float>>;

inline constexpr NodeId kNoEntryPoint = ~NodeId{0};

class CPIndex {
 public:
  static std::unique_ptr<CPIndex> init(HnswConfig config, IndexBackend backend);
  CPIndex(HnswConfig config, IndexBackend backend);
  ~CPIndex();
  CPIndex(const CPIndex&) = delete;
  CPIndex& operator=(const CPIndex&) = delete;

  // ---- insertion ----
  // Draws a level from the index's generator (unless the node is handled in place) and inserts.
  Status add(NodeId id, FilterBitset bitset, VectorRepresentations vector,
             std::uint64_t storage_offset);
  Status add_with_level(NodeId id, FilterBitset bitset, VectorRepresentations vector,
                        std::uint64_t storage_offset, std::uint64_t level);
  // True when it handled the node: an indexed id is updated in place; an id without vector is
  // registered unlinked.
  bool validate_node(NodeId id, const FilterBitset& bitset, const VectorRepresentations& vector,
                     std::uint64_t storage_offset);
  // Back-links from each selected neighbour to `id`, pruning lists that grow past `cap`.
  void connect_layer_neighbors(NodeId id, std::span<const NodeId> selection, std::uint64_t layer,
                               std::uint64_t cap);

  // ---- search ----
  // Under the configured metric; the quantized query forms are accepted and not used.
  ScoredIds search_nearest(std::span<const float> query,
                           std::optional<std::span<const std::uint8_t>> q_1bit,
                           std::optional<std::span<const std::uint8_t>> q_3bit,
                           const FilterBitset& query_mask, std::uint64_t top_k,
                           const VectorStoreRef* store = nullptr) const;
  ScoredIds search_nearest_with_metric(std::span<const float> query, const FilterBitset& query_mask,
                                       std::uint64_t top_k, const VectorStoreRef* store,
                                       DistanceMetric metric) const;
  // Same, with the filter as raw words (hot path for benches and callers holding words).
  ScoredIds search_words(std::span<const float> query, std::span<const std::uint64_t> mask,
                         std::uint64_t top_k, const VectorStoreRef* store,
                         DistanceMetric metric) const;
  // Work of the graph searches and insertions run on the calling thread so far, for
  // benchmarks: nodes whose lists were walked, list entries walked, similarities computed.
  struct SearchWork {
    std::uint64_t hops = 0, entries = 0, scored = 0;
  };
  static SearchWork thread_search_work();
  // One layer of the graph search from `entries`; unordered (id, score) of at most ef members.
  ScoredIds search_layer(std::span<const float> query, std::optional<float> query_norm,
                         std::optional<float> query_inv_norm, std::span<const NodeId> entries,
                         std::uint64_t ef, std::uint64_t layer, const FilterBitset& filter,
                         bool filter_active, const VectorStoreRef* store,
                         DistanceMetric metric) const;
  ScoredIds search_ivf(std::span<const float> query, const FilterBitset& query_mask,
                       std::uint64_t top_k) const;
  ScoredIds search_scann(std::span<const float> query, const FilterBitset& query_mask,
                         std::uint64_t top_k) const;
  // Exact search over every node.
  // With a vector store, nodes whose vector the index no longer holds (evicted, quantized away)
  // are scored from their record.
  ScoredIds flat_search(std::span<const float> query, std::span<const std::uint64_t> filter,
                        std::uint64_t k, DistanceMetric metric,
                        const VectorStoreRef* store = nullptr) const;
  // The method-selecting search: ignores the configured kind; IVF and quantized routes refuse
  // a metric other than the configured one.
  Result<ScoredIds> search_with_method(IndexType method, std::span<const float> query,
                                       const FilterBitset& filter, std::uint64_t k,
                                       DistanceMetric metric) const;

  // ---- maintenance ----
  bool remove_node(NodeId id);
  std::optional<NodeId> find_new_entry_point() const;
  OrphanRepairReport repair_orphan_links();
  std::vector<NodeId> serialization_order() const;
  std::uint64_t estimate_memory_bytes() const;
  // Success, or the violation texts in the order found.
  std::expected<void, std::vector<std::string>> validate_index() const;
  void warn_validation_violations() const;

  // ---- index file ----
  // The file image of the index; InvalidData when a mapped vector yields no floats.
  Result<std::vector<std::uint8_t>> serialize_to_bytes() const;
  // A new in-memory index from an image; keeps no reference to `bytes`. Io errors of kind
  // UnexpectedEof ("Truncated {field}") or InvalidData; never a partial index.
  static Result<std::unique_ptr<CPIndex>> deserialize_from_bytes(
      std::span<const std::uint8_t> bytes);
  // Saves the image at `path` durably: temporary file beside it, sync, rename over it, folder
  // sync. Callers hold writers off while it runs. A full float vector that `stores` holds as the
  // same floats, in the record the node's storage offset names, is left to the store: the file
  // keeps its length and a check. The caller keeps the store mappings in place meanwhile.
  Status persist_to_file(const std::filesystem::path& path, StoreFiles stores = {}) const;
  // The index in the file at `path`, mapped or read into memory; none (reason logged) when the
  // file is missing, short or damaged, or a vector it leaves to the vector store is not in
  // `stores` as it was saved.
  static std::unique_ptr<CPIndex> load_from_file(const std::filesystem::path& path, bool mapped,
                                                 StoreFiles stores = {});
  // Rewrites the file of a mapped index durably and maps the new file; success at once for an
  // in-memory index.
  Status sync_to_mmap();
  // Saves durably at `path` and returns a mapped copy of this index.
  Result<std::unique_ptr<CPIndex>> persist_mmap(const std::filesystem::path& path) const;
  // Resident bytes of the index file's mapping (or of the file when not mapped yet); none for
  // an in-memory index.
  std::optional<std::uint64_t> mmap_resident_bytes() const;

  // ---- accessors ----
  const HnswConfig& config() const { return config_; }
  const IndexBackend& backend() const { return backend_; }
  // Callers may change the graph through it, so it counts as a change.
  HnswNeighborIndex& neighbor_index() {
    mark_changed();
    return nbr_;
  }
  const HnswNeighborIndex& neighbor_index() const { return nbr_; }

  // Vector-store mappings the index reads floats from in place.
  std::size_t held_store_mappings() const { return held_maps_.size(); }
  // Whether searches walk the graph on 8-bit codes of the vectors the index reads from a mapped
  // vector store (set by a load of at least traversal_codes_min() such vectors), and the bytes
  // the codes take.
  bool walks_codes() const { return codes_ != nullptr; }
  std::uint64_t traversal_code_bytes() const;
  // Loads with at least this many vectors read in place from mapped store files check the store
  // by reading it (not through the mapping) and walk the graph on codes; smaller ones keep
  // reading the mapped floats. Process-wide; the environment variable
  // ZURUVER_TRAVERSAL_CODES_MIN sets the starting value.
  static std::uint64_t traversal_codes_min();
  static void set_traversal_codes_min(std::uint64_t n);
  // Whether the load from a file found every node's record in the vector store where its storage
  // offset points (the record names the node, with its floats): false for any other index.
  bool checked_against_store() const { return checked_against_store_; }

  std::optional<HnswNode> node(NodeId id) const;
  bool contains_node(NodeId id) const;
  std::optional<std::uint64_t> storage_offset_of(NodeId id) const;
  // storage_offset_of() of many ids, out[i] answering ids[i], their lookups overlapped.
  void storage_offsets_of(std::span<const NodeId> ids,
                          std::span<std::optional<std::uint64_t>> out) const;
  bool set_storage_offset(NodeId id, std::uint64_t offset);
  std::optional<VectorRepresentations> stored_vector(NodeId id) const;
  // The storage offset and a copy of the vector, read from one record.
  std::optional<std::pair<std::uint64_t, VectorRepresentations>> node_view(NodeId id) const;
  std::optional<bool> is_sq8_vector(NodeId id) const;
  std::uint64_t node_count() const { return node_count_.load(std::memory_order_acquire); }
  bool is_empty() const { return node_count() == 0; }
  std::uint64_t total_nodes() const { return total_nodes_.load(std::memory_order_relaxed); }
  void decrement_total_nodes(std::uint64_t n) {
    total_nodes_.fetch_sub(n, std::memory_order_relaxed);
    mark_changed();
  }
  std::optional<NodeId> entry_point() const;
  void set_entry_point(NodeId id);
  std::uint64_t max_layer() const { return max_layer_.load(std::memory_order_acquire); }
  std::vector<NodeId> all_node_ids() const;
  std::vector<NodeId> layer_neighbors(NodeId id, std::uint64_t layer) const;
  std::vector<NodeId> inline_neighbors(NodeId id, std::uint64_t layer) const;
  struct ScanEntry {
    NodeId id;
    std::uint64_t storage_offset;
    std::uint32_t flags;
  };
  std::vector<ScanEntry> scan_entries() const;
  std::uint64_t node_layers(NodeId id) const;
  std::optional<std::uint64_t> flat_threshold() const;
  void set_flat_threshold(std::optional<std::uint64_t> t);
  DistanceMetric distance_metric() const { return config_.distance_metric; }
  // Query width; safe to change while searches run (benches sweep it).
  void set_ef_search(std::uint64_t ef) {
    ef_search_.store(ef, std::memory_order_relaxed);
    mark_changed();
  }
  IndexType index_kind() const { return config_.index_type; }

  // Levels: from the calling thread's own generator, and from a generator seeded with `seed`.
  std::uint64_t random_level() const;
  std::vector<std::uint64_t> bulk_levels_seeded(std::uint64_t seed, std::uint64_t count) const;

  // Visits every node of the node map (slot order) with its view; used by flat/IVF code.
  template <class F>
  void for_each_node(F&& f) const;

  // Test hook: mark a node's flag word (bit 3: deleted).
  bool set_node_flags_for_test(NodeId id, std::uint32_t flags);

  // A stamp of the index's content, unique among all indexes of the process and replaced after
  // every change (IVF training by a search included). An equal stamp later means the same index
  // with nothing changed, so a saved file of it is still current.
  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

  struct Impl;

 private:
  friend struct Impl;
  friend class IvfIndex;

  // deserialize_from_bytes; when `violations` is given, it receives what validate_index would
  // report on the result, found while the lists are decoded instead of in a second walk. With
  // `drop_decoded`, `bytes` is a read-only mapping of the file the loader alone holds: the pages
  // of records whose lists are in are handed back as it goes (read again, they come back from
  // the file), so the image and the graph built from it are not both resident at the end.
  static Result<std::unique_ptr<CPIndex>> deserialize_image(std::span<const std::uint8_t> bytes,
                                                           std::vector<std::string>* violations,
                                                           StoreFiles stores,
                                                           bool drop_decoded = false);
  static void warn_violations(const std::vector<std::string>& violations);

  Status insert_at_level(NodeId id, FilterBitset&& bitset, VectorRepresentations&& vector,
                         std::uint64_t storage_offset, std::uint64_t level);
  // A node about to be published: its record, or no record when it folds into its slot.
  struct NewNode {
    struct NodeRecord* rec = nullptr;
    std::uint64_t storage_offset = 0;
    std::uint32_t own_layers = 0;
    std::span<const float> floats;  // its Full floats, if any
    bool all_word = false;          // folded, with the pass-all filter word
  };
  void publish_node(std::uint32_t s, const NewNode& n);
  // The node at slot s made ready to publish. A Full vector of the common length is kept once,
  // in the slot's vector block; with no filter words (or the pass-all word) and flag word 0 it
  // needs no record.
  NewNode new_record(std::uint32_t s, NodeId id, std::span<const std::uint64_t> bits,
                     VectorRepresentations vector, std::uint64_t storage_offset,
                     std::uint32_t own_layers, std::uint32_t flags = 0);
  // new_record of a Full vector whose floats `f` stay unchanged and readable for the index's
  // life (a vector-store mapping in held_maps_): the slot reads them there instead of a copy.
  // `norms`: cached_norms(f), when the caller has them.
  NewNode external_record(std::uint32_t s, NodeId id, std::span<const std::uint64_t> bits,
                          std::span<const float> f, std::uint64_t storage_offset,
                          std::uint32_t own_layers, const std::pair<float, float>* norms = nullptr);
  // A record-only node (no vector of the common form).
  NewNode record_node(NodeId id, std::span<const std::uint64_t> bits, VectorRepresentations vector,
                      std::uint64_t storage_offset);
  void link_node(std::uint32_t s, std::span<const float> f, std::uint64_t level, std::uint32_t ep,
                 bool keep_current);
  // After a vector update: the node takes a new position as an insertion would.
  void relink_node(std::uint32_t s, std::uint64_t level);
  // After a removal: each neighbour that linked to the removed node drops the link and picks
  // replacements from the removed node's lists.
  void repair_after_removal(std::uint32_t s, std::span<const float> old);
  // Slots a layer search for `f` meets on layers level..0 (index = layer).
  std::vector<std::vector<std::uint32_t>> near_slots(std::span<const float> f,
                                                     std::uint64_t level) const;
  // Members of all of s's lists (with repeats).
  std::vector<std::uint32_t> members_of(std::uint32_t s) const;
  // Links u again when no list holds it any more.
  void reconnect_orphan(std::uint32_t u);
  float pair_similarity(const struct NodeRef& a, const struct NodeRef& b) const;
  void pick_diverse(const std::vector<struct Cand>& sorted, std::uint64_t cap,
                    std::vector<std::uint32_t>& out) const;
  // With `anchor_new`, the first older member of `selection` that takes s becomes s's anchor.
  void connect_slots(std::uint32_t s, std::span<const std::uint32_t> selection, std::uint64_t layer,
                     std::uint64_t cap, bool anchor_new = false);
  // Gives a newly inserted s an anchor when its selection held no older node: `ep` takes it.
  void anchor_at(std::uint32_t s, std::uint32_t ep);
  // After s's removal: u, which s anchored (or the entry s pinned), takes a new anchor: one of
  // `near` (nodes whose lists took replacements for s) that lists it and is older, else the
  // first older neighbour of u that takes it, else s's anchor, else the entry. False when none
  // could (s was the entry): u then waits for the entry set next (entry_heirs_).
  bool reanchor(std::uint32_t u, std::uint32_t s, std::span<const std::uint32_t> near);
  // The entry ep holds u in its layer-0 list as its anchor; false when it cannot.
  bool hold_at_entry(std::uint32_t u, std::uint32_t ep);
  // The entry that pinned a removed s pins what s pinned instead; false when none did.
  bool splice_pin(std::uint32_t s, std::uint32_t pinned);
  // Makes s the entry point when `level` tops the graph; s pins the entry it replaces.
  void raise_entry(std::uint32_t s, std::uint64_t level);
  // The graph route: exact at or below the flat threshold, else the layered search.
  ScoredIds graph_route(std::span<const float> query, std::span<const std::uint64_t> mask,
                        std::uint64_t top_k, const VectorStoreRef* store,
                        DistanceMetric metric) const;
  void set_entry_slot(std::uint32_t s);

  static std::uint64_t next_revision() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void mark_changed() const { revision_.store(next_revision(), std::memory_order_release); }
  // Marks the index changed when the mutating operation ends, however it returns: a save that
  // read the stamp before the change finished never passes for current.
  struct ChangeMark {
    const CPIndex& ix;
    ~ChangeMark() { ix.mark_changed(); }
  };

  mutable std::atomic<std::uint64_t> revision_{next_revision()};
  HnswConfig config_;
  IndexBackend backend_;
  std::atomic<std::uint64_t> flat_threshold_;  // ~0: none
  std::atomic<std::uint64_t> ef_search_;
  HnswNeighborIndex nbr_;
  std::atomic<std::uint32_t> entry_slot_{kNoSlot};
  std::atomic<std::uint64_t> max_layer_{0};
  std::atomic<std::uint64_t> total_nodes_{0};
  std::atomic<std::uint64_t> node_count_{0};

  std::mutex first_mu_;  // serialises insertions into an index without entry point
  std::mutex entry_mu_;  // serialises raising the entry point (with max_layer_)
  // Nodes a removed entry held that no other node could take: the next entry set holds them.
  std::vector<std::uint32_t> entry_heirs_;  // under entry_mu_
  std::atomic<std::uint32_t> born_seq_{0};
  mutable std::mutex level_mu_;
  ChaCha12 level_rng_;

  mutable std::mutex ivf_mu_;
  mutable std::unique_ptr<IvfIndex> ivf_;
  mutable std::uint64_t ivf_count_ = 0;

  mutable std::mutex scann_mu_;
  mutable std::unique_ptr<ScannIndex> scann_;
  mutable std::uint64_t scann_count_ = 0;

  // Vector-store mappings that vectors of this index point into (external_record): kept
  // mapped for as long as the index lives.
  std::vector<std::shared_ptr<const void>> held_maps_;
  bool checked_against_store_ = false;
  // Codes of the vectors in held_maps_ by slot (null: the graph is walked on the floats). Set by
  // the load, read-only after.
  std::unique_ptr<TraversalCodes> codes_;

  // The mapping of a mapped index's file (null until mapped); swapped by sync_to_mmap.
  mutable std::mutex map_mu_;
  std::shared_ptr<struct FileMapping> mapping_;
};

}  // namespace zuruver::index

#include "index/internal/node_record.h"

template <class F>
void zuruver::index::CPIndex::for_each_node(F&& f) const {
  const SlotSpace& sp = nbr_.space();
  std::uint32_t n = sp.size();
  for (std::uint32_t s = 0; s < n; ++s) {
    NodeRef r = sp.node(s);
    if (r) f(s, r);
  }
}
