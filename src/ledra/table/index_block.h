// Index blocks: handles of data blocks (or of index/filter partitions), every item a full
// item at its own restart point, found by binary search alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ledra/table/block.h"
#include "ledra/table/block_handle.h"
#include "ledra/table/block_layout.h"

namespace ledra {

struct IndexBlockParsedItem {
  std::uint32_t end = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  SeqNo seqno = 0;
  KeyLoc key;
  KeyLoc key_loc() const { return key; }
};

struct IndexBlockParser {
  using Parsed = IndexBlockParsedItem;
  static ParseOutcome parse_full(const std::uint8_t* data, std::size_t pos, std::size_t end,
                                 Parsed& out);
  // Index items are never truncated; the decoder only asks with a restart interval above 1,
  // which open() refuses.
  static ParseOutcome parse_truncated(const std::uint8_t*, std::size_t, std::size_t, KeyLoc,
                                      Parsed&) {
    return ParseOutcome::corrupt();
  }
  static ParseOutcome parse_restart_key(const std::uint8_t* data, std::size_t pos, std::size_t end,
                                        KeyLoc& key, std::uint64_t& seqno);
};

class IndexBlock {
 public:
  class Iter;

  // Checks the trailer; index blocks always have restart interval 1.
  static Result<IndexBlock> open(Slice payload);
  static Result<IndexBlock> from_block(const Block& block) { return open(block.data); }

  // Appends one payload for a non-empty, sorted list of handles (restart interval 1, no hash
  // index).
  static void encode_into(std::vector<std::uint8_t>& out,
                          std::span<const KeyedBlockHandle> handles);

  Iter iter() const;
  std::uint32_t handle_count() const { return trailer_.restart_count; }

  // Point reads, in place over the payload (no iterator, no copy of the payload handle):
  // the position of the first handle of a block that can hold a version of `key` visible
  // below `seqno`, handle_count() when none can; and the handle at a position, its end key a
  // view into this block.
  struct HandleView {
    std::span<const std::uint8_t> end_key;
    SeqNo seqno = 0;
    BlockHandle handle;
  };
  Result<std::uint32_t> lower_bound(std::span<const std::uint8_t> key, SeqNo seqno) const;
  Result<HandleView> handle_at(std::uint32_t i) const;
  const BlockTrailer& trailer() const { return trailer_; }

  // For a block kept in memory for the table's life: a dense array of the eight end-key
  // bytes after the prefix all end keys share, so that a search reads one array instead of
  // a restart offset and a parsed item at every step, and parses only the handles whose
  // eight bytes tie with the key. Not built (searches stay as they were) when an item does
  // not parse. Copies of the block share it.
  struct Directory {
    // Every kStride-th entry of next8 sits in `top`: a search reads the small top array
    // (warm across lookups) and then one stretch of kStride entries, instead of a long
    // chain of dependent reads across the whole array.
    static constexpr std::size_t kStride = 8;
    std::vector<std::uint8_t> common;  // prefix of every end key
    std::vector<std::uint64_t> next8;  // per handle, big-endian, zero-padded
    std::vector<std::uint64_t> top;    // next8[0], next8[kStride], ...
    // Per handle its block as offset << kSizeBits | size, so that a seek names the block it
    // lands on without reading the index item; empty when a block does not fit that.
    static constexpr unsigned kSizeBits = 24;
    std::vector<std::uint64_t> handles;
    // Whether `top` holds every kStride-th entry of next8 (else searches use next8 alone).
    bool top_fits() const { return top.size() == (next8.size() + kStride - 1) / kStride; }
  };
  IndexBlock with_directory() const;
  // An iterator whose seeks search through `dir`, a directory built from this block's bytes
  // that outlives the iterator (or null: plain searches).
  Iter iter(const Directory* dir) const;
  const Directory* directory() const { return directory_.get(); }
  // The directory of this block's bytes, or null when an item does not parse. It serves any
  // block of the same bytes (a volatile index read again after it left the cache).
  std::shared_ptr<const Directory> build_directory() const;
  // lower_bound() searching through `dir`, a directory built from this block's bytes (or
  // null: a plain search).
  Result<std::uint32_t> lower_bound(std::span<const std::uint8_t> key, SeqNo seqno,
                                    const Directory* dir) const;

 private:
  IndexBlock(Slice payload, BlockTrailer t) : payload_(std::move(payload)), trailer_(t) {}
  // The handles in [lo, hi) that can tie with `key` by the directory's bytes.
  static std::pair<std::uint32_t, std::uint32_t> narrow(const Directory& d,
                                                        std::span<const std::uint8_t> key);
  // The stretch of next8 [from, to) that narrow() counts in for the eight bytes `w` (with
  // d.top_fits()).
  static std::pair<std::size_t, std::size_t> stretch(const Directory& d, std::uint64_t w);
  Slice payload_;
  BlockTrailer trailer_;
  std::shared_ptr<const Directory> directory_;
};

class IndexBlock::Iter {
 public:
  std::optional<Result<KeyedBlockHandle>> next();
  std::optional<Result<KeyedBlockHandle>> next_back();

  // Places the forward side on the first block that can hold a version of `key` visible
  // below `seqno` (or a greater key); false, with the iterator at its end, when none can.
  Result<bool> seek(std::span<const std::uint8_t> key, SeqNo seqno);
  // Places the backward side on the first handle whose end key is above `key` (or the last
  // handle); true when the block has a handle.
  Result<bool> seek_upper(std::span<const std::uint8_t> key);

  // Right after a seek() that found a block, while the directory names it: that block's
  // handle, without reading its index item (the forward side is placed on the first step of
  // either side). skip_front() then passes that handle. Else nullopt.
  std::optional<BlockHandle> front_handle() const;
  void skip_front() { ++pending_; }
  // Before seek(key, ...): starts loading the directory entries and handles that seek and
  // front_handle() will read, so that a read seeking several indexes waits for them once.
  void prefetch_seek(std::span<const std::uint8_t> key) const;

 private:
  friend class IndexBlock;
  Iter(Slice payload, const BlockTrailer& t, const Directory* dir)
      : dec_(std::move(payload), t), dir_(dir) {}
  Result<KeyedBlockHandle> materialize(const IndexBlockParsedItem& item) const;
  // Places the forward side where a seek left it pending.
  Result<void> settle();
  static constexpr std::uint32_t kNotPending = ~std::uint32_t{0};
  std::optional<Result<KeyedBlockHandle>> convert(
      std::optional<Result<IndexBlockParsedItem>> x) const;

  LookaheadDecoder<IndexBlockParser> dec_;
  // The directory seeks search through, else null. Directories are held by the table for
  // its life, which every iterator over them keeps.
  const Directory* dir_;
  // The restart the forward side is to start from, not yet placed (kNotPending: placed).
  std::uint32_t pending_ = kNotPending;
};

}  // namespace ledra
