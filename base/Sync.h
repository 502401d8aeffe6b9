#pragma once
// A reader-writer lock that prefers writers: a steady stream of readers cannot
// starve a writer (glibc's default rwlock, behind std::shared_mutex, lets them).
#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>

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

// A re-entrant lock whose owner is a thread or a token. lock, try_lock and unlock act
// for the calling thread (std::lock_guard and std::unique_lock work with it); the
// token forms let one owner hold it across threads, such as a batch of saves whose
// threads each take it and whose end releases it from whichever thread ends it.
// Tokens may also hold it shared: any number of them at once, while no owner holds it
// alone; an owner holding it shared alone may also hold it alone. No shared hold is
// given while an owner waits to hold it alone, so that a stream of them cannot keep
// that owner waiting.
class TOwnedRecursiveLock {
 public:
  void lock() { LockFor(ThreadToken()); }
  bool try_lock() { return TryLockFor(ThreadToken()); }
  void unlock() { UnlockFor(ThreadToken()); }

  void LockFor(const void* owner) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    released_.wait(lock, [&] { return FreeFor(owner); });
    --waiting_;
    owner_ = owner;
    ++depth_;
  }
  bool TryLockFor(const void* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!FreeFor(owner)) return false;
    owner_ = owner;
    ++depth_;
    return true;
  }
  void UnlockFor(const void* owner) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (depth_ == 0 || owner_ != owner) return;  // not held by that owner: nothing to give back
      if (--depth_ > 0) return;
      owner_ = nullptr;
    }
    released_.notify_all();
  }
  bool TryLockSharedFor(const void* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if ((depth_ > 0 && owner_ != owner) || waiting_ > 0) return false;
    ++shared_[owner];
    return true;
  }
  // How many owners wait now to hold it alone (a test waits for a contender to queue).
  int Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  void UnlockSharedFor(const void* owner) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = shared_.find(owner);
      if (it == shared_.end()) return;
      if (--it->second > 0) return;
      shared_.erase(it);
    }
    released_.notify_all();
  }

 private:
  static const void* ThreadToken() {
    static thread_local const char token = 0;
    return &token;
  }
  // Under mutex_: the owner may hold it alone now.
  bool FreeFor(const void* owner) const {
    if (depth_ > 0 && owner_ != owner) return false;
    return shared_.empty() || (shared_.size() == 1 && shared_.begin()->first == owner);
  }
  std::mutex mutex_;
  std::condition_variable released_;
  const void* owner_ = nullptr;
  int depth_ = 0;
  int waiting_ = 0;
  std::map<const void*, int> shared_;
};

}  // namespace vexo
