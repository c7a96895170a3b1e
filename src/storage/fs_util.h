// Small POSIX file helpers shared by the storage files: an owning descriptor, whole writes and
// reads, full-device sync, the database path check and the folder sync after a rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zuruver::storage {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) retried on EINTR; the error is the OS error.
Result<UniqueFd> open_file(const std::string& path, int flags, unsigned mode = 0666);

// Writes all of `data` at the current position (or at `offset` for the positioned form),
// repeating partial and interrupted writes. A write that stores nothing is an error.
Status write_all(int fd, const void* data, std::size_t len);
Status pwrite_all(int fd, const void* data, std::size_t len, std::uint64_t offset);

// Reads exactly `len` bytes at `offset`; a short file gives the I/O error
// "failed to fill whole buffer" (kind UnexpectedEof).
Status pread_exact(int fd, void* data, std::size_t len, std::uint64_t offset);

// Full-device sync of one descriptor (F_FULLFSYNC where the platform has it, fsync otherwise),
// repeated while interrupted by a signal.
Status full_sync(int fd);

// Fault tests follow what reaches stable storage through this hook: when set, it is called
// after every successful full_sync with the synced descriptor (a file or a folder). Set it
// before the files are in use; it is not meant for production code.
using SyncObserver = void (*)(int fd);
void set_sync_observer(SyncObserver observer);

// ftruncate retried on EINTR.
Status truncate_fd(int fd, std::uint64_t len);

// Copies the bytes [from, to) of `path` to "<path>.corrupt" (or ".corrupt.N", N = 1..999, the
// first free name; all taken: ".corrupt" again), created with `mode`, and syncs the copy and
// its folder: the bytes survive the cut the caller makes next. Returns the copy's path.
Result<std::string> copy_corrupt_tail(const std::string& path, std::uint64_t from,
                                      std::uint64_t to, unsigned mode);

// Size of the open file.
Result<std::uint64_t> file_size(int fd);

// Refuses a path with a ".." component ("Path '{}' contains '..' traversal — rejected for
// security", on field "path"). Nothing else is tested.
Status prevent_path_traversal(std::string_view path);

// Forces the folder holding `path` to stable storage ("." for a bare name or the root), so a
// rename into it is durable.
Status sync_parent_dir(std::string_view path);

// Forces the folder itself (not its parent) to stable storage.
Status sync_dir(const std::string& dir);

// Replaces `target` atomically: writes `data` to `target` + `tmp_suffix`, syncs it, renames it
// over the target and syncs the folder. A failed write, sync or rename removes the temporary.
Status atomic_replace_file(const std::string& target, std::string_view data,
                           std::string_view tmp_suffix = ".tmp");

// Advisory whole-file lock (flock), so two descriptors of one process conflict too. Tries without
// blocking until `timeout_ms` has passed since the first attempt (0: one attempt); returns
// whether the lock was taken. The lock lives as long as the descriptor.
Result<bool> lock_file(int fd, bool exclusive, std::uint64_t timeout_ms);

// One state of a file: which file it is (device, inode), its size and its modification and
// change times. The same identity later means nothing replaced or wrote the file in between.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at `path`, or of the open file `fd`; none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);
std::optional<FileIdentity> file_identity(int fd);

// Current time in milliseconds since the Unix epoch, 0 before the epoch.
std::uint64_t unix_millis_now();

}  // namespace zuruver::storage
