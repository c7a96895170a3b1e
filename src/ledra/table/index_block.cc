#include "ledra/table/index_block.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace ledra {

namespace {

struct HandleCodec {
  using Item = KeyedBlockHandle;
  static void encode_full(std::vector<std::uint8_t>& out, const KeyedBlockHandle& h) {
    out.push_back(0);
    put_varint(out, h.handle.offset);
    put_varint(out, h.handle.size);
    put_varint(out, h.seqno);
    put_varint(out, h.end_key.size());
    out.insert(out.end(), h.end_key.data(), h.end_key.data() + h.end_key.size());
  }
  static void encode_truncated(std::vector<std::uint8_t>&, const KeyedBlockHandle&,
                               const KeyedBlockHandle&) {
    fatal("not implemented");
  }
  static std::span<const std::uint8_t> user_key(const KeyedBlockHandle& h) {
    return h.end_key.span();
  }
};

}  // namespace

ParseOutcome IndexBlockParser::parse_full(const std::uint8_t* data, std::size_t pos,
                                          std::size_t end, Parsed& out) {
  if (pos >= end) return ParseOutcome::end();
  const std::uint8_t marker = data[pos];
  if (marker == kEndMarker) return ParseOutcome::end();
  if (marker != 0) return ParseOutcome::corrupt();
  const std::uint8_t* p = data + pos + 1;
  const std::uint8_t* e = data + end;
  std::uint64_t offset = 0, size = 0, seqno = 0, key_len = 0;
  if (!get_varint(p, e, ~0ull, kMaxVarint64, offset) ||
      !get_varint(p, e, 0xFFFFFFFFull, kMaxVarint32, size) ||
      !get_varint(p, e, ~0ull, kMaxVarint64, seqno) ||
      !get_varint(p, e, 0xFFFF, kMaxVarint16, key_len) ||
      static_cast<std::uint64_t>(e - p) < key_len) {
    return ParseOutcome::corrupt();
  }
  out.offset = offset;
  out.size = static_cast<std::uint32_t>(size);
  out.seqno = seqno;
  out.key = KeyLoc{static_cast<std::uint32_t>(p - data), static_cast<std::uint32_t>(key_len)};
  out.end = static_cast<std::uint32_t>(p - data + key_len);
  return ParseOutcome::ok();
}

ParseOutcome IndexBlockParser::parse_restart_key(const std::uint8_t* data, std::size_t pos,
                                                 std::size_t end, KeyLoc& key,
                                                 std::uint64_t& seqno) {
  Parsed item;
  auto o = parse_full(data, pos, end, item);
  if (o.status == ParseOutcome::Status::Ok) {
    key = item.key;
    seqno = item.seqno;
  }
  return o;
}

Result<IndexBlock> IndexBlock::open(Slice payload) {
  BlockTrailer t = LEDRA_TRY(BlockTrailer::parse(payload.span()));
  if (t.restart_interval != 1) {
    return std::unexpected(corrupt_block("index block restart interval is not 1",
                                         payload.size() - BlockTrailer::kSize));
  }
  return IndexBlock(std::move(payload), t);
}

void IndexBlock::encode_into(std::vector<std::uint8_t>& out,
                             std::span<const KeyedBlockHandle> handles) {
  encode_block<HandleCodec>(out, handles, 1, 0.0f);
}

IndexBlock::Iter IndexBlock::iter() const { return iter(directory_.get()); }

IndexBlock::Iter IndexBlock::iter(const Directory* dir) const {
  // A directory of other bytes would misplace the seeks: one that does not even count the
  // same handles is not used.
  if (dir != nullptr && dir->next8.size() != trailer_.restart_count) dir = nullptr;
  return Iter(payload_, trailer_, dir);
}

namespace {
// Eight bytes of `key` from `from` as a big-endian number, zeros past its end. Numbers
// compare as the zero-padded bytes do: a smaller number means a smaller key, equal numbers
// decide nothing.
std::uint64_t next8_of(std::span<const std::uint8_t> key, std::size_t from) {
  std::uint64_t v = 0;
  for (std::size_t j = 0; j < 8; ++j) {
    v = (v << 8) | (from + j < key.size() ? key[from + j] : 0u);
  }
  return v;
}
}  // namespace

IndexBlock IndexBlock::with_directory() const {
  IndexBlock out = *this;
  out.directory_ = build_directory();
  return out;
}

std::shared_ptr<const IndexBlock::Directory> IndexBlock::build_directory() const {
  const std::uint32_t n = trailer_.restart_count;
  if (n == 0) return nullptr;
  auto first = handle_at(0);
  auto last = handle_at(n - 1);
  if (!first || !last) return nullptr;
  // End keys are sorted: what the first and the last share, every one shares.
  const auto a = first->end_key;
  const auto b = last->end_key;
  std::size_t cp = 0;
  while (cp < a.size() && cp < b.size() && a[cp] == b[cp]) ++cp;
  auto d = std::make_shared<Directory>();
  d->common.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(cp));
  d->next8.reserve(n);
  d->handles.reserve(n);
  bool packed = true;  // every handle fits the packed form
  for (std::uint32_t i = 0; i < n; ++i) {
    auto h = handle_at(i);
    if (!h || h->end_key.size() < cp) return nullptr;
    d->next8.push_back(next8_of(h->end_key, cp));
    packed = packed && h->handle.size >> Directory::kSizeBits == 0 &&
             h->handle.offset >> (64 - Directory::kSizeBits) == 0;
    if (packed) d->handles.push_back(h->handle.offset << Directory::kSizeBits | h->handle.size);
  }
  if (!packed) {
    d->handles.clear();
    d->handles.shrink_to_fit();
  }
  d->top.reserve(n / Directory::kStride + 1);
  for (std::size_t i = 0; i < n; i += Directory::kStride) d->top.push_back(d->next8[i]);
  return d;
}

std::pair<std::size_t, std::size_t> IndexBlock::stretch(const Directory& d, std::uint64_t w) {
  constexpr std::size_t kStride = Directory::kStride;
  const std::uint64_t* t = d.top.data();
  std::size_t len = d.top.size();
  std::size_t base = 0;
  while (len > 1) {
    const std::size_t half = len / 2;
    base = t[base + half] < w ? base + half : base;
    len -= half;
  }
  const std::size_t j = base + (t[base] < w ? 1 : 0);  // top entries below w
  // next8[kStride * (j - 1)] is below w, next8[kStride * j] is not (or lies past the end).
  const std::size_t from = j == 0 ? 0 : kStride * (j - 1) + 1;
  return {from, std::min<std::size_t>(kStride * j, d.next8.size())};
}

std::pair<std::uint32_t, std::uint32_t> IndexBlock::narrow(const Directory& d,
                                                           std::span<const std::uint8_t> key) {
  const std::uint32_t n = static_cast<std::uint32_t>(d.next8.size());
  const std::size_t cp = d.common.size();
  const std::size_t m = std::min(cp, key.size());
  const int c = m == 0 ? 0 : std::memcmp(key.data(), d.common.data(), m);
  // Below the shared prefix: every end key is greater. Above it: every one is smaller.
  if (c < 0 || (c == 0 && key.size() < cp)) return {0, 0};
  if (c > 0) return {n, n};
  const std::uint64_t w = next8_of(key, cp);
  // The first entry not below w: the top array names its stretch, counting inside the
  // stretch finds it. Both without branches on the data, which a search mispredicts.
  const std::uint64_t* v = d.next8.data();
  std::size_t lo = 0;
  if (!d.top_fits()) {
    lo = static_cast<std::size_t>(std::lower_bound(v, v + n, w) - v);
  } else {
    const auto [from, to] = stretch(d, w);
    lo = from;
    for (std::size_t i = from; i < to; ++i) lo += v[i] < w ? 1 : 0;
  }
  // Mostly no entry ties with w; a long run of ties (end keys alike past these eight bytes)
  // is searched.
  std::size_t hi = lo;
  while (hi < n && hi - lo < 4 && v[hi] == w) ++hi;
  if (hi - lo == 4) hi = static_cast<std::size_t>(std::upper_bound(v + hi, v + n, w) - v);
  return {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

Result<IndexBlock::HandleView> IndexBlock::handle_at(std::uint32_t i) const {
  // Checked like the decoder does: the restart entry lies inside the payload (trailer
  // parse), the item before the end marker.
  const std::uint8_t* data = payload_.data();
  const std::uint32_t items_end = trailer_.index_offset - 1;
  const std::uint8_t* p = data + trailer_.index_offset + std::size_t{i} * trailer_.index_width;
  const std::uint32_t off =
      trailer_.index_width == 2 ? get_fixed<std::uint16_t>(p) : get_fixed<std::uint32_t>(p);
  if (off >= items_end) return std::unexpected(corrupt_block("restart offset out of range", off));
  IndexBlockParsedItem item;
  const ParseOutcome o = IndexBlockParser::parse_full(data, off, items_end, item);
  if (o.status != ParseOutcome::Status::Ok) {
    return std::unexpected(
        parse_error(o.status == ParseOutcome::Status::End ? ParseOutcome::corrupt() : o, off));
  }
  if (item.key.len == 0) return std::unexpected(corrupt_block("empty end key", item.key.off));
  return HandleView{
      {data + item.key.off, item.key.len}, item.seqno, BlockHandle{item.offset, item.size}};
}

Result<std::uint32_t> IndexBlock::lower_bound(std::span<const std::uint8_t> key,
                                              SeqNo seqno) const {
  return lower_bound(key, seqno, directory_.get());
}

Result<std::uint32_t> IndexBlock::lower_bound(std::span<const std::uint8_t> key, SeqNo seqno,
                                              const Directory* dir) const {
  // First handle after (key, seqno) in internal-key order, as Iter::seek finds it. Handles
  // below the directory's range end before the key, those above it after: only the range
  // is searched by parsing.
  std::uint32_t lo = 0;
  std::uint32_t hi = trailer_.restart_count;
  // A directory of other bytes would misplace the search: one that does not even count the
  // same handles is not used.
  if (dir != nullptr && dir->next8.size() == hi) std::tie(lo, hi) = narrow(*dir, key);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const HandleView h = LEDRA_TRY(handle_at(mid));
    const int c = Slice::compare(h.end_key, key);
    if (c > 0 || (c == 0 && h.seqno < seqno)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

Result<KeyedBlockHandle> IndexBlock::Iter::materialize(const IndexBlockParsedItem& item) const {
  if (item.key.len == 0) return std::unexpected(corrupt_block("empty end key", item.key.off));
  const Slice& payload = dec_.decoder().payload();
  return KeyedBlockHandle{payload.sub(item.key.off, item.key.len), item.seqno,
                          BlockHandle{item.offset, item.size}};
}

std::optional<Result<KeyedBlockHandle>> IndexBlock::Iter::convert(
    std::optional<Result<IndexBlockParsedItem>> x) const {
  if (!x) return std::nullopt;
  if (!*x) return Result<KeyedBlockHandle>(std::unexpected(std::move(*x).error()));
  return materialize(**x);
}

Result<void> IndexBlock::Iter::settle() {
  const std::uint32_t j = std::exchange(pending_, kNotPending);
  auto& d = dec_.decoder();
  if (j >= d.trailer().restart_count) {
    d.set_forward_end();
    return {};
  }
  return d.seek_forward_to_restart(j);
}

void IndexBlock::Iter::prefetch_seek(std::span<const std::uint8_t> key) const {
  if (dir_ == nullptr) return;
  const Directory& d = *dir_;
  const std::size_t n = d.next8.size();
  const std::size_t cp = d.common.size();
  if (n == 0 || !d.top_fits()) return;
  // Keys outside the shared prefix need no entry (see narrow()).
  if (key.size() < cp || (cp != 0 && std::memcmp(key.data(), d.common.data(), cp) != 0)) return;
  const auto [from, to] = stretch(d, next8_of(key, cp));
  // The stretch, and the handles of its entries and of the one after it, where a seek lands.
  const std::size_t last = std::min(to, n - 1);
  __builtin_prefetch(d.next8.data() + from);
  __builtin_prefetch(d.next8.data() + last);
  if (d.handles.size() == n) {
    __builtin_prefetch(d.handles.data() + from);
    __builtin_prefetch(d.handles.data() + last);
  }
}

std::optional<BlockHandle> IndexBlock::Iter::front_handle() const {
  if (pending_ == kNotPending || dir_ == nullptr || pending_ >= dir_->handles.size())
    return std::nullopt;
  const std::uint64_t h = dir_->handles[pending_];
  return BlockHandle{h >> Directory::kSizeBits,
                     static_cast<std::uint32_t>(h & ((1u << Directory::kSizeBits) - 1))};
}

std::optional<Result<KeyedBlockHandle>> IndexBlock::Iter::next() {
  if (pending_ != kNotPending) [[unlikely]] {
    if (auto r = settle(); !r) return Result<KeyedBlockHandle>(std::unexpected(r.error()));
  }
  return convert(dec_.next());
}
std::optional<Result<KeyedBlockHandle>> IndexBlock::Iter::next_back() {
  if (pending_ != kNotPending) [[unlikely]] {
    if (auto r = settle(); !r) return Result<KeyedBlockHandle>(std::unexpected(r.error()));
  }
  return convert(dec_.next_back());
}

Result<bool> IndexBlock::Iter::seek(std::span<const std::uint8_t> key, SeqNo seqno) {
  auto& d = dec_.decoder();
  const std::uint32_t count = d.trailer().restart_count;
  // First handle after (key, seqno) in internal-key order.
  auto qualifies = [&](std::uint32_t i) -> Result<bool> {
    auto [loc, h_seqno] = LEDRA_TRY(d.restart_key(i));
    const int c = Slice::compare(d.key_bytes(loc), key);
    return c > 0 || (c == 0 && h_seqno < seqno);
  };
  std::uint32_t lo = 0;
  std::uint32_t hi = count;
  if (dir_ != nullptr) std::tie(lo, hi) = narrow(*dir_, key);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (LEDRA_TRY(qualifies(mid))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == count) {
    // Even the last handle ends before (key, seqno): no block can hold it.
    d.set_forward_end();
    return false;
  }
  // With the directory's handles the first step names its block without reading the
  // index: the forward side is placed when a step needs it.
  if (dir_ != nullptr && dir_->handles.size() == count) {
    pending_ = lo;
    return true;
  }
  LEDRA_TRY(d.seek_forward_to_restart(lo));
  return true;
}

Result<bool> IndexBlock::Iter::seek_upper(std::span<const std::uint8_t> key) {
  // The backward side stops where the forward side stands: place it first.
  if (pending_ != kNotPending) LEDRA_TRY(settle());
  auto& d = dec_.decoder();
  const std::uint32_t count = d.trailer().restart_count;
  std::uint32_t lo = 0;
  std::uint32_t hi = count;
  if (dir_ != nullptr) std::tie(lo, hi) = narrow(*dir_, key);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    auto [loc, seqno] = LEDRA_TRY(d.restart_key(mid));
    (void)seqno;
    if (Slice::compare(d.key_bytes(loc), key) > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  LEDRA_TRY(d.seek_back_to_restart(lo == count ? count - 1 : lo));
  return count > 0;
}

}  // namespace ledra
