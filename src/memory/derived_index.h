// The derived indexes kept beside the stored records, and their replacement when a record
// changes:
//   "namespace_index"  ns 00 key                                -> node id, 16 bytes LE
//   "payload_index"    ns 00 field 00 <index text> 00 key       -> node id, 16 bytes LE
//   "sparse_index"     "v1" 00 ns 00 <dimension u32 LE> 00 key  -> varint node id, f32 LE weight
//   "text_index"       see text_index.h
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "memory/index_state.h"
#include "memory/index_store.h"
#include "memory/record.h"

namespace zuruver::memory {

Bytes namespace_index_key(std::string_view ns, std::string_view key);
// The 16-byte little-endian node id that namespace and payload entries hold.
Bytes node_id_le_bytes(NodeId id);

// Elements of a list as scalars (in order, duplicates kept); a scalar or Null as itself.
std::vector<Value> to_index_values(const Value& value);
// "s:", "i:", "f:", "b:", "d:" or "n:" followed by the value's text; lists are refused with
// Validation on "value".
Result<std::string> payload_index_text(const Value& value);
// ns 00 field 00 <index text> 00.
Result<Bytes> payload_index_prefix(std::string_view ns, std::string_view field, const Value& value);

// The namespace-index put, then one payload-index put per metadata entry (ascending name) and
// index value.
std::vector<BackendWriteOp> derived_put_ops(const MemoryRecord& record);
// Deletes of exactly the keys derived_put_ops writes, in the same order.
std::vector<BackendWriteOp> derived_delete_ops(const MemoryRecord& record);

Bytes sparse_posting_key(std::string_view ns, u32 dimension, std::string_view key);
Bytes sparse_posting_value(NodeId id, float weight);
// One put per dimension, ascending; none without a sparse vector.
std::vector<BackendWriteOp> sparse_put_ops(const MemoryRecord& record);

// Moves every derived index of one record from `old_rec` (as stored before, none for a first
// write) to `new_rec` (as stored after, none for a delete) in one atomic batch, keeping the
// text statistics exact, then refreshes the statistics caches and moves the state records.
// A statistic that would leave its range refuses the call before anything is written.
// Replacements of one store are serialised (the statistics are read-modify-write).
Status replace_derived_indexes(IndexStore& store, const MemoryRecord* old_rec,
                               const MemoryRecord* new_rec);
// The same for many records at once (each at most once in `changes`): one atomic batch, each
// statistic read and written once. `also` joins the batch (the write's pending marker).
Status replace_derived_indexes_many(IndexStore& store, std::span<const RecordReplacement> changes,
                                    std::vector<BackendWriteOp> also = {});

}  // namespace zuruver::memory
