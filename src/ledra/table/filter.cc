/*
 * Sizes, builds, stores and queries Bloom filters over 64-bit key hashes. A policy turns its
 * number and a key count into a bit count and a probe count; the builder sets the probed bits and
 * emits header plus array, and the parsed filter walks the same probe sequence over those bytes.
 * Both writers buffer hashes, since a filter must be sized before its first bit is set. The full
 * writer builds one filter in finish, while the partitioned one cuts filters off as keys arrive,
 * holds them in memory, and finally appends them with an index of their end keys.
 */
#include "ledra/table/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "ledra/coding.h"
#include "ledra/fatal.h"
#include "ledra/internal/helpers.h"
#include "ledra/table/block.h"
#include "ledra/table/block_layout.h"
#include "ledra/table/index_block.h"

namespace ledra {

namespace {

// Stored as 0.4804530143737793 and 0.6931471824645996.
constexpr float kLn2Squared = 0.480453f;
constexpr float kLn2 = 0.6931472f;

// Float to unsigned with saturation: NaN and negatives give 0, too large gives the maximum.
std::uint64_t saturate_u64(float f) {
  // Written as a negation because a comparison with NaN is false, so NaN leaves here too; the cast
  // below would be undefined for it.
  if (!(f > 0.0f)) return 0;
  // The bound is 2^64, the first float too large for the result type.
  if (f >= 18446744073709551616.0f) return ~0ull;
  return static_cast<std::uint64_t>(f);
}

// Sticks at the maximum on overflow: a wrapped product would pass for a small, plausible filter
// size.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? ~0ull : out;
}

// Total bits for n keys at rate p: 8 × ceil((ln p × n / −ln²2) × 0.125), in f32.
std::uint64_t fpr_bits(float p, std::uint64_t n) {
  // A rate of 1 has logarithm 0 and gives no bytes. A rate of 0.01 with 100 keys gives 958.5 bits,
  // or 119.8 bytes, rounded up to 120 and so 960 bits.
  const float bytes = std::ceil((std::log(p) * static_cast<float>(n) / -kLn2Squared) * 0.125f);
  return sat_mul(saturate_u64(bytes), 8);
}

// Restores the decimal point that fmt drops from whole floats, so 10 becomes 10.0. The letters in
// the search set leave exponents such as 1e-07, and inf and nan, as they are.
std::string float_debug(float f) {
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

bool BloomConstructionPolicy::is_active() const {
  if (!(value > 0.0f)) return false;
  // Below 1, init truncates the number to 0 whole bits per key.
  if (kind == Kind::BitsPerKey) return value >= 1.0f;
  return value < 1.0f;
}

// Does not consult is_active: a rate of 1, or 0.5 bits per key, still yields a builder with m = 0
// and one probe, while bits per key of 0 or less end in fatal.
BloomBuilder BloomConstructionPolicy::init(std::size_t n) const {
  if (n == 0) fatal("assertion failed: n > 0");
  if (kind == Kind::FalsePositiveRate) {
    // The floor keeps the logarithm finite; a rate of 0 would otherwise ask for an infinite size.
    const float p = std::fmax(value, 1e-7f);
    const std::uint64_t m = fpr_bits(p, n);
    // The integer division drops the fraction before the probe count is taken: 960 / 100 gives 9,
    // and 9 × 0.693 = 6.2 gives 6 probes.
    const float per_key = static_cast<float>(m / n);
    const std::uint64_t k = std::max<std::uint64_t>(1, saturate_u64(per_key * kLn2));
    return BloomBuilder(m, k);
  }
  if (!(value > 0.0f)) fatal("assertion failed: bpk > 0.0");
  const std::uint64_t whole = saturate_u64(std::trunc(value));
  const std::uint64_t bits = sat_mul(whole, n);
  const std::uint64_t bytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  // Uses the untruncated number, unlike the bit count: at 2.9 the array gets 2 bits per key, yet
  // 2.9 × 0.693 = 2.01 gives 2 probes where 2 × 0.693 would give 1.
  const std::uint64_t k = std::max<std::uint64_t>(1, saturate_u64(value * kLn2));
  return BloomBuilder(sat_mul(bytes, 8), k);
}

std::string BloomConstructionPolicy::debug() const {
  return fmt::format("{}({})", kind == Kind::BitsPerKey ? "BitsPerKey" : "FalsePositiveRate",
                     float_debug(value));
}

BloomBuilder::BloomBuilder(std::uint64_t m, std::uint64_t k) : m_(m), k_(k), bits_(m / 8, 0) {}

void BloomBuilder::set_with_hash(std::uint64_t h) {
  if (m_ == 0) return;  // an empty filter cannot hold anything; readers answer "maybe"
  std::uint64_t h1 = h;
  // With d as this first step, the probes fall at h, h+d, h+2d, h+4d, h+10d: the gaps d, d, 2d, 6d
  // grow by the factor i and wrap at 2^64. contains_hash must repeat exactly this arithmetic, or
  // it would miss keys that were added.
  std::uint64_t h2 = (h >> 32) * 0x517cc1b727220a95ull;
  for (std::uint64_t i = 1; i <= k_; ++i) {
    const std::uint64_t bit = h1 % m_;
    bits_[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    h1 += h2;
    h2 *= i;
  }
}

std::vector<std::uint8_t> BloomBuilder::build() const {
  std::vector<std::uint8_t> out(kFilterHeaderSize + bits_.size());
  std::memcpy(out.data(), kFilterMagic, 4);
  out[4] = static_cast<std::uint8_t>(FilterType::StandardBloom);
  out[5] = 0;  // hash type: XXH3-64 of the user key
  // Shifting the low byte out first gives little-endian order on every host. m fills bytes 6 to 13
  // and k bytes 14 to 21, which completes the 22-byte header.
  for (int i = 0; i < 8; ++i) out[6 + i] = static_cast<std::uint8_t>(m_ >> (8 * i));
  for (int i = 0; i < 8; ++i) out[14 + i] = static_cast<std::uint8_t>(k_ >> (8 * i));
  if (!bits_.empty()) std::memcpy(out.data() + kFilterHeaderSize, bits_.data(), bits_.size());
  return out;
}

Result<BloomFilter> BloomFilter::parse(Slice payload) {
  Cursor in(payload.span());
  auto magic = LEDRA_TRY(in.read_bytes(4));
  if (std::memcmp(magic.data(), kFilterMagic, 4) != 0) {
    filter_log()->error("Invalid filter header");
    return std::unexpected(Error::invalid_header("BloomFilter"));
  }
  const std::uint8_t type = LEDRA_TRY(in.read_u8());
  // A type that is in the enum but not readable here gets a different error from a byte outside
  // the enum.
  if (type == static_cast<std::uint8_t>(FilterType::BlockedBloom)) {
    filter_log()->error("Invalid filter type, got=BlockedBloom, expected=StandardBloom");
    return std::unexpected(Error::unrecoverable());
  }
  if (type != static_cast<std::uint8_t>(FilterType::StandardBloom)) {
    return std::unexpected(Error::invalid_tag("FilterType", type));
  }
  const std::uint8_t hash_type = LEDRA_TRY(in.read_u8());
  if (hash_type != 0) {
    filter_log()->error("Invalid bloom hash type");
    return std::unexpected(Error::unrecoverable());
  }
  const std::uint64_t m = LEDRA_TRY(in.read_fixed<std::uint64_t>());
  const std::uint64_t k = LEDRA_TRY(in.read_fixed<std::uint64_t>());
  // Every probed bit must be in the array, and no writer uses more probes than bits.
  const std::uint64_t need = m / 8 + (m % 8 != 0 ? 1 : 0);
  // An array longer than needed passes. k is compared with m only when m is above 0, because
  // sizing to an empty array still gives k = 1 and that payload has to parse.
  if (need > in.remaining() || (m > 0 && k > m)) {
    filter_log()->error("Damaged filter: {} bits, {} probes, {} bytes of bit array", m, k,
                        in.remaining());
    return std::unexpected(Error::unrecoverable());
  }
  return BloomFilter(std::move(payload), m, k);
}

bool BloomFilter::contains_hash(std::uint64_t h) const {
  if (k_ == 0 || m_ == 0) return true;
  const std::uint8_t* bits = payload_.data() + kFilterHeaderSize;
  std::uint64_t h1 = h;
  std::uint64_t h2 = (h >> 32) * 0x517cc1b727220a95ull;
  // The probes land on unrelated lines of a filter far bigger than the CPU cache: all lines
  // of a batch start loading before the first is tested, so that the misses overlap instead
  // of coming one after another.
  constexpr std::uint64_t kBatch = 8;
  std::uint64_t at[kBatch];
  // i advances in the inner loop and runs on across batches, since the step is multiplied by it as
  // in the builder. With k = 13 the batches hold 8 and 5 probes.
  for (std::uint64_t i = 1; i <= k_;) {
    const std::uint64_t n = std::min(kBatch, k_ - i + 1);
    for (std::uint64_t j = 0; j < n; ++j, ++i) {
      at[j] = h1 % m_;
      __builtin_prefetch(bits + at[j] / 8);
      h1 += h2;
      h2 *= i;
    }
    for (std::uint64_t j = 0; j < n; ++j) {
      if ((bits[at[j] / 8] & (0x80u >> (at[j] % 8))) == 0) return false;
    }
  }
  return true;
}

Result<bool> FilterBlock::maybe_contains_hash(const Slice& payload, std::uint64_t h) {
  const BloomFilter f = LEDRA_TRY(BloomFilter::parse(payload));
  return f.contains_hash(h);
}

Result<void> FullFilterWriter::register_key(std::span<const std::uint8_t> user_key) {
  hashes_.push_back(hash64(user_key));
  return {};
}

FilterWriter& FullFilterWriter::set_filter_policy(BloomConstructionPolicy policy) {
  policy_ = policy;
  return *this;
}

// The policy is first used here, so one set after the keys still governs the whole filter.
Result<std::size_t> FullFilterWriter::finish(ArchiveWriter& archive) {
  // init refuses a count of 0, so this leaves before the section is opened.
  if (hashes_.empty()) {
    filter_log()->trace("Filter writer has no buffered hashes - not building filter");
    return 1;
  }
  LEDRA_TRY(archive.start("filter"));
  filter_log()->trace("Constructing Bloom filter with {} entries: {}", hashes_.size(),
                      policy_.debug());
  const auto started = std::chrono::steady_clock::now();
  BloomBuilder builder = policy_.init(hashes_.size());
  for (std::uint64_t h : hashes_) builder.set_with_hash(h);
  const auto payload = builder.build();
  filter_log()->trace("Built Bloom filter ({}B) in {}us", payload.size(),
                      std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count());
  LEDRA_TRY(Block::write_into(archive, payload, BlockType::Filter, CompressionType::None));
  return 1;
}

// Leaves out the rounding up to bytes and the headers: a rate of 0.01 with 100 keys gives 100 × 9
// / 8 = 112 bytes, against an array of 120. A rate of 0 is not raised to a floor here but
// saturates, so each key then fills a partition of its own.
std::uint64_t PartitionedFilterWriter::estimate_bytes(const BloomConstructionPolicy& policy,
                                                      std::uint64_t n) {
  if (n == 0) return 0;
  if (policy.kind == BloomConstructionPolicy::Kind::FalsePositiveRate) {
    const std::uint64_t bits_total = fpr_bits(policy.value, n);
    return (n * (bits_total / n)) >> 3;
  }
  return saturate_u64(policy.value * static_cast<float>(n)) >> 3;
}

Result<void> PartitionedFilterWriter::register_key(std::span<const std::uint8_t> user_key) {
  hashes_.push_back(hash64(user_key));
  approx_bytes_ = estimate_bytes(policy_, hashes_.size());
  // Must be set before the spill, which takes it as the partition's end key.
  last_key_ = Slice(user_key);
  if (approx_bytes_ >= partition_size_) return spill();
  return {};
}

// Needs at least one buffered hash, since init ends in fatal on 0, and a last key.
Result<void> PartitionedFilterWriter::spill() {
  BloomBuilder builder = policy_.init(hashes_.size());
  for (std::uint64_t h : hashes_) builder.set_with_hash(h);
  hashes_.clear();
  const auto payload = builder.build();
  const Header header =
      LEDRA_TRY(Block::write_into(blocks_, payload, BlockType::Filter, CompressionType::None));
  const std::uint32_t size = static_cast<std::uint32_t>(Header::kSize + header.data_length);
  // The offset counts from the start of blocks_, because the archive position is not read until
  // finish. The size includes the block header.
  tli_.push_back(KeyedBlockHandle{*last_key_, 0, BlockHandle{relative_offset_, size}});
  filter_log()->trace("Built Bloom filter partition ({}B) [end_key={}] at {}", size,
                      last_key_->debug(), relative_offset_);
  relative_offset_ += size;
  approx_bytes_ = 0;
  return {};
}

Result<std::size_t> PartitionedFilterWriter::finish(ArchiveWriter& archive) {
  if (!last_key_) {
    filter_log()->trace("Filter writer has not seen any writes - not building filter");
    return 0;
  }
  // The last key may itself have caused a spill, which leaves nothing to cut here.
  if (!hashes_.empty()) LEDRA_TRY(spill());
  const std::uint64_t base = LEDRA_TRY(archive.position());
  LEDRA_TRY(archive.start("filter"));
  LEDRA_TRY(archive.write(blocks_));
  filter_log()->trace("Concatted filter partitions onto blocks file");
  LEDRA_TRY(archive.start("filter_tli"));
  // Changes the stored handles in place, so a second call would add the base twice.
  for (auto& h : tli_) h.handle.offset += base;
  std::vector<std::uint8_t> index;
  IndexBlock::encode_into(index, tli_);
  const Header header =
      LEDRA_TRY(Block::write_into(archive, index, BlockType::Index, tli_compression_));
  filter_log()->trace("Written filter top level index, with {} pointers ({} bytes) at {}",
                      tli_.size(), Header::kSize + header.data_length, base);
  return tli_.size();
}

FilterWriter& PartitionedFilterWriter::set_filter_policy(BloomConstructionPolicy policy) {
  policy_ = policy;
  return *this;
}

FilterWriter& PartitionedFilterWriter::use_tli_compression(CompressionType compression) {
  tli_compression_ = compression;
  return *this;
}

FilterWriter& PartitionedFilterWriter::use_partition_size(std::uint32_t size) {
  partition_size_ = size;
  return *this;
}

}  // namespace ledra
