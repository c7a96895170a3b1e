// The state records of the three derived-index families in "internal_metadata" (format and
// entry counts, compared with the partitions at open), and the readers of the text statistics
// with their caches. State records are their fields as varints (texts: varint length and
// bytes), one after the other, with no tag or checksum.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "memory/index_store.h"
#include "memory/record.h"
#include "memory/text_index.h"

namespace zuruver::memory {

inline constexpr std::string_view kDerivedIndexStateKey = "derived_index_state";
inline constexpr std::string_view kTextIndexStateKey = "text_index_state";
inline constexpr std::string_view kSparseIndexStateKey = "sparse_index_state";

inline constexpr u32 kTextSchemaVersion = 3;
inline constexpr std::string_view kTextTokenizer = "lowercase-ascii-alnum";
inline constexpr u32 kTextTokenizerVersion = 1;
// Backslash-zero pairs, not zero bytes.
inline constexpr std::string_view kTextKeyFormat = "namespace\\0token\\0key";

struct DerivedIndexState {
  u32 version = 1;
  u64 built_at_ms = 0;
  u64 record_count = 0;
  u64 namespace_entries = 0;
  u64 payload_entries = 0;
  bool operator==(const DerivedIndexState&) const = default;
};

struct TextIndexState {
  u32 schema_version = kTextSchemaVersion;
  std::string tokenizer{kTextTokenizer};
  u32 tokenizer_version = kTextTokenizerVersion;
  std::string key_format{kTextKeyFormat};
  u64 built_at_ms = 0;
  u64 record_count = 0;
  u64 posting_entries = 0;
  u64 doc_stats_entries = 0;
  u64 term_stats_entries = 0;
  u64 namespace_stats_entries = 0;
  bool operator==(const TextIndexState&) const = default;
};

struct SparseIndexState {
  u32 version = 1;
  u64 built_at_ms = 0;
  u64 record_count = 0;  // with or without a sparse vector
  u64 posting_entries = 0;
  bool operator==(const SparseIndexState&) const = default;
};

Bytes encode_derived_index_state(const DerivedIndexState& s);
Bytes encode_text_index_state(const TextIndexState& s);
Bytes encode_sparse_index_state(const SparseIndexState& s);
Result<DerivedIndexState> decode_derived_index_state(std::string_view bytes);
Result<TextIndexState> decode_text_index_state(std::string_view bytes);
Result<SparseIndexState> decode_sparse_index_state(std::string_view bytes);

// None when no record is stored.
Result<std::optional<DerivedIndexState>> load_derived_index_state(IndexStore& store);
Result<std::optional<TextIndexState>> load_text_index_state(IndexStore& store);
Result<std::optional<SparseIndexState>> load_sparse_index_state(IndexStore& store);
Status write_derived_index_state(IndexStore& store, const DerivedIndexState& s);
Status write_text_index_state(IndexStore& store, const TextIndexState& s);
Status write_sparse_index_state(IndexStore& store, const SparseIndexState& s);

// A state of the current format built now.
TextIndexState fresh_text_index_state(u64 record_count, u64 posting_entries, u64 doc_stats_entries,
                                      u64 term_stats_entries, u64 namespace_stats_entries);
// True when the state names the current schema, tokenizer and key format.
bool text_index_state_is_current(const TextIndexState& s);

// One record's move: as stored before (none for a first write) and after (none for a delete).
struct RecordReplacement {
  const MemoryRecord* old_rec = nullptr;
  const MemoryRecord* new_rec = nullptr;
};

// Move the counters by one replacement (old -> new, either absent); an absent or foreign-format
// state is left alone. Counters saturate at 0 and 2^64 - 1.
Status adjust_text_index_state_after_replace(IndexStore& store, const MemoryRecord* old_rec,
                                             const MemoryRecord* new_rec, i64 record_delta,
                                             i64 term_entry_delta, i64 namespace_entry_delta);
Status adjust_sparse_index_state_after_replace(IndexStore& store, const MemoryRecord* old_rec,
                                               const MemoryRecord* new_rec);
// The same for many replacements of distinct records, applied in order, with one state write.
Status adjust_text_index_state_after_replacements(IndexStore& store,
                                                  std::span<const RecordReplacement> changes,
                                                  i64 record_delta, i64 term_entry_delta,
                                                  i64 namespace_entry_delta);
Status adjust_sparse_index_state_after_replacements(IndexStore& store,
                                                    std::span<const RecordReplacement> changes);
// The same as the put of the new state, for the batch of the entries it counts (none: left
// alone). `distinct_terms`, when given, holds each change's distinct token counts (old record,
// new record; 0 for none) as its caller already has them, sparing a second tokenising.
Result<std::optional<BackendWriteOp>> text_index_state_op_after_replacements(
    IndexStore& store, std::span<const RecordReplacement> changes, i64 record_delta,
    i64 term_entry_delta, i64 namespace_entry_delta,
    std::span<const std::pair<u64, u64>> distinct_terms = {});
Result<std::optional<BackendWriteOp>> sparse_index_state_op_after_replacements(
    IndexStore& store, std::span<const RecordReplacement> changes);

// Statistics readers, each through its cache.
Result<std::optional<TextDocStats>> load_text_doc_stats(IndexStore& store, std::string_view ns,
                                                        std::string_view key);
Result<std::optional<TextTermStats>> load_text_term_stats(IndexStore& store, std::string_view ns,
                                                          std::string_view token);
Result<std::optional<TextNamespaceStats>> load_text_namespace_stats(IndexStore& store,
                                                                    std::string_view ns);

std::optional<std::pair<std::string, std::string>> parse_term_stats_key(std::string_view key);
std::optional<std::string> parse_namespace_stats_key(std::string_view key);

// A statistic moved by a signed amount, refused (never clamped) outside [0, 2^64 - 1] with
// Validation on "stats": "text index <name> would go negative" / "... exceeds supported range".
Result<u64> checked_stats_value(i128 value, std::string_view name);

}  // namespace zuruver::memory
