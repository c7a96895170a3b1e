// The index file "vector_index.bin": image writer and reader, durable save, load and remap.
// The layout is documented in docs/index_file_format.md.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <xxhash.h>
// The library's run-time choice of its widest vector code for the XXH3 calls below.
#include <xxh_x86dispatch.h>

#include "core/codec.h"
#include "core/le.h"
#include "core/log.h"
#include "index/cp_index.h"
#include "index/internal/codes.h"
#include "index/internal/helpers.h"
#include "index/ivf.h"
#include "index/similarity.h"

namespace zuruver::index {

// A shared read-write mapping of a whole file; unmapped and closed on destruction.
struct FileMapping {
  int fd = -1;
  void* addr = MAP_FAILED;
  std::size_t len = 0;

  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() {
    if (addr != MAP_FAILED) munmap(addr, len);
    if (fd >= 0) ::close(fd);
  }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(addr), len};
  }
};

namespace {

constexpr std::uint16_t kVersion = 10;
constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'N', 'D', 'X'};
// The smallest node record: id, empty bitset, offset, type, length, layer count (version 8:
// u64 length and layer count; 9: u32; 10: one-byte varints and a list byte count).
constexpr std::uint64_t kMinRecordV8 = 45;
constexpr std::uint64_t kMinRecordV9 = 37;
constexpr std::uint64_t kMinRecord = 22;
// Vector type of a record whose floats the vector store holds (version 9).
constexpr std::uint8_t kStoreF32 = 5;

// The check stored for a vector kept by the vector store: XXH3-64 of its little-endian floats.
std::uint64_t float_check(const std::uint8_t* le_bytes, std::size_t n) {
  return XXH3_64bits(le_bytes, n);
}
std::uint64_t float_check(std::span<const float> v) {
  if constexpr (std::endian::native == std::endian::little) {
    return float_check(reinterpret_cast<const std::uint8_t*>(v.data()), 4 * v.size());
  } else {
    std::vector<std::uint8_t> b(4 * v.size());
    for (std::size_t k = 0; k < v.size(); ++k) le::put_f32(b.data() + 4 * k, v[k]);
    return float_check(b.data(), b.size());
  }
}

Error invalid_data(std::string msg) {
  return Error::io(IoError::custom(IoErrorKind::InvalidData, std::move(msg)));
}
Error truncated(std::string_view field) {
  return Error::io(IoError::custom(IoErrorKind::UnexpectedEof, fmt::format("Truncated {}", field)));
}

// ---- writing ------------------------------------------------------------------------------

// Where an image goes; counts bytes so padding can be computed from the file start.
class Sink {
 public:
  virtual ~Sink() = default;
  void put(const void* p, std::size_t n) {
    written_ += n;
    write(static_cast<const std::uint8_t*>(p), n);
  }
  void u8(std::uint8_t v) { put(&v, 1); }
  void u16(std::uint16_t v) {
    std::uint8_t b[2];
    le::put_u16(b, v);
    put(b, 2);
  }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    le::put_u32(b, v);
    put(b, 4);
  }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    le::put_u64(b, v);
    put(b, 8);
  }
  void u128(u128 v) {
    u64(static_cast<std::uint64_t>(v));
    u64(static_cast<std::uint64_t>(v >> 64));
  }
  // An LEB128 varint, as the shared record codec writes it.
  void varint(std::uint64_t v) {
    scratch_.clear();
    Encoder(scratch_).put_u64(v);
    put(scratch_.data(), scratch_.size());
  }
  std::uint64_t written() const { return written_; }

 protected:
  virtual void write(const std::uint8_t* p, std::size_t n) = 0;

 private:
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> scratch_;
};

class VecSink final : public Sink {
 public:
  std::vector<std::uint8_t> out;

 protected:
  void write(const std::uint8_t* p, std::size_t n) override { out.insert(out.end(), p, p + n); }
};

Status write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error());
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Buffered writes to a file descriptor; the first failure sticks and later writes are dropped.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) { buf_.reserve(kBuf); }
  Status finish() {
    flush();
    return status_;
  }

 protected:
  void write(const std::uint8_t* p, std::size_t n) override {
    if (!status_) return;
    if (buf_.size() + n > kBuf) flush();
    if (n >= kBuf) {
      if (status_) status_ = write_all(fd_, p, n);
      return;
    }
    buf_.insert(buf_.end(), p, p + n);
  }

 private:
  static constexpr std::size_t kBuf = 8192;
  void flush() {
    if (status_ && !buf_.empty()) status_ = write_all(fd_, buf_.data(), buf_.size());
    buf_.clear();
  }
  int fd_;
  std::vector<std::uint8_t> buf_;
  Status status_;
};

std::uint64_t now_ms() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error());
  }
  return {};
}

Status sync_dir(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  Status st = fsync_fd(fd);
  ::close(fd);
  return st;
}

std::filesystem::path temp_path_of(const std::filesystem::path& path) {
  std::filesystem::path t = path;
  t.replace_extension("bin.tmp");
  return t;
}

// Writes a file through a temporary file beside it: write, fsync, rename over `path`, fsync
// the folder. The temporary file is removed on failure. `fill` writes the content to a sink.
template <class Fill>
Status replace_file_durably(const std::filesystem::path& path, Fill&& fill) {
  const std::filesystem::path tmp = temp_path_of(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  FdSink sink(fd);
  Status st = fill(static_cast<Sink&>(sink));
  Status wr = sink.finish();
  if (st && !wr) st = std::move(wr);
  if (st) st = fsync_fd(fd);
  if (::close(fd) != 0 && st) st = std::unexpected(Error::last_os_error());
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = std::unexpected(Error::last_os_error());
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return sync_dir(path);
}

// Maps the whole file at `path` shared, readable and writable.
Result<std::shared_ptr<FileMapping>> map_file(const std::filesystem::path& path) {
  auto m = std::make_shared<FileMapping>();
  m->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (m->fd < 0) return std::unexpected(Error::last_os_error());
  struct stat st {};
  if (fstat(m->fd, &st) != 0) return std::unexpected(Error::last_os_error());
  if (st.st_size <= 0) return std::unexpected(invalid_data("index file is empty"));
  m->len = static_cast<std::size_t>(st.st_size);
  m->addr = mmap(nullptr, m->len, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
  if (m->addr == MAP_FAILED) return std::unexpected(Error::last_os_error());
  return m;
}

// ---- reading ------------------------------------------------------------------------------

// Reads a varint of at most kBits bits from [p, end) into `out`: the bytes it took, 0 when the
// input ends inside it, -1 when it is longer or wider than kBits (the shared codec's rules).
// Inline: a load decodes one per list entry, and a call each cost a tenth of a 1M-record open.
template <unsigned kBits>
[[gnu::always_inline]] inline int read_varint(const std::uint8_t* p, const std::uint8_t* end,
                                              std::uint64_t& out) {
  constexpr unsigned kMaxBytes = (kBits + 6) / 7;
  constexpr unsigned kLastBits = kBits - 7 * (kMaxBytes - 1);
  std::uint64_t v = 0;
  for (unsigned i = 0; i < kMaxBytes; ++i) {
    if (p + i == end) return 0;
    const std::uint8_t byte = p[i];
    v |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (i + 1 == kMaxBytes && (byte >> kLastBits) != 0) return -1;
      out = v;
      return static_cast<int>(i + 1);
    }
  }
  return -1;
}

Error varint_error(int got, std::string_view field) {
  if (got == 0) return truncated(field);
  return invalid_data(fmt::format("{} varint overflow", field));
}

struct Cursor {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;

  std::size_t remaining() const { return b.size() - pos; }
  Result<std::span<const std::uint8_t>> take(std::uint64_t n, std::string_view field) {
    if (n > remaining()) return std::unexpected(truncated(field));
    auto s = b.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return s;
  }
  Result<std::uint64_t> u64(std::string_view field) {
    auto s = take(8, field);
    if (!s) return std::unexpected(s.error());
    return le::get_u64(s->data());
  }
  Result<std::uint32_t> u32(std::string_view field) {
    auto s = take(4, field);
    if (!s) return std::unexpected(s.error());
    return le::get_u32(s->data());
  }
  Result<std::uint8_t> u8(std::string_view field) {
    auto s = take(1, field);
    if (!s) return std::unexpected(s.error());
    return (*s)[0];
  }
  Result<u128> id(std::string_view field) {
    auto s = take(16, field);
    if (!s) return std::unexpected(s.error());
    return u128{le::get_u64(s->data())} | (u128{le::get_u64(s->data() + 8)} << 64);
  }
  // A varint of at most 32 bits, or 64 when `wide`.
  Result<std::uint64_t> varint(std::string_view field, bool wide = false) {
    std::uint64_t v = 0;
    const std::uint8_t* p = b.data() + pos;
    const std::uint8_t* end = b.data() + b.size();
    const int got = wide ? read_varint<64>(p, end, v) : read_varint<32>(p, end, v);
    if (got <= 0) return std::unexpected(varint_error(got, field));
    pos += static_cast<std::size_t>(got);
    return v;
  }
};

#define IDX_TRY(var, expr)                               \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// A record of the image, as the load needs it: positions in the image rather than copies. Left
// unset until filled (the load writes every field).
struct LoadedRecord {
  // The filter words (little-endian u64) in the image.
  std::size_t bits_pos;
  std::uint32_t nwords;
  std::uint8_t vtype;
  std::uint64_t storage_offset;
  // The vector as found in the image (type, byte position, element count, sq8 scale): it is
  // built only when the record is kept, right before its floats move into the slot, so one
  // heap block is reused instead of a fresh one per record.
  std::size_t vpos;
  std::size_t vlen;
  float scale;
  std::uint64_t check;  // of a vector the vector store holds
  // The record's lists in the image: `layers` of them from `lists_pos`, each its count, then
  // its entries (16-byte ids up to version 8, u32 record numbers in version 9, varint steps
  // between ascending record numbers in `lists_len` bytes from version 10). They are decoded
  // straight into slots when the index is assembled, with no copies in between.
  std::size_t lists_pos;
  std::size_t lists_len;
  std::size_t layers;
};

// The room for layer-0 lists in each slot's block of a loaded graph: what four lists in five
// need, a multiple of 4 and at most `most` (the width the build sized it for). Pruning keeps
// most lists far below their width, so a block sized for the width would be mostly empty, and
// the graph is the largest thing a query process holds apart from the vectors; the longer lists
// take blocks of their own length.
std::uint32_t loaded_inline_room(std::span<const LoadedRecord> recs, const std::uint8_t* image,
                                 std::uint16_t version, std::uint32_t most) {
  // Lists by length; the ones longer than `most` in the last.
  std::vector<std::size_t> by_len(std::size_t{most} + 2, 0);
  std::size_t total = 0;
  for (const LoadedRecord& r : recs) {
    if (r.layers == 0) continue;
    // Version 10 counts are checked only when the lists are decoded: a bad one is taken as 0.
    std::uint64_t n = 0;
    if (version >= 10) {
      const std::uint8_t* p = image + r.lists_pos;
      if (read_varint<32>(p, p + r.lists_len, n) <= 0) n = 0;
    } else {
      n = version == 9 ? le::get_u32(image + r.lists_pos) : le::get_u64(image + r.lists_pos);
    }
    ++by_len[static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{most} + 1))];
    ++total;
  }
  const std::size_t want = total - total / 5;
  std::size_t seen = 0;
  for (std::uint32_t len = 0; len <= most; ++len) {
    seen += by_len[len];
    if (seen >= want && total > 0) return std::min(most, (len + 3) & ~std::uint32_t{3});
  }
  return most;
}

VectorRepresentations build_vector(const LoadedRecord& r, const std::uint8_t* image) {
  const std::uint8_t* raw = image + r.vpos;
  switch (r.vtype) {
    case 1: {
      std::vector<float> v(r.vlen);
      if constexpr (std::endian::native == std::endian::little) {
        if (!v.empty()) std::memcpy(v.data(), raw, 4 * v.size());
      } else {
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = le::get_f32(raw + 4 * k);
      }
      return vec::make_full(std::move(v));
    }
    case 2: {
      std::vector<std::uint64_t> w(r.vlen);
      for (std::size_t k = 0; k < w.size(); ++k) w[k] = le::get_u64(raw + 8 * k);
      return vec::make_binary(std::move(w));
    }
    case 3:
      return vec::make_turbo(std::vector<std::uint8_t>(raw, raw + r.vlen));
    case 4: {
      std::vector<std::int8_t> codes(r.vlen);
      if (!codes.empty()) std::memcpy(codes.data(), raw, codes.size());
      return vec::make_sq8(std::move(codes), r.scale);
    }
    default:
      return vec::make_none();
  }
}

// Hands back the whole pages of [from, to) of a read-only mapping: read again, they come back
// from the file.
void drop_pages(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  to = std::min(to, bytes.size());
  if (from >= to) return;
  const auto a = (reinterpret_cast<std::uintptr_t>(bytes.data() + from) + page - 1) & ~(page - 1);
  const auto b = reinterpret_cast<std::uintptr_t>(bytes.data() + to) & ~(page - 1);
  if (b > a) (void)madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

// Maps the pages of [0, end) of a store mapping (clipped to it) at once; a kernel without
// MADV_POPULATE_READ leaves them to fault in one at a time.
void populate(std::span<const std::uint8_t> bytes, std::uint64_t end) {
#ifdef MADV_POPULATE_READ
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(end, bytes.size()));
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t aligned = start & ~(page - 1);
  if (len > 0) (void)madvise(reinterpret_cast<void*>(aligned), len + (start - aligned), MADV_POPULATE_READ);
#else
  (void)bytes;
  (void)end;
#endif
}

// The little-endian floats of node `id` in the store record at `offset` (low 4 bits: the
// store file): the record must be that node's, of the f32 form and `len` floats long, with its
// floats inside the file. Else why not.
// Where the floats of node `id` lie in a store file of `size` bytes, by the header `h` of the
// record the node's storage offset names: the record must be that node's, of the f32 form and
// `len` floats long, with its floats inside the file. Else why not.
std::expected<std::uint64_t, const char*> record_floats_at(const DiskNodeHeader& h, u128 id,
                                                           std::size_t len, std::uint64_t size) {
  const u128 got =
      u128{le::get_u64(h.bytes.data())} | (u128{le::get_u64(h.bytes.data() + 8)} << 64);
  if (got != id) return std::unexpected("another node's record");
  const std::uint32_t form = h.vector_form();
  if (!(form == 1 || (form == 0 && h.vector_len() != 0)) || h.vector_len() != len)
    return std::unexpected("another vector form or length");
  const std::uint64_t off = h.data_offset();
  if (off > size || 4 * std::uint64_t{len} > size - off)
    return std::unexpected("vector past the file end");
  return off;
}

std::expected<const std::uint8_t*, const char*> store_floats(StoreFiles stores, u128 id,
                                                             std::uint64_t offset,
                                                             std::size_t len) {
  const std::size_t seg = store_file_of(offset);
  if (seg >= stores.size() || stores[seg] == nullptr) return std::unexpected("no such store file");
  const VectorStoreRef& store = *stores[seg];
  const auto h = store.read_header(store_record_of(offset));
  if (!h) return std::unexpected("no record there");
  const auto bytes = store.mmap_bytes();
  auto off = record_floats_at(*h, id, len, bytes.size());
  if (!off) return std::unexpected(off.error());
  return bytes.data() + *off;
}

// A buffer of anonymous memory that goes back to the system with it (a heap block of this size
// would move the allocator's thresholds and could stay resident after the load).
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() {
    if (p_) ::munmap(p_, cap_);
  }
  // At least n bytes (contents not kept); null when the memory cannot be had.
  std::uint8_t* get(std::size_t n) {
    if (n <= cap_) return p_;
    if (p_) ::munmap(p_, cap_);
    p_ = nullptr;
    cap_ = 0;
    const std::size_t len = std::max<std::size_t>(n, 4u << 20);
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    p_ = static_cast<std::uint8_t*>(m);
    cap_ = len;
    return p_;
  }

 private:
  std::uint8_t* p_ = nullptr;
  std::size_t cap_ = 0;
};

// Reads [at, at + n) of the file behind `fd` into `out`; false on an error or a short read.
bool read_exactly(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Bytes of one store file read for a chunk of records: [lo, hi) of the file, or nothing when
// the records lie too far apart (each is then read by itself).
struct StoreSpan {
  std::uint64_t lo = ~std::uint64_t{0};
  std::uint64_t hi = 0;
  const std::uint8_t* data = nullptr;
  // [at, at + n) when the span holds it, else null.
  const std::uint8_t* find(std::uint64_t at, std::uint64_t n) const {
    if (!data || at < lo || at > hi || n > hi - at) return nullptr;
    return data + (at - lo);
  }
};

// The floats of a record the vector store holds, found by store_floats and passing the stored
// check. Anything else (a store re-laid out, cut, damaged, or written after the index file) is
// an error: the index is then rebuilt from the store, never searched with another vector.
Result<const std::uint8_t*> checked_store_floats(const LoadedRecord& r, u128 id,
                                                 StoreFiles stores) {
  auto mismatch = [&](std::string_view why) {
    return std::unexpected(invalid_data(
        fmt::format("vector store record of node {} at offset {} does not match the index file: {}",
                    node_id_to_string(id), r.storage_offset, why)));
  };
  auto raw = store_floats(stores, id, r.storage_offset, r.vlen);
  if (!raw) return mismatch(raw.error());
  if (float_check(*raw, 4 * r.vlen) != r.check) return mismatch("other floats");
  return *raw;
}

// checked_store_floats reading the store file itself instead of its mapping, so that the check
// leaves nothing of the store mapped in the process: the record's bytes come from `spans`
// (by store file) when they hold them, else from the file into `spare`. Gives the floats'
// offset in their file and the bytes read.
Result<std::pair<std::uint64_t, const std::uint8_t*>> checked_read_floats(
    const LoadedRecord& r, u128 id, StoreFiles stores, std::span<const StoreSpan> spans,
    std::vector<std::uint8_t>& spare) {
  auto mismatch = [&](std::string_view why) {
    return std::unexpected(invalid_data(
        fmt::format("vector store record of node {} at offset {} does not match the index file: {}",
                    node_id_to_string(id), r.storage_offset, why)));
  };
  const std::size_t seg = store_file_of(r.storage_offset);
  if (seg >= stores.size() || stores[seg] == nullptr) return mismatch("no such store file");
  const VectorStoreRef& store = *stores[seg];
  const StoreSpan& span = spans[seg];
  const int fd = store.file_descriptor();
  const std::uint64_t size = store.mmap_bytes().size();
  const std::uint64_t rec = store_record_of(r.storage_offset);
  // The tests read_header makes.
  if (rec % store.record_align() != 0 || rec > size || 64 > size - rec)
    return mismatch("no record there");
  DiskNodeHeader h;
  if (const std::uint8_t* b = span.find(rec, 64)) {
    std::memcpy(h.bytes.data(), b, 64);
  } else if (!read_exactly(fd, h.bytes.data(), 64, rec)) {
    return mismatch("the record cannot be read");
  }
  if (h.data_offset() % 4 != 0) return mismatch("no record there");
  const auto off = record_floats_at(h, id, r.vlen, size);
  if (!off) return mismatch(off.error());
  const std::size_t n = 4 * std::size_t{r.vlen};
  const std::uint8_t* f = span.find(*off, n);
  if (!f) {
    spare.resize(std::max<std::size_t>(n, 1));
    if (!read_exactly(fd, spare.data(), n, *off)) return mismatch("the record cannot be read");
    f = spare.data();
  }
  if (float_check(f, n) != r.check) return mismatch("other floats");
  return std::pair(*off, f);
}

// `len` little-endian floats at `raw` as an owned vector.
VectorRepresentations copy_floats(const std::uint8_t* raw, std::size_t len) {
  std::vector<float> v(len);
  if constexpr (std::endian::native == std::endian::little) {
    if (!v.empty()) std::memcpy(v.data(), raw, 4 * len);
  } else {
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = le::get_f32(raw + 4 * k);
  }
  return vec::make_full(std::move(v));
}

std::string magic_list(std::span<const std::uint8_t> m) { return fmt::format("{}", m); }

// Records per chunk of a parallel load: large enough that a chunk outweighs its scheduling.
constexpr std::size_t kLoadChunk = 4096;

// Runs body(c) for every chunk c in [0, n): on the TBB pool when `parallel` (the calling
// thread taking part), else in order in the calling thread. The body must not throw.
template <class Body>
void for_each_chunk(std::size_t n, bool parallel, Body&& body) {
  if (!parallel || n <= 1) {
    for (std::size_t c = 0; c < n; ++c) body(c);
    return;
  }
  // Isolated: a caller waiting here under its locks must not pick up an unrelated task.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const auto& r) {
      for (std::size_t c = r.begin(); c < r.end(); ++c) body(c);
    });
  });
}

}  // namespace

// ---- CPIndex: image --------------------------------------------------------------------------

namespace {
// Per record of an image: its storage offset, read once, and whether the vector store holds its
// full float vector there as the same floats.
struct StoreMatch {
  std::vector<std::uint64_t> offset;
  std::vector<std::uint8_t> same;
};

// Compares the records' floats with the store's in store order, a window of the store at a time.
// In the image's order every record would map a store page into the process, and at a million
// records that left the whole store mapped there (as much memory again as the vectors): the
// pages a window mapped for floats the index holds a copy of are handed back once it is done.
// Nodes whose floats are the store's own (a loaded index) read nothing new, and a window holding
// any keeps its pages.
StoreMatch match_store(std::span<const std::pair<std::uint32_t, NodeRef>> recs, StoreFiles stores) {
  StoreMatch m;
  m.offset.resize(recs.size());
  m.same.assign(recs.size(), 0);
  std::vector<std::uint32_t> order;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const NodeRef& r = recs[i].second;
    m.offset[i] = r->storage_offset().load(std::memory_order_relaxed);
    if (r->kind == VecKind::Full || r->kind == VecKind::MmapFull)
      order.push_back(static_cast<std::uint32_t>(i));
  }
  if (stores.empty() || std::endian::native != std::endian::little) return m;
  auto place = [&](std::uint32_t i) {
    return std::pair(store_file_of(m.offset[i]), store_record_of(m.offset[i]));
  };
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return place(a) < place(b); });

  constexpr std::uint64_t kWindow = std::uint64_t{8} << 20;
  // Past the window's end: the floats of a record that starts near it.
  constexpr std::uint64_t kSpill = std::uint64_t{64} << 10;
  std::size_t seg = ~std::size_t{0};
  std::uint64_t start = 0;
  bool copies = false, shared = false;
  auto close = [&] {
    if (copies && !shared && seg < stores.size() && stores[seg] != nullptr) {
      const std::uint64_t size = stores[seg]->mmap_bytes().size();
      if (start < size) stores[seg]->release_pages(start, std::min(kWindow + kSpill, size - start));
    }
    copies = shared = false;
  };
  for (std::uint32_t i : order) {
    const auto [file, rec] = place(i);
    if (file != seg || rec >= start + kWindow) {
      close();
      seg = file;
      start = rec & ~(kWindow - 1);
    }
    const NodeRef& r = recs[i].second;
    const auto held = store_floats(stores, r->id(), m.offset[i], r->dim);
    if (!held) continue;
    if (*held == reinterpret_cast<const std::uint8_t*>(r->fvec)) {
      shared = true;
      m.same[i] = 1;
      continue;
    }
    copies = true;
    m.same[i] = std::memcmp(*held, r->fvec, 4 * std::size_t{r->dim}) == 0;
  }
  close();
  return m;
}

// A full float vector that `stores` holds as the same floats in the record the node's storage
// offset names is not written, only its length and check: the load takes it from there. Every
// other vector (none when `stores` is empty) is written whole.
Status write_image(const CPIndex& ix, const SlotSpace& sp, const HnswNeighborIndex& nbr,
                   const IvfIndex* ivf, std::mutex& ivf_mu, StoreFiles stores, Sink& out) {
  // Records are immutable once published, so a snapshot of pointers stays valid; the count in
  // the header is the number of records actually written.
  std::vector<std::pair<std::uint32_t, NodeRef>> recs;
  // Sized once: grown by doubling, the table (near 90 bytes a node) briefly needed half as much
  // again, the largest block a save holds.
  recs.reserve(ix.node_count());
  for (NodeId id : ix.serialization_order()) {
    auto s = sp.find(id);
    if (!s) continue;
    NodeRef r = sp.node(*s);
    if (r) recs.emplace_back(*s, r);
  }
  for (const auto& [s, r] : recs) {
    if (r->kind == VecKind::MmapFull && !r->fvec)
      return std::unexpected(invalid_data("MmapFull invalid len in serialize"));
  }

  const HnswConfig& c = ix.config();
  out.put(kMagic.data(), 4);
  out.u16(kVersion);
  out.u16(0);
  out.u64(now_ms());
  out.u64(ix.max_layer());
  out.u64(c.m);
  out.u64(c.m_max0);
  out.u64(c.ef_construction);
  out.u64(c.ef_search);
  out.u64(std::bit_cast<std::uint64_t>(c.ml));
  out.u8(static_cast<std::uint8_t>(ix.distance_metric()));
  auto thr = ix.flat_threshold();
  out.u8(thr ? 1 : 0);
  if (thr) out.u64(*thr);
  out.u8(ix.index_kind() == IndexType::Ivf ? 1 : 0);
  auto ep = ix.entry_point();
  out.u8(ep ? 1 : 0);
  out.u128(ep ? *ep : 0);
  out.u64(recs.size());

  // Lists name nodes by record number; a listed node without a record of its own gets a number
  // past the records, in the table of extra ids after them.
  constexpr std::uint32_t kNoNumber = ~std::uint32_t{0};
  std::vector<std::uint32_t> number(sp.size(), kNoNumber);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::uint32_t s = recs[i].first;
    if (s >= number.size()) number.resize(std::size_t{s} + 1, kNoNumber);
    number[s] = static_cast<std::uint32_t>(i);
  }
  std::vector<u128> extra;
  auto number_of = [&](std::uint32_t m) {
    if (m >= number.size()) number.resize(std::size_t{m} + 1, kNoNumber);
    if (number[m] == kNoNumber) {
      number[m] = static_cast<std::uint32_t>(recs.size() + extra.size());
      extra.push_back(sp.id_of(m));
    }
    return number[m];
  };

  const StoreMatch stored = match_store(recs, stores);
  std::vector<std::uint32_t> tmp;
  std::vector<std::uint8_t> lists;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto& [s, r] = recs[i];
    out.u128(r->id());
    out.varint(r->nwords);
    for (std::uint32_t w = 0; w < r->nwords; ++w) out.u64(r->bits[w]);
    out.varint(stored.offset[i]);
    switch (r->kind) {
      case VecKind::Full:
      case VecKind::MmapFull: {
        if (stored.same[i]) {
          out.u8(kStoreF32);
          out.varint(r->dim);
          out.u64(float_check({r->fvec, r->dim}));
          break;
        }
        out.u8(1);
        out.varint(r->dim);
        static const std::uint8_t kZero[4] = {0, 0, 0, 0};
        out.put(kZero, (4 - out.written() % 4) % 4);
        for (std::uint32_t i = 0; i < r->dim; ++i)
          out.u32(std::bit_cast<std::uint32_t>(r->fvec[i]));
        break;
      }
      case VecKind::Binary: {
        auto w = vec::binary_words(r->repr());
        out.u8(2);
        out.varint(w.size());
        for (std::uint64_t x : w) out.u64(x);
        break;
      }
      case VecKind::Turbo: {
        auto b = vec::turbo_bytes(r->repr());
        out.u8(3);
        out.varint(b.size());
        out.put(b.data(), b.size());
        break;
      }
      case VecKind::Sq8: {
        auto codes = vec::sq8_codes(r->repr());
        out.u8(4);
        out.varint(codes.size());
        out.put(codes.data(), codes.size());
        out.u32(std::bit_cast<std::uint32_t>(vec::sq8_scale(r->repr())));
        break;
      }
      case VecKind::None:
        out.u8(0);
        out.varint(0);
        break;
    }
    // Each list as its count, then its numbers in ascending order, the first whole and each
    // other one as the step from the one before: the steps are small and take one to three
    // bytes where a number takes four. The byte count of all the lists comes first, so that a
    // reader can step over them.
    const auto layers = static_cast<std::uint32_t>(nbr.num_layers_slot(s).value_or(0));
    lists.clear();
    Encoder enc(lists);
    for (std::uint32_t L = 0; L < layers; ++L) {
      tmp.clear();
      if (const ListBlock* b = sp.list(s, L)) b->read(tmp);
      for (std::uint32_t& m : tmp) m = number_of(m);
      std::sort(tmp.begin(), tmp.end());
      enc.put_u32(static_cast<std::uint32_t>(tmp.size()));
      std::uint32_t prev = 0;
      for (std::uint32_t m : tmp) {
        enc.put_u32(m - prev);
        prev = m;
      }
    }
    out.varint(layers);
    out.varint(lists.size());
    out.put(lists.data(), lists.size());
  }
  out.u64(extra.size());
  for (u128 id : extra) out.u128(id);

  std::lock_guard g(ivf_mu);
  if (ivf) {
    std::vector<std::uint8_t> data = ivf->serialize_to_bytes();
    out.u8(1);
    out.u64(data.size());
    out.put(data.data(), data.size());
  } else {
    out.u8(0);
  }
  return {};
}
}  // namespace

Result<std::vector<std::uint8_t>> CPIndex::serialize_to_bytes() const {
  VecSink sink;
  sink.out.reserve(256 * node_count() + 128);
  Status st = write_image(*this, nbr_.space(), nbr_, ivf_.get(), ivf_mu_, {}, sink);
  if (!st) return std::unexpected(st.error());
  return std::move(sink.out);
}

Result<std::unique_ptr<CPIndex>> CPIndex::deserialize_from_bytes(
    std::span<const std::uint8_t> bytes) {
  return deserialize_image(bytes, nullptr, {});
}

Result<std::unique_ptr<CPIndex>> CPIndex::deserialize_image(std::span<const std::uint8_t> bytes,
                                                            std::vector<std::string>* violations,
                                                            StoreFiles stores, bool drop_decoded) {
  if (bytes.size() < 24) return std::unexpected(invalid_data("Index file too small"));
  std::array<std::uint8_t, 4> magic{bytes[0], bytes[1], bytes[2], bytes[3]};
  const std::uint16_t version = le::get_u16(bytes.data() + 4);
  if (magic != kMagic) {
    Error e = Error::incompatible_format(
        kMagic, kVersion, magic, version,
        fmt::format("{}: expected magic {}, found {}", "Index format mismatch", magic_list(kMagic),
                    magic_list(magic)));
    return std::unexpected(invalid_data(e.to_string()));
  }
  if (version > kVersion) {
    Error e = Error::incompatible_format(
        kMagic, kVersion, magic, version,
        fmt::format("{}: file version {} is newer than this software (max {})",
                    "Index format mismatch", version, kVersion));
    return std::unexpected(invalid_data(e.to_string()));
  }
  Cursor cur{bytes, 16};
  IDX_TRY(top_layer, cur.u64("top layer"));
  HnswConfig cfg;  // the defaults of the oldest versions
  cfg.m = 32;
  cfg.m_max0 = 64;
  cfg.ef_construction = 100;
  cfg.ml = 0.28853900817779266;  // 1 / ln 32
  cfg.distance_metric = DistanceMetric::Cosine;
  cfg.flat_threshold = 10000;
  cfg.index_type = IndexType::Hnsw;
  if (version >= 2) {
    IDX_TRY(m, cur.u64("config.m"));
    IDX_TRY(m_max0, cur.u64("config.m_max0"));
    IDX_TRY(efc, cur.u64("config.ef_construction"));
    IDX_TRY(efs, cur.u64("config.ef_search"));
    IDX_TRY(ml, cur.u64("config.ml"));
    cfg.m = m;
    cfg.m_max0 = m_max0;
    cfg.ef_construction = efc;
    cfg.ef_search = efs;
    cfg.ml = std::bit_cast<double>(ml);
  }
  if (version >= 3 && cur.remaining() >= 1) {
    std::uint8_t b = bytes[cur.pos++];
    cfg.distance_metric = b == 1   ? DistanceMetric::Euclidean
                          : b == 2 ? DistanceMetric::SparseDot
                                   : DistanceMetric::Cosine;
  }
  if (version >= 7 && cur.remaining() >= 1) {
    std::uint8_t b = bytes[cur.pos++];
    if (b == 1) {
      IDX_TRY(t, cur.u64("flat_threshold"));
      cfg.flat_threshold = t;
    } else {
      cfg.flat_threshold = std::nullopt;
    }
  }
  if (version >= 8 && cur.remaining() >= 1) {
    cfg.index_type = bytes[cur.pos++] == 1 ? IndexType::Ivf : IndexType::Hnsw;
  }
  IDX_TRY(ep_exists, cur.u8("ep_exists"));
  IDX_TRY(ep_id, cur.id("ep_id"));
  IDX_TRY(node_count, cur.u64("node_count"));
  // Lists name record numbers from version 9 (ids before), and are compact from version 10.
  const bool v9 = version >= 9;
  const bool compact = version >= 10;
  const std::uint64_t min_record = compact ? kMinRecord : v9 ? kMinRecordV9 : kMinRecordV8;
  if (node_count > cur.remaining() / min_record) {
    return std::unexpected(
        invalid_data(fmt::format("node_count ({}) exceeds plausible limit for {} remaining bytes",
                                 node_count, cur.remaining())));
  }
  // Lengths and counts are u64 up to version 8, u32 in 9, varints from 10.
  auto count = [&](Cursor& c, std::string_view field) -> Result<std::uint64_t> {
    if (compact) return c.varint(field);
    if (v9) return c.u32(field);
    return c.u64(field);
  };
  // Reads one record at `c` into `rec` and `id` (when given) and moves past it. Every check is
  // made with or without them: the first pass finds where the records start and which fails
  // first, the second fills them, chunk by chunk in parallel.
  auto parse_record = [&](Cursor& c, LoadedRecord* rec, u128* id) -> Status {
    IDX_TRY(got_id, c.id("node id"));
    std::size_t bits_at = c.pos + 4;
    std::size_t nwords = 0;
    if (compact) {
      IDX_TRY(w, c.varint("bitset word count"));
      if (w > FilterBitset::kMaxWords)
        return std::unexpected(invalid_data("FilterBitset: word_count exceeds maximum"));
      IDX_TRY(words, c.take(8 * w, "bitset words"));
      bits_at = static_cast<std::size_t>(words.data() - bytes.data());
      nwords = static_cast<std::size_t>(w);
    } else if (rec == nullptr) {
      auto bs = FilterBitset::from_bytes(bytes.subspan(c.pos));
      if (!bs) return std::unexpected(Error::io(bs.error()));
      nwords = bs->first.words().size();
      c.pos += bs->second;
    } else {
      // Checked by the first pass.
      nwords = le::get_u32(bytes.data() + c.pos);
      c.pos += 4 + 8 * nwords;
    }
    IDX_TRY(off, compact ? c.varint("storage_offset", true) : c.u64("storage_offset"));
    IDX_TRY(vtype, c.u8("vec_type"));
    IDX_TRY(vlen, count(c, "vec_len"));
    LoadedRecord r{};
    r.bits_pos = bits_at;
    r.nwords = static_cast<std::uint32_t>(nwords);
    r.storage_offset = off;
    r.vtype = vtype;
    switch (vtype) {
      case 1: {
        if (vlen > (std::uint64_t{1} << 62) - 1)
          return std::unexpected(invalid_data("vec_len overflow (f32)"));
        if (version >= 4) c.pos = std::min(bytes.size(), (c.pos + 3) & ~std::size_t{3});
        IDX_TRY(raw, c.take(vlen * 4, "f32 vec"));
        r.vpos = static_cast<std::size_t>(raw.data() - bytes.data());
        r.vlen = static_cast<std::size_t>(vlen);
        break;
      }
      case 2: {
        if (vlen > (std::uint64_t{1} << 61) - 1)
          return std::unexpected(invalid_data("vec_len overflow (binary)"));
        IDX_TRY(raw, c.take(vlen * 8, "binary vec"));
        r.vpos = static_cast<std::size_t>(raw.data() - bytes.data());
        r.vlen = static_cast<std::size_t>(vlen);
        break;
      }
      case 3: {
        IDX_TRY(raw, c.take(vlen, "turbo vec"));
        r.vpos = static_cast<std::size_t>(raw.data() - bytes.data());
        r.vlen = static_cast<std::size_t>(vlen);
        break;
      }
      case 4: {
        IDX_TRY(raw, c.take(vlen, "sq8 vec"));
        IDX_TRY(scale, c.take(4, "sq8 scale"));
        r.vpos = static_cast<std::size_t>(raw.data() - bytes.data());
        r.vlen = static_cast<std::size_t>(vlen);
        r.scale = le::get_f32(scale.data());
        break;
      }
      case kStoreF32: {
        if (!v9) {
          r.vtype = 0;
          break;
        }
        IDX_TRY(check, c.u64("vector check"));
        r.vlen = static_cast<std::size_t>(vlen);
        r.check = check;
        break;
      }
      default:
        r.vtype = 0;
        break;
    }
    IDX_TRY(layers, count(c, "layer_count"));
    if (compact) {
      // Only stepped over here: the lists are checked as they are decoded.
      IDX_TRY(len, c.varint("list bytes", true));
      if (layers > len) {
        return std::unexpected(
            invalid_data(fmt::format("layer_count ({}) exceeds remaining data", layers)));
      }
      IDX_TRY(lists, c.take(len, "neighbour lists"));
      r.lists_pos = static_cast<std::size_t>(lists.data() - bytes.data());
      r.lists_len = lists.size();
      r.layers = static_cast<std::size_t>(layers);
      if (rec) *rec = r;
      if (id) *id = got_id;
      return {};
    }
    if (layers > c.remaining() / (v9 ? 4 : 8)) {
      return std::unexpected(
          invalid_data(fmt::format("layer_count ({}) exceeds remaining data", layers)));
    }
    r.lists_pos = c.pos;
    r.layers = static_cast<std::size_t>(layers);
    for (std::uint64_t L = 0; L < layers; ++L) {
      IDX_TRY(n, count(c, "neighbor_count"));
      if (n >= (std::uint64_t{1} << 60))
        return std::unexpected(invalid_data("neighbor_count overflow"));
      IDX_TRY(raw, c.take(n * (v9 ? 4 : 16), "neighbor ids"));
      (void)raw;
    }
    if (rec) *rec = r;
    if (id) *id = got_id;
    return {};
  };
  // Where every kLoadChunk-th record starts; the records, unset until filled.
  std::vector<std::size_t> chunk_at;
  chunk_at.reserve(static_cast<std::size_t>(node_count / kLoadChunk + 1));
  for (std::uint64_t i = 0; i < node_count; ++i) {
    if (i % kLoadChunk == 0) chunk_at.push_back(cur.pos);
    if (auto st = parse_record(cur, nullptr, nullptr); !st) return std::unexpected(st.error());
  }
  const std::size_t records_end = cur.pos;
  const auto n_recs = static_cast<std::size_t>(node_count);
  // Not value-initialised: each element is written by the fill below, in parallel.
  auto rec_store = std::make_unique_for_overwrite<LoadedRecord[]>(n_recs);
  auto id_store = std::make_unique_for_overwrite<u128[]>(n_recs);
  const std::span<LoadedRecord> recs(rec_store.get(), n_recs);
  const std::span<const u128> ids(id_store.get(), n_recs);
  {
    std::vector<std::optional<Error>> fill_error(chunk_at.size());
    for_each_chunk(chunk_at.size(), true, [&](std::size_t k) {
      Cursor c{bytes, chunk_at[k]};
      for (std::size_t i = k * kLoadChunk, end = std::min(n_recs, i + kLoadChunk); i < end; ++i) {
        if (auto st = parse_record(c, &recs[i], &id_store[i]); !st) {
          fill_error[k] = st.error();
          return;
        }
      }
    });
    for (auto& e : fill_error)
      if (e) return std::unexpected(std::move(*e));
  }
  // Version 9: the ids that lists name without a record of their own.
  std::vector<u128> extra;
  if (v9) {
    IDX_TRY(n_extra, cur.u64("extra id count"));
    if (n_extra > cur.remaining() / 16)
      return std::unexpected(invalid_data(
          fmt::format("extra id count ({}) exceeds remaining data", n_extra)));
    extra.reserve(static_cast<std::size_t>(n_extra));
    for (std::uint64_t k = 0; k < n_extra; ++k) {
      IDX_TRY(x, cur.id("extra id"));
      extra.push_back(x);
    }
  }

  std::unique_ptr<IvfIndex> ivf;
  if (version >= 8 && cur.remaining() >= 1) {
    IDX_TRY(present, cur.u8("ivf_present"));
    if (present == 1) {
      IDX_TRY(len, cur.u64("ivf_len"));
      IDX_TRY(data, cur.take(len, "ivf_data"));
      if (auto d = IvfIndex::deserialize_from_bytes(data)) {
        ivf = std::make_unique<IvfIndex>(std::move(*d));
      } else {
        logger().warn("Failed to deserialize IVF index data, will rebuild on first search");
      }
    }
  }

  // Assemble. A later record of the same id replaces an earlier one. Version 8 lists name ids:
  // an open-addressing table of the ids (at most half full, so a probe always ends at a free
  // entry) says which record of an id is kept, then the kept record's slot, so the ~m neighbour
  // ids per node resolve there without the slot space's shard locks. Version 9 lists name
  // record numbers: each record's slot is taken up front, and a number is an index.
  auto ix = std::make_unique<CPIndex>(cfg, IndexBackend::in_memory());
  SlotSpace& sp = ix->nbr_.space();
  constexpr std::uint64_t kNoRec = ~std::uint64_t{0};
  struct Entry {
    u128 id = 0;
    std::uint64_t rec = kNoRec;
    std::uint32_t slot = kNoSlot;
  };
  const std::size_t cap =
      v9 ? 0 : std::bit_ceil(std::max<std::size_t>(16, recs.size() * 2));
  std::vector<Entry> table(cap);
  const U128Hash hash;
  auto entry_of = [&](u128 id) -> Entry& {
    for (std::size_t k = hash(id) & (cap - 1);; k = (k + 1) & (cap - 1))
      if (table[k].rec == kNoRec || table[k].id == id) return table[k];
  };
  // The kept records, in the order their slots are published (slot order), and the slot of
  // each kept record (kNoSlot for a replaced one).
  std::vector<std::size_t> kept;
  std::vector<std::uint32_t> rec_slot;
  // Version 9: the slot each record number stands for (a replaced record's number stands for
  // the record that replaced it), and the kept record of each slot.
  std::vector<std::uint32_t> number_slot;
  std::vector<std::uint64_t> slot_rec;
  // Version 9 with distinct ids (what a save writes): record i is kept and takes slot i, so the
  // tables above stay empty.
  bool in_order = false;
  sp.set_inline_cap(loaded_inline_room(recs, bytes.data(), version, sp.inline_cap()));
  if (v9) {
    sp.reserve_ids(recs.size() + extra.size());
    in_order = sp.create_all(ids);
  }
  if (v9 && !in_order) {
    kept.reserve(recs.size());
    rec_slot.assign(recs.size(), kNoSlot);
    number_slot.resize(recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
      const std::uint32_t s = sp.get_or_create(ids[i]);
      number_slot[i] = s;
      if (s >= slot_rec.size()) slot_rec.resize(std::size_t{s} + 1, kNoRec);
      slot_rec[s] = i;
    }
    for (std::size_t s = 0; s < slot_rec.size(); ++s) {
      if (slot_rec[s] == kNoRec) continue;
      kept.push_back(static_cast<std::size_t>(slot_rec[s]));
      rec_slot[slot_rec[s]] = static_cast<std::uint32_t>(s);
    }
  } else if (!v9) {
    kept.reserve(recs.size());
    rec_slot.assign(recs.size(), kNoSlot);
    for (std::size_t i = 0; i < recs.size(); ++i) {
      Entry& e = entry_of(ids[i]);
      e.id = ids[i];
      e.rec = i;
    }
    for (std::size_t i = 0; i < recs.size(); ++i)
      if (entry_of(ids[i]).rec == i) kept.push_back(i);
  }
  const std::size_t n_kept = in_order ? recs.size() : kept.size();
  auto kept_at = [&](std::size_t k) { return in_order ? k : kept[k]; };
  auto slot_of = [&](std::size_t i) {
    return in_order ? static_cast<std::uint32_t>(i) : rec_slot[i];
  };
  std::vector<VectorStoreRef::Hold> holds(stores.size());
  // Whether the check reads the store files rather than their mappings (a large load, where the
  // floats stay in place and the graph is walked on codes of them).
  bool read_files = false;
  if (v9 && !stores.empty()) {
    std::vector<std::uint64_t> end(stores.size(), 0);
    std::uint64_t n_stored = 0;
    for (const LoadedRecord& r : recs) {
      if (r.vtype != kStoreF32) continue;
      ++n_stored;
      const std::size_t seg = store_file_of(r.storage_offset);
      if (seg < end.size())
        end[seg] = std::max(end[seg], store_record_of(r.storage_offset) + 64 + 4 * r.vlen);
    }
    read_files = std::endian::native == std::endian::little && n_stored > 0 &&
                 n_stored >= traversal_codes_min();
    for (std::size_t seg = 0; seg < stores.size() && read_files; ++seg)
      if (stores[seg] && end[seg] > 0 && stores[seg]->file_descriptor() < 0) read_files = false;
    // Every stored vector is read once: unless it is read from the files, have the store pages
    // mapped in one go rather than one fault at a time.
    if (!read_files) {
      for (std::size_t seg = 0; seg < stores.size(); ++seg)
        if (stores[seg] && end[seg] > 0) populate(stores[seg]->mmap_bytes(), end[seg]);
    }
    // A held store stays mapped for as long as the index lives: its records are read in place.
    // The floats of a large one are read there too (the walk scores their codes); a small one's
    // are copied into the slots' own vectors, which sit on huge pages: a walk through pointers
    // into the mapping took a page-table walk and a dependent load per neighbour, and measured
    // about a seventh slower at 150k vectors.
    if constexpr (std::endian::native == std::endian::little) {
      for (std::size_t seg = 0; seg < stores.size(); ++seg) {
        if (!stores[seg] || end[seg] == 0) continue;
        holds[seg] = stores[seg]->hold_mapping();
        if (holds[seg].keep && read_files) sp.use_vector_pointers();
      }
    }
  }
  // Version 9: the store records are checked first, in parallel and in store order, so that
  // each thread reads its part of the store front to back instead of one record here and the
  // next far away.
  // The floats and norms of the records the store holds, set by the check (each of those
  // records' entries is written before it is read; the others are never read).
  std::unique_ptr<const std::uint8_t*[]> store_raw;
  // The slots' norms of those floats, taken while they are at hand (a later pass in slot order
  // would read the store again, all over it).
  std::unique_ptr<std::pair<float, float>[]> store_norms;
  // Codes of the floats left in place (read_files only), by slot.
  std::unique_ptr<TraversalCodes> codes;
  const bool with_norms = cfg.distance_metric == DistanceMetric::Cosine ||
                          cfg.distance_metric == DistanceMetric::Euclidean;
  std::vector<std::optional<std::pair<std::size_t, Error>>> check_error;
  if (v9 && !stores.empty()) {
    // (offset, record) of each kept record, set in parallel; a record of another form is
    // marked kNotStored and skipped.
    constexpr std::uint32_t kNotStored = ~std::uint32_t{0};
    auto order_store =
        std::make_unique_for_overwrite<std::pair<std::uint64_t, std::uint32_t>[]>(n_kept);
    const std::span order(order_store.get(), n_kept);
    for_each_chunk((n_kept + kLoadChunk - 1) / kLoadChunk, true, [&](std::size_t c) {
      for (std::size_t k = c * kLoadChunk, end = std::min(n_kept, k + kLoadChunk); k < end; ++k) {
        const std::size_t i = kept_at(k);
        order[k] = recs[i].vtype == kStoreF32
                       ? std::pair(recs[i].storage_offset, static_cast<std::uint32_t>(i))
                       : std::pair(std::uint64_t{0}, kNotStored);
      }
    });
    tbb::this_task_arena::isolate([&] { tbb::parallel_sort(order.begin(), order.end()); });
    store_raw = std::make_unique_for_overwrite<const std::uint8_t*[]>(recs.size());
    if (with_norms)
      store_norms = std::make_unique_for_overwrite<std::pair<float, float>[]>(recs.size());
    check_error.resize((order.size() + kLoadChunk - 1) / kLoadChunk);
    if (read_files) {
      // Codes of the floats that stay in place, taken in the same pass; the dimension is that of
      // the first stored vector (a slot of another one keeps no codes).
      if (with_norms) {
        std::uint32_t dim = 0;
        for (std::size_t k = 0; k < order.size() && dim == 0; ++k)
          if (order[k].second != kNotStored) dim = recs[order[k].second].vlen;
        bool any_held = false;
        for (const auto& h : holds) any_held = any_held || h.keep != nullptr;
        if (any_held) codes = TraversalCodes::create(sp.size(), dim);
        for (std::size_t seg = 0; seg < stores.size() && codes; ++seg) {
          if (!holds[seg].keep) continue;
          const int fd = ::fcntl(stores[seg]->file_descriptor(), F_DUPFD_CLOEXEC, 0);
          if (fd < 0) {
            codes.reset();
            break;
          }
          codes->add_file(stores[seg]->mmap_bytes().data(), stores[seg]->mmap_bytes().size(), fd);
        }
      }
      struct Reader {
        ReadBuffer buf;
        std::vector<std::uint8_t> spare;
      };
      tbb::enumerable_thread_specific<Reader> readers;
      // Records farther apart than this within a chunk are read one by one.
      constexpr std::uint64_t kMaxSpan = 32u << 20;
      for_each_chunk(check_error.size(), true, [&](std::size_t c) {
        const std::size_t first = c * kLoadChunk, last = std::min(order.size(), first + kLoadChunk);
        Reader& rd = readers.local();
        std::array<StoreSpan, kStoreFileMask + 1> spans{};
        for (std::size_t k = first; k < last; ++k) {
          const std::uint32_t i = order[k].second;
          if (i == kNotStored) continue;
          const std::uint64_t at = store_record_of(recs[i].storage_offset);
          StoreSpan& span = spans[store_file_of(recs[i].storage_offset)];
          span.lo = std::min(span.lo, at);
          span.hi = std::max(span.hi, at + 64 + 4 * std::uint64_t{recs[i].vlen});
        }
        std::uint64_t total = 0;
        for (std::size_t seg = 0; seg < spans.size(); ++seg) {
          StoreSpan& span = spans[seg];
          if (seg >= stores.size() || !stores[seg] || span.lo >= span.hi) continue;
          span.hi = std::min<std::uint64_t>(span.hi, stores[seg]->mmap_bytes().size());
          if (span.lo >= span.hi || span.hi - span.lo > kMaxSpan) continue;
          total += (span.hi - span.lo + 15) & ~std::uint64_t{15};
        }
        std::uint8_t* buf = total > 0 ? rd.buf.get(total) : nullptr;
        for (std::size_t seg = 0; seg < spans.size() && buf; ++seg) {
          StoreSpan& span = spans[seg];
          if (seg >= stores.size() || !stores[seg] || span.lo >= span.hi ||
              span.hi - span.lo > kMaxSpan)
            continue;
          // A span that cannot be read whole is left to the records' own reads, which report it.
          if (read_exactly(stores[seg]->file_descriptor(), buf, span.hi - span.lo, span.lo)) {
            span.data = buf;
            buf += (span.hi - span.lo + 15) & ~std::uint64_t{15};  // the next floats aligned
          }
        }
        for (std::size_t k = first; k < last; ++k) {
          const std::uint32_t i = order[k].second;
          if (i == kNotStored) continue;
          const LoadedRecord& r = recs[i];
          auto got = checked_read_floats(r, ids[i], stores, spans, rd.spare);
          if (!got) {
            if (!check_error[c] || check_error[c]->first > i)
              check_error[c].emplace(i, std::move(got).error());
            continue;
          }
          const std::size_t seg = store_file_of(r.storage_offset);
          const auto [off, bytes_read] = *got;
          store_raw[i] = stores[seg]->mmap_bytes().data() + off;
          const auto* f = reinterpret_cast<const float*>(bytes_read);
          if (with_norms) store_norms[i] = cached_norms({f, r.vlen});
          // Only floats that stay in place (in_place below) are coded.
          if (codes && r.vlen == codes->dim() && holds[seg].keep && off <= holds[seg].stable &&
              4 * std::uint64_t{r.vlen} <= holds[seg].stable - off) {
            if (const std::uint32_t s = slot_of(i); s < codes->slots()) codes->encode(s, f);
          }
        }
      });
    } else {
      for_each_chunk(check_error.size(), true, [&](std::size_t c) {
        for (std::size_t k = c * kLoadChunk, end = std::min(order.size(), k + kLoadChunk); k < end;
             ++k) {
          const std::uint32_t i = order[k].second;
          if (i == kNotStored) continue;
          auto raw = checked_store_floats(recs[i], ids[i], stores);
          if (!raw) {
            // The failure of the first record in record order is the one reported.
            if (!check_error[c] || check_error[c]->first > i)
              check_error[c].emplace(i, std::move(raw).error());
            continue;
          }
          store_raw[i] = *raw;
          if (with_norms && std::endian::native == std::endian::little) {
            store_norms[i] = cached_norms({reinterpret_cast<const float*>(*raw), recs[i].vlen});
          }
        }
      });
    }
    const std::pair<std::size_t, Error>* first = nullptr;
    for (const auto& e : check_error)
      if (e && (!first || e->first < first->first)) first = &*e;
    if (first) return std::unexpected(first->second);
  }
  // Version 9 takes every slot up front, so the records are published and their lists set in
  // parallel, each chunk of records by one thread (the slot space takes several writers at
  // once). Version 8 resolves ids to slots while it goes and stays in one thread.
  const std::size_t chunk = v9 ? kLoadChunk : std::max<std::size_t>(n_kept, 1);
  const std::size_t chunks = (n_kept + chunk - 1) / chunk;
  // The first failure in record order wins, whichever thread met it first.
  std::vector<std::optional<Error>> chunk_error(chunks);
  auto first_error = [&]() -> std::optional<Error> {
    for (auto& e : chunk_error)
      if (e) return std::move(e);
    return std::nullopt;
  };
  std::vector<std::uint64_t> chunk_layers(chunks, 0);
  std::unique_ptr<std::atomic<bool>[]> held(new std::atomic<bool>[stores.size() + 1]());
  // The floats of store record r in place, when its store is held and r's floats lie below the
  // part the store never rewrites; else null (they are copied).
  auto in_place = [&](const LoadedRecord& r, const std::uint8_t* raw) -> const float* {
    const std::size_t seg = store_file_of(r.storage_offset);
    if (seg >= holds.size() || !holds[seg].keep) return nullptr;
    const auto bytes = stores[seg]->mmap_bytes();
    const auto at = static_cast<std::uint64_t>(raw - bytes.data());
    if (at > holds[seg].stable || 4 * std::uint64_t{r.vlen} > holds[seg].stable - at)
      return nullptr;
    held[seg].store(true, std::memory_order_relaxed);
    return reinterpret_cast<const float*>(raw);
  };
  auto publish_chunk = [&](std::size_t c) {
    std::uint64_t most = 0;
    std::vector<std::uint64_t> words;
    for (std::size_t k = c * chunk, end = std::min(n_kept, k + chunk); k < end; ++k) {
      const std::size_t i = kept_at(k);
      LoadedRecord& r = recs[i];
      const u128 id = ids[i];
      std::uint32_t s = slot_of(i);
      if (!v9) {
        s = sp.get_or_create(id);
        rec_slot[i] = s;
        entry_of(id).slot = s;
      }
      words.resize(r.nwords);
      for (std::size_t w = 0; w < words.size(); ++w)
        words[w] = le::get_u64(bytes.data() + r.bits_pos + 8 * w);
      ix->nbr_.allocate_slot(s, r.layers);
      most = std::max<std::uint64_t>(most, r.layers);
      auto own = static_cast<std::uint32_t>(std::min<std::size_t>(r.layers, 1u << 20));
      VectorRepresentations v;
      if (r.vtype == kStoreF32) {
        auto raw = !store_raw ? checked_store_floats(r, id, stores)
                              : Result<const std::uint8_t*>(store_raw[i]);
        if (!raw) {
          chunk_error[c] = std::move(raw).error();
          break;
        }
        if (const float* f = in_place(r, *raw)) {
          ix->publish_node(s, ix->external_record(s, id, words, {f, r.vlen}, r.storage_offset, own,
                                                  store_norms ? &store_norms[i] : nullptr));
          continue;
        }
        v = copy_floats(*raw, r.vlen);
      } else {
        v = build_vector(r, bytes.data());
      }
      ix->publish_node(s, ix->new_record(s, id, words, std::move(v), r.storage_offset, own));
    }
    chunk_layers[c] = most;
  };
  for_each_chunk(chunks, v9, publish_chunk);
  if (auto e = first_error()) return std::unexpected(std::move(*e));
  const std::uint64_t most_layers =
      chunk_layers.empty() ? 0 : *std::max_element(chunk_layers.begin(), chunk_layers.end());
  for (std::size_t seg = 0; seg < holds.size(); ++seg)
    if (held[seg].load(std::memory_order_relaxed))
      ix->held_maps_.push_back(std::move(holds[seg].keep));
  // The codes' files are mapped by the holds just kept, for the life of the index.
  ix->codes_ = std::move(codes);
  // Every record's store header was checked above against its node: nothing is left for the
  // opener to compare.
  ix->checked_against_store_ = v9 && !stores.empty() && [&] {
    for (std::size_t k = 0; k < n_kept; ++k)
      if (recs[kept_at(k)].vtype != kStoreF32) return false;
    return true;
  }();
  // A listed node: its slot, and whether it has a record.
  struct Listed {
    std::uint32_t slot;
    bool known;
  };
  auto resolve_id = [&](u128 m) -> Listed {
    if (v9) {
      if (auto f = sp.find(m);
          f && (in_order ? *f < recs.size() : *f < slot_rec.size() && slot_rec[*f] != kNoRec))
        return {*f, true};
    } else if (const std::uint32_t known = entry_of(m).slot; known != kNoSlot) {
      return {known, true};
    }
    // An id with no record of its own still gets its (empty) slot.
    return {sp.get_or_create(m), false};
  };
  // Extra ids (version 9) get their slots before the lists are set, in table order, so that
  // the threads setting lists only read them.
  std::vector<Listed> extra_slot;
  extra_slot.reserve(extra.size());
  for (u128 x : extra) extra_slot.push_back(resolve_id(x));
  // The kept records are exactly the live nodes, in slot order, so the checks of
  // validate_index are made here on the ids being resolved, in its order (chunk by chunk).
  // Version 9 counts inbound links in a dense table, set on the slots once every list is in:
  // the counts of the slot space lie far apart, one per slot record.
  const std::size_t n_slots = v9 ? sp.size() : 0;
  std::unique_ptr<std::atomic<std::uint32_t>[]> inbound(
      v9 ? new std::atomic<std::uint32_t>[n_slots]() : nullptr);
  std::vector<std::vector<std::string>> chunk_violations(violations ? chunks : 0);
  auto link_chunk = [&](std::size_t c) {
    std::vector<std::uint32_t> slots;
    std::vector<std::string>* found = violations ? &chunk_violations[c] : nullptr;
    for (std::size_t k = c * chunk, end = std::min(n_kept, k + chunk); k < end; ++k) {
      const std::size_t i = kept_at(k);
      const LoadedRecord& r = recs[i];
      const std::uint32_t s = slot_of(i);
      if (found && r.layers == 0) {
        found->push_back(fmt::format("Node {} has empty neighbors array (expected \u22651 layer)",
                                     node_id_to_string(ids[i])));
      }
      std::size_t at = r.lists_pos;
      // Version 10 lists: their counts and steps are checked here, as they are decoded.
      const std::uint8_t* step_at = bytes.data() + r.lists_pos;
      const std::uint8_t* steps_end = step_at + (compact ? r.lists_len : 0);
      auto fail = [&](Error e) { chunk_error[c] = std::move(e); };
      for (std::size_t L = 0; L < r.layers; ++L) {
        slots.clear();
        std::size_t n = 0;
        const std::uint8_t* p = nullptr;
        if (compact) {
          std::uint64_t listed = 0;
          const int used = read_varint<32>(step_at, steps_end, listed);
          if (used <= 0) return fail(varint_error(used, "neighbor_count"));
          step_at += used;
          // Every number takes a byte at least.
          if (listed > static_cast<std::uint64_t>(steps_end - step_at))
            return fail(
                invalid_data(fmt::format("neighbor_count ({}) exceeds list bytes", listed)));
          n = static_cast<std::size_t>(listed);
        } else {
          // Counts and lengths were checked by the parse.
          n = v9 ? le::get_u32(bytes.data() + at) : le::get_u64(bytes.data() + at);
          p = bytes.data() + at + (v9 ? 4 : 8);
          at += (v9 ? 4 : 8) + n * (v9 ? 4 : 16);
        }
        // A list stores at most kMaxLen ids (the rest is dropped), so only those are checked.
        const std::size_t checked = std::min<std::size_t>(n, ListBlock::kMaxLen);
        std::uint64_t num = 0;
        for (std::size_t j = 0; j < n; ++j) {
          Listed got;
          if (v9) {
            if (compact) {
              std::uint64_t step = 0;
              const int used = read_varint<32>(step_at, steps_end, step);
              if (used <= 0) return fail(varint_error(used, "neighbour number"));
              step_at += used;
              num += step;
            } else {
              num = le::get_u32(p + 4 * j);
            }
            if (num < recs.size()) {
              got = {in_order ? static_cast<std::uint32_t>(num) : number_slot[num], true};
            } else if (num - recs.size() < extra.size()) {
              got = extra_slot[num - recs.size()];
            } else {
              return fail(invalid_data(fmt::format("neighbour number ({}) out of range", num)));
            }
          } else {
            got = resolve_id(u128{le::get_u64(p + 16 * j)} |
                             (u128{le::get_u64(p + 16 * j + 8)} << 64));
          }
          if (found && j < checked) {
            if (got.known && got.slot == s) {
              found->push_back(
                  fmt::format("Node {} has a self-loop at layer {}", node_id_to_string(ids[i]), L));
            } else if (!got.known) {
              found->push_back(
                  fmt::format("Node {} references non-existent neighbor {} at layer {}",
                              node_id_to_string(ids[i]), node_id_to_string(sp.id_of(got.slot)), L));
            }
          }
          slots.push_back(got.slot);
        }
        if (v9) {
          // The part of a list a block cannot hold is dropped, and not counted.
          const std::size_t held_len = std::min<std::size_t>(slots.size(), ListBlock::kMaxLen);
          for (std::size_t j = 0; j < held_len; ++j)
            inbound[slots[j]].fetch_add(1, std::memory_order_relaxed);
          ix->nbr_.load_neighbors_slot(s, L, slots);
        } else {
          ix->nbr_.set_neighbors_slot(s, L, slots, HnswNeighborIndex::Own::All);
        }
      }
      if (step_at != steps_end)
        return fail(invalid_data(fmt::format(
            "neighbour lists of record {} do not fill their {} bytes", i, r.lists_len)));
    }
    // In order, chunk c's records are the ones parsed from chunk_at[c], and nothing reads them
    // after their lists are in.
    if (drop_decoded && in_order && c < chunk_at.size())
      drop_pages(bytes, chunk_at[c], c + 1 < chunk_at.size() ? chunk_at[c + 1] : records_end);
  };
  for_each_chunk(chunks, v9, link_chunk);
  if (auto e = first_error()) return std::unexpected(std::move(*e));
  if (v9) {
    for_each_chunk((n_slots + kLoadChunk - 1) / kLoadChunk, true, [&](std::size_t c) {
      for (std::size_t s = c * kLoadChunk, end = std::min(n_slots, s + kLoadChunk); s < end; ++s) {
        const std::uint32_t n = inbound[s].load(std::memory_order_relaxed);
        if (n != 0) ix->nbr_.set_inbound_slot(static_cast<std::uint32_t>(s), n);
      }
    });
  }
  for (auto& v : chunk_violations)
    for (auto& text : v) violations->push_back(std::move(text));
  if (ep_exists == 1) ix->set_entry_point(ep_id);
  // The upper-layer descent walks every layer from the top: a top layer above every node's
  // lists only costs empty steps, so it is capped at what the graph holds.
  ix->max_layer_.store(std::min(top_layer, most_layers == 0 ? 0 : most_layers - 1),
                       std::memory_order_release);
  ix->total_nodes_.store(ix->node_count(), std::memory_order_relaxed);
  if (ivf) {
    ix->ivf_ = std::move(ivf);
    ix->ivf_count_ = ix->node_count();
  }
  if (violations) {
    if (auto ep = ix->entry_point(); ep && !ix->contains_node(*ep)) {
      violations->push_back(
          fmt::format("Entry point {} does not exist in the node map", node_id_to_string(*ep)));
    }
  }
  return ix;
}

// ---- CPIndex: files --------------------------------------------------------------------------

Status CPIndex::persist_to_file(const std::filesystem::path& path, StoreFiles stores) const {
  Status st = replace_file_durably(path, [&](Sink& sink) {
    return write_image(*this, nbr_.space(), nbr_, ivf_.get(), ivf_mu_, stores, sink);
  });
  if (!st) return st;
  logger().info("HNSW index persisted (streaming) path={} node_count={}", path.string(),
                node_count());
  return {};
}

std::unique_ptr<CPIndex> CPIndex::load_from_file(const std::filesystem::path& path, bool mapped,
                                                  StoreFiles stores) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return nullptr;
  if (mapped) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::uint64_t size = fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    ::close(fd);
    if (size < 64) {
      logger().warn("HNSW index file too small ({} bytes) — will rebuild", size);
      return nullptr;
    }
    auto m = map_file(path);
    if (!m) {
      logger().warn("Failed to mmap HNSW index file — will rebuild err={}", m.error().to_string());
      return nullptr;
    }
    std::vector<std::string> violations;
    auto ix = deserialize_image((*m)->bytes(), &violations, stores);
    if (!ix) {
      logger().warn("Corrupt vector_index.bin — will rebuild and overwrite err={}",
                    ix.error().to_string());
      return nullptr;
    }
    logger().info("HNSW cold-start: loaded index from mmap file path={} node_count={}",
                  path.string(), (*ix)->node_count());
    (*ix)->backend_ = IndexBackend::mmap_at(path);
    (*ix)->mapping_ = std::move(*m);
    warn_violations(violations);
    return std::move(*ix);
  }
  // The image is copied out while it is decoded, so it is only mapped for the decode: the
  // pages come straight from the page cache in one go, with no buffer to fill and fault in
  // (that dominated opening a large database). The file cannot shrink meanwhile: it is
  // written only under the database's exclusive lock.
  std::unique_ptr<CPIndex> loaded;
  std::vector<std::string> violations;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      ::close(fd);
      return nullptr;
    }
    const auto len = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    void* p = nullptr;
    if (len > 0) p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto ix = deserialize_image({static_cast<const std::uint8_t*>(p), len}, &violations, stores,
                                /*drop_decoded=*/true);
    if (p != nullptr) ::munmap(p, len);
    if (!ix) {
      logger().warn("Corrupt vector_index.bin — will rebuild and overwrite err={}",
                    ix.error().to_string());
      return nullptr;
    }
    loaded = std::move(*ix);
  }
  logger().info("HNSW cold-start: loaded memory-copied index from file path={} node_count={}",
                path.string(), loaded->node_count());
  warn_violations(violations);
  return loaded;
}

Status CPIndex::sync_to_mmap() {
  if (backend_.kind == IndexBackend::Kind::InMemory) return {};
  auto image = serialize_to_bytes();
  if (!image) return std::unexpected(image.error());
  // The image must read back before it replaces the file. The live node map already holds
  // what the image holds, so it stays in place (searches may be running on it).
  if (auto check = deserialize_from_bytes(*image); !check) return std::unexpected(check.error());
  Status st = replace_file_durably(backend_.path, [&](Sink& sink) -> Status {
    sink.put(image->data(), image->size());
    return {};
  });
  if (!st) return st;
  auto m = map_file(backend_.path);
  if (!m) return std::unexpected(m.error());
  {
    std::lock_guard g(map_mu_);
    mapping_ = std::move(*m);
  }
  logger().info(
      "HNSW MMap synced & zero-copy pointers re-mapped via atomic rename path={} node_count={} "
      "bytes={}",
      backend_.path.string(), node_count(), image->size());
  return {};
}

Result<std::unique_ptr<CPIndex>> CPIndex::persist_mmap(const std::filesystem::path& path) const {
  auto image = serialize_to_bytes();
  if (!image) return std::unexpected(image.error());
  Status st = replace_file_durably(path, [&](Sink& sink) -> Status {
    sink.put(image->data(), image->size());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  auto m = map_file(path);
  if (!m) return std::unexpected(m.error());
  auto ix = deserialize_from_bytes(*image);
  if (!ix) return std::unexpected(invalid_data(ix.error().to_string()));
  (*ix)->backend_ = IndexBackend::mmap_at(path);
  (*ix)->mapping_ = std::move(*m);
  return std::move(*ix);
}

std::optional<std::uint64_t> CPIndex::mmap_resident_bytes() const {
  if (backend_.kind == IndexBackend::Kind::InMemory) return std::nullopt;
  std::shared_ptr<FileMapping> m;
  {
    std::lock_guard g(map_mu_);
    m = mapping_;
  }
  if (m) return get_resident_bytes_impl(m->addr, m->len);
  return backend_.mmap_resident_bytes();
}

}  // namespace zuruver::index
