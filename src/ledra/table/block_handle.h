// Handles that locate blocks in a file.
#pragma once

#include <cstdint>
#include <string>

#include "ledra/internal_key.h"

namespace ledra {

using BlockOffset = std::uint64_t;

// File offset and on-disk size (33-byte header included) of one block.
struct BlockHandle {
  BlockOffset offset = 0;
  std::uint32_t size = 0;

  // "BlockHandle { offset: BlockOffset(N), size: M }"
  std::string debug() const;
  friend bool operator==(const BlockHandle&, const BlockHandle&) = default;
};

// A block handle with the end key and seqno of the last item the block covers.
struct KeyedBlockHandle {
  UserKey end_key;
  SeqNo seqno = 0;
  BlockHandle handle;

  std::string debug() const;
  friend bool operator==(const KeyedBlockHandle& a, const KeyedBlockHandle& b) {
    return a.end_key == b.end_key && a.seqno == b.seqno && a.handle == b.handle;
  }
};

}  // namespace ledra
