// The memtable's concurrent ordered map: a skip list over internal keys (user key ascending,
// seqno descending) whose nodes live in an arena owned by the list.
//
// Inserts link nodes with compare-and-swap, level by level from the bottom, so any number of
// threads insert at once. Readers take no lock: a node is fully built before the release-CAS
// that links it, and readers follow links with acquire loads. An insert whose user key and
// seqno are already present swaps the entry's payload (value type and value) atomically; the
// replaced payload stays in the arena. Nothing is freed before the whole list is destroyed,
// which is also why readers never meet freed memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ledra/internal_key.h"

namespace ledra {

// Bump allocator for nodes. Allocation is lock-free within a block; a new block is added
// under a mutex. Memory is returned only when the arena is destroyed.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // 8-byte aligned, never null.
  void* allocate(std::size_t bytes);
  std::size_t bytes_reserved() const { return reserved_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap = 0;
    std::atomic<std::size_t> used{0};
  };
  Block* add_block(std::size_t cap);

  std::atomic<Block*> current_{nullptr};
  std::mutex mu_;  // guards blocks_
  std::vector<std::unique_ptr<Block>> blocks_;
  std::atomic<std::size_t> reserved_{0};
};

class SkipList {
 public:
  static constexpr int kMaxHeight = 12;

  struct Payload {
    ValueType value_type;
    Slice value;
    Payload* replaced;  // older payload of the same entry, kept until the list goes
  };
  struct Node {
    UserKey user_key;
    SeqNo seqno;
    std::atomic<Payload*> payload;
    int height;
    std::atomic<Node*> next[1];  // `height` links follow in place

    Node* load_next(int level) const { return next[level].load(std::memory_order_acquire); }
  };

  SkipList();
  ~SkipList();
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Inserts the entry, or replaces the payload of the entry with the same user key and
  // seqno. Returns true when a new node was linked.
  bool insert(const InternalValue& item);

  // Cursor over the list; valid() is false before the first and after the last entry.
  // Cheap to copy; it keeps nothing alive, so the list must outlive it.
  class Cursor {
   public:
    explicit Cursor(const SkipList* list) : list_(list) {}
    bool valid() const { return node_ != nullptr; }
    const Node* node() const { return node_; }
    InternalValue entry() const;
    int compare_key(const InternalKey& key) const;

    void seek_to_first() { node_ = list_->head_->load_next(0); }
    void seek_to_last() { node_ = list_->find_last(); }
    // First entry at or after `key`.
    void seek(const InternalKey& key) { node_ = list_->find_greater_or_equal(key, nullptr); }
    // Last entry at or before `key`.
    void seek_for_prev(const InternalKey& key);
    void next() { node_ = node_->load_next(0); }
    // For forward scans: starts loading the next nodes and what they point to, so that the
    // walk does not wait on a cache miss per entry. Three steps ahead the node itself, two
    // ahead its payload, one ahead the value buffer.
    void prefetch_forward() const;
    void prev();

   private:
    const SkipList* list_;
    const Node* node_ = nullptr;
  };

  bool empty() const { return head_->load_next(0) == nullptr; }

 private:
  static int compare(const Node* n, const InternalKey& key);
  static int compare(const Node* a, const Node* b);
  Node* new_node(const InternalValue& item, int height);
  int random_height();
  Node* find_greater_or_equal(const InternalKey& key, Node** prev) const;
  Node* find_less_than(const Node* n) const;
  Node* find_last() const;

  // Fills `prev` from this thread's last insert into this list when `key` sorts right after
  // it (sequential loads); false when a full search is needed.
  bool splice_from_last_insert(const InternalKey& key, Node** prev, Node** next0) const;
  void remember_splice(Node* const* prev, Node* inserted, int height) const;

  Arena arena_;
  Node* head_;
  std::atomic<int> max_height_{1};
  // Identifies the list in per-thread caches; addresses can be reused, ids are not.
  const std::uint64_t id_;
};

}  // namespace ledra
