#include "storage/JobThreads.h"

#include <algorithm>

namespace vexo {

struct TJobThreads::TState {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
};

struct TJobThreads::TWorker {
  std::thread thread;
  std::condition_variable wake;
  std::function<void()> work;
  std::shared_ptr<TState> state;
};

TJobThreads::TJob& TJobThreads::TJob::operator=(TJob&& other) noexcept {
  if (this != &other) {
    Wait();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TJobThreads::TJob::Wait() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->lock);
  state_->done.wait(lock, [&] { return state_->finished; });
}

TJobThreads::TJobThreads(size_t maxIdle) : maxIdle_(maxIdle) {}

TJobThreads::~TJobThreads() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(lock_);
    stopping_ = true;
    for (auto& w : workers_) w->wake.notify_one();
    for (auto& w : workers_) threads.push_back(std::move(w->thread));
    for (auto& t : left_) threads.push_back(std::move(t));
    left_.clear();
  }
  // A running job ends its work first; every thread then sees stopping_ and ends.
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

TJobThreads& TJobThreads::Shared() {
  static TJobThreads* shared = new TJobThreads(16);
  return *shared;
}

TJobThreads::TJob TJobThreads::Start(std::function<void()> work) {
  auto state = std::make_shared<TState>();
  std::lock_guard<std::mutex> lock(lock_);
  JoinLeft();
  TWorker* worker = nullptr;
  if (!idle_.empty()) {
    worker = idle_.back();
    idle_.pop_back();
  } else {
    workers_.push_back(std::make_unique<TWorker>());
    worker = workers_.back().get();
  }
  worker->work = std::move(work);
  worker->state = state;
  if (worker->thread.joinable()) {
    worker->wake.notify_one();
  } else {
    try {
      worker->thread = std::thread([this, worker] { Loop(worker); });
    } catch (...) {
      workers_.pop_back();
      throw;
    }
  }
  return TJob(std::move(state));
}

void TJobThreads::Loop(TWorker* worker) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    worker->wake.wait(lock, [&] { return worker->work || stopping_; });
    if (!worker->work) return;  // stopping, no job given
    std::function<void()> work = std::move(worker->work);
    worker->work = nullptr;
    std::shared_ptr<TState> state = std::move(worker->state);
    lock.unlock();
    try {
      work();
    } catch (...) {
    }
    work = nullptr;  // what the job captured goes before the job counts as run
    {
      std::lock_guard<std::mutex> stateLock(state->lock);
      state->finished = true;
    }
    state->done.notify_all();
    state.reset();
    lock.lock();
    if (stopping_) return;
    if (idle_.size() < maxIdle_) {
      idle_.push_back(worker);
      continue;
    }
    // Enough threads are idle: this one goes; the next Start (or the destructor) joins it.
    auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == worker; });
    left_.push_back(std::move(worker->thread));
    workers_.erase(it);  // the worker's members are not touched any more
    return;
  }
}

void TJobThreads::JoinLeft() {
  for (auto& t : left_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  left_.erase(std::remove_if(left_.begin(), left_.end(), [](const std::thread& t) { return !t.joinable(); }),
              left_.end());
}

size_t TJobThreads::IdleCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return idle_.size();
}

size_t TJobThreads::ThreadCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return workers_.size();
}

}  // namespace vexo
