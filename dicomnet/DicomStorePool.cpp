/*
 * Spreads store jobs over worker threads that each keep one client. AddJob waits for an idle
 * worker, copies the pool's settings into its client, hands over the stream and signals JobEvent;
 * Execute sends the object, records the outcome and publishes JobFinished, after which the owner
 * counts it once. Uncounted marks a job from hand-out to counting and is touched by the pool's
 * methods alone.
 */
#include "dicomnet/DicomStorePool.h"

namespace vexo {

TDicomStoreThread::TDicomStoreThread(TStorePoolProgress& progress) : TThread(4 * 1024 * 1024), progress_(progress) {}

TDicomStoreThread::~TDicomStoreThread() {
  Terminate();
  WaitFor();
}

void TDicomStoreThread::Terminate() {
  TThread::Terminate();
  // The flag is set before the event; the other way round a woken worker could find neither flag
  // nor job and go back to waiting.
  JobEvent.SetEvent();
}

void TDicomStoreThread::Execute() {
  while (!Terminated()) {
    JobEvent.WaitFor(-1);
    if (Terminated()) break;
    if (!Job) continue;
    try {
      JobStatus = Client.StoreStream(*Job);
    } catch (const std::exception&) {
      // The association is in an unknown state; the job counts as failed.
      JobStatus = DSFailureUnableToProcess;
    }
    Job.reset();
    ConnectionLost = Client.AssociationStatus != csConnected;
    {
      // Without the mutex the store could fall between the owner's test and its wait, and the
      // owner would miss the notification.
      std::lock_guard<std::mutex> lock(progress_.Mutex);
      JobFinished.store(true, std::memory_order_release);
    }
    progress_.Changed.notify_all();
  }
}

TDicomStorePool::~TDicomStorePool() {
  // progress_ is declared after Threads and destroyed before them, so the workers have to end
  // here. A job not yet begun is dropped, since Execute tests Terminated first.
  for (auto& thread : Threads) {
    thread->Terminate();
    thread->WaitFor();
  }
  Threads.clear();
}

void TDicomStorePool::ApplySendPolicy(const std::string& value) {
  if (value.empty()) return;
  if (value == "CompatibilityMode") {
    CompatibilityMode = true;
  } else if (value == "ThriftyConnect") {
    ThriftyConnect = true;
  } else {
    PreferredTransferSyntax = value;
  }
}

void TDicomStorePool::Count(TDicomStoreThread& thread) {
  thread.Uncounted = false;
  ++ProcessedCount;
  switch (DimseStatusClassOf(DimseStatusCodes[thread.JobStatus.load()])) {
    case dscSuccess:
      ++CompletedCount;
      break;
    case dscWarning:
      ++WarningCount;
      break;
    default:
      ++FailedCount;
  }
  if (thread.ConnectionLost) Aborted = true;
}

void TDicomStorePool::CollectResults() {
  for (auto& thread : Threads)
    if (thread->Uncounted && thread->JobFinished.load(std::memory_order_acquire)) Count(*thread);
}

template <class TReady>
void TDicomStorePool::WaitUntil(TReady ready) {
  std::unique_lock<std::mutex> lock(progress_.Mutex);
  progress_.Changed.wait(lock, ready);
}

void TDicomStorePool::WaitForProgress() {
  WaitUntil([this] {
    bool busy = false;
    for (auto& thread : Threads) {
      const bool finished = thread->JobFinished.load(std::memory_order_acquire);
      if (finished && thread->Uncounted) return true;
      busy = busy || !finished;
    }
    return !busy;
  });
  CollectResults();
}

void TDicomStorePool::CountFailedLoad() {
  ++FailedCount;
  ++ProcessedCount;
}

void TDicomStorePool::AddJob(std::unique_ptr<TStream>& stream) {
  CollectResults();
  if (Aborted || !stream) return;
  if (Threads.empty()) {
    // Threads start with the first job, so a later change of ThreadCount has no effect. With a
    // count of 0 the wait below ends at once and the stream stays with the caller.
    for (int32_t i = 0; i < ThreadCount; ++i) {
      auto thread = std::make_unique<TDicomStoreThread>(progress_);
      thread->SetName("DicomStore");
      thread->Start();
      Threads.push_back(std::move(thread));
    }
  }
  TDicomStoreThread* free = nullptr;
  WaitUntil([&] {
    for (auto& thread : Threads)
      if (thread->JobFinished.load(std::memory_order_acquire)) {
        free = thread.get();
        return true;
      }
    return Threads.empty();
  });
  if (!free) return;
  // It may have finished since CollectResults above; counting now keeps its outcome from being
  // overwritten by the next job.
  if (free->Uncounted) Count(*free);

  TDicomStoreClient& client = free->Client;
  client.Host = Host;
  client.Port = Port;
  client.Timeout = Timeout;
  client.SetCallingAETitle(CallingAETitle);
  client.SetCalledAETitle(CalledAETitle);
  client.SetUseTLS(UseTLS);
  client.TlsOptions = TlsOptions;
  client.SetUserIdentity(UserIdentityType, UserName, Passcode);
  client.SetCompatibilityMode(CompatibilityMode);
  client.SetPreferredTransferSyntax(PreferredTransferSyntax);
  client.SetThriftyConnect(ThriftyConnect);
  client.SetReconnectPerSOPClass(ReconnectPerSOPClass);
  client.SetPixelDataConverter(PixelDataConverter);

  // Cleared before the worker is signalled: done afterwards, it could overwrite the true of a
  // short job and leave the owner waiting.
  free->JobFinished.store(false, std::memory_order_release);
  free->Uncounted = true;
  free->Job = std::move(stream);
  free->JobEvent.SetEvent();
  Started = true;
}

bool TDicomStorePool::AllClientsFinished() {
  if (!Started) return false;
  for (auto& thread : Threads)
    if (!thread->JobFinished.load(std::memory_order_acquire)) return false;
  CollectResults();
  return true;
}

}  // namespace vexo
