#include "ledra/compaction/strategy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "ledra/fatal.h"
#include "ledra/file.h"

namespace ledra {
namespace {

bool any_hidden(const Level& level, const HiddenSet& hidden) {
  for (const auto& r : level.runs) {
    for (const auto& t : r->tables) {
      if (hidden.contains(t->id)) return true;
    }
  }
  return false;
}

std::uint64_t level_size(const Level& level, const HiddenSet& hidden) {
  std::uint64_t n = 0;
  for (const auto& r : level.runs) {
    for (const auto& t : r->tables) {
      if (!hidden.contains(t->id)) n += t->file_size;
    }
  }
  return n;
}

std::set<TableId> all_ids(const Level& level) { return level.list_ids(); }

// True when `t` was written without data block compression that `want` asks for. Tables
// without an open file (tests' in-memory readers) never are.
bool wants_compression(const VersionTable& t, CompressionType want) {
  if (want == CompressionType::None || !t.reader || t.reader->table() == nullptr) return false;
  return t.reader->table()->metadata().data_block_compression == CompressionType::None;
}

bool any_wants_compression(const Run& run, std::size_t first, std::size_t count,
                           CompressionType want) {
  for (std::size_t k = first; k < first + count; ++k) {
    if (wants_compression(*run.tables[k], want)) return true;
  }
  return false;
}

// True when `level` holds a table written compressed while the first level's policy asks
// for none.
bool compressed_for_deeper(const Level& level, const Config& config) {
  if (config.data_block_compression_policy.get(1) != CompressionType::None) return false;
  for (const auto& r : level.runs) {
    for (const auto& t : r->tables) {
      if (t->reader && t->reader->table() != nullptr &&
          t->reader->table()->metadata().data_block_compression != CompressionType::None) {
        return true;
      }
    }
  }
  return false;
}

// Tables that a level's place now asks to be compressed but were written uncompressed, while
// the level was the one flushes entered or by a move from there: a stretch of them, deepest
// level first, to be rewritten where they are once nothing else is due. Only levels below
// `entry`, the one flushed data enters, qualify. Only a level of one run qualifies, so that
// the rewritten tables keep their place among newer and older data.
std::optional<CompactionInput> uncompressed_stretch(const Version& version, const Config& config,
                                                    const HiddenSet& hidden, std::size_t entry,
                                                    std::size_t shift, std::uint64_t target_size) {
  for (std::size_t i = 6; i > entry; --i) {
    const Level& level = version.level(i);
    if (level.runs.size() != 1) continue;
    const auto canonical = static_cast<std::uint8_t>(i - shift);
    const CompressionType want = config.data_block_compression_policy.get(canonical);
    const Run& run = *level.runs[0];
    for (std::size_t s = 0; s < run.tables.size(); ++s) {
      if (hidden.contains(run.tables[s]->id) || !wants_compression(*run.tables[s], want)) {
        continue;
      }
      // Neighbours join up to a few tables' bytes, so that small outputs do not pile up.
      std::set<TableId> ids;
      std::uint64_t bytes = 0;
      for (std::size_t k = s; k < run.tables.size() && bytes < 4 * target_size; ++k) {
        if (hidden.contains(run.tables[k]->id)) break;
        ids.insert(run.tables[k]->id);
        bytes += run.tables[k]->file_size;
      }
      return CompactionInput{std::move(ids), static_cast<std::uint8_t>(i), canonical, target_size};
    }
  }
  return std::nullopt;
}

// Tables of `run` overlapping [lo, hi]; none for an empty or inverted stretch.
std::optional<std::pair<std::size_t, std::size_t>> overlap(const Run& run, const Slice& lo,
                                                           const Slice& hi) {
  auto r = run.range_overlap_indexes(lo, hi);
  if (!r || r->second >= run.tables.size() || r->second < r->first) return std::nullopt;
  return r;
}

// Every table above the last level, with the last level's tables they overlap, merged into
// the last level. Only when every level holds one run (level 0 any number, all taken) and
// nothing is hidden. Two reasons ask for it:
// - `Fold::Space`: writes have stopped and the levels above, written without the compression
//   the last level has, take more disk than the whole last level. Levels are sized in on-disk
//   bytes, so an uncompressed entry level can stay several times larger than the compressed
//   data below it; folding it in is the one rewrite that gives that space back, and it costs
//   at most the bytes of the last level's overlapping tables. Only when the last level's
//   policy compresses.
// - `Fold::Reads`: the tree is idle. A range read opens a table per level its range reaches;
//   after the fold, one. Only when the last level's overlapping bytes are at most
//   kIdleFoldCost times the bytes above.
enum class Fold : std::uint8_t { Space, Reads };
std::optional<CompactionInput> fold_into_last(const Version& version, const Config& config,
                                              const HiddenSet& hidden, std::size_t shift,
                                              std::uint64_t target_size, Fold why) {
  const std::size_t last = version.levels().size() - 1;
  if (shift > last) return std::nullopt;
  const auto canonical = static_cast<std::uint8_t>(last - shift);
  if (why == Fold::Space &&
      config.data_block_compression_policy.get(canonical) == CompressionType::None) {
    return std::nullopt;
  }
  std::uint64_t above = 0;  // Space: the uncompressed bytes above; Reads: all of them
  std::set<TableId> ids;
  std::optional<KeyRange> range;
  for (std::size_t i = 0; i < last; ++i) {
    const Level& level = version.level(i);
    if (i > 0 && level.runs.size() > 1) return std::nullopt;
    if (any_hidden(level, hidden)) return std::nullopt;
    for (const auto& r : level.runs) {
      for (const auto& t : r->tables) {
        // Tables written compressed above the last level are already small.
        const bool plain =
            !t->reader || t->reader->table() == nullptr ||
            t->reader->table()->metadata().data_block_compression == CompressionType::None;
        if (plain || why == Fold::Reads) above += t->file_size;
        ids.insert(t->id);
        if (!range) {
          range = t->key_range;
        } else {
          if (Slice::compare(t->key_range.min, range->min) < 0) range->min = t->key_range.min;
          if (Slice::compare(t->key_range.max, range->max) > 0) range->max = t->key_range.max;
        }
      }
    }
  }
  const Level& bottom = version.level(last);
  if (ids.empty() || bottom.runs.size() != 1 || any_hidden(bottom, hidden)) return std::nullopt;
  if (why == Fold::Space && above <= level_size(bottom, hidden)) return std::nullopt;
  const Run& run = *bottom.runs[0];
  std::uint64_t rewritten = 0;
  if (auto r = overlap(run, range->min, range->max)) {
    for (std::size_t k = r->first; k <= r->second; ++k) {
      ids.insert(run.tables[k]->id);
      rewritten += run.tables[k]->file_size;
    }
  }
  if (why == Fold::Reads && static_cast<double>(rewritten) >
                                LeveledStrategy::kIdleFoldCost * static_cast<double>(above)) {
    return std::nullopt;
  }
  return CompactionInput{std::move(ids), static_cast<std::uint8_t>(last), canonical, target_size};
}

Slice le_bytes(const void* p, std::size_t n) {
  return Slice(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), n));
}

Slice u64_bytes(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return le_bytes(b, 8);
}

}  // namespace

std::string Choice::debug() const {
  auto input_form = [&] {
    return fmt::format(
        "Input {{ table_ids: {{{}}}, dest_level: {}, canonical_level: {}, "
        "target_size: {} }}",
        fmt::join(input.table_ids, ", "), input.dest_level, input.canonical_level,
        input.target_size);
  };
  switch (kind) {
    case Kind::DoNothing:
      return "DoNothing";
    case Kind::Move:
      return "Move(" + input_form() + ")";
    case Kind::Merge:
      return "Merge(" + input_form() + ")";
    case Kind::Drop:
      return fmt::format("Drop({{{}}})", fmt::join(drop, ", "));
  }
  return "";
}

std::vector<std::pair<Slice, Slice>> LeveledStrategy::get_config() const {
  std::vector<std::uint8_t> ratios;
  ratios.push_back(static_cast<std::uint8_t>(level_ratio_policy.size()));
  for (float r : level_ratio_policy) {
    std::uint32_t bits;
    std::memcpy(&bits, &r, 4);
    for (int i = 0; i < 4; ++i) ratios.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return {{Slice("leveled_l0_threshold"), le_bytes(&l0_threshold, 1)},
          {Slice("leveled_target_size"), u64_bytes(target_size)},
          {Slice("leveled_level_ratio_policy"), Slice(std::span<const std::uint8_t>(ratios))}};
}

std::uint64_t LeveledStrategy::level_target_size(std::size_t c) const {
  if (c == 0) fatal("level_target_size does not apply to L0");
  const std::uint64_t base = target_size * l0_threshold;
  if (c == 1) return base;
  float f = static_cast<float>(base);
  for (std::size_t j = 0; j + 1 < c; ++j) {
    f *= level_ratio_policy.empty()
             ? 10.0f
             : level_ratio_policy[std::min(j, level_ratio_policy.size() - 1)];
  }
  if (std::isnan(f) || f <= 0.0f) return 0;
  if (f >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

Choice LeveledStrategy::choose(const Version& version, const Config& config,
                               const HiddenSet& hidden, bool quiet) const {
  if (version.levels().size() != 7) fatal("should have exactly 7 levels");
  const Level& l0 = version.level(0);
  auto level_empty = [&](std::size_t i) { return version.level(i).runs.empty(); };

  // Only data in level 0: it can go to the last level untouched.
  if (l0.runs.size() == 1) {
    bool mid_empty = true;
    for (std::size_t i = 1; i <= 5; ++i) mid_empty = mid_empty && level_empty(i);
    if (mid_empty) {
      const KeyRange r0 = l0.aggregate_key_range();
      const bool l6_empty = level_empty(6);
      const KeyRange r6 = version.level(6).aggregate_key_range();
      if (l6_empty || Slice::compare(r6.max, r0.min) < 0 || Slice::compare(r6.min, r0.max) > 0) {
        return Choice::move({all_ids(l0), 6, 1, target_size});
      }
    }
  }

  // Data enters the shallowest non-empty level, or the empty one above it when every
  // non-empty level is already over its target, or when that level was written with a
  // compression the first level does not use: it was rewritten for a deeper place, and
  // flushes merged into it would undo that as soon as compression let it fit the first
  // level's target.
  std::size_t f = 6;
  for (std::size_t i = 1; i <= 6; ++i) {
    if (!level_empty(i)) {
      f = i;
      break;
    }
  }
  std::size_t c1 = f;
  std::size_t shift = f - 1;
  bool any_run = false;
  for (std::size_t i = 1; i <= 6; ++i) any_run = any_run || !level_empty(i);
  if (f >= 2 && any_run) {
    const bool deeper = compressed_for_deeper(version.level(f), config);
    bool stopped = false;
    for (std::size_t i = 1; i <= 6 && !stopped && !deeper; ++i) {
      if (level_empty(i)) continue;
      if (level_size(version.level(i), hidden) <= level_target_size(i - (f - 1))) stopped = true;
    }
    if (!stopped) {
      c1 = f - 1;
      shift = f - 2;
    }
  }

  const KeyRange r0 = l0.aggregate_key_range();
  if (l0.runs.size() == 1 && !any_hidden(l0, hidden) && c1 < 7 && !level_empty(c1)) {
    const Level& lc = version.level(c1);
    if (!any_hidden(lc, hidden) && lc.runs.size() == 1 && !overlap(*lc.runs[0], r0.min, r0.max)) {
      return Choice::move({all_ids(l0), static_cast<std::uint8_t>(c1), 1, target_size});
    }
  }

  std::vector<std::pair<double, std::uint64_t>> scores(7, {0.0, 0});
  {
    const std::size_t n = l0.table_count();
    if (n >= l0_threshold) scores[0] = {static_cast<double>(n) / l0_threshold, 0};
  }
  for (std::size_t i = 1; i <= 6; ++i) {
    if (level_empty(i)) continue;
    const std::uint64_t size = level_size(version.level(i), hidden);
    const std::uint64_t target = level_target_size(i - shift);
    if (size > target) {
      scores[i] = {static_cast<double>(size) / static_cast<double>(target), size - target};
      if (i <= 5 && level_empty(i + 1)) scores[i] = {99.99, 999};
    }
  }
  scores[6] = {0.0, 0};

  std::optional<std::size_t> best;
  for (std::size_t i = 0; i <= 5; ++i) {
    if (std::isnan(scores[i].first)) continue;
    if (!best || scores[i].first >= scores[*best].first) best = i;
  }
  if (!best || !(scores[*best].first >= 1.0)) {
    if (auto in = uncompressed_stretch(version, config, hidden, c1, shift, target_size)) {
      return Choice::merge(std::move(*in));
    }
    if (quiet) {
      if (auto in = fold_into_last(version, config, hidden, shift, target_size, Fold::Space)) {
        return Choice::merge(std::move(*in));
      }
    }
    if (idle) {
      if (auto in = fold_into_last(version, config, hidden, shift, target_size, Fold::Reads)) {
        return Choice::merge(std::move(*in));
      }
    }
    return Choice::nothing();
  }

  if (*best == 0) {
    if (any_hidden(l0, hidden) || c1 >= 7 || any_hidden(version.level(c1), hidden)) {
      return Choice::nothing();
    }
    std::set<TableId> ids = all_ids(l0);
    bool overlapped = false;
    for (const auto& run : version.level(c1).runs) {
      if (auto o = overlap(*run, r0.min, r0.max)) {
        overlapped = true;
        for (std::size_t k = o->first; k <= o->second; ++k) ids.insert(run->tables[k]->id);
      }
    }
    CompactionInput in{std::move(ids), static_cast<std::uint8_t>(c1), 1, target_size};
    if (!overlapped && l0.runs.size() == 1) return Choice::move(std::move(in));
    return Choice::merge(std::move(in));
  }

  const std::size_t i = *best;
  const std::size_t dest = i + 1;
  if (dest >= 7) return Choice::nothing();
  const Level& src_level = version.level(i);
  if (src_level.runs.empty()) fatal("should have exactly one run");
  const Run& src = *src_level.runs[0];
  const Run* dst = version.level(dest).runs.empty() ? nullptr : version.level(dest).runs[0].get();
  const auto canonical = static_cast<std::uint8_t>(dest - shift);

  // Largest window of the source run that can be re-filed without rewriting.
  for (std::size_t w = src.tables.size(); w >= 1; --w) {
    for (std::size_t s = 0; s + w <= src.tables.size(); ++s) {
      bool ok = true;
      for (std::size_t k = s; k < s + w && ok; ++k) ok = !hidden.contains(src.tables[k]->id);
      if (!ok) continue;
      if (dst != nullptr &&
          overlap(*dst, src.tables[s]->key_range.min, src.tables[s + w - 1]->key_range.max)) {
        continue;
      }
      std::set<TableId> ids;
      for (std::size_t k = s; k < s + w; ++k) ids.insert(src.tables[k]->id);
      CompactionInput in{std::move(ids), static_cast<std::uint8_t>(dest), canonical, target_size};
      // A move would leave uncompressed tables where compression is asked for.
      const bool recompress =
          any_wants_compression(src, s, w, config.data_block_compression_policy.get(canonical));
      if (src_level.runs.size() == 1 && !recompress) return Choice::move(std::move(in));
      return Choice::merge(std::move(in));
    }
  }
  if (dst == nullptr || dst->tables.empty()) return Choice::nothing();

  // The destination window that costs the fewest bytes to rewrite.
  struct Candidate {
    std::set<TableId> ids;
    std::uint64_t total;
  };
  std::optional<Candidate> chosen;
  bool stop = false;
  for (std::size_t w = 1; w <= dst->tables.size() && !stop; ++w) {
    for (std::size_t s = 0; s + w <= dst->tables.size(); ++s) {
      std::uint64_t dst_bytes = 0;
      bool hid = false;
      for (std::size_t k = s; k < s + w; ++k) {
        dst_bytes += dst->tables[k]->file_size;
        hid = hid || hidden.contains(dst->tables[k]->id);
      }
      if (dst_bytes > 50 * target_size) {
        stop = true;
        break;
      }
      if (hid) continue;
      const Slice& lo = dst->tables[s]->key_range.min;
      const Slice& hi = dst->tables[s + w - 1]->key_range.max;
      auto o = overlap(src, lo, hi);
      if (!o) continue;
      std::optional<std::size_t> first, last;
      for (std::size_t k = o->first; k <= o->second; ++k) {
        const auto& t = src.tables[k];
        if (Slice::compare(t->key_range.min, lo) >= 0 &&
            Slice::compare(t->key_range.max, hi) <= 0) {
          if (!first) first = k;
          last = k;
        }
      }
      if (!first) continue;
      std::uint64_t src_bytes = 0;
      bool src_hidden = false;
      std::set<TableId> ids;
      for (std::size_t k = *first; k <= *last; ++k) {
        src_bytes += src.tables[k]->file_size;
        src_hidden = src_hidden || hidden.contains(src.tables[k]->id);
        ids.insert(src.tables[k]->id);
      }
      if (src_bytes == 0 || src_hidden) continue;
      for (std::size_t k = s; k < s + w; ++k) ids.insert(dst->tables[k]->id);
      const std::uint64_t total = src_bytes + dst_bytes;
      if (!chosen || total < chosen->total) chosen = Candidate{std::move(ids), total};
    }
  }
  if (!chosen) return Choice::nothing();
  return Choice::merge(
      {std::move(chosen->ids), static_cast<std::uint8_t>(dest), canonical, target_size});
}

std::vector<std::pair<Slice, Slice>> FifoStrategy::get_config() const {
  const std::uint8_t has_ttl = ttl_seconds ? 1 : 0;
  return {{Slice("fifo_limit"), u64_bytes(limit)},
          {Slice("fifo_ttl"), le_bytes(&has_ttl, 1)},
          {Slice("fifo_ttl_seconds"), u64_bytes(ttl_seconds.value_or(0))}};
}

Choice FifoStrategy::choose(const Version& version, const Config&, const HiddenSet& hidden,
                            bool) const {
  return choose_at(version, hidden, unix_timestamp().as_nanos());
}

Choice FifoStrategy::choose_at(const Version& version, const HiddenSet& hidden,
                               u128 now_nanos) const {
  if (version.levels().empty()) fatal("L0 should exist");
  const Level& l0 = version.level(0);
  if (l0.runs.empty()) return Choice::nothing();

  // Several level-0 runs are treated as one list; age order decides below.
  std::vector<TablePtr> tables;
  for (const auto& r : l0.runs) {
    for (const auto& t : r->tables) {
      if (hidden.contains(t->id)) fatal("FIFO compaction never compacts");
      tables.push_back(t);
    }
  }
  auto weight = [](const VersionTable& t) {
    std::uint64_t w = t.file_size;
    if (t.reader && t.reader->table() != nullptr) {
      if (auto refs = t.reader->table()->list_blob_file_references(); refs && *refs) {
        for (const auto& l : **refs) w += l.bytes;
      }
    }
    return w;
  };
  u128 total = 0;
  for (const auto& t : tables) total += t->file_size;
  if (version.blob_files()) {
    for (const auto& [id, b] : *version.blob_files()) {
      if (b->file) total += b->file->meta().file_size;
    }
  }

  std::set<TableId> drop;
  u128 dropped = 0;
  std::vector<TablePtr> candidates;
  if (ttl_seconds && *ttl_seconds != 0) {
    const u128 span = static_cast<u128>(*ttl_seconds) * 1000000000u;
    const u128 cutoff = now_nanos > span ? now_nanos - span : 0;
    for (const auto& t : tables) {
      if (t->created_at <= cutoff) {
        drop.insert(t->id);
        dropped += weight(*t);
      } else {
        candidates.push_back(t);
      }
    }
  } else {
    candidates = tables;
  }
  const u128 remaining = total > dropped ? total - dropped : 0;
  if (remaining > limit) {
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const TablePtr& a, const TablePtr& b) { return a->created_at < b->created_at; });
    u128 freed = 0;
    for (const auto& t : candidates) {
      if (!(freed < remaining - limit)) break;
      drop.insert(t->id);
      freed += weight(*t);
    }
  }
  if (drop.empty()) return Choice::nothing();
  return Choice::dropping(std::move(drop));
}

}  // namespace ledra
