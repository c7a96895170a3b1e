// The loggers the ledra .cc files share, one per module target. Kept in one place so that the
// folder can also be compiled several files per translation unit.
#pragma once

#include <cstdint>
#include <memory>

#include "ledra/internal_key.h"
#include "pakri/log.h"

namespace ledra {

// The highest sequence number: a lookup at it sees every version.
inline constexpr SeqNo kMaxSeqNo = ~0ull;

// The size at which flushes and ingestion cut their output into tables.
inline constexpr std::uint64_t kTargetTableSize = 64ull * 1024 * 1024;

inline const std::shared_ptr<spdlog::logger>& table_log() {
  static const auto l = pakri::named_logger("ledra::table");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& block_log() {
  static const auto l = pakri::named_logger("ledra::table::block");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& block_index_log() {
  static const auto l = pakri::named_logger("ledra::table::block_index");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& table_writer_log() {
  static const auto l = pakri::named_logger("ledra::table::writer");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& filter_log() {
  static const auto l = pakri::named_logger("ledra::table::filter");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& vlog_log() {
  static const auto l = pakri::named_logger("ledra::vlog");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& blob_file_log() {
  static const auto l = pakri::named_logger("ledra::vlog::blob_file");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& blob_writer_log() {
  static const auto l = pakri::named_logger("ledra::vlog::writer");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& blob_gc_log() {
  static const auto l = pakri::named_logger("ledra::vlog::gc");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& tree_log() {
  static const auto l = pakri::named_logger("ledra::tree");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& blob_tree_log() {
  static const auto l = pakri::named_logger("ledra::blob_tree");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& ingest_log() {
  static const auto l = pakri::named_logger("ledra::tree::ingest");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& compaction_log() {
  static const auto l = pakri::named_logger("ledra::compaction");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& relocation_log() {
  static const auto l = pakri::named_logger("ledra::compaction::relocation");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& version_log() {
  static const auto l = pakri::named_logger("ledra::version");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& super_version_log() {
  static const auto l = pakri::named_logger("ledra::version::super_version");
  return l;
}

}  // namespace ledra
