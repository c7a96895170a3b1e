// The single error type of every Kelpo operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "ledra/compression.h"
#include "ledra/error.h"
#include "pakri/io_error.h"

namespace kelpo {

using pakri::IoError;
using pakri::IoErrorKind;
using pakri::IoResult;

// Why a journal batch or journal file name is unusable.
enum class JournalRecoveryError : std::uint8_t {
  InsufficientLength,
  TooManyItems,
  ChecksumMismatch,
  InvalidFileName,
};

std::string_view journal_recovery_error_name(JournalRecoveryError e);

// Format of a database folder, stored as one byte in its "version" file. We write and open V3.
enum class FormatVersion : std::uint8_t { V1 = 1, V2 = 2, V3 = 3 };

std::string_view format_version_name(FormatVersion v);
// 1, 2 or 3; anything else is none.
std::optional<FormatVersion> format_version_from_byte(std::uint8_t b);

// Variants, in declaration order: Storage, Io, JournalRecovery, InvalidVersion, Decompress,
// InvalidTrailer, InvalidTag, Poisoned, KeyspaceDeleted, Locked, Unrecoverable.
class Error {
 public:
  enum class Kind : std::uint8_t {
    Storage,
    Io,
    JournalRecovery,
    InvalidVersion,
    Decompress,
    InvalidTrailer,
    InvalidTag,
    Poisoned,
    KeyspaceDeleted,
    Locked,
    Unrecoverable,
  };

  Error(ledra::Error storage)  // NOLINT: implicit on purpose
      : kind_(Kind::Storage), storage_(std::move(storage)) {}
  Error(IoError io) : kind_(Kind::Io), io_(std::move(io)) {}  // NOLINT: implicit on purpose

  static Error journal_recovery(JournalRecoveryError e) {
    Error r(Kind::JournalRecovery);
    r.recovery_ = e;
    return r;
  }
  static Error invalid_version(std::optional<FormatVersion> v) {
    Error r(Kind::InvalidVersion);
    r.version_ = v;
    return r;
  }
  static Error decompress(ledra::CompressionType c) {
    Error r(Kind::Decompress);
    r.compression_ = c;
    return r;
  }
  static Error invalid_trailer() { return Error(Kind::InvalidTrailer); }
  static Error invalid_tag(std::string name, std::uint8_t byte) {
    Error r(Kind::InvalidTag);
    r.name_ = std::move(name);
    r.byte_ = byte;
    return r;
  }
  static Error poisoned() { return Error(Kind::Poisoned); }
  static Error keyspace_deleted() { return Error(Kind::KeyspaceDeleted); }
  static Error locked() { return Error(Kind::Locked); }
  static Error unrecoverable() { return Error(Kind::Unrecoverable); }

  Kind kind() const { return kind_; }
  // Storage only.
  const ledra::Error& storage() const { return *storage_; }
  const IoError& io() const { return io_; }
  JournalRecoveryError journal_recovery_kind() const { return recovery_; }
  std::optional<FormatVersion> version() const { return version_; }
  ledra::CompressionType compression() const { return compression_; }
  const std::string& tag_name() const { return name_; }
  std::uint8_t tag_byte() const { return byte_; }

  // Variant name, then the payload's debug form in parentheses, e.g. `Locked`,
  // `InvalidTag(("ValueType", 7))`, `InvalidVersion(Some(V2))`.
  std::string debug() const;
  // "KelpoError: " followed by the debug form.
  std::string display() const { return "KelpoError: " + debug(); }

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<ledra::Error> storage_;
  IoError io_;
  JournalRecoveryError recovery_ = JournalRecoveryError::InsufficientLength;
  std::optional<FormatVersion> version_;
  ledra::CompressionType compression_ = ledra::CompressionType::None;
  std::string name_;
  std::uint8_t byte_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace kelpo

// Propagates the error of an expected-valued expression, or yields its value.
#define KELPO_TRY(expr)                                                                   \
  __extension__({                                                                         \
    auto&& kelpo_try_result_ = (expr);                                                    \
    if (!kelpo_try_result_) return std::unexpected(std::move(kelpo_try_result_).error()); \
    std::move(kelpo_try_result_).value();                                                 \
  })
