// Administration: the all-index rebuild and the operational metrics.
#include "memory/admin.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "core/cancel.h"
#include "core/counters.h"
#include "core/log.h"
#include "memory/embedded.h"
#include "memory/internal/helpers.h"
#include "memory/unicode.h"

namespace zuruver::memory {
namespace {

// Shared by every handle of the process; fields are refreshed one by one without a lock.
struct MemorySnapshot {
  // Tells a resident figure of 0 apart from no figure at all, as mmap_resident is set to 0 in both
  // cases.
  std::atomic<bool> has_mmap{false};
  std::atomic<u64> mmap_resident{0};
  std::atomic<u64> index_nodes{0};
  std::atomic<u64> rss{0};
  std::atomic<u64> logical{0};
  std::atomic<u64> virt{0};
  std::atomic<u64> cache_entries{0};
};

// Built on first use and shared by the whole process, so figures outlive the handle that gathered
// them.
MemorySnapshot& snapshot() {
  static MemorySnapshot s;
  return s;
}

// Returns (resident, virtual) in bytes, the reverse of the order in statm, whose first two fields
// are total and resident size in pages. With 4096-byte pages, "1000 250" gives {1024000, 4096000}.
// A file that can't be opened or parsed gives two zeros instead of an error.
std::pair<u64, u64> process_memory() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return {0, 0};
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return {0, 0};
  const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
  return {resident * page, size * page};
}

// The engine's report as the record API shows it: the path as text (invalid UTF-8 replaced),
// derived_rebuild_ms left for the caller.
IndexRebuildReport from_engine_report(const storage::IndexRebuildReport& r) {
  IndexRebuildReport out;
  const std::string raw = r.index_path.string();
  // There is no increment in the loop header because next_utf8 moves pos itself.
  for (std::size_t pos = 0; pos < raw.size();) append_utf8(out.index_path, next_utf8(raw, pos));
  out.scanned_nodes = r.scanned_nodes;
  out.indexed_vectors = r.indexed_vectors;
  out.skipped_tombstones = r.skipped_tombstones;
  out.duration_ms = r.duration_ms;
  out.success = r.success;
  return out;
}

// The negative check comes before the cast to an unsigned type, where a negative value would turn
// into a huge one. Fractions are cut off: 1.9 ms counts as 1.
u64 ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The order here is the export order and the admin test compares it key by key, so a new metric
// needs a place in both. Plain counters become filled optionals, so a zero is exported as 0 and
// not as none.
std::vector<std::pair<std::string_view, std::optional<u64>>> OperationalMetrics::items() const {
  return {{"startup_ms", startup_ms},
          {"wal_replay_ms", wal_replay_ms},
          {"wal_records_replayed", wal_records_replayed},
          {"ann_rebuild_ms", ann_rebuild_ms},
          {"ann_rebuild_scanned_nodes", ann_rebuild_scanned_nodes},
          {"derived_rebuild_ms", derived_rebuild_ms},
          {"text_index_rebuild_ms", text_index_rebuild_ms},
          {"text_postings_written", text_postings_written},
          {"text_index_repairs", text_index_repairs},
          {"text_lexical_queries", text_lexical_queries},
          {"text_lexical_query_ms", text_lexical_query_ms},
          {"text_candidates_scored", text_candidates_scored},
          {"text_consistency_audits", text_consistency_audits},
          {"text_consistency_audit_failures", text_consistency_audit_failures},
          {"hybrid_query_ms", hybrid_query_ms},
          {"hybrid_candidates_fused", hybrid_candidates_fused},
          {"planner_hybrid_queries", planner_hybrid_queries},
          {"planner_text_only_queries", planner_text_only_queries},
          {"planner_vector_only_queries", planner_vector_only_queries},
          {"records_exported", records_exported},
          {"records_imported", records_imported},
          {"import_errors", import_errors},
          {"derived_prefix_scans", derived_prefix_scans},
          {"derived_full_scan_fallbacks", derived_full_scan_fallbacks},
          {"process_rss_bytes", process_rss_bytes},
          {"process_virtual_bytes", process_virtual_bytes},
          {"hnsw_nodes_count", hnsw_nodes_count},
          {"hnsw_logical_bytes", hnsw_logical_bytes},
          {"mmap_resident_bytes", mmap_resident_bytes},
          {"volatile_cache_entries", volatile_cache_entries},
          {"volatile_cache_cap_bytes", volatile_cache_cap_bytes},
          {"jemalloc_allocated_bytes", jemalloc_allocated_bytes},
          {"jemalloc_active_bytes", jemalloc_active_bytes},
          {"jemalloc_metadata_bytes", jemalloc_metadata_bytes},
          {"jemalloc_resident_bytes", jemalloc_resident_bytes},
          {"jemalloc_mapped_bytes", jemalloc_mapped_bytes},
          {"jemalloc_retained_bytes", jemalloc_retained_bytes}};
}

// Rebuilds the vector, derived, text, sparse and scalar indexes in that order. A failure or stop
// ends the sequence, and families already rebuilt are not rolled back. The report describes the
// vector index, including its duration_ms; of the other families just the derived one adds its
// time.
Result<IndexRebuildReport> Embedded::rebuild_index() const {
  admin_log().info("rebuild_index");
  // The steps sit in a lambda so that every early return from ZR_TRY arrives at one place, where
  // the failure is logged.
  auto run = [&]() -> Result<IndexRebuildReport> {
    ZR_TRY(check_writable());
    auto engine = ZR_TRY(engine_handle());
    // A stop comes between families: each is rebuilt whole or left as it was.
    ZR_TRY(cancel::checkpoint());
    IndexRebuildReport report = from_engine_report(ZR_TRY(engine->rebuild_vector_index()));
    const auto derived = ZR_TRY(rebuild_derived_indexes_with_report());
    ZR_TRY(rebuild_text_index_with_report());
    ZR_TRY(rebuild_sparse_index_with_report());
    ZR_TRY(cancel::checkpoint());
    ZR_TRY(engine->rebuild_scalar_index());
    report.derived_rebuild_ms = derived.duration_ms;
    return report;
  };
  auto r = run();
  if (!r)
    admin_log().error(log::with_field("rebuild_index failed", "error", r.error().to_string()));
  return r;
}

// The lambda returns a placeholder bool so that it has a value to pass through logged_to; the
// result is then reduced to a plain Status.
Status Embedded::compact_wal() const {
  admin_log().info("compact_wal");
  auto run = [&]() -> Result<bool> {
    ZR_TRY(check_writable());
    auto engine = ZR_TRY(engine_handle());
    ZR_TRY(engine->compact_wal());
    return true;
  };
  auto r = logged_to(admin_log(), "compact_wal", run());
  if (!r) return std::unexpected(r.error());
  return {};
}

// Passes on the engine's count of placed nodes; the admin test gets 6 for six records with
// vectors.
Result<u64> Embedded::compact_layout() const {
  admin_log().info("compact_layout");
  auto run = [&]() -> Result<u64> {
    ZR_TRY(check_writable());
    auto engine = ZR_TRY(engine_handle());
    return engine->compact_layout_bfs();
  };
  return logged_to(admin_log(), "compact_layout", run());
}

// Despite the namespace argument, the rebuild covers the engine's whole vector index. The
// namespace is listed just to count its records, and that count is compared with what the engine
// scanned.
Result<IndexRebuildReport> Embedded::reindex_hnsw_from_text(std::string_view ns,
                                                            std::optional<u64> page_size) const {
  admin_log().info(fmt::format("reindex_hnsw_from_text namespace={} page_size={}", ns,
                               page_size ? std::to_string(*page_size) : std::string("None")));
  auto run = [&]() -> Result<IndexRebuildReport> {
    ZR_TRY(check_writable());
    ZR_TRY(validate_namespace(ns));
    // Out-of-range sizes are clamped instead of refused: 0 becomes 1, 5000 becomes 1000, and no
    // size means 1000.
    const u64 limit = page_size ? std::clamp<u64>(*page_size, 1, 1000) : 1000;
    const auto start = std::chrono::steady_clock::now();
    u64 total_found = 0;
    MemoryListOptions opts;
    opts.limit = limit;
    // Quarantined and superseded records are counted too, so the total isn't lowered by the
    // listing's filters.
    opts.include_quarantined = true;
    opts.exclude_superseded = false;
    // The cursor of each page starts the next one. An empty page ends the loop even if it carries
    // a cursor, so the listing can't go on over pages that hold nothing.
    for (;;) {
      auto page = ZR_TRY(list(ns, opts));
      total_found += page.records.size();
      if (page.records.empty() || !page.next_cursor) break;
      opts.cursor = page.next_cursor;
    }
    const u64 listing_ms = ms_since(start);
    auto engine = ZR_TRY(engine_handle());
    IndexRebuildReport report = from_engine_report(ZR_TRY(engine->rebuild_vector_index()));
    // In this operation the field holds the time spent listing; no derived index is rebuilt here.
    report.derived_rebuild_ms = listing_ms;
    // A mismatch is logged but doesn't fail the call or alter the report. With no records found,
    // zero scanned nodes is an ordinary result.
    if (total_found != 0 && report.scanned_nodes == 0) {
      admin_log().warn(
          fmt::format("reindex_hnsw_from_text: list() found records but engine scanned zero nodes "
                      "namespace={} total_found={}",
                      ns, total_found));
    }
    admin_log().info(
        fmt::format("reindex_hnsw_from_text completed namespace={} total_found={} scanned_nodes={} "
                    "duration_ms={}",
                    ns, total_found, report.scanned_nodes, report.duration_ms + listing_ms));
    return report;
  };
  return logged_to(admin_log(), "reindex_hnsw_from_text", run());
}

// Works on a closed handle too: if there is no engine, the refresh is skipped and the last stored
// figures are returned, or zeros if none were ever stored. As the snapshot belongs to the process,
// with several open databases the figures are those of whichever handle refreshed last.
OperationalMetrics Embedded::operational_metrics() const {
  MemorySnapshot& snap = snapshot();
  if (auto engine = engine_handle()) {
    const auto stats = (*engine)->stats();
    const auto [rss, virt] = process_memory();
    // Each field is stored on its own, so a concurrent call may return a mix of two refreshes.
    // That is acceptable for metrics, but the fields must not be used as one consistent set.
    snap.has_mmap = stats.resident_bytes.has_value();
    snap.mmap_resident = stats.resident_bytes.value_or(0);
    snap.index_nodes = stats.index_nodes;
    snap.rss = rss;
    snap.logical = stats.estimated_bytes;
    snap.virt = virt;
    snap.cache_entries = stats.cache_entries;
  }
  namespace m = metrics::core;
  // The counters are process-wide totals or last-run values and not tied to this handle. Fields
  // not assigned below, such as volatile_cache_cap_bytes, keep their defaults.
  OperationalMetrics o;
  o.startup_ms = m::LAST_STARTUP_MS.load();
  o.wal_replay_ms = m::LAST_WAL_REPLAY_MS.load();
  o.wal_records_replayed = m::LAST_WAL_RECORDS_REPLAYED.load();
  o.ann_rebuild_ms = m::LAST_ANN_REBUILD_MS.load();
  o.ann_rebuild_scanned_nodes = m::LAST_ANN_REBUILD_SCANNED_NODES.load();
  o.derived_rebuild_ms = m::LAST_DERIVED_REBUILD_MS.load();
  o.text_index_rebuild_ms = m::LAST_TEXT_INDEX_REBUILD_MS.load();
  o.text_postings_written = m::TEXT_POSTINGS_WRITTEN_TOTAL.load();
  o.text_index_repairs = m::TEXT_INDEX_REPAIRS_TOTAL.load();
  o.text_lexical_queries = m::TEXT_LEXICAL_QUERIES_TOTAL.load();
  o.text_lexical_query_ms = m::LAST_TEXT_LEXICAL_QUERY_MS.load();
  o.text_candidates_scored = m::TEXT_CANDIDATES_SCORED_TOTAL.load();
  o.text_consistency_audits = m::TEXT_CONSISTENCY_AUDITS_TOTAL.load();
  o.text_consistency_audit_failures = m::TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL.load();
  o.hybrid_query_ms = m::LAST_HYBRID_QUERY_MS.load();
  o.hybrid_candidates_fused = m::HYBRID_CANDIDATES_FUSED_TOTAL.load();
  o.planner_hybrid_queries = m::PLANNER_HYBRID_QUERIES_TOTAL.load();
  o.planner_text_only_queries = m::PLANNER_TEXT_ONLY_QUERIES_TOTAL.load();
  o.planner_vector_only_queries = m::PLANNER_VECTOR_ONLY_QUERIES_TOTAL.load();
  o.records_exported = m::RECORDS_EXPORTED_TOTAL.load();
  o.records_imported = m::RECORDS_IMPORTED_TOTAL.load();
  o.import_errors = m::IMPORT_ERRORS_TOTAL.load();
  o.derived_prefix_scans = m::DERIVED_PREFIX_SCANS_TOTAL.load();
  o.derived_full_scan_fallbacks = m::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load();
  o.process_rss_bytes = snap.rss;
  o.process_virtual_bytes = snap.virt;
  o.hnsw_nodes_count = snap.index_nodes;
  o.hnsw_logical_bytes = snap.logical;
  // Left absent when the engine reported no resident size, so that it isn't exported as a measured
  // zero.
  if (snap.has_mmap) o.mmap_resident_bytes = snap.mmap_resident.load();
  o.volatile_cache_entries = snap.cache_entries;
  return o;
}

}  // namespace zuruver::memory
