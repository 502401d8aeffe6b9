#pragma once
// Test-only: a point where threads of the code under test wait until the test lets them
// go on. A thread calls Pass: it is counted and waits while the gate is shut. The test
// waits until so many have come (WaitArrived) and opens the gate (Open), for good. The
// owner opens it before it goes, once no thread can still reach Pass.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexo::testkit {

class TGate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Whether count threads have come to Pass within timeout.
  bool WaitArrived(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace vexo::testkit
