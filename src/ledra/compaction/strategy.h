// Compaction strategies: from a version and the tables running merges hold, decide whether
// the next compaction moves, merges or drops tables, or does nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ledra/config.h"
#include "ledra/version/version.h"

namespace ledra {

using HiddenSet = std::unordered_set<TableId>;

struct CompactionInput {
  std::set<TableId> table_ids;
  std::uint8_t dest_level = 0;
  std::uint8_t canonical_level = 0;
  std::uint64_t target_size = 0;
  friend bool operator==(const CompactionInput&, const CompactionInput&) = default;
};

struct Choice {
  enum class Kind : std::uint8_t { DoNothing = 0, Move = 1, Merge = 2, Drop = 3 };
  Kind kind = Kind::DoNothing;
  CompactionInput input;   // Move and Merge
  std::set<TableId> drop;  // Drop

  static Choice nothing() { return {}; }
  static Choice move(CompactionInput in) { return {Kind::Move, std::move(in), {}}; }
  static Choice merge(CompactionInput in) { return {Kind::Merge, std::move(in), {}}; }
  static Choice dropping(std::set<TableId> ids) { return {Kind::Drop, {}, std::move(ids)}; }
  std::string debug() const;
  friend bool operator==(const Choice&, const Choice&) = default;
};

class CompactionStrategy {
 public:
  virtual ~CompactionStrategy() = default;
  virtual std::string get_name() const = 0;
  virtual std::vector<std::pair<Slice, Slice>> get_config() const = 0;
  // `quiet`: the tree has nothing in its memtables, so no flush is on its way; a strategy may
  // then do work it would not do between flushes.
  virtual Choice choose(const Version& version, const Config& config, const HiddenSet& hidden,
                        bool quiet = false) const = 0;
};

class LeveledStrategy final : public CompactionStrategy {
 public:
  std::uint8_t l0_threshold = 4;
  std::uint64_t target_size = 64ull * 1024 * 1024;
  std::vector<float> level_ratio_policy{10.0f};
  // Set for a check asked for because the tree has taken no writes for a while: with nothing
  // else due, the levels above the last then fold into it when that is cheap enough (see
  // kIdleFoldCost), so that a key range lives in one table and a range read opens one.
  bool idle = false;
  // An idle fold rewrites at most this many times the bytes it folds in (besides them): a
  // young tree, whose upper levels still hold a good share of its data, settles; a big one,
  // whose last level is ten times the rest, is left as it is, and so is the write
  // amplification of a tree that keeps growing.
  static constexpr double kIdleFoldCost = 2.5;

  std::string get_name() const override { return "LeveledCompaction"; }
  std::vector<std::pair<Slice, Slice>> get_config() const override;
  Choice choose(const Version& version, const Config& config, const HiddenSet& hidden,
                bool quiet = false) const override;
  std::uint64_t level_target_size(std::size_t canonical_level) const;
};

class FifoStrategy final : public CompactionStrategy {
 public:
  FifoStrategy(std::uint64_t limit, std::optional<std::uint64_t> ttl_seconds)
      : limit(limit), ttl_seconds(ttl_seconds) {}
  std::uint64_t limit;
  std::optional<std::uint64_t> ttl_seconds;

  std::string get_name() const override { return "FifoCompaction"; }
  std::vector<std::pair<Slice, Slice>> get_config() const override;
  Choice choose(const Version& version, const Config& config, const HiddenSet& hidden,
                bool quiet = false) const override;
  // As choose, at wall-clock time `now_nanos` (tests pin it).
  Choice choose_at(const Version& version, const HiddenSet& hidden, u128 now_nanos) const;
};

}  // namespace ledra
