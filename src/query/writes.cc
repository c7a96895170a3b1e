/*
 * Carries out write statements against the storage engine: a node is built or read, changed in
 * memory and handed to the engine whole through insert, or removed by id. Update and relate hold
 * the node's stripe lock from the read to the insert, while a plain insert or delete needs it just
 * for one engine call. Messages draw their id from a process-wide counter and try again until they
 * reach one with no stored node.
 */
#include "query/writes.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "core/log.h"
#include "query/node_locks.h"
#include "storage/engine/engine.h"
#include "storage/node_metadata.h"

namespace zuruver::query {
namespace {

constexpr std::string_view kWritesTarget = "zuruver::executor";

// A clock set before 1970 gives a negative count, which the cast to an unsigned id would turn into
// a huge number. Returning 0 lets next_message_id count up from its last id instead.
NodeId now_micros() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<NodeId>(us) : 0;
}

}  // namespace

void set_full_vector(UnifiedNode& node, std::vector<float> values) {
  node.vector = VectorRepresentations::full(std::move(values));
  node.flags |= kFlagKeepVectorOnEvict;  // the vector-present bit
}

Result<WriteResult> execute_insert(storage::StorageEngine& engine, InsertStatement s) {
  UnifiedNode node(s.node_id);
  node.tier = NodeTier::Hot;
  // Set before the statement's own fields, so an explicit `type` among them overrides the node
  // type.
  node.set_field("type", FieldValue::make_string(std::move(s.node_type)));
  for (auto& [name, value] : s.fields) node.fields.insert_or_assign(name, std::move(value));
  if (s.vector) {
    set_full_vector(node, std::move(*s.vector));
  } else if (node.fields.contains("text")) {
    log::logger(kWritesTarget)
        .warn("{}", log::with_field(kAutoEmbedWarning, "step", "auto_embed_insert"));
  }
  {
    auto lk = NodeLocks::instance().lock(s.node_id);
    ZR_TRY(engine.insert(node));
  }
  return WriteResult{s.node_id, fmt::format("Node {} inserted.", node_id_to_string(s.node_id)), 1};
}

Result<WriteResult> execute_update(storage::StorageEngine& engine, UpdateStatement s) {
  auto lk = NodeLocks::instance().lock(s.node_id);
  auto found = ZR_TRY(engine.get(s.node_id));
  if (!found) return std::unexpected(Error::not_found("node", node_id_to_string(s.node_id)));
  UnifiedNode& node = *found;
  // The engine stores the node whole, so starting from the stored one is what keeps the fields,
  // edges and vector that the statement does not name.
  for (auto& [name, value] : s.fields) node.fields.insert_or_assign(name, std::move(value));
  if (s.vector) set_full_vector(node, std::move(*s.vector));
  ZR_TRY(engine.insert(node));
  return WriteResult{node.id, fmt::format("Node {} updated.", node_id_to_string(node.id)), 1};
}

Result<WriteResult> execute_delete(storage::StorageEngine& engine, const DeleteStatement& s) {
  {
    auto lk = NodeLocks::instance().lock(s.node_id);
    // No read comes first: an absent id is left to the engine, and a success reports one affected
    // node.
    ZR_TRY(engine.remove(s.node_id, kDozDeleteReason));
  }
  return WriteResult{s.node_id, fmt::format("Node {} deleted.", node_id_to_string(s.node_id)), 1};
}

Result<WriteResult> execute_relate(storage::StorageEngine& engine, const RelateStatement& s) {
  // Only the source is written; the target is checked, so only the source's stripe is held.
  auto lk = NodeLocks::instance().lock(s.source_id);
  // A failed read is that error, never a not-found.
  auto source = ZR_TRY(engine.get(s.source_id));
  if (!source)
    return std::unexpected(Error::not_found("source_node", node_id_to_string(s.source_id)));
  auto target = ZR_TRY(engine.get(s.target_id));
  if (!target) {
    // Read just for an absent target, so the error can tell an id with a tombstone record from one
    // without.
    auto tomb = ZR_TRY(engine.backend()->get(storage::BackendPartition::Tombstones,
                                             storage::node_key(s.target_id)));
    return std::unexpected(
        Error::not_found(tomb ? "tombstone_node" : "target_node", node_id_to_string(s.target_id)));
  }
  // Interned after both nodes are checked, so a statement refused for a missing node adds no
  // label.
  const u32 label = ZR_TRY(engine.intern_label(s.label));
  if (s.weight) {
    source->add_weighted_edge(s.target_id, label, *s.weight);
  } else {
    source->add_edge(s.target_id, label);
  }
  ZR_TRY(engine.insert(*source));
  return WriteResult{s.source_id,
                     fmt::format("Edge related from {} to {}.", node_id_to_string(s.source_id),
                                 node_id_to_string(s.target_id)),
                     1};
}

NodeId next_message_id() {
  static std::mutex mu;
  static NodeId last = 0;
  // Read outside the mutex, so another thread may already have drawn a later id. With last = 1000,
  // a reading of 990 or 1000 gives 1001, and a reading of 1005 gives 1005.
  const NodeId now = now_micros();
  std::lock_guard lk(mu);
  last = (now > last) ? now : last + 1;
  return last;
}

Result<WriteResult> execute_insert_message(storage::StorageEngine& engine,
                                           InsertMessageStatement s) {
  const u32 label = ZR_TRY(engine.intern_label(kThreadLabel));
  for (;;) {
    const NodeId id = next_message_id();
    // Held from the check to the insert, so no other writer that takes this stripe can store the
    // id in between. `continue` releases it before the next id is drawn.
    auto lk = NodeLocks::instance().lock(id);
    // An id stored by an earlier run (or an explicit insert) is never replaced.
    if (ZR_TRY(engine.get(id))) continue;
    UnifiedNode node(id);
    node.set_field("type", FieldValue::make_string("Message"));
    // The role and content are moved out only once the id is known to be free, so a retry still
    // finds them intact.
    node.set_field("role", FieldValue::make_string(std::move(s.msg_role)));
    node.set_field("content", FieldValue::make_string(std::move(s.content)));
    node.add_edge(s.thread_id, label);
    ZR_TRY(engine.insert(node));
    // One node is written; the thread node is neither read nor changed.
    return WriteResult{id,
                       fmt::format("Message {} inserted and linked to Thread {}.",
                                   node_id_to_string(id), node_id_to_string(s.thread_id)),
                       1};
  }
}

}  // namespace zuruver::query
