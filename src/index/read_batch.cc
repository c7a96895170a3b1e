#include "index/read_batch.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zuruver::index {

namespace {

std::atomic<bool> g_rings_on{true};
// Set once the kernel refused a ring (no support, forbidden): no thread asks again.
std::atomic<bool> g_rings_refused{false};
// Bumped in a forked child: a ring made before the fork is the parent's too.
std::atomic<std::uint64_t> g_fork_generation{0};

long enter_ring(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return ::syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, nullptr, 0);
}
std::atomic<RingEnter> g_enter{enter_ring};

void after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Reads one whole range with pread from `done` bytes on; the bytes read or -errno.
std::int64_t pread_rest(const FileRead& r, std::uint64_t done) {
  auto* out = static_cast<std::uint8_t*>(r.out);
  while (done < r.len) {
    // One call reads at most about 2 GiB anyway.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(r.len - done, 1 << 30));
    const ssize_t n = ::pread(r.fd, out + done, want, static_cast<off_t>(r.offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

template <class T>
T load_acquire(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
void store_release(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// A submission ring of one thread. Its reads ask for cached pages only (RWF_NOWAIT): the
// kernel copies them during the submitting call, and a read that would wait comes back
// EAGAIN and is read with pread instead, so the kernel never starts worker threads for us.
class Ring {
 public:
  static constexpr unsigned kEntries = 128;
  // A longer read is finished with pread (the ring's lengths are 32 bits).
  static constexpr std::uint64_t kRingReadMax = 1 << 30;

  ~Ring() { close(); }

  // Whether the ring is usable, making it if need be.
  bool ready() {
    const std::uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    if (fd_ >= 0 && gen != generation_) close();  // the parent's: this process's copy goes
    if (fd_ >= 0) return true;
    if (g_rings_refused.load(std::memory_order_relaxed) || failed_) return false;
    if (!open()) {
      failed_ = true;
      return false;
    }
    generation_ = gen;
    return true;
  }

  // Runs reads (at most kEntries) through the ring, results in place. False when the ring
  // failed before the kernel took them (then their results are not set and this thread's
  // ring is given up). A ring that fails part-way is given up too, once every read it took
  // has completed; the reads it did not take stay -EAGAIN.
  bool run(std::span<FileRead> reads) {
    const auto n = static_cast<unsigned>(reads.size());
    const unsigned tail = *sq_tail_;
    for (unsigned k = 0; k < n; ++k) {
      const unsigned slot = (tail + k) & sq_mask_;
      io_uring_sqe& e = sqes_[slot];
      std::memset(&e, 0, sizeof e);
      e.opcode = IORING_OP_READ;
      e.fd = reads[k].fd;
      e.off = reads[k].offset;
      e.addr = reinterpret_cast<std::uint64_t>(reads[k].out);
      e.len = static_cast<std::uint32_t>(std::min<std::uint64_t>(reads[k].len, kRingReadMax));
      e.rw_flags = RWF_NOWAIT;
      e.user_data = k;
      sq_array_[slot] = slot;
    }
    store_release(sq_tail_, tail + n);
    refuse_ = false;
    unsigned to_submit = n;
    unsigned waiting = n;
    int broken = 0;  // the errno of a call that failed with reads in flight
    while (waiting > 0) {
      const long got =
          g_enter.load(std::memory_order_relaxed)(fd_, to_submit, waiting, IORING_ENTER_GETEVENTS);
      if (got < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EBUSY) continue;
        if (to_submit == n) {
          // Nothing was taken: withdraw the entries and leave the reads to pread.
          store_release(sq_tail_, tail);
          close();
          failed_ = true;
          return false;
        }
        // Reads the kernel took write into the caller's buffers: this returns only once each
        // of them has completed. The kernel takes entries in order and fails a call only
        // when it took none of them, so the ones not taken are withdrawn (their reads stay
        // -EAGAIN and go to pread).
        if (to_submit > 0) {
          store_release(sq_tail_, tail + n - to_submit);
          waiting -= to_submit;
          to_submit = 0;
        }
        if (broken == 0) {
          broken = err;
        } else {
          // Reads of cached pages complete within the submitting call, so their completions
          // are already in the ring's memory; anything else is waited for without spinning.
          const timespec pause{0, 1'000'000};
          ::nanosleep(&pause, nullptr);
        }
      } else {
        to_submit -= static_cast<unsigned>(got);
      }
      unsigned head = *cq_head_;
      const unsigned end = load_acquire(cq_tail_);
      for (; head != end; ++head) {
        const io_uring_cqe& c = cqes_[head & cq_mask_];
        if (c.user_data < n) reads[c.user_data].result = c.res;
        // A kernel that takes no such reads (older ones refuse RWF_NOWAIT): pread from now on.
        if (c.res == -EOPNOTSUPP) refuse_ = true;
        --waiting;
      }
      store_release(cq_head_, head);
    }
    if (broken != 0) {
      // Every read is in: this thread's ring is given up. A descriptor that is no longer a
      // ring (closed and perhaps reused by someone else) is not closed again.
      if (broken == EBADF || broken == EOPNOTSUPP) fd_ = -1;
      close();
      failed_ = true;
    }
    if (refuse_) g_rings_refused.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  bool open() {
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int fd = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &p));
    if (fd < 0 && errno == EINVAL) {
      // Kernels before 6.1 know neither flag.
      p = io_uring_params{};
      fd = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &p));
    }
    if (fd < 0) {
      if (errno == ENOSYS || errno == EPERM || errno == EACCES || errno == EINVAL) {
        g_rings_refused.store(true, std::memory_order_relaxed);
      }
      return false;
    }
    // No completion may ever be dropped: the reads write into the caller's buffers.
    if ((p.features & IORING_FEAT_NODROP) == 0 || p.sq_entries < kEntries ||
        p.cq_entries < kEntries) {
      ::close(fd);
      g_rings_refused.store(true, std::memory_order_relaxed);
      return false;
    }
    fd_ = fd;
    sq_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single) sq_len_ = cq_len_ = std::max(sq_len_, cq_len_);
    auto map = [fd](std::size_t len, off_t what) -> void* {
      void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, what);
      return m == MAP_FAILED ? nullptr : m;
    };
    sq_map_ = map(sq_len_, IORING_OFF_SQ_RING);
    cq_map_ = single ? sq_map_ : map(cq_len_, IORING_OFF_CQ_RING);
    sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
    void* sqes = map(sqes_len_, IORING_OFF_SQES);
    if (sq_map_ == nullptr || cq_map_ == nullptr || sqes == nullptr) {
      if (sqes != nullptr) ::munmap(sqes, sqes_len_);
      close();
      return false;
    }
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    auto* sq = static_cast<std::uint8_t*>(sq_map_);
    auto* cq = static_cast<std::uint8_t*>(cq_map_);
    sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
    return true;
  }

  void close() {
    if (sqes_ != nullptr) ::munmap(sqes_, sqes_len_);
    if (cq_map_ != nullptr && cq_map_ != sq_map_) ::munmap(cq_map_, cq_len_);
    if (sq_map_ != nullptr) ::munmap(sq_map_, sq_len_);
    if (fd_ >= 0) ::close(fd_);
    sqes_ = nullptr;
    cq_map_ = sq_map_ = nullptr;
    fd_ = -1;
  }

  int fd_ = -1;
  bool failed_ = false;
  bool refuse_ = false;
  std::uint64_t generation_ = 0;
  void* sq_map_ = nullptr;
  void* cq_map_ = nullptr;
  std::size_t sq_len_ = 0;
  std::size_t cq_len_ = 0;
  std::size_t sqes_len_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

Ring* thread_ring() {
  static const bool registered = [] {
    return ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  }();
  if (!registered || !g_rings_on.load(std::memory_order_relaxed) ||
      g_rings_refused.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  thread_local Ring ring;
  return ring.ready() ? &ring : nullptr;
}

}  // namespace

void read_batch(std::span<FileRead> reads) {
  // A single read gains nothing from the ring.
  Ring* ring = reads.size() > 1 ? thread_ring() : nullptr;
  std::size_t at = 0;
  while (ring != nullptr && at < reads.size()) {
    const std::size_t n = std::min<std::size_t>(Ring::kEntries, reads.size() - at);
    for (std::size_t i = at; i < at + n; ++i) reads[i].result = -EAGAIN;
    if (!ring->run(reads.subspan(at, n))) break;
    at += n;
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    FileRead& r = reads[i];
    if (i >= at) {
      r.result = pread_rest(r, 0);
    } else if (r.result < 0) {
      // EAGAIN: the pages are not cached; other errors are asked again and reported by pread.
      r.result = pread_rest(r, 0);
    } else if (static_cast<std::uint64_t>(r.result) < r.len) {
      // Short: the end of the file, or the rest not cached.
      r.result = pread_rest(r, static_cast<std::uint64_t>(r.result));
    }
  }
}

void set_read_batch_rings(bool on) { g_rings_on.store(on, std::memory_order_relaxed); }

void set_read_batch_ring_enter(RingEnter enter) {
  g_enter.store(enter != nullptr ? enter : enter_ring, std::memory_order_relaxed);
}

bool read_batch_uses_ring() { return thread_ring() != nullptr; }

}  // namespace zuruver::index
