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

Result<void> WriteBatch::commit() && {
  auto items = std::move(items_);
  if (items.empty()) return {};
  SupervisorInner& sup = *supervisor_;

  std::vector<journal::ItemRef> refs;
  refs.reserve(items.size());
  for (const batch::Item& item : items) {
    refs.push_back(
        journal::ItemRef{item.keyspace->id(), item.key.span(), item.value.span(), item.value_type});
  }
  KELPO_TRY(journal::validate_items(refs));

  // Memtable inserts in key order walk the same skip-list path one after another, which stays
  // in cache, instead of missing on every level. The journal keeps the batch order. All items
  // share one sequence number, so the skip list places a key written twice by its insert
  // order: the stable sort keeps the later one later, and it still wins.
  std::vector<std::uint32_t> apply_order(items.size());
  for (std::uint32_t i = 0; i < apply_order.size(); ++i) apply_order[i] = i;
  if (items.size() > 1) {
    std::stable_sort(apply_order.begin(), apply_order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const batch::Item& x = items[a];
      const batch::Item& y = items[b];
      if (x.keyspace != y.keyspace) return x.keyspace < y.keyspace;
      return ledra::Slice::compare(x.key, y.key) < 0;
    });
  }

  std::uint64_t batch_bytes = 0;
  {
    batch_log()->trace("batch: Acquiring journal writer");
    auto writer = KELPO_TRY(sup.journal->get_writer());
    if (sup.poison.is_poisoned()) return std::unexpected(Error::poisoned());

    const ledra::SeqNo seqno = sup.seqno.next();
    if (auto r = writer->write_batch(seqno, refs); !r) {
      batch_log()->error(
          "persist failed, which is a FATAL, and possibly hardware-related, failure: {}",
          r.error().debug());
      sup.poison.poison();
      return std::unexpected(r.error());
    }
    if (persist_mode_) {
      if (auto r = writer->persist(*persist_mode_); !r) {
        batch_log()->error(
            "persist failed, which is a FATAL, and possibly hardware-related, failure: {}",
            r.error().debug());
        sup.poison.poison();
        return std::unexpected(r.error());
      }
    }

    std::shared_lock keyspaces(sup.keyspaces_lock);
    batch_log()->trace("Applying batch (size={}) to memtable(s)", items.size());
    for (std::uint32_t i : apply_order) {
      const batch::Item& item = items[i];
      batch_bytes += item.keyspace->apply(item.key, item.value, seqno, item.value_type);
    }
    sup.snapshot_tracker.visible_seqno().fetch_max(seqno + 1);
  }
  batch_log()->trace("batch: Freed journal writer");

  sup.write_buffer.allocate(batch_bytes);

  // Few keyspaces per batch: a linear scan over the names seen beats hashing copies of them.
  std::vector<const std::string*> seen;
  for (const batch::Item& item : items) {
    const std::string& name = item.keyspace->name();
    if (std::find_if(seen.begin(), seen.end(), [&](const std::string* s) { return *s == name; }) !=
        seen.end()) {
      continue;
    }
    seen.push_back(&name);
    if (item.keyspace->active_memtable_size() > item.keyspace->max_memtable_size()) {
      item.keyspace->request_rotation();
    }
    item.keyspace->local_backpressure();
  }
  return {};
}

}  // namespace kelpo
