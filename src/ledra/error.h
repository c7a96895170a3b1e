// The single error type of the table formats and the tree engine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledra/checksum.h"
#include "ledra/compression.h"
#include "pakri/archive.h"
#include "pakri/io_error.h"

namespace ledra {

using pakri::IoError;
using pakri::IoErrorKind;
using pakri::IoResult;

struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
};

// Variants, in declaration order: Io, Decompress, InvalidVersion, Unrecoverable,
// ChecksumMismatch, InvalidTag, InvalidTrailer, InvalidHeader, Utf8.
class Error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Decompress,
    InvalidVersion,
    Unrecoverable,
    ChecksumMismatch,
    InvalidTag,
    InvalidTrailer,
    InvalidHeader,
    Utf8,
  };

  Error(IoError io) : kind_(Kind::Io), io_(std::move(io)) {}  // NOLINT: implicit on purpose
  // Archive errors: I/O stays I/O, a bad header/version/checksum type becomes
  // Unrecoverable, a ToC checksum mismatch stays a checksum mismatch. Logs at error level.
  Error(const pakri::Error& archive);  // NOLINT: implicit on purpose

  static Error decompress(CompressionType c) {
    Error e(Kind::Decompress);
    e.compression_ = c;
    return e;
  }
  static Error invalid_version(std::uint8_t v) {
    Error e(Kind::InvalidVersion);
    e.byte_ = v;
    return e;
  }
  static Error unrecoverable() { return Error(Kind::Unrecoverable); }
  static Error checksum_mismatch(Checksum got, Checksum expected) {
    Error e(Kind::ChecksumMismatch);
    e.got_ = got;
    e.expected_ = expected;
    return e;
  }
  static Error invalid_tag(std::string name, std::uint8_t byte) {
    Error e(Kind::InvalidTag);
    e.name_ = std::move(name);
    e.byte_ = byte;
    return e;
  }
  static Error invalid_trailer() { return Error(Kind::InvalidTrailer); }
  static Error invalid_header(std::string name) {
    Error e(Kind::InvalidHeader);
    e.name_ = std::move(name);
    return e;
  }
  static Error utf8(Utf8Error u) {
    Error e(Kind::Utf8);
    e.utf8_ = u;
    return e;
  }

  Kind kind() const { return kind_; }
  const IoError& io() const { return io_; }
  CompressionType compression() const { return compression_; }
  std::uint8_t byte() const { return byte_; }        // InvalidVersion / InvalidTag
  const std::string& name() const { return name_; }  // InvalidTag / InvalidHeader
  Checksum got() const { return got_; }
  Checksum expected() const { return expected_; }
  const Utf8Error& utf8_error() const { return utf8_; }

  // Variant name and payload, e.g. InvalidTag(("BlockType", 7)).
  std::string debug() const;
  // "LedraError: " followed by the debug form.
  std::string display() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  IoError io_;
  CompressionType compression_ = CompressionType::None;
  std::uint8_t byte_ = 0;
  std::string name_;
  Checksum got_;
  Checksum expected_;
  Utf8Error utf8_;
};

template <class T>
using Result = std::expected<T, Error>;

// CompressionType codec: one code byte; any byte other than 0 or 1 is
// InvalidTag("CompressionType", byte).
Result<CompressionType> compression_type_from_byte(std::uint8_t b);
inline void encode_into(std::vector<std::uint8_t>& out, CompressionType c) {
  out.push_back(static_cast<std::uint8_t>(c));
}

}  // namespace ledra

// Propagates the error of an expected-valued expression, or yields its value.
#define LEDRA_TRY(expr)                                                                   \
  __extension__({                                                                         \
    auto&& ledra_try_result_ = (expr);                                                    \
    if (!ledra_try_result_) return std::unexpected(std::move(ledra_try_result_).error()); \
    std::move(ledra_try_result_).value();                                                 \
  })
