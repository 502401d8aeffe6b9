#pragma once
// Long jobs started from web pages and REST calls (backups, checks, sends, prints):
// one thread per job, each with a name, a progress percentage, a status message and a
// start time. The process-wide MaintenanceThreadManager lists the jobs still alive, so
// a later request on any worker thread finds a job by its name.
//
// Ownership: jobs are held by std::shared_ptr. A started job keeps itself alive until
// its thread has returned; the manager's list and every caller of FindThread hold
// references of their own, so a job is never used after it has been freed.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/Thread.h"

namespace vexo {

class TMaintenanceThread : public TThread, public std::enable_shared_from_this<TMaintenanceThread> {
 public:
  static constexpr size_t kStackSize = 4194304;
  using TFinishedCallback = std::function<void(TMaintenanceThread&)>;

  // lingerMs: how long the finished job stays listed so that pages can read its final
  // progress and message (a Terminate ends the linger at once).
  TMaintenanceThread(std::string name, long lingerMs, const TClock& clock = TClock::System());
  ~TMaintenanceThread() override;

  const std::string& Name() const { return name_; }
  int Progress() const { return progress_.load(std::memory_order_acquire); }
  void SetProgress(int percent) { progress_.store(percent, std::memory_order_release); }
  // A copy of the whole text; safe against a concurrent SetMessage.
  std::string Message() const;
  void SetMessage(const std::string& text);
  TDateTime StartTime() const { return startTime_; }

  // Called on the job's thread as its last act, whether the work ended normally or by
  // an exception.
  void SetOnFinished(TFinishedCallback callback);

  // Starts the thread. The job must be owned by a std::shared_ptr.
  void Start();

  // Sleeps ms milliseconds; returns early (true) when the job is told to terminate.
  bool InterruptibleSleep(long ms) { return SleepFor(ms); }

 protected:
  // The job's work; writes Progress and Message as it goes. An exception ends the
  // work: its text becomes the message and the job lingers and leaves as usual.
  virtual void Work() = 0;

 private:
  void Execute() final;

  const std::string name_;
  const long lingerMs_;
  const TDateTime startTime_;
  std::atomic<int> progress_{0};
  mutable std::mutex messageLock_;
  std::string message_;
  std::mutex callbackLock_;
  TFinishedCallback onFinished_;
};

// A job running one function; the function gets the job to report progress.
class TFunctionMaintenanceThread : public TMaintenanceThread {
 public:
  TFunctionMaintenanceThread(std::string name, long lingerMs, std::function<void(TMaintenanceThread&)> fn)
      : TMaintenanceThread(std::move(name), lingerMs), fn_(std::move(fn)) {}

 protected:
  void Work() override { fn_(*this); }

 private:
  std::function<void(TMaintenanceThread&)> fn_;
};

class TMaintenanceThreadManager {
 public:
  TMaintenanceThreadManager() = default;
  // Terminates every listed job and joins it (see Shutdown).
  ~TMaintenanceThreadManager();
  TMaintenanceThreadManager(const TMaintenanceThreadManager&) = delete;
  TMaintenanceThreadManager& operator=(const TMaintenanceThreadManager&) = delete;

  // Lists the job and hooks its OnFinished to ThreadFinished. Does not look at the name
  // and does not start the job: the caller starts it after adding it.
  void AddThread(const std::shared_ptr<TMaintenanceThread>& job);
  // Lists the job as AddThread does, but only when no job of its name is listed, in
  // one step under the list's lock, so two requests that start the same job at once
  // never both start it. True when the job was listed (the caller then starts it).
  bool AddThreadIfAbsent(const std::shared_ptr<TMaintenanceThread>& job);
  // The first listed job (in the order of addition) of exactly that name; nullptr when
  // none. Keep the reference no longer than the request that asked for it.
  std::shared_ptr<TMaintenanceThread> FindThread(const std::string& name) const;
  // For the first job of that name: its progress and message, true. Otherwise false,
  // message empty and progress untouched.
  bool GetThreadProgress(const std::string& name, int& progress, std::string& message) const;
  // Removes the job from the list (the callback AddThread installs).
  void ThreadFinished(TMaintenanceThread& job);
  // The number of listed jobs.
  size_t Count() const;
  // Tells every listed job to terminate (which ends its linger) and joins it. Jobs
  // added meanwhile are handled too.
  void Shutdown();

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<TMaintenanceThread>> threads_;
};

// The process-wide manager; it lives until the program ends.
TMaintenanceThreadManager& MaintenanceThreadManager();

}  // namespace vexo
