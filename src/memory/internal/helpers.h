// Small helpers the memory .cc files share. Kept in one place so that the folder can also be
// compiled several files per translation unit.
#pragma once

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/types.h"
#include "memory/record.h"

namespace zuruver::storage {
class StorageEngine;
}

namespace zuruver::memory {

inline constexpr u64 kU64Max = std::numeric_limits<u64>::max();
inline constexpr u64 kMsPerDay = 86'400'000;

inline u64 sat_add(u64 a, u64 b) { return a > kU64Max - b ? kU64Max : a + b; }
inline u64 sat_sub(u64 a, u64 b) { return a < b ? 0 : a - b; }
inline u64 sat_mul(u64 a, u64 b) { return (b != 0 && a > kU64Max / b) ? kU64Max : a * b; }

// The vouch record in "internal_metadata" (see embedded.cc) and its current form.
inline constexpr std::string_view kVouchKey = "clean_close";
std::string vouch_value(u64 bound);

inline spdlog::logger& memory_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::api::memory");
  return log;
}

inline spdlog::logger& admin_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::api::admin");
  return log;
}

inline spdlog::logger& builder_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::builder");
  return log;
}

// Passes `r` through, logging a failure of `op` to `to`.
template <class T>
Result<T> logged_to(spdlog::logger& to, std::string_view op, Result<T> r) {
  if (!r) {
    to.error(log::with_field(fmt::format("{} failed", op), "error", r.error().to_string()));
  }
  return r;
}

// The record API's failures go to its own logger.
template <class T>
Result<T> logged(std::string_view op, Result<T> r) {
  return logged_to(memory_log(), op, std::move(r));
}

inline bool is_expired(const MemoryRecord& r, u64 now) {
  return r.expires_at_ms && *r.expires_at_ms != 0 && *r.expires_at_ms < now;
}

// What is stored under a record's id: the live record, or an expired one not yet purged (absent
// to readers and writers alike).
struct StoredRecord {
  std::optional<MemoryRecord> live;
  std::optional<MemoryRecord> expired;
};

// Reads the node under `id`. A node that is not a memory record of exactly this namespace and
// key is a collision when `strict` (writes), otherwise it reads as absent only if it is not a
// memory record at all.
Result<StoredRecord> read_stored(storage::StorageEngine& engine, NodeId id, std::string_view ns,
                                 std::string_view key, u64 now, bool strict);

}  // namespace zuruver::memory
