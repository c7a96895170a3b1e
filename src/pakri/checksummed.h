// Stream wrappers that hash (XXH3-128, seed 0) every byte passing through them.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "pakri/checksum.h"
#include "pakri/file.h"

namespace pakri {

// Hashes bytes, then forwards them to the inner sink. The inner sinks used here accept
// whole slices, so the checksum covers exactly the bytes that reach the file.
template <ByteSink W>
class ChecksummedWriter {
 public:
  explicit ChecksummedWriter(W inner) : inner_(std::move(inner)) {}

  IoResult<void> write(std::span<const std::uint8_t> bytes) {
    hasher_.update(bytes);
    return inner_.write(bytes);
  }
  IoResult<void> flush() { return inner_.flush(); }
  IoResult<std::uint64_t> position() { return inner_.position(); }

  // Digest of everything written so far; the writer stays usable.
  Checksum checksum() const { return Checksum(hasher_.digest()); }

  W& inner() { return inner_; }
  W into_inner() && { return std::move(inner_); }

 private:
  W inner_;
  Hasher128 hasher_;
};

// Hashes exactly the bytes that a reader returns. R needs read(span) -> IoResult<size_t>.
template <class R>
class ChecksummingReader {
 public:
  explicit ChecksummingReader(R& inner) : inner_(inner) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> out) {
    auto n = inner_.read(out);
    if (n) hasher_.update(out.first(*n));
    return n;
  }

  IoResult<void> read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      auto n = read(out.subspan(done));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
      done += *n;
    }
    return {};
  }

  Checksum checksum() const { return Checksum(hasher_.digest()); }
  std::uint64_t bytes_read() const { return hasher_.bytes_hashed(); }

 private:
  R& inner_;
  Hasher128 hasher_;
};

}  // namespace pakri
