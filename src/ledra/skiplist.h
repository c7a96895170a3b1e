// The memtable's concurrent ordered map: a skip list over internal keys (user key ascending,
// seqno descending) whose nodes live in an arena owned by the list.
//
// Inserts link nodes with compare-and-swap, level by level from the bottom, so any number of
// threads insert at once. Readers take no lock: a node is fully built before the release-CAS
// that links it, and readers follow links with acquire loads. An insert whose user key and
// seqno are already present swaps the entry's payload (value type and value) atomically; the
// replaced payload stays in the arena. Keys and values live in the arena too. Nothing is freed
// before the list is destroyed and every slice handed out of it is gone (they share the arena),
// which is why readers never meet freed memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ledra/internal_key.h"

namespace ledra {

// Bump allocator for nodes. Allocation is lock-free within a block; a new block is added
// under a mutex. Memory is returned only when the arena is destroyed. Blocks come mapped with
// their pages present: a fault per 4 KiB page costs more than the kernel filling them at once.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // 8-byte aligned, never null.
  void* allocate(std::size_t bytes);
  std::size_t bytes_reserved() const { return reserved_.load(std::memory_order_relaxed); }
  // Starts loading, for writing, the next `bytes` (up to a few lines) that allocate() will
  // hand out, so the copy into them does not wait on the cache.
  void prefetch_next(std::size_t bytes) const;

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  // Once the arena holds this much, blocks grow to kLargeBlockSize (one huge page).
  static constexpr std::size_t kLargeBlockSize = 2 * 1024 * 1024;
  struct Block {
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();
    std::uint8_t* data = nullptr;
    std::size_t cap = 0;
    bool mapped = false;  // from mmap, else from new[]
    std::atomic<std::size_t> used{0};
  };
  Block* add_block(std::size_t cap);

  std::atomic<Block*> current_{nullptr};
  std::mutex mu_;  // guards blocks_
  std::vector<std::unique_ptr<Block>> blocks_;
  std::atomic<std::size_t> reserved_{0};
};

// Large arena blocks (one huge page each) of dropped memtables are kept process-wide for the
// next memtables (see skiplist.cc). A background thread may also make some ahead: a fresh
// block costs its mapping and the kernel zeroing it, which the writer that needs it then
// does not wait for.
//
// Large blocks arenas have taken so far, fresh or kept ones: a count that moves says
// memtables are filling.
std::uint64_t arena_large_blocks_taken();
// Large blocks kept for the next memtables right now.
std::size_t arena_spare_blocks();
// Maps and fills in fresh large blocks until `count` are kept (within the bound of what is
// kept); returns how many it made. For background threads.
std::size_t stock_arena_blocks(std::size_t count);

class SkipList {
 public:
  static constexpr int kMaxHeight = 12;

  // A value and its type; the bytes follow in place.
  struct Payload {
    ValueType value_type;
    std::uint32_t value_len;

    std::span<const std::uint8_t> value() const {
      return {reinterpret_cast<const std::uint8_t*>(this + 1), value_len};
    }
  };
  // One allocation holds the node, its `height` links, the user key bytes and its first
  // payload: a search step reads the key from the line it loaded the link from.
  struct Node {
    SeqNo seqno;
    std::atomic<const Payload*> payload;
    std::uint32_t key_len;
    std::int32_t height;
    std::atomic<Node*> next[1];  // `height` links follow in place, then the key bytes

    Node* load_next(int level) const { return next[level].load(std::memory_order_acquire); }
    const std::uint8_t* key_data() const {
      return reinterpret_cast<const std::uint8_t*>(&next[height]);
    }
    std::span<const std::uint8_t> key() const { return {key_data(), key_len}; }
  };

  // When reads start from a sorted index of the tall nodes (see SearchIndex): once the arena
  // holds `min_bytes`, and again each time it has grown by half since the last build.
  struct IndexPolicy {
    std::size_t min_bytes = 4u << 20;
    std::size_t min_entries = 256;  // fewer tall nodes: searching from the head is as quick
  };

  SkipList() : SkipList(IndexPolicy{}) {}
  explicit SkipList(IndexPolicy policy);
  ~SkipList();
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Copies the entry into the arena, or replaces the payload of the entry with the same user
  // key and seqno. Returns true when a new node was linked.
  bool insert(std::span<const std::uint8_t> user_key, SeqNo seqno, ValueType value_type,
              std::span<const std::uint8_t> value);

  // Cursor over the list; valid() is false before the first and after the last entry.
  // Cheap to copy; it keeps nothing alive, so the list must outlive it. The entries it hands
  // out keep the arena alive on their own.
  class Cursor {
   public:
    explicit Cursor(const SkipList* list) : list_(list) {}
    bool valid() const { return node_ != nullptr; }
    const Node* node() const { return node_; }
    InternalValue entry() const;
    int compare_key(const InternalKey& key) const;
    // Compares this entry with another node of the same list.
    int compare_node(const Node* other) const {
      return SkipList::compare(node_, other->key(), other->seqno);
    }

    void seek_to_first() { node_ = list_->head_->load_next(0); }
    void seek_to_last() { node_ = list_->find_last(); }
    // First entry at or after `key`.
    void seek(const InternalKey& key) { node_ = list_->find_greater_or_equal(key, nullptr); }
    // Last entry at or before `key`.
    void seek_for_prev(const InternalKey& key);
    void next() { node_ = node_->load_next(0); }
    void prev();

   private:
    const SkipList* list_;
    const Node* node_ = nullptr;
  };

  // Loads ahead of a forward walk. Nodes lie in the arena in insert order, not key order, so
  // a walk misses the cache on every node, and one chain of links loads no faster than a miss
  // per node however early each load starts. The walk is split instead: the links one level up
  // name every fourth node or so, and a few lanes walk the stretches after those nodes side by
  // side, one step per step of the walk, their misses overlapping. It only loads: the walk
  // itself follows the bottom links as before, whatever the lanes do.
  class Lookahead {
   public:
    // Called with every node the walk arrives at, in order.
    void arrive(const Node* at);

   private:
    static constexpr int kLanes = 4;
    // Steps walked before the lanes start: most walks after a seek end within them.
    static constexpr int kQuietSteps = 12;
    struct Lane {
      const Node* node = nullptr;
      bool fresh = false;  // at the node it was given, which starts its stretch
    };
    void give_stretch(Lane& lane);

    Lane lanes_[kLanes];
    int turn_ = 0;
    const Node* scout_ = nullptr;  // the last node with a second link handed to a lane
    std::uint64_t passed_ = 0;     // such nodes the walk has arrived at
    std::uint64_t scouted_ = 0;    // such nodes handed to lanes
    int quiet_ = kQuietSteps;      // steps left before the lanes start
  };

  bool empty() const { return head_->load_next(0) == nullptr; }

 private:
  // Reads of a big list miss the cache on nearly every node of the lower levels they pass.
  // The nodes tall enough to have a link at kIndexLevel, as of the last build, sorted by key
  // bytes held inline: a binary search over them finds the last one before the key, and the
  // search goes on from there on the levels below. A node inserted since the build is only
  // passed over by the jump, never missed: nodes are never unlinked, so any node before the
  // key is a sound place to go on from. Built by a reader, replaced as the list grows; every
  // index built stays until the list is gone, as readers may still be on an older one.
  struct SearchIndex;
  static constexpr int kIndexLevel = 2;
  const SearchIndex* search_index() const;
  void build_search_index() const;

  static int compare(const Node* n, std::span<const std::uint8_t> key, SeqNo seqno);
  static int compare(const Node* n, const InternalKey& key) {
    return compare(n, key.user_key.span(), key.seqno);
  }
  const Payload* new_payload(ValueType value_type, std::span<const std::uint8_t> value);
  Node* new_node(std::span<const std::uint8_t> user_key, SeqNo seqno, ValueType value_type,
                 std::span<const std::uint8_t> value, int height);
  int random_height();
  Node* find_greater_or_equal(std::span<const std::uint8_t> key, SeqNo seqno, Node** prev) const;
  Node* find_greater_or_equal(const InternalKey& key, Node** prev) const {
    return find_greater_or_equal(key.user_key.span(), key.seqno, prev);
  }
  Node* find_less_than(const Node* n) const;
  Node* find_last() const;

  // Fills `prev` (and the level-0 successor) from this thread's last insert into this list when
  // the key sorts after it (sequential loads, batches applied in key order); false when a full
  // search is needed.
  bool splice_from_last_insert(std::span<const std::uint8_t> key, SeqNo seqno, Node** prev,
                               Node** next0) const;
  void remember_splice(Node* const* prev, Node* inserted, int height) const;

  // Shared with the slices handed out, which may outlive the list.
  std::shared_ptr<Arena> arena_;
  SliceOwner owner_;
  Node* head_;
  std::atomic<int> max_height_{1};
  const IndexPolicy index_policy_;
  mutable std::atomic<const SearchIndex*> index_{nullptr};
  mutable std::atomic<std::size_t> next_index_build_;  // arena bytes that call for a build
  mutable std::mutex index_mu_;                        // one builder; guards indexes_
  mutable std::vector<std::unique_ptr<const SearchIndex>> indexes_;
  // Identifies the list in per-thread caches; addresses can be reused, ids are not.
  const std::uint64_t id_;
};

}  // namespace ledra
