// Dense slot space under the graph index. Every node id the index ever sees (indexed, linked to,
// or only allocated) gets a 32-bit slot that it keeps for the life of the index; the adjacency
// holds slots, not 128-bit ids, and the hot per-node data sits in chunked arrays indexed by slot.
//
// Thread-safety: chunks are allocated once and never move, so a slot's storage stays valid for
// the life of the space. Slot ids are assigned under a shard lock of the id map; every other
// per-slot field is an atomic or written before the slot is published.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "index/internal/vector_compat.h"

namespace zuruver::index {

inline constexpr std::uint32_t kNoSlot = 0xffffffffu;

// Fixed-stride blocks in chunks that never move: chunk k holds kBase << k blocks, so a block's
// address is one multiplication away from its index. Chunks are anonymous mappings: zero-filled
// and not resident until touched, so the unused tail of the last chunk costs no memory. Large
// chunks sit on huge-page boundaries and their filled part becomes huge pages (searches touch
// blocks all over the array) unless set_huge(false).
class BlockArray {
 public:
  static constexpr unsigned kBaseBits = 10;
  static constexpr std::size_t kBase = std::size_t{1} << kBaseBits;
  static constexpr unsigned kMaxChunks = 32 - kBaseBits + 1;

  BlockArray() = default;
  BlockArray(const BlockArray&) = delete;
  BlockArray& operator=(const BlockArray&) = delete;
  ~BlockArray();

  // Bytes per block, rounded up to `align` (a power of two: the block's alignment); fixed
  // before the first ensure().
  void set_stride(std::size_t stride, std::size_t align = 8) {
    stride_ = (stride + align - 1) & ~(align - 1);
  }
  std::size_t stride() const { return stride_; }
  // Whether large chunks take huge pages (the default). A huge page is resident as a whole, so
  // the range being filled keeps small pages and becomes a huge page once every block in it
  // has been handed out (ensure() of a block past it); the unused tail costs no whole huge page.
  void set_huge(bool huge) { huge_ = huge; }

  // Block i; its chunk must exist (ensure() was called for i before i was published).
  std::uint8_t* at(std::uint32_t i) const {
    auto [k, off] = locate(i);
    return chunks_[k].load(std::memory_order_acquire) + off * stride_;
  }
  // Block i, or null when its chunk does not exist.
  std::uint8_t* find(std::uint32_t i) const {
    auto [k, off] = locate(i);
    std::uint8_t* c = chunks_[k].load(std::memory_order_acquire);
    return c ? c + off * stride_ : nullptr;
  }
  // Makes block i addressable (zero bytes when new). Callers serialise. Throws std::bad_alloc
  // when the mapping fails, as the allocator would.
  void ensure(std::uint32_t i);
  // Bytes of chunk k.
  std::size_t chunk_bytes(unsigned k) const { return (kBase << k) * stride_; }

 private:
  static std::pair<unsigned, std::size_t> locate(std::uint32_t i) {
    std::size_t t = std::size_t{i} + kBase;
    unsigned hb = static_cast<unsigned>(std::bit_width(t)) - 1;
    return {hb - kBaseBits, t - (std::size_t{1} << hb)};
  }
  struct Mapping {
    void* base = nullptr;
    std::size_t len = 0;
  };
  // Makes the whole huge-page ranges of chunk k below byte `upto` huge pages.
  void settle(unsigned k, std::size_t upto);

  mutable std::array<std::atomic<std::uint8_t*>, kMaxChunks> chunks_{};
  std::array<Mapping, kMaxChunks> maps_{};
  std::size_t stride_ = 8;
  bool huge_ = true;
  // Huge pages are settled up to this chunk and byte in it (under the callers' serialisation).
  unsigned settled_chunk_ = 0;
  std::size_t settled_bytes_ = 0;
};

// Bump allocator for the index's records and lists: 64-byte aligned pieces carved from large
// chunks, freed all at once with the index. Nothing is freed piecemeal: a replaced record or
// list stays readable for searches that still hold it. Thread-safe; the fast path is one
// atomic add.
class Arena {
 public:
  // Every piece is aligned to `align` (a power of two, at least 16).
  explicit Arena(std::size_t align) : align_(align) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();
  void* alloc(std::size_t bytes);
  // Where records put their cold tail when it would cost a whole extra line here.
  Arena* tail() const { return tail_; }
  void set_tail(Arena* a) { tail_ = a; }

 private:
  struct Chunk {
    std::atomic<std::size_t> used{0};
    std::size_t cap = 0;
    void* base = nullptr;  // the mapping
    std::size_t len = 0;
    std::uint8_t* data = nullptr;
  };
  std::atomic<Chunk*> cur_{nullptr};
  std::mutex mu_;
  std::vector<Chunk*> chunks_;
  std::vector<std::pair<void*, std::size_t>> big_;  // mappings of single large pieces
  std::size_t next_cap_ = 64 * 1024;
  std::size_t align_;
  Arena* tail_ = nullptr;
};

// One neighbour list, read without locks through a sequence counter: the single writer (who
// holds the owner's stripe lock) makes `seq` odd, changes the entries, and makes it even again.
// Readers copy and retry when the counter moved. Entries are slots. The header is 8 bytes, so
// it sits in every slot's hot block at little cost: the capacity is not in it (an inline list
// has the space's inline capacity, a block from the arena carries its own just before it; see
// SlotSpace::list_cap) and lengths are 16-bit.
struct ListBlock {
  // Longest list a block holds. Far above any list the graph keeps (at most twice the
  // configured width, which the capacity hints keep below this).
  static constexpr std::uint32_t kMaxLen = 0xffff;

  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::uint16_t> count{0};
  // Length of the owner's own copy of this list, which is always a prefix of it (0: none).
  std::atomic<std::uint16_t> own{0};

  std::atomic<std::uint32_t>* ids() {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(this + 1);
  }
  const std::atomic<std::uint32_t>* ids() const {
    return reinterpret_cast<const std::atomic<std::uint32_t>*>(this + 1);
  }

  // A block of `cap` entries (at most kMaxLen) from the arena.
  static ListBlock* create(Arena& arena, std::uint32_t cap);
  // Capacity of a block made by create() (not of a slot's inline list).
  std::uint32_t arena_cap() const { return reinterpret_cast<const std::uint32_t*>(this)[-1]; }

  // Copies the list into `out` (resized). Returns the own-prefix length of the copy.
  std::uint32_t read(std::vector<std::uint32_t>& out) const;
  // Copies into a caller buffer of `room` entries; returns the count, which may exceed `room`
  // (then nothing useful was copied and the caller retries with more room).
  std::uint32_t read_into(std::uint32_t* out, std::uint32_t room, std::uint32_t* own_out) const;
};
static_assert(sizeof(ListBlock) == 8 && alignof(ListBlock) == 4);

struct alignas(8) UpperTable {
  std::uint32_t n = 0;
  std::atomic<ListBlock*>* blocks() { return reinterpret_cast<std::atomic<ListBlock*>*>(this + 1); }
  static UpperTable* create(Arena& arena, std::uint32_t n);
};
static_assert(sizeof(UpperTable) % alignof(std::atomic<ListBlock*>) == 0);

struct NodeRecord;
struct NodeRef;

// The hot block of a slot, at a fixed stride: what a search reads to score a neighbour and to
// expand it, 16 bytes of header before the layer-0 list at the configured capacity. A list that
// outgrows it moves to the slot's larger block (kept for reuse) and comes back when it fits
// again. The slot's vector, when it has the index's common length, lives in the vector array at
// the same index and is written once per slot: a later different vector goes to a record, and
// `state` tells a search which one is live without touching anything else.
//
// A node in the common form (a Full vector that is the slot's inline one, no filter words or the
// pass-all word, flag word 0) has no record at all: its id, storage offset and own-layer count are
// in the cold slot, its norm here. Other forms keep a `NodeRecord` (kRecord). Publishing a node,
// replacing it and removing it change `state` under the slot's list lock (or by its only writer):
//  - kLive, kRecord, kInline, kDeleted and kAllWord always change together, in one step, with the
//    generation (the bits from kGenOne up) moving on; so a search that reads only this word sees
//    the old node or the new one, never a mix.
//  - The record pointer is written only while kWriting is set, and the step that clears it
//    publishes it; a folded node's own-layer count (the slot's layer count) is written before
//    the node is published and not again while it is live. A reader that builds a view
//    (SlotSpace::node) reads the word, then the fields, then the word again, and retries
//    unless both reads match with kWriting clear: a view never mixes two publications. Taking
//    2^23 publications of one slot between the two reads (so that the generation wraps back) is
//    not a case a reader can meet.
//  - The inline vector and its norm are written once, before kVecReady, and never change; a
//    record is immutable once published and never freed while the index lives. A reader holding
//    either may keep reading it after the node is replaced or removed.
struct HotSlot {
  static constexpr std::uint32_t kInline = 1;     // the live node's floats are the inline ones
  static constexpr std::uint32_t kDeleted = 2;    // the live node is marked deleted
  static constexpr std::uint32_t kVecBusy = 4;    // the inline vector is being written
  static constexpr std::uint32_t kVecReady = 8;   // written (then immutable, with its norm)
  static constexpr std::uint32_t kSpilled = 16;   // the layer-0 list is the slot's larger block
  static constexpr std::uint32_t kLive = 32;      // the id is in the node map
  static constexpr std::uint32_t kRecord = 64;    // the live node is its record (a rare form)
  static constexpr std::uint32_t kWriting = 128;  // a publication is under way
  static constexpr std::uint32_t kAllWord = 256;  // folded node's filter: one word, all set
  static constexpr std::uint32_t kGenOne = 512;   // one step of the generation
  // What a publication changes; a view is valid while none of it moved.
  static constexpr std::uint32_t kNodeBits = ~(kVecBusy | kVecReady | kSpilled);

  // One word for all of these, so that changing one bit never loses another: every writer
  // changes it with an atomic read-modify-write.
  std::atomic<std::uint32_t> state{0};
  // The one norm the index's metric scores with: inv_norm under cosine, norm_sq under
  // Euclidean (none under the others). A view derives the other one (SlotSpace::node).
  union {
    float inv_norm = 0.0f;
    float norm_sq;
  };
  ListBlock list;  // followed by its inline ids
};
static_assert(sizeof(HotSlot) == 16 && alignof(HotSlot) == 4);

inline constexpr std::uint32_t kNoLayers = ~std::uint32_t{0};

// What few slots need, made on first use and never freed (readers may hold it): the lists of the
// upper layers, the larger layer-0 block, the record of a node in a rare form, and the layer
// count when it is not one the cold slot can say by itself.
struct ColdExtra {
  std::atomic<UpperTable*> upper{nullptr};  // lists of layers 1..
  // The larger layer-0 block, made when the list first outgrew the inline room and reused
  // after; the live list while the hot state says kSpilled. Set under list_lock.
  std::atomic<ListBlock*> spill{nullptr};
  std::atomic<NodeRecord*> node{nullptr};        // the record while the hot state says kRecord
  std::atomic<std::uint32_t> pin{kNoSlot};       // set under the slot's list lock (entry points)
  std::atomic<std::uint32_t> layers{kNoLayers};  // the slot's layer count, once it has this
};
static_assert(sizeof(ColdExtra) == 32);

// Reachability under concurrent writers rests on two links pruning never drops: every node
// inserted into a live graph is held by its anchor, an older node's layer-0 list, so anchors
// form a tree rooted at the first node; and every entry point pins the entry it replaced in its
// own layer-0 list, so the entry reaches that root. Counting in-links alone is not enough: two
// prunes at once can leave two new nodes holding only each other.
struct ColdSlot {
  // `more` below: no extra and the layer count is kNoLayers, 0 or 1 (what almost every slot has);
  // any smaller value is the index of the slot's ColdExtra, which then holds the layer count.
  static constexpr std::uint32_t kNoneNoLayers = 0xffffffffu;
  static constexpr std::uint32_t kNone0Layers = 0xfffffffeu;
  static constexpr std::uint32_t kNone1Layer = 0xfffffffdu;
  static constexpr std::uint32_t kMaxExtras = kNone1Layer;

  // The id in two words: a 128-bit member would align the slot to 16 bytes.
  std::uint64_t id_lo = 0;
  std::uint64_t id_hi = 0;
  std::atomic<std::uint64_t> storage_offset{0};  // of a node folded into its slot
  // The extra's index or the layer count, in one word so that neither can change under the other
  // (SlotSpace::layer_count). The layer count is also the own-layer count of a node folded into
  // its slot (only a node whose two counts agree is folded; the count changes only while the slot
  // holds no node).
  std::atomic<std::uint32_t> more{kNoneNoLayers};
  std::atomic<std::uint32_t> inbound{0};       // 0: no inbound entry
  std::atomic<std::uint32_t> born{0};          // insertion order; 0: loaded or unlinked
  std::atomic<std::uint32_t> anchor{kNoSlot};  // set under the anchor's list lock

  u128 id() const { return (u128{id_hi} << 64) | id_lo; }
};
static_assert(sizeof(ColdSlot) == 40);

struct U128Hash {
  std::uint64_t key = 0x9e3779b97f4a7c15ULL;
  std::size_t operator()(u128 v) const {
    std::uint64_t x = static_cast<std::uint64_t>(v) ^ key;
    std::uint64_t y = static_cast<std::uint64_t>(v >> 64);
    x ^= y * 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 31;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
  }
};

class SlotSpace {
 public:
  static constexpr unsigned kShards = 64;
  static constexpr unsigned kStripes = 1024;

  SlotSpace();
  ~SlotSpace();
  SlotSpace(const SlotSpace&) = delete;
  SlotSpace& operator=(const SlotSpace&) = delete;

  std::optional<std::uint32_t> find(u128 id) const;
  // find() of many ids, out[i] answering ids[i] (kNoSlot: absent). Each group's first probe
  // cells, then the slots they name, are fetched ahead of use, so that the misses of one id
  // overlap the others' instead of each waiting in turn.
  void find_many(std::span<const u128> ids, std::span<std::uint32_t> out) const;
  std::uint32_t get_or_create(u128 id);
  // Sizes the id tables for `n` ids in all, so that filling them does not rehash on the way.
  void reserve_ids(std::size_t n);
  // For a load into an empty space: slot i for ids[i], as get_or_create of each id in turn would
  // give, the tables filled in parallel. False, with nothing changed, when the space is not
  // empty or an id comes twice (the caller then takes them one by one). No other writer.
  bool create_all(std::span<const u128> ids);
  // Number of slots handed out so far (slots 0..size-1 are addressable).
  std::uint32_t size() const { return size_.load(std::memory_order_acquire); }

  HotSlot& hot(std::uint32_t s) const { return *reinterpret_cast<HotSlot*>(hot_.at(s)); }
  ColdSlot& cold(std::uint32_t s) const { return *reinterpret_cast<ColdSlot*>(cold_.at(s)); }
  u128 id_of(std::uint32_t s) const { return cold(s).id(); }

  // Node s as readers see it; null when its id is not in the node map. Lock-free.
  NodeRef node(std::uint32_t s) const;
  // Whether the id of s is in the node map.
  bool live(std::uint32_t s) const {
    return (hot(s).state.load(std::memory_order_acquire) & HotSlot::kLive) != 0;
  }
  // The filter words of live node s (none for the common form).
  std::span<const std::uint64_t> filter_words(std::uint32_t s) const;

  // What a publication replaced: whether a node was live, and its record if it had one (the
  // caller retires it).
  struct Replaced {
    bool live = false;
    NodeRecord* rec = nullptr;
  };
  // Publishes node s: record `r`, or, when `r` is null, the common form folded into the slot
  // (its floats are the slot's inline vector, its own-layer count the slot's layer count) with
  // `storage_offset`; `all_word`: its filter words are the pass-all word (else none). Under
  // list_lock(s) or by the slot's only writer.
  Replaced publish(std::uint32_t s, NodeRecord* r, std::uint64_t storage_offset,
                   bool all_word = false);

  // The entry s pins in its layer-0 list (kNoSlot: none). Set under list_lock(s).
  std::uint32_t pin(std::uint32_t s) const {
    ColdExtra* x = extra_of(s);
    return x ? x->pin.load(std::memory_order_relaxed) : kNoSlot;
  }
  void set_pin(std::uint32_t s, std::uint32_t entry) {
    if (entry == kNoSlot && !extra_of(s)) return;
    extra(s).pin.store(entry, std::memory_order_relaxed);
  }
  // Number of layers allocated to s (kNoLayers: none, the slot only takes part in lists).
  std::uint32_t layer_count(std::uint32_t s) const {
    const std::uint32_t w = cold(s).more.load(std::memory_order_acquire);
    switch (w) {
      case ColdSlot::kNoneNoLayers:
        return kNoLayers;
      case ColdSlot::kNone0Layers:
        return 0;
      case ColdSlot::kNone1Layer:
        return 1;
      default:
        return extra_at(w).layers.load(std::memory_order_acquire);
    }
  }
  // Under list_lock(s) or by the slot's only writer.
  void set_layer_count(std::uint32_t s, std::uint32_t n);
  // Takes s out of the node map. Under list_lock(s) or by the slot's only writer.
  Replaced unpublish(std::uint32_t s);

  // The larger layer-0 block of s (null until its list first outgrew the inline room), and
  // whether the list lives there now.
  ListBlock* spill(std::uint32_t s) const {
    ColdExtra* x = extra_of(s);
    return x ? x->spill.load(std::memory_order_acquire) : nullptr;
  }
  bool spilled(std::uint32_t s) const {
    return (hot(s).state.load(std::memory_order_acquire) & HotSlot::kSpilled) != 0;
  }

  // Capacity of the inline layer-0 list; takes effect only before the first slot.
  void set_inline_cap(std::uint32_t cap);
  std::uint32_t inline_cap() const { return inline_cap_; }
  // Capacity of `b`, a list of slot s (its inline one or a block from the arena).
  std::uint32_t list_cap(std::uint32_t s, const ListBlock* b) const {
    return b == &hot(s).list ? inline_cap_ : b->arena_cap();
  }

  // Length of the inline vectors (0 until the first one is written).
  std::uint32_t vec_dim() const { return vec_dim_.load(std::memory_order_acquire); }
  // The inline floats of s; valid once hot(s).state has kVecReady.
  const float* inline_vec(std::uint32_t s) const {
    if (ptrs_) return vec_ptr(vec_.at(s)).load(std::memory_order_relaxed);
    return reinterpret_cast<const float*>(vec_.at(s));
  }
  // Where the inline floats of s would be, or null (for prefetching only).
  const void* inline_vec_addr(std::uint32_t s) const {
    std::uint8_t* b = vec_.find(s);
    if (!ptrs_ || !b) return b;
    return vec_ptr(b).load(std::memory_order_relaxed);
  }
  // Starts loading the word that says where the floats of s are, when the vector array holds
  // pointers (a search reads it before it can fetch the floats).
  void prefetch_vec_ptr(std::uint32_t s) const {
    if (!ptrs_) return;
    if (const std::uint8_t* b = vec_.find(s)) __builtin_prefetch(b);
  }
  // Makes the vector array hold a pointer per slot instead of the floats, so that a slot's
  // vector can be floats kept elsewhere (place_external). Only before the first vector.
  void use_vector_pointers();
  // place_vector() without a copy: the slot's vector becomes `v` itself, which must stay
  // unchanged and readable for the life of the space. Needs use_vector_pointers().
  // `norms`, when given, are cached_norms(v), computed where v was read anyway.
  const float* place_external(std::uint32_t s, std::span<const float> v, DistanceMetric metric,
                              const std::pair<float, float>* norms = nullptr);
  // Floats of s equal to `v` in the vector array: written now when s has none yet and `v` has
  // the common length, or the ones already there when they are equal; else null. The slot's
  // norm is the one `metric` scores with (the first vector fixes the metric of the space).
  const float* place_vector(std::uint32_t s, std::span<const float> v, DistanceMetric metric);

  // Writer lock of the lists owned by slot s (all its layers).
  std::mutex& list_lock(std::uint32_t s) const { return stripes_[s % kStripes]; }

  // The list of (s, layer) or null when absent.
  ListBlock* list(std::uint32_t s, std::uint64_t layer) const;
  // Installs `b` as the list of (s, layer) and retires the block it replaces. Under list_lock(s).
  // A layer-0 list is either the inline one or the slot's larger block (`b` becomes it); above
  // layer 0 a null `b` takes the list away.
  void install(std::uint32_t s, std::uint64_t layer, ListBlock* b);
  // Number of layers above 0 that have a place for a list of s (a list or none).
  std::uint32_t upper_layers(std::uint32_t s) const {
    ColdExtra* x = extra_of(s);
    UpperTable* t = x ? x->upper.load(std::memory_order_acquire) : nullptr;
    return t ? t->n : 0;
  }

  // Records (64-byte aligned) and lists (16-byte aligned).
  Arena& arena() { return arena_; }
  Arena& list_arena() { return list_arena_; }
  // Keeps a replaced record until the space is destroyed (readers may still hold it).
  void retire(NodeRecord* r);

 private:
  // Cells of one shard, power-of-two many (none until the first id arrives). A table of a page
  // or more is its own mapping, so the ones a growing map outgrows go back to the system
  // instead of staying behind as free space in the allocator's heaps.
  class Cells {
   public:
    Cells() = default;
    Cells(const Cells&) = delete;
    Cells& operator=(const Cells&) = delete;
    Cells(Cells&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Cells& operator=(Cells&& o) noexcept {
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      return *this;
    }
    ~Cells() { release(); }
    // n empty cells (kNoSlot); throws std::bad_alloc when memory runs out.
    explicit Cells(std::size_t n);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint32_t operator[](std::size_t i) const { return data_[i]; }
    // The tag of a cell that holds a slot: high bits of its id's hash.
    std::uint8_t tag(std::size_t i) const { return tags()[i]; }
    void set(std::size_t i, std::uint32_t slot, std::uint8_t tag) {
      data_[i] = slot;
      tags()[i] = tag;
    }
    const std::uint32_t* begin() const { return data_; }
    const std::uint32_t* end() const { return data_ + size_; }

   private:
    // The tags follow the slots in the same allocation.
    std::uint8_t* tags() const { return reinterpret_cast<std::uint8_t*>(data_ + size_); }
    void release();
    std::uint32_t* data_ = nullptr;
    std::size_t size_ = 0;
  };
  // Open addressing over slots (linear probing): a cell holds a slot or kNoSlot and a one-byte
  // tag of the id's hash, and the id is compared through the slot's cold record only when the
  // tag matches, so a mapped id costs a few bytes instead of a hash-map node and a lookup reads
  // about one cold record however long its probe. Ids are never unmapped, so probing needs no
  // tombstones.
  static constexpr std::size_t kCellBytes = sizeof(std::uint32_t) + 1;
  static std::uint8_t cell_tag(std::size_t h) { return static_cast<std::uint8_t>(h >> 56); }
  // Starts a line of its own: every lookup takes the shard's lock, and shards sharing a line
  // would make readers of different shards write to the same line.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Cells cells;
    std::uint32_t used = 0;
  };
  std::optional<std::uint32_t> probe(const Shard& sh, u128 id, std::size_t h) const;
  // The extra of s, made when it has none yet.
  ColdExtra& extra(std::uint32_t s);
  ColdExtra* extra_of(std::uint32_t s) const {
    const std::uint32_t w = cold(s).more.load(std::memory_order_acquire);
    return w < ColdSlot::kMaxExtras ? &extra_at(w) : nullptr;
  }
  ColdExtra& extra_at(std::uint32_t i) const {
    return *reinterpret_cast<ColdExtra*>(extras_.at(i));
  }
  void place(Shard& sh, std::uint32_t s, std::size_t h);
  static std::atomic<const float*>& vec_ptr(std::uint8_t* b) {
    return *reinterpret_cast<std::atomic<const float*>*>(b);
  }
  const float* place_floats(std::uint32_t s, std::span<const float> v, DistanceMetric metric,
                            bool external, const std::pair<float, float>* norms = nullptr);
  Arena arena_{64};
  Arena list_arena_{16};
  std::unique_ptr<Shard[]> shards_;
  U128Hash hash_;
  std::mutex grow_mu_;
  std::atomic<std::uint32_t> size_{0};
  BlockArray hot_;
  BlockArray cold_;
  // The inline vectors: the floats at a stride, or (ptrs_) a pointer to them per slot.
  BlockArray vec_;
  bool ptrs_ = false;  // fixed before the first vector
  // Extras by index, handed out in order under extras_mu_.
  BlockArray extras_;
  std::mutex extras_mu_;
  std::uint32_t extras_used_ = 0;
  std::uint32_t inline_cap_ = 64;
  std::atomic<std::uint32_t> vec_dim_{0};
  // Set with the first inline vector (before vec_dim_), fixed after.
  DistanceMetric metric_ = DistanceMetric::Cosine;
  std::mutex vec_mu_;
  mutable std::unique_ptr<std::mutex[]> stripes_;

  std::mutex retired_mu_;
  std::vector<NodeRecord*> retired_nodes_;
};

void destroy_node_record(NodeRecord* r);

}  // namespace zuruver::index
