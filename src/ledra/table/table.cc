#include "ledra/table/table.h"

#include <fmt/format.h>

#include <cstring>

#include "ledra/coding.h"
#include "ledra/internal/helpers.h"
#include "ledra/table/filter.h"

namespace ledra {

namespace {

Error eof() { return IoError::unexpected_eof("failed to fill whole buffer"); }

// A table the reader refuses: the refusal text travels in the error.
Error refuse(std::string text) {
  table_log()->error("{}", text);
  return IoError::invalid_data(std::move(text));
}

Result<BlockType> check_type(const Block& b, BlockType want) {
  if (b.header.block_type != want) {
    return std::unexpected(
        Error::invalid_tag("BlockType", static_cast<std::uint8_t>(b.header.block_type)));
  }
  return want;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string GlobalTableId::debug() const {
  return fmt::format("GlobalTableId({}, {})", tree_id, table_id);
}

Result<ParsedRegions> ParsedRegions::parse_from_toc(const pakri::Toc& toc) {
  auto region = [&](const char* name) -> Result<std::optional<BlockHandle>> {
    auto e = toc.section(name);
    if (!e) return std::nullopt;
    if (e->len > 0xFFFFFFFFull) return std::unexpected(refuse("region should not exceed 4 GiB"));
    return BlockHandle{e->pos, static_cast<std::uint32_t>(e->len)};
  };
  ParsedRegions r;
  r.filter_tli = LEDRA_TRY(region("filter_tli"));
  auto tli = LEDRA_TRY(region("tli"));
  r.index = LEDRA_TRY(region("index"));
  r.filter = LEDRA_TRY(region("filter"));
  r.linked_blob_files = LEDRA_TRY(region("linked_blob_files"));
  auto meta = LEDRA_TRY(region("meta"));
  if (!tli) {
    table_log()->error("TLI should exist");
    return std::unexpected(Error::unrecoverable());
  }
  if (!meta) {
    table_log()->error("Metadata should exist");
    return std::unexpected(Error::unrecoverable());
  }
  r.tli = *tli;
  r.meta = *meta;
  return r;
}

Result<ParsedMeta> ParsedMeta::load_with_handle(const File& file, BlockHandle handle) {
  const Block block = LEDRA_TRY(Block::from_file(file, handle, CompressionType::None));
  LEDRA_TRY(check_type(block, BlockType::Meta));
  const DataBlock db = LEDRA_TRY(DataBlock::open(block.data));

  auto prop = [&](std::string_view key) -> Result<std::optional<Slice>> {
    auto item = LEDRA_TRY(db.point_read(bytes_of(key), kMaxSeqNo));
    if (!item) return std::nullopt;
    return std::move(item->value);
  };
  auto required = [&](std::string_view key, std::string missing) -> Result<Slice> {
    auto v = LEDRA_TRY(prop(key));
    if (!v) return std::unexpected(refuse(std::move(missing)));
    return std::move(*v);
  };
  auto u64_prop = [&](std::string_view key) -> Result<std::uint64_t> {
    const Slice v = LEDRA_TRY(required(key, fmt::format("meta property {} should exist", key)));
    if (v.size() < 8) return std::unexpected(eof());
    return get_fixed<std::uint64_t>(v.data());
  };
  auto one_byte = [&](const Slice& v, std::uint8_t want, const char* text) -> Result<void> {
    if (v.size() != 1 || v[0] != want) {
      std::string shown = v.size() == 1 ? std::to_string(v[0]) : v.debug();
      return std::unexpected(refuse(fmt::format(fmt::runtime(text), shown)));
    }
    return {};
  };
  auto compression = [&](std::string_view key) -> Result<CompressionType> {
    const Slice v = LEDRA_TRY(required(key, "size should exist"));
    if (v.empty()) return std::unexpected(eof());
    return compression_type_from_byte(v[0]);
  };

  LEDRA_TRY(one_byte(LEDRA_TRY(required("table_version", "Table version should exist")), 3,
                     "unspported table version {}"));
  LEDRA_TRY(one_byte(LEDRA_TRY(required("filter_hash_type", "Filter hash type should exist")), 0,
                     "invalid hash type: {}"));
  LEDRA_TRY(one_byte(LEDRA_TRY(required("checksum_type", "Checksum type should exist")), 0,
                     "invalid checksum type: {}"));
  {
    const Slice v = LEDRA_TRY(
        required("restart_interval#index", "meta property restart_interval#index should exist"));
    if (v.empty()) return std::unexpected(eof());
    if (v[0] != 1) {
      return std::unexpected(
          refuse("index block restart intervals >1 are not supported for this version"));
    }
  }
  ParsedMeta m;
  m.id = LEDRA_TRY(u64_prop("table_id"));
  m.item_count = LEDRA_TRY(u64_prop("item_count"));
  m.tombstone_count = LEDRA_TRY(u64_prop("tombstone_count"));
  m.data_block_count = LEDRA_TRY(u64_prop("block_count#data"));
  m.index_block_count = LEDRA_TRY(u64_prop("block_count#index"));
  LEDRA_TRY(u64_prop("block_count#filter"));  // checked, not kept
  m.file_size = LEDRA_TRY(u64_prop("file_size"));
  m.weak_tombstone_count = LEDRA_TRY(u64_prop("weak_tombstone_count"));
  m.weak_tombstone_reclaimable = LEDRA_TRY(u64_prop("weak_tombstone_reclaimable"));
  {
    const Slice v = LEDRA_TRY(required("created_at", "created_at timestamp should exist"));
    if (v.size() < 16) return std::unexpected(eof());
    m.created_at = static_cast<u128>(get_fixed<std::uint64_t>(v.data())) |
                   (static_cast<u128>(get_fixed<std::uint64_t>(v.data() + 8)) << 64);
  }
  m.key_range.min = LEDRA_TRY(required("key#min", "key min should exist"));
  m.key_range.max = LEDRA_TRY(required("key#max", "key max should exist"));
  {
    const Slice v = LEDRA_TRY(required("seqno#min", "seqno min should exist"));
    if (v.size() < 8) return std::unexpected(eof());
    m.seqno_min = get_fixed<std::uint64_t>(v.data());
  }
  {
    const Slice v = LEDRA_TRY(required("seqno#max", "seqno max should exist"));
    if (v.size() < 8) return std::unexpected(eof());
    m.seqno_max = get_fixed<std::uint64_t>(v.data());
  }
  m.data_block_compression = LEDRA_TRY(compression("compression#data"));
  m.index_block_compression = LEDRA_TRY(compression("compression#index"));
  return m;
}

Result<FileAccessor::Opened> FileAccessor::get(FileKind kind, std::uint64_t tree_id,
                                               std::uint64_t file_id,
                                               const std::filesystem::path& path) const {
  if (file_) return Opened{file_, false};
  if (auto f = table_->get(kind, tree_id, file_id)) return Opened{std::move(f), false};
  File f = LEDRA_TRY(File::open_read(path));
  return Opened{std::make_shared<const File>(std::move(f)), true};
}

void FileAccessor::remember(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id,
                            const Opened& opened) const {
  if (opened.fresh && table_) table_->insert(kind, tree_id, file_id, opened.file);
}

void FileAccessor::forget(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id) const {
  if (table_) table_->remove(kind, tree_id, file_id);
}

namespace table::util {

namespace {

// A cache miss: the block from the file, checked for `type`; a file opened for it joins the
// open-file table only after the read succeeded.
Result<Block> read_block_from_file(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                                   CompressionType compression) {
  const auto opened =
      LEDRA_TRY(ctx.accessor.get(FileKind::Table, ctx.id.tree_id, ctx.id.table_id, ctx.path));
  Block block = LEDRA_TRY(Block::from_file(*opened.file, handle, compression));
  LEDRA_TRY(check_type(block, type));
  ctx.accessor.remember(FileKind::Table, ctx.id.tree_id, ctx.id.table_id, opened);
  return block;
}

// `*viewed` (when given) tells whether the block is a view of the mapping rather than bytes
// of its own.
Result<Block> read_block(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                         CompressionType compression, bool* viewed = nullptr) {
  if (ctx.mapped && ctx.met->meet(handle.offset)) {
    Block block = LEDRA_TRY(read_mapped_block(ctx, handle, compression));
    LEDRA_TRY(check_type(block, type));
    if (viewed) *viewed = compression == CompressionType::None;
    return block;
  }
  if (viewed) *viewed = false;
  return read_block_from_file(ctx, handle, type, compression);
}

}  // namespace

Result<Block> read_mapped_block(const TableReadContext& ctx, BlockHandle handle,
                                CompressionType compression) {
  if (compression == CompressionType::Lz4) {
    return Block::from_lz4_bytes(LEDRA_TRY(ctx.mapped->view(handle.offset, handle.size)), handle);
  }
  return Block::from_bytes(LEDRA_TRY(ctx.mapped->read(handle.offset, handle.size)), compression,
                           handle);
}

Result<Block> load_mapped_data_block(const TableReadContext& ctx, BlockHandle handle) {
  // A search reads the header, then the trailer and binary index at the far end, then items:
  // start loading both ends before the first read waits on the header, so that the misses
  // overlap instead of coming one after another. The lines between are left to the reader
  // (see prefetch_items): a block of one big value is mostly bytes nobody looks at.
  ctx.mapped->prefetch_ends(handle.offset, handle.size);
  const Slice raw = LEDRA_TRY(ctx.mapped->read(handle.offset, handle.size));
  if (ctx.verified->contains(handle.offset)) {
    Block block = LEDRA_TRY(Block::from_verified_bytes(raw));
    LEDRA_TRY(check_type(block, BlockType::Data));
    return block;
  }
  Block block = LEDRA_TRY(Block::from_bytes(raw, CompressionType::None, handle));
  LEDRA_TRY(check_type(block, BlockType::Data));
  ctx.verified->insert(handle.offset, handle.size);
  return block;
}

Result<Block> load_block(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                         CompressionType compression) {
  if (type == BlockType::Data && ctx.verified) {
    // Mapped once its stretch was met before, or, in a table of few keys to a page, once its
    // page was read often enough (see PageReadCounts); copied out and checked as read until
    // then. The mapping shows the same bytes of the same immutable file.
    if (ctx.page_reads ? ctx.page_reads->count(handle.offset, PageReadCounts::kMapAfterReads)
                       : ctx.met->meet(handle.offset)) {
      return load_mapped_data_block(ctx, handle);
    }
    Block block = LEDRA_TRY(read_block_from_file(ctx, handle, type, compression));
    ctx.verified->insert(handle.offset, handle.size);
    return block;
  }
  if (table_log()->should_log(spdlog::level::trace)) {
    table_log()->trace("load {} block {}", block_type_name(type), handle.debug());
  }
  if (auto hit = ctx.cache->get_block(ctx.id.tree_id, ctx.id.table_id, handle.offset)) {
    return std::move(*hit);
  }
  Block block = LEDRA_TRY(read_block(ctx, handle, type, compression));
  ctx.cache->insert_block(ctx.id.tree_id, ctx.id.table_id, handle.offset, block);
  return block;
}

Result<Block> load_block_or_pin(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                                CompressionType compression, const HeavyBlockPin& pin) {
  if (const Block* kept = pin.get()) return *kept;
  if (table_log()->should_log(spdlog::level::trace)) {
    table_log()->trace("load {} block {}", block_type_name(type), handle.debug());
  }
  if (auto hit = ctx.cache->get_block(ctx.id.tree_id, ctx.id.table_id, handle.offset)) {
    return std::move(*hit);
  }
  bool viewed = true;
  Block block = LEDRA_TRY(read_block(ctx, handle, type, compression, &viewed));
  if (!ctx.cache->holds_block_well(block)) return pin.keep(std::move(block), viewed);
  ctx.cache->insert_block(ctx.id.tree_id, ctx.id.table_id, handle.offset, block);
  return block;
}

}  // namespace table::util

const Block& HeavyBlockPin::keep(Block block, bool viewed) const {
  std::lock_guard lock(mu_);
  if (const Block* kept = ptr_.load(std::memory_order_relaxed)) return *kept;
  // Kept for the table's life as verified: a copy, not a view of a mapping that in-place
  // damage to the file would change under it. Bytes read or decoded into a buffer of their
  // own are kept as they are (a big index is megabytes).
  if (viewed) {
    block_.emplace(Block{block.header, Slice(block.data.span())});
  } else {
    block_.emplace(std::move(block));
  }
  ptr_.store(&*block_, std::memory_order_release);
  return *block_;
}

const IndexBlock::Directory* IndexDirectoryPin::get_or_build(const IndexBlock& block) const {
  if (const auto* d = ptr_.load(std::memory_order_acquire)) return d;
  if (tried_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mu_);
  if (!tried_.load(std::memory_order_relaxed)) {
    dir_ = block.build_directory();
    ptr_.store(dir_.get(), std::memory_order_release);
    tried_.store(true, std::memory_order_release);
  }
  return dir_.get();
}

void IndexDirectoryPin::keep(const IndexBlock& block) const {
  std::lock_guard lock(mu_);
  if (kept_ptr_.load(std::memory_order_relaxed) != nullptr) return;
  kept_.emplace(block);
  kept_ptr_.store(&*kept_, std::memory_order_release);
}

namespace {
// The volatile index for one read: the block its table keeps opened, else loaded into
// `loaded`.
Result<const IndexBlock*> open_volatile_index(const TableReadContext& ctx,
                                              const BlockIndexImpl::Volatile& v,
                                              std::optional<IndexBlock>& loaded) {
  if (const IndexBlock* kept = v.directory->kept()) return kept;
  const Block b = LEDRA_TRY(table::util::load_block_or_pin(ctx, v.tli, BlockType::Index,
                                                           ctx.index_compression, *v.heavy));
  const IndexBlock* ib = &loaded.emplace(LEDRA_TRY(IndexBlock::from_block(b)));
  // Kept by the table from now on: keep it opened too.
  if (v.heavy->get() != nullptr) v.directory->keep(*ib);
  return ib;
}
}  // namespace

// ---- block index iterator ----

BlockIndexIter::BlockIndexIter(std::shared_ptr<const BlockIndexImpl> index,
                               std::shared_ptr<const TableReadContext> ctx)
    : index_(std::move(index)), ctx_(std::move(ctx)) {
  if (auto* full = std::get_if<BlockIndexImpl::Full>(&index_->form))
    top_.emplace(full->block.iter());
}

Result<bool> BlockIndexIter::seek_lower(std::span<const std::uint8_t> key, SeqNo seqno) {
  if (std::holds_alternative<BlockIndexImpl::Full>(index_->form)) return top_->seek(key, seqno);
  lo_.emplace(Slice(key), seqno);
  return true;
}

Result<bool> BlockIndexIter::seek_upper(std::span<const std::uint8_t> key, SeqNo) {
  if (std::holds_alternative<BlockIndexImpl::Full>(index_->form)) return top_->seek_upper(key);
  hi_.emplace(key);
  return true;
}

Result<bool> BlockIndexIter::apply_bounds(IndexBlock::Iter& it) {
  if (lo_ && !LEDRA_TRY(it.seek(lo_->first.span(), lo_->second))) return false;
  if (hi_ && !LEDRA_TRY(it.seek_upper(hi_->span()))) return false;
  return true;
}

// Lazy forms: load the index block (volatile) or take the pinned top level, and apply the
// pending bounds. False when a bound leaves nothing.
Result<bool> BlockIndexIter::init() {
  initialized_ = true;
  if (std::holds_alternative<BlockIndexImpl::Full>(index_->form)) return true;  // seeks at once
  LEDRA_TRY(open_top());
  return apply_bounds(*top_);
}

Result<void> BlockIndexIter::open_top() {
  if (top_) return {};
  if (auto* v = std::get_if<BlockIndexImpl::Volatile>(&index_->form)) {
    std::optional<IndexBlock> loaded;
    const IndexBlock* ib = LEDRA_TRY(open_volatile_index(*ctx_, *v, loaded));
    // Without its directory a seek in a big index parses a handle at every step.
    top_.emplace(ib->iter(v->directory->get_or_build(*ib)));
  } else if (auto* t = std::get_if<BlockIndexImpl::TwoLevel>(&index_->form)) {
    top_.emplace(t->top.iter());
  }
  return {};
}

void BlockIndexIter::prefetch_lower(std::span<const std::uint8_t> key) {
  // Partitions are found by the top level's search first: nothing to start early.
  if (initialized_ || done_ || std::holds_alternative<BlockIndexImpl::TwoLevel>(index_->form))
    return;
  // A lookup that fails is met again, and reported, by the first step.
  if (!open_top()) return;
  top_->prefetch_seek(key);
}

std::optional<Result<KeyedBlockHandle>> BlockIndexIter::fail(Error e) {
  done_ = true;
  return Result<KeyedBlockHandle>(std::unexpected(std::move(e)));
}

std::optional<Result<KeyedBlockHandle>> BlockIndexIter::step(bool forward) {
  if (done_) return std::nullopt;
  if (!initialized_) {
    auto ok = init();
    if (!ok) return fail(std::move(ok).error());
    if (!*ok) {
      done_ = true;
      return std::nullopt;
    }
  }
  if (!std::holds_alternative<BlockIndexImpl::TwoLevel>(index_->form)) {
    auto x = forward ? top_->next() : top_->next_back();
    if (x && !*x) return fail(std::move(*x).error());
    return x;
  }
  auto& mine = forward ? front_ : back_;
  auto& theirs = forward ? back_ : front_;
  for (;;) {
    if (mine) {
      auto x = forward ? mine->next() : mine->next_back();
      if (x) {
        if (!*x) return fail(std::move(*x).error());
        return x;
      }
    }
    auto part = forward ? top_->next() : top_->next_back();
    if (!part) break;
    if (!*part) return fail(std::move(*part).error());
    auto block =
        table::util::load_block(*ctx_, (*part)->handle, BlockType::Index, ctx_->index_compression);
    if (!block) return fail(std::move(block).error());
    auto ib = IndexBlock::from_block(*block);
    if (!ib) return fail(std::move(ib).error());
    IndexBlock::Iter it = ib->iter();
    auto ok = apply_bounds(it);
    if (!ok) return fail(std::move(ok).error());
    if (!*ok) {
      done_ = true;
      return std::nullopt;
    }
    mine.emplace(std::move(it));
  }
  // The top level is used up: what is left lies in the partition the other side opened.
  if (theirs) {
    auto x = forward ? theirs->next() : theirs->next_back();
    if (x && !*x) return fail(std::move(*x).error());
    return x;
  }
  return std::nullopt;
}

std::optional<BlockHandle> BlockIndexIter::front_handle() {
  if (done_ || std::holds_alternative<BlockIndexImpl::TwoLevel>(index_->form)) return std::nullopt;
  if (!initialized_) {
    auto ok = init();
    if (!ok) {
      // Left to next(), which meets the error again and reports it.
      initialized_ = false;
      return std::nullopt;
    }
    if (!*ok) {
      done_ = true;  // a bound leaves nothing
      return std::nullopt;
    }
  }
  return top_->front_handle();
}

std::optional<Result<KeyedBlockHandle>> BlockIndexIter::next() { return step(true); }
std::optional<Result<KeyedBlockHandle>> BlockIndexIter::next_back() { return step(false); }

// ---- table ----

Table::Inner::~Inner() {
  if (!deleted.load(std::memory_order_acquire)) return;
  table_log()->trace("Cleanup deleted table {} at {}", ctx->id.debug(), ctx->path.string());
  std::error_code ec;
  std::filesystem::remove(ctx->path, ec);
  if (ec) {
    table_log()->warn("Failed to cleanup deleted table {} at {}: {}", ctx->id.debug(),
                      ctx->path.string(), ec.message());
  }
  ctx->accessor.forget(FileKind::Table, ctx->id.tree_id, ctx->id.table_id);
}

Result<Block> Table::read_tli(const ParsedRegions& regions, const File& file,
                              CompressionType compression) {
  table_log()->trace("Reading TLI block, with tli_ptr={}", regions.tli.debug());
  Block b = LEDRA_TRY(Block::from_file(file, regions.tli, compression));
  LEDRA_TRY(check_type(b, BlockType::Index));
  return b;
}

Result<Table> Table::recover(const std::filesystem::path& path, Checksum checksum,
                             SeqNo global_seqno, std::uint64_t tree_id,
                             std::shared_ptr<Cache> cache,
                             std::shared_ptr<DescriptorTable> descriptors, bool pin_filter,
                             bool pin_index, bool map_compressed) {
  table_log()->debug("Recovering table from file {}", path.string());
  File opened = LEDRA_TRY(File::open_read(path));
  auto file = std::make_shared<const File>(std::move(opened));
  const pakri::Reader archive = LEDRA_TRY(pakri::Reader::open(path));
  const ParsedRegions regions = LEDRA_TRY(ParsedRegions::parse_from_toc(archive.toc()));
  table_log()->trace("Reading meta block, with meta_ptr={}", regions.meta.debug());
  ParsedMeta meta = LEDRA_TRY(ParsedMeta::load_with_handle(*file, regions.meta));

  // Tables never change once written: block reads of uncompressed tables become views of
  // one mapping. Compressed blocks are copied out as they are decompressed anyway, so those
  // tables may be read through the file instead: a mapped read leaves the pages around it
  // resident for the table's life (the kernel maps a window around each fault), and scans
  // and scattered point reads leave whole tables in the process's memory, while a read
  // through the file costs a system call per block. Without a mapping (compressed and not
  // to be mapped, or no address space left) reads go through the file.
  Result<std::shared_ptr<const MappedFile>> mapped = nullptr;
  if (map_compressed || meta.data_block_compression == CompressionType::None) {
    mapped = MappedFile::map(*file, path);
  }
  if (!mapped) {
    table_log()->warn("Table {} not mapped, reading it instead: {}", path.string(),
                      mapped.error().display());
  }
  auto inner = std::make_shared<Inner>();
  auto ctx = std::make_shared<TableReadContext>(TableReadContext{
      GlobalTableId{tree_id, meta.id}, path,
      descriptors ? FileAccessor::shared(descriptors) : FileAccessor::own(file),
      mapped ? std::move(*mapped) : nullptr, std::move(cache), global_seqno,
      meta.data_block_compression, meta.index_block_compression, nullptr, nullptr, nullptr});
  if (ctx->mapped) ctx->met = std::make_unique<MetWindows>(ctx->mapped->size());
  if (ctx->mapped && ctx->data_compression == CompressionType::None) {
    ctx->verified = std::make_unique<VerifiedBlocks>(ctx->mapped->size());
    if (meta.item_count * PageReadCounts::kPage <
        PageReadCounts::kDenseKeys * ctx->mapped->size()) {
      ctx->page_reads = std::make_unique<PageReadCounts>(ctx->mapped->size());
    }
  }

  auto index = std::make_shared<BlockIndexImpl>();
  if (regions.index) {
    table_log()->trace("Creating partitioned block index, with tli_ptr={}", regions.tli.debug());
    const Block b = LEDRA_TRY(read_tli(regions, *file, meta.index_block_compression));
    index->form = BlockIndexImpl::TwoLevel{LEDRA_TRY(IndexBlock::from_block(b)).with_directory()};
  } else if (pin_index) {
    table_log()->trace("Creating pinned, full block index, with tli_ptr={}", regions.tli.debug());
    const Block b = LEDRA_TRY(read_tli(regions, *file, meta.index_block_compression));
    index->form = BlockIndexImpl::Full{LEDRA_TRY(IndexBlock::from_block(b)).with_directory()};
  } else {
    table_log()->trace("Creating volatile, full block index");
    index->form = BlockIndexImpl::Volatile{regions.tli, std::make_unique<HeavyBlockPin>(),
                                           std::make_unique<IndexDirectoryPin>()};
  }

  if (regions.filter_tli) {
    const Block b =
        LEDRA_TRY(Block::from_file(*file, *regions.filter_tli, meta.index_block_compression));
    LEDRA_TRY(check_type(b, BlockType::Index));
    inner->pinned_filter_index = LEDRA_TRY(IndexBlock::from_block(b));
  }
  if (pin_filter && !regions.filter_tli && regions.filter) {
    table_log()->debug("Loading and pinning filter block, with filter_ptr={}",
                       regions.filter->debug());
    Block b = LEDRA_TRY(Block::from_file(*file, *regions.filter, CompressionType::None));
    LEDRA_TRY(check_type(b, BlockType::Filter));
    inner->pinned_filter = std::move(b);
  }

  // The file is open already: the first read need not open it again.
  if (descriptors) descriptors->insert(FileKind::Table, tree_id, meta.id, file);
  inner->ctx = std::move(ctx);
  inner->regions = regions;
  inner->meta = std::move(meta);
  inner->index = std::move(index);
  inner->checksum = checksum;
  table_log()->debug("Recovered table #{} from {}", inner->meta.id, path.string());
  return Table(std::move(inner));
}

Result<bool> Table::filter_says_maybe(std::span<const std::uint8_t> key, SeqNo seqno,
                                      std::uint64_t key_hash) const {
  const Inner& in = *inner_;
  if (in.pinned_filter) return FilterBlock::maybe_contains_hash(in.pinned_filter->data, key_hash);
  if (in.pinned_filter_index) {
    IndexBlock::Iter it = in.pinned_filter_index->iter();
    if (!LEDRA_TRY(it.seek(key, seqno))) return true;
    auto h = it.next();
    if (!h) return true;
    const KeyedBlockHandle handle = LEDRA_TRY(std::move(*h));
    const Block b = LEDRA_TRY(
        table::util::load_block(*in.ctx, handle.handle, BlockType::Filter, CompressionType::None));
    return FilterBlock::maybe_contains_hash(b.data, key_hash);
  }
  if (const Block* kept = in.heavy_filter.get()) {
    return FilterBlock::maybe_contains_hash(kept->data, key_hash);
  }
  if (in.regions.filter) {
    const Block b = LEDRA_TRY(table::util::load_block_or_pin(
        *in.ctx, *in.regions.filter, BlockType::Filter, CompressionType::None, in.heavy_filter));
    return FilterBlock::maybe_contains_hash(b.data, key_hash);
  }
  return true;
}

Result<std::optional<InternalValue>> Table::get(std::span<const std::uint8_t> key, SeqNo seqno,
                                                std::uint64_t key_hash) const {
  auto found = get_unchecked(key, seqno, key_hash);
  // A file cut short while a block of it was parsed reads as zeros from then on: what was
  // parsed may then be a miss that is not one, so the answer is the cut's error instead.
  const MappedFile* mapped = inner_->ctx->mapped.get();
  if (mapped != nullptr && mapped->damaged()) [[unlikely]] {
    return std::unexpected(mapped->cut_short());
  }
  return found;
}

Result<std::optional<InternalValue>> Table::get_unchecked(std::span<const std::uint8_t> key,
                                                          SeqNo seqno,
                                                          std::uint64_t key_hash) const {
  const Inner& in = *inner_;
  const SeqNo g = in.ctx->global_seqno;
  const SeqNo shifted = seqno > g ? seqno - g : 0;
  if (in.meta.seqno_min >= shifted) return std::nullopt;
  if (!LEDRA_TRY(filter_says_maybe(key, shifted, key_hash))) return std::nullopt;

  // A full index is searched in place: no iterator and no shared handle is copied per
  // lookup (their reference counts are hot lines shared by every reading thread).
  const IndexBlock* full = nullptr;
  const IndexBlock::Directory* dir = nullptr;
  std::optional<IndexBlock> loaded;
  if (const auto* f = std::get_if<BlockIndexImpl::Full>(&in.index->form)) {
    full = &f->block;
    dir = full->directory();
  } else if (const auto* v = std::get_if<BlockIndexImpl::Volatile>(&in.index->form)) {
    full = LEDRA_TRY(open_volatile_index(*in.ctx, *v, loaded));
    // Without its directory a search of a big index parses a handle at every step.
    dir = v->directory->get_or_build(*full);
  }
  // The key in one data block. Older versions of the key may continue in the next block
  // only when this one ends on it: `more` says whether to look there.
  bool more = true;
  auto read_data =
      [&](BlockHandle handle,
          std::span<const std::uint8_t> end_key) -> Result<std::optional<InternalValue>> {
    const Block b = LEDRA_TRY(
        table::util::load_block(*in.ctx, handle, BlockType::Data, in.ctx->data_compression));
    const DataBlock db = LEDRA_TRY(DataBlock::from_block(b));
    auto found = LEDRA_TRY(db.point_read(key, shifted));
    if (found) found->key.seqno += g;
    more = !found && Slice::compare(end_key, key) <= 0;
    return found;
  };
  if (full != nullptr) {
    for (std::uint32_t i = LEDRA_TRY(full->lower_bound(key, shifted, dir));
         more && i < full->handle_count(); ++i) {
      const IndexBlock::HandleView h = LEDRA_TRY(full->handle_at(i));
      if (auto found = LEDRA_TRY(read_data(h.handle, h.end_key))) return found;
    }
    return std::nullopt;
  }

  BlockIndexIter it(in.index, in.ctx);
  if (!LEDRA_TRY(it.seek_lower(key, shifted))) return std::nullopt;
  while (more) {
    auto h = it.next();
    if (!h) break;
    const KeyedBlockHandle handle = LEDRA_TRY(std::move(*h));
    if (auto found = LEDRA_TRY(read_data(handle.handle, handle.end_key.span()))) return found;
  }
  return std::nullopt;
}

namespace {
// Takes a block of `bytes` stored bytes from the part of `budget` it goes to; false when that
// part is spent.
bool take_from_budget(const Cache& cache, Table::WarmBudget& budget, std::uint64_t bytes) {
  std::uint64_t& part = cache.holds_stored_block_well(bytes) ? budget.cached : budget.kept;
  if (part < bytes) return false;
  part -= bytes;
  return true;
}
}  // namespace

Result<void> Table::warm_filter(WarmBudget& budget) const {
  const Inner& in = *inner_;
  if (!in.pinned_filter && !in.pinned_filter_index && in.regions.filter &&
      in.heavy_filter.get() == nullptr &&
      take_from_budget(*in.ctx->cache, budget, in.regions.filter->size)) {
    LEDRA_TRY(table::util::load_block_or_pin(*in.ctx, *in.regions.filter, BlockType::Filter,
                                             CompressionType::None, in.heavy_filter));
  }
  return {};
}

Result<void> Table::warm_index(WarmBudget& budget) const {
  const Inner& in = *inner_;
  if (const auto* v = std::get_if<BlockIndexImpl::Volatile>(&in.index->form)) {
    if (v->directory->kept() != nullptr || !take_from_budget(*in.ctx->cache, budget, v->tli.size)) {
      return {};
    }
    std::optional<IndexBlock> loaded;
    const IndexBlock* index = LEDRA_TRY(open_volatile_index(*in.ctx, *v, loaded));
    // The search directory too: built on the first lookup it costs that lookup a pass over
    // every handle of the index (milliseconds for a big table). The table keeps it.
    if (const auto* d = v->directory->get_or_build(*index)) {
      const std::uint64_t n =
          d->common.size() +
          (d->next8.size() + d->top.size() + d->handles.size()) * sizeof(std::uint64_t);
      budget.kept -= std::min(budget.kept, n);
    }
  }
  return {};
}

std::uint64_t Table::mapped_bytes_read() const {
  const auto& mapped = inner_->ctx->mapped;
  return mapped ? mapped->filled_bytes() : 0;
}

void Table::prefault(std::uint64_t& budget) const {
  const TableReadContext& ctx = *inner_->ctx;
  if (!ctx.mapped || budget == 0) return;
  const std::uint64_t bytes = std::min(budget, ctx.mapped->size());
  ctx.mapped->prefault(bytes);
  if (ctx.met) ctx.met->meet_first(bytes);
  budget -= bytes;
  if (!ctx.verified) return;
  // The data blocks there (back to back from the start) are checked now too, as their first
  // reads would. A block that fails is left to the read that meets it, which reports it.
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < inner_->meta.data_block_count; ++i) {
    if (bytes - std::min(bytes, at) < Header::kSize) break;
    auto head = ctx.mapped->view(at, Header::kSize);
    if (!head) break;
    auto header = Header::decode_from(*head);
    if (!header) break;
    const std::uint64_t size = Header::kSize + std::uint64_t{header->data_length};
    if (at + size > bytes) break;
    if (!table::util::load_mapped_data_block(ctx, {at, static_cast<std::uint32_t>(size)})) break;
    at += size;
  }
}

table::Iter Table::range(Bound lo, Bound hi, ReadOptions options) const {
  return table::Iter(inner_->index, inner_->ctx, std::move(lo), std::move(hi), options);
}

Result<table::Scanner> Table::scan() const {
  return table::Scanner::create(path(), inner_->meta.data_block_count,
                                inner_->meta.data_block_compression, global_seqno());
}

Result<std::optional<std::vector<LinkedFile>>> Table::list_blob_file_references() const {
  const Inner& in = *inner_;
  if (!in.regions.linked_blob_files) return std::nullopt;
  const auto opened = LEDRA_TRY(
      in.ctx->accessor.get(FileKind::Table, in.ctx->id.tree_id, in.ctx->id.table_id, in.ctx->path));
  const BlockHandle h = *in.regions.linked_blob_files;
  const Slice bytes = LEDRA_TRY(read_exact(*opened.file, h.offset, h.size));
  in.ctx->accessor.remember(FileKind::Table, in.ctx->id.tree_id, in.ctx->id.table_id, opened);
  Cursor c(bytes.span());
  const std::uint32_t count = LEDRA_TRY(c.read_fixed<std::uint32_t>());
  // The count is checked against the bytes present before it sizes anything.
  if (static_cast<std::uint64_t>(count) * 32 > c.remaining()) return std::unexpected(eof());
  std::vector<LinkedFile> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    LinkedFile f;
    f.blob_file_id = LEDRA_TRY(c.read_fixed<std::uint64_t>());
    f.len = LEDRA_TRY(c.read_fixed<std::uint64_t>());
    f.bytes = LEDRA_TRY(c.read_fixed<std::uint64_t>());
    f.on_disk_bytes = LEDRA_TRY(c.read_fixed<std::uint64_t>());
    out.push_back(f);
  }
  return out;
}

}  // namespace ledra
