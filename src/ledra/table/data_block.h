// Data blocks: sorted internal entries with prefix truncation against the restart key,
// point reads (hash index first, then binary search) and a two-ended iterator with seeks.
// Meta blocks use the same format (restart interval 1, no hash index).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ledra/entry_view.h"
#include "ledra/internal_key.h"
#include "ledra/table/block.h"
#include "ledra/table/block_layout.h"

namespace ledra {

// A parsed item that points into the block instead of copying.
struct DataBlockParsedItem {
  std::uint32_t end = 0;  // offset after the item
  ValueType value_type = ValueType::Value;
  SeqNo seqno = 0;
  KeyLoc prefix;  // shared prefix, inside the restart key (empty for full items)
  KeyLoc rest;    // the whole key of a full item, or the bytes after the prefix
  KeyLoc value;

  KeyLoc key_loc() const { return rest; }  // meaningful for full items only
  std::size_t key_size() const { return std::size_t{prefix.len} + rest.len; }
};

struct DataBlockParser {
  using Parsed = DataBlockParsedItem;
  static ParseOutcome parse_full(const std::uint8_t* data, std::size_t pos, std::size_t end,
                                 Parsed& out);
  static ParseOutcome parse_truncated(const std::uint8_t* data, std::size_t pos, std::size_t end,
                                      KeyLoc base, Parsed& out);
  static ParseOutcome parse_restart_key(const std::uint8_t* data, std::size_t pos, std::size_t end,
                                        KeyLoc& key, std::uint64_t& seqno);
};

class DataBlock {
 public:
  class Iter;

  // Checks the trailer of a payload (the block's checksum was verified on read).
  static Result<DataBlock> open(Slice payload);
  static Result<DataBlock> from_block(const Block& block) { return open(block.data); }

  // Appends one payload for a non-empty, sorted list of entries.
  static void encode_into(std::vector<std::uint8_t>& out, std::span<const InternalValue> items,
                          std::uint8_t restart_interval, float hash_ratio);

  // The newest version of `key` with a seqno strictly below `seqno`, if any.
  Result<std::optional<InternalValue>> point_read(std::span<const std::uint8_t> key,
                                                  SeqNo seqno) const;

  Iter iter() const&;
  Iter iter() &&;  // hands the payload on

  const Slice& payload() const { return payload_; }
  const BlockTrailer& trailer() const { return trailer_; }
  std::uint32_t item_count() const { return trailer_.item_count; }

 private:
  DataBlock(Slice payload, BlockTrailer t) : payload_(std::move(payload)), trailer_(t) {}
  Slice payload_;
  BlockTrailer trailer_;
};

// Double-ended iterator over the entries. Seeks are made on a fresh iterator, before any
// item was taken from the side they position.
class DataBlock::Iter {
 public:
  std::optional<Result<InternalValue>> next();
  std::optional<Result<InternalValue>> next_back();
  // The next entries from the front as views into the block, into `out` (up to its size),
  // in one go: the
  // per-entry work of a scan is a loop over the items here, not a call through every layer
  // per entry. Keys cut against their restart key are put together in `keys` (grown as a
  // long key needs), which the next call writes over: the views are valid until then.
  // Returns how many; an error met after some entries is put in `error` and those before it
  // are still returned, so that they come out first.
  std::size_t next_views(std::span<EntryView> out, std::vector<std::uint8_t>& keys,
                         std::optional<Error>& error);

  // Forward side: skip keys below the needle; true when the next key equals it.
  Result<bool> seek(std::span<const std::uint8_t> needle);
  // Forward side: skip keys up to the needle; true when a greater key follows.
  Result<bool> seek_exclusive(std::span<const std::uint8_t> needle);
  // seek() and seek_exclusive() in two halves, for a reader placing several blocks before it
  // reads any (their loads then overlap): to the restart the search picks, then past the keys
  // below the needle (with `exclusive`, not above it).
  Result<void> seek_restart(std::span<const std::uint8_t> needle);
  Result<bool> finish_seek(std::span<const std::uint8_t> needle, bool exclusive) {
    return scan_to(needle, exclusive);
  }
  // Backward side: skip keys above the needle; true when the next key from the back equals it.
  Result<bool> seek_upper(std::span<const std::uint8_t> needle);
  // Backward side: skip keys from the needle up; true when a smaller key is next.
  Result<bool> seek_upper_exclusive(std::span<const std::uint8_t> needle);

  // For a block not read lately, before a forward seek: starts loading the restart keys the
  // seek's search compares, and has the seek load the items from the restart it picks to
  // the end of the block (what it and the steps after it read), not the whole block.
  void prefetch_for_seek();

 private:
  friend class DataBlock;
  Iter(Slice payload, const BlockTrailer& t) : dec_(std::move(payload), t) {}

  // Number of restart keys below (or, with `or_equal`, not above) the needle.
  Result<std::uint32_t> count_restarts(std::span<const std::uint8_t> needle, bool or_equal);
  // The forward side to restart point j, whose items on are loaded when prefetch_for_seek()
  // asked.
  Result<void> seek_forward_to_restart(std::uint32_t j);
  // The forward side past the keys below the needle (with `exclusive`, not above it), the
  // item after them left as the look-ahead: seek() and seek_exclusive() after the search.
  Result<bool> scan_to(std::span<const std::uint8_t> needle, bool exclusive);
  int compare_key(const DataBlockParsedItem& item, std::span<const std::uint8_t> needle) const;
  Result<InternalValue> materialize(const DataBlockParsedItem& item) const;
  std::optional<Result<InternalValue>> convert(std::optional<Result<DataBlockParsedItem>> x) const;
  Result<std::optional<InternalValue>> scan_for(std::span<const std::uint8_t> key, SeqNo seqno);

  LookaheadDecoder<DataBlockParser> dec_;
  bool prefetch_seek_ = false;
};

}  // namespace ledra
