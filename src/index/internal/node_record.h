// One indexed node as the search reads it. A record is immutable once published, except for its
// storage offset; an update publishes a new record and retires the old one (searches may still
// hold it), so readers never need a lock. Full vectors live in the slot's vector block when they
// have the index's common length, else inline after the header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "index/internal/vector_compat.h"

namespace zuruver::index {

// Fields a search never reads.
struct NodeCold {
  std::atomic<std::uint64_t> storage_offset{0};
  std::uint32_t own_layers = 0;  // number of own neighbour lists
  // Stored form of every vector but Full (whose floats are inline); null for Full.
  std::unique_ptr<VectorRepresentations> repr;
};

const VectorRepresentations& no_vector();

// One cache line of what a search reads; Full vectors follow it directly, so the header and
// the first floats are neighbouring lines.
struct alignas(64) NodeRecord {
  const float* fvec = nullptr;  // float view, or null
  const std::uint64_t* bits = nullptr;
  NodeCold* cold = nullptr;
  std::uint64_t id_lo = 0;
  std::uint64_t id_hi = 0;
  std::uint32_t dim = 0;  // floats at fvec
  std::uint32_t flags = 0;
  float inv_norm = 0.0f;
  float norm_sq = 0.0f;
  std::uint32_t nwords = 0;
  VecKind kind = VecKind::None;

  u128 id() const { return (u128{id_hi} << 64) | id_lo; }
  std::atomic<std::uint64_t>& storage_offset() const { return cold->storage_offset; }
  const VectorRepresentations& repr() const { return cold->repr ? *cold->repr : no_vector(); }
  std::uint32_t own_layers() const { return cold->own_layers; }
  std::span<const std::uint64_t> bitset() const { return {bits, nwords}; }
  std::span<const float> floats() const { return {fvec, dim}; }
  bool deleted() const { return (flags & 8u) != 0; }

  // Builds a record; takes the vector over. Norms are computed for `metric`. A Full vector
  // whose equal floats already live elsewhere for the index's life (`shared`) is not copied.
  static NodeRecord* create(class Arena& arena, u128 id, std::span<const std::uint64_t> bitset,
                            VectorRepresentations vector, std::uint64_t storage_offset,
                            DistanceMetric metric, std::uint32_t own_layers,
                            const float* shared = nullptr);
  // A copy of the stored vector (a mapped buffer is shared).
  VectorRepresentations vector_copy() const;
  std::size_t vector_bytes() const;
};
static_assert(sizeof(NodeRecord) == 64);

// A node as readers see it: copied from its record, or built from its slot when it is folded
// there (SlotSpace::node). Used like a record pointer; null when the node is absent. The floats
// and filter words it points to stay valid while the index lives.
struct NodeRef {
  const float* fvec = nullptr;
  const std::uint64_t* bits = nullptr;
  std::atomic<std::uint64_t>* offset = nullptr;  // null: no node
  const NodeRecord* rec = nullptr;               // null for a node folded into its slot
  u128 node_id = 0;
  std::uint32_t dim = 0;
  std::uint32_t flags = 0;
  float inv_norm = 0.0f;
  float norm_sq = 0.0f;
  std::uint32_t nwords = 0;
  std::uint32_t own = 0;  // of a folded node (a record's is read from it when asked for)
  VecKind kind = VecKind::None;

  static NodeRef of(const NodeRecord& r) {
    NodeRef v;
    v.fvec = r.fvec;
    v.bits = r.bits;
    v.offset = &r.cold->storage_offset;
    v.rec = &r;
    v.node_id = r.id();
    v.dim = r.dim;
    v.flags = r.flags;
    v.inv_norm = r.inv_norm;
    v.norm_sq = r.norm_sq;
    v.nwords = r.nwords;
    v.kind = r.kind;
    return v;
  }

  explicit operator bool() const { return offset != nullptr; }
  const NodeRef* operator->() const { return this; }
  const NodeRef& operator*() const { return *this; }

  u128 id() const { return node_id; }
  std::atomic<std::uint64_t>& storage_offset() const { return *offset; }
  const VectorRepresentations& repr() const { return rec ? rec->repr() : no_vector(); }
  std::uint32_t own_layers() const { return rec ? rec->own_layers() : own; }
  std::span<const std::uint64_t> bitset() const { return {bits, nwords}; }
  std::span<const float> floats() const { return {fvec, dim}; }
  bool deleted() const { return (flags & 8u) != 0; }
  VectorRepresentations vector_copy() const {
    if (rec) return rec->vector_copy();
    return vec::make_full(std::vector<float>(fvec, fvec + dim));
  }
  std::size_t vector_bytes() const { return rec ? rec->vector_bytes() : 4 * std::size_t{dim}; }
};

// Inline floats start this many bytes after the record.
inline constexpr std::size_t kNodeHeaderBytes = (sizeof(NodeRecord) + 63) & ~std::size_t{63};

}  // namespace zuruver::index
