// Field name -> field value -> ids of the nodes carrying it, for every stored node field. Kept
// current on every write and delete once filled from partition "default" (at open, or by the
// first reader after a clean close).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/field_value.h"
#include "core/types.h"
#include "storage/side_hash.h"

namespace zuruver::storage {

class ScalarIndex {
 public:
  ScalarIndex();
  ScalarIndex(const ScalarIndex&) = delete;
  ScalarIndex& operator=(const ScalarIndex&) = delete;

  // Appends `id` to the list of (field, value); duplicates are kept.
  void insert(std::string_view field, const Value& value, NodeId id);
  // Removes every occurrence of `id` from the list of (field, value); the value entry stays,
  // possibly empty.
  void remove(std::string_view field, const Value& value, NodeId id);
  // Removes `id` from every list and drops every value entry left empty (also those emptied
  // earlier by `remove`). Costs the node's own entries plus the entries emptied since the last
  // node removal, not the whole index: a per-node list of its (field, value) entries and a list
  // of emptied entries are kept beside the map. Locks one shard at a time.
  void remove_node(NodeId id);

  // Copy of the list of (field, value); none when the value entry does not exist.
  std::optional<std::vector<NodeId>> ids(std::string_view field, const Value& value) const;
  // The values under a field that some node carries, in no order.
  std::vector<Value> values(std::string_view field) const;
  // Number of value entries under a field (0 when the field is unknown).
  std::size_t value_count(std::string_view field) const;

 private:
  using Inner = std::unordered_map<Value, std::vector<NodeId>, FieldValueHash, FieldValueKeyEq>;
  struct StrHash {
    using is_transparent = void;
    std::uint64_t seed;
    std::size_t operator()(std::string_view s) const;
  };
  using Outer = std::unordered_map<std::string, Inner, StrHash, std::equal_to<>>;
  struct Shard {
    mutable std::shared_mutex mu;
    Outer fields;  // guarded by mu
  };
  Shard& shard_of(std::string_view field) const;

  using Entry = std::pair<std::string, Value>;  // (field, value)
  struct NodeShard {
    std::mutex mu;
    std::unordered_map<NodeId, std::vector<Entry>, NodeIdHash> entries;  // guarded by mu
  };
  NodeShard& node_shard_of(NodeId id) const;
  // Drops the value entry when its list is empty; the field shard's lock is held.
  static void drop_if_empty(Inner& inner, const Value& value);

  StrHash hash_;
  std::vector<std::unique_ptr<Shard>> shards_;
  // Lock order: a field shard, then a node shard, then empties_mu_; never two of one kind.
  std::vector<std::unique_ptr<NodeShard>> node_shards_;
  std::mutex empties_mu_;
  std::vector<Entry> empties_;  // guarded by empties_mu_: entries emptied by `remove`
};

}  // namespace zuruver::storage
