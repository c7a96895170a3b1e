// ".tarnu.schema": the 72-byte file in a database folder that records the storage schema
// version the folder was created with. Checked before anything else in the folder is touched.
//
// Layout (little-endian): "TNDBv001", u32 version, u32 flags, u32 min_version, 52 zero bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"

namespace zuruver::storage {

inline constexpr std::array<std::uint8_t, 8> kSchemaMagic = {'T', 'N', 'D', 'B',
                                                             'v', '0', '0', '1'};
inline constexpr std::size_t kSchemaFileSize = 72;
inline constexpr std::uint32_t kSchemaVersion = 2;  // written, and the highest accepted
inline constexpr std::uint32_t kSchemaMinVersion = 1;
inline constexpr const char* kSchemaFileName = ".tarnu.schema";

class SchemaError {
 public:
  enum class Kind : std::uint8_t { TooOld, TooNew, InvalidHeader };

  static SchemaError too_old(std::uint32_t version, std::uint32_t min_version);
  static SchemaError too_new(std::uint32_t version, std::uint32_t max_version);
  static SchemaError invalid_header(std::string msg);

  Kind kind() const { return kind_; }
  // "Storage schema version {} is too old. Minimum required: {}", "... is too new. Maximum
  // supported: {}", "Invalid storage header: {}".
  std::string to_string() const;
  // The engine form: Error::schema with the display text.
  Error to_error() const { return Error::schema(to_string()); }

 private:
  Kind kind_ = Kind::InvalidHeader;
  std::uint32_t a_ = 0, b_ = 0;
  std::string msg_;
};

struct StorageHeader {
  std::uint32_t version = kSchemaVersion;
  std::uint32_t flags = 0;
  std::uint32_t min_version = kSchemaMinVersion;

  bool operator==(const StorageHeader&) const = default;

  // The 72 bytes of the file.
  std::array<std::uint8_t, kSchemaFileSize> to_bytes() const;

  // Writes the file atomically: a temporary file beside it, synced, renamed over the target,
  // then the folder synced. An interrupted write therefore never leaves a short file behind.
  std::expected<void, SchemaError> write_to(const std::string& path) const;

  // None when the file does not exist (or its metadata cannot be read).
  static std::expected<std::optional<StorageHeader>, SchemaError> read_from(
      const std::string& path);
};

// Writable open: creates the file (2, 0, 1) when missing; an existing file is only checked.
Result<StorageHeader> load_or_create_schema(const std::string& db_path);

// Read-only open: requires the file; never creates anything.
Result<StorageHeader> check_schema_compatibility(const std::string& db_path);

}  // namespace zuruver::storage
