/*
 * Loads a stream of records into the engine in chunks: a magic prefix, a version byte, a record
 * count and a JSON body. The whole body is parsed and its count compared before the first write,
 * so a malformed stream stores nothing. Each chunk then turns inputs into nodes, keeps snapshots
 * of the records about to be replaced, inserts the nodes and writes their filter rows. The
 * quarantine decided for each id is carried from chunk to chunk, so a repeated key keeps it. The
 * derived indexes are rebuilt once at the end, or after a failure that left records stored.
 */
#include "memory/bulk_import.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/cancel.h"
#include "core/codec.h"
#include "core/counters.h"
#include "core/le.h"
#include "core/log.h"
#include "memory/export.h"
#include "memory/internal/helpers.h"
#include "memory/json_read.h"
#include "memory/versions.h"
#include "storage/shred.h"
#include "storage/side_hash.h"

namespace zuruver::memory {

using json_read::Json;
using json_read::Read;

namespace {

// Used when the configured commit interval is unset or zero. 25,000 records then make chunks of
// 10,000, 10,000 and 5,000.
constexpr std::size_t kDefaultImportChunk = 10'000;

Error body_error(std::string_view msg) {
  return Error::validation("body", fmt::format("JSON deserialization failed: {}", msg));
}

// The header bytes as a quoted, escaped text, or "??" quoted when they are not UTF-8.
std::string debug_quoted(std::string_view bytes) {
  return is_valid_utf8(bytes) ? debug_quote(bytes) : "\"??\"";
}

using json_read::Presence;
struct InputField {
  const char* name;
  Presence presence;
};
// The order is part of the format: an entry's index is both its position in the array form of a
// record and its case in assign_input_field. A new field goes at the end and needs its own case,
// because the default case takes every index from 11 up.
constexpr InputField kInputFields[12] = {
    {"namespace", Presence::Required},        {"key", Presence::Required},
    {"payload", Presence::Required},          {"metadata", Presence::Required},
    {"vector", Presence::Optional},           {"sparse_vector", Presence::Optional},
    {"ttl_ms", Presence::Optional},           {"valid_at_ms", Presence::Optional},
    {"confidence_class", Presence::Optional}, {"confidence", Presence::Optional},
    {"derived_from", Presence::Optional},     {"quarantine", Presence::Defaulted},
};
// The array form may stop after ttl_ms (index 6), so lengths 7 to 12 are accepted. The vector,
// sparse_vector and ttl_ms fields, which an object may leave out, must therefore have a place in
// an array.
constexpr std::size_t kInputMinArray = 7;

using json_read::put;

// `idx` is an index into kInputFields. The error is only the conversion's own text;
// input_from_json puts the field's name in front.
Read<void> assign_input_field(std::size_t idx, const Json& v, MemoryInput& in) {
  using namespace json_read;
  switch (idx) {
    case 0:
      return put(in.ns, to_string(v));
    case 1:
      return put(in.key, to_string(v));
    case 2:
      return put(in.payload, to_string(v));
    case 3:
      return put(in.metadata, to_metadata(v));
    case 4:
      return put(in.vector, opt<std::vector<float>>(v, to_vector));
    case 5:
      return put(in.sparse_vector, opt<SparseVector>(v, to_sparse));
    case 6:
      return put(in.ttl_ms, opt<u64>(v, to_u64));
    case 7:
      return put(in.valid_at_ms, opt<u64>(v, to_u64));
    case 8:
      return put(in.confidence_class, opt<ConfidenceClass>(v, to_class));
    case 9:
      return put(in.confidence, opt<float>(v, to_f32));
    case 10:
      return put(in.derived_from, opt<std::vector<std::string>>(v, to_strings));
    default:
      return put(in.quarantine, to_bool(v));
  }
}

Read<MemoryInput> input_from_json(const Json& j) {
  MemoryInput in;
  auto field_error = [](std::size_t i, const std::string& e) {
    return std::unexpected(fmt::format("{}: {}", kInputFields[i].name, e));
  };
  // Fields are looked up by name in table order, so the first required one that is absent is the
  // one reported, and names outside the table are ignored.
  if (j.is_object()) {
    for (std::size_t i = 0; i < std::size(kInputFields); ++i) {
      auto it = j.find(kInputFields[i].name);
      if (it == j.end()) {
        if (kInputFields[i].presence == Presence::Required) {
          return std::unexpected(fmt::format("missing field `{}`", kInputFields[i].name));
        }
        // An absent field that is not required leaves the member as MemoryInput initialises it.
        continue;
      }
      if (auto st = assign_input_field(i, *it, in); !st) return field_error(i, st.error());
    }
    return in;
  }
  if (j.is_array()) {
    if (j.size() < kInputMinArray || j.size() > std::size(kInputFields)) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct MemoryInput with 12 elements", j.size()));
    }
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (auto st = assign_input_field(i, j[i], in); !st) return field_error(i, st.error());
    }
    return in;
  }
  return std::unexpected(
      fmt::format("invalid type: {}, expected struct MemoryInput", json_read::describe(j)));
}

}  // namespace

// Errors have an order: broken JSON anywhere comes first, then a body that is not an array, then
// the first record that did not convert. A bad record 3 followed by a syntax error later in the
// body is thus reported as the syntax error.
Result<std::vector<MemoryInput>> parse_bulk_body(std::string_view body) {
  // Records are converted as they are read, so the whole document never sits in memory as a
  // tree beside them.
  std::vector<MemoryInput> out;
  std::optional<std::string> first_error;
  auto sink = [&](std::size_t i, Json&& element) {
    // After the first bad record the rest are still parsed but no longer converted, since the call
    // is going to fail anyway.
    if (first_error) return;
    auto in = input_from_json(element);
    if (!in) {
      first_error = fmt::format("{} at record {}", in.error(), i);
      return;
    }
    out.push_back(std::move(*in));
  };
  auto j = json_read::parse_streaming(body, 2, sink);
  if (!j) return std::unexpected(body_error(j.error()));
  if (!j->is_array()) {
    return std::unexpected(
        body_error(fmt::format("invalid type: {}, expected a sequence", json_read::describe(*j))));
  }
  if (first_error) return std::unexpected(body_error(*first_error));
  return out;
}

namespace {

// The record algorithm up to the node; `known` holds the quarantine of ids written earlier in
// this import (their nodes may still be waiting in the current chunk).
struct Stamp {
  // Taken once per import, so its records share one creation time. `review_due` stays empty when
  // the configured number of review days is 0.
  u64 now = 0;
  std::optional<u64> review_due;
};

// Consumes `in` and returns its node, with side results in the references: `quarantined` is set
// only when the input itself asks for quarantine, `metadata` receives the fields for the filter
// row, and `replaced` gains the id if a node was stored before this import. An id enters
// `replaced` at most once, because later occurrences are found in `known`.
Result<UnifiedNode> bulk_node(
    storage::StorageEngine& engine, MemoryInput in, const Stamp& stamp, bool& quarantined,
    Metadata& metadata,
    std::unordered_map<NodeId, std::optional<QuarantineState>, storage::NodeIdHash>& known,
    std::vector<NodeId>& replaced) {
  // The checks of every other write path: a crafted stream must not store keys that break the
  // index layouts, nor metadata that would overwrite reserved fields.
  ZR_TRY(validate_namespace(in.ns));
  ZR_TRY(validate_key(in.key));
  ZR_TRY(validate_metadata(in.metadata));
  ZR_TRY(validate_finite_input(in));
  // An empty derived_from list passes; only a list with entries, or the Derived class itself, is
  // refused.
  if ((in.confidence_class && *in.confidence_class == ConfidenceClass::Derived) ||
      (in.derived_from && !in.derived_from->empty())) {
    return std::unexpected(Error::validation(
        "confidence_class", "derived records are not supported by bulk import; use put_batch"));
  }
  // NaN compares false against both bounds, so it takes the isfinite test to refuse it here.
  if (in.confidence &&
      (!std::isfinite(*in.confidence) || *in.confidence < 0.0f || *in.confidence > 1.0f)) {
    return std::unexpected(
        Error::validation("confidence", "confidence must be a finite number in [0,1]"));
  }
  if (in.valid_at_ms && *in.valid_at_ms == 0) {
    return std::unexpected(Error::validation(
        "valid_at_ms",
        "must be greater than 0; omit the field to default to the import timestamp"));
  }
  MemoryRecord r;
  r.node_id = memory_node_id(in.ns, in.key);
  r.created_at_ms = r.updated_at_ms = stamp.now;
  r.version = 1;
  r.valid_at_ms = in.valid_at_ms.value_or(stamp.now);
  r.confidence_class = ConfidenceClass::Asserted;
  r.confidence = in.confidence.value_or(1.0f);
  std::optional<QuarantineState> q;
  const auto seen = known.find(r.node_id);
  // A node stored before this import: its record's current version keeps its history entry.
  bool stored = false;
  // Three cases: an explicit request makes a fresh state, a repeated id takes the state decided
  // earlier in this import, and a first occurrence takes what the store holds. If "q" comes first
  // with quarantine and then without, the second finds the first one's state in `known` and stays
  // quarantined.
  if (in.quarantine) {
    q = QuarantineState{stamp.now, stamp.review_due, std::string("explicit_write"),
                        std::string("system:bulk_import")};
    quarantined = true;
    // Probed for the first occurrence only: a later one could find the node an earlier chunk of
    // this import wrote and take it for a record stored beforehand.
    if (seen == known.end()) {
      stored = ZR_TRY(engine.backend()->get(BackendPartition::Default,
                                            storage::node_key(r.node_id)))
                   .has_value();
    }
  } else if (seen != known.end()) {
    q = seen->second;
  } else {
    q = ZR_TRY(Embedded::existing_quarantine_fields(engine, r.node_id, &stored));
  }
  if (stored) replaced.push_back(r.node_id);
  if (q) {
    // A bulk import never lifts a quarantine.
    r.quarantined_at_ms = q->quarantined_at_ms;
    r.quarantine_reason = q->quarantine_reason;
    r.quarantined_by = q->quarantined_by;
    r.quarantine_review_due_ms = q->quarantine_review_due_ms;
  }
  // Stored even when there is no quarantine, so that a repeat of this id neither reads the store
  // again nor counts as replaced.
  known[r.node_id] = q;
  r.vector = std::move(in.vector);
  r.sparse_vector = std::move(in.sparse_vector);
  // Copied before the move below, because the filter row is written after the node has taken the
  // record's own metadata.
  metadata = in.metadata;
  r.metadata = std::move(in.metadata);
  // The lifetime counts from the moment this record is converted, not from the shared stamp. The
  // saturating sum keeps a huge ttl from wrapping round to a time in the past.
  if (in.ttl_ms) r.expires_at_ms = sat_add(now_ms(), *in.ttl_ms);
  r.ns = std::move(in.ns);
  r.key = std::move(in.key);
  r.payload = std::move(in.payload);
  return memory_record_to_node_owned(std::move(r)).first;
}

// The stored records about to be replaced keep the snapshots of their current versions
// (versions.h); best effort, as the history of every write.
void keep_replaced(const Embedded& db, const std::shared_ptr<storage::StorageEngine>& engine,
                   const std::vector<NodeId>& ids) {
  // Must run before the chunk is inserted, since it reads the current nodes by id. Expired records
  // are kept too; a node that cannot be read or converted is skipped.
  std::vector<MemoryRecord> records;
  for (NodeId id : ids) {
    auto node = engine->get(id);
    if (!node || !*node) continue;
    auto rec = memory_record_from_node_inner(std::move(**node), /*filter_expired=*/false);
    if (rec) records.push_back(std::move(*rec));
  }
  // Pointers are taken only once `records` is full, as growing the vector would move its elements
  // and leave them dangling.
  std::vector<const MemoryRecord*> of;
  for (const auto& r : records) of.push_back(&r);
  auto store = db.index_store(engine);
  if (auto kept = keep_replaced_ops(*store, of); kept && !kept->empty()) {
    (void)store->write_backend_batch(std::move(*kept));
  }
}

}  // namespace

Result<BulkImportReport> bulk_import_stream(const Embedded& db, std::string_view stream) {
  memory_log().info("bulk_import");
  // True while records are stored that the final rebuilds have not yet covered; the failure path
  // at the end uses it to decide whether to index them.
  bool wrote = false;
  auto run = [&]() -> Result<BulkImportReport> {
    ZR_TRY(db.check_writable());
    const auto start = std::chrono::steady_clock::now();
    auto short_read = [] {
      return Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    };
    if (stream.size() < kBulkMagic.size()) return std::unexpected(short_read());
    const std::string_view magic = stream.substr(0, kBulkMagic.size());
    if (magic != kBulkMagic) {
      return std::unexpected(Error::validation(
          "header",
          fmt::format("invalid magic bytes: expected TDBJSON\\n, got {}", debug_quoted(magic))));
    }
    if (stream.size() < kBulkMagic.size() + 1) return std::unexpected(short_read());
    const u8 version = static_cast<u8>(stream[kBulkMagic.size()]);
    if (version != kBulkFormatVersion) {
      return std::unexpected(
          Error::validation("version", fmt::format("unsupported format version: {}", version)));
    }
    if (stream.size() < kBulkHeaderSize) return std::unexpected(short_read());
    // The count is little-endian, so it is read from its last byte down: 2C 01 followed by six
    // zero bytes gives (1 << 8) | 0x2C = 300.
    u64 declared = 0;
    for (int i = 7; i >= 0; --i) {
      declared = (declared << 8) | static_cast<u8>(stream[kBulkMagic.size() + 1 + i]);
    }
    // The count is only compared, never used to size anything.
    auto inputs = ZR_TRY(parse_bulk_body(stream.substr(kBulkHeaderSize)));
    if (inputs.size() != declared) {
      return std::unexpected(Error::validation(
          "count", fmt::format("declared {} records but got {}", declared, inputs.size())));
    }

    auto engine = ZR_TRY(db.engine_handle());
    const Config& config = db.config();
    Stamp stamp;
    stamp.now = now_ms();
    if (config.quarantine_review_default_days != 0) {
      stamp.review_due =
          sat_add(stamp.now, sat_mul(config.quarantine_review_default_days, kMsPerDay));
    }
    // Zero must not reach the loop below, which advances by `chunk` and would never end.
    const std::size_t chunk = config.bulk_commit_interval && *config.bulk_commit_interval != 0
                                  ? *config.bulk_commit_interval
                                  : kDefaultImportChunk;
    storage::BatchInsertOptions opts;
    opts.insert_mode = storage::InsertMode::Incremental;  // every record readable at once
    // A chunk's index inserts go on beside the next chunk's parsing and writes; the import
    // returns only once every chunk is searchable.
    opts.defer_index = true;
    storage::StorageEngine::IndexWritesJoin index_join{*engine};
    engine->release_unread_side_stats();

    BulkImportReport report;
    report.total_records = declared;
    // Outlives the chunks, so a key repeated in a later chunk still finds its earlier quarantine.
    std::unordered_map<NodeId, std::optional<QuarantineState>, storage::NodeIdHash> known;
    for (std::size_t begin = 0; begin < inputs.size(); begin += chunk) {
      // A stop takes effect between chunks; those already written stay stored.
      ZR_TRY(cancel::checkpoint());
      const std::size_t end = std::min(inputs.size(), begin + chunk);
      std::vector<UnifiedNode> nodes;
      std::vector<Metadata> metadata;  // for the filter rows, once the nodes are written
      // Maps an id to its position in `nodes` and `metadata`, which run in parallel: index i in
      // both is the same record.
      std::unordered_map<NodeId, std::size_t, storage::NodeIdHash> slot;
      std::vector<NodeId> replaced;
      // A refused record ends the filling of the chunk, but not at once the import. If the 41st
      // record of a chunk is bad, the 40 before it are still written below, and only then is the
      // error returned.
      Status failed;
      for (std::size_t i = begin; i < end; ++i) {
        bool quarantined = false;
        Metadata fields;
        auto node =
            bulk_node(*engine, std::move(inputs[i]), stamp, quarantined, fields, known, replaced);
        if (!node) {
          failed = std::unexpected(std::move(node).error());
          break;
        }
        // Counts inputs that ask for quarantine, so a key asking twice counts twice and an
        // inherited quarantine does not count.
        if (quarantined) ++report.quarantined;
        // A key given twice in one chunk: the later record replaces the earlier one.
        if (auto [it, fresh] = slot.try_emplace(node->id, nodes.size()); !fresh) {
          // Keys a, b, a leave two nodes: the second a at position 0 and b at position 1.
          nodes[it->second] = std::move(*node);
          metadata[it->second] = std::move(fields);
        } else {
          nodes.push_back(std::move(*node));
          metadata.push_back(std::move(fields));
        }
      }
      // A replaced record's earlier filter row must not keep matching (or failing) filters.
      auto write_row = [&](std::size_t i) {
        (void)storage::ShreddedRowStore::replace(nodes[i].id, metadata[i], *engine->backend());
      };
      auto write_rows = [&] {
        std::vector<BackendWriteOp> rows;
        rows.reserve(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          rows.push_back(storage::ShreddedRowStore::replace_op(nodes[i].id, metadata[i]));
        }
        (void)engine->backend()->write_batch(std::move(rows));
      };
      // Has to come before the insert, which overwrites the versions being kept.
      if (!replaced.empty()) keep_replaced(db, engine, replaced);
      if (!nodes.empty()) {
        if (auto st = engine->batch_insert_with_opts(nodes, opts); !st) {
          // The engine refused the chunk as a whole: store its records one by one so that
          // those before the refused record are kept, and fail with the refusal.
          for (std::size_t i = 0; i < nodes.size(); ++i) {
            auto one = engine->insert(nodes[i]);
            if (!one) return std::unexpected(std::move(one).error());
            wrote = true;
            write_row(i);
          }
          // Returned even if every record went in singly, so a refused chunk still fails the
          // import.
          return std::unexpected(st.error());
        }
        wrote = true;
        write_rows();
      }
      if (!failed) return std::unexpected(failed.error());
      ++report.batches_committed;
    }
    // Waits for the deferred index inserts, so that a failure among them fails the import instead
    // of being reported as success.
    ZR_TRY(index_join.join());
    // The chunks above do not touch the derived indexes, so the three rebuilds here are what makes
    // the imported records appear in them.
    ZR_TRY(db.rebuild_derived_indexes_with_report());
    ZR_TRY(db.rebuild_text_index_with_report());
    ZR_TRY(db.rebuild_sparse_index_with_report());
    // Cleared only after all three rebuilds succeed; if one fails, the failure path below tries
    // them again.
    wrote = false;
    report.duration_ms = metrics::elapsed_ms(start);
    db.audit(AuditEvent::make("bulk_import", "N/A", "N/A", "ok",
                              report.quarantined ? std::optional<std::string>(fmt::format(
                                                       "{} quarantined", report.quarantined))
                                                 : std::nullopt));
    return report;
  };
  // Every failure inside `run` arrives here, which keeps the repair and the log line in one place.
  auto r = run();
  if (!r) {
    if (wrote) {
      // The records stored before the failure stay; index them so they are not invisible.
      // This runs to its end even when a stop ended the import.
      cancel::Suspend finish;
      (void)db.rebuild_derived_indexes_with_report();
      (void)db.rebuild_text_index_with_report();
      (void)db.rebuild_sparse_index_with_report();
    }
    memory_log().error(log::with_field("bulk_import failed", "error", r.error().to_string()));
  }
  return r;
}

// Reads the whole file into memory first; the descriptor is closed when `run` returns, before the
// import starts. Only path, open and read failures are logged here, because bulk_import_stream
// logs its own.
Result<BulkImportReport> bulk_import_file(const Embedded& db, std::string_view path) {
  auto run = [&]() -> Result<std::string> {
    const std::string resolved = ZR_TRY(resolve_export_path(db.config(), path));
    storage::UniqueFd fd = ZR_TRY(open_import_source(db.config(), resolved));
    return export_detail::read_all(fd.get());
  };
  auto bytes = run();
  if (!bytes) {
    memory_log().error(log::with_field("bulk_import failed", "error", bytes.error().to_string()));
    return std::unexpected(std::move(bytes).error());
  }
  return bulk_import_stream(db, *bytes);
}

}  // namespace zuruver::memory
