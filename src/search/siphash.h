// SipHash-1-3 (one compression round, three finalisation rounds) over a byte string.
#pragma once

#include <cstdint>
#include <string_view>

namespace zuruver::search {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace zuruver::search
