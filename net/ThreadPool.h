#pragma once
// The workers of one listener: made on demand up to MaxThreads, reused last in,
// first out, and freed after IdleTimeout seconds without a job. Workers above the
// resting size (RestingThreads) are freed sooner, after SurplusIdleTimeout
// seconds without a job, the longest idle first: a burst of connections leaves
// no more threads behind than the resting size once it has passed.
// Thread-safe: the listener takes and reaps, the workers give themselves back.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/DateTime.h"

namespace vexo {

class TBlockSocketServer;
class TBlockSocketServerThrd;

class TThreadPool {
 public:
  explicit TThreadPool(TBlockSocketServer& server);
  // Asks busy workers to finish, waits for them up to the server's stop time-out,
  // then stops and frees every worker (a job still running is waited for).
  ~TThreadPool();
  // The same as the destructor, for an owner that must keep the pool reachable
  // while its last jobs end.
  void Shutdown();
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  // A worker for the next job, now counted busy: the most recently released idle
  // one, else a new one from the server's GetServerThread while fewer than
  // MaxThreads exist; nullptr when the pool is full. Raises what GetServerThread raises.
  TBlockSocketServerThrd* GetThread();
  // Takes a busy worker whose job has ended (GetFinished) back as the first idle one.
  // Raises "Unexpected thread status. Thread in use count: %d." otherwise.
  void ReleaseThread(TBlockSocketServerThrd* worker);
  // Frees every idle worker unused for more than IdleTimeout seconds (by the
  // clock), and idle workers unused for more than SurplusIdleTimeout seconds
  // while more than RestingThreads workers exist.
  void ReapIdleThreads();
  // Sets Finished on every busy worker, then waits up to timeoutMs for all of them
  // to come back; true when none is busy any more.
  bool WaitForAll(long timeoutMs);

  void SetThreadTimeout(int ms);  // also given to every existing worker
  int ThreadTimeout();
  void SetMaxThreads(int value) { maxThreads_ = value; }  // lowering it frees no worker
  int MaxThreads() const { return maxThreads_; }
  void SetIdleTimeout(int seconds) { idleTimeout_ = seconds; }
  int IdleTimeout() const { return idleTimeout_; }
  void SetRestingThreads(int value) { restingThreads_ = value; }
  int RestingThreads() const { return restingThreads_; }
  void SetSurplusIdleTimeout(int seconds) { surplusIdleTimeout_ = seconds; }
  int SurplusIdleTimeout() const { return surplusIdleTimeout_; }
  // The clock that stamps LastUsed and judges idleness; not owned.
  void SetClock(const TClock& clock) { clock_ = &clock; }

  int GetBusyCount();
  int GetIdleCount();
  int GetThreadCount();

 private:
  TBlockSocketServer& server_;
  std::mutex lock_;
  std::atomic<int> maxThreads_{32767};
  std::atomic<int> idleTimeout_{3600};
  std::atomic<int> restingThreads_{32};
  std::atomic<int> surplusIdleTimeout_{60};
  int threadTimeout_ = 10000;
  const TClock* clock_;
  std::deque<TBlockSocketServerThrd*> idle_;  // most recently released first
  std::vector<TBlockSocketServerThrd*> busy_;
  std::vector<std::unique_ptr<TBlockSocketServerThrd>> threads_;  // owns every worker
};

}  // namespace vexo
