// Checksums and key hashes: XXH3 with seed 0 (shared with the archive format).
#pragma once

#include "pakri/checksum.h"

namespace ledra {

using pakri::Checksum;
using pakri::hash128;
using pakri::hash64;
using pakri::u128;

}  // namespace ledra
