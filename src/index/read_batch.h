// Many small reads of files at scattered offsets with few system calls. A search reads a few
// hundred records spread over a large vector store; read one pread at a time, the calls cost
// more than copying the bytes. Where the kernel offers a submission ring (io_uring), a batch of
// reads of cached pages goes to it in one call; other reads, and every read where it does not,
// are pread calls.
//
// Thread-safety: any thread may call read_batch at any time; each thread submits through a ring
// of its own (made on its first batch, closed when the thread ends, made again in a forked
// child).
#pragma once

#include <cstdint>
#include <span>

namespace zuruver::index {

// One read of a batch: `len` bytes of the file behind `fd` at `offset` into `out`.
struct FileRead {
  int fd = -1;
  std::uint64_t offset = 0;
  void* out = nullptr;
  std::uint64_t len = 0;
  // Set by read_batch: the bytes read (fewer than len only where the file ends first), or
  // -errno of a failed read.
  std::int64_t result = 0;
};

// Runs every read of `reads` and sets its result. A read ends once complete, at the end of the
// file or at an error; interrupted and short reads go on where they stopped. The reads' buffers
// must not overlap.
void read_batch(std::span<FileRead> reads);

// Test hook: false makes every batch pread calls, as where the kernel has no rings; true (the
// default) uses rings where the kernel has them.
void set_read_batch_rings(bool on);
// Test hook: the call that submits to a ring and waits for its completions (io_uring_enter, its
// result and errno), so a test can make the kernel fail part-way; nullptr restores the system
// call.
using RingEnter = long (*)(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags);
void set_read_batch_ring_enter(RingEnter enter);
// Whether this thread's batches go through a ring (its ring made if need be).
bool read_batch_uses_ring();

}  // namespace zuruver::index
