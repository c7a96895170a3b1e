// Small RAII file helpers over POSIX descriptors: positioned reads, a buffered writer that
// knows its position, a buffered bounded reader, and the byte-sink concept the archive
// writer and block writer are generic over.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "pakri/io_error.h"

namespace pakri {

// A byte sink that also knows how many bytes it has accepted in total (its file position).
template <class W>
concept ByteSink = requires(W& w, std::span<const std::uint8_t> bytes) {
  { w.write(bytes) } -> std::same_as<IoResult<void>>;
  { w.flush() } -> std::same_as<IoResult<void>>;
  { w.position() } -> std::same_as<IoResult<std::uint64_t>>;
};

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static IoResult<File> open_read(const std::filesystem::path& path);
  // Creates the file, or truncates an existing one; read-write.
  static IoResult<File> create(const std::filesystem::path& path);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  IoResult<std::uint64_t> size() const;

  // Reads up to `buf.size()` bytes at `offset`, looping over short reads and EINTR; returns
  // fewer bytes only at end of file. Safe to call from several threads at once.
  IoResult<std::size_t> pread_full(std::span<std::uint8_t> buf, std::uint64_t offset) const;

  // Writes all bytes at the current file offset, retrying short writes and EINTR.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);

  // fsync (full sync to the device), retried when interrupted.
  IoResult<void> sync_all() const;

 private:
  int fd_ = -1;
};

// Hands a growing file to the disk a stretch at a time: each time `stretch` more bytes are
// written past the last start, asks the kernel to start writing out the whole pages before
// the end, without waiting for them. A file synced later then goes to the disk while it is
// being written, and the sync finds little left. Only starts writes and promises nothing, so
// a failure is left to the sync to report. A stretch of 0 never starts anything.
class WriteBehind {
 public:
  explicit WriteBehind(std::uint64_t stretch = 0, std::uint64_t from = 0)
      : stretch_(stretch), started_to_(from & ~kPageMask) {}
  // `end`: the bytes of `fd` written so far, from its start.
  void advance(int fd, std::uint64_t end);

 private:
  static constexpr std::uint64_t kPageMask = 4095;
  std::uint64_t stretch_;
  std::uint64_t started_to_;  // writes of the bytes below were started
};

// Buffered writer over a File. position() counts every byte accepted, buffered or not.
class FileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 65535;

  explicit FileWriter(File file, std::size_t capacity = kDefaultCapacity);
  FileWriter(FileWriter&&) noexcept = default;
  FileWriter& operator=(FileWriter&&) noexcept = default;

  IoResult<void> write(std::span<const std::uint8_t> bytes);
  IoResult<void> flush();
  IoResult<std::uint64_t> position() { return written_ + buf_.size(); }
  // Flushes and syncs the file to the device.
  IoResult<void> sync_all();
  // For a new file written from its start: starts the write-back of its bytes each time
  // `stretch` more have been handed to the kernel (see WriteBehind; 0, the default, leaves
  // them to the page cache until the sync).
  void set_write_behind(std::uint64_t stretch) { write_behind_ = WriteBehind(stretch); }

  File& file() { return file_; }

 private:
  File file_;
  std::vector<std::uint8_t> buf_;
  std::size_t capacity_;
  std::uint64_t written_ = 0;
  WriteBehind write_behind_;
};

// In-memory sink, used to stage blocks and in tests.
class VecSink {
 public:
  IoResult<void> write(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> flush() { return {}; }
  IoResult<std::uint64_t> position() { return bytes_.size(); }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Buffered sequential reader over a file region [start, start + limit), with positioned
// reads underneath (the file's shared offset is never moved).
class FileReader {
 public:
  FileReader(File file, std::uint64_t start, std::uint64_t limit, std::size_t buffer_size);

  // Reads up to out.size() bytes; 0 means end of region or of file.
  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  // Fills `out` completely or fails with UnexpectedEof.
  IoResult<void> read_exact(std::span<std::uint8_t> out);

  std::uint64_t remaining() const { return remaining_; }

 private:
  File file_;
  std::uint64_t next_offset_;  // file offset of the byte after the buffered ones
  std::uint64_t remaining_;    // bytes of the region not yet returned
  std::vector<std::uint8_t> buf_;
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

}  // namespace pakri
