// Compact binary encodings of a node, its vector, an edge list and a field map. These layouts
// reach disk (log records, node metadata) and bind every writer and reader. Maps kept as hash
// maps (edges_by_label, blobs) are written in iteration order, so compare such encodings by
// decoding them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/field_value.h"
#include "core/node.h"
#include "core/vector.h"

namespace zuruver {

void encode_field_value(const FieldValue& v, Encoder& enc);
void encode_field_map(const FieldMap& m, Encoder& enc);
void encode_edge(const Edge& e, Encoder& enc);
void encode_edges(const std::vector<Edge>& edges, Encoder& enc);
void encode_vector(const VectorRepresentations& v, Encoder& enc);
void encode_node(const UnifiedNode& node, Encoder& enc);

std::string encode_node(const UnifiedNode& node);
std::string encode_field_map(const FieldMap& m);
std::string encode_edges(const std::vector<Edge>& edges);

// Decoders consume exactly one value; what follows is the caller's concern. They fail with a
// Serialization error on truncated or malformed input.
Result<FieldValue> decode_field_value(Decoder& dec);
Result<FieldMap> decode_field_map(Decoder& dec);
Result<Edge> decode_edge(Decoder& dec);
Result<std::vector<Edge>> decode_edges(Decoder& dec);
Result<VectorRepresentations> decode_vector(Decoder& dec);
// Refuses a bitset above FilterBitset::kMaxWords words.
Result<FilterBitset> decode_bitset(Decoder& dec);
Result<UnifiedNode> decode_node(Decoder& dec);

Result<UnifiedNode> decode_node(std::span<const u8> bytes);
Result<FieldMap> decode_field_map(std::span<const u8> bytes);
Result<std::vector<Edge>> decode_edges(std::span<const u8> bytes);

}  // namespace zuruver
