/*
 * Serialises a journal batch piece by piece, either onto the end of a vector or through a raw
 * pointer into space the caller has sized, and wraps XXH3-64 for the batch checksum. The vector
 * forms of start, plain item and end grow the vector and run the raw writers on the new space, so
 * both give the same bytes. Encoding never touches a hash: the caller hashes the item and clear
 * bytes itself and hands the digest to encode_end.
 */
#include "kelpo/journal/entry.h"

#include <lz4.h>
#include <xxhash.h>

#include <cstring>
#include <utility>

#include "ledra/coding.h"
#include "ledra/fatal.h"

namespace kelpo::journal {

bool should_compress(ledra::CompressionType compression, std::uint64_t threshold,
                     std::size_t value_len) {
  // Values too large for one LZ4 block stay as they are; readers accept both forms.
  return compression == ledra::CompressionType::Lz4 && threshold != 0 && value_len >= threshold &&
         value_len <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE);
}

namespace {

// Makes room for `n` more bytes at the end of `out`; returns where they start.
std::uint8_t* grow(std::vector<std::uint8_t>& out, std::size_t n) {
  const std::size_t at = out.size();
  // Resizing may move the buffer, so pointers taken from an earlier call no longer hold.
  out.resize(at + n);
  return out.data() + at;
}

// Everything before the value bytes; the stored length says the value's length until a
// compression rewrites it.
std::uint8_t* put_head(std::uint8_t* out, const ItemRef& item, bool compress) {
  *out++ = kTagItem;
  *out++ = static_cast<std::uint8_t>(item.value_type);
  *out++ = compress ? 1 : 0;
  out = ledra::store_fixed<std::uint64_t>(out, item.keyspace_id);
  // The length field has 16 bits: a key of 65536 bytes would be stored as length 0, which is why
  // callers must keep to 65535.
  out = ledra::store_fixed<std::uint16_t>(out, static_cast<std::uint16_t>(item.key.size()));
  out = ledra::store_fixed<std::uint32_t>(out, static_cast<std::uint32_t>(item.value.size()));
  out = ledra::store_fixed<std::uint32_t>(out, static_cast<std::uint32_t>(item.value.size()));
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!item.key.empty()) std::memcpy(out, item.key.data(), item.key.size());
  return out + item.key.size();
}

}  // namespace

std::uint8_t* encode_start(std::uint8_t* out, std::uint32_t item_count, ledra::SeqNo seqno) {
  *out++ = kTagStart;
  out = ledra::store_fixed<std::uint32_t>(out, item_count);
  return ledra::store_fixed<std::uint64_t>(out, seqno);
}

void encode_start(std::vector<std::uint8_t>& out, std::uint32_t item_count, ledra::SeqNo seqno) {
  encode_start(grow(out, kStartSize), item_count, seqno);
}

std::uint8_t* encode_plain_item(std::uint8_t* out, const ItemRef& item) {
  out = put_head(out, item, false);
  if (!item.value.empty()) std::memcpy(out, item.value.data(), item.value.size());
  return out + item.value.size();
}

// The stored length already counts the value, so exactly item.value.size() bytes must come next,
// both in the file and in the checksum.
void encode_item_head(std::vector<std::uint8_t>& out, const ItemRef& item) {
  put_head(grow(out, kItemHeaderSize + item.key.size()), item, false);
}

void encode_item(std::vector<std::uint8_t>& out, const ItemRef& item,
                 ledra::CompressionType compression, std::uint64_t threshold) {
  const bool compress = should_compress(compression, threshold, item.value.size());
  if (!compress) {
    encode_plain_item(grow(out, plain_item_size(item)), item);
    return;
  }
  // The stored length is the last u32 of the header: with 13 bytes in `out` it starts at 13 + 21 -
  // 4 = 30. It is kept as an offset because the resizes below may move the buffer.
  const std::size_t stored_len_at = out.size() + kItemHeaderSize - 4;
  put_head(grow(out, kItemHeaderSize + item.key.size()), item, true);
  const int src_len = static_cast<int>(item.value.size());
  const int bound = LZ4_compressBound(src_len);
  const std::size_t at = out.size();
  // Room for the worst case, cut back to the real size afterwards: 4096 value bytes get 4128. Data
  // that does not shrink still stays in LZ4 form, since the head already says so.
  out.resize(at + static_cast<std::size_t>(bound));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(item.value.data()),
                                     reinterpret_cast<char*>(out.data() + at), src_len, bound);
  if (n <= 0) ledra::fatal("LZ4 compression into a bound-sized buffer failed");
  out.resize(at + static_cast<std::size_t>(n));
  ledra::store_fixed<std::uint32_t>(out.data() + stored_len_at, static_cast<std::uint32_t>(n));
}

std::uint8_t* encode_end(std::uint8_t* out, std::uint64_t checksum) {
  *out++ = kTagEnd;
  out = ledra::store_fixed<std::uint64_t>(out, checksum);
  std::memcpy(out, kTrailer.data(), kTrailer.size());
  return out + kTrailer.size();
}

void encode_end(std::vector<std::uint8_t>& out, std::uint64_t checksum) {
  encode_end(grow(out, kEndSize), checksum);
}

void encode_clear(std::vector<std::uint8_t>& out, std::uint64_t keyspace_id) {
  out.push_back(kTagClear);
  ledra::put_fixed<std::uint64_t>(out, keyspace_id);
}

Hasher64::Hasher64() : state_(XXH3_createState()) {
  if (state_ == nullptr) ledra::fatal("out of memory");
  XXH3_64bits_reset(state_);
}

Hasher64::~Hasher64() {
  if (state_ != nullptr) XXH3_freeState(state_);
}

// The source keeps a null state: it can be destroyed or assigned to, but not hashed with.
Hasher64::Hasher64(Hasher64&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Hasher64& Hasher64::operator=(Hasher64&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) XXH3_freeState(state_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void Hasher64::update(std::span<const std::uint8_t> bytes) {
  XXH3_64bits_update(state_, bytes.data(), bytes.size());
}

// Leaves the state as it was, so more updates may follow.
std::uint64_t Hasher64::digest() const { return XXH3_64bits_digest(state_); }

std::uint64_t Hasher64::hash(std::span<const std::uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

void Hasher64::reset() { XXH3_64bits_reset(state_); }

}  // namespace kelpo::journal
