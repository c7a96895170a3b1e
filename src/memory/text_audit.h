// The text-index audit: what the index should hold, derived from the records, compared with
// what it holds (keys only, or keys and values in the deep audit).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/types.h"

namespace zuruver::memory {

struct ExpectedTextIndexEntries {
  std::map<std::string, std::string> entries;  // key -> exact value
  u64 record_count = 0;
  u64 posting_entries = 0;
  u64 doc_stats_entries = 0;
  u64 term_stats_entries = 0;
  u64 namespace_stats_entries = 0;
  u64 records_scanned = 0;
  std::set<std::string> namespaces;
};

struct TextIndexAuditReport {
  u32 schema_version = 3;
  std::string tokenizer;
  u32 tokenizer_version = 1;
  std::string key_format;
  std::optional<std::string> namespace_filter;
  std::vector<std::string> namespaces_audited;
  u64 records_scanned = 0;
  u64 expected_entries = 0;
  u64 actual_entries = 0;
  u64 missing_entries = 0;
  u64 unexpected_entries = 0;
  u64 value_mismatches = 0;
  u64 unreadable_entries = 0;
  u64 mismatches = 0;
  bool deep_audit = false;
  u64 position_errors = 0;
  u64 tf_errors = 0;
  u64 df_errors = 0;
  u64 doc_len_errors = 0;
  u64 logical_corruptions = 0;
  bool state_valid = false;
  std::string state_status;
  u64 duration_ms = 0;
  bool passed = false;
  std::string status;
};

struct TextStateAuditStatus {
  bool state_valid = false;
  std::string state_status;
};

}  // namespace zuruver::memory
