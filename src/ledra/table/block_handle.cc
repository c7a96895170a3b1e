/*
 * Renders handles as readable text. The keyed form embeds the plain form's output, so a format
 * change there shows in both.
 */
#include "ledra/table/block_handle.h"

#include <fmt/format.h>

namespace ledra {

std::string BlockHandle::debug() const {
  return fmt::format("BlockHandle {{ offset: BlockOffset({}), size: {} }}", offset, size);
}

std::string KeyedBlockHandle::debug() const {
  return fmt::format("KeyedBlockHandle {{ end_key: \"{}\", seqno: {}, handle: {} }}",
                     end_key.debug(), seqno, handle.debug());
}

}  // namespace ledra
