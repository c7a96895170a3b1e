// A reader-writer lock that lets a waiting writer in ahead of the readers that come after it.
#pragma once

#include <pthread.h>

#include <cerrno>

namespace pakri {

// std::shared_mutex on glibc lets new readers past a waiting writer: where readers overlap
// without a gap (several threads hitting the same hot entries), a writer can wait for as long
// as they keep coming. This one queues new readers behind a waiting writer, so a writer waits
// only for the readers already in. Meets SharedMutex: use it with std::shared_lock,
// std::unique_lock and std::lock_guard.
//
// A thread must not take it as a reader while it already holds it: a writer queued in between
// would wait for the first hold and the second would wait for the writer.
class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstSharedMutex() { pthread_rwlock_destroy(&rw_); }
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&rw_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
  void unlock() { pthread_rwlock_unlock(&rw_); }

  void lock_shared() {
    // EAGAIN: the most readers the lock counts are in; wait for one to leave.
    while (pthread_rwlock_rdlock(&rw_) == EAGAIN) {
    }
  }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

}  // namespace pakri
