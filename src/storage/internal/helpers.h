// Small helpers the storage .cc files share. Kept in one place so that the folder can also be
// compiled several files per translation unit.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace zuruver::storage {

inline spdlog::logger& log() {
  static spdlog::logger& l = zuruver::log::logger("zuruver::storage");
  return l;
}

inline spdlog::logger& maintenance_log() {
  static spdlog::logger& l = zuruver::log::logger("zuruver::storage::engine::maintenance");
  return l;
}

inline spdlog::logger& wal_log() { return zuruver::log::logger("zuruver::wal"); }

// Failures of the file steps are reported as I/O errors; an I/O error keeps its kind.
inline Error as_io(Error e) {
  if (e.kind() == ErrorKind::Io) return e;
  return Error::io(IoError::other(e.to_string()));
}

// A vector-store file that has lost records of nodes the database holds.
inline Error vstore_corrupt(const std::string& path, std::uint64_t lost, std::string_view detail) {
  return Error::io(IoError::custom(
      IoErrorKind::InvalidData,
      fmt::format("Corrupt vector store file {}: {} stored node(s) have no readable record in it "
                  "({}); restore the folder from a backup",
                  path, lost, detail)));
}

}  // namespace zuruver::storage
