// Archived-node recovery: nodes kept whole in partition "tombstone_storage" come back as
// ordinary stored nodes when they belong to the given summary node.
#include "core/log.h"
#include "core/node_codec.h"
#include "storage/engine/engine.h"

namespace zuruver::storage {

Result<std::vector<UnifiedNode>> StorageEngine::recover_archived_nodes(NodeId summary_id) {
  ZR_TRY(refuse_if_read_only());
  auto pairs = ZR_TRY(backend_->scan(BackendPartition::TombstoneStorage));
  const std::uint32_t label = ZR_TRY(intern_label(kBelongedToLabel));
  std::vector<UnifiedNode> out;
  for (const auto& [key, value] : pairs) {
    if (value.size() > kMaxArchivedNodeBytes) continue;
    auto node = decode_node(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    if (!node) continue;
    bool member = false;
    for (const Edge& e : node->edges) {
      if (e.target == summary_id && e.label == label) {
        member = true;
        break;
      }
    }
    if (!member) continue;
    node->flags |= kFlagLive | kFlagRestored;
    node->tier = NodeTier::Hot;
    ZR_TRY(insert(*node));
    out.push_back(std::move(*node));
  }
  return out;
}

}  // namespace zuruver::storage
