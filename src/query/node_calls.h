// The handle's node calls: write, read and delete single nodes by id and add labelled edges,
// directly through the storage engine. Each takes the engine from the handle for its whole run
// (NotInitialized after close), logs the call at info level (ids and sizes, never contents) and
// a returned error at error level.
//
// Writes take the written nodes' stripes in NodeLocks, so they are serialised per node with
// the DOZ write statements: concurrent add_edge calls on one node keep every edge.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "memory/record.h"

namespace zuruver::memory {
class Embedded;
}

namespace zuruver::query {

// Stores a new node (replacing one with the same id): "content" from the input's content, then
// the fields (a "content" field wins); an empty or all-zero vector is dropped. Refused
// read-only.
Status insert_node(const memory::Embedded& db, memory::NodeInput input);

// The node as a record (labels resolved under the label-table lock), or none.
Result<std::optional<memory::NodeRecord>> get_node(const memory::Embedded& db, NodeId id);

// Refused read-only.
Status delete_node(const memory::Embedded& db, NodeId id, std::string_view reason);

// Appends the forward edge to the source and the reverse edge to the target (weight 1.0 and
// the current time unless given). Both nodes are read before anything is written: a missing
// source or target is NodeNotFound with no edge stored. Should the target's write fail, the
// source is put back as it was. Refused read-only. No duplicate check.
Status add_edge(const memory::Embedded& db, NodeId source_id, NodeId target_id,
                std::string_view label, std::optional<float> weight,
                std::optional<u64> created_at_ms);

}  // namespace zuruver::query
