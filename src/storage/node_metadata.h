// The per-node record in partition "default" under the 16-byte little-endian node id: the
// node's fields and edges (its vector, bitset, scores, flags and tier live in its vector-store
// record). Compact encoding: field map, edge list, varint txn_stamp, option-tagged aux_stamp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/field_value.h"
#include "core/node.h"

namespace zuruver::storage {

inline constexpr std::uint64_t kNodeMetadataCap = 134'217'728;

struct NodeMetadata {
  FieldMap fields;
  std::vector<Edge> edges;
  std::uint64_t txn_stamp = 0;
  std::optional<std::uint64_t> aux_stamp;
  bool operator==(const NodeMetadata&) const = default;
};

std::string encode_node_metadata(const NodeMetadata& meta);
// Refuses values above 128 MiB before decoding; trailing bytes are ignored.
Result<NodeMetadata> deserialize_node_payload(std::string_view bytes);
// deserialize_node_payload without building the field map: each field goes to
// `field(name, value)` in stored order (the name views `bytes`), the rest is checked and dropped.
// Fails where deserialize_node_payload fails, possibly after some fields were handed over.
Status visit_node_payload(std::string_view bytes,
                          const std::function<void(std::string_view, FieldValue&&)>& field);

// The partition-"default" key of a node: its id as 16 little-endian bytes.
std::string node_key(NodeId id);
// Inverse of node_key; none unless the key is exactly 16 bytes.
std::optional<NodeId> node_id_from_key(std::string_view key);

}  // namespace zuruver::storage
