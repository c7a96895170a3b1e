// The loggers the kelpo .cc files share, one per module target. Kept in one place so that the
// folder can also be compiled several files per translation unit.
#pragma once

#include <memory>

#include "pakri/log.h"

namespace kelpo {

// The logger is created on the first call and kept in a function-local static, whose
// initialization C++ makes safe when several threads arrive at once. Because the function is
// inline, every .cc file that includes this header shares the same static. Returning a reference
// avoids touching the shared pointer's reference count on each log call. The accessors below work
// the same way and differ only in the target name.
inline const std::shared_ptr<spdlog::logger>& db_log() {
  static const auto l = pakri::named_logger("kelpo::db");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& lock_log() {
  static const auto l = pakri::named_logger("kelpo::locked_file");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& batch_log() {
  static const auto l = pakri::named_logger("kelpo::batch");
  return l;
}

// The target name ends in "worker", so a filter on log targets has to use the full string here,
// not the accessor's name. The compaction logger follows the same pattern.
inline const std::shared_ptr<spdlog::logger>& flush_log() {
  static const auto l = pakri::named_logger("kelpo::flush::worker");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& keyspace_log() {
  static const auto l = pakri::named_logger("kelpo::keyspace");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& meta_keyspace_log() {
  static const auto l = pakri::named_logger("kelpo::meta_keyspace");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& pool_log() {
  static const auto l = pakri::named_logger("kelpo::worker_pool");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& compaction_log() {
  static const auto l = pakri::named_logger("kelpo::compaction::worker");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& journal_log() {
  static const auto l = pakri::named_logger("kelpo::journal");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& poison_log() {
  static const auto l = pakri::named_logger("kelpo::poison");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& journal_manager_log() {
  static const auto l = pakri::named_logger("kelpo::journal::manager");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& journal_writer_log() {
  static const auto l = pakri::named_logger("kelpo::journal::writer");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& recovery_log() {
  static const auto l = pakri::named_logger("kelpo::journal::recovery");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& entry_log() {
  static const auto l = pakri::named_logger("kelpo::journal::entry");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& reader_log() {
  static const auto l = pakri::named_logger("kelpo::journal::reader");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& batch_reader_log() {
  static const auto l = pakri::named_logger("kelpo::journal::batch_reader");
  return l;
}

// The one target here outside the "kelpo::" prefix, so a filter on that prefix does not match it.
inline const std::shared_ptr<spdlog::logger>& backend_log() {
  static const auto l = pakri::named_logger("zuruver::backends::kelpo_backend");
  return l;
}

}  // namespace kelpo
