#pragma once
// A thread object in the style the server's loops are written in: created with a
// stack size, started later, asked to stop with Terminate and joined with WaitFor.
// Descendants override Execute and poll Terminated() in their loops.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/Event.h"

namespace vexo {

class TThread {
 public:
  static constexpr size_t kDefaultStackSize = 4 * 1024 * 1024;

  explicit TThread(size_t stackSize = kDefaultStackSize);
  // Terminates and joins a running thread; on the thread's own last act (a thread that
  // owns itself through KeepAliveWhileRunning) it detaches instead.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts Execute on a new thread; throws EVexoException when the thread cannot be made.
  void Start();
  // Asks Execute to end: sets the flag and wakes SleepFor.
  virtual void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Joins the thread; returns at once when it was never started or already joined.
  void WaitFor();
  bool Started() const { return started_; }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  void SetName(const std::string& name) { name_ = name; }

 protected:
  virtual void Execute() = 0;
  // Sleeps up to ms milliseconds; returns early (true) when Terminate was called.
  bool SleepFor(long ms);
  // Held by the running thread until Execute has returned and the thread no longer
  // touches the object: a thread that owns itself is freed only after its last act.
  // Set before Start.
  void KeepAliveWhileRunning(std::shared_ptr<void> owner) { keepAlive_ = std::move(owner); }

 private:
  static void* Entry(void* self);

  size_t stackSize_;
  pthread_t handle_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  TEvent wake_{true, false};
  std::string name_;
  std::shared_ptr<void> keepAlive_;
};

// A thread running one function; convenient for tests and small jobs.
class TFunctionThread : public TThread {
 public:
  explicit TFunctionThread(std::function<void(TThread&)> fn, size_t stackSize = kDefaultStackSize)
      : TThread(stackSize), fn_(std::move(fn)) {}
  ~TFunctionThread() override { WaitFor(); }

 protected:
  void Execute() override { fn_(*this); }

 private:
  std::function<void(TThread&)> fn_;
};

}  // namespace vexo
