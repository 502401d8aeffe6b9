#pragma once
// The notification hub. The database facade reports every write to it on the writing
// thread (it is a TDatabaseEventObserver attached with TDBInterface::AddObserver);
// the hub passes a TEventRecord to its own observers (auto routing, worklist broker),
// keeps the receiver list current and turns rows into notification jobs of the
// registered handler classes. Jobs wait until due; the hub thread then starts their
// workers on a bounded pool.
//
// Locks: waiting-list lock, then working-list lock, then a job's own lock; the
// receiver list's lock and the pending-delete lock are taken alone. Writing threads
// call observers, the database and a handler's AddDataset without a hub lock.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "notify/EventHandler.h"
#include "notify/EventReceivers.h"
#include "base/Event.h"
#include "base/Thread.h"

namespace vexo {

// A database write event; lives only for the call, observers copy what they keep.
struct TEventRecord {
  std::string TableName;  // upper-cased for inserts and updates; the caller's spelling for deletes
  std::string DatasetID;
  TEventMode EventMode = nmCreate;
};

class TDBEventObserver {
 public:
  virtual ~TDBEventObserver() = default;
  virtual void ObservedChanged(const TEventRecord& event) = 0;
};

class TUserNotifier : public TDatabaseEventObserver, private TThread {
 public:
  static constexpr int kBlockSeconds = 60;

  // registry: the handler classes that make jobs; workerThreads bounds the workers
  // that send at the same time.
  explicit TUserNotifier(const TClock& clock = TClock::System(), TEventHandlersManager& registry = EventHandlers(),
                         size_t workerThreads = 8);
  // Stops the hub if still active, ends its thread, lets the workers of running jobs
  // finish and frees every job.
  ~TUserNotifier() override;

  void SetDBInterface(TDBInterface* db);
  void SetAETitle(const std::string& v) { aeTitle_ = v; }
  void SetHL7ApplicationName(const std::string& v) { hl7Application_ = v; }
  void SetHL7FacilityName(const std::string& v) { hl7Facility_ = v; }
  void SetStorageControler(TStorageControler* s) { storage_ = s; }
  // Given to every job; set before Start.
  void SetSendOptions(const TNotifySendOptions& options) { sendOptions_ = options; }
  void SetLog(TBufferedEventLog* log);
  // Pause between passes while jobs wait (milliseconds).
  void SetPollInterval(long ms) { pollMs_ = ms; }

  // Raises ENotifyException "User notifier thread is already running!" when active.
  void Start();
  // Clears Active and wakes the thread, which ends once no job is waiting; does not
  // wait for it. True.
  bool Stop();
  bool Active() const { return active_.load(); }
  // Stop, then wait for the thread to end.
  void StopAndWait();

  void AddObserver(TDBEventObserver* observer);
  void RemoveObserver(TDBEventObserver* observer);

  // TDatabaseEventObserver: never raise to the writer.
  void DatasetChanged(TEventMode mode, const std::string& table, const TBaseDataset& row) override;
  void DatasetDeleted(const std::string& table, const std::string& id) override;
  void DatasetDeleteDone(const std::string& table, const std::string& id, bool deleted) override;

  int GetEventReceiverCount() { return receivers_.GetCount(); }
  TEventReceivers& Receivers() { return receivers_; }
  size_t WaitingCount();
  size_t WorkingCount();

 protected:
  void Execute() override;

 private:
  struct TPendingDelete {
    std::thread::id Thread;
    std::string Table, ID;
    std::vector<std::unique_ptr<TCustomEventHandler>> Jobs;
  };
  void NotifyObservers(const TEventRecord& event);
  std::vector<const TEHData*> GetHandlerClassesForTable(const std::string& table, TEventMode mode) const;
  void ChangedForClass(const TEHData& cls, TEventMode mode, const std::string& table, const TBaseDataset& row);
  std::unique_ptr<TCustomEventHandler> ExtractWaitingHandler(const TEHData& cls, const std::string& table,
                                                             const TBaseDataset& row);
  void PrepareJob(TCustomEventHandler& job, std::vector<std::unique_ptr<TReceiver>> receivers);
  void Queue(std::unique_ptr<TCustomEventHandler> job);
  void Pass();
  void HandlerFinished(TCustomEventHandler& job);
  void HandlerSendError(TCustomEventHandler& job, TEventHandlerWorkerThread& worker);
  void LogError(const std::string& text);
  void Debug(const std::string& text);

  const TClock& clock_;
  TEventHandlersManager& registry_;
  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  std::string aeTitle_, hl7Application_, hl7Facility_;
  TNotifySendOptions sendOptions_;
  std::atomic<bool> active_{false};
  long pollMs_ = 50;
  TEvent wakeUp_{false, false};
  TEventReceivers receivers_;
  std::mutex observersLock_;
  std::vector<TDBEventObserver*> observers_;
  std::mutex waitingLock_, workingLock_, pendingLock_;
  std::vector<std::unique_ptr<TCustomEventHandler>> waiting_, working_;
  std::vector<TPendingDelete> pending_;
  std::unique_ptr<TWorkerPool> pool_;
};

}  // namespace vexo
