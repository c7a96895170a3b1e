/*
 * Reads, writes and checks the small header file that marks a folder's storage schema. A writable
 * open reads the header and, if there is none, writes a default one; a read-only open treats a
 * missing file as an error. Headers read from disk then go through one shared version check.
 * Failures travel as SchemaError inside the header code and become the engine's Error only in the
 * two open functions.
 */
#include "storage/schema.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/le.h"
#include "storage/fs_util.h"

namespace zuruver::storage {
namespace {

std::string os_text(int errnum) { return IoError::from_errno(errnum).to_string(); }

std::string schema_path(const std::string& db_path) {
  return (std::filesystem::path(db_path) / kSchemaFileName).string();
}

using namespace ::zuruver::le;

// The minimum comes from the file, the maximum from this build. The minimum is tested first, so a
// header with version 5 and minimum 7 is reported as too old although 5 is also above the
// supported 2. Version 1 with minimum 1 passes, and flags are not looked at.
std::expected<StorageHeader, SchemaError> check_version(const StorageHeader& h) {
  if (h.version < h.min_version)
    return std::unexpected(SchemaError::too_old(h.version, h.min_version));
  if (h.version > kSchemaVersion)
    return std::unexpected(SchemaError::too_new(h.version, kSchemaVersion));
  return h;
}

}  // namespace

// For both version kinds a_ is the version found and b_ the limit it missed; to_string prints them
// in that order.
SchemaError SchemaError::too_old(std::uint32_t version, std::uint32_t min_version) {
  SchemaError e;
  e.kind_ = Kind::TooOld;
  e.a_ = version;
  e.b_ = min_version;
  return e;
}

SchemaError SchemaError::too_new(std::uint32_t version, std::uint32_t max_version) {
  SchemaError e;
  e.kind_ = Kind::TooNew;
  e.a_ = version;
  e.b_ = max_version;
  return e;
}

SchemaError SchemaError::invalid_header(std::string msg) {
  SchemaError e;
  e.kind_ = Kind::InvalidHeader;
  e.msg_ = std::move(msg);
  return e;
}

std::string SchemaError::to_string() const {
  switch (kind_) {
    case Kind::TooOld:
      return fmt::format("Storage schema version {} is too old. Minimum required: {}", a_, b_);
    case Kind::TooNew:
      return fmt::format("Storage schema version {} is too new. Maximum supported: {}", a_, b_);
    case Kind::InvalidHeader:
      break;
  }
  return fmt::format("Invalid storage header: {}", msg_);
}

std::array<std::uint8_t, kSchemaFileSize> StorageHeader::to_bytes() const {
  // Zero-filled at the start, so bytes 20 to 71, which no field covers, are written as zeros.
  std::array<std::uint8_t, kSchemaFileSize> b{};
  std::memcpy(b.data(), kSchemaMagic.data(), 8);
  put_u32(b.data() + 8, version);
  put_u32(b.data() + 12, flags);
  put_u32(b.data() + 16, min_version);
  return b;
}

std::expected<void, SchemaError> StorageHeader::write_to(const std::string& path) const {
  auto bytes = to_bytes();
  // c_str() would end at the NUL and the system calls would act on a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        SchemaError::invalid_header("cannot create schema file: path contains a NUL byte"));
  }
  // Atomic replace (temporary file, sync, rename, folder sync) so a crash during creation
  // leaves either no file or the whole file.
  const std::string tmp = path + ".tmp";
  {
    int fd;
    do {
      // O_TRUNC discards whatever an interrupted earlier write left under the temporary name.
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return std::unexpected(SchemaError::invalid_header(
          fmt::format("cannot create schema file: {}", os_text(errno))));
    }
    // The guard's scope ends before the rename, so the descriptor is closed by then.
    UniqueFd guard(fd);
    if (auto w = write_all(fd, bytes.data(), bytes.size()); !w) {
      ::unlink(tmp.c_str());
      return std::unexpected(SchemaError::invalid_header(
          fmt::format("cannot write schema file: {}", w.error().to_string())));
    }
    // The data must be on disk before the rename. Otherwise a crash could leave the final name
    // pointing at a file whose contents never arrived.
    if (auto s = full_sync(fd); !s) {
      ::unlink(tmp.c_str());
      return std::unexpected(SchemaError::invalid_header(
          fmt::format("cannot sync schema file: {}", s.error().to_string())));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno, and the message should give the reason the
    // rename failed.
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        SchemaError::invalid_header(fmt::format("cannot create schema file: {}", os_text(e))));
  }
  // Makes the rename itself durable. If this fails the caller gets an error, yet the new file is
  // already in place under its final name.
  if (auto s = sync_parent_dir(path); !s) {
    return std::unexpected(SchemaError::invalid_header(
        fmt::format("cannot sync schema file: {}", s.error().to_string())));
  }
  return {};
}

// The outer result tells whether reading worked, the inner optional whether there was a file. Only
// the first 72 bytes are read, so longer files are accepted, and the version rule is left to the
// caller.
std::expected<std::optional<StorageHeader>, SchemaError> StorageHeader::read_from(
    const std::string& path) {
  // Such a path counts as missing here; on a writable open write_to then refuses it with its own
  // message.
  if (path.find('\0') != std::string::npos) return std::optional<StorageHeader>{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<StorageHeader>{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        SchemaError::invalid_header(fmt::format("cannot open schema file: {}", os_text(errno))));
  }
  UniqueFd guard(fd);
  std::array<std::uint8_t, kSchemaFileSize> buf{};
  // A read may return fewer bytes than asked or be interrupted; only end of file is short.
  std::size_t n = 0;
  while (n < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + n, buf.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      return std::unexpected(
          SchemaError::invalid_header(fmt::format("cannot read schema file: {}", os_text(errno))));
    }
    // End of file. The length check below decides whether enough arrived: 71 bytes is truncated,
    // 72 is enough.
    if (r == 0) break;
    n += static_cast<std::size_t>(r);
  }
  if (n < kSchemaFileSize) {
    return std::unexpected(SchemaError::invalid_header(
        fmt::format("schema file truncated: read {} bytes, expected {}", n, kSchemaFileSize)));
  }
  // Compared only once all 72 bytes are in, so a short file is reported as truncated whatever its
  // first bytes are.
  if (std::memcmp(buf.data(), kSchemaMagic.data(), 8) != 0) {
    std::array<std::uint8_t, 8> found{};
    std::memcpy(found.data(), buf.data(), 8);
    return std::unexpected(SchemaError::invalid_header(
        fmt::format("bad magic bytes: [{}], expected [{}]", fmt::join(found, ", "),
                    fmt::join(kSchemaMagic, ", "))));
  }
  StorageHeader h;
  h.version = get_u32(buf.data() + 8);
  h.flags = get_u32(buf.data() + 12);
  h.min_version = get_u32(buf.data() + 16);
  return std::optional<StorageHeader>{h};
}

Result<StorageHeader> load_or_create_schema(const std::string& db_path) {
  const std::string path = schema_path(db_path);
  auto read = StorageHeader::read_from(path);
  if (!read) return std::unexpected(read.error().to_error());
  // Only a missing file leads to a write. A damaged or unsupported one has already returned an
  // error or does so below, and stays untouched.
  if (!*read) {
    StorageHeader h;
    if (auto w = h.write_to(path); !w) return std::unexpected(w.error().to_error());
    // Needs no version check: the default version 2 lies between the default minimum 1 and the
    // supported maximum 2.
    return h;
  }
  auto checked = check_version(**read);
  if (!checked) return std::unexpected(checked.error().to_error());
  return *checked;
}

Result<StorageHeader> check_schema_compatibility(const std::string& db_path) {
  const std::string path = schema_path(db_path);
  auto read = StorageHeader::read_from(path);
  if (!read) return std::unexpected(read.error().to_error());
  if (!*read) {
    return std::unexpected(
        Error::schema("no schema file found; database may be uninitialised or corrupt"));
  }
  auto checked = check_version(**read);
  if (!checked) return std::unexpected(checked.error().to_error());
  return *checked;
}

}  // namespace zuruver::storage
