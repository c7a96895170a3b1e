// The text index: the tokenizer shared by indexing, rebuilds, audit and purge; the query plans of
// search, snippets and the text filter; and the byte layout of every key and value of the
// "text_index" partition. Pure functions: no state, no locks, no I/O.
//
// Partition layout (ns = namespace, key = record key, token = [a-z0-9]+):
//   posting           ns 00 token 00 key                 -> 80 00, varint positions to the end
//                                                           (or varint node_id, tf, count, positions)
//   document stats    FF "tarnu_text_v3" 00 "doc" 00 ns 00 key -> 80 00, varint doc_len
//                                                           (or varint node_id, doc_len)
//   term stats        FF "tarnu_text_v3" 00 "term" 00 ns 00 token -> varint df
//   namespace stats   FF "tarnu_text_v3" 00 "ns" 00 ns     -> varint doc_count, total_doc_len
// Namespaces never hold 00 or FF and keys never hold 00, so every statistics key sorts after
// every posting and each key splits unambiguously. A posting of a record whose node id is the
// one its namespace and key give leaves the id out, and its tf, which is its position count:
// the head 80 00 (a varint no encoder writes) says so; document statistics leave the id out the
// same way. Older folders hold only the form with the id; both are read.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/counters.h"
#include "core/error.h"
#include "core/types.h"
#include "storage/backend.h"

namespace zuruver::memory {

using storage::BackendWriteOp;
using storage::Bytes;

// The LSM engine refuses keys over 65,535 bytes. Namespaces (128) and keys (512) are bounded,
// so a token longer than this would make a posting or term-statistics key too long on some
// record: the tokenizer drops such tokens, once for every caller, and counts them here.
inline constexpr std::size_t kMaxTokenBytes = 65535 - 128 - 512 - 21;
inline constinit metrics::Counter TEXT_TOKENS_TOO_LONG_TOTAL;

// Texts of the serializer faults as every stored-record decoder reports them.
inline constexpr std::string_view kEndOfBufferText = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kVarintText =
    "Found a varint that didn't terminate. Is the usize too big for this platform?";
inline constexpr std::string_view kInvalidUtf8Text = "Tried to parse invalid utf-8";
std::string_view serializer_fault_text(SerializerError code);

struct TextRecordTerms {
  std::map<std::string, u32> term_frequencies;
  std::map<std::string, std::vector<u32>> positions;
  u32 doc_len = 0;
  bool operator==(const TextRecordTerms&) const = default;
};

struct TextQueryPlan {
  std::vector<std::vector<std::string>> phrases;
  std::set<std::string> terms;
  bool operator==(const TextQueryPlan&) const = default;
};

struct TextPosting {
  NodeId node_id = 0;
  u32 tf = 0;
  std::vector<u32> positions;
  bool operator==(const TextPosting&) const = default;
};

struct TextDocStats {
  NodeId node_id = 0;
  u32 doc_len = 0;
  bool operator==(const TextDocStats&) const = default;
};

struct TextTermStats {
  u64 df = 0;
  bool operator==(const TextTermStats&) const = default;
};

struct TextNamespaceStats {
  u64 doc_count = 0;
  u64 total_doc_len = 0;
  bool operator==(const TextNamespaceStats&) const = default;
};

// Each character is mapped to its full lowercase form and each character of that form judged
// alone: ASCII letters and digits extend the token, anything else ends it. Tokens longer than
// kMaxTokenBytes are dropped (and take no position).
std::vector<std::string> tokenize(std::string_view text);
TextRecordTerms record_terms(std::string_view text);
// Counts saturate at 2^32 - 1.
std::map<std::string, u32> token_counts(std::string_view text);
std::set<std::string> unique_tokens(std::string_view text);

// Splits at quotes into phrases and free words; words are white-space separated, lowercased
// whole, punctuation kept. An unclosed quote's text counts as free words.
TextQueryPlan query_plan(std::string_view query);
TextQueryPlan literal_query_plan(std::string_view query);
std::map<std::string, std::vector<u32>> literal_token_positions(std::string_view text);

// Keys.
inline constexpr std::string_view kStatsHead{"\xFFtarnu_text_v3\0", 15};
inline constexpr std::string_view kDocHead{"\xFFtarnu_text_v3\0doc\0", 19};
inline constexpr std::string_view kTermHead{"\xFFtarnu_text_v3\0term\0", 20};
inline constexpr std::string_view kNamespaceHead{"\xFFtarnu_text_v3\0ns\0", 18};

Bytes posting_key(std::string_view ns, std::string_view token, std::string_view key);
Bytes posting_prefix(std::string_view ns, std::string_view token);
// head, ns, 00, tail.
Bytes headed_key(std::string_view head, std::string_view ns, std::string_view tail);
Bytes doc_stats_key(std::string_view ns, std::string_view key);
Bytes term_stats_key(std::string_view ns, std::string_view token);
Bytes namespace_stats_key(std::string_view ns);
bool text_index_key_belongs_to_namespace(std::string_view key, std::string_view ns);

// Values.
inline constexpr std::string_view kDerivedIdHead{"\x80\0", 2};
// The posting of record (ns, key): without node id and tf when memory_node_id(ns, key) gives
// the id and tf counts the positions.
Bytes posting_value(std::string_view ns, std::string_view key, NodeId node_id, u32 tf,
                    const std::vector<u32>& positions);
// The form that names the node id.
Bytes posting_value(NodeId node_id, u32 tf, const std::vector<u32>& positions);
// Without the node id when memory_node_id(ns, key) gives it.
Bytes doc_stats_value(std::string_view ns, std::string_view key, NodeId node_id, u32 doc_len);
Bytes doc_stats_value(NodeId node_id, u32 doc_len);
Bytes term_stats_value(u64 df);
Bytes namespace_stats_value(u64 doc_count, u64 total_doc_len);

// Decoders fail with Serialization "<label> decode error: <fault>"; trailing bytes are ignored
// (a posting without its node id runs to the end). `ns` and `key` name the posting's or
// statistics' record: they give the node id a value leaves out.
Result<TextPosting> decode_posting(std::string_view bytes, std::string_view ns,
                                   std::string_view key);
Result<TextDocStats> decode_doc_stats(std::string_view bytes, std::string_view ns,
                                      std::string_view key);
Result<TextTermStats> decode_term_stats(std::string_view bytes);
Result<TextNamespaceStats> decode_namespace_stats(std::string_view bytes);

struct PostingHead {
  NodeId node_id = 0;
  u32 tf = 0;
};
// Node id and term frequency of a posting without materialising its positions. False when the
// posting is too short for what it declares (decode_posting then reports it).
bool read_posting_head(std::string_view bytes, std::string_view ns, std::string_view key,
                       PostingHead& out);

// One put per token, ascending.
std::vector<BackendWriteOp> posting_ops_from_terms(std::string_view ns, std::string_view key,
                                                   const TextRecordTerms& terms, NodeId node_id);
// One delete per distinct token of the indexed text, ascending.
std::vector<BackendWriteOp> posting_delete_ops(std::string_view ns, std::string_view key,
                                               std::string_view text);

}  // namespace zuruver::memory
