// Sequential reads of a table: the double-ended range iterator (blocks through the cache)
// and the scanner (all data blocks front to back through one buffered file, no cache).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "ledra/error.h"
#include "ledra/internal_key.h"
#include "ledra/key_range.h"
#include "ledra/table/data_block.h"
#include "ledra/table/table.h"
#include "pakri/file.h"

namespace ledra::table {

// A data-block iterator that owns its block (the payload is shared, not copied).
using OwnedDataBlockIter = DataBlock::Iter;

// Range iterator of one table. Holds shared copies of what it reads, not the table handle.
// One thread at a time. After an error item it yields nothing more.
//
// Data blocks come from the block cache when it holds them; a block read from disk is
// verified, then cached as `options.cache_fill` says. Uncompressed data blocks of a mapped
// table are views of the mapping instead, verified on their first read and never cached.
// Forward reads that miss block after block switch to larger reads that take the following
// blocks of the range in one go (read-ahead); nothing past the range's last block is read.
class Iter {
 public:
  Iter(std::shared_ptr<const BlockIndexImpl> index, std::shared_ptr<const TableReadContext> ctx,
       Bound lo, Bound hi, ReadOptions options = {});

  // Items and views are not mixed on one iterator: next() after next_view() is a broken
  // invariant.
  std::optional<Result<InternalValue>> next();
  std::optional<Result<InternalValue>> next_back();
  // next() as a view into the current block, valid until the next call (forward reads only).
  // Views are decoded a stretch of a block at a time (see DataBlock::Iter::next_views); most
  // calls hand out one decoded before.
  std::optional<Result<EntryView>> next_view();
  // The same into `out`; false at the end.
  Result<bool> next_view(EntryView& out) {
    if (views_.at < views_.count) [[likely]] {
      out = views_.slot[views_.at++];
      out.seqno += ctx_->global_seqno;
      return true;
    }
    return next_view_decoding(out);
  }
  // Before the first step of a mapped, uncompressed table (others ignore it): seeks the index
  // and adds the first block from the front to `first` (see BlockTouches). The first step
  // reads on from there; an error found here waits for it.
  void prepare_front(BlockTouches& first);
  // Before prepare_front() of a mapped, uncompressed table with a lower bound: starts loading
  // the parts of the block index its seek reads (see EntrySource::prefetch_index).
  void prefetch_index();
  // After prepare_front() (see EntrySource::place_first): stage 0 opens the block it found,
  // stage 1 goes to the restart the lower bound's seek starts from; the first step finishes
  // the seek. An error met here waits for that step.
  void place_front(int stage);

  // The largest read-ahead, in bytes; it starts at a quarter of this and doubles.
  static constexpr std::size_t kMaxReadahead = 256 * 1024;

 private:
  bool init();
  Result<std::optional<OwnedDataBlockIter>> open_block(const KeyedBlockHandle& h, bool forward);
  // open_block() in parts: the block's iterator, not placed yet; then placed within the
  // bounds (for the front, `at_restart` when its lower bound's seek_restart() was done).
  Result<OwnedDataBlockIter> open_unplaced(BlockHandle h, bool forward);
  Result<void> place(OwnedDataBlockIter& it, bool forward, bool at_restart = false);
  // The seek place_front() started, finished; false (the iterator failed) on an error.
  bool finish_front();
  Result<Block> fetch_block(BlockHandle h, bool forward);
  Result<Block> read_from_disk(BlockHandle h, bool forward);
  // The next block handle from either end: the front takes those read ahead first. Only
  // the handles' blocks are used: their end keys may be left out.
  std::optional<Result<KeyedBlockHandle>> next_handle(bool forward);
  // The index's next handle from the front, without reading its item where it can.
  std::optional<Result<KeyedBlockHandle>> first_handle();
  bool ahead_empty() const { return ahead_head_ == ahead_.size(); }
  // The end of the stretch of blocks back to back from `end` that the range still holds and
  // a read of at most `limit` bytes from `start` takes; their handles wait in ahead_.
  std::uint64_t extend_read(std::uint64_t start, std::uint64_t end, std::uint64_t limit);
  // Mapped blocks of small items only: start loading the lines a read will want next.
  static bool small_items(const DataBlock& db);
  static void prefetch_items(const DataBlock& db);
  void prefetch_following(BlockHandle h) const;
  // The front read of next() and next_view(): `take` reads one item of a block iterator.
  template <class T, class Take>
  std::optional<Result<T>> forward(Take take);
  template <class T>
  std::optional<Result<T>> shift(std::optional<Result<T>> x);
  template <class T = InternalValue>
  std::optional<Result<T>> fail(Error e);
  // next_view(out) once the views decoded before are used up.
  Result<bool> next_view_decoding(EntryView& out);

  std::shared_ptr<const TableReadContext> ctx_;
  Bound lo_;
  Bound hi_;
  BlockIndexIter index_;
  std::optional<OwnedDataBlockIter> front_;
  std::optional<OwnedDataBlockIter> back_;
  bool initialized_ = false;
  bool done_ = false;
  std::optional<Error> init_error_;

  std::uint64_t fill_budget_;  // bytes this iterator may still put into the cache
  SharedFile file_;            // taken on the first miss
  // Read-ahead: bytes of the file from `ra_offset_`, and where the last forward miss ended.
  Slice ra_buffer_;
  std::uint64_t ra_offset_ = 0;
  std::size_t ra_size_ = 0;
  std::uint64_t last_miss_end_ = ~0ull;
  // Handles the front took from the index for a read-ahead, not yet opened (an error
  // the index gave while reading ahead waits here for its turn too).
  // From ahead_head_ on; a vector, not a deque, which allocates even when never used.
  std::vector<Result<KeyedBlockHandle>> ahead_;
  std::size_t ahead_head_ = 0;
  // The first handle from the front, taken by prepare_front() and not opened yet; it lies
  // before every handle in ahead_ and the index.
  std::optional<Result<KeyedBlockHandle>> prepared_;
  // How far place_front() took front_, which is not placed within the bounds yet when it
  // says so (the first step places it).
  enum class Placed : std::uint8_t { Yes, Opened, AtRestart };
  Placed placed_ = Placed::Yes;
  std::vector<std::uint8_t> key_buf_;  // the cut keys of the views in views_

  // Views decoded from the front block and not handed out yet: slot[at..count). A seek's
  // first stretches are short (it reads a few entries of each source), a scan's full.
  struct Views {
    static constexpr std::uint8_t kSlots = 16;
    Views() {}  // the slots are written before they are read
    union {
      EntryView slot[kSlots];
    };
    std::uint8_t at = 0;
    std::uint8_t count = 0;
    std::uint8_t stretch = 0;  // how many the next decoding takes; set on the first
  };
  Views views_;
  // An error met while decoding views, after the ones before it: handed out once they are.
  std::optional<Error> view_error_;
};

// Reads every data block of a table file front to back, bypassing the cache and the open-file
// table. Yields the items of exactly `block_count` blocks, then ends.
class Scanner {
 public:
  static Result<Scanner> create(const std::filesystem::path& path, std::uint64_t block_count,
                                CompressionType compression, SeqNo global_seqno);

  std::optional<Result<InternalValue>> next();

 private:
  Scanner(pakri::FileReader reader, std::uint64_t block_count, CompressionType c, SeqNo g)
      : reader_(std::move(reader)), block_count_(block_count), compression_(c), global_seqno_(g) {}
  Result<OwnedDataBlockIter> fetch_next_block();

  pakri::FileReader reader_;
  std::optional<OwnedDataBlockIter> current_;
  std::uint64_t block_count_;
  std::uint64_t read_count_ = 0;
  CompressionType compression_;
  SeqNo global_seqno_;
  bool done_ = false;
};

}  // namespace ledra::table
