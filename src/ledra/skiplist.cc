#include "ledra/skiplist.h"

#include <sys/mman.h>

#include <algorithm>
#include <compare>
#include <cstring>
#include <memory>
#include <new>
#include <random>

namespace ledra {

namespace {

// Huge blocks of memtables that were dropped, kept for the next memtables: a fresh block
// costs its mapping and the kernel zeroing 2 MiB, which with large values is paid every few
// hundred writes. Process-wide, up to two default memtables' worth (a flush often drops
// several at once). The bytes are stale, which the arena allows (every byte handed out is
// written before it is read), and the kernel may take the pages back under memory pressure:
// an idle process does not hold on to them.
class SpareBlocks {
 public:
  static constexpr std::size_t kMaxBytes = 128u << 20;
  static constexpr std::size_t kLarge = 2 * 1024 * 1024;
  // A spare block of `cap` bytes, or null.
  std::uint8_t* take(std::size_t cap) {
    std::lock_guard lock(mu_);
    if (cap != kLarge || spare_.empty()) return nullptr;
    std::uint8_t* p = spare_.back();
    spare_.pop_back();
    return p;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return spare_.size();
  }
  // True when the block was kept; the caller unmaps it otherwise.
  bool give(std::uint8_t* data, std::size_t cap) {
    if (cap != kLarge) return false;
#ifdef MADV_FREE
    ::madvise(data, cap, MADV_FREE);
#endif
    std::lock_guard lock(mu_);
    if ((spare_.size() + 1) * kLarge > kMaxBytes) return false;
    spare_.push_back(data);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint8_t*> spare_;
};

// Never destroyed: arenas freed during exit may still hand blocks back.
SpareBlocks& spare_blocks() {
  static SpareBlocks* s = new SpareBlocks;
  return *s;
}

}  // namespace

Arena::Block::~Block() {
  if (mapped) {
    if (!spare_blocks().give(data, cap)) ::munmap(data, cap);
  } else {
    delete[] data;
  }
}

namespace {

std::atomic<std::uint64_t> g_large_blocks_taken{0};

// A search or scan of a big memtable visits nodes all over its blocks: on 4 KiB pages nearly
// every step misses the TLB as well as the cache. Large blocks are aligned to and sized as one
// transparent huge page where the kernel grants them; otherwise they are plain pages. Returns
// null when the mapping fails.
std::uint8_t* map_fresh_huge(std::size_t cap) {
  // Twice the size, then the unaligned ends cut off.
  void* p = ::mmap(nullptr, 2 * cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + cap - 1) & ~(std::uintptr_t{cap} - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const std::uintptr_t end = start + 2 * cap;
  if (end > aligned + cap) ::munmap(reinterpret_cast<void*>(aligned + cap), end - aligned - cap);
  auto* data = reinterpret_cast<std::uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(data, cap, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  // Pages present up front: a fault per page costs more than the kernel filling them at once.
  ::madvise(data, cap, MADV_POPULATE_WRITE);
#endif
  return data;
}

// A kept block when there is one, else a fresh one.
std::uint8_t* map_huge(std::size_t cap) {
  g_large_blocks_taken.fetch_add(1, std::memory_order_relaxed);
  if (std::uint8_t* spare = spare_blocks().take(cap)) return spare;
  return map_fresh_huge(cap);
}

}  // namespace

std::uint64_t arena_large_blocks_taken() {
  return g_large_blocks_taken.load(std::memory_order_relaxed);
}

std::size_t arena_spare_blocks() { return spare_blocks().count(); }

std::size_t stock_arena_blocks(std::size_t count) {
  constexpr std::size_t kLarge = SpareBlocks::kLarge;
  std::size_t made = 0;
  while (spare_blocks().count() < count) {
    std::uint8_t* data = map_fresh_huge(kLarge);
    if (data == nullptr) break;
    // Kept as a dropped memtable's block is: the kernel may still take it back when short.
    if (!spare_blocks().give(data, kLarge)) {
      ::munmap(data, kLarge);
      break;
    }
    ++made;
  }
  return made;
}

Arena::Block* Arena::add_block(std::size_t cap) {
  auto b = std::make_unique<Block>();
  b->cap = cap;
  if (cap == kLargeBlockSize) {
    b->data = map_huge(cap);
    b->mapped = b->data != nullptr;
  }
  if (b->data == nullptr && cap >= kBlockSize) {
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p != MAP_FAILED) {
      b->data = static_cast<std::uint8_t*>(p);
      b->mapped = true;
    }
  }
  // Every byte handed out is written before it is read: zeroing the block would only cost.
  if (b->data == nullptr) b->data = new std::uint8_t[cap];
  reserved_.fetch_add(cap, std::memory_order_relaxed);
  Block* raw = b.get();
  blocks_.push_back(std::move(b));
  return raw;
}

void Arena::prefetch_next(std::size_t bytes) const {
  const Block* b = current_.load(std::memory_order_acquire);
  if (b == nullptr) return;
  const std::size_t off = b->used.load(std::memory_order_relaxed);
  const std::size_t end = std::min(b->cap, off + std::min<std::size_t>(bytes, 256));
  for (std::size_t at = off; at < end; at += 64) __builtin_prefetch(b->data + at, 1);
}

void* Arena::allocate(std::size_t bytes) {
  bytes = (bytes + 7) & ~std::size_t{7};
  if (bytes > kBlockSize / 4) {
    // Large nodes get a block of their own so that the shared block is not wasted.
    std::lock_guard lock(mu_);
    Block* b = add_block(bytes);
    b->used.store(bytes, std::memory_order_relaxed);
    return b->data;
  }
  for (;;) {
    Block* b = current_.load(std::memory_order_acquire);
    if (b != nullptr) {
      const std::size_t off = b->used.fetch_add(bytes, std::memory_order_relaxed);
      if (off + bytes <= b->cap) return b->data + off;
    }
    std::lock_guard lock(mu_);
    if (current_.load(std::memory_order_acquire) == b) {
      const std::size_t cap = bytes_reserved() >= kLargeBlockSize ? kLargeBlockSize : kBlockSize;
      current_.store(add_block(cap), std::memory_order_release);
    }
  }
}

namespace {

std::uint64_t next_list_id() {
  static std::atomic<std::uint64_t> ids{1};
  return ids.fetch_add(1, std::memory_order_relaxed);
}

// The splice of this thread's last insert. Nodes are never unlinked while their list lives
// and a list's id is never reused, so cached nodes are safe to start from: each one sorts
// before the next key of an ascending load, and walking right from it finds the true spot.
struct LastSplice {
  std::uint64_t list_id = 0;
  SkipList::Node* prev[SkipList::kMaxHeight];
};
thread_local LastSplice last_splice;

}  // namespace

SkipList::SkipList(IndexPolicy policy)
    : arena_(std::make_shared<Arena>()),
      owner_(arena_),
      index_policy_(policy),
      next_index_build_(policy.min_bytes),
      id_(next_list_id()) {
  void* mem = arena_->allocate(sizeof(Node) + sizeof(std::atomic<Node*>) * (kMaxHeight - 1));
  head_ = new (mem) Node{0, {nullptr}, 0, kMaxHeight, {}};
  for (int i = 0; i < kMaxHeight; ++i) new (&head_->next[i]) std::atomic<Node*>(nullptr);
}

// Nodes and payloads are trivially destructible: the arena's blocks go with the last slice.
SkipList::~SkipList() = default;

// The indexed nodes share `common` (the prefix of the first and last of them); each one's
// print is the 16 key bytes after it, zero-padded, as an unsigned 128-bit number: a smaller
// print means a smaller key.
struct SkipList::SearchIndex {
  struct Print {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    friend auto operator<=>(const Print&, const Print&) = default;
  };
  static Print print_of(std::span<const std::uint8_t> key, std::size_t offset) {
    std::uint8_t buf[16] = {};
    if (key.size() > offset)
      std::memcpy(buf, key.data() + offset, std::min<std::size_t>(16, key.size() - offset));
    std::uint64_t hi, lo;
    std::memcpy(&hi, buf, 8);
    std::memcpy(&lo, buf + 8, 8);
    return {__builtin_bswap64(hi), __builtin_bswap64(lo)};
  }

  // The first entry whose print is not below `print`, or entries.size(). The last few
  // candidates' nodes start loading while the search narrows down to one of them.
  std::size_t lower_bound(const Print& print) const {
    std::size_t lo = 0, n = entries.size();
    bool loading = false;
    while (n > 0) {
      if (n <= 4 && !loading) {
        loading = true;
        for (std::size_t i = lo == 0 ? 0 : lo - 1; i < lo + n; ++i)
          __builtin_prefetch(entries[i].node);
      }
      const std::size_t half = n / 2;
      if (entries[lo + half].print < print) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo;
  }

  struct Entry {
    Print print;
    Node* node;
  };
  std::vector<std::uint8_t> common;
  std::vector<Entry> entries;
};

const SkipList::SearchIndex* SkipList::search_index() const {
  if (arena_->bytes_reserved() >= next_index_build_.load(std::memory_order_relaxed))
    build_search_index();
  return index_.load(std::memory_order_acquire);
}

void SkipList::build_search_index() const {
  std::unique_lock lock(index_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another reader builds it
  const std::size_t reserved = arena_->bytes_reserved();
  if (reserved < next_index_build_.load(std::memory_order_relaxed)) return;
  next_index_build_.store(reserved + reserved / 2, std::memory_order_relaxed);
  std::vector<Node*> nodes;
  for (Node* n = head_->load_next(kIndexLevel); n != nullptr; n = n->load_next(kIndexLevel))
    nodes.push_back(n);
  if (nodes.size() < index_policy_.min_entries) return;
  auto index = std::make_unique<SearchIndex>();
  const auto first = nodes.front()->key();
  const auto last = nodes.back()->key();
  const std::size_t common =
      std::mismatch(first.begin(), first.begin() + std::min(first.size(), last.size()),
                    last.begin())
          .first -
      first.begin();
  index->common.assign(first.begin(), first.begin() + common);
  index->entries.reserve(nodes.size());
  for (Node* n : nodes) index->entries.push_back({SearchIndex::print_of(n->key(), common), n});
  index_.store(index.get(), std::memory_order_release);
  indexes_.push_back(std::move(index));
}

int SkipList::compare(const Node* n, std::span<const std::uint8_t> key, SeqNo seqno) {
  if (int c = Slice::compare(n->key(), key); c != 0) return c;
  if (n->seqno == seqno) return 0;
  return n->seqno > seqno ? -1 : 1;
}

int SkipList::random_height() {
  // Each level keeps a quarter of the nodes of the level below.
  thread_local std::minstd_rand rng(std::random_device{}());
  int h = 1;
  while (h < kMaxHeight && (rng() & 3) == 0) ++h;
  return h;
}

namespace {
constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }
}  // namespace

const SkipList::Payload* SkipList::new_payload(ValueType value_type,
                                               std::span<const std::uint8_t> value) {
  void* mem = arena_->allocate(sizeof(Payload) + value.size());
  auto* p = new (mem) Payload{value_type, static_cast<std::uint32_t>(value.size())};
  if (!value.empty()) std::memcpy(p + 1, value.data(), value.size());
  return p;
}

SkipList::Node* SkipList::new_node(std::span<const std::uint8_t> user_key, SeqNo seqno,
                                   ValueType value_type, std::span<const std::uint8_t> value,
                                   int height) {
  const std::size_t node_bytes =
      sizeof(Node) + sizeof(std::atomic<Node*>) * (height - 1) + align8(user_key.size());
  auto* mem =
      static_cast<std::uint8_t*>(arena_->allocate(node_bytes + sizeof(Payload) + value.size()));
  auto* payload =
      new (mem + node_bytes) Payload{value_type, static_cast<std::uint32_t>(value.size())};
  if (!value.empty()) std::memcpy(payload + 1, value.data(), value.size());
  auto* n =
      new (mem) Node{seqno, {payload}, static_cast<std::uint32_t>(user_key.size()), height, {}};
  for (int i = 0; i < height; ++i) new (&n->next[i]) std::atomic<Node*>(nullptr);
  std::memcpy(const_cast<std::uint8_t*>(n->key_data()), user_key.data(), user_key.size());
  return n;
}

SkipList::Node* SkipList::find_greater_or_equal(std::span<const std::uint8_t> key, SeqNo seqno,
                                                Node** prev) const {
  Node* x = head_;
  int level = max_height_.load(std::memory_order_acquire) - 1;
  const Node* known_not_less = nullptr;  // compared on the level above: no need to again
  // Inserts need the splice on every level: only reads jump.
  if (const SearchIndex* index = prev == nullptr ? search_index() : nullptr) {
    const auto& entries = index->entries;
    const std::size_t common = index->common.size();
    const std::size_t shared = std::min(key.size(), common);
    const int c = shared == 0 ? 0 : std::memcmp(key.data(), index->common.data(), shared);
    std::size_t at;  // the first indexed node not known to sort before `key`
    bool jump = true;
    bool at_is_greater = true;
    if (c < 0 || (c == 0 && key.size() < common)) {
      at = 0;
    } else if (c > 0) {
      at = entries.size();
    } else {
      const SearchIndex::Print print = SearchIndex::print_of(key, common);
      at = index->lower_bound(print);
      if (at < entries.size() && entries[at].print == print) {
        // Equal prints leave the order to the full keys. Many of them (keys alike far past
        // the common prefix) would be a long walk on the index level: search as usual.
        at_is_greater = false;
        jump = at + 1 == entries.size() || entries[at + 1].print != print;
      }
    }
    if (jump) {
      x = at == 0 ? head_ : entries[at - 1].node;
      level = kIndexLevel;
      if (at_is_greater && at < entries.size()) known_not_less = entries[at].node;
    }
  }
  for (;;) {
    Node* next = x->load_next(level);
    // The search is bound by cache misses: start loading both places it can go next (right
    // past `next`, or down from `x`) while `next` is being compared.
    // A node known not to sort before the key is not read at all.
    if (next != nullptr && next != known_not_less)
      __builtin_prefetch(next->next[level].load(std::memory_order_relaxed));
    if (level > 0) __builtin_prefetch(x->next[level - 1].load(std::memory_order_relaxed));
    if (next != nullptr && next != known_not_less && compare(next, key, seqno) < 0) {
      x = next;
    } else {
      if (prev != nullptr) prev[level] = x;
      if (level == 0) return next;
      known_not_less = next;
      --level;
    }
  }
}

SkipList::Node* SkipList::find_less_than(const Node* n) const {
  Node* x = head_;
  int level = max_height_.load(std::memory_order_acquire) - 1;
  for (;;) {
    Node* next = x->load_next(level);
    if (next != nullptr && compare(next, n->key(), n->seqno) < 0) {
      x = next;
    } else {
      if (level == 0) return x == head_ ? nullptr : x;
      --level;
    }
  }
}

SkipList::Node* SkipList::find_last() const {
  Node* x = head_;
  int level = max_height_.load(std::memory_order_acquire) - 1;
  for (;;) {
    Node* next = x->load_next(level);
    if (next != nullptr) {
      x = next;
    } else {
      if (level == 0) return x == head_ ? nullptr : x;
      --level;
    }
  }
}

bool SkipList::insert(std::span<const std::uint8_t> key, SeqNo seqno, ValueType value_type,
                      std::span<const std::uint8_t> value) {
  auto replace = [&](Node* existing) {
    const Payload* p = new_payload(value_type, value);
    existing->payload.store(p, std::memory_order_release);
  };

  // The new node goes where the arena's next bytes are; the search below hides their load.
  arena_->prefetch_next(sizeof(Node) + key.size() + sizeof(Payload) + value.size());
  Node* prev[kMaxHeight];
  const int height = random_height();
  int max_h = max_height_.load(std::memory_order_relaxed);
  while (height > max_h &&
         !max_height_.compare_exchange_weak(max_h, height, std::memory_order_acq_rel)) {
  }
  // Levels above the old maximum start at the head; readers that see the raised height
  // before the links simply find null there and step down.
  Node* next0 = nullptr;
  if (!splice_from_last_insert(key, seqno, prev, &next0)) {
    for (int i = 0; i < kMaxHeight; ++i) prev[i] = head_;
    next0 = find_greater_or_equal(key, seqno, prev);
  }
  if (next0 != nullptr && compare(next0, key, seqno) == 0) {
    replace(next0);
    return false;
  }

  Node* n = new_node(key, seqno, value_type, value, height);
  for (int level = 0; level < height; ++level) {
    for (;;) {
      // Move right from prev[level] to the splice point for this level.
      Node* p = prev[level];
      Node* next = p->load_next(level);
      while (next != nullptr && compare(next, key, seqno) < 0) {
        p = next;
        next = p->load_next(level);
      }
      if (level == 0 && next != nullptr && compare(next, key, seqno) == 0) {
        // Another writer linked the same key first: take its node (ours stays unused in the
        // arena).
        replace(next);
        return false;
      }
      prev[level] = p;
      n->next[level].store(next, std::memory_order_relaxed);
      if (p->next[level].compare_exchange_strong(next, n, std::memory_order_release)) break;
    }
  }
  remember_splice(prev, n, height);
  return true;
}

bool SkipList::splice_from_last_insert(std::span<const std::uint8_t> key, SeqNo seqno, Node** prev,
                                       Node** next0) const {
  const LastSplice& last = last_splice;
  if (last.list_id != id_) return false;
  // Every cached level starts at or before prev[0]; if that one sorts before `key`, all of them
  // are valid starting points.
  Node* p0 = last.prev[0];
  if (p0 != head_ && compare(p0, key, seqno) >= 0) return false;
  for (int i = 0; i < kMaxHeight; ++i) prev[i] = last.prev[i];
  // A batch applied in key order lands a little right of its last insert, past the entries of
  // earlier batches between the two: climb the cached levels while their next node still sorts
  // before the key, then search down from the first one that reaches past it. The gap is
  // crossed in about log(gap) steps, through nodes the last insert left in the cache, where a
  // search from the head would pass every level of a large list.
  const int top = max_height_.load(std::memory_order_acquire);
  int level = 0;
  for (;;) {
    Node* next = prev[level]->load_next(level);
    if (next == nullptr || compare(next, key, seqno) >= 0) break;
    if (level + 1 >= top) {
      prev[level] = next;  // past it already: go on from there on this level
      break;
    }
    ++level;
  }
  Node* x = prev[level];
  for (;;) {
    Node* next = x->load_next(level);
    if (next != nullptr && compare(next, key, seqno) < 0) {
      x = next;
      continue;
    }
    prev[level] = x;
    if (level == 0) {
      *next0 = next;
      return true;
    }
    --level;
    // The level's cached node may lie further right than where the search came down.
    if (prev[level] != head_ && x != prev[level] && compare(prev[level], key, seqno) < 0 &&
        (x == head_ || compare(prev[level], x->key(), x->seqno) > 0)) {
      x = prev[level];
    }
  }
}

void SkipList::remember_splice(Node* const* prev, Node* inserted, int height) const {
  LastSplice& last = last_splice;
  last.list_id = id_;
  for (int i = 0; i < height; ++i) last.prev[i] = inserted;
  for (int i = height; i < kMaxHeight; ++i) last.prev[i] = prev[i];
}

InternalValue SkipList::Cursor::entry() const {
  const Payload* p = node_->payload.load(std::memory_order_acquire);
  const SliceOwner& owner = list_->owner_;
  return InternalValue{InternalKey{owner.slice(node_->key()), node_->seqno, p->value_type},
                       owner.slice(p->value())};
}

namespace {

// A node's fields and key, for a comparison: up to two lines.
void prefetch_node(const SkipList::Node* n) {
  __builtin_prefetch(n);
  __builtin_prefetch(reinterpret_cast<const char*>(n) + 63);
}

}  // namespace

void SkipList::Lookahead::give_stretch(Lane& lane) {
  const Node* head = scout_ == nullptr ? nullptr : scout_->load_next(1);
  if (head == nullptr) {
    lane = {};
    return;
  }
  prefetch_node(head);
  scout_ = head;
  ++scouted_;
  lane = {head, true};
}

void SkipList::Lookahead::arrive(const Node* at) {
  if (quiet_ > 0) {
    // A seek's few steps: the lanes would load far past where it stops, their misses
    // crowding out its own. Only the next node starts loading.
    --quiet_;
    if (const Node* n1 = at->load_next(0)) prefetch_node(n1);
    return;
  }
  if (at->height >= 2 && ++passed_ > scouted_) {
    // The walk caught up with the lanes (or just started): they start again from here.
    scout_ = at;
    scouted_ = passed_;
    for (Lane& l : lanes_) l = {};
  }
  if (scout_ == nullptr) {
    // No node with a second link seen yet: load one node ahead.
    if (const Node* n1 = at->load_next(0)) {
      if (const Node* n2 = n1->load_next(0)) prefetch_node(n2);
    }
    return;
  }
  Lane& lane = lanes_[turn_];
  turn_ = (turn_ + 1) % kLanes;
  // Far enough ahead: this turn rests, so that what was loaded is still cached when needed.
  if (scouted_ - passed_ > 2 * kLanes) return;
  // The lane's node was loaded kLanes turns ago: reading its fields no longer waits.
  if (lane.node == nullptr || (!lane.fresh && lane.node->height >= 2)) {
    give_stretch(lane);
    return;
  }
  __builtin_prefetch(lane.node->payload.load(std::memory_order_acquire));
  const Node* next = lane.node->load_next(0);
  if (next == nullptr) {
    lane = {};
    return;
  }
  prefetch_node(next);
  lane = {next, false};
}

int SkipList::Cursor::compare_key(const InternalKey& key) const {
  return SkipList::compare(node_, key);
}

void SkipList::Cursor::seek_for_prev(const InternalKey& key) {
  Node* n = list_->find_greater_or_equal(key, nullptr);
  if (n != nullptr && SkipList::compare(n, key) == 0) {
    node_ = n;
    return;
  }
  // The last node before `key`: search with a node-less bound.
  Node* x = list_->head_;
  int level = list_->max_height_.load(std::memory_order_acquire) - 1;
  for (;;) {
    Node* next = x->load_next(level);
    if (next != nullptr && SkipList::compare(next, key) < 0) {
      x = next;
    } else {
      if (level == 0) break;
      --level;
    }
  }
  node_ = x == list_->head_ ? nullptr : x;
}

void SkipList::Cursor::prev() { node_ = list_->find_less_than(node_); }

}  // namespace ledra
