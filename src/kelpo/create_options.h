// A keyspace's creation options, and their byte form in the meta keyspace: one option key
// ("c", keyspace id big-endian, option name) per option and one name key ("n", keyspace id).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelpo/error.h"
#include "ledra/config.h"
#include "ledra/slice.h"

namespace kelpo {

using Bytes = std::vector<std::uint8_t>;

// Settings of the leveled compaction strategy.
struct LeveledStrategy {
  std::uint8_t l0_threshold = 4;
  std::uint64_t target_size = 67108864;
  std::vector<float> level_ratio_policy = {10.0f};
  friend bool operator==(const LeveledStrategy&, const LeveledStrategy&) = default;
};

// Settings of the FIFO strategy: drops the oldest tables by total size and age.
struct FifoStrategy {
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> ttl_seconds;
  friend bool operator==(const FifoStrategy&, const FifoStrategy&) = default;
};

// A keyspace's compaction strategy as it is stored: a name and its configuration pairs.
class CompactionStrategyConfig {
 public:
  CompactionStrategyConfig() = default;
  CompactionStrategyConfig(LeveledStrategy s) : strategy_(std::move(s)) {}  // NOLINT
  CompactionStrategyConfig(FifoStrategy s) : strategy_(std::move(s)) {}     // NOLINT

  // "LeveledCompaction" or "FifoCompaction".
  std::string_view get_name() const;
  // Exactly three pairs: leveled "leveled_l0_threshold", "leveled_target_size",
  // "leveled_level_ratio_policy"; FIFO "fifo_limit", "fifo_ttl", "fifo_ttl_seconds".
  std::vector<std::pair<std::string, Bytes>> get_config() const;

  const LeveledStrategy* leveled() const { return std::get_if<LeveledStrategy>(&strategy_); }
  const FifoStrategy* fifo() const { return std::get_if<FifoStrategy>(&strategy_); }
  friend bool operator==(const CompactionStrategyConfig&,
                         const CompactionStrategyConfig&) = default;

 private:
  std::variant<LeveledStrategy, FifoStrategy> strategy_;
};

struct CreateOptions {
  CompactionStrategyConfig compaction_strategy;
  ledra::CompressionPolicy data_block_compression_policy{
      ledra::CompressionType::None, ledra::CompressionType::None, ledra::CompressionType::Lz4};
  ledra::HashRatioPolicy data_block_hash_ratio_policy{0.0f};
  ledra::RestartIntervalPolicy data_block_restart_interval_policy{10, 16};
  ledra::BlockSizePolicy data_block_size_policy{4096};
  bool expect_point_read_hits = false;
  ledra::PinningPolicy filter_block_partitioning_policy{false, false, false, true};
  ledra::PinningPolicy filter_block_pinning_policy{true, false};
  ledra::FilterPolicy filter_policy{
      ledra::FilterPolicyEntry::bloom(ledra::BloomConstructionPolicy::false_positive_rate(0.0001f)),
      ledra::FilterPolicyEntry::bloom(ledra::BloomConstructionPolicy::bits_per_key(10.0f))};
  ledra::CompressionPolicy index_block_compression_policy{ledra::CompressionType::None};
  ledra::PinningPolicy index_block_partitioning_policy{false, false, false, true};
  ledra::PinningPolicy index_block_pinning_policy{true, true, false};
  ledra::RestartIntervalPolicy index_block_restart_interval_policy{1};
  std::uint8_t level_count = 7;
  // When false, every write hands the journal buffer to the operating system.
  bool manual_journal_persist = false;
  std::uint64_t max_memtable_size = 67108864;
  std::optional<ledra::KvSeparationOptions> kv_separation_opts;
  // Not persisted: filled from the database's hook when a keyspace is created or recovered.
  std::shared_ptr<ledra::CompactionFilterFactory> compaction_filter_factory;

  // The meta keyspace pairs of keyspace `id` named `name`, sorted by key: 17 option keys,
  // the strategy's three, the six "blob" keys with key-value separation, and the name key.
  std::vector<std::pair<Bytes, Bytes>> to_kvs(std::uint64_t id, std::string_view name) const;

  // Reads one option value of the keyspace: none when the key is absent.
  using Lookup = std::function<Result<std::optional<ledra::Slice>>(std::span<const std::uint8_t>)>;

  // Decodes the options of keyspace `id`. Every value is checked: a missing key, a short or
  // malformed value, an empty policy or an unknown tag is an error, never a stop.
  static Result<CreateOptions> from_kvs(std::uint64_t id, const Lookup& lookup);
};

// "c", the id as u64 big-endian, the option name.
Bytes encode_config_key(std::uint64_t id, std::string_view option_name);
// "n", the id as u64 big-endian.
Bytes encode_name_key(std::uint64_t id);

// The version byte stored under "version": the format of a keyspace's stored options.
inline constexpr std::uint8_t kOptionsFormatVersion = 3;

// Copies the table-writing options into a tree configuration; every other field (path, cache,
// open-file table, the counters, index block restart interval, level count) keeps `base`.
ledra::Config apply_to_base_config(ledra::Config base, const CreateOptions& options);

}  // namespace kelpo
