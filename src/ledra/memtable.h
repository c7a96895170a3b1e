// The sorted in-memory buffer every write lands in first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "ledra/entry_view.h"
#include "ledra/internal_key.h"
#include "ledra/iter.h"
#include "ledra/key_range.h"
#include "ledra/skiplist.h"

namespace ledra {

// A bound on internal keys (user key and seqno), for memtable ranges.
struct InternalBound {
  Bound::Kind kind = Bound::Kind::Unbounded;
  InternalKey key;
};

// Turns user-key bounds into internal-key bounds that take in or leave out every version
// of the bound key. Bound keys longer than 65535 bytes are a broken invariant.
std::pair<InternalBound, InternalBound> to_internal_bounds(const Bound& lo, const Bound& hi);

// A Bloom filter over the user keys a memtable holds, so that a point read of a key it does
// not hold skips the list search (a likely cache miss per level). Fixed size, its pages
// mapped on first touch; a memtable holding more keys than it was sized for only answers
// "maybe" more often. Lock-free: bits are only ever set.
class MemtableKeyFilter {
 public:
  MemtableKeyFilter();
  ~MemtableKeyFilter();
  MemtableKeyFilter(const MemtableKeyFilter&) = delete;
  MemtableKeyFilter& operator=(const MemtableKeyFilter&) = delete;

  // `hash` is hash64 of the user key.
  void add(std::uint64_t hash);
  // Starts loading the line of `hash` for an add().
  void prefetch(std::uint64_t hash) const;
  // False only when no key with this hash was added.
  bool may_contain(std::uint64_t hash) const;

 private:
  static constexpr int kLineBits = 13;  // 8192 lines of 64 bytes: 512 KiB
  static constexpr std::size_t kBytes = std::size_t{64} << kLineBits;
  std::atomic<std::uint64_t>* words_ = nullptr;  // null when the mapping failed: always "maybe"
};

// Shared by the super versions that list it and by the readers iterating it. Inserts and
// reads run concurrently without locks. Keys and values live in the memtable's arena; the
// slices it hands out share that arena, so they stay valid after the memtable is dropped,
// and the arena is freed when the memtable and the last such slice are gone.
class Memtable : public std::enable_shared_from_this<Memtable> {
 public:
  explicit Memtable(std::uint64_t id) : id_(id) {}

  // Adds the entry (replacing one with the same user key and seqno). Returns the item size
  // (key + value + 64) and the approximate size after adding it.
  std::pair<std::uint64_t, std::uint64_t> insert(const InternalValue& item);
  // The same from borrowed bytes: key and value are copied into the memtable's arena.
  std::pair<std::uint64_t, std::uint64_t> insert(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> value, SeqNo seqno,
                                                 ValueType value_type);

  // The newest entry of `key` with a seqno strictly below `seqno`, tombstones included.
  std::optional<InternalValue> get(const Slice& key, SeqNo seqno) const;
  // The same, with `key_hash` = hash64(key) computed once by the caller.
  std::optional<InternalValue> get(const Slice& key, SeqNo seqno, std::uint64_t key_hash) const;

  // Entries within the bounds in internal-key order, from both ends. The iterator keeps
  // the memtable alive. With a snapshot, entries at or above it are skipped.
  std::unique_ptr<ItemIterator<InternalValue>> range(const InternalBound& lo,
                                                     const InternalBound& hi,
                                                     std::optional<SeqNo> snapshot = {}) const;
  // The same as results, for the tree's read stream.
  std::unique_ptr<ItemIterator<ResultItem>> range_results(const InternalBound& lo,
                                                          const InternalBound& hi,
                                                          std::optional<SeqNo> snapshot = {}) const;
  // Entries within the bounds from the front, as views into the arena; the source keeps the
  // memtable alive.
  std::unique_ptr<EntrySource> entries(const InternalBound& lo, const InternalBound& hi) const;
  // Every entry.
  std::unique_ptr<ItemIterator<InternalValue>> iter() const { return range({}, {}); }

  bool is_empty() const { return list_.empty(); }
  std::uint64_t size() const { return approximate_size_.load(std::memory_order_acquire); }
  std::optional<SeqNo> get_highest_seqno() const;
  std::uint64_t id() const { return id_; }

 private:
  const std::uint64_t id_;
  SkipList list_;
  MemtableKeyFilter filter_;
  std::atomic<std::uint64_t> approximate_size_{0};
  std::atomic<std::uint64_t> highest_seqno_{0};
  std::atomic<bool> has_items_{false};
};

using MemtablePtr = std::shared_ptr<Memtable>;

}  // namespace ledra
