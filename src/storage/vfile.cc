#include "storage/vfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/le.h"
#include "core/log.h"
#include "index/read_batch.h"
#include "pakri/map_guard.h"

namespace zuruver::storage {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

spdlog::logger& vfile_log() { return log::logger("zuruver::vfile"); }

using namespace ::zuruver::le;

// Rounds up to a multiple of `align` (a power of two), saturating at the largest such value.
std::uint64_t round_up(std::uint64_t v, std::uint64_t align) {
  if (v > kU64Max - (align - 1)) return kU64Max & ~(align - 1);
  return (v + align - 1) & ~(align - 1);
}

std::uint64_t align_of_version(std::uint16_t version) {
  return version >= 3 ? kVStoreRecordAlign : kVStoreV2RecordAlign;
}

void write_file_header(std::uint8_t* p) {
  std::memset(p, 0, kVStoreHeaderSize);
  std::memcpy(p, kVStoreMagicBytes.data(), 4);
  put_u16(p + 4, kVStoreVersion);
  put_u16(p + 6, 0);
  put_u64(p + 8, unix_millis_now());
  put_u64(p + 16, kVStoreHeaderSize);
}

bool all_zero(const std::uint8_t* p, std::uint64_t n) {
  static const std::uint8_t zeros[4096] = {};
  while (n > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof zeros));
    if (std::memcmp(p, zeros, k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

Error read_only_error() { return Error::validation("read_only", "File is read-only"); }

void free_bytes(std::uint8_t* p) { std::free(p); }

// Reserves the blocks of [offset, offset + len) so that stores through a mapping never meet a
// hole the filesystem cannot fill (which would raise SIGBUS). A failure that grew the file
// shrinks it back to `restore_size`.
Status reserve_space(int fd, std::uint64_t offset, std::uint64_t len, std::uint64_t restore_size,
                     const std::string& path) {
  if (len == 0) return {};
  if (offset > kI64Max || len > kI64Max - offset) {
    return std::unexpected(
        Error::io(IoError::custom(IoErrorKind::InvalidInput, "new size exceeds the file limit")));
  }
  int rc;
  do {
    rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(len));
  } while (rc == EINTR);
  if (rc == 0) return {};
  if (auto size = file_size(fd); size && *size > restore_size) (void)truncate_fd(fd, restore_size);
  if (rc == ENOSPC || rc == EDQUOT) {
    return std::unexpected(Error::resource_limit(
        fmt::format("no space for vector-store file {} to reach {} bytes", path, offset + len)));
  }
  return std::unexpected(Error::io_errno(rc));
}

}  // namespace

std::array<std::uint8_t, 64> DiskNodeHeader::to_bytes() const {
  std::array<std::uint8_t, 64> b{};
  put_u64(b.data(), static_cast<std::uint64_t>(id));
  put_u64(b.data() + 8, static_cast<std::uint64_t>(id >> 64));
  put_u64(b.data() + 16, bitset0);
  put_u64(b.data() + 24, bitset1);
  put_u64(b.data() + 32, data_offset);
  put_f32(b.data() + 40, confidence);
  put_f32(b.data() + 44, importance);
  put_u32(b.data() + 52, vector_len);
  put_u32(b.data() + 56, flags);
  put_u16(b.data() + 60, edge_count);
  b[62] = tier;
  return b;
}

DiskNodeHeader DiskNodeHeader::from_bytes(std::span<const std::uint8_t, 64> b) {
  DiskNodeHeader h;
  h.id = make_u128(get_u64(b.data() + 8), get_u64(b.data()));
  h.bitset0 = get_u64(b.data() + 16);
  h.bitset1 = get_u64(b.data() + 24);
  h.data_offset = get_u64(b.data() + 32);
  h.confidence = get_f32(b.data() + 40);
  h.importance = get_f32(b.data() + 44);
  h.vector_len = get_u32(b.data() + 52);
  h.flags = get_u32(b.data() + 56);
  h.edge_count = get_u16(b.data() + 60);
  h.tier = b[62];
  return h;
}

std::uint64_t DiskNodeHeader::data_bytes() const {
  const std::uint64_t n = vector_len;
  switch (form()) {
    case VStoreForm::None:
    case VStoreForm::F32:
      return n * 4;
    case VStoreForm::Binary:
      return n * 8;
    case VStoreForm::U8:
      return n;
    case VStoreForm::Sq8:
      return n + 4;
  }
  return 0;
}

namespace {

// A copy out of a store mapping that a bus fault ends early, as an error, instead of ending the
// process (see guarded_copy).
struct CopyJump {
  sigjmp_buf env;
  std::uintptr_t from = 0;  // the source range
  std::uintptr_t to = 0;
};
thread_local CopyJump* tl_copy = nullptr;
// Guarded copies running in any thread: a fault elsewhere does not look at thread-local state,
// which a thread that never set it may not have yet.
std::atomic<int> g_copies{0};
std::atomic<bool> g_handler_installed{false};

void on_store_fault(int, siginfo_t* info, void*) {
  if (g_copies.load(std::memory_order_acquire) > 0 && info != nullptr && info->si_code > 0) {
    const CopyJump* j = tl_copy;
    const auto a = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (j != nullptr && a >= j->from && a < j->to) siglongjmp(const_cast<CopyJump*>(j)->env, 1);
  }
  ::_exit(138);
}

// One copy of a guarded run: n bytes from `src` to `dst`.
struct GuardedCopy {
  std::uint8_t* dst;
  const std::uint8_t* src;
  std::size_t n;
};

// Runs the copies, each of which has one side in [lo, hi) of a store mapping; false when a page
// of that range faulted: the file behind the mapping ends before it. Only while the handler is
// installed. One guard (and one touch of the count every copying thread shares) serves a whole
// batch of records.
[[gnu::noinline]] bool guarded_copies(std::span<const GuardedCopy> copies, const std::uint8_t* lo,
                                      const std::uint8_t* hi) {
  CopyJump j;
  j.from = reinterpret_cast<std::uintptr_t>(lo);
  j.to = reinterpret_cast<std::uintptr_t>(hi);
  tl_copy = &j;
  g_copies.fetch_add(1, std::memory_order_acq_rel);
  // No signal mask saved (that would be a system call a copy): the fault's handler leaves
  // SIGBUS blocked, which is undone below.
  const bool faulted = sigsetjmp(j.env, 0) != 0;
  if (!faulted) {
    for (const GuardedCopy& c : copies) std::memcpy(c.dst, c.src, c.n);
  } else {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
  }
  g_copies.fetch_sub(1, std::memory_order_acq_rel);
  tl_copy = nullptr;
  return !faulted;
}

// Copies n bytes from `src` to `dst`, one of which (`mapped`) lies in a store mapping; false
// when a page of the mapped side faulted (see guarded_copies).
bool guarded_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                  const std::uint8_t* mapped) {
  const GuardedCopy one{dst, src, n};
  return guarded_copies(std::span(&one, 1), mapped, mapped + n);
}

}  // namespace

void install_sigbus_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Through the one process handler, so that table mappings guarded there keep surviving
    // a cut-short file whichever was installed first; every other fault ends the process, but
    // for one in a guarded copy out of a store mapping.
    if (!pakri::install_sigbus_fallback(on_store_fault)) {
      vfile_log().warn("Failed to install SIGBUS handler: {}",
                       IoError::from_errno(errno).to_string());
      return;
    }
    g_handler_installed.store(true, std::memory_order_release);
  });
}

Result<std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)>> aligned_zeroed(
    std::uint64_t size) {
  if (size > (std::uint64_t{1} << 63) - 4) {
    return std::unexpected(Error::validation(
        "alloc",
        fmt::format("in-memory vstore buffer size {} overflows layout with align 4", size)));
  }
  auto* p = static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  if (p == nullptr) {
    return std::unexpected(
        Error::resource_limit(fmt::format("in-memory vstore allocation of {} bytes failed", size)));
  }
  return std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)>(p, free_bytes);
}

File::~File() { unmap(); }

Status File::close_trimmed() {
  unmap();
  if (read_only_ || !fd_.valid()) return {};
  constexpr std::uint64_t kPage = 4096;
  // Every record lies below the cursor; the next append grows the file again.
  const std::uint64_t keep =
      cursor_ > kU64Max - (kPage - 1) ? kU64Max : (cursor_ + kPage - 1) & ~(kPage - 1);
  if (keep >= size_) return {};
  ZR_TRY(truncate_fd(fd_.get(), keep));
  size_ = keep;
  return {};
}

void File::unmap() {
  map_.reset();
  if (mapped_) data_ = nullptr;
  mapped_ = false;
}

index::VectorStoreRef::Hold File::hold_mapping() const {
  if (!mapped_ || !map_) return {};
  return {map_, cursor_};
}

Status File::map_file(bool writable) { return map_fd(fd_.get(), writable); }

Status File::map_fd(int fd, bool writable) {
  const std::uint64_t size = ZR_TRY(file_size(fd));
  if (size > kI64Max) {
    return std::unexpected(
        Error::io(IoError::custom(IoErrorKind::InvalidData, "memory map length overflows isize")));
  }
  const std::size_t len = static_cast<std::size_t>(std::max<std::uint64_t>(size, 1));
  void* p = ::mmap(nullptr, len, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(Error::io_errno(errno));
  std::shared_ptr<const void> held(p,
                                   [len](const void* q) { ::munmap(const_cast<void*>(q), len); });
  // Only a new mapping replaces the old one: on failure the store keeps what it had.
  unmap();
  map_ = std::move(held);
  data_ = static_cast<std::uint8_t*>(p);
  map_len_ = len;
  mapped_ = true;
  size_ = size;
  return {};
}

Result<std::unique_ptr<File>> File::open_with_mode(const std::string& path,
                                                   std::uint64_t initial_size, bool read_only) {
  std::unique_ptr<File> f(new File());
  f->path_ = path;
  f->read_only_ = read_only;
  f->fd_ = ZR_TRY(open_file(path, read_only ? O_RDONLY : (O_RDWR | O_CREAT), 0666));
  const std::uint64_t found = ZR_TRY(file_size(f->fd_.get()));
  bool fresh = false;
  if (found < kVStoreHeaderSize) {
    auto too_small = [&] {
      return std::unexpected(
          Error::validation("file_size", fmt::format("File {} too small", path)));
    };
    if (read_only) return too_small();
    // Only a new or empty (all zero) file is initialised; other short content is not ours to
    // overwrite.
    if (found > 0) {
      std::array<std::uint8_t, kVStoreHeaderSize> head{};
      ZR_TRY(pread_exact(f->fd_.get(), head.data(), static_cast<std::size_t>(found), 0));
      if (!all_zero(head.data(), found)) return too_small();
    }
    const std::uint64_t target = std::max(initial_size, kVStoreHeaderSize);
    ZR_TRY(reserve_space(f->fd_.get(), 0, target, found, path));
    fresh = true;
  } else if (!read_only) {
    // Files grown sparse by older versions get their blocks now, not on the first store.
    ZR_TRY(reserve_space(f->fd_.get(), 0, found, found, path));
  }
  ZR_TRY(f->map_file(!read_only));
  std::array<std::uint8_t, 4> magic{};
  std::memcpy(magic.data(), f->data_, 4);
  if (!read_only && magic != kVStoreMagicBytes) {
    // Only a new or never-written (all zero) file gets a header; anything else may hold
    // records the index still points to.
    if (fresh || all_zero(f->data_, f->size_)) {
      f->lost_at_open_ = true;
      write_file_header(f->data_);
      ZR_TRY(f->sync());
      std::memcpy(magic.data(), f->data_, 4);
    }
  }
  const std::uint16_t version = get_u16(f->data_ + 4);
  if (magic != kVStoreMagicBytes) {
    return std::unexpected(Error::incompatible_format(
        kVStoreMagicBytes, kVStoreVersion, magic, version,
        fmt::format("{}: expected magic {}, found {}", "File",
                    debug_bytes(kVStoreMagicBytes.data(), 4), debug_bytes(magic.data(), 4))));
  }
  if (version > kVStoreVersion) {
    return std::unexpected(Error::incompatible_format(
        kVStoreMagicBytes, kVStoreVersion, magic, version,
        fmt::format("{}: file version {} is newer than this software (max {})", "File", version,
                    kVStoreVersion)));
  }
  f->align_to_header();
  const std::uint64_t stored = get_u64(f->data_ + 16);
  const std::uint64_t limit = fresh ? f->size_ : found;
  if (stored < kVStoreHeaderSize || stored > limit) {
    f->lost_at_open_ = true;
    if (read_only) {
      f->cursor_ = kVStoreHeaderSize;
    } else {
      // Appending at 64 would overwrite records; append after everything instead.
      f->cursor_ = round_up(f->size_, f->align_);
      vfile_log().warn(
          "Vector-store append cursor {} lies outside the file (size {}); appending at the end "
          "path={}",
          stored, f->size_, path);
    }
  } else {
    f->cursor_ = round_up(stored, f->align_);
  }
  return f;
}

std::unique_ptr<File> File::create_in_memory(std::uint64_t size) {
  size = std::max(size, kVStoreHeaderSize);
  auto buf = aligned_zeroed(size);
  if (!buf) {
    fmt::print(stderr, "in-memory vstore allocation failed at construction (OOM)\n");
    std::abort();
  }
  std::unique_ptr<File> f(new File());
  f->owned_ = std::move(*buf);
  f->data_ = f->owned_.get();
  f->size_ = size;
  write_file_header(f->data_);
  return f;
}

std::uint64_t File::created_ms() const { return get_u64(data_ + 8); }

void File::align_to_header() { align_ = align_of_version(get_u16(data_ + 4)); }

Status File::check_writable() const {
  if (read_only_) return std::unexpected(read_only_error());
  return {};
}

std::optional<DiskNodeHeader> File::read_node_header(std::uint64_t offset) const {
  std::array<std::uint8_t, 64> b;
  if (!header_bytes(offset, b)) return std::nullopt;
  auto h = DiskNodeHeader::from_bytes(b);
  if (h.data_offset % 4 != 0) return std::nullopt;
  return h;
}

bool File::header_fits(std::uint64_t offset) const {
  return offset <= kU64Max - 64 && offset % align_ == 0 && offset + 64 <= size_;
}

bool File::header_bytes(std::uint64_t offset, std::span<std::uint8_t, 64> out) const {
  if (!header_fits(offset)) return false;
  if (copies_from_mapping()) return guarded_copy(out.data(), data_ + offset, 64, data_ + offset);
  std::memcpy(out.data(), data_ + offset, 64);
  return true;
}

Status File::store_bytes(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  ZR_TRY(check_writable());
  if (at > size_ || bytes.size() > size_ - at) {
    return std::unexpected(Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "out of bounds")));
  }
  if (bytes.empty()) return {};
  if (!copies_from_mapping()) {
    std::memcpy(data_ + at, bytes.data(), bytes.size());
    return {};
  }
  if (!guarded_copy(data_ + at, bytes.data(), bytes.size(), data_ + at)) {
    return std::unexpected(Error::io(IoError::custom(
        IoErrorKind::UnexpectedEof,
        fmt::format("vector-store file {}: writing {} bytes at {}: the file ends before them",
                    path_, bytes.size(), at))));
  }
  return {};
}

Error File::read_error(std::uint64_t len, std::uint64_t at, const Error& why) const {
  return Error::io(IoError::custom(IoErrorKind::InvalidData,
                                   fmt::format("vector-store file {}: reading {} bytes at {}: {}",
                                               path_, len, at, why.to_string())));
}

Result<bool> File::pread_bytes(std::uint64_t at, std::span<std::uint8_t> out) const {
  return copy_bytes(at, out, false);
}

bool File::copies_from_mapping() const {
  return mapped_ && data_ != nullptr && g_handler_installed.load(std::memory_order_acquire);
}

Result<bool> File::copy_bytes(std::uint64_t at, std::span<std::uint8_t> out,
                              bool from_mapping) const {
  if (at > size_ || out.size() > size_ - at) return false;
  if (out.empty()) return true;
  if (from_mapping && copies_from_mapping()) {
    if (!guarded_copy(out.data(), data_ + at, out.size(), data_ + at)) {
      return std::unexpected(read_error(
          out.size(), at,
          Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "the file ends before it"))));
    }
    return true;
  }
  if (!fd_.valid()) {
    if (data_ == nullptr) return false;
    std::memcpy(out.data(), data_ + at, out.size());
    return true;
  }
  auto read = pread_exact(fd_.get(), out.data(), out.size(), at);
  if (!read) return std::unexpected(read_error(out.size(), at, read.error()));
  return true;
}

Result<std::optional<RecordRead>> File::pread_record(std::uint64_t offset, RecordBuffer& buf,
                                                     std::uint64_t read_to) const {
  if (!header_fits(offset)) return std::nullopt;
  auto held = [&](std::uint64_t at, std::uint64_t len) { return buf.holds(*this, at, len); };
  // Reads [at, at + len) (clipped to the file) into the buffer, replacing what it held.
  auto fill = [&](std::uint64_t at, std::uint64_t len) -> Status {
    buf.forget();
    len = std::min(len, size_ - at);
    if (buf.bytes_.size() < len) buf.bytes_.resize(static_cast<std::size_t>(len));
    const bool in = ZR_TRY(copy_bytes(at, std::span(buf.bytes_).first(len), buf.from_mapping_));
    if (!in) return {};
    buf.file_ = this;
    buf.lo_ = at;
    buf.hi_ = at + len;
    return {};
  };
  if (!held(offset, 64)) {
    const std::uint64_t want = std::max(buf.last_record_, std::uint64_t{64});
    const std::uint64_t end = std::max(read_to, offset + std::min(want, size_ - offset));
    ZR_TRY(fill(offset, end - offset));
    if (!held(offset, 64)) return std::nullopt;
  }
  RecordRead r;
  r.header = DiskNodeHeader::from_bytes(
      std::span<const std::uint8_t, 64>(buf.bytes_.data() + (offset - buf.lo_), 64));
  if (r.header.data_offset % 4 != 0) return std::nullopt;
  const std::uint64_t at = r.header.data_offset;
  const std::uint64_t len = r.header.data_bytes();
  if (at > size_ || len > size_ - at) return r;
  if (at >= offset) buf.last_record_ = std::min<std::uint64_t>(at - offset + len, 1 << 16);
  if (!held(at, len)) {
    ZR_TRY(fill(at, len));
    if (!held(at, len)) return r;
  }
  r.data = std::span<const std::uint8_t>(buf.bytes_.data() + (at - buf.lo_), len);
  return r;
}

Status File::pread_records(std::span<const std::uint64_t> offsets, std::uint64_t record_bytes,
                           RecordBatch& out) const {
  // Records closer than this after the end of the one before are read with it: copying the
  // bytes between costs less than a read of their own.
  constexpr std::uint64_t kJoinGap = 4096;
  constexpr std::uint64_t kJoinMax = 65'536;
  // Buffer positions stay 16-byte aligned, as record offsets are: floats stay aligned.
  constexpr std::uint64_t kAlign = 16;
  const std::size_t n = offsets.size();
  out.records_.assign(n, std::nullopt);
  if (n == 0) return {};
  record_bytes = std::clamp<std::uint64_t>(record_bytes, 64, kJoinMax);
  // A range of the file [from, to) read at `pos` of the buffer.
  struct Range {
    std::uint64_t from, to, pos;
  };
  std::vector<Range> ranges;
  // Per offset: the range holding its header (npos: none, refused as read_node_header refuses
  // it), then its data's range and position (npos: no data within the file).
  constexpr std::size_t npos = ~std::size_t{0};
  std::vector<std::size_t> head(n, npos);
  std::vector<std::size_t> data_at(n, npos);
  std::uint64_t total = 0;
  auto add_range = [&](std::uint64_t from, std::uint64_t to) {
    ranges.push_back({from, to, total});
    total += round_up(to - from, kAlign);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t o = offsets[i];
    if (!header_fits(o)) continue;
    const std::uint64_t end = o + std::min(record_bytes, size_ - o);
    if (!ranges.empty()) {
      Range& last = ranges.back();
      if (o >= last.from && o <= last.to + kJoinGap && end - last.from <= kJoinMax) {
        total -= round_up(last.to - last.from, kAlign);
        last.to = std::max(last.to, end);
        total += round_up(last.to - last.from, kAlign);
        head[i] = ranges.size() - 1;
        continue;
      }
    }
    add_range(o, end);
    head[i] = ranges.size() - 1;
  }
  // Reads ranges [first, ranges.size()) into the buffer.
  auto read = [&](std::size_t first) -> Status {
    if (out.bytes_.size() < total) out.bytes_.resize(static_cast<std::size_t>(total));
    if (!fd_.valid() || (out.from_mapping_ && copies_from_mapping())) {
      if (copies_from_mapping() && first < ranges.size()) {
        // The batch's copies under one guard: a guard each cost a scan of many small records
        // as much as their bytes, and more with every thread copying at once.
        std::vector<GuardedCopy> copies;
        copies.reserve(ranges.size() - first);
        std::uint64_t lo = size_, hi = 0;
        for (std::size_t r = first; r < ranges.size(); ++r) {
          const Range& g = ranges[r];
          copies.push_back({out.bytes_.data() + g.pos, data_ + g.from, g.to - g.from});
          lo = std::min(lo, g.from);
          hi = std::max(hi, g.to);
        }
        if (guarded_copies(copies, data_ + lo, data_ + hi)) return {};
        // A page faulted (the file was cut short): copied one at a time, the failing one names
        // itself.
      }
      for (std::size_t r = first; r < ranges.size(); ++r) {
        const Range& g = ranges[r];
        ZR_TRY(copy_bytes(g.from, std::span(out.bytes_).subspan(g.pos, g.to - g.from), true));
      }
      return {};
    }
    std::vector<index::FileRead> reads;
    reads.reserve(ranges.size() - first);
    for (std::size_t r = first; r < ranges.size(); ++r) {
      reads.push_back({fd_.get(), ranges[r].from, out.bytes_.data() + ranges[r].pos,
                       ranges[r].to - ranges[r].from, 0});
    }
    index::read_batch(reads);
    for (const index::FileRead& r : reads) {
      if (r.result == static_cast<std::int64_t>(r.len)) continue;
      // Every range lies within size(): the file is shorter than when it was mapped.
      const Error why = r.result < 0 ? Error::io_errno(static_cast<int>(-r.result))
                                     : Error::io(IoError::custom(IoErrorKind::UnexpectedEof,
                                                                 "failed to fill whole buffer"));
      return std::unexpected(read_error(r.len, r.offset, why));
    }
    return {};
  };
  if (!fd_.valid() && data_ == nullptr) return {};
  ZR_TRY(read(0));
  auto header_of = [&](std::size_t i) {
    const Range& r = ranges[head[i]];
    return DiskNodeHeader::from_bytes(
        std::span<const std::uint8_t, 64>(out.bytes_.data() + r.pos + (offsets[i] - r.from), 64));
  };
  // Data outside the range read is read in a second batch.
  const std::size_t first_extra = ranges.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (head[i] == npos) continue;
    const DiskNodeHeader h = header_of(i);
    if (h.data_offset % 4 != 0) {
      head[i] = npos;
      continue;
    }
    const std::uint64_t at = h.data_offset;
    const std::uint64_t len = h.data_bytes();
    if (at > size_ || len > size_ - at) continue;
    const Range& r = ranges[head[i]];
    if (at >= r.from && at <= r.to && len <= r.to - at) {
      data_at[i] = head[i];
      continue;
    }
    add_range(at, at + len);
    data_at[i] = ranges.size() - 1;
  }
  if (ranges.size() > first_extra) ZR_TRY(read(first_extra));
  for (std::size_t i = 0; i < n; ++i) {
    if (head[i] == npos) continue;
    RecordRead rec;
    rec.header = header_of(i);
    if (data_at[i] != npos) {
      const Range& r = ranges[data_at[i]];
      rec.data = std::span<const std::uint8_t>(
          out.bytes_.data() + r.pos + (rec.header.data_offset - r.from), rec.header.data_bytes());
    }
    out.records_[i] = rec;
  }
  return {};
}

std::optional<index::DiskNodeHeader> File::read_header(std::uint64_t offset) const {
  // The vector index reads the floats after it through the mapping anyway: no guard here.
  if (!header_fits(offset)) return std::nullopt;
  index::DiskNodeHeader h;
  std::memcpy(h.bytes.data(), data_ + offset, 64);
  if (h.data_offset() % 4 != 0) return std::nullopt;
  return h;
}

Status File::write_header(std::uint64_t offset, const DiskNodeHeader& header) {
  if (offset % align_ != 0) {
    return std::unexpected(Error::io(IoError::custom(IoErrorKind::InvalidInput, "misaligned")));
  }
  if (offset > kU64Max - 64 || offset + 64 > size_) {
    return std::unexpected(Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "out of bounds")));
  }
  auto b = header.to_bytes();
  return store_bytes(offset, b);
}

Status File::save_cursor() {
  std::array<std::uint8_t, 8> b;
  put_u64(b.data(), held_cursor_ ? std::min(*held_cursor_, cursor_) : cursor_);
  return store_bytes(16, b);
}

Result<std::span<std::uint8_t>> File::as_mut_slice() {
  ZR_TRY(check_writable());
  return std::span<std::uint8_t>(data_, static_cast<std::size_t>(size_));
}

Status File::sync() {
  if (!mapped_ || read_only_) return {};
  if (::msync(data_, map_len_, MS_SYNC) != 0) {
    return std::unexpected(Error::io_errno(errno));
  }
  return {};
}

void File::release_pages(std::uint64_t from, std::uint64_t len) const {
  if (!mapped_ || in_memory() || len == 0 || from > size_ || len > size_ - from) return;
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto a = reinterpret_cast<std::uintptr_t>(data_ + from);
  auto b = a + len;
  a = (a + page - 1) & ~(page - 1);
  b &= ~(page - 1);
  if (b > a) (void)::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

Status File::sync_durable() {
  ZR_TRY(sync());
  if (fd_.valid() && !read_only_) ZR_TRY(full_sync(fd_.get()));
  return {};
}

void File::adopt(File&& other) {
  unmap();
  fd_ = std::move(other.fd_);
  data_ = other.data_;
  size_ = other.size_;
  cursor_ = other.cursor_;
  mapped_ = other.mapped_;
  map_len_ = other.map_len_;
  map_ = std::move(other.map_);
  owned_ = std::move(other.owned_);
  // The renamed-in file keeps the version it was written with.
  if (data_ != nullptr && size_ >= kVStoreHeaderSize) align_to_header();
  other.data_ = nullptr;
  other.mapped_ = false;
  other.map_len_ = 0;
  other.size_ = 0;
}

Status File::grow_to(std::uint64_t new_size) {
  if (new_size < size_) {
    return std::unexpected(Error::validation(
        "new_size",
        fmt::format("grow_to called with new_size {} < current size {}", new_size, size_)));
  }
  if (!mapped_ && !fd_.valid()) {
    if (owned_ && size_ < new_size) {
      auto buf = ZR_TRY(aligned_zeroed(new_size));
      std::memcpy(buf.get(), data_, static_cast<std::size_t>(size_));
      owned_ = std::move(buf);
      data_ = owned_.get();
    }
    size_ = new_size;
    return {};
  }
  ZR_TRY(sync());
  if (!fd_.valid()) return std::unexpected(Error::validation("backing_file", "no backing file"));
  if (new_size > kI64Max) {
    return std::unexpected(
        Error::io(IoError::custom(IoErrorKind::InvalidInput, "new size exceeds the file limit")));
  }
  // Blocks are reserved before the larger mapping exists, so a full disk is an error here
  // rather than a bus fault on the first store into the new space.
  ZR_TRY(reserve_space(fd_.get(), size_, new_size - size_, size_, path_));
  // The size follows the new mapping, so it never exceeds what is mapped.
  return remap_mut();
}

Status File::remap_mut() {
  if (read_only_) return std::unexpected(Error::validation("read_only", "read-only"));
  if (!mapped_ && !fd_.valid()) return {};
  if (!fd_.valid()) return std::unexpected(Error::validation("backing_file", "no backing file"));
  return map_file(true);
}

Status File::replace_backing_file(std::uint64_t new_size) {
  if (read_only_) return std::unexpected(Error::validation("read_only", "read-only"));
  if (!mapped_ && !fd_.valid()) {
    // Never report more bytes than the buffer holds.
    if (new_size > size_) ZR_TRY(grow_to(new_size));
    return {};
  }
  // The new descriptor is kept only once its mapping exists; until then the store goes on
  // with the old file and mapping.
  UniqueFd fd = ZR_TRY(open_file(path_, O_RDWR));
  (void)new_size;  // the size is the renamed-in file's, read when it is mapped
  ZR_TRY(map_fd(fd.get(), true));
  fd_ = std::move(fd);
  if (size_ >= kVStoreHeaderSize) align_to_header();
  return {};
}

std::uint64_t vstore_growth_target(std::uint64_t size, std::uint64_t required) {
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kTop = kU64Max & ~(kPage - 1);
  const std::uint64_t step = std::min(size, kVStoreMaxGrowthStep);
  const std::uint64_t grown = size > kTop - step ? kTop : size + step;
  const std::uint64_t padded = required > kTop - 2 * kPage ? kTop : required + kPage;
  const std::uint64_t target = std::max(grown, padded);
  return target > kTop - (kPage - 1) ? kTop : (target + kPage - 1) & ~(kPage - 1);
}

Result<std::uint64_t> write_record_to_vstore(File& file, const VStoreNode& node) {
  const std::uint64_t c = file.cursor();
  VStoreForm form = VStoreForm::None;
  std::uint64_t len = 0;
  std::span<const std::uint8_t> data;
  std::optional<float> scale;
  if (const auto* v = node.vector) {
    using VR = VectorRepresentations;
    if (const auto* full = v->get<VR::Full>()) {
      form = VStoreForm::F32;
      len = full->values.size();
      data = {reinterpret_cast<const std::uint8_t*>(full->values.data()), full->values.size() * 4};
    } else if (v->get<VR::MmapFull>()) {
      if (auto view = v->as_f32_slice()) {
        form = VStoreForm::F32;
        len = view->size();
        data = {reinterpret_cast<const std::uint8_t*>(view->data()), view->size() * 4};
      }
    } else if (const auto* bin = v->get<VR::Binary>()) {
      form = VStoreForm::Binary;
      len = bin->words.size();
      data = {reinterpret_cast<const std::uint8_t*>(bin->words.data()), bin->words.size() * 8};
    } else if (const auto* t = v->get<VR::Turbo>()) {
      form = VStoreForm::U8;
      len = t->bytes.size();
      data = t->bytes;
    } else if (const auto* q = v->get<VR::Sq8>()) {
      form = VStoreForm::Sq8;
      len = q->codes.size();
      data = {reinterpret_cast<const std::uint8_t*>(q->codes.data()), q->codes.size()};
      scale = q->scale;
    }
  }
  if (len > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error::vector_len_overflow(node.id, len, 4294967295u));
  }
  if (node.edge_count >= 65536) {
    return std::unexpected(Error::edge_count_overflow(node.id, node.edge_count, 65535));
  }
  const std::uint64_t e = data.size() + (scale ? 4 : 0);
  const std::uint64_t required = c > kU64Max - 64 - e ? kU64Max : c + 64 + e;
  if (file.size() < required) ZR_TRY(file.grow_to(vstore_growth_target(file.size(), required)));
  DiskNodeHeader h;
  h.id = node.id;
  h.bitset0 = node.bitset_words.size() > 0 ? node.bitset_words[0] : 0;
  h.bitset1 = node.bitset_words.size() > 1 ? node.bitset_words[1] : 0;
  h.data_offset = c + 64;
  h.confidence = node.confidence;
  h.importance = node.importance;
  h.vector_len = static_cast<std::uint32_t>(len);
  h.flags = (node.flags & ~(std::uint32_t{0xF} << 10)) | (static_cast<std::uint32_t>(form) << 10);
  h.edge_count = static_cast<std::uint16_t>(node.edge_count);
  h.tier = node.hot ? 1 : 0;
  ZR_TRY(file.write_header(c, h));
  // Little-endian host: the in-memory element bytes are the file bytes.
  ZR_TRY(file.store_bytes(c + 64, data));
  if (scale) {
    std::array<std::uint8_t, 4> b;
    put_f32(b.data(), *scale);
    ZR_TRY(file.store_bytes(c + 64 + data.size(), b));
  }
  file.set_cursor(round_up(required, file.record_align()));
  ZR_TRY(file.save_cursor());
  return c;
}

Result<std::uint64_t> write_node_to_vstore(File& file, const UnifiedNode& node) {
  VStoreNode n;
  n.id = node.id;
  n.bitset_words = node.bitset.words();
  n.confidence = node.confidence_score;
  n.importance = node.importance;
  n.flags = node.flags;
  n.edge_count = node.edges.size();
  n.hot = node.tier == NodeTier::Hot;
  n.vector = &node.vector;
  return write_record_to_vstore(file, n);
}

}  // namespace zuruver::storage
