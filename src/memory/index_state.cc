/*
 * Keeps the bookkeeping of the derived, text and sparse indexes: it encodes, decodes, loads and
 * stores one state record per family under fixed metadata keys, and reads the text statistics.
 * After records change, the op builders load the stored state, move its counters with saturating
 * arithmetic and return a single put; the adjust functions wrap them and do the write themselves.
 * The statistics loaders look in the store's shared cache first, then in the text partition, and
 * insert under a stamp obtained before the partition read. State counters clamp at their limits,
 * whereas `checked_stats_value` refuses a value out of range.
 */
#include "memory/index_state.h"

#include <limits>

#include "core/codec.h"
#include "core/log.h"
#include "memory/internal/helpers.h"

namespace zuruver::memory {
namespace {

// The logger is looked up on the first call and the reference is kept for later ones.
spdlog::logger& text_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::serialization::impl_text_index");
  return log;
}

// A stored record that does not decode: the serializer's own fault text.
Error stored_record_error(const Error& err) {
  // Only the error's code survives, Custom when it has none; the message is rebuilt from that
  // code, so one fault reads the same whichever field it struck.
  SerializerError code = err.serializer_code().value_or(SerializerError::Custom);
  return Error::serialization(SerializerMsgError(std::string(serializer_fault_text(code)), code));
}

// Yields the decoded value, or returns the rebuilt error from the enclosing function. It therefore
// works only inside functions whose return type accepts `std::unexpected` of an Error. It relies
// on the statement-expression extension of GCC and Clang.
#define STATE_DECODE(expr)                                            \
  __extension__({                                                     \
    auto&& r_ = (expr);                                               \
    if (!r_) return std::unexpected(stored_record_error(r_.error())); \
    std::move(r_).value();                                            \
  })

u64 apply_delta(u64 v, i64 d) {
  // The delta is widened to i128 before it is negated, because the lowest i64, -2^63, has no
  // positive counterpart in i64. For example v = 5 with d = -2 gives 3, and d = -9 stops at 0.
  return d >= 0 ? sat_add(v, static_cast<u64>(d)) : sat_sub(v, static_cast<u64>(-(i128)d));
}

// Keeps three outcomes apart: a failed read or decode is an error, a missing record is an empty
// optional, and a readable one is a filled optional. An empty but present value still reaches the
// decoder and fails there.
template <class T, class Decode>
Result<std::optional<T>> load_state(IndexStore& store, std::string_view key, Decode decode) {
  auto bytes = ZR_TRY(store.get(BackendPartition::InternalMetadata, key));
  if (!bytes) return std::optional<T>();
  return std::optional<T>(ZR_TRY(decode(*bytes)));
}

// A loader's error for a stored statistic that does not decode wraps the decoder's error.
Error wrap_stats_error(const Error& err) {
  // Unlike `stored_record_error`, this keeps the whole inner text, so the "Serialization error: "
  // prefix appears twice in the final message. The code is carried over as well.
  return Error::serialization(
      SerializerMsgError(err.to_string(), err.serializer_code().value_or(SerializerError::Custom)));
}

std::string raw_bytes(std::string_view b) {
  return debug_bytes(reinterpret_cast<const u8*>(b.data()), b.size());
}

}  // namespace

// Field order is the format, since nothing in the bytes names a field. A change here must be
// mirrored in `decode_derived_index_state`, and records already stored would still have the old
// order.
Bytes encode_derived_index_state(const DerivedIndexState& s) {
  Bytes out;
  Encoder enc(out);
  enc.put_u32(s.version);
  enc.put_u64(s.built_at_ms);
  enc.put_u64(s.record_count);
  enc.put_u64(s.namespace_entries);
  enc.put_u64(s.payload_entries);
  return out;
}

// Each text carries its length in front: the 21-byte tokenizer name is written as 0x15 and then
// its bytes. The format fields are stored with the counts so that `text_index_state_is_current`
// can judge a loaded record.
Bytes encode_text_index_state(const TextIndexState& s) {
  Bytes out;
  Encoder enc(out);
  enc.put_u32(s.schema_version);
  enc.put_str(s.tokenizer);
  enc.put_u32(s.tokenizer_version);
  enc.put_str(s.key_format);
  enc.put_u64(s.built_at_ms);
  enc.put_u64(s.record_count);
  enc.put_u64(s.posting_entries);
  enc.put_u64(s.doc_stats_entries);
  enc.put_u64(s.term_stats_entries);
  enc.put_u64(s.namespace_stats_entries);
  return out;
}

// Worked example: {1, 300, 2, 3} becomes 01 ac 02 02 03, where 300 takes the two bytes ac 02.
Bytes encode_sparse_index_state(const SparseIndexState& s) {
  Bytes out;
  Encoder enc(out);
  enc.put_u32(s.version);
  enc.put_u64(s.built_at_ms);
  enc.put_u64(s.record_count);
  enc.put_u64(s.posting_entries);
  return out;
}

// Fails at the first field that cannot be read, so an empty input fails on the version. The
// version is not judged, and bytes left after the last field are ignored.
Result<DerivedIndexState> decode_derived_index_state(std::string_view bytes) {
  Decoder dec(bytes);
  DerivedIndexState s;
  s.version = STATE_DECODE(dec.get_u32());
  s.built_at_ms = STATE_DECODE(dec.get_u64());
  s.record_count = STATE_DECODE(dec.get_u64());
  s.namespace_entries = STATE_DECODE(dec.get_u64());
  s.payload_entries = STATE_DECODE(dec.get_u64());
  return s;
}

Result<TextIndexState> decode_text_index_state(std::string_view bytes) {
  Decoder dec(bytes);
  TextIndexState s;
  // A foreign schema version is not an error here, but the rest must still parse in this layout.
  // Whether the state may be used is decided later by `text_index_state_is_current`.
  s.schema_version = STATE_DECODE(dec.get_u32());
  s.tokenizer = STATE_DECODE(dec.get_str());
  s.tokenizer_version = STATE_DECODE(dec.get_u32());
  s.key_format = STATE_DECODE(dec.get_str());
  s.built_at_ms = STATE_DECODE(dec.get_u64());
  s.record_count = STATE_DECODE(dec.get_u64());
  s.posting_entries = STATE_DECODE(dec.get_u64());
  s.doc_stats_entries = STATE_DECODE(dec.get_u64());
  s.term_stats_entries = STATE_DECODE(dec.get_u64());
  s.namespace_stats_entries = STATE_DECODE(dec.get_u64());
  return s;
}

Result<SparseIndexState> decode_sparse_index_state(std::string_view bytes) {
  Decoder dec(bytes);
  SparseIndexState s;
  s.version = STATE_DECODE(dec.get_u32());
  s.built_at_ms = STATE_DECODE(dec.get_u64());
  s.record_count = STATE_DECODE(dec.get_u64());
  s.posting_entries = STATE_DECODE(dec.get_u64());
  return s;
}

Result<std::optional<DerivedIndexState>> load_derived_index_state(IndexStore& store) {
  return load_state<DerivedIndexState>(store, kDerivedIndexStateKey, decode_derived_index_state);
}
Result<std::optional<TextIndexState>> load_text_index_state(IndexStore& store) {
  return load_state<TextIndexState>(store, kTextIndexStateKey, decode_text_index_state);
}
Result<std::optional<SparseIndexState>> load_sparse_index_state(IndexStore& store) {
  return load_state<SparseIndexState>(store, kSparseIndexStateKey, decode_sparse_index_state);
}

// Writes the full state as given, without merging it with the stored one, so a caller changing one
// count must carry over the others. The store's refusal, as when it is read-only, comes back as
// the Status.
Status write_derived_index_state(IndexStore& store, const DerivedIndexState& s) {
  return store.put_to_partition(BackendPartition::InternalMetadata, kDerivedIndexStateKey,
                                encode_derived_index_state(s));
}
Status write_text_index_state(IndexStore& store, const TextIndexState& s) {
  return store.put_to_partition(BackendPartition::InternalMetadata, kTextIndexStateKey,
                                encode_text_index_state(s));
}
Status write_sparse_index_state(IndexStore& store, const SparseIndexState& s) {
  return store.put_to_partition(BackendPartition::InternalMetadata, kSparseIndexStateKey,
                                encode_sparse_index_state(s));
}

TextIndexState fresh_text_index_state(u64 record_count, u64 posting_entries, u64 doc_stats_entries,
                                      u64 term_stats_entries, u64 namespace_stats_entries) {
  // The four format fields keep their struct defaults, which are the current constants, so the
  // result passes `text_index_state_is_current`.
  TextIndexState s;
  s.built_at_ms = now_ms();
  s.record_count = record_count;
  s.posting_entries = posting_entries;
  s.doc_stats_entries = doc_stats_entries;
  s.term_stats_entries = term_stats_entries;
  s.namespace_stats_entries = namespace_stats_entries;
  return s;
}

// All four format fields must match; counts and build time play no part. A key format holding real
// zero bytes is 19 bytes long and differs from the 21-byte constant with its written-out
// backslash-zero pairs.
bool text_index_state_is_current(const TextIndexState& s) {
  return s.schema_version == kTextSchemaVersion && s.tokenizer == kTextTokenizer &&
         s.tokenizer_version == kTextTokenizerVersion && s.key_format == kTextKeyFormat;
}

Status adjust_text_index_state_after_replace(IndexStore& store, const MemoryRecord* old_rec,
                                             const MemoryRecord* new_rec, i64 record_delta,
                                             i64 term_entry_delta, i64 namespace_entry_delta) {
  // The span points at this local, which is enough because the call finishes with it before
  // returning.
  const RecordReplacement one{old_rec, new_rec};
  return adjust_text_index_state_after_replacements(store, {&one, 1}, record_delta,
                                                    term_entry_delta, namespace_entry_delta);
}

Status adjust_text_index_state_after_replacements(IndexStore& store,
                                                  std::span<const RecordReplacement> changes,
                                                  i64 record_delta, i64 term_entry_delta,
                                                  i64 namespace_entry_delta) {
  auto op = ZR_TRY(text_index_state_op_after_replacements(store, changes, record_delta,
                                                          term_entry_delta, namespace_entry_delta));
  // No op means there is no state or it has a foreign format. That counts as success and nothing
  // is written, so a first state has to come from `write_text_index_state`.
  if (!op) return {};
  return store.put_to_partition(BackendPartition::InternalMetadata, op->key, op->value);
}

Result<std::optional<BackendWriteOp>> text_index_state_op_after_replacements(
    IndexStore& store, std::span<const RecordReplacement> changes, i64 record_delta,
    i64 term_entry_delta, i64 namespace_entry_delta,
    std::span<const std::pair<u64, u64>> distinct_terms) {
  auto loaded = ZR_TRY(load_text_index_state(store));
  // Counts made with the current tokenizer must not be mixed into a state built under another
  // format, so such a state is left as it was.
  if (!loaded || !text_index_state_is_current(*loaded)) return std::optional<BackendWriteOp>();
  TextIndexState s = *loaded;
  // The supplied counts are used only when there is one pair per change, matched by position. With
  // any other size, including the empty default, they are ignored as a whole and the payloads are
  // tokenised here.
  const bool given = distinct_terms.size() == changes.size();
  // A record contributes one posting per distinct token, not per occurrence: "a b b c" counts 3.
  auto distinct = [](const MemoryRecord* r) -> u64 {
    return r ? token_counts(r->payload).size() : 0;
  };
  // Which side is present decides the move: only new adds a record, only old removes one, both
  // leave the record count alone, and neither changes nothing.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& [old_rec, new_rec] = changes[i];
    const u64 old_n = given ? distinct_terms[i].first : distinct(old_rec);
    const u64 new_n = given ? distinct_terms[i].second : distinct(new_rec);
    if (new_rec && !old_rec) {
      s.record_count = sat_add(s.record_count, 1);
      s.posting_entries = sat_add(s.posting_entries, new_n);
    } else if (old_rec && !new_rec) {
      s.record_count = sat_sub(s.record_count, 1);
      s.posting_entries = sat_sub(s.posting_entries, old_n);
    } else if (old_rec && new_rec) {
      // Subtracting first matters because both steps saturate: at the maximum, swapping 3 tokens
      // for 3 others leaves the count unchanged, while adding first would clamp and then lose 3.
      s.posting_entries = sat_add(sat_sub(s.posting_entries, old_n), new_n);
    }
  }
  // These deltas are totals for the whole span, applied once after the loop. They come from the
  // caller and are not checked against the changes, so `record_delta` has to agree with the record
  // moves counted above. The build time stays as loaded.
  s.doc_stats_entries = apply_delta(s.doc_stats_entries, record_delta);
  s.term_stats_entries = apply_delta(s.term_stats_entries, term_entry_delta);
  s.namespace_stats_entries = apply_delta(s.namespace_stats_entries, namespace_entry_delta);
  return std::optional<BackendWriteOp>(BackendWriteOp::put(
      BackendPartition::InternalMetadata, Bytes(kTextIndexStateKey), encode_text_index_state(s)));
}

Status adjust_sparse_index_state_after_replace(IndexStore& store, const MemoryRecord* old_rec,
                                               const MemoryRecord* new_rec) {
  const RecordReplacement one{old_rec, new_rec};
  return adjust_sparse_index_state_after_replacements(store, {&one, 1});
}

Status adjust_sparse_index_state_after_replacements(IndexStore& store,
                                                    std::span<const RecordReplacement> changes) {
  auto op = ZR_TRY(sparse_index_state_op_after_replacements(store, changes));
  if (!op) return {};
  return store.put_to_partition(BackendPartition::InternalMetadata, op->key, op->value);
}

Result<std::optional<BackendWriteOp>> sparse_index_state_op_after_replacements(
    IndexStore& store, std::span<const RecordReplacement> changes) {
  auto loaded = ZR_TRY(load_sparse_index_state(store));
  // 1 is the default version of `SparseIndexState`; a state with any other version is left
  // untouched.
  if (!loaded || loaded->version != 1) return std::optional<BackendWriteOp>();
  SparseIndexState s = *loaded;
  // One posting per entry of the sparse vector, 0 without a vector. A record without one still
  // counts in `record_count`: storing one plain record and one with two dimensions gives 2 records
  // and 2 postings.
  auto dims = [](const MemoryRecord* r) -> u64 {
    return r && r->sparse_vector ? r->sparse_vector->size() : 0;
  };
  for (const auto& [old_rec, new_rec] : changes) {
    if (new_rec && !old_rec) {
      s.record_count = sat_add(s.record_count, 1);
      s.posting_entries = sat_add(s.posting_entries, dims(new_rec));
    } else if (old_rec && !new_rec) {
      s.record_count = sat_sub(s.record_count, 1);
      s.posting_entries = sat_sub(s.posting_entries, dims(old_rec));
    } else if (old_rec && new_rec) {
      // Replacing a two-dimension vector by none takes 2 postings off and adds 0, while the record
      // count stays.
      s.posting_entries = sat_add(sat_sub(s.posting_entries, dims(old_rec)), dims(new_rec));
    }
  }
  return std::optional<BackendWriteOp>(BackendWriteOp::put(
      BackendPartition::InternalMetadata, Bytes(kSparseIndexStateKey), encode_sparse_index_state(s)));
}

Result<std::optional<TextDocStats>> load_text_doc_stats(IndexStore& store, std::string_view ns,
                                                        std::string_view key) {
  TextStatsCache& cache = store.text_stats_cache();
  // On a miss the lookup also returns a stamp. `insert_doc` below needs that stamp, not a newer
  // one, so that a value read before a concurrent write is not kept.
  auto found = cache.find_doc(ns, key);
  if (found.stats) return found.stats;
  auto bytes = ZR_TRY(store.get(BackendPartition::TextIndex, doc_stats_key(ns, key)));
  // Absence is not cached, so each lookup of a missing entry reads the store again.
  if (!bytes) return std::optional<TextDocStats>();
  auto stats = decode_doc_stats(*bytes, ns, key);
  if (!stats) return std::unexpected(wrap_stats_error(stats.error()));
  cache.insert_doc(ns, key, *stats, found.stamp);
  return std::optional<TextDocStats>(*stats);
}

Result<std::optional<TextTermStats>> load_text_term_stats(IndexStore& store, std::string_view ns,
                                                          std::string_view token) {
  TextStatsCache& cache = store.text_stats_cache();
  // The stamp must be taken before the partition is read. Say this load reads df 1, then a writer
  // stores 2 and refreshes the cache: the insert with the older stamp is dropped. A stamp taken
  // after the read would let 1 back in, and the next write would add its delta to the wrong count.
  const u64 stamp = cache.term_stamp();
  if (auto hit = cache.find_term(ns, token)) return hit;
  auto bytes = ZR_TRY(store.get(BackendPartition::TextIndex, term_stats_key(ns, token)));
  if (!bytes) return std::optional<TextTermStats>();
  auto stats = decode_term_stats(*bytes);
  if (!stats) return std::unexpected(wrap_stats_error(stats.error()));
  cache.insert_term(std::string(ns), std::string(token), *stats, stamp);
  return std::optional<TextTermStats>(*stats);
}

Result<std::optional<TextNamespaceStats>> load_text_namespace_stats(IndexStore& store,
                                                                    std::string_view ns) {
  TextStatsCache& cache = store.text_stats_cache();
  std::string ns_s(ns);
  // Same order as for terms: stamp, cache, store, insert. `ns_s` serves the lookup and is moved
  // into the cache only at the insert, its last use.
  const u64 stamp = cache.namespace_stamp();
  if (auto hit = cache.find_namespace(ns_s)) return hit;
  auto bytes = ZR_TRY(store.get(BackendPartition::TextIndex, namespace_stats_key(ns)));
  if (!bytes) return std::optional<TextNamespaceStats>();
  auto stats = decode_namespace_stats(*bytes);
  if (!stats) return std::unexpected(wrap_stats_error(stats.error()));
  cache.insert_namespace(std::move(ns_s), *stats, stamp);
  return std::optional<TextNamespaceStats>(*stats);
}

// Splits a key of head, namespace, zero byte and token. The first zero ends the namespace, so
// later zeros stay in the token; "ns", zero, "tok" gives ("ns", "tok"). A bare head, another head
// or a missing zero is rejected silently, while invalid UTF-8 is also logged with the raw key. The
// returned strings are copies, independent of `key`.
std::optional<std::pair<std::string, std::string>> parse_term_stats_key(std::string_view key) {
  if (key.size() <= kTermHead.size() || !key.starts_with(kTermHead)) return std::nullopt;
  std::string_view rest = key.substr(kTermHead.size());
  std::size_t zero = rest.find('\0');
  if (zero == std::string_view::npos) return std::nullopt;
  std::string_view ns = rest.substr(0, zero);
  std::string_view token = rest.substr(zero + 1);
  if (!is_valid_utf8(ns)) {
    text_log().warn(log::with_field(
        log::with_field("Invalid UTF-8 namespace in term stats key", "e", "invalid utf-8"), "raw",
        raw_bytes(key)));
    return std::nullopt;
  }
  if (!is_valid_utf8(token)) {
    text_log().warn(log::with_field(
        log::with_field("Invalid UTF-8 token in term stats key", "e", "invalid utf-8"), "raw",
        raw_bytes(key)));
    return std::nullopt;
  }
  return std::pair<std::string, std::string>(ns, token);
}

// Everything after the head is the namespace, so a bare head gives the empty namespace rather than
// no result, unlike the term parser.
std::optional<std::string> parse_namespace_stats_key(std::string_view key) {
  if (!key.starts_with(kNamespaceHead)) return std::nullopt;
  std::string_view ns = key.substr(kNamespaceHead.size());
  if (!is_valid_utf8(ns)) {
    text_log().warn(log::with_field(
        log::with_field("Invalid UTF-8 in namespace stats key", "e", "invalid utf-8"), "raw",
        raw_bytes(key)));
    return std::nullopt;
  }
  return std::string(ns);
}

// Taking i128 lets the caller add a signed change to a u64 count without wrapping before the
// check: 0 with a change of -1 arrives as -1 and is refused, and so is 2^64, while 0 and 2^64 - 1
// pass.
Result<u64> checked_stats_value(i128 value, std::string_view name) {
  if (value < 0) {
    return std::unexpected(
        Error::validation("stats", fmt::format("text index {} would go negative", name)));
  }
  if (value > static_cast<i128>(kU64Max)) {
    return std::unexpected(
        Error::validation("stats", fmt::format("text index {} exceeds supported range", name)));
  }
  return static_cast<u64>(value);
}

}  // namespace zuruver::memory
