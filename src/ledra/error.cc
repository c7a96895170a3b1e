/*
 * Gathers archive and format failures into one error value and renders that value as text.
 * Converting an archive error keeps the payload of I/O and checksum failures and reduces the other
 * kinds to a log line. A bad byte read from a file is reported through the same type, while a
 * broken internal invariant bypasses it and aborts the process.
 */
#include "ledra/error.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "ledra/fatal.h"
#include "pakri/log.h"

namespace ledra {

void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  // abort() need not flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

std::string_view compression_name(CompressionType c) {
  switch (c) {
    case CompressionType::None:
      return "None";
    case CompressionType::Lz4:
      return "Lz4";
  }
  return "None";
}

Result<CompressionType> compression_type_from_byte(std::uint8_t b) {
  // The range check has to precede the cast: 7 comes back as InvalidTag(("CompressionType", 7))
  // instead of becoming an enum value that no switch lists.
  if (b > 1) return std::unexpected(Error::invalid_tag("CompressionType", b));
  return static_cast<CompressionType>(b);
}

Error::Error(const pakri::Error& archive) : kind_(Kind::Unrecoverable) {
  static const auto log = pakri::named_logger("ledra::error");
  using K = pakri::Error::Kind;
  // kind_ starts as Unrecoverable, so a case that only logs keeps it. The I/O case is the one that
  // logs nothing.
  switch (archive.kind()) {
    case K::Io:
      kind_ = Kind::Io;
      io_ = archive.io();
      break;
    case K::InvalidHeader:
      log->error("Invalid archive header");
      break;
    case K::InvalidVersion:
      log->error("Invalid archive version");
      break;
    case K::UnsupportedChecksumType:
      log->error("Invalid archive checksum type");
      break;
    case K::ChecksumMismatch:
      log->error("Archive ToC checksum mismatch");
      kind_ = Kind::ChecksumMismatch;
      got_ = archive.got();
      expected_ = archive.expected();
      break;
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", io_.debug());
    case Kind::Decompress:
      return fmt::format("Decompress({})", compression_name(compression_));
    case Kind::InvalidVersion:
      return fmt::format("InvalidVersion({})", byte_);
    case Kind::Unrecoverable:
      return "Unrecoverable";
    case Kind::ChecksumMismatch:
      // Doubled braces are fmt's escape for literal ones.
      return fmt::format("ChecksumMismatch {{ got: {}, expected: {} }}", got_.debug(),
                         expected_.debug());
    case Kind::InvalidTag:
      return fmt::format("InvalidTag((\"{}\", {}))", name_, byte_);
    case Kind::InvalidTrailer:
      return "InvalidTrailer";
    case Kind::InvalidHeader:
      return fmt::format("InvalidHeader(\"{}\")", name_);
    case Kind::Utf8:
      if (utf8_.error_len) {
        return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: Some({}) }})",
                           utf8_.valid_up_to, *utf8_.error_len);
      }
      return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: None }})",
                         utf8_.valid_up_to);
  }
  return "Unknown";
}

std::string Error::display() const { return "LedraError: " + debug(); }

}  // namespace ledra
