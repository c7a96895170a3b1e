// Small helpers the storage .cc files share. Kept in one place so that the folder can also be
// compiled several files per translation unit.
#pragma once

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

}  // namespace zuruver::storage
