// Single-record read, write and delete, with confidence derivation, validity and quarantine.
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/log.h"
#include "memory/derived_index.h"
#include "memory/embedded.h"
#include "memory/internal/helpers.h"
#include "memory/versions.h"
#include "storage/node_metadata.h"
#include "storage/shred.h"

namespace zuruver::memory {

// Sorts whatever is stored under a node id into one of three results: nothing, a live record or an
// expired one, so at most one of the two optionals is set. Callers that write must look at expired
// as well, because an expired record still occupies its key.
Result<StoredRecord> read_stored(storage::StorageEngine& engine, NodeId id, std::string_view ns,
                                 std::string_view key, u64 now, bool strict) {
  StoredRecord out;
  auto node = ZR_TRY(engine.get(id));
  if (!node) return out;
  // The node is ours: its fields and vector move into the record rather than being copied.
  auto rec = memory_record_from_node_inner(std::move(*node), /*filter_expired=*/false);
  // A node that does not decode as a memory record belongs to something else. put passes strict
  // and gets an error, so it cannot overwrite that node; get and remove treat it as absent.
  if (!rec) {
    if (strict) return std::unexpected(Error::node_id_collision(id));
    return out;
  }
  // The node decoded as a record but under another name, so two names share one id. This is an
  // error even when strict is false, since the alternative is to return or delete another key's
  // record.
  if (rec->ns != ns || rec->key != key) return std::unexpected(Error::node_id_collision(id));
  // The caller supplies now, so put judges expiry by the same instant it later stamps on the new
  // record.
  if (is_expired(*rec, now)) {
    out.expired = std::move(rec);
  } else {
    out.live = std::move(rec);
  }
  return out;
}

namespace {

// Each derivation step keeps nine tenths of the weakest parent's confidence: 0.5 gives 0.45, and a
// record derived from that one gives 0.405.
constexpr float kDerivationFactor = 0.9f;

Error finite_error(std::string field, std::string reason) {
  return Error::validation(std::move(field), std::move(reason));
}

}  // namespace

// The values are matched by position, so their order has to follow QuarantineState, where the
// review date comes before the reason.
QuarantineState QuarantineState::from_record(const MemoryRecord& r) {
  return QuarantineState{r.quarantined_at_ms, r.quarantine_review_due_ms, r.quarantine_reason,
                         r.quarantined_by};
}

// Checks a confidence that already has a value, whereas materialize_confidence works one out.
// Parents are counted here, not looked up. The range comes first, so a record that breaks several
// rules is reported for its confidence.
Status validate_confidence_fields(ConfidenceClass confidence_class, std::size_t parent_count,
                                  float confidence) {
  // Comparisons with NaN are false, so the two range tests alone would let NaN through; isfinite
  // catches it.
  if (!std::isfinite(confidence) || confidence < 0.0f || confidence > 1.0f) {
    return std::unexpected(
        Error::validation("confidence", "confidence must be a finite number in [0,1]"));
  }
  if (confidence_class == ConfidenceClass::Derived && parent_count == 0) {
    return std::unexpected(Error::validation(
        "derived_from", "derived records require a non-empty derived_from parent list"));
  }
  if (confidence_class == ConfidenceClass::Asserted && parent_count > 0) {
    return std::unexpected(
        Error::validation("derived_from", "asserted records cannot declare derived_from parents"));
  }
  return {};
}

// Stops at the first bad value, looking at metadata, then the dense vector, then the sparse one.
// Metadata that is neither a float nor a list of floats passes unchecked.
Status validate_finite_input(const MemoryInput& input) {
  for (const auto& [name, value] : input.metadata) {
    bool ok = true;
    if (auto f = value.as_float()) {
      ok = std::isfinite(*f);
    } else if (auto* list = value.as_list_float()) {
      // One bad element fails the whole list, while an empty list passes.
      for (double d : *list) ok = ok && std::isfinite(d);
    }
    if (!ok) {
      return std::unexpected(
          finite_error("metadata", fmt::format("metadata key '{}' must be a finite number", name)));
    }
  }
  if (input.vector) {
    const auto& v = *input.vector;
    // The index is counted from zero and ends up in the message: {0, NaN} is reported as component
    // 1.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!std::isfinite(v[i])) {
        return std::unexpected(
            finite_error("vector", fmt::format("vector component {} must be a finite number", i)));
      }
    }
  }
  if (input.sparse_vector) {
    for (const auto& [dim, w] : *input.sparse_vector) {
      if (!std::isfinite(w)) {
        return std::unexpected(finite_error(
            "sparse_vector",
            fmt::format("sparse_vector weight of dimension {} must be a finite number", dim)));
      }
    }
  }
  return {};
}

// An explicit ttl wins over the namespace default even when it is 0, which makes the record expire
// at the moment it is written. The namespace must match exactly. An empty result means that put
// sets no expiry.
std::optional<u64> Embedded::effective_ttl_ms(const std::map<std::string, u64>& default_ttl_ms,
                                              std::string_view ns, std::optional<u64> ttl_ms) {
  if (ttl_ms) return ttl_ms;
  auto it = default_ttl_ms.find(std::string(ns));
  if (it != default_ttl_ms.end()) return it->second;
  return std::nullopt;
}

// put passes the record's creation time, which survives rewrites, so a later write that omits the
// field falls back to the time of the first write. An explicit 0 is refused rather than read as
// unset.
Result<u64> Embedded::materialize_valid_at(std::optional<u64> valid_at_ms, u64 created_at_ms) {
  if (valid_at_ms && *valid_at_ms == 0) {
    return std::unexpected(Error::validation(
        "valid_at_ms", "must be greater than 0; omit the field to default to created_at_ms"));
  }
  return valid_at_ms.value_or(created_at_ms);
}

// Reads the quarantine from the raw stored node, without looking at expiry or at the record's
// names. An empty result covers a missing node, an undecodable one and a record that is not
// quarantined; a caller that has to tell the first case apart passes stored, which may be null.
Result<std::optional<QuarantineState>> Embedded::existing_quarantine_fields(
    storage::StorageEngine& engine, NodeId node_id, bool* stored) {
  auto bytes = ZR_TRY(engine.backend()->get(BackendPartition::Default, storage::node_key(node_id)));
  // Set before decoding, so it reports true even when the payload then fails to decode.
  if (stored != nullptr) *stored = bytes.has_value();
  if (!bytes) return std::optional<QuarantineState>{};
  auto meta = storage::deserialize_node_payload(*bytes);
  if (!meta) return std::optional<QuarantineState>{};
  const FieldMap& f = meta->fields;
  auto at = f.find(std::string(kFieldQuarantinedAt));
  // The timestamp alone decides. If it is missing, not an integer or below 1, the record counts as
  // not quarantined and the other three fields are ignored.
  if (at == f.end() || !at->second.as_int() || *at->second.as_int() < 1) {
    return std::optional<QuarantineState>{};
  }
  QuarantineState q;
  q.quarantined_at_ms = static_cast<u64>(*at->second.as_int());
  if (auto it = f.find(std::string(kFieldQuarantineReason));
      it != f.end() && it->second.as_string())
    q.quarantine_reason = *it->second.as_string();
  if (auto it = f.find(std::string(kFieldQuarantinedBy)); it != f.end() && it->second.as_string())
    q.quarantined_by = *it->second.as_string();
  // The sign is tested before the cast, because a negative integer would turn into a huge u64.
  // Zero also leaves the review date unset.
  if (auto it = f.find(std::string(kFieldQuarantineReviewDue));
      it != f.end() && it->second.as_int() && *it->second.as_int() > 0)
    q.quarantine_review_due_ms = static_cast<u64>(*it->second.as_int());
  return std::optional<QuarantineState>{std::move(q)};
}

// Moves the input into the record, so the caller must not read its fields afterwards. Timestamps,
// version and expiry are left alone; put sets them before calling this.
void fill_written_fields(MemoryRecord& rec, MemoryInput&& in, NodeId id,
                         MaterializedConfidence&& conf, const QuarantineState& q) {
  rec.ns = std::move(in.ns);
  rec.key = std::move(in.key);
  rec.payload = std::move(in.payload);
  rec.metadata = std::move(in.metadata);
  rec.sparse_vector = std::move(in.sparse_vector);
  if (in.vector) {
    // A vector without a non-zero component is not stored, and rec.vector keeps what it had, which
    // is nothing for put's fresh record. An empty vector and {0, -0.0} are dropped, since -0.0
    // compares equal to 0; {0, 1} is kept.
    bool any_nonzero = false;
    for (float c : *in.vector) any_nonzero = any_nonzero || c != 0.0f;
    if (any_nonzero) rec.vector = std::move(in.vector);
  }
  rec.node_id = id;
  rec.confidence = conf.confidence;
  rec.confidence_class = conf.confidence_class;
  rec.derived_from = std::move(conf.derived_from);
  rec.quarantined_at_ms = q.quarantined_at_ms;
  rec.quarantine_reason = q.quarantine_reason;
  rec.quarantined_by = q.quarantined_by;
  rec.quarantine_review_due_ms = q.quarantine_review_due_ms;
}

// Asserted records keep their declared confidence, or 1.0 without one; derived records get theirs
// from their parents and may not declare any. The order of the checks picks the message: a derived
// record declaring 2.0 fails on range, one declaring 0.5 on declaring at all. Parents are read
// through get, which takes no key lock, so put can call this while holding its own.
Result<MaterializedConfidence> Embedded::materialize_confidence(const MemoryInput& input) const {
  if (input.confidence &&
      (!std::isfinite(*input.confidence) || *input.confidence < 0.0f || *input.confidence > 1.0f)) {
    return std::unexpected(
        Error::validation("confidence", "confidence must be a finite number in [0,1]"));
  }
  std::vector<std::string> parents = input.derived_from.value_or(std::vector<std::string>{});
  const ConfidenceClass cls = input.confidence_class.value_or(ConfidenceClass::Asserted);
  if (cls == ConfidenceClass::Asserted) {
    if (!parents.empty()) {
      return std::unexpected(Error::validation(
          "derived_from", "asserted records cannot declare derived_from parents"));
    }
    return MaterializedConfidence{input.confidence.value_or(1.0f), ConfidenceClass::Asserted, {}};
  }
  if (parents.empty()) {
    return std::unexpected(Error::validation(
        "derived_from", "derived records require a non-empty derived_from parent list (V1)"));
  }
  if (input.confidence) {
    return std::unexpected(Error::validation(
        "confidence",
        "derived score is computed from parents; declared scores are not allowed on derived "
        "records"));
  }

  // Ancestry walk, depth first; missing ancestors are tolerated, repeated ones visited once.
  std::vector<std::pair<std::string, u32>> stack;
  // Direct parents are level 1 and their parents level 2. With a limit of 16, an ancestor at level
  // 16 is accepted and one at level 17 is refused.
  for (const auto& p : parents) stack.emplace_back(p, 1);
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    auto [key, depth] = std::move(stack.back());
    stack.pop_back();
    // Comes before the lookup, so it also works for a record that is not stored yet: a new x that
    // lists x is reported as a cycle, not as a missing parent.
    if (key == input.key) {
      return std::unexpected(Error::validation(
          "derived_from",
          fmt::format("derivation cycle detected: '{}' is its own ancestor", input.key)));
    }
    // Also checked before the lookup, so a name beyond the limit is refused whether or not a
    // record exists for it.
    if (depth > kMaxDerivationDepth) {
      return std::unexpected(Error::validation(
          "derived_from",
          fmt::format("derivation chain exceeds MAX_DERIVATION_DEPTH ({})", kMaxDerivationDepth)));
    }
    // Saves walking a shared ancestor once per path, and ends the walk if stored records form a
    // loop that does not pass through input.key.
    if (!visited.insert(key).second) continue;
    auto rec = ZR_TRY(get(input.ns, key));
    if (!rec) continue;
    for (const auto& p : rec->derived_from) stack.emplace_back(p, depth + 1);
  }

  // Starting point for a minimum, so that the first ordinary confidence replaces it. Parents at
  // 0.8 and 0.5 give m = 0.5 and a score of 0.45; naming a parent twice changes nothing. Unlike
  // the walk above, this loop refuses a direct parent that is missing.
  float m = std::numeric_limits<float>::infinity();
  for (const auto& p : parents) {
    auto rec = ZR_TRY(get(input.ns, p));
    if (!rec) {
      return std::unexpected(Error::validation(
          "derived_from", fmt::format("parent '{}' not found in namespace '{}'", p, input.ns)));
    }
    if (!std::isnan(rec->confidence) && rec->confidence < m) m = rec->confidence;
  }
  float score = m * kDerivationFactor;
  if (score < 0.0f) score = 0.0f;
  if (score > 1.0f) score = 1.0f;
  return MaterializedConfidence{score, ConfidenceClass::Derived, std::move(parents)};
}

// An absent key, an expired record and a node that is not a record all give an empty optional. Bad
// names, engine failures and a collision with another record give an error. An expired record is
// left where it is, since reading removes nothing.
Result<std::optional<MemoryRecord>> Embedded::get(std::string_view ns, std::string_view key) const {
  memory_log().info("get");
  auto run = [&]() -> Result<std::optional<MemoryRecord>> {
    ZR_TRY(validate_namespace(ns));
    ZR_TRY(validate_key(key));
    const NodeId id = memory_node_id(ns, key);
    auto engine = ZR_TRY(engine_handle());
    auto stored = ZR_TRY(read_stored(*engine, id, ns, key, now_ms(), /*strict=*/false));
    // The move is spelled out because returning a member of a local object would otherwise copy
    // it.
    return std::move(stored.live);
  };
  return logged("get", run());
}

// remove calls this with the key's lock held. The marker is made before the node is touched and
// handed on afterwards: to end_unsettled if the engine refuses the removal, otherwise to
// settle_derived. named and change point at expired, so it has to outlive the call.
Status Embedded::remove_expired(const std::shared_ptr<storage::StorageEngine>& engine,
                                const MemoryRecord& expired, std::string_view reason) const {
  auto store = index_store(engine);
  const PendingRecord named{expired.ns, expired.key, &expired, std::nullopt};
  const Bytes marker = ZR_TRY(mark_derived_write(*store, {&named, 1}, /*replaces_expired=*/true));
  {
    // The inner block ends the guard's life right after the engine call, before the derived data
    // is settled.
    const storage::StorageEngine::TrackedWrites tracked;
    if (auto st = engine->remove(expired.node_id, reason); !st) {
      end_unsettled(marker);
      return st;
    }
  }
  const RecordReplacement change{&expired, nullptr};
  ZR_TRY(settle_derived(*store, {&change, 1}, marker));
  (void)purge_key(*store, expired.ns, expired.key);
  return {};
}

// Returns true if a live record was deleted and false if the caller could not have seen one. The
// audit line is written once the engine removal has been tried, so refused input, a read-only
// database and absent or expired keys leave none.
Result<bool> Embedded::remove(std::string_view ns, std::string_view key) const {
  memory_log().info("delete");
  auto run = [&]() -> Result<bool> {
    ZR_TRY(check_writable());
    ZR_TRY(validate_namespace(ns));
    ZR_TRY(validate_key(key));
    const NodeId id = memory_node_id(ns, key);
    auto engine = ZR_TRY(engine_handle());
    // Held from the read to the end of settling. Without it a concurrent put could replace the
    // record after it was read, and the index changes would be worked out from a version no longer
    // stored.
    std::lock_guard key_guard(key_lock(id));
    auto stored = ZR_TRY(read_stored(*engine, id, ns, key, now_ms(), /*strict=*/false));
    if (stored.expired) {
      // Absent to the caller, but it must not keep occupying the key until a purge.
      ZR_TRY(remove_expired(engine, *stored.expired, "memory delete"));
      return false;
    }
    if (!stored.live) return false;
    auto store = index_store(engine);
    const PendingRecord named{ns, key, &*stored.live, std::nullopt};
    const Bytes marker = ZR_TRY(mark_derived_write(*store, {&named, 1}));
    Status st;
    {
      const storage::StorageEngine::TrackedWrites tracked;
      st = engine->remove(id, "memory delete");
    }
    // A failed removal is kept in st rather than returned at once, so that the audit line below
    // records it as err.
    if (st) {
      const RecordReplacement change{&*stored.live, nullptr};
      ZR_TRY(settle_derived(*store, {&change, 1}, marker));
      (void)purge_key(*store, ns, key);
    } else {
      end_unsettled(marker);
    }
    audit(AuditEvent::make("delete", ns, key, st ? "ok" : "err", std::string("memory delete")));
    if (!st) return std::unexpected(std::move(st).error());
    return true;
  };
  return logged("delete", run());
}

// Checks the input, reads what is stored, builds the new version, then writes in a fixed order:
// marker and history, node, shredded row, derived entries. Every outcome is audited, because the
// audit call sits outside the lambda and sees its early returns too.
Result<MemoryRecord> Embedded::put(MemoryInput input) const {
  memory_log().info("put");
  // Copied because input is moved from inside the lambda, while the audit line is written after it
  // returns.
  const std::string audit_ns = input.ns;
  const std::string audit_key = input.key;
  bool entered_quarantine = false;

  auto run = [&]() -> Result<MemoryRecord> {
    ZR_TRY(check_writable());
    ZR_TRY(validate_namespace(input.ns));
    ZR_TRY(validate_key(input.key));
    ZR_TRY(validate_metadata(input.metadata));
    ZR_TRY(validate_finite_input(input));

    auto engine = ZR_TRY(engine_handle());
    const NodeId id = memory_node_id(input.ns, input.key);
    // Makes reading the old version and storing its successor one step for this key; otherwise two
    // puts could both read version 5 and both write version 6.
    std::lock_guard key_guard(key_lock(id));

    // One clock reading serves the expiry check, the timestamps, the ttl and the quarantine, so a
    // ttl of 0 gives a new record an expiry equal to its creation time.
    const u64 now = now_ms();
    auto stored = ZR_TRY(read_stored(*engine, id, input.ns, input.key, now, /*strict=*/true));
    const std::optional<MemoryRecord>& previous = stored.live;

    MemoryRecord rec;
    rec.created_at_ms = previous ? previous->created_at_ms : now;
    rec.updated_at_ms = now;
    // The version stops at the maximum instead of wrapping to 0. An expired predecessor does not
    // count as previous, so its key starts again at version 1.
    rec.version = previous ? (previous->version == kU64Max ? kU64Max : previous->version + 1) : 1;
    if (auto ttl = effective_ttl_ms(config_.memory_default_ttl_ms, input.ns, input.ttl_ms)) {
      rec.expires_at_ms = sat_add(now, *ttl);
    }
    // This and the validity check have to run before fill_written_fields moves the input away. A
    // failure in either returns before anything is written.
    auto conf = ZR_TRY(materialize_confidence(input));
    rec.valid_at_ms = ZR_TRY(materialize_valid_at(input.valid_at_ms, rec.created_at_ms));

    // Quarantine carries over from the live version: writing with quarantine false does not lift
    // it, and asking again keeps the first timestamp, reason and review date.
    QuarantineState q = previous ? QuarantineState::from_record(*previous) : QuarantineState{};
    if (!q.quarantined_at_ms && input.quarantine) {
      q.quarantined_at_ms = now;
      q.quarantine_reason = "explicit_write";
      q.quarantined_by = "system:put";
      q.quarantine_review_due_ms.reset();
      if (config_.quarantine_review_default_days != 0) {
        q.quarantine_review_due_ms =
            sat_add(now, sat_mul(config_.quarantine_review_default_days, kMsPerDay));
      }
      entered_quarantine = true;
    }

    fill_written_fields(rec, std::move(input), id, std::move(conf), q);

    auto [node, record] = memory_record_to_node_owned(std::move(rec));
    auto store = index_store(engine);
    // An expired predecessor still has index entries, so it is passed on here even though it does
    // not count as previous for the version and timestamps.
    const MemoryRecord* old_entries = previous         ? &*previous
                                      : stored.expired ? &*stored.expired
                                                       : nullptr;
    const PendingRecord named{record.ns, record.key, old_entries, record.expires_at_ms};
    // The replaced version's history entry becomes its own snapshot before the new version is
    // stored, so that no crash leaves it referring to its successor.
    const MemoryRecord* replaced = previous ? &*previous : nullptr;
    // Best effort, as the history of every write. The new version's entry goes in the same
    // batch, unless the expired predecessor's history must go first.
    auto kept = keep_replaced_ops(*store, {&replaced, 1});
    std::vector<BackendWriteOp> history = kept ? std::move(*kept) : std::vector<BackendWriteOp>{};
    bool history_written = false;
    if (!stored.expired) {
      if (auto op = history_put(record, /*current=*/true)) {
        history.push_back(std::move(*op));
        history_written = true;
      }
    }
    const Bytes marker = ZR_TRY(
        mark_derived_write(*store, {&named, 1}, stored.expired.has_value(), std::move(history)));
    // Declared outside the block so that the result outlives the tracking guard.
    Status inserted;
    {
      const storage::StorageEngine::TrackedWrites tracked;
      inserted = engine->insert(node);
    }
    if (auto st = std::move(inserted); !st) {
      (void)store->write_backend_batch(
          {BackendWriteOp::del(BackendPartition::InternalMetadata, marker)});
      end_unsettled(marker);
      return std::unexpected(st.error());
    }

    // An expired predecessor is gone now; its history does not carry over to the new record.
    if (stored.expired) (void)purge_key(*store, record.ns, record.key);
    // Best effort; an empty row is deleted so that an earlier version's fields stop matching.
    if (storage::encode_shredded_row(record.metadata).empty()) {
      (void)storage::ShreddedRowStore::remove(id, *engine->backend());
    } else {
      (void)storage::ShreddedRowStore::put(id, record.metadata, *engine->backend());
    }
    // history_written is false when the predecessor had expired or history_put gave no operation.
    // The snapshot is then written separately, after the purge above, which would otherwise delete
    // it.
    if (history_written) {
      (void)evict_overflow(*store, record.ns, record.key, config_.version_history_limit);
    } else {
      (void)write_snapshot(*store, record, config_.version_history_limit);
    }
    const RecordReplacement change{old_entries, &record};
    if (auto st = settle_derived(*store, {&change, 1}, marker); !st) {
      entered_quarantine = false;
      return std::unexpected(std::move(st).error());
    }
    // Reached after the derived data has settled, so a write that fails earlier never reports
    // entering quarantine. This line comes before the put line of the same write.
    if (entered_quarantine) {
      audit(AuditEvent::make("quarantine_enter", record.ns, record.key, "ok",
                             std::string("explicit_write")));
    }
    // record is a structured binding, which return does not move implicitly.
    return std::move(record);
  };

  Result<MemoryRecord> result = run();
  audit(AuditEvent::make("put", audit_ns, audit_key, result ? "ok" : "err", std::nullopt));
  return logged("put", std::move(result));
}

}  // namespace zuruver::memory
