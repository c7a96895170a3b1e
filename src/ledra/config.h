// Tree configuration: folder, shared caches and counters, and how tables are written per level.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ledra/compression.h"
#include "ledra/fatal.h"
#include "ledra/seqno.h"
#include "ledra/table/filter.h"

namespace ledra {

class Cache;
class DescriptorTable;
class CompactionFilterFactory;

// A per-level setting: entry i applies to level i, the last entry to every deeper level.
// An empty list is a broken invariant on lookup.
template <class T>
class LevelPolicy {
 public:
  LevelPolicy() = default;
  explicit LevelPolicy(std::vector<T> entries) : entries_(std::move(entries)) {}
  LevelPolicy(std::initializer_list<T> entries) : entries_(entries) {}

  static LevelPolicy all(T v) { return LevelPolicy(std::vector<T>{v}); }

  T get(std::size_t level) const {
    if (entries_.empty()) fatal("policy should not be empty");
    return level < entries_.size() ? entries_[level] : entries_.back();
  }
  const std::vector<T>& entries() const { return entries_; }
  friend bool operator==(const LevelPolicy&, const LevelPolicy&) = default;

 private:
  std::vector<T> entries_;
};

using BlockSizePolicy = LevelPolicy<std::uint32_t>;
using RestartIntervalPolicy = LevelPolicy<std::uint8_t>;
using HashRatioPolicy = LevelPolicy<float>;
using PinningPolicy = LevelPolicy<bool>;

class CompressionPolicy : public LevelPolicy<CompressionType> {
 public:
  using LevelPolicy::LevelPolicy;
  CompressionPolicy(LevelPolicy<CompressionType> p) : LevelPolicy(std::move(p)) {}  // NOLINT
  static CompressionPolicy disabled() { return CompressionPolicy{CompressionType::None}; }
};

// One filter entry: a Bloom filter built by a construction policy, or no filter. Stored as
// 8 bytes: u32 tag (0 bits per key, 1 false-positive rate, 2 none) and an f32 parameter.
struct FilterPolicyEntry {
  enum class Tag : std::uint32_t { BitsPerKey = 0, FalsePositiveRate = 1, None = 2 };
  Tag tag = Tag::None;
  float param = 0.0f;

  static FilterPolicyEntry none() { return {}; }
  static FilterPolicyEntry bloom(BloomConstructionPolicy p) {
    return {p.kind == BloomConstructionPolicy::Kind::BitsPerKey ? Tag::BitsPerKey
                                                                : Tag::FalsePositiveRate,
            p.value};
  }
  // What a table writer is configured with: no filter becomes 0 bits per key.
  BloomConstructionPolicy construction_policy() const {
    switch (tag) {
      case Tag::BitsPerKey:
        return BloomConstructionPolicy::bits_per_key(param);
      case Tag::FalsePositiveRate:
        return BloomConstructionPolicy::false_positive_rate(param);
      case Tag::None:
        break;
    }
    return BloomConstructionPolicy::bits_per_key(0.0f);
  }
  friend bool operator==(const FilterPolicyEntry&, const FilterPolicyEntry&) = default;
};

using FilterPolicy = LevelPolicy<FilterPolicyEntry>;

// Plain tree or a tree that separates large values into blob files.
enum class TreeType : std::uint8_t { Standard = 0, Blob = 1 };

struct KvSeparationOptions {
  std::uint64_t file_target_size = 0;
  std::uint32_t separation_threshold = 0;
  float staleness_threshold = 0.0f;
  float age_cutoff = 0.0f;
  CompressionType compression = CompressionType::None;
  friend bool operator==(const KvSeparationOptions&, const KvSeparationOptions&) = default;
};

// Everything a tree needs before it is opened. Copies share the cache, the open-file table,
// the compaction filter factory and both counters; the policies are plain values.
struct Config {
  std::filesystem::path path;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<DescriptorTable> descriptor_table;
  // Whether tables of compressed blocks are mapped as well (see Table::recover).
  bool map_compressed_tables = true;
  CompressionPolicy data_block_compression_policy{CompressionType::None, CompressionType::Lz4};
  CompressionPolicy index_block_compression_policy{CompressionType::None};
  RestartIntervalPolicy data_block_restart_interval_policy{16};
  RestartIntervalPolicy index_block_restart_interval_policy{1};
  BlockSizePolicy data_block_size_policy{4096};
  PinningPolicy index_block_pinning_policy{true, true, false};
  PinningPolicy filter_block_pinning_policy{true, false};
  HashRatioPolicy data_block_hash_ratio_policy{0.0f};
  PinningPolicy index_block_partitioning_policy{false, false, false, true};
  PinningPolicy filter_block_partitioning_policy{false, false, false, true};
  FilterPolicy filter_policy{
      FilterPolicyEntry::bloom(BloomConstructionPolicy::bits_per_key(10.0f))};
  std::shared_ptr<CompactionFilterFactory> compaction_filter_factory;
  SequenceNumberCounter seqno_counter{0};
  SequenceNumberCounter visible_seqno{0};
  // The lock that orders writes: a writer that draws a sequence number, inserts under it and
  // then raises visible_seqno holds it across the three steps (Kelpo passes its journal
  // writer mutex). The tree takes it, before its own locks, whenever it publishes at a
  // sequence number of its own, so a snapshot never sees half of a batch.
  std::shared_ptr<std::mutex> write_order_lock = std::make_shared<std::mutex>();
  std::uint8_t level_count = 7;
  bool expect_point_read_hits = false;
  std::optional<KvSeparationOptions> kv_separation_opts;

  // A new 16 MiB cache and a new table of 256 open files; no folder yet.
  Config();

  // The defaults, in the folder ".lsm.data" below the current folder.
  static Config defaults();
  // The defaults in `path` (made absolute) with the given shared counters.
  static Config with_path(const std::filesystem::path& path, SequenceNumberCounter seqno_counter,
                          SequenceNumberCounter visible_seqno);

  Config use_cache(std::shared_ptr<Cache> c) && {
    cache = std::move(c);
    return std::move(*this);
  }
  Config use_descriptor_table(std::shared_ptr<DescriptorTable> t) && {
    descriptor_table = std::move(t);
    return std::move(*this);
  }

  TreeType tree_type() const { return kv_separation_opts ? TreeType::Blob : TreeType::Standard; }

  // The filter for a table written to `level`: none on the last level when point reads are
  // expected to hit.
  FilterPolicyEntry filter_for_level(std::size_t level) const {
    if (expect_point_read_hits && level + 1 == level_count) return FilterPolicyEntry::none();
    return filter_policy.get(level);
  }
};

}  // namespace ledra
