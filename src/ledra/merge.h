// The read stream's layers: a k-way merge of sorted sources from both ends and the stream
// over it that keeps only the newest version of each user key.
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
        heap_(Less{slots_.data()}),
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
    // The last source left needs no ordering.
    if (heap_.size() > 1) heap_.replace_min(slot);
    return out;
  }

  // The item next() (peek_back: next_back()) would return, without taking it; null when
  // none is left. Valid once that end was started by a call to next() (next_back()): the
  // heap holds the smallest and largest item left, whichever end of a source they came from.
  const Item* peek() const { return heap_.empty() ? nullptr : &*slots_[heap_.min()]; }
  const Item* peek_back() const { return heap_.empty() ? nullptr : &*slots_[heap_.max()]; }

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
  // Points at slots_, which is never resized.
  struct Less {
    const std::optional<Item>* slots;
    bool operator()(std::size_t a, std::size_t b) const {
      return InternalKey::compare(item_value(*slots[a]).key, item_value(*slots[b]).key) < 0;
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

// The newest version of every user key, from both ends; with `drop_tombstones`, keys whose
// newest version is a tombstone are left out. Errors pass through as items. Reads the merge
// directly: its heap's ends are the look-ahead, so items are not moved through another layer.
template <class Item>
class MvccStream final : public ItemIterator<Item> {
 public:
  explicit MvccStream(std::unique_ptr<Merger<Item>> inner, bool drop_tombstones = false)
      : inner_(std::move(inner)), drop_tombstones_(drop_tombstones) {}

  std::optional<Item> next() override {
    for (;;) {
      std::optional<Item> head = inner_->next();
      if (!head || item_is_error(*head)) return head;
      // Later items of the same user key are older versions: skip them.
      for (;;) {
        const Item* p = inner_->peek();
        if (p == nullptr || item_value(*p).key.user_key != item_value(*head).key.user_key) break;
        std::optional<Item> older = inner_->next();
        if (older && item_is_error(*older)) return older;
      }
      if (!drop_tombstones_ || !item_value(*head).is_tombstone()) return head;
    }
  }

  std::optional<Item> next_back() override {
    for (;;) {
      std::optional<Item> held = inner_->next_back();
      if (!held || item_is_error(*held)) return held;
      // Earlier items of the same user key are newer versions: the first one wins.
      for (;;) {
        const Item* p = inner_->peek_back();
        if (p == nullptr || item_value(*p).key.user_key != item_value(*held).key.user_key) break;
        std::optional<Item> newer = inner_->next_back();
        if (!newer || item_is_error(*newer)) return newer;
        held = std::move(newer);
      }
      if (!drop_tombstones_ || !item_value(*held).is_tombstone()) return held;
    }
  }

 private:
  std::unique_ptr<Merger<Item>> inner_;
  bool drop_tombstones_;
};

}  // namespace ledra
