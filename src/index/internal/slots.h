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
#include <vector>

#include "index/internal/vector_compat.h"

namespace zuruver::index {

inline constexpr std::uint32_t kNoSlot = 0xffffffffu;

// Chunked array with stable element addresses: chunk k holds kBase << k elements.
template <class T>
class ChunkedArray {
 public:
  static constexpr unsigned kBaseBits = 10;
  static constexpr std::size_t kBase = std::size_t{1} << kBaseBits;
  static constexpr unsigned kMaxChunks = 32 - kBaseBits + 1;

  ChunkedArray() = default;
  ChunkedArray(const ChunkedArray&) = delete;
  ChunkedArray& operator=(const ChunkedArray&) = delete;
  ~ChunkedArray() {
    for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
  }

  // Element i; the chunk must exist (ensure() was called for i by the publisher).
  T& operator[](std::uint32_t i) const {
    auto [k, off] = locate(i);
    return chunks_[k].load(std::memory_order_acquire)[off];
  }
  // Element i when its chunk exists.
  T* find(std::uint32_t i) const {
    auto [k, off] = locate(i);
    T* c = chunks_[k].load(std::memory_order_acquire);
    return c ? c + off : nullptr;
  }
  // Makes element i addressable. Callers serialise (the space's grow mutex).
  void ensure(std::uint32_t i) {
    auto [k, off] = locate(i);
    (void)off;
    if (chunks_[k].load(std::memory_order_relaxed) == nullptr) {
      chunks_[k].store(new T[kBase << k](), std::memory_order_release);
    }
  }

 private:
  static std::pair<unsigned, std::size_t> locate(std::uint32_t i) {
    std::size_t t = std::size_t{i} + kBase;
    unsigned hb = static_cast<unsigned>(std::bit_width(t)) - 1;
    return {hb - kBaseBits, t - (std::size_t{1} << hb)};
  }
  mutable std::array<std::atomic<T*>, kMaxChunks> chunks_{};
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
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  struct Chunk {
    std::atomic<std::size_t> used{0};
    std::size_t cap = 0;
    std::size_t align = 64;
    std::uint8_t* data = nullptr;
  };
  std::atomic<Chunk*> cur_{nullptr};
  std::mutex mu_;
  std::vector<Chunk*> chunks_;
  std::vector<void*> big_;
  std::size_t next_cap_ = 64 * 1024;
  std::size_t align_;
  Arena* tail_ = nullptr;
};

// One neighbour list, read without locks through a sequence counter: the single writer (who
// holds the owner's stripe lock) makes `seq` odd, changes the entries, and makes it even again.
// Readers copy and retry when the counter moved. Entries are slots.
struct ListBlock {
  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::uint32_t> count{0};
  // Length of the owner's own copy of this list, which is always a prefix of it (0: none).
  std::atomic<std::uint32_t> own{0};
  std::uint32_t cap = 0;

  std::atomic<std::uint32_t>* ids() {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(this + 1);
  }
  const std::atomic<std::uint32_t>* ids() const {
    return reinterpret_cast<const std::atomic<std::uint32_t>*>(this + 1);
  }

  static ListBlock* create(Arena& arena, std::uint32_t cap);

  // Copies the list into `out` (resized). Returns the own-prefix length of the copy.
  std::uint32_t read(std::vector<std::uint32_t>& out) const;
  // Copies into a caller buffer of `room` entries; returns the count, which may exceed `room`
  // (then nothing useful was copied and the caller retries with more room).
  std::uint32_t read_into(std::uint32_t* out, std::uint32_t room, std::uint32_t* own_out) const;
};
static_assert(sizeof(ListBlock) == 16);

struct alignas(8) UpperTable {
  std::uint32_t n = 0;
  std::atomic<ListBlock*>* blocks() { return reinterpret_cast<std::atomic<ListBlock*>*>(this + 1); }
  static UpperTable* create(Arena& arena, std::uint32_t n);
};
static_assert(sizeof(UpperTable) % alignof(std::atomic<ListBlock*>) == 0);

struct NodeRecord;

// Hot per-slot words: the node (null when the id is not in the node map) and its layer-0 list.
struct HotSlot {
  std::atomic<NodeRecord*> node{nullptr};
  std::atomic<ListBlock*> l0{nullptr};
};

inline constexpr std::uint64_t kNoLayers = ~std::uint64_t{0};

// Reachability under concurrent writers rests on two links pruning never drops: every node
// inserted into a live graph is held by its anchor, an older node's layer-0 list, so anchors
// form a tree rooted at the first node; and every entry point pins the entry it replaced in its
// own layer-0 list, so the entry reaches that root. Counting in-links alone is not enough: two
// prunes at once can leave two new nodes holding only each other.
struct ColdSlot {
  u128 id = 0;
  std::atomic<std::uint64_t> layer_count{kNoLayers};  // kNoLayers: no layer_counts entry
  std::atomic<UpperTable*> upper{nullptr};            // lists of layers 1..
  std::atomic<std::uint32_t> inbound{0};              // 0: no inbound entry
  std::atomic<std::uint32_t> born{0};                 // insertion order; 0: loaded or unlinked
  std::atomic<std::uint32_t> anchor{kNoSlot};         // set under the anchor's list lock
  std::atomic<std::uint32_t> pin{kNoSlot};            // set under this slot's list lock
};
static_assert(sizeof(ColdSlot) == 48);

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
  std::uint32_t get_or_create(u128 id);
  // Number of slots handed out so far (slots 0..size-1 are addressable).
  std::uint32_t size() const { return size_.load(std::memory_order_acquire); }

  HotSlot& hot(std::uint32_t s) const { return hot_[s]; }
  ColdSlot& cold(std::uint32_t s) const { return cold_[s]; }
  u128 id_of(std::uint32_t s) const { return cold_[s].id; }

  // Writer lock of the lists owned by slot s (all its layers).
  std::mutex& list_lock(std::uint32_t s) const { return stripes_[s % kStripes]; }

  // The list of (s, layer) or null when absent.
  ListBlock* list(std::uint32_t s, std::uint64_t layer) const;
  // Installs `b` as the list of (s, layer) and retires the block it replaces. Under list_lock(s).
  void install(std::uint32_t s, std::uint64_t layer, ListBlock* b);

  // Records (64-byte aligned) and lists (16-byte aligned).
  Arena& arena() { return arena_; }
  Arena& list_arena() { return list_arena_; }
  // Keeps a replaced record until the space is destroyed (readers may still hold it).
  void retire(NodeRecord* r);

 private:
  // Open addressing over slots (linear probing): a cell holds a slot or kNoSlot, and the id is
  // compared through the slot's cold record, so a mapped id costs a few bytes instead of a
  // hash-map node. Ids are never unmapped, so probing needs no tombstones.
  struct Shard {
    mutable std::shared_mutex mu;
    std::vector<std::uint32_t> cells;  // power-of-two size once the first id arrives
    std::uint32_t used = 0;
  };
  std::optional<std::uint32_t> probe(const Shard& sh, u128 id, std::size_t h) const;
  void place(Shard& sh, std::uint32_t s, std::size_t h);
  Arena arena_{64};
  Arena list_arena_{16};
  std::unique_ptr<Shard[]> shards_;
  U128Hash hash_;
  std::mutex grow_mu_;
  std::atomic<std::uint32_t> size_{0};
  ChunkedArray<HotSlot> hot_;
  ChunkedArray<ColdSlot> cold_;
  mutable std::unique_ptr<std::mutex[]> stripes_;

  std::mutex retired_mu_;
  std::vector<NodeRecord*> retired_nodes_;
};

void destroy_node_record(NodeRecord* r);

}  // namespace zuruver::index
