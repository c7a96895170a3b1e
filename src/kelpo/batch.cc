#include "kelpo/batch.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "kelpo/internal/helpers.h"
#include "kelpo/keyspace.h"
#include "storage/parallel.h"

namespace kelpo {

namespace {

// From this many items a batch fills its memtables side by side, in ranges of about
// kApplyRange items of the key-ordered apply order.
constexpr std::size_t kParallelApplyMin = 8192;
constexpr std::size_t kApplyRange = 2048;
constexpr std::size_t kSortPiece = 8192;

// Natural runs beyond this many are not merged as they come: the batch is sorted in pieces.
constexpr std::size_t kMaxMergedRuns = 16;

// Sorts `order` by `less`, a strict total order. The pieces [bounds[p], bounds[p + 1]) are
// sorted side by side (unless `pieces_sorted`), then merged pairwise, the merges of a round
// side by side.
template <class Less>
void merge_pieces(std::vector<std::uint32_t>& order, std::vector<std::size_t> bounds,
                  bool pieces_sorted, Less less) {
  const std::size_t n = order.size();
  const std::size_t pieces = bounds.size() - 1;
  if (!pieces_sorted) {
    zuruver::storage::parallel_for_index(pieces, [&](std::size_t p) {
      std::sort(order.begin() + bounds[p], order.begin() + bounds[p + 1], less);
    });
  }
  if (pieces <= 1) return;
  std::vector<std::uint32_t> other(n);
  std::vector<std::uint32_t>* src = &order;
  std::vector<std::uint32_t>* dst = &other;
  for (std::size_t width = 1; width < pieces; width *= 2) {
    zuruver::storage::parallel_for_index(
        (pieces + 2 * width - 1) / (2 * width), [&](std::size_t m) {
          const std::size_t lo = bounds[m * 2 * width];
          const std::size_t mid = bounds[std::min(pieces, m * 2 * width + width)];
          const std::size_t hi = bounds[std::min(pieces, m * 2 * width + 2 * width)];
          std::merge(src->begin() + lo, src->begin() + mid, src->begin() + mid, src->begin() + hi,
                     dst->begin() + lo, less);
        });
    std::swap(src, dst);
  }
  if (src != &order) order.swap(*src);
}

}  // namespace

Result<void> WriteBatch::push(std::shared_ptr<WriteTarget> keyspace, ledra::UserKey key,
                              ledra::UserValue value, ledra::ValueType value_type) {
  KELPO_TRY(journal::validate_key(key.span()));
  items_.push_back(batch::Item{std::move(keyspace), std::move(key), std::move(value), value_type});
  return {};
}

Result<void> WriteBatch::insert(std::shared_ptr<WriteTarget> keyspace, ledra::UserKey key,
                                ledra::UserValue value) {
  return push(std::move(keyspace), std::move(key), std::move(value), ledra::ValueType::Value);
}

Result<void> WriteBatch::remove(std::shared_ptr<WriteTarget> keyspace, ledra::UserKey key) {
  return push(std::move(keyspace), std::move(key), {}, ledra::ValueType::Tombstone);
}

Result<void> WriteBatch::remove_weak(std::shared_ptr<WriteTarget> keyspace, ledra::UserKey key) {
  return push(std::move(keyspace), std::move(key), {}, ledra::ValueType::WeakTombstone);
}

Result<void> commit_items(SupervisorInner& sup, std::span<const journal::ItemRef> items,
                          std::span<WriteTarget* const> targets,
                          std::optional<PersistMode> persist_mode) {
  if (items.empty()) return {};
  KELPO_TRY(journal::validate_items(items));

  // Memtable inserts in key order walk the same skip-list path one after another, which stays
  // in cache, instead of missing on every level. The journal keeps the batch order. All items
  // share one sequence number, so the skip list places a key written twice by its insert
  // order: the order below keeps the later one later, and it still wins.
  std::vector<std::uint32_t> apply_order;
  if (items.size() > 1) {
    apply_order.resize(items.size());
    for (std::uint32_t i = 0; i < apply_order.size(); ++i) apply_order[i] = i;
    // Keyspace, key, then batch position: the order of a stable sort by keyspace and key.
    auto less = [&](std::uint32_t a, std::uint32_t b) {
      if (items[a].keyspace_id != items[b].keyspace_id)
        return items[a].keyspace_id < items[b].keyspace_id;
      const int c = ledra::Slice::compare(items[a].key, items[b].key);
      return c != 0 ? c < 0 : a < b;
    };
    // A caller that hands its items over in a few ascending runs (entries sorted before the
    // commit) has them merged as they come; an already ordered batch is applied as it is.
    std::vector<std::size_t> runs{0};
    for (std::uint32_t i = 1; i < items.size() && runs.size() <= kMaxMergedRuns; ++i) {
      if (!less(i - 1, i)) runs.push_back(i);
    }
    if (runs.size() <= kMaxMergedRuns) {
      runs.push_back(items.size());
      merge_pieces(apply_order, std::move(runs), /*pieces_sorted=*/true, less);
    } else if (items.size() < kParallelApplyMin) {
      std::sort(apply_order.begin(), apply_order.end(), less);
    } else {
      std::vector<std::size_t> bounds;
      for (std::size_t b = 0; b < items.size(); b += kSortPiece) bounds.push_back(b);
      bounds.push_back(items.size());
      merge_pieces(apply_order, std::move(bounds), /*pieces_sorted=*/false, less);
    }
  }

  std::uint64_t batch_bytes = 0;
  std::uint64_t single_memtable_size = 0;
  {
    batch_log()->trace("batch: Acquiring journal writer");
    auto writer = KELPO_TRY(sup.journal->get_writer());
    if (sup.poison.is_poisoned()) return std::unexpected(Error::poisoned());

    const ledra::SeqNo seqno = sup.seqno.next();
    if (auto r = writer->write_batch(seqno, items); !r) {
      batch_log()->error(
          "persist failed, which is a FATAL, and possibly hardware-related, failure: {}",
          r.error().debug());
      sup.poison.poison();
      return std::unexpected(r.error());
    }
    if (persist_mode) {
      if (auto r = writer->persist(*persist_mode); !r) {
        batch_log()->error(
            "persist failed, which is a FATAL, and possibly hardware-related, failure: {}",
            r.error().debug());
        sup.poison.poison();
        return std::unexpected(r.error());
      }
    }

    std::shared_lock keyspaces(sup.keyspaces_lock);
    batch_log()->trace("Applying batch (size={}) to memtable(s)", items.size());
    auto apply = [&](std::uint32_t i) {
      const journal::ItemRef& item = items[i];
      const auto [added, memtable_size] =
          targets[i]->apply(item.key, item.value, seqno, item.value_type);
      batch_bytes += added;
      single_memtable_size = memtable_size;
    };
    if (apply_order.empty()) {
      apply(0);
    } else if (apply_order.size() < kParallelApplyMin) {
      for (std::uint32_t i : apply_order) apply(i);
    } else {
      // The skip lists take concurrent inserts. Writes of one key share a seqno and the last
      // one applied wins, so a range never ends inside a run of one key: each run stays in
      // batch order on one thread. Rotation waits for the journal writer we hold, so every
      // range lands in the same memtables.
      auto same_key = [&](std::uint32_t a, std::uint32_t b) {
        return targets[a] == targets[b] && ledra::Slice::compare(items[a].key, items[b].key) == 0;
      };
      std::vector<std::size_t> cuts{0};
      while (cuts.back() < apply_order.size()) {
        std::size_t end = std::min(apply_order.size(), cuts.back() + kApplyRange);
        while (end < apply_order.size() && same_key(apply_order[end - 1], apply_order[end])) ++end;
        cuts.push_back(end);
      }
      std::vector<std::uint64_t> added(cuts.size() - 1, 0);
      zuruver::storage::parallel_for_index(added.size(), [&](std::size_t r) {
        for (std::size_t k = cuts[r]; k < cuts[r + 1]; ++k) {
          const journal::ItemRef& item = items[apply_order[k]];
          added[r] +=
              targets[apply_order[k]]->apply(item.key, item.value, seqno, item.value_type).first;
        }
      });
      for (std::uint64_t a : added) batch_bytes += a;
    }
    sup.snapshot_tracker.raise_visible_seqno(seqno + 1);
  }
  batch_log()->trace("batch: Freed journal writer");

  if (sup.write_buffer.allocate(batch_bytes) > sup.config.max_write_buffer_size) {
    rotate_largest_memtable(sup);
  }

  if (items.size() == 1) {
    WriteTarget& target = *targets[0];
    if (single_memtable_size > target.max_memtable_size()) target.memtable_full();
    target.after_write();
    target.local_backpressure();
    return {};
  }
  // Few keyspaces per batch: a linear scan over the ones seen beats hashing.
  std::vector<WriteTarget*> seen;
  for (WriteTarget* target : targets) {
    if (std::find(seen.begin(), seen.end(), target) != seen.end()) continue;
    seen.push_back(target);
    if (target->active_memtable_size() > target->max_memtable_size()) target->memtable_full();
    target->after_write();
    target->local_backpressure();
  }
  return {};
}

Result<void> WriteBatch::commit() && {
  auto items = std::move(items_);
  if (items.empty()) return {};
  std::vector<journal::ItemRef> refs;
  std::vector<WriteTarget*> targets;
  refs.reserve(items.size());
  targets.reserve(items.size());
  for (const batch::Item& item : items) {
    refs.push_back(
        journal::ItemRef{item.keyspace->id(), item.key.span(), item.value.span(), item.value_type});
    targets.push_back(item.keyspace.get());
  }
  return commit_items(*supervisor_, refs, targets, persist_mode_);
}

}  // namespace kelpo
