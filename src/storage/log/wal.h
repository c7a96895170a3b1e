// One write-ahead log file: header, record framing with CRC-32C and the SHA-256 chain, the
// writer (buffering, sync policy, rotation, rollback of a failed append), the open-time repair
// of a damaged tail and the reader. The file format is described in docs/wal_format.md.
//
// The layer works on opaque record payloads; whether a payload is well-formed is decided by a
// PayloadValidator (the engine passes the WalRecord decoder, see storage/wal_record.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/fs_util.h"

namespace zuruver::storage {

inline constexpr std::array<std::uint8_t, 4> kWalMagicBytes = {'T', 'W', 'A', 'L'};
inline constexpr std::uint16_t kWalFormatVersion = 3;
inline constexpr std::uint16_t kWalSerializerVersion = 1;
inline constexpr std::size_t kWalHeaderSize = 20;
inline constexpr std::size_t kWalTrailerSize = 64;  // format 3: previous and new chain hash
inline constexpr std::uint32_t kWalMaxRecordLen = 10'000'000;
inline constexpr std::uint64_t kWalRotationThreshold = 268'435'456;  // 256 MiB
inline constexpr std::size_t kWalMinBuffer = 1024;
inline constexpr std::size_t kWalMaxBuffer = 33'554'432;
inline constexpr std::size_t kWalReaderBuffer = 65'536;

using Payload = std::vector<std::uint8_t>;
using ChainHash = std::array<std::uint8_t, 32>;

// Decides whether a CRC-valid payload is a record this version understands.
using PayloadValidator = std::function<bool(std::span<const std::uint8_t>)>;

struct WalHeader {
  std::uint32_t magic = 0;
  std::uint16_t format_version = 0;
  std::uint16_t serializer_version = 0;
  std::uint64_t created_ms = 0;
  std::uint32_t crc = 0;

  // "TWAL", the given format, serializer version 1, the current time and the CRC.
  static WalHeader create(std::uint16_t format_version = kWalFormatVersion);
  std::array<std::uint8_t, kWalHeaderSize> serialize() const;
  // Checks size, magic, version, CRC (in that order); warns on a newer serializer version.
  static Result<WalHeader> deserialize(std::span<const std::uint8_t> bytes);
  // Trailer bytes after each record's CRC: 64 in format 3 and later, else 0.
  std::size_t trailer_size() const { return format_version >= 3 ? kWalTrailerSize : 0; }
};

// SHA-256 over previous hash, L (4 bytes LE), payload, CRC (4 bytes LE).
ChainHash chain_hash(const ChainHash& prev, std::uint32_t len,
                     std::span<const std::uint8_t> payload, std::uint32_t crc);

// Frames one payload: L, payload, CRC and, with `chain`, the previous and new chain hash
// (which then becomes *chain). Appends to `out`.
void frame_record(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload,
                  ChainHash* chain);

// Whether a complete, CRC-valid, decodable record starts at `offset` (the trailer is not read).
bool check_record_at(int fd, std::uint64_t offset, std::uint64_t file_len, std::size_t trailer,
                     const PayloadValidator& valid);

struct WalScanResult {
  std::uint64_t valid_len = kWalHeaderSize;  // end of the last accepted record
  std::uint64_t count = 0;
  ChainHash last_hash{};  // new chain hash of the last accepted record (zero without trailer)
  // Accepted records before the first damaged stretch. Records after it were stepped over to,
  // so their position in the file's record order is unknown (a gap lies before them).
  std::uint64_t contiguous = 0;
};

// The result of reading a whole log file, and which file it was: a writer opened on the same
// unchanged file, with the same validator, takes it instead of scanning the file again.
struct WalFileScan {
  std::string path;
  FileIdentity file;  // when the scan ended; its size is the length scanned
  WalScanResult scan;
};

// Walks the records of one file from the header on. After a damaged record it resynchronises
// only where the chain proves the continuation (format 3): a candidate is taken when its CRC
// and payload are valid, its stored new hash is the SHA-256 of its own link, and its stored
// previous hash is the last good record's hash (or the damaged record's own stored hash when
// that record's link to the last good record is intact). A frame planted inside a payload
// cannot meet that. The all-zero start of a chain is never a link by itself (anyone can forge
// it): damage inside a file's first record is stepped over only through that record's own
// trailer. Files without a chain (formats 1 and 2) are not resynchronised: the scan ends at
// the damage. `max_records` stops after that many records.
Result<WalScanResult> recover_valid_records(const std::string& path, std::uint64_t file_len,
                                            std::size_t trailer, const PayloadValidator& valid,
                                            std::optional<std::uint64_t> max_records = {});

// Whether the file is shorter than a header or all zeros: what a crash before the header was
// synced leaves. Such a file holds no record and is treated as empty.
Result<bool> wal_file_is_blank(const std::string& path);

// Copies the bytes [valid_len, file_len) to "<path>.corrupt" (or ".corrupt.N", N = 1..999, the
// first free name; all taken: ".corrupt" again) and logs the outcome. Never fails.
void quarantine_corrupt_tail(const std::string& path, std::uint64_t valid_len,
                             std::uint64_t file_len);

enum class WalSyncMode : std::uint8_t { EveryAppend = 0, GroupCommit = 1, Never = 2 };

struct WalWriterOptions {
  WalSyncMode sync_mode = WalSyncMode::EveryAppend;
  std::size_t buffer_size = 65'536;         // clamped to 1 KiB .. 32 MiB
  std::optional<std::uint64_t> group_size;  // GroupCommit: sync every N appends (none: 1)
  // A new file's folder is synced by the open; false when the caller syncs it once for several.
  bool sync_new_folder = true;
  std::uint64_t rotation_threshold = kWalRotationThreshold;  // UINT64_MAX: never rotate itself
  PayloadValidator validator;                                // empty: the WalRecord decoder
};

// Writer of one log file. Not thread-safe: its owner serialises calls.
//
// A failed append leaves the file as it was before the call (partial bytes are truncated away
// and the counters and chain restored), so a later append never lands behind a torn frame.
// When even that cleanup fails, or a sync fails (the durable state of the file is then
// unknown), the writer refuses every later append until the log is reopened.
class WalWriter {
 public:
  // Opens or creates the file. A new file's header is synced, and so is its folder. A file
  // shorter than a header or all zeros holds no record and is started afresh (its bytes saved
  // as ".corrupt"). An existing file's header is checked and a damaged tail is saved as
  // ".corrupt" and cut off.
  static Result<std::unique_ptr<WalWriter>> open(const std::string& path, WalWriterOptions options);
  // The same, trusting `known` (when it names this very file at its current length) for where
  // the valid records end instead of scanning the file.
  static Result<std::unique_ptr<WalWriter>> open(const std::string& path, WalWriterOptions options,
                                                 const WalFileScan* known);
  // The classic signature.
  static Result<std::unique_ptr<WalWriter>> open_with_buffer(const std::string& path,
                                                             WalSyncMode mode,
                                                             std::size_t buffer_size,
                                                             std::optional<std::uint64_t> group);
  ~WalWriter();  // writes out the buffer, no sync
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;

  // Refuses payloads of 0 or more than 10,000,000 bytes before anything is written (a reader
  // would never accept them).
  Status append(std::span<const std::uint8_t> payload);
  Status batch_append(const std::vector<Payload>& payloads);
  Status batch_append(std::span<const std::span<const std::uint8_t>> payloads);
  // Rotates when the file has reached the threshold.
  Result<bool> try_auto_rotate();
  // Unconditional rotation: sync, rename to "<name>.<ms>", start a fresh format-3 file, sync
  // its header and the folder.
  Status rotate();
  // Syncs, then cuts the file back to its header (keeping its format) and syncs the cut, so the
  // file holds no record. A failed sync of the cut leaves the writer refusing appends.
  Status empty();

  // Writes out the buffer (no sync).
  Status write_out();
  // Writes out the buffer and forces the file to stable storage.
  Status sync();

  // Cuts the file after its first `keep` records (saving the cut bytes as ".corrupt"). Only
  // before any append of this writer.
  Status truncate_to_records(std::uint64_t keep);

  // State kept for rolling back a multi-file append.
  struct Mark {
    std::uint64_t bytes, records, appends_since_sync;
    ChainHash last_hash;
  };
  Mark mark() const { return {bytes_, records_, appends_since_sync_, last_hash_}; }
  // Returns the file to a mark taken earlier in this writer's current file. Bytes cut below
  // what an earlier sync made durable are cut durably too (the file is synced again), so a
  // withdrawn record cannot come back after a crash.
  Status rollback(const Mark& m);

  const std::string& path() const { return path_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t records() const { return records_; }
  // Records before the first damaged stretch found at open (all records when there is none):
  // the ones whose position in this file's record order is certain.
  std::uint64_t contiguous_records() const {
    return gap_at_ ? std::min(*gap_at_, records_) : records_;
  }
  std::uint64_t appends_since_sync() const { return appends_since_sync_; }
  std::uint64_t sync_count() const { return sync_count_; }
  std::uint16_t format_version() const { return format_; }
  const ChainHash& last_hash() const { return last_hash_; }
  bool broken() const { return broken_; }
  void set_rotation_threshold(std::uint64_t t) { options_.rotation_threshold = t; }

 private:
  WalWriter(std::string path, UniqueFd fd, WalWriterOptions options);
  Status append_framed(std::vector<std::uint8_t>& frames, std::uint64_t n,
                       const ChainHash& new_hash);
  Status maybe_sync();
  Status check_usable() const;

  std::string path_;
  UniqueFd fd_;
  WalWriterOptions options_;
  std::vector<std::uint8_t> buf_;  // bytes after `flushed_`, not yet written
  std::uint64_t flushed_ = 0;      // bytes confirmed in the file
  std::uint64_t synced_ = 0;       // bytes made durable by the last sync (or found at open)
  // The file is exactly what this writer last made durable (created or synced, nothing written
  // or cut since): a sync has nothing to do. Unknown for a file found at open.
  bool durable_ = false;
  std::uint64_t bytes_ = 0;        // flushed_ + buf_.size()
  std::uint64_t records_ = 0;
  std::uint64_t appends_since_sync_ = 0;
  std::uint64_t sync_count_ = 0;
  ChainHash last_hash_{};
  std::optional<std::uint64_t> gap_at_;  // records before a damaged stretch kept in the file
  std::uint16_t format_ = kWalFormatVersion;
  bool broken_ = false;
};

// Reads the records of one file in order, stepping over damage by the rule of
// recover_valid_records (the two always agree on which records a file holds).
class WalReader {
 public:
  // Refuses files shorter than the header ("WAL file is truncated or too small for header")
  // and bad headers. Recovery checks wal_file_is_blank first and counts such files as empty.
  static Result<std::unique_ptr<WalReader>> open(const std::string& path,
                                                 PayloadValidator validator = {});
  ~WalReader();
  // The next record's payload; none at the end of the log.
  Result<std::optional<Payload>> next_record();
  const WalHeader& header() const { return header_; }
  std::uint64_t records_read() const;
  // Records returned before the reader first stepped over damage; the records after that point
  // follow a gap of unknown length.
  std::uint64_t contiguous_records() const;
  // After next_record has returned none: what the read found in the whole file.
  std::optional<WalFileScan> finished_scan() const;

 private:
  class Impl;
  explicit WalReader(std::unique_ptr<Impl> impl, WalHeader header);
  std::unique_ptr<Impl> impl_;
  WalHeader header_;
};

// The WalRecord decoder as validator (set by storage/wal_record.cc).
const PayloadValidator& default_payload_validator();

}  // namespace zuruver::storage
