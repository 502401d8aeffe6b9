/*
 * Turns database writes into notification jobs and runs them when due. Writing threads enter
 * through DatasetChanged, which informs observers, updates the receivers and merges the row into a
 * waiting job or queues a new one. The hub thread in Execute moves due jobs from waiting_ to
 * working_ and starts their workers; HandlerFinished then frees them. Deletes take a detour: their
 * jobs are built while the row still exists and stay in pending_ until DatasetDeleteDone tells
 * whether the delete succeeded.
 */
#include "notify/UserNotifier.h"

#include <algorithm>

#include "base/StrUtils.h"

namespace vexo {

namespace {

// Lower-casing is needed because the spelling varies: inserts and updates arrive in upper case,
// deletes as the caller wrote them.
bool IsReceiverTable(const std::string& table) {
  const std::string name = LowerCase(table);
  return name == "users" || name == "usernotify" || name == "routing";
}

// TDateTime counts in days, so one minute is 1/1440.
constexpr TDateTime kOneMinute = 1.0 / 1440;

}  // namespace

TUserNotifier::TUserNotifier(const TClock& clock, TEventHandlersManager& registry, size_t workerThreads)
    : TThread(4 * 1024 * 1024),
      clock_(clock),
      registry_(registry),
      receivers_(clock),
      pool_(std::make_unique<TWorkerPool>(workerThreads)) {}

TUserNotifier::~TUserNotifier() {
  active_ = false;
  Terminate();
  wakeUp_.SetEvent();
  // The hub thread must have ended before the lists and the pool go, because Pass uses all of
  // them. Terminate also breaks the inner loop of Execute, so jobs still waiting are dropped
  // unsent.
  WaitFor();
  {
    std::lock_guard<std::mutex> guard(waitingLock_);
    waiting_.clear();
  }
  // Lets the workers already queued run to their end; each finished job leaves the
  // working list through HandlerFinished.
  pool_.reset();
  // Taken only after the pool is gone: finishing jobs need this lock in HandlerFinished, and
  // holding it during the reset would block them.
  std::lock_guard<std::mutex> guard(workingLock_);
  working_.clear();
}

void TUserNotifier::SetDBInterface(TDBInterface* db) {
  db_ = db;
  receivers_.SetDBInterface(db);
}

void TUserNotifier::SetLog(TBufferedEventLog* log) {
  log_ = log;
  receivers_.SetLog(log);
}

void TUserNotifier::LogError(const std::string& text) {
  if (log_) log_->Error("[UserNotifier] " + text);
}

void TUserNotifier::Debug(const std::string& text) {
  if (log_) log_->Debug("[UserNotifier] " + text);
}

void TUserNotifier::Start() {
  if (active_) throw ENotifyException("User notifier thread is already running!");
  // Active before the thread runs: a thread woken by events queued before the start
  // would otherwise find it inactive and end at once, leaving every event undelivered.
  active_ = true;
  try {
    if (!Started()) TThread::Start();
  } catch (...) {
    // Without this, a later Start would be refused as already running although no thread exists.
    active_ = false;
    throw;
  }
  wakeUp_.SetEvent();
}

bool TUserNotifier::Stop() {
  if (!active_) return true;
  active_ = false;
  wakeUp_.SetEvent();
  return true;
}

// A thread already in the inner loop of Execute goes on until waiting_ is empty, so this call can
// last until the last waiting job is due.
void TUserNotifier::StopAndWait() {
  Stop();
  WaitFor();
}

void TUserNotifier::AddObserver(TDBEventObserver* observer) {
  std::lock_guard<std::mutex> guard(observersLock_);
  observers_.push_back(observer);
}

void TUserNotifier::RemoveObserver(TDBEventObserver* observer) {
  std::lock_guard<std::mutex> guard(observersLock_);
  std::erase(observers_, observer);
}

void TUserNotifier::NotifyObservers(const TEventRecord& event) {
  std::vector<TDBEventObserver*> observers;
  {
    // The list is copied so that the lock is free during the calls. An observer may then add or
    // remove observers from inside ObservedChanged; the change counts from the next event.
    std::lock_guard<std::mutex> guard(observersLock_);
    observers = observers_;
  }
  // Each observer on its own: one that fails does not keep the next from the event.
  for (TDBEventObserver* o : observers) {
    try {
      o->ObservedChanged(event);
    } catch (const std::exception& e) {
      LogError(std::string("Exception while processing data. Message: ") + e.what());
    } catch (...) {
      LogError("Exception while processing data. Message: unknown exception");
    }
  }
}

std::vector<const TEHData*> TUserNotifier::GetHandlerClassesForTable(const std::string& table,
                                                                     TEventMode mode) const {
  std::vector<const TEHData*> classes;
  for (size_t i = 0; i < registry_.GetHandlerCount(); ++i) {
    const TEHData& e = registry_.GetEntry(i);
    if (e.EventModes.count(mode) && e.HandlesTable(table)) classes.push_back(&e);
  }
  return classes;
}

// Takes the job out of waiting_ so that the hub thread cannot start it while the caller merges a
// row into it without holding the lock. The caller owns the job and must queue it again. The first
// match in list order wins.
std::unique_ptr<TCustomEventHandler> TUserNotifier::ExtractWaitingHandler(const TEHData& cls,
                                                                          const std::string& table,
                                                                          const TBaseDataset& row) {
  std::lock_guard<std::mutex> guard(waitingLock_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if ((*it)->GetName() == cls.Name && (*it)->MatchesDataset(table, row)) {
      auto job = std::move(*it);
      waiting_.erase(it);
      return job;
    }
  }
  return nullptr;
}

void TUserNotifier::PrepareJob(TCustomEventHandler& job, std::vector<std::unique_ptr<TReceiver>> receivers) {
  job.SetLog(log_);
  job.SetParams(aeTitle_, hl7Application_, hl7Facility_);
  job.SetSendOptions(sendOptions_);
  job.AddReceivers(std::move(receivers));
  // Both callbacks capture the hub, so no job may outlive it; the destructor frees the jobs before
  // the members go.
  job.SetOnFinished([this](TCustomEventHandler& done) { HandlerFinished(done); });
  job.SetOnSendError(
      [this](TCustomEventHandler& j, TEventHandlerWorkerThread& w) { HandlerSendError(j, w); });
}

void TUserNotifier::Queue(std::unique_ptr<TCustomEventHandler> job) {
  {
    std::lock_guard<std::mutex> guard(waitingLock_);
    waiting_.push_back(std::move(job));
  }
  wakeUp_.SetEvent();
}

// Joining a waiting job is tried before a new one is made. With the test's role handler, rows x-1
// and x-2 end up in one job and y-1 in a second.
void TUserNotifier::ChangedForClass(const TEHData& cls, TEventMode mode, const std::string& table,
                                    const TBaseDataset& row) {
  if (auto job = ExtractWaitingHandler(cls, table, row)) {
    // The job goes back to the list whatever the merge did: the rows it had absorbed
    // are not lost with one that failed.
    try {
      job->AddDataset(table, row);
    } catch (...) {
      Queue(std::move(job));
      throw;
    }
    Queue(std::move(job));
    return;
  }
  // A row that may only join is dropped when no job waits for it, such as an instance row of a
  // study whose job has already started.
  if (!cls.HasCreateTable(table)) return;
  auto job = cls.HandlerClass(clock_);
  job->SetDBInterface(db_);
  job->SetEventMode(mode);
  const std::string iheID = job->GetReceiverIHEID(table, row);
  if (iheID.empty()) return;
  // Receivers are chosen once, when the job is created; rows merged later do not change them.
  auto receivers = receivers_.FindReceiversWithIHEID(iheID);
  if (receivers.empty()) return;
  Debug("[" + cls.Name + "] creating new event handler object.");
  job->SetStorageControler(storage_);
  PrepareJob(*job, std::move(receivers));
  // If this raises, the new job is freed unqueued, unlike a failed merge, where the job already
  // holds earlier rows.
  job->AddDataset(table, row);
  Queue(std::move(job));
}

void TUserNotifier::DatasetChanged(TEventMode mode, const std::string& table, const TBaseDataset& row) {
  try {
    NotifyObservers({table, row.Count() > 0 ? row.GetItem(0).GetAsString() : std::string(), mode});
    // Done before the handler classes are asked, so that a user activated by this very row can
    // already be found as a receiver.
    if (IsReceiverTable(table)) receivers_.UpdateReceiver(mode, table, row);
  } catch (const std::exception& e) {
    LogError(std::string("Exception while processing data. Message: ") + e.what());
  }
  std::vector<const TEHData*> classes;
  try {
    classes = GetHandlerClassesForTable(table, mode);
  } catch (...) {
  }
  // Each class on its own: a handler that fails does not keep the row from the others.
  for (const TEHData* cls : classes) {
    try {
      ChangedForClass(*cls, mode, table, row);
    } catch (const std::exception& e) {
      LogError(std::string("Exception while processing data. Message: ") + e.what());
    } catch (...) {
      LogError("Exception while processing data. Message: unknown exception");
    }
  }
}

void TUserNotifier::DatasetDeleted(const std::string& table, const std::string& id) {
  // The thread id is part of the key because several threads may be deleting at once;
  // DatasetDeleteDone looks for the entry of its own thread, with the same table spelling and id.
  TPendingDelete pending{std::this_thread::get_id(), table, id, {}};
  for (const TEHData* cls : GetHandlerClassesForTable(table, nmDelete)) {
    try {
      auto job = cls->HandlerClass(clock_);
      job->SetDBInterface(db_);
      job->SetEventMode(nmDelete);
      const std::string iheID = job->GetDeleteReceiverIHEID();
      if (iheID.empty()) continue;
      auto receivers = receivers_.FindReceiversWithIHEID(iheID);
      if (receivers.empty()) continue;
      // The row has to be read now, since it is gone once the delete is done. It is read only
      // after a receiver has been found, which spares the query when nobody subscribes.
      auto row = db_ ? db_->GetDatasetByID(table, id) : nullptr;
      if (!row) {
        LogError("Exception while processing data. Message: the row " + id + " of " + table + " cannot be read.");
        continue;
      }
      PrepareJob(*job, std::move(receivers));
      job->AddDataset(table, *row);
      pending.Jobs.push_back(std::move(job));
    } catch (const std::exception& e) {
      LogError(std::string("Exception while processing data. Message: ") + e.what());
    }
  }
  // The jobs wait for the outcome of the delete (DatasetDeleteDone).
  std::lock_guard<std::mutex> guard(pendingLock_);
  pending_.push_back(std::move(pending));
}

void TUserNotifier::DatasetDeleteDone(const std::string& table, const std::string& id, bool deleted) {
  std::vector<std::unique_ptr<TCustomEventHandler>> jobs;
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const TPendingDelete& p) {
      return p.Thread == std::this_thread::get_id() && p.Table == table && p.ID == id;
    });
    if (it != pending_.end()) {
      // Moved out so that pendingLock_ is released before observers, receivers and Queue take
      // their own locks.
      jobs = std::move(it->Jobs);
      pending_.erase(it);
    }
  }
  if (!deleted) return;  // nothing was deleted: the jobs made for it are dropped
  // Observers hear of a delete once it is done, never of one that failed: they keep
  // lists built from the table, and one that read the table before the row was gone
  // would keep the row's entry.
  try {
    NotifyObservers({table, id, nmDelete});
  } catch (...) {
  }
  try {
    if (IsReceiverTable(table)) receivers_.RemoveReceiver(table, id);
  } catch (const std::exception& e) {
    LogError(std::string("Exception while processing data. Message: ") + e.what());
  }
  // Only here do the jobs become visible to Pass, so nothing is sent while the outcome of the
  // delete is open.
  for (auto& job : jobs) Queue(std::move(job));
}

size_t TUserNotifier::WaitingCount() {
  std::lock_guard<std::mutex> guard(waitingLock_);
  return waiting_.size();
}

size_t TUserNotifier::WorkingCount() {
  std::lock_guard<std::mutex> guard(workingLock_);
  return working_.size();
}

void TUserNotifier::Execute() {
  TDateTime lastCountLog = clock_.Now();
  while (!Terminated()) {
    wakeUp_.WaitFor(1000);
    // Looked at only between waits, not in the inner loop, so a stop lets that loop finish the
    // jobs still waiting.
    if (!active_) return;
    // Starts as true so that Pass runs after each wait even with no job queued, which keeps the
    // receiver reload going.
    bool more = true;
    while (more && !Terminated()) {
      try {
        Pass();
      } catch (...) {
        // a failed pass is tried again on the next one
      }
      {
        // The lock ends with this block because WaitingCount below takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> guard(waitingLock_);
        more = !waiting_.empty();
      }
      if (clock_.Now() > lastCountLog + kOneMinute) {
        Debug("WaitingList count: " + std::to_string(WaitingCount()) + ".");
        Debug("WorkingList count: " + std::to_string(WorkingCount()) + ".");
        lastCountLog = clock_.Now();
      }
      if (more) SleepFor(pollMs_);
    }
  }
}

void TUserNotifier::Pass() {
  // The reload comes before waitingLock_ is taken, as the receiver list's lock is to be held
  // alone. If it fails, the due jobs still run.
  if (clock_.Now() > receivers_.LastCheck() + kOneMinute) {
    try {
      receivers_.Reload();
    } catch (const std::exception& e) {
      LogError(std::string("Unable to reload the event receivers. Message: ") + e.what());
    }
  }
  const TDateTime now = clock_.Now();
  // Held for the whole loop, including RunWorkers, so nothing a handler calls there may use Queue
  // or WaitingCount.
  std::lock_guard<std::mutex> waitingGuard(waitingLock_);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if ((*it)->GetDueTime() > now) {
      ++it;
      continue;
    }
    TCustomEventHandler* job = it->get();
    {
      std::lock_guard<std::mutex> workingGuard(workingLock_);
      // The job enters working_ before its workers start, because a fast worker may finish before
      // RunWorkers returns and HandlerFinished must find the job. Moving the pointer does not move
      // the object, so job stays valid.
      working_.push_back(std::move(*it));
    }
    it = waiting_.erase(it);
    size_t started = 0;
    try {
      // Once workers have started, the job may be freed at any moment and is not touched again. An
      // exception leaves started at 0, so the job is ended below and not tried again.
      started = job->RunWorkers(*pool_);
    } catch (const std::exception& e) {
      LogError(std::string("Exception while starting the workers. Message: ") + e.what());
    }
    // A job that started no worker never reports finished: it ends here.
    if (started == 0) HandlerFinished(*job);
  }
}

void TUserNotifier::HandlerFinished(TCustomEventHandler& job) {
  // Declared outside the locked block so that the job is destroyed after workingLock_ is released.
  std::unique_ptr<TCustomEventHandler> done;
  {
    std::lock_guard<std::mutex> guard(workingLock_);
    auto it = std::find_if(working_.begin(), working_.end(), [&](const auto& j) { return j.get() == &job; });
    if (it == working_.end()) return;  // already freed: a late report frees nothing
    done = std::move(*it);
    working_.erase(it);
  }
}

void TUserNotifier::HandlerSendError(TCustomEventHandler& job, TEventHandlerWorkerThread& worker) {
  (void)job;
  LogError("[" + worker.ClassName() + "] " + worker.ErrorMessage);
  // Only a failed connection blocks the receiver; other send errors are just logged. With 60
  // seconds, a row written right after the failure finds no receiver, while one written 61 seconds
  // later does.
  if (worker.Status == wtsFailedToConnect) receivers_.BlockReceiver(worker.Receiver().ID, kBlockSeconds);
}

}  // namespace vexo
