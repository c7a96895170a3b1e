// Reports of the derived-index rebuilds and of the vector-index rebuild as the record API shows
// them.
#pragma once

#include <string>

#include "core/types.h"
#include "storage/engine/engine.h"

namespace zuruver::memory {

struct DerivedIndexRebuildReport {
  u64 record_count = 0;
  u64 namespace_entries = 0;
  u64 payload_entries = 0;
  u64 duration_ms = 0;
  bool operator==(const DerivedIndexRebuildReport&) const = default;
};

struct TextIndexRebuildReport {
  u64 record_count = 0;
  u64 posting_entries = 0;
  u64 doc_stats_entries = 0;
  u64 term_stats_entries = 0;
  u64 namespace_stats_entries = 0;
  u64 duration_ms = 0;
  bool success = false;  // set by the repair only
  bool operator==(const TextIndexRebuildReport&) const = default;
};

struct SparseIndexRebuildReport {
  u64 record_count = 0;
  u64 posting_entries = 0;
  u64 duration_ms = 0;
  bool operator==(const SparseIndexRebuildReport&) const = default;
};

struct IndexRebuildReport {
  u64 scanned_nodes = 0;
  u64 indexed_vectors = 0;
  u64 skipped_tombstones = 0;
  u64 duration_ms = 0;
  u64 derived_rebuild_ms = 0;
  std::string index_path;
  bool success = false;
  bool operator==(const IndexRebuildReport&) const = default;
};

}  // namespace zuruver::memory
