// Helpers shared by the log tests, which frame opaque payloads.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "storage/log/wal.h"

namespace zuruver::storage::testing {

// Any non-empty payload counts as a record.
inline const PayloadValidator kAnyPayload = [](std::span<const std::uint8_t> p) {
  return !p.empty();
};

inline Payload bytes(const std::string& s) { return Payload(s.begin(), s.end()); }
inline std::string str(const Payload& p) { return std::string(p.begin(), p.end()); }

}  // namespace zuruver::storage::testing
