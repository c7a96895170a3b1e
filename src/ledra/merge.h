// The read stream's layers: a k-way merge of sorted sources from both ends, a peekable
// adapter with one look-ahead slot per end, and the stream that keeps only the newest
// version of each user key.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ledra/interval_heap.h"
#include "ledra/iter.h"

namespace ledra {

// Merges sources sorted in internal-key order. Each direction starts lazily on its first
// call; a source that reported its end in a direction is not asked again in it. An error
// from a source is returned in place of the item it would have followed.
template <class Item>
class Merger final : public ItemIterator<Item> {
 public:
  using Source = std::unique_ptr<ItemIterator<Item>>;

  // With a snapshot, items at or above it are skipped (errors still pass): a filter here
  // costs no extra layer per item.
  explicit Merger(std::vector<Source> sources, std::optional<SeqNo> snapshot = std::nullopt)
      : sources_(std::move(sources)),
        slots_(2 * sources_.size()),
        heap_(Less{&slots_}),
        snapshot_(snapshot) {
    heap_.reserve(2 * sources_.size());
  }
  Merger(const Merger&) = delete;  // the heap's comparator points at slots_
  Merger& operator=(const Merger&) = delete;

  std::optional<Item> next() override {
    if (!front_started_) {
      front_started_ = true;
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (auto err = pull(i, /*front=*/true)) return err;
      }
    }
    if (heap_.empty()) return std::nullopt;
    const std::size_t slot = heap_.min();
    std::optional<Item> out = std::exchange(slots_[slot], std::nullopt);
    // The source's next item usually sorts right after the one taken: replacing the top in
    // place costs one sift instead of a pop and a push.
    std::optional<Item> it = fetch(slot / 2, /*front=*/true);
    if (!it) {
      heap_.pop_min();
      return out;
    }
    if (item_is_error(*it)) {
      heap_.pop_min();
      return it;
    }
    slots_[slot] = std::move(it);
    heap_.replace_min(slot);
    return out;
  }

  std::optional<Item> next_back() override {
    if (!back_started_) {
      back_started_ = true;
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (auto err = pull(i, /*front=*/false)) return err;
      }
    }
    if (heap_.empty()) return std::nullopt;
    const std::size_t slot = heap_.pop_max();
    std::optional<Item> out = std::exchange(slots_[slot], std::nullopt);
    if (auto err = pull(slot / 2, /*front=*/false)) return err;
    return out;
  }

 private:
  // The heap holds slot numbers: 2 * source for an item taken from the front of a source,
  // 2 * source + 1 from its back. Items stay in their slots and are never moved by the heap.
  struct Less {
    const std::vector<std::optional<Item>>* slots;
    bool operator()(std::size_t a, std::size_t b) const {
      return InternalKey::compare(item_value(*(*slots)[a]).key, item_value(*(*slots)[b]).key) < 0;
    }
  };

  // The source's next visible item from one end, or an error.
  std::optional<Item> fetch(std::size_t i, bool front) {
    for (;;) {
      std::optional<Item> it = front ? sources_[i]->next() : sources_[i]->next_back();
      if (!it || !snapshot_ || item_is_error(*it) || item_value(*it).key.seqno < *snapshot_) {
        return it;
      }
    }
  }

  // Pushes the source's next item from one end; returns an error item instead of pushing.
  std::optional<Item> pull(std::size_t i, bool front) {
    std::optional<Item> it = fetch(i, front);
    if (!it) return std::nullopt;
    if (item_is_error(*it)) return it;
    const std::size_t slot = 2 * i + (front ? 0 : 1);
    slots_[slot] = std::move(it);
    heap_.push(slot);
    return std::nullopt;
  }

  std::vector<Source> sources_;
  std::vector<std::optional<Item>> slots_;
  IntervalHeap<std::size_t, Less> heap_;
  std::optional<SeqNo> snapshot_;
  bool front_started_ = false;
  bool back_started_ = false;
};

// Look-ahead at both ends. When the inner iterator is exhausted from one end, whatever the
// other end holds peeked is what remains.
template <class Item>
class DoubleEndedPeekable final : public ItemIterator<Item> {
 public:
  explicit DoubleEndedPeekable(std::unique_ptr<ItemIterator<Item>> inner)
      : inner_(std::move(inner)) {}

  std::optional<Item> next() override {
    if (front_.state == Slot::kItem) return take(front_);
    if (front_.state == Slot::kEnd) return std::nullopt;
    if (auto it = inner_->next()) return it;
    return take(back_);
  }
  std::optional<Item> next_back() override {
    if (back_.state == Slot::kItem) return take(back_);
    if (back_.state == Slot::kEnd) return std::nullopt;
    if (auto it = inner_->next_back()) return it;
    return take(front_);
  }
  const Item* peek() { return fill(front_, back_, true); }
  const Item* peek_back() { return fill(back_, front_, false); }

 private:
  struct Slot {
    enum State { kEmpty, kItem, kEnd } state = kEmpty;
    std::optional<Item> value;
  };
  std::optional<Item> take(Slot& s) {
    if (s.state != Slot::kItem) return std::nullopt;
    s.state = Slot::kEmpty;
    return std::exchange(s.value, std::nullopt);
  }
  const Item* fill(Slot& mine, Slot& other, bool front) {
    if (mine.state == Slot::kEmpty) {
      std::optional<Item> it = front ? inner_->next() : inner_->next_back();
      if (!it) it = take(other);
      if (it) {
        mine.value = std::move(it);
        mine.state = Slot::kItem;
      } else {
        mine.state = Slot::kEnd;
      }
    }
    return mine.state == Slot::kItem ? &*mine.value : nullptr;
  }

  std::unique_ptr<ItemIterator<Item>> inner_;
  Slot front_;
  Slot back_;
};

// The newest version of every user key, from both ends; with `drop_tombstones`, keys whose
// newest version is a tombstone are left out. Errors pass through as items.
template <class Item>
class MvccStream final : public ItemIterator<Item> {
 public:
  explicit MvccStream(std::unique_ptr<ItemIterator<Item>> inner, bool drop_tombstones = false)
      : inner_(std::move(inner)), drop_tombstones_(drop_tombstones) {}

  std::optional<Item> next() override {
    for (;;) {
      std::optional<Item> head = inner_.next();
      if (!head || item_is_error(*head)) return head;
      // Later items of the same user key are older versions: skip them.
      for (;;) {
        const Item* p = inner_.peek();
        if (p == nullptr) break;
        if (item_is_error(*p)) return inner_.next();
        if (item_value(*p).key.user_key != item_value(*head).key.user_key) break;
        inner_.next();
      }
      if (!drop_tombstones_ || !item_value(*head).is_tombstone()) return head;
    }
  }

  std::optional<Item> next_back() override {
    for (;;) {
      std::optional<Item> held = inner_.next_back();
      if (!held || item_is_error(*held)) return held;
      // Earlier items of the same user key are newer versions: the first one wins.
      for (;;) {
        const Item* p = inner_.peek_back();
        if (p == nullptr) break;
        if (item_is_error(*p)) return inner_.next_back();
        if (item_value(*p).key.user_key != item_value(*held).key.user_key) break;
        held = inner_.next_back();
      }
      if (!drop_tombstones_ || !item_value(*held).is_tombstone()) return held;
    }
  }

 private:
  DoubleEndedPeekable<Item> inner_;
  bool drop_tombstones_;
};

}  // namespace ledra
