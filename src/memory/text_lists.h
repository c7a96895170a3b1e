// Stored posting lists of common words: for each word of a namespace whose postings number at
// least a threshold, one "internal_metadata" value holding the word's (place, tf) pairs, places
// in the namespace's length table (TextStatsCache::DocTable). A first search of a common word
// reads it instead of the word's postings key by key.
//
// The postings stay the source of truth; a list is derived data, used only while provably
// current: it records the text-index write generation (index_store.h) it was built under and a
// digest of the length table it names places in, and a search uses it only when both are the
// current ones. A damaged value (checksum) or an unknown form is not used; the search then reads
// the postings as without stored lists. Lists are built off the query path (after bulk loads).
//
// Layout ("internal_metadata"):
//   lists of a namespace  "text_lists" 00 ns          -> form 01, generation u64, table size u64,
//                                                        table digest u64, min df u64, crc32c u32
//   list of a word        "text_list" 00 ns 00 token  -> form, generation u64, table size u64,
//                                                        table digest u64, count u32, postings,
//                                                        crc32c u32 of all before it
// (fixed-width integers little-endian). The postings, by form:
//   01 (older builds, still read): count times varint (place delta << 1 | tf != 1) and, when
//      that bit is set, varint tf;
//   02: blocks of kTextListBlock postings (the last one shorter), each a u8 delta width d, a u8
//      tf byte, the block's place deltas in d bits each, then its tfs: (tf - 1)s in t bits each
//      when the tf byte is t, or, when it is 0x40 | w, a u8 count of the postings whose tf is
//      not 1, their indexes in the block in 7 bits each and their (tf - 2)s in w bits each. Bits
//      are packed from the low bit of each byte up, each run padded to a byte
//      (docs/memory_formats.md).
// Place deltas are from the previous posting's place (the first from 0).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/counters.h"
#include "memory/index_store.h"

namespace zuruver::memory {

inline constinit metrics::Counter TEXT_STORED_LISTS_USED_TOTAL;
inline constinit metrics::Counter TEXT_STORED_LISTS_REJECTED_TOTAL;

// Words with fewer postings are read key by key: their scan is short.
inline constexpr u64 kStoredListMinDf = 256;

inline constexpr std::string_view kTextListsHead{"text_lists\0", 11};
inline constexpr std::string_view kTextListHead{"text_list\0", 10};

Bytes text_lists_key(std::string_view ns);
Bytes text_list_key(std::string_view ns, std::string_view token);

// What a list is checked against: the write generation and the length table.
struct TextListStamp {
  u64 generation = 0;
  u64 table_size = 0;
  u64 table_digest = 0;
  bool operator==(const TextListStamp&) const = default;
};

struct TextListsInfo {
  TextListStamp stamp;
  u64 min_df = 0;
};

Bytes encode_text_lists_info(const TextListsInfo& info);
std::optional<TextListsInfo> decode_text_lists_info(std::string_view bytes);

enum class TextListForm : u8 { Varints = 1, Blocks = 2 };
inline constexpr std::size_t kTextListBlock = 128;

// `packed` holds place << 32 | tf, ascending.
Bytes encode_text_list(const TextListStamp& stamp, const std::vector<u64>& packed,
                       TextListForm form = TextListForm::Blocks);

// Takes a decoded list in runs of at most kTextListBlock postings, in list order: their places
// and tfs.
using TextListBlockFn = std::function<void(const u32* places, const u32* tfs, std::size_t n)>;
// Hands the list's postings to `block` as they are decoded, when `bytes` is an undamaged list of
// `stamp` (of either form) whose places lie in the table; false otherwise, found at any point
// (what `block` took is then not the list's).
bool decode_text_list(std::string_view bytes, const TextListStamp& stamp,
                      const TextListBlockFn& block);
// The list's postings appended to `packed` as place << 32 | tf; false (and `packed` as it was)
// otherwise.
bool decode_text_list(std::string_view bytes, const TextListStamp& stamp, std::vector<u64>& packed);

// The current write generation (0: no text-index write has recorded one).
Result<u64> load_text_write_generation(IndexStore& store);

// The namespace's stored lists when they are current for `table` (one read of the generation
// and one of the namespace's entry); none when there are none, or they are stale or damaged.
Result<std::optional<TextListsInfo>> current_text_lists(IndexStore& store, std::string_view ns,
                                                        const TextStatsCache::DocTable& table);

struct TextListsBuildReport {
  u64 namespaces = 0;  // namespaces whose lists were (re)built
  u64 lists = 0;
  u64 postings = 0;
};

// Builds the lists of every namespace whose lists are not current (words of at least `min_df`
// postings), and deletes the namespace's older lists. Reads the postings through `backend`,
// writes through `store` (no text-index write: the generation stays). A namespace whose
// postings change meanwhile keeps lists that are not current, which no search uses.
Result<TextListsBuildReport> build_text_lists(storage::StorageBackend& backend, IndexStore& store,
                                              u64 min_df = kStoredListMinDf);

}  // namespace zuruver::memory
