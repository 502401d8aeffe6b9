/*
 * Runs notification jobs by sending to each receiver on a shared pool of threads, and keeps the
 * registry from which such jobs are created. RunWorkers turns a job's receivers into workers and
 * posts them; each worker's Execute sends and then calls back into WorkerFinished. A count of
 * running workers, guarded by the job's lock, ties this together: the worker that brings it to
 * zero fires the finish callback, and the destructor waits for that zero. Receivers must be added
 * before RunWorkers, which makes workers just for those present.
 */
#include "notify/EventHandler.h"

#include <algorithm>

#include "notify/OutboundHandlers.h"
#include "base/StrUtils.h"

namespace vexo {

TWorkerPool::TWorkerPool(size_t threads) {
  // Zero threads still gives one, since otherwise no posted task would run. The threads may enter
  // Run at once, which works because threads_ is declared last and the lock and queue already
  // exist.
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

TWorkerPool::~TWorkerPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock so that a thread between testing the wait condition and falling asleep
    // cannot miss the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TWorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TWorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lk(lock_);
      wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      // Reached with an empty queue only when stopping; while tasks remain the loop goes on, so
      // the queue is drained first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so other threads can take tasks meanwhile and a task may itself call
    // Post.
    task();
  }
}

void TEventHandlerWorkerThread::Execute() {
  // If SendData returns without setting a result, the status stays wtsRunning, which
  // WorkerFinished reports as a send error because it is not wtsOK.
  if (Status == wtsNotStarted) Status = wtsRunning;
  try {
    SendData();
  } catch (const std::exception& e) {
    Status = wtsError;
    ErrorMessage = "Exception while sending data to receiver " + receiver_->LoginName + " / " +
                   receiver_->IPAddress + ".Message: " + e.what();
  } catch (...) {
    Status = wtsError;
    ErrorMessage = "Exception while sending data to receiver " + receiver_->LoginName + " / " +
                   receiver_->IPAddress + ".Message: unknown exception";
  }
  if (onFinished_) onFinished_(*this);
}

TCustomEventHandler::TCustomEventHandler(const TClock& clock) : DueTime(clock.Now()), clock_(clock) {}

TCustomEventHandler::~TCustomEventHandler() {
  std::unique_lock<std::mutex> lk(lock_);
  allDone_.wait(lk, [this] { return running_ == 0; });
}

void TCustomEventHandler::Debug(const std::string& text) const {
  if (log_) log_->Debug("[UserNotifier] " + text);
}

void TCustomEventHandler::SetParams(const std::string& aeTitle, const std::string& hl7Application,
                                    const std::string& hl7Facility) {
  AETitle = aeTitle;
  HL7ApplicationName = hl7Application;
  HL7FacilityName = hl7Facility;
}

void TCustomEventHandler::AddReceivers(std::vector<std::unique_ptr<TReceiver>> list) {
  const size_t count = list.size();
  for (auto& r : list) receivers_.push_back(std::move(r));
  Debug("[" + Name + "] added " + std::to_string(count) + " Receivers.");
}

size_t TCustomEventHandler::RunWorkers(TWorkerPool& pool) {
  std::vector<std::unique_ptr<TEventHandlerWorkerThread>> workers;
  for (const auto& r : receivers_) {
    auto w = CreateWorker(*r);
    if (!w) continue;
    // The pointer stays valid if receivers_ grows, because the vector holds unique_ptrs and not
    // the receivers themselves.
    w->SetReceiver(r.get());
    w->SetOnFinished([this](TEventHandlerWorkerThread& done) { WorkerFinished(done); });
    workers.push_back(std::move(w));
  }
  // Counted before the first one runs, so the count cannot reach zero early.
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ += workers.size();
  }
  // Read before posting: once the last worker is posted, the finish callback may free the job, so
  // the rest uses locals only. With three receivers and one nullptr from CreateWorker, running_
  // rises by 2 and 2 is returned.
  const size_t started = workers.size();
  for (auto& w : workers) {
    // std::function needs a copyable callable, which a lambda holding a unique_ptr is not.
    std::shared_ptr<TEventHandlerWorkerThread> owned(std::move(w));
    pool.Post([owned] { owned->Execute(); });
  }
  return started;
}

void TCustomEventHandler::WorkerFinished(TEventHandlerWorkerThread& worker) {
  // Reported before the count drops, so the job is still alive here, and outside the lock, so
  // callbacks of several workers may overlap.
  if (worker.Status != wtsOK && onSendError_) {
    try {
      onSendError_(*this, worker);
    } catch (...) {
      // the error report must not keep the job from finishing
    }
  }
  TFinishedEvent finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Debug("[" + worker.ClassName() + "] thread finished. Receiver: " + worker.Receiver().GetDescription());
    // Copied to a local so that the callable outlives the job if it frees it.
    if (--running_ == 0) finished = onFinished_;
    allDone_.notify_all();
  }
  // Nothing of the job is touched from here on: the callback may free it.
  if (finished) finished(*this);
}

bool TEHData::HasCreateTable(const std::string& table) const {
  return std::any_of(CreateTables.begin(), CreateTables.end(), [&](const auto& t) { return SameText(t, table); });
}

bool TEHData::HandlesTable(const std::string& table) const {
  return std::any_of(ListenTables.begin(), ListenTables.end(), [&](const auto& t) { return SameText(t, table); });
}

void TEventHandlersManager::RegisterHandlerClass(TFactory factory) {
  auto probe = factory(TClock::System());
  auto ids = probe->GetIHEIDs();
  for (const auto& id : ids) {
    // Every ID is checked before any is stored, so a throw leaves the registry unchanged.
    std::string upper = UpperCase(id);
    if (std::find(ids_.begin(), ids_.end(), upper) != ids_.end()) throw ENotifyException("Handler already exists!");
  }
  for (const auto& id : ids) ids_.push_back(UpperCase(id));
  auto entry = std::make_unique<TEHData>();
  entry->Name = probe->GetName();
  entry->IHEIDs = ids;
  entry->IHEDescriptions = probe->GetIHEDescriptions();
  entry->CreateTables = probe->CreateTables;
  entry->ListenTables = probe->ListenTables;
  entry->EventModes = probe->GetEventModes();
  entry->OutProtocol = probe->GetOutProtocol();
  entry->HandlerClass = std::move(factory);
  entries_.push_back(std::move(entry));
}

TEventHandlersManager& EventHandlers() {
  static TEventHandlersManager& registry = *[] {
    auto* r = new TEventHandlersManager();  // lives as long as the process: workers may outlast main
    // Gets the new object directly, as calling EventHandlers() here would re-enter the static's
    // unfinished initialisation.
    RegisterOutboundHandlers(*r);
    return r;
  }();
  return registry;
}

}  // namespace vexo
