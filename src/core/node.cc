/*
 * Implements the node's edge and field updates, its debug text, and the table that maps edge
 * labels to ids. An edge is recorded twice, in the edge list and in the per-label target list, and
 * add_weighted_edge is where both are extended together. The label table likewise keeps two
 * structures in step, a vector from id to text and a map from text to id.
 */
#include "core/node.h"

#include <chrono>

namespace zuruver {

u64 now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Clamped before the cast, because a negative count would wrap to an enormous unsigned time.
  return ms < 0 ? 0 : static_cast<u64>(ms);
}

std::string_view node_tier_name(NodeTier t) { return t == NodeTier::Hot ? "Hot" : "Cold"; }

UnifiedNode::UnifiedNode(NodeId node_id) : id(node_id), last_accessed(now_millis()) {}

void UnifiedNode::add_edge(NodeId target, u32 label) { add_weighted_edge(target, label, 1.0f); }

void UnifiedNode::add_weighted_edge(NodeId target, u32 label, float weight) {
  edges.push_back(Edge{target, label, weight, false, now_millis()});
  // Must stay paired with the push above. operator[] creates the target list on the first edge
  // with this label.
  edges_by_label[label].push_back(target);
  flags |= kFlagHasEdges;
}

const FieldValue* UnifiedNode::get_field(std::string_view name) const {
  auto it = fields.find(std::string(name));
  return it == fields.end() ? nullptr : &it->second;
}

void UnifiedNode::set_field(std::string_view name, FieldValue value) {
  fields.insert_or_assign(std::string(name), std::move(value));
}

std::string UnifiedNode::debug_string() const {
  std::string edge_text;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    if (i) edge_text += ", ";
    edge_text +=
        fmt::format("Edge {{ target: {}, label: {}, weight: {}, reverse: {}, created_ms: {} }}",
                    node_id_to_string(e.target), e.label, e.weight, e.reverse, e.created_ms);
  }
  std::string field_text;
  for (const auto& [k, v] : fields) {
    // An entry contains at least the colon and space, so non-empty text means that one came before
    // and a separator is due.
    if (!field_text.empty()) field_text += ", ";
    field_text += debug_quote(k) + ": " + v.debug_string();
  }
  return fmt::format(
      "UnifiedNode {{ id: {}, bitset: {}, reserved: {}, flags: {}, vector: {}, epoch: {}, "
      "edges: [{}], fields: {{{}}}, tier: {}, hits: {}, last_accessed: {}, confidence_score: "
      "{}, importance: {}, blobs: {} entries }}",
      node_id_to_string(id), bitset.debug_string(), reserved, flags, vector.debug_string(), epoch,
      edge_text, field_text, node_tier_name(tier), hits, last_accessed, confidence_score,
      importance, blobs.size());
}

u32 LabelIntern::intern(std::string_view label) {
  if (auto it = ids_.find(label); it != ids_.end()) return it->second;
  // The id is the position the text is about to take in names_, so name(id) is a plain index:
  // after three labels the next one gets 3. Removing or reordering names would break ids already
  // stored in edges.
  const u32 id = static_cast<u32>(names_.size());
  ids_.emplace(std::string(label), id);
  names_.emplace_back(label);
  return id;
}

std::optional<u32> LabelIntern::lookup(std::string_view label) const {
  if (auto it = ids_.find(label); it != ids_.end()) return it->second;
  return std::nullopt;
}

// The pointer refers into names_; a later intern of a new label may reallocate the vector and
// leave it dangling.
const std::string* LabelIntern::name(u32 id) const {
  return id < names_.size() ? &names_[id] : nullptr;
}

}  // namespace zuruver
