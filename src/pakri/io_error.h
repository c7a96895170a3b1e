// Operating-system I/O errors as plain values, shared by pakri and ledra.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pakri {

enum class IoErrorKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  AddrInUse,
  InvalidInput,
  InvalidData,
  Interrupted,
  UnexpectedEof,
  WriteZero,
};

std::string_view io_error_kind_name(IoErrorKind kind);

// An I/O failure: a kind, the errno it came from (0 when none) and a message.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_errno = 0;
  std::string message;

  // From errno; `context` is prepended to the system's text when not empty.
  static IoError from_errno(int err, std::string_view context = {});
  static IoError unexpected_eof(std::string message);
  static IoError invalid_data(std::string message);

  // Debug form, e.g. "UnexpectedEof: could not read byte".
  std::string debug() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace pakri
