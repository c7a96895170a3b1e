/*
 * Copies the process-wide cells into two name/value lists, loading one cell per row. One list
 * carries the cells' own names and the other shorter keys. Each label is paired with its load by
 * hand, so a swapped pair still compiles and only a test can notice it. Neither function locks or
 * writes a cell, so both can run while other threads update. A new cell appears in a list only
 * once a row is added for it.
 */
#include "core/counters.h"

namespace zuruver::metrics {

// Builds a new vector on each call, so a list already returned does not follow later updates. The
// names are views of string literals and stay valid for the life of the process.
std::vector<MetricValue> snapshot() {
  using namespace core;
  // The rows of a braced list are evaluated from first to last, so updates can land between two
  // loads. If another thread evicts one node after EVICTIONS_TOTAL was read as 10, the bytes row
  // may already include the eleventh. CURRENT_QUANTIZED_NODES is passed on as its raw unsigned
  // value, so a net change of minus one shows as 18446744073709551615.
  return {
      {"LAST_STARTUP_MS", LAST_STARTUP_MS.load()},
      {"LAST_WAL_REPLAY_MS", LAST_WAL_REPLAY_MS.load()},
      {"LAST_WAL_RECORDS_REPLAYED", LAST_WAL_RECORDS_REPLAYED.load()},
      {"LAST_ANN_REBUILD_MS", LAST_ANN_REBUILD_MS.load()},
      {"LAST_ANN_REBUILD_SCANNED_NODES", LAST_ANN_REBUILD_SCANNED_NODES.load()},
      {"EVICTIONS_TOTAL", EVICTIONS_TOTAL.load()},
      {"EVICTION_SCANNED_TOTAL", EVICTION_SCANNED_TOTAL.load()},
      {"EVICTION_CYCLES_TOTAL", EVICTION_CYCLES_TOTAL.load()},
      {"EVICTION_BYTES_TOTAL", EVICTION_BYTES_TOTAL.load()},
      {"QUANTIZED_NODES_TOTAL", QUANTIZED_NODES_TOTAL.load()},
      {"PROMOTED_NODES_TOTAL", PROMOTED_NODES_TOTAL.load()},
      {"CURRENT_QUANTIZED_NODES", CURRENT_QUANTIZED_NODES.load()},
      {"LAST_DERIVED_REBUILD_MS", LAST_DERIVED_REBUILD_MS.load()},
      {"LAST_TEXT_INDEX_REBUILD_MS", LAST_TEXT_INDEX_REBUILD_MS.load()},
      {"TEXT_POSTINGS_WRITTEN_TOTAL", TEXT_POSTINGS_WRITTEN_TOTAL.load()},
      {"TEXT_INDEX_REPAIRS_TOTAL", TEXT_INDEX_REPAIRS_TOTAL.load()},
      {"TEXT_LEXICAL_QUERIES_TOTAL", TEXT_LEXICAL_QUERIES_TOTAL.load()},
      {"LAST_TEXT_LEXICAL_QUERY_MS", LAST_TEXT_LEXICAL_QUERY_MS.load()},
      {"TEXT_CANDIDATES_SCORED_TOTAL", TEXT_CANDIDATES_SCORED_TOTAL.load()},
      {"TEXT_CONSISTENCY_AUDITS_TOTAL", TEXT_CONSISTENCY_AUDITS_TOTAL.load()},
      {"TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL", TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL.load()},
      {"LAST_HYBRID_QUERY_MS", LAST_HYBRID_QUERY_MS.load()},
      {"HYBRID_CANDIDATES_FUSED_TOTAL", HYBRID_CANDIDATES_FUSED_TOTAL.load()},
      {"PLANNER_HYBRID_QUERIES_TOTAL", PLANNER_HYBRID_QUERIES_TOTAL.load()},
      {"PLANNER_TEXT_ONLY_QUERIES_TOTAL", PLANNER_TEXT_ONLY_QUERIES_TOTAL.load()},
      {"PLANNER_VECTOR_ONLY_QUERIES_TOTAL", PLANNER_VECTOR_ONLY_QUERIES_TOTAL.load()},
      {"INDEX_ROUTING_FLAT_TOTAL", INDEX_ROUTING_FLAT_TOTAL.load()},
      {"INDEX_ROUTING_HNSW_TOTAL", INDEX_ROUTING_HNSW_TOTAL.load()},
      {"INDEX_ROUTING_IVF_TOTAL", INDEX_ROUTING_IVF_TOTAL.load()},
      {"RECORDS_EXPORTED_TOTAL", RECORDS_EXPORTED_TOTAL.load()},
      {"RECORDS_IMPORTED_TOTAL", RECORDS_IMPORTED_TOTAL.load()},
      {"IMPORT_ERRORS_TOTAL", IMPORT_ERRORS_TOTAL.load()},
      {"DERIVED_PREFIX_SCANS_TOTAL", DERIVED_PREFIX_SCANS_TOTAL.load()},
      {"DERIVED_FULL_SCAN_FALLBACKS_TOTAL", DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load()},
      {"LAST_L1_EXTRACTION_LATENCY_MS", LAST_L1_EXTRACTION_LATENCY_MS.load()},
      {"LAST_L1_DEDUP_LATENCY_MS", LAST_L1_DEDUP_LATENCY_MS.load()},
      {"LAST_L2_EXTRACTION_LATENCY_MS", LAST_L2_EXTRACTION_LATENCY_MS.load()},
      {"LAST_L2_LLM_DURATION_MS", LAST_L2_LLM_DURATION_MS.load()},
      {"LAST_L3_GENERATION_LATENCY_MS", LAST_L3_GENERATION_LATENCY_MS.load()},
      {"LAST_OFFLOAD_LATENCY_MS", LAST_OFFLOAD_LATENCY_MS.load()},
  };
}

// Each key is the cell name in lower case without its LAST_ prefix or _TOTAL suffix. The key
// therefore no longer tells a maximum from a running total: "startup_ms" is the slowest startup
// recorded, not the latest one.
std::vector<MetricValue> exported_metrics() {
  using namespace core;
  // Row order is part of the result, since the test compares keys by position. Eviction,
  // quantization and index-routing cells are left out, as are the reserved latency gauges, so read
  // those through snapshot().
  return {
      {"startup_ms", LAST_STARTUP_MS.load()},
      {"wal_replay_ms", LAST_WAL_REPLAY_MS.load()},
      {"wal_records_replayed", LAST_WAL_RECORDS_REPLAYED.load()},
      {"ann_rebuild_ms", LAST_ANN_REBUILD_MS.load()},
      {"ann_rebuild_scanned_nodes", LAST_ANN_REBUILD_SCANNED_NODES.load()},
      {"derived_rebuild_ms", LAST_DERIVED_REBUILD_MS.load()},
      {"text_index_rebuild_ms", LAST_TEXT_INDEX_REBUILD_MS.load()},
      {"text_postings_written", TEXT_POSTINGS_WRITTEN_TOTAL.load()},
      {"text_index_repairs", TEXT_INDEX_REPAIRS_TOTAL.load()},
      {"text_lexical_queries", TEXT_LEXICAL_QUERIES_TOTAL.load()},
      {"text_lexical_query_ms", LAST_TEXT_LEXICAL_QUERY_MS.load()},
      {"text_candidates_scored", TEXT_CANDIDATES_SCORED_TOTAL.load()},
      {"text_consistency_audits", TEXT_CONSISTENCY_AUDITS_TOTAL.load()},
      {"text_consistency_audit_failures", TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL.load()},
      {"hybrid_query_ms", LAST_HYBRID_QUERY_MS.load()},
      {"hybrid_candidates_fused", HYBRID_CANDIDATES_FUSED_TOTAL.load()},
      {"planner_hybrid_queries", PLANNER_HYBRID_QUERIES_TOTAL.load()},
      {"planner_text_only_queries", PLANNER_TEXT_ONLY_QUERIES_TOTAL.load()},
      {"planner_vector_only_queries", PLANNER_VECTOR_ONLY_QUERIES_TOTAL.load()},
      {"records_exported", RECORDS_EXPORTED_TOTAL.load()},
      {"records_imported", RECORDS_IMPORTED_TOTAL.load()},
      {"import_errors", IMPORT_ERRORS_TOTAL.load()},
      {"derived_prefix_scans", DERIVED_PREFIX_SCANS_TOTAL.load()},
      {"derived_full_scan_fallbacks", DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load()},
  };
}

}  // namespace zuruver::metrics
