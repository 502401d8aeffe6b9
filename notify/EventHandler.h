#pragma once
// The event handler framework: a handler class describes itself (name, the IHE
// transactions it serves, the tables and event modes it reacts to, its protocol) and
// each instance is one notification job. A job collects rows, owns copies of its
// receivers and, when due, runs one worker per receiver on the hub's bounded pool.
//
// Threads: a job is built and merged by writing threads (one at a time: the hub takes
// a waiting job out of its list before it merges a row), started by the hub thread and
// finished by the thread of its last worker. Workers only read the job's message data.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "net/TlsContext.h"
#include "notify/EventReceivers.h"
#include "base/Exceptions.h"

namespace vexo {

class TStorageControler;

VEXO_DECLARE_EXCEPTION(ENotifyException, EVexoException);

enum TOutProtocol { opDICOM, opHL7, opOther };
using TIHEIDs = std::vector<std::string>;
using TArrayOfDBTables = std::vector<std::string>;
using TEventModeSet = std::set<TEventMode>;
enum TWorkerThreadStatus { wtsNotStarted, wtsRunning, wtsOK, wtsError, wtsFailedToConnect };

// How the workers of a job reach their receivers; the hub gives every job its copy.
struct TNotifySendOptions {
  int DicomTimeoutMs = 60000;      // the connect and every read of an association
  int HL7TimeoutMs = 60000;        // sending and each wait for the acknowledgement
  int HL7ConnectTimeoutMs = 30000;
};

// A fixed number of threads running queued tasks in order. The destructor runs the
// tasks still queued, then joins the threads.
class TWorkerPool {
 public:
  explicit TWorkerPool(size_t threads);
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;
  void Post(std::function<void()> task);

 private:
  void Run();
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class TCustomEventHandler;

// One send to one receiver. Run by the pool; frees itself after Execute.
class TEventHandlerWorkerThread {
 public:
  virtual ~TEventHandlerWorkerThread() = default;
  // Sets the status, sends and reports to OnFinished; never raises.
  void Execute();
  virtual std::string ClassName() const { return "TEventHandlerWorkerThread"; }
  void SetReceiver(const TReceiver* r) { receiver_ = r; }
  void SetOnFinished(std::function<void(TEventHandlerWorkerThread&)> f) { onFinished_ = std::move(f); }
  const TReceiver& Receiver() const { return *receiver_; }
  TWorkerThreadStatus Status = wtsNotStarted;
  std::string ErrorMessage;

 protected:
  // Sends and sets Status (wtsOK, wtsError or wtsFailedToConnect) and ErrorMessage.
  virtual void SendData() {}

 private:
  const TReceiver* receiver_ = nullptr;  // the job's copy, alive until the job is freed
  std::function<void(TEventHandlerWorkerThread&)> onFinished_;
};

class TCustomEventHandler {
 public:
  using TFinishedEvent = std::function<void(TCustomEventHandler&)>;
  using TSendErrorEvent = std::function<void(TCustomEventHandler&, TEventHandlerWorkerThread&)>;

  // DueTime is set to the clock's now.
  explicit TCustomEventHandler(const TClock& clock = TClock::System());
  // Waits until every worker of the job has reported.
  virtual ~TCustomEventHandler();
  TCustomEventHandler(const TCustomEventHandler&) = delete;
  TCustomEventHandler& operator=(const TCustomEventHandler&) = delete;

  virtual std::string GetName() const { return Name; }
  virtual TEventModeSet GetEventModes() const { return EventModes; }
  virtual TIHEIDs GetIHEIDs() const { return IHEIDs; }
  virtual TIHEIDs GetIHEDescriptions() const { return IHEDescriptions; }
  virtual TOutProtocol GetOutProtocol() const { return OutProtocol; }
  // Starts one worker per receiver on the pool; the number started. A job that starts
  // none is finished at once by the hub.
  virtual size_t RunWorkers(TWorkerPool& pool);
  // Whether a row may join this waiting job.
  virtual bool MatchesDataset(const std::string& table, const TBaseDataset& row) {
    (void)table, (void)row;
    return false;
  }
  // The transaction whose receivers get the job made for the row; empty: no job.
  virtual std::string GetReceiverIHEID(const std::string& table, const TBaseDataset& row) {
    (void)table, (void)row;
    return "";
  }
  virtual std::string GetDeleteReceiverIHEID() { return ""; }
  // The job takes ownership of the receivers.
  virtual void AddReceivers(std::vector<std::unique_ptr<TReceiver>> list);
  virtual void AddDataset(const std::string& table, const TBaseDataset& row) { (void)table, (void)row; }

  void SetParams(const std::string& aeTitle, const std::string& hl7Application, const std::string& hl7Facility);
  void SetEventMode(TEventMode m) { EventMode = m; }
  void SetDBInterface(TDBInterface* db) { DBInterface = db; }
  void SetStorageControler(TStorageControler* s) { StorageControler = s; }
  void SetLog(TBufferedEventLog* log) { log_ = log; }
  void SetSendOptions(const TNotifySendOptions& options) { SendOptions = options; }
  void SetOnFinished(TFinishedEvent f) { onFinished_ = std::move(f); }
  void SetOnSendError(TSendErrorEvent f) { onSendError_ = std::move(f); }
  // Called by each worker of the job as its last act, on the worker's thread.
  void WorkerFinished(TEventHandlerWorkerThread& worker);
  size_t ReceiverCount() const { return receivers_.size(); }
  const TDateTime& GetDueTime() const { return DueTime; }

  std::string Name;
  TDBInterface* DBInterface = nullptr;
  TStorageControler* StorageControler = nullptr;
  TEventMode EventMode = nmCreate;
  TArrayOfDBTables CreateTables, ListenTables;
  TEventModeSet EventModes;
  TIHEIDs IHEIDs, IHEDescriptions;
  TOutProtocol OutProtocol = opOther;
  std::string AETitle, HL7ApplicationName, HL7FacilityName;
  TDateTime DueTime;
  TNotifySendOptions SendOptions;

 protected:
  // A worker for the receiver, with the class's message fields set; nullptr: none.
  virtual std::unique_ptr<TEventHandlerWorkerThread> CreateWorker(const TReceiver& receiver) {
    (void)receiver;
    return nullptr;
  }
  void Debug(const std::string& text) const;
  const TClock& clock_;
  TBufferedEventLog* log_ = nullptr;

 private:
  std::vector<std::unique_ptr<TReceiver>> receivers_;
  std::mutex lock_;  // guards running_
  std::condition_variable allDone_;
  size_t running_ = 0;
  TFinishedEvent onFinished_;
  TSendErrorEvent onSendError_;
};

// One registered handler class.
struct TEHData {
  std::string Name;
  TIHEIDs IHEIDs, IHEDescriptions;
  TArrayOfDBTables CreateTables, ListenTables;
  TEventModeSet EventModes;
  TOutProtocol OutProtocol = opOther;
  std::function<std::unique_ptr<TCustomEventHandler>(const TClock&)> HandlerClass;
  bool HasCreateTable(const std::string& table) const;
  bool HandlesTable(const std::string& table) const;
};

// The registry of handler classes; filled once at start-up, read-only afterwards.
class TEventHandlersManager {
 public:
  using TFactory = std::function<std::unique_ptr<TCustomEventHandler>(const TClock&)>;
  // Raises ENotifyException "Handler already exists!" for an IHE ID that is already
  // registered; the class is then not added.
  void RegisterHandlerClass(TFactory factory);
  template <class T>
  void RegisterHandlerClass() {
    RegisterHandlerClass([](const TClock& c) -> std::unique_ptr<TCustomEventHandler> { return std::make_unique<T>(c); });
  }
  size_t GetHandlerCount() const { return entries_.size(); }
  const TEHData& GetEntry(size_t index) const { return *entries_.at(index); }
  TIHEIDs GetIHEIDs(size_t index) const { return entries_.at(index)->IHEIDs; }
  TIHEIDs GetIHEDescriptions(size_t index) const { return entries_.at(index)->IHEDescriptions; }
  TOutProtocol GetOutProtocol(size_t index) const { return entries_.at(index)->OutProtocol; }

 private:
  std::vector<std::unique_ptr<TEHData>> entries_;
  std::vector<std::string> ids_;  // upper-cased
};

// The process-wide registry the server's hub and the user pages read.
TEventHandlersManager& EventHandlers();

}  // namespace vexo
