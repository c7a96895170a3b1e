// Vector-store files ("vstore_L0.tarnu" .. "vstore_L3.tarnu"): append-only, memory-mapped files
// of node records that the vector index reads in place.
//
// Layout (little-endian): a 64-byte file header ("TFLE", u16 version, u16 flags, u64 creation
// ms, u64 append cursor at offset 16, 40 zero bytes), then records: a 64-byte DiskNodeHeader
// followed by the vector bytes. Version 3 files place records at multiples of 16; files of
// version 2 and older, still read and appended to as they are, at multiples of 64.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node.h"
#include "core/types.h"
#include "core/vector.h"
#include "index/cp_index.h"
#include "storage/fs_util.h"

namespace zuruver::storage {

inline constexpr std::array<std::uint8_t, 4> kVStoreMagicBytes = {'T', 'F', 'L', 'E'};
// The version new files get.
inline constexpr std::uint16_t kVStoreVersion = 3;
inline constexpr std::uint64_t kVStoreHeaderSize = 64;
// Record alignment of version 3 files: floats stay 16-byte aligned (the vector kernels load
// unaligned anyway), and the low 4 bits of a record offset stay free for the file's number.
inline constexpr std::uint64_t kVStoreRecordAlign = 16;
// Record alignment of version 2 and older files.
inline constexpr std::uint64_t kVStoreV2RecordAlign = 64;
static_assert(kVStoreRecordAlign > index::kStoreFileMask);
// A new tier starts small and grows with its data (see vstore_growth_target), so an empty or
// small database takes little disk.
inline constexpr std::uint64_t kVStoreTierInitialSize = 65'536;
// Growth doubles a file up to this step, then adds it: a large file never reserves more than
// this much unused space at once.
inline constexpr std::uint64_t kVStoreMaxGrowthStep = 268'435'456;
inline constexpr std::uint32_t kVStoreDeletedFlag = 8;

// Vector-form codes stored in DiskNodeHeader flags bits 10..13.
enum class VStoreForm : std::uint32_t { None = 0, F32 = 1, Binary = 2, U8 = 3, Sq8 = 4 };

// The 64-byte header of one record.
struct DiskNodeHeader {
  NodeId id = 0;
  std::uint64_t bitset0 = 0;
  std::uint64_t bitset1 = 0;
  std::uint64_t data_offset = 0;  // record offset + 64
  float confidence = 0;
  float importance = 0;
  std::uint32_t vector_len = 0;
  std::uint32_t flags = 0;
  std::uint16_t edge_count = 0;
  std::uint8_t tier = 0;  // 1 hot, 0 cold

  std::array<std::uint8_t, 64> to_bytes() const;
  static DiskNodeHeader from_bytes(std::span<const std::uint8_t, 64> b);
  VStoreForm form() const { return static_cast<VStoreForm>((flags >> 10) & 0xF); }
  // Bytes the vector takes at data_offset by its form (its scale included); 0 for unknown forms.
  std::uint64_t data_bytes() const;
  bool deleted() const { return (flags & kVStoreDeletedFlag) != 0; }
  bool operator==(const DiskNodeHeader&) const = default;
};

// What a record stores of a node.
struct VStoreNode {
  NodeId id = 0;
  std::span<const std::uint64_t> bitset_words;
  float confidence = 0.5f;
  float importance = 0.1f;
  std::uint32_t flags = 0;  // node flag bits; bits 10..13 are replaced by the vector form
  std::uint64_t edge_count = 0;
  bool hot = false;
  const VectorRepresentations* vector = nullptr;  // null: no vector
};

class File;

// What File::pread_record copies records into, reused from read to read by one thread. It may
// hold the bytes of several records read at once (see File::pread_record).
class RecordBuffer {
 public:
  // Copies records out of the file's mapping instead of reading them with pread, where the
  // file is mapped (a fault there, the file cut short, is an error as a short pread is): for
  // stores whose pages the process holds anyway (see File::copies_from_mapping).
  void copy_from_mapping(bool on) { from_mapping_ = on; }
  // Forgets the bytes held: records may change once the segment's lock is let go.
  void forget() {
    file_ = nullptr;
    lo_ = hi_ = 0;
  }
  // Whether file bytes [at, at + len) of `file` are held.
  bool holds(const File& file, std::uint64_t at, std::uint64_t len) const {
    return file_ == &file && at >= lo_ && at <= hi_ && len <= hi_ - at;
  }

 private:
  friend class File;
  std::vector<std::uint8_t> bytes_;
  const File* file_ = nullptr;
  std::uint64_t lo_ = 0;  // file bytes [lo_, hi_) are bytes_[0, hi_ - lo_)
  std::uint64_t hi_ = 0;
  std::uint64_t last_record_ = 512;  // header and data bytes of the last record read
  bool from_mapping_ = false;
};

// A record copied by File::pread_record.
struct RecordRead {
  DiskNodeHeader header;
  // The header's data_bytes() bytes at its data offset, in the RecordBuffer (valid until its next
  // read); none when they do not lie within the file.
  std::optional<std::span<const std::uint8_t>> data;
};

// What File::pread_records reads many records into, reused from batch to batch by one thread.
class RecordBatch {
 public:
  std::size_t size() const { return records_.size(); }
  // As RecordBuffer::copy_from_mapping.
  void copy_from_mapping(bool on) { from_mapping_ = on; }
  // The record at the i-th offset of the last batch, as File::pread_record reads it (its data
  // valid until the next batch).
  const std::optional<RecordRead>& operator[](std::size_t i) const { return records_[i]; }

 private:
  friend class File;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::optional<RecordRead>> records_;
  bool from_mapping_ = false;
};

// Installs, once per process, a SIGBUS handler that ends the process at once with status 138
// (a mapped file that shrank or hit an I/O error cannot be read safely), but for a fault in a
// guarded copy into or out of a store mapping (the store's own record reads and writes), which
// becomes an error. The vector index reads floats in place through the mapping, unguarded.
void install_sigbus_handler();

// One vector-store file: a shared mapping of a file, or an owned zeroed buffer (in-memory).
// No lock of its own: the engine guards each tier with a reader-writer lock. The vector index
// reads records in place through its VectorStoreRef side; growth and remapping drop the store's
// hold on the old mapping at once, so a search through the store must hold the tier's read lock
// for its whole duration, not only while it takes mmap_bytes(). A mapping is unmapped when its
// last holder lets go: a vector index that reads floats through a hold_mapping() keeps it.
//
// Disk space is reserved (posix_fallocate) before a mapping covers it, so a full disk is a
// ResourceLimit error from open or growth, never a bus fault on a store through the mapping.
class File final : public index::VectorStoreRef {
 public:
  // Writable: creates a missing file and gives a new or empty (all zero) file a fresh header
  // with at least `initial_size` bytes. A file whose header is not a vector-store header is
  // refused with IncompatibleFormat (a non-zero file shorter than a header with "File {} too
  // small"), never re-initialised, and a stored cursor outside the file moves appends to the
  // end of the file instead of over existing records. ResourceLimit when the disk cannot hold
  // the file.
  static Result<std::unique_ptr<File>> open_with_mode(const std::string& path,
                                                      std::uint64_t initial_size, bool read_only);
  // An owned zeroed buffer of max(size, 64) bytes with a fresh header; aborts when the buffer
  // cannot be allocated.
  static std::unique_ptr<File> create_in_memory(std::uint64_t size);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // None unless offset is a multiple of record_align(), the 64 bytes lie in the file (none too
  // where the file was cut short before them while open, with the fault handler installed) and
  // the header's data offset is a multiple of 4.
  std::optional<DiskNodeHeader> read_node_header(std::uint64_t offset) const;
  // Copies bytes [at, at + out.size()) with pread (from an owned buffer, memcpy): unlike reads
  // through the mapping, they never become resident pages of this process. False when the range
  // does not lie within size(); an Io error naming the file when the read fails or the file ends
  // before it (cut short while open), where the mapping would raise a bus fault.
  Result<bool> pread_bytes(std::uint64_t at, std::span<std::uint8_t> out) const;
  // The record at `offset` as read_node_header checks it (none when it gives none) with its data,
  // read through pread_bytes into `buf` (or copied out of the mapping when `buf` asks so, see
  // RecordBuffer::copy_from_mapping: a page a cut-short file no longer has is an error there too).
  // One read takes the bytes up to `read_to` when that lies past the record, and later records
  // within them are served from `buf` until buf.forget(): callers reading ascending offsets name
  // where the records they read next end. The caller holds the segment's read lock, and forgets
  // `buf` whenever it let the lock go.
  Result<std::optional<RecordRead>> pread_record(std::uint64_t offset, RecordBuffer& buf,
                                                 std::uint64_t read_to = 0) const;
  // pread_record of each of `offsets` into `out` (out[i] the record at offsets[i]), read with
  // few system calls (index::read_batch): the records are read as ranges of `record_bytes`
  // (what one spans, header and data, as far as the caller knows; one spanning more takes a
  // second read), and records close after one another (ascending offsets) as one range. The
  // same errors as pread_record; the caller holds the segment's read lock.
  Status pread_records(std::span<const std::uint64_t> offsets, std::uint64_t record_bytes,
                       RecordBatch& out) const;
  // Whether reads asked to copy from the mapping do: the file is mapped and the process's bus
  // fault handler (install_sigbus_handler) turns a fault of such a copy into an error.
  bool copies_from_mapping() const;
  // The same check, as the raw 64 bytes the vector index reads.
  std::optional<index::DiskNodeHeader> read_header(std::uint64_t offset) const override;
  // Writes through the mapping meet a file cut short while open as reads do (with the fault
  // handler installed): an Io error naming the file, not a bus fault.
  Status write_header(std::uint64_t offset, const DiskNodeHeader& header);
  // Stores the append cursor in file header bytes 16..23; while a hold is set, no further than
  // the hold.
  Status save_cursor();
  // Writes `bytes` at `at`, which must lie within size(); refused on a read-only file.
  Status store_bytes(std::uint64_t at, std::span<const std::uint8_t> bytes);
  // Keeps the stored cursor at `at` (or the earlier hold) until released: the records after it
  // are not yet backed by a synced log record, and a crash must leave them outside the store
  // (an open appends from the stored cursor and a rebuild reads up to it).
  void hold_saved_cursor(std::uint64_t at) {
    if (!held_cursor_) held_cursor_ = at;
  }
  // Drops the hold and stores the cursor.
  Status release_saved_cursor() {
    held_cursor_.reset();
    return save_cursor();
  }
  bool saved_cursor_held() const { return held_cursor_.has_value(); }
  // Whether the open found the file missing, empty or cut short of its stored cursor: it may
  // have lost records of durable writes.
  bool lost_records_at_open() const { return lost_at_open_; }
  // Grows the file (or buffer) to `new_size`; refuses shrinking. A full disk gives
  // ResourceLimit and leaves the file, mapping and cursor as they were.
  Status grow_to(std::uint64_t new_size);
  // Maps the whole current file writable again.
  Status remap_mut();
  // Reopens the path after another file was renamed over it. On failure the store keeps using
  // the old file and mapping.
  Status replace_backing_file(std::uint64_t new_size);
  // Forces the mapping to the file and waits.
  Status sync();
  // sync(), then the file itself (size and blocks) to stable storage.
  Status sync_durable();
  // Gives back the space reserved past the append cursor when a writable file is closed:
  // growth reserves ahead (doubling), and a closed store needs only its records. Unmaps first,
  // so the store is unusable afterwards; only its owner calls it, right before dropping it.
  // Nothing for read-only and in-memory stores.
  Status close_trimmed();
  // Unmaps from this process the pages wholly inside [from, from + len) of a file-backed
  // mapping: their bytes stay in the file (written-to pages stay dirty in the page cache until
  // synced) and come back on the next touch, but stop counting against the process. Nothing for
  // an owned buffer, which is the only copy. A hint: failures are ignored.
  void release_pages(std::uint64_t from, std::uint64_t len) const override;
  // Takes over the descriptor, mapping, size and cursor of `other` (a file renamed over this
  // one's path), keeping this object and its path; `other` is left empty. Cannot fail, so a
  // store never ends up between two files.
  void adopt(File&& other);

  // The whole mapped (or owned) byte range.
  std::span<const std::uint8_t> mmap_bytes() const override {
    return {data_, static_cast<std::size_t>(size_)};
  }
  // The current mapping and the append cursor; empty for an owned buffer (growth moves it).
  Hold hold_mapping() const override;
  // Writable bytes; refused on a read-only file.
  Result<std::span<std::uint8_t>> as_mut_slice();

  // Records start at multiples of this: 16, or 64 in files of version 2 and older.
  std::uint64_t record_align() const override { return align_; }
  int file_descriptor() const override { return mapped_ && fd_.valid() ? fd_.get() : -1; }
  std::uint64_t cursor() const { return cursor_; }
  void set_cursor(std::uint64_t c) { cursor_ = c; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }
  bool in_memory() const { return !fd_.valid() && path_.empty(); }
  // Creation time from the file header.
  std::uint64_t created_ms() const;

 private:
  File() = default;
  Status map_file(bool writable);
  // Maps the whole file behind `fd` and, on success only, replaces the current mapping.
  Status map_fd(int fd, bool writable);
  void unmap();
  Status check_writable() const;
  // Sets the record alignment from the version in the mapped file header.
  void align_to_header();
  // Whether a 64-byte header at `offset` is aligned and lies wholly inside the file.
  bool header_fits(std::uint64_t offset) const;
  // The 64 bytes at `offset`, as read_node_header bounds them; false where the file ends
  // before them (cut short while open, with the fault handler installed).
  bool header_bytes(std::uint64_t offset, std::span<std::uint8_t, 64> out) const;
  // pread_bytes, or a copy out of the mapping when `from_mapping` and copies_from_mapping().
  Result<bool> copy_bytes(std::uint64_t at, std::span<std::uint8_t> out, bool from_mapping) const;
  // The error of a failed read of `len` bytes at `at`, naming the file.
  Error read_error(std::uint64_t len, std::uint64_t at, const Error& why) const;

  std::string path_;
  UniqueFd fd_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t cursor_ = kVStoreHeaderSize;
  std::uint64_t align_ = kVStoreRecordAlign;
  std::optional<std::uint64_t> held_cursor_;
  bool lost_at_open_ = false;
  bool read_only_ = false;
  bool mapped_ = false;              // data_ is a mapping (else an owned buffer)
  std::size_t map_len_ = 0;          // length of the current mapping
  std::shared_ptr<const void> map_;  // unmaps data_ when the last holder drops it
  std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> owned_{nullptr, nullptr};
};

// The size a file of `size` bytes grows to so that it holds at least `required` bytes: double
// the file (at most kVStoreMaxGrowthStep more), never less than `required` plus a page,
// rounded up to a multiple of 4096 and saturating at the largest such value.
std::uint64_t vstore_growth_target(std::uint64_t size, std::uint64_t required);

// Zeroed buffer aligned to 4 bytes; Validation on "alloc" above 2^63 - 4, ResourceLimit when
// the allocation fails.
Result<std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)>> aligned_zeroed(std::uint64_t size);

// Appends one record at the cursor and returns its offset. VectorLenOverflow and
// EdgeCountOverflow are checked before anything is written.
Result<std::uint64_t> write_record_to_vstore(File& file, const VStoreNode& node);

// Appends the record of a stored node (its id, bitset words 0 and 1, scores, flags, edge count,
// tier and vector).
Result<std::uint64_t> write_node_to_vstore(File& file, const UnifiedNode& node);

}  // namespace zuruver::storage
