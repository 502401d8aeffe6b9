#include "net/ThreadTimer.h"

#include <algorithm>
#include <exception>

#include "base/Log.h"

namespace vexo {

namespace {
constexpr long kMaxSleepStepMs = 200;  // bounds the reaction to termination and new settings
}

TThreadTimerDriver::TThreadTimerDriver() : TThread(kDefaultStackSize) {
  SetName("ThreadTimer");
  Start();
}

TThreadTimerDriver::~TThreadTimerDriver() {
  Terminate();
  WaitFor();
}

void TThreadTimerDriver::SetInterval(int32_t value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  interval_ = value;
}

void TThreadTimerDriver::SetEnabled(bool value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  enabled_ = value;
}

void TThreadTimerDriver::SetOnTimer(TTimerEvent handler) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  onTimer_ = std::move(handler);
}

void TThreadTimerDriver::Execute() {
  auto start = TSteadyClock::now();
  while (!Terminated()) {
    long elapsed = 0;
    long interval = 0;
    bool armed = false;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      armed = enabled_ && onTimer_;
      if (armed)
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TSteadyClock::now() - start).count();
      interval = interval_;
    }
    if (!armed) {
      // Idle: keep Start, so an enabled timer that is overdue fires at once; never
      // spin, even with Interval 0.
      SleepFor(std::clamp(interval, 1L, kMaxSleepStepMs));
      continue;
    }
    if (elapsed < interval) {
      SleepFor(std::min(interval - elapsed, kMaxSleepStepMs));
      continue;
    }
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      if (enabled_ && onTimer_) {
        // A handler that throws must not end the timer: the request manager's
        // deadline sweep runs here, and every waiter would hang without it.
        try {
          onTimer_(*this);
        } catch (const std::exception& e) {
          ServerLog().ErrorFmt("[ThreadTimer] Exception in timer handler: %s", e.what());
        } catch (...) {
          ServerLog().Error("[ThreadTimer] Unknown exception in timer handler.");
        }
      }
    }
    start = TSteadyClock::now();
  }
}

TThreadTimer::TThreadTimer() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  driver_ = std::make_unique<TThreadTimerDriver>();
}

TThreadTimer::~TThreadTimer() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  driver_.reset();  // terminates and joins the driver thread
}

void TThreadTimer::SetEnabled(bool value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (value == enabled_) return;
  enabled_ = value;
  driver_->SetEnabled(value);
}

void TThreadTimer::SetInterval(int32_t valueMs) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (valueMs == interval_) return;
  interval_ = valueMs;
  driver_->SetInterval(valueMs);
}

void TThreadTimer::SetOnTimer(TTimerEvent handler) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  driver_->SetOnTimer(std::move(handler));
}

bool TThreadTimer::GetEnabled() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return enabled_;
}

int32_t TThreadTimer::GetInterval() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return interval_;
}

}  // namespace vexo
