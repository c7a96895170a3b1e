/*
 * Wraps POSIX calls so that callers see either complete success or an error value: interrupted
 * calls are repeated, and partial transfers continue until every byte is moved. Durable
 * replacement is built from these pieces in a fixed order: write a temporary, sync it, rename it,
 * then sync the folder that holds the name. Copying a corrupt tail likewise syncs the copy and
 * then its folder before returning. Syncs of files and folders both go through full_sync, which
 * reports each success to one process-wide observer.
 */
#include "storage/fs_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace zuruver::storage {

// Closes the descriptor held so far before taking the new one; the default -1 leaves the object
// empty, and the destructor relies on that.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_file(const std::string& path, int flags, unsigned mode) {
  for (;;) {
    // O_CLOEXEC is added to whatever the caller passes, so a program started with exec does not
    // inherit the descriptor and keep the file, or a flock on it, alive.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(Error::io_errno(errno));
  }
}

// After each call `p` and `len` step past what was stored: if write takes 4 of 10 bytes, the next
// call offers the remaining 6. A length of 0 succeeds without any system call. On an error, part
// of the data may already be in the file.
Status write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io_errno(errno));
    }
    // A zero return leaves `p` and `len` unchanged, so without this exit the loop would never end.
    if (n == 0) {
      return std::unexpected(
          Error::io(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Works like write_all, but `offset` advances together with `p` and the descriptor's own file
// position is neither used nor moved.
Status pwrite_all(int fd, const void* data, std::size_t len, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(
          Error::io(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// On failure the start of `data` may already be overwritten, so the caller must not use the
// buffer.
Status pread_exact(int fd, void* data, std::size_t len, std::uint64_t offset) {
  auto* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io_errno(errno));
    }
    // Zero means the end of the file was reached with `len` bytes still wanted.
    if (n == 0) {
      return std::unexpected(
          Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace {
std::atomic<SyncObserver> g_sync_observer{nullptr};
}  // namespace

void set_sync_observer(SyncObserver observer) { g_sync_observer.store(observer); }

Status full_sync(int fd) {
  for (;;) {
#if defined(__APPLE__)
    // On Apple systems fsync may leave data in the drive's own cache; F_FULLFSYNC asks the drive
    // to flush that too.
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) {
      // The pointer is loaded once into a local, so a concurrent set_sync_observer(nullptr) cannot
      // fall between the test and the call.
      if (SyncObserver obs = g_sync_observer.load()) obs(fd);
      return {};
    }
    if (errno != EINTR) return std::unexpected(Error::io_errno(errno));
  }
}

Status truncate_fd(int fd, std::uint64_t len) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(len)) == 0) return {};
    if (errno != EINTR) return std::unexpected(Error::io_errno(errno));
  }
}

namespace {
// Each time is folded into one nanosecond count: 2 s and 5 ns become 2000000005.
FileIdentity identity_of(const struct stat& st) {
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}
}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::io_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Iterating a path yields whole components, so only an exact ".." matches; a name that merely
// contains dots, such as "data..backup", passes.
Status prevent_path_traversal(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  for (const auto& part : p) {
    if (part == "..") {
      return std::unexpected(Error::validation(
          "path", fmt::format("Path '{}' contains '..' traversal — rejected for security", path)));
    }
  }
  return {};
}

// O_DIRECTORY makes the open fail when the path names something other than a folder.
Status sync_dir(const std::string& dir) {
  auto fd = ZR_TRY(open_file(dir, O_RDONLY | O_DIRECTORY));
  return full_sync(fd.get());
}

Result<std::string> copy_corrupt_tail(const std::string& path, std::uint64_t from,
                                      std::uint64_t to, unsigned mode) {
  auto taken = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  std::string backup = path + ".corrupt";
  if (taken(backup)) {
    for (int i = 1; i <= 999; ++i) {
      std::string cand = fmt::format("{}.corrupt.{}", path, i);
      if (!taken(cand)) {
        backup = cand;
        break;
      }
    }
  }
  auto in = ZR_TRY(open_file(path, O_RDONLY));
  auto out = ZR_TRY(open_file(backup, O_WRONLY | O_CREAT | O_TRUNC, mode));
  // The buffer is the range size capped at 1 MiB, so a 2.5 MiB range is copied in steps of 1, 1
  // and 0.5 MiB. An empty or reversed range gets a one-byte buffer, skips the loop and yields an
  // empty copy.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(
      std::uint64_t{1} << 20, to > from ? to - from : 1)));
  for (std::uint64_t off = from; off < to;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - off));
    ZR_TRY(pread_exact(in.get(), buf.data(), n, off));
    ZR_TRY(write_all(out.get(), buf.data(), n));
    off += n;
  }
  // The copy must be durable before the caller cuts the original.
  ZR_TRY(full_sync(out.get()));
  // Syncing the file alone need not make its new name durable; the folder entry needs its own
  // sync.
  ZR_TRY(sync_parent_dir(backup));
  return backup;
}

Status sync_parent_dir(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::filesystem::path parent = p.parent_path();
  // "a/b" gives "a". A bare name has an empty parent, and the root is its own parent; both fall
  // back to ".".
  std::string dir = parent.empty() || p == p.root_path() ? std::string(".") : parent.string();
  return sync_dir(dir);
}

Status atomic_replace_file(const std::string& target, std::string_view data,
                           std::string_view tmp_suffix) {
  // The temporary sits beside the target because rename replaces atomically only within one
  // filesystem.
  std::string tmp = target + std::string(tmp_suffix);
  {
    auto fd = ZR_TRY(open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    Status st = write_all(fd.get(), data.data(), data.size());
    // The data must be synced before the rename, or a crash could leave the target's name on
    // contents that never reached the disk.
    if (st) st = full_sync(fd.get());
    if (!st) {
      ::unlink(tmp.c_str());  // no half-written temporary is left behind
      return st;
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Error::io_errno(e));
  }
  // An error from this last step comes after the rename, so the target already shows the new data
  // although its durability is not confirmed.
  return sync_parent_dir(target);
}

Result<bool> lock_file(int fd, bool exclusive, std::uint64_t timeout_ms) {
  // The steady clock keeps the wait independent of changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(Error::io_errno(errno));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Checked after a failed attempt, so a timeout of 0 still tries once. With 30 ms the attempts
    // fall at roughly 0, 10, 20 and 30 ms.
    if (waited >= std::chrono::milliseconds(timeout_ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::uint64_t unix_millis_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace zuruver::storage
