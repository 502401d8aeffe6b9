#pragma once
// A waitable event, manual- or auto-reset. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexo {

enum class TWaitResult { wrSignaled, wrTimeout };

class TEvent {
 public:
  // ManualReset: stays signalled until ResetEvent; otherwise one waiter consumes the signal.
  explicit TEvent(bool manualReset = false, bool initialState = false)
      : manual_(manualReset), signaled_(initialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent() {
    {
      std::lock_guard<std::mutex> g(m_);
      signaled_ = true;
    }
    if (manual_)
      cv_.notify_all();
    else
      cv_.notify_one();
  }
  void ResetEvent() {
    std::lock_guard<std::mutex> g(m_);
    signaled_ = false;
  }
  // Waits at most timeoutMs milliseconds (negative: forever).
  TWaitResult WaitFor(long timeoutMs) {
    std::unique_lock<std::mutex> lk(m_);
    auto ready = [this] { return signaled_; };
    if (timeoutMs < 0) {
      cv_.wait(lk, ready);
    } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
      return TWaitResult::wrTimeout;
    }
    if (!manual_) signaled_ = false;
    return TWaitResult::wrSignaled;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> g(m_);
    return signaled_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool signaled_;
};

}  // namespace vexo
