/*
 * Turns a node's metadata into one flat byte string and back, and its id into the store key. The
 * encoder and both decoders walk the same fixed sequence (fields, edges, txn_stamp, optional
 * aux_stamp), so a change to that order has to be made in all three. Both decoders check the size
 * first and stop at the first step that fails.
 */
#include "storage/node_metadata.h"

#include <fmt/format.h>

#include "core/codec.h"
#include "core/node_codec.h"

namespace zuruver::storage {

namespace {
Status check_size(std::string_view bytes) {
  if (bytes.size() > kNodeMetadataCap) {
    return std::unexpected(
        Error::serialization(fmt::format("{} payload of {} bytes exceeds {} byte cap",
                                         "node metadata", bytes.size(), kNodeMetadataCap)));
  }
  return {};
}
}  // namespace

std::string encode_node_metadata(const NodeMetadata& meta) {
  std::string out;
  Encoder enc(out);
  encode_field_map(meta.fields, enc);
  encode_edges(meta.edges, enc);
  enc.put_u64(meta.txn_stamp);
  enc.put_option_tag(meta.aux_stamp.has_value());
  if (meta.aux_stamp) enc.put_u64(*meta.aux_stamp);
  return out;
}

Result<NodeMetadata> deserialize_node_payload(std::string_view bytes) {
  ZR_TRY(check_size(bytes));
  Decoder dec(bytes);
  NodeMetadata m;
  m.fields = ZR_TRY(decode_field_map(dec));
  m.edges = ZR_TRY(decode_edges(dec));
  m.txn_stamp = ZR_TRY(dec.get_u64());
  if (ZR_TRY(dec.get_option_tag())) m.aux_stamp = ZR_TRY(dec.get_u64());
  return m;
}

Status visit_node_payload(std::string_view bytes,
                          const std::function<void(std::string_view, FieldValue&&)>& field) {
  ZR_TRY(check_size(bytes));
  Decoder dec(bytes);
  const u64 n = ZR_TRY(dec.get_len(2));
  for (u64 i = 0; i < n; ++i) {
    const std::string_view name = ZR_TRY(dec.get_str_view());
    field(name, ZR_TRY(decode_field_value(dec)));
  }
  // Memory records carry no edges: the list is checked, seldom built.
  ZR_TRY(decode_edges(dec));
  // The stamps are decoded only so that a record cut off here fails just as it does in
  // deserialize_node_payload.
  ZR_TRY(dec.get_u64());
  if (ZR_TRY(dec.get_option_tag())) ZR_TRY(dec.get_u64());
  return {};
}

std::string node_key(NodeId id) {
  std::string k(16, '\0');
  // Byte i holds bits 8i to 8i+7: id 0x0102 gives 02 01 and then fourteen zero bytes.
  for (int i = 0; i < 16; ++i) k[i] = static_cast<char>(static_cast<std::uint8_t>(id >> (8 * i)));
  return k;
}

std::optional<NodeId> node_id_from_key(std::string_view key) {
  if (key.size() != 16) return std::nullopt;
  NodeId id = 0;
  // Starts at the most significant byte, key[15]. The cast keeps a byte of 0x80 or more from
  // sign-extending over the bits already gathered.
  for (int i = 15; i >= 0; --i) id = (id << 8) | static_cast<std::uint8_t>(key[i]);
  return id;
}

}  // namespace zuruver::storage
