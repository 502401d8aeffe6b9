#pragma once
// An interval timer whose handler runs on a thread of its own. The interval is
// counted from the end of the previous call (or from the driver's start), so the
// period is Interval plus the handler's run time; missed periods are not caught up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/Thread.h"

namespace vexo {

class TThreadTimerDriver;
// The handler receives the driver thread as Sender.
using TTimerEvent = std::function<void(TThreadTimerDriver& sender)>;

// The thread that measures the interval and calls the handler. It holds its lock
// while the handler runs, so a setter returns only after a running call is over.
class TThreadTimerDriver : public TThread {
 public:
  TThreadTimerDriver();  // starts the thread, disabled, Interval 50
  ~TThreadTimerDriver() override;

  void SetInterval(int32_t value);
  void SetEnabled(bool value);
  void SetOnTimer(TTimerEvent handler);

 protected:
  void Execute() override;

 private:
  using TSteadyClock = std::chrono::steady_clock;
  std::recursive_mutex lock_;  // re-entrant: a handler may change its own timer
  int32_t interval_ = 50;
  bool enabled_ = false;
  TTimerEvent onTimer_;
};

class TThreadTimer {
 public:
  TThreadTimer();  // disabled, Interval 50, no handler; the driver thread runs from here
  // Stops and joins the driver; waits for a running handler to return. Must not be
  // called from the handler itself.
  virtual ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  // Once SetEnabled(false) has returned, the handler is not called again until the
  // timer is enabled again.
  void SetEnabled(bool value);
  void SetInterval(int32_t valueMs);
  void SetOnTimer(TTimerEvent handler);
  bool GetEnabled();
  int32_t GetInterval();

 private:
  std::recursive_mutex lock_;  // taken before the driver's lock
  std::unique_ptr<TThreadTimerDriver> driver_;
  bool enabled_ = false;
  int32_t interval_ = 50;
};

}  // namespace vexo
