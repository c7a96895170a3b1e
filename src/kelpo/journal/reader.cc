#include "kelpo/journal/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "kelpo/internal/helpers.h"
#include "ledra/coding.h"
#include "storage/fs_util.h"

namespace kelpo::journal {

namespace {

// One LZ4 sequence cannot expand a byte of input into more than 255 bytes of output; a
// length beyond that is damage, and must not size an allocation.
constexpr std::uint64_t kMaxLz4Ratio = 255;

// Reads up to `n` bytes at `offset`, fewer only at the end of the file.
IoResult<std::size_t> pread_some(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Just after the last non-zero byte in [from, size), or `from` when there is none. Holes (the
// never-written part of the preallocated length) are skipped without reading them.
IoResult<std::uint64_t> end_of_data(int fd, std::uint64_t from, std::uint64_t size) {
  std::uint64_t end = from;
  std::vector<std::uint8_t> buf;
  std::uint64_t off = from;
  while (off < size) {
    off_t data = ::lseek(fd, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL && errno != EOPNOTSUPP) {
        return std::unexpected(IoError::from_errno(errno));
      }
      data = static_cast<off_t>(off);  // no hole support: read it all
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    const std::uint64_t from_data = static_cast<std::uint64_t>(data);
    const std::uint64_t stop =
        hole < 0 ? size : std::min<std::uint64_t>(size, static_cast<std::uint64_t>(hole));
    if (from_data >= stop) break;
    for (std::uint64_t p = from_data; p < stop;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, stop - p));
      if (buf.size() < n) buf.resize(n);
      auto got = pread_some(fd, buf.data(), n, p);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return end;
      for (std::size_t i = *got; i > 0; --i) {
        if (buf[i - 1] != 0) {
          end = p + i;
          break;
        }
      }
      p += *got;
    }
    off = stop;
  }
  return end;
}

IoResult<void> set_len_and_sync(int fd, std::uint64_t len) {
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// Whether some zero run in [from, to) starts at or before `stop` and reaches a sector
// boundary: the shape a sector leaves that missed its last write-back (the journal writes
// every byte once, over zeros, so an earlier write-back of a sector holds a prefix of its
// bytes and zeros after them).
IoResult<bool> zeros_to_sector_end(int fd, std::uint64_t from, std::uint64_t stop,
                                   std::uint64_t to) {
  constexpr std::uint64_t kSector = 512;
  // A run starting at or before `stop` reaches its first boundary by this one.
  const std::uint64_t last = std::min(to, (stop / kSector + 1) * kSector);
  std::vector<std::uint8_t> buf;
  for (std::uint64_t at = from; at < last;) {
    const std::uint64_t end = std::min(last, (at / kSector + 1) * kSector + (1u << 20));
    buf.resize(static_cast<std::size_t>(end - at));
    auto got = pread_some(fd, buf.data(), buf.size(), at);
    if (!got) return std::unexpected(got.error());
    if (*got < buf.size()) return false;
    // Each sector boundary b in (at, end]: the run of zeros ending there.
    for (std::uint64_t b = (at / kSector + 1) * kSector; b <= end; b += kSector) {
      const std::uint64_t sector_from = std::max(at, b - kSector);
      std::uint64_t r = b;
      while (r > sector_from && buf[static_cast<std::size_t>(r - 1 - at)] == 0) --r;
      if (r < b && r <= stop) return true;
    }
    at = end;
  }
  return false;
}

}  // namespace

JournalReader::JournalReader(std::filesystem::path path, pakri::File file, std::uint64_t size)
    : path_(std::move(path)),
      file_(std::move(file)),
      file_size_(size),
      real_size_(size),
      buf_(kBufferSize) {}

Result<JournalReader> JournalReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  pakri::File file(fd);
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  return JournalReader(path, std::move(file), *size);
}

JournalReader::ReadStatus JournalReader::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    if (buf_pos_ == buf_len_) {
      if (n >= buf_.size()) {
        // Large reads go straight to the destination.
        auto got = file_.pread_full(std::span(out, n), file_off_);
        if (!got) {
          read_error_ = got.error();
          return ReadStatus::IoFailed;
        }
        file_off_ += *got;
        consumed_ += *got;
        // The buffer holds nothing of the file from here on (seek() relies on it).
        buf_pos_ = buf_len_ = 0;
        return *got == n ? ReadStatus::Ok : ReadStatus::Short;
      }
      auto got = file_.pread_full(std::span(buf_.data(), buf_.size()), file_off_);
      if (!got) {
        read_error_ = got.error();
        return ReadStatus::IoFailed;
      }
      file_off_ += *got;
      buf_pos_ = 0;
      buf_len_ = *got;
      if (*got == 0) return ReadStatus::Short;
    }
    const std::size_t take = std::min(n, buf_len_ - buf_pos_);
    std::memcpy(out, buf_.data() + buf_pos_, take);
    buf_pos_ += take;
    consumed_ += take;
    out += take;
    n -= take;
  }
  return ReadStatus::Ok;
}

JournalReader::ReadStatus JournalReader::fill(std::size_t n, std::size_t keep) {
  if (buf_len_ - buf_pos_ >= n) return ReadStatus::Ok;
  // What is left (and the `keep` bytes before it) moves to the front; the rest is read behind.
  const std::size_t from = buf_pos_ - keep;
  std::memmove(buf_.data(), buf_.data() + from, buf_len_ - from);
  buf_len_ -= from;
  buf_pos_ = keep;
  auto got = file_.pread_full(std::span(buf_.data() + buf_len_, buf_.size() - buf_len_), file_off_);
  if (!got) {
    read_error_ = got.error();
    return ReadStatus::IoFailed;
  }
  file_off_ += *got;
  buf_len_ += *got;
  return buf_len_ - buf_pos_ >= n ? ReadStatus::Ok : ReadStatus::Short;
}

const std::uint8_t* JournalReader::take(std::size_t n, std::size_t keep, ReadStatus& status) {
  status = fill(n, keep);
  if (status == ReadStatus::IoFailed) return nullptr;
  // A short read hands out what there was, as a torn entry: the file is cut before it.
  const std::size_t got = std::min(n, buf_len_ - buf_pos_);
  const std::uint8_t* at = buf_.data() + buf_pos_;
  buf_pos_ += got;
  consumed_ += got;
  return status == ReadStatus::Ok ? at : nullptr;
}

std::optional<Entry> JournalReader::decode(ReadStatus& status) {
  if ((status = fill(1, 0)) != ReadStatus::Ok) return std::nullopt;
  const std::uint8_t tag = buf_[buf_pos_];
  Entry e;
  switch (tag) {
    case kTagStart: {
      const std::uint8_t* b = take(kStartSize, 0, status);
      if (b == nullptr) return std::nullopt;
      e.kind = Entry::Kind::Start;
      e.item_count = ledra::get_fixed<std::uint32_t>(b + 1);
      e.seqno = ledra::get_fixed<std::uint64_t>(b + 5);
      return e;
    }
    case kTagItem: {
      const std::uint8_t* h = take(kItemHeaderSize, 0, status);
      if (h == nullptr) return std::nullopt;
      auto vt = ledra::value_type_from_byte(h[1]);
      if (!vt) return std::nullopt;  // InvalidTag("ValueType", byte)
      const std::uint8_t compression = h[2];
      if (compression > 1) return std::nullopt;  // InvalidTag("CompressionType", byte)
      const auto keyspace_id = ledra::get_fixed<std::uint64_t>(h + 3);
      const auto key_len = ledra::get_fixed<std::uint16_t>(h + 11);
      const auto value_len = ledra::get_fixed<std::uint32_t>(h + 13);
      const auto stored_len = ledra::get_fixed<std::uint32_t>(h + 17);
      // Lengths come from the file: they must fit in what is left of it before anything is
      // sized from them.
      const std::uint64_t left = file_size_ > consumed_ ? file_size_ - consumed_ : 0;
      if (static_cast<std::uint64_t>(key_len) + stored_len > left) {
        status = ReadStatus::Short;
        return std::nullopt;
      }
      if (compression == 0 && stored_len != value_len) return std::nullopt;
      const std::size_t body = key_len + std::size_t{stored_len};
      if (kItemHeaderSize + body <= buf_.size()) {
        // Header and body side by side in the buffer: no copy.
        if (take(body, kItemHeaderSize, status) == nullptr) return std::nullopt;
        e.raw = std::span(buf_.data() + buf_pos_ - kItemHeaderSize - body, kItemHeaderSize + body);
      } else {
        raw_.resize(kItemHeaderSize + body);
        std::memcpy(raw_.data(), h, kItemHeaderSize);
        if ((status = read_exact(raw_.data() + kItemHeaderSize, body)) != ReadStatus::Ok) {
          return std::nullopt;
        }
        e.raw = raw_;
      }
      const std::uint8_t* key = e.raw.data() + kItemHeaderSize;
      const std::uint8_t* stored = key + key_len;
      e.kind = Entry::Kind::Item;
      e.value_type = *vt;
      e.keyspace_id = keyspace_id;
      e.key = std::span(key, key_len);
      if (compression == 0) {
        e.value = std::span(stored, stored_len);
        return e;
      }
      if (value_len > static_cast<std::uint64_t>(stored_len) * kMaxLz4Ratio + 16 ||
          value_len > static_cast<std::uint32_t>(LZ4_MAX_INPUT_SIZE) || stored_len > INT_MAX) {
        entry_log()->error("Decompressed size does not match expected value size");
        return std::nullopt;  // Decompress(Lz4)
      }
      auto builder = ledra::Slice::builder_unzeroed(value_len);
      const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored),
                                        reinterpret_cast<char*>(builder.data()),
                                        static_cast<int>(stored_len), static_cast<int>(value_len));
      if (n < 0) {
        entry_log()->error("LZ4 decompression failed: {}", n);
        return std::nullopt;  // Decompress(Lz4)
      }
      if (static_cast<std::uint32_t>(n) != value_len) {
        entry_log()->error("Decompressed size does not match expected value size");
        return std::nullopt;  // Decompress(Lz4)
      }
      e.decompressed = std::move(builder).build();
      e.compressed = true;
      return e;
    }
    case kTagEnd: {
      const std::uint8_t* b = take(kEndSize, 0, status);
      if (b == nullptr) return std::nullopt;
      if (!std::equal(kTrailer.begin(), kTrailer.end(), b + 9)) return std::nullopt;
      e.kind = Entry::Kind::End;
      e.checksum = ledra::get_fixed<std::uint64_t>(b + 1);
      return e;
    }
    case kTagClear: {
      const std::uint8_t* b = take(kClearSize, 0, status);
      if (b == nullptr) return std::nullopt;
      e.raw = std::span(b, kClearSize);
      e.kind = Entry::Kind::Clear;
      e.keyspace_id = ledra::get_fixed<std::uint64_t>(b + 1);
      return e;
    }
    default:
      // The tag counts as read, so the file is cut before it.
      ++buf_pos_;
      ++consumed_;
      return std::nullopt;  // InvalidTag("JournalMarkerTag", byte); also the zero tail
  }
}

std::optional<Result<Entry>> JournalReader::next() {
  if (done_) return std::nullopt;
  ReadStatus status = ReadStatus::Ok;
  auto entry = decode(status);
  if (entry) {
    last_valid_pos_ = consumed_;
    return Result<Entry>(std::move(*entry));
  }
  done_ = true;
  if (status == ReadStatus::IoFailed) {
    // A failing disk is not a torn tail: report it.
    return Result<Entry>(std::unexpected(Error(*read_error_)));
  }
  if (last_valid_pos_ < consumed_) {
    reader_log()->debug("journal {} has no valid entry at {}", path_.string(), last_valid_pos_);
  }
  return std::nullopt;
}

void JournalReader::seek(std::uint64_t pos, std::uint64_t end) {
  // The buffer holds the file's bytes [file_off_ - buf_len_, file_off_).
  const std::uint64_t window = file_off_ - buf_len_;
  if (pos >= window && pos <= file_off_) {
    buf_pos_ = static_cast<std::size_t>(pos - window);
  } else {
    file_off_ = pos;
    buf_pos_ = buf_len_ = 0;
  }
  consumed_ = last_valid_pos_ = pos;
  file_size_ = std::min(end, real_size_);
  read_error_.reset();
  done_ = false;
}

Result<JournalBatchReader> JournalBatchReader::open(const std::filesystem::path& path) {
  auto reader = KELPO_TRY(JournalReader::open(path));
  return JournalBatchReader(std::move(reader));
}

Result<JournalTail> JournalBatchReader::inspect_tail() {
  JournalTail tail;
  tail.valid_end = last_valid_pos_;
  tail.file_size = reader_.file_size();
  tail.data_end = KELPO_TRY(end_of_data(reader_.fd(), tail.valid_end, tail.file_size));
  if (tail.damaged()) {
    // The damaged batch itself starts at valid_end: look for good ones after its first byte.
    const std::uint64_t keep = last_valid_pos_;
    // Reading stopped at the first entry that did not decode, or just after the one that
    // showed the damage (the End of a batch whose checksum failed).
    const std::uint64_t stop = std::max(reader_.last_valid_pos(), tail.valid_end);
    tail.later_batch = KELPO_TRY(find_batch(tail.valid_end + 1, tail.data_end));
    if (tail.later_batch) {
      tail.unwritten_sector =
          KELPO_TRY(zeros_to_sector_end(reader_.fd(), tail.valid_end, stop, *tail.later_batch));
    }
    last_valid_pos_ = keep;
    leave_batch();
    ended_ = true;
  }
  return tail;
}

Result<std::optional<std::uint64_t>> JournalBatchReader::find_batch(std::uint64_t from,
                                                                    std::uint64_t to) {
  std::vector<std::uint8_t> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, to > from ? to - from : 1)));
  for (std::uint64_t off = from; off < to;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - off));
    auto got = pread_some(reader_.fd(), chunk.data(), n, off);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const std::uint8_t* at = chunk.data();
    const std::uint8_t* stop = chunk.data() + *got;
    // Every batch begins with a Start tag: try each one in turn. Zeros and garbage are
    // passed over in bulk.
    while ((at = static_cast<const std::uint8_t*>(std::memchr(at, kTagStart, stop - at)))) {
      const std::uint64_t pos = off + static_cast<std::uint64_t>(at - chunk.data());
      reader_.seek(pos, to);
      leave_batch();
      ended_ = false;
      auto b = next();
      if (b && *b) return pos;
      if (b && reader_.read_failed()) return std::unexpected(std::move(*b).error());
      ++at;
    }
    off += *got;
  }
  return std::nullopt;
}

Result<void> JournalBatchReader::cut_tail(const JournalTail& tail) {
  const std::string path = reader_.path().string();
  if (tail.damaged()) {
    auto copy =
        zuruver::storage::copy_corrupt_tail(path, tail.valid_end, tail.data_end, 0600);
    if (!copy) {
      return std::unexpected(IoError{
          IoErrorKind::Other, 0,
          fmt::format("could not copy the damaged tail of journal {} aside, so it is not cut: {}",
                      path, copy.error().to_string())});
    }
    batch_reader_log()->warn("Copied {} damaged bytes at offset {} of journal {} to {}",
                             tail.data_end - tail.valid_end, tail.valid_end, path, *copy);
  }
  if (tail.file_size > tail.valid_end) {
    batch_reader_log()->trace("Truncating journal to {}", tail.valid_end);
    KELPO_TRY(set_len_and_sync(reader_.fd(), tail.valid_end));
  }
  return {};
}

void JournalBatchReader::leave_batch() {
  in_batch_ = false;
  remaining_items_ = 0;
  has_empty_key_ = false;
  hasher_.reset();
}

std::optional<Result<ReadBatch>> JournalBatchReader::next() {
  if (ended_) return std::nullopt;
  auto r = next_batch();
  ended_ = !r.has_value();
  return r;
}

std::optional<Result<ReadBatch>> JournalBatchReader::next_batch() {
  for (;;) {
    auto next = reader_.next();
    if (!next) {
      if (in_batch_) {
        batch_reader_log()->debug(
            "Invalid batch: missing terminator, but last batch, so probably incomplete, "
            "discarding to keep atomicity");
        leave_batch();
      }
      return std::nullopt;
    }
    if (!*next) return Result<ReadBatch>(std::unexpected(std::move(*next).error()));
    Entry& e = **next;
    switch (e.kind) {
      case Entry::Kind::Start:
        if (in_batch_) {
          batch_reader_log()->debug("Invalid batch: found batch start inside batch");
          leave_batch();
          return std::nullopt;
        }
        in_batch_ = true;
        remaining_items_ = e.item_count;
        seqno_ = e.seqno;
        has_empty_key_ = false;
        hasher_.reset();
        items_.clear();
        clears_.clear();
        break;
      case Entry::Kind::Item:
      case Entry::Kind::Clear:
        if (!in_batch_) {
          if (e.kind == Entry::Kind::Clear) {
            batch_reader_log()->debug("Invalid batch: found clear marker without start marker");
          }
          return std::nullopt;
        }
        // The checksum covers the bytes as stored: hashing them as read keeps valid journals
        // readable whatever compressor wrote them.
        hasher_.update(e.raw);
        if (remaining_items_ == 0) {
          batch_reader_log()->error("Invalid batch: Expected end marker (too many items in batch)");
          leave_batch();
          return Result<ReadBatch>(
              std::unexpected(Error::journal_recovery(JournalRecoveryError::TooManyItems)));
        }
        --remaining_items_;
        if (e.kind == Entry::Kind::Clear) {
          clears_.push_back(e.keyspace_id);
        } else {
          if (e.key.empty()) has_empty_key_ = true;
          // An item the caller has already is checked like any other, but never copied out.
          if (skip_ && skip_(e.keyspace_id, seqno_)) break;
          ledra::Slice value = e.compressed ? std::move(e.decompressed) : ledra::Slice(e.value);
          items_.push_back(
              ReadBatchItem{e.keyspace_id, ledra::Slice(e.key), std::move(value), e.value_type});
        }
        break;
      case Entry::Kind::End: {
        if (!in_batch_) {
          batch_reader_log()->error("Invalid batch: found end marker without start marker");
          return std::nullopt;
        }
        if (remaining_items_ > 0) {
          batch_reader_log()->error("Invalid batch: insufficient length");
          leave_batch();
          return Result<ReadBatch>(
              std::unexpected(Error::journal_recovery(JournalRecoveryError::InsufficientLength)));
        }
        const std::uint64_t got = hasher_.digest();
        const bool empty_key = has_empty_key_;
        leave_batch();
        if (got != e.checksum) {
          batch_reader_log()->error("Invalid batch: checksum check failed, expected: {}, got: {}",
                                    e.checksum, got);
          return Result<ReadBatch>(
              std::unexpected(Error::journal_recovery(JournalRecoveryError::ChecksumMismatch)));
        }
        if (empty_key) {
          // No writer stores an empty key: this batch is damaged, not torn.
          batch_reader_log()->error("Invalid batch: item with an empty key at seqno {}", seqno_);
          return Result<ReadBatch>(std::unexpected(
              Error(IoError::invalid_data("journal batch holds an item with an empty key"))));
        }
        last_valid_pos_ = reader_.last_valid_pos();
        ReadBatch batch;
        batch.seqno = seqno_;
        batch.items = std::move(items_);
        batch.cleared_keyspaces = std::move(clears_);
        items_ = {};
        items_.reserve(10);
        clears_ = {};
        return Result<ReadBatch>(std::move(batch));
      }
    }
  }
}

}  // namespace kelpo::journal
