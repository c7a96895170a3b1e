// The stored graph node, its outgoing edges, and the label table that turns edge-label texts into
// the 32-bit ids edges carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/field_value.h"
#include "core/types.h"
#include "core/vector.h"

namespace zuruver {

// Milliseconds since the Unix epoch (0 when the clock is before the epoch).
u64 now_millis();

enum class NodeTier : u8 { Hot = 0, Cold = 1 };
std::string_view node_tier_name(NodeTier t);  // "Hot" / "Cold"

// Flag bits of UnifiedNode::flags.
inline constexpr u32 kFlagLive = 1u << 0;
inline constexpr u32 kFlagTombstone = 1u << 3;
// Eviction hands the full vector back to the vector index instead of dropping it.
inline constexpr u32 kFlagKeepVectorOnEvict = 1u << 4;
inline constexpr u32 kFlagHasEdges = 1u << 5;
inline constexpr u32 kFlagRestored = 1u << 7;
// Bits 10..13: the vector-form code of the vector-store record header.
inline constexpr u32 kFlagVectorFormShift = 10;
inline constexpr u32 kFlagVectorFormMask = 0xFu << kFlagVectorFormShift;

struct Edge {
  NodeId target = 0;
  u32 label = 0;
  float weight = 1.0f;
  // Reverse edges are followed by traversals asked for them; add_edge never sets this.
  bool reverse = false;
  u64 created_ms = 0;

  bool operator==(const Edge&) const = default;
};

struct UnifiedNode {
  NodeId id = 0;
  FilterBitset bitset;
  u32 reserved = 0;  // always 0 for nodes this system creates; kept as read
  u32 flags = kFlagLive;
  VectorRepresentations vector;
  u32 epoch = 0;
  std::vector<Edge> edges;
  std::unordered_map<u32, std::vector<NodeId>> edges_by_label;
  FieldMap fields;
  NodeTier tier = NodeTier::Cold;
  u32 hits = 0;
  u64 last_accessed = 0;
  float confidence_score = 0.5f;
  float importance = 0.1f;
  std::unordered_map<std::string, std::vector<u8>> blobs;

  UnifiedNode() = default;
  // A live, cold node with no vector, last accessed now.
  explicit UnifiedNode(NodeId node_id);

  // Live and not tombstoned (flags & 9 == 1).
  bool is_alive() const { return (flags & (kFlagLive | kFlagTombstone)) == kFlagLive; }

  // Appends an edge (weight 1.0, created now), lists the target under its label and sets the
  // has-edges flag. Duplicates are kept.
  void add_edge(NodeId target, u32 label);
  void add_weighted_edge(NodeId target, u32 label, float weight);

  // The value stored under exactly `name`, or null.
  const FieldValue* get_field(std::string_view name) const;
  void set_field(std::string_view name, FieldValue value);

  std::string debug_string() const;

  bool operator==(const UnifiedNode&) const = default;
};

// Interns edge-label texts as ids 0, 1, 2, ... in order of first use; ids are never reused.
// Not thread-safe: the engine guards its table with its own lock.
class LabelIntern {
 public:
  u32 intern(std::string_view label);
  std::optional<u32> lookup(std::string_view label) const;
  // The text of an id, or null when unknown.
  const std::string* name(u32 id) const;
  const std::vector<std::string>& names() const { return names_; }
  std::size_t size() const { return names_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, u32, Hash, std::equal_to<>> ids_;
};

}  // namespace zuruver
