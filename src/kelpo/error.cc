/*
 * Turns error values into the text used in logs and messages, and checks a stored version byte.
 * The debug form switches on the error's kind and reads only the payload field which that kind's
 * constructor or factory filled in. Enum payloads go through the name functions here, while
 * wrapped storage and I/O errors supply their own text.
 */
#include "kelpo/error.h"

#include <fmt/format.h>

namespace kelpo {

std::string_view journal_recovery_error_name(JournalRecoveryError e) {
  switch (e) {
    case JournalRecoveryError::InsufficientLength:
      return "InsufficientLength";
    case JournalRecoveryError::TooManyItems:
      return "TooManyItems";
    case JournalRecoveryError::ChecksumMismatch:
      return "ChecksumMismatch";
    case JournalRecoveryError::InvalidFileName:
      return "InvalidFileName";
  }
  return "InsufficientLength";
}

std::string_view format_version_name(FormatVersion v) {
  switch (v) {
    case FormatVersion::V1:
      return "V1";
    case FormatVersion::V2:
      return "V2";
    case FormatVersion::V3:
      return "V3";
  }
  return "V3";
}

// The range check comes before the cast because the enum can hold any byte. An unchecked 4 would
// become an unnamed version, which format_version_name prints as "V3".
std::optional<FormatVersion> format_version_from_byte(std::uint8_t b) {
  if (b >= 1 && b <= 3) return static_cast<FormatVersion>(b);
  return std::nullopt;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Storage:
      // Dereferencing is valid because only the constructor taking a ledra::Error sets this kind,
      // and it fills storage_.
      return fmt::format("Storage({})", storage_->debug());
    case Kind::Io:
      return fmt::format("Io({})", io_.debug());
    case Kind::JournalRecovery:
      return fmt::format("JournalRecovery({})", journal_recovery_error_name(recovery_));
    case Kind::InvalidVersion:
      if (version_) return fmt::format("InvalidVersion(Some({}))", format_version_name(*version_));
      return "InvalidVersion(None)";
    case Kind::Decompress:
      return fmt::format("Decompress({})", ledra::compression_name(compression_));
    case Kind::InvalidTrailer:
      return "InvalidTrailer";
    case Kind::InvalidTag:
      // The byte prints as a number, so 7 gives 7; the name is inserted without escaping.
      return fmt::format("InvalidTag((\"{}\", {}))", name_, byte_);
    case Kind::Poisoned:
      return "Poisoned";
    case Kind::KeyspaceDeleted:
      return "KeyspaceDeleted";
    case Kind::Locked:
      return "Locked";
    case Kind::Unrecoverable:
      return "Unrecoverable";
  }
  return "Unrecoverable";
}

}  // namespace kelpo
