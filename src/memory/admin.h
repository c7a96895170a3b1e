// The operational metrics of the record API: process-wide counters and the last memory figures,
// one value per key in the order the binding exports them.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.h"

namespace zuruver::memory {

struct OperationalMetrics {
  u64 startup_ms = 0;
  u64 wal_replay_ms = 0;
  u64 wal_records_replayed = 0;
  u64 ann_rebuild_ms = 0;
  u64 ann_rebuild_scanned_nodes = 0;
  u64 derived_rebuild_ms = 0;
  u64 text_index_rebuild_ms = 0;
  u64 text_postings_written = 0;
  u64 text_index_repairs = 0;
  u64 text_lexical_queries = 0;
  u64 text_lexical_query_ms = 0;
  u64 text_candidates_scored = 0;
  u64 text_consistency_audits = 0;
  u64 text_consistency_audit_failures = 0;
  u64 hybrid_query_ms = 0;
  u64 hybrid_candidates_fused = 0;
  u64 planner_hybrid_queries = 0;
  u64 planner_text_only_queries = 0;
  u64 planner_vector_only_queries = 0;
  u64 records_exported = 0;
  u64 records_imported = 0;
  u64 import_errors = 0;
  u64 derived_prefix_scans = 0;
  u64 derived_full_scan_fallbacks = 0;
  u64 process_rss_bytes = 0;
  u64 process_virtual_bytes = 0;
  u64 hnsw_nodes_count = 0;
  u64 hnsw_logical_bytes = 0;
  std::optional<u64> mmap_resident_bytes;
  u64 volatile_cache_entries = 0;
  u64 volatile_cache_cap_bytes = 0;  // always 0
  // No allocator statistics are gathered; these stay absent.
  std::optional<u64> jemalloc_allocated_bytes;
  std::optional<u64> jemalloc_active_bytes;
  std::optional<u64> jemalloc_metadata_bytes;
  std::optional<u64> jemalloc_resident_bytes;
  std::optional<u64> jemalloc_mapped_bytes;
  std::optional<u64> jemalloc_retained_bytes;

  // (key, value) in export order; absent optionals as none.
  std::vector<std::pair<std::string_view, std::optional<u64>>> items() const;
};

}  // namespace zuruver::memory
