#pragma once
// Test-only: peers that hold a request's write at a gate, so that a test can put a
// second request between the first one's checks and its write. While the gate is
// closed, a write of a request (a thread inside a cancel scope, base/RequestCancel.h:
// a web request, or a test thread that opens one) stops where its first row gets its
// time stamp, before anything is written, until the gate opens. Writes outside a
// request (a session's renewal, the access log) pass. Pushes reach nobody and need
// nobody (SecureCommitCount 1).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/RequestCancel.h"
#include "base/Sync.h"
#include "db/ReplicationDB.h"
#include "testkit/TestKit.h"

namespace vexo::dbtest {

class TGatedPeers : public TNoReplicationPeers {
 public:
  TDateTime TimeOffset() const override {
    if (CurrentRequest() == nullptr) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!closed_) return 0;
    ++parked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !closed_; });
    return 0;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    parked_ = 0;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  // Writes that reached the gate since it closed.
  int Parked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int parked_ = 0;
  bool closed_ = false;
};

// Two requests that meet between the first one's checks and its write: first runs on a
// thread of its own until its write waits at the closed gate; then second runs on
// another until its write waits there too, it waits for lock (the lock first may hold
// from its checks to its write), or it ends; then the gate opens and both are waited for.
// Each function opens its request (a cancel scope) itself.
inline void RunHeldAtOnce(TGatedPeers& gate, TOwnedRecursiveLock& lock, const std::function<void()>& first,
                          const std::function<void()>& second) {
  gate.Close();
  std::thread a(first);
  EXPECT_TRUE(testkit::WaitUntil([&] { return gate.Parked() == 1; })) << "the first write never reached the gate";
  std::atomic<bool> secondEnded{false};
  std::thread b([&] {
    second();
    secondEnded = true;
  });
  EXPECT_TRUE(testkit::WaitUntil([&] { return gate.Parked() == 2 || lock.Waiting() > 0 || secondEnded; }));
  gate.Open();
  a.join();
  b.join();
}

}  // namespace vexo::dbtest
