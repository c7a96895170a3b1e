/*
 * Reads exact byte ranges, by pread or through a guarded read-only mapping, and replaces files
 * atomically. A mapped read checks its range, then the damage flag, then fills the page table
 * entries of its windows before handing out bytes. Both read paths report a range past the end in
 * the same words. A replacement is written and synced as a temporary file in the target's folder,
 * renamed over the target, and made durable by syncing that folder.
 */
#include "ledra/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <ctime>
#include <limits>
#include <random>

#include "ledra/fatal.h"

namespace ledra {

namespace {
// Fills the page table entries of a range as reads would, without faulting (Linux 5.14).
#ifdef MADV_POPULATE_READ
constexpr int kMadvPopulateRead = MADV_POPULATE_READ;
#else
constexpr int kMadvPopulateRead = 22;
#endif

// The bytes available come first in the message and the bytes wanted third: got 10, offset 90,
// size 20, len 100 gives "read_exact(10) at 90 did not read enough bytes 20; file has length 100".
IoError short_read(std::size_t got, std::uint64_t offset, std::size_t size, std::uint64_t len) {
  return IoError::unexpected_eof(
      fmt::format("read_exact({}) at {} did not read enough bytes {}; file has length {}", got,
                  offset, size, len));
}
}  // namespace

Result<Slice> read_exact(const File& file, std::uint64_t offset, std::size_t size) {
  // Sizes come from handles stored in files: a large one is checked against the file before
  // it sizes an allocation.
  if (size > (1u << 20)) {
    auto len = file.size();
    if (!len) return std::unexpected(len.error());
    // Subtracting, rather than adding offset and size, keeps huge values from wrapping past the
    // check; the first test keeps the subtraction from going below zero.
    if (offset > *len || size > *len - offset) {
      const std::uint64_t avail = offset > *len ? 0 : *len - offset;
      return std::unexpected(short_read(static_cast<std::size_t>(avail), offset, size, *len));
    }
  }
  auto builder = Slice::builder_unzeroed(size);
  // The buffer starts uninitialized; a failed read returns here, so a slice is built only from
  // bytes that were all read.
  LEDRA_TRY(read_exact_into(file, offset, std::span(builder.data(), size)));
  return std::move(builder).build();
}

Result<void> read_exact_into(const File& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  auto n = file.pread_full(out, offset);
  if (!n) return std::unexpected(n.error());
  if (*n == out.size()) return {};
  auto len = file.size();
  if (!len) return std::unexpected(len.error());
  return std::unexpected(short_read(*n, offset, out.size(), *len));
}

Result<std::shared_ptr<const MappedFile>> MappedFile::map(const File& file,
                                                          const std::filesystem::path& path) {
  const std::uint64_t size = LEDRA_TRY(file.size());
  // mmap rejects a length of zero, so an empty file gets null data and no guard, and the bounds
  // check in view() turns away each non-empty range.
  if (size == 0) {
    return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0, nullptr, path));
  }
  if (size > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(IoError::from_errno(EFBIG, "map"));
  }
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return std::unexpected(IoError::from_errno(errno, "map"));
  auto guard = pakri::GuardedMapping::guard(p, static_cast<std::size_t>(size));
  // No Region owns the mapping yet, so a failure has to unmap it by hand.
  if (!guard) {
    ::munmap(p, static_cast<std::size_t>(size));
    return std::unexpected(IoError::from_errno(ENOMEM, "map: no room to guard the mapping"));
  }
  return std::shared_ptr<const MappedFile>(
      new MappedFile(static_cast<const std::uint8_t*>(p), size, std::move(guard), path));
}

// Members are initialized in declaration order: guard_ must take the raw pointer before owner_
// moves the guard into the Region. Each word of filled_ covers 64 windows and starts zeroed by the
// trailing (): a 100 MiB file gets 100 / 64 + 1 = 2 words, an empty one 1.
MappedFile::MappedFile(const std::uint8_t* data, std::uint64_t size,
                       std::unique_ptr<pakri::GuardedMapping> guard, std::filesystem::path path)
    : data_(data),
      size_(size),
      filled_(new std::atomic<std::uint64_t>[size / kFillWindow / 64 + 1]()),
      guard_(guard.get()),
      path_(std::move(path)),
      owner_(std::make_shared<const Region>(data, size, std::move(guard))) {}

MappedFile::Region::~Region() {
  // Reset by hand because members are destroyed only after this body, which would be after the
  // munmap.
  guard.reset();
  if (data != nullptr) ::munmap(const_cast<std::uint8_t*>(data), static_cast<std::size_t>(size));
}

MappedFile::~MappedFile() = default;

IoError MappedFile::cut_short() const {
  return IoError::unexpected_eof(fmt::format(
      "mapped file {} was cut short while open (mapped {} bytes)", path_.string(), size_));
}

Result<std::span<const std::uint8_t>> MappedFile::view(std::uint64_t offset,
                                                      std::size_t size) const {
  // With 100 bytes mapped, offset 90 and size 20 fail as 20 > 10, reporting 10 available; offset
  // 100 with size 0 passes.
  if (offset > size_ || size > size_ - offset) {
    const std::uint64_t avail = offset > size_ ? 0 : size_ - offset;
    return std::unexpected(short_read(static_cast<std::size_t>(avail), offset, size, size_));
  }
  if (damaged()) [[unlikely]] {
    return std::unexpected(cut_short());
  }
  // fill_windows computes offset + size - 1, which for an empty range at offset 0 would wrap to a
  // window far outside filled_.
  if (size != 0) fill_windows(offset, size);
  return std::span(data_ + offset, size);
}

// Trims filled windows off the end, keeping at least `from`, and covers the rest in one call; a
// filled window in the middle is simply covered again.
void MappedFile::fill_windows_slow(std::uint64_t from, std::uint64_t last) const {
  // Kernels before 5.14 lack the call: reads then fault pages in as before.
  static std::atomic<bool> unsupported{false};
  while (last > from && window_filled(last)) --last;
  if (!unsupported.load(std::memory_order_relaxed)) {
    const std::uint64_t begin = from * kFillWindow;
    const std::uint64_t end = std::min((last + 1) * kFillWindow, size_);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, the last 100 bytes of a file of 6 MiB + 100
    // give (100 + 4095) / 4096 * 4096 = 4096.
    const std::uint64_t len = (end - begin + page - 1) / page * page;
    // A file cut short fails the call (EFAULT) instead of raising SIGBUS: the read that
    // follows faults on the lost page, and the guard handles that as it always has.
    if (::madvise(const_cast<std::uint8_t*>(data_ + begin), static_cast<std::size_t>(len),
                  kMadvPopulateRead) != 0 &&
        errno == EINVAL) {
      unsupported.store(true, std::memory_order_relaxed);
    }
  }
  // The bits are set even when madvise failed, so these windows are not tried again and their
  // pages fault in on touch.
  for (std::uint64_t w = from; w <= last; ++w) {
    filled_[w / 64].fetch_or(std::uint64_t{1} << (w % 64), std::memory_order_relaxed);
  }
}

std::uint64_t MappedFile::filled_bytes() const {
  std::uint64_t windows = 0;
  for (std::uint64_t i = 0; i <= size_ / kFillWindow / 64; ++i) {
    windows +=
        static_cast<std::uint64_t>(std::popcount(filled_[i].load(std::memory_order_relaxed)));
  }
  // Each window counts as a full 1 MiB, so the last can overshoot: 7 filled windows of a 6 MiB +
  // 100 byte file are capped to the file size.
  return std::min(windows * kFillWindow, size_);
}

void MappedFile::prefault(std::uint64_t size) const {
  size = std::min(size, size_);
  if (size == 0 || damaged()) return;
  fill_windows(0, static_cast<std::size_t>(size));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::uint8_t sum = 0;
  for (std::uint64_t at = 0; at < size; at += page) {
    // A page lost to a cut is a fault the guard turns into zeros; nothing more is touched.
    sum += *static_cast<const volatile std::uint8_t*>(data_ + at);
    if (damaged()) break;
  }
  asm volatile("" : : "r"(sum));  // the touches are the point, not the sum
}

Result<Slice> MappedFile::read(std::uint64_t offset, std::size_t size) const {
  const auto bytes = LEDRA_TRY(view(offset, size));
  if (size <= Slice::kInlineSize) return Slice(bytes);
  return owner_.slice(bytes);
}

TempFile::~TempFile() {
  // A moved-from or persisted object has present_ false and must not unlink: the file then belongs
  // to another object or to its final name.
  if (present_ && !path_.empty()) {
    file_ = File();
    ::unlink(path_.c_str());
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), present_(other.present_) {
  other.present_ = false;
}

IoResult<TempFile> TempFile::create_in(const std::filesystem::path& folder) {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 rng(std::random_device{}() ^ static_cast<std::uint64_t>(::time(nullptr)) ^
                      static_cast<std::uint64_t>(::getpid()) << 32);
  for (int attempt = 0; attempt < 65536; ++attempt) {
    if (attempt == 3) rng.seed(std::random_device{}());  // reseed once from the OS
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kAlnum[rng() % (sizeof(kAlnum) - 1)]);
    auto path = folder / name;
    // O_EXCL fails with EEXIST when the name is taken, so an existing file is never opened; such a
    // clash leads to another random name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(File(fd), std::move(path));
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return std::unexpected(
      IoError{IoErrorKind::AlreadyExists, EEXIST, "too many temporary files exist"});
}

// `temp` is taken by value, so its destructor runs on each return and deletes the file while
// present_ is still true.
IoResult<void> persist_temp_file(TempFile temp, const std::filesystem::path& path) {
  if (!temp.present_) fatal("temp file should be present");
  if (::rename(temp.path_.c_str(), path.c_str()) != 0) {
    // Saved first because path.string() may allocate and change errno.
    const int err = errno;
    return std::unexpected(IoError::from_errno(err, path.string()));  // ~TempFile unlinks it
  }
  temp.present_ = false;
  temp.file_ = File();
  return {};
}

IoResult<File> create_private_file(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, path.string()));
  }
}

IoResult<void> create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(ENOTDIR, path.string()));
  }
  const auto parent = path.parent_path();
  // mkdir makes one level, so parents come first: for a/b/c with only a present, b is made, then
  // c. A root path is its own parent, which ends the recursion.
  if (!parent.empty() && parent != path) {
    if (auto r = create_private_dirs(parent); !r) return r;
  }
  // A concurrent creator may win the race; its folder is as good as ours.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return {};
}

IoResult<void> fsync_directory(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  File dir(fd);
  return dir.sync_all();
}

IoResult<void> rewrite_atomic(const std::filesystem::path& path,
                              std::span<const std::uint8_t> content) {
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  auto folder = std::filesystem::absolute(parent, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), parent.string()));

  // The temporary file shares the target's folder because rename cannot cross file systems.
  auto temp = TempFile::create_in(folder);
  if (!temp) return std::unexpected(temp.error());
  if (auto r = temp->file().write_all(content); !r) return r;
  if (auto r = temp->file().sync_all(); !r) return r;
  // Once this succeeds `path` holds the new content, so an error from the folder sync does not
  // mean the old file is still there.
  if (auto r = persist_temp_file(std::move(*temp), path); !r) return r;
  // The content was synced before the rename; only the folder entry is left to sync.
  return fsync_directory(folder);
}

Timestamp unix_timestamp() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Checked before the cast, which would turn a negative count into a huge unsigned one.
  if (ts.tv_sec < 0) fatal("time went backwards");
  return Timestamp{static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace ledra
