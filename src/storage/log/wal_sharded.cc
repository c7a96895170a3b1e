#include "storage/log/wal_sharded.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "core/log.h"
#include "storage/fs_util.h"
#include "storage/internal/helpers.h"
#include "storage/parallel.h"

namespace zuruver::storage {
namespace fs = std::filesystem;
namespace {

// From this many payload bytes a batch fills its shards side by side.
constexpr std::size_t kParallelAppendBytes = 64 * 1024;

// Unsigned decimal: an optional '+', then digits only, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct StemExt {
  fs::path dir;
  std::string stem;
  std::optional<std::string> ext;  // without the dot
};

StemExt split(const std::string& log_path) {
  fs::path p(log_path);
  StemExt r;
  r.dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  r.stem = p.stem().string();
  std::string e = p.extension().string();
  if (!e.empty()) r.ext = e.substr(1);
  return r;
}

// Records of shard i (of n) whose global index is below `prefix`.
std::uint64_t shard_share(std::uint64_t prefix, std::uint64_t i, std::uint64_t n) {
  return prefix > i ? (prefix - i + n - 1) / n : 0;
}

Status write_shard_meta(const std::string& log_path, std::uint64_t n) {
  // Renamed into place without a sync: the count can always be found again from the files.
  const std::string meta = shard_meta_path(log_path);
  const std::string tmp = meta + ".tmp";
  {
    auto fd = ZR_TRY(open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    const std::string text = std::to_string(n);
    ZR_TRY(write_all(fd.get(), text.data(), text.size()));
  }
  if (::rename(tmp.c_str(), meta.c_str()) != 0) return std::unexpected(Error::io_errno(errno));
  return {};
}

// Shard numbers named by the files beside the log, in ascending order.
std::vector<std::uint64_t> shard_numbers_present(const std::string& log_path) {
  std::vector<std::uint64_t> out;
  fs::path p(log_path);
  if (!p.has_filename()) return out;
  StemExt se = split(log_path);
  const std::string prefix = se.stem + ".shard";
  const std::string suffix = se.ext ? "." + *se.ext : "";
  std::error_code ec;
  fs::directory_iterator it(se.dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    auto n = parse_count(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (n && *n < std::numeric_limits<std::uint64_t>::max()) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Error implausible_count(std::uint64_t n, const std::string& why) {
  return Error::wal_error(fmt::format(
      "WAL shard count {} is implausible ({}); remove stray shard files or fix the shard-count "
      "file",
      n, why));
}

}  // namespace

Result<std::uint64_t> choose_shard_count(const std::string& log_path, std::uint64_t configured) {
  struct stat st {};
  if (::lstat(log_path.c_str(), &st) == 0) return 1;  // an unsharded log keeps being used
  const std::vector<std::uint64_t> present = shard_numbers_present(log_path);
  const std::optional<std::uint64_t> meta = read_shard_meta(log_path);
  if (present.empty()) {
    const std::uint64_t n = meta.value_or(configured);
    if (n > kWalMaxShards) {
      return std::unexpected(
          implausible_count(n, fmt::format("more than {} shards", kWalMaxShards)));
    }
    return n;
  }
  // Never size anything by a file name alone: the count must agree with the shard-count file
  // and with the files that exist.
  const std::uint64_t implied = present.back() + 1;
  const std::string stray = shard_path(log_path, present.back(), 2);
  if (meta && *meta >= 2) {
    if (implied > *meta) {
      return std::unexpected(
          implausible_count(implied, fmt::format("{} lies beyond the {} shards recorded in {}",
                                                 stray, *meta, shard_meta_path(log_path))));
    }
    if (present.size() < *meta) {
      wal_log().warn(
          "WAL shard files are missing: {} of {} found; the missing ones are empty path={}",
          present.size(), *meta, log_path);
    }
    return *meta;
  }
  if (implied == 1) {
    // Only shard 0 is left and nothing tells how many shards the log had; any count of two or
    // more places its first record correctly, and recovery keeps only what is provably in order.
    const std::uint64_t n = std::max<std::uint64_t>(configured, 2);
    if (n > kWalMaxShards) {
      return std::unexpected(
          implausible_count(n, fmt::format("more than {} shards", kWalMaxShards)));
    }
    wal_log().warn(
        "WAL shard file {} found without the unsharded log, the other shards or the shard-count "
        "file; reading it as shard 0 of {}",
        shard_path(log_path, 0, 2), n);
    return n;
  }
  if (implied > kWalMaxShards || implied > 2 * present.size()) {
    return std::unexpected(implausible_count(
        implied,
        fmt::format("named by {} while only {} shard files exist", stray, present.size())));
  }
  if (present.size() < implied) {
    wal_log().warn(
        "WAL shard files are missing: {} of {} found; the missing ones are empty path={}",
        present.size(), implied, log_path);
  }
  return implied;
}

std::string shard_path(const std::string& log_path, std::uint64_t index, std::uint64_t count) {
  if (count < 2) return log_path;
  StemExt se = split(log_path);
  std::string name = fmt::format("{}.shard{}", se.stem, index);
  if (se.ext) name += "." + *se.ext;
  return (fs::path(log_path).parent_path() / name).string();
}

std::string shard_meta_path(const std::string& log_path) { return log_path + ".shards"; }

std::optional<std::uint64_t> detect_shard_count(const std::string& log_path) {
  struct stat st {};
  if (::lstat(log_path.c_str(), &st) == 0) return 1;
  const std::vector<std::uint64_t> present = shard_numbers_present(log_path);
  if (present.empty()) return std::nullopt;
  return present.back() + 1;
}

std::optional<std::uint64_t> read_shard_meta(const std::string& log_path) {
  auto fd = open_file(shard_meta_path(log_path), O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) return std::nullopt;
  }
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return parse_count(std::string_view(text).substr(first, last - first + 1));
}

std::optional<std::string> verify_shard_counts(std::span<const std::uint64_t> counts) {
  if (counts.empty()) return std::nullopt;
  const std::uint64_t m = *std::max_element(counts.begin(), counts.end());
  if (m > 1) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] + 1 < m) {
        return fmt::format(
            "WAL shard {} is truncated: {} durable records, but round-robin requires at least "
            "{}; aborting recovery instead of silently dropping data",
            i, counts[i], m - 1);
      }
    }
  }
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] > counts[i - 1]) {
      return fmt::format(
          "WAL shard {} has {} records, more than the {} in shard {}; round-robin order broken "
          "(truncated tail); aborting recovery instead of silently dropping data",
          i, counts[i], counts[i - 1], i - 1);
    }
  }
  return std::nullopt;
}

std::expected<ShardRecoveryPlan, std::string> plan_shard_recovery(
    std::span<const std::uint64_t> counts, std::uint64_t checkpoint) {
  ShardRecoveryPlan plan;
  const std::uint64_t n = counts.size();
  if (n == 0) return plan;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t covered = shard_share(checkpoint, i, n);
    if (counts[i] < covered) {
      return std::unexpected(fmt::format(
          "WAL shard {} is truncated: {} durable records, but round-robin requires at least {}; "
          "aborting recovery instead of silently dropping data",
          i, counts[i], covered));
    }
  }
  std::uint64_t prefix = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t i = 0; i < n; ++i) prefix = std::min(prefix, counts[i] * n + i);
  plan.prefix = prefix;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    plan.keep.push_back(std::min(counts[i], shard_share(prefix, i, n)));
    total += counts[i];
  }
  plan.dropped = total - prefix;
  return plan;
}

// ---------------------------------------------------------------------------------------------

ShardedWal::ShardedWal(std::string path, ShardedWalOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

WalWriterOptions ShardedWal::writer_options() const {
  WalWriterOptions o;
  o.sync_mode = WalSyncMode::Never;  // this class decides when shards sync
  o.buffer_size = options_.buffer_size;
  o.rotation_threshold = std::numeric_limits<std::uint64_t>::max();  // rotate together only
  o.validator = options_.validator;
  return o;
}

Result<std::unique_ptr<ShardedWal>> ShardedWal::new_with_buffer(
    const std::string& log_path, std::uint64_t configured_shards, WalSyncMode mode,
    std::size_t buffer_size, std::optional<std::uint64_t> group, std::vector<WalFileScan> known) {
  ShardedWalOptions o;
  o.sync_mode = mode;
  o.buffer_size = buffer_size;
  o.group_size = group;
  o.known_scans = std::move(known);
  return open(log_path, configured_shards, std::move(o));
}

Result<std::unique_ptr<ShardedWal>> ShardedWal::open(const std::string& log_path,
                                                     std::uint64_t configured_shards,
                                                     ShardedWalOptions options) {
  std::unique_ptr<ShardedWal> w(new ShardedWal(log_path, std::move(options)));
  const std::uint64_t found = ZR_TRY(choose_shard_count(log_path, configured_shards));
  const std::uint64_t n = std::max<std::uint64_t>(found, 1);
  // New shards' names reach the disk with one folder sync for all of them.
  bool created = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string p = shard_path(log_path, i, found);
    const WalFileScan* known = nullptr;
    for (const auto& k : w->options_.known_scans)
      if (k.path == p) known = &k;
    std::error_code ec;
    created = created || !fs::exists(p, ec);
    WalWriterOptions opts = w->writer_options();
    opts.sync_new_folder = false;
    auto writer = ZR_TRY(WalWriter::open(p, std::move(opts), known));
    w->shards_.push_back(std::move(writer));
  }
  if (created) ZR_TRY(sync_parent_dir(shard_path(log_path, 0, found)));
  ZR_TRY(write_shard_meta(log_path, n));

  // A record stepped over inside a shard is a gap at its global position: only the records
  // before it are counted, so nothing after it is numbered as an earlier record.
  std::vector<std::uint64_t> counts;
  for (const auto& s : w->shards_) counts.push_back(s->contiguous_records());
  // The checkpoint is not known here; the check against it belongs to recovery. Cut only what
  // follows the first gap.
  auto plan = plan_shard_recovery(counts, 0);
  std::uint64_t beyond = 0;
  for (std::uint64_t i = 0; i < n; ++i) beyond += w->shards_[i]->records() - plan->keep[i];
  if (beyond > 0) {
    wal_log().warn(
        "Dropping {} WAL records that follow a gap in the round-robin order; they were never "
        "durably acknowledged prefix={} path={}",
        beyond, plan->prefix, log_path);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (w->shards_[i]->records() > plan->keep[i]) {
        ZR_TRY(w->shards_[i]->truncate_to_records(plan->keep[i]));
      }
    }
  }
  w->counter_ = plan->prefix;
  return w;
}

std::uint64_t ShardedWal::next_record() const {
  std::lock_guard lock(mu_);
  return counter_;
}

std::vector<std::uint64_t> ShardedWal::record_counts() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> out;
  for (const auto& s : shards_) out.push_back(s->records());
  return out;
}

std::uint64_t ShardedWal::total_records() const {
  std::uint64_t sum = 0;
  for (auto c : record_counts()) sum += c;
  return sum;
}

std::uint64_t ShardedWal::unsynced_records() const {
  std::lock_guard lock(mu_);
  std::uint64_t sum = 0;
  for (const auto& s : shards_) sum += s->appends_since_sync();
  return sum;
}

std::vector<std::string> ShardedWal::shard_paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : shards_) out.push_back(s->path());
  return out;
}

Status ShardedWal::sync_after(std::span<const std::size_t> touched, std::uint64_t appended,
                              Durability d, std::size_t* failed) {
  auto sync_one = [&](std::size_t s) -> Status {
    if (auto st = shards_[s]->sync(); !st) {
      *failed = s;
      return st;
    }
    return {};
  };
  // Every dirty shard, not just the touched ones: a synced record behind an unsynced one of
  // another shard would be cut off by recovery at the gap. The files sync side by side; a
  // failure is reported for the first failing shard, and the caller withdraws the append from
  // every touched shard, synced or not.
  auto sync_dirty = [&]() -> Status {
    std::vector<std::size_t> dirty;
    for (std::size_t s = 0; s < shards_.size(); ++s) {
      if (shards_[s]->appends_since_sync() > 0) dirty.push_back(s);
    }
    std::vector<Status> done(dirty.size());
    if (dirty.size() > 1) {
      parallel_for_index(dirty.size(), [&](std::size_t k) { done[k] = shards_[dirty[k]]->sync(); });
    } else if (!dirty.empty()) {
      done[0] = shards_[dirty[0]]->sync();
    }
    for (std::size_t k = 0; k < dirty.size(); ++k) {
      if (!done[k]) {
        *failed = dirty[k];
        return done[k];
      }
    }
    pending_ = 0;
    deferred_ = 0;
    return {};
  };
  // An append left unsynced still goes to the files before it is acknowledged: only a power
  // loss, never the end of the process, may take it back.
  auto write_touched = [&]() -> Status {
    for (std::size_t s : touched) {
      if (auto st = shards_[s]->write_out(); !st) {
        *failed = s;
        return st;
      }
    }
    return {};
  };
  if (d == Durability::Deferred) {
    ZR_TRY(write_touched());
    deferred_ += appended;
    if (options_.sync_mode == WalSyncMode::GroupCommit) pending_ += appended;
    return {};
  }
  switch (options_.sync_mode) {
    case WalSyncMode::EveryAppend:
      // Deferred records of other shards before this one would leave a gap at it.
      if (d == Durability::Synced || deferred_ > 0) return sync_dirty();
      for (std::size_t s : touched) ZR_TRY(sync_one(s));
      return {};
    case WalSyncMode::GroupCommit:
      if (d == Durability::Synced ||
          pending_ + appended >= std::max<std::uint64_t>(options_.group_size.value_or(1), 1)) {
        return sync_dirty();
      }
      ZR_TRY(write_touched());
      pending_ += appended;
      return {};
    case WalSyncMode::Never:
      if (d == Durability::Synced) return sync_dirty();
      return write_touched();
  }
  return {};
}

Status ShardedWal::finish_append(std::span<const std::size_t> touched,
                                 std::span<const WalWriter::Mark> marks, std::uint64_t appended,
                                 Durability d) {
  std::size_t failed = shards_.size();
  Status st = sync_after(touched, appended, d, &failed);
  if (st) {
    counter_ += appended;
    return {};
  }
  // The records of this call are withdrawn from every shard they reached, so neither a later
  // sync nor dropping the writers can bring them back. The log goes on only when the failure
  // touched nothing but these records; a shard that could not write out earlier records would
  // leave a hole before every later one, so then the log stops until it is reopened.
  bool clean = failed < shards_.size() && !shards_[failed]->broken();
  bool failed_was_touched = false;
  for (std::size_t k = 0; k < touched.size(); ++k) {
    const std::size_t s = touched[k];
    if (s == failed) {
      failed_was_touched = true;
      if (marks[k].appends_since_sync > 0) clean = false;
    }
    if (shards_[s]->broken() || !shards_[s]->rollback(marks[k])) clean = false;
  }
  if (!failed_was_touched) clean = false;
  if (!clean) {
    broken_ = true;
    wal_log().error(
        "WAL write failed with records of earlier appends unwritten; the log refuses further "
        "appends until it is reopened path={} error={}",
        path_, st.error().to_string());
  }
  return st;
}

Status ShardedWal::check_usable() const {
  if (broken_) {
    return std::unexpected(Error::wal_error(fmt::format(
        "WAL {} stopped after a failed write, sync or rotation; reopen the database", path_)));
  }
  // A shard whose sync failed may lose records already counted; appending to the other shards
  // would put durable records behind that hole, so the whole log stops.
  for (const auto& s : shards_) {
    if (s->broken()) {
      return std::unexpected(Error::wal_error(
          fmt::format("WAL shard {} is unusable after a failed write or sync; reopen the database",
                      s->path())));
    }
  }
  return {};
}

Status ShardedWal::append(std::span<const std::uint8_t> payload, Durability d) {
  std::lock_guard lock(mu_);
  ZR_TRY(check_usable());
  const std::size_t s = counter_ % shards_.size();
  const WalWriter::Mark marks[] = {shards_[s]->mark()};
  // A failed append restores its shard, so the position stays with this shard.
  ZR_TRY(shards_[s]->append(payload));
  const std::size_t touched[] = {s};
  return finish_append(touched, marks, 1, d);
}

Status ShardedWal::batch_append(const std::vector<Payload>& payloads, Durability d) {
  std::lock_guard lock(mu_);
  ZR_TRY(check_usable());
  if (payloads.empty()) return {};
  const std::size_t n = shards_.size();
  std::vector<std::vector<std::span<const std::uint8_t>>> per(n);
  for (std::size_t j = 0; j < payloads.size(); ++j) {
    per[(counter_ + j) % n].emplace_back(payloads[j]);
  }
  std::vector<WalWriter::Mark> marks;
  std::vector<std::size_t> touched;
  std::size_t bytes = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (per[s].empty()) continue;
    marks.push_back(shards_[s]->mark());
    touched.push_back(s);
  }
  for (const auto& p : payloads) bytes += p.size();
  // Each shard frames and hashes its own chain: a large batch fills the shards side by side.
  // A shard that fails withdraws its own part; the others are undone here, so the batch leaves
  // no partial trace.
  std::vector<std::optional<Status>> done(touched.size());  // none: not reached
  auto append_to = [&](std::size_t k) {
    done[k] = shards_[touched[k]]->batch_append(
        std::span<const std::span<const std::uint8_t>>(per[touched[k]]));
  };
  if (touched.size() > 1 && bytes >= kParallelAppendBytes) {
    parallel_for_index(touched.size(), append_to);
  } else {
    for (std::size_t k = 0; k < touched.size(); ++k) {
      append_to(k);
      if (!*done[k]) break;
    }
  }
  for (std::size_t k = 0; k < touched.size(); ++k) {
    if (!done[k] || *done[k]) continue;
    for (std::size_t j = 0; j < touched.size(); ++j) {
      if (done[j] && *done[j] && !shards_[touched[j]]->rollback(marks[j])) broken_ = true;
    }
    return *done[k];
  }
  return finish_append(touched, marks, payloads.size(), d);
}

Status ShardedWal::sync_all() {
  std::lock_guard lock(mu_);
  ZR_TRY(check_usable());
  for (auto& s : shards_) {
    if (auto st = s->sync(); !st) {
      // Acknowledged records may now be missing before later ones: stop until reopened.
      broken_ = true;
      return st;
    }
  }
  pending_ = 0;
  deferred_ = 0;
  return {};
}

Result<std::uint64_t> ShardedWal::sync_and_count() {
  std::lock_guard lock(mu_);
  ZR_TRY(check_usable());
  std::uint64_t sum = 0;
  for (auto& s : shards_) {
    if (auto st = s->sync(); !st) {
      broken_ = true;
      return std::unexpected(st.error());
    }
    sum += s->records();
  }
  pending_ = 0;
  deferred_ = 0;
  return sum;
}

bool ShardedWal::rotation_due() const {
  std::lock_guard lock(mu_);
  for (const auto& s : shards_) {
    if (s->bytes() >= options_.rotation_threshold) return true;
  }
  return false;
}

Result<bool> ShardedWal::rotate_at_checkpoint(
    const std::function<Status()>& persist_zero_checkpoint) {
  std::lock_guard lock(mu_);
  bool due = false;
  for (const auto& s : shards_) due = due || s->bytes() >= options_.rotation_threshold;
  if (!due) return false;
  // The zero checkpoint goes first: a crash before every shard has rotated then replays records
  // already applied (harmless) instead of skipping records of the fresh files.
  ZR_TRY(persist_zero_checkpoint());
  for (auto& s : shards_) {
    if (auto st = s->rotate(); !st) {
      broken_ = true;
      return std::unexpected(st.error());
    }
  }
  counter_ = 0;
  pending_ = 0;
  deferred_ = 0;
  return true;
}

Status ShardedWal::empty_at_checkpoint(const std::function<Status()>& persist_zero_checkpoint) {
  std::lock_guard lock(mu_);
  ZR_TRY(check_usable());
  auto fail = [&](Error e) -> Status {
    broken_ = true;
    return std::unexpected(std::move(e));
  };
  for (auto& s : shards_) {
    if (auto st = s->empty(); !st) return fail(st.error());
  }
  counter_ = 0;
  pending_ = 0;
  deferred_ = 0;
  if (auto st = persist_zero_checkpoint(); !st) return fail(st.error());
  return {};
}

Status empty_sharded_wal_files(const std::string& log_path, std::uint64_t configured_shards) {
  const std::uint64_t found = ZR_TRY(choose_shard_count(log_path, configured_shards));
  const std::uint64_t n = std::max<std::uint64_t>(found, 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string p = shard_path(log_path, i, found);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= kWalHeaderSize)
      continue;
    auto fd = ZR_TRY(open_file(p, O_RDWR, 0));
    ZR_TRY(truncate_fd(fd.get(), kWalHeaderSize));
    ZR_TRY(full_sync(fd.get()));
  }
  return {};
}

Status ShardedWal::reopen_all() {
  std::lock_guard lock(mu_);
  for (auto& s : shards_) {
    ZR_TRY(s->sync());
    auto fresh = ZR_TRY(WalWriter::open(s->path(), writer_options()));
    s = std::move(fresh);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

Result<ShardedWalReplay> read_sharded_wal_for_replay(const std::string& log_path,
                                                     std::uint64_t configured_shards,
                                                     std::uint64_t checkpoint,
                                                     PayloadValidator validator) {
  ShardedWalReplay out;
  const std::uint64_t found = ZR_TRY(choose_shard_count(log_path, configured_shards));
  const std::uint64_t n = std::max<std::uint64_t>(found, 1);
  out.shard_count = n;
  struct stat st {};
  bool any = false;
  for (std::uint64_t i = 0; i < n && !any; ++i) {
    any = ::stat(shard_path(log_path, i, found).c_str(), &st) == 0;
  }
  if (!any) return out;
  out.present = true;

  std::vector<std::vector<Payload>> per(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string p = shard_path(log_path, i, found);
    if (::stat(p.c_str(), &st) != 0) {
      out.counts.push_back(0);
      continue;
    }
    auto blank = wal_file_is_blank(p);
    if (blank && *blank) {
      wal_log().warn("WAL shard {} holds no header and no record; counted as empty path={}", i, p);
      out.counts.push_back(0);
      continue;
    }
    auto reader = WalReader::open(p, validator);
    if (!reader) {
      return std::unexpected(Error::wal_error(fmt::format(
          "Failed to open WAL shard {} during recovery: {}", i, reader.error().to_string())));
    }
    for (;;) {
      auto rec = ZR_TRY((*reader)->next_record());
      if (!rec) break;
      per[i].push_back(std::move(*rec));
    }
    if (auto scan = (*reader)->finished_scan()) out.scans.push_back(std::move(*scan));
    // Records after a stretch the reader stepped over have unknown positions: the shard's
    // usable records end at the gap.
    const std::uint64_t usable = (*reader)->contiguous_records();
    if (usable < per[i].size()) {
      wal_log().warn(
          "WAL shard {} is damaged after {} records; the {} records after the damage cannot be "
          "placed in the log order and are not replayed path={}",
          i, usable, per[i].size() - usable, p);
      per[i].resize(usable);
    }
    out.counts.push_back(per[i].size());
  }
  auto plan = plan_shard_recovery(out.counts, checkpoint);
  if (!plan) return std::unexpected(Error::wal_error(plan.error()));
  out.plan = std::move(*plan);
  if (out.plan.dropped > 0) {
    wal_log().warn(
        "WAL recovery drops {} records that follow a gap in the round-robin order; they were "
        "never durably acknowledged prefix={}",
        out.plan.dropped, out.plan.prefix);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t skip = shard_share(checkpoint, i, n);
    for (std::uint64_t k = skip; k < out.plan.keep[i]; ++k) {
      out.records.push_back(TimedPayload{i + k * n, std::move(per[i][k])});
    }
  }
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const TimedPayload& a, const TimedPayload& b) { return a.seq < b.seq; });
  return out;
}

}  // namespace zuruver::storage
