#include "kelpo/journal/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <optional>

#include "kelpo/internal/helpers.h"
#include "pakri/deferred_sync.h"
#include "storage/parallel.h"

namespace kelpo::journal {

namespace {

IoError io_error(int err, std::string message) {
  IoError e = IoError::from_errno(err);
  e.message = std::move(message);
  return e;
}

// Writes every byte of `iov` at `offset`, or at the file's end when there is none (an
// O_APPEND descriptor), IOV_MAX pieces at a time, resuming after short writes (which move
// the pieces' starts).
IoResult<void> write_pieces(int fd, std::span<struct iovec> iov,
                            std::optional<std::uint64_t> offset) {
  std::size_t at = 0;
  while (at < iov.size()) {
    if (iov[at].iov_len == 0) {
      ++at;
      continue;
    }
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - at, IOV_MAX));
    // One piece (a small batch) skips the kernel's copy of the piece list.
    const struct iovec& one = iov[at];
    const ssize_t n =
        count == 1 ? (offset ? ::pwrite(fd, one.iov_base, one.iov_len, static_cast<off_t>(*offset))
                             : ::write(fd, one.iov_base, one.iov_len))
                   : (offset ? ::pwritev(fd, &one, count, static_cast<off_t>(*offset))
                             : ::writev(fd, &one, count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"});
    }
    if (offset) *offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (left > 0) {
      iov[at].iov_base = static_cast<std::uint8_t*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return {};
}

std::atomic<SyncObserver> g_sync_observer{nullptr};

void notify_synced(const std::filesystem::path& path, std::uint64_t len) {
  if (const SyncObserver o = g_sync_observer.load(std::memory_order_acquire)) o(path, len);
}

int sync_fd(int fd, bool data_only) {
  if (pakri::DeferredSyncs::active()) return 0;
  for (;;) {
    const int rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

void set_sync_observer(SyncObserver observer) {
  g_sync_observer.store(observer, std::memory_order_release);
}

std::string_view persist_mode_name(PersistMode mode) {
  switch (mode) {
    case PersistMode::Buffer:
      return "Buffer";
    case PersistMode::SyncData:
      return "SyncData";
    case PersistMode::SyncAll:
      return "SyncAll";
  }
  return "Buffer";
}

Result<void> validate_key(std::span<const std::uint8_t> key) {
  if (key.empty()) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "key may not be empty"});
  }
  if (key.size() > ledra::kMaxKeyLength) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, 0, "keys can be 65535 bytes in length"});
  }
  return {};
}

Result<void> validate_items(std::span<const ItemRef> items) {
  if (items.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "too many items in one batch"});
  }
  for (const ItemRef& item : items) {
    KELPO_TRY(validate_key(item.key));
    if (item.value.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          IoError{IoErrorKind::InvalidInput, 0, "values must be smaller than 4 GiB"});
    }
  }
  return {};
}

Writer::Writer(std::filesystem::path path, pakri::File file, std::uint64_t file_pos)
    : path_(std::move(path)), file_(std::move(file)), file_pos_(file_pos) {
  buf_.reserve(kBufferSize);
}

Result<Writer> Writer::create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    const IoError cause = IoError::from_errno(err);
    auto msg = fmt::format("Failed to create journal file at {}: {}", path.string(), cause.debug());
    journal_writer_log()->error(msg);
    return std::unexpected(io_error(err, std::move(msg)));
  }
  pakri::File file(fd);
  if (::ftruncate(fd, static_cast<off_t>(kPreallocatedSize)) != 0) {
    const int err = errno;
    const IoError cause = IoError::from_errno(err);
    auto msg = fmt::format("Failed to set journal file size to {}B at {}: {}", kPreallocatedSize,
                           path.string(), cause.debug());
    journal_writer_log()->error(msg);
    return std::unexpected(io_error(err, std::move(msg)));
  }
  if (const int err = sync_fd(fd, false); err != 0) {
    const IoError cause = IoError::from_errno(err);
    auto msg = fmt::format("Failed to fsync journal file at {}: {}", path.string(), cause.debug());
    journal_writer_log()->error(msg);
    return std::unexpected(io_error(err, std::move(msg)));
  }
  notify_synced(path, 0);
  return Writer(path, std::move(file), 0);
}

Result<Writer> Writer::create_spare(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  pakri::File file(fd);
  if (const int err = sync_fd(fd, false); err != 0) {
    return std::unexpected(IoError::from_errno(err, path.string()));
  }
  return Writer(path, std::move(file), 0);
}

Result<void> Writer::take_name(const std::filesystem::path& to) {
  if (dirty_ || file_pos_ != 0 || failed_) {
    return std::unexpected(IoError{IoErrorKind::Other, 0, "journal was written before its rename"});
  }
  // The size needs no sync of its own: the first sync of data written within it records it.
  if (::ftruncate(file_.fd(), static_cast<off_t>(kPreallocatedSize)) != 0) {
    return std::unexpected(IoError::from_errno(errno, path_.string()));
  }
  // Never over an existing journal.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(IoError::from_errno(errno, to.string()));
  }
  path_ = to;
  return {};
}

Result<Writer> Writer::open_append(const std::filesystem::path& path) {
  // Appending mode: recovery opens the journal before its batch reader cuts the torn tail,
  // so writes must land at the end of the file as it is then, not as it was at open.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  pakri::File file(fd);
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  Writer w(path, std::move(file), *size);
  w.append_ = true;
  w.write_behind_ = pakri::WriteBehind(kWriteBehindStretch, *size);
  return w;
}

IoError Writer::stopped_error() const {
  return IoError{
      IoErrorKind::Other, 0,
      fmt::format("journal {} stopped after a failed write; reopen the database", path_.string())};
}

void Writer::reserve_ahead(std::uint64_t end) {
  // Blocks reserved a stretch ahead (they read as zeros until written): appends then find
  // them mapped instead of each allocating under the inode's lock, which a sync of the same
  // file holds while its write-back allocates. A stretch at a time, so that a small database
  // does not hold the whole preallocated size on disk. Within that size only (the file never
  // grows for it); appending writers (a cut file) go without. Where it fails (no space, no
  // support) the writer goes on without, as before.
  constexpr std::uint64_t kStretch = 4u << 20;
  if (append_ || end <= reserved_to_ || reserved_to_ >= kPreallocatedSize) return;
  const std::uint64_t to = std::min<std::uint64_t>(end + kStretch, kPreallocatedSize);
  if (::fallocate(file_.fd(), 0, static_cast<off_t>(reserved_to_),
                  static_cast<off_t>(to - reserved_to_)) != 0) {
    reserved_to_ = kPreallocatedSize;
    return;
  }
  reserved_to_ = to;
}

IoResult<void> Writer::write_out(std::span<struct iovec> pieces, std::size_t bytes) {
  if (failed_) return std::unexpected(stopped_error());
  reserve_ahead(file_pos_ + bytes);
  // Whatever part of the bytes reached the file, the file now ends in an unknown state:
  // nothing more may follow it until recovery has cut it back.
  failed_ = true;
  if (!append_) {
    if (auto r = write_pieces(file_.fd(), pieces, file_pos_); !r) return r;
    file_pos_ += bytes;
    failed_ = false;
    write_behind_.advance(file_.fd(), file_pos_);
    return {};
  }
  if (auto r = write_pieces(file_.fd(), pieces, std::nullopt); !r) return r;
  const off_t end = ::lseek(file_.fd(), 0, SEEK_CUR);
  if (end < 0) return std::unexpected(IoError::from_errno(errno));
  file_pos_ = static_cast<std::uint64_t>(end);
  failed_ = false;
  write_behind_.advance(file_.fd(), file_pos_);
  return {};
}

Result<void> Writer::refresh_pos() {
  if (auto r = flush_buffer(); !r) return std::unexpected(r.error());
  if (!append_) return {};
  auto size = file_.size();
  if (!size) return std::unexpected(size.error());
  file_pos_ = *size;
  return {};
}

IoResult<void> Writer::flush_buffer() {
  if (pieces_.empty()) return {};
  iov_.clear();
  for (const Piece& p : pieces_) {
    const std::uint8_t* at = p.borrowed != nullptr ? p.borrowed : buf_.data() + p.begin;
    iov_.push_back({const_cast<std::uint8_t*>(at), p.len});
  }
  auto r = write_out(iov_, pending_bytes_);
  // Borrowed bytes are not kept past this point, written or not; after a failure the writer
  // writes nothing more anyway.
  pieces_.clear();
  buf_.clear();
  borrowing_ = false;
  if (!r) return r;
  pending_bytes_ = 0;
  return {};
}

IoResult<void> Writer::write(std::span<const std::uint8_t> bytes) {
  if (buf_.size() + bytes.size() > kBufferSize || pieces_.size() >= IOV_MAX) {
    if (auto r = flush_buffer(); !r) return r;
  }
  if (bytes.size() >= kBufferSize) {
    if (auto r = flush_buffer(); !r) return r;
    struct iovec one{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    return write_out(std::span(&one, 1), bytes.size());
  }
  const std::size_t begin = buf_.size();
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  add_buffered(begin, bytes.size());
  return {};
}

void Writer::add_buffered(std::size_t begin, std::size_t len) {
  if (!pieces_.empty() && pieces_.back().borrowed == nullptr &&
      pieces_.back().begin + pieces_.back().len == begin) {
    pieces_.back().len += len;
  } else {
    pieces_.push_back({nullptr, begin, len});
  }
  pending_bytes_ += len;
}

IoResult<void> Writer::write_borrowed(std::span<const std::uint8_t> bytes) {
  if (pieces_.size() >= IOV_MAX) {
    if (auto r = flush_buffer(); !r) return r;
  }
  pieces_.push_back({bytes.data(), 0, bytes.size()});
  pending_bytes_ += bytes.size();
  borrowing_ = true;
  return {};
}

Result<std::size_t> Writer::write_raw(std::uint64_t keyspace_id, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> value,
                                      ledra::ValueType value_type, ledra::SeqNo seqno) {
  const ItemRef item{keyspace_id, key, value, value_type};
  return write_batch(seqno, std::span(&item, 1));
}

Result<std::size_t> Writer::write_batch(ledra::SeqNo seqno, std::span<const ItemRef> items) {
  KELPO_TRY(validate_items(items));
  if (failed_) return std::unexpected(stopped_error());
  dirty_ = true;

  // A batch of small values that stay uncompressed (a single write, most often) is encoded
  // straight into the buffer and hashed in one pass: the same bytes as the general way below,
  // without the copies and the streaming hash.
  std::size_t plain_bytes = kStartSize + kEndSize;
  for (const ItemRef& item : items) {
    if (plain_bytes > kBufferSize || item.value.size() >= kBorrowMin ||
        should_compress(compression_, compression_threshold_, item.value.size())) {
      plain_bytes = kBufferSize + 1;
      break;
    }
    plain_bytes += plain_item_size(item);
  }
  if (plain_bytes <= kBufferSize) {
    if (buf_.size() + plain_bytes > kBufferSize || pieces_.size() >= IOV_MAX) {
      KELPO_TRY(flush_buffer());
    }
    const std::size_t begin = buf_.size();
    buf_.resize(begin + plain_bytes);
    std::uint8_t* const first_item =
        encode_start(buf_.data() + begin, static_cast<std::uint32_t>(items.size()), seqno);
    std::uint8_t* end = first_item;
    for (const ItemRef& item : items) end = encode_plain_item(end, item);
    encode_end(end, Hasher64::hash(std::span<const std::uint8_t>(first_item, end)));
    add_buffered(begin, plain_bytes);
    return plain_bytes;
  }

  hasher_.reset();
  std::size_t total = 0;

  scratch_.clear();
  encode_start(scratch_, static_cast<std::uint32_t>(items.size()), seqno);
  KELPO_TRY(write(scratch_));
  total += scratch_.size();

  // A large batch encodes (and compresses) its items side by side, a range of items per task;
  // the ranges are written and hashed in order, so the bytes are the same either way.
  constexpr std::size_t kParallelEncodeMin = 4096;
  constexpr std::size_t kEncodeRange = 1024;
  if (items.size() >= kParallelEncodeMin && compression_ != ledra::CompressionType::None) {
    std::vector<std::vector<std::uint8_t>> parts((items.size() + kEncodeRange - 1) / kEncodeRange);
    zuruver::storage::parallel_for_index(parts.size(), [&](std::size_t p) {
      const std::size_t end = std::min(items.size(), (p + 1) * kEncodeRange);
      for (std::size_t i = p * kEncodeRange; i < end; ++i)
        encode_item(parts[p], items[i], compression_, compression_threshold_);
    });
    for (const auto& part : parts) {
      KELPO_TRY(write(part));
      hasher_.update(part);
      total += part.size();
    }
  } else {
    for (const ItemRef& item : items) {
      scratch_.clear();
      // A large value that stays uncompressed goes to the file from the caller's memory; the
      // checksum reads it where it is.
      if (item.value.size() >= kBorrowMin &&
          !should_compress(compression_, compression_threshold_, item.value.size())) {
        encode_item_head(scratch_, item);
        KELPO_TRY(write(scratch_));
        hasher_.update(scratch_);
        KELPO_TRY(write_borrowed(item.value));
        hasher_.update(item.value);
        total += scratch_.size() + item.value.size();
        continue;
      }
      encode_item(scratch_, item, compression_, compression_threshold_);
      KELPO_TRY(write(scratch_));
      hasher_.update(scratch_);
      total += scratch_.size();
    }
  }

  scratch_.clear();
  encode_end(scratch_, hasher_.digest());
  KELPO_TRY(write(scratch_));
  total += scratch_.size();
  // The caller's values are ours only during this call.
  if (borrowing_) KELPO_TRY(flush_buffer());
  // Large values must not keep a large scratch buffer alive.
  if (scratch_.capacity() > 4 * kBufferSize) scratch_ = {};
  return total;
}

Result<Writer::EarlySync> Writer::open_for_early_sync() {
  KELPO_TRY(persist(PersistMode::Buffer));
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path_.string()));
  return EarlySync{pakri::File(fd), path_, file_pos_};
}

Result<void> Writer::sync_early(const EarlySync& early) {
  if (const int err = sync_fd(early.file.fd(), true); err != 0)
    return std::unexpected(IoError::from_errno(err));
  notify_synced(early.path, early.len);
  return {};
}

void Writer::zero_ahead() {
  // Each sync of a block written for the first time commits the file system's metadata too
  // (the block's allocation), which costs as much again as the sync itself. Zeros written a
  // stretch ahead make that one commit per stretch. Only within the preallocated size (the
  // file never grows for it), and not on appending writers, whose writes all go to the end.
  // A failure here loses nothing: the zeros are what the preallocated blocks read as. Only
  // for syncs that come often (each after a little new data): a sync after a long stretch of
  // unsynced writes (the flush path's, the seal's) commits the metadata once anyway, and
  // would only wait longer.
  //
  // The zeros go a page per write: the page cache sizes the pages it creates by the write
  // that creates them, and one large write makes large pages, each of which every later sync
  // of a few bytes in it would then write whole (a 130-byte batch synced 120 KiB on average).
  constexpr std::uint64_t kStretch = 1u << 20;
  constexpr std::uint64_t kPage = 4096;
  static constexpr std::array<std::uint8_t, kPage> kZeros{};
  if (append_ || !pieces_.empty()) return;
  if (file_pos_ <= synced_pos_ || file_pos_ - synced_pos_ > kStretch / 8) return;
  if (zeroed_to_ >= file_pos_ + kStretch / 2) return;
  const std::uint64_t from = std::max(zeroed_to_, file_pos_);
  const std::uint64_t to = std::min<std::uint64_t>(file_pos_ + kStretch, kPreallocatedSize);
  if (from >= to) return;
  for (std::uint64_t at = from; at < to;) {
    const std::uint64_t end = std::min(to, (at / kPage + 1) * kPage);
    struct iovec one{const_cast<std::uint8_t*>(kZeros.data()), static_cast<std::size_t>(end - at)};
    if (!write_pieces(file_.fd(), std::span(&one, 1), at)) return;
    at = end;
    zeroed_to_ = at;
  }
}

Result<void> Writer::persist(PersistMode mode) {
  // Checked first: the path's text would be built on every write otherwise.
  if (journal_writer_log()->should_log(spdlog::level::trace)) {
    journal_writer_log()->trace("Persisting journal at {} with mode={}", path_.string(),
                                persist_mode_name(mode));
  }
  if (failed_) return std::unexpected(stopped_error());
  if (dirty_) {
    if (auto r = flush_buffer(); !r) {
      journal_writer_log()->error("Failed to flush journal IO buffers at {}: {}", path_.string(),
                                  r.error().debug());
      return std::unexpected(r.error());
    }
    dirty_ = false;
  }
  if (mode != PersistMode::Buffer) zero_ahead();
  switch (mode) {
    case PersistMode::Buffer:
      return {};
    case PersistMode::SyncData:
      if (const int err = sync_fd(file_.fd(), true); err != 0) {
        // After a failed sync the kernel may have dropped the dirty pages: stop here.
        failed_ = true;
        const IoError e = IoError::from_errno(err);
        journal_writer_log()->error("Failed to fsyncdata journal file at {}: {}", path_.string(),
                                    e.debug());
        return std::unexpected(e);
      }
      synced_pos_ = file_pos_;
      notify_synced(path_, file_pos_);
      return {};
    case PersistMode::SyncAll:
      if (const int err = sync_fd(file_.fd(), false); err != 0) {
        failed_ = true;
        const IoError e = IoError::from_errno(err);
        journal_writer_log()->error("Failed to fsync journal file at {}: {}", path_.string(),
                                    e.debug());
        return std::unexpected(e);
      }
      synced_pos_ = file_pos_;
      notify_synced(path_, file_pos_);
      return {};
  }
  return {};
}

}  // namespace kelpo::journal
