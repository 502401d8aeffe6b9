#pragma once
// Sends the objects of one C-MOVE to the move destination over several
// associations at once: ThreadCount worker threads, each with its own store
// client and association, reused for every job.
//
// Counting: every job handed out and every CountFailedLoad adds one to
// ProcessedCount and one to exactly one of CompletedCount, FailedCount and
// WarningCount (by the class of the job's DIMSE status). A job after which its
// thread's association is gone sets Aborted. The outcome of a job is counted
// on the owning thread, by AddJob, CollectResults and AllClientsFinished, so
// the counters are exact once AllClientsFinished has returned true.
//
// The pool's fields are used by the one thread that owns it; each worker
// touches only its own client and stream while it runs a job. A worker that
// finishes a job wakes the owner through one condition variable, so the owner
// never polls for a free thread or for the end of the jobs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "dicomnet/DicomStoreClient.h"
#include "base/Event.h"
#include "base/Thread.h"

namespace vexo {

// The owner's wake-up: a worker sets JobFinished under the mutex and notifies.
struct TStorePoolProgress {
  std::mutex Mutex;
  std::condition_variable Changed;
};

class TDicomStoreThread : public TThread {
 public:
  explicit TDicomStoreThread(TStorePoolProgress& progress);
  ~TDicomStoreThread() override;

  std::atomic<bool> ConnectionLost{false};
  std::atomic<TDimseStatus> JobStatus{DSSuccess};
  // Idle and ready for a job; written last by the worker after a job.
  std::atomic<bool> JobFinished{true};
  // A finished job whose outcome the pool has not yet counted.
  bool Uncounted = false;
  TEvent JobEvent{false, false};
  TDicomStoreClient Client;
  std::unique_ptr<TStream> Job;

  void Terminate() override;

 protected:
  void Execute() override;

 private:
  TStorePoolProgress& progress_;
};

class TDicomStorePool {
 public:
  TDicomStorePool() = default;
  ~TDicomStorePool();
  TDicomStorePool(const TDicomStorePool&) = delete;
  TDicomStorePool& operator=(const TDicomStorePool&) = delete;

  std::string CalledAETitle, CallingAETitle;
  bool CompatibilityMode = false;
  int32_t CompletedCount = 0;
  bool Aborted = false;
  int32_t FailedCount = 0;
  int32_t ProcessedCount = 0;
  std::string PreferredTransferSyntax;
  bool ReconnectPerSOPClass = false;
  bool Started = false;
  std::vector<std::unique_ptr<TDicomStoreThread>> Threads;
  int32_t ThreadCount = 8;
  std::string Passcode;
  std::string Host, Port;
  bool ThriftyConnect = false;
  TUserIdentityType UserIdentityType = uitNone;
  std::string UserName;
  int32_t WarningCount = 0;
  // The destination's TLS choice; its trust settings as for a single store client.
  bool UseTLS = false;
  TTlsClientOptions TlsOptions;
  int32_t Timeout = 60000;  // ms, socket reads of every association
  std::shared_ptr<TPixelDataConverter> PixelDataConverter;  // handed to every client

  void SetCalledAETitle(const std::string& v) { CalledAETitle = v; }
  void SetCallingAETitle(const std::string& v) { CallingAETitle = v; }
  void SetHost(const std::string& v) { Host = v; }
  void SetPort(const std::string& v) { Port = v; }
  void SetUserName(const std::string& v) { UserName = v; }
  // The destination's outbound passcode (its "extuser.outpasscode" setting).
  void SetPasscode(const std::string& v) { Passcode = v; }
  void SetPreferredTransferSyntax(const std::string& v) { PreferredTransferSyntax = v; }
  void SetCompatibilityMode(bool v) { CompatibilityMode = v; }
  void SetThriftyConnect(bool v) { ThriftyConnect = v; }
  void SetReconnectPerSOPClass(bool v) { ReconnectPerSOPClass = v; }
  void SetUserIdentityType(TUserIdentityType v) { UserIdentityType = v; }
  void SetThreadCount(int32_t v) { ThreadCount = v; }
  void SetUseTLS(bool v) { UseTLS = v; }
  void SetPixelDataConverter(std::shared_ptr<TPixelDataConverter> v) { PixelDataConverter = std::move(v); }
  // Applies "extuser.prefsendtransfersyntax" as the store client does.
  void ApplySendPolicy(const std::string& value);

  // Hands one Part 10 object to a free thread, waiting until one is free; the
  // pool takes the stream. On an aborted pool nothing happens and the
  // stream stays with the caller.
  void AddJob(std::unique_ptr<TStream>& stream);
  // True when a job was handed out and every thread is idle; counts what finished.
  bool AllClientsFinished();
  // A file that could not be loaded: one failed sub-operation.
  void CountFailedLoad();
  // Counts the outcome of every finished job not yet counted.
  void CollectResults();
  // Blocks until a job has finished that is not yet counted, or until no job
  // runs; then counts. Returns at once when nothing was handed out.
  void WaitForProgress();

 private:
  void Count(TDicomStoreThread& thread);
  // Waits on the workers' notifications until ready() holds; ready() runs under the mutex.
  template <class TReady>
  void WaitUntil(TReady ready);

  TStorePoolProgress progress_;
};

}  // namespace vexo
