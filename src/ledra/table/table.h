// The read side of one table file: open and check it (`Table::recover`), point reads through
// the filter, the block index and one data block, range iterators, the blob files it links,
// and removal of the file once the table is deleted and its last handle is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ledra/cache.h"
#include "ledra/checksum.h"
#include "ledra/compression.h"
#include "ledra/error.h"
#include "ledra/file.h"
#include "ledra/internal_key.h"
#include "ledra/key_range.h"
#include "ledra/read_options.h"
#include "ledra/table/block.h"
#include "ledra/table/block_handle.h"
#include "ledra/table/data_block.h"
#include "ledra/table/index_block.h"
#include "ledra/table/writer.h"

namespace ledra {

// Names a table across every tree that shares one cache.
struct GlobalTableId {
  std::uint64_t tree_id = 0;
  TableId table_id = 0;
  // "GlobalTableId(<tree>, <table>)"
  std::string debug() const;
  friend bool operator==(const GlobalTableId&, const GlobalTableId&) = default;
};

// The sections of a table file, as block handles from the table of contents.
struct ParsedRegions {
  BlockHandle tli;
  BlockHandle meta;
  std::optional<BlockHandle> index;
  std::optional<BlockHandle> filter;
  std::optional<BlockHandle> filter_tli;
  std::optional<BlockHandle> linked_blob_files;

  // "tli" and "meta" are required (Unrecoverable otherwise); lengths must fit 32 bits.
  static Result<ParsedRegions> parse_from_toc(const pakri::Toc& toc);
};

// What the reader takes from the meta block.
struct ParsedMeta {
  u128 created_at = 0;
  KeyRange key_range;
  SeqNo seqno_min = 0;
  SeqNo seqno_max = 0;
  TableId id = 0;
  std::uint64_t data_block_count = 0;
  std::uint64_t index_block_count = 0;
  std::uint64_t file_size = 0;
  std::uint64_t item_count = 0;
  std::uint64_t tombstone_count = 0;
  std::uint64_t weak_tombstone_count = 0;
  std::uint64_t weak_tombstone_reclaimable = 0;
  CompressionType data_block_compression = CompressionType::None;
  CompressionType index_block_compression = CompressionType::None;

  // Reads the meta block and checks the format properties. A refused table gives an
  // InvalidData I/O error carrying the refusal text.
  static Result<ParsedMeta> load_with_handle(const File& file, BlockHandle handle);
};

// How a table reaches its file: its own open file, or the shared open-file table.
class FileAccessor {
 public:
  static FileAccessor own(SharedFile file) { return FileAccessor(std::move(file), nullptr); }
  static FileAccessor shared(std::shared_ptr<DescriptorTable> table) {
    return FileAccessor(nullptr, std::move(table));
  }

  struct Opened {
    SharedFile file;
    bool fresh = false;  // opened on a miss; to be inserted once a read succeeded
  };
  // The file of (kind, tree, id), opened read-only at `path` on a miss.
  Result<Opened> get(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id,
                     const std::filesystem::path& path) const;
  void remember(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id,
                const Opened& opened) const;
  void forget(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id) const;
  const std::shared_ptr<DescriptorTable>& descriptor_table() const { return table_; }

 private:
  FileAccessor(SharedFile f, std::shared_ptr<DescriptorTable> t)
      : file_(std::move(f)), table_(std::move(t)) {}
  SharedFile file_;
  std::shared_ptr<DescriptorTable> table_;
};

// The data blocks of a mapped, uncompressed table whose checksums were verified. Such a block
// is read again as a view of the mapping with only its header checked, and never enters the
// cache, which would hold nothing but that same view. One bit per 64 bytes of file: data
// blocks are longer than that, so no two share a bit. Thread-safe; a bit is never cleared.
// Ordering: a bit publishes no data of its own (the mapped bytes it vouches for are the same
// for every thread), so a reader that misses a bit set by another thread only verifies the
// block once more; fetch_or keeps concurrent setters from losing each other's bits.
class VerifiedBlocks {
 public:
  static constexpr std::uint64_t kMinBlock = 64;
  explicit VerifiedBlocks(std::uint64_t file_size)
      : words_(file_size / kMinBlock / 64 + 1), bits_(new std::atomic<std::uint64_t>[words_]()) {}
  bool contains(std::uint64_t offset) const {
    const std::uint64_t b = offset / kMinBlock;
    return b / 64 < words_ && (bits_[b / 64].load(std::memory_order_acquire) >> (b % 64) & 1u) != 0;
  }
  // Starts loading the word contains(offset) reads (a big table's bits span many lines).
  void prefetch(std::uint64_t offset) const {
    const std::uint64_t b = offset / kMinBlock;
    if (b / 64 < words_) __builtin_prefetch(&bits_[b / 64]);
  }
  // Marks the block at `offset`, `size` bytes long, verified (blocks of kMinBlock bytes or
  // less are not marked: they could share a bit).
  void insert(std::uint64_t offset, std::uint64_t size) {
    const std::uint64_t b = offset / kMinBlock;
    if (size <= kMinBlock || b / 64 >= words_) return;
    bits_[b / 64].fetch_or(std::uint64_t{1} << (b % 64), std::memory_order_release);
  }

 private:
  std::uint64_t words_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> bits_;
};

// The stretches of a mapped table that point reads have met, one bit per 64 KiB (what the
// kernel maps around a faulting page). The first mapped touch of a stretch is a page fault,
// which on some machines (virtual ones above all) costs far more than reading the block: a
// point read, or a read of a block the cache lacks, copies the block out of a stretch it
// meets for the first time, and maps it from the second meeting on (data blocks of tables of
// big values count reads per page instead, see PageReadCounts). Scans of data blocks map at
// once: they read on through the stretch. Thread-safe.
class MetWindows {
 public:
  static constexpr std::uint64_t kWindow = 64 * 1024;
  explicit MetWindows(std::uint64_t file_size)
      : words_(file_size / kWindow / 64 + 1), bits_(new std::atomic<std::uint64_t>[words_]()) {}
  // True when the stretch holding `offset` was met before; marks it met either way.
  bool meet(std::uint64_t offset) {
    const std::uint64_t w = offset / kWindow;
    if (w / 64 >= words_) return true;
    const std::uint64_t bit = std::uint64_t{1} << (w % 64);
    if ((bits_[w / 64].load(std::memory_order_relaxed) & bit) != 0) return true;
    return (bits_[w / 64].fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
  }
  // Marks every stretch of the first `size` bytes met.
  void meet_first(std::uint64_t size) {
    for (std::uint64_t at = 0; at < size; at += kWindow) (void)meet(at);
  }

 private:
  std::uint64_t words_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> bits_;
};

// How many times point reads copied data blocks out of each 4 KiB page of a mapped table of
// big values through the file, saturating: such a block is mapped only once blocks of its
// page were read kMapAfterReads times. The first touch of each mapped page is a fault (the
// mapping is new on every open), which on virtual machines costs tens to hundreds of
// microseconds even for pages whose table entries were filled ahead, while reading a block
// costs a few. A table of small values has dozens of keys to a page: random reads meet each
// page again and again, and it maps a block's stretch from its second meeting on (see
// MetWindows). A table of fewer than kDenseKeys keys to a page (values of a kilobyte or more)
// gives each key pages of its own, which random reads seldom meet twice: mapping them paid a
// fault for a single read, so it counts reads per page instead. A neighbouring block that
// shares a page shares its count. Thread-safe: increments lost to a race only delay the
// mapping.
class PageReadCounts {
 public:
  static constexpr std::uint64_t kPage = 4096;
  static constexpr std::uint64_t kDenseKeys = 8;
  static constexpr std::uint8_t kMapAfterReads = 16;
  explicit PageReadCounts(std::uint64_t file_size)
      : pages_(file_size / kPage + 1), counts_(new std::atomic<std::uint8_t>[pages_]()) {}
  // Counts a read of the block at `offset`; true when blocks of its page were read `times`
  // times before (the block is then to be mapped, and no longer counted).
  bool count(std::uint64_t offset, std::uint8_t times) const {
    const std::uint64_t p = offset / kPage;
    if (p >= pages_) return true;
    const std::uint8_t c = counts_[p].load(std::memory_order_relaxed);
    if (c >= times) return true;
    counts_[p].store(static_cast<std::uint8_t>(c + 1), std::memory_order_relaxed);
    return false;
  }

 private:
  std::uint64_t pages_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> counts_;
};

// Everything a read needs besides the table handle; shared by the table and its iterators.
struct TableReadContext {
  GlobalTableId id;
  std::filesystem::path path;
  FileAccessor accessor;
  // The table file mapped at open: block reads are views of it, not copies. Null for a
  // table of compressed blocks not to be mapped, or when the mapping failed; reads then go
  // through `accessor`.
  std::shared_ptr<const MappedFile> mapped;
  std::shared_ptr<Cache> cache;
  SeqNo global_seqno = 0;
  CompressionType data_compression = CompressionType::None;
  CompressionType index_compression = CompressionType::None;
  // Set when data blocks are views of `mapped` as stored (no compression).
  std::unique_ptr<VerifiedBlocks> verified;
  std::unique_ptr<MetWindows> met;  // set with `mapped`
  // Set with `verified` for a table of few keys to a page; data blocks of other tables are
  // mapped by `met`.
  std::unique_ptr<PageReadCounts> page_reads;
};

// A block the cache does not hold well (a big full index or filter, more than a quarter of a
// cache shard), kept by its table after the first checked read so that it is not read and
// checked again on every lookup. Freed with the table. Set at most once; thread-safe.
class HeavyBlockPin {
 public:
  const Block* get() const { return ptr_.load(std::memory_order_acquire); }
  // Keeps `block` unless another reader got there first; the kept block either way.
  // `viewed`: the block's bytes are a view of the table's mapping, and are copied.
  const Block& keep(Block block, bool viewed = true) const;

 private:
  mutable std::mutex mu_;
  mutable std::optional<Block> block_;  // guarded by mu_; never changes once set
  mutable std::atomic<const Block*> ptr_{nullptr};
};

// The search directory of a volatile index (see IndexBlock::Directory), built from the first
// checked read of the index and kept for the table's life: the block itself may leave the
// cache, but its bytes never change. 17 bytes per data block. Set at most once;
// thread-safe.
class IndexDirectoryPin {
 public:
  // The directory, built from `block` on the first call; null when the block has none.
  const IndexBlock::Directory* get_or_build(const IndexBlock& block) const;
  // The index block opened once its table keeps its bytes (see HeavyBlockPin): lookups then
  // search it in place instead of taking a count on the kept bytes and opening it every time
  // (a count every reading thread takes is a contended line). Null until kept.
  const IndexBlock* kept() const { return kept_ptr_.load(std::memory_order_acquire); }
  void keep(const IndexBlock& block) const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const IndexBlock::Directory> dir_;  // guarded by mu_; set once
  mutable std::atomic<const IndexBlock::Directory*> ptr_{nullptr};
  mutable std::optional<IndexBlock> kept_;  // guarded by mu_; set once
  mutable std::atomic<const IndexBlock*> kept_ptr_{nullptr};
  mutable std::atomic<bool> tried_{false};
};

namespace table::util {
// Every block of a point or range read: from the cache, or read, checked for `type`, then
// cached. Nothing enters the cache or the open-file table unless it was read and checked.
Result<Block> load_block(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                         CompressionType compression);
// A block of `ctx.mapped`, checked (not its type); a compressed one is decoded straight from
// the mapping.
Result<Block> read_mapped_block(const TableReadContext& ctx, BlockHandle handle,
                                CompressionType compression);
// A data block of a table with `ctx.verified`: from the mapping, its payload checksum verified
// only on the first read of that block. Starts loading the block's two ends.
Result<Block> load_mapped_data_block(const TableReadContext& ctx, BlockHandle handle);
// load_block() for a block that is the same on every lookup: one the cache does not hold
// well is kept in `pin` instead, and never enters the cache.
Result<Block> load_block_or_pin(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                                CompressionType compression, const HeavyBlockPin& pin);
}  // namespace table::util

// The table's block index: a pinned full index, a volatile full index (the "tli" block loaded
// through the cache by each iterator), or a two-level index (pinned top level, partitions
// through the cache).
struct BlockIndexImpl {
  struct Full {
    IndexBlock block;
  };
  struct Volatile {
    BlockHandle tli;
    std::unique_ptr<HeavyBlockPin> heavy;          // never null
    std::unique_ptr<IndexDirectoryPin> directory;  // never null
  };
  struct TwoLevel {
    IndexBlock top;
  };
  std::variant<Volatile, Full, TwoLevel> form;
};

// Double-ended iterator over the keyed data-block handles of a block index, with a lower
// bound (key, seqno) and an upper bound (key). Bounds are set before the first step.
class BlockIndexIter {
 public:
  BlockIndexIter(std::shared_ptr<const BlockIndexImpl> index,
                 std::shared_ptr<const TableReadContext> ctx);

  // True when a block can qualify (the lazy forms only record the bound and say true).
  Result<bool> seek_lower(std::span<const std::uint8_t> key, SeqNo seqno);
  Result<bool> seek_upper(std::span<const std::uint8_t> key, SeqNo seqno);

  std::optional<Result<KeyedBlockHandle>> next();
  std::optional<Result<KeyedBlockHandle>> next_back();

  // Before the first step, after seek_lower(): the handle of the first block from the front
  // when the index names it without reading its item (see IndexBlock::Iter::front_handle),
  // else nullopt (next() then gives it, an error of loading the index too). After a handle,
  // skip_front() passes it.
  std::optional<BlockHandle> front_handle();
  void skip_front() { top_->skip_front(); }
  // Before seek_lower(key, ...) (the lazy forms: before the first step or front_handle()):
  // starts loading the parts of the index the seek reads (see IndexBlock::Iter::
  // prefetch_seek). A volatile index is looked up now instead of then.
  void prefetch_lower(std::span<const std::uint8_t> key);

 private:
  Result<bool> apply_bounds(IndexBlock::Iter& it);
  Result<bool> init();
  // The lazy forms' top_: the volatile index looked up, or the pinned top level.
  Result<void> open_top();
  std::optional<Result<KeyedBlockHandle>> step(bool forward);
  std::optional<Result<KeyedBlockHandle>> fail(Error e);

  std::shared_ptr<const BlockIndexImpl> index_;
  std::shared_ptr<const TableReadContext> ctx_;
  std::optional<std::pair<Slice, SeqNo>> lo_;
  std::optional<Slice> hi_;
  bool initialized_ = false;
  bool done_ = false;
  std::optional<IndexBlock::Iter> top_;    // full index, volatile index, or the top level
  std::optional<IndexBlock::Iter> front_;  // two-level: partition opened by next()
  std::optional<IndexBlock::Iter> back_;   // two-level: partition opened by next_back()
};

namespace table {
class Iter;
class Scanner;
}  // namespace table

// A shared handle to one open table. Immutable after recover() apart from the deleted mark;
// safe to use from many threads.
class Table {
 public:
  // Opens and checks the table file. `descriptors` may be null: the table then keeps its own
  // file open. `pin_filter`/`pin_index` keep the filter and the full index in memory.
  // `map_compressed`: map a table of compressed blocks too (uncompressed ones always are).
  static Result<Table> recover(const std::filesystem::path& path, Checksum checksum,
                               SeqNo global_seqno, std::uint64_t tree_id,
                               std::shared_ptr<Cache> cache,
                               std::shared_ptr<DescriptorTable> descriptors, bool pin_filter,
                               bool pin_index, bool map_compressed = true);

  // The newest version of `key` with a seqno below `seqno` (tombstones included), if this
  // table holds one. `key_hash` is hash64(key), computed once by the caller.
  Result<std::optional<InternalValue>> get(std::span<const std::uint8_t> key, SeqNo seqno,
                                           std::uint64_t key_hash) const;

  // Items between the bounds, in key order, from either end; errors come as items.
  table::Iter range(Bound lo, Bound hi, ReadOptions options = {}) const;

  // A front-to-back scan of every data block, bypassing the cache (compaction input).
  Result<table::Scanner> scan() const;

  // What warming may still load: bytes that go into the cache, and bytes the table keeps
  // itself (filters and indexes too heavy for the cache, search directories).
  struct WarmBudget {
    std::uint64_t cached = 0;
    std::uint64_t kept = 0;
  };
  // Load the filter, and the block index with the search directory of a volatile one, when
  // they are not pinned, the way the first lookup would (into the cache, or kept by the table
  // when too big for it), so that lookup finds them in memory. Each block is loaded only while
  // its part of `budget` lasts, and its bytes are taken from that part. Separate so that an
  // open can warm every table's filter before any index.
  Result<void> warm_filter(WarmBudget& budget) const;
  Result<void> warm_index(WarmBudget& budget) const;

  // Bytes of the table's mapping that reads have mapped so far; 0 when it is not mapped.
  std::uint64_t mapped_bytes_read() const;
  // Maps and touches the table's pages from its start, up to `budget` bytes (taken from it),
  // and checks the data blocks there, as first reads would; point reads use the mapping there
  // at once (see MetWindows). For a merge to pay these first-read costs of its outputs instead
  // of their first readers. Nothing for a table that is not mapped.
  void prefault(std::uint64_t& budget) const;

  // The blob files the table's values point into; nothing without such a section.
  Result<std::optional<std::vector<LinkedFile>>> list_blob_file_references() const;

  static Result<Block> read_tli(const ParsedRegions& regions, const File& file,
                                CompressionType compression);

  TableId id() const { return inner_->meta.id; }
  GlobalTableId global_id() const { return inner_->ctx->id; }
  const std::filesystem::path& path() const { return inner_->ctx->path; }
  Checksum checksum() const { return inner_->checksum; }
  SeqNo global_seqno() const { return inner_->ctx->global_seqno; }
  const ParsedMeta& metadata() const { return inner_->meta; }
  const ParsedRegions& regions() const { return inner_->regions; }
  const KeyRange& key_range() const { return inner_->meta.key_range; }

  // The tree drops the table for good: its file is removed when the last handle goes.
  void mark_as_deleted() const { inner_->deleted.store(true, std::memory_order_release); }
  bool is_deleted() const { return inner_->deleted.load(std::memory_order_acquire); }

  friend bool operator==(const Table& a, const Table& b) { return a.inner_ == b.inner_; }

 private:
  // get() without the check that the mapping it read was not cut short meanwhile.
  Result<std::optional<InternalValue>> get_unchecked(std::span<const std::uint8_t> key, SeqNo seqno,
                                                     std::uint64_t key_hash) const;
  struct Inner {
    ~Inner();
    std::shared_ptr<const TableReadContext> ctx;
    ParsedRegions regions;
    ParsedMeta meta;
    std::optional<IndexBlock> pinned_filter_index;
    std::optional<Block> pinned_filter;
    HeavyBlockPin heavy_filter;  // an unpinned full filter too heavy for the cache
    std::shared_ptr<const BlockIndexImpl> index;
    Checksum checksum;
    std::atomic<bool> deleted{false};
  };
  explicit Table(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  Result<bool> filter_says_maybe(std::span<const std::uint8_t> key, SeqNo seqno,
                                 std::uint64_t key_hash) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace ledra

// Table::range returns a table::Iter by value: users of this header get its definition too.
#include "ledra/table/iter.h"
