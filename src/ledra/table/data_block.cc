/*
 * Encodes sorted key-value items into a data block and reads them back by point lookup, seek or
 * scan from either end. A run starts with an item holding its whole key; the items after it store
 * only what differs from that key. The parsers turn bytes into offsets within the payload, so
 * nothing is copied until an item is materialized or a view needs a joined key. Seeks binary
 * search the restart keys, then walk items one by one until they reach the wanted key. Lookups
 * rely on the items being sorted by key and, within one key, by falling seqno.
 */
#include "ledra/table/data_block.h"

#include <algorithm>
#include <cstring>

namespace ledra {

namespace {

// Tells encode_block how to write one item. A full item is type, seqno, key length, key, value
// length, value; a truncated one has the shared length and the remaining length in place of the
// key length. The parsers below must mirror any change made here.
struct ItemCodec {
  using Item = InternalValue;

  // The type comes first because parse_head tells an item from the end marker by this byte.
  static void encode_head(std::vector<std::uint8_t>& out, const InternalValue& v) {
    out.push_back(static_cast<std::uint8_t>(v.key.value_type));
    put_varint(out, v.key.seqno);
  }
  static void encode_value(std::vector<std::uint8_t>& out, const InternalValue& v) {
    // A tombstone gets no value length at all, not a zero length. parse_value skips it by the same
    // test, so the two must change together.
    if (is_tombstone(v.key.value_type)) return;
    put_varint(out, v.value.size());
    out.insert(out.end(), v.value.data(), v.value.data() + v.value.size());
  }
  static void encode_full(std::vector<std::uint8_t>& out, const InternalValue& v) {
    encode_head(out, v);
    put_varint(out, v.key.user_key.size());
    const auto& k = v.key.user_key;
    out.insert(out.end(), k.data(), k.data() + k.size());
    encode_value(out, v);
  }
  // The shared part is measured against the run's restart item, not the previous item, so the
  // restart key alone is enough to decode any item of the run. With restart key "apple", the key
  // "apply" is written as 4, 1, "y".
  static void encode_truncated(std::vector<std::uint8_t>& out, const InternalValue& v,
                               const InternalValue& restart) {
    encode_head(out, v);
    const auto& k = v.key.user_key;
    const auto& r = restart.key.user_key;
    std::size_t shared = 0;
    // The bound also covers a key equal to the restart key, such as an older version of it:
    // everything is shared and zero key bytes follow.
    const std::size_t n = std::min(k.size(), r.size());
    while (shared < n && k[shared] == r[shared]) ++shared;
    put_varint(out, shared);
    put_varint(out, k.size() - shared);
    out.insert(out.end(), k.data() + shared, k.data() + k.size());
    encode_value(out, v);
  }
  static std::span<const std::uint8_t> user_key(const InternalValue& v) {
    return v.key.user_key.span();
  }
};

// The item parsers are inlined into the forward read of views, which runs once per entry
// of every scan; the parser's entry points below wrap them for the other reads.

// get_varint() with the forms of up to four bytes (lengths, seqnos below 2^28) read without
// its loop; longer ones, the end of the input and values above `max_value` are its.
[[gnu::always_inline]] inline bool get_small_varint(const std::uint8_t*& p, const std::uint8_t* end,
                                                    std::uint64_t max_value, std::size_t max_bytes,
                                                    std::uint64_t& out) {
  // Up to four bytes are read without further bounds checks, so four must be there. Shorter input
  // goes to get_varint.
  if (end - p >= 4) [[likely]] {
    std::uint64_t v = p[0];
    std::size_t n = 1;
    if (v >= 0x80) {
      // The next byte is added with its continuation bit, which lands just above the value bits.
      // Comparing with 1 << 14 therefore asks whether a third byte follows. For 0xAC 0x02: 0x2C |
      // 2 << 7 = 300, below 16,384, so it ends after two bytes.
      v = (v & 0x7F) | std::uint64_t{p[1]} << 7;
      n = 2;
      if (v >= 1u << 14) {
        v = (v & 0x3FFF) | std::uint64_t{p[2]} << 14;
        n = 3;
        if (v >= 1u << 21) {
          v = (v & 0x1FFFFF) | std::uint64_t{p[3]} << 21;
          n = 4;
          // `p` has not moved yet, so get_varint starts again from the first byte.
          if (v >= 1u << 28 || max_bytes < 4) return get_varint(p, end, max_value, max_bytes, out);
        }
      }
    }
    if (v > max_value) [[unlikely]]
      return false;
    p += n;
    out = v;
    return true;
  }
  return get_varint(p, end, max_value, max_bytes, out);
}

// Reads value type and seqno. Sets `p` past them.
[[gnu::always_inline]] inline ParseOutcome parse_head(const std::uint8_t* data, std::size_t pos,
                                                      std::size_t end, const std::uint8_t*& p,
                                                      DataBlockParsedItem& out) {
  // Running out of bytes and meeting the marker are both a normal end. The marker is tested before
  // the type, so it is not reported as a bad one.
  if (pos >= end) [[unlikely]]
    return ParseOutcome::end();
  const std::uint8_t b = data[pos];
  if (b == kEndMarker) [[unlikely]]
    return ParseOutcome::end();
  if (!is_valid_value_type(b)) [[unlikely]]
    return ParseOutcome::bad_value_type(b);
  out.value_type = static_cast<ValueType>(b);
  p = data + pos + 1;
  std::uint64_t seqno = 0;
  if (!get_small_varint(p, data + end, ~0ull, kMaxVarint64, seqno)) [[unlikely]]
    return ParseOutcome::corrupt();
  out.seqno = seqno;
  return ParseOutcome::ok();
}

// Takes `len` bytes at `p` as an offset and length relative to `data`. On failure neither `p` nor
// `loc` has changed.
[[gnu::always_inline]] inline bool take_bytes(const std::uint8_t* data, const std::uint8_t*& p,
                                              const std::uint8_t* end, std::uint64_t len,
                                              KeyLoc& loc) {
  // Comparing with the bytes left avoids forming `p + len`, which a damaged length could push far
  // outside the payload.
  if (static_cast<std::uint64_t>(end - p) < len) [[unlikely]]
    return false;
  loc.off = static_cast<std::uint32_t>(p - data);
  loc.len = static_cast<std::uint32_t>(len);
  p += len;
  return true;
}

// Needs `out.value_type` from parse_head, since the type decides whether a value is stored at all.
[[gnu::always_inline]] inline ParseOutcome parse_value(const std::uint8_t* data,
                                                       const std::uint8_t*& p,
                                                       const std::uint8_t* e,
                                                       DataBlockParsedItem& out) {
  // Gives tombstones an empty location here instead of one left over from an earlier item.
  out.value = KeyLoc{static_cast<std::uint32_t>(p - data), 0};
  if (is_tombstone(out.value_type)) return ParseOutcome::ok();
  std::uint64_t len = 0;
  if (!get_small_varint(p, e, 0xFFFFFFFFull, kMaxVarint32, len)) [[unlikely]]
    return ParseOutcome::corrupt();
  if (!take_bytes(data, p, e, len, out.value)) [[unlikely]]
    return ParseOutcome::corrupt();
  return ParseOutcome::ok();
}

// Reads an item that holds its whole key, leaving `p` on the first byte after each field. On an
// error `out` may be partly filled and must not be used.
[[gnu::always_inline]] inline ParseOutcome parse_full_item(const std::uint8_t* data,
                                                           std::size_t pos, std::size_t end,
                                                           DataBlockParsedItem& out) {
  const std::uint8_t* p = nullptr;
  if (auto o = parse_head(data, pos, end, p, out); o.status != ParseOutcome::Status::Ok) return o;
  const std::uint8_t* e = data + end;
  std::uint64_t key_len = 0;
  if (!get_small_varint(p, e, 0xFFFF, kMaxVarint16, key_len)) [[unlikely]]
    return ParseOutcome::corrupt();
  // Callers such as scan_to reuse one item, so an old prefix has to be cleared or it would be
  // joined to this key.
  out.prefix = KeyLoc{};
  if (!take_bytes(data, p, e, key_len, out.rest)) [[unlikely]]
    return ParseOutcome::corrupt();
  if (auto o = parse_value(data, p, e, out); o.status != ParseOutcome::Status::Ok) return o;
  out.end = static_cast<std::uint32_t>(p - data);
  return ParseOutcome::ok();
}

// `base` is where the run's restart key lies. A wrong base could still parse without an error but
// give a wrong key.
[[gnu::always_inline]] inline ParseOutcome parse_truncated_item(const std::uint8_t* data,
                                                                std::size_t pos, std::size_t end,
                                                                KeyLoc base,
                                                                DataBlockParsedItem& out) {
  const std::uint8_t* p = nullptr;
  if (auto o = parse_head(data, pos, end, p, out); o.status != ParseOutcome::Status::Ok) return o;
  const std::uint8_t* e = data + end;
  std::uint64_t shared = 0;
  std::uint64_t rest_len = 0;
  if (!get_small_varint(p, e, 0xFFFF, kMaxVarint16, shared)) [[unlikely]]
    return ParseOutcome::corrupt();
  if (!get_small_varint(p, e, 0xFFFF, kMaxVarint16, rest_len)) [[unlikely]]
    return ParseOutcome::corrupt();
  // The first test keeps the prefix inside the restart key. Each length may pass its own 0xFFFF
  // limit while the sum does not, hence the second; in 64 bits the sum cannot wrap.
  if (shared > base.len || shared + rest_len > kMaxKeyLength) [[unlikely]]
    return ParseOutcome::corrupt();
  // The prefix points into the restart item's own bytes. With its key at offset 3 and 4 bytes
  // shared, it is {3, 4}.
  out.prefix = KeyLoc{base.off, static_cast<std::uint32_t>(shared)};
  if (!take_bytes(data, p, e, rest_len, out.rest)) [[unlikely]]
    return ParseOutcome::corrupt();
  if (auto o = parse_value(data, p, e, out); o.status != ParseOutcome::Status::Ok) return o;
  out.end = static_cast<std::uint32_t>(p - data);
  return ParseOutcome::ok();
}

}  // namespace

ParseOutcome DataBlockParser::parse_full(const std::uint8_t* data, std::size_t pos, std::size_t end,
                                         Parsed& out) {
  return parse_full_item(data, pos, end, out);
}

ParseOutcome DataBlockParser::parse_truncated(const std::uint8_t* data, std::size_t pos,
                                              std::size_t end, KeyLoc base, Parsed& out) {
  return parse_truncated_item(data, pos, end, base, out);
}

// Reads just enough of a restart item for the binary search. The value is not looked at, so damage
// there shows up only when the item itself is parsed.
ParseOutcome DataBlockParser::parse_restart_key(const std::uint8_t* data, std::size_t pos,
                                                std::size_t end, KeyLoc& key,
                                                std::uint64_t& seqno) {
  Parsed item;
  const std::uint8_t* p = nullptr;
  if (auto o = parse_head(data, pos, end, p, item); o.status != ParseOutcome::Status::Ok) {
    return o;
  }
  std::uint64_t key_len = 0;
  if (!get_varint(p, data + end, 0xFFFF, kMaxVarint16, key_len)) return ParseOutcome::corrupt();
  if (!take_bytes(data, p, data + end, key_len, key)) return ParseOutcome::corrupt();
  seqno = item.seqno;
  return ParseOutcome::ok();
}

// Checks the trailer only; damaged items are reported when they are reached. The trailer is parsed
// before the payload is moved away.
Result<DataBlock> DataBlock::open(Slice payload) {
  BlockTrailer t = LEDRA_TRY(BlockTrailer::parse(payload.span()));
  return DataBlock(std::move(payload), t);
}

void DataBlock::encode_into(std::vector<std::uint8_t>& out, std::span<const InternalValue> items,
                            std::uint8_t restart_interval, float hash_ratio) {
  encode_block<ItemCodec>(out, items, restart_interval, hash_ratio);
}

DataBlock::Iter DataBlock::iter() const& { return Iter(payload_, trailer_); }
// Moves the payload out, so this block must not be read afterwards.
DataBlock::Iter DataBlock::iter() && { return Iter(std::move(payload_), trailer_); }

// Finds the newest version of `key` with a seqno strictly below `seqno`. A tombstone is returned
// like any other item, so the caller has to look at its type.
Result<std::optional<InternalValue>> DataBlock::point_read(std::span<const std::uint8_t> key,
                                                           SeqNo seqno) const {
  Iter it = iter();
  if (trailer_.hash_bucket_count > 0) {
    const std::size_t bucket = hash64(key) % trailer_.hash_bucket_count;
    const std::uint8_t b = payload_[trailer_.hash_offset + bucket];
    // A free bucket means that no key of this block hashes there, so the search can stop without
    // reading an item.
    if (b == kHashFree) return std::nullopt;
    // Otherwise the bucket names the run to scan. On a conflict it cannot name one, and the binary
    // search below takes over.
    if (b != kHashConflict) {
      // The bucket byte comes from the payload and may be damaged, so it is checked before use as
      // a restart number.
      if (b >= trailer_.restart_count) {
        return std::unexpected(
            corrupt_block("hash bucket names a missing restart", trailer_.hash_offset + bucket));
      }
      LEDRA_TRY(it.dec_.decoder().seek_forward_to_restart(b));
      return it.scan_for(key, seqno);
    }
  }
  if (!LEDRA_TRY(it.seek(key))) return std::nullopt;
  return it.scan_for(key, seqno);
}

// Walks forward from the current position, going on into later runs if needed. A larger key ends
// the search because the items are sorted.
Result<std::optional<InternalValue>> DataBlock::Iter::scan_for(std::span<const std::uint8_t> key,
                                                               SeqNo seqno) {
  for (;;) {
    const DataBlockParsedItem* item = LEDRA_TRY(dec_.peek());
    if (item == nullptr) return std::nullopt;
    const int c = compare_key(*item, key);
    if (c > 0) return std::nullopt;
    // Versions of a key come newest first, so the first one below the bound is the newest visible.
    // With seqnos 9, 5 and 2, a bound of 6 gives 5 and a bound of 5 gives 2.
    if (c == 0 && item->seqno < seqno)
      return std::optional<InternalValue>(LEDRA_TRY(materialize(*item)));
    dec_.drop_front();
  }
}

// Returns the sign of the item's key against `needle`.
int DataBlock::Iter::compare_key(const DataBlockParsedItem& item,
                                 std::span<const std::uint8_t> needle) const {
  const std::uint8_t* data = dec_.decoder().data();
  // The key is prefix + rest; compare without assembling it.
  const std::size_t plen = item.prefix.len;
  const std::size_t n = std::min(plen, needle.size());
  if (n != 0) {
    if (int c = std::memcmp(data + item.prefix.off, needle.data(), n); c != 0)
      return c < 0 ? -1 : 1;
  }
  // The needle ended inside the prefix with all its bytes equal, so the item's key is longer and
  // sorts after it. This also makes the subspan below valid.
  if (needle.size() < plen) return 1;
  return Slice::compare(std::span(data + item.rest.off, item.rest.len), needle.subspan(plen));
}

namespace {
// The parsers accept a key length of zero; it is refused here, before a key is built from it.
Result<std::size_t> checked_key_size(const DataBlockParsedItem& item) {
  const std::size_t key_len = item.key_size();
  if (key_len == 0 || key_len > kMaxKeyLength) {
    return std::unexpected(corrupt_block("key length out of range", item.rest.off));
  }
  return key_len;
}
}  // namespace

// Builds an owned item from offsets. A key without a prefix lies in one piece in the payload and
// needs no joining.
Result<InternalValue> DataBlock::Iter::materialize(const DataBlockParsedItem& item) const {
  const Slice& payload = dec_.decoder().payload();
  const std::size_t key_len = LEDRA_TRY(checked_key_size(item));
  Slice key;
  if (item.prefix.len == 0) {
    key = payload.sub(item.rest.off, item.rest.len);
  } else {
    // The buffer starts out unset, but the two copies fill it exactly: prefix length plus rest
    // length is key_len.
    auto b = Slice::builder_unzeroed(key_len);
    std::memcpy(b.data(), payload.data() + item.prefix.off, item.prefix.len);
    std::memcpy(b.data() + item.prefix.len, payload.data() + item.rest.off, item.rest.len);
    key = std::move(b).build();
  }
  Slice value =
      is_tombstone(item.value_type) ? Slice() : payload.sub(item.value.off, item.value.len);
  return InternalValue{InternalKey{std::move(key), item.seqno, item.value_type}, std::move(value)};
}

// Keeps the end (no value) apart from a failure (a value holding an error), so callers must test
// both levels.
std::optional<Result<InternalValue>> DataBlock::Iter::convert(
    std::optional<Result<DataBlockParsedItem>> x) const {
  if (!x) return std::nullopt;
  if (!*x) return Result<InternalValue>(std::unexpected(std::move(*x).error()));
  return materialize(**x);
}

std::optional<Result<InternalValue>> DataBlock::Iter::next() { return convert(dec_.next()); }

// Fills `out` with views and returns how many are valid, even when `error` is set. Fewer than
// asked for may just mean that `keys` is full; for a non-empty `out`, only zero without an error
// is the end. Joined keys live in `keys`, so the next call overwrites them.
std::size_t DataBlock::Iter::next_views(std::span<EntryView> out, std::vector<std::uint8_t>& keys,
                                        std::optional<Error>& error) {
  // A key of up to 16 bytes in either part is put together from two 16-byte copies, whose
  // tails the next key overwrites: room for 16 bytes past the key's end.
  constexpr std::size_t kSlack = 16;
  if (keys.size() < 32 * out.size()) keys.resize(32 * out.size());
  const std::uint8_t* data = dec_.decoder().data();
  const std::uint8_t* payload_end = data + dec_.decoder().payload().size();
  std::uint8_t* arena = keys.data();
  std::size_t cap = keys.size();
  std::size_t used = 0;
  std::size_t n = 0;
  while (n < out.size()) {
    DataBlockParsedItem item;
    auto r = dec_.next_into_with(item, parse_full_item, parse_truncated_item);
    if (!r) [[unlikely]] {
      error = std::move(r).error();
      break;
    }
    if (!*r) break;
    const std::size_t key_len = item.key_size();
    if (key_len == 0 || key_len > kMaxKeyLength) [[unlikely]] {
      error = corrupt_block("key length out of range", item.rest.off);
      break;
    }
    EntryView& v = out[n];
    if (item.prefix.len == 0) {
      v.key = std::span(data + item.rest.off, item.rest.len);
    } else {
      if (used + key_len + kSlack > cap) [[unlikely]] {
        // Growing `keys` would move the bytes that earlier views of this call point to, so it
        // happens only for the first entry. For a 40-byte key and a capacity of 32 the new size is
        // max(64, 56) = 64.
        if (n > 0) {
          // Left for the next call, which starts at the front of `keys`.
          dec_.put_front(item);
          break;
        }
        keys.resize(std::max(2 * cap, key_len + kSlack));
        arena = keys.data();
        cap = keys.size();
      }
      std::uint8_t* k = arena + used;
      const std::uint8_t* prefix = data + item.prefix.off;
      const std::uint8_t* rest = data + item.rest.off;
      // Items end before the block's trailer: 16 bytes from within them are in the payload.
      if (item.prefix.len <= 16 && item.rest.len <= 16 && prefix + 16 <= payload_end &&
          rest + 16 <= payload_end) [[likely]] {
        // The order matters: the second copy overwrites the surplus of the first. With prefix 4
        // and rest 3, bytes 0 to 15 are written, then 4 to 19, and the key is the first 7. The
        // last write ends at most 16 bytes past the key, within the slack.
        std::memcpy(k, prefix, 16);
        std::memcpy(k + item.prefix.len, rest, 16);
      } else {
        std::memcpy(k, prefix, item.prefix.len);
        std::memcpy(k + item.prefix.len, rest, item.rest.len);
      }
      v.key = std::span<const std::uint8_t>(k, key_len);
      used += key_len;
    }
    v.value = is_tombstone(item.value_type) ? std::span<const std::uint8_t>()
                                            : std::span(data + item.value.off, item.value.len);
    v.seqno = item.seqno;
    v.value_type = item.value_type;
    ++n;
  }
  return n;
}

std::optional<Result<InternalValue>> DataBlock::Iter::next_back() {
  return convert(dec_.next_back());
}

// Counts the restart keys below `needle`, or up to and including it with `or_equal`. Restarts
// before `lo` are known to count and those from `hi` on are known not to. For restart keys a, c, e
// and needle c the result is 1, or 2 with `or_equal`.
Result<std::uint32_t> DataBlock::Iter::count_restarts(std::span<const std::uint8_t> needle,
                                                      bool or_equal) {
  auto& d = dec_.decoder();
  std::uint32_t lo = 0;
  std::uint32_t hi = d.trailer().restart_count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    auto [key, seqno] = LEDRA_TRY(d.restart_key(mid));
    (void)seqno;
    const int c = Slice::compare(d.key_bytes(key), needle);
    if (c < 0 || (or_equal && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Fetches the restart items ahead of the binary search and makes later forward seeks of this
// iterator prefetch too. These are only hints, so an offset that cannot be read is skipped.
void DataBlock::Iter::prefetch_for_seek() {
  prefetch_seek_ = true;
  auto& d = dec_.decoder();
  const std::uint32_t n = d.trailer().restart_count;
  if (n > 16) return;  // a long search reads few of them
  for (std::uint32_t j = 0; j < n; ++j) {
    if (auto off = d.restart_offset(j)) __builtin_prefetch(d.data() + *off);
  }
}

Result<void> DataBlock::Iter::seek_forward_to_restart(std::uint32_t j) {
  auto& d = dec_.decoder();
  LEDRA_TRY(d.seek_forward_to_restart(j));
  if (prefetch_seek_) {
    const std::uint32_t end = d.trailer().index_offset;
    const std::uint8_t* p = d.data();
    // Rounds the offset up to the next multiple of 64, as 100 becomes 128, then steps on to the
    // binary index, beyond the end of the run itself.
    for (std::uint32_t at = (LEDRA_TRY(d.restart_offset(j)) | 63u) + 1; at < end; at += 64)
      __builtin_prefetch(p + at);
  }
  return {};
}

// Stops at the first item at or after `needle`, or strictly after it if `exclusive`. Without
// `exclusive`, false can also mean that a larger key was found, and the iterator then stands on
// that item.
Result<bool> DataBlock::Iter::scan_to(std::span<const std::uint8_t> needle, bool exclusive) {
  // Items are taken straight from the decoder; only the one the scan stops at is kept as the
  // look-ahead.
  DataBlockParsedItem item;
  for (;;) {
    if (!LEDRA_TRY(dec_.next_into(item))) return false;
    const int c = compare_key(item, needle);
    if (c > 0 || (c == 0 && !exclusive)) {
      // next_into has already consumed the item, so it is put back for the following next().
      dec_.put_front(item);
      return c == 0 || exclusive;
    }
  }
}

// Starts at the last restart strictly below `needle`, not at one equal to it: newer versions of
// the same key may end the run before. For restarts a, c, e and needle c it starts at a.
Result<void> DataBlock::Iter::seek_restart(std::span<const std::uint8_t> needle) {
  const std::uint32_t m = LEDRA_TRY(count_restarts(needle, false));
  return seek_forward_to_restart(m == 0 ? 0 : m - 1);
}

Result<bool> DataBlock::Iter::seek(std::span<const std::uint8_t> needle) {
  LEDRA_TRY(seek_restart(needle));
  return scan_to(needle, false);
}

Result<bool> DataBlock::Iter::seek_exclusive(std::span<const std::uint8_t> needle) {
  LEDRA_TRY(seek_restart(needle));
  return scan_to(needle, true);
}

// The mirror of seek for the back end: drops items above `needle` and reports whether the last one
// left equals it. The start is the last restart at or below `needle`, since later runs hold only
// larger keys.
Result<bool> DataBlock::Iter::seek_upper(std::span<const std::uint8_t> needle) {
  const std::uint32_t l = LEDRA_TRY(count_restarts(needle, true));
  LEDRA_TRY(dec_.decoder().seek_back_to_restart(l == 0 ? 0 : l - 1));
  for (;;) {
    const DataBlockParsedItem* item = LEDRA_TRY(dec_.peek_back());
    if (item == nullptr) return false;
    const int c = compare_key(*item, needle);
    if (c <= 0) return c == 0;
    dec_.drop_back();
  }
}

// Also drops the items equal to `needle`, walking back into earlier runs if its versions fill the
// whole run. With runs {a, b} and {c, d}, needle c drops d and c and stops at b.
Result<bool> DataBlock::Iter::seek_upper_exclusive(std::span<const std::uint8_t> needle) {
  const std::uint32_t l = LEDRA_TRY(count_restarts(needle, true));
  LEDRA_TRY(dec_.decoder().seek_back_to_restart(l == 0 ? 0 : l - 1));
  for (;;) {
    const DataBlockParsedItem* item = LEDRA_TRY(dec_.peek_back());
    if (item == nullptr) return false;
    if (compare_key(*item, needle) < 0) return true;
    dec_.drop_back();
  }
}

}  // namespace ledra
