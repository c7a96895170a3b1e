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

namespace kelpo::journal {

namespace {

// One LZ4 sequence cannot expand a byte of input into more than 255 bytes of output; a
// length beyond that is damage, and must not size an allocation.
constexpr std::uint64_t kMaxLz4Ratio = 255;

IoResult<void> set_len_and_sync(int fd, std::uint64_t len) {
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

JournalReader::JournalReader(std::filesystem::path path, pakri::File file, std::uint64_t size)
    : path_(std::move(path)), file_(std::move(file)), file_size_(size), buf_(kBufferSize) {}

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
    // A failing disk is not a torn tail: report it and leave the file alone.
    return Result<Entry>(std::unexpected(Error(*read_error_)));
  }
  if (auto r = maybe_truncate_file_to_last_valid_pos(); !r) {
    return Result<Entry>(std::unexpected(r.error()));
  }
  return std::nullopt;
}

Result<void> JournalReader::maybe_truncate_file_to_last_valid_pos() {
  if (last_valid_pos_ >= consumed_) return {};
  reader_log()->debug("truncating journal to {}", last_valid_pos_);
  KELPO_TRY(set_len_and_sync(file_.fd(), last_valid_pos_));
  file_size_ = last_valid_pos_;
  return {};
}

Result<JournalBatchReader> JournalBatchReader::open(const std::filesystem::path& path) {
  auto reader = KELPO_TRY(JournalReader::open(path));
  return JournalBatchReader(std::move(reader));
}

Result<void> JournalBatchReader::truncate_to(std::uint64_t pos) {
  batch_reader_log()->trace("Truncating journal to {}", pos);
  const int fd = ::open(reader_.path().c_str(), O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, reader_.path().string()));
  pakri::File file(fd);
  KELPO_TRY(set_len_and_sync(fd, pos));
  return {};
}

std::optional<Result<ReadBatch>> JournalBatchReader::end_here() {
  if (auto r = truncate_to(last_valid_pos_); !r) {
    return Result<ReadBatch>(std::unexpected(r.error()));
  }
  return std::nullopt;
}

void JournalBatchReader::leave_batch() {
  in_batch_ = false;
  remaining_items_ = 0;
  has_empty_key_ = false;
  hasher_.reset();
}

std::optional<Result<ReadBatch>> JournalBatchReader::next() {
  for (;;) {
    auto next = reader_.next();
    if (!next) {
      if (in_batch_) {
        batch_reader_log()->debug(
            "Invalid batch: missing terminator, but last batch, so probably incomplete, "
            "discarding to keep atomicity");
        return end_here();
      }
      return std::nullopt;
    }
    if (!*next) return Result<ReadBatch>(std::unexpected(std::move(*next).error()));
    Entry& e = **next;
    switch (e.kind) {
      case Entry::Kind::Start:
        if (in_batch_) {
          batch_reader_log()->debug("Invalid batch: found batch start inside batch");
          return end_here();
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
          return end_here();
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
          return end_here();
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
