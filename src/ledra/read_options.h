// How a range read treats the shared block cache.
#pragma once

#include <cstdint>

namespace ledra {

// Whether data blocks that a range read fetches from disk enter the block cache. Blocks
// already cached are always used, and a block read from disk is always verified.
enum class CacheFill : std::uint8_t {
  // Each table iterator fills until it has put a sixteenth of the cache's capacity into it,
  // then reads on without filling: short range reads warm the cache, a long scan passes by
  // without evicting what other readers use.
  Auto,
  Always,
  Never,
};

struct ReadOptions {
  CacheFill cache_fill = CacheFill::Auto;
};

}  // namespace ledra
