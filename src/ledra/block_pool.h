// Memory of decoded block buffers. A block read on a cache miss stays in the block cache for a
// while and is freed later, often on another thread, so the ordinary heap met each new one at
// the top of the reading thread's heap and grew it by a call that takes the process's memory map
// lock, the lock every page fault of every thread also takes: thousands a second with 8 threads
// reading fresh blocks. Here buffers come in size classes carved from chunks of 2 MiB of large
// mappings taken once, and a freed buffer waits in its class for the next block of that size.
//
// Free buffers that sit idle give their memory back to the system, so that a burst (a big scan,
// a spell of large blocks) does not keep its high-water mark for the life of the process. The
// pool sweeps its classes every kSweepOps operations of any one class: the free buffers of a
// class that none of the operations since the previous sweep needed (the lowest count of free
// buffers seen between the two sweeps), beyond an allowance (see kIdleAllowanceBytes), have their pages
// dropped (at most kSweepMaxBytes a sweep) and wait, address space only, for a later block. A
// steady workload keeps using the free buffers it has and never pays for a drop and a fault.
// The address space stays mapped; a dropped buffer comes back zero-filled where its pages were
// dropped. A pool that sees no operation at all keeps its memory until it sees some.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ledra::block_pool {

// Class 0 is none; classes 1 to 17 are whole KiB, larger ones grow by about 1/8 up to
// kMaxBytes. Class numbers fit in 6 bits.
inline constexpr std::size_t kClasses = 37;
inline constexpr std::size_t kSmallClasses = 18;  // 1 to 17: whole KiB
inline constexpr std::size_t kMaxBytes = 266240;
// The memory the pool takes into use at once.
inline constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
// Operations (allocations and give-backs reaching the pool) of one class between sweeps.
inline constexpr std::uint64_t kSweepOps = 8192;
// Idle free bytes a class keeps in memory after a sweep: kIdleAllowanceBytes, and a buffer for
// every kIdleLiveShare of its buffers in use (the ups and downs of a steady workload).
inline constexpr std::size_t kIdleAllowanceBytes = std::size_t{1} << 20;
inline constexpr std::size_t kIdleLiveShare = 4;
// The most bytes of free buffers one sweep drops, so that no one call pays for a whole burst.
inline constexpr std::size_t kSweepMaxBytes = std::size_t{32} << 20;

// The smallest class of at least `bytes`, or 0 when `bytes` is above kMaxBytes.
std::size_t class_of(std::size_t bytes);
// The bytes of a buffer of class `c` (1 to kClasses - 1).
std::size_t class_bytes(std::size_t c);

// Thread-safe. A buffer of class_bytes(c) bytes, aligned to 1 KiB; throws std::bad_alloc when
// the system refuses memory. give_back takes a buffer allocated with the same class.
void* allocate(std::size_t c);
void give_back(void* p, std::size_t c) noexcept;

// Bytes of the chunks taken into use so far (buffers alive, free, or dropped).
std::size_t taken_bytes();

struct Stats {
  std::size_t taken_bytes = 0;    // as taken_bytes()
  std::size_t idle_bytes = 0;     // free buffers in memory
  std::size_t dropped_bytes = 0;  // free buffers whose pages were given back
  std::uint64_t drops = 0;        // calls that gave pages back, ever
  std::array<std::size_t, kClasses> class_in_use_bytes{};  // handed out, not given back
  std::array<std::size_t, kClasses> class_idle_bytes{};
  std::array<std::size_t, kClasses> class_dropped_bytes{};
  // About the pool's memory in the system: the taken chunks less the dropped buffers (pages
  // shared by a dropped buffer and a live neighbour stay).
  std::size_t held_bytes() const { return taken_bytes - dropped_bytes; }
};
// A snapshot; each class is read at a moment of its own.
Stats stats();

}  // namespace ledra::block_pool
