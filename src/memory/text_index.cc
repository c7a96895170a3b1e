/*
 * Turns text into tokens, and tokens into the keys, values and write operations of the text index,
 * and reads the values back. Indexed text passes through tokenize and record_terms, whose counts
 * and positions posting_ops_from_terms encodes as one put per token. Deletion derives its keys by
 * tokenizing the same text again, so both paths must split alike or postings would be left behind.
 * Queries take another path: they are cut at white space and keep their punctuation. Values come
 * in a short and a long form, and encoder and decoder must agree on the head that tells them
 * apart.
 */
#include "memory/text_index.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/codec.h"
#include "memory/record.h"
#include "memory/unicode.h"

namespace zuruver::memory {
namespace {

using storage::BackendPartition;

// Compares the whole code point, without narrowing it first, so a full-width A (U+FF21) is not
// taken for an ASCII letter.
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Closes the token being built. An empty one is ignored, so a run of separators such as ", " makes
// no empty tokens.
void finish_token(std::string& current, std::vector<std::string>& out) {
  if (current.empty()) return;
  if (current.size() > kMaxTokenBytes) {
    TEXT_TOKENS_TOO_LONG_TOTAL.add(1);
  } else {
    out.push_back(std::move(current));
  }
  // Needed after the move as well as after a drop: a moved-from string has no specified content,
  // and the next token is appended to it.
  current.clear();
}

// Cuts at white space, with start at the first byte after the last white-space character. In "a
// b" the first space yields "a", the second finds at equal to start and yields nothing, and the
// rest, "b", is added after the loop.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  std::size_t start = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = next_utf8(text, pos);
    if (is_white_space(c)) {
      // Lowercased as a whole word, not character by character, because the lowercase of a capital
      // sigma depends on its neighbours: it differs at the end of a word.
      if (at > start) words.push_back(lowercase_string(text.substr(start, at - start)));
      start = pos;
    }
  }
  if (text.size() > start) words.push_back(lowercase_string(text.substr(start)));
  return words;
}

// Keeps the serializer code next to the labelled text, so callers can still test the kind of
// fault. An error without such a code is reported as Custom.
template <class T>
Result<T> decode_failure(std::string_view label, const Error& err) {
  SerializerError code = err.serializer_code().value_or(SerializerError::Custom);
  return std::unexpected(Error::serialization(SerializerMsgError(
      fmt::format("{} decode error: {}", label, serializer_fault_text(code)), code)));
}

// Yields the decoded value, or returns the labelled failure from the function that uses it. That
// function must define ResultType, the value type of its own Result. It relies on the statement
// expressions of GCC and Clang.
#define TEXT_DECODE(label, expr)                                   \
  __extension__({                                                  \
    auto&& r_ = (expr);                                            \
    if (!r_) return decode_failure<ResultType>(label, r_.error()); \
    std::move(r_).value();                                         \
  })

}  // namespace

std::string_view serializer_fault_text(SerializerError code) {
  switch (code) {
    case SerializerError::UnexpectedEnd:
      return kEndOfBufferText;
    case SerializerError::VarintOverflow:
      return kVarintText;
    case SerializerError::InvalidUtf8:
      return kInvalidUtf8Text;
    default:
      return serializer_error_message(code);
  }
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII, nearly all of most texts, is lowered and split here without the decoder's calls.
    const auto b = static_cast<unsigned char>(text[pos]);
    // A byte below 0x80 is a whole character in UTF-8, never part of a longer one. Since pos is at
    // a character's start on each turn, the byte can be judged without decoding.
    if (b < 0x80) {
      ++pos;
      const char low = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      if (is_ascii_alnum(static_cast<char32_t>(low))) {
        current.push_back(low);
      } else {
        finish_token(current, out);
      }
      continue;
    }
    char32_t c = next_utf8(text, pos);
    // One character may become several: U+0130 lowers to i and a combining dot, so the i extends
    // the token and the dot ends it. The Kelvin sign lowers to a plain k and joins its word.
    char32_t low[3];
    int n = lowercase_char(c, low);
    for (int i = 0; i < n; ++i) {
      if (is_ascii_alnum(low[i])) {
        current.push_back(static_cast<char>(low[i]));
      } else {
        finish_token(current, out);
      }
    }
  }
  // Text that ends in a letter or digit has no separator to close its last token.
  finish_token(current, out);
  return out;
}

// Sorts token indices instead of tokens, then takes each run of equal tokens as one term. For "b a
// B c a b" the order becomes 1 4 0 2 5 3, which gives a at {1, 4}, b at {0, 2, 5} and c at {3}.
TextRecordTerms record_terms(std::string_view text) {
  TextRecordTerms t;
  std::vector<std::string> tokens = tokenize(text);
  constexpr u32 kMax = std::numeric_limits<u32>::max();
  // The token positions ordered by token, then position: both maps are filled in key order, each
  // distinct token appended once at their end, with no search per occurrence.
  std::vector<std::size_t> order(tokens.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort must be stable: equal tokens then keep their text order, and each position list comes
  // out ascending.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tokens[a] < tokens[b]; });
  for (std::size_t i = 0; i < order.size();) {
    std::string& token = tokens[order[i]];
    std::vector<u32> at;
    std::size_t j = i;
    for (; j < order.size() && tokens[order[j]] == token; ++j) {
      // Positions beyond 2^32 - 1 are held at that value instead of wrapping round to small ones.
      at.push_back(order[j] > kMax ? kMax : static_cast<u32>(order[j]));
    }
    const std::size_t tf = j - i;
    t.term_frequencies.emplace_hint(t.term_frequencies.end(), token,
                                    tf > kMax ? kMax : static_cast<u32>(tf));
    // The token may be moved only here: the loop above compares against it and the frequency map
    // has just copied it. Later runs never look at it again, since i skips to j.
    t.positions.emplace_hint(t.positions.end(), std::move(token), std::move(at));
    i = j;
  }
  // Counts the tokens kept, repeats included, so it is the sum of the term frequencies as long as
  // nothing saturates.
  t.doc_len = tokens.size() > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max()
                                                              : static_cast<u32>(tokens.size());
  return t;
}

std::map<std::string, u32> token_counts(std::string_view text) {
  std::map<std::string, u32> counts;
  for (auto& tok : tokenize(text)) {
    // A new token starts at zero. The test before the increment stops a full counter from wrapping
    // back to zero.
    u32& n = counts[std::move(tok)];
    if (n != std::numeric_limits<u32>::max()) ++n;
  }
  return counts;
}

std::set<std::string> unique_tokens(std::string_view text) {
  std::set<std::string> out;
  for (auto& tok : tokenize(text)) out.insert(std::move(tok));
  return out;
}

// Collects bytes into one buffer outside quotes and another inside, and splits a buffer when a
// quote ends it. For "x" followed by a quoted "b c", the plan has one phrase {b, c} and the terms
// b, c and x.
TextQueryPlan query_plan(std::string_view query) {
  TextQueryPlan plan;
  std::string free_buf;
  std::string phrase_buf;
  bool in_quotes = false;
  for (std::size_t pos = 0; pos < query.size();) {
    std::size_t at = pos;
    char32_t c = next_utf8(query, pos);
    if (c == '"') {
      if (!in_quotes) {
        // Flushed at the opening quote, so that text before and after a phrase cannot run
        // together: in a"b"c the outer words stay a and c instead of becoming ac.
        for (auto& w : split_words(free_buf)) plan.terms.insert(std::move(w));
        free_buf.clear();
        in_quotes = true;
      } else {
        std::vector<std::string> words = split_words(phrase_buf);
        // Quotes around nothing or around white space leave no phrase, so a plan never holds an
        // empty one. The words of a phrase also become terms, where repeats collapse, while the
        // phrase keeps order and repeats.
        if (!words.empty()) {
          for (const auto& w : words) plan.terms.insert(w);
          plan.phrases.push_back(std::move(words));
        }
        phrase_buf.clear();
        in_quotes = false;
      }
      continue;
    }
    (in_quotes ? phrase_buf : free_buf).append(query.substr(at, pos - at));
  }
  // The opening quote emptied free_buf and nothing was added to it since, so the unclosed text
  // cannot fuse with an earlier word.
  if (in_quotes) free_buf += phrase_buf;
  for (auto& w : split_words(free_buf)) plan.terms.insert(std::move(w));
  return plan;
}

TextQueryPlan literal_query_plan(std::string_view query) { return query_plan(query); }

// Positions count white-space words, not index tokens, so they cannot be mixed with those of
// record_terms: in "e-mail now" the word now is 1 here and 2 there.
std::map<std::string, std::vector<u32>> literal_token_positions(std::string_view text) {
  std::map<std::string, std::vector<u32>> out;
  std::vector<std::string> words = split_words(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    u32 pos =
        i > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max() : static_cast<u32>(i);
    out[words[i]].push_back(pos);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Keys

Bytes posting_key(std::string_view ns, std::string_view token, std::string_view key) {
  Bytes k;
  k.reserve(ns.size() + token.size() + key.size() + 2);
  k.append(ns);
  k.push_back('\0');
  k.append(token);
  k.push_back('\0');
  k.append(key);
  return k;
}

// The closing 00 is part of the prefix. Without it a scan for "al" would also match the postings
// of "alpha".
Bytes posting_prefix(std::string_view ns, std::string_view token) {
  Bytes k;
  k.reserve(ns.size() + token.size() + 2);
  k.append(ns);
  k.push_back('\0');
  k.append(token);
  k.push_back('\0');
  return k;
}

Bytes headed_key(std::string_view head, std::string_view ns, std::string_view tail) {
  Bytes k(head);
  k.append(ns);
  k.push_back('\0');
  k.append(tail);
  return k;
}

Bytes doc_stats_key(std::string_view ns, std::string_view key) {
  return headed_key(kDocHead, ns, key);
}

Bytes term_stats_key(std::string_view ns, std::string_view token) {
  return headed_key(kTermHead, ns, token);
}

// Nothing follows the namespace, not even a 00, so one namespace's key can be a prefix of
// another's. It has to be compared whole.
Bytes namespace_stats_key(std::string_view ns) {
  Bytes k(kNamespaceHead);
  k.append(ns);
  return k;
}

// Statistics keys are told apart by their head first, then the namespace must match up to its
// closing 00. A key of "ns1" is therefore not taken for one of "ns", as the byte after "ns" is 1
// and not 00.
bool text_index_key_belongs_to_namespace(std::string_view key, std::string_view ns) {
  auto begins_with = [&](std::string_view head) {
    // The length test comes first, so that the byte looked up after the namespace lies inside the
    // key.
    return key.size() >= head.size() + ns.size() + 1 && key.starts_with(head) &&
           key.substr(head.size(), ns.size()) == ns && key[head.size() + ns.size()] == '\0';
  };
  if (key.starts_with(kStatsHead)) {
    return begins_with(kTermHead) || begins_with(kDocHead) || key == namespace_stats_key(ns);
  }
  return key.size() >= ns.size() + 1 && key.starts_with(ns) && key[ns.size()] == '\0';
}

// ---------------------------------------------------------------------------------------------
// Values

namespace {
// The short form of a posting whose id is the one its namespace and key give (checked by the
// caller) and whose frequency is its count of positions.
Bytes derived_id_posting_value(const std::vector<u32>& positions) {
  Bytes out;
  // The reservation is an estimate, not a limit: small positions take one byte, and those from
  // 2^28 up take five.
  out.reserve(kDerivedIdHead.size() + 4 * positions.size());
  out.append(kDerivedIdHead);
  Encoder enc(out);
  for (u32 p : positions) enc.put_u32(p);
  return out;
}
}  // namespace

Bytes posting_value(std::string_view ns, std::string_view key, NodeId node_id, u32 tf,
                    const std::vector<u32>& positions) {
  // The short form has no room for a frequency, so a tf of 3 with two positions has to be written
  // in the long form or it would be read back as 2.
  if (tf != positions.size() || node_id != memory_node_id(ns, key)) {
    return posting_value(node_id, tf, positions);
  }
  return derived_id_posting_value(positions);
}

// Id 5, tf 3 and positions 0, 1, 2 become 05 03 03 00 01 02: id, frequency, count, then positions.
Bytes posting_value(NodeId node_id, u32 tf, const std::vector<u32>& positions) {
  Bytes out;
  Encoder enc(out);
  enc.put_u128(node_id);
  enc.put_u32(tf);
  enc.put_len(positions.size());
  for (u32 p : positions) enc.put_u32(p);
  return out;
}

Bytes doc_stats_value(std::string_view ns, std::string_view key, NodeId node_id, u32 doc_len) {
  // An id other than the derived one must be spelled out, since the decoder would otherwise
  // compute the wrong one.
  if (node_id != memory_node_id(ns, key)) return doc_stats_value(node_id, doc_len);
  Bytes out(kDerivedIdHead);
  Encoder(out).put_u32(doc_len);
  return out;
}

Bytes doc_stats_value(NodeId node_id, u32 doc_len) {
  Bytes out;
  Encoder enc(out);
  enc.put_u128(node_id);
  enc.put_u32(doc_len);
  return out;
}

Bytes term_stats_value(u64 df) {
  Bytes out;
  Encoder(out).put_u64(df);
  return out;
}

Bytes namespace_stats_value(u64 doc_count, u64 total_doc_len) {
  Bytes out;
  Encoder enc(out);
  enc.put_u64(doc_count);
  enc.put_u64(total_doc_len);
  return out;
}

Result<TextPosting> decode_posting(std::string_view bytes, std::string_view ns,
                                   std::string_view key) {
  using ResultType = TextPosting;
  TextPosting p;
  // The head cannot be the start of a long form: a varint is written in as few bytes as it needs,
  // so id 0 is 00 and id 128 is 80 01, never 80 00.
  if (bytes.starts_with(kDerivedIdHead)) {
    Decoder dec(bytes.substr(kDerivedIdHead.size()));
    p.node_id = memory_node_id(ns, key);
    while (!dec.at_end()) p.positions.push_back(TEXT_DECODE("text posting", dec.get_u32()));
    p.tf = static_cast<u32>(p.positions.size());
    return p;
  }
  Decoder dec(bytes);
  p.node_id = TEXT_DECODE("text posting", dec.get_u128());
  p.tf = TEXT_DECODE("text posting", dec.get_u32());
  u64 count = TEXT_DECODE("text posting", dec.get_u64());
  // Grow as positions arrive: the count is not trusted to size anything.
  for (u64 i = 0; i < count; ++i) p.positions.push_back(TEXT_DECODE("text posting", dec.get_u32()));
  return p;
}

Result<TextDocStats> decode_doc_stats(std::string_view bytes, std::string_view ns,
                                      std::string_view key) {
  using ResultType = TextDocStats;
  const bool derived = bytes.starts_with(kDerivedIdHead);
  Decoder dec(derived ? bytes.substr(kDerivedIdHead.size()) : bytes);
  TextDocStats d;
  // Only the long form reads an id from the bytes. In the short form the length comes right after
  // the head.
  d.node_id = derived ? memory_node_id(ns, key) : TEXT_DECODE("text doc stats", dec.get_u128());
  d.doc_len = TEXT_DECODE("text doc stats", dec.get_u32());
  return d;
}

Result<TextTermStats> decode_term_stats(std::string_view bytes) {
  using ResultType = TextTermStats;
  Decoder dec(bytes);
  TextTermStats t;
  t.df = TEXT_DECODE("text term stats", dec.get_u64());
  return t;
}

Result<TextNamespaceStats> decode_namespace_stats(std::string_view bytes) {
  using ResultType = TextNamespaceStats;
  Decoder dec(bytes);
  TextNamespaceStats s;
  s.doc_count = TEXT_DECODE("text namespace stats", dec.get_u64());
  s.total_doc_len = TEXT_DECODE("text namespace stats", dec.get_u64());
  return s;
}

// Gives the head of a short-form posting from a count over its bytes, without building the list of
// positions. On false, out is left untouched.
bool read_posting_head(std::string_view bytes, std::string_view ns, std::string_view key,
                       PostingHead& out) {
  if (bytes.starts_with(kDerivedIdHead)) {
    // tf is the position count: the varints' last bytes.
    const std::string_view positions = bytes.substr(kDerivedIdHead.size());
    // A set high bit on the last byte means that the last varint is cut short.
    if (!positions.empty() && (static_cast<u8>(positions.back()) & 0x80) != 0) return false;
    u64 tf = 0;
    // Each varint ends in exactly one byte with the high bit clear, so counting those counts the
    // positions: 00 ac 02 holds two, 0 and 300.
    for (char c : positions) tf += (static_cast<u8>(c) & 0x80) == 0 ? 1 : 0;
    out.node_id = memory_node_id(ns, key);
    out.tf = static_cast<u32>(std::min<u64>(tf, std::numeric_limits<u32>::max()));
    return true;
  }
  Decoder dec(bytes);
  auto id = dec.get_u128();
  if (!id) return false;
  auto tf = dec.get_u32();
  if (!tf) return false;
  auto count = dec.get_u64();
  if (!count) return false;
  if (*count > dec.remaining() / 4) return false;
  out.node_id = *id;
  out.tf = *tf;
  return true;
}

std::vector<BackendWriteOp> posting_ops_from_terms(std::string_view ns, std::string_view key,
                                                   const TextRecordTerms& terms, NodeId node_id) {
  std::vector<BackendWriteOp> ops;
  ops.reserve(terms.term_frequencies.size());
  static const std::vector<u32> kNoPositions;
  // The id test of posting_value, once for the record's every posting.
  const bool derived_id = node_id == memory_node_id(ns, key);
  for (const auto& [token, tf] : terms.term_frequencies) {
    auto it = terms.positions.find(token);
    // A term without a position list is still written, with its frequency and no positions. If the
    // frequency is not zero, the long form is used.
    const auto& positions = it == terms.positions.end() ? kNoPositions : it->second;
    ops.push_back(BackendWriteOp::put(BackendPartition::TextIndex, posting_key(ns, token, key),
                                      derived_id && tf == positions.size()
                                          ? derived_id_posting_value(positions)
                                          : posting_value(node_id, tf, positions)));
  }
  return ops;
}

// The text must be the one that was indexed: the keys are rebuilt from its tokens, and a token
// missing from it would keep its posting. Repeats give one delete, as they share a single posting.
std::vector<BackendWriteOp> posting_delete_ops(std::string_view ns, std::string_view key,
                                               std::string_view text) {
  std::vector<BackendWriteOp> ops;
  for (const auto& token : unique_tokens(text)) {
    ops.push_back(BackendWriteOp::del(BackendPartition::TextIndex, posting_key(ns, token, key)));
  }
  return ops;
}

}  // namespace zuruver::memory
