/*
 * Hands out server worker threads for jobs and takes them back for reuse. GetThread moves a worker
 * from the idle list to the busy list, or has the server make one; ReleaseThread moves it back,
 * and ReapIdleThreads ends those left idle too long. The two lists hold plain pointers, while
 * threads_ owns the objects, so a pointer must leave its list before its owner entry is erased.
 * One mutex guards all three containers.
 */
#include "net/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "net/BlockSocket.h"
#include "net/TCPServer.h"
#include "base/StrUtils.h"

namespace vexo {

TThreadPool::TThreadPool(TBlockSocketServer& server) : server_(server), clock_(&TClock::System()) {}

// After an explicit Shutdown this second call finds no busy worker and no thread, so it returns at
// once.
TThreadPool::~TThreadPool() { Shutdown(); }

void TThreadPool::Shutdown() {
  WaitForAll(server_.StopTimeout());
  // Each worker is joined without the lock: one still in its job may give itself
  // back meanwhile, which takes the lock.
  for (;;) {
    TBlockSocketServerThrd* worker;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (threads_.empty()) break;
      worker = threads_.back().get();
    }
    worker->Stop();
    std::lock_guard<std::mutex> g(lock_);
    // The worker may have moved from busy to idle during Stop, so both lists are searched before
    // pop_back destroys it.
    idle_.erase(std::remove(idle_.begin(), idle_.end(), worker), idle_.end());
    busy_.erase(std::remove(busy_.begin(), busy_.end(), worker), busy_.end());
    threads_.pop_back();
  }
}

TBlockSocketServerThrd* TThreadPool::GetThread() {
  std::lock_guard<std::mutex> g(lock_);
  if (!idle_.empty()) {
    TBlockSocketServerThrd* worker = idle_.front();
    idle_.pop_front();
    busy_.push_back(worker);
    return worker;
  }
  // idle_ is empty here, so the busy count alone decides whether the limit is reached.
  if (static_cast<int>(idle_.size() + busy_.size()) >= maxThreads_) return nullptr;
  std::unique_ptr<TBlockSocketServerThrd> worker = server_.GetServerThread();
  if (!worker) return nullptr;
  worker->SetTimeout(threadTimeout_);
  worker->LastUsed = clock_->Now();
  worker->Start();  // no-op when the worker's constructor started it
  busy_.push_back(worker.get());
  threads_.push_back(std::move(worker));
  // The local pointer was moved from above, so the result is read from busy_.
  return busy_.back();
}

void TThreadPool::ReleaseThread(TBlockSocketServerThrd* worker) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find(busy_.begin(), busy_.end(), worker);
  if (busy_.empty() || !worker || !worker->GetFinished() || it == busy_.end())
    throw EServerException(Format("Unexpected thread status. Thread in use count: %d.", static_cast<int>(busy_.size())));
  busy_.erase(it);
  worker->LastUsed = clock_->Now();
  worker->SetFinished(false);
  // Adding at the front keeps idle_ sorted by LastUsed, newest first, which the surplus loop in
  // ReapIdleThreads relies on.
  idle_.push_front(worker);
}

void TThreadPool::ReapIdleThreads() {
  std::lock_guard<std::mutex> g(lock_);
  try {
    TDateTime now = clock_->Now();
    // TDateTime differences are in days: 0.5 gives 43200 seconds.
    auto idleFor = [now](TBlockSocketServerThrd* worker) { return (now - worker->LastUsed) * 86400.0; };
    auto free = [this](TBlockSocketServerThrd* worker) {
      // An idle worker waits on its event, so stopping it ends its thread at once.
      worker->Stop();
      threads_.erase(std::find_if(threads_.begin(), threads_.end(),
                                  [worker](const auto& p) { return p.get() == worker; }));
    };
    // The surplus above the resting size, longest idle (the back) first.
    while (!idle_.empty() && static_cast<int>(threads_.size()) > restingThreads_ &&
           idleFor(idle_.back()) > surplusIdleTimeout_) {
      TBlockSocketServerThrd* worker = idle_.back();
      idle_.pop_back();
      free(worker);
    }
    for (auto it = idle_.begin(); it != idle_.end();) {
      TBlockSocketServerThrd* worker = *it;
      if (idleFor(worker) > idleTimeout_) {
        it = idle_.erase(it);
        free(worker);
      } else {
        ++it;
      }
    }
  } catch (const std::exception& e) {
    std::cout << "Exception in ThreadPool.Execute, message: " << e.what() << std::endl;
  }
}

bool TThreadPool::WaitForAll(long timeoutMs) {
  {
    std::lock_guard<std::mutex> g(lock_);
    for (TBlockSocketServerThrd* worker : busy_) worker->SetFinished(true);
  }
  // A time-out of 250 ms sleeps about 100, 100 and 50 ms; zero still checks busy_ once.
  int64_t deadline = SteadyMs() + timeoutMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (busy_.empty()) return true;
    }
    if (SteadyMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::clamp<int64_t>(deadline - SteadyMs(), 1, 100)));
  }
}

void TThreadPool::SetThreadTimeout(int ms) {
  std::lock_guard<std::mutex> g(lock_);
  if (ms == threadTimeout_) return;
  threadTimeout_ = ms;
  // Holding the lock means a worker being created gets the new value either here or in GetThread.
  for (auto& worker : threads_) worker->SetTimeout(ms);
}

int TThreadPool::ThreadTimeout() {
  std::lock_guard<std::mutex> g(lock_);
  return threadTimeout_;
}

int TThreadPool::GetBusyCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(busy_.size());
}

int TThreadPool::GetIdleCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(idle_.size());
}

int TThreadPool::GetThreadCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(threads_.size());
}

}  // namespace vexo
