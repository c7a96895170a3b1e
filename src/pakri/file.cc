/*
 * Implements descriptor-based file access with buffering on top, and a per-thread switch that
 * turns syncs off. FileWriter gathers small writes and hands them to File::write_all, then tells
 * WriteBehind how far the file has grown. FileReader refills its buffer through File::pread_full.
 * Errors come back as IoResult values, and system calls that are interrupted in the read, write
 * and sync loops are repeated.
 */
#include "pakri/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "pakri/deferred_sync.h"

namespace pakri {

namespace {
thread_local bool t_syncs_deferred = false;
}  // namespace

// Only the first object on a thread finds the flag clear and becomes the outer one. Nested ones
// leave the flag alone when destroyed, so deferral lasts until the outer one ends.
DeferredSyncs::DeferredSyncs() : outer_(!t_syncs_deferred) { t_syncs_deferred = true; }

DeferredSyncs::~DeferredSyncs() {
  if (outer_) t_syncs_deferred = false;
}

bool DeferredSyncs::active() { return t_syncs_deferred; }

IoResult<void> DeferredSyncs::sync_filesystem(const std::filesystem::path& path) {
  // O_DIRECTORY makes the open fail unless `path` is a directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  // Takes ownership of fd, so every return below closes it.
  File dir(fd);
  while (::syncfs(fd) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return {};
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

IoResult<File> File::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  return File(fd);
}

IoResult<File> File::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  return File(fd);
}

IoResult<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::size_t> File::pread_full(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    // A single pread is capped below 2 GiB by the kernel anyway; ask for at most that.
    std::size_t want = std::min<std::size_t>(buf.size() - done, INT_MAX);
    std::uint64_t at = offset + done;
    // Checked before the cast, because off_t is signed and a larger offset would turn negative.
    if (at > static_cast<std::uint64_t>(LLONG_MAX)) {
      return std::unexpected(IoError{IoErrorKind::InvalidInput, EINVAL, "offset out of range"});
    }
    ssize_t n = ::pread(fd_, buf.data() + done, want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;  // end of file
    done += static_cast<std::size_t>(n);
  }
  return done;
}

IoResult<void> File::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t want = std::min<std::size_t>(bytes.size() - done, INT_MAX);
    ssize_t n = ::write(fd_, bytes.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Without this a write that makes no progress would repeat forever.
    if (n == 0) {
      return std::unexpected(IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> File::sync_all() const {
  // Reports success although nothing was synced; durability then rests on a later sync_filesystem.
  if (t_syncs_deferred) return {};
  while (::fsync(fd_) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

FileWriter::FileWriter(File file, std::size_t capacity)
    : file_(std::move(file)), capacity_(std::max<std::size_t>(capacity, 1)) {
  buf_.reserve(capacity_);
}

// With a capacity of 1000 and 600 bytes buffered, a write of 500 first flushes the 600 and then
// buffers the 500. A write of 1000 or more flushes too, then goes straight to the file.
IoResult<void> FileWriter::write(std::span<const std::uint8_t> bytes) {
  // Any write large enough to bypass a non-empty buffer also exceeds this limit, so the older
  // bytes always reach the file first and order is kept.
  if (buf_.size() + bytes.size() > capacity_) {
    if (auto r = flush(); !r) return r;
  }
  if (bytes.size() >= capacity_) {
    // Large writes bypass the buffer.
    if (auto r = file_.write_all(bytes); !r) return r;
    written_ += bytes.size();
    write_behind_.advance(file_.fd(), written_);
    return {};
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> FileWriter::flush() {
  if (buf_.empty()) return {};
  if (auto r = file_.write_all(buf_); !r) return r;
  // written_ grows by exactly what clear() removes, so position() is the same before and after a
  // flush.
  written_ += buf_.size();
  buf_.clear();
  write_behind_.advance(file_.fd(), written_);
  return {};
}

// With a stretch of 5000, an end of 4000 does nothing. An end of 5200 starts bytes 0 to 4095 and
// sets started_to_ to 4096, so the next start waits for an end of 9096.
void WriteBehind::advance(int fd, std::uint64_t end) {
  if (stretch_ == 0 || end < started_to_ + stretch_) return;
  // Whole pages only: a partial last page would be written again once it fills.
  const std::uint64_t to = end & ~kPageMask;
  // Reached when the stretch is shorter than a page and no new page is full. It also keeps a
  // length of 0 from sync_file_range, which would take it as everything up to the end of the file.
  if (to <= started_to_) return;
  (void)::sync_file_range(fd, static_cast<off_t>(started_to_), static_cast<off_t>(to - started_to_),
                          SYNC_FILE_RANGE_WRITE);
  started_to_ = to;
}

IoResult<void> FileWriter::sync_all() {
  // Runs even while syncs are deferred, since the later filesystem sync can only cover bytes that
  // have left this buffer.
  if (auto r = flush(); !r) return r;
  return file_.sync_all();
}

// The buffer holds at least one byte; with none, each refill would ask for 0 bytes and look like
// the end of the file.
FileReader::FileReader(File file, std::uint64_t start, std::uint64_t limit, std::size_t buffer_size)
    : file_(std::move(file)),
      next_offset_(start),
      remaining_(limit),
      buf_(std::max<std::size_t>(buffer_size, 1)) {}

// May return less than asked, because one call serves only what is buffered: with 3 bytes left in
// the buffer, a request for 10 gets 3, and the next call refills.
IoResult<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
  if (out.empty() || remaining_ == 0) return 0;
  if (buf_pos_ == buf_len_) {
    // Capped by the rest of the region, so bytes beyond the limit are not fetched.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), remaining_));
    auto n = file_.pread_full(std::span(buf_.data(), want), next_offset_);
    if (!n) return std::unexpected(n.error());
    buf_pos_ = 0;
    buf_len_ = *n;
    next_offset_ += *n;
    // The file ended before the region did; remaining_ stays above 0, so a caller can tell the two
    // apart.
    if (*n == 0) return 0;
  }
  std::size_t take = std::min(out.size(), buf_len_ - buf_pos_);
  take = static_cast<std::size_t>(std::min<std::uint64_t>(take, remaining_));
  std::memcpy(out.data(), buf_.data() + buf_pos_, take);
  buf_pos_ += take;
  remaining_ -= take;
  return take;
}

// On failure the front of `out` may already be filled, and those bytes are consumed from the
// reader.
IoResult<void> FileReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read(out.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
    done += *n;
  }
  return {};
}

}  // namespace pakri
