/*
 * Runs long jobs on threads of their own and keeps a list in which other threads find them by
 * name. A job is added first, which hooks its finish callback, and started afterwards. Its thread
 * then works, lingers, and calls the callback that takes it off the list. The manager's lock
 * guards the list, while each job has separate locks for its message and its callback.
 */
#include "base/MaintenanceThread.h"

#include <algorithm>
#include <exception>

#include "base/Log.h"

namespace vexo {

TMaintenanceThread::TMaintenanceThread(std::string name, long lingerMs, const TClock& clock)
    : TThread(kStackSize), name_(std::move(name)), lingerMs_(lingerMs), startTime_(clock.Now()) {
  SetName(name_);
}

TMaintenanceThread::~TMaintenanceThread() {
  // Only reached when no thread runs any more, or on the job's own thread after its
  // last act (TThread detaches it then).
  if (Started() && !Finished()) {
    Terminate();
    WaitFor();
  }
}

std::string TMaintenanceThread::Message() const {
  std::lock_guard<std::mutex> guard(messageLock_);
  return message_;
}

void TMaintenanceThread::SetMessage(const std::string& text) {
  std::lock_guard<std::mutex> guard(messageLock_);
  message_ = text;
}

void TMaintenanceThread::SetOnFinished(TFinishedCallback callback) {
  std::lock_guard<std::mutex> guard(callbackLock_);
  onFinished_ = std::move(callback);
}

void TMaintenanceThread::Start() {
  if (Started()) return;
  // Must come before the thread starts, or a short job could be freed while its thread still runs.
  // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the job.
  KeepAliveWhileRunning(shared_from_this());
  TThread::Start();
}

void TMaintenanceThread::Execute() {
  try {
    Work();
  } catch (const std::exception& e) {
    SetMessage(e.what());
    ServerLog().Error("[MaintenanceThread] Job \"" + name_ + "\" failed: " + e.what());
  } catch (...) {
    SetMessage("Unknown error");
    ServerLog().Error("[MaintenanceThread] Job \"" + name_ + "\" failed with an unknown error");
  }
  // A failed job lingers too. With lingerMs 5000, work ending at second 10 keeps the job listed
  // until about second 15.
  if (!Terminated()) InterruptibleSleep(lingerMs_);
  TFinishedCallback callback;
  {
    std::lock_guard<std::mutex> guard(callbackLock_);
    // Copied so that the call runs without callbackLock_: AddThread takes lock_ and then
    // callbackLock_, and holding them here in the opposite order could deadlock.
    callback = onFinished_;
  }
  if (callback) {
    try {
      callback(*this);
    } catch (...) {
      // The job is over either way; a failing observer must not keep it listed forever.
    }
  }
}

TMaintenanceThreadManager::~TMaintenanceThreadManager() { Shutdown(); }

void TMaintenanceThreadManager::AddThread(const std::shared_ptr<TMaintenanceThread>& job) {
  if (!job) return;
  std::lock_guard<std::mutex> guard(lock_);
  // The callback holds a bare pointer, so the manager must outlive the job's thread.
  job->SetOnFinished([this](TMaintenanceThread& finished) { ThreadFinished(finished); });
  threads_.push_back(job);
}

bool TMaintenanceThreadManager::AddThreadIfAbsent(const std::shared_ptr<TMaintenanceThread>& job) {
  if (!job) return false;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& listed : threads_)
    if (listed->Name() == job->Name()) return false;
  job->SetOnFinished([this](TMaintenanceThread& finished) { ThreadFinished(finished); });
  threads_.push_back(job);
  return true;
}

std::shared_ptr<TMaintenanceThread> TMaintenanceThreadManager::FindThread(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& job : threads_)
    if (job->Name() == name) return job;
  return nullptr;
}

bool TMaintenanceThreadManager::GetThreadProgress(const std::string& name, int& progress,
                                                  std::string& message) const {
  message.clear();
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& job : threads_) {
    if (job->Name() != name) continue;
    // Progress and message are read one after the other, so the pair may mix two moments of a
    // running job.
    progress = job->Progress();
    message = job->Message();
    return true;
  }
  return false;
}

void TMaintenanceThreadManager::ThreadFinished(TMaintenanceThread& job) {
  std::shared_ptr<TMaintenanceThread> leaving;  // freed outside the lock
  std::lock_guard<std::mutex> guard(lock_);
  // Matched by address, since AddThread allows several jobs of one name.
  auto it = std::find_if(threads_.begin(), threads_.end(), [&](const auto& p) { return p.get() == &job; });
  if (it == threads_.end()) return;
  leaving = std::move(*it);
  threads_.erase(it);
}

size_t TMaintenanceThreadManager::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return threads_.size();
}

void TMaintenanceThreadManager::Shutdown() {
  // Repeats until a copy of the list comes back empty, which catches jobs added during the joins.
  for (;;) {
    std::vector<std::shared_ptr<TMaintenanceThread>> jobs;
    {
      std::lock_guard<std::mutex> guard(lock_);
      jobs = threads_;
    }
    if (jobs.empty()) return;
    // Joined without the lock: the jobs take it to leave the list.
    for (auto& job : jobs) job->Terminate();
    // Every job was told to stop before the first join, so they wind down side by side.
    for (auto& job : jobs) {
      job->WaitFor();
      ThreadFinished(*job);  // a job never started, or one whose callback was replaced
    }
  }
}

TMaintenanceThreadManager& MaintenanceThreadManager() {
  // Built on the first call; its destructor joins the remaining jobs at program exit.
  static TMaintenanceThreadManager manager;
  return manager;
}

}  // namespace vexo
