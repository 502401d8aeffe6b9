#pragma once
// A reader-writer lock that prefers writers: a steady stream of readers cannot
// starve a writer (glibc's default rwlock, behind std::shared_mutex, lets them).
#include <pthread.h>

namespace vexo {

class TRWLock {
 public:
  TRWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~TRWLock() { pthread_rwlock_destroy(&lock_); }
  TRWLock(const TRWLock&) = delete;
  TRWLock& operator=(const TRWLock&) = delete;

  // Names follow the standard SharedMutex requirements, so std::shared_lock and
  // std::unique_lock work with it.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace vexo
