#include "storage/node_metadata.h"

#include <fmt/format.h>

#include "core/codec.h"
#include "core/node_codec.h"

namespace zuruver::storage {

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
  if (bytes.size() > kNodeMetadataCap) {
    return std::unexpected(
        Error::serialization(fmt::format("{} payload of {} bytes exceeds {} byte cap",
                                         "node metadata", bytes.size(), kNodeMetadataCap)));
  }
  Decoder dec(bytes);
  NodeMetadata m;
  m.fields = ZR_TRY(decode_field_map(dec));
  m.edges = ZR_TRY(decode_edges(dec));
  m.txn_stamp = ZR_TRY(dec.get_u64());
  if (ZR_TRY(dec.get_option_tag())) m.aux_stamp = ZR_TRY(dec.get_u64());
  return m;
}

std::string node_key(NodeId id) {
  std::string k(16, '\0');
  for (int i = 0; i < 16; ++i) k[i] = static_cast<char>(static_cast<std::uint8_t>(id >> (8 * i)));
  return k;
}

std::optional<NodeId> node_id_from_key(std::string_view key) {
  if (key.size() != 16) return std::nullopt;
  NodeId id = 0;
  for (int i = 15; i >= 0; --i) id = (id << 8) | static_cast<std::uint8_t>(key[i]);
  return id;
}

}  // namespace zuruver::storage
