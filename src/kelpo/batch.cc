#include "kelpo/batch.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "kelpo/internal/helpers.h"

namespace kelpo {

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
  // order: the stable sort keeps the later one later, and it still wins.
  std::vector<std::uint32_t> apply_order;
  if (items.size() > 1) {
    apply_order.resize(items.size());
    for (std::uint32_t i = 0; i < apply_order.size(); ++i) apply_order[i] = i;
    std::stable_sort(apply_order.begin(), apply_order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (targets[a] != targets[b]) return targets[a] < targets[b];
      return ledra::Slice::compare(items[a].key, items[b].key) < 0;
    });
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
    } else {
      for (std::uint32_t i : apply_order) apply(i);
    }
    sup.snapshot_tracker.visible_seqno().fetch_max(seqno + 1);
  }
  batch_log()->trace("batch: Freed journal writer");

  sup.write_buffer.allocate(batch_bytes);

  if (items.size() == 1) {
    WriteTarget& target = *targets[0];
    if (single_memtable_size > target.max_memtable_size()) target.request_rotation();
    target.local_backpressure();
    return {};
  }
  // Few keyspaces per batch: a linear scan over the ones seen beats hashing.
  std::vector<WriteTarget*> seen;
  for (WriteTarget* target : targets) {
    if (std::find(seen.begin(), seen.end(), target) != seen.end()) continue;
    seen.push_back(target);
    if (target->active_memtable_size() > target->max_memtable_size()) {
      target->request_rotation();
    }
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
