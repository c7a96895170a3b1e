// The block cache (decoded table blocks and blob values, bounded by bytes) and the open-file
// table (read-only files of tables and blob files, bounded by count), shared by every tree of
// a database.
//
// Both are one sharded cache: shards chosen by key hash, each shard a lock over two intrusive
// lists (hot and cold) and a ghost list of recently evicted key hashes. New keys enter cold;
// a hit in cold promotes to hot; keys found in the ghost list enter hot at once, so a one-off
// scan passes through cold without flushing what is read repeatedly. A hit in hot takes the
// shard's lock shared and only marks the entry: hot is a second-chance ring rather than an
// exact recency order. A hit in cold promotes only when the shard is free, else it marks the
// entry and the insert that would evict it promotes it instead: no lookup waits to relink. No
// global lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ledra/file.h"
#include "ledra/slice.h"
#include "ledra/table/block.h"
#include "pakri/shared_mutex.h"

namespace ledra {

namespace cache_detail {

// Number of shards: the smallest power of two at or above 4 × processors, halved while a
// shard would get fewer than 32 of the estimated entries.
std::size_t shard_count_for(std::size_t processors, std::size_t estimated_items);
std::size_t online_processors();

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Hashes of recently evicted keys, at most `capacity` of them, oldest forgotten first. A flat
// open-addressed set beside a ring of the eviction order: no allocation per eviction.
class GhostList {
 public:
  explicit GhostList(std::size_t capacity) : ring_(capacity) {
    if (capacity != 0) slots_.assign(std::bit_ceil(capacity * 2), 0);
  }

  // True when `h` was evicted recently; it is forgotten then.
  bool take(std::uint64_t h) {
    if (slots_.empty()) return false;
    const std::size_t i = find(slot_value(h));
    if (slots_[i] == 0) return false;
    erase_at(i);
    return true;
  }

  void remember(std::uint64_t h) {
    if (ring_.empty()) return;
    const std::uint64_t v = slot_value(h);
    const std::size_t i = find(v);
    if (slots_[i] != 0) return;
    if (count_ == ring_.size()) {
      // The oldest one goes unless it was taken since (then its slot is already free).
      const std::size_t j = find(ring_[next_]);
      if (slots_[j] != 0) erase_at(j);
    } else {
      ++count_;
    }
    slots_[find(v)] = v;
    ring_[next_] = v;
    next_ = next_ + 1 == ring_.size() ? 0 : next_ + 1;
  }

  std::size_t capacity() const { return ring_.size(); }

 private:
  // 0 marks a free slot; a hash of 0 shares a slot with 1, which at worst admits a key hot.
  static std::uint64_t slot_value(std::uint64_t h) { return h == 0 ? 1 : h; }
  std::size_t mask() const { return slots_.size() - 1; }

  // The slot holding `v`, or the free slot where it would go.
  std::size_t find(std::uint64_t v) const {
    std::size_t i = static_cast<std::size_t>(v) & mask();
    while (slots_[i] != 0 && slots_[i] != v) i = (i + 1) & mask();
    return i;
  }

  // Linear probing without tombstones: later entries of the cluster shift back into the gap.
  void erase_at(std::size_t i) {
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & mask();
      if (slots_[j] == 0) break;
      const std::size_t home = static_cast<std::size_t>(slots_[j]) & mask();
      // Move slots_[j] into the gap unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = 0;
  }

  std::vector<std::uint64_t> slots_;  // power-of-two size, at most half full
  std::vector<std::uint64_t> ring_;   // eviction order of what was remembered
  std::size_t next_ = 0;              // the ring's oldest entry once it is full
  std::size_t count_ = 0;             // ring entries in use
};

// A weight-bounded cache of copyable values. K needs hash_value(K) -> u64 and ==.
// Every operation takes one shard's lock and never waits on I/O.
template <class K, class V>
class ShardedCache {
 public:
  struct Settings {
    std::uint64_t capacity = 0;
    std::size_t estimated_items = 0;
    double hot_fraction = 0.8;
  };

  explicit ShardedCache(Settings s, std::size_t processors = online_processors())
      : capacity_(s.capacity) {
    std::size_t n = shard_count_for(processors, s.estimated_items);
    // Every shard must be able to hold something: a small capacity gets fewer shards.
    while (n > 1 && n > s.capacity) n >>= 1;
    const std::size_t items_per_shard = (s.estimated_items + n - 1) / n;
    shards_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The capacity is split exactly, so the shards together never exceed it.
      const std::uint64_t cap = s.capacity / n + (i < s.capacity % n ? 1 : 0);
      std::uint64_t hot = static_cast<std::uint64_t>(static_cast<double>(cap) * s.hot_fraction);
      if (cap != 0 && hot == 0) hot = 1;
      if (hot > cap) hot = cap;
      shards_.push_back(std::make_unique<Shard>(cap, hot, items_per_shard / 2));
    }
  }

  std::optional<V> get(const K& key) {
    const std::uint64_t h = hash_value(key);
    return shard(h).get(HashedKey{key, h});
  }
  // Replaces an entry under the same key. An entry heavier than a whole shard is not kept.
  void insert(const K& key, V value, std::uint64_t weight) {
    const std::uint64_t h = hash_value(key);
    shard(h).insert(HashedKey{key, h}, std::move(value), weight);
  }
  bool remove(const K& key) {
    const std::uint64_t h = hash_value(key);
    return shard(h).remove(HashedKey{key, h});
  }

  std::uint64_t capacity() const { return capacity_; }
  // The shards' capacities summed: equal to capacity().
  std::uint64_t effective_capacity() const {
    std::uint64_t sum = 0;
    for (const auto& s : shards_) sum += s->capacity;
    return sum;
  }
  std::uint64_t weight() const {
    std::uint64_t sum = 0;
    for (const auto& s : shards_) sum += s->total_weight();
    return sum;
  }
  std::size_t len() const {
    std::size_t sum = 0;
    for (const auto& s : shards_) sum += s->len();
    return sum;
  }
  std::size_t shard_count() const { return shards_.size(); }
  // Test hook: holds the key's shard as a reader in flight does.
  std::shared_lock<pakri::WriterFirstSharedMutex> hold_shard_for_test(const K& key) {
    return std::shared_lock(shard(hash_value(key)).mu);
  }
  // The heaviest entry every shard keeps; insert() drops anything heavier.
  std::uint64_t max_entry_weight() const {
    std::uint64_t w = shards_.empty() ? 0 : shards_.front()->capacity;
    for (const auto& s : shards_) w = std::min(w, s->capacity);
    return w;
  }

 private:
  // The key with the hash that chose its shard, so the index does not hash it again.
  struct HashedKey {
    K key;
    std::uint64_t hash = 0;
    bool operator==(const HashedKey& o) const { return hash == o.hash && key == o.key; }
  };

  struct Node {
    HashedKey key;
    V value;
    std::uint64_t weight = 0;
    Node* prev = nullptr;
    Node* next = nullptr;
    bool hot = false;  // written under the unique lock only
    // In hot: hit since it last came to the front. In cold: hit, its promotion owed. Set under
    // the shared lock.
    std::atomic<bool> used{false};
  };

  // Open-addressed index from key hash to node. A probe walks one flat array and reads a
  // node only when its hash matches: a miss, an insert and an eviction touch no other node,
  // where a chained map would load a cold node at every step.
  class NodeIndex {
   public:
    Node* find(const HashedKey& k) const {
      if (slots_.empty()) return nullptr;
      for (std::size_t i = k.hash & mask(); slots_[i].node != nullptr; i = (i + 1) & mask()) {
        if (slots_[i].hash == k.hash && slots_[i].node->key.key == k.key) return slots_[i].node;
      }
      return nullptr;
    }
    // `n` must not be in the index yet.
    void insert(Node* n) {
      if ((count_ + 1) * 2 > slots_.size()) grow();
      place({n->key.hash, n});
      ++count_;
    }
    // `n` must be in the index.
    void erase(const Node* n) {
      std::size_t i = n->key.hash & mask();
      while (slots_[i].node != n) i = (i + 1) & mask();
      // Linear probing without tombstones: later slots of the cluster shift back into the gap.
      std::size_t j = i;
      for (;;) {
        j = (j + 1) & mask();
        if (slots_[j].node == nullptr) break;
        const std::size_t home = slots_[j].hash & mask();
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!stays) {
          slots_[i] = slots_[j];
          i = j;
        }
      }
      slots_[i] = Slot{};
      --count_;
    }
    std::size_t size() const { return count_; }

   private:
    struct Slot {
      std::uint64_t hash = 0;
      Node* node = nullptr;
    };
    std::size_t mask() const { return slots_.size() - 1; }
    void place(Slot s) {
      std::size_t i = s.hash & mask();
      while (slots_[i].node != nullptr) i = (i + 1) & mask();
      slots_[i] = s;
    }
    void grow() {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
      for (const Slot& s : old) {
        if (s.node != nullptr) place(s);
      }
    }
    std::vector<Slot> slots_;  // power-of-two size, at most half full
    std::size_t count_ = 0;
  };

  // Circular list with a sentinel; most recently used at the front.
  struct List {
    Node head;
    std::uint64_t weight = 0;
    List() { head.prev = head.next = &head; }
    bool empty() const { return head.next == &head; }
    void push_front(Node* n) {
      n->next = head.next;
      n->prev = &head;
      head.next->prev = n;
      head.next = n;
      weight += n->weight;
    }
    void unlink(Node* n) {
      n->prev->next = n->next;
      n->next->prev = n->prev;
      n->prev = n->next = nullptr;
      weight -= n->weight;
    }
    Node* back() { return empty() ? nullptr : head.prev; }
  };

  struct Shard {
    Shard(std::uint64_t cap, std::uint64_t hot_cap, std::size_t ghosts)
        : capacity(cap), hot_capacity(hot_cap), ghosts(ghosts) {}
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    ~Shard() {
      for (List* l : {&hot, &cold}) {
        while (Node* n = l->back()) {
          l->unlink(n);
          delete n;
        }
      }
    }

    std::optional<V> get(const HashedKey& key) {
      std::optional<V> value;
      {
        // A hit in hot only marks the entry used: every reader of a shard's hot blocks (the
        // top of an index, a filter) would otherwise queue on the shard to relink it.
        std::shared_lock lock(mu);
        Node* n = index.find(key);
        if (n == nullptr) return std::nullopt;
        if (n->hot) {
          if (!n->used.load(std::memory_order_relaxed)) {
            n->used.store(true, std::memory_order_relaxed);
          }
          return n->value;
        }
        value.emplace(n->value);
        // A hit in cold is owed a promotion: made below when the shard is free, else by the
        // next insert that would evict the entry.
        n->used.store(true, std::memory_order_relaxed);
      }
      // Readers never queue behind a busy shard to relink an entry.
      std::unique_lock lock(mu, std::try_to_lock);
      if (!lock.owns_lock()) return value;
      Node* n = index.find(key);
      if (n != nullptr && !n->hot && n->used.load(std::memory_order_relaxed)) promote(n);
      balance();
      return value;
    }

    void insert(const HashedKey& key, V value, std::uint64_t weight) {
      // Allocated and freed outside the lock: readers of the shard wait on nothing but the
      // relinking.
      auto fresh = std::make_unique<Node>();
      Node* dropped = nullptr;  // unlinked nodes, chained by `next`, deleted once unlocked
      {
        std::lock_guard lock(mu);
        Node* n = index.find(key);
        if (weight > capacity) {
          if (n != nullptr) dropped = detach(n, dropped);
        } else {
          if (n != nullptr) {
            list_of(n).unlink(n);  // replaced: enters again as if new
            std::swap(n->value, value);
          } else {
            n = fresh.release();
            n->key = key;
            n->value = std::move(value);
            index.insert(n);
          }
          n->weight = weight;
          n->hot = ghosts.take(key.hash);
          n->used.store(false, std::memory_order_relaxed);
          (n->hot ? hot : cold).push_front(n);
          while (hot.weight + cold.weight > capacity) {
            // The new entry goes last: it fits alone, so something else is there to evict.
            Node* victim = cold.back();
            if (victim != nullptr && victim != n && victim->used.load(std::memory_order_relaxed)) {
              promote(victim);  // hit while cold, its promotion was put off
              continue;
            }
            if (victim == nullptr || victim == n) victim = hot.back();
            ghosts.remember(victim->key.hash);
            dropped = detach(victim, dropped);
          }
          balance();
        }
      }
      while (dropped != nullptr) delete std::exchange(dropped, dropped->next);
    }

    bool remove(const HashedKey& key) {
      std::lock_guard lock(mu);
      Node* n = index.find(key);
      if (n == nullptr) return false;
      erase(n);
      return true;
    }

    std::uint64_t total_weight() const {
      std::shared_lock lock(mu);
      return hot.weight + cold.weight;
    }
    std::size_t len() const {
      std::shared_lock lock(mu);
      return index.size();
    }

    List& list_of(Node* n) { return n->hot ? hot : cold; }

    void erase(Node* n) { delete detach(n, nullptr); }

    // Takes `n` off its list and the index and chains it before `chain`; returns `n`.
    Node* detach(Node* n, Node* chain) {
      list_of(n).unlink(n);
      index.erase(n);
      n->next = chain;
      return n;
    }

    // Moves a cold entry to the front of hot.
    void promote(Node* n) {
      cold.unlink(n);
      n->hot = true;
      n->used.store(false, std::memory_order_relaxed);
      hot.push_front(n);
    }

    // Keeps hot within its share by demoting its least recently used entries to cold; an entry
    // used since it last came to the front goes back to the front once instead (hits in hot do
    // not move it). Every pass clears a mark or demotes, so it ends.
    void balance() {
      while (hot.weight > hot_capacity) {
        Node* n = hot.back();
        hot.unlink(n);
        if (n->used.load(std::memory_order_relaxed)) {
          n->used.store(false, std::memory_order_relaxed);
          hot.push_front(n);
          continue;
        }
        n->hot = false;
        cold.push_front(n);
      }
    }

    const std::uint64_t capacity;
    const std::uint64_t hot_capacity;

    // Shared for lookups and hits in hot, unique for everything that changes the lists.
    // Writer first: readers of a shard's hot entries can overlap without a gap for as long as
    // a scan or a busy index lasts, and an insert must not wait all that time behind them.
    mutable pakri::WriterFirstSharedMutex mu;
    NodeIndex index;   // guarded by mu; owns no node, every node is on hot or cold
    List hot;          // guarded by mu; the lists own the nodes
    List cold;         // guarded by mu
    GhostList ghosts;  // guarded by mu
  };

  Shard& shard(std::uint64_t h) { return *shards_[(h >> 40) % shards_.size()]; }

  std::uint64_t capacity_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace cache_detail

// Block cache key: kind 0 for a table block, 1 for a blob value.
struct CacheKey {
  std::uint8_t kind = 0;
  std::uint64_t tree_id = 0;
  std::uint64_t file_id = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};
inline std::uint64_t hash_value(const CacheKey& k) {
  using cache_detail::mix64;
  return mix64(mix64(mix64(k.tree_id ^ (std::uint64_t{k.kind} << 56)) ^ k.file_id) ^ k.offset);
}

// The shared block cache, bounded by the decoded size of what it holds. Thread-safe.
class Cache {
 public:
  using Item = std::variant<Block, Slice>;

  // A new, empty cache of `bytes` capacity.
  static std::shared_ptr<Cache> with_capacity_bytes(std::uint64_t bytes);
  explicit Cache(std::uint64_t bytes, std::size_t processors = cache_detail::online_processors());

  std::optional<Block> get_block(std::uint64_t tree_id, std::uint64_t table_id,
                                 std::uint64_t offset);
  void insert_block(std::uint64_t tree_id, std::uint64_t table_id, std::uint64_t offset,
                    const Block& block);

  std::optional<Slice> get_blob(std::uint64_t tree_id, std::uint64_t blob_file_id,
                                std::uint64_t offset);
  // `vhandle` is (blob file id, offset).
  void insert_blob(std::uint64_t tree_id, std::pair<std::uint64_t, std::uint64_t> vhandle,
                   const Slice& value);

  std::uint64_t capacity() const { return inner_.capacity(); }
  std::uint64_t effective_capacity() const { return inner_.effective_capacity(); }
  // Total weight of what is cached now.
  std::uint64_t size() const { return inner_.weight(); }
  std::size_t len() const { return inner_.len(); }
  std::size_t shard_count() const { return inner_.shard_count(); }
  // False for a block too heavy to be kept: insert_block() drops it.
  bool keeps_block(const Block& block) const;
  // False for a block heavier than a quarter of a shard. Such blocks (big full indexes and
  // filters) are kept but crowd their shard: two or three of them meeting in one shard push
  // each other out on every lookup, and each comeback is a long read and checksum.
  bool holds_block_well(const Block& block) const;
  // holds_block_well() for a block of `stored_bytes` (header included) before it is read.
  bool holds_stored_block_well(std::uint64_t stored_bytes) const;

 private:
  cache_detail::ShardedCache<CacheKey, Item> inner_;
};

// What an open-file entry belongs to.
enum class FileKind : std::uint8_t { Table = 0, Blob = 1 };

struct DescriptorKey {
  FileKind kind = FileKind::Table;
  std::uint64_t tree_id = 0;
  std::uint64_t file_id = 0;
  friend bool operator==(const DescriptorKey&, const DescriptorKey&) = default;
};
inline std::uint64_t hash_value(const DescriptorKey& k) {
  using cache_detail::mix64;
  return mix64(mix64(k.tree_id ^ (std::uint64_t{static_cast<std::uint8_t>(k.kind)} << 56)) ^
               k.file_id);
}

using SharedFile = std::shared_ptr<const File>;

// The shared open-file table, bounded by the number of files. An evicted file stays open for
// the readers that still hold it and closes with the last of them. Thread-safe.
class DescriptorTable {
 public:
  explicit DescriptorTable(std::size_t capacity,
                           std::size_t processors = cache_detail::online_processors());

  SharedFile get(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id);
  void insert(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id, SharedFile file);
  void remove(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id);

  std::size_t len() const { return inner_.len(); }
  std::uint64_t effective_capacity() const { return inner_.effective_capacity(); }
  std::size_t shard_count() const { return inner_.shard_count(); }

 private:
  cache_detail::ShardedCache<DescriptorKey, SharedFile> inner_;
};

}  // namespace ledra
