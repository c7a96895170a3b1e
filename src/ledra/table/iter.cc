#include "ledra/table/iter.h"

#include <algorithm>
#include <limits>

#include "ledra/fatal.h"
#include "ledra/internal/helpers.h"
#include "pakri/log.h"

namespace ledra::table {

namespace {
std::uint64_t fill_budget_for(const ReadOptions& options, const Cache& cache) {
  switch (options.cache_fill) {
    case CacheFill::Always:
      return std::numeric_limits<std::uint64_t>::max();
    case CacheFill::Never:
      return 0;
    case CacheFill::Auto:
      break;
  }
  return cache.capacity() / 16;
}
}  // namespace

Iter::Iter(std::shared_ptr<const BlockIndexImpl> index, std::shared_ptr<const TableReadContext> ctx,
           Bound lo, Bound hi, ReadOptions options)
    : ctx_(ctx),
      lo_(std::move(lo)),
      hi_(std::move(hi)),
      index_(std::move(index), std::move(ctx)),
      fill_budget_(fill_budget_for(options, *ctx_->cache)) {}

namespace {
SeqNo& seqno_of(InternalValue& v) { return v.key.seqno; }
SeqNo& seqno_of(EntryView& v) { return v.seqno; }
}  // namespace

template <class T>
std::optional<Result<T>> Iter::fail(Error e) {
  done_ = true;
  front_.reset();
  back_.reset();
  views_.at = views_.count = 0;
  return Result<T>(std::unexpected(std::move(e)));
}

template <class T>
std::optional<Result<T>> Iter::shift(std::optional<Result<T>> x) {
  if (!x) return x;
  if (!*x) return fail<T>(std::move(*x).error());
  seqno_of(**x) += ctx_->global_seqno;
  return x;
}

// Seeks the block index once per bound. False when no block can hold an item in range, or on
// an error (kept in init_error_).
bool Iter::init() {
  initialized_ = true;
  auto seek = [&]() -> Result<bool> {
    using K = Bound::Kind;
    if (lo_.kind != K::Unbounded) {
      if (!LEDRA_TRY(index_.seek_lower(lo_.key.span(), kMaxSeqNo))) return false;
    }
    if (hi_.kind != K::Unbounded) {
      if (!LEDRA_TRY(index_.seek_upper(hi_.key.span(), kMaxSeqNo))) return false;
    }
    return true;
  };
  auto ok = seek();
  if (!ok) {
    init_error_ = std::move(ok).error();
    return false;
  }
  return *ok;
}

Result<Block> Iter::read_from_disk(BlockHandle h, bool forward) {
  const CompressionType c = ctx_->data_compression;
  if (ctx_->mapped) return util::read_mapped_block(*ctx_, h, c);
  std::optional<FileAccessor::Opened> fresh;
  if (!file_) {
    auto opened = LEDRA_TRY(
        ctx_->accessor.get(FileKind::Table, ctx_->id.tree_id, ctx_->id.table_id, ctx_->path));
    file_ = opened.file;
    if (opened.fresh) fresh = std::move(opened);
  }
  auto remember = [&] {
    if (fresh)
      ctx_->accessor.remember(FileKind::Table, ctx_->id.tree_id, ctx_->id.table_id, *fresh);
  };
  const std::uint64_t end = h.offset + h.size;
  if (!ra_buffer_.empty() && h.offset >= ra_offset_ && end <= ra_offset_ + ra_buffer_.size()) {
    if (forward) last_miss_end_ = end;
    return Block::from_bytes(ra_buffer_.sub(h.offset - ra_offset_, h.size), c, h);
  }
  if (forward) {
    // Data blocks lie back to back: a miss right after the previous one is a sequential scan.
    const bool sequential = h.offset == last_miss_end_;
    last_miss_end_ = end;
    ra_size_ = !sequential     ? 0
               : ra_size_ == 0 ? kMaxReadahead / 4
                               : std::min(ra_size_ * 2, kMaxReadahead);
    const std::uint64_t stop = ra_size_ > h.size ? extend_read(h.offset, end, ra_size_) : end;
    if (stop > end) {
      const auto len = static_cast<std::size_t>(stop - h.offset);
      auto builder = Slice::builder_unzeroed(len);
      auto n = file_->pread_full(std::span(builder.data(), len), h.offset);
      if (!n) return std::unexpected(n.error());
      // A short read still serves when it holds the block; the blocks after it that it
      // lacks are read on their own, which reports the damage.
      if (*n >= h.size) {
        ra_buffer_ = std::move(builder).build().sub(0, *n);
        ra_offset_ = h.offset;
        remember();
        return Block::from_bytes(ra_buffer_.sub(0, h.size), c, h);
      }
    }
  }
  Block b = LEDRA_TRY(Block::from_file(*file_, h, c));
  remember();
  return b;
}

std::uint64_t Iter::extend_read(std::uint64_t start, std::uint64_t end, std::uint64_t limit) {
  // Handles already waiting lie right after the block being read (those of an earlier
  // read-ahead were all opened before a block outside it missed).
  for (std::size_t i = ahead_head_; i < ahead_.size(); ++i) {
    const auto& w = ahead_[i];
    if (!w || w->handle.offset != end || w->handle.offset + w->handle.size - start > limit) {
      return end;
    }
    end += w->handle.size;
  }
  // The index stops at the range's upper bound: a read-ahead never takes a block past it.
  while (end - start < limit) {
    auto h = index_.next();
    if (!h) break;
    const bool fits = *h && (*h)->handle.offset == end &&
                      (*h)->handle.offset + (*h)->handle.size - start <= limit;
    if (fits) end += (*h)->handle.size;
    ahead_.push_back(std::move(*h));
    if (!fits) break;
  }
  return end;
}

std::optional<Result<KeyedBlockHandle>> Iter::first_handle() {
  // Mostly the handle the index seek landed on, named by its directory: the index item is
  // read only when the front goes on to the next block.
  if (auto h = index_.front_handle()) {
    index_.skip_front();
    return Result<KeyedBlockHandle>(KeyedBlockHandle{Slice(), 0, *h});
  }
  return index_.next();
}

std::optional<Result<KeyedBlockHandle>> Iter::next_handle(bool forward) {
  if (forward) {
    if (prepared_) [[unlikely]] {
      auto h = std::move(*prepared_);
      prepared_.reset();
      return h;
    }
    if (ahead_empty()) return first_handle();
    auto h = std::move(ahead_[ahead_head_++]);
    if (ahead_empty()) {
      ahead_.clear();
      ahead_head_ = 0;
    }
    return h;
  }
  // Handles read ahead lie before everything the index still holds, the prepared one before
  // them.
  if (auto h = index_.next_back()) return h;
  if (ahead_empty()) {
    if (!prepared_) return std::nullopt;
    auto h = std::move(*prepared_);
    prepared_.reset();
    return h;
  }
  auto h = std::move(ahead_.back());
  ahead_.pop_back();
  if (ahead_empty()) {
    ahead_.clear();
    ahead_head_ = 0;
  }
  return h;
}

Result<Block> Iter::fetch_block(BlockHandle h, bool forward) {
  if (ctx_->verified) return util::load_mapped_data_block(*ctx_, h);
  const GlobalTableId& id = ctx_->id;
  if (auto hit = ctx_->cache->get_block(id.tree_id, id.table_id, h.offset)) {
    return std::move(*hit);
  }
  Block b = LEDRA_TRY(read_from_disk(h, forward));
  if (b.header.block_type != BlockType::Data) {
    return std::unexpected(
        Error::invalid_tag("BlockType", static_cast<std::uint8_t>(b.header.block_type)));
  }
  const std::uint64_t weight = b.data.size() + Header::kSize;
  if (fill_budget_ < weight) {
    fill_budget_ = 0;  // a long scan: nothing more of it enters the cache
    return b;
  }
  fill_budget_ -= weight;
  if (b.data.shares_buffer_with(ra_buffer_)) {
    // The cache weighs the block alone: it must not keep the whole read-ahead buffer alive.
    ctx_->cache->insert_block(id.tree_id, id.table_id, h.offset,
                              Block{b.header, Slice(b.data.span())});
  } else {
    ctx_->cache->insert_block(id.tree_id, id.table_id, h.offset, b);
  }
  return b;
}

Result<std::optional<OwnedDataBlockIter>> Iter::open_block(const KeyedBlockHandle& h,
                                                           bool forward) {
  OwnedDataBlockIter it = LEDRA_TRY(open_unplaced(h.handle, forward));
  LEDRA_TRY(place(it, forward));
  return std::optional<OwnedDataBlockIter>(std::move(it));
}

Result<OwnedDataBlockIter> Iter::open_unplaced(BlockHandle h, bool forward) {
  Block b = LEDRA_TRY(fetch_block(h, forward));
  // The payload moves on to the iterator: no count taken and dropped on the way.
  DataBlock db = LEDRA_TRY(DataBlock::open(std::move(b.data)));
  const bool prefetch = ctx_->verified && small_items(db);
  const bool seeking = forward && lo_.kind != Bound::Kind::Unbounded;
  if (prefetch && !seeking) prefetch_items(db);
  OwnedDataBlockIter it = std::move(db).iter();
  // A forward seek reads from the restart its search picks on: only those items are loaded.
  if (prefetch && seeking) it.prefetch_for_seek();
  return it;
}

Result<void> Iter::place(OwnedDataBlockIter& it, bool forward, bool at_restart) {
  auto lower = [&]() -> Result<void> {
    if (lo_.kind == Bound::Kind::Unbounded) return {};
    if (!at_restart) LEDRA_TRY(it.seek_restart(lo_.key.span()));
    LEDRA_TRY(it.finish_seek(lo_.key.span(), lo_.kind == Bound::Kind::Excluded));
    return {};
  };
  auto upper = [&]() -> Result<void> {
    if (hi_.kind == Bound::Kind::Included) LEDRA_TRY(it.seek_upper(hi_.key.span()));
    if (hi_.kind == Bound::Kind::Excluded) LEDRA_TRY(it.seek_upper_exclusive(hi_.key.span()));
    return {};
  };
  if (forward) {
    LEDRA_TRY(lower());
    LEDRA_TRY(upper());
  } else {
    LEDRA_TRY(upper());
    LEDRA_TRY(lower());
  }
  return {};
}

bool Iter::small_items(const DataBlock& db) {
  // Small items: a seek's binary search and the steps after it read much of the block. A
  // block of a few big values is mostly value bytes a scan hands on unread.
  const std::size_t size = db.payload().size();
  return size <= 16 * 1024 && db.item_count() >= 2 && size / db.item_count() <= 512;
}

void Iter::prefetch_items(const DataBlock& db) {
  const std::span<const std::uint8_t> p = db.payload().span();
  for (std::size_t at = 64; at < p.size(); at += 64) __builtin_prefetch(p.data() + at);
}

void Iter::prefetch_following(BlockHandle h) const {
  // Data blocks lie back to back, mostly of one size: the next two start loading their
  // headers and trailers while this one is read, their misses overlapping this block's work.
  const std::uint64_t next = h.offset + h.size;
  ctx_->mapped->prefetch_ends(next, h.size);
  ctx_->mapped->prefetch_ends(next + h.size, h.size);
}

void Iter::prepare_front(BlockTouches& first) {
  if (initialized_ || done_ || !ctx_->verified) return;
  if (!init()) {
    // Nothing in range ends the iterator as the first step would; an error waits for it.
    if (!init_error_) done_ = true;
    return;
  }
  prepared_ = first_handle();
  if (prepared_ && *prepared_) {
    // A view fails only where the read that follows fails too, and reports it.
    const BlockHandle h = (**prepared_).handle;
    ctx_->verified->prefetch(h.offset);  // opening the block asks whether it was checked
    if (auto bytes = ctx_->mapped->view(h.offset, h.size)) first.add(*bytes);
  }
}

void Iter::prefetch_index() {
  if (initialized_ || done_ || !ctx_->verified || lo_.kind == Bound::Kind::Unbounded) return;
  index_.prefetch_lower(lo_.key.span());
}

void Iter::place_front(int stage) {
  if (done_) return;
  if (stage == 0) {
    if (front_ || !prepared_ || !*prepared_) return;
    const BlockHandle h = (**prepared_).handle;
    prepared_.reset();
    auto it = open_unplaced(h, true);
    if (!it) {
      init_error_ = std::move(it).error();
      return;
    }
    prefetch_following(h);
    front_.emplace(std::move(*it));
    placed_ = Placed::Opened;
    return;
  }
  if (placed_ != Placed::Opened || lo_.kind == Bound::Kind::Unbounded) return;
  if (auto r = front_->seek_restart(lo_.key.span()); !r) {
    front_.reset();
    placed_ = Placed::Yes;
    init_error_ = std::move(r).error();
    return;
  }
  placed_ = Placed::AtRestart;
}

bool Iter::finish_front() {
  const bool at_restart = std::exchange(placed_, Placed::Yes) == Placed::AtRestart;
  if (auto r = place(*front_, true, at_restart); !r) {
    init_error_ = std::move(r).error();
    front_.reset();
    return false;
  }
  return true;
}

template <class T, class Take>
std::optional<Result<T>> Iter::forward(Take take) {
  if (done_) return std::nullopt;
  if (placed_ != Placed::Yes) [[unlikely]] {
    if (!finish_front()) return fail<T>(std::move(*std::exchange(init_error_, std::nullopt)));
  }
  if (front_) {
    if (auto x = take(*front_)) return shift<T>(std::move(x));
  }
  if (!initialized_ && !init()) {
    if (init_error_) return fail<T>(std::move(*std::exchange(init_error_, std::nullopt)));
    done_ = true;
    return std::nullopt;
  }
  // What prepare_front() met.
  if (init_error_) [[unlikely]] {
    return fail<T>(std::move(*std::exchange(init_error_, std::nullopt)));
  }
  while (auto h = next_handle(true)) {
    if (!*h) return fail<T>(std::move(*h).error());
    auto it = open_block(**h, true);
    if (!it) return fail<T>(std::move(it).error());
    if (ctx_->verified) prefetch_following((**h).handle);
    front_ = std::move(**it);
    if (auto x = take(*front_)) return shift<T>(std::move(x));
  }
  // The index is used up: the rest lies in the block the other side opened.
  if (back_) {
    if (auto x = take(*back_)) return shift<T>(std::move(x));
  }
  done_ = true;
  front_.reset();
  back_.reset();
  return std::nullopt;
}

std::optional<Result<InternalValue>> Iter::next() {
  // Views decoded ahead were taken from the block iterators: items would skip them.
  if (views_.at < views_.count) fatal("table iterator: items read after views");
  return forward<InternalValue>([](OwnedDataBlockIter& b) { return b.next(); });
}

std::optional<Result<EntryView>> Iter::next_view() {
  if (views_.at < views_.count) {
    EntryView v = views_.slot[views_.at++];
    v.seqno += ctx_->global_seqno;
    return Result<EntryView>(v);
  }
  if (view_error_) [[unlikely]] {
    return fail<EntryView>(std::move(*std::exchange(view_error_, std::nullopt)));
  }
  if (views_.stretch == 0) {
    views_.stretch = lo_.kind == Bound::Kind::Unbounded ? Views::kSlots : Views::kSlots / 4;
  }
  // Decodes the next stretch of the block and hands out its first view (forward() adds the
  // global seqno to it, next_view(out) to the others).
  return forward<EntryView>([this](OwnedDataBlockIter& b) -> std::optional<Result<EntryView>> {
    const std::size_t n =
        b.next_views(std::span(views_.slot, views_.stretch), key_buf_, view_error_);
    views_.stretch = static_cast<std::uint8_t>(std::min<int>(2 * views_.stretch, Views::kSlots));
    if (n == 0) {
      if (!view_error_) return std::nullopt;
      return Result<EntryView>(
          std::unexpected(std::move(*std::exchange(view_error_, std::nullopt))));
    }
    views_.count = static_cast<std::uint8_t>(n);
    views_.at = 1;
    return Result<EntryView>(views_.slot[0]);
  });
}

Result<bool> Iter::next_view_decoding(EntryView& out) {
  auto x = next_view();
  if (!x) return false;
  out = LEDRA_TRY(std::move(*x));
  return true;
}

std::optional<Result<InternalValue>> Iter::next_back() {
  if (done_) return std::nullopt;
  if (placed_ != Placed::Yes) [[unlikely]] {
    if (!finish_front()) return fail(std::move(*std::exchange(init_error_, std::nullopt)));
  }
  if (back_) {
    if (auto x = back_->next_back()) return shift(std::move(x));
  }
  if (!initialized_ && !init()) {
    if (init_error_) return fail(std::move(*std::exchange(init_error_, std::nullopt)));
    done_ = true;
    return std::nullopt;
  }
  if (init_error_) [[unlikely]]
    return fail(std::move(*std::exchange(init_error_, std::nullopt)));
  while (auto h = next_handle(false)) {
    if (!*h) return fail(std::move(*h).error());
    auto it = open_block(**h, false);
    if (!it) return fail(std::move(it).error());
    back_ = std::move(**it);
    if (auto x = back_->next_back()) return shift(std::move(x));
  }
  if (front_) {
    if (auto x = front_->next_back()) return shift(std::move(x));
  }
  done_ = true;
  front_.reset();
  back_.reset();
  return std::nullopt;
}

// ---- scanner ----

Result<Scanner> Scanner::create(const std::filesystem::path& path, std::uint64_t block_count,
                                CompressionType compression, SeqNo global_seqno) {
  File file = LEDRA_TRY(File::open_read(path));
  const std::uint64_t len = LEDRA_TRY(file.size());
  Scanner s(pakri::FileReader(std::move(file), 0, len, 32768), block_count, compression,
            global_seqno);
  if (block_count > 0) {
    s.current_.emplace(LEDRA_TRY(s.fetch_next_block()));
    s.read_count_ = 1;
  }
  return s;
}

Result<OwnedDataBlockIter> Scanner::fetch_next_block() {
  std::uint8_t head[Header::kSize];
  LEDRA_TRY(reader_.read_exact(std::span(head, Header::kSize)));
  const Header header = LEDRA_TRY(Header::decode_from(std::span(head, Header::kSize)));
  // The length comes from the file: it must fit in what is left before it sizes a buffer.
  if (header.data_length > reader_.remaining()) {
    return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  }
  auto raw = Slice::builder_unzeroed(Header::kSize + header.data_length);
  std::memcpy(raw.data(), head, Header::kSize);
  LEDRA_TRY(reader_.read_exact(std::span(raw.data() + Header::kSize, header.data_length)));
  const Block block = LEDRA_TRY(Block::from_bytes(std::move(raw).build(), compression_));
  if (block.header.block_type != BlockType::Data) {
    return std::unexpected(
        Error::invalid_tag("BlockType", static_cast<std::uint8_t>(block.header.block_type)));
  }
  const DataBlock db = LEDRA_TRY(DataBlock::from_block(block));
  return db.iter();
}

std::optional<Result<InternalValue>> Scanner::next() {
  while (!done_ && current_) {
    if (auto x = current_->next()) {
      if (!*x) {
        done_ = true;
        return x;
      }
      (*x)->key.seqno += global_seqno_;
      return x;
    }
    if (read_count_ >= block_count_) break;
    auto b = fetch_next_block();
    ++read_count_;
    if (!b) {
      done_ = true;
      return Result<InternalValue>(std::unexpected(std::move(b).error()));
    }
    current_.emplace(std::move(*b));
  }
  done_ = true;
  current_.reset();
  return std::nullopt;
}

}  // namespace ledra::table
