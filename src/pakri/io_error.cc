/*
 * Turns errno values and message-only failures into IoError values and renders them as text.
 * from_errno takes the kind from kind_of_errno and the message from the system's text, while the
 * other two factories fix the kind and store 0 as os_errno. debug reads that 0 as the sign to
 * leave the errno out.
 */
#include "pakri/io_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace pakri {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other:
      return "Other";
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::WriteZero:
      return "WriteZero";
  }
  // Reached only when kind holds a value outside the enumerators; with no default label, compilers
  // can warn about an unhandled one.
  return "Other";
}

namespace {
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    // Both share one kind; os_errno in the result still tells them apart.
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EINTR:
      return IoErrorKind::Interrupted;
    default:
      return IoErrorKind::Other;
  }
}
}  // namespace

IoError IoError::from_errno(int err, std::string_view context) {
  // Copied into a string at once, since a later strerror call may overwrite the buffer it returns.
  std::string text = std::strerror(err);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return IoError{kind_of_errno(err), err, std::move(text)};
}

IoError IoError::unexpected_eof(std::string message) {
  return IoError{IoErrorKind::UnexpectedEof, 0, std::move(message)};
}

IoError IoError::invalid_data(std::string message) {
  return IoError{IoErrorKind::InvalidData, 0, std::move(message)};
}

std::string IoError::debug() const {
  if (os_errno != 0) {
    return fmt::format("{}: {} (os error {})", io_error_kind_name(kind), message, os_errno);
  }
  return fmt::format("{}: {}", io_error_kind_name(kind), message);
}

}  // namespace pakri
