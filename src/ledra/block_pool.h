// Memory of decoded block buffers. A block read on a cache miss stays in the block cache for a
// while and is freed later, often on another thread, so the ordinary heap met each new one at
// the top of the reading thread's heap and grew it by a call that takes the process's memory map
// lock, the lock every page fault of every thread also takes: thousands a second with 8 threads
// reading fresh blocks. Here buffers come in size classes carved from chunks of 2 MiB of large
// mappings taken once, and a freed buffer waits in its class for the next block of that size.
//
// Memory is never given back to the system: the pool keeps about the most buffers alive at once
// (the block cache's bound and the blocks being read), the rounding of sizes to classes (at
// most 1/8 above 16 KiB) and the unused rest of the newest chunk.
#pragma once

#include <cstddef>

namespace ledra::block_pool {

// Class 0 is none; classes 1 to 17 are whole KiB, larger ones grow by about 1/8 up to
// kMaxBytes. Class numbers fit in 6 bits.
inline constexpr std::size_t kClasses = 37;
inline constexpr std::size_t kSmallClasses = 18;  // 1 to 17: whole KiB
inline constexpr std::size_t kMaxBytes = 266240;
// The memory the pool takes into use at once.
inline constexpr std::size_t kChunkBytes = std::size_t{2} << 20;

// The smallest class of at least `bytes`, or 0 when `bytes` is above kMaxBytes.
std::size_t class_of(std::size_t bytes);
// The bytes of a buffer of class `c` (1 to kClasses - 1).
std::size_t class_bytes(std::size_t c);

// Thread-safe. A buffer of class_bytes(c) bytes, aligned to 1 KiB; throws std::bad_alloc when
// the system refuses memory. give_back takes a buffer allocated with the same class.
void* allocate(std::size_t c);
void give_back(void* p, std::size_t c) noexcept;

// Bytes of the chunks taken into use so far (buffers alive or free for the next ones).
std::size_t taken_bytes();

}  // namespace ledra::block_pool
