// Appends batches to one journal file: small entries gather in a buffer, large values go to
// the file straight from the caller's memory, all of a batch in as few writes as it takes.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "kelpo/error.h"
#include "kelpo/journal/entry.h"
#include "pakri/file.h"

namespace kelpo::journal {

enum class PersistMode : std::uint8_t {
  Buffer,    // hand the buffered bytes to the operating system
  SyncData,  // Buffer, then force the file's data to stable storage
  SyncAll,   // Buffer, then force data and metadata
};

// "Buffer", "SyncData", "SyncAll".
std::string_view persist_mode_name(PersistMode mode);

// Fault tests follow what reaches stable storage through this hook: when set, it is called
// after every successful sync of a journal file with its path and the length synced. Set it
// before any journal is in use; it is not meant for production code.
using SyncObserver = void (*)(const std::filesystem::path& path, std::uint64_t synced_len);
void set_sync_observer(SyncObserver observer);

// The journal file made ahead of time for the next seal (see Journal::prepare_spare). Not a
// journal name: recovery removes it as a leftover.
inline constexpr char kSpareJournalName[] = "next.jnl.spare";

// Not thread-safe: the database uses it only under the journal mutex.
class Writer {
 public:
  // Bytes gathered before they are handed to the file.
  static constexpr std::size_t kBufferSize = 65536;
  // Values from this size on are not copied into the buffer.
  static constexpr std::size_t kBorrowMin = 1024;
  // Bytes written between two starts of their write-back.
  static constexpr std::uint64_t kWriteBehindStretch = 2u << 20;

  // Creates the file exclusively (owner-only: it holds user data), extends it to 64 MiB of zeros
  // and syncs it. Failures are logged and returned as Io errors; the file is closed.
  static Result<Writer> create_new(const std::filesystem::path& path);
  // Opens an existing journal to continue after its last byte, wherever that is when the
  // writes happen: recovery opens it before the batch reader cuts the file back to its last
  // complete batch. pos() is exact again after the first write-out.
  static Result<Writer> open_append(const std::filesystem::path& path);

  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;

  void set_compression(ledra::CompressionType compression, std::uint64_t threshold) {
    compression_ = compression;
    compression_threshold_ = threshold;
  }

  // Appends a one-item batch; returns its size in bytes. Nothing is forced to the file: the
  // bytes stay buffered until the buffer fills or persist() runs, except that a batch with a
  // value of kBorrowMin bytes or more is handed to the file before the call returns.
  Result<std::size_t> write_raw(std::uint64_t keyspace_id, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> value, ledra::ValueType value_type,
                                ledra::SeqNo seqno);
  // Appends one batch of `items` at `seqno`; returns its size in bytes. Keys must be 1 to
  // 65535 bytes and values below 4 GiB: otherwise nothing is written and an InvalidInput
  // error is returned. A failed write-through is an Io error; the caller poisons the database,
  // and the writer itself refuses every later write and persist.
  Result<std::size_t> write_batch(ledra::SeqNo seqno, std::span<const ItemRef> items);

  Result<void> persist(PersistMode mode);
  // A handle of the journal's file and the length of it written so far.
  struct EarlySync {
    pakri::File file;
    std::filesystem::path path;
    std::uint64_t len = 0;
  };
  // Hands the buffered bytes to the file and opens it once more, so that the caller can force
  // them to disk without holding the journal mutex; a persist under the mutex afterwards
  // then waits only for what was appended since. A handle of its own (not a dup) learns of a
  // failed write-back by itself and leaves the writer's own report of it in place.
  Result<EarlySync> open_for_early_sync();
  // Forces the data of a handle from open_for_early_sync to stable storage: every byte written
  // before open_for_early_sync returned.
  static Result<void> sync_early(const EarlySync& early);
  // Creates the file exclusively, empty, and syncs it: a journal made ahead of time, extended
  // by take_name (an empty file holds no space, nor seems to).
  static Result<Writer> create_spare(const std::filesystem::path& path);
  // Renames a writer's file, never written yet, to `to`, which must not exist, and extends it
  // to 64 MiB of zeros as create_new does. The caller syncs the folder.
  Result<void> take_name(const std::filesystem::path& to);
  // Appending writers: hands the buffer to the file and reads its end again, so pos() is
  // exact even before the first write-out (recovery cuts the file after opening it).
  Result<void> refresh_pos();

  ledra::CompressionType compression() const { return compression_; }
  std::uint64_t compression_threshold() const { return compression_threshold_; }

  const std::filesystem::path& path() const { return path_; }
  // Logical write position: bytes in the file, plus the pending ones.
  std::uint64_t pos() const { return file_pos_ + pending_bytes_; }
  bool is_dirty() const { return dirty_; }

 private:
  Writer(std::filesystem::path path, pakri::File file, std::uint64_t file_pos);
  // A run of pending bytes: buf_[begin, begin + len), or `len` bytes at `borrowed`.
  struct Piece {
    const std::uint8_t* borrowed;
    std::size_t begin;
    std::size_t len;
  };
  // Appends a copy of `bytes` to the pending bytes.
  IoResult<void> write(std::span<const std::uint8_t> bytes);
  // Appends `bytes` without copying them: they must stay valid until the next flush_buffer().
  IoResult<void> write_borrowed(std::span<const std::uint8_t> bytes);
  // Counts buf_[begin, begin + len), just filled, as pending bytes.
  void add_buffered(std::size_t begin, std::size_t len);
  IoResult<void> flush_buffer();
  // Writes `pieces` (changing them) at the write position.
  IoResult<void> write_out(std::span<struct iovec> pieces, std::size_t bytes);
  // Reserves the file's blocks up to past `end`.
  void reserve_ahead(std::uint64_t end);
  // Before a sync: writes real zeros over the preallocated blocks just ahead of the write
  // position, so that the syncs after it find their blocks written and need no metadata.
  void zero_ahead();
  IoError stopped_error() const;

  std::filesystem::path path_;
  pakri::File file_;
  std::uint64_t file_pos_;  // where the next pending byte goes in the file
  std::vector<std::uint8_t> buf_;
  std::vector<Piece> pieces_;      // the pending bytes in file order
  std::vector<struct iovec> iov_;  // pieces_ as handed to the file, kept for its capacity
  std::size_t pending_bytes_ = 0;
  std::uint64_t reserved_to_ = 0;  // the file's blocks are reserved up to here
  std::uint64_t zeroed_to_ = 0;    // the file holds written zeros (or data) up to here
  std::uint64_t synced_pos_ = 0;   // write position at the last sync through persist()
  // Every journal byte is synced sooner or later (by the flush that makes its memtable a
  // table, by the seal, or by a persist). Left to the page cache, a memtable's worth of it
  // goes to the disk only then, in one burst that the flush waits for while the writers,
  // their memtables sealed, wait for the flush; handed to the disk a stretch at a time as it
  // is written, it goes while the memtable fills.
  pakri::WriteBehind write_behind_{kWriteBehindStretch};
  bool borrowing_ = false;  // a piece of pieces_ is borrowed
  std::vector<std::uint8_t> scratch_;
  Hasher64 hasher_;  // reused: a fresh hash state per batch costs an allocation
  std::uint64_t compression_threshold_ = 0;
  ledra::CompressionType compression_ = ledra::CompressionType::None;
  bool dirty_ = false;
  // A write-out or sync failed: the file's tail is unknown, so the writer refuses every
  // later write and persist (callers poison the database; recovery cuts the tail).
  bool failed_ = false;
  // Opened for appending: every write goes to the end of the file as it is at that moment.
  bool append_ = false;
};

// Refuses keys outside 1..65535 bytes, values of 4 GiB or more and batches of 2^32 items.
Result<void> validate_items(std::span<const ItemRef> items);
Result<void> validate_key(std::span<const std::uint8_t> key);

}  // namespace kelpo::journal
