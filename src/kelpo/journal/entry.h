// Byte layout of journal entries. A batch is Start, then as many Item or Clear entries as its
// count says, then End with the XXH3-64 of the Item and Clear bytes and the "KLP" trailer.
// All integers little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ledra/compression.h"
#include "ledra/internal_key.h"

struct XXH3_state_s;

namespace kelpo::journal {

inline constexpr std::uint8_t kTagStart = 1;
inline constexpr std::uint8_t kTagItem = 2;
inline constexpr std::uint8_t kTagEnd = 3;
inline constexpr std::uint8_t kTagClear = 4;

inline constexpr std::array<std::uint8_t, 4> kTrailer = {'K', 'L', 'P', 3};

inline constexpr std::size_t kStartSize = 13;       // tag, u32 count, u64 seqno
inline constexpr std::size_t kItemHeaderSize = 21;  // tag, type, compression, u64, u16, u32, u32
inline constexpr std::size_t kEndSize = 13;         // tag, u64 checksum, trailer
inline constexpr std::size_t kClearSize = 9;        // tag, u64 keyspace id

// New journal files are extended to this many zero bytes at creation.
inline constexpr std::uint64_t kPreallocatedSize = 67108864;

// One write of a batch as the journal sees it.
struct ItemRef {
  std::uint64_t keyspace_id = 0;
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
  ledra::ValueType value_type = ledra::ValueType::Value;
};

// LZ4 when the compression is Lz4, the threshold is not 0 and the value is at least threshold
// bytes long (and within what one LZ4 block can hold).
bool should_compress(ledra::CompressionType compression, std::uint64_t threshold,
                     std::size_t value_len);

void encode_start(std::vector<std::uint8_t>& out, std::uint32_t item_count, ledra::SeqNo seqno);
// The raw forms write kStartSize, plain_item_size(item) and kEndSize bytes at `out`, which
// must have room for them, and return the byte after them.
std::uint8_t* encode_start(std::uint8_t* out, std::uint32_t item_count, ledra::SeqNo seqno);
// An uncompressed item, value included.
std::uint8_t* encode_plain_item(std::uint8_t* out, const ItemRef& item);
std::uint8_t* encode_end(std::uint8_t* out, std::uint64_t checksum);
inline std::size_t plain_item_size(const ItemRef& item) {
  return kItemHeaderSize + item.key.size() + item.value.size();
}
// The key must be 1 to 65535 bytes and the value below 4 GiB (the writer checks).
void encode_item(std::vector<std::uint8_t>& out, const ItemRef& item,
                 ledra::CompressionType compression, std::uint64_t threshold);
// An uncompressed item without its value bytes, which follow it: the writer hands large values
// to the file from the caller's memory.
void encode_item_head(std::vector<std::uint8_t>& out, const ItemRef& item);
void encode_end(std::vector<std::uint8_t>& out, std::uint64_t checksum);
void encode_clear(std::vector<std::uint8_t>& out, std::uint64_t keyspace_id);

// Streaming XXH3-64 with seed 0.
class Hasher64 {
 public:
  Hasher64();
  ~Hasher64();
  Hasher64(Hasher64&& other) noexcept;
  Hasher64& operator=(Hasher64&& other) noexcept;
  Hasher64(const Hasher64&) = delete;
  Hasher64& operator=(const Hasher64&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t digest() const;
  void reset();
  // The digest of `bytes` alone, as reset(), update(bytes), digest() would give it.
  static std::uint64_t hash(std::span<const std::uint8_t> bytes);

 private:
  XXH3_state_s* state_;
};

}  // namespace kelpo::journal
