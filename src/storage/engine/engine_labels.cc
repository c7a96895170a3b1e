// The edge-label table: label texts by id, stored whole under one reserved key so that the ids
// the stored edges carry read back as the same texts after a reopen or a crash.
#include <fmt/format.h>

#include "core/codec.h"
#include "core/log.h"
#include "storage/engine/engine.h"

namespace zuruver::storage {

std::string encode_label_table(const std::vector<std::string>& names) {
  std::string out;
  Encoder enc(out);
  enc.put_len(names.size());
  for (const auto& n : names) enc.put_str(n);
  return out;
}

Result<LabelIntern> decode_label_table(std::string_view bytes) {
  auto damaged = [](std::string why) {
    return std::unexpected(Error::generic(fmt::format(
        "edge label table (internal_metadata \"{}\") is damaged: {}", kEdgeLabelsKey, why)));
  };
  Decoder dec(bytes);
  auto count = dec.get_len();
  if (!count) return damaged(count.error().to_string());
  LabelIntern table;
  for (u64 i = 0; i < *count; ++i) {
    auto name = dec.get_str_view();
    if (!name) return damaged(name.error().to_string());
    // A repeated text would shift every later id.
    if (table.intern(*name) != i) return damaged(fmt::format("label {} repeats an earlier one", i));
  }
  if (!dec.at_end()) return damaged(fmt::format("{} bytes after the last label", dec.remaining()));
  return table;
}

Status StorageEngine::load_labels() {
  auto stored = ZR_TRY(backend_->get(BackendPartition::InternalMetadata, kEdgeLabelsKey));
  // A folder written before the table was stored starts with an empty one.
  if (!stored) return {};
  auto table = ZR_TRY(decode_label_table(*stored));
  std::lock_guard g(labels_mu_);
  labels_ = std::move(table);
  return {};
}

Result<std::uint32_t> StorageEngine::intern_label(std::string_view label) {
  std::lock_guard g(labels_mu_);
  if (auto id = labels_.lookup(label)) return *id;
  ZR_TRY(refuse_if_read_only());
  // The table with the new label is durable before any edge can carry its id; the id is handed
  // out only then, so a failed write leaves nothing that names it.
  std::vector<std::string> names = labels_.names();
  names.emplace_back(label);
  ZR_TRY(
      backend_->put(BackendPartition::InternalMetadata, kEdgeLabelsKey, encode_label_table(names)));
  ZR_TRY(backend_->flush());
  return labels_.intern(label);
}

}  // namespace zuruver::storage
