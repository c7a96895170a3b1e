// Reads a journal back: entry by entry, and batch by batch on top. Bytes that do not decode
// (a torn write, damage, or the zero bytes of the preallocated length) end the stream at the
// last good entry or batch. Reading never changes the file: what the bytes after the last
// good batch mean is decided by recovery (settle_journal_end), which may cut them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kelpo/error.h"
#include "kelpo/journal/entry.h"
#include "ledra/internal_key.h"
#include "ledra/slice.h"
#include "pakri/file.h"

namespace kelpo::journal {

struct Entry {
  enum class Kind : std::uint8_t { Start, Item, End, Clear };
  Kind kind = Kind::Start;
  std::uint32_t item_count = 0;                           // Start
  ledra::SeqNo seqno = 0;                                 // Start
  ledra::ValueType value_type = ledra::ValueType::Value;  // Item
  std::uint64_t keyspace_id = 0;                          // Item, Clear
  std::uint64_t checksum = 0;                             // End
  // Item and Clear: the entry's bytes exactly as read, which the batch checksum covers.
  // They live in the reader and stay valid until its next call.
  std::span<const std::uint8_t> raw;
  // Item: the key, and the value as stored, both within `raw`.
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
  bool compressed = false;    // Item: the value is `decompressed`, not `value`
  ledra::Slice decompressed;  // Item
};

class JournalReader {
 public:
  // Large enough that replay costs few reads; any entry that fits is decoded in place.
  static constexpr std::size_t kBufferSize = 256 * 1024;

  // Opens the file for reading and writing (recovery may shorten it through the batch reader).
  static Result<JournalReader> open(const std::filesystem::path& path);

  // The next entry; none at the end of the valid entries. A decoding failure or short read
  // ends the stream; only an operating-system read error is yielded as an error.
  std::optional<Result<Entry>> next();

  // Reads on from `pos` as if the file ended at `end` (at most its real size), keeping what
  // the buffer holds of that range. For scanning a damaged tail for good batches.
  void seek(std::uint64_t pos, std::uint64_t end);

  // Offset just after the last entry decoded successfully.
  std::uint64_t last_valid_pos() const { return last_valid_pos_; }
  // Whether the stream ended on an operating-system read error rather than on the bytes.
  bool read_failed() const { return read_error_.has_value(); }
  std::uint64_t file_size() const { return real_size_; }
  int fd() const { return file_.fd(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  enum class ReadStatus : std::uint8_t { Ok, Short, IoFailed };
  struct DecodeFailure {};

  JournalReader(std::filesystem::path path, pakri::File file, std::uint64_t size);
  ReadStatus read_exact(std::uint8_t* out, std::size_t n);
  // Makes `n` bytes (at most the buffer's size less `keep`) readable in place from buf_pos_,
  // keeping the `keep` bytes before it in front of them. Short near the end of the file.
  ReadStatus fill(std::size_t n, std::size_t keep);
  // fill(), then hands out the `n` bytes: where they start, or null when short or failed
  // (a short read still counts what there was as read).
  const std::uint8_t* take(std::size_t n, std::size_t keep, ReadStatus& status);
  // Ok with the entry, or none for a decoding failure (the tail ends here).
  std::optional<Entry> decode(ReadStatus& status);

  std::filesystem::path path_;
  pakri::File file_;
  std::uint64_t file_size_;
  std::uint64_t real_size_;     // file_size_ is lower while seek() scans a range
  std::uint64_t file_off_ = 0;  // next offset to read into the buffer
  std::vector<std::uint8_t> buf_;
  std::vector<std::uint8_t> raw_;  // the current entry's bytes, reused across entries
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
  std::uint64_t consumed_ = 0;  // logical position: bytes handed out
  std::uint64_t last_valid_pos_ = 0;
  std::optional<IoError> read_error_;
  bool done_ = false;
};

// What follows the last good batch of a journal.
struct JournalTail {
  std::uint64_t valid_end = 0;  // just after the last good batch
  std::uint64_t data_end = 0;   // just after the last non-zero byte (valid_end when none)
  std::uint64_t file_size = 0;
  // Where a complete, checksum-valid batch starts after the damage, if one does.
  std::optional<std::uint64_t> later_batch;
  // With a later batch: zeros run from within the damaged entries to a sector boundary, as
  // where a sector missed its last write-back before a power loss.
  bool unwritten_sector = false;
  // Non-zero bytes follow the last good batch. Zeros are the preallocated length, not damage.
  bool damaged() const { return data_end > valid_end; }
};

struct ReadBatchItem {
  std::uint64_t keyspace_id = 0;
  ledra::UserKey key;
  ledra::UserValue value;
  ledra::ValueType value_type = ledra::ValueType::Value;
};

struct ReadBatch {
  ledra::SeqNo seqno = 0;
  std::vector<ReadBatchItem> items;              // in file order
  std::vector<std::uint64_t> cleared_keyspaces;  // in file order
};

class JournalBatchReader {
 public:
  // Says whether an item of (keyspace id, batch sequence number) is of no use to the caller.
  using SkipFn = std::function<bool(std::uint64_t, ledra::SeqNo)>;

  static Result<JournalBatchReader> open(const std::filesystem::path& path);

  // Items `skip` accepts are decoded and checked as always but left out of the batches, so
  // recovery pays no copies for what its tables hold already.
  void skip_items(SkipFn skip) { skip_ = std::move(skip); }

  // The next complete, checksum-valid batch; none at the end of the good batches (also when
  // a batch's end is missing). A checksum mismatch, a wrong item count, or an item with an
  // empty key is an error, as is an operating-system read error (read_failed()).
  std::optional<Result<ReadBatch>> next();

  // Reads what follows the last good batch: where its non-zero bytes end and, when there are
  // any, whether a good batch starts after them. Changes nothing.
  Result<JournalTail> inspect_tail();
  // Copies the damaged bytes of `tail` aside (as "<journal>.corrupt", owner-only, synced),
  // then cuts the file after its last good batch and syncs it. A failed copy cuts nothing.
  Result<void> cut_tail(const JournalTail& tail);

  bool read_failed() const { return reader_.read_failed(); }
  const std::filesystem::path& path() const { return reader_.path(); }
  // Offset just after the End entry of the last complete batch.
  std::uint64_t last_valid_pos() const { return last_valid_pos_; }

 private:
  explicit JournalBatchReader(JournalReader reader) : reader_(std::move(reader)) {
    items_.reserve(10);
  }
  std::optional<Result<ReadBatch>> next_batch();
  void leave_batch();
  // The first offset in [from, to) where a good batch starts; none if there is none.
  Result<std::optional<std::uint64_t>> find_batch(std::uint64_t from, std::uint64_t to);

  JournalReader reader_;
  Hasher64 hasher_;
  bool in_batch_ = false;
  std::uint32_t remaining_items_ = 0;
  ledra::SeqNo seqno_ = 0;
  bool has_empty_key_ = false;
  std::vector<ReadBatchItem> items_;
  std::vector<std::uint64_t> clears_;
  std::uint64_t last_valid_pos_ = 0;
  bool ended_ = false;  // the stream ended: next() yields none until a scan seeks
  SkipFn skip_;
};

}  // namespace kelpo::journal
