// Per-process random keys for the engine's in-memory hash tables, so their layout and
// iteration order differ between processes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"

namespace zuruver::storage {

// A fresh random 64-bit key.
std::uint64_t random_hash_key();

// Mixes a 128-bit id under a key (splitmix-style finaliser).
inline std::size_t mix_id(NodeId id, std::uint64_t key) {
  std::uint64_t h = static_cast<std::uint64_t>(id) ^ key;
  h ^= static_cast<std::uint64_t>(id >> 64) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

// Hash of a node id for std containers (ids are already well-spread hashes for memory records,
// but graph callers may use small integers).
struct NodeIdHash {
  std::size_t operator()(NodeId id) const { return mix_id(id, 0x5bd1e995u); }
};

// Shards for the concurrent side tables (a power of two).
std::size_t default_shard_count();

}  // namespace zuruver::storage
