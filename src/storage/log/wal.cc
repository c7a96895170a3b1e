/*
 * Reads and writes an append-only log of framed records behind a checksummed header, and repairs
 * it after damage. A frame is length, payload and CRC, followed from format 3 on by the previous
 * and new chain hash. The writer gathers frames in a buffer, writes them at a tracked offset and
 * syncs by mode; a failed sync marks it broken, and later appends are refused. One scanner walks
 * the frames for the writer's open, its cut to a record count and the reader. A reader that
 * reached the end can hand its scan to the writer's open, which saves a second walk.
 */
#include "storage/log/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/le.h"
#include "core/log.h"
#include "storage/crc32c.h"
#include "storage/internal/helpers.h"

namespace zuruver::storage {
namespace {

using namespace ::zuruver::le;

const std::uint32_t kWalMagic = get_u32(kWalMagicBytes.data());

// An empty validator stands for the default one. The result can refer to the argument itself, so
// the argument must outlive its use.
const PayloadValidator& pick(const PayloadValidator& v) {
  return v ? v : default_payload_validator();
}

// Positioned reads through one 64 KiB window.
class PreadCache {
 public:
  // The descriptor is borrowed, so it must stay open as long as the cache is used. The file length
  // is fixed here and limits how far a refill reads ahead.
  PreadCache(int fd, std::uint64_t file_len) : fd_(fd), file_len_(file_len) {}

  Status read(std::uint64_t off, std::size_t len, std::uint8_t* out) {
    // The whole range must lie in the window. With a window over bytes 0 to 65535, 4 bytes at
    // 65530 are served from it, while 4 bytes at 65534 would end at 65538 and cause a refill that
    // starts at 65534.
    if (off >= win_off_ && off + len <= win_off_ + win_.size()) {
      std::memcpy(out, win_.data() + (off - win_off_), len);
      return {};
    }
    // Reads above half the buffer size go straight to the caller's memory and leave the window as
    // it was.
    if (len > kWalReaderBuffer / 2) return pread_exact(fd_, out, len, off);
    // A small read far from the window (a resync candidate's trailer) is served directly, so
    // the window keeps following the scan position.
    if (len <= 64 && !win_.empty() && (off < win_off_ || off >= win_off_ + 2 * win_.size())) {
      return pread_exact(fd_, out, len, off);
    }
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(kWalReaderBuffer, file_len_ > off ? file_len_ - off : 0));
    // Near the end of the file the clipped size can be smaller than the request. Raising it to the
    // request keeps the copy below inside the window, and leaves it to the read to report the
    // missing bytes.
    n = std::max(n, len);
    win_.resize(n);
    if (auto r = pread_exact(fd_, win_.data(), n, off); !r) {
      // The window was already resized and perhaps partly overwritten while its offset is still
      // the old one. Emptying it keeps a later read from being served with these bytes.
      win_.clear();
      return r;
    }
    win_off_ = off;
    std::memcpy(out, win_.data(), len);
    return {};
  }

 private:
  int fd_;
  std::uint64_t file_len_;
  std::uint64_t win_off_ = 0;
  std::vector<std::uint8_t> win_;
};

// One record as found in the file. On a bounds failure just the offset and perhaps the length are
// set; the CRC fields, flags and payload hold results only once the payload has been read.
struct Frame {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::uint32_t len = 0;
  Payload payload;
  std::uint32_t stored_crc = 0;
  std::uint32_t computed_crc = 0;
  bool crc_ok = false;
  bool decode_ok = false;
  ChainHash prev{}, next{};  // stored trailer (format 3)
};

// Bounds means the length is out of range or the frame would run past the end of the file. Invalid
// means the frame fits but its CRC, its payload check or its chain link failed.
enum class FrameStatus { Ok, Bounds, Invalid };

// Messages differ between the writer's open-time scan and the reader.
enum class Voice { Writer, Reader };

// The record walk shared by the writer's repair and the reader.
class Scanner {
 public:
  // The scanner keeps a reference to the validator and a borrowed descriptor, so both must outlive
  // it. The trailer size is 0 for files without a hash chain, which also turns off
  // resynchronisation.
  Scanner(int fd, std::uint64_t file_len, std::size_t trailer, const PayloadValidator& valid,
          std::string path, Voice voice)
      : cache_(fd, file_len),
        file_len_(file_len),
        trailer_(trailer),
        valid_(valid),
        path_(std::move(path)),
        voice_(voice) {}

  // The next accepted record, none at the end.
  Result<std::optional<Frame>> next() {
    // Fewer than 4 bytes after the last record cannot hold a length, so they count as the end and
    // not as reported damage. The valid length stays in front of them, and the writer's open cuts
    // them off.
    if (done_ || pos_ >= file_len_ || pos_ + 4 > file_len_) return std::optional<Frame>{};
    Frame f;
    // At the expected position the CRC and the validator decide. The chain test is for resync,
    // where the position is a guess.
    FrameStatus st = ZR_TRY(read_frame(pos_, f, /*check_chain=*/false, {}));
    if (st == FrameStatus::Ok) return std::optional<Frame>(accept(std::move(f)));
    report_damage(st, f);
    return resync(f);
  }

  // Offset just past the last accepted record. A damaged stretch that was skipped lies inside this
  // length, so cutting the file here does not remove it.
  std::uint64_t valid_len() const { return valid_len_; }
  std::uint64_t count() const { return count_; }
  const ChainHash& last_hash() const { return last_hash_; }
  // Records accepted before the first damaged stretch; later ones sit after a gap.
  std::uint64_t contiguous() const { return gap_at_ ? std::min(*gap_at_, count_) : count_; }

 private:
  Frame accept(Frame f) {
    // Position, valid length, count and last hash move together here and nowhere else, so they
    // describe the same record after each accepted frame.
    pos_ = valid_len_ = f.end;
    ++count_;
    if (trailer_) last_hash_ = f.next;
    return f;
  }

  // Reads and checks the frame at `off`. With `check_chain`, the stored previous hash must be
  // one of `links` (tested before the payload is read, which keeps the scan cheap) and the
  // stored new hash must be the SHA-256 of the frame's own link.
  Result<FrameStatus> read_frame(std::uint64_t off, Frame& f, bool check_chain,
                                 std::span<const ChainHash> links) {
    // Set before the first check can fail, because the damage report and resync start from this
    // offset.
    f.offset = off;
    // The 8 bytes are the length and the CRC around the payload.
    if (off + 8 + trailer_ > file_len_) return FrameStatus::Bounds;
    std::uint8_t b4[4];
    ZR_TRY(cache_.read(off, 4, b4));
    f.len = get_u32(b4);
    // The sum is computed in 64 bits, so a garbage length cannot wrap it round. The bad length
    // stays in the frame for the log message and for resync, which tests its range again.
    if (f.len < 1 || f.len > kWalMaxRecordLen || off + 8 + f.len + trailer_ > file_len_) {
      return FrameStatus::Bounds;
    }
    const std::uint64_t crc_at = off + 4 + f.len;
    if (check_chain) {
      // The previous hash sits right behind the CRC. During a scan-forward nearly any 4 bytes can
      // look like a length, and comparing 32 bytes first avoids reading and checksumming a payload
      // for each such candidate.
      ZR_TRY(cache_.read(crc_at + 4, 32, f.prev.data()));
      if (std::find(links.begin(), links.end(), f.prev) == links.end()) {
        return FrameStatus::Invalid;
      }
    }
    f.payload.resize(f.len);
    ZR_TRY(cache_.read(off + 4, f.len, f.payload.data()));
    ZR_TRY(cache_.read(crc_at, 4, b4));
    f.stored_crc = get_u32(b4);
    f.computed_crc = crc32c(f.payload);
    f.crc_ok = f.stored_crc == f.computed_crc;
    // The validator runs only on payloads whose CRC matches, so it is not handed bytes known to be
    // damaged.
    f.decode_ok = f.crc_ok && valid_(f.payload);
    // With a 100-byte payload and a 64-byte trailer the frame takes 8 + 100 + 64 = 172 bytes.
    f.end = off + 8 + f.len + trailer_;
    if (!f.crc_ok || !f.decode_ok) return FrameStatus::Invalid;
    if (trailer_) {
      ZR_TRY(cache_.read(crc_at + 4, 32, f.prev.data()));
      ZR_TRY(cache_.read(crc_at + 36, 32, f.next.data()));
      // A matching previous hash could be a copy of those bytes, so the new hash is recomputed
      // over this frame's own length, payload and CRC before a guessed position is accepted.
      if (check_chain && chain_hash(f.prev, f.len, f.payload, f.stored_crc) != f.next) {
        return FrameStatus::Invalid;
      }
    }
    return FrameStatus::Ok;
  }

  void report_damage(FrameStatus st, const Frame& f) {
    if (voice_ == Voice::Writer) {
      wal_log().warn(
          "Corrupt record detected in WAL. Entering Scan-Forward mode to locate next valid "
          "transaction... path={} offset={}",
          path_, f.offset);
      return;
    }
    if (st == FrameStatus::Bounds) {
      wal_log().warn("WAL: Bounds check failed for record at pos {}: len={}, file_len={}", f.offset,
                     f.len, file_len_);
    } else {
      // At most 16 payload bytes go into the message, since a record may be large.
      std::size_t n = std::min<std::size_t>(16, f.payload.size());
      wal_log().warn(
          "WAL record at current_pos={} is invalid. len={}, is_crc_valid={} (stored={:#x}, "
          "computed={:#x}), is_deser_ok={}, deser_err={}, payload_prefix=[{}]",
          f.offset, f.len, f.crc_ok, f.stored_crc, f.computed_crc, f.decode_ok,
          f.decode_ok ? "none" : (f.crc_ok ? "payload does not decode as a WAL record" : "none"),
          fmt::join(f.payload.begin(), f.payload.begin() + static_cast<std::ptrdiff_t>(n), ", "));
    }
    wal_log().warn(
        "WalReader detected corrupt record. Scanning forward to recover next valid "
        "transaction... pos={}",
        f.offset);
  }

  // Looks for the next record after damage, one byte at a time, and accepts a frame only if it
  // links to a known hash. Take records A, B, C with a flipped bit in B's payload: B's trailer
  // still names A's hash, so B's new hash becomes a link and C is found. If B's length is damaged
  // instead, its trailer is not where the length says, and C links to nothing known. Stray bytes
  // between A and B are bridged by A's hash alone.
  Result<std::optional<Frame>> resync(const Frame& damaged) {
    const std::uint64_t p = damaged.offset;
    // Set at the first damage and not moved by later damage, because the records before the first
    // gap are what it counts.
    if (!gap_at_) gap_at_ = count_;
    if (trailer_ == 0) {
      // Without a chain nothing proves that a later CRC-valid frame is a real record rather
      // than bytes inside a payload; stop here and let the tail be cut.
      wal_log().warn(
          "WAL file without hash chain cannot be resynchronised past damage; records from "
          "offset {} on are not used. path={}",
          p, path_);
      done_ = true;
      return std::optional<Frame>{};
    }
    // Before the first verified record last_hash_ is the all-zero start of the chain, which
    // anyone can forge inside a payload: it is never a link itself, and neither is a zero hash
    // vouched for by a zeroed trailer.
    std::vector<ChainHash> links;
    if (count_ > 0) links.push_back(last_hash_);
    // A damaged record whose own link to the last good record (or to the chain's start) is
    // intact vouches for its stored new hash, so the record after it can still be found.
    if (damaged.len >= 1 && damaged.len <= kWalMaxRecordLen &&
        p + 8 + damaged.len + trailer_ <= file_len_) {
      ChainHash prev{}, next{};
      // The stored length places the trailer: 4 bytes of length, the payload, 4 bytes of CRC, then
      // the two hashes.
      const std::uint64_t t = p + 8 + damaged.len;
      ZR_TRY(cache_.read(t, 32, prev.data()));
      ZR_TRY(cache_.read(t + 32, 32, next.data()));
      if (prev == last_hash_ && next != ChainHash{}) links.push_back(next);
    }
    if (links.empty()) {
      wal_log().warn(
          "WAL file is damaged before its first readable record; records from offset {} on are "
          "not used. path={}",
          p, path_);
      done_ = true;
      return std::optional<Frame>{};
    }
    // The smallest frame is 9 bytes plus the trailer, as an empty payload is not a record. Steps
    // of one byte are needed because the damaged length cannot tell where the next frame starts.
    for (std::uint64_t q = p + 1; q + 9 + trailer_ <= file_len_; ++q) {
      Frame f;
      FrameStatus st = ZR_TRY(read_frame(q, f, /*check_chain=*/true, links));
      if (st != FrameStatus::Ok) continue;
      wal_log().warn(
          "Scan-forward bypassed corrupt bytes and recovered next transaction. "
          "corrupt_bytes_skipped={} recovered_offset={}",
          q - p, q);
      return std::optional<Frame>(accept(std::move(f)));
    }
    // The position still points at the damage. Without this flag another call would repeat the
    // report and the whole search.
    done_ = true;
    return std::optional<Frame>{};
  }

  PreadCache cache_;
  std::uint64_t file_len_;
  std::size_t trailer_;
  const PayloadValidator& valid_;
  std::string path_;
  Voice voice_;
  // Offset where the next frame is expected; during damage it stays at the damaged frame until a
  // later one is accepted.
  std::uint64_t pos_ = kWalHeaderSize;
  std::uint64_t valid_len_ = kWalHeaderSize;
  std::uint64_t count_ = 0;
  // New hash of the last accepted record, all zero until there is one and in files without a
  // trailer.
  ChainHash last_hash_{};
  // Number of records accepted before the first damage. With 5 good records, a gap and 3 more, the
  // count is 8 and the contiguous count 5.
  std::optional<std::uint64_t> gap_at_;
  bool done_ = false;
};

// Walks from the header to the end, or until the given number of records is accepted. A limit of 0
// reads nothing and gives the header size as the valid length. The file is not changed; cutting it
// is up to the caller.
Result<WalScanResult> scan_fd(int fd, const std::string& path, std::uint64_t file_len,
                              std::size_t trailer, const PayloadValidator& valid,
                              std::optional<std::uint64_t> max_records) {
  Scanner s(fd, file_len, trailer, valid, path, Voice::Writer);
  while (!max_records || s.count() < *max_records) {
    auto f = ZR_TRY(s.next());
    if (!f) break;
  }
  return WalScanResult{s.valid_len(), s.count(), s.last_hash(), s.contiguous()};
}

// Shorter than a header, or nothing but zeros: no record can be in it.
Result<bool> fd_is_blank(int fd, std::uint64_t len) {
  if (len < kWalHeaderSize) return true;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 16)));
  // Read in pieces of at most 64 KiB, so a large zero-filled file does not need memory of its own
  // size. The first nonzero byte ends the check.
  for (std::uint64_t off = 0; off < len;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - off));
    ZR_TRY(pread_exact(fd, buf.data(), n, off));
    if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                    [](std::uint8_t b) { return b != 0; })) {
      return false;
    }
    off += n;
  }
  return true;
}

Error wal_broken(const std::string& path) {
  return Error::wal_error(fmt::format(
      "WAL file {} is unusable after an earlier failed write or sync; reopen the database", path));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header

WalHeader WalHeader::create(std::uint16_t format_version) {
  WalHeader h;
  h.magic = kWalMagic;
  h.format_version = format_version;
  h.serializer_version = kWalSerializerVersion;
  h.created_ms = unix_millis_now();
  // The CRC covers the encoded bytes, so the fields have to be serialised before it can be known.
  auto b = h.serialize();
  h.crc = crc32c(b.data(), 16);
  return h;
}

// Layout: magic at 0, format version at 4, serializer version at 6, creation time at 8, CRC of
// those first 16 bytes at 16. The CRC is computed afresh, and the struct's own crc field is
// ignored.
std::array<std::uint8_t, kWalHeaderSize> WalHeader::serialize() const {
  std::array<std::uint8_t, kWalHeaderSize> b{};
  put_u32(b.data(), magic);
  put_u16(b.data() + 4, format_version);
  put_u16(b.data() + 6, serializer_version);
  put_u64(b.data() + 8, created_ms);
  put_u32(b.data() + 16, crc32c(b.data(), 16));
  return b;
}

Result<WalHeader> WalHeader::deserialize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kWalHeaderSize) {
    return std::unexpected(Error::wal_error(
        fmt::format("Invalid WAL header size: expected {}, got {}", kWalHeaderSize, bytes.size())));
  }
  WalHeader h;
  h.magic = get_u32(bytes.data());
  h.format_version = get_u16(bytes.data() + 4);
  h.serializer_version = get_u16(bytes.data() + 6);
  h.created_ms = get_u64(bytes.data() + 8);
  h.crc = get_u32(bytes.data() + 16);
  std::array<std::uint8_t, 4> found{};
  std::memcpy(found.data(), bytes.data(), 4);
  // Magic and version are judged before the CRC, so a foreign or newer file is reported as
  // incompatible and not as a damaged header.
  if (h.magic != kWalMagic) {
    return std::unexpected(Error::incompatible_format(
        kWalMagicBytes, kWalFormatVersion, found, h.format_version,
        fmt::format("{}: expected magic {}, found {}", "WAL format",
                    debug_bytes(kWalMagicBytes.data(), 4), debug_bytes(found.data(), 4))));
  }
  if (h.format_version > kWalFormatVersion) {
    return std::unexpected(Error::incompatible_format(
        kWalMagicBytes, kWalFormatVersion, found, h.format_version,
        fmt::format("{}: file version {} is newer than this software (max {})", "WAL format",
                    h.format_version, kWalFormatVersion)));
  }
  if (h.format_version == 0) {
    return std::unexpected(Error::wal_version_mismatch(
        kWalFormatVersion, 0, "Delete WAL dir or run dump/restore before upgrading."));
  }
  const std::uint32_t computed = crc32c(bytes.data(), 16);
  if (computed != h.crc) {
    return std::unexpected(Error::wal_error(
        fmt::format("WAL header CRC mismatch: stored={:#x}, computed={:#x}", h.crc, computed)));
  }
  // A newer serializer version does not stop the open. Each payload still has to pass the
  // validator during the scan.
  if (h.serializer_version > kWalSerializerVersion) {
    wal_log().warn(
        "WAL was written with serializer version {} but this software uses version {}; "
        "records may fail to decode if the wire format changed",
        h.serializer_version, kWalSerializerVersion);
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Framing

ChainHash chain_hash(const ChainHash& prev, std::uint32_t len,
                     std::span<const std::uint8_t> payload, std::uint32_t crc) {
  // The digest runs over previous hash, length, payload and CRC in this order, with both integers
  // encoded as in the frame. Changing the order or encoding would break the chain check of
  // existing files.
  std::uint8_t l4[4], c4[4];
  put_u32(l4, len);
  put_u32(c4, crc);
  ChainHash out{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, prev.data(), prev.size()) != 1 || EVP_DigestUpdate(ctx, l4, 4) != 1 ||
      EVP_DigestUpdate(ctx, payload.data(), payload.size()) != 1 ||
      EVP_DigestUpdate(ctx, c4, 4) != 1 || EVP_DigestFinal_ex(ctx, out.data(), &n) != 1) {
    // The context may be null here if its allocation failed; EVP_MD_CTX_free accepts that.
    EVP_MD_CTX_free(ctx);
    fmt::print(stderr, "SHA-256 digest failed\n");
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Appends one frame and, with a chain, moves the caller's hash on to this record. A 10-byte
// payload adds 18 bytes without a chain and 82 with one. A caller that withdraws the frame must
// restore the hash too, as the writer's rollback does.
void frame_record(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload,
                  ChainHash* chain) {
  const auto len = static_cast<std::uint32_t>(payload.size());
  const std::uint32_t crc = crc32c(payload);
  std::uint8_t b4[4];
  put_u32(b4, len);
  out.insert(out.end(), b4, b4 + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  put_u32(b4, crc);
  out.insert(out.end(), b4, b4 + 4);
  if (chain) {
    ChainHash next = chain_hash(*chain, len, payload, crc);
    out.insert(out.end(), chain->begin(), chain->end());
    out.insert(out.end(), next.begin(), next.end());
    *chain = next;
  }
}

// Tests a single frame at a given offset. A read error gives false just like damage, and the
// trailer only has to fit in the file: its hashes are not compared.
bool check_record_at(int fd, std::uint64_t offset, std::uint64_t file_len, std::size_t trailer,
                     const PayloadValidator& valid) {
  if (file_len < offset + trailer + 8) return false;
  std::uint8_t b4[4];
  if (!pread_exact(fd, b4, 4, offset)) return false;
  const std::uint32_t len = get_u32(b4);
  if (len < 1 || len > kWalMaxRecordLen || offset + 8 + len + trailer > file_len) return false;
  // The extra 4 bytes fetch the CRC in the same read as the payload.
  Payload buf(len + 4);
  if (!pread_exact(fd, buf.data(), buf.size(), offset + 4)) return false;
  std::span<const std::uint8_t> payload(buf.data(), len);
  if (get_u32(buf.data() + len) != crc32c(payload)) return false;
  return pick(valid)(payload);
}

// Opens the file read-only and reports what a repair would keep, without cutting anything. The
// caller supplies the trailer size that fits the file's format.
Result<WalScanResult> recover_valid_records(const std::string& path, std::uint64_t file_len,
                                            std::size_t trailer, const PayloadValidator& valid,
                                            std::optional<std::uint64_t> max_records) {
  auto fd = ZR_TRY(open_file(path, O_RDONLY));
  return scan_fd(fd.get(), path, file_len, trailer, pick(valid), max_records);
}

// Copies the bytes about to be cut to a side file. This is best effort: a failed copy is logged
// and the caller's truncation goes on.
void quarantine_corrupt_tail(const std::string& path, std::uint64_t valid_len,
                             std::uint64_t file_len) {
  if (valid_len >= file_len) return;
  if (auto r = copy_corrupt_tail(path, valid_len, file_len, 0666); r) {
    wal_log().warn("Quarantined corrupt WAL tail before truncation backup={} bytes={}", *r,
                   file_len - valid_len);
  } else {
    wal_log().warn("Failed to quarantine corrupt WAL tail; truncating anyway error={} backup={}",
                   r.error().to_string(), path + ".corrupt");
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

WalWriter::WalWriter(std::string path, UniqueFd fd, WalWriterOptions options)
    : path_(std::move(path)), fd_(std::move(fd)), options_(std::move(options)) {
  options_.buffer_size = std::clamp(options_.buffer_size, kWalMinBuffer, kWalMaxBuffer);
  // Filled in once here, because the writer's scans use this member directly.
  if (!options_.validator) options_.validator = default_payload_validator();
}

WalWriter::~WalWriter() {
  // Buffered records are written but not synced, and an error has nowhere to go. Callers that need
  // durability must call sync first.
  if (!broken_ && fd_.valid()) (void)write_out();
}

Result<std::unique_ptr<WalWriter>> WalWriter::open_with_buffer(const std::string& path,
                                                               WalSyncMode mode,
                                                               std::size_t buffer_size,
                                                               std::optional<std::uint64_t> group) {
  WalWriterOptions o;
  o.sync_mode = mode;
  o.buffer_size = buffer_size;
  o.group_size = group;
  return open(path, std::move(o));
}

Result<bool> wal_file_is_blank(const std::string& path) {
  auto fd = ZR_TRY(open_file(path, O_RDONLY));
  const std::uint64_t len = ZR_TRY(file_size(fd.get()));
  return fd_is_blank(fd.get(), len);
}

Result<std::unique_ptr<WalWriter>> WalWriter::open(const std::string& path,
                                                   WalWriterOptions options) {
  return open(path, std::move(options), nullptr);
}

// The scan passed as `known` normally comes from a reader that has just finished this file. It can
// be null, and the file is then walked here.
Result<std::unique_ptr<WalWriter>> WalWriter::open(const std::string& path,
                                                   WalWriterOptions options,
                                                   const WalFileScan* known) {
  auto fd = ZR_TRY(open_file(path, O_RDWR | O_CREAT, 0666));
  std::unique_ptr<WalWriter> w(new WalWriter(path, std::move(fd), std::move(options)));
  const int f = w->fd_.get();
  const std::uint64_t len = ZR_TRY(file_size(f));
  if (len == 0 || ZR_TRY(fd_is_blank(f, len))) {
    if (len > 0) {
      // A crash before the header reached the disk leaves a short or zero-filled file that
      // holds no record; start it afresh (keeping its bytes aside) instead of refusing it.
      wal_log().warn("WAL file holds no header and no record; starting it afresh path={} len={}",
                     path, len);
      quarantine_corrupt_tail(path, 0, len);
      ZR_TRY(truncate_fd(f, 0));
    }
    // The header and the file's name are made durable before any record can follow.
    auto h = WalHeader::create().serialize();
    ZR_TRY(pwrite_all(f, h.data(), h.size(), 0));
    ZR_TRY(full_sync(f));
    if (w->options_.sync_new_folder) ZR_TRY(sync_parent_dir(path));
    // The written, logical and synced lengths all start right after the header, the first offset a
    // record can have.
    w->flushed_ = w->bytes_ = w->synced_ = kWalHeaderSize;
    w->durable_ = true;
    w->format_ = kWalFormatVersion;
    return w;
  }
  std::array<std::uint8_t, kWalHeaderSize> hb{};
  ZR_TRY(pread_exact(f, hb.data(), hb.size(), 0));
  WalHeader h = ZR_TRY(WalHeader::deserialize(hb));
  // The earlier scan is reused only if path, size and file identity all match; otherwise its
  // offsets and hash could belong to another file.
  const bool same_file = known != nullptr && known->path == path && known->file.size == len &&
                         file_identity(f) == known->file;
  WalScanResult scan =
      same_file
          ? known->scan
          : ZR_TRY(scan_fd(f, path, len, h.trailer_size(), w->options_.validator, std::nullopt));
  // If the file has 1000 bytes and the last accepted record ends at 900, the last 100 bytes are
  // copied aside and cut, so the next append continues at 900.
  if (scan.valid_len < len) {
    wal_log().warn(
        "Truncating corrupt or incomplete records at the end of WAL path={} expected_len={} "
        "valid_len={}",
        path, len, scan.valid_len);
    quarantine_corrupt_tail(path, scan.valid_len, len);
    ZR_TRY(truncate_fd(f, scan.valid_len));
  }
  w->flushed_ = w->bytes_ = w->synced_ = scan.valid_len;
  w->records_ = scan.count;
  // Gaps between accepted records stay in the file after the cut, so the number of records before
  // the first one is remembered.
  if (scan.contiguous < scan.count) w->gap_at_ = scan.contiguous;
  w->last_hash_ = scan.last_hash;
  // The file keeps its own format: one below 3 gets further records without a trailer until a
  // rotation starts a new file.
  w->format_ = h.format_version;
  return w;
}

Status WalWriter::check_usable() const {
  if (broken_) return std::unexpected(wal_broken(path_));
  return {};
}

static Status check_payload_size(std::size_t n) {
  // The scanner treats a length of 0 or above the limit as damage, so such a record must not be
  // written at all.
  if (n == 0) {
    return std::unexpected(Error::validation("wal_record", "empty record payload"));
  }
  if (n > kWalMaxRecordLen) {
    return std::unexpected(Error::resource_limit(
        fmt::format("WAL record of {} bytes exceeds the limit of {} bytes", n, kWalMaxRecordLen)));
  }
  return {};
}

Status WalWriter::append(std::span<const std::uint8_t> payload) {
  const std::span<const std::uint8_t> one[] = {payload};
  return batch_append(std::span<const std::span<const std::uint8_t>>(one));
}

Status WalWriter::batch_append(const std::vector<Payload>& payloads) {
  std::vector<std::span<const std::uint8_t>> views(payloads.begin(), payloads.end());
  return batch_append(std::span<const std::span<const std::uint8_t>>(views));
}

// Adds the batch as a whole or not at all. Sizes are checked before anything is framed, and a
// failed write goes back to the mark taken first. After a failed sync the writer is broken and no
// rollback is tried.
Status WalWriter::batch_append(std::span<const std::span<const std::uint8_t>> payloads) {
  ZR_TRY(check_usable());
  if (payloads.empty()) return {};
  for (const auto& p : payloads) ZR_TRY(check_payload_size(p.size()));
  const Mark m = mark();
  buf_.reserve(buf_.size() + 128 * payloads.size());
  for (const auto& p : payloads) frame_record(buf_, p, format_ >= 3 ? &last_hash_ : nullptr);
  // Kept throughout: the logical length is the written length plus what is still in the buffer.
  bytes_ = flushed_ + buf_.size();
  records_ += payloads.size();
  appends_since_sync_ += payloads.size();
  // Below the buffer size the frames stay in memory until a sync, a later write or the destructor
  // takes them out.
  Status st = buf_.size() >= options_.buffer_size ? write_out() : Status{};
  if (st) st = maybe_sync();
  if (!st) {
    if (!broken_) (void)rollback(m);
    return st;
  }
  // Checked after the batch is in, so a batch is not split between two files; the old file may
  // exceed the threshold by up to that batch.
  ZR_TRY(try_auto_rotate());
  return {};
}

Status WalWriter::write_out() {
  ZR_TRY(check_usable());
  if (buf_.empty()) return {};
  // Lowered before the write, because even a failed write may have changed the file.
  durable_ = false;
  // The write goes to a fixed offset. If it fails, offset and buffer are unchanged, so a retry
  // overwrites the partial bytes.
  ZR_TRY(pwrite_all(fd_.get(), buf_.data(), buf_.size(), flushed_));
  flushed_ += buf_.size();
  buf_.clear();
  // A single large batch can grow the buffer far beyond its setting; this asks for that memory
  // back.
  if (buf_.capacity() > options_.buffer_size * 2) buf_.shrink_to_fit();
  return {};
}

Status WalWriter::sync() {
  ZR_TRY(write_out());
  // Still set only if nothing was written since the last sync, so another one would have no
  // effect.
  if (durable_) {
    appends_since_sync_ = 0;
    return {};
  }
  if (auto s = full_sync(fd_.get()); !s) {
    // After a failed fsync the kernel may have dropped dirty pages; what the file holds is
    // unknown, so no further record may be appended behind it.
    broken_ = true;
    wal_log().error("WAL sync failed; the log refuses further appends path={} error={}", path_,
                    s.error().to_string());
    return s;
  }
  appends_since_sync_ = 0;
  synced_ = flushed_;
  durable_ = true;
  ++sync_count_;
  return {};
}

Status WalWriter::maybe_sync() {
  switch (options_.sync_mode) {
    case WalSyncMode::EveryAppend:
      return sync();
    case WalSyncMode::GroupCommit:
      // The group counts records, not batches: with a group of 8, a batch of 10 causes one sync. A
      // missing or zero size counts as 1.
      if (appends_since_sync_ >= std::max<std::uint64_t>(options_.group_size.value_or(1), 1)) {
        return sync();
      }
      return {};
    case WalSyncMode::Never:
      return {};
  }
  return {};
}

// Returns the writer to the mark. With 100 bytes written and 50 buffered the mark is 150. If a
// 200-byte batch then fails to write, the file is cut to 100 and the buffer to its first 50 bytes.
// If the batch had reached the file, the file is cut to 150 and the buffer emptied, since the
// earlier 50 bytes were written along with it.
Status WalWriter::rollback(const Mark& m) {
  if (broken_) return std::unexpected(wal_broken(path_));
  durable_ = false;
  Status st;
  if (flushed_ > m.bytes) {
    st = truncate_fd(fd_.get(), m.bytes);
    flushed_ = m.bytes;
    buf_.clear();
  } else {
    // A failed write may have left part of the buffer in the file past `flushed_`.
    st = truncate_fd(fd_.get(), flushed_);
    buf_.resize(static_cast<std::size_t>(m.bytes - flushed_));
  }
  // A cut into synced bytes must itself be durable, or the withdrawn records could reappear.
  if (st && synced_ > m.bytes) {
    st = full_sync(fd_.get());
    if (st) synced_ = m.bytes;
  }
  bytes_ = m.bytes;
  records_ = m.records;
  appends_since_sync_ = m.appends_since_sync;
  // The next record must link to the last one kept, not to a withdrawn one.
  last_hash_ = m.last_hash;
  // The file may now hold bytes the counters do not know of, so further appends are refused.
  if (!st) {
    broken_ = true;
    wal_log().error("WAL rollback after a failed append failed path={} error={}", path_,
                    st.error().to_string());
  }
  return st;
}

Result<bool> WalWriter::try_auto_rotate() {
  if (bytes_ < options_.rotation_threshold) return false;
  ZR_TRY(rotate());
  return true;
}

// Moves the log aside under a timestamped name and starts a new one at the same path. Until the
// rename succeeds an error leaves the old log in use; after it, a failure breaks the writer.
Status WalWriter::rotate() {
  // Empties the buffer and makes the old file complete before it gets its final name.
  ZR_TRY(sync());
  namespace fs = std::filesystem;
  const fs::path p(path_);
  // Two rotations within one millisecond must not share a name (the second rename would
  // replace the first rotated file): take the next free millisecond instead.
  for (std::uint64_t ms = unix_millis_now();; ++ms) {
    // If log.1000 is taken, the next try is log.1001.
    const fs::path rotated = p.parent_path() / fmt::format("{}.{}", p.filename().string(), ms);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, rotated.c_str(), RENAME_NOREPLACE) == 0) {
      break;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(Error::io_errno(errno));
    // No atomic no-replace rename on this filesystem; the log's owner holds the folder.
    std::error_code ec;
    if (fs::exists(rotated, ec)) continue;
    if (::rename(path_.c_str(), rotated.c_str()) != 0) {
      return std::unexpected(Error::io_errno(errno));
    }
    break;
  }
  // From here the old file is gone from the log path; any failure leaves no usable file.
  auto fail = [&](Error e) -> Status {
    broken_ = true;
    return std::unexpected(std::move(e));
  };
  auto fd = open_file(path_, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fail(fd.error());
  auto h = WalHeader::create().serialize();
  if (auto s = pwrite_all(fd->get(), h.data(), h.size(), 0); !s) return fail(s.error());
  // The fresh header, then the folder (the rename and the new name) reach the disk before any
  // record is written to the new file.
  if (auto s = full_sync(fd->get()); !s) return fail(s.error());
  if (auto s = sync_parent_dir(path_); !s) return fail(s.error());
  // Swapped in only after header and folder are durable. Until then the member still refers to the
  // renamed file.
  fd_ = std::move(*fd);
  buf_.clear();
  flushed_ = bytes_ = synced_ = kWalHeaderSize;
  durable_ = true;
  records_ = 0;
  appends_since_sync_ = 0;
  format_ = kWalFormatVersion;
  // The chain starts again in each file, matching the zero hash a scan begins with.
  last_hash_ = ChainHash{};
  gap_at_.reset();
  return {};
}

// Drops all records but keeps the file, its header and its format.
Status WalWriter::empty() {
  ZR_TRY(check_usable());
  // Writes out the buffer, so the written length below is the whole log.
  ZR_TRY(sync());
  // Nothing past the header, durably so: nothing to cut.
  if (durable_ && flushed_ == kWalHeaderSize) return {};
  durable_ = false;
  // The cut is one size change: after a crash the file holds all its records or none.
  ZR_TRY(truncate_fd(fd_.get(), kWalHeaderSize));
  if (auto s = full_sync(fd_.get()); !s) {
    // It is unknown whether the cut reached the disk, so nothing may be appended behind it.
    broken_ = true;
    return s;
  }
  buf_.clear();
  flushed_ = bytes_ = synced_ = kWalHeaderSize;
  durable_ = true;
  records_ = 0;
  appends_since_sync_ = 0;
  gap_at_.reset();
  last_hash_ = ChainHash{};
  return {};
}

// Keeps the first records as a scan accepts them, including those found after a gap, and cuts the
// rest. Asking for at least as many as there are changes nothing beyond writing out the buffer.
Status WalWriter::truncate_to_records(std::uint64_t keep) {
  ZR_TRY(check_usable());
  ZR_TRY(write_out());
  if (keep >= records_) return {};
  const std::size_t trailer = format_ >= 3 ? kWalTrailerSize : 0;
  // Record offsets are not kept in memory, so the end of the last record to keep is found by
  // walking from the header.
  WalScanResult scan =
      ZR_TRY(scan_fd(fd_.get(), path_, flushed_, trailer, options_.validator, keep));
  // Checked before the cut, so the file keeps its length when too few records can be read.
  if (scan.count != keep) {
    return std::unexpected(Error::wal_error(
        fmt::format("WAL file {} holds {} readable records, fewer than the {} to keep", path_,
                    scan.count, keep)));
  }
  quarantine_corrupt_tail(path_, scan.valid_len, flushed_);
  durable_ = false;
  ZR_TRY(truncate_fd(fd_.get(), scan.valid_len));
  // The cut is made durable before anything is appended behind it: records dropped after a gap
  // must not come back after a power loss, in front of newer durable ones.
  if (auto st = full_sync(fd_.get()); !st) {
    broken_ = true;
    return st;
  }
  ++sync_count_;
  flushed_ = bytes_ = scan.valid_len;
  synced_ = std::min(synced_, scan.valid_len);
  records_ = scan.count;
  // With a gap after 5 records, keeping 4 or 5 stops the scan before the damage and clears the
  // mark. Keeping 7 goes past it, and the mark stays.
  if (scan.contiguous == scan.count) gap_at_.reset();
  last_hash_ = scan.last_hash;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reader

class WalReader::Impl {
 public:
  // The scanner uses the descriptor and a reference to the validator held here, so both must be
  // declared before it. The length is taken once, and records appended later are not seen.
  Impl(UniqueFd fd, std::uint64_t len, std::size_t trailer, PayloadValidator valid,
       std::string path)
      : fd_(std::move(fd)),
        valid_(valid ? std::move(valid) : default_payload_validator()),
        len_(len),
        path_(path),
        scanner_(fd_.get(), len, trailer, valid_, std::move(path), Voice::Reader) {}
  UniqueFd fd_;
  PayloadValidator valid_;
  std::uint64_t len_;
  std::string path_;
  bool finished_ = false;
  Scanner scanner_;
};

WalReader::WalReader(std::unique_ptr<Impl> impl, WalHeader header)
    : impl_(std::move(impl)), header_(header) {}
WalReader::~WalReader() = default;

Result<std::unique_ptr<WalReader>> WalReader::open(const std::string& path,
                                                   PayloadValidator validator) {
  auto fd = ZR_TRY(open_file(path, O_RDONLY));
  const std::uint64_t len = ZR_TRY(file_size(fd.get()));
  // Unlike the writer's open, which starts a blank file afresh, the reader changes nothing and
  // reports a short file as an error.
  if (len < kWalHeaderSize) {
    return std::unexpected(Error::wal_error("WAL file is truncated or too small for header"));
  }
  std::array<std::uint8_t, kWalHeaderSize> hb{};
  ZR_TRY(pread_exact(fd.get(), hb.data(), hb.size(), 0));
  WalHeader h = ZR_TRY(WalHeader::deserialize(hb));
  auto impl =
      std::make_unique<Impl>(std::move(fd), len, h.trailer_size(), std::move(validator), path);
  return std::unique_ptr<WalReader>(new WalReader(std::move(impl), h));
}

// An empty result means the end of the usable records, whether the file ended or damage could not
// be passed. A read error comes back as an error and does not mark the scan finished.
Result<std::optional<Payload>> WalReader::next_record() {
  auto f = ZR_TRY(impl_->scanner_.next());
  if (!f) {
    impl_->finished_ = true;
    return std::optional<Payload>{};
  }
  return std::optional<Payload>(std::move(f->payload));
}

std::uint64_t WalReader::records_read() const { return impl_->scanner_.count(); }

std::uint64_t WalReader::contiguous_records() const { return impl_->scanner_.contiguous(); }

// Gives a result only after next_record has returned empty; before that the counts would cover
// just part of the file.
std::optional<WalFileScan> WalReader::finished_scan() const {
  if (!impl_->finished_) return std::nullopt;
  // A file that changed while it was read is not the file the scan describes.
  auto file = file_identity(impl_->fd_.get());
  if (!file || file->size != impl_->len_) return std::nullopt;
  const Scanner& s = impl_->scanner_;
  return WalFileScan{impl_->path_, *file,
                     WalScanResult{s.valid_len(), s.count(), s.last_hash(), s.contiguous()}};
}

}  // namespace zuruver::storage
