#include "ledra/memtable.h"

#include <sys/mman.h>

#include <limits>

#include "ledra/checksum.h"
#include "ledra/fatal.h"
#include "ledra/internal/helpers.h"

namespace ledra {
namespace {

void check_key_length(const Slice& key) {
  if (key.size() > kMaxKeyLength) fatal("keys can be 65535 bytes in length");
}

// Puts a fresh cursor on the first entry at or after `lo`.
void seek_front(SkipList::Cursor& c, const InternalBound& lo) {
  if (lo.kind == Bound::Kind::Unbounded) {
    c.seek_to_first();
    return;
  }
  c.seek(lo.key);
  if (lo.kind == Bound::Kind::Excluded && c.valid() && c.compare_key(lo.key) == 0) c.next();
}

bool within_hi(const SkipList::Cursor& c, const InternalBound& hi) {
  if (hi.kind == Bound::Kind::Unbounded) return true;
  const int cmp = c.compare_key(hi.key);
  return hi.kind == Bound::Kind::Included ? cmp <= 0 : cmp < 0;
}

// The entries within a range from the front, as views into the arena.
class MemtableEntries final : public EntrySource {
 public:
  MemtableEntries(std::shared_ptr<const Memtable> owner, const SkipList* list, InternalBound lo,
                  InternalBound hi)
      : owner_(std::move(owner)), cursor_(list), lo_(std::move(lo)), hi_(std::move(hi)) {}

  Result<bool> step() override {
    if (!started_) {
      started_ = true;
      seek_front(cursor_, lo_);
    } else {
      cursor_.next();
    }
    if (!cursor_.valid() || !within_hi(cursor_, hi_)) return false;
    lookahead_.arrive(cursor_.node());
    const SkipList::Node* n = cursor_.node();
    const SkipList::Payload* p = n->payload.load(std::memory_order_acquire);
    entry_ = EntryView{n->key(), p->value(), n->seqno, p->value_type};
    return true;
  }

 private:
  std::shared_ptr<const Memtable> owner_;
  SkipList::Cursor cursor_;
  SkipList::Lookahead lookahead_;
  InternalBound lo_;
  InternalBound hi_;
  bool started_ = false;
};

// A cursor confined to a range, walked from both ends until they meet. Items are entries, or
// results of them for the tree's read stream (which reads files too): built in place, with
// no adapter layer per item.
template <class Item>
class MemtableRange final : public ItemIterator<Item> {
 public:
  MemtableRange(std::shared_ptr<const Memtable> owner, const SkipList* list, InternalBound lo,
                InternalBound hi, std::optional<SeqNo> snapshot)
      : owner_(std::move(owner)),
        front_(list),
        back_(list),
        lo_(std::move(lo)),
        hi_(std::move(hi)),
        snapshot_(snapshot) {}

  std::optional<Item> next() override {
    if (done_) return std::nullopt;
    if (!front_started_) {
      front_started_ = true;
      seek_front(front_, lo_);
    } else {
      front_.next();
    }
    for (;; front_.next()) {
      if (!front_.valid() || !within_hi(front_, hi_)) return finish();
      if (last_back_ != nullptr && front_.compare_node(last_back_) >= 0) return finish();
      front_ahead_.arrive(front_.node());
      if (visible(front_.node())) {
        last_front_ = front_.node();
        return std::optional<Item>(std::in_place, front_.entry());
      }
    }
  }

  std::optional<Item> next_back() override {
    if (done_) return std::nullopt;
    if (!back_started_) {
      back_started_ = true;
      if (hi_.kind == Bound::Kind::Unbounded) {
        back_.seek_to_last();
      } else {
        back_.seek_for_prev(hi_.key);
        if (hi_.kind == Bound::Kind::Excluded && back_.valid() && back_.compare_key(hi_.key) == 0) {
          back_.prev();
        }
      }
    } else {
      back_.prev();
    }
    for (;; back_.prev()) {
      if (!back_.valid() || !within_lo(back_)) return finish();
      if (last_front_ != nullptr && back_.compare_node(last_front_) <= 0) return finish();
      if (visible(back_.node())) {
        last_back_ = back_.node();
        return std::optional<Item>(std::in_place, back_.entry());
      }
    }
  }

 private:
  bool visible(const SkipList::Node* n) const { return !snapshot_ || n->seqno < *snapshot_; }
  bool within_lo(const SkipList::Cursor& c) const {
    if (lo_.kind == Bound::Kind::Unbounded) return true;
    const int cmp = c.compare_key(lo_.key);
    return lo_.kind == Bound::Kind::Included ? cmp >= 0 : cmp > 0;
  }
  std::optional<Item> finish() {
    done_ = true;
    return std::nullopt;
  }

  std::shared_ptr<const Memtable> owner_;
  SkipList::Cursor front_;
  SkipList::Lookahead front_ahead_;
  SkipList::Cursor back_;
  InternalBound lo_;
  InternalBound hi_;
  std::optional<SeqNo> snapshot_;
  bool front_started_ = false;
  bool back_started_ = false;
  bool done_ = false;
  // The last entries handed out from each end: the ends stop where the other one has been.
  // Nodes stay in the list while the iterator keeps the memtable alive.
  const SkipList::Node* last_front_ = nullptr;
  const SkipList::Node* last_back_ = nullptr;
};

}  // namespace

namespace {
constexpr int kFilterProbes = 6;  // 9 bits each pick a bit of the 512-bit line
}  // namespace

MemtableKeyFilter::MemtableKeyFilter() {
  // Zero pages on demand: a small memtable touches only a few of them.
  void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) words_ = static_cast<std::atomic<std::uint64_t>*>(p);
}

MemtableKeyFilter::~MemtableKeyFilter() {
  if (words_ != nullptr) ::munmap(words_, kBytes);
}

void MemtableKeyFilter::add(std::uint64_t hash) {
  if (words_ == nullptr) return;
  std::atomic<std::uint64_t>* line = words_ + (hash >> (64 - kLineBits)) * 8;
  std::uint64_t masks[8] = {};
  for (int i = 0; i < kFilterProbes; ++i, hash >>= 9) {
    const unsigned bit = hash & 511;
    masks[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  // Readers learn of the key through the visible sequence number, published after this
  // insert; a word whose bits are all set already is left alone (no write to share).
  for (int w = 0; w < 8; ++w) {
    if (masks[w] != 0 && (line[w].load(std::memory_order_relaxed) & masks[w]) != masks[w])
      line[w].fetch_or(masks[w], std::memory_order_release);
  }
}

void MemtableKeyFilter::prefetch(std::uint64_t hash) const {
  if (words_ != nullptr) __builtin_prefetch(words_ + (hash >> (64 - kLineBits)) * 8, 1);
}

bool MemtableKeyFilter::may_contain(std::uint64_t hash) const {
  if (words_ == nullptr) return true;
  const std::atomic<std::uint64_t>* line = words_ + (hash >> (64 - kLineBits)) * 8;
  for (int i = 0; i < kFilterProbes; ++i, hash >>= 9) {
    const unsigned bit = hash & 511;
    if ((line[bit >> 6].load(std::memory_order_acquire) >> (bit & 63) & 1) == 0) return false;
  }
  return true;
}

std::pair<InternalBound, InternalBound> to_internal_bounds(const Bound& lo, const Bound& hi) {
  auto make = [](const Bound& b, SeqNo included_seqno, SeqNo excluded_seqno) {
    InternalBound out;
    out.kind = b.kind;
    if (b.kind == Bound::Kind::Unbounded) return out;
    check_key_length(b.key);
    out.key = InternalKey{b.key, b.kind == Bound::Kind::Included ? included_seqno : excluded_seqno,
                          ValueType::Value};
    return out;
  };
  return {make(lo, kMaxSeqNo, 0), make(hi, 0, kMaxSeqNo)};
}

std::pair<std::uint64_t, std::uint64_t> Memtable::insert(const InternalValue& item) {
  return insert(item.key.user_key.span(), item.value.span(), item.key.seqno, item.key.value_type);
}

std::pair<std::uint64_t, std::uint64_t> Memtable::insert(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> value,
                                                         SeqNo seqno, ValueType value_type) {
  const std::uint64_t item_size = key.size() + value.size() + 64;
  const std::uint64_t before = approximate_size_.fetch_add(item_size, std::memory_order_acq_rel);
  if (key.size() > kMaxKeyLength) fatal("keys can be 65535 bytes in length");
  if (value.size() > 0xFFFFFFFFull) fatal("byte slice too long");
  // The filter's line loads while the list is searched. Readers see the entry only once its
  // seqno is made visible, after this returns.
  const std::uint64_t hash = hash64(key);
  filter_.prefetch(hash);
  list_.insert(key, seqno, value_type, value);
  filter_.add(hash);
  std::uint64_t cur = highest_seqno_.load(std::memory_order_acquire);
  while (cur < seqno &&
         !highest_seqno_.compare_exchange_weak(cur, seqno, std::memory_order_acq_rel)) {
  }
  // Read first: a store on every insert would bounce the line between writing cores.
  if (!has_items_.load(std::memory_order_relaxed))
    has_items_.store(true, std::memory_order_release);
  return {item_size, before + item_size};
}

std::optional<InternalValue> Memtable::get(const Slice& key, SeqNo seqno) const {
  return get(key, seqno, hash64(key.span()));
}

std::optional<InternalValue> Memtable::get(const Slice& key, SeqNo seqno,
                                           std::uint64_t key_hash) const {
  if (seqno == 0) return std::nullopt;
  check_key_length(key);
  // An empty memtable (the active one after an open) answers without touching its filter,
  // whose pages are mapped on first touch: a fault for each of the first reads. Entries a
  // reader may see were inserted, and marked here, before its seqno was made visible.
  if (!has_items_.load(std::memory_order_acquire)) return std::nullopt;
  if (!filter_.may_contain(key_hash)) return std::nullopt;
  SkipList::Cursor c(&list_);
  c.seek(InternalKey{key, seqno - 1, ValueType::Value});
  if (!c.valid() || Slice::compare(c.node()->key(), key.span()) != 0) return std::nullopt;
  return c.entry();
}

std::optional<SeqNo> Memtable::get_highest_seqno() const {
  if (!has_items_.load(std::memory_order_acquire)) return std::nullopt;
  return highest_seqno_.load(std::memory_order_acquire);
}

std::unique_ptr<ItemIterator<InternalValue>> Memtable::range(const InternalBound& lo,
                                                             const InternalBound& hi,
                                                             std::optional<SeqNo> snapshot) const {
  return std::make_unique<MemtableRange<InternalValue>>(shared_from_this(), &list_, lo, hi,
                                                        snapshot);
}

std::unique_ptr<ItemIterator<ResultItem>> Memtable::range_results(
    const InternalBound& lo, const InternalBound& hi, std::optional<SeqNo> snapshot) const {
  return std::make_unique<MemtableRange<ResultItem>>(shared_from_this(), &list_, lo, hi, snapshot);
}

std::unique_ptr<EntrySource> Memtable::entries(const InternalBound& lo,
                                               const InternalBound& hi) const {
  return std::make_unique<MemtableEntries>(shared_from_this(), &list_, lo, hi);
}

}  // namespace ledra
