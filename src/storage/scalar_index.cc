/*
 * Keeps two views of the same facts: field to value to ids, sharded by field name, and id to its
 * (field, value) entries, sharded by id. Inserts and removals update both, and the second view
 * lets a node be removed without scanning the first. A plain removal leaves an emptied value entry
 * in place and notes it in a shared list, which the next node removal clears out.
 */
#include "storage/scalar_index.h"

#include <xxhash.h>

#include <algorithm>
#include <mutex>

#include "storage/side_hash.h"

namespace zuruver::storage {

std::size_t ScalarIndex::StrHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(XXH3_64bits_withSeed(s.data(), s.size(), seed));
}

ScalarIndex::ScalarIndex() : hash_{random_hash_key()} {
  std::size_t n = default_shard_count();
  shards_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A shard holds a mutex and cannot be moved, so the vectors own shards through pointers.
    auto s = std::make_unique<Shard>();
    // The map copies its hasher, so the seeded one has to go in when the map is built.
    s->fields = Outer(0, hash_);
    shards_.push_back(std::move(s));
    node_shards_.push_back(std::make_unique<NodeShard>());
  }
}

ScalarIndex::NodeShard& ScalarIndex::node_shard_of(NodeId id) const {
  // The mask keeps the index in range for any shard count, but reaches every shard only when the
  // count is a power of two: with 8 shards it takes bits 7 to 9 of the hash.
  return *node_shards_[(mix_id(id, hash_.seed) >> 7) & (node_shards_.size() - 1)];
}

void ScalarIndex::drop_if_empty(Inner& inner, const Value& value) {
  auto it = inner.find(value);
  if (it != inner.end() && it->second.empty()) inner.erase(it);
}

ScalarIndex::Shard& ScalarIndex::shard_of(std::string_view field) const {
  return *shards_[(hash_(field) >> 7) & (shards_.size() - 1)];
}

void ScalarIndex::insert(std::string_view field, const Value& value, NodeId id) {
  Shard& s = shard_of(field);
  std::unique_lock lk(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) it = s.fields.emplace(std::string(field), Inner{}).first;
  it->second[value].push_back(id);
  NodeShard& ns = node_shard_of(id);
  // Taken while the field shard is still locked, so a concurrent remove of the same entry sees
  // both views updated or neither.
  std::lock_guard g(ns.mu);
  ns.entries[id].emplace_back(std::string(field), value);
}

void ScalarIndex::remove(std::string_view field, const Value& value, NodeId id) {
  Shard& s = shard_of(field);
  std::unique_lock lk(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return;
  auto vit = it->second.find(value);
  if (vit == it->second.end()) return;
  if (std::erase(vit->second, id) == 0) return;
  {
    NodeShard& ns = node_shard_of(id);
    std::lock_guard g(ns.mu);
    if (auto nit = ns.entries.find(id); nit != ns.entries.end()) {
      FieldValueKeyEq eq;
      std::erase_if(nit->second,
                    [&](const Entry& e) { return e.first == field && eq(e.second, value); });
      if (nit->second.empty()) ns.entries.erase(nit);
    }
  }
  if (vit->second.empty()) {
    std::lock_guard g(empties_mu_);
    // Only noted here. The entry may be filled again before remove_node gets to it, so
    // drop_if_empty looks at the list once more.
    empties_.emplace_back(std::string(field), value);
  }
}

void ScalarIndex::remove_node(NodeId id) {
  std::vector<Entry> mine;
  {
    // The node's list is moved out and this lock released before any field shard is locked.
    // Holding it would reverse the order used by insert and remove and could deadlock with them.
    NodeShard& ns = node_shard_of(id);
    std::lock_guard g(ns.mu);
    if (auto nit = ns.entries.find(id); nit != ns.entries.end()) {
      mine = std::move(nit->second);
      ns.entries.erase(nit);
    }
  }
  std::vector<Entry> emptied;
  {
    std::lock_guard g(empties_mu_);
    emptied.swap(empties_);
  }
  for (const auto& [field, value] : mine) {
    Shard& s = shard_of(field);
    std::unique_lock lk(s.mu);
    auto it = s.fields.find(field);
    if (it == s.fields.end()) continue;
    if (auto vit = it->second.find(value); vit != it->second.end()) std::erase(vit->second, id);
    // A pair inserted twice also appears twice in `mine`; the second round finds the id, and
    // perhaps the whole entry, already gone and changes nothing.
    drop_if_empty(it->second, value);
  }
  for (const auto& [field, value] : emptied) {
    Shard& s = shard_of(field);
    std::unique_lock lk(s.mu);
    auto it = s.fields.find(field);
    if (it != s.fields.end()) drop_if_empty(it->second, value);
  }
}

std::optional<std::vector<NodeId>> ScalarIndex::ids(std::string_view field,
                                                    const Value& value) const {
  Shard& s = shard_of(field);
  std::shared_lock lk(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return std::nullopt;
  auto vit = it->second.find(value);
  if (vit == it->second.end()) return std::nullopt;
  return vit->second;
}

std::size_t ScalarIndex::value_count(std::string_view field) const {
  Shard& s = shard_of(field);
  std::shared_lock lk(s.mu);
  auto it = s.fields.find(field);
  // Counts entries emptied by remove and not yet dropped, so it can exceed the size of values().
  return it == s.fields.end() ? 0 : it->second.size();
}

std::vector<Value> ScalarIndex::values(std::string_view field) const {
  Shard& s = shard_of(field);
  std::shared_lock lk(s.mu);
  std::vector<Value> out;
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return out;
  for (const auto& [value, ids] : it->second) {
    if (!ids.empty()) out.push_back(value);
  }
  return out;
}

}  // namespace zuruver::storage
