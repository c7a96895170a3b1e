#include "kelpo/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "kelpo/internal/helpers.h"
#include "kelpo/journal/recovery.h"
#include "kelpo/text.h"
#include "kelpo/worker_pool.h"
#include "ledra/file.h"
#include "ledra/version/version_file.h"
#include "pakri/deferred_sync.h"

namespace kelpo {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kVersionHeader[4] = {'K', 'L', 'P', 3};
// An active memtable replayed to at least this fraction of its limit is sealed at open.
constexpr std::uint64_t kSealReplayedFraction = 8;

Error io_from(const std::error_code& ec, const fs::path& p) {
  return Error(IoError::from_errno(ec.value(), p.string()));
}

// The database holds user data: its folders are the owner's alone.
Result<void> make_private_dir(const fs::path& p) {
  KELPO_TRY(ledra::create_private_dirs(p));
  // The database folder itself may exist already, made by the caller.
  if (::chmod(p.c_str(), 0700) != 0)
    return std::unexpected(Error(IoError::from_errno(errno, p.string())));
  return {};
}

Result<void> sync_dir(const fs::path& p) {
  auto r = ledra::fsync_directory(p);
  if (!r) return std::unexpected(Error(std::move(r).error()));
  return {};
}

// The name "version" is written under until it is whole and synced: a kill while writing it
// leaves no "version", so the folder stays a leftover of an unfinished creation.
fs::path version_temp_path(const fs::path& path) {
  fs::path t = path;
  t += ".tmp";
  return t;
}

Result<void> write_version_file(const fs::path& path) {
  const fs::path temp = version_temp_path(path);
  const int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error(IoError::from_errno(errno, temp.string())));
  std::size_t off = 0;
  while (off < sizeof(kVersionHeader)) {
    const ssize_t n = ::write(fd, kVersionHeader + off, sizeof(kVersionHeader) - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(Error(IoError::from_errno(e, path.string())));
    }
    off += static_cast<std::size_t>(n);
  }
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(Error(IoError::from_errno(e, temp.string())));
  // Never over an existing "version": creation only runs where there is none.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(Error(IoError::from_errno(errno, path.string())));
  }
  return {};
}

Result<void> check_version_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(IoError::from_errno(errno, path.string())));
  std::uint8_t buf[5] = {};
  ssize_t got = 0;
  for (;;) {
    got = ::pread(fd, buf, sizeof(buf), 0);
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  const int e = errno;
  ::close(fd);
  if (got < 0) return std::unexpected(Error(IoError::from_errno(e, path.string())));
  // Only the prefix and the format byte count: bytes after them are ignored.
  if (got < 4 || std::memcmp(buf, kVersionHeader, 3) != 0) {
    return std::unexpected(Error::invalid_version(std::nullopt));
  }
  if (buf[3] != 3) return std::unexpected(Error::invalid_version(format_version_from_byte(buf[3])));
  return {};
}

bool is_journal_name(const fs::path& p) {
  return journal::parse_journal_file_name(p.filename().string()).has_value();
}

// A folder without "version" never acknowledged a write (the version file is the last step of
// creation): its leftovers are cleared before creating afresh. Only what creation makes is
// touched.
Result<void> clear_creation_leftovers(const fs::path& db) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(db, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "keyspaces" || is_journal_name(it->path()) ||
        it->path().filename() == version_temp_path(kVersionFileName)) {
      doomed.push_back(it->path());
    }
  }
  if (ec) return std::unexpected(io_from(ec, db));
  for (const auto& p : doomed) {
    db_log()->warn("Clearing leftover of an unfinished creation: {}", p.string());
    fs::remove_all(p, ec);
    if (ec) return std::unexpected(io_from(ec, p));
  }
  return {};
}

Result<fs::path> quarantine(const fs::path& db, const fs::path& folder) {
  const fs::path q = db / kQuarantineFolderName;
  KELPO_TRY(make_private_dir(q));
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  fs::path target = q / ("keyspace-" + folder.filename().string() + "-" + std::to_string(stamp));
  std::error_code ec;
  fs::rename(folder, target, ec);
  if (ec) return std::unexpected(io_from(ec, folder));
  KELPO_TRY(sync_dir(q));
  KELPO_TRY(sync_dir(folder.parent_path()));
  db_log()->warn("Moved keyspace folder {} aside to {}", folder.string(), target.string());
  return target;
}

bool has_current(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ledra::kCurrentFileName, ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<LockedFileGuard>> LockedFileGuard::acquire(const fs::path& path,
                                                                  int attempts, int retry_ms) {
  lock_log()->debug("Acquiring database lock at {}", path.string());
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error(IoError::from_errno(errno, path.string())));
  for (int i = 0;; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return std::shared_ptr<LockedFileGuard>(new LockedFileGuard(fd));
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      lock_log()->error(
          "Failed to acquire database lock - if this is expected, you can try opening again "
          "(maybe wait a little)");
      ::close(fd);
      return std::unexpected(Error(IoError::from_errno(e, path.string())));
    }
    if (i + 1 >= attempts) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(retry_ms));
  }
  ::close(fd);
  return std::unexpected(Error::locked());
}

LockedFileGuard::~LockedFileGuard() {
  lock_log()->debug("Unlocking database lock");
  if (::flock(fd_, LOCK_UN) != 0) {
    lock_log()->warn("Failed to unlock database lock: {}", std::strerror(errno));
  }
  ::close(fd_);
}

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<Database>> Database::open(Config config,
                                                 const std::vector<std::string>& keyspace_names,
                                                 const CreateOptions& options) {
  return open_with_options_per_name(std::move(config), keyspace_names,
                                    std::vector<CreateOptions>(keyspace_names.size(), options));
}

Result<std::shared_ptr<Database>> Database::open_with_options_per_name(
    Config config, const std::vector<std::string>& keyspace_names,
    const std::vector<CreateOptions>& options) {
  if (options.size() != keyspace_names.size()) {
    return std::unexpected(Error(
        IoError{IoErrorKind::InvalidInput, 0, "one set of keyspace options per name expected"}));
  }
  const fs::path db = config.path;
  KELPO_TRY(make_private_dir(db));
  std::error_code ec;
  const bool exists = fs::exists(db / kVersionFileName, ec);
  if (ec) return std::unexpected(io_from(ec, db / kVersionFileName));

  std::shared_ptr<Database> out(new Database());
  if (!exists) {
    db_log()->info("Creating database at {}", db.string());
    out->lock_ = KELPO_TRY(LockedFileGuard::acquire(db / kLockFileName, 1, 0));
    KELPO_TRY(clear_creation_leftovers(db));
    {
      // Until "version" exists the folder is a leftover that the next open clears: the
      // files and folders below skip their syncs, and one filesystem sync makes them all
      // durable before "version" is written.
      pakri::DeferredSyncs deferred;
      KELPO_TRY(make_private_dir(db / "keyspaces"));
      auto writer = KELPO_TRY(journal::Writer::create_new(db / "0.jnl"));
      (void)::chmod((db / "0.jnl").c_str(), 0600);
      auto jnl = std::make_shared<Journal>(std::move(writer));
      jnl->with_compression(config.journal_compression, config.journal_compression_threshold);
      out->supervisor_ = std::make_shared<SupervisorInner>(config, std::move(jnl));
      out->worker_channel_ = std::make_shared<WorkerChannel>();
      out->meta_ =
          std::make_unique<MetaKeyspace>(KELPO_TRY(MetaKeyspace::create_new(out->supervisor_)));
      out->next_keyspace_id_ = 1;
      KELPO_TRY(out->create_keyspaces(keyspace_names, options, false));
    }
    if (auto r = pakri::DeferredSyncs::sync_filesystem(db); !r) {
      return std::unexpected(Error(std::move(r).error()));
    }
    KELPO_TRY(write_version_file(db / kVersionFileName));
    KELPO_TRY(sync_dir(db));
    KELPO_TRY(out->start_workers());
    return out;
  }

  db_log()->info("Recovering database at {}", db.string());
  // Another process closing the database may still hold the lock for a moment.
  out->lock_ = KELPO_TRY(LockedFileGuard::acquire(db / kLockFileName, 3, 100));
  KELPO_TRY(check_version_file(db / kVersionFileName));
  auto rec = KELPO_TRY(journal::recover_journals(db, config.journal_compression,
                                                 config.journal_compression_threshold));
  out->supervisor_ = std::make_shared<SupervisorInner>(config, rec.active);
  out->worker_channel_ = std::make_shared<WorkerChannel>();

  const fs::path meta_folder = keyspace_folder(db, 0);
  if (!has_current(meta_folder)) {
    db_log()->error("Meta keyspace at {} has no current version", meta_folder.string());
    return std::unexpected(Error::unrecoverable());
  }
  {
    auto tree = ledra::Tree::recover(meta_tree_config(*out->supervisor_));
    if (!tree) return std::unexpected(Error(std::move(tree).error()));
    out->meta_ = std::make_unique<MetaKeyspace>(std::move(*tree), out->supervisor_);
  }
  KELPO_TRY(out->recover_keyspaces(keyspace_names, options));
  KELPO_TRY(out->replay(rec.sealed));
  // Names not stored yet are new keyspaces; they come after the replay so that their
  // records take sequence numbers above everything recovered.
  KELPO_TRY(out->create_keyspaces(keyspace_names, options, true));
  KELPO_TRY(out->start_workers());
  return out;
}

Result<std::vector<Keyspace>> Database::create_keyspaces(const std::vector<std::string>& names,
                                                         const CreateOptions& options) {
  return create_keyspaces(names, std::vector<CreateOptions>(names.size(), options), true);
}

Result<std::vector<Keyspace>> Database::create_keyspaces(const std::vector<std::string>& names,
                                                         const std::vector<CreateOptions>& options,
                                                         bool sync_folder) {
  // Serializes lookup-or-create, so two callers asking for one new name get one keyspace.
  // The map lock is not held meanwhile: storing the names publishes in the meta tree, which
  // takes the journal mutex, and batch commits take the map lock inside that mutex.
  std::lock_guard create(create_mutex_);
  const fs::path db = supervisor_->config.path;
  KeyspaceDeps deps{supervisor_, worker_channel_, lock_};
  std::vector<Keyspace> out(names.size());
  std::vector<Keyspace> created;
  std::vector<MetaKeyspace::NewKeyspace> records;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if ((out[i] = keyspace(names[i]))) continue;
    bool again = false;
    for (const Keyspace& c : created) {
      if (c->name() == names[i]) {
        out[i] = c;
        again = true;
      }
    }
    if (again) continue;
    const std::uint64_t id = next_keyspace_id_++;
    out[i] = KELPO_TRY(KeyspaceInner::create_new(id, deps, names[i], options[i]));
    created.push_back(out[i]);
    records.push_back({id, names[i], &options[i]});
  }
  if (created.empty()) return out;
  // The folders are durable before the meta keyspace names them; while the database is
  // being created the final folder syncs cover them.
  if (sync_folder) KELPO_TRY(sync_dir(db / "keyspaces"));
  KELPO_TRY(meta_->create_keyspaces(records));
  std::unique_lock lock(supervisor_->keyspaces_lock);
  for (const Keyspace& ks : created) supervisor_->keyspaces.emplace(ks->name(), ks);
  return out;
}

Result<void> Database::recover_keyspaces(const std::vector<std::string>& first_layout_names,
                                         const std::vector<CreateOptions>& options) {
  const fs::path db = supervisor_->config.path;
  const fs::path root = db / "keyspaces";
  KeyspaceDeps deps{supervisor_, worker_channel_, lock_};
  // Databases of the first layout stored no names: their keyspaces took ids 1, 2, ... in the
  // order the caller names them. They are adopted and named now.
  const bool first_layout = !KELPO_TRY(meta_->has_any_name());
  std::vector<MetaKeyspace::NewKeyspace> adopted;

  std::vector<std::pair<std::uint64_t, fs::path>> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint64_t id = 0;
    auto [ptr, perr] = std::from_chars(name.data(), name.data() + name.size(), id);
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) || perr != std::errc() || ptr != name.data() + name.size()) {
      db_log()->warn("Found stray entry {} in keyspaces folder", it->path().string());
      continue;
    }
    if (id != 0) folders.emplace_back(id, it->path());
  }
  if (ec) return std::unexpected(io_from(ec, root));
  std::sort(folders.begin(), folders.end());

  std::uint64_t highest = 0;
  for (const auto& [id, folder] : folders) {
    // Ids of folders moved aside count too: they are never handed out again.
    highest = std::max(highest, id);
    std::optional<std::string> name = KELPO_TRY(meta_->resolve_id(id));
    if (!name && first_layout && id <= first_layout_names.size() && has_current(folder)) {
      name = first_layout_names[id - 1];
      adopted.push_back({id, *name, &options[id - 1]});
    }
    if (!name) {
      // A crash between creating the folder and naming the keyspace: nothing was ever
      // written to it, but recovery does not delete on inference.
      KELPO_TRY(quarantine(db, folder));
      continue;
    }
    if (!has_current(folder)) {
      db_log()->error("Keyspace {} at {} has no current version", debug_quote(*name),
                      folder.string());
      return std::unexpected(Error::unrecoverable());
    }
    const CreateOptions stored = adopted.empty() || adopted.back().id != id
                                     ? KELPO_TRY(meta_->read_options(id))
                                     : options[id - 1];
    Keyspace ks = KELPO_TRY(KeyspaceInner::recover_existing(id, deps, *name, stored));
    std::unique_lock lock(supervisor_->keyspaces_lock);
    supervisor_->keyspaces.emplace(*name, std::move(ks));
  }
  next_keyspace_id_ = highest + 1;
  if (!adopted.empty()) {
    db_log()->info("Naming {} keyspaces of the first layout in the meta keyspace", adopted.size());
    KELPO_TRY(meta_->create_keyspaces(adopted));
  }
  return {};
}

Result<void> Database::replay(const std::vector<std::pair<std::uint64_t, fs::path>>& sealed) {
  std::map<std::uint64_t, Keyspace> by_id;
  {
    std::shared_lock lock(supervisor_->keyspaces_lock);
    for (const auto& [name, ks] : supervisor_->keyspaces) by_id.emplace(ks->id(), ks);
  }
  // Entries at or below a tree's highest persisted sequence number are in its tables already.
  std::map<std::uint64_t, ledra::SeqNo> persisted;
  for (const auto& [id, ks] : by_id) {
    if (auto s = ks->tree().get_highest_persisted_seqno()) persisted[id] = *s;
  }
  std::optional<ledra::SeqNo> highest;
  // Entries are applied in key order, a chunk at a time: consecutive inserts then walk the
  // same skip list path, which is in cache, instead of missing on every level. A skip list
  // orders by key and sequence number whatever the insert order; entries with equal key and
  // sequence number (one batch writing a key twice) keep their file order, so the later one
  // still replaces the earlier.
  struct Pending {
    KeyspaceInner* keyspace;
    ledra::UserKey key;
    ledra::UserValue value;
    ledra::SeqNo seqno;
    ledra::ValueType value_type;
  };
  std::vector<Pending> pending;
  constexpr std::size_t kReplayChunk = 65536;
  pending.reserve(kReplayChunk);
  auto apply_pending = [&] {
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
      if (a.keyspace != b.keyspace) return a.keyspace < b.keyspace;
      if (const int c = ledra::Slice::compare(a.key, b.key); c != 0) return c < 0;
      return a.seqno > b.seqno;
    });
    // After the sort the values lie scattered in memory: their first bytes, which the
    // memtable copies, are fetched a few entries ahead.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < std::min(kAhead, pending.size()); ++i) pending[i].value.prefetch();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i + kAhead < pending.size()) pending[i + kAhead].value.prefetch();
      const Pending& e = pending[i];
      supervisor_->write_buffer.allocate(
          e.keyspace->apply(e.key.span(), e.value.span(), e.seqno, e.value_type).first);
    }
    pending.clear();
  };
  // Items at or below a tree's persisted sequence number are checked but never copied out.
  auto skip_persisted = [&persisted](std::uint64_t keyspace_id, ledra::SeqNo seqno) {
    const auto p = persisted.find(keyspace_id);
    return p != persisted.end() && seqno <= p->second;
  };
  auto apply_batch = [&](journal::ReadBatch& b,
                         std::map<std::uint64_t, ledra::SeqNo>* marks) -> Result<void> {
    for (auto& item : b.items) {
      auto it = by_id.find(item.keyspace_id);
      if (it == by_id.end()) {
        db_log()->error("Journal batch at seqno {} names unknown keyspace {}", b.seqno,
                        item.keyspace_id);
        return std::unexpected(Error::unrecoverable());
      }
      if (auto p = persisted.find(item.keyspace_id); p != persisted.end() && b.seqno <= p->second) {
        continue;
      }
      pending.push_back(Pending{it->second.get(), std::move(item.key), std::move(item.value),
                                b.seqno, item.value_type});
      ++replayed_items_;
      if (marks) (*marks)[item.keyspace_id] = b.seqno;
    }
    if (!b.cleared_keyspaces.empty() || pending.size() >= kReplayChunk) apply_pending();
    for (const auto id : b.cleared_keyspaces) {
      auto it = by_id.find(id);
      if (it == by_id.end()) return std::unexpected(Error::unrecoverable());
      // What the cleared memtables held was counted into the write buffer as it was applied.
      supervisor_->write_buffer.free(it->second->tree().clear_active_memtable());
    }
    highest = std::max(highest.value_or(0), b.seqno);
    return {};
  };

  // Every batch draws its sequence number under the journal mutex, and an open goes on above
  // everything it recovered: the numbers grow from batch to batch, across journals too. They
  // need not be consecutive (tree versions and failed writes draw numbers of their own), so
  // batches cut from the end of a sealed journal do not show in them; batches out of order
  // (a journal swapped or spliced) do.
  std::optional<ledra::SeqNo> last_seqno;

  // Reads a journal's batches up to the first damage, then lets recovery judge the rest.
  auto replay_journal = [&](journal::JournalBatchReader& reader,
                            std::map<std::uint64_t, ledra::SeqNo>& marks,
                            bool active) -> Result<void> {
    std::optional<Error> damage;
    std::uint64_t at = reader.last_valid_pos();
    while (auto b = reader.next()) {
      if (!*b) {
        // A failing disk is not damage: report it and leave the file alone.
        if (reader.read_failed()) return std::unexpected(std::move(*b).error());
        damage = std::move(*b).error();
        break;
      }
      if (last_seqno && (*b)->seqno <= *last_seqno) {
        return std::unexpected(journal::corrupt_journal(fmt::format(
            "Corrupt journal {}: the batch at offset {} has sequence number {}, not above {} of "
            "the batch before it; the file is left as found",
            reader.path().string(), at, (*b)->seqno, *last_seqno)));
      }
      last_seqno = (*b)->seqno;
      KELPO_TRY(apply_batch(**b, &marks));
      at = reader.last_valid_pos();
    }
    apply_pending();
    return journal::settle_journal_end(reader, active, damage);
  };

  const fs::path active = KELPO_TRY(supervisor_->journal->path());
  const auto active_number = journal::parse_journal_file_name(active.filename().string());
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    const auto& [number, path] = sealed[i];
    auto reader = KELPO_TRY(journal::JournalBatchReader::open(path));
    reader.skip_items(skip_persisted);
    std::map<std::uint64_t, ledra::SeqNo> marks;
    KELPO_TRY(replay_journal(reader, marks, false));
    const std::uint64_t size = reader.last_valid_pos();
    // Journals go oldest first, each once every write it holds is in a table: while this one
    // holds writes no table has, none after it can have gone. (After a power loss the folder
    // may show a later removal without an earlier one, so a gap after a journal whose writes
    // are all in tables is let be.)
    const std::optional<std::uint64_t> next =
        i + 1 < sealed.size() ? std::optional(sealed[i + 1].first) : active_number;
    if (!marks.empty() && next && *next != number + 1) {
      return std::unexpected(journal::corrupt_journal(fmt::format(
          "Corrupt journal {}: the journal after it, {}.jnl, is missing before {}.jnl, while "
          "this one holds writes no table has up to offset {}; the files are left as found",
          path.string(), number + 1, *next, size)));
    }
    // What a sealed journal held was sealed before the crash: seal it again so the workers
    // flush it and the journal can go, instead of waiting for the memtable to fill.
    for (const auto& [id, s] : marks) (void)by_id.at(id)->tree().rotate_memtable();
    JournalManager::Item item{path, {}, size};
    for (const auto& [id, s] : marks) item.watermarks.push_back({by_id.at(id), s});
    std::unique_lock lock(supervisor_->journal_manager_lock);
    supervisor_->journal_manager.enqueue(std::move(item));
  }

  auto reader = KELPO_TRY(journal::JournalBatchReader::open(active));
  reader.skip_items(skip_persisted);
  std::map<std::uint64_t, ledra::SeqNo> active_marks;
  KELPO_TRY(replay_journal(reader, active_marks, true));
  {
    // The reader cut the preallocated zeros (or a torn tail) after the writer was opened.
    auto guard = KELPO_TRY(supervisor_->journal->get_writer());
    KELPO_TRY(guard->refresh_pos());
  }
  // A large replayed memtable is sealed so the workers write it out: every read would
  // otherwise search it until it filled up, and the next open would replay it again. The
  // journal stays; entries at or below a tree's persisted sequence number are skipped when
  // it is replayed again. Small ones stay active rather than make a tiny table per open.
  for (const auto& [id, s] : active_marks) {
    KeyspaceInner& ks = *by_id.at(id);
    const std::uint64_t size = ks.active_memtable_size();
    if (size > 0 && size >= ks.max_memtable_size() / kSealReplayedFraction) {
      (void)ks.tree().rotate_memtable();
    }
  }

  // Sequence numbers continue above everything recovered, persisted trees included. Entries
  // at 0 count too: a tree whose highest number is 0 still holds data that must stay visible.
  std::optional<ledra::SeqNo> top = highest;
  auto raise = [&top](std::optional<ledra::SeqNo> s) {
    if (s) top = std::max(top.value_or(0), *s);
  };
  for (const auto& [id, ks] : by_id) raise(ks->tree().get_highest_seqno());
  raise(meta_->tree().get_highest_seqno());
  if (top) {
    supervisor_->seqno.fetch_max(*top + 1);
    supervisor_->visible_seqno().fetch_max(*top + 1);
  }
  return {};
}

Result<void> Database::start_workers() {
  pool_ = std::make_unique<WorkerPool>(supervisor_, worker_channel_);
  // Without workers nobody would take a message: the closed channel refuses them all, and the
  // work that must not be dropped is done by the sender. A writer that seals a memtable then
  // flushes it too, and the sealed memtables recovered below are flushed here.
  if (supervisor_->config.worker_thread_count == 0) worker_channel_->close();
  // Nothing runs yet, so the channel has room for a thousand keyspaces' work; should a send not
  // fit, the flush runs here rather than being dropped.
  std::vector<Keyspace> all;
  {
    std::shared_lock lock(supervisor_->keyspaces_lock);
    for (const auto& [name, ks] : supervisor_->keyspaces) all.push_back(ks);
  }
  for (const Keyspace& ks : all) {
    if (ks->tree().sealed_memtable_count() > 0) {
      db_log()->debug("Queuing keyspace {} to get flushed because sealed memtables > 0",
                      debug_quote(ks->name()));
      if (supervisor_->flush_manager.try_enqueue(ks)) {
        if (worker_channel_->try_send(WorkerMessage::flush())) continue;
        (void)supervisor_->flush_manager.try_take();
      }
      // The replayed journal may never have been synced (the crashed process had not): it is
      // synced first, as the workers' flushes do.
      KELPO_TRY(flush_synced(*supervisor_, ks));
    } else if (ks->tree().l0_run_count() > 0) {
      db_log()->debug("Queuing keyspace {} to maybe get compacted because L0 runs > 0",
                      debug_quote(ks->name()));
      (void)worker_channel_->try_send(WorkerMessage::compact(ks));
    }
  }
  return pool_->start(supervisor_->config.worker_thread_count);
}

Database::~Database() {
  if (!supervisor_) return;
  db_log()->debug("Dropping database");
  supervisor_->stopping.store(true);
  {
    // Running compactions end early and publish nothing; flushes finish.
    std::shared_lock lock(supervisor_->keyspaces_lock);
    for (const auto& [name, ks] : supervisor_->keyspaces) {
      ks->tree().stop_signal()->store(true, std::memory_order_release);
    }
  }
  if (pool_) {
    pool_->stop();
  } else if (worker_channel_) {
    worker_channel_->close();
  }
  // Only a database that opened and stayed sound is flushed: after a failure the journals
  // are what recovery needs.
  if (pool_ && supervisor_->config.flush_on_close && !supervisor_->config.temporary &&
      !is_poisoned() && !worker_failure()) {
    if (auto r = flush_and_retire_journals(); !r) {
      db_log()->warn("Flush at close failed, the next open replays the journals: {}",
                     r.error().debug());
    }
  }
  supervisor_->flush_manager.clear();
  {
    std::unique_lock lock(supervisor_->keyspaces_lock);
    supervisor_->keyspaces.clear();
  }
  {
    std::unique_lock lock(supervisor_->journal_manager_lock);
    supervisor_->journal_manager = JournalManager();
  }
  meta_.reset();
  if (supervisor_->config.temporary) {
    db_log()->info("Deleting database because temporary=true: {}",
                   supervisor_->config.path.string());
    std::error_code ec;
    fs::remove_all(supervisor_->config.path, ec);
    if (ec) {
      db_log()->warn("Failed to clean up path: {} - {}", supervisor_->config.path.string(),
                     ec.message());
    }
  }
}

Result<void> Database::checkpoint(std::uint64_t min_journal_bytes) {
  SupervisorInner& sup = *supervisor_;
  KELPO_TRY(persist(PersistMode::SyncAll));
  std::uint64_t held = 0;
  {
    auto guard = KELPO_TRY(sup.journal->get_writer());
    held = guard->pos();
  }
  {
    std::unique_lock lock(sup.journal_manager_lock);
    held += sup.journal_manager.disk_space_used();
  }
  if (held < min_journal_bytes) return {};
  return flush_and_retire_journals();
}

Result<void> Database::flush_and_retire_journals() {
  SupervisorInner& sup = *supervisor_;
  std::vector<Keyspace> all;
  {
    std::shared_lock lock(sup.keyspaces_lock);
    for (const auto& [name, ks] : sup.keyspaces) all.push_back(ks);
  }
  std::vector<std::uint64_t> synced_below;
  {
    // Sealed under the journal mutex so each memtable holds whole batches; the journal is
    // synced first because tables must never get ahead of it.
    auto guard = KELPO_TRY(sup.journal->get_writer());
    KELPO_TRY(guard->persist(PersistMode::SyncAll));
    for (const Keyspace& ks : all) {
      if (!ks->tree().active_memtable()->is_empty()) (void)ks->tree().rotate_memtable();
      // A worker may seal writes the sync above did not cover before the flush below runs.
      synced_below.push_back(ks->tree().active_memtable()->id());
    }
  }
  // Outside the journal mutex: a flush publishes its version under it.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i]->tree().sealed_memtable_count() > 0) {
      KELPO_TRY(flush::run(*all[i], sup.write_buffer, sup.snapshot_tracker, synced_below[i]));
    }
  }
  {
    auto guard = KELPO_TRY(sup.journal->get_writer());
    // An active journal that holds nothing stays: sealing it would only make another.
    if (guard->pos() > 0) KELPO_TRY(rotate_journal(sup, guard));
  }
  std::lock_guard deleting(sup.journal_delete_lock);
  std::unique_lock lock(sup.journal_manager_lock);
  KELPO_TRY(sup.journal_manager.maintenance());
  if (sup.journal_manager.sealed_journal_count() > 0) {
    db_log()->debug("{} journals outlive the close", sup.journal_manager.sealed_journal_count());
  }
  return {};
}

Keyspace Database::keyspace(const std::string& name) const {
  std::shared_lock lock(supervisor_->keyspaces_lock);
  auto it = supervisor_->keyspaces.find(name);
  return it == supervisor_->keyspaces.end() ? nullptr : it->second;
}

Result<void> Database::persist(PersistMode mode) {
  if (supervisor_->poison.is_poisoned()) return std::unexpected(Error::poisoned());
  auto r = supervisor_->journal->persist(mode);
  if (!r) {
    db_log()->error("flush failed, which is a FATAL, and possibly hardware-related, failure: {}",
                    r.error().debug());
    supervisor_->poison.poison();
    return r;
  }
  return {};
}

}  // namespace kelpo
