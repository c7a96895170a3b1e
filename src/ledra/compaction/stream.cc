/*
 * Thins a sorted stream of versions, newest first within a key, while it is being read. Each call
 * of next takes a head item, lets the filter judge it, then looks one item ahead to decide whether
 * the head survives and whether the older versions of its key are drained. The item read ahead
 * waits in peeked_ and becomes the next head, so pull must empty that slot before touching the
 * inner iterator.
 */
#include "ledra/compaction/stream.h"

#include "ledra/fatal.h"

namespace ledra {

std::optional<ResultItem> CompactionStream::pull() {
  if (peeked_) return std::exchange(peeked_, std::nullopt);
  return inner_->next();
}

std::optional<ResultItem> CompactionStream::next_back() {
  fatal("compaction streams read forward only");
}

std::optional<Error> CompactionStream::drain_key(const UserKey& key,
                                                 std::optional<ValueType>* first_type) {
  for (;;) {
    std::optional<ResultItem> it = inner_->next();
    if (!it) return std::nullopt;
    if (!*it) return std::move(it->error());
    // The first item of the next key has already been taken from the inner iterator, so it is
    // parked in peeked_ or it would be lost.
    if ((*it)->key.user_key != key) {
      if (peeked_) fatal("assertion failed: self.peeked.is_none()");
      peeked_ = std::move(it);
      return std::nullopt;
    }
    if (first_type != nullptr && !*first_type) *first_type = (*it)->key.value_type;
    report(**it);
  }
}

std::optional<ResultItem> CompactionStream::next() {
  for (;;) {
    std::optional<ResultItem> head_item = pull();
    if (!head_item) return std::nullopt;
    if (!*head_item) return head_item;
    InternalValue head = std::move(**head_item);

    const ValueType t = head.key.value_type;
    if (filter_ != nullptr && (t == ValueType::Value || t == ValueType::Indirection)) {
      auto verdict = filter_->filter_item(head);
      if (!verdict) return ResultItem(std::unexpected(std::move(verdict.error())));
      if (verdict->kind == FilterVerdict::Kind::Destroy) {
        report(head);
        continue;
      }
      if (verdict->kind == FilterVerdict::Kind::Replace) {
        // Reported before the overwrite, so the callback sees the old value and type.
        report(head);
        head.value = std::move(verdict->value);
        head.key.value_type = verdict->value_type;
      }
    }

    if (!peeked_) peeked_ = inner_->next();
    if (!peeked_) {
      if (head.is_tombstone() && evict_tombstones_) continue;
    } else if (!*peeked_) {
      return std::exchange(peeked_, std::nullopt);
    } else if ((*peeked_)->key.user_key == head.key.user_key) {
      // An older version below the watermark is needed by no snapshot that reads this
      // output: older snapshots keep reading the state they were taken from.
      if ((*peeked_)->key.seqno < watermark_) {
        const bool drop_head = head.key.value_type == ValueType::Tombstone && evict_tombstones_;
        // The held-back item is the first older version: report it and drain the rest.
        InternalValue first = std::move(**peeked_);
        // drain_key parks an item in this slot and aborts if it is still full.
        peeked_.reset();
        report(first);
        if (auto err = drain_key(head.key.user_key, nullptr)) {
          return ResultItem(std::unexpected(std::move(*err)));
        }
        if (drop_head) continue;
        // A weak tombstone goes with the value it hid; only drained versions are reported.
        if (head.key.value_type == ValueType::WeakTombstone &&
            first.key.value_type == ValueType::Value) {
          continue;
        }
      }
    } else if (head.is_tombstone() && evict_tombstones_) {
      continue;
    }

    if (zero_seqnos_ && head.key.seqno < watermark_) head.key.seqno = 0;
    return ResultItem(std::move(head));
  }
}

}  // namespace ledra
