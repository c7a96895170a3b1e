/*
 * Implements inserting, reading and deleting a node and adding an edge on an embedded database
 * handle. The calls run through `with_engine`, which logs the call, checks write access where
 * needed, obtains the engine and logs a returned error. Calls that write a node take its lock from
 * `NodeLocks` first. An edge is stored twice, once in each end node, so `add_edge` must keep the
 * two records in step.
 */
#include "query/node_calls.h"

#include <fmt/format.h>

#include <mutex>

#include "core/log.h"
#include "memory/embedded.h"
#include "query/node_locks.h"
#include "query/writes.h"
#include "storage/engine/engine.h"

namespace zuruver::query {
namespace {

constexpr std::string_view kGraphApiTarget = "zuruver::sdk::api::graph";

// Runs `body` on the handle's engine inside an info-level entry named `op`; a returned error is
// logged with the field `error`. Mutating calls refuse a read-only handle first.
template <class Body>
auto with_engine(std::string_view op, const std::string& fields, const memory::Embedded& db,
                 bool mutating, Body body)
    -> decltype(body(std::declval<storage::StorageEngine&>())) {
  spdlog::logger& log = log::logger(kGraphApiTarget);
  log.info("{} {}", op, fields);
  // Wrapped in a lambda so that an early return from `ZR_TRY` ends up in `result` and is logged
  // like an error from `body`.
  auto run = [&]() -> decltype(body(std::declval<storage::StorageEngine&>())) {
    if (mutating) ZR_TRY(db.check_writable());
    auto engine = ZR_TRY(db.engine_handle());
    return body(*engine);
  };
  auto result = run();
  if (!result) log.error("{}", log::with_field(op, "error", result.error().to_string()));
  return result;
}

}  // namespace

Status insert_node(const memory::Embedded& db, memory::NodeInput input) {
  // Built before the body runs, because the body moves the content and the vector out of `input`.
  // Only sizes are logged for these, not their contents.
  const std::string fields =
      fmt::format("id={} content_len={} fields={} vector_dims={}", node_id_to_string(input.id),
                  input.content ? input.content->size() : 0, input.fields.size(),
                  input.vector ? input.vector->size() : 0);
  return with_engine("insert_node", fields, db, true, [&](storage::StorageEngine& e) -> Status {
    UnifiedNode node(input.id);
    if (input.content)
      node.set_field("content", FieldValue::make_string(std::move(*input.content)));
    for (auto& [name, value] : input.fields) node.fields.insert_or_assign(name, std::move(value));
    if (input.vector) {
      // An empty or all-zero vector is not an error: the node is stored without it.
      bool nonzero = false;
      for (float f : *input.vector) nonzero = nonzero || f != 0.0f;
      if (nonzero) set_full_vector(node, std::move(*input.vector));
    }
    // Taken only once the node is complete, and held until the insert has returned.
    auto lk = NodeLocks::instance().lock(input.id);
    return e.insert(node);
  });
}

Result<std::optional<memory::NodeRecord>> get_node(const memory::Embedded& db, NodeId id) {
  return with_engine("get_node", fmt::format("id={}", node_id_to_string(id)), db, false,
                     [&](storage::StorageEngine& e) -> Result<std::optional<memory::NodeRecord>> {
                       auto node = ZR_TRY(e.get(id));
                       // A missing node is a success with an empty optional, not an error.
                       if (!node) return std::optional<memory::NodeRecord>();
                       // Held while the record is built, since the conversion reads the shared
                       // label names.
                       std::lock_guard lk(e.labels_mutex());
                       return std::optional(memory::unified_to_record(*node, e.labels().names()));
                     });
}

Status delete_node(const memory::Embedded& db, NodeId id, std::string_view reason) {
  return with_engine("delete_node",
                     fmt::format("id={} reason_len={}", node_id_to_string(id), reason.size()), db,
                     true, [&](storage::StorageEngine& e) -> Status {
                       auto lk = NodeLocks::instance().lock(id);
                       return e.remove(id, reason);
                     });
}

Status add_edge(const memory::Embedded& db, NodeId source_id, NodeId target_id,
                std::string_view label, std::optional<float> weight,
                std::optional<u64> created_at_ms) {
  const std::string fields =
      fmt::format("source_id={} target_id={} label_len={} weight={} created_at_ms={}",
                  node_id_to_string(source_id), node_id_to_string(target_id), label.size(),
                  weight ? fmt::format("{}", *weight) : "None",
                  created_at_ms ? fmt::format("{}", *created_at_ms) : "None");
  return with_engine("add_edge", fields, db, true, [&](storage::StorageEngine& e) -> Status {
    // Runs before the node locks are taken and before either node is looked up.
    const u32 label_id = ZR_TRY(e.intern_label(label));
    const float w = weight.value_or(1.0f);
    // Read once, so both halves of the edge carry the same time.
    const u64 at = created_at_ms ? *created_at_ms : now_millis();
    // Each half names the node at the other end: the forward one goes into the source, the reverse
    // one into the target.
    const Edge forward{target_id, label_id, w, false, at};
    const Edge reverse{source_id, label_id, w, true, at};

    // Held to the end of the body, so the reads, both writes and a possible undo form one locked
    // section.
    auto locks = NodeLocks::instance().lock_pair(source_id, target_id);
    // Both nodes are read before either is written: a missing one leaves no half-edge.
    auto source = ZR_TRY(e.get(source_id));
    if (!source) return std::unexpected(Error::node_not_found(source_id));
    // A self-loop puts both halves into one copy and writes it once. With two separate copies, the
    // second write would lack the forward half.
    if (source_id == target_id) {
      source->edges.push_back(forward);
      source->edges.push_back(reverse);
      return e.insert(*source);
    }
    auto target = ZR_TRY(e.get(target_id));
    if (!target) return std::unexpected(Error::node_not_found(target_id));
    // Must be copied before the forward edge is added, as it is what the undo writes back.
    const UnifiedNode source_before = *source;
    source->edges.push_back(forward);
    ZR_TRY(e.insert(*source));
    target->edges.push_back(reverse);
    if (auto st = e.insert(*target); !st) {
      // Put the source back so no half-edge stays; the original error is what the caller sees.
      if (auto undo = e.insert(source_before); !undo)
        log::logger(kGraphApiTarget)
            .error("{}", log::with_field(
                             fmt::format("add_edge could not take back the forward edge of {}",
                                         node_id_to_string(source_id)),
                             "error", undo.error().to_string()));
      return st;
    }
    return Status{};
  });
}

}  // namespace zuruver::query
