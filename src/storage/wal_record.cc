/*
 * Supplies one shared payload check that rejects only empty payloads.
 */
#include "storage/wal.h"

namespace zuruver::storage {

const PayloadValidator& default_payload_validator() {
  // Static, so the returned reference outlives the call.
  static const PayloadValidator v = [](std::span<const std::uint8_t> p) { return !p.empty(); };
  return v;
}

}  // namespace zuruver::storage
