// Bloom filters: sizing policies, the standard Bloom filter (double hashing from one XXH3-64
// key hash), the filter block payload, and the full and partitioned filter writers that the
// table writer feeds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ledra/compression.h"
#include "ledra/error.h"
#include "ledra/file.h"
#include "ledra/table/block_handle.h"

namespace ledra {

inline constexpr std::uint8_t kFilterMagic[4] = {'L', 'S', 'M', 3};
inline constexpr std::size_t kFilterHeaderSize = 22;

enum class FilterType : std::uint8_t { StandardBloom = 0, BlockedBloom = 1 };

class BloomBuilder;

// How a filter is sized: bits per key, or a target false-positive rate. A number of 0 or
// less disables the filter.
struct BloomConstructionPolicy {
  enum class Kind : std::uint8_t { BitsPerKey, FalsePositiveRate };
  Kind kind = Kind::BitsPerKey;
  float value = 10.0f;

  static BloomConstructionPolicy bits_per_key(float b) { return {Kind::BitsPerKey, b}; }
  static BloomConstructionPolicy false_positive_rate(float p) {
    return {Kind::FalsePositiveRate, p};
  }

  // True when the policy builds a filter that can tell keys apart: its number is above 0 and
  // the sizing gives a non-empty bit array (bits per key of at least 1, a rate below 1).
  bool is_active() const;

  // A builder sized for n keys (n must be at least 1).
  BloomBuilder init(std::size_t n) const;

  // "BitsPerKey(10.0)", "FalsePositiveRate(0.01)".
  std::string debug() const;
};

// Standard Bloom filter under construction: m bits (a multiple of 8), k probes.
class BloomBuilder {
 public:
  BloomBuilder(std::uint64_t m, std::uint64_t k);

  void set_with_hash(std::uint64_t h);
  // The filter payload: magic, filter type 0, hash type 0, m, k, bit array.
  std::vector<std::uint8_t> build() const;

  std::uint64_t bit_count() const { return m_; }
  std::uint64_t probe_count() const { return k_; }

 private:
  std::uint64_t m_;
  std::uint64_t k_;
  std::vector<std::uint8_t> bits_;
};

// A parsed filter payload. The payload comes from a file: its sizes are checked against the
// bytes present before any probe.
class BloomFilter {
 public:
  static Result<BloomFilter> parse(Slice payload);
  // False means the key is certainly absent.
  bool contains_hash(std::uint64_t h) const;

  std::uint64_t bit_count() const { return m_; }
  std::uint64_t probe_count() const { return k_; }

 private:
  BloomFilter(Slice payload, std::uint64_t m, std::uint64_t k)
      : payload_(std::move(payload)), m_(m), k_(k) {}
  Slice payload_;
  std::uint64_t m_;
  std::uint64_t k_;
};

struct FilterBlock {
  // Parses the payload of a Filter block and tests one key hash.
  static Result<bool> maybe_contains_hash(const Slice& payload, std::uint64_t h);
};

// Receives the table's user keys in order, once each, and writes the filter at the end.
class FilterWriter {
 public:
  virtual ~FilterWriter() = default;
  virtual Result<void> register_key(std::span<const std::uint8_t> user_key) = 0;
  // Writes the filter into the archive; returns the number of filter blocks. Called once.
  virtual Result<std::size_t> finish(ArchiveWriter& archive) = 0;
  virtual FilterWriter& set_filter_policy(BloomConstructionPolicy policy) = 0;
  virtual FilterWriter& use_tli_compression(CompressionType compression) = 0;
  virtual FilterWriter& use_partition_size(std::uint32_t size) = 0;
};

// One filter block for the whole table, in the section "filter".
class FullFilterWriter final : public FilterWriter {
 public:
  explicit FullFilterWriter(BloomConstructionPolicy policy = {}) : policy_(policy) {}

  Result<void> register_key(std::span<const std::uint8_t> user_key) override;
  Result<std::size_t> finish(ArchiveWriter& archive) override;
  FilterWriter& set_filter_policy(BloomConstructionPolicy policy) override;
  FilterWriter& use_tli_compression(CompressionType) override { return *this; }
  FilterWriter& use_partition_size(std::uint32_t) override { return *this; }

 private:
  std::vector<std::uint64_t> hashes_;
  BloomConstructionPolicy policy_;
};

// Filter partitions of about `partition_size` bytes in "filter", and an index block of their
// handles (absolute offsets) in "filter_tli".
class PartitionedFilterWriter final : public FilterWriter {
 public:
  explicit PartitionedFilterWriter(BloomConstructionPolicy policy = {}) : policy_(policy) {}

  Result<void> register_key(std::span<const std::uint8_t> user_key) override;
  Result<std::size_t> finish(ArchiveWriter& archive) override;
  FilterWriter& set_filter_policy(BloomConstructionPolicy policy) override;
  FilterWriter& use_tli_compression(CompressionType compression) override;
  FilterWriter& use_partition_size(std::uint32_t size) override;

  // Estimated filter bytes of a partition of n keys under `policy`.
  static std::uint64_t estimate_bytes(const BloomConstructionPolicy& policy, std::uint64_t n);

 private:
  Result<void> spill();

  std::vector<std::uint64_t> hashes_;
  std::optional<Slice> last_key_;
  std::uint64_t approx_bytes_ = 0;
  std::vector<std::uint8_t> blocks_;
  std::vector<KeyedBlockHandle> tli_;
  std::uint64_t relative_offset_ = 0;
  BloomConstructionPolicy policy_;
  std::uint32_t partition_size_ = 4096;
  CompressionType tli_compression_ = CompressionType::None;
};

}  // namespace ledra
