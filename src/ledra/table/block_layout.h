// The layout shared by item-carrying blocks (data, index, meta): items with restart points,
// the end marker 0xFF, the binary index of restart offsets, an optional hash index and a
// 31-byte trailer. Holds the generic encoder and the two-ended decoder; the block kinds
// (data_block.h, index_block.h) supply their item parsers.
//
// Payloads come from files: every offset, length and count is checked before use, and a
// damaged payload yields an error, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ledra/checksum.h"
#include "ledra/coding.h"
#include "ledra/error.h"
#include "ledra/fatal.h"
#include "ledra/slice.h"

namespace ledra {

inline constexpr std::uint8_t kEndMarker = 0xFF;
inline constexpr std::uint8_t kHashFree = 254;
inline constexpr std::uint8_t kHashConflict = 255;
inline constexpr std::size_t kMaxHashedRestarts = 254;

struct BlockTrailer {
  static constexpr std::size_t kSize = 31;

  std::uint8_t restart_interval = 1;
  std::uint8_t index_width = 2;
  std::uint32_t restart_count = 0;
  std::uint32_t index_offset = 0;  // the byte after the end marker
  std::uint32_t hash_bucket_count = 0;
  std::uint32_t hash_offset = 0;
  std::uint32_t item_count = 0;

  void encode_into(std::vector<std::uint8_t>& out) const;
  // Reads the trailer at the end of `payload` and checks it against the payload.
  static Result<BlockTrailer> parse(std::span<const std::uint8_t> payload);
};

// Writes the restart offsets (u16 when the last fits, else u32); returns (width, count).
std::pair<std::uint8_t, std::uint32_t> write_binary_index(std::vector<std::uint8_t>& out,
                                                          std::span<const std::uint32_t> offsets);

// Logs a damaged block at error level and returns the error to report.
Error corrupt_block(const char* what, std::size_t offset);

// Location of a key inside a payload.
struct KeyLoc {
  std::uint32_t off = 0;
  std::uint32_t len = 0;
};

struct ParseOutcome {
  enum class Status : std::uint8_t { Ok, End, Corrupt, BadValueType };
  Status status = Status::Ok;
  std::uint8_t byte = 0;

  static ParseOutcome ok() { return {}; }
  static ParseOutcome end() { return {Status::End, 0}; }
  static ParseOutcome corrupt() { return {Status::Corrupt, 0}; }
  static ParseOutcome bad_value_type(std::uint8_t b) { return {Status::BadValueType, b}; }
};

Error parse_error(const ParseOutcome& o, std::size_t offset);

// Generic encoder. Kind supplies: Item, encode_full(out, item), encode_truncated(out, item,
// restart_item), user_key(item) -> span. Offsets are relative to the payload start.
template <class Kind>
void encode_block(std::vector<std::uint8_t>& out, std::span<const typename Kind::Item> items,
                  std::uint8_t restart_interval, float hash_ratio) {
  if (items.empty()) fatal("chunk should not be empty");
  if (hash_ratio < 0.0f) fatal("hash_ratio may not be negative");
  if (restart_interval == 0) fatal("restart interval may not be zero");
  const std::size_t base = out.size();

  std::vector<std::uint8_t> buckets;
  if (hash_ratio > 0.0f) {
    const float want = hash_ratio * static_cast<float>(items.size());
    std::size_t n = want >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<std::size_t>(want);
    buckets.assign(n < 1 ? 1 : n, kHashFree);
  }
  std::vector<std::uint32_t> restarts;
  restarts.reserve(items.size() / restart_interval + 1);
  const typename Kind::Item* restart_item = nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (i % restart_interval == 0) {
      const std::size_t off = out.size() - base;
      if (off > 0xFFFFFFFFull) fatal("block payload too large");
      restarts.push_back(static_cast<std::uint32_t>(off));
      Kind::encode_full(out, item);
      restart_item = &item;
    } else {
      Kind::encode_truncated(out, item, *restart_item);
    }
    const std::size_t t = restarts.size();
    if (!buckets.empty() && t <= kMaxHashedRestarts) {
      std::uint8_t& b = buckets[hash64(Kind::user_key(item)) % buckets.size()];
      const auto here = static_cast<std::uint8_t>(t - 1);
      if (b == kHashFree) {
        b = here;
      } else if (b != kHashConflict && b != here) {
        b = kHashConflict;
      }
    }
  }
  out.push_back(kEndMarker);
  BlockTrailer t;
  t.restart_interval = restart_interval;
  t.index_offset = static_cast<std::uint32_t>(out.size() - base);
  auto [width, count] = write_binary_index(out, restarts);
  t.index_width = width;
  t.restart_count = count;
  if (!buckets.empty() && restarts.size() <= kMaxHashedRestarts) {
    t.hash_offset = static_cast<std::uint32_t>(out.size() - base);
    t.hash_bucket_count = static_cast<std::uint32_t>(buckets.size());
    out.insert(out.end(), buckets.begin(), buckets.end());
  }
  t.item_count = static_cast<std::uint32_t>(items.size());
  t.encode_into(out);
  if (out.size() - base > 0xFFFFFFFFull) fatal("block payload too large");
}

// Two-ended decoder over the items of one payload. P supplies: Parsed (with `end` and the
// key of a full item as key_loc()), parse_full(data, pos, end, out),
// parse_truncated(data, pos, end, base, out) and parse_restart_key(data, pos, end, key, seqno).
// Every item is produced exactly once across next() and next_back().
template <class P>
class Decoder {
 public:
  using Parsed = typename P::Parsed;

  Decoder(Slice payload, const BlockTrailer& trailer)
      : payload_(std::move(payload)),
        t_(trailer),
        items_end_(trailer.index_offset - 1),
        limit_(items_end_) {}

  const Slice& payload() const { return payload_; }
  const BlockTrailer& trailer() const { return t_; }
  const std::uint8_t* data() const { return payload_.data(); }

  std::optional<Result<Parsed>> next() {
    Parsed item;
    auto r = next_into(item);
    if (!r) return Result<Parsed>(std::unexpected(std::move(r).error()));
    if (!*r) return std::nullopt;
    return item;
  }

  // next() into `item`, without wrapping it: false at the end.
  Result<bool> next_into(Parsed& item) {
    return next_into_with(item, P::parse_full, P::parse_truncated);
  }

  // next_into() through the given item parsers, which must parse as P's do: a block kind's
  // hot loop passes versions the compiler inlines.
  template <class Full, class Truncated>
  Result<bool> next_into_with(Parsed& item, Full parse_full, Truncated parse_truncated) {
    if (failed_) [[unlikely]]
      return false;
    if (back_started_ && pos_ >= limit_) return false;
    const ParseOutcome o = countdown_ == 0 ? parse_full(data(), pos_, items_end_, item)
                                           : parse_truncated(data(), pos_, items_end_, base_, item);
    if (o.status == ParseOutcome::Status::End) [[unlikely]]
      return false;
    if (o.status != ParseOutcome::Status::Ok) [[unlikely]] {
      failed_ = true;
      return std::unexpected(parse_error(o, pos_));
    }
    if (countdown_ == 0) base_ = item.key_loc();
    countdown_ =
        static_cast<std::uint8_t>((countdown_ != 0 ? countdown_ : t_.restart_interval) - 1);
    pos_ = item.end;
    return true;
  }

  std::optional<Result<Parsed>> next_back() {
    if (failed_ || back_done_) return std::nullopt;
    if (!back_started_) {
      back_started_ = true;
      back_restart_ = t_.restart_count - 1;
      if (auto r = fill(back_restart_); !r) return fail_with(std::move(r).error());
    }
    for (;;) {
      if (stack_.empty()) {
        if (back_restart_ == 0) {
          back_done_ = true;
          return std::nullopt;
        }
        --back_restart_;
        if (auto r = fill(back_restart_); !r) return fail_with(std::move(r).error());
        continue;
      }
      const std::uint32_t off = stack_.back();
      stack_.pop_back();
      if (off < pos_) {  // the forward side got here first
        back_done_ = true;
        return std::nullopt;
      }
      limit_ = off;
      Parsed item;
      const ParseOutcome o = stack_.empty()
                                 ? P::parse_full(data(), off, items_end_, item)
                                 : P::parse_truncated(data(), off, items_end_, back_base_, item);
      if (o.status != ParseOutcome::Status::Ok) {
        return fail(o.status == ParseOutcome::Status::End ? ParseOutcome::corrupt() : o, off);
      }
      return item;
    }
  }

  // Offset of restart point j (< restart_count).
  Result<std::uint32_t> restart_offset(std::uint32_t j) const {
    const std::uint8_t* p = data() + t_.index_offset + static_cast<std::size_t>(j) * t_.index_width;
    const std::uint32_t off =
        t_.index_width == 2 ? get_fixed<std::uint16_t>(p) : get_fixed<std::uint32_t>(p);
    if (off >= items_end_)
      return std::unexpected(corrupt_block("restart offset out of range", off));
    return off;
  }

  // User key and seqno of the item at restart point j.
  Result<std::pair<KeyLoc, std::uint64_t>> restart_key(std::uint32_t j) const {
    const std::uint32_t off = LEDRA_TRY(restart_offset(j));
    KeyLoc key;
    std::uint64_t seqno = 0;
    const ParseOutcome o = P::parse_restart_key(data(), off, items_end_, key, seqno);
    if (o.status != ParseOutcome::Status::Ok) {
      return std::unexpected(
          parse_error(o.status == ParseOutcome::Status::End ? ParseOutcome::corrupt() : o, off));
    }
    return std::pair{key, seqno};
  }

  // Restarts forward decoding at restart point j.
  Result<void> seek_forward_to_restart(std::uint32_t j) {
    pos_ = LEDRA_TRY(restart_offset(j));
    countdown_ = 0;
    return {};
  }
  // Puts the forward side at the end of the items.
  void set_forward_end() { pos_ = items_end_; }

  // Puts the backward cursor on restart point j and fills its stack.
  Result<void> seek_back_to_restart(std::uint32_t j) {
    back_started_ = true;
    back_restart_ = j;
    auto r = fill(j);
    if (!r) failed_ = true;
    return r;
  }

  std::span<const std::uint8_t> key_bytes(KeyLoc k) const { return {data() + k.off, k.len}; }

 private:
  Result<void> fill(std::uint32_t j) {
    stack_.clear();
    const std::uint32_t off = LEDRA_TRY(restart_offset(j));
    Parsed item;
    ParseOutcome o = P::parse_full(data(), off, items_end_, item);
    if (o.status != ParseOutcome::Status::Ok) {
      return std::unexpected(
          parse_error(o.status == ParseOutcome::Status::End ? ParseOutcome::corrupt() : o, off));
    }
    stack_.push_back(off);
    back_base_ = item.key_loc();
    std::uint32_t p = item.end;
    for (std::uint32_t i = 1; i < t_.restart_interval; ++i) {
      o = P::parse_truncated(data(), p, items_end_, back_base_, item);
      if (o.status == ParseOutcome::Status::End) break;
      if (o.status != ParseOutcome::Status::Ok) return std::unexpected(parse_error(o, p));
      stack_.push_back(p);
      p = item.end;
    }
    // Stack offsets are pushed in increasing order, the restart item at the bottom.
    limit_ = p;
    return {};
  }

  std::optional<Result<Parsed>> fail(const ParseOutcome& o, std::size_t offset) {
    return fail_with(parse_error(o, offset));
  }
  std::optional<Result<Parsed>> fail_with(Error e) {
    failed_ = true;
    return Result<Parsed>(std::unexpected(std::move(e)));
  }

  Slice payload_;
  BlockTrailer t_;
  std::uint32_t items_end_;  // offset of the end marker

  // Forward side.
  std::uint32_t pos_ = 0;
  std::uint8_t countdown_ = 0;
  KeyLoc base_;

  // Backward side.
  bool back_started_ = false;
  bool back_done_ = false;
  std::uint32_t back_restart_ = 0;
  std::vector<std::uint32_t> stack_;
  KeyLoc back_base_;
  std::uint32_t limit_;

  bool failed_ = false;
};

// A decoder with one item of look-ahead on each side. When one side runs out it takes the
// other side's look-ahead if still unclaimed, so every item comes out exactly once.
template <class P>
class LookaheadDecoder {
 public:
  using Parsed = typename P::Parsed;

  LookaheadDecoder(Slice payload, const BlockTrailer& trailer)
      : dec_(std::move(payload), trailer) {}

  Decoder<P>& decoder() { return dec_; }
  const Decoder<P>& decoder() const { return dec_; }

  std::optional<Result<Parsed>> next() {
    if (front_) return take(front_);
    if (auto x = dec_.next()) return x;
    if (back_) return take(back_);
    return std::nullopt;
  }
  // next() into `item`: false at the end.
  Result<bool> next_into(Parsed& item) {
    return next_into_with(item, P::parse_full, P::parse_truncated);
  }
  // The same through the given item parsers (see Decoder::next_into_with).
  template <class Full, class Truncated>
  Result<bool> next_into_with(Parsed& item, Full parse_full, Truncated parse_truncated) {
    if (front_) [[unlikely]] {
      item = std::move(*front_);
      front_.reset();
      return true;
    }
    if (LEDRA_TRY(dec_.next_into_with(item, parse_full, parse_truncated))) return true;
    if (back_) {
      item = std::move(*back_);
      back_.reset();
      return true;
    }
    return false;
  }
  std::optional<Result<Parsed>> next_back() {
    if (back_) return take(back_);
    if (auto x = dec_.next_back()) return x;
    if (front_) return take(front_);
    return std::nullopt;
  }

  // Look-ahead without consuming; nullptr at the end. Errors are returned.
  Result<const Parsed*> peek() {
    if (!front_) {
      if (auto x = dec_.next()) {
        if (!*x) return std::unexpected(std::move(*x).error());
        front_ = std::move(**x);
      } else if (back_) {
        front_ = std::move(back_);
        back_.reset();
      } else {
        return nullptr;
      }
    }
    return &*front_;
  }
  Result<const Parsed*> peek_back() {
    if (!back_) {
      if (auto x = dec_.next_back()) {
        if (!*x) return std::unexpected(std::move(*x).error());
        back_ = std::move(**x);
      } else if (front_) {
        back_ = std::move(front_);
        front_.reset();
      } else {
        return nullptr;
      }
    }
    return &*back_;
  }
  void drop_front() { front_.reset(); }
  void drop_back() { back_.reset(); }
  // Gives back an item next_into() took, as the front look-ahead (which it left empty).
  void put_front(const Parsed& item) { front_ = item; }

 private:
  static std::optional<Result<Parsed>> take(std::optional<Parsed>& slot) {
    Parsed p = std::move(*slot);
    slot.reset();
    return Result<Parsed>(std::move(p));
  }

  Decoder<P> dec_;
  std::optional<Parsed> front_;
  std::optional<Parsed> back_;
};

}  // namespace ledra
