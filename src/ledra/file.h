// File helpers shared by the table, blob and version formats.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "ledra/error.h"
#include "ledra/slice.h"
#include "pakri/archive.h"
#include "pakri/checksummed.h"
#include "pakri/file.h"
#include "pakri/map_guard.h"

namespace ledra {

using pakri::File;
using pakri::FileWriter;

template <class W>
using ChecksummedWriter = pakri::ChecksummedWriter<W>;

// The output chain of table and blob files: archive over checksum over buffered file.
using FileSink = pakri::ChecksummedWriter<pakri::FileWriter>;
using ArchiveWriter = pakri::Writer<FileSink>;

// Reads exactly `size` bytes at `offset` without moving the file position; loops over short
// reads. Reading past the end of the file is an UnexpectedEof error naming the file length.
Result<Slice> read_exact(const File& file, std::uint64_t offset, std::size_t size);
// Same, into `out` (its whole length) instead of a new buffer.
Result<void> read_exact_into(const File& file, std::uint64_t offset, std::span<std::uint8_t> out);

// A whole file mapped read-only, for files that never change once written (tables). Reads
// hand out views of the mapping instead of copies; the size is taken once when mapping, so
// a read past it is an error, never a touch beyond the mapping. A file cut short while mapped
// does not end the process: the lost pages read as zeros (which block checks reject) and
// every read after the first such touch is an error. Thread-safe.
class MappedFile {
 public:
  // Maps the file as it is now; an empty file maps to nothing and every read fails. `path`
  // names the file in errors. Fails when the mapping cannot be guarded against the file
  // being cut short (too many mappings): the caller reads the file instead.
  static Result<std::shared_ptr<const MappedFile>> map(const File& file,
                                                       const std::filesystem::path& path = {});
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // `size` bytes at `offset`, sharing the mapping; UnexpectedEof past the end, and an error
  // once the file was found cut short.
  Result<Slice> read(std::uint64_t offset, std::size_t size) const;
  // read() as a plain view, for a caller that holds the mapping while it copies the bytes
  // out: no count is taken (a count shared by every reading thread is a contended line).
  Result<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t size) const;
  std::uint64_t size() const { return size_; }
  // True once a touch found the file shorter than the mapping. Views handed out before then
  // read zeros from the lost pages on: a reader that parsed a view checks this afterwards.
  bool damaged() const { return guard_ != nullptr && guard_->damaged(); }
  // The error reads return once damaged().
  IoError cut_short() const;
  // Bytes of the windows reads have filled so far: how much of the file this process's
  // readers have mapped.
  std::uint64_t filled_bytes() const;
  // Maps the first `size` bytes (whole pages) as reads would and touches each page once, so
  // that the reads after it meet none for the first time: on some virtual machines that first
  // touch costs microseconds even after the page table entries were filled. For a writer of
  // new tables to pay instead of their first readers. Stops at a file found cut short.
  void prefault(std::uint64_t size) const;
  // Starts loading the lines at both ends of `size` bytes at `offset` (a block's header and
  // trailer) into the CPU cache; nothing past the end. Only a hint: it never faults a page in
  // (a page not mapped yet is not loaded).
  void prefetch_ends(std::uint64_t offset, std::size_t size) const {
    if (size == 0 || offset >= size_ || size > size_ - offset) return;
    __builtin_prefetch(data_ + offset);
    __builtin_prefetch(data_ + offset + size - 1);
    if (size >= 128) __builtin_prefetch(data_ + offset + size - 65);
  }

 private:
  // The mapping itself: the slices handed out keep it alive, not the file object.
  struct Region {
    Region(const std::uint8_t* d, std::uint64_t n, std::unique_ptr<pakri::GuardedMapping> g)
        : data(d), size(n), guard(std::move(g)) {}
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    ~Region();
    const std::uint8_t* data;
    std::uint64_t size;
    // Withdrawn before the unmapping: a fault handler never sees an address reused.
    std::unique_ptr<pakri::GuardedMapping> guard;
  };
  MappedFile(const std::uint8_t* data, std::uint64_t size,
             std::unique_ptr<pakri::GuardedMapping> guard, std::filesystem::path path);

  // Page faults are dear (on virtual machines above all, where one that maps the 64 KiB
  // around it costs as much as reading dozens of blocks), while filling the page table
  // entries of a range in one system call costs a small part of that per page: a view first
  // fills those of the 1 MiB windows it lies in. Only windows read through the mapping are
  // filled (point reads copy blocks out of stretches they meet first); their pages stay
  // mapped, as faulted ones do. One bit per window; a bit is never cleared.
  static constexpr std::uint64_t kFillWindow = 1024 * 1024;
  void fill_windows(std::uint64_t offset, std::size_t size) const {
    const std::uint64_t first = offset / kFillWindow;
    const std::uint64_t last = (offset + size - 1) / kFillWindow;
    for (std::uint64_t w = first; w <= last; ++w) {
      if (!window_filled(w)) return fill_windows_slow(w, last);
    }
  }
  bool window_filled(std::uint64_t w) const {
    return (filled_[w / 64].load(std::memory_order_relaxed) >> (w % 64) & 1u) != 0;
  }
  // Fills windows `from`..`last` that are not filled yet, in one call.
  void fill_windows_slow(std::uint64_t from, std::uint64_t last) const;

  const std::uint8_t* data_;
  std::uint64_t size_;
  // Threads that fill the same window at once only fill it twice; fetch_or keeps their bits.
  std::unique_ptr<std::atomic<std::uint64_t>[]> filled_;
  const pakri::GuardedMapping* guard_ = nullptr;  // owned by the region; null when empty
  std::filesystem::path path_;
  // A read costs a count increment, not an allocation.
  SliceOwner owner_;
};

// A temporary file beside its target, removed on destruction unless persisted.
class TempFile {
 public:
  TempFile(File file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates ".tmp" plus 6 random letters and digits in `folder`, exclusively.
  static IoResult<TempFile> create_in(const std::filesystem::path& folder);

  File& file() { return file_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend IoResult<void> persist_temp_file(TempFile temp, const std::filesystem::path& path);
  File file_;
  std::filesystem::path path_;
  bool present_ = true;
};

// Renames the temporary file over `path` and closes it; on failure it is deleted.
IoResult<void> persist_temp_file(TempFile temp, const std::filesystem::path& path);

// Replaces the file at `path` so that after a crash either the old or the new contents are
// found: temp file, full sync, rename, sync of the file and of the folder.
IoResult<void> rewrite_atomic(const std::filesystem::path& path,
                              std::span<const std::uint8_t> content);

// Trees hold user data: their files and folders are the owner's alone, whatever the umask.
// Creates (or truncates) `path` as a file readable and writable by its owner only.
IoResult<File> create_private_file(const std::filesystem::path& path);
// Creates `path` and any missing parent folders, each new one with mode 0700. Existing
// folders are left as they are.
IoResult<void> create_private_dirs(const std::filesystem::path& path);

// Makes folder entry changes under `path` durable.
IoResult<void> fsync_directory(const std::filesystem::path& path);

struct Timestamp {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  u128 as_nanos() const { return static_cast<u128>(secs) * 1000000000u + nanos; }
};

// Wall-clock time since the Unix epoch.
Timestamp unix_timestamp();

}  // namespace ledra
