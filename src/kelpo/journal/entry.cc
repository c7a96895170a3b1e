#include "kelpo/journal/entry.h"

#include <lz4.h>
#include <xxhash.h>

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

void encode_start(std::vector<std::uint8_t>& out, std::uint32_t item_count, ledra::SeqNo seqno) {
  out.push_back(kTagStart);
  ledra::put_fixed<std::uint32_t>(out, item_count);
  ledra::put_fixed<std::uint64_t>(out, seqno);
}

namespace {

// Everything before the value bytes; the stored length says the value's length until a
// compression rewrites it.
void put_head(std::vector<std::uint8_t>& out, const ItemRef& item, bool compress) {
  out.push_back(kTagItem);
  out.push_back(static_cast<std::uint8_t>(item.value_type));
  out.push_back(compress ? 1 : 0);
  ledra::put_fixed<std::uint64_t>(out, item.keyspace_id);
  ledra::put_fixed<std::uint16_t>(out, static_cast<std::uint16_t>(item.key.size()));
  ledra::put_fixed<std::uint32_t>(out, static_cast<std::uint32_t>(item.value.size()));
  ledra::put_fixed<std::uint32_t>(out, static_cast<std::uint32_t>(item.value.size()));
  out.insert(out.end(), item.key.begin(), item.key.end());
}

}  // namespace

void encode_item_head(std::vector<std::uint8_t>& out, const ItemRef& item) {
  put_head(out, item, false);
}

void encode_item(std::vector<std::uint8_t>& out, const ItemRef& item,
                 ledra::CompressionType compression, std::uint64_t threshold) {
  const bool compress = should_compress(compression, threshold, item.value.size());
  const std::size_t stored_len_at = out.size() + kItemHeaderSize - 4;
  put_head(out, item, compress);
  if (!compress) {
    out.insert(out.end(), item.value.begin(), item.value.end());
    return;
  }
  const int src_len = static_cast<int>(item.value.size());
  const int bound = LZ4_compressBound(src_len);
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(bound));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(item.value.data()),
                                     reinterpret_cast<char*>(out.data() + at), src_len, bound);
  if (n <= 0) ledra::fatal("LZ4 compression into a bound-sized buffer failed");
  out.resize(at + static_cast<std::size_t>(n));
  const auto stored = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < 4; ++i)
    out[stored_len_at + i] = static_cast<std::uint8_t>(stored >> (8 * i));
}

void encode_end(std::vector<std::uint8_t>& out, std::uint64_t checksum) {
  out.push_back(kTagEnd);
  ledra::put_fixed<std::uint64_t>(out, checksum);
  out.insert(out.end(), kTrailer.begin(), kTrailer.end());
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

std::uint64_t Hasher64::digest() const { return XXH3_64bits_digest(state_); }

void Hasher64::reset() { XXH3_64bits_reset(state_); }

}  // namespace kelpo::journal
