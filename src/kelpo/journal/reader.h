// Reads a journal back: entry by entry, and batch by batch on top. A torn or damaged tail
// (a crash mid-write, or the zero bytes of the preallocated length) ends the stream at the
// last good entry or batch, and the file is cut there so appending continues after good data.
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

  // Opens the file for reading and writing (the reader may shorten it).
  static Result<JournalReader> open(const std::filesystem::path& path);

  // The next entry; none at the end of the valid entries. A decoding failure or short read
  // ends the stream after cutting the file back to the last good entry; only a failure to
  // cut it, or an operating-system read error (which never cuts), is yielded as an error.
  std::optional<Result<Entry>> next();

  // Cuts the file to last_valid_pos() when anything was read past it; syncs the file.
  Result<void> maybe_truncate_file_to_last_valid_pos();

  // Offset just after the last entry decoded successfully.
  std::uint64_t last_valid_pos() const { return last_valid_pos_; }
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

  // The next complete, checksum-valid batch; none at the end. A batch whose end is missing
  // is cut away. A checksum mismatch, a wrong item count, or an item with an empty key is an
  // error and nothing is cut: recovery decides.
  std::optional<Result<ReadBatch>> next();

  // Sets the file's length to `pos` and syncs it.
  Result<void> truncate_to(std::uint64_t pos);

  // Offset just after the End entry of the last complete batch.
  std::uint64_t last_valid_pos() const { return last_valid_pos_; }

 private:
  explicit JournalBatchReader(JournalReader reader) : reader_(std::move(reader)) {
    items_.reserve(10);
  }
  // Cuts the torn tail; none, or the truncation's error.
  std::optional<Result<ReadBatch>> end_here();
  void leave_batch();

  JournalReader reader_;
  Hasher64 hasher_;
  bool in_batch_ = false;
  std::uint32_t remaining_items_ = 0;
  ledra::SeqNo seqno_ = 0;
  bool has_empty_key_ = false;
  std::vector<ReadBatchItem> items_;
  std::vector<std::uint64_t> clears_;
  std::uint64_t last_valid_pos_ = 0;
  SkipFn skip_;
};

}  // namespace kelpo::journal
